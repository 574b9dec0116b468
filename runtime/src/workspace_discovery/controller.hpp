#pragma once
// The user-interface thread's handle on workspace discovery. It decides when to ask the worker for
// a synchronization, turns the worker's answers into a visible phase, a device list and an issue,
// and passes transport identity requests through. It never waits: commands are offered without
// waiting (a full channel only postpones a synchronization to a later frame) and at most four
// events are taken per poll. Every answer carries the generation it was asked for; the
// generation moves with each change of account and of availability, so late answers are dropped.
//
// The worker thread is detached and never joined: dropping the controller moves the generation on
// and offers Shutdown once, and the worker ends at its next wait for a command.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "workspace_discovery/worker.hpp"

namespace workspace_discovery {

enum class DiscoveryPhase : std::uint8_t { NotConfigured, SignedOut, Preparing, Loading, Ready, Stale, Revoked, Error };
enum class DiscoveryPresence : std::uint8_t { Online, Offline, LastKnown, Revoked };

std::string_view phase_name(DiscoveryPhase phase);
std::string_view presence_name(DiscoveryPresence presence);

// Coded 0 to 12: 0 not configured, 1 signed out, 2 to 11 the worker failure of that number, 12 none.
using DiscoveryIssue = std::uint8_t;
inline constexpr DiscoveryIssue issue_not_configured = 0;
inline constexpr DiscoveryIssue issue_signed_out = 1;
inline constexpr DiscoveryIssue issue_worker_gone = 8;
inline constexpr DiscoveryIssue issue_invalid = 9;
inline constexpr DiscoveryIssue issue_none = 12;

inline constexpr std::size_t max_local_workspaces = 128;
inline constexpr std::size_t max_events_per_poll = 4;

struct DiscoveryWorkspace {
  std::string row_key;
  std::string display_name;
  DiscoveryPresence presence = DiscoveryPresence::Offline;
};

struct DiscoveryDevice {
  std::string row_key;
  std::string display_name;
  std::vector<DiscoveryWorkspace> workspaces;
  bool is_this_computer = false;
  DiscoveryPresence presence = DiscoveryPresence::Offline;
};

struct DiscoveryProjection {
  std::optional<std::uint64_t> directory_time;  // seconds since the Unix epoch
  std::string computer_name;
  std::vector<DiscoveryDevice> devices;
  std::uint64_t generation = 1;
  bool availability_enabled = false;
  bool can_toggle_availability = false;
  bool can_refresh = false;
  bool can_retry = false;
  bool busy = false;
  DiscoveryPhase phase = DiscoveryPhase::NotConfigured;
  DiscoveryIssue issue = issue_not_configured;
};

// What the panel asks for, with the generation it was drawn from.
struct DiscoveryAction {
  enum class Kind : std::uint8_t { SetAvailability, Refresh, Retry };
  Kind kind = Kind::Refresh;
  std::uint64_t generation = 0;
  bool availability = false;  // SetAvailability only
};

// The devices of a cached directory as the panel shows them; `last_known` turns every presence
// but revoked into LastKnown.
std::vector<DiscoveryDevice> devices_of(const DirectoryCache& cache, bool last_known);

class WorkspaceDiscoveryController {
 public:
  WorkspaceDiscoveryController(std::optional<WorkspaceDiscoveryConfig> config, std::filesystem::path journal_path,
                               WorkerSeams seams = {});
  // The form the application uses: discovery is on whenever an account is signed in.
  static std::unique_ptr<WorkspaceDiscoveryController> new_always_available(
      std::optional<WorkspaceDiscoveryConfig> config, std::filesystem::path journal_path, WorkerSeams seams = {});
  ~WorkspaceDiscoveryController();
  WorkspaceDiscoveryController(const WorkspaceDiscoveryController&) = delete;
  WorkspaceDiscoveryController& operator=(const WorkspaceDiscoveryController&) = delete;

  // Every frame, before `poll`.
  void observe_account(const std::optional<ProductDiscoveryAuthority>& authority);
  // Every frame.
  void replace_local_workspaces(const std::vector<LocalHostedWorkspace>& workspaces);
  void poll();
  bool apply_action(const DiscoveryAction& action);
  // A one-slot receiver that later yields the identity or nothing; none when nothing was asked.
  std::optional<base::Receiver<std::optional<WorkspaceDeviceAuthority>>> request_transport_identity();

  const DiscoveryProjection& projection() const { return projection_; }
  bool running() const { return running_; }
  // Answers of the worker dropped because their generation had moved on (the tests watch it).
  std::uint64_t dropped_answers() const { return dropped_answers_; }

 private:
  void schedule_with_override(std::optional<bool> override_value);
  void bump_generation();
  void handle(WorkerEvent event);
  void show_signed_out();

  DiscoveryProjection projection_;
  std::optional<std::uint64_t> heartbeat_due_;
  base::Sender<WorkerCommand> commands_;
  base::Receiver<WorkerEvent> events_;
  std::vector<LocalHostedWorkspace> local_workspaces_;
  std::shared_ptr<std::atomic<std::uint64_t>> shared_generation_;
  std::optional<ProductDiscoveryAuthority> authority_;
  bool always_available_ = false;
  bool running_ = false;
  std::optional<AccountBinding> observed_account_;
  bool in_flight_ = false;
  bool wanted_ = false;
  bool refresh_directory_ = false;
  bool heartbeat_only_ = false;
  std::optional<bool> availability_override_;
  std::shared_ptr<const base::Clock> clock_;
  std::uint64_t dropped_answers_ = 0;
};

}  // namespace workspace_discovery
