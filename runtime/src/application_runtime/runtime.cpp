/*
 * Runs the application tools of one workspace against sidecar processes. A tool call enters at
 * dispatch_json, which checks the caller, reaps dead sidecars and reads the arguments; the
 * actions, observe and invoke tools then get a lease from ensure_session and talk to the sidecar
 * through send_request. Where locks nest, the session setup lock comes first, then the record
 * lock, then the sidecar or state lock, and the state lock is given up before a request is sent.
 * Since registrations and agents can change during a request, incarnation and admission are
 * checked again afterwards. Invocations cut off by a failing or disconnected connection go to the
 * queue that poll_failure_events drains.
 */
#include "application_runtime/runtime.hpp"

#include <exception>

#include "base/hash.hpp"
#include "base/json/access.hpp"

namespace application_runtime {

using application_connections::ActionsArguments;
using application_connections::AdvertisedAction;
using application_connections::ApplicationRuntimeError;
using application_connections::ConnectionsArguments;
using application_connections::ObserveArguments;
using application_connections::OutcomeClass;
using application_connections::parse_arguments;

namespace {

using Error = ApplicationRuntimeError;

// Returns a bare std::unexpected, which converts to a RuntimeResult of whatever type the calling
// method returns.
std::unexpected<Error> refused(std::string_view message) { return std::unexpected(Error::refused(message)); }
std::unexpected<Error> unavailable() { return std::unexpected(Error::unavailable()); }
// For errors whose class is decided at run time. The message is bounded here because it may carry
// text from a transport.
std::unexpected<Error> with_class(std::string_view message, OutcomeClass outcome) {
  return std::unexpected(Error{application_connections::bounded_message(message), outcome});
}

template <class Mutex>
auto exclusive(PoisonableLock<Mutex>& lock) {
  return lock_exclusive(lock);
}
auto shared(PoisonableLock<std::shared_mutex>& lock) { return lock_shared(lock); }

constexpr std::string_view connect_failed = "Application sidecar connect failed";
constexpr std::string_view connect_rejected = "Application sidecar rejected connection";
constexpr std::string_view connection_dropped = "Application connection dropped; reconnecting";
constexpr std::string_view sidecar_stopped = "Application sidecar process stopped";
// Used twice for the same event: as the close reason sent to the sidecar and as the error given to
// the caller.
constexpr std::string_view retired_open = "Agent generation retired while application session creation was in flight";
constexpr std::string_view contract_mismatch = "Sidecar response result did not match the runtime contract";
constexpr std::string_view omitted_result = "Successful sidecar response omitted its result";
constexpr std::string_view stale_session = "Sidecar response targeted a stale or different application session";

// Shape of a list-actions answer. Session and generation are echoed so that completed_result can
// match the answer to the lease.
struct ActionsResult {
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint64_t action_revision = 0;
  std::vector<AdvertisedAction> actions;
};

struct ObserveResult {
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint64_t current_revision = 0;
  bool resync_required = false;
  // Kept as raw values because observe must rewrite some resync entries before the strict
  // ApplicationObservation reader will take them.
  std::vector<base::json::Value> observations;
};

inline auto json_record(base::json::tag<ActionsResult>) {
  using base::json::field;
  return base::json::record<ActionsResult>(field("sessionId", &ActionsResult::session_id),
                                           field("generation", &ActionsResult::generation),
                                           field("actionRevision", &ActionsResult::action_revision),
                                           field("actions", &ActionsResult::actions))
      .named("ActionsResult")
      .deny_unknown();
}

inline auto json_record(base::json::tag<ObserveResult>) {
  using base::json::field;
  return base::json::record<ObserveResult>(field("sessionId", &ObserveResult::session_id),
                                           field("generation", &ObserveResult::generation),
                                           field("currentRevision", &ObserveResult::current_revision),
                                           field("resyncRequired", &ObserveResult::resync_required),
                                           field("observations", &ObserveResult::observations))
      .named("ObserveResult")
      .deny_unknown();
}

}  // namespace

// --- Defaults, callers, authorities and identifiers.

RuntimeResult<void> validate_defaults(const ApplicationSessionDefaults& defaults) {
  // Checked before the loop, so an overlong list is refused without looking at its entries.
  if (defaults.requested_capabilities.size() > application_connections::max_capabilities)
    return refused(fmt::format("Capability limit is {}", application_connections::max_capabilities));
  // Holds views into the defaults, which outlive the set, so no name is copied.
  std::set<std::string_view> seen;
  for (const auto& capability : defaults.requested_capabilities) {
    if (!application_connections::is_visible_ascii(capability, application_connections::max_identifier_bytes))
      return refused(fmt::format("{} must be 1-{} visible ASCII bytes", "requested capability",
                                 application_connections::max_identifier_bytes));
    // insert reports false for a name already present: with the names read, write, read the third
    // one is refused.
    if (!seen.insert(capability).second) return refused("Requested capabilities contain a duplicate");
  }
  if (auto valid = application_connections::validate_bounded_text("application client name", defaults.client_name, 128);
      !valid)
    return valid;
  return application_connections::validate_bounded_text("application client version", defaults.client_version, 64);
}

RuntimeResult<ApplicationAgentAuthority> ApplicationAgentAuthority::admit_host_generation(std::uint64_t workspace_id,
                                                                                          std::uint64_t agent_id,
                                                                                          std::uint64_t generation) {
  // Zero is refused for all three, so a forgotten or default-initialised ID cannot pass as a real
  // one.
  if (workspace_id == 0 || agent_id == 0 || generation == 0)
    return refused("Admitted workspace, agent, and generation IDs must be nonzero");
  ApplicationAgentAuthority authority;
  // The flag sits behind a shared pointer, so copies of the authority, including the one inside a
  // caller, see the same value, and a change to it reaches calls already running.
  authority.admitted_ = std::make_shared<std::atomic<bool>>(true);
  authority.workspace_id_ = workspace_id;
  authority.agent_id_ = agent_id;
  authority.generation_ = generation;
  return authority;
}

RuntimeResult<TrustedApplicationCaller> TrustedApplicationCaller::create(
    std::string display_name, std::uint64_t workspace_id, std::uint64_t agent_id,
    std::optional<ApplicationAgentAuthority> authority) {
  if (workspace_id == 0 || agent_id == 0) return refused("Trusted workspace and agent IDs must be nonzero");
  if (auto valid = application_connections::validate_bounded_text("agent display name", display_name, 120); !valid)
    return std::unexpected(valid.error());
  // The authority may be absent; such a caller passes each later admission check.
  return TrustedApplicationCaller{std::move(display_name), workspace_id, agent_id, std::move(authority)};
}

application_connections::SidecarAgentIdentity TrustedApplicationCaller::sidecar_identity() const {
  // Built from the agent ID alone, so an agent presents the same identity in each session it
  // opens.
  return {"local_ephemeral_agent", fmt::format("deskloom-agent-{}", agent_id), display_name, true};
}

// Asks whether the agent's generation may still do work, and words the refusal with the class the
// caller passes in. ensure_session passes RefusedNoEffect until its open request has gone out and
// Uncertain from then on, because by then the sidecar may have acted.
RuntimeResult<void> TrustedApplicationCaller::ensure_generation_admitted(OutcomeClass outcome) const {
  if (!authority || authority->admitted()) return {};
  return with_class(fmt::format("Agent generation {} is no longer admitted for application work",
                                authority->generation()),
                    outcome);
}

RuntimeResult<void> validate_call_id(std::string_view call_id) {
  if (!application_connections::is_visible_ascii(call_id, max_call_id))
    return refused(fmt::format("Tool call ID must be 1-{} visible ASCII bytes", max_call_id));
  return {};
}

// Derives the ID of one sidecar request from the tool call. Call c1 with the word open for agent 7
// in generation 3 gives c1:open:a7:g3; without an agent, connect gives c1:connect. The word keeps
// several requests of one call apart, and the generation those of successive sessions.
RuntimeResult<std::string> runtime_request_id(std::string_view call_id, std::string_view word,
                                              std::optional<std::pair<std::uint64_t, std::uint64_t>> agent) {
  if (auto valid = validate_call_id(call_id); !valid) return std::unexpected(valid.error());
  std::string id = fmt::format("{}:{}", call_id, word);
  if (agent) id += fmt::format(":a{}:g{}", agent->first, agent->second);
  // A valid call ID can still grow too long through its suffix. It is refused, not cut, since a
  // cut could give two requests the same ID.
  if (id.size() > application_connections::max_identifier_bytes)
    return refused("Derived sidecar request ID exceeds its bound");
  return id;
}

ApplicationRuntimeError response_error(const SidecarResponse& response) {
  // A failed response may lack an error body; its outcome class is still passed on.
  if (!response.error) return Error{"Sidecar operation failed without an error body", response.outcome};
  return Error{application_connections::bounded_message(response.error->code + ": " + response.error->message),
               response.outcome};
}

// Reads the answer to an open-session request, which counts as successful when its class is
// Accepted. The list and observe answers go through completed_result, which wants Completed.
RuntimeResult<OpenSessionResult> success_result(const SidecarResponse& response) {
  if (!response.ok || response.outcome != OutcomeClass::Accepted) return std::unexpected(response_error(response));
  // From here on the sidecar has reported success, so a missing or unreadable result is uncertain
  // and not a failure without effect.
  if (!response.result || response.result->value.is_null()) return std::unexpected(Error::uncertain(omitted_result));
  auto read = base::json::from_value<OpenSessionResult>(response.result->value);
  if (!read) return std::unexpected(Error::uncertain(contract_mismatch));
  return std::move(*read);
}

base::json::Value ApplicationDispatchOutput::to_value() const {
  // The keys are inserted in alphabetical order by hand, in keeping with the sorted values placed
  // under result.
  base::json::Object object;
  object["result"] = result;
  object["tool"] = tool;
  return object;
}

// --- Construction.

RuntimeResult<std::shared_ptr<ApplicationRuntime>> ApplicationRuntime::create(std::uint64_t workspace_id,
                                                                              std::chrono::nanoseconds timeout) {
  if (workspace_id == 0) return refused("Workspace ID must be nonzero");
  // Zero and negative times are refused, one nanosecond is accepted, and so is the maximum itself.
  if (timeout <= std::chrono::nanoseconds::zero() || timeout > max_request_timeout)
    return refused(fmt::format("Application request timeout must be between 1 nanosecond and {} seconds", 30));
  return std::shared_ptr<ApplicationRuntime>(new ApplicationRuntime(workspace_id, timeout));
}

// Maps a connection and agent to one of 64 setup locks. Two different pairs may land on the same
// index; they then merely wait for each other, which costs time but not correctness.
std::size_t ApplicationRuntime::session_setup_index(std::string_view connection_id, std::uint64_t agent_id) const {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (unsigned char byte : connection_id) mix(byte);
  // The agent ID is fed in by shifting, lowest byte first, so the index does not depend on the
  // machine's byte order. It adds a fixed eight bytes, so no separator after the connection ID is
  // needed.
  for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(agent_id >> (8 * i)));
  // Keeps the low six bits, giving 0 to 63: a hash ending in 0x7F yields 63, one ending in 0x40
  // yields 0.
  return static_cast<std::size_t>(hash & 63);
}

