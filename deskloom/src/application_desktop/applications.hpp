#pragma once
// The desktop owner of application connections: the stored records, one runtime per live
// workspace kept in step with the live agents, owner actions and agents' tool calls run on
// short-lived workers, each workspace's connection polls on a standing worker, and local host
// discovery. It lives on the user-interface thread and never waits: workers report over one
// bounded channel that `poll` drains without blocking. Every worker is joined: `poll` joins the
// finished ones, and the owner waits for the rest before it is gone, so no job outlives it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "application_desktop/credentials.hpp"
#include "application_desktop/records.hpp"
#include "application_runtime/runtime.hpp"
#include "application_desktop/connection_owner.hpp"
#include "base/channel.hpp"
#include "base/worker.hpp"

namespace application_desktop {

using application_connections::OutcomeClass;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t max_workers = 32;
inline constexpr std::size_t max_status_events = 128;
inline constexpr std::size_t max_saves = 96;
inline constexpr std::size_t max_connections_per_workspace = 32;
inline constexpr std::size_t poll_limit = 16;
inline constexpr auto poll_interval = std::chrono::milliseconds(500);
inline constexpr auto discovery_interval = std::chrono::seconds(3);
inline constexpr auto auto_connect_interval = std::chrono::seconds(30);
inline constexpr auto owner_request_timeout = std::chrono::seconds(30);

using DesktopError = application_connections::ApplicationRuntimeError;
using JobResult = base::Expected<base::json::Value, DesktopError>;

// A reply the frame loop matches by ticket to a waiting tool call or owner command.
struct Completion {
  JobResult result;
  std::uint64_t ticket = 0;
};

struct OwnerKind {
  std::optional<std::uint64_t> agent_id;
  std::optional<std::uint64_t> version;
  std::string connection_id;
  std::string operation;
  std::uint64_t workspace_id = 0;
  std::uint64_t incarnation = 0;
};
struct ToolKind {};
struct PollKind {
  std::uint64_t workspace_id = 0;
};
struct PersistenceKind {
  std::optional<std::string> connection_id;
  std::string operation;
  std::uint64_t workspace_id = 0;
  std::optional<Completion> reply;
};
using CompletionKind = std::variant<OwnerKind, ToolKind, PollKind, PersistenceKind>;

struct WorkerCompletion {
  JobResult result;
  CompletionKind kind;
  std::vector<application_runtime::ApplicationFailureEvent> failure_events;
  std::optional<std::vector<application_connections::ConnectionSummary>> connections;
  std::uint64_t ticket = 0;
  // Why a reconnect credential could only be kept in memory (the vault error's name).
  std::optional<std::string> credential_note;
};

struct AgentPresence {
  std::uint64_t workspace_id = 0;
  std::uint64_t agent_id = 0;
  std::uint64_t generation = 0;
  bool live = false;
};

// Versioned owner actions of one connection run in version order.
class OwnerOrderGate {
 public:
  template <class Job>
  auto run(std::uint64_t version, Job&& job) {
    {
      std::unique_lock lock(mutex_);
      turned_.wait(lock, [&] { return next_ == version; });
    }
    auto result = job();
    pass(version);
    return result;
  }
  // Passes the turn of `version` on without running anything (its job never started).
  void pass(std::uint64_t version);
  std::uint64_t next_turn();

