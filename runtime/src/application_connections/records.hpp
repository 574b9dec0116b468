#pragma once
// The sidecar's line protocol: one request object per line on its standard input, one response
// object per line on its standard output, matched by request ID. Request lines keep their declared
// key order; responses are read strictly (unknown and repeated keys refused).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "application_connections/outcome.hpp"
#include "base/json/codec.hpp"
#include "base/json/secret_text_codec.hpp"
#include "base/result.hpp"
#include "base/secret_bytes.hpp"

namespace application_connections {

inline constexpr std::uint32_t protocol_version = 1;
inline constexpr std::size_t max_identifier_bytes = 128;
// A request's JSON text stays below this, so a whole line with its newline never exceeds it.
inline constexpr std::size_t max_request_json = 65536;
// A response line, its newline included.
inline constexpr std::size_t max_response_line = 262144;

// "{label} must be 1-128 visible ASCII bytes without whitespace" unless 1-128 bytes of 0x21-0x7E.
base::Status validate_identifier(std::string_view label, std::string_view value);
bool is_visible_ascii(std::string_view value, std::size_t max_bytes);

enum class ConnectMode : std::uint8_t { Discover, Pair, Reconnect };
inline auto json_enum(base::json::tag<ConnectMode>) {
  return base::json::enumeration<ConnectMode>(
      {{ConnectMode::Discover, "discover"}, {ConnectMode::Pair, "pair"}, {ConnectMode::Reconnect, "reconnect"}});
}

// How a local application host accepts a new pairing; the token is passed along unexamined.
struct PairingDescriptor {
  std::string endpoint;
  base::SecretText connection_token;
  std::optional<std::string> expires_at;
};
inline auto json_record(base::json::tag<PairingDescriptor>) {
  using base::json::field;
  return base::json::record<PairingDescriptor>(field("endpoint", &PairingDescriptor::endpoint),
                                               field("connectionToken", &PairingDescriptor::connection_token),
                                               field("expiresAt", &PairingDescriptor::expires_at).skip_if_none())
      .named("PairingDescriptor")
      .deny_unknown();
}

// The agent on whose behalf a session is opened.
struct SidecarAgentIdentity {
  std::string mode;
  std::string agent_id;
  std::string display_name;
  bool visibly_agent = true;
};
inline auto json_record(base::json::tag<SidecarAgentIdentity>) {
  using base::json::field;
  return base::json::record<SidecarAgentIdentity>(field("mode", &SidecarAgentIdentity::mode),
                                                  field("agentId", &SidecarAgentIdentity::agent_id),
                                                  field("displayName", &SidecarAgentIdentity::display_name),
                                                  field("visiblyAgent", &SidecarAgentIdentity::visibly_agent));
}

struct ConnectCommand {
  std::string runner_key;
  ConnectMode mode = ConnectMode::Discover;
  std::optional<std::string> discovery_path;
  std::optional<std::string> credential_path;
  std::optional<PairingDescriptor> pairing;
  // The host's reconnect credential, written last and only when the owner holds one.
  std::optional<base::SecretText> credential;
};
inline auto json_record(base::json::tag<ConnectCommand>) {
  using base::json::field;
  return base::json::record<ConnectCommand>(field("runnerKey", &ConnectCommand::runner_key),
                                            field("mode", &ConnectCommand::mode),
                                            field("discoveryPath", &ConnectCommand::discovery_path).skip_if_none(),
                                            field("credentialPath", &ConnectCommand::credential_path).skip_if_none(),
                                            field("pairing", &ConnectCommand::pairing).skip_if_none(),
                                            field("credential", &ConnectCommand::credential).skip_if_none());
}

struct OpenSessionCommand {
  std::string session_id;
  std::uint64_t generation = 0;
  std::string stream_id;
  SidecarAgentIdentity identity;
  std::vector<std::string> requested_capabilities;
  std::string client_name;
  std::string client_version;
};
inline auto json_record(base::json::tag<OpenSessionCommand>) {
  using base::json::field;
  return base::json::record<OpenSessionCommand>(
      field("sessionId", &OpenSessionCommand::session_id), field("generation", &OpenSessionCommand::generation),
      field("streamId", &OpenSessionCommand::stream_id), field("identity", &OpenSessionCommand::identity),
      field("requestedCapabilities", &OpenSessionCommand::requested_capabilities),
      field("clientName", &OpenSessionCommand::client_name),
      field("clientVersion", &OpenSessionCommand::client_version));
}

struct ListActionsCommand {
  std::string session_id;
  std::uint64_t generation = 0;
};
inline auto json_record(base::json::tag<ListActionsCommand>) {
  using base::json::field;
  return base::json::record<ListActionsCommand>(field("sessionId", &ListActionsCommand::session_id),
                                                field("generation", &ListActionsCommand::generation));
}

struct ObserveCommand {
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint64_t after_revision = 0;
  std::uint64_t limit = 0;
};
inline auto json_record(base::json::tag<ObserveCommand>) {
  using base::json::field;
  return base::json::record<ObserveCommand>(
      field("sessionId", &ObserveCommand::session_id), field("generation", &ObserveCommand::generation),
      field("afterRevision", &ObserveCommand::after_revision), field("limit", &ObserveCommand::limit));
}

struct InvokeCommand {
  std::string session_id;
  std::uint64_t generation = 0;
  std::string action_name;
  std::uint64_t definition_revision = 0;
  base::json::Value arguments;
  std::string action_request_id;
  std::optional<std::uint64_t> expected_revision;
  std::optional<std::string> idempotency_key;
};
inline auto json_record(base::json::tag<InvokeCommand>) {
  using base::json::field;
  return base::json::record<InvokeCommand>(
      field("sessionId", &InvokeCommand::session_id), field("generation", &InvokeCommand::generation),
      field("actionName", &InvokeCommand::action_name),
      field("definitionRevision", &InvokeCommand::definition_revision),
      field("arguments", &InvokeCommand::arguments), field("actionRequestId", &InvokeCommand::action_request_id),
      field("expectedRevision", &InvokeCommand::expected_revision).skip_if_none(),
      field("idempotencyKey", &InvokeCommand::idempotency_key).skip_if_none());
}

struct CloseSessionCommand {
  std::string session_id;
  std::uint64_t generation = 0;
  std::string reason;
};
inline auto json_record(base::json::tag<CloseSessionCommand>) {
  using base::json::field;
  return base::json::record<CloseSessionCommand>(field("sessionId", &CloseSessionCommand::session_id),
                                                 field("generation", &CloseSessionCommand::generation),
                                                 field("reason", &CloseSessionCommand::reason));
}

struct DisconnectCommand {};
inline auto json_record(base::json::tag<DisconnectCommand>) { return base::json::record<DisconnectCommand>(); }

using SidecarCommand = std::variant<ConnectCommand, OpenSessionCommand, ListActionsCommand, ObserveCommand,
                                    InvokeCommand, CloseSessionCommand, DisconnectCommand>;

// The "command" word of a command.
std::string_view command_word(const SidecarCommand& command);
// Whether the command may change the application ("list_actions" and "observe" cannot).
bool is_effectful(const SidecarCommand& command);

class SidecarRequest {
 public:
  // Refuses a request ID that breaks the identifier rule; the command is then discarded.
  static base::Result<SidecarRequest> create(std::string request_id, SidecarCommand command);