// --- Registration, connecting and sending.

RuntimeResult<void> ApplicationRuntime::register_connection(ConnectionRegistration registration, SidecarLaunch launch,
                                                            ApplicationSessionDefaults defaults) {
  if (registration.workspace_id != workspace_id_) return refused("Connection registration belongs to another workspace");
  if (auto valid = validate_defaults(defaults); !valid) return valid;
  // Held until the table entry is in place, so connection_spec cannot look between the two steps
  // and miss a connection the state already knows.
  auto records = exclusive(record_lock_);
  if (!records) return unavailable();
  if (registered_.contains(registration.connection_id)) return refused("Connection ID already exists in this runtime");
  // Both strings are copied now because the registration is moved into the state below.
  std::string id = registration.connection_id;
  std::string runner_key = registration.runner_key;
  std::uint64_t incarnation = 0;
  {
    auto state = exclusive(state_lock_);
    if (!state) return unavailable();
    auto issued = state_.register_connection(std::move(registration));
    // A refusal by the state leaves the table untouched, so the two do not drift apart.
    if (!issued) return refused(issued.error());
    incarnation = *issued;
  }
  registered_.emplace(std::move(id), RuntimeConnectionSpec{std::move(launch), std::move(runner_key), std::move(defaults),
                                                      incarnation});
  return {};
}

// Returns a copy, so callers can work without the lock. The copy may grow stale; its incarnation
// is what later steps compare to find that out.
RuntimeResult<RuntimeConnectionSpec> ApplicationRuntime::connection_spec(std::string_view connection_id) {
  auto records = shared(record_lock_);
  if (!records) return unavailable();
  auto found = registered_.find(connection_id);
  if (found == registered_.end()) return refused("Application connection not found");
  return found->second;
}

RuntimeResult<SidecarResponse> ApplicationRuntime::connect(std::string_view connection_id,
                                                           std::string_view owner_request_id,
                                                           ApplicationConnectRequest request) {
  // Passing no defaults keeps the ones stored at registration.
  return connect_inner(connection_id, owner_request_id, std::move(request), std::nullopt);
}

RuntimeResult<SidecarResponse> ApplicationRuntime::connect_with_defaults(std::string_view connection_id,
                                                                         std::string_view owner_request_id,
                                                                         ApplicationConnectRequest request,
                                                                         ApplicationSessionDefaults defaults) {
  // Checked before connect_inner, so bad defaults are refused while no sidecar has been started.
  if (auto valid = validate_defaults(defaults); !valid) return std::unexpected(valid.error());
  return connect_inner(connection_id, owner_request_id, std::move(request), std::move(defaults));
}

