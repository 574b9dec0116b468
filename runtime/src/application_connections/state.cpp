/*
 * Keeps the in-memory state of application connections: registrations, one session per agent, the
 * actions a host advertises, pending invocations and buffered observations. Callers reach a
 * session by presenting a lease, and the lookup compares its incarnation, generation and stream ID
 * with the stored state before returning anything. The needed order is register, mark connected,
 * open a session, activate it with the granted capabilities, replace the actions, then begin and
 * finish invocations. Losing or disconnecting the sidecar drops the sessions and turns each
 * pending invocation into an uncertain outcome. Refusals come back as error results carrying a
 * sentence.
 */
#include "application_connections/state.hpp"

#include <algorithm>
#include <limits>

#include "base/json/access.hpp"
#include "base/text.hpp"

namespace application_connections {

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
// Both closing sentences warn against replaying because the action may already have taken effect;
// a new request ID would make a repeat look like a fresh request.
constexpr std::string_view closed_by_disconnect =
    "Application connection closed before the outcome was reconciled; do not replay with a new request ID";
constexpr std::string_view closed_by_sidecar =
    "Sidecar closed before the application outcome was reconciled; do not replay with a new request ID";

// Stops at the maximum instead of wrapping to 0. A stored generation at the maximum is what makes
// open_session refuse, so wrapping here would let old numbers be issued again.
std::uint64_t next_after(std::uint64_t generation) { return generation == max_u64 ? max_u64 : generation + 1; }

// The limit counts bytes, not characters. Blank text and text with a NUL byte fail as well, so a
// caller's "must be 1-N bytes" sentence also stands for those cases.
bool is_bounded_text(std::string_view text, std::size_t max_bytes) {
  return text.size() <= max_bytes && !base::text::is_blank(text) && text.find('\0') == std::string_view::npos;
}

// The generation, stream ID and incarnation copied here are what the later lookups compare, so a
// lease has to be built from the stored session, and before that session is erased.
SessionLease lease_of(std::string_view connection_id, const std::string& session_id, const SessionState& session,
                      std::uint64_t incarnation) {
  return SessionLease{std::string(connection_id), session_id, session.stream_id, session.generation, incarnation};
}

// Drops every session of the connection; each permit in flight becomes an uncertain outcome.
std::vector<InvocationOutcome> drop_sessions(ConnectionState& connection, std::string_view error) {
  // Outcomes are collected before the sessions are cleared, since the clear destroys the permits
  // that hold the request IDs.
  std::vector<InvocationOutcome> outcomes;
  for (auto& [session_id, session] : connection.sessions) {
    // Retires the number along with the session: one dropped at generation 3 leaves 4 stored, and
    // the agent's next session gets 5.
    connection.agent_generations[session.agent_id] = next_after(session.generation);
    for (const auto& [request_id, permit] : session.pending_invocations)
      outcomes.push_back(uncertain_outcome(request_id, std::string(error)));
  }
  connection.sessions.clear();
  return outcomes;
}

// Stands in for observations that were discarded. It keeps the revision and tick of the one that
// triggered it but none of its content, so a reader learns how far the stream got and why it must
// resynchronise.
ApplicationObservation marker(std::uint64_t revision, std::optional<std::uint64_t> server_tick,
                              std::string_view reason) {
  return ApplicationObservation{"resync_required", revision, std::nullopt, server_tick, nullptr, std::string(reason)};
}

}  // namespace

// Used where the effect of an action can't be known: for permits dropped with their session and
// for completed responses that don't match the lease.
InvocationOutcome uncertain_outcome(std::string request_id, std::string error) {
  return InvocationOutcome{std::move(request_id), OutcomeClass::Uncertain, std::nullopt, std::move(error)};
}

// Denial wins: an agent on both lists is refused, and so is a denied agent when the whole
// workspace is allowed.
bool is_eligible(const ConnectionRegistration& registration, std::uint64_t agent_id) {
  if (registration.denied_agents.contains(agent_id)) return false;
  return registration.allow_all_workspace_agents || registration.allowed_agents.contains(agent_id);
}

// Serves both the requested and the granted list. An empty list passes.
base::Status validate_capabilities(const std::vector<std::string>& capabilities) {
  if (capabilities.size() > max_capabilities) return base::failf("Capability limit is {}", max_capabilities);
  // The views point into the caller's vector, which outlives this set, so the strings need no
  // copies.
  std::set<std::string_view> seen;
  for (const auto& capability : capabilities) {
    if (auto valid = validate_identifier("capability", capability); !valid) return valid;
    if (!seen.insert(capability).second) return base::fail("Duplicate requested capability");
  }
  return base::ok();
}

