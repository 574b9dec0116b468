/*
 * Declares the records and the one class that hold an application runtime's bookkeeping.
 * Registering a connection yields an incarnation number; opening a session yields a SessionLease,
 * which the later session calls take back so that a stale holder can be told from the current one.
 * A session is opened first and activated once the sidecar has granted its capabilities; then its
 * actions are replaced, invocations are begun and finished, and observations are recorded and
 * read. Calls that end a connection hand back invocation outcomes, which the runtime queues as
 * failure events. The json_record functions beside the types fix the key names that sidecars and
 * agents see.
 */
#pragma once
// The state behind one application runtime: registered connections and their phases, the agent
// sessions on each, and inside each session its advertised actions, invocations in flight and
// buffered observations. Pure: no input or output, no threads; the runtime holds it behind one
// lock and talks to the sidecars outside it. Every operation returns its result or one sentence,
// and a refused operation changes nothing unless said otherwise.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "application_connections/outcome.hpp"
#include "application_connections/records.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace application_connections {

inline constexpr std::size_t max_connections = 32;
inline constexpr std::size_t max_sessions = 64;
// The runtime applies this bound to session defaults as well: 64 names pass, 65 are refused before
// a registration or a reconnect starts.
inline constexpr std::size_t max_capabilities = 64;
inline constexpr std::size_t max_display_name = 120;
inline constexpr std::size_t max_last_error = 1024;
inline constexpr std::size_t max_actions = 256;
inline constexpr std::size_t max_action_description = 4096;
inline constexpr std::size_t max_pending_invocations = 8;
inline constexpr std::size_t max_invocation_arguments = 32768;
inline constexpr std::size_t max_buffered_observations = 128;
inline constexpr std::size_t max_observation_bytes = 32768;
// Dispatch refuses a read limit of 0 or 65. With 128 buffered observations, reading the whole
// buffer therefore takes at least two calls.
inline constexpr std::uint64_t max_observation_read = 64;

// A connect moves the phase to Connecting before its request goes out, and to Connected once the
// sidecar has accepted. A state starts out Disconnected.
enum class ConnectionPhase : std::uint8_t { Disconnected, Connecting, Connected, Failed };
inline auto json_enum(base::json::tag<ConnectionPhase>) {
  // These words reach agents through the connection summaries, so changing one changes the tool's
  // output.
  return base::json::enumeration<ConnectionPhase>({{ConnectionPhase::Disconnected, "disconnected"},
                                                   {ConnectionPhase::Connecting, "connecting"},
                                                   {ConnectionPhase::Connected, "connected"},
                                                   {ConnectionPhase::Failed, "failed"}});
}

// What the owner states about a connection. The runtime refuses a record whose workspace_id is not
// its own, and keeps a copy of the runner key in its own table because the connect command needs
// it later.
struct ConnectionRegistration {
  std::string connection_id;
  std::string display_name;
  std::string runner_key;
  // A regrant adds the agent here unless allow_all_workspace_agents is set, where no entry is
  // needed.
  std::set<std::uint64_t> allowed_agents;
  // A denial adds to this set and leaves allowed_agents alone, so an agent may stand in both until
  // a regrant erases it here.
  std::set<std::uint64_t> denied_agents;
  bool allow_all_workspace_agents = false;
  std::uint64_t workspace_id = 0;
};

// One action a sidecar offers. It is read from the list-actions answer and written out to the
// agent under the same keys, so one record definition serves both directions.
struct AdvertisedAction {
  std::string action_name;
  // An invoke carries the revision the agent names; it goes to begin_invocation and, in the
  // command, to the sidecar.
  std::uint64_t definition_revision = 0;
  std::string description;
  std::string semantics;
  std::string required_capability;
  bool cancellable = false;
  base::json::Value parameters_schema;
  base::json::Value result_schema;
  bool operator==(const AdvertisedAction&) const = default;
};
inline auto json_record(base::json::tag<AdvertisedAction>) {
  using base::json::field;
  // Because unknown keys are refused, one unexpected key in a single action makes the whole
  // list-actions answer unreadable, and the refresh fails without replacing any action.
  return base::json::record<AdvertisedAction>(field("actionName", &AdvertisedAction::action_name),
                                              field("definitionRevision", &AdvertisedAction::definition_revision),
                                              field("description", &AdvertisedAction::description),
                                              field("semantics", &AdvertisedAction::semantics),
                                              field("requiredCapability", &AdvertisedAction::required_capability),
                                              field("cancellable", &AdvertisedAction::cancellable),
                                              field("parametersSchema", &AdvertisedAction::parameters_schema),
                                              field("resultSchema", &AdvertisedAction::result_schema))
      .named("AdvertisedAction")
      .deny_unknown();
}