// Starts the sidecar, marks the connection connecting, stores new defaults if given, sends the
// connect command and marks the connection connected on acceptance. No lock spans all of these
// steps, so the incarnation read at the start is compared after each gap.
RuntimeResult<SidecarResponse> ApplicationRuntime::connect_inner(std::string_view connection_id,
                                                                 std::string_view owner_request_id,
                                                                 ApplicationConnectRequest request,
                                                                 std::optional<ApplicationSessionDefaults> defaults) {
  if (auto valid = validate_call_id(owner_request_id); !valid) return std::unexpected(valid.error());
  auto registered = connection_spec(connection_id);
  if (!registered) return std::unexpected(registered.error());
  const std::uint64_t incarnation = registered->incarnation;
  {
    auto sidecars = exclusive(sidecar_lock_);
    if (!sidecars) return unavailable();
    // A failed start returns directly: the phase has not been touched yet, so there is nothing to
    // undo.
    if (auto started = supervisor_.start(connection_id, registered->launch); !started)
      return std::unexpected(Error::failed(started.error()));
  }
  // From here a failure must not leave the new sidecar running with the connection stuck in
  // "connecting": it fails the connection (which stops the sidecar) so that a later connect works.
  auto abandon = [&](Error error) -> RuntimeResult<SidecarResponse> {
    // If even failing the connection does not work, that error is returned in place of the
    // original one.
    auto failed = fail_connection(connection_id, incarnation, error.message);
    if (!failed) return std::unexpected(failed.error());
    return std::unexpected(std::move(error));
  };
  {
    auto state = exclusive(state_lock_);
    if (!state) return unavailable();
    auto current = state_.registration_incarnation(workspace_id_, connection_id);
    if (!current) {
      // Released first because abandon reaches fail_connection, which takes the state lock again
      // on this thread and would block on itself.
      state->unlock();
      return abandon(Error::refused(current.error()));
    }
    if (*current != incarnation) {
      state->unlock();
      return abandon(Error::uncertain("Application registration changed while connect was starting"));
    }
    // When the phase change is refused, the sidecar is stopped without going through
    // fail_connection, so the phase and last error recorded in the state are left as they are.
    if (auto marked = state_.mark_connecting(workspace_id_, connection_id); !marked) {
      state->unlock();
      {
        auto sidecars = exclusive(sidecar_lock_);
        if (!sidecars) return unavailable();
        base::ignore(supervisor_.stop(connection_id));  // its own failure changes nothing here
      }
      return refused(marked.error());
    }
  }
  if (defaults) {
    auto records = exclusive(record_lock_);
    if (!records) return unavailable();
    auto found = registered_.find(connection_id);
    // The registration may have been forgotten and made anew since it was looked up; without this
    // check the defaults would land on the new one.
    if (found == registered_.end() || found->second.incarnation != incarnation) {
      // fail_connection takes this lock shared, so holding it exclusively across abandon would
      // deadlock.
      records->unlock();
      return abandon(Error::refused("Application registration changed during reconnect"));
    }
    // Stored before the connect request is sent. They stay in place if the sidecar then rejects
    // it, and apply to sessions opened later.
    found->second.defaults = std::move(*defaults);
  }
  application_connections::ConnectCommand command{registered->runner_key,          request.mode,
                                                  request.discovery_path,    request.credential_path,
                                                  std::move(request.pairing), std::move(request.credential)};
  // Carries no agent suffix, because connecting is done for the owner and not for one agent.
  auto request_id = runtime_request_id(owner_request_id, "connect");
  if (!request_id) return abandon(request_id.error());
  auto built = SidecarRequest::create(std::move(*request_id), std::move(command));
  if (!built) return abandon(Error::refused(built.error()));
  auto response = send_request(connection_id, incarnation, std::move(*built));
  // The connection records the fixed sentence as its failure, while the caller gets the
  // transport's own error.
  if (!response) {
    auto failed = fail_connection(connection_id, incarnation, connect_failed);
    if (!failed) return std::unexpected(failed.error());
    return response;
  }
  if (response->ok && response->outcome == OutcomeClass::Accepted) {
    auto state = exclusive(state_lock_);
    if (!state) return unavailable();
    // Looked up again because the state lock was free during the request.
    auto current = state_.registration_incarnation(workspace_id_, connection_id);
    if (!current) return refused(current.error());
    // A replaced registration is left alone here: the sidecar now running under this ID may belong
    // to the new one.
    if (*current != incarnation)
      return std::unexpected(Error::uncertain("Connect response targeted a replaced application registration"));
    if (auto marked = state_.mark_connected(workspace_id_, connection_id); !marked) return refused(marked.error());
    return response;
  }
  // A rejection fails the connection but is still returned as a response, so the caller can read
  // the sidecar's own error from it.
  auto failed = fail_connection(connection_id, incarnation, connect_rejected);
  if (!failed) return std::unexpected(failed.error());
  return response;
}

// The one path by which requests reach a sidecar. It holds the record lock shared for the whole
// call, so the registration cannot be replaced while its request is running. Other requests may
// run alongside, but registering and forgetting wait, for as long as the request timeout if need
// be.
RuntimeResult<SidecarResponse> ApplicationRuntime::send_request(std::string_view connection_id,
                                                                std::uint64_t incarnation, SidecarRequest request) {
  auto records = shared(record_lock_);
  if (!records) return unavailable();
  auto found = registered_.find(connection_id);
  if (found == registered_.end() || found->second.incarnation != incarnation)
    return std::unexpected(Error::uncertain("Application request targeted a replaced registration and was not sent"));
  // The lambda limits the sidecar lock to the request itself. reconcile_dead_processes below takes
  // the same lock exclusively and would deadlock if the shared hold were still in place.
  application_sidecar::SidecarReply reply = [&]() -> application_sidecar::SidecarReply {
    auto sidecars = shared(sidecar_lock_);
    // Nothing has reached the sidecar at this point, hence the class that rules out an effect.
    if (!sidecars) return std::unexpected(application_sidecar::SidecarTransportError{std::string(application_connections::state_unavailable), OutcomeClass::FailedNoEffect});
    return supervisor_.request(connection_id, std::move(request), request_timeout_);
  }();
  if (reply) return std::move(*reply);
  // A transport error often means that the process died, so dead ones are reaped at once and the
  // connection shows as failed without waiting for the next poll.
  if (auto reconciled = reconcile_dead_processes(); !reconciled) return std::unexpected(reconciled.error());
  return with_class(reply.error().message, reply.error().outcome);
}

// --- Failure events and dead sidecars.

RuntimeResult<void> ApplicationRuntime::queue_failure_outcomes(std::string_view connection_id,
                                                               std::vector<InvocationOutcome> outcomes) {
  auto queue = exclusive(failure_lock_);
  if (!queue) return unavailable();
  for (auto& outcome : outcomes) {
    // A full queue keeps its older events and drops the new ones, leaving only the flag as a
    // trace. With room for two and five outcomes arriving, the first two are stored and three are
    // lost.
    if (failures_.size() >= max_failure_events) {
      failures_overflowed_ = true;
      break;
    }
    failures_.push_back(ApplicationFailureEvent{std::string(connection_id), std::move(outcome)});
  }
  return {};
}

// Waits for the sidecar lock, unlike reap_if_free, so it must not be called by a thread that holds
// that lock.
RuntimeResult<void> ApplicationRuntime::reconcile_dead_processes() {
  std::vector<std::pair<std::string, std::string>> dead;
  {
    auto sidecars = exclusive(sidecar_lock_);
    if (!sidecars) return unavailable();
    // Finding and removing happen under one exclusive hold, so two threads cannot both report the
    // same dead process.
    dead = supervisor_.poll_dead();
    for (const auto& [id, tail] : dead)
      if (auto process = supervisor_.remove(id)) base::ignore(process->stop());  // already dead; reaping only
  }
  // Runs after the block has released the sidecar lock, since recording takes the state and
  // failure locks.
  return record_dead_processes(dead);
}

