// The bounded histories of the manager state: the audit trail, the delivery history with its
// payload budget, and the archiving of a workspace's completed work.

#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "manager_state/snapshot.hpp"

namespace manager {

namespace {

bool is_settled(DeliveryState state) { return !is_pending(state); }

// Finished, failed or cancelled: settled for good, unlike an uncertain delivery.
bool is_closed(DeliveryState state) {
  return state == DeliveryState::Finished || state == DeliveryState::Failed || state == DeliveryState::Cancelled;
}

bool is_evicted(std::string_view payload) {
  return payload.size() >= evicted_payload_prefix.size() && payload.starts_with(evicted_payload_prefix);
}

std::string eviction_text(std::string_view payload) {
  return fmt::format("{} original_bytes={} digest={}]", evicted_payload_prefix, payload.size(),
                     ManagerSnapshot::fnv64(payload));
}

}  // namespace

void ManagerSnapshot::record_audit(std::string actor, std::string action, std::string detail) {
  const std::uint64_t sequence = take_audit_sequence();
  audit.push_back(AuditRecord{sequence, std::move(actor), std::move(action), std::move(detail)});
  while (audit.size() > max_audit_records) audit.pop_front();
}

void ManagerSnapshot::compact_delivery_history() {
  // Payload budget, newest first: a payload that does not fit is evicted and the total stays, so
  // an older, smaller payload may still fit.
  std::size_t total = 0;
  for (std::size_t i = deliveries.size(); i-- > 0;) {
    const Delivery& delivery = deliveries[i];
    if (!is_settled(delivery.state) || is_evicted(delivery.payload)) continue;
    const std::size_t size = delivery.payload.size();
    if (size <= max_settled_payload_bytes - total) {
      total += size;
    } else {
      std::string text = eviction_text(delivery.payload);
      deliveries.edit(i).payload = std::move(text);
    }
  }

  // Count bound: removing the oldest eligible delivery one at a time removes the first `excess`
  // eligible ones in stored order.
  if (deliveries.size() <= max_deliveries) return;
  std::unordered_set<std::uint64_t> referenced;
  for (const PeerInboxBatch& batch : peer_inboxes) {
    referenced.insert(batch.turn);
    referenced.insert(batch.messages.begin(), batch.messages.end());
  }
  std::size_t excess = deliveries.size() - max_deliveries;
  std::unordered_set<const Delivery*> removed;
  for (const Delivery& delivery : deliveries) {
    if (excess == 0) break;
    if (!is_closed(delivery.state) || referenced.contains(delivery.id)) continue;
    removed.insert(&delivery);
    --excess;
  }
  deliveries.erase_if([&](const Delivery& delivery) { return removed.contains(&delivery); });
}

void ManagerSnapshot::clear_completed(WorkspaceId workspace) {
  std::unordered_set<ManagedTaskId> protected_tasks;
  for (const Delivery& delivery : deliveries)
    if (delivery.task_id && !is_closed(delivery.state)) protected_tasks.insert(*delivery.task_id);
  for (const ManagerRecord& role : managers)
    if (role.policy.objective_task_id) protected_tasks.insert(*role.policy.objective_task_id);
  for (const ManagedTask& task : tasks) {
    if (task.parent_task_id) protected_tasks.insert(*task.parent_task_id);
    protected_tasks.insert(task.dependencies.begin(), task.dependencies.end());
  }

  tasks.erase_if([&](const ManagedTask& task) {
    const bool finished = task.state == ManagedTaskState::Done || task.state == ManagedTaskState::Failed ||
                          task.state == ManagedTaskState::Cancelled;
    return task.workspace_id == workspace && finished && !protected_tasks.contains(task.id);
  });
  std::unordered_set<ManagedTaskId> remaining;
  for (const ManagedTask& task : tasks) remaining.insert(task.id);
  task_step_journals.erase_if([&](const TaskStepJournal& journal) { return !remaining.contains(journal.task_id); });
  deliveries.erase_if(
      [&](const Delivery& delivery) { return delivery.workspace_id == workspace && is_closed(delivery.state); });
  launches.erase_if([](const LaunchIntent& launch) {
    return launch.state == DeliveryState::Finished && launch.assignment_complete && !launch.error;
  });
}

}  // namespace manager