// Record of an invocation that has begun and not yet finished. The request ID is the one invoke
// derives for the action, for example c1:action:a7:g3 for call c1 of agent 7 in generation 3.
struct InvocationPermit {
  std::string request_id;
  std::string session_id;
  std::string action_name;
  std::uint64_t generation = 0;
  std::uint64_t definition_revision = 0;
};

// How one invocation ended, as the agent reads it.
struct InvocationOutcome {
  std::string request_id;
  // Starts as Uncertain so that an outcome nobody filled in claims neither an effect nor the lack
  // of one.
  OutcomeClass outcome = OutcomeClass::Uncertain;
  std::optional<base::json::Value> result;
  std::optional<std::string> error;
  bool operator==(const InvocationOutcome&) const = default;
};
inline auto json_record(base::json::tag<InvocationOutcome>) {
  using base::json::field;
  // The outcome class travels under the key "class", a word C++ reserves, hence the different
  // member name.
  return base::json::record<InvocationOutcome>(
      field("requestId", &InvocationOutcome::request_id), field("class", &InvocationOutcome::outcome),
      field("result", &InvocationOutcome::result), field("error", &InvocationOutcome::error));
}
// The runtime uses this for an answer it can no longer vouch for: the session was replaced, or the
// agent's generation retired, while the invocation was running.
InvocationOutcome uncertain_outcome(std::string request_id, std::string error);

// The "result" of a completed "invoke" response.
struct InvokeResult {
  std::string session_id;
  std::uint64_t generation = 0;
  base::json::Value action_result;
};
inline auto json_record(base::json::tag<InvokeResult>) {
  using base::json::field;
  return base::json::record<InvokeResult>(field("sessionId", &InvokeResult::session_id),
                                          field("generation", &InvokeResult::generation),
                                          field("actionResult", &InvokeResult::action_result))
      .named("InvokeResult")
      .deny_unknown();
}

// One entry of a session's observation stream. Besides the entries sidecars send, the runtime
// records its own with kind "resync_required", a null payload and a reason.
struct ApplicationObservation {
  std::string kind;
  std::uint64_t revision = 0;
  std::optional<std::uint64_t> base_revision;
  std::optional<std::uint64_t> server_tick;
  base::json::Value payload;
  std::optional<std::string> reason;
  bool operator==(const ApplicationObservation&) const = default;
};
inline auto json_record(base::json::tag<ApplicationObservation>) {
  using base::json::field;
  // The payload may be absent; the revision has no such mark. A resync entry that names its
  // revision currentRevision must therefore have that key renamed, not just copied, before it is
  // read here, since the leftover key would be refused as unknown.
  return base::json::record<ApplicationObservation>(
             field("kind", &ApplicationObservation::kind), field("revision", &ApplicationObservation::revision),
             field("baseRevision", &ApplicationObservation::base_revision),
             field("serverTick", &ApplicationObservation::server_tick),
             field("payload", &ApplicationObservation::payload).or_default(),
             field("reason", &ApplicationObservation::reason))
      .named("ApplicationObservation")
      .deny_unknown();
}

inline constexpr std::string_view reason_revision_gap = "Observation revision gap";
inline constexpr std::string_view reason_buffer_bound = "Verlith observation buffer exceeded its bound";
// Put on the marker that observe records when the sidecar asks for a resync and its current
// revision lies beyond the last one recorded locally.
inline constexpr std::string_view reason_sidecar_history = "Sidecar observation history requires resynchronization";