RuntimeResult<void> ApplicationRuntime::record_dead_processes(
    const std::vector<std::pair<std::string, std::string>>& dead) {
  for (const auto& [id, tail] : dead) {
    std::vector<InvocationOutcome> outcomes;
    {
      auto state = exclusive(state_lock_);
      if (!state) return unavailable();
      // A refusal is passed over, as the connection may have been forgotten since its process
      // died. Its outcome list then stays empty and the loop goes on to the next process.
      auto failed = state_.sidecar_failed(workspace_id_, id, sidecar_stopped);
      if (failed) outcomes = std::move(*failed);
    }
    if (auto queued = queue_failure_outcomes(id, std::move(outcomes)); !queued) return queued;
  }
  return {};
}

// Stops the sidecar, marks the connection failed and queues the invocations this cut off. When the
// registration is gone from the table or was replaced, it does nothing and reports success, so a
// late failure of an old registration cannot bring down a newer one.
RuntimeResult<void> ApplicationRuntime::fail_connection(std::string_view connection_id, std::uint64_t incarnation,
                                                        std::string_view message) {
  std::vector<InvocationOutcome> outcomes;
  {
    // Held until the state is updated, so the registration just checked is still the one whose
    // sidecar is removed.
    auto records = shared(record_lock_);
    if (!records) return unavailable();
    auto found = registered_.find(connection_id);
    if (found == registered_.end() || found->second.incarnation != incarnation) return {};
    {
      auto sidecars = exclusive(sidecar_lock_);
      if (!sidecars) return unavailable();
      // The process is stopped before the state changes, so the connection does not read as failed
      // while its old sidecar still runs.
      if (auto process = supervisor_.remove(connection_id)) base::ignore(process->stop());  // failing anyway
    }
    auto state = exclusive(state_lock_);
    if (!state) return unavailable();
    // Needed besides the table check: forget_connection erases from the state first and from the
    // table second, so a table entry can briefly have no counterpart in the state.
    auto current = state_.registration_incarnation(workspace_id_, connection_id);
    if (!current) return refused(current.error());
    if (*current != incarnation) return {};
    auto failed = state_.sidecar_failed(workspace_id_, connection_id, message);
    if (failed) outcomes = std::move(*failed);
  }
  // Queued once the other locks are free, so the failure lock is not nested inside them.
  return queue_failure_outcomes(connection_id, std::move(outcomes));
}

RuntimeResult<ApplicationFailurePoll> ApplicationRuntime::poll_failure_events(std::uint64_t limit) {
  // Done first, so a sidecar that has died since the last poll already appears in this one. It
  // also happens when the limit is then refused.
  if (auto reconciled = reconcile_dead_processes(); !reconciled) return std::unexpected(reconciled.error());
  if (limit == 0 || limit > max_failure_poll)
    return refused(fmt::format("Failure poll limit must be 1-{}", max_failure_poll));
  auto queue = exclusive(failure_lock_);
  if (!queue) return unavailable();
  ApplicationFailurePoll poll;
  // Hands out the oldest events first and removes them: with five queued and a limit of 2, two are
  // returned and remaining is 3.
  while (!failures_.empty() && poll.events.size() < limit) {
    poll.events.push_back(std::move(failures_.front()));
    failures_.pop_front();
  }
  poll.remaining = failures_.size();
  // Reading the flag clears it, so one overflow is reported by one poll.
  poll.overflowed = failures_overflowed_.exchange(false);
  return poll;
}

// --- Owner operations.

RuntimeResult<std::optional<SidecarResponse>> ApplicationRuntime::deny_agent(std::string_view connection_id,
                                                                             std::uint64_t agent_id,
                                                                             std::string_view request_id,
                                                                             std::string_view reason) {
  // Both texts are checked before the state changes, so a malformed request does not leave the
  // agent denied.
  if (auto valid = validate_call_id(request_id); !valid) return std::unexpected(valid.error());
  if (auto valid = application_connections::validate_bounded_text("access denial reason", reason, 512); !valid)
    return std::unexpected(valid.error());
  std::optional<SessionLease> lease;
  {
    // Denial and closing share one hold of the lock, so no session can be opened for the agent
    // between the two.
    auto state = exclusive(state_lock_);
    if (!state) return unavailable();
    auto connection = state_.owner_connection_mut(workspace_id_, connection_id);
    if (!connection) return refused(connection.error());
    (*connection)->registration.denied_agents.insert(agent_id);
    auto closed = state_.close_agent_session(workspace_id_, connection_id, agent_id);
    if (!closed) return refused(closed.error());
    lease = std::move(*closed);
  }
  // Sent after the lock is released. If the request fails, the error is returned but the denial
  // and the local close stand.
  return close_removed_lease(std::move(lease), agent_id, request_id, reason);
}

RuntimeResult<std::optional<SidecarResponse>> ApplicationRuntime::remove_agent(std::string_view connection_id,
                                                                               std::uint64_t agent_id,
                                                                               std::string_view request_id) {
  // Removal is a denial with a fixed reason, so the agent stays in the denied set until it is
  // regranted.
  return deny_agent(connection_id, agent_id, request_id, "Agent was removed from the workspace");
}

RuntimeResult<bool> ApplicationRuntime::regrant_agent(std::string_view connection_id, std::uint64_t agent_id) {
  auto state = exclusive(state_lock_);
  if (!state) return unavailable();
  auto connection = state_.owner_connection_mut(workspace_id_, connection_id);
  if (!connection) return refused(connection.error());
  auto& registration = (*connection)->registration;
  // erase returns how many entries it removed, so the result tells whether the agent had been
  // denied before.
  const bool was_denied = registration.denied_agents.erase(agent_id) > 0;
  if (!registration.allow_all_workspace_agents) registration.allowed_agents.insert(agent_id);
  return was_denied;
}

// Closes the session locally and returns its lease without telling the sidecar. Keep the lease:
// close_detached_agent_session needs it to send the close later.
RuntimeResult<std::optional<SessionLease>> ApplicationRuntime::detach_agent_session(std::string_view connection_id,
                                                                                    std::uint64_t agent_id) {
  auto state = exclusive(state_lock_);
  if (!state) return unavailable();
  auto closed = state_.close_agent_session(workspace_id_, connection_id, agent_id);
  if (!closed) return refused(closed.error());
  return std::move(*closed);
}

RuntimeResult<std::optional<SidecarResponse>> ApplicationRuntime::close_agent_session(std::string_view connection_id,
                                                                                      std::uint64_t agent_id,
                                                                                      std::string_view request_id,
                                                                                      std::string_view reason) {
  // Checked before detaching. Afterwards the lease would exist only in this call, and a refusal
  // would lose the means to tell the sidecar.
  if (auto valid = validate_call_id(request_id); !valid) return std::unexpected(valid.error());
  if (auto valid = application_connections::validate_bounded_text("session close reason", reason, 512); !valid)
    return std::unexpected(valid.error());
  auto lease = detach_agent_session(connection_id, agent_id);
  if (!lease) return std::unexpected(lease.error());
  return close_removed_lease(std::move(*lease), agent_id, request_id, reason);
}

RuntimeResult<std::optional<SidecarResponse>> ApplicationRuntime::close_detached_agent_session(
    SessionLease lease, std::uint64_t agent_id, std::string_view request_id, std::string_view reason) {
  if (auto valid = validate_call_id(request_id); !valid) return std::unexpected(valid.error());
  if (auto valid = application_connections::validate_bounded_text("session close reason", reason, 512); !valid)
    return std::unexpected(valid.error());
  // Sends from the lease alone, without asking the state, which no longer has the session.
  return close_removed_lease(std::move(lease), agent_id, request_id, reason);
}

