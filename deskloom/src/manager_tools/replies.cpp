// Held answers become final answers here, against the durable receipts.

#include "manager_tools/replies.hpp"

namespace manager_tools {

using base::json::Object;
using local_tools::OwnerReply;

namespace {

std::string fnv(std::string_view text) { return manager::ManagerSnapshot::fnv64(text); }

// Digest and size describe the detail sentence itself, not a stored body, and are taken before the
// sentence is moved into the reply.
OwnerReply detail_reply(std::string class_, std::string receipt, std::string detail) {
  OwnerReply reply;
  reply.class_ = std::move(class_);
  reply.receipt = std::move(receipt);
  reply.digest = fnv(detail);
  reply.total_bytes = detail.size();
  reply.body = std::move(detail);
  return reply;
}

}  // namespace

// For a call with a receipt, the class comes from retirement, storage state and the saved receipt,
// in that order; the live result supplies only the content or wording. A live success can thus be
// reported as uncertain, and a live error as applied.
OwnerReply owner_reply(const manager::ManagerSnapshot& snapshot, std::string_view storage_error, const HeldCall& call,
                       const ToolResult& result) {
  if (!call.receipt_required) {
    OwnerReply reply;
    if (result) {
      reply.class_ = "applied";
      reply.result = *result;
      // A fixed text is hashed for each read-only success, so this digest does not distinguish one
      // answer from another.
      reply.digest = fnv("read-only");
      reply.total_bytes = compact(*result).size();
    } else {
      reply = detail_reply("failed", "", result.error());
    }
    return reply;
  }
  const std::optional<std::string> name = snapshot.receipt_namespace_for_session(call.agent, call.session);
  // Without a namespace for the session the lookup below uses an empty name, and a call not found
  // there is reported as uncertain.
  const std::string ns = name.value_or("");
  const std::string identity = receipt_identity(ns, call.call_id);
  if (call.retired) {
    return detail_reply("failed", identity,
                        result ? "refused, no effect: this durable call-ID namespace is permanently retired"
                               : result.error());
  }
  // Tested before the lookup because the snapshot in memory may hold a receipt that the failed
  // commit did not save.
  if (!storage_error.empty()) {
    return detail_reply("uncertain", identity,
                        "uncertain, effect may exist: durable receipt commit failed: " + std::string(storage_error));
  }
  const manager::ReceiptLookup found = snapshot.receipt(call.agent, ns, call.call_id);
  // No receipt means nothing proves the outcome, so even a successful result is reported as
  // uncertain.
  if (!found.found()) {
    OwnerReply reply;
    reply.class_ = "uncertain";
    reply.body = "Effect may exist but its durable receipt is unavailable";
    reply.digest = result ? fnv("read-only") : fnv(result.error());
    reply.total_bytes = reply.body->size();
    return reply;
  }
  const std::string& stored_canonical = found.receipt ? found.receipt->canonical_digest : found.tombstone->canonical_digest;
  // The call ID is known but belongs to a call with other arguments, so the stored outcome must
  // not be handed out as the answer to this one.
  if (stored_canonical != call.canonical_digest) {
    return detail_reply("failed", identity,
                        result ? "refused, no effect: conflicting replay of a Deskloom tool call" : result.error());
  }
  const manager::ReceiptClass kind = found.receipt ? found.receipt->class_ : found.tombstone->class_;
  const std::string& digest = found.receipt ? found.receipt->digest : found.tombstone->digest;
  // A tombstone reply reports 0 bytes, which means the size is not given here, not that the body
  // was empty.
  const std::uint64_t total = found.receipt ? found.receipt->total_bytes : 0;
  OwnerReply reply;
  reply.receipt = identity;
  reply.digest = digest;
  reply.total_bytes = total;
  // The receipt outranks the result: a live success whose receipt says "failed" is answered as
  // failed, with a pointer to the durable body.
  if (kind != manager::ReceiptClass::Applied) {
    const std::string word(class_word(kind));
    reply.class_ = word;
    reply.body = result ? word + ": durable receipt " + identity + " records this call as " + word +
                              " and its body is not inline; read it with deskloom_result before retrying"
                        : result.error();
    return reply;
  }
  reply.class_ = "applied";
  if (result) {
    reply.result = *result;
  } else {
    // The effect is recorded although the live result is an error, so the agent gets a success
    // object; a plain error would invite it to repeat an applied call.
    Object object;
    object.emplace("body_unavailable_inline", true);
    object.emplace("class", "applied");
    object.emplace("detail", "Effect applied; its inline body is unavailable: " + result.error() +
                                 ". Read the durable body with deskloom_result.");
    object.emplace("digest", digest);
    object.emplace("receipt_id", identity);
    object.emplace("total_bytes", total);
    reply.result = Value(std::move(object));
  }
  return reply;
}

ToolResult native_after_durable_commit(const manager::ManagerSnapshot& snapshot, std::string_view storage_error,
                                       manager::AgentId agent, std::string_view session, const ToolCallRef& call,
                                       bool retired, const ToolResult& result) {
  HeldCall held{agent, std::string(session), std::string(call.call_id), canonical_digest(call), receipt_required(call),
                retired};
  const OwnerReply reply = owner_reply(snapshot, storage_error, held, result);
  // The size is that of the live result, not of the stored body. The test is strict: 262143 bytes
  // go inline, 262144 do not.
  const std::size_t size = result ? compact(*result).size() : result.error().size();
  if (size < native_inline_limit) {
    if (reply.class_ == "failed" && reply.body) return base::fail(*reply.body);
    if (reply.class_ == "applied" && reply.result) return *reply.result;
  }
  // Besides oversized answers, uncertain replies of any size end here, so body_unavailable_inline
  // can be false in this object.
  Object object;
  object.emplace("body_unavailable_inline", size >= native_inline_limit);
  object.emplace("class", reply.class_);
  object.emplace("detail", reply.class_ == "applied"  ? "Effect applied; read the durable receipt body."
                           : reply.class_ == "failed" ? "Effect did not happen; read the durable receipt failure."
                                                      : "Effect may exist; reconcile the durable receipt before retrying.");
  object.emplace("digest", reply.digest);
  object.emplace("receipt_id", reply.receipt);
  object.emplace("total_bytes", reply.total_bytes);
  Value value(std::move(object));
  if (reply.class_ == "applied") return value;
  // Failed and uncertain calls stay errors for the conversation, with the receipt details carried
  // as JSON text in the sentence.
  return base::fail(compact(value));
}

}  // namespace manager_tools