// Ownership is compared first, so another agent's lease gets the ownership sentence even if its
// generation is stale too. The incarnation is not compared here; caller_session_mut has done that
// before calling.
base::Status validate_lease(std::uint64_t agent_id, const SessionLease& lease, const SessionState& session) {
  if (session.agent_id != agent_id) return base::fail("Application session belongs to another caller");
  if (session.generation != lease.generation || session.stream_id != lease.stream_id)
    return base::fail("Stale application session generation");
  return base::ok();
}

// --- Lookups.

base::Result<ConnectionState*> ApplicationConnections::find_connection(std::uint64_t workspace_id,
                                                                       std::string_view connection_id,
                                                                       std::string_view outside_sentence) {
  // The result points into connections_, so it must not be used once forget_connection has erased
  // the entry. An unknown ID and a wrong workspace are told apart, the latter with the sentence
  // the caller supplied.
  auto found = connections_.find(connection_id);
  if (found == connections_.end()) return base::fail("Application connection not found");
  if (found->second.registration.workspace_id != workspace_id) return base::fail(std::string(outside_sentence));
  return &found->second;
}

// Checks the workspace alone, with no agent involved; used for registration, phase changes and
// closing an agent's session from the owner's side.
base::Result<ConnectionState*> ApplicationConnections::owner_connection_mut(std::uint64_t workspace_id,
                                                                            std::string_view connection_id) {
  return find_connection(workspace_id, connection_id, "Application connection is outside the owner workspace");
}

// Differs from the owner lookup just in its refusal sentence. Eligibility is not checked here;
// open_session does that itself.
base::Result<ConnectionState*> ApplicationConnections::caller_connection_mut(std::uint64_t workspace_id,
                                                                             std::string_view connection_id) {
  return find_connection(workspace_id, connection_id, "Application connection is outside the caller workspace");
}

base::Result<std::uint64_t> ApplicationConnections::registration_incarnation(std::uint64_t workspace_id,
                                                                             std::string_view connection_id) const {
  // The cast lets const and non-const methods share one lookup. The lookup writes nothing, so the
  // const promise holds as long as that stays true.
  auto connection = const_cast<ApplicationConnections*>(this)->owner_connection_mut(workspace_id, connection_id);
  if (!connection) return base::fail(connection.error());
  return (*connection)->incarnation;
}

// Common gate for the methods that take a lease: workspace, incarnation, session ID, then owner,
// generation and stream. It doesn't require the session to be active, because activation and
// closing must work before that; methods that need an active session check it themselves.
base::Result<SessionState*> ApplicationConnections::caller_session_mut(std::uint64_t workspace_id,
                                                                       std::uint64_t agent_id,
                                                                       const SessionLease& lease) {
  auto connection = caller_connection_mut(workspace_id, lease.connection_id);
  if (!connection) return base::fail(connection.error());
  // Needed because forgetting a connection also forgets its generation counters. If the same ID is
  // registered again, agent 7 would get session "a7-g1" and the same stream ID once more, and the
  // incarnation alone tells an old lease from the new one.
  if ((*connection)->incarnation != lease.incarnation) return base::fail("Stale application registration incarnation");
  auto found = (*connection)->sessions.find(lease.session_id);
  if (found == (*connection)->sessions.end()) return base::fail("Application session not found or revoked");
  if (auto valid = validate_lease(agent_id, lease, found->second); !valid) return base::fail(valid.error());
  return &found->second;
}

base::Result<const SessionState*> ApplicationConnections::caller_session(std::uint64_t workspace_id,
                                                                         std::uint64_t agent_id,
                                                                         const SessionLease& lease) const {
  auto session = const_cast<ApplicationConnections*>(this)->caller_session_mut(workspace_id, agent_id, lease);
  if (!session) return base::fail(session.error());
  return *session;
}

std::vector<ConnectionSummary> ApplicationConnections::summaries(std::uint64_t workspace_id,
                                                                 std::uint64_t agent_id) const {
  std::vector<ConnectionSummary> out;
  for (const auto& [id, connection] : connections_) {
    // Connections the agent may not use are still listed, with the eligibility flag false; just
    // those of other workspaces are left out.
    if (connection.registration.workspace_id != workspace_id) continue;
    out.push_back(ConnectionSummary{id, connection.registration.display_name, connection.phase,
                                    connection.sessions.size(), is_eligible(connection.registration, agent_id),
                                    connection.last_error});
  }
  return out;
}

