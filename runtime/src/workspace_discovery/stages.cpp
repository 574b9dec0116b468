// The stages of one discovery synchronization. Every change of the journal is saved before the
// request it records is sent, and every reply is recorded only after the generation and the
// authority were checked again, so a sign-out or a newer request meanwhile stops the stage without
// recording an answer for a superseded account.

#include <cstdio>

#include "remote_transport/admission.hpp"
#include "workspace_discovery/worker.hpp"

namespace workspace_discovery {

namespace wdp = workspace_discovery_persistence;
using workspace_discovery_client::DiscoveryServiceError;
using Kind = WorkerFailureKind;

namespace {

using Status = base::Expected<void, WorkerFailure>;

std::unexpected<WorkerFailure> failed(Kind kind, std::optional<DirectoryCache> cache = std::nullopt) {
  return std::unexpected(WorkerFailure{kind, std::move(cache)});
}

std::optional<DirectoryCache> cache_of(const SyncContext& sync) { return cached_directory(sync.account, sync.state); }

// The generation still asked for and the sign-in still current.
Status still_current(const SyncContext& sync) {
  if (sync.shared_generation.load() != sync.expected_generation) return failed(Kind::StaleAuthority);
  if (!sync.authority.is_current()) return failed(Kind::SignedOut);
  return {};
}

wdp::DiscoveryJournal& journal(SyncContext& sync) { return *sync.state.journal; }

// Runs one service call with a fresh bearer token; sign-in failures and service failures become
// worker failures carrying the cached directory. `service_failure` maps the service's kind.
template <class Call, class Map>
auto with_token(SyncContext& sync, Call&& call, Map&& service_failure)
    -> base::Expected<typename std::invoke_result_t<Call, std::string_view>::value_type, WorkerFailure> {
  auto ran = sync.authority.with_fresh_bearer(bearer_refresh_window, std::forward<Call>(call));
  if (!ran) return std::unexpected(map_authority_error(ran.error(), cache_of(sync)));
  if (!*ran) return std::unexpected(service_failure(ran->error()));
  return std::move(**ran);
}

auto plain_mapping(SyncContext& sync) {
  return [&sync](DiscoveryServiceError error) { return map_service_error(error, cache_of(sync)); };
}

// A failure of a stage that changes the journal: storage kinds without a directory.
std::unexpected<WorkerFailure> journal_failure(wdp::PersistenceError error) {
  return std::unexpected(error == wdp::PersistenceError::Conflict ? WorkerFailure{Kind::ProtectedStorageOwned, {}}
                                                                   : WorkerFailure{Kind::InvalidResponse, {}});
}

// Copies the journal, lets `change` edit it and saves; a refused change or a failed save leaves
// memory as the file is.
template <class Change>
Status change_and_save(SyncContext& sync, Change&& change) {
  wdp::DiscoveryJournal before = journal(sync);
  const std::uint64_t expected = before.revision;
  auto changed = change(journal(sync));
  if (!changed) {
    journal(sync) = std::move(before);
    return journal_failure(changed.error());
  }
  return save_journal_or_restore(sync.state, sync.journal_path, expected, std::move(before));
}

std::string_view service_detail(DiscoveryServiceError error) {
  switch (error) {
    case DiscoveryServiceError::AuthenticationRequired: return "authentication_required";
    case DiscoveryServiceError::MissingScope: return "missing_scope";
    case DiscoveryServiceError::PermissionDenied: return "permission_denied";
    case DiscoveryServiceError::DeviceRevoked: return "device_revoked";
    case DiscoveryServiceError::Unavailable: return "http_429_or_5xx";
    case DiscoveryServiceError::Invalid: return "invalid_response";
    case DiscoveryServiceError::Conflict: return "presence_conflict";
    case DiscoveryServiceError::TransportAmbiguous: return "transport_ambiguous";
  }
  return "unspecified";
}

std::string_view authority_detail(product_login::ProductDiscoveryAuthorityError error) {
  switch (error) {
    case product_login::ProductDiscoveryAuthorityError::StaleAuthority: return "stale_authority";
    case product_login::ProductDiscoveryAuthorityError::SignedOut: return "signed_out";
    case product_login::ProductDiscoveryAuthorityError::TokenRefreshUnavailable: return "token_refresh_unavailable";
  }
  return "unspecified";
}

// Presence failures: Conflict means the lease was taken over or has expired.
auto presence_mapping(SyncContext& sync) {
  return [&sync](DiscoveryServiceError error) {
    if (error == DiscoveryServiceError::Conflict) return WorkerFailure{Kind::PresenceReplaced, cache_of(sync)};
    return map_service_error(error, cache_of(sync));
  };
}

}  // namespace

std::optional<DirectoryCache> cached_directory(const AccountBinding& account, const WorkerState& state) {
  if (!state.journal) return std::nullopt;
  const DirectoryCache* cache = state.journal->directory_cache(account);
  return cache ? std::optional<DirectoryCache>(*cache) : std::nullopt;
}

base::Expected<void, WorkerFailure> ensure_device_identity(SyncContext& sync) {
  WorkerState& state = sync.state;
  if (state.device_key_material) return {};
  if (!state.identity_store) {
    auto claimed = sync.config.identity_store_factory->claim_store();
    if (!claimed) return std::unexpected(map_storage_error(claimed.error()));
    state.identity_store = std::move(*claimed);
  }
  auto loaded = state.identity_store->load_identity();
  if (!loaded) return std::unexpected(map_storage_error(loaded.error()));
  if (*loaded) {
    state.device_key_material = std::make_shared<const DeviceIdentityMaterial>(std::move(**loaded));
    return {};
  }
  auto made = sync.config.service->generate_device_identity();
  if (!made) return failed(Kind::InvalidResponse);
  if (auto stored = state.identity_store->initialize_identity(*made); !stored)
    return std::unexpected(map_storage_error(stored.error()));
  state.device_key_material = std::make_shared<const DeviceIdentityMaterial>(std::move(*made));
  return {};
}

base::Expected<void, WorkerFailure> ensure_enrolled(SyncContext& sync) {
  if (const wdp::EnrollmentIntent* enrolled = journal(sync).enrollment(sync.account); enrolled && enrolled->confirmed())
    return {};
  const std::string operation = wdp::random_identifier("enroll");
  const std::string incarnation = sync.state.host_incarnation.value_or("");
  std::optional<wdp::EnrollmentIntent> intent;
  if (auto saved = change_and_save(sync, [&](wdp::DiscoveryJournal& j) -> wdp::PersistenceStatus {
        auto made = j.ensure_enrollment_intent(sync.account, operation, incarnation);
        if (!made) return std::unexpected(made.error());
        intent = *made;
        return {};
      });
      !saved) {
    // The refusal of the intent itself is a storage failure like the save's.
    return std::unexpected(saved.error());
  }
  if (auto current = still_current(sync); !current) return current;
  const workspace_discovery_client::EnrollmentRequest request{intent->operation_id, journal(sync).installation_id,
                                                              intent->host_incarnation, sync.config.computer_name};
  auto enrolled = with_token(
      sync,
      [&](std::string_view token) { return sync.config.service->enroll(token, *sync.state.device_key_material, request); },
      plain_mapping(sync));
  if (!enrolled) return std::unexpected(enrolled.error());
  if (auto current = still_current(sync); !current) return current;
  return change_and_save(sync, [&](wdp::DiscoveryJournal& j) {
    return j.complete_enrollment(sync.account, intent->operation_id, enrolled->device_id, enrolled->device_revision,
                                 enrolled->availability_enabled, enrolled->policy_revision);
  });
}

base::Expected<std::uint64_t, WorkerFailure> synchronize_availability_policy(SyncContext& sync, bool requested) {
  const std::string operation = wdp::random_identifier("availability");
  {
    wdp::DiscoveryJournal before = journal(sync);
    auto queued = journal(sync).ensure_availability_policy_intent(sync.account, requested, operation);
    if (!queued) {
      journal(sync) = std::move(before);
      return journal_failure(queued.error());
    }
    if (*queued) {
      const std::uint64_t expected = before.revision;
      if (auto saved = save_journal_or_restore(sync.state, sync.journal_path, expected, std::move(before)); !saved)
        return std::unexpected(saved.error());
    }
  }
  for (;;) {
    const auto next = journal(sync).next_availability_policy_operation(sync.account);
    if (!next) break;
    const wdp::EnrollmentIntent* enrollment = journal(sync).enrollment(sync.account);
    if (!enrollment || !enrollment->registration_id) return failed(Kind::InvalidResponse, cache_of(sync));
    const std::string device = *enrollment->registration_id;
    if (auto current = still_current(sync); !current) return std::unexpected(current.error());
    const workspace_discovery_client::AvailabilityChangeRequest request{device, next->operation_id,
                                                                        next->expected_policy_revision, next->enabled};
    auto changed = with_token(
        sync,
        [&](std::string_view token) {
          return sync.config.service->set_availability(token, *sync.state.device_key_material, request);
        },
        plain_mapping(sync));
    if (!changed) return std::unexpected(changed.error());
    if (auto current = still_current(sync); !current) return std::unexpected(current.error());
    if (changed->policy_revision == 0 || changed->enabled != next->enabled)
      return failed(Kind::InvalidResponse, cache_of(sync));
    auto saved = change_and_save(sync, [&](wdp::DiscoveryJournal& j) -> wdp::PersistenceStatus {
      if (auto done = j.complete_availability_policy(sync.account, next->operation_id, changed->enabled,
                                                     changed->policy_revision);
          !done)
        return done;
      if (!changed->enabled) {
        auto withdrawn = j.confirm_policy_disabled_workspaces(sync.account);
        if (!withdrawn) return std::unexpected(withdrawn.error());
      }
      return {};
    });
    if (!saved) return std::unexpected(saved.error());
  }
  const wdp::EnrollmentIntent* enrollment = journal(sync).enrollment(sync.account);
  if (!enrollment || enrollment->availability_enabled != requested || !enrollment->policy_revision)
    return failed(Kind::InvalidResponse, cache_of(sync));
  return *enrollment->policy_revision;
}

base::Expected<void, WorkerFailure> reconcile_worker(SyncContext& sync, std::uint64_t policy_revision,
                                                     const std::vector<LocalHostedWorkspace>& local_workspaces) {
  std::vector<wdp::LocalWorkspace> local;
  local.reserve(local_workspaces.size());
  for (const LocalHostedWorkspace& w : local_workspaces) local.push_back({w.key.value, w.display_name});
  {
    wdp::DiscoveryJournal before = journal(sync);
    auto changed = journal(sync).reconcile_membership(sync.account, local);
    if (!changed) {
      journal(sync) = std::move(before);
      return journal_failure(changed.error());
    }
    if (*changed) {
      const std::uint64_t expected = before.revision;
      if (auto saved = save_journal_or_restore(sync.state, sync.journal_path, expected, std::move(before)); !saved)
        return saved;
    }
  }
  const wdp::EnrollmentIntent* enrollment = journal(sync).enrollment(sync.account);
  if (!enrollment || !enrollment->registration_id || !enrollment->registration_revision)
    return failed(Kind::InvalidResponse, cache_of(sync));
  const std::string host_device = *enrollment->registration_id;
  std::vector<std::uint64_t> identifiers;
  for (const auto& [id, intent] : journal(sync).workspace_intents(sync.account)) identifiers.push_back(id);
  for (const std::uint64_t id : identifiers) {
    for (;;) {
      auto operation = journal(sync).next_workspace_operation(sync.account, id);
      if (!operation) break;
      if (auto current = still_current(sync); !current) return current;
      workspace_discovery_client::ReconcileRequest request{operation->operation_id,
                                                           host_device,
                                                           journal(sync).installation_id,
                                                           id,
                                                           operation->display_name,
                                                           operation->desired_state,
                                                           policy_revision,
                                                           operation->remote_workspace_id,
                                                           operation->registration_revision};
      if (operation->desired_state == wdp::WorkspaceDesiredState::Present && operation->local_revision >= 2 &&
          !operation->remote_workspace_id && !operation->registration_state_checked) {
        auto found = with_token(
            sync,
            [&](std::string_view token) {
              return sync.config.service->recover_withdrawn_registration(token, *sync.state.device_key_material,
                                                                         request);
            },
            plain_mapping(sync));
        if (!found) return std::unexpected(found.error());
        if (auto current = still_current(sync); !current) return current;
        std::optional<std::pair<std::string, std::uint64_t>> registration;
        if (*found) registration.emplace((*found)->id, (*found)->revision);
        if (auto saved = change_and_save(sync, [&](wdp::DiscoveryJournal& j) {
              return j.recover_workspace_registration(sync.account, id, operation->operation_id, registration);
            });
            !saved)
          return saved;
        if (registration) {
          request.remote_workspace_id = registration->first;
          request.expected_revision = registration->second;
        }
      }
      if (auto current = still_current(sync); !current) return current;
      auto confirmed = with_token(
          sync,
          [&](std::string_view token) {
            return sync.config.service->reconcile_workspace(token, *sync.state.device_key_material, request);
          },
          plain_mapping(sync));
      if (!confirmed) return std::unexpected(confirmed.error());
      if (auto current = still_current(sync); !current) return current;
      if (auto saved = change_and_save(sync, [&](wdp::DiscoveryJournal& j) {
            return j.complete_workspace(sync.account, id, operation->operation_id, confirmed->id, confirmed->revision);
          });
          !saved)
        return saved;
    }
  }
  return {};
}

base::Expected<std::pair<bool, std::uint64_t>, WorkerFailure> ensure_presence_started(SyncContext& sync) {
  WorkerState& state = sync.state;
  const wdp::EnrollmentIntent* enrollment = journal(sync).enrollment(sync.account);
  if (!enrollment || !enrollment->registration_id || !enrollment->registration_revision)
    return failed(Kind::InvalidResponse, cache_of(sync));
  const std::string device = *enrollment->registration_id;
  const std::uint64_t device_revision = *enrollment->registration_revision;
  if (!state.presence_connection) state.presence_connection = wdp::random_identifier("connection");
  const std::string incarnation = state.host_incarnation.value_or("");
  const std::string connection = *state.presence_connection;
  std::optional<wdp::PresenceIntent> intent;
  {
    wdp::DiscoveryJournal before = journal(sync);
    const wdp::PresenceIntent* held = before.presence(sync.account);
    const std::optional<wdp::PresenceIntent> previous = held ? std::optional(*held) : std::nullopt;
    auto ensured = journal(sync).ensure_presence_intent(sync.account, incarnation, connection, device_revision);
    if (!ensured) {
      journal(sync) = std::move(before);
      return journal_failure(ensured.error());
    }
    intent = *ensured;
    const bool same = previous && previous->host_incarnation == intent->host_incarnation &&
                      previous->connection_id == intent->connection_id &&
                      previous->device_revision == intent->device_revision && previous->started == intent->started;
    if (!same) {
      const std::uint64_t expected = before.revision;
      if (auto saved = save_journal_or_restore(state, sync.journal_path, expected, std::move(before)); !saved)
        return std::unexpected(saved.error());
    }
  }
  if (intent->started) {
    state.stage = "presence_heartbeat";
    auto interval = presence_heartbeat_worker(sync);
    if (!interval) return std::unexpected(interval.error());
    return std::pair{true, *interval};
  }
  if (auto current = still_current(sync); !current) return std::unexpected(current.error());
  const workspace_discovery_client::PresenceMutation mutation{device, incarnation, connection};
  auto ran = sync.authority.with_fresh_bearer(bearer_refresh_window, [&](std::string_view token) {
    return sync.config.service->presence_start(token, *state.device_key_material, mutation);
  });
  if (!ran) {
    state.detail = authority_detail(ran.error());
    return std::unexpected(map_authority_error(ran.error(), cache_of(sync)));
  }
  if (!*ran) {
    state.detail = service_detail(ran->error());
    return std::unexpected(presence_mapping(sync)(ran->error()));
  }
  const std::uint64_t interval = **ran;
  if (auto current = still_current(sync); !current) return std::unexpected(current.error());
  if (interval == 0) return failed(Kind::InvalidResponse, cache_of(sync));
  if (auto saved = change_and_save(
          sync, [&](wdp::DiscoveryJournal& j) { return j.confirm_presence_started(sync.account, incarnation, connection); });
      !saved)
    return std::unexpected(saved.error());
  return std::pair{true, interval};
}

base::Expected<std::uint64_t, WorkerFailure> presence_heartbeat_worker(SyncContext& sync) {
  WorkerState& state = sync.state;
  const wdp::EnrollmentIntent* enrollment = journal(sync).enrollment(sync.account);
  const wdp::PresenceIntent* held = journal(sync).presence(sync.account);
  if (!enrollment || !enrollment->registration_id || !held || !held->started)
    return failed(Kind::InvalidResponse, cache_of(sync));
  const wdp::PresenceIntent intent = *held;
  const workspace_discovery_client::PresenceMutation mutation{*enrollment->registration_id, intent.host_incarnation,
                                                              intent.connection_id};
  if (auto current = still_current(sync); !current) return std::unexpected(current.error());
  auto ran = sync.authority.with_fresh_bearer(bearer_refresh_window, [&](std::string_view token) {
    return sync.config.service->presence_heartbeat(token, *state.device_key_material, mutation);
  });
  if (!ran) return std::unexpected(map_authority_error(ran.error(), cache_of(sync)));
  bool reconnected = false;
  if (!*ran && ran->error() == DiscoveryServiceError::Conflict) {
    if (auto current = still_current(sync); !current) return std::unexpected(current.error());
    ran = sync.authority.with_fresh_bearer(bearer_refresh_window, [&](std::string_view token) {
      return sync.config.service->presence_reconnect(token, *state.device_key_material, mutation);
    });
    if (!ran) return std::unexpected(map_authority_error(ran.error(), cache_of(sync)));
    reconnected = true;
  }
  if (!*ran) return std::unexpected(presence_mapping(sync)(ran->error()));
  const std::uint64_t interval = **ran;
  if (auto current = still_current(sync); !current) return std::unexpected(current.error());
  if (interval == 0) return failed(Kind::InvalidResponse, cache_of(sync));
  if (!reconnected) return interval;
  const std::string connection = remote_transport::reconnected_presence_id(intent.connection_id);
  if (auto saved = change_and_save(sync, [&](wdp::DiscoveryJournal& j) -> wdp::PersistenceStatus {
        auto ensured = j.ensure_presence_intent(sync.account, intent.host_incarnation, connection, intent.device_revision);
        if (!ensured) return std::unexpected(ensured.error());
        return j.confirm_presence_started(sync.account, intent.host_incarnation, connection);
      });
      !saved)
    return std::unexpected(saved.error());
  state.presence_connection = connection;
  return interval;
}

base::Expected<DirectoryCache, WorkerFailure> load_directory(SyncContext& sync) {
  const wdp::EnrollmentIntent* enrollment = journal(sync).enrollment(sync.account);
  if (!enrollment || !enrollment->registration_id) return failed(Kind::InvalidResponse, cache_of(sync));
  const std::string device = *enrollment->registration_id;
  if (auto current = still_current(sync); !current) return std::unexpected(current.error());
  auto directory = with_token(
      sync, [&](std::string_view token) { return sync.config.service->directory(token, device); }, plain_mapping(sync));
  if (!directory) return std::unexpected(directory.error());
  if (auto current = still_current(sync); !current) return std::unexpected(current.error());
  if (directory->devices.size() > wdp::max_cached_devices) return failed(Kind::InvalidResponse, cache_of(sync));
  DirectoryCache cache;
  cache.confirmed_at_epoch_seconds = directory->confirmed_at_epoch_seconds;
  for (const auto& device_row : directory->devices) {
    if (device_row.workspaces.size() > wdp::max_cached_workspaces) return failed(Kind::InvalidResponse, cache_of(sync));
    wdp::CachedDevice cached{device_row.id, device_row.display_name, device_row.this_computer, device_row.presence, {}};
    for (const auto& w : device_row.workspaces) cached.workspaces.push_back({w.id, w.display_name, w.presence});
    cache.devices.push_back(std::move(cached));
  }
  if (auto saved = change_and_save(sync, [&](wdp::DiscoveryJournal& j) { return j.replace_directory_cache(sync.account, cache); });
      !saved) {
    // The failure shows the cache that is still in the journal.
    WorkerFailure failure = saved.error();
    if (failure.kind == Kind::InvalidResponse) failure.cache = cache_of(sync);
    return std::unexpected(std::move(failure));
  }
  return cache;
}

}  // namespace workspace_discovery
