/*
 * Runs application work for one workspace. A connection is registered with a launch and session
 * defaults, connecting then asks its sidecar to attach, and agent tool calls travel over it as
 * sidecar requests. An agent call arrives as a TrustedApplicationCaller with a call id;
 * ensure_session turns these into a SessionLease, which refresh_actions, observe and invoke take
 * as input. Several operations carry an incarnation beside the connection id, so that work begun
 * under an earlier registration can be told from the present one. Errors come back as
 * RuntimeResult values, while connection failures collect in a queue read through
 * poll_failure_events.
 */
#pragma once
// The application runtime of one workspace: the connection state, the sidecar supervisor, the
// per-connection launch records and the failure-event queue, each behind its own lock, and the
// operations that agents and the desktop owner run against them.
//
// Locks are always taken in this order: session-setup lock, record lock, sidecar lock, state lock,
// failure-queue lock. The state lock is never held while a request waits for a sidecar; the record
// and sidecar locks are held for reading for the whole of each sidecar request. A lock whose
// holder left through an exception is poisoned: every later operation that needs it fails with
// "Application runtime state is unavailable" and changes nothing.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application_connections/outcome.hpp"
#include "application_connections/records.hpp"
#include "application_connections/state.hpp"
#include "application_connections/tool_arguments.hpp"
#include "application_runtime/poisonable_lock.hpp"
#include "application_runtime/tool_definitions.hpp"
#include "application_sidecar/sidecar.hpp"
#include "base/json/codec.hpp"

namespace application_runtime {

using application_connections::ApplicationObservation;
using application_connections::ConnectionRegistration;
using application_connections::InvocationOutcome;
using application_connections::InvokeArguments;
using application_connections::ObservationRead;
using application_connections::RuntimeResult;
using application_connections::SessionLease;
using application_connections::SidecarRequest;
using application_connections::SidecarResponse;
using application_sidecar::SidecarLaunch;

// Seconds convert to nanoseconds without loss, so no cast is needed; the value is 30,000,000,000
// ns.
inline constexpr std::chrono::nanoseconds max_request_timeout = std::chrono::seconds(30);
// Bounds the part of a request id that comes from the call. With a 48-byte call id and two
// 20-digit numbers, the longest form takes 48 + 1 + 2 + 20 + 2 + 20 = 93 bytes besides the word,
// which leaves 35 of the 128 bytes for the word.
inline constexpr std::size_t max_call_id = 48;
// The size of a fixed array, not a limit on sessions: with more than 64 pairs of connection and
// agent, some pairs must share a lock and wait for each other's setup.
inline constexpr std::size_t session_setup_locks = 64;
inline constexpr std::size_t max_failure_events = 16384;
// At 64 events a poll, emptying a queue of 16384 takes 256 polls.
inline constexpr std::size_t max_failure_poll = 64;

struct ApplicationSessionDefaults {
  std::vector<std::string> requested_capabilities;
  std::string client_name;
  std::string client_version;
};
RuntimeResult<void> validate_defaults(const ApplicationSessionDefaults& defaults);

// The admission of one agent generation for application work; copies share the flag.
class ApplicationAgentAuthority {
 public:
  static RuntimeResult<ApplicationAgentAuthority> admit_host_generation(std::uint64_t workspace_id,
                                                                        std::uint64_t agent_id,
                                                                        std::uint64_t generation);
  // Const because it changes the shared flag and not this object, so revoking through one copy is
  // seen through the others. The class has no method that sets the flag back to true. The release
  // store pairs with the acquire load in admitted: a thread that reads false from it also sees
  // what the revoking thread wrote before.
  void revoke() const { admitted_->store(false, std::memory_order_release); }
  // The answer is a snapshot. A revoke may follow at once, so a true result does not cover work
  // done later.
  bool admitted() const { return admitted_->load(std::memory_order_acquire); }
  std::uint64_t workspace_id() const { return workspace_id_; }
  std::uint64_t agent_id() const { return agent_id_; }
  std::uint64_t generation() const { return generation_; }