 private:
  std::mutex mutex_;
  std::condition_variable turned_;
  std::uint64_t next_ = 1;
};

struct ConnectionAuthority {
  std::shared_ptr<OwnerOrderGate> gate;
  std::uint64_t incarnation = 0;
  std::uint64_t next_version = 1;
  std::map<std::uint64_t, std::uint64_t> agent_versions;
};

using Key = std::pair<std::uint64_t, std::string>;

class PollWorker;

struct LifecycleKey {
  std::uint64_t workspace_id = 0;
  std::string connection_id;
  std::string operation;
  std::optional<std::uint64_t> agent_id;
  std::optional<std::string> session_id;
  auto operator<=>(const LifecycleKey&) const = default;
};

struct OwnerStep {
  ConnectionConfig record;
  OwnerAction action;
};
struct CloseSuperseded {
  application_connections::SessionLease lease;
  std::uint64_t agent_id = 0;
};
struct DeferredLifecycle {
  OwnerKind kind;
  std::string request_id;
  std::variant<OwnerStep, CloseSuperseded> work;
  std::shared_ptr<application_runtime::ApplicationRuntime> runtime;
};

struct DeferredPersistence {
  PersistenceKind kind;
  std::vector<ConnectionConfig> snapshot;
  std::string failure_text;
};

// What the owner is built with; tests name their own.
struct LoadOptions {
  std::optional<std::filesystem::path> metadata_path;       // none: the active profile's
  std::optional<std::filesystem::path> executable;          // none: the running executable
  ClaimVault claim_vault;                                    // empty: the native vault
  bool discovery = true;
  // False while the settings could not be loaded: nothing is written then.
  bool saving = true;
  // Called on each worker, connection polls included, as it takes up its job; tests hold workers
  // here to fill the owner's worker slots and watch the order in which jobs start.
  std::function<void(const CompletionKind&)> job_starts;
};

// Runs one owner action against the runtime (on a worker); the credential store keeps what a
// pairing or reconnect grants.
struct OwnerOutcome {
  JobResult result;
  std::optional<std::string> credential_note;
};
OwnerOutcome run_owner(application_runtime::ApplicationRuntime& runtime, const ConnectionConfig& record,
                       const OwnerAction& action, const std::string& request_id, ReconnectCredentials* credentials);

// "desktop-" + up to 12 letters and digits of the label + "-" + the ticket in lower-case hex.
std::string owner_request_id(std::string_view operation, std::uint64_t ticket);

class Applications final : public ConnectionOwner {
 public:
  static Applications load(const std::vector<std::uint64_t>& workspace_ids, LoadOptions options = {});
  Applications(Applications&&);
  ~Applications() override;

  // The frame's service step, in this order.
  void reconcile_workspaces(const std::vector<std::uint64_t>& workspace_ids);
  void reconcile_agents(const std::vector<AgentPresence>& presences);
  void schedule_polls();
  std::vector<Completion> poll(std::size_t limit);

  base::Result<std::uint64_t> submit_tool(std::uint64_t workspace_id, std::uint64_t agent_id, std::string display_name,
                                          std::string tool, std::string call_id, base::json::Value arguments);
  void begin_shutdown();
  bool shutting_down() const { return shutting_down_; }
  // Waits for the jobs still running; at the end of the wind-down only a discovery may be left.
  void join_jobs() { jobs_.join_all(); }
  // Lifecycle work, workers or saves are running or waiting.
  bool busy() const;
  // Some connection is connecting or connected.
  bool any_connected() const;
  // Wakes the frame loop whenever a worker reports.
  void set_waker(std::function<void()> wake);

  base::Status register_config(ConnectionConfig config);
  std::optional<Completion> queue_metadata_save(std::uint64_t workspace_id, std::optional<std::string> connection_id,
                                                std::string operation, std::optional<Completion> reply);
  std::optional<std::string> owner_revision(std::uint64_t workspace_id, std::string_view connection_id) const;
  void record_owner_status(std::uint64_t workspace_id, std::string_view connection_id, std::string_view operation,
                           const JobResult& result);

  // The connections page's owner.
  std::vector<ConnectionView> connection_views(std::uint64_t workspace_id,
                                                                 std::uint64_t agent_id) const override;
  std::vector<StatusEvent> status_events(std::uint64_t workspace_id) const override;
  base::Status add_connection(ConnectionConfig config) override;
  base::Result<std::uint64_t> submit_owner(std::uint64_t workspace_id, OwnerAction action) override;
  std::optional<ConnectionConfig> discovered_connection(std::uint64_t workspace_id) const override;
  std::optional<std::string> startup_error() const override { return metadata_problem_; }
  std::optional<std::string> artifact_error() const override { return artifact_problem_; }
  std::size_t pending_work() const override;