// --- Registrations and phases.

base::Result<std::uint64_t> ApplicationConnections::register_connection(ConnectionRegistration registration) {
  // Every check runs before the counter moves, so a refused registration uses up no incarnation.
  if (auto valid = validate_identifier("connection ID", registration.connection_id); !valid)
    return base::fail(valid.error());
  if (auto valid = validate_identifier("Runner key", registration.runner_key); !valid)
    return base::fail(valid.error());
  if (!is_bounded_text(registration.display_name, max_display_name))
    return base::failf("{} must be {}-{} bytes", "display name", 1, max_display_name);
  if (registration.workspace_id == 0) return base::fail("Workspace ID must be nonzero");
  if (connections_.contains(registration.connection_id)) return base::fail("Connection ID already exists");
  if (connections_.size() >= max_connections) return base::failf("Connection limit is {}", max_connections);
  // Tested before the increment, which would otherwise wrap to 0 and begin handing out
  // incarnations that old leases may still carry.
  if (last_incarnation_ == max_u64) return base::fail("Application registration incarnation exhausted");
  const std::uint64_t incarnation = ++last_incarnation_;
  // Copied out first because the registration, which owns the ID, is moved into the state before
  // the ID is needed as the map key.
  std::string id = registration.connection_id;
  ConnectionState state;
  state.registration = std::move(registration);
  state.incarnation = incarnation;
  connections_.emplace(std::move(id), std::move(state));
  return incarnation;
}

// Sets the phase whatever it was before and leaves existing sessions alone. The previous error is
// cleared, so summaries no longer show it while a new attempt runs.
base::Status ApplicationConnections::mark_connecting(std::uint64_t workspace_id, std::string_view connection_id) {
  auto connection = owner_connection_mut(workspace_id, connection_id);
  if (!connection) return base::fail(connection.error());
  (*connection)->phase = ConnectionPhase::Connecting;
  (*connection)->last_error.reset();
  return base::ok();
}

// This phase is what open_session requires; in any other it refuses.
base::Status ApplicationConnections::mark_connected(std::uint64_t workspace_id, std::string_view connection_id) {
  auto connection = owner_connection_mut(workspace_id, connection_id);
  if (!connection) return base::fail(connection.error());
  (*connection)->phase = ConnectionPhase::Connected;
  (*connection)->last_error.reset();
  return base::ok();
}

// The caller must pass on the returned outcomes, since the permits behind them are gone. Repeating
// the call is harmless and returns an empty list, as no sessions are left.
base::Result<std::vector<InvocationOutcome>> ApplicationConnections::mark_disconnected(
    std::uint64_t workspace_id, std::string_view connection_id) {
  auto connection = owner_connection_mut(workspace_id, connection_id);
  if (!connection) return base::fail(connection.error());
  (*connection)->phase = ConnectionPhase::Disconnected;
  (*connection)->last_error.reset();
  return drop_sessions(**connection, closed_by_disconnect);
}

// The message is cut to max_last_error bytes and kept for summaries, while the returned outcomes
// carry the fixed closing sentence instead.
base::Result<std::vector<InvocationOutcome>> ApplicationConnections::sidecar_failed(std::uint64_t workspace_id,
                                                                                    std::string_view connection_id,
                                                                                    std::string_view message) {
  auto connection = owner_connection_mut(workspace_id, connection_id);
  if (!connection) return base::fail(connection.error());
  (*connection)->phase = ConnectionPhase::Failed;
  (*connection)->last_error = std::string(base::text::cut_to_bytes(message, max_last_error));
  return drop_sessions(**connection, closed_by_sidecar);
}

base::Status ApplicationConnections::forget_connection(std::uint64_t workspace_id, std::string_view connection_id) {
  auto connection = owner_connection_mut(workspace_id, connection_id);
  if (!connection) return base::fail(connection.error());
  // A failed connection can't be forgotten directly; mark_disconnected has to move it out of the
  // failed phase first.
  if ((*connection)->phase != ConnectionPhase::Disconnected || !(*connection)->sessions.empty())
    return base::fail("Disconnect the application connection before forgetting it");
  // The agents' generation counters go with the entry, so numbering restarts at 1 if the ID is
  // registered again. The pointer obtained above is invalid from here on.
  connections_.erase(connections_.find(connection_id));
  return base::ok();
}

