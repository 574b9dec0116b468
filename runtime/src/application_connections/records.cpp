/*
 * Turns sidecar commands into bounded request lines and reads, checks and summarises the
 * responses. A request gets its identifier checked on creation and is then encoded as one JSON
 * line, with the working text wiped on each way out. A response line is parsed first and matched
 * to its request by a separate `validate` call. Failures on this side can be given the same
 * response form through the synthetic builders.
 */
#include "application_connections/records.hpp"

#include <boost/json/storage_ptr.hpp>

#include "base/json/secret_json.hpp"
#include "base/text.hpp"

namespace application_connections {

bool is_visible_ascii(std::string_view value, std::size_t max_bytes) {
  if (value.empty() || value.size() > max_bytes) return false;
  // The range runs from '!' to '~', so space, control characters, DEL and all bytes of multi-byte
  // UTF-8 characters are refused.
  for (unsigned char byte : value)
    if (byte < 0x21 || byte > 0x7E) return false;
  return true;
}

base::Status validate_identifier(std::string_view label, std::string_view value) {
  if (!is_visible_ascii(value, max_identifier_bytes))
    return base::failf("{} must be 1-{} visible ASCII bytes without whitespace", label, max_identifier_bytes);
  return base::ok();
}

std::string_view command_word(const SidecarCommand& command) {
  // The variant's index picks the word, so this table must keep the order of the alternatives in
  // SidecarCommand, and a new alternative needs its word at the same position.
  static constexpr std::string_view words[] = {"connect", "open_session",  "list_actions", "observe",
                                               "invoke",  "close_session", "disconnect"};
  return words[command.index()];
}

bool is_effectful(const SidecarCommand& command) {
  // A new command counts as effectful unless it is excluded here.
  return !std::holds_alternative<ListActionsCommand>(command) && !std::holds_alternative<ObserveCommand>(command);
}

base::Result<SidecarRequest> SidecarRequest::create(std::string request_id, SidecarCommand command) {
  if (auto valid = validate_identifier("request ID", request_id); !valid) return base::fail(valid.error());
  return SidecarRequest(std::move(request_id), std::move(command));
}

base::Result<base::SecretBytes> SidecarRequest::encode_line() const {
  // Reserved up front so that the text never moves (a moved buffer would leave a copy behind).
  std::string text;
  text.reserve(max_request_json + 1);
  base::json::TextWriter writer(text, false);
  writer.begin_object();
  writer.key("version");
  writer.integer(std::uint64_t{protocol_version});
  writer.key("requestId");
  writer.string(request_id_);
  writer.key("command");
  writer.string(command_word(command_));
  // The command's own members go into the same object as the envelope, so none of them may be
  // named "version", "requestId" or "command".
  std::visit(
      [&](const auto& alternative) {
        using A = std::decay_t<decltype(alternative)>;
        base::json::detail::record_shape<A>().write_members(writer, alternative);
      },
      command_);
  writer.end_object();
  if (!writer.ok()) {
    base::wipe(text);
    return base::fail(writer.error());
  }
  // Equality is refused too, because the newline still needs a byte: the longest accepted text is
  // one byte below the bound.
  if (text.size() >= max_request_json) {
    base::wipe(text);
    return base::failf("Sidecar request exceeds the {} byte line bound", max_request_json);
  }
  base::SecretBytes line;
  // Room for the newline is reserved as well, so appending it does not move the bytes.
  line.reserve(text.size() + 1);
  line.insert(line.end(), text.begin(), text.end());
  line.push_back('\n');
  base::wipe(text);
  return line;
}

base::Status SidecarResponse::validate(std::string_view expected_request_id) const {
  if (version != protocol_version) return base::fail("Unsupported sidecar response version");
  if (request_id != expected_request_id) return base::fail("Sidecar response correlation mismatch");
  // An error must be present exactly when `ok` is false.
  if (ok && error) return base::fail("Successful sidecar response carried an error");
  if (!ok && !error) return base::fail("Failed sidecar response omitted its error");
  return base::ok();
}

base::Result<SidecarResponse> read_response_line(std::string_view line) {
  auto storage = boost::json::make_shared_resource<base::json::WipingResource>();
  base::json::ReadLimits limits;
  limits.max_bytes = max_response_line;
  auto value = base::json::parse(line, limits, storage);
  if (!value) return base::fail(std::move(value.error()));
  // Only the form is checked here; version, request ID and the pairing of `ok` with the error wait
  // for SidecarResponse::validate.
  return base::json::from_value<SidecarResponse>(*value);
}

// Carries the error code but not its message, and whether there is a result but not its content. A
// result of JSON null counts as none.
base::json::Value response_metadata(const SidecarResponse& response) {
  base::json::Object object;
  object["errorCode"] = response.error ? base::json::Value(response.error->code) : base::json::Value(nullptr);
  object["hasResult"] = response.result.has_value() && !response.result->value.is_null();
  object["ok"] = response.ok;
  object["outcome"] = outcome_word(response.outcome);
  object["requestId"] = response.request_id;
  return object;
}

namespace {

// Synthetic texts keep at most 1024 bytes, never splitting a character.
constexpr std::size_t max_synthetic_message = 1024;

SidecarResponse synthetic(std::string_view request_id, std::string_view message, OutcomeClass outcome,
                          std::string_view code, bool retryable) {
  SidecarResponse response;
  response.request_id = std::string(request_id);
  response.ok = false;
  response.outcome = outcome;
  response.error = SidecarErrorBody{std::string(code),
                                    std::string(base::text::cut_to_bytes(message, max_synthetic_message)), retryable};
  return response;
}

}  // namespace

SidecarResponse synthetic_refused_response(std::string_view request_id, std::string_view message) {
  // Marked retryable because a refusal before the write had no effect.
  return synthetic(request_id, message, OutcomeClass::RefusedNoEffect, "sidecar/refused_before_write", true);
}

SidecarResponse synthetic_uncertain_response(std::string_view request_id, std::string_view message) {
  // Not retryable: the effect may already exist, and a repeat could cause it twice.
  return synthetic(request_id, message, OutcomeClass::Uncertain, "sidecar/outcome_unknown", false);
}

}  // namespace application_connections