// current_revision describes the session, not the last entry returned: observe reads with a limit
// of 1 just to learn how far the session has got.
struct ObservationRead {
  std::uint64_t current_revision = 0;
  bool resync_required = false;
  std::vector<ApplicationObservation> observations;
};
inline auto json_record(base::json::tag<ObservationRead>) {
  using base::json::field;
  return base::json::record<ObservationRead>(field("currentRevision", &ObservationRead::current_revision),
                                             field("resyncRequired", &ObservationRead::resync_required),
                                             field("observations", &ObservationRead::observations));
}

// Names one session under one registration. The generation separates an agent's successive
// sessions; the incarnation separates registrations that reuse a connection ID, and is compared
// before a request for the lease is sent.
struct SessionLease {
  std::string connection_id;
  std::string session_id;
  std::string stream_id;
  std::uint64_t generation = 0;
  std::uint64_t incarnation = 0;
  bool operator==(const SessionLease&) const = default;
};

struct SessionState {
  std::string stream_id;
  std::deque<ApplicationObservation> observations;
  std::uint64_t agent_id = 0;
  std::uint64_t generation = 0;
  std::set<std::string> requested_capabilities;
  std::set<std::string> granted_capabilities;
  std::uint64_t action_revision = 0;
  std::map<std::string, AdvertisedAction> actions;
  std::uint64_t observation_revision = 0;
  std::map<std::string, InvocationPermit> pending_invocations;
  // False between open_session and activate_session. The runtime reads it to decide whether a
  // session can be used as it is or still needs an open request to the sidecar.
  bool active = false;
  bool resync_required = false;
};

struct ConnectionState {
  ConnectionRegistration registration;
  std::optional<std::string> last_error;
  std::uint64_t incarnation = 0;
  // Kept on the connection and not inside SessionState, so a number survives the removal of the
  // session it was given to.
  std::map<std::uint64_t, std::uint64_t> agent_generations;
  std::map<std::string, SessionState> sessions;
  ConnectionPhase phase = ConnectionPhase::Disconnected;
};

// One connection as one agent sees it.
struct ConnectionSummary {
  std::string connection_id;
  std::string display_name;
  ConnectionPhase phase = ConnectionPhase::Disconnected;
  std::uint64_t active_sessions = 0;
  bool eligible = false;
  std::optional<std::string> last_error;
};
inline auto json_record(base::json::tag<ConnectionSummary>) {
  using base::json::field;
  return base::json::record<ConnectionSummary>(
      field("connectionId", &ConnectionSummary::connection_id),
      field("displayName", &ConnectionSummary::display_name), field("phase", &ConnectionSummary::phase),
      field("activeSessions", &ConnectionSummary::active_sessions), field("eligible", &ConnectionSummary::eligible),
      field("lastError", &ConnectionSummary::last_error));
}

bool is_eligible(const ConnectionRegistration& registration, std::uint64_t agent_id);

// Checks a requested or granted capability list: count, identifier rule, repetitions.
base::Status validate_capabilities(const std::vector<std::string>& capabilities);

// Does no locking of its own. Pointers returned by its lookups point into the maps below, so they
// must not be used after the caller gives up its lock: another thread may then erase the entry.
class ApplicationConnections {
 public:
  // --- Lookups.
  base::Result<ConnectionState*> owner_connection_mut(std::uint64_t workspace_id, std::string_view connection_id);
  base::Result<ConnectionState*> caller_connection_mut(std::uint64_t workspace_id, std::string_view connection_id);
  // The runtime calls this again after each stretch without the lock, to notice that a connection
  // was forgotten and registered anew under the same ID.
  base::Result<std::uint64_t> registration_incarnation(std::uint64_t workspace_id,
                                                       std::string_view connection_id) const;
  base::Result<const SessionState*> caller_session(std::uint64_t workspace_id, std::uint64_t agent_id,
                                                   const SessionLease& lease) const;
  base::Result<SessionState*> caller_session_mut(std::uint64_t workspace_id, std::uint64_t agent_id,
                                                 const SessionLease& lease);
  std::vector<ConnectionSummary> summaries(std::uint64_t workspace_id, std::uint64_t agent_id) const;
  const std::map<std::string, ConnectionState, std::less<>>& connections() const { return connections_; }

