// The one exchange that crosses a tool bridge: one request line, one bounded reply line.

#include <cstdlib>

#include "application_runtime/tool_definitions.hpp"
#include "base/hash.hpp"
#include "base/json/json.hpp"
#include "base/net/loopback.hpp"
#include "base/text.hpp"
#include "local_tools/local_tools.hpp"

namespace local_tools {

using base::json::Object;
using base::json::Value;

// The digest is taken over the same text whose size goes into total_bytes, so the pair describes
// one text even when that text is not sent inline.
std::string digest(std::string_view text) { return base::fnv1a64_hex(text); }

// The class is read from the wording of the message by a case-sensitive search, so rewording an
// error can change what the agent is told. For example "Outcome unknown; reuse the same request
// ID" gives "uncertain", while "Missing Deskloom session credential" gives "failed".
OwnerReply local_error(std::string_view text, std::optional<std::string_view> request_id) {
  OwnerReply reply;
  const bool uncertain = text.find("unknown") != std::string_view::npos ||
                         text.find("not confirmed") != std::string_view::npos ||
                         text.find("closed") != std::string_view::npos;
  reply.class_ = uncertain ? "uncertain" : "failed";
  // The prefix marks a receipt made here from the caller's own ID: request "r7" gives
  // "uncommitted:r7". Without a request ID the receipt keeps its default.
  if (request_id) reply.receipt = "uncommitted:" + std::string(*request_id);
  reply.digest = digest(text);
  reply.body = std::string(text);
  reply.total_bytes = text.size();
  return reply;
}

// Success fills result and failure fills body, never both; bounded_response and reply_line rely on
// this to find the inline payload. The receipt is left for the caller to set.
OwnerReply application_reply(const base::Expected<Value, application_runtime::ApplicationRuntimeError>& outcome) {
  OwnerReply reply;
  if (!outcome) {
    const std::string& message = outcome.error().message;
    reply.class_ = outcome.error().outcome == application_runtime::OutcomeClass::Uncertain ? "uncertain" : "failed";
    reply.digest = digest(message);
    reply.body = message;
    reply.total_bytes = message.size();
    return reply;
  }
  // A result that cannot be written (it never comes from parsed text) counts as empty text.
  const std::string text = base::json::to_compact(*outcome).value_or("");
  reply.class_ = "applied";
  reply.digest = digest(text);
  reply.result = *outcome;
  reply.total_bytes = text.size();
  return reply;
}

namespace {

// Stands in for a payload that is absent or too long for the line, keeping the digest, size and
// receipt that identify it. A class other than "applied" or "failed" gets the cautious sentence
// about reconciling first.
Value compact_outcome(const OwnerReply& reply) {
  std::string_view detail = reply.class_ == "applied" ? "The effect was applied; read the durable result with deskloom_result."
                            : reply.class_ == "failed"
                                ? "The effect did not happen; read the durable failure with deskloom_result."
                                : "The effect may exist; reconcile through deskloom_result before retrying.";
  Object object;
  object.emplace("body_unavailable_inline", true);
  object.emplace("class", reply.class_);
  object.emplace("detail", detail);
  object.emplace("digest", reply.digest);
  object.emplace("receipt_id", reply.receipt);
  object.emplace("total_bytes", reply.total_bytes);
  return Value(std::move(object));
}

Value shaped(bool applied, Value payload) {
  Object object;
  object.emplace(applied ? "result" : "error", std::move(payload));
  object.emplace("success", applied);
  return Value(std::move(object));
}

}  // namespace

// Builds the reply as a value, while reply_line writes the same two shapes as text. The full form
// is serialized here only to measure it.
Value bounded_response(const OwnerReply& reply) {
  const bool applied = reply.class_ == "applied";
  Value full = applied ? shaped(true, reply.result ? *reply.result : compact_outcome(reply))
                       : shaped(false, reply.body ? Value(*reply.body) : compact_outcome(reply));
  auto text = base::json::to_compact(full);
  // Strictly less, because the line still gains its newline: a text of exactly max_reply_line
  // bytes would end one byte over.
  if (text && text->size() < max_reply_line) return full;
  return shaped(applied, compact_outcome(reply));
}

std::string reply_line(const OwnerReply& reply) {
  // A prepared line wins over every other field, so changing result, body or class afterwards has
  // no effect on what is sent.
  if (reply.line) return *reply.line;
  const bool applied = reply.class_ == "applied";
  std::string line;
  // The inline form, written straight into the line: {"result": value} or {"error": text}, then
  // "success".
  if (applied ? reply.result.has_value() : reply.body.has_value()) {
    base::json::TextWriter writer(line, false);
    writer.begin_object();
    writer.key(applied ? "result" : "error");
    if (applied) writer.value(*reply.result);
    else writer.string(*reply.body);
    writer.key("success");
    writer.boolean(applied);
    writer.end_object();
    // A failed or overlong attempt may leave partial text in line; that is harmless because the
    // compact form below assigns the whole string anew.
    if (writer.ok() && line.size() < max_reply_line) {
      line += '\n';
      return line;
    }
  }
  // The compact outcome always writes: it holds only the reply's own checked texts.
  line = base::json::to_compact(shaped(applied, compact_outcome(reply))).value_or("{\"success\":false}");
  line += '\n';
  return line;
}

OwnerReply prewritten(OwnerReply reply) {
  // Without this reset reply_line would hand back the old line instead of writing one from the
  // current fields.
  reply.line.reset();
  reply.line = std::make_shared<const std::string>(reply_line(reply));
  return reply;
}

// Carries the line without result and body, so the copy can still be sent but no longer holds the
// payload as a value. An existing line is shared, not written again.
OwnerReply line_copy(const OwnerReply& reply) {
  OwnerReply copy;
  copy.class_ = reply.class_;
  copy.receipt = reply.receipt;
  copy.digest = reply.digest;
  copy.total_bytes = reply.total_bytes;
  copy.line = reply.line ? reply.line : std::make_shared<const std::string>(reply_line(reply));
  return copy;
}

// Serializes the value once and uses that text for the digest, the size and the line, where
// prewritten would need it serialized beforehand for the first two.
OwnerReply prewritten_applied(Value value) {
  OwnerReply reply;
  reply.class_ = "applied";
  auto text = base::json::to_compact(value);
  // A value that cannot be written counts as the text "null" and is sent in the compact outcome.
  const std::string_view written = text ? std::string_view(*text) : std::string_view("null");
  reply.digest = digest(written);
  reply.total_bytes = written.size();
  constexpr std::string_view open = "{\"result\":";
  constexpr std::string_view close = ",\"success\":true}\n";
  // The newline is already part of close, hence "<=" here where reply_line uses "<" before adding
  // it. The frame takes 10 + 17 bytes, so the value {} makes a line of 29.
  if (text && open.size() + text->size() + close.size() <= max_reply_line) {
    std::string line;
    line.reserve(open.size() + text->size() + close.size());
    line.append(open).append(*text).append(close);
    reply.line = std::make_shared<const std::string>(std::move(line));
  } else {
    // The result is still unset at this point, so reply_line goes straight to the compact outcome.
    // Assigning the result before this call would make it try the inline form again.
    reply.line = std::make_shared<const std::string>(reply_line(reply));
  }
  reply.result = std::move(value);
  return reply;
}

// Both texts must be valid UTF-8. Whether the endpoint is a usable loopback address is decided
// later, in call_owner_at.
base::Result<Credential> session_credential() {
  const char* endpoint = std::getenv("MORVANE_DESKLOOM_ENDPOINT");
  if (!endpoint || !base::text::is_valid_utf8(endpoint)) return base::fail("Launch this agent from Deskloom to use app tools");
  const char* token = std::getenv("MORVANE_DESKLOOM_TOKEN");
  if (!token || !base::text::is_valid_utf8(token)) return base::fail("Missing Deskloom session credential");
  return Credential{endpoint, token};
}

// Everything that can be refused locally is checked before connecting, so those errors mean that
// nothing was sent. Once the request is written, a missing or unusable reply leaves the effect in
// doubt.
base::Result<std::string> call_owner_at(std::string_view endpoint_text, std::string_view token, std::string_view tool,
                                        const Value& arguments, std::string_view request_id) {
  auto endpoint = base::net::parse_endpoint(endpoint_text);
  if (!endpoint) return base::fail("Invalid local tool endpoint");
  // The envelope carries the session token, so an address outside this machine is refused before
  // any connection is made.
  if (!endpoint->loopback()) return base::fail("Deskloom tool endpoint must be loopback");
  auto arguments_text = base::json::to_compact(arguments);
  if (!arguments_text) return base::fail(arguments_text.error());
  if (arguments_text->size() > max_arguments)
    return base::fail(base::refused_gate("bridge_arguments", max_arguments, arguments_text->size()));

  std::string envelope;
  base::json::TextWriter writer(envelope, false);
  writer.begin_object();
  writer.key("token");
  writer.string(token);
  writer.key("request_id");
  writer.string(request_id);
  writer.key("tool");
  writer.string(tool);
  writer.key("arguments");
  writer.value(arguments);
  writer.end_object();
  if (!writer.ok()) return base::fail(writer.error());
  // One byte is kept for the newline, which is why the reported limit is max_request_line - 1. The
  // message splits the total: 900 bytes of arguments in an envelope of 1000 read as arguments=900
  // envelope=100.
  if (envelope.size() >= max_request_line)
    return base::failf("refused, no effect: bridge_request_envelope gate limit={} actual={}; arguments={} envelope={}",
                       max_request_line - 1, envelope.size(), arguments_text->size(),
                       envelope.size() - arguments_text->size());
  envelope += '\n';

  using namespace std::chrono_literals;
  // Connecting, writing and reading each get a deadline of their own, counted from the start of
  // that step, so a call can take about 39 seconds in all.
  auto socket = base::net::connect(*endpoint, base::net::Clock::now() + 2s);
  if (!socket) return base::fail(socket.error());
  if (auto written = socket->write_all(envelope, base::net::Clock::now() + 2s); !written)
    return base::fail(written.error());
  // One byte beyond the limit is asked for, so the size check below can tell an overlong line from
  // one exactly at the limit.
  auto line = socket->read_line(max_reply_line + 1, base::net::Clock::now() + 35s);
  if (!line) return base::fail("Outcome unknown; reuse the same request ID: " + line.error());
  if (line->bytes.empty() || line->bytes.size() > max_reply_line)
    return base::failf(
        "uncertain, effect may exist: bridge_response_line gate limit={} actual={}; reuse the same request ID and "
        "read deskloom_result",
        max_reply_line, line->bytes.size());
  return std::move(line->bytes);
}

namespace {

// Compares without an early exit, so that the time taken says nothing of where a guess went
// wrong; the length of the expected token is not secret.
bool same_token(std::string_view given, std::string_view expected) {
  // The length has to count by itself, since the loop covers only the expected bytes: "abcd"
  // against "abc" would otherwise match.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(a ^ static_cast<unsigned char>(expected[i]));
  }
  return difference == 0;
}

}  // namespace

