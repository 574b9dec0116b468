// The manager state document: its 25 keys and the retired command identities, the new document, the counters and the one reading
// path of the whole document.

#include <limits>

#include "base/hash.hpp"
#include "manager_state/snapshot.hpp"
#include "manager_state/counters.hpp"

namespace manager {

// Null is refused for every key; the twelve keys without a default are required.
inline auto json_record(base::json::tag<ManagerSnapshot>) {
  using base::json::field;
  using R = ManagerSnapshot;
  return base::json::record<R>(
             field("peer_inboxes", &R::peer_inboxes).or_default(), field("handoffs", &R::handoffs).or_default(),
             field("capacity_defaults_applied", &R::capacity_defaults_applied).or_default(),
             field("daily_defaults_applied", &R::daily_defaults_applied).or_default(),
             field("remote_commands", &R::remote_commands).or_default(), field("groups", &R::groups).or_default(),
             field("version", &R::version), field("next_id", &R::next_id),
             field("next_audit_sequence", &R::next_audit_sequence), field("managers", &R::managers),
             field("agents", &R::agents), field("templates", &R::templates), field("tasks", &R::tasks),
             field("task_step_journals", &R::task_step_journals).or_default(),
             field("deliveries", &R::deliveries), field("outcomes", &R::outcomes),
             field("pending_events", &R::pending_events), field("audit", &R::audit),
             field("quarantined", &R::quarantined), field("launches", &R::launches).or_default(),
             field("peer_hops", &R::peer_hops).or_default(), field("receipts", &R::receipts).or_default(),
             field("receipt_tombstones", &R::receipt_tombstones).or_default(),
             field("receipt_namespaces", &R::receipt_namespaces).or_default(),
             field("payload_diagnostics", &R::payload_diagnostics).or_default(),
             // Left out while empty, so that a state that never retired a command identity is
             // written as before.
             field("remote_command_horizons", &R::remote_command_horizons).skip_if_empty())
      .named("ManagerSnapshot")
      .deny_unknown()
      .positional();
}

namespace {


std::uint64_t take(std::uint64_t& counter) {
  const std::uint64_t value = counter == 0 ? 1 : counter;
  counter = value == max_u64 ? value : value + 1;
  return value;
}

}  // namespace

ManagerSnapshot ManagerSnapshot::new_document() {
  ManagerSnapshot snapshot;
  snapshot.version = current_version;
  snapshot.next_id = 1;
  snapshot.next_audit_sequence = 1;
  snapshot.capacity_defaults_applied = true;
  snapshot.daily_defaults_applied = true;
  return snapshot;
}

std::uint64_t ManagerSnapshot::take_next_id() { return take(next_id); }
std::uint64_t ManagerSnapshot::take_audit_sequence() { return take(next_audit_sequence); }

std::string ManagerSnapshot::fnv64(std::string_view bytes) { return base::fnv1a64_hex(bytes); }

base::Result<ManagerSnapshot> read_snapshot(std::string_view bytes) {
  base::json::ReadLimits limits;
  // Chain keys are names the engine composes; a document that names a chain twice keeps the
  // later count.
  limits.last_key_wins_in = "peer_hops";
  return base::json::read<ManagerSnapshot>(bytes, limits);
}

}  // namespace manager

BASE_JSON_DEFINE_CODEC(manager::ManagerSnapshot)