// --- Sessions and leases.

base::Result<SessionLease> ApplicationConnections::open_session(std::uint64_t workspace_id,
                                                                std::string_view connection_id,
                                                                std::uint64_t agent_id,
                                                                const std::vector<std::string>& requested) {
  if (auto valid = validate_capabilities(requested); !valid) return base::fail(valid.error());
  auto found = caller_connection_mut(workspace_id, connection_id);
  if (!found) return base::fail(found.error());
  ConnectionState& connection = **found;
  if (connection.phase != ConnectionPhase::Connected) return base::fail("Application connection is not connected");
  if (!is_eligible(connection.registration, agent_id))
    return base::fail("Caller is not eligible for this application connection");
  // Compared as a set, so the order of the request doesn't matter: read, write matches an earlier
  // write, read.
  const std::set<std::string> requested_set(requested.begin(), requested.end());
  // Opening again is idempotent: an agent that already has a session gets a lease on that same
  // one, with no new generation, provided it asks for the same capabilities.
  for (const auto& [session_id, session] : connection.sessions) {
    if (session.agent_id != agent_id) continue;
    if (session.requested_capabilities != requested_set)
      return base::fail("Existing session was admitted with different requested capabilities");
    return lease_of(connection_id, session_id, session, connection.incarnation);
  }
  // Comes after the reuse loop, so an agent with an open session still gets its lease when the
  // connection is full.
  if (connection.sessions.size() >= max_sessions) return base::failf("Session limit is {}", max_sessions);
  auto stored = connection.agent_generations.find(agent_id);
  if (stored != connection.agent_generations.end() && stored->second == max_u64)
    return base::fail("Session generation exhausted");
  // With no entry, agent 7 starts at generation 1 and session "a7-g1". Closing that stores 2, so
  // the next open gets 3 and "a7-g3"; a session ID is not repeated within one registration.
  const std::uint64_t generation = stored == connection.agent_generations.end() ? 1 : stored->second + 1;
  // The generation stays consumed even when the identifiers below are refused.
  connection.agent_generations[agent_id] = generation;
  std::string session_id = fmt::format("a{}-g{}", agent_id, generation);
  std::string stream_id = fmt::format("verlith:w{}:c{}:a{}:g{}", workspace_id, connection_id, agent_id, generation);
  if (auto valid = validate_identifier("session ID", session_id); !valid) return base::fail(valid.error());
  // A connection ID that is valid alone can still make this too long. For workspace 1, agent 7 and
  // generation 1 the other parts take 18 bytes, so an ID of 110 bytes just fits the 128 and one of
  // 111 is refused.
  if (auto valid = validate_identifier("stream ID", stream_id); !valid) return base::fail(valid.error());
  // The grant isn't known yet, so nothing here marks the session active; activate_session does
  // that once the host has answered.
  SessionState session;
  session.stream_id = stream_id;
  session.agent_id = agent_id;
  session.generation = generation;
  session.requested_capabilities = requested_set;
  // The lease is built from the stored entry because the local session has been moved from.
  auto [it, inserted] = connection.sessions.emplace(session_id, std::move(session));
  return lease_of(connection_id, it->first, it->second, connection.incarnation);
}

base::Status ApplicationConnections::activate_session(std::uint64_t workspace_id, std::uint64_t agent_id,
                                                      const SessionLease& lease,
                                                      const std::vector<std::string>& granted) {
  if (auto valid = validate_capabilities(granted); !valid) return valid;
  auto session = caller_session_mut(workspace_id, agent_id, lease);
  if (!session) return base::fail(session.error());
  // The grant may be smaller than the request, even empty, but not larger. The whole list is
  // checked before anything is written, so a refused grant leaves the session as it was.
  for (const auto& capability : granted)
    if (!(*session)->requested_capabilities.contains(capability))
      return base::fail("Host granted a capability the caller did not request");
  (*session)->granted_capabilities = std::set<std::string>(granted.begin(), granted.end());
  (*session)->active = true;
  return base::ok();
}

