// The discovery worker's synchronization and its loop.

#include "workspace_discovery/worker.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace workspace_discovery {

namespace wdp = workspace_discovery_persistence;
using workspace_discovery_client::DiscoveryServiceError;
using Kind = WorkerFailureKind;

std::string_view worker_failure_name(WorkerFailureKind kind) {
  switch (kind) {
    case Kind::StaleAuthority: return "StaleAuthority";
    case Kind::SignedOut: return "SignedOut";
    case Kind::ProtectedStorageUnavailable: return "ProtectedStorageUnavailable";
    case Kind::ProtectedStorageOwned: return "ProtectedStorageOwned";
    case Kind::AuthenticationRequired: return "AuthenticationRequired";
    case Kind::MissingScope: return "MissingScope";
    case Kind::PermissionDenied: return "PermissionDenied";
    case Kind::DeviceRevoked: return "DeviceRevoked";
    case Kind::Unavailable: return "Unavailable";
    case Kind::InvalidResponse: return "InvalidResponse";
    case Kind::RegistrationConflict: return "RegistrationConflict";
    case Kind::PresenceReplaced: return "PresenceReplaced";
  }
  return "InvalidResponse";
}

WorkerFailure map_service_error(DiscoveryServiceError error, std::optional<DirectoryCache> cache) {
  switch (error) {
    case DiscoveryServiceError::AuthenticationRequired: return {Kind::AuthenticationRequired, std::move(cache)};
    case DiscoveryServiceError::MissingScope: return {Kind::MissingScope, std::move(cache)};
    case DiscoveryServiceError::PermissionDenied: return {Kind::PermissionDenied, std::move(cache)};
    case DiscoveryServiceError::DeviceRevoked: return {Kind::DeviceRevoked, std::nullopt};
    case DiscoveryServiceError::Unavailable: return {Kind::Unavailable, std::move(cache)};
    case DiscoveryServiceError::Invalid: return {Kind::InvalidResponse, std::move(cache)};
    case DiscoveryServiceError::Conflict: return {Kind::RegistrationConflict, std::move(cache)};
    case DiscoveryServiceError::TransportAmbiguous: return {Kind::Unavailable, std::move(cache)};
  }
  return {Kind::InvalidResponse, std::move(cache)};
}

WorkerFailure map_authority_error(product_login::ProductDiscoveryAuthorityError error,
                                  std::optional<DirectoryCache> cache) {
  switch (error) {
    case product_login::ProductDiscoveryAuthorityError::StaleAuthority: return {Kind::StaleAuthority, std::nullopt};
    case product_login::ProductDiscoveryAuthorityError::SignedOut: return {Kind::SignedOut, std::nullopt};
    case product_login::ProductDiscoveryAuthorityError::TokenRefreshUnavailable: break;
  }
  return {Kind::Unavailable, std::move(cache)};
}

WorkerFailure map_storage_error(wdp::PersistenceError error) {
  switch (error) {
    case wdp::PersistenceError::Unavailable:
    case wdp::PersistenceError::Backend: return {Kind::ProtectedStorageUnavailable, std::nullopt};
    case wdp::PersistenceError::Conflict: return {Kind::ProtectedStorageOwned, std::nullopt};
    case wdp::PersistenceError::InvalidJournal:
    case wdp::PersistenceError::Invalid:
    case wdp::PersistenceError::Io: break;
  }
  return {Kind::InvalidResponse, std::nullopt};
}

base::Expected<void, WorkerFailure> save_journal_or_restore(WorkerState& state, const std::filesystem::path& path,
                                                            std::uint64_t expected, wdp::DiscoveryJournal before) {
  auto saved = state.journal->save_cas(path, expected);
  if (saved) return {};
  state.journal = std::move(before);
  return std::unexpected(map_storage_error(saved.error()));
}

