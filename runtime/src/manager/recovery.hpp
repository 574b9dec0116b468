#pragma once
// What restart recovery needs of the manager engine: taking back the assignments of an agent whose
// provider session is gone, and raising the "delivery_failed" event of a failed delivery. Both
// belong to the engine: `EngineRecovery` (engine.hpp) runs them, and the store's load uses it.
// `unavailable_engine` answers every call with a refusal, which recovery ignores as it ignores every
// refusal of these operations: recovery without the engine's part, for the callers that want that.

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent_status/agent_status.hpp"
#include "base/result.hpp"
#include "manager_state/snapshot.hpp"

namespace manager {

class RecoveryEngine {
 public:
  virtual ~RecoveryEngine() = default;
  // Reopens the agent's unstarted assignments of that process generation and marks the started ones
  // uncertain; the work the agent was interrupted in, or none.
  virtual base::Result<std::optional<agent_status::AgentWorkRef>> reclaim_agent_assignments(
      ManagerSnapshot& snapshot, AgentId agent, std::uint64_t generation, std::string_view reason) = 0;
  // Raises the "delivery_failed" event of a failed or uncertain delivery where a manager is
  // responsible.
  virtual base::Status trigger_delivery_failure(ManagerSnapshot& snapshot, std::uint64_t delivery_id) = 0;
};

inline constexpr std::string_view engine_unavailable = "Manager engine is not available for this operation";

// No engine: each call fails with `engine_unavailable`.
RecoveryEngine& unavailable_engine();

// The engine's status change of one agent: "Agent status target is not registered" without a record
// of that identifier, else the reduction's result; after a success (changed or not) the record's
// "active" and "busy" flags follow the phase. A refusal leaves the record untouched.
base::Result<bool> reduce_agent_status(SharedList<AgentRecord>& agents, AgentId agent,
                                       agent_status::StatusUpdate update);

}  // namespace manager
