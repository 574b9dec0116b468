/*
 * Pure predicates and a clamped addition over the managers' records; they keep no state and can be
 * called in any order.
 */
#pragma once
// Readings of the managers' records that the files of the runtime share.

#include <cstdint>
#include <limits>
#include <variant>

#include "manager/engine.hpp"

namespace manager_runtime::detail {

using manager::DeliveryState;

// The test is made against max - by before adding, so the sum cannot wrap: at the top value with
// by = 1 the answer stays the top value instead of turning to 0.
inline constexpr std::uint64_t saturating_add(std::uint64_t value, std::uint64_t by = 1) {
  return value > std::numeric_limits<std::uint64_t>::max() - by ? std::numeric_limits<std::uint64_t>::max()
                                                                  : value + by;
}

inline bool unsettled(DeliveryState state) {
  return state == DeliveryState::Queued || state == DeliveryState::Dispatching || state == DeliveryState::Sent ||
         state == DeliveryState::Accepted || state == DeliveryState::Cancelling;
}

// Differs from unsettled only in leaving out Queued, so a queued delivery is unsettled but not yet
// in flight.
inline bool in_flight(DeliveryState state) {
  return state == DeliveryState::Dispatching || state == DeliveryState::Sent || state == DeliveryState::Accepted ||
         state == DeliveryState::Cancelling;
}

inline bool task_open(manager::ManagedTaskState state) {
  return state != manager::ManagedTaskState::Done && state != manager::ManagedTaskState::Failed &&
         state != manager::ManagedTaskState::Cancelled;
}

inline bool ready(const manager::AgentRecord& agent) {
  return agent.is_active() && !agent.is_busy() && agent.session_id.has_value();
}

// Works only while each alternative of the scope has a workspace_id.
inline manager::WorkspaceId scope_workspace(const manager::ManagerScope& scope) {
  return std::visit([](const auto& s) { return s.workspace_id; }, scope);
}

}  // namespace manager_runtime::detail