 private:
  // Copies share this one flag through the pointer, while the three ids below are copied by value.
  std::shared_ptr<std::atomic<bool>> admitted_;
  std::uint64_t workspace_id_ = 0;
  std::uint64_t agent_id_ = 0;
  std::uint64_t generation_ = 0;
};

// The identity under which one agent tool call runs.
struct TrustedApplicationCaller {
  std::string display_name;
  std::uint64_t workspace_id = 0;
  std::uint64_t agent_id = 0;
  // May be empty, so code that uses the authority has to handle a caller without one.
  std::optional<ApplicationAgentAuthority> authority;

  static RuntimeResult<TrustedApplicationCaller> create(std::string display_name, std::uint64_t workspace_id,
                                                        std::uint64_t agent_id,
                                                        std::optional<ApplicationAgentAuthority> authority);
  application_connections::SidecarAgentIdentity sidecar_identity() const;
  // The caller names the outcome class, since the check itself has no knowledge of how far the
  // tool call has got.
  RuntimeResult<void> ensure_generation_admitted(application_connections::OutcomeClass outcome) const;
};

// "{call}:{word}" or "{call}:{word}:a{agent}:g{generation}", at most 128 bytes.
RuntimeResult<std::string> runtime_request_id(std::string_view call_id, std::string_view word,
                                              std::optional<std::pair<std::uint64_t, std::uint64_t>> agent = {});
RuntimeResult<void> validate_call_id(std::string_view call_id);

struct OpenSessionResult {
  std::string session_id;
  std::uint64_t generation = 0;
  std::string stream_id;
  std::vector<std::string> granted_capabilities;
  base::json::Value state;
};
// The tag's template argument makes this namespace an associated one, so an unqualified
// json_record call finds this overload. It has to stay in the namespace of OpenSessionResult.
inline auto json_record(base::json::tag<OpenSessionResult>) {
  using base::json::field;
  // The quoted names are the wire form and independent of the C++ member names. Because unknown
  // members are denied, a sidecar that sends a further member needs a matching field here first.
  return base::json::record<OpenSessionResult>(
             field("sessionId", &OpenSessionResult::session_id), field("generation", &OpenSessionResult::generation),
             field("streamId", &OpenSessionResult::stream_id),
             field("grantedCapabilities", &OpenSessionResult::granted_capabilities),
             field("state", &OpenSessionResult::state).required())
      .named("OpenSessionResult")
      .deny_unknown();
}

// A response that is not a success, as an error of the response's class.
application_connections::ApplicationRuntimeError response_error(const SidecarResponse& response);
RuntimeResult<OpenSessionResult> success_result(const SidecarResponse& response);

// What the runtime keeps for a registered connection, stored in registered_ under the connection
// id. The incarnation separates two registrations that use the same id one after the other.
struct RuntimeConnectionSpec {
  SidecarLaunch launch;
  std::string runner_key;
  ApplicationSessionDefaults defaults;
  std::uint64_t incarnation = 0;
};

// What one connect asks of the sidecar.
struct ApplicationConnectRequest {
  application_connections::ConnectMode mode = application_connections::ConnectMode::Discover;
  std::optional<std::string> discovery_path;
  std::optional<std::string> credential_path;
  std::optional<application_connections::PairingDescriptor> pairing;  // pair only
  std::optional<base::SecretText> credential;                          // reconnect with a vaulted one
};

struct ApplicationFailureEvent {
  std::string connection_id;
  InvocationOutcome outcome;
};
inline auto json_record(base::json::tag<ApplicationFailureEvent>) {
  using base::json::field;
  return base::json::record<ApplicationFailureEvent>(field("connectionId", &ApplicationFailureEvent::connection_id),
                                                     field("outcome", &ApplicationFailureEvent::outcome));
}

struct ApplicationFailurePoll {
  std::vector<ApplicationFailureEvent> events;
  std::uint64_t remaining = 0;
  bool overflowed = false;
};

// Forgetting a connection and disconnecting its sidecar can end differently, so each has its own
// class. Both start as Uncertain, so a result that was not filled in claims no success.
struct ForgetResult {
  application_connections::OutcomeClass outcome = application_connections::OutcomeClass::Uncertain;
  application_connections::OutcomeClass disconnect_outcome = application_connections::OutcomeClass::Uncertain;
  std::optional<std::string> warning;
};

struct EnsuredSession {
  SessionLease lease;
  bool opened = false;
};

// The successful result of one tool call: {"result": ..., "tool": ...}.
struct ApplicationDispatchOutput {
  std::string tool;
  base::json::Value result;
  base::json::Value to_value() const;
};

// Neither copyable nor movable, because it holds an atomic and const members; users share the one
// object through the pointer that create returns.
class ApplicationRuntime {
 public:
  // The private constructor stores its two arguments unchecked, so any refusal of a workspace id
  // or timeout has to happen here, where an error can be returned.
  static RuntimeResult<std::shared_ptr<ApplicationRuntime>> create(std::uint64_t workspace_id,
                                                                   std::chrono::nanoseconds request_timeout);
  // Needs no lock, as does request_timeout: both members are const after construction.
  std::uint64_t workspace_id() const { return workspace_id_; }
  std::chrono::nanoseconds request_timeout() const { return request_timeout_; }