  // --- Registrations and phases.
  base::Result<std::uint64_t> register_connection(ConnectionRegistration registration);
  // May refuse. The runtime has started the sidecar by then and stops it again on a refusal.
  base::Status mark_connecting(std::uint64_t workspace_id, std::string_view connection_id);
  base::Status mark_connected(std::uint64_t workspace_id, std::string_view connection_id);
  // The outcomes returned here and by sidecar_failed must be passed on; the runtime's failure
  // queue is where they become visible to a poller.
  base::Result<std::vector<InvocationOutcome>> mark_disconnected(std::uint64_t workspace_id,
                                                                 std::string_view connection_id);
  base::Result<std::vector<InvocationOutcome>> sidecar_failed(std::uint64_t workspace_id,
                                                              std::string_view connection_id, std::string_view message);
  base::Status forget_connection(std::uint64_t workspace_id, std::string_view connection_id);

  // --- Sessions and leases.
  base::Result<SessionLease> open_session(std::uint64_t workspace_id, std::string_view connection_id,
                                          std::uint64_t agent_id, const std::vector<std::string>& requested);
  base::Status activate_session(std::uint64_t workspace_id, std::uint64_t agent_id, const SessionLease& lease,
                                const std::vector<std::string>& granted);
  // An empty optional means that there was no session to close, in which case the runtime sends
  // the sidecar nothing.
  base::Result<std::optional<SessionLease>> close_agent_session(std::uint64_t workspace_id,
                                                                std::string_view connection_id, std::uint64_t agent_id);
  base::Status close_caller_session(std::uint64_t workspace_id, std::uint64_t agent_id, const SessionLease& lease);

  // --- Actions.
  base::Status replace_actions(std::uint64_t workspace_id, std::uint64_t agent_id, const SessionLease& lease,
                               std::uint64_t revision, std::vector<AdvertisedAction> actions);
  base::Result<std::vector<AdvertisedAction>> actions(std::uint64_t workspace_id, std::uint64_t agent_id,
                                                      const SessionLease& lease) const;

  // --- Invocations.
  base::Result<InvocationPermit> begin_invocation(std::uint64_t workspace_id, std::uint64_t agent_id,
                                                  const SessionLease& lease, std::string_view request_id,
                                                  std::string_view action_name, std::uint64_t definition_revision,
                                                  const base::json::Value& arguments);
  // A refusal means the outcome could not be applied to the leased session; the runtime then
  // reports the invocation as uncertain instead of failing the call.
  base::Result<InvocationOutcome> finish_invocation(std::uint64_t workspace_id, std::uint64_t agent_id,
                                                    const SessionLease& lease, InvocationOutcome outcome);

  // --- Observations.
  base::Status record_observation(std::string_view connection_id, std::string_view session_id,
                                  std::uint64_t generation, ApplicationObservation observation);
  base::Result<ObservationRead> observations(std::uint64_t workspace_id, std::uint64_t agent_id,
                                             const SessionLease& lease, std::uint64_t after_revision,
                                             std::uint64_t limit) const;

 private:
  base::Result<ConnectionState*> find_connection(std::uint64_t workspace_id, std::string_view connection_id,
                                                 std::string_view outside_sentence);
  // One counter for the whole object, so it outlives the connection entries it numbered.
  std::uint64_t last_incarnation_ = 0;
  // std::less<> lets the map be searched with a string_view without building a string first.
  std::map<std::string, ConnectionState, std::less<>> connections_;
};

// The lease's session must belong to the agent and carry the lease's generation and stream.
base::Status validate_lease(std::uint64_t agent_id, const SessionLease& lease, const SessionState& session);

// The outcome of an "invoke" answer for the given action request ID; never fails.
InvocationOutcome invocation_outcome_from_response(SidecarResponse response, const SessionLease& lease,
                                                   std::string_view action_request_id);

}  // namespace application_connections