base::Result<std::optional<SessionLease>> ApplicationConnections::close_agent_session(std::uint64_t workspace_id,
                                                                                      std::string_view connection_id,
                                                                                      std::uint64_t agent_id) {
  // Works from the owner's side with just an agent ID. An agent without a session is a success
  // with an empty optional, not an error.
  auto found = owner_connection_mut(workspace_id, connection_id);
  if (!found) return base::fail(found.error());
  ConnectionState& connection = **found;
  for (auto it = connection.sessions.begin(); it != connection.sessions.end(); ++it) {
    if (it->second.agent_id != agent_id) continue;
    // Taken before the erase, which destroys the strings it copies. Erasing inside the loop is
    // fine because the function returns at once and doesn't advance the iterator.
    SessionLease lease = lease_of(connection_id, it->first, it->second, connection.incarnation);
    connection.agent_generations[agent_id] = next_after(it->second.generation);
    connection.sessions.erase(it);
    return std::optional<SessionLease>(std::move(lease));
  }
  return std::optional<SessionLease>();
}

base::Status ApplicationConnections::close_caller_session(std::uint64_t workspace_id, std::uint64_t agent_id,
                                                          const SessionLease& lease) {
  auto session = caller_session_mut(workspace_id, agent_id, lease);
  if (!session) return base::fail(session.error());
  // The find can't miss, since caller_session_mut has just reached the session through this same
  // entry.
  ConnectionState& connection = connections_.find(lease.connection_id)->second;
  connection.sessions.erase(lease.session_id);
  // Reads the generation from the lease because the session pointer is dangling after the erase;
  // the lookup has already shown the two to be equal.
  connection.agent_generations[agent_id] = next_after(lease.generation);
  return base::ok();
}

// --- Actions.

base::Status ApplicationConnections::replace_actions(std::uint64_t workspace_id, std::uint64_t agent_id,
                                                     const SessionLease& lease, std::uint64_t revision,
                                                     std::vector<AdvertisedAction> actions) {
  if (revision != 0 && actions.size() > max_actions) return base::failf("Action limit is {}", max_actions);
  // Revision 0 stands for an empty catalogue, which is why the count limit above skips it.
  if (revision == 0 && !actions.empty()) return base::fail("A zero action catalogue revision must be empty");
  auto found = caller_session_mut(workspace_id, agent_id, lease);
  if (!found) return base::fail(found.error());
  SessionState& session = **found;
  if (!session.active) return base::fail("Application session is not active");
  // With revision 4 stored, 3 is refused here, 4 must repeat the same content, and 5 replaces the
  // catalogue.
  if (revision < session.action_revision) return base::fail("Stale action catalogue revision");
  // Built aside and swapped in at the end, so one bad action leaves the previous catalogue and
  // revision untouched.
  std::map<std::string, AdvertisedAction> catalogue;
  for (auto& action : actions) {
    if (auto valid = validate_identifier("action name", action.action_name); !valid) return valid;
    if (auto valid = validate_identifier("required capability", action.required_capability); !valid) return valid;
    if (!is_bounded_text(action.description, max_action_description))
      return base::failf("{} must be {}-{} bytes", "action description", 1, max_action_description);
    if (action.definition_revision == 0) return base::fail("Action definition revision must be positive");
    if (action.semantics != "realtime" && action.semantics != "durable")
      return base::fail("Action semantics must be realtime or durable");
    if (action.action_name.starts_with("deskloom_") || action.action_name.starts_with("application_"))
      return base::fail("Application action collides with a reserved Deskloom tool namespace");
    // Depends on the set stored by activate_session: an action needing a capability that was
    // requested but not granted makes the whole catalogue fail.
    if (!session.granted_capabilities.contains(action.required_capability))
      return base::failf("Action {} requires an ungranted capability", action.action_name);
    if (catalogue.contains(action.action_name)) return base::fail("Duplicate advertised action name");
    // The name is copied first because the action that holds it is moved in the same call.
    std::string name = action.action_name;
    catalogue.emplace(std::move(name), std::move(action));
  }
  // Both sides are maps keyed by name, so the same actions in another order still count as
  // unchanged.
  if (revision == session.action_revision && catalogue != session.actions)
    return base::fail("Action catalogue content changed without a revision change");
  session.actions = std::move(catalogue);
  session.action_revision = revision;
  return base::ok();
}