  // The namespace qualifier is needed: the bare name would find this member first, and the
  // function would call itself without end.
  static std::vector<ToolDefinition> stable_tool_definitions() { return application_runtime::stable_tool_definitions(); }

  // Registration, connecting and the one sending path.
  RuntimeResult<void> register_connection(ConnectionRegistration registration, SidecarLaunch launch,
                                          ApplicationSessionDefaults defaults);
  // Returns a copy, so it may be out of date once the call is over. Its incarnation is what
  // send_request and fail_connection take to name the registration that was meant.
  RuntimeResult<RuntimeConnectionSpec> connection_spec(std::string_view connection_id);
  RuntimeResult<SidecarResponse> connect(std::string_view connection_id, std::string_view owner_request_id,
                                         ApplicationConnectRequest request);
  RuntimeResult<SidecarResponse> connect_with_defaults(std::string_view connection_id,
                                                       std::string_view owner_request_id,
                                                       ApplicationConnectRequest request,
                                                       ApplicationSessionDefaults defaults);
  RuntimeResult<SidecarResponse> send_request(std::string_view connection_id, std::uint64_t incarnation,
                                              SidecarRequest request);

  // Failure events and dead sidecars.
  RuntimeResult<void> queue_failure_outcomes(std::string_view connection_id, std::vector<InvocationOutcome> outcomes);
  RuntimeResult<void> reconcile_dead_processes();
  RuntimeResult<void> fail_connection(std::string_view connection_id, std::uint64_t incarnation,
                                      std::string_view message);
  RuntimeResult<void> record_dead_processes(const std::vector<std::pair<std::string, std::string>>& dead);
  RuntimeResult<ApplicationFailurePoll> poll_failure_events(std::uint64_t limit);

  // Owner operations.
  RuntimeResult<std::optional<SidecarResponse>> deny_agent(std::string_view connection_id, std::uint64_t agent_id,
                                                           std::string_view request_id, std::string_view reason);
  // An empty optional inside a successful result means that the operation worked without a sidecar
  // response to report; an error is a separate case.
  RuntimeResult<std::optional<SidecarResponse>> remove_agent(std::string_view connection_id, std::uint64_t agent_id,
                                                             std::string_view request_id);
  RuntimeResult<bool> regrant_agent(std::string_view connection_id, std::uint64_t agent_id);
  // First half of a close in two steps: the lease handed back here is what
  // close_detached_agent_session takes, together with the same agent id. An empty optional means
  // there was no lease to hand over.
  RuntimeResult<std::optional<SessionLease>> detach_agent_session(std::string_view connection_id,
                                                                  std::uint64_t agent_id);
  RuntimeResult<std::optional<SidecarResponse>> close_agent_session(std::string_view connection_id,
                                                                    std::uint64_t agent_id,
                                                                    std::string_view request_id,
                                                                    std::string_view reason);
  RuntimeResult<std::optional<SidecarResponse>> close_detached_agent_session(SessionLease lease,
                                                                             std::uint64_t agent_id,
                                                                             std::string_view request_id,
                                                                             std::string_view reason);
  RuntimeResult<SidecarResponse> disconnect(std::string_view connection_id, std::string_view request_id);
  RuntimeResult<ForgetResult> forget_connection(std::string_view connection_id, std::string_view request_id);

