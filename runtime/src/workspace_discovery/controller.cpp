/*
 * Keeps the visible discovery state and drives a background worker over two bounded channels.
 * Account changes, workspace changes, panel actions and due heartbeats set flags for what is
 * wanted; schedule_with_override folds them into one synchronization command, with one outstanding
 * per generation. poll takes the answers, handle writes them into the projection, and whatever is
 * still wanted is then sent. The generation number ties an answer to the state that asked for it,
 * so code that moves it must also reset the flags that belong to the old state.
 */
#include "workspace_discovery/controller.hpp"

#include <set>

#include "base/worker.hpp"

namespace workspace_discovery {

namespace wdp = workspace_discovery_persistence;

std::string_view phase_name(DiscoveryPhase phase) {
  switch (phase) {
    case DiscoveryPhase::NotConfigured: return "NotConfigured";
    case DiscoveryPhase::SignedOut: return "SignedOut";
    case DiscoveryPhase::Preparing: return "Preparing";
    case DiscoveryPhase::Loading: return "Loading";
    case DiscoveryPhase::Ready: return "Ready";
    case DiscoveryPhase::Stale: return "Stale";
    case DiscoveryPhase::Revoked: return "Revoked";
    case DiscoveryPhase::Error: return "Error";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn about an enumerator without a name.
  return "Error";
}

std::string_view presence_name(DiscoveryPresence presence) {
  switch (presence) {
    case DiscoveryPresence::Online: return "Online";
    case DiscoveryPresence::Offline: return "Offline";
    case DiscoveryPresence::LastKnown: return "LastKnown";
    case DiscoveryPresence::Revoked: return "Revoked";
  }
  return "Offline";
}

namespace {

DiscoveryPresence shown(wdp::CachedPresence presence, bool last_known) {
  // Revocation is tested first so that old data cannot hide it: a revoked device from a stale
  // cache still reads Revoked, while an online one reads LastKnown.
  if (presence == wdp::CachedPresence::Revoked) return DiscoveryPresence::Revoked;
  if (last_known) return DiscoveryPresence::LastKnown;
  return presence == wdp::CachedPresence::Online ? DiscoveryPresence::Online : DiscoveryPresence::Offline;
}

std::uint64_t unix_seconds(const base::Clock& clock) { return clock.now_ms() / 1000; }

// An empty list is valid and 128 entries still pass. Key 0 and a key seen before are refused;
// insert reports the repeat through its second member.
bool valid_local_list(const std::vector<LocalHostedWorkspace>& list) {
  if (list.size() > max_local_workspaces) return false;
  std::set<std::uint64_t> keys;
  for (const LocalHostedWorkspace& w : list) {
    if (w.key.value == 0 || !keys.insert(w.key.value).second) return false;
    if (!wdp::is_display_name(w.display_name)) return false;
  }
  return true;
}

}  // namespace

std::vector<DiscoveryDevice> devices_of(const DirectoryCache& cache, bool last_known) {
  std::vector<DiscoveryDevice> devices;
  devices.reserve(cache.devices.size());
  for (const wdp::CachedDevice& device : cache.devices) {
    // The values follow the declaration order of DiscoveryDevice, with an empty workspace list in
    // third place; reordering that struct's fields means changing this line too.
    DiscoveryDevice shown_device{device.row_key, device.display_name, {}, device.is_this_computer,
                                 shown(device.presence, last_known)};
    shown_device.workspaces.reserve(device.workspaces.size());
    for (const wdp::CachedWorkspace& w : device.workspaces)
      shown_device.workspaces.push_back({w.row_key, w.display_name, shown(w.presence, last_known)});
    devices.push_back(std::move(shown_device));
  }
  return devices;
}

WorkspaceDiscoveryController::WorkspaceDiscoveryController(std::optional<WorkspaceDiscoveryConfig> config,
                                                           std::filesystem::path journal_path, WorkerSeams seams)
    : shared_generation_(std::make_shared<std::atomic<std::uint64_t>>(1)) {
  // The clock and the computer name are copied out here because seams and config are moved into
  // the worker below.
  clock_ = seams.clock ? seams.clock : base::shared_system_clock();
  projection_.computer_name = config ? config->computer_name : std::string();
  // The channels are made before the configuration is looked at, so both members hold real channel
  // ends even when no worker starts.
  auto [command_sender, command_receiver] = base::bounded<WorkerCommand>(channel_capacity);
  auto [event_sender, event_receiver] = base::bounded<WorkerEvent>(channel_capacity);
  commands_ = std::move(command_sender);
  events_ = std::move(event_receiver);
  if (!config) {
    projection_.phase = DiscoveryPhase::NotConfigured;
    projection_.issue = issue_not_configured;
    return;
  }
  auto started = base::start_worker("workspace-discovery", run_worker, std::move(config), std::move(journal_path),
                                    shared_generation_, std::move(command_receiver), std::move(event_sender),
                                    std::move(seams));
  if (!started) {
    projection_.phase = DiscoveryPhase::Error;
    projection_.issue = issue_worker_gone;
    return;
  }
  // Set only once the worker has started; scheduling and panel actions are refused while it is
  // false.
  running_ = true;
  projection_.phase = DiscoveryPhase::SignedOut;
  projection_.issue = issue_signed_out;
}

std::unique_ptr<WorkspaceDiscoveryController> WorkspaceDiscoveryController::new_always_available(
    std::optional<WorkspaceDiscoveryConfig> config, std::filesystem::path journal_path, WorkerSeams seams) {
  auto controller = std::make_unique<WorkspaceDiscoveryController>(std::move(config), std::move(journal_path),
                                                                   std::move(seams));
  // Setting the flag after construction is early enough, since it is first read when an account is
  // observed or an action arrives.
  controller->always_available_ = true;
  return controller;
}

WorkspaceDiscoveryController::~WorkspaceDiscoveryController() {
  // The generation moves first, so the worker can notice the change even if the channel is full
  // and the command below is not accepted. The send result is ignored because a destructor on the
  // user-interface thread must not wait.
  shared_generation_->fetch_add(1);
  base::ignore(commands_.try_send(ShutdownCommand{}));
}

// Stops at the largest value instead of wrapping to 0, and publishes the same number to the
// worker. Pending flags are left to the caller.
void WorkspaceDiscoveryController::bump_generation() {
  if (projection_.generation != UINT64_MAX) ++projection_.generation;
  shared_generation_->store(projection_.generation);
}

// Leaves the device list, the directory time and the generation alone; observe_account resets
// those itself when the account changes.
void WorkspaceDiscoveryController::show_signed_out() {
  authority_.reset();
  projection_.can_toggle_availability = false;
  projection_.can_refresh = false;
  projection_.can_retry = false;
  projection_.busy = false;
  projection_.phase = running_ ? DiscoveryPhase::SignedOut : DiscoveryPhase::NotConfigured;
  projection_.issue = running_ ? issue_signed_out : issue_not_configured;
}

void WorkspaceDiscoveryController::observe_account(const std::optional<ProductDiscoveryAuthority>& given) {
  std::optional<ProductDiscoveryAuthority> authority;
  // An authority that is no longer current counts as no account at all.
  if (given && given->is_current()) authority = given;
  // The same account only swaps in the newer authority for later commands. This is the usual
  // frame, so it must not move the generation or start a synchronization.
  if (authority && observed_account_ == authority->account_binding()) {
    authority_ = std::move(authority);
    return;
  }
  if (!authority && !observed_account_) {
    // Not configured or not started stays as it was built.
    if (running_ || projection_.phase == DiscoveryPhase::NotConfigured) show_signed_out();
    else authority_.reset();
    return;
  }
  // Moving the generation makes any answer for the previous account stale, which is why in_flight_
  // can be cleared below while that command may still be running.
  bump_generation();
  authority_ = authority;
  observed_account_ = authority ? std::optional(authority->account_binding()) : std::nullopt;
  availability_override_.reset();
  in_flight_ = false;
  wanted_ = false;
  refresh_directory_ = false;
  heartbeat_only_ = false;
  heartbeat_due_.reset();
  // Cleared before anything else is shown, so one account's devices do not appear under the next.
  projection_.availability_enabled = false;
  projection_.directory_time.reset();
  projection_.devices.clear();
  if (!authority) {
    if (running_ || projection_.phase == DiscoveryPhase::NotConfigured) show_signed_out();
    return;
  }
  if (!running_) return;
  // The first command for the account switches availability on and asks for the directory; the
  // projection shows it as enabled before the worker has answered.
  if (always_available_) {
    availability_override_ = true;
    projection_.availability_enabled = true;
    refresh_directory_ = true;
  }
  projection_.phase = DiscoveryPhase::Preparing;
  projection_.issue = issue_none;
  projection_.busy = true;
  projection_.can_toggle_availability = false;
  projection_.can_refresh = false;
  projection_.can_retry = false;
  wanted_ = true;
  schedule_with_override(std::nullopt);
}

// Sends one synchronization if one is wanted and possible, and otherwise leaves the request in the
// flags for a later call. An override passed in is stored first, so it survives a call that cannot
// send yet.
void WorkspaceDiscoveryController::schedule_with_override(std::optional<bool> override_value) {
  if (override_value) {
    availability_override_ = override_value;
    heartbeat_only_ = false;
  }
  // While a command is out, new wishes only gather in the flags: three workspace changes during
  // one request become a single follow-up with the latest list.
  if (in_flight_ || !wanted_ || !running_ || !authority_) return;
  // A heartbeat stays a bare heartbeat only if nothing larger is pending; an override or a
  // directory request turns it into a full synchronization.
  const bool heartbeat_only = heartbeat_only_ && !availability_override_ && !refresh_directory_;
  auto sent = commands_.try_send(SynchronizeCommand{local_workspaces_, *authority_, projection_.generation,
                                                    refresh_directory_, heartbeat_only, availability_override_});
  if (sent) {
    // The flags are spent only after the channel took the command. A due heartbeat also gives up
    // its deadline, so poll does not ask again before an answer sets a new one.
    availability_override_.reset();
    in_flight_ = true;
    wanted_ = false;
    refresh_directory_ = false;
    heartbeat_only_ = false;
    if (heartbeat_only) heartbeat_due_.reset();
    projection_.busy = true;
    // Preparing is kept for the first command after a change of account or availability; later
    // ones show Loading.
    if (projection_.phase != DiscoveryPhase::Preparing) projection_.phase = DiscoveryPhase::Loading;
    return;
  }
  // A full channel leaves the flags set, and the next poll tries again. Any other failure is shown
  // as a lost worker.
  if (sent.error() == base::TrySendError::Full) return;
  projection_.can_retry = true;
  projection_.busy = false;
  projection_.phase = DiscoveryPhase::Error;
  projection_.issue = issue_worker_gone;
}

bool WorkspaceDiscoveryController::apply_action(const DiscoveryAction& action) {
  // An action from a panel drawn at generation 3 is refused once the generation is 4. True means
  // the action was accepted, not that its command has been sent.
  if (action.generation != projection_.generation || !running_) return false;
  switch (action.kind) {
    case DiscoveryAction::Kind::SetAvailability: {
      if (always_available_ || !authority_ || !projection_.can_toggle_availability) return false;
      // Answers to the earlier setting become stale here, so the new command need not wait for
      // them.
      bump_generation();
      projection_.availability_enabled = action.availability;
      projection_.can_toggle_availability = action.availability;
      refresh_directory_ = action.availability;
      projection_.issue = issue_none;
      projection_.can_refresh = false;
      projection_.can_retry = false;
      projection_.busy = true;
      projection_.phase = DiscoveryPhase::Preparing;
      in_flight_ = false;
      wanted_ = true;
      schedule_with_override(action.availability);
      return true;
    }
    case DiscoveryAction::Kind::Refresh:
      if (!projection_.can_refresh || !authority_) return false;
      heartbeat_only_ = false;
      wanted_ = true;
      // No generation change here: an answer already on its way is still wanted, and the refresh
      // follows it.
      refresh_directory_ = true;
      schedule_with_override(std::nullopt);
      return true;
    case DiscoveryAction::Kind::Retry:
      if (!projection_.can_retry || !authority_) return false;
      wanted_ = true;
      heartbeat_only_ = false;
      // The directory is requested only while availability is on. An override handed back by a
      // failed command is still stored and goes out with this retry.
      refresh_directory_ = projection_.availability_enabled;
      schedule_with_override(std::nullopt);
      return true;
  }
  return false;
}

void WorkspaceDiscoveryController::replace_local_workspaces(const std::vector<LocalHostedWorkspace>& workspaces) {
  // A refused list is not stored, so commands keep carrying the last valid one.
  if (!valid_local_list(workspaces)) {
    projection_.phase = DiscoveryPhase::Error;
    projection_.issue = issue_invalid;
    if (authority_) projection_.can_retry = true;
    return;
  }
  // Called with an unchanged list on most frames, this ends here; without the comparison each
  // frame would request a synchronization.
  if (workspaces == local_workspaces_) return;
  local_workspaces_ = workspaces;
  // The list is kept while signed out and travels with the first command after sign-in.
  if (!authority_) return;
  heartbeat_only_ = false;
  wanted_ = true;
  schedule_with_override(std::nullopt);
}

void WorkspaceDiscoveryController::handle(WorkerEvent event) {
  // Tested before the generation, so such an event is not counted as dropped; the answer to the
  // outstanding command is still to come.
  if (event.kind == WorkerEvent::Kind::Scheduled && in_flight_) return;
  if (event.generation != projection_.generation) {
    // in_flight_ stays untouched, because a command of the current generation may still be out.
    ++dropped_answers_;
    return;
  }
  in_flight_ = false;
  if (!event.result) {
    WorkerFailure& failure = event.result.error();
    // The failure's number doubles as the issue code and sorts the cases below: 0 and 1 mean
    // signed out, 2 and 3 an error, 7 revoked, and the rest Stale or Error. Renumbering
    // WorkerFailureKind would change all of them.
    const auto m = static_cast<std::uint8_t>(failure.kind);
    heartbeat_due_.reset();
    // The switch that did not take effect is stored again, so the next command repeats it.
    if (event.availability_override) availability_override_ = event.availability_override;
    const bool carries_cache = m == 4 || m == 5 || m == 6 || m == 8 || m == 9 || m == 10 || m == 11;
    // With number 5 and a cache, its devices appear as last known and the phase is Stale; with 5
    // and no cache, the list stays as it was and the phase is Error.
    const bool shows_cache = carries_cache && failure.cache.has_value();
    if (shows_cache) {
      projection_.devices = devices_of(*failure.cache, true);
      projection_.directory_time = failure.cache->confirmed_at_epoch_seconds;
    }
    if (failure.kind == WorkerFailureKind::DeviceRevoked) {
      // Further answers under the old generation are dropped, and the pending wishes are discarded
      // so that poll does not synchronize again by itself.
      bump_generation();
      wanted_ = false;
      heartbeat_only_ = false;
      availability_override_.reset();
    }
    if (m <= 1) {
      projection_.devices.clear();
      projection_.directory_time.reset();
    }
    projection_.busy = false;
    projection_.can_toggle_availability = authority_.has_value() && !always_available_;
    projection_.can_refresh = false;
    projection_.can_retry = m >= 2 && m != 7;
    if (m <= 1) projection_.phase = DiscoveryPhase::SignedOut;
    else if (m <= 3) projection_.phase = DiscoveryPhase::Error;
    else if (m == 7) projection_.phase = DiscoveryPhase::Revoked;
    else projection_.phase = shows_cache ? DiscoveryPhase::Stale : DiscoveryPhase::Error;
    // Code 0 is reserved for a missing configuration, so failure 0 is reported as signed out, code
    // 1.
    projection_.issue = m == 0 ? issue_signed_out : m;
  } else {
    WorkerOutput& output = *event.result;
    projection_.availability_enabled = output.availability_enabled;
    if (output.directory) {
      projection_.devices = devices_of(*output.directory, false);
      projection_.directory_time = output.directory->confirmed_at_epoch_seconds;
    } else {
      projection_.devices.clear();
      projection_.directory_time.reset();
    }
    if (output.availability_enabled) {
      projection_.can_refresh = true;
      if (output.presence_started) {
        const std::uint64_t now = unix_seconds(*clock_);
        // With the clock at 1000 seconds and an interval of 30, the next heartbeat is due at 1030.
        // A sum that wraps comes out smaller than now and is replaced by the largest value.
        heartbeat_due_ = now + output.heartbeat_interval < now ? UINT64_MAX : now + output.heartbeat_interval;
      }
    } else {
      heartbeat_due_.reset();
      projection_.can_refresh = false;
    }
    projection_.can_toggle_availability = !always_available_;
    projection_.can_retry = false;
    projection_.busy = false;
    projection_.phase = DiscoveryPhase::Ready;
    projection_.issue = issue_none;
  }
}

void WorkspaceDiscoveryController::poll() {
  for (std::size_t taken = 0; taken < max_events_per_poll; ++taken) {
    auto event = events_.try_recv();
    if (!event) break;
    handle(std::move(*event));
    // An answer frees the single slot, so the next wanted command can leave before the remaining
    // events are read.
    if (wanted_) schedule_with_override(std::nullopt);
  }
  // Checked after the events, since an answer taken above may have moved or removed the deadline.
  // The comparison includes the exact second.
  if (authority_ && projection_.availability_enabled && heartbeat_due_ && *heartbeat_due_ <= unix_seconds(*clock_)) {
    heartbeat_only_ = true;
    wanted_ = true;
  }
  schedule_with_override(std::nullopt);
}

std::optional<base::Receiver<std::optional<WorkspaceDeviceAuthority>>>
WorkspaceDiscoveryController::request_transport_identity() {
  // Checked again here because an authority can lapse after observe_account stored it.
  if (!authority_ || !authority_->is_current()) return std::nullopt;
  auto [reply, receiver] = base::oneshot<std::optional<WorkspaceDeviceAuthority>>();
  // This request goes around the synchronization flags, so it can be sent while one is in flight.
  // It is not kept for later: if the channel refuses it, the caller has to ask again.
  if (!commands_.try_send(TransportIdentityCommand{*authority_, std::move(reply)})) return std::nullopt;
  return std::move(receiver);
}

}  // namespace workspace_discovery