  // Read by tests and the page.
  const std::map<Key, ConnectionConfig>& configs() const { return configs_; }
  const std::filesystem::path& metadata_path() const { return metadata_path_; }
  std::shared_ptr<application_runtime::ApplicationRuntime> runtime(std::uint64_t workspace_id) const;
  // Running workers, connection polls included.
  std::size_t in_flight() const { return workers(); }
  const std::optional<DiscoveredApplication>& discovered() const { return discovered_; }

 private:
  Applications() = default;

  void push_status(StatusEvent event);
  base::Status spawn_worker(CompletionKind kind, std::function<WorkerCompletion()> job,
                            std::function<void()> on_failed_start = {});
  std::uint64_t take_ticket() { return next_ticket_->fetch_add(1); }
  void schedule_lifecycle(std::uint64_t workspace_id, const OwnerAction& action);
  void retain_or_spawn_lifecycle(LifecycleKey key, DeferredLifecycle step);
  void spawn_lifecycle(DeferredLifecycle step);
  void admit_deferred_work();
  std::size_t saves_counted() const;
  std::size_t workers() const { return in_flight_.size() + polls_running_; }
  void retire_poller(std::uint64_t workspace_id);
  void apply_owner(WorkerCompletion completion, std::vector<Completion>& replies);

  std::filesystem::path metadata_path_;
  RuntimeArtifacts artifacts_;
  std::optional<std::string> artifact_problem_;
  std::optional<std::string> metadata_problem_;
  // Saving is off while the file that exists could not be read: it is never overwritten.
  bool metadata_unreadable_ = false;
  std::unique_ptr<std::pair<base::Sender<WorkerCompletion>, base::Receiver<WorkerCompletion>>> completions_;
  std::optional<base::Receiver<std::optional<DiscoveredApplication>>> discovery_receiver_;
  std::deque<DeferredPersistence> deferred_persistence_;
  std::deque<StatusEvent> status_events_;
  std::optional<DiscoveredApplication> discovered_;
  Clock::time_point next_poll_at_{};
  Clock::time_point next_discovery_at_{};
  std::map<Key, ConnectionConfig> configs_;
  std::map<Key, ConnectionAuthority> authorities_;
  std::uint64_t registration_counter_ = 1;
  std::map<std::uint64_t, std::shared_ptr<application_runtime::ApplicationRuntime>> runtimes_;
  std::map<Key, application_connections::ConnectionSummary> listing_;
  // Every running worker but the connection polls, which `polls_running_` counts.
  std::map<std::uint64_t, CompletionKind> in_flight_;
  std::map<LifecycleKey, DeferredLifecycle> deferred_lifecycle_;
  std::size_t persistence_reservations_ = 0;
  // Each workspace's poll worker, and the ticket of its running poll (0: none).
  struct Poller {
    std::unique_ptr<PollWorker> worker;
    std::uint64_t ticket = 0;
  };
  std::map<std::uint64_t, Poller> pollers_;
  // Polls handed to a worker and not yet reported, those of retired workers included.
  std::size_t polls_running_ = 0;
  // Workers of removed workspaces, stopped and not yet joined.
  std::vector<std::unique_ptr<PollWorker>> retired_pollers_;
  std::unique_ptr<std::atomic<std::uint64_t>> next_ticket_ = std::make_unique<std::atomic<std::uint64_t>>(1);
  std::map<std::uint64_t, AgentPresence> presences_;
  std::map<std::uint64_t, application_runtime::ApplicationAgentAuthority> agent_authorities_;
  std::map<Key, Clock::time_point> auto_connect_attempts_;
  bool save_in_flight_ = false;
  bool shutting_down_ = false;
  bool discovery_enabled_ = false;
  bool saving_ = true;
  // The ticket of the worker `spawn_worker` started last.
  std::uint64_t last_ticket_ = 0;
  std::shared_ptr<ReconnectCredentials> credentials_;
  std::function<void(const CompletionKind&)> job_starts_;
  // The jobs and the discoveries; last, so that they are joined before anything they report to goes.
  base::WorkerGroup jobs_;
};

}  // namespace application_desktop