  // Agent operations.
  RuntimeResult<EnsuredSession> ensure_session(const TrustedApplicationCaller& caller,
                                               std::string_view connection_id, std::string_view call_id);
  // The word tells apart the requests of one tool call. For example, call "c7" with the words
  // "open" and "list" gives the ids "c7:open" and "c7:list".
  RuntimeResult<void> refresh_actions(const TrustedApplicationCaller& caller, const SessionLease& lease,
                                      std::string_view call_id, std::string_view word);
  RuntimeResult<ObservationRead> observe(const TrustedApplicationCaller& caller, const SessionLease& lease,
                                         std::string_view call_id, std::uint64_t after_revision, std::uint64_t limit);
  // Has two layers of result: the RuntimeResult may hold an error, and a value in it is still an
  // InvocationOutcome whose class the caller must read.
  RuntimeResult<InvocationOutcome> invoke(const TrustedApplicationCaller& caller, const SessionLease& lease,
                                          std::string_view call_id, const InvokeArguments& arguments);
  // Takes the tool by name and its arguments as plain JSON, so names and schemas here must agree
  // with stable_tool_definitions.
  RuntimeResult<ApplicationDispatchOutput> dispatch_json(const TrustedApplicationCaller& caller,
                                                         std::string_view tool_name, std::string_view call_id,
                                                         base::json::Value arguments);

  // The connection summaries an agent would see (for the owner and for tests).
  RuntimeResult<std::vector<application_connections::ConnectionSummary>> summaries(std::uint64_t agent_id);
  // The process id of a connection's sidecar, or none (for diagnostics and tests).
  std::optional<pid_t> sidecar_pid(std::string_view connection_id);
  // What a connection's sidecar last wrote to standard error, or none.
  std::optional<std::string> sidecar_tail(std::string_view connection_id);

 private:
  ApplicationRuntime(std::uint64_t workspace_id, std::chrono::nanoseconds request_timeout)
      : workspace_id_(workspace_id), request_timeout_(request_timeout) {}

  // Shared by connect and connect_with_defaults; the optional defaults carry the difference
  // between the two.
  RuntimeResult<SidecarResponse> connect_inner(std::string_view connection_id, std::string_view owner_request_id,
                                               ApplicationConnectRequest request,
                                               std::optional<ApplicationSessionDefaults> defaults);
  RuntimeResult<std::optional<SidecarResponse>> close_removed_lease(std::optional<SessionLease> lease,
                                                                    std::uint64_t agent_id,
                                                                    std::string_view request_id,
                                                                    std::string_view reason);
  // This and the next two cleanups return nothing, so a failure in them cannot replace the result
  // of the operation that called them.
  void cleanup_retired_open(std::uint64_t workspace_id, std::uint64_t agent_id, const SessionLease& lease,
                            std::string_view request_id);
  void cleanup_session(std::uint64_t workspace_id, std::uint64_t agent_id, const SessionLease& lease,
                       std::string_view call_id);
  void discard_unopened_session(std::uint64_t workspace_id, std::uint64_t agent_id, const SessionLease& lease);
  RuntimeResult<SidecarResponse> disconnect_registration(std::string_view connection_id, std::string_view request_id,
                                                         std::uint64_t incarnation);
  RuntimeResult<void> reap_if_free();
  // Must stay below session_setup_locks and give the same index for the same pair, or two setups
  // of one session could run at once under different locks.
  std::size_t session_setup_index(std::string_view connection_id, std::uint64_t agent_id) const;

  const std::uint64_t workspace_id_;
  const std::chrono::nanoseconds request_timeout_;
  std::array<PoisonableLock<std::mutex>, session_setup_locks> session_setup_;
  // Shared, so that requests holding it for reading can run side by side, while a change to the
  // records needs it exclusively.
  PoisonableLock<std::shared_mutex> record_lock_;
  // std::less<> allows a lookup by string_view without building a std::string.
  std::map<std::string, RuntimeConnectionSpec, std::less<>> registered_;
  PoisonableLock<std::shared_mutex> sidecar_lock_;
  application_sidecar::ApplicationSidecarSupervisor supervisor_;
  // A plain mutex is enough, as no holder waits for a sidecar under it.
  PoisonableLock<std::mutex> state_lock_;
  application_connections::ApplicationConnections state_;
  PoisonableLock<std::mutex> failure_lock_;
  std::deque<ApplicationFailureEvent> failures_;
  // Being atomic, it can be set or read without holding failure_lock_.
  std::atomic<bool> failures_overflowed_{false};
};

}  // namespace application_runtime