RuntimeResult<std::optional<SidecarResponse>> ApplicationRuntime::close_removed_lease(std::optional<SessionLease> lease,
                                                                                      std::uint64_t agent_id,
                                                                                      std::string_view request_id,
                                                                                      std::string_view reason) {
  // No session means nothing to tell: success with an empty optional and no request.
  if (!lease) return std::optional<SidecarResponse>();
  // The generation in the ID keeps closes apart when one request ID is used again for a later
  // session: c1:close:a7:g3 and then c1:close:a7:g4.
  auto id = runtime_request_id(request_id, "close", std::pair{agent_id, lease->generation});
  if (!id) return std::unexpected(id.error());
  auto built = SidecarRequest::create(
      std::move(*id), application_connections::CloseSessionCommand{lease->session_id, lease->generation,
                                                                    std::string(reason)});
  if (!built) return refused(built.error());
  auto response = send_request(lease->connection_id, lease->incarnation, std::move(*built));
  if (!response) return std::unexpected(response.error());
  return std::optional<SidecarResponse>(std::move(*response));
}

void ApplicationRuntime::cleanup_retired_open(std::uint64_t workspace_id, std::uint64_t agent_id,
                                              const SessionLease& lease, std::string_view request_id) {
  // The local close comes first, so the session is gone from the state even if the request that
  // follows fails or takes long.
  discard_unopened_session(workspace_id, agent_id, lease);
  auto closed = close_removed_lease(lease, agent_id, request_id, retired_open);
  (void)closed;  // best effort: the session is already gone locally
}

RuntimeResult<SidecarResponse> ApplicationRuntime::disconnect(std::string_view connection_id,
                                                              std::string_view request_id) {
  auto registered = connection_spec(connection_id);
  if (!registered) return std::unexpected(registered.error());
  // Passes on the incarnation just read, so a registration replaced from here on is not
  // disconnected by mistake.
  return disconnect_registration(connection_id, request_id, registered->incarnation);
}

RuntimeResult<SidecarResponse> ApplicationRuntime::disconnect_registration(std::string_view connection_id,
                                                                           std::string_view request_id,
                                                                           std::uint64_t incarnation) {
  if (auto valid = validate_call_id(request_id); !valid) return std::unexpected(valid.error());
  auto id = runtime_request_id(request_id, "disconnect");
  if (!id) return std::unexpected(id.error());
  auto built = SidecarRequest::create(std::move(*id), application_connections::DisconnectCommand{});
  if (!built) return refused(built.error());
  // The result is set aside, not checked: a sidecar that fails to answer must still be
  // disconnected locally.
  auto sent = send_request(connection_id, incarnation, std::move(*built));
  constexpr std::string_view replaced = "Disconnect completion targeted a replaced application registration";
  std::vector<InvocationOutcome> outcomes;
  {
    auto records = shared(record_lock_);
    if (!records) return unavailable();
    auto found = registered_.find(connection_id);
    // send_request has released the record lock, so the registration may have changed since and is
    // checked again before its sidecar is stopped.
    if (found == registered_.end() || found->second.incarnation != incarnation)
      return std::unexpected(Error::uncertain(replaced));
    {
      auto sidecars = exclusive(sidecar_lock_);
      if (!sidecars) return unavailable();
      // Comes after the request above, which needs the process alive to deliver the disconnect.
      base::ignore(supervisor_.stop(connection_id));  // disconnected locally whatever the stop reports
    }
    auto state = exclusive(state_lock_);
    if (!state) return unavailable();
    auto current = state_.registration_incarnation(workspace_id_, connection_id);
    if (!current) return refused(current.error());
    if (*current != incarnation) return std::unexpected(Error::uncertain(replaced));
    auto disconnected = state_.mark_disconnected(workspace_id_, connection_id);
    if (!disconnected) return refused(disconnected.error());
    outcomes = std::move(*disconnected);
  }
  if (auto queued = queue_failure_outcomes(connection_id, std::move(outcomes)); !queued)
    return std::unexpected(queued.error());
  // Returns the sidecar's answer or the transport error kept from above; by now the local
  // disconnect is done in both cases.
  return sent;
}

// Disconnects, then removes the connection from the state and after that from the table. Until the
// second removal the ID still counts as taken, so register_connection refuses it and cannot slip
// in between.
RuntimeResult<ForgetResult> ApplicationRuntime::forget_connection(std::string_view connection_id,
                                                                  std::string_view request_id) {
  auto registered = connection_spec(connection_id);
  if (!registered) return std::unexpected(registered.error());
  const std::uint64_t incarnation = registered->incarnation;
  // An error here does not end the call. Removal goes on, and the error turns up as the warning in
  // the result.
  auto sent = disconnect_registration(connection_id, request_id, incarnation);
  {
    auto state = exclusive(state_lock_);
    if (!state) return unavailable();
    auto current = state_.registration_incarnation(workspace_id_, connection_id);
    if (!current) return refused(current.error());
    if (*current != incarnation)
      return std::unexpected(Error::uncertain("Forget completion targeted a replaced application registration"));
    if (auto forgotten = state_.forget_connection(workspace_id_, connection_id); !forgotten)
      return refused(forgotten.error());
  }
  {
    auto records = exclusive(record_lock_);
    if (!records) return unavailable();
    auto found = registered_.find(connection_id);
    // The table entry is compared once more, because the state lock and the record lock are taken
    // one after the other and not together.
    if (found == registered_.end() || found->second.incarnation != incarnation)
      return std::unexpected(Error::uncertain("Forget request changed before removal completed"));
    registered_.erase(found);
  }
  ForgetResult result;
  if (sent) {
    result.disconnect_outcome = sent->outcome;
    // A disconnect the sidecar merely accepted makes the forget Completed, as the local removal is
    // done. With another class the connection is gone here all the same, but what the sidecar did
    // is unknown, so the result is Uncertain.
    result.outcome = sent->outcome == OutcomeClass::Accepted ? OutcomeClass::Completed : OutcomeClass::Uncertain;
    if (sent->error) result.warning = sent->error->message;
  } else {
    result.disconnect_outcome = sent.error().outcome;
    result.outcome = OutcomeClass::Uncertain;
    result.warning = sent.error().message;
  }
  return result;
}

// --- Sessions.

void ApplicationRuntime::discard_unopened_session(std::uint64_t workspace_id, std::uint64_t agent_id,
                                                  const SessionLease& lease) {
  auto state = exclusive(state_lock_);
  if (!state) return;
  base::ignore(state_.close_caller_session(workspace_id, agent_id, lease));  // already gone is fine
}

// Undoes a session setup that may have reached the sidecar: closes the session locally, then asks
// the sidecar to close it too. It takes the state and record locks itself, so callers release the
// state lock first.
void ApplicationRuntime::cleanup_session(std::uint64_t workspace_id, std::uint64_t agent_id, const SessionLease& lease,
                                         std::string_view call_id) {
  {
    auto state = exclusive(state_lock_);
    if (!state) return;
    // If the lease no longer fits, someone else has closed or replaced the session, and no close
    // request is sent for it.
    if (!state_.close_caller_session(workspace_id, agent_id, lease)) return;
  }
  auto id = runtime_request_id(call_id, "cleanup", std::pair{agent_id, lease.generation});
  if (!id) return;
  auto built = SidecarRequest::create(
      std::move(*id), application_connections::CloseSessionCommand{lease.session_id, lease.generation,
                                                                    "Runtime rejected incomplete session setup"});
  if (!built) return;
  auto sent = send_request(lease.connection_id, lease.incarnation, std::move(*built));
  (void)sent;  // best effort: the session is already closed locally
}