  const std::string& request_id() const { return request_id_; }
  const SidecarCommand& command() const { return command_; }
  std::uint32_t version() const { return protocol_version; }
  bool effectful() const { return is_effectful(command_); }

  // One compact line, newline included, in memory that is wiped on release (lines may hold a
  // pairing token or a credential). Refuses a JSON text of 65536 bytes or more.
  base::Result<base::SecretBytes> encode_line() const;

 private:
  SidecarRequest(std::string request_id, SidecarCommand command)
      : request_id_(std::move(request_id)), command_(std::move(command)) {}
  std::string request_id_;
  SidecarCommand command_;
};

// A JSON value read from a sidecar line, kept in the memory the line was parsed into (wiped on
// release), since a "connect" result may carry the host's credential.
struct WireValue {
  base::json::Value value;
};

struct SidecarErrorBody {
  std::string code;
  std::string message;
  bool retryable = false;
};
inline auto json_record(base::json::tag<SidecarErrorBody>) {
  using base::json::field;
  return base::json::record<SidecarErrorBody>(field("code", &SidecarErrorBody::code),
                                              field("message", &SidecarErrorBody::message),
                                              field("retryable", &SidecarErrorBody::retryable))
      .named("SidecarErrorBody")
      .deny_unknown();
}

struct SidecarResponse {
  std::uint32_t version = protocol_version;
  std::string request_id;
  bool ok = false;
  OutcomeClass outcome = OutcomeClass::Uncertain;
  std::optional<WireValue> result;  // absent or null: no result
  std::optional<SidecarErrorBody> error;

  // The checks made before anything reads the payload; the first failure wins.
  base::Status validate(std::string_view expected_request_id) const;
};

}  // namespace application_connections

namespace base::json {
template <>
struct Codec<application_connections::WireValue> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static bool read(const Value& v, application_connections::WireValue& out, ReadContext&) {
    out.value = Value(v, v.storage());
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const application_connections::WireValue& x) {
    s.value(x.value);
  }
};
}  // namespace base::json

namespace application_connections {

inline auto json_record(base::json::tag<SidecarResponse>) {
  using base::json::field;
  return base::json::record<SidecarResponse>(
             field("version", &SidecarResponse::version), field("requestId", &SidecarResponse::request_id),
             field("ok", &SidecarResponse::ok), field("outcome", &SidecarResponse::outcome),
             field("result", &SidecarResponse::result).skip_if_none(),
             field("error", &SidecarResponse::error).skip_if_none())
      .named("SidecarResponse")
      .deny_unknown();
}

// Reads one response line (newline removed) with the strict reader; the value is built in memory
// that is wiped on release. Unreadable lines give the reader's sentence.
base::Result<SidecarResponse> read_response_line(std::string_view line);

// {"errorCode", "hasResult", "ok", "outcome", "requestId"} for status texts and diagnostics.
base::json::Value response_metadata(const SidecarResponse& response);

// Stand-ins for a missing answer: refused before it was written, or written with no answer.
SidecarResponse synthetic_refused_response(std::string_view request_id, std::string_view message);
SidecarResponse synthetic_uncertain_response(std::string_view request_id, std::string_view message);

}  // namespace application_connections
