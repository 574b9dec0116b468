// Receipts: which calls need one, the canonical identity of a call, the replay decision taken
// before a call runs, and `deskloom_result`, which reads receipts back in pages.

#include "manager_tools/receipts.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace manager_tools {

using base::json::Object;

namespace {

// A missing or non-string "operation" gives false, so receipt_required falls through to true for
// it and a malformed call is handled as one that changes state.
bool operation_is(const Value& arguments, std::initializer_list<std::string_view> words) {
  if (!arguments.is_object()) return false;
  const Value* operation = arguments.get_object().if_contains("operation");
  if (!operation || !operation->is_string()) return false;
  const std::string_view given(operation->get_string());
  return std::find(words.begin(), words.end(), given) != words.end();
}

// Bytes 0x80 to 0xBF sit inside a UTF-8 sequence: 0xA9 & 0xC0 is 0x80, while a lead byte such as
// 0xC3 gives 0xC0. receipt_value uses this to keep page edges on character boundaries.
bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// JSON integers may be held signed or unsigned, so both forms are read. A negative number, a
// fraction or a string counts as absent, and receipt_value then uses its default: an "offset" of
// "5" is read as 0.
std::optional<std::uint64_t> non_negative(const Value* value) {
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

}  // namespace

// The fallback is itself valid JSON, so text stored through here can be parsed again on replay.
std::string compact(const Value& value) { return base::json::to_compact(value).value_or("null"); }

// Tools not named here fall through to true, so a new read-only tool or operation must be added
// here or each of its calls will go through the replay check.
bool receipt_required(const ToolCallRef& call) {
  if (call.tool == "deskloom_inspect" || call.tool == "deskloom_result") return false;
  if (call.tool == "deskloom_report" && operation_is(call.arguments, {"read_feedback"})) return false;
  if (call.tool == "deskloom_plan" && operation_is(call.arguments, {"list", "read", "links", "status"})) return false;
  return true;
}

// The array holds a copy of the arguments, so sorting leaves the caller's value as it was.
// Arguments {"b":1,"a":2} and {"a":2,"b":1} give the same text and therefore count as the same
// call.
std::string canonical_text(const ToolCallRef& call) {
  Value pair(base::json::Array{Value(base::json::String(call.tool.data(), call.tool.size())), call.arguments});
  base::json::sort_keys(pair);
  return compact(pair);
}

// remember_receipt hashes the canonical text with the same function. The two must stay in step, or
// a stored digest stops matching an honest repeat and replay_preflight refuses it as conflicting.
std::string canonical_digest(const ToolCallRef& call) {
  return manager::ManagerSnapshot::fnv64(canonical_text(call));
}

// The same string is stored as the decision_id of an outcome and compared in manager_tool_call, so
// a change of format would keep recorded outcomes from being found.
std::string receipt_identity(std::string_view name, std::string_view call_id) {
  std::string identity = "native:";
  identity += name;
  identity += ':';
  identity += call_id;
  return identity;
}

std::string_view class_word(manager::ReceiptClass kind) {
  switch (kind) {
    case manager::ReceiptClass::Applied: return "applied";
    case manager::ReceiptClass::Failed: return "failed";
    case manager::ReceiptClass::Uncertain: return "uncertain";
  }
  // Reached only for a value outside the enumeration; it gets the word that promises neither
  // success nor failure.
  return "uncertain";
}

// A case-sensitive substring search: "outcome unknown after restart" is Uncertain, "Task not
// found" is Failed. The wording of error sentences elsewhere therefore decides their recorded
// class, so keep one of these phrases wherever an effect may remain.
manager::ReceiptClass failure_class(std::string_view sentence) {
  for (std::string_view word : {"uncertain", "outcome unknown", "may be an orphan"}) {
    if (sentence.find(word) != std::string_view::npos) return manager::ReceiptClass::Uncertain;
  }
  return manager::ReceiptClass::Failed;
}

void remember_applied(manager::ManagerSnapshot& snapshot, manager::AgentId actor, std::string_view name,
                      std::string_view call_id, std::string_view canonical, const std::string& body,
                      std::size_t outcome_limit) {
  remember_receipt(snapshot, actor, name, call_id, canonical, manager::ReceiptClass::Applied, body);
  manager::CommandOutcome outcome;
  outcome.manager_id = actor;
  // This is the key by which manager_tool_call finds the outcome when the receipt is gone, with
  // the full canonical text beside it to tell a repeat from a conflict.
  outcome.decision_id = receipt_identity(name, call_id);
  outcome.command_id = std::string(call_id);
  outcome.canonical_payload = std::string(canonical);
  outcome.message = body;
  outcome.success = true;
  // New outcomes go to the back and the trimming takes from the front, so the oldest are dropped
  // first. With a limit of 0 the one just added goes too.
  snapshot.outcomes.push_back(std::move(outcome));
  while (snapshot.outcomes.size() > outcome_limit) snapshot.outcomes.pop_front();
}

// An applied call comes back as a success value; the other classes come back as an error whose
// sentence is the same object as JSON text, so the reader still sees class and receipt ID.
ToolResult bodiless_replay(manager::ReceiptClass kind, std::string_view identity, std::string_view detail) {
  Object object;
  object.emplace("body_unavailable", true);
  object.emplace("class", class_word(kind));
  object.emplace("detail", detail);
  object.emplace("receipt_id", identity);
  Value value(std::move(object));
  if (kind == manager::ReceiptClass::Applied) return value;
  return base::fail(compact(value));
}

// Capacity and retirement are tested before the lookup, so even a known call ID is refused in a
// retired namespace. Run is the answer only when neither receipt nor tombstone exists; a known
// call is replayed or refused.
Preflight replay_preflight(const manager::ManagerSnapshot& snapshot, manager::AgentId actor, std::string_view name,
                           const ToolCallRef& call) {
  if (!snapshot.receipt_namespace_admissible(actor, name))
    return Refused{"refused, no effect: receipt namespace capacity reached; no action was executed"};
  if (snapshot.namespace_retired(actor, name))
    return Refused{"refused, no effect: this durable call-ID namespace is permanently retired"};
  const std::string digest = canonical_digest(call);
  const manager::ReceiptLookup found = snapshot.receipt(actor, name, call.call_id);
  if (!found.found()) return Run{};
  // When found() holds without a receipt there is a tombstone, which keeps the call's digest and
  // class. Conflicts are thus still detected after the receipt itself is gone.
  const std::string& stored_digest = found.receipt ? found.receipt->canonical_digest : found.tombstone->canonical_digest;
  if (stored_digest != digest) return Refused{"refused, no effect: conflicting replay of a Deskloom tool call"};
  const manager::ReceiptClass kind = found.receipt ? found.receipt->class_ : found.tombstone->class_;
  // Covers both a tombstone and a receipt kept without its body.
  if (!found.receipt || !found.receipt->body)
    return Replayed{bodiless_replay(kind, receipt_identity(name, call.call_id), "Known call was not re-executed")};
  const std::string& body = *found.receipt->body;
  auto read = base::json::parse(body);
  switch (kind) {
    case manager::ReceiptClass::Applied:
      // A stored body that does not parse refuses the call with the parse error; running it again
      // would repeat an effect already applied.
      if (!read) return Refused{read.error()};
      return Replayed{std::move(*read)};
    case manager::ReceiptClass::Failed:
      // Failures are stored as a JSON string, the form record_failed_tool_receipt writes; other
      // content gives the fixed sentence.
      if (read && read->is_string()) return Replayed{base::fail(std::string(read->get_string()))};
      return Replayed{base::fail("Stored tool failure")};
    case manager::ReceiptClass::Uncertain: {
      std::string text = read && read->is_string() ? std::string(read->get_string()) : "stored uncertain outcome";
      // A stored "outcome unknown" is replayed as "uncertain, effect may exist: outcome unknown;
      // reconcile before retrying".
      return Replayed{base::fail("uncertain, effect may exist: " + text + "; reconcile before retrying")};
    }
  }
  return Run{};
}

void remember_receipt(manager::ManagerSnapshot& snapshot, manager::AgentId actor, std::string_view name,
                      std::string_view call_id, std::string_view canonical, manager::ReceiptClass kind,
                      std::string body) {
  manager::ToolReceipt receipt;
  receipt.namespace_ = std::string(name);
  receipt.call_id = std::string(call_id);
  receipt.actor_id = actor;
  receipt.canonical_digest = manager::ManagerSnapshot::fnv64(canonical);
  receipt.class_ = kind;
  // Two digests with different jobs: canonical_digest identifies the call, digest identifies the
  // answer and serves as the page revision in receipt_value. Digest and size must both be taken
  // before the body is moved away below.
  receipt.digest = manager::ManagerSnapshot::fnv64(body);
  receipt.total_bytes = body.size();
  receipt.body = std::move(body);
  snapshot.store_receipt(std::move(receipt));
}

ToolResult receipt_value(const manager::ManagerSnapshot& snapshot, manager::AgentId actor, std::string_view name,
                         const Value& arguments) {
  std::string chosen(name);
  if (arguments.is_object()) {
    if (const Value* given = arguments.get_object().if_contains("namespace"); given && given->is_string()) {
      const std::string_view other(given->get_string());
      if (other != name) {
        // Another namespace is accepted only if it is registered to the same actor, so one agent
        // can't page through the receipts of another.
        const bool own = std::any_of(snapshot.receipt_namespaces.begin(), snapshot.receipt_namespaces.end(),
                                     [&](const manager::ReceiptNamespace& entry) {
                                       return entry.actor_id == actor && entry.namespace_ == other;
                                     });
        if (!own) return base::fail("Receipt namespace does not belong to the calling agent");
        chosen = other;
      }
    }
  }
  if (!arguments.is_object()) return base::fail("deskloom_result expects an object");
  const Object& object = arguments.get_object();
  for (const auto& member : object) {
    // Unknown members are refused, so a misspelled "ofset" fails visibly and does not silently
    // return the first page.
    static constexpr std::array<std::string_view, 5> allowed = {"call_id", "namespace", "offset", "limit", "revision"};
    if (std::find(allowed.begin(), allowed.end(), std::string_view(member.key())) == allowed.end())
      return base::fail("deskloom_result accepts call_id, namespace, offset, limit and revision");
  }
  const Value* call_id = object.if_contains("call_id");
  if (!call_id || !call_id->is_string()) return base::fail("Supply call_id");
  const std::string_view id(call_id->get_string());
  const manager::ReceiptLookup found = snapshot.receipt(actor, chosen, id);
  if (!found.found()) {
    if (snapshot.namespace_retired(actor, chosen))
      return base::fail(
          "refused, no effect: this receipt namespace is permanently retired; reconcile from durable receipt metadata "
          "and use a new namespace and call ID for a deliberately new action");
    return base::fail("Receipt not found in the calling namespace");
  }
  Object answer;
  if (!found.receipt) {
    answer.emplace("body_unavailable", true);
    answer.emplace("class", class_word(found.tombstone->class_));
    answer.emplace("detail", "Receipt body was evicted; this tombstone prevents replay.");
    answer.emplace("digest", found.tombstone->digest);
    return Value(std::move(answer));
  }
  const manager::ToolReceipt& receipt = *found.receipt;
  if (!receipt.body) {
    answer.emplace("body_unavailable", true);
    answer.emplace("class", class_word(receipt.class_));
    answer.emplace("digest", receipt.digest);
    answer.emplace("total_bytes", receipt.total_bytes);
    return Value(std::move(answer));
  }
  const std::string& body = *receipt.body;
  const std::size_t total = body.size();
  const std::uint64_t offset = non_negative(object.if_contains("offset")).value_or(0);
  // An offset equal to the total is valid and gives an empty page with eof true. The size test
  // comes first, so body[offset] is read only inside the body.
  if (offset > total || (offset < total && utf8_continuation(body[offset])))
    return base::fail("Invalid receipt offset");
  // Later pages must name the digest returned with the first one, so that pages of two different
  // bodies can't be joined.
  if (offset > 0) {
    const Value* revision = object.if_contains("revision");
    if (!revision || !revision->is_string() || std::string_view(revision->get_string()) != receipt.digest)
      return base::fail("Receipt revision changed or is missing; restart at offset 0");
  }
  std::uint64_t limit = 8192;
  // The lower bound of 4 is the longest UTF-8 sequence, so a page of valid text still advances by
  // a whole character when its end is moved back.
  if (auto given = non_negative(object.if_contains("limit"))) limit = std::clamp<std::uint64_t>(*given, 4, 32768);
  // With total 10000, offset 8192 and limit 8192, end is 10000. If the end falls inside a
  // character it moves back: a three-byte character at 8190 turns end 8192 into 8190, and the next
  // page starts there.
  std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(offset + limit, total));
  while (end > offset && end < total && utf8_continuation(body[end])) --end;
  answer.emplace("class", class_word(receipt.class_));
  answer.emplace("content", std::string_view(body).substr(offset, end - offset));
  answer.emplace("digest", receipt.digest);
  answer.emplace("effective_limit", limit);
  answer.emplace("eof", end == total);
  if (end == total) answer.emplace("next_offset", nullptr);
  else answer.emplace("next_offset", static_cast<std::uint64_t>(end));
  answer.emplace("offset", offset);
  answer.emplace("receipt_id", receipt_identity(chosen, id));
  answer.emplace("revision", receipt.digest);
  answer.emplace("total_bytes", static_cast<std::uint64_t>(total));
  return Value(std::move(answer));
}

}  // namespace manager_tools