base::Result<std::vector<AdvertisedAction>> ApplicationConnections::actions(std::uint64_t workspace_id,
                                                                            std::uint64_t agent_id,
                                                                            const SessionLease& lease) const {
  auto session = caller_session(workspace_id, agent_id, lease);
  if (!session) return base::fail(session.error());
  if (!(*session)->active) return base::fail("Application session is not active");
  std::vector<AdvertisedAction> out;
  out.reserve((*session)->actions.size());
  // The copies come out in name order, not in the order the host sent them.
  for (const auto& [name, action] : (*session)->actions) out.push_back(action);
  return out;
}

// --- Invocations.

base::Result<InvocationPermit> ApplicationConnections::begin_invocation(
    std::uint64_t workspace_id, std::uint64_t agent_id, const SessionLease& lease, std::string_view request_id,
    std::string_view action_name, std::uint64_t definition_revision, const base::json::Value& arguments) {
  if (auto valid = validate_identifier("request ID", request_id); !valid) return base::fail(valid.error());
  // The bound applies to the compact JSON text, so layout whitespace doesn't count. The arguments
  // are just measured; the permit doesn't keep them.
  auto measured = base::json::to_compact(arguments);
  if (!measured) return base::fail(measured.error());
  if (measured->size() > max_invocation_arguments)
    return base::failf("Action arguments exceed the {} byte bound", max_invocation_arguments);
  auto found = caller_session_mut(workspace_id, agent_id, lease);
  if (!found) return base::fail(found.error());
  SessionState& session = **found;
  if (!session.active) return base::fail("Application session is not active");
  // Request IDs need to be unique just among the session's pending invocations; finishing one
  // frees its ID and its slot.
  if (session.pending_invocations.contains(std::string(request_id))) return base::fail("Request ID is already pending");
  if (session.pending_invocations.size() >= max_pending_invocations)
    return base::failf("Pending action limit is {}", max_pending_invocations);
  auto action = session.actions.find(std::string(action_name));
  if (action == session.actions.end()) return base::fail("Action is not advertised for this session");
  // Makes sure the caller built its arguments against the current definition: if the host has
  // moved the action from revision 2 to 3, an invocation naming 2 is refused.
  if (action->second.definition_revision != definition_revision)
    return base::failf("Stale action definition revision: requested {}, current {}", definition_revision,
                       action->second.definition_revision);
  InvocationPermit permit{std::string(request_id), lease.session_id, std::string(action_name), lease.generation,
                          definition_revision};
  // Recorded before the caller gets the permit, so finish_invocation can match the answer. The
  // slot stays taken until then or until the session goes away.
  session.pending_invocations.emplace(permit.request_id, permit);
  return permit;
}

base::Result<InvocationOutcome> ApplicationConnections::finish_invocation(std::uint64_t workspace_id,
                                                                          std::uint64_t agent_id,
                                                                          const SessionLease& lease,
                                                                          InvocationOutcome outcome) {
  auto session = caller_session_mut(workspace_id, agent_id, lease);
  if (!session) return base::fail(session.error());
  // The erase doubles as the check, so a request can be finished once. If the session was dropped
  // meanwhile, the lookup above fails instead, and the uncertain outcome already returned for it
  // is not followed by a second one.
  if ((*session)->pending_invocations.erase(outcome.request_id) == 0)
    return base::fail("Invocation is not pending for this caller session");
  return outcome;
}

InvocationOutcome invocation_outcome_from_response(SidecarResponse response, const SessionLease& lease,
                                                   std::string_view action_request_id) {
  InvocationOutcome outcome{std::string(action_request_id), response.outcome, std::nullopt, std::nullopt};
  // A result is read just when both the flag and the class report completion; other responses keep
  // their class and carry at most an error text.
  if (response.ok && response.outcome == OutcomeClass::Completed) {
    std::optional<InvokeResult> result;
    // An absent result, a null one and one that can't be read as an InvokeResult all leave this
    // empty and end in the same refusal below.
    if (response.result && !response.result->value.is_null()) {
      auto read = base::json::from_value<InvokeResult>(response.result->value);
      if (read) result = std::move(*read);
    }
    // Becomes uncertain rather than failed, because the sidecar did report completion and the
    // action may have taken effect, though not provably for this lease.
    if (!result || result->session_id != lease.session_id || result->generation != lease.generation)
      return uncertain_outcome(std::string(action_request_id), "Completed response targeted a stale or malformed session");
    outcome.result = std::move(result->action_result);
    return outcome;
  }
  // The code comes first, as in "busy: try later" for code "busy" and message "try later". Without
  // an error body the outcome has no text.
  if (response.error) outcome.error = response.error->code + ": " + response.error->message;
  return outcome;
}

