/*
 * Describes the JSON arguments of each application tool as a plain struct with a record definition
 * beside it, and reads them through one template. dispatch_json picks the struct by tool name and
 * calls parse_arguments before it opens a session, so malformed input causes no sidecar traffic.
 */
#pragma once
// The arguments of the four application tools. Each reads an object or an array of its values in
// field order; unknown keys, missing required fields and wrong types are refused.

#include <cstdint>
#include <optional>
#include <string>

#include "application_connections/outcome.hpp"
#include "base/json/codec.hpp"

namespace application_connections {

inline constexpr std::string_view malformed_arguments = "Malformed application tool arguments";

struct ConnectionsArguments {};
inline auto json_record(base::json::tag<ConnectionsArguments>) {
  // Has no fields but is still read, so that a call with stray keys is refused like those of the
  // other tools.
  return base::json::record<ConnectionsArguments>().named("ConnectionsArguments").deny_unknown().positional();
}

struct ActionsArguments {
  std::string connection_id;
};
inline auto json_record(base::json::tag<ActionsArguments>) {
  using base::json::field;
  return base::json::record<ActionsArguments>(field("connection_id", &ActionsArguments::connection_id))
      .named("ActionsArguments")
      .deny_unknown()
      .positional();
}

struct ObserveArguments {
  std::string connection_id;
  std::uint64_t after_revision = 0;
  // Dispatch accepts 1 to 64, so this starting value is also the largest one allowed.
  std::uint64_t limit = 64;
};
inline auto json_record(base::json::tag<ObserveArguments>) {
  using base::json::field;
  return base::json::record<ObserveArguments>(field("connection_id", &ObserveArguments::connection_id),
                                              field("after_revision", &ObserveArguments::after_revision).or_default(),
                                              field("limit", &ObserveArguments::limit).or_default())
      .named("ObserveArguments")
      .deny_unknown()
      .positional();
}

struct InvokeArguments {
  std::string connection_id;
  std::string action_name;
  std::uint64_t definition_revision = 0;
  base::json::Value arguments;
  // This and the idempotency key are handed to the sidecar as they are; the runtime itself does
  // not act on them.
  std::optional<std::uint64_t> expected_revision;
  std::optional<std::string> idempotency_key;
};
inline auto json_record(base::json::tag<InvokeArguments>) {
  using base::json::field;
  // A Value can itself be null, so the arguments key is explicitly marked as required. That it
  // holds an object is checked later, in dispatch_json.
  return base::json::record<InvokeArguments>(
             field("connection_id", &InvokeArguments::connection_id),
             field("action_name", &InvokeArguments::action_name),
             field("definition_revision", &InvokeArguments::definition_revision),
             field("arguments", &InvokeArguments::arguments).required(),
             field("expected_revision", &InvokeArguments::expected_revision),
             field("idempotency_key", &InvokeArguments::idempotency_key))
      .named("InvokeArguments")
      .deny_unknown()
      .positional();
}

// Reads one argument record; every fault of the reader gives the one refusal, its own words dropped.
template <class Arguments>
RuntimeResult<Arguments> parse_arguments(const base::json::Value& value) {
  auto read = base::json::from_value<Arguments>(value);
  if (!read) return std::unexpected(ApplicationRuntimeError::refused(malformed_arguments));
  return std::move(*read);
}

}  // namespace application_connections