namespace {

std::unexpected<WorkerFailure> sync_failed(Kind kind) { return std::unexpected(WorkerFailure{kind, std::nullopt}); }

base::Expected<void, WorkerFailure> preflight(const std::atomic<std::uint64_t>& shared, std::uint64_t expected,
                                              const ProductDiscoveryAuthority& authority) {
  if (shared.load() != expected) return sync_failed(Kind::StaleAuthority);
  if (!authority.is_current()) return sync_failed(Kind::SignedOut);
  return {};
}

base::Expected<void, WorkerFailure> protected_storage(const WorkspaceDiscoveryConfig& config,
                                                      const std::filesystem::path& journal_path, WorkerState& state) {
  if (!state.identity_store) {
    auto claimed = config.identity_store_factory->claim_store();
    if (!claimed) return std::unexpected(map_storage_error(claimed.error()));
    state.identity_store = std::move(*claimed);
  }
  if (state.journal) return {};
  auto loaded = wdp::DiscoveryJournal::load(journal_path);
  if (!loaded) return std::unexpected(map_storage_error(loaded.error()));
  if (*loaded) {
    state.journal = std::move(**loaded);
    return {};
  }
  wdp::DiscoveryJournal made = wdp::DiscoveryJournal::fresh();
  if (!wdp::is_identifier(made.installation_id)) return sync_failed(Kind::InvalidResponse);
  if (auto saved = made.save_cas(journal_path, 0); !saved) return std::unexpected(map_storage_error(saved.error()));
  state.journal = std::move(made);
  return {};
}

}  // namespace

WorkerResult synchronize_worker(const WorkspaceDiscoveryConfig& config, const std::filesystem::path& journal_path,
                                const std::atomic<std::uint64_t>& shared_generation, std::uint64_t expected_generation,
                                const ProductDiscoveryAuthority& authority,
                                const std::vector<LocalHostedWorkspace>& local_workspaces,
                                std::optional<bool> availability_override, bool refresh_directory, bool heartbeat_only,
                                WorkerState& state) {
  state.stage = "preflight";
  state.detail = "unspecified";
  if (auto ready = preflight(shared_generation, expected_generation, authority); !ready)
    return std::unexpected(ready.error());

  state.stage = "protected_storage";
  if (auto stored = protected_storage(config, journal_path, state); !stored) return std::unexpected(stored.error());

  const AccountBinding account = authority.account_binding();
  if (state.account != account) {
    state.account = account;
    state.host_incarnation.reset();
    state.presence_connection.reset();
  }
  SyncContext sync{config, journal_path, shared_generation, expected_generation, authority, account, state};

  if (availability_override) {
    wdp::DiscoveryJournal before = *state.journal;
    auto ensured = state.journal->ensure_account(account);
    if (!ensured) {
      state.journal = std::move(before);
      return std::unexpected(map_storage_error(ensured.error()));
    }
    if ((*ensured)->availability_enabled != *availability_override) {
      (*ensured)->availability_enabled = *availability_override;
      const std::uint64_t expected = before.revision;
      if (auto saved = save_journal_or_restore(state, journal_path, expected, std::move(before)); !saved)
        return std::unexpected(saved.error());
    }
  }

  if (!state.journal->availability_enabled(account)) {
    state.stage = "disable";
    {
      wdp::DiscoveryJournal before = *state.journal;
      const std::uint64_t expected = before.revision;
      auto cleared = state.journal->clear_presence(account);
      if (cleared) cleared = state.journal->clear_directory_cache(account);
      if (!cleared) {
        state.journal = std::move(before);
        return std::unexpected(map_storage_error(cleared.error()));
      }
      if (auto saved = save_journal_or_restore(state, journal_path, expected, std::move(before)); !saved)
        return std::unexpected(saved.error());
    }
    state.presence_connection.reset();
    const wdp::EnrollmentIntent* enrollment = state.journal->enrollment(account);
    if (enrollment && enrollment->registration_id) {
      if (auto identity = ensure_device_identity(sync); !identity) return std::unexpected(identity.error());
      if (auto policy = synchronize_availability_policy(sync, false); !policy) return std::unexpected(policy.error());
    }
    return WorkerOutput{false, 0, std::nullopt, false};
  }

  state.stage = "device_identity";
  if (auto identity = ensure_device_identity(sync); !identity) return std::unexpected(identity.error());
  if (auto ready = preflight(shared_generation, expected_generation, authority); !ready)
    return std::unexpected(ready.error());
  if (!state.host_incarnation) {
    std::string incarnation = wdp::random_identifier("inc");
    if (incarnation.empty()) return sync_failed(Kind::InvalidResponse);
    state.host_incarnation = std::move(incarnation);
  }
  state.stage = "enrollment";
  if (auto enrolled = ensure_enrolled(sync); !enrolled) return std::unexpected(enrolled.error());
  state.stage = "availability_policy";
  auto policy = synchronize_availability_policy(sync, true);
  if (!policy) return std::unexpected(policy.error());

  if (heartbeat_only) {
    state.stage = "presence_heartbeat";
    auto interval = presence_heartbeat_worker(sync);
    if (!interval) return std::unexpected(interval.error());
    state.stage = "directory";
    auto directory = load_directory(sync);
    if (!directory) return std::unexpected(directory.error());
    return WorkerOutput{true, *interval, std::move(*directory), true};
  }

  state.stage = "workspace_reconcile";
  if (auto reconciled = reconcile_worker(sync, *policy, local_workspaces); !reconciled)
    return std::unexpected(reconciled.error());
  state.stage = "presence_start";
  auto presence = ensure_presence_started(sync);
  if (!presence) return std::unexpected(presence.error());
  std::optional<DirectoryCache> directory;
  if (!refresh_directory) directory = cached_directory(account, state);
  if (!directory) {
    state.stage = "directory";
    auto loaded = load_directory(sync);
    if (!loaded) return std::unexpected(loaded.error());
    directory = std::move(*loaded);
  }
  return WorkerOutput{presence->first, presence->second, std::move(directory), true};
}