// Returns the lease of an active session, opening one if needed. In the result, opened is true
// when this call did the setup, which includes loading the actions. Once the open request has been
// sent, a failed answer, a failed activation or a failed action refresh closes the session again,
// here and at the sidecar.
RuntimeResult<EnsuredSession> ApplicationRuntime::ensure_session(const TrustedApplicationCaller& caller,
                                                                 std::string_view connection_id,
                                                                 std::string_view call_id) {
  auto registered = connection_spec(connection_id);
  if (!registered) return std::unexpected(registered.error());
  // Held until the method returns, through its sidecar requests too. A second call for the same
  // agent and connection waits here and then finds the session active instead of opening it twice.
  auto setup = exclusive(session_setup_[session_setup_index(connection_id, caller.agent_id)]);
  if (!setup) return unavailable();
  SessionLease lease;
  bool active = false;
  {
    auto state = exclusive(state_lock_);
    if (!state) return unavailable();
    if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::RefusedNoEffect); !admitted)
      return std::unexpected(admitted.error());
    auto current = state_.registration_incarnation(workspace_id_, connection_id);
    if (!current) return refused(current.error());
    // The registration was read before the wait for the setup lock, so its defaults may belong to
    // an entry replaced since.
    if (*current != registered->incarnation)
      return std::unexpected(Error::uncertain("Application registration changed before session admission"));
    // Can hand back a session that already exists, which is why the active flag has to be read
    // afterwards.
    auto opened = state_.open_session(caller.workspace_id, connection_id, caller.agent_id,
                                      registered->defaults.requested_capabilities);
    if (!opened) return refused(opened.error());
    lease = std::move(*opened);
    auto session = state_.caller_session(caller.workspace_id, caller.agent_id, lease);
    if (!session) return refused(session.error());
    // Copied out because the session pointer must not be used once the lock is released.
    active = (*session)->active;
  }
  if (active) {
    if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::RefusedNoEffect); !admitted)
      return std::unexpected(admitted.error());
    return EnsuredSession{std::move(lease), false};
  }
  const auto workspace = caller.workspace_id;
  const auto agent = caller.agent_id;
  if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::RefusedNoEffect); !admitted) {
    // Nothing has been sent, so dropping the local entry is enough.
    discard_unopened_session(workspace, agent, lease);
    return std::unexpected(admitted.error());
  }
  auto id = runtime_request_id(call_id, "open", std::pair{agent, lease.generation});
  if (!id) return std::unexpected(id.error());
  auto built = SidecarRequest::create(
      std::move(*id), application_connections::OpenSessionCommand{
                          lease.session_id, lease.generation, lease.stream_id, caller.sidecar_identity(),
                          registered->defaults.requested_capabilities, registered->defaults.client_name,
                          registered->defaults.client_version});
  if (!built) return refused(built.error());
  // Last check before the request leaves. Up to here a retired agent costs the sidecar nothing.
  if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::RefusedNoEffect); !admitted) {
    discard_unopened_session(workspace, agent, lease);
    return std::unexpected(admitted.error());
  }
  auto response = send_request(connection_id, lease.incarnation, std::move(*built));
  // A transport error does not prove that the open was not carried out, so both branches also try
  // to close the session at the sidecar. The caller gets the transport error if the agent is still
  // admitted, and the retirement otherwise.
  if (!response) {
    if (caller.ensure_generation_admitted(OutcomeClass::Uncertain)) {
      cleanup_session(workspace, agent, lease, call_id);
      return std::unexpected(response.error());
    }
    cleanup_retired_open(workspace, agent, lease, call_id);
    return std::unexpected(Error::uncertain(retired_open));
  }
  if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::Uncertain); !admitted) {
    cleanup_retired_open(workspace, agent, lease, call_id);
    return std::unexpected(admitted.error());
  }
  // Here the sidecar answers but has lost what it connects to, so the whole connection is failed
  // and not just this session.
  if (!response->ok && response->error && response->error->code == "sidecar/runner_disconnected") {
    // Comes before fail_connection, which stops the sidecar that the close request has to reach.
    cleanup_session(workspace, agent, lease, call_id);
    base::ignore(fail_connection(connection_id, lease.incarnation, connection_dropped));  // the error below says it
    return std::unexpected(response_error(*response));
  }
  auto result = success_result(*response);
  if (!result) {
    cleanup_session(workspace, agent, lease, call_id);
    return std::unexpected(result.error());
  }
  // The sidecar must echo session, stream and generation exactly; otherwise its grant could be
  // applied to a session it was not meant for.
  if (result->session_id != lease.session_id || result->stream_id != lease.stream_id ||
      result->generation != lease.generation) {
    cleanup_session(workspace, agent, lease, call_id);
    return std::unexpected(Error::uncertain("Open-session response targeted a stale or different session"));
  }
  {
    auto state = exclusive(state_lock_);
    if (!state) return unavailable();
    // Checked under the same lock that covers activation. The lock is released on both error paths
    // below because each cleanup takes it again.
    if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::Uncertain); !admitted) {
      state->unlock();
      cleanup_retired_open(workspace, agent, lease, call_id);
      return std::unexpected(admitted.error());
    }
    if (auto activated = state_.activate_session(workspace, agent, lease, result->granted_capabilities); !activated) {
      state->unlock();
      cleanup_session(workspace, agent, lease, call_id);
      return refused(activated.error());
    }
  }
  // Catches an agent retired just after activation, before another request is spent on its
  // actions.
  if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::Uncertain); !admitted) {
    cleanup_retired_open(workspace, agent, lease, call_id);
    return std::unexpected(admitted.error());
  }
  // Actions are loaded before the lease is handed out, so invoke finds definitions to check
  // against. The separate word gives this request an ID of its own, such as
  // c1:bootstrap-actions:a7:g3.
  if (auto refreshed = refresh_actions(caller, lease, call_id, "bootstrap-actions"); !refreshed) {
    cleanup_session(workspace, agent, lease, call_id);
    return std::unexpected(refreshed.error());
  }
  return EnsuredSession{std::move(lease), true};
}

// --- Actions, observe and invoke.

namespace {

// A "completed" answer of the expected shape for the lease, read as R.
template <class R>
RuntimeResult<R> completed_result(const SidecarResponse& response, const SessionLease& lease) {
  // These requests finish their work before answering, so Accepted is not enough here.
  if (!response.ok || response.outcome != OutcomeClass::Completed) return std::unexpected(response_error(response));
  if (!response.result || response.result->value.is_null()) return std::unexpected(Error::uncertain(omitted_result));
  auto read = base::json::from_value<R>(response.result->value);
  if (!read) return std::unexpected(Error::uncertain(contract_mismatch));
  // The stream ID is not compared because these answers do not carry one.
  if (read->session_id != lease.session_id || read->generation != lease.generation)
    return std::unexpected(Error::failed(stale_session));
  return std::move(*read);
}

}  // namespace