// --- Observations.

base::Status ApplicationConnections::record_observation(std::string_view connection_id, std::string_view session_id,
                                                        std::uint64_t generation, ApplicationObservation observation) {
  // Takes no lease, agent or workspace; the generation check below is what keeps late observations
  // for an earlier session out.
  auto connection = connections_.find(connection_id);
  if (connection == connections_.end()) return base::fail("Application connection not found");
  auto found = connection->second.sessions.find(std::string(session_id));
  if (found == connection->second.sessions.end()) return base::fail("Application session not found");
  SessionState& session = found->second;
  if (session.generation != generation) return base::fail("Stale application session generation");
  // The whole observation is measured, not just its payload. One that can't be serialised is
  // refused with the same sentence.
  auto measured = base::json::to_compact(observation);
  if (!measured || measured->size() > max_observation_bytes)
    return base::failf("Observation exceeds the {} byte bound", max_observation_bytes);

  if (observation.kind == "resync_required") {
    // The revision must not go backwards: a resync request at 5 while the session stands at 9 is
    // stored as 9. That is also why it skips the stale check below.
    const std::uint64_t current = std::max(observation.revision, session.observation_revision);
    observation.revision = current;
    session.observations.clear();
    session.resync_required = true;
    session.observation_revision = current;
    session.observations.push_back(std::move(observation));
    return base::ok();
  }
  if (observation.revision <= session.observation_revision)
    return base::fail("Observation revision is stale or duplicated");
  // A snapshot needs no base, so it replaces whatever was buffered and is the one kind that clears
  // the resync flag.
  if (observation.kind == "snapshot") {
    session.observations.clear();
    session.resync_required = false;
  } else if (!observation.base_revision || *observation.base_revision != session.observation_revision) {
    // The observation has no base or builds on a state this session lacks, such as base 11 while
    // the session is at 10. It is dropped with the buffer, and a marker at its revision remains.
    session.observations.clear();
    session.resync_required = true;
    session.observations.push_back(marker(observation.revision, observation.server_tick, reason_revision_gap));
    // Moving on to the new revision lets later observations based on it be buffered again, while
    // the resync flag stays set until a snapshot arrives.
    session.observation_revision = observation.revision;
    return base::ok();
  }
  session.observation_revision = observation.revision;
  // On overflow the whole buffer goes, the new observation included, because a partial chain of
  // changes couldn't be applied. The revision has already advanced above, so the next change still
  // links up.
  if (session.observations.size() >= max_buffered_observations) {
    session.observations.clear();
    session.resync_required = true;
    session.observations.push_back(marker(observation.revision, observation.server_tick, reason_buffer_bound));
    return base::ok();
  }
  session.observations.push_back(std::move(observation));
  return base::ok();
}

base::Result<ObservationRead> ApplicationConnections::observations(std::uint64_t workspace_id, std::uint64_t agent_id,
                                                                   const SessionLease& lease,
                                                                   std::uint64_t after_revision,
                                                                   std::uint64_t limit) const {
  auto found = caller_session(workspace_id, agent_id, lease);
  if (!found) return base::fail(found.error());
  const SessionState& session = **found;
  // A limit of 0 is read as 1, and larger values are cut to the maximum rather than refused.
  limit = std::clamp<std::uint64_t>(limit, 1, max_observation_read);
  ObservationRead read;
  // This is the newest revision known, which can be ahead of the last observation returned when
  // the limit cuts the list short.
  read.current_revision = session.observation_revision;
  // Buffered revisions rise from front to back, so the oldest unread ones come first. Reading
  // removes nothing; the caller advances by passing a higher after_revision.
  for (const auto& observation : session.observations) {
    if (read.observations.size() >= limit) break;
    if (observation.revision > after_revision) read.observations.push_back(observation);
  }
  // True when revisions are missing between the caller and the buffer: after 5 with a front at 8,
  // 6 is below 8; after 7, 8 is not. The saturating step keeps a maximum after_revision from
  // wrapping to 0.
  const bool behind_front = !session.observations.empty() &&
                            next_after(after_revision) < session.observations.front().revision;
  // The flag alone is not enough, so a caller that has caught up isn't told again: with a marker
  // at 12, reading after 11 reports a resync and reading after 12 doesn't.
  read.resync_required =
      session.resync_required && (after_revision < session.observation_revision || behind_front);
  return read;
}

}  // namespace application_connections