std::optional<WorkspaceDeviceAuthority> assemble_transport_identity(const WorkspaceDiscoveryConfig& config,
                                                                    const ProductDiscoveryAuthority& authority,
                                                                    const WorkerState& state) {
  if (!authority.is_current()) return std::nullopt;
  if (!state.account || *state.account != authority.account_binding()) return std::nullopt;
  if (!state.journal || !state.device_key_material || !state.host_incarnation) return std::nullopt;
  const wdp::EnrollmentIntent* enrollment = state.journal->enrollment(*state.account);
  if (!enrollment || !enrollment->registration_id) return std::nullopt;
  std::vector<std::pair<base::WorkspaceId, std::string>> published;
  if (state.journal->availability_enabled(*state.account)) {
    for (const auto& [id, intent] : state.journal->workspace_intents(*state.account)) {
      if (intent.desired_state == wdp::WorkspaceDesiredState::Present && intent.confirmed() &&
          intent.remote_workspace_id)
        published.emplace_back(base::WorkspaceId(id), *intent.remote_workspace_id);
    }
  }
  return WorkspaceDeviceAuthority{state.device_key_material, *enrollment->registration_id, *state.host_incarnation,
                                  std::move(published),      authority,                   config.service->server_clock()};
}

std::string unavailable_line(std::string_view stage, std::string_view detail) {
  return fmt::format("Workspace discovery unavailable: stage={} detail={}", stage, detail);
}

namespace {

// The loop's own state besides the worker's.
struct Loop {
  const WorkspaceDiscoveryConfig& config;
  const std::filesystem::path& journal_path;
  const std::atomic<std::uint64_t>& shared;
  WorkerSeams& seams;
  WorkerState state;
  struct Schedule {
    std::uint64_t generation = 0;
    ProductDiscoveryAuthority authority;
    base::MonoTime deadline;
  };
  std::optional<Schedule> schedule;
  std::vector<LocalHostedWorkspace> local_workspaces;
  std::optional<bool> availability_override;
  std::optional<std::pair<std::string, std::string>> printed;