// Fetches the action list from the sidecar and stores it in the leased session. It returns no
// actions; callers read them from the state afterwards.
RuntimeResult<void> ApplicationRuntime::refresh_actions(const TrustedApplicationCaller& caller,
                                                        const SessionLease& lease, std::string_view call_id,
                                                        std::string_view word) {
  if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::Uncertain); !admitted) return admitted;
  auto id = runtime_request_id(call_id, word, std::pair{caller.agent_id, lease.generation});
  if (!id) return std::unexpected(id.error());
  auto built = SidecarRequest::create(std::move(*id),
                                      application_connections::ListActionsCommand{lease.session_id, lease.generation});
  if (!built) return refused(built.error());
  auto response = send_request(lease.connection_id, lease.incarnation, std::move(*built));
  if (!response) return std::unexpected(response.error());
  auto result = completed_result<ActionsResult>(*response, lease);
  if (!result) return std::unexpected(result.error());
  // Asked again after the request, so an agent retired in the meantime does not get its session's
  // actions replaced.
  if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::Uncertain); !admitted) return admitted;
  auto state = exclusive(state_lock_);
  if (!state) return unavailable();
  if (auto replaced = state_.replace_actions(caller.workspace_id, caller.agent_id, lease, result->action_revision,
                                             std::move(result->actions));
      !replaced)
    return refused(replaced.error());
  return {};
}

// Fetches observations from the sidecar, merges the new ones into the session's buffer and answers
// from that buffer, not from the sidecar's reply. Entries recorded by earlier calls can therefore
// be part of the result.
RuntimeResult<ObservationRead> ApplicationRuntime::observe(const TrustedApplicationCaller& caller,
                                                           const SessionLease& lease, std::string_view call_id,
                                                           std::uint64_t after_revision, std::uint64_t limit) {
  if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::Uncertain); !admitted)
    return std::unexpected(admitted.error());
  auto id = runtime_request_id(call_id, "observe", std::pair{caller.agent_id, lease.generation});
  if (!id) return std::unexpected(id.error());
  auto built = SidecarRequest::create(
      std::move(*id),
      application_connections::ObserveCommand{lease.session_id, lease.generation, after_revision, limit});
  if (!built) return refused(built.error());
  auto response = send_request(lease.connection_id, lease.incarnation, std::move(*built));
  if (!response) return std::unexpected(response.error());
  auto result = completed_result<ObserveResult>(*response, lease);
  if (!result) return std::unexpected(result.error());
  if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::Uncertain); !admitted)
    return std::unexpected(admitted.error());
  // Held from the first read to the last, so a second observe on the session cannot record entries
  // in between and upset the running revision.
  auto state = exclusive(state_lock_);
  if (!state) return unavailable();
  // Read just for the current revision; the limit of 1 keeps the copy small.
  auto known_read = state_.observations(caller.workspace_id, caller.agent_id, lease, 0, 1);
  if (!known_read) return refused(known_read.error());
  std::uint64_t known = known_read->current_revision;
  for (auto& raw : result->observations) {
    auto* object = raw.if_object();
    // A bad entry ends the call, but the entries before it are already recorded and stay so.
    if (!object) return std::unexpected(Error::failed("Sidecar observation was not an object"));
    const auto* kind = object->if_contains("kind");
    // Turns an entry such as kind resync_required with currentRevision 9 into one with revision 9,
    // the key the record requires. An entry that already has a revision is left as it is.
    if (kind && kind->is_string() && kind->get_string() == "resync_required" && !object->contains("revision")) {
      auto current = object->find("currentRevision");
      if (current == object->end()) return std::unexpected(Error::failed("Resync observation omitted its revision"));
      // Copied before the erase, which invalidates the iterator.
      base::json::Value revision = current->value();
      object->erase(current);
      (*object)["revision"] = std::move(revision);
    }
    auto observation = base::json::from_value<ApplicationObservation>(raw);
    if (!observation) return std::unexpected(Error::failed("Sidecar observation did not match the runtime contract"));
    // Skips what the session already has: with known at 5 and the sidecar sending 4, 5 and 6, only
    // 6 is recorded.
    if (observation->revision <= known) continue;
    // Saved because the observation is moved away in the next step.
    const std::uint64_t revision = observation->revision;
    if (auto recorded =
            state_.record_observation(lease.connection_id, lease.session_id, lease.generation, std::move(*observation));
        !recorded)
      return refused(recorded.error());
    known = revision;
  }
  // Adds a marker only if the entries did not reach the sidecar's revision. With known at 6 and
  // the sidecar at 9 a marker with revision 9 is recorded; had an entry with revision 9 just been
  // stored, none would be needed.
  if (result->resync_required && known < result->current_revision) {
    ApplicationObservation marker{"resync_required", result->current_revision, std::nullopt, std::nullopt, nullptr,
                                  std::string(application_connections::reason_sidecar_history)};
    if (auto recorded = state_.record_observation(lease.connection_id, lease.session_id, lease.generation, marker);
        !recorded)
      return refused(recorded.error());
  }
  // The agent's own position and limit are applied here, after the merge, and the read fails if
  // the lease no longer fits.
  auto read = state_.observations(caller.workspace_id, caller.agent_id, lease, after_revision, limit);
  if (!read) return refused(read.error());
  return std::move(*read);
}

// Runs one action: begins it in the state, sends it and finishes it with what came back. After the
// request is sent, a transport failure becomes an outcome and not an error, so the agent learns
// whether an effect is possible.
RuntimeResult<InvocationOutcome> ApplicationRuntime::invoke(const TrustedApplicationCaller& caller,
                                                            const SessionLease& lease, std::string_view call_id,
                                                            const InvokeArguments& arguments) {
  // Names the invocation itself, as in c1:action:a7:g3. The request that carries it gets a second
  // ID, c1:invoke:a7:g3, further down.
  auto action_id = runtime_request_id(call_id, "action", std::pair{caller.agent_id, lease.generation});
  if (!action_id) return std::unexpected(action_id.error());
  {
    auto state = exclusive(state_lock_);
    if (!state) return unavailable();
    // Admission and begin share the lock, and an agent refused here leaves no permit behind.
    if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::RefusedNoEffect); !admitted)
      return std::unexpected(admitted.error());
    auto permit = state_.begin_invocation(caller.workspace_id, caller.agent_id, lease, *action_id,
                                          arguments.action_name, arguments.definition_revision, arguments.arguments);
    if (!permit) return refused(permit.error());
  }
  // Once begun, every way out finishes the invocation, so that no permit stays pending.
  auto finish = [&](InvocationOutcome outcome) -> RuntimeResult<InvocationOutcome> {
    // Taken afresh, as the request in between runs without it.
    auto state = exclusive(state_lock_);
    if (!state) return unavailable();
    auto finished = state_.finish_invocation(caller.workspace_id, caller.agent_id, lease, outcome);
    // The session was closed or replaced meanwhile. The agent still gets an answer, marked
    // uncertain because the action may have taken effect.
    if (!finished)
      return application_connections::uncertain_outcome(
          *action_id, "Invocation response targeted a stale session and was not applied to its replacement");
    return std::move(*finished);
  };
  auto abandon = [&](Error error) -> RuntimeResult<InvocationOutcome> {
    // Used only before the request is sent, which is why it can state that nothing had an effect.
    // The permit is released and the original error goes to the caller.
    auto finished = finish(InvocationOutcome{*action_id, OutcomeClass::RefusedNoEffect, std::nullopt, error.message});
    if (!finished) return std::unexpected(finished.error());
    return std::unexpected(std::move(error));
  };
  auto line_id = runtime_request_id(call_id, "invoke", std::pair{caller.agent_id, lease.generation});
  if (!line_id) return abandon(line_id.error());
  auto built = SidecarRequest::create(
      std::move(*line_id),
      application_connections::InvokeCommand{lease.session_id, lease.generation, arguments.action_name,
                                             arguments.definition_revision, arguments.arguments, *action_id,
                                             arguments.expected_revision, arguments.idempotency_key});
  if (!built) return abandon(Error::refused(built.error()));
  if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::Uncertain); !admitted)
    return abandon(admitted.error());
  auto response = send_request(lease.connection_id, lease.incarnation, std::move(*built));
  // Both results take the same form, and a transport failure keeps the class the transport gave
  // it.
  InvocationOutcome outcome =
      response ? application_connections::invocation_outcome_from_response(std::move(*response), lease, *action_id)
               : InvocationOutcome{*action_id, response.error().outcome, std::nullopt, response.error().message};
  // Replaces even a completed answer: a retired agent gets an uncertain outcome, and the action's
  // result is not passed on.
  if (!caller.ensure_generation_admitted(OutcomeClass::Uncertain))
    outcome = application_connections::uncertain_outcome(
        *action_id, "Agent generation retired while the application invocation was in flight");
  return finish(std::move(outcome));
}