// The checks run from size to encoding, shape, token and request ID. A refusal carries the request
// ID only once the shape has been accepted; earlier ones leave it empty.
base::Expected<Request, Refusal> check_request(std::string_view line, std::string_view token) {
  if (line.size() > max_request_line)
    return std::unexpected(Refusal{base::refused_gate("bridge_request_line", max_request_line, line.size()), {}});
  if (!base::text::is_valid_utf8(line)) return std::unexpected(Refusal{"stream did not contain valid UTF-8", {}});
  const Refusal invalid{"Invalid local tool request", {}};
  auto parsed = base::json::parse(line);
  if (!parsed || !parsed->is_object()) return std::unexpected(invalid);
  const Object& object = parsed->get_object();
  const Value* given_token = object.if_contains("token");
  const Value* request_id = object.if_contains("request_id");
  const Value* tool = object.if_contains("tool");
  const Value* arguments = object.if_contains("arguments");
  // With all four names present, a size of exactly 4 also rules out any additional member. The
  // arguments may be any JSON value, as their type is not tested here.
  if (object.size() != 4 || !given_token || !given_token->is_string() || !request_id || !request_id->is_string() ||
      !tool || !tool->is_string() || !arguments)
    return std::unexpected(invalid);
  std::string id(request_id->get_string());
  if (!same_token(std::string_view(given_token->get_string()), token))
    return std::unexpected(Refusal{"Local tool authentication failed", id});
  // The length counts bytes, not characters, so an ID with non-ASCII letters reaches the limit
  // sooner.
  if (id.empty() || id.size() > max_request_id)
    return std::unexpected(Refusal{"Provide a stable request ID up to 128 bytes", id});
  return Request{std::string(given_token->get_string()), std::move(id), std::string(tool->get_string()), *arguments};
}

}  // namespace local_tools
