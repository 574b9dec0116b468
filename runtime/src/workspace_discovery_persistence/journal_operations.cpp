// The only changes made to a discovery journal in memory. Each keeps one intent consistent: a
// desired change is first recorded with a fresh operation identifier, then sent; a confirmation is
// recorded only while it names the operation that is still current, and anything else is a
// Conflict that leaves the intent as it was.

#include <set>

#include "workspace_discovery_persistence/journal.hpp"

namespace workspace_discovery_persistence {

namespace {

// Conflict answers a request that does not fit the journal's present state: another operation is
// current, something must be confirmed first, or a queue is full. Invalid answers a malformed
// value, a used-up account, workspace or revision limit, or a random identifier that could not be
// made.
const auto conflict = [] { return persistence_failure(PersistenceError::Conflict); };
const auto invalid = [] { return persistence_failure(PersistenceError::Invalid); };

// Looks up without creating, unlike ensure_account, so a caller that refuses on null has added no
// empty account to the journal.
AccountJournal* find(std::map<std::string, AccountJournal>& accounts, const AccountBinding& binding) {
  auto found = accounts.find(account_key(binding));
  return found == accounts.end() ? nullptr : &found->second;
}

// Moves the intent to a new operation: the current state waits in the queue unless the service
// already confirmed it. The queue's room is checked by the caller before anything changes.
PersistenceStatus begin_operation(WorkspaceIntent& intent, WorkspaceDesiredState state, std::string display_name) {
  // Every refusal in this function comes before the first assignment, so a failed call leaves the
  // intent untouched. At the maximum the increment below would wrap to 0 and break the rule that a
  // later state has a higher revision.
  if (intent.local_revision == UINT64_MAX) return invalid();
  std::string operation = random_identifier("workspace");
  if (operation.empty()) return invalid();
  // Example: revision 1 is confirmed and the workspace is renamed, so nothing is queued and
  // revision 2 becomes current. A second rename before revision 2 is confirmed queues revision 2
  // and makes revision 3 current.
  if (!intent.confirmed()) {
    if (intent.pending_operations.size() >= max_pending_operations) return conflict();
    intent.pending_operations.push_back(operation_from_intent(intent));
  }
  intent.operation_id = std::move(operation);
  intent.desired_state = state;
  // The remote identifier and registration revision carry over to the new operation, but the
  // result of a registration lookup belongs to one operation only, so the flag starts again at
  // false.
  intent.registration_state_checked = false;
  intent.display_name = std::move(display_name);
  // The increment is also what makes the intent unconfirmed, because confirmed() compares this
  // revision with the last confirmed one.
  ++intent.local_revision;
  return {};
}

// A confirmed intent is never full, since begin_operation would queue nothing for it. An
// unconfirmed one with 8 waiting operations is full, because its current state would have to
// become the ninth.
bool queue_full(const WorkspaceIntent& intent) {
  return !intent.confirmed() && intent.pending_operations.size() >= max_pending_operations;
}

}  // namespace

// Takes a snapshot of the current state, used both to queue it and to hand it out for sending. The
// values are positional, so their order must follow the field order of WorkspaceOperationIntent.
WorkspaceOperationIntent operation_from_intent(const WorkspaceIntent& intent) {
  return WorkspaceOperationIntent{intent.operation_id,       intent.display_name,
                                  intent.desired_state,      intent.local_revision,
                                  intent.remote_workspace_id, intent.registration_revision,
                                  intent.registration_state_checked};
}

// The pointer leads into the map itself: it sees later changes and stays valid while other
// accounts are added, but not after this entry is removed.
const AccountJournal* DiscoveryJournal::account(const AccountBinding& binding) const {
  auto found = accounts.find(account_key(binding));
  return found == accounts.end() ? nullptr : &found->second;
}

// Returns the existing account or adds an empty one. The limit of 16 stops only new accounts; one
// already recorded is still found when the journal is full.
PersistenceResult<AccountJournal*> DiscoveryJournal::ensure_account(const AccountBinding& binding) {
  if (auto* existing = find(accounts, binding)) return existing;
  if (accounts.size() >= max_accounts) return invalid();
  return &accounts[account_key(binding)];
}

// --- enrolment ---

const EnrollmentIntent* DiscoveryJournal::enrollment(const AccountBinding& binding) const {
  const auto* found = account(binding);
  return found && found->enrollment ? &*found->enrollment : nullptr;
}

PersistenceResult<EnrollmentIntent> DiscoveryJournal::ensure_enrollment_intent(const AccountBinding& binding,
                                                                               std::string_view operation_id,
                                                                               std::string_view host_incarnation) {
  if (!is_identifier(operation_id) || !is_identifier(host_incarnation)) return invalid();
  auto acc = ensure_account(binding);
  if (!acc) return std::unexpected(acc.error());
  auto& enrollment = (*acc)->enrollment;
  // The first recorded intent wins. If "a" is stored and the caller offers "b", the returned copy
  // still names "a", so the caller must send the returned identifiers and not its own for a retry
  // to be the same request.
  if (!enrollment) enrollment = EnrollmentIntent{std::string(operation_id), std::string(host_incarnation)};
  return *enrollment;
}

PersistenceStatus DiscoveryJournal::complete_enrollment(const AccountBinding& binding, std::string_view operation_id,
                                                        std::string_view registration_id,
                                                        std::uint64_t registration_revision,
                                                        bool availability_enabled, std::uint64_t policy_revision) {
  // Revisions from the service start above 0 here, so a zero is refused before the account is
  // looked up.
  if (!is_identifier(registration_id) || registration_revision == 0 || policy_revision == 0) return invalid();
  auto acc = ensure_account(binding);
  if (!acc) return std::unexpected(acc.error());
  auto& enrollment = (*acc)->enrollment;
  if (!enrollment || enrollment->operation_id != operation_id) return conflict();
  // The four answer fields are set together, because confirmed() looks only at registration_id and
  // stands for all of them.
  enrollment->registration_id = std::string(registration_id);
  enrollment->registration_revision = registration_revision;
  enrollment->availability_enabled = availability_enabled;
  enrollment->policy_revision = policy_revision;
  return {};
}

// --- presence ---

const PresenceIntent* DiscoveryJournal::presence(const AccountBinding& binding) const {
  const auto* found = account(binding);
  return found && found->presence ? &*found->presence : nullptr;
}

PersistenceResult<PresenceIntent> DiscoveryJournal::ensure_presence_intent(const AccountBinding& binding,
                                                                           std::string_view host_incarnation,
                                                                           std::string_view connection_id,
                                                                           std::uint64_t device_revision) {
  if (!is_identifier(host_incarnation) || !is_identifier(connection_id) || device_revision == 0) return invalid();
  auto acc = ensure_account(binding);
  if (!acc) return std::unexpected(acc.error());
  auto& presence = (*acc)->presence;
  // An identical request keeps the stored intent, including a started flag that is already true. A
  // change in any of the three values replaces it, and the new presence must be confirmed again.
  const bool same = presence && presence->host_incarnation == host_incarnation &&
                    presence->connection_id == connection_id && presence->device_revision == device_revision;
  if (!same) presence = PresenceIntent{std::string(host_incarnation), std::string(connection_id), device_revision, false};
  return *presence;
}

PersistenceStatus DiscoveryJournal::confirm_presence_started(const AccountBinding& binding,
                                                             std::string_view host_incarnation,
                                                             std::string_view connection_id) {
  auto acc = ensure_account(binding);
  if (!acc) return std::unexpected(acc.error());
  auto& presence = (*acc)->presence;
  // A late reply for an earlier connection fails this match, so it cannot mark the newer presence
  // as started.
  if (!presence || presence->host_incarnation != host_incarnation || presence->connection_id != connection_id)
    return conflict();
  presence->started = true;
  return {};
}

// Clearing an account that has no presence succeeds, so the call can be repeated.
PersistenceStatus DiscoveryJournal::clear_presence(const AccountBinding& binding) {
  auto acc = ensure_account(binding);
  if (!acc) return std::unexpected(acc.error());
  (*acc)->presence.reset();
  return {};
}

// --- directory cache ---

const DirectoryCache* DiscoveryJournal::directory_cache(const AccountBinding& binding) const {
  const auto* found = account(binding);
  return found && found->directory_cache ? &*found->directory_cache : nullptr;
}

PersistenceStatus DiscoveryJournal::replace_directory_cache(const AccountBinding& binding, DirectoryCache cache) {
  // The check runs before the old cache is touched, so a rejected directory leaves the last good
  // one in place.
  if (auto valid = validate_directory_cache(cache.devices); !valid) return valid;
  auto acc = ensure_account(binding);
  if (!acc) return std::unexpected(acc.error());
  (*acc)->directory_cache = std::move(cache);
  return {};
}

PersistenceStatus DiscoveryJournal::clear_directory_cache(const AccountBinding& binding) {
  auto acc = ensure_account(binding);
  if (!acc) return std::unexpected(acc.error());
  (*acc)->directory_cache.reset();
  return {};
}

// --- workspaces ---

std::vector<std::pair<std::uint64_t, WorkspaceIntent>> DiscoveryJournal::workspace_intents(
    const AccountBinding& binding) const {
  // The result holds copies in ascending workspace identifier order, so a caller can change the
  // journal while walking through it.
  std::vector<std::pair<std::uint64_t, WorkspaceIntent>> out;
  if (const auto* found = account(binding))
    for (const auto& [id, intent] : found->workspaces) out.emplace_back(id, intent);
  return out;
}

PersistenceResult<bool> DiscoveryJournal::reconcile_membership(const AccountBinding& binding,
                                                               const std::vector<LocalWorkspace>& local) {
  // Works in two passes: everything that can be checked beforehand is checked first, then the
  // intents are changed. Workspaces missing from the list are not erased but turned to Absent, so
  // that the removal can be sent too.
  if (local.size() > max_workspace_intents) return invalid();
  std::set<std::uint64_t> listed;
  // Identifier 0 and a repeated identifier are refused. The set filled here later tells which
  // recorded workspaces are no longer in the list.
  for (const auto& w : local)
    if (w.id == 0 || !listed.insert(w.id).second || !is_display_name(w.display_name)) return invalid();
  auto acc = ensure_account(binding);
  if (!acc) return std::unexpected(acc.error());
  auto& intents = (*acc)->workspaces;
  // Room check before any change, so that a full queue refuses the whole call.
  for (const auto& w : local) {
    auto found = intents.find(w.id);
    if (found == intents.end()) continue;
    // This must name the same cases in which the change loop below calls begin_operation: a
    // workspace that comes back, or one with a new name. If the two drift apart, a full queue is
    // noticed only after other intents have changed.
    const bool needs = found->second.desired_state == WorkspaceDesiredState::Absent ||
                       found->second.display_name != w.display_name;
    if (needs && queue_full(found->second)) return conflict();
  }
  for (const auto& [id, intent] : intents)
    if (intent.desired_state == WorkspaceDesiredState::Present && !listed.contains(id) && queue_full(intent))
      return conflict();
  // The sum counts known workspaces twice, so it only decides whether an exact count is needed.
  // With 100 intents and 60 listed, 50 of them known, the sum of 160 exceeds 128, but 10 are new
  // and 110 fit. Absent intents count as well.
  if (intents.size() + local.size() > max_workspace_intents) {
    std::size_t added = 0;
    for (const auto& w : local) added += !intents.contains(w.id);
    if (intents.size() + added > max_workspace_intents) return invalid();
  }

  bool changed = false;
  for (const auto& w : local) {
    auto found = intents.find(w.id);
    if (found == intents.end()) {
      std::string operation = random_identifier("workspace");
      if (operation.empty()) return invalid();
      // The defaults supply the rest: desired state Present, local revision 1 and no confirmed
      // revision, so the new intent is at once due for sending.
      WorkspaceIntent intent;
      intent.operation_id = std::move(operation);
      intent.display_name = w.display_name;
      intents.emplace(w.id, std::move(intent));
      changed = true;
      continue;
    }
    WorkspaceIntent& intent = found->second;
    if (intent.desired_state == WorkspaceDesiredState::Present && intent.display_name == w.display_name) continue;
    if (auto begun = begin_operation(intent, WorkspaceDesiredState::Present, w.display_name); !begun)
      return std::unexpected(begun.error());
    changed = true;
  }
  // Workspaces added by the loop above are all in the listed set, so this loop passes over them.
  // Those already Absent are skipped too, which keeps a repeated call from starting further
  // operations.
  for (auto& [id, intent] : intents) {
    if (intent.desired_state != WorkspaceDesiredState::Present || listed.contains(id)) continue;
    // The name is passed by value, so begin_operation works on its own copy while it reassigns the
    // same intent's name.
    if (auto begun = begin_operation(intent, WorkspaceDesiredState::Absent, intent.display_name); !begun)
      return std::unexpected(begun.error());
    changed = true;
  }
  return changed;
}

// Operations go out oldest first: the front of the queue, then the current state once the queue is
// empty, then nothing when that is confirmed. The result is a copy and removes nothing; only
// complete_workspace moves on.
std::optional<WorkspaceOperationIntent> DiscoveryJournal::next_workspace_operation(const AccountBinding& binding,
                                                                                   std::uint64_t workspace_id) const {
  const auto* found = account(binding);
  if (!found) return std::nullopt;
  auto intent = found->workspaces.find(workspace_id);
  if (intent == found->workspaces.end()) return std::nullopt;
  if (!intent->second.pending_operations.empty()) return intent->second.pending_operations.front();
  if (!intent->second.confirmed()) return operation_from_intent(intent->second);
  return std::nullopt;
}

PersistenceStatus DiscoveryJournal::complete_workspace(const AccountBinding& binding, std::uint64_t workspace_id,
                                                       std::string_view operation_id,
                                                       std::string_view remote_workspace_id,
                                                       std::uint64_t registration_revision) {
  if (!is_identifier(remote_workspace_id) || registration_revision == 0) return invalid();
  auto acc = ensure_account(binding);
  if (!acc) return std::unexpected(acc.error());
  auto found = (*acc)->workspaces.find(workspace_id);
  if (found == (*acc)->workspaces.end()) return conflict();
  WorkspaceIntent& intent = found->second;
  auto& queue = intent.pending_operations;
  if (!queue.empty()) {
    // Only the operation that next_workspace_operation hands out can be completed, so
    // confirmations are taken strictly in order.
    if (queue.front().operation_id != operation_id) return conflict();
    queue.erase(queue.begin());
    if (!queue.empty()) {
      // The next waiting operation was copied before this answer came, so it receives the
      // identifier and revision now. Those behind it get theirs when they reach the front.
      queue.front().remote_workspace_id = std::string(remote_workspace_id);
      queue.front().registration_revision = registration_revision;
    }
  } else {
    if (intent.operation_id != operation_id) return conflict();
    // Only the current operation confirms the intent. Completing a queued one leaves it
    // unconfirmed: with revision 2 queued and 3 current, confirming 2 empties the queue and 3 is
    // sent next.
    intent.confirmed_local_revision = intent.local_revision;
  }
  // Stored on the intent in both cases, so the current state carries the latest registration when
  // its own turn comes.
  intent.remote_workspace_id = std::string(remote_workspace_id);
  intent.registration_revision = registration_revision;
  return {};
}

// Records the result of looking up whether a registration already exists on the service. An empty
// result is recorded too, as checked with nothing found.
PersistenceStatus DiscoveryJournal::recover_workspace_registration(
    const AccountBinding& binding, std::uint64_t workspace_id, std::string_view operation_id,
    const std::optional<std::pair<std::string, std::uint64_t>>& found_registration) {
  if (found_registration && (!is_identifier(found_registration->first) || found_registration->second == 0))
    return invalid();
  auto next = next_workspace_operation(binding, workspace_id);
  // Accepted only for the operation now due, when it wants the workspace Present, knows no
  // registration and has not been checked. A second answer for the same operation is therefore a
  // Conflict.
  if (!next || next->operation_id != operation_id || next->desired_state != WorkspaceDesiredState::Present ||
      next->registration_revision || next->remote_workspace_id || next->registration_state_checked)
    return conflict();
  auto acc = ensure_account(binding);
  if (!acc) return std::unexpected(acc.error());
  // at() finds the entry, because next was just read from this same account and workspace.
  WorkspaceIntent& intent = (*acc)->workspaces.at(workspace_id);
  // Generic because the target is either a queued operation or the intent itself, two types that
  // share these three field names. It must pick the same one that next_workspace_operation
  // returned.
  auto apply = [&](auto& target) {
    target.remote_workspace_id = found_registration ? std::optional<std::string>(found_registration->first) : std::nullopt;
    target.registration_revision =
        found_registration ? std::optional<std::uint64_t>(found_registration->second) : std::nullopt;
    target.registration_state_checked = true;
  };
  if (!intent.pending_operations.empty()) apply(intent.pending_operations.front());
  else apply(intent);
  return {};
}

// --- availability ---

bool DiscoveryJournal::availability_enabled(const AccountBinding& binding) const {
  const auto* found = account(binding);
  return found && found->availability_enabled;
}

// Returns true when a new operation was queued and false when the requested setting is already on
// its way or in force. Enrollment must be confirmed first, as it supplies the policy revision.
PersistenceResult<bool> DiscoveryJournal::ensure_availability_policy_intent(const AccountBinding& binding,
                                                                            bool requested,
                                                                            std::string_view operation_id) {
  auto* acc = find(accounts, binding);
  if (!acc || !acc->enrollment || !acc->enrollment->confirmed() || !acc->enrollment->policy_revision) return conflict();
  auto& queue = acc->availability_operations;
  if (!queue.empty()) {
    // The newest queued request decides, not the confirmed setting. With "on" confirmed and "off"
    // queued, asking for "off" adds nothing, while asking for "on" queues a second change.
    if (queue.back().enabled == requested) return false;
    if (queue.size() >= max_availability_operations) return conflict();
  } else if (acc->enrollment->availability_enabled == requested) {
    return false;
  }
  if (!is_identifier(operation_id)) return invalid();
  // Each entry starts from the last confirmed revision, even behind others in the queue;
  // complete_availability_policy corrects it when the entry reaches the front.
  queue.push_back(AvailabilityPolicyIntent{std::string(operation_id), *acc->enrollment->policy_revision, requested});
  return true;
}

std::optional<AvailabilityPolicyIntent> DiscoveryJournal::next_availability_policy_operation(
    const AccountBinding& binding) const {
  const auto* found = account(binding);
  if (!found || found->availability_operations.empty()) return std::nullopt;
  return found->availability_operations.front();
}

PersistenceStatus DiscoveryJournal::complete_availability_policy(const AccountBinding& binding,
                                                                 std::string_view operation_id, bool enabled,
                                                                 std::uint64_t policy_revision) {
  if (policy_revision == 0) return invalid();
  auto acc = ensure_account(binding);
  if (!acc) return std::unexpected(acc.error());
  auto& queue = (*acc)->availability_operations;
  // The reply must match the front entry in identifier and setting, and its revision must be
  // higher than the expected one, so an equal or older revision is refused.
  if (queue.empty() || queue.front().operation_id != operation_id || queue.front().enabled != enabled ||
      queue.front().expected_policy_revision >= policy_revision)
    return conflict();
  if (!(*acc)->enrollment) return conflict();
  queue.erase(queue.begin());
  (*acc)->enrollment->availability_enabled = enabled;
  (*acc)->enrollment->policy_revision = policy_revision;
  // Example: two changes queued at policy revision 5 both expect 5. When the first is confirmed as
  // 6, the second is now at the front and must expect 6.
  if (!queue.empty()) queue.front().expected_policy_revision = policy_revision;
  return {};
}

// Marks every workspace as Absent and confirmed without sending an operation for each. Returns
// whether anything changed, so a second call in a row returns false.
PersistenceResult<bool> DiscoveryJournal::confirm_policy_disabled_workspaces(const AccountBinding& binding) {
  auto acc = ensure_account(binding);
  if (!acc) return std::unexpected(acc.error());
  bool changed = false;
  for (auto& [id, intent] : (*acc)->workspaces) {
    bool this_changed = false;
    if (intent.desired_state == WorkspaceDesiredState::Present) {
      if (intent.local_revision == UINT64_MAX) return invalid();
      intent.desired_state = WorkspaceDesiredState::Absent;
      // Raising the revision makes the intent unconfirmed, so the settled test below fails and the
      // rest of its state is cleared as well.
      ++intent.local_revision;
      this_changed = true;
    }
    const bool settled = intent.pending_operations.empty() && intent.confirmed() && !intent.remote_workspace_id &&
                         !intent.registration_revision;
    if (!settled) {
      // Waiting operations are dropped and the old registration is forgotten. If
      // reconcile_membership later wants the workspace Present, that operation starts with no
      // remote identifier and can go through recover_workspace_registration.
      intent.pending_operations.clear();
      intent.confirmed_local_revision = intent.local_revision;
      intent.remote_workspace_id.reset();
      intent.registration_revision.reset();
      intent.registration_state_checked = false;
      this_changed = true;
    }
    changed = changed || this_changed;
  }
  return changed;
}

}  // namespace workspace_discovery_persistence
