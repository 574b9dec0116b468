#pragma once
// The discovery worker: the one thread, "workspace-discovery", that does all of discovery's slow
// work for the controller on the user-interface thread. Each synchronization is one blocking run
// of named stages (protected storage, device key, enrolment, availability policy, workspace
// reconciliation, presence, directory); the first failure ends it as one WorkerFailure. The two
// sides talk only through a command channel and an event channel of 4 entries each and a shared
// atomic generation: the worker gives up a synchronization as soon as the generation it was asked
// for is no longer the shared one, so nothing is recorded for a superseded account.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/ids.hpp"
#include "base/result.hpp"
#include "product_login/product_login.hpp"
#include "remote_transport/server_clock.hpp"
#include "workspace_discovery/config.hpp"
#include "workspace_discovery_persistence/device_identity.hpp"
#include "workspace_discovery_persistence/journal.hpp"

namespace workspace_discovery {

using product_login::ProductDiscoveryAuthority;
using workspace_discovery_persistence::AccountBinding;
using workspace_discovery_persistence::DeviceIdentityMaterial;
using workspace_discovery_persistence::DirectoryCache;

inline constexpr std::size_t channel_capacity = 4;
inline constexpr std::uint64_t bearer_refresh_window = 60;
inline constexpr std::chrono::seconds unavailable_retry{3};
inline constexpr std::chrono::seconds idle_wait{3600};

// A local workspace that may be offered to the account's other devices.
struct LocalHostedWorkspace {
  base::WorkspaceId key;
  std::string display_name;
  bool operator==(const LocalHostedWorkspace&) const = default;
};

// This computer's transport identity as an enrolled device: a snapshot, immutable once built.
// The key material, the authority and the server clock slot are shared by every copy.
struct WorkspaceDeviceAuthority {
  std::shared_ptr<const DeviceIdentityMaterial> device_key_material;
  std::string device_id;
  std::string host_incarnation;
  std::vector<std::pair<base::WorkspaceId, std::string>> published_workspaces;
  ProductDiscoveryAuthority authority;
  remote_transport::ServerClockRef server_clock;
};

// Coded 0 to 11 in this order.
enum class WorkerFailureKind : std::uint8_t {
  StaleAuthority,
  SignedOut,
  ProtectedStorageUnavailable,
  ProtectedStorageOwned,
  AuthenticationRequired,
  MissingScope,
  PermissionDenied,
  DeviceRevoked,
  Unavailable,
  InvalidResponse,
  RegistrationConflict,
  PresenceReplaced,
};

std::string_view worker_failure_name(WorkerFailureKind kind);

struct WorkerFailure {
  WorkerFailureKind kind = WorkerFailureKind::InvalidResponse;
  // The account's last-known directory, for the kinds that carry one.
  std::optional<DirectoryCache> cache;
};

struct WorkerOutput {
  bool presence_started = false;
  std::uint64_t heartbeat_interval = 0;  // seconds
  std::optional<DirectoryCache> directory;
  bool availability_enabled = false;
};

using WorkerResult = base::Expected<WorkerOutput, WorkerFailure>;

struct TransportIdentityCommand {
  ProductDiscoveryAuthority authority;
  base::OneshotSender<std::optional<WorkspaceDeviceAuthority>> reply;
};
struct SynchronizeCommand {
  std::vector<LocalHostedWorkspace> local_workspaces;
  ProductDiscoveryAuthority authority;
  std::uint64_t generation = 0;
  bool refresh_directory = false;
  bool heartbeat_only = false;
  std::optional<bool> availability_override;
};
struct ShutdownCommand {};
using WorkerCommand = std::variant<TransportIdentityCommand, SynchronizeCommand, ShutdownCommand>;

// Completed answers a Synchronize command; Scheduled is a run the worker started on its own.
struct WorkerEvent {
  enum class Kind : std::uint8_t { Completed, Scheduled };
  Kind kind = Kind::Completed;
  WorkerResult result;
  std::uint64_t generation = 0;
  std::optional<bool> availability_override;  // Completed only
};

// What the worker keeps from one synchronization to the next.
struct WorkerState {
  std::optional<workspace_discovery_persistence::DiscoveryJournal> journal;
  std::shared_ptr<const DeviceIdentityMaterial> device_key_material;
  std::optional<std::string> host_incarnation;
  std::optional<std::string> presence_connection;
  std::string stage;
  std::string detail;
  std::unique_ptr<workspace_discovery_persistence::DeviceIdentityStore> identity_store;
  std::optional<AccountBinding> account;
};

// What the stages of one synchronization work with.
struct SyncContext {
  const WorkspaceDiscoveryConfig& config;
  const std::filesystem::path& journal_path;
  const std::atomic<std::uint64_t>& shared_generation;
  std::uint64_t expected_generation;
  const ProductDiscoveryAuthority& authority;
  AccountBinding account;
  WorkerState& state;
};

// --- failure mapping ---
WorkerFailure map_service_error(workspace_discovery_client::DiscoveryServiceError error,
                                std::optional<DirectoryCache> cache);
WorkerFailure map_authority_error(product_login::ProductDiscoveryAuthorityError error,
                                  std::optional<DirectoryCache> cache);
WorkerFailure map_storage_error(workspace_discovery_persistence::PersistenceError error);
// Saves the changed journal against `expected`; on failure the journal becomes `before` again.
base::Expected<void, WorkerFailure> save_journal_or_restore(WorkerState& state, const std::filesystem::path& path,
                                                            std::uint64_t expected,
                                                            workspace_discovery_persistence::DiscoveryJournal before);

// --- the synchronization and its stages ---
WorkerResult synchronize_worker(const WorkspaceDiscoveryConfig& config, const std::filesystem::path& journal_path,
                                const std::atomic<std::uint64_t>& shared_generation, std::uint64_t expected_generation,
                                const ProductDiscoveryAuthority& authority,
                                const std::vector<LocalHostedWorkspace>& local_workspaces,
                                std::optional<bool> availability_override, bool refresh_directory, bool heartbeat_only,
                                WorkerState& state);
std::optional<DirectoryCache> cached_directory(const AccountBinding& account, const WorkerState& state);
base::Expected<void, WorkerFailure> ensure_device_identity(SyncContext& sync);
base::Expected<void, WorkerFailure> ensure_enrolled(SyncContext& sync);
base::Expected<std::uint64_t, WorkerFailure> synchronize_availability_policy(SyncContext& sync, bool requested);
base::Expected<void, WorkerFailure> reconcile_worker(SyncContext& sync, std::uint64_t policy_revision,
                                                     const std::vector<LocalHostedWorkspace>& local_workspaces);
base::Expected<std::pair<bool, std::uint64_t>, WorkerFailure> ensure_presence_started(SyncContext& sync);
base::Expected<std::uint64_t, WorkerFailure> presence_heartbeat_worker(SyncContext& sync);
base::Expected<DirectoryCache, WorkerFailure> load_directory(SyncContext& sync);

// The transport identity from the worker's state, or nothing when it cannot be assembled.
std::optional<WorkspaceDeviceAuthority> assemble_transport_identity(const WorkspaceDiscoveryConfig& config,
                                                                    const ProductDiscoveryAuthority& authority,
                                                                    const WorkerState& state);

// The diagnostic line of an unavailable service, without its line feed.
std::string unavailable_line(std::string_view stage, std::string_view detail);

// Seams of the worker loop. The clock decides when a scheduled run is due; a test clock only moves
// when told, so the loop then also looks at it every `clock_check` of real time. The diagnostic
// sink receives each line (default: standard error). The worker thread is never joined and may
// still be inside a request when its controller is gone, so it shares ownership of the clock
// rather than borrowing it.
struct WorkerSeams {
  std::shared_ptr<const base::Clock> clock;
  std::optional<std::chrono::milliseconds> clock_check;
  std::function<void(std::string_view)> diagnostic;
};

// The thread's body: runs until Shutdown, a closed command channel or a vanished controller.
void run_worker(std::optional<WorkspaceDiscoveryConfig> config, std::filesystem::path journal_path,
                std::shared_ptr<std::atomic<std::uint64_t>> shared_generation,
                base::Receiver<WorkerCommand> commands, base::Sender<WorkerEvent> events, WorkerSeams seams = {});

}  // namespace workspace_discovery