  base::MonoTime now() const { return seams.clock->now_mono(); }

  // Reschedules after a result; `commanded` tells a commanded run from a scheduled one.
  void handle(const WorkerResult& result, base::MonoTime started, std::uint64_t generation,
              const ProductDiscoveryAuthority& authority) {
    if (!result && result.error().kind == Kind::Unavailable) {
      std::pair<std::string, std::string> key{state.stage, state.detail};
      if (printed != key) {
        seams.diagnostic(unavailable_line(state.stage, state.detail));
        printed = std::move(key);
      }
      schedule = Schedule{generation, authority, started + unavailable_retry};
      return;
    }
    printed.reset();
    if (result && result->presence_started && result->availability_enabled) {
      schedule = Schedule{generation, authority, started + std::chrono::seconds(result->heartbeat_interval)};
      return;
    }
    schedule.reset();
  }
};

}  // namespace

void run_worker(std::optional<WorkspaceDiscoveryConfig> config, std::filesystem::path journal_path,
                std::shared_ptr<std::atomic<std::uint64_t>> shared_generation, base::Receiver<WorkerCommand> commands,
                base::Sender<WorkerEvent> events, WorkerSeams seams) {
  if (!config) return;
  if (!seams.clock) seams.clock = base::shared_system_clock();
  if (!seams.diagnostic)
    seams.diagnostic = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  Loop loop{*config, journal_path, *shared_generation, seams, {}, std::nullopt, {}, std::nullopt, std::nullopt};
  for (;;) {
    if (loop.schedule && loop.schedule->deadline <= loop.now()) {
      Loop::Schedule due = std::move(*loop.schedule);
      loop.schedule.reset();
      const base::MonoTime started = loop.now();
      WorkerResult result = synchronize_worker(*config, journal_path, *shared_generation, due.generation, due.authority,
                                               loop.local_workspaces, loop.availability_override, true, false, loop.state);
      loop.handle(result, started, due.generation, due.authority);
      base::ignore(events.try_send(WorkerEvent{WorkerEvent::Kind::Scheduled, std::move(result), due.generation, std::nullopt}));
      continue;
    }
    // Wait for a command until the schedule is due; a test clock is looked at again every slice.
    auto wait = loop.schedule ? std::chrono::duration_cast<std::chrono::milliseconds>(loop.schedule->deadline - loop.now())
                              : std::chrono::duration_cast<std::chrono::milliseconds>(idle_wait);
    if (seams.clock_check) wait = std::min(wait, *seams.clock_check);
    auto command = commands.recv_for(std::max(wait, std::chrono::milliseconds(0)));
    if (!command) {
      if (command.error() == base::RecvTimeoutError::Closed) return;
      continue;
    }
    if (auto* identity = std::get_if<TransportIdentityCommand>(&*command)) {
      base::ignore(identity->reply.send(assemble_transport_identity(*config, identity->authority, loop.state)));
    } else if (auto* sync = std::get_if<SynchronizeCommand>(&*command)) {
      loop.local_workspaces = sync->local_workspaces;
      loop.availability_override = sync->availability_override;
      const base::MonoTime started = loop.now();
      WorkerResult result =
          synchronize_worker(*config, journal_path, *shared_generation, sync->generation, sync->authority,
                             sync->local_workspaces, sync->availability_override, sync->refresh_directory,
                             sync->heartbeat_only, loop.state);
      loop.handle(result, started, sync->generation, sync->authority);
      if (!events.send(WorkerEvent{WorkerEvent::Kind::Completed, std::move(result), sync->generation,
                                   sync->availability_override}))
        return;
    } else {
      return;
    }
  }
}

}  // namespace workspace_discovery