// --- Dispatch.

RuntimeResult<void> ApplicationRuntime::reap_if_free() {
  std::vector<std::pair<std::string, std::string>> dead;
  {
    PoisonGuard<std::shared_mutex, std::unique_lock> sidecars(sidecar_lock_, std::try_to_lock);
    // Skipping is no error; a later dispatch, a failure poll or a failed request reaps instead.
    if (!sidecars.owns()) return {};
    // Checked by hand because the guard is built directly, without lock_exclusive, which would
    // otherwise do it.
    if (sidecar_lock_.poisoned) return unavailable();
    dead = supervisor_.poll_dead();
    for (const auto& [id, tail] : dead)
      if (auto process = supervisor_.remove(id)) base::ignore(process->stop());  // already dead; reaping only
  }
  return record_dead_processes(dead);
}

// Entry point for the tools. Workspace, admission and call ID are checked before any work. Each
// branch reads its arguments before it asks for a session, so a malformed call opens none.
RuntimeResult<ApplicationDispatchOutput> ApplicationRuntime::dispatch_json(const TrustedApplicationCaller& caller,
                                                                           std::string_view tool_name,
                                                                           std::string_view call_id,
                                                                           base::json::Value arguments) {
  if (caller.workspace_id != workspace_id_) return refused("Trusted caller belongs to another workspace");
  if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::RefusedNoEffect); !admitted)
    return std::unexpected(admitted.error());
  if (auto valid = validate_call_id(call_id); !valid) return std::unexpected(valid.error());
  if (auto reaped = reap_if_free(); !reaped) return std::unexpected(reaped.error());

  if (tool_name == "application_connections") {
    // Read just to refuse stray arguments; the tool takes none.
    if (auto read = parse_arguments<ConnectionsArguments>(arguments); !read) return std::unexpected(read.error());
    // Answered from the local state, without a session or a sidecar request.
    auto listed = summaries(caller.agent_id);
    if (!listed) return std::unexpected(listed.error());
    base::json::Array rows;
    for (const auto& summary : *listed) rows.push_back(base::json::to_sorted_value(summary));
    return ApplicationDispatchOutput{"application_connections", std::move(rows)};
  }
  if (tool_name == "application_actions") {
    auto read = parse_arguments<ActionsArguments>(arguments);
    if (!read) return std::unexpected(read.error());
    auto session = ensure_session(caller, read->connection_id, call_id);
    if (!session) return std::unexpected(session.error());
    // A session opened by this call has just loaded its actions, so only a reused one is
    // refreshed. Refreshing both would send the same question twice.
    if (!session->opened)
      if (auto refreshed = refresh_actions(caller, session->lease, call_id, "actions"); !refreshed)
        return std::unexpected(refreshed.error());
    if (auto admitted = caller.ensure_generation_admitted(OutcomeClass::Uncertain); !admitted)
      return std::unexpected(admitted.error());
    auto state = exclusive(state_lock_);
    if (!state) return unavailable();
    // Reads back what the refresh stored. A session closed in between leads to a refusal.
    auto actions = state_.actions(caller.workspace_id, caller.agent_id, session->lease);
    if (!actions) return refused(actions.error());
    base::json::Array rows;
    for (const auto& action : *actions) rows.push_back(base::json::to_sorted_value(action));
    return ApplicationDispatchOutput{"application_actions", std::move(rows)};
  }
  if (tool_name == "application_observe") {
    auto read = parse_arguments<ObserveArguments>(arguments);
    if (!read) return std::unexpected(read.error());
    // Checked here because a bad limit would otherwise be noticed after a session had been opened.
    if (read->limit == 0 || read->limit > application_connections::max_observation_read)
      return refused(fmt::format("Observation limit must be 1-{}", application_connections::max_observation_read));
    auto session = ensure_session(caller, read->connection_id, call_id);
    if (!session) return std::unexpected(session.error());
    auto observed = observe(caller, session->lease, call_id, read->after_revision, read->limit);
    if (!observed) return std::unexpected(observed.error());
    return ApplicationDispatchOutput{"application_observe", base::json::to_sorted_value(*observed)};
  }
  if (tool_name == "application_invoke") {
    auto read = parse_arguments<InvokeArguments>(arguments);
    if (!read) return std::unexpected(read.error());
    // The argument reader accepts any JSON value for this field, so an array or a string is turned
    // away here.
    if (!read->arguments.is_object()) return std::unexpected(Error::refused());
    auto session = ensure_session(caller, read->connection_id, call_id);
    if (!session) return std::unexpected(session.error());
    auto outcome = invoke(caller, session->lease, call_id, *read);
    if (!outcome) return std::unexpected(outcome.error());
    // An invocation that failed or is uncertain is still a successful dispatch; its class stands
    // in the returned value.
    return ApplicationDispatchOutput{"application_invoke", base::json::to_sorted_value(*outcome)};
  }
  return refused("Unknown stable application tool");
}

RuntimeResult<std::vector<application_connections::ConnectionSummary>> ApplicationRuntime::summaries(
    std::uint64_t agent_id) {
  auto state = exclusive(state_lock_);
  if (!state) return unavailable();
  return state_.summaries(workspace_id_, agent_id);
}

// Empty both when no sidecar runs for the connection and when the lock is poisoned. The number is
// a snapshot: the process may exit as soon as the lock is released.
std::optional<pid_t> ApplicationRuntime::sidecar_pid(std::string_view connection_id) {
  auto sidecars = shared(sidecar_lock_);
  if (!sidecars) return std::nullopt;
  const auto* process = supervisor_.find(connection_id);
  if (!process) return std::nullopt;
  return process->pid();
}

std::optional<std::string> ApplicationRuntime::sidecar_tail(std::string_view connection_id) {
  auto sidecars = shared(sidecar_lock_);
  if (!sidecars) return std::nullopt;
  const auto* process = supervisor_.find(connection_id);
  if (!process) return std::nullopt;
  // Evaluated while the lock is held, so the process cannot be removed while its text is being
  // fetched.
  return process->diagnostic_tail();
}

}  // namespace application_runtime
