#pragma once
// Workspace commands: the actions a person takes on a workspace's manager state, from the host's
// own board or from a signed-in viewer, and the person's messages to agents.
//
// `apply_domain_action` carries out the eight actions that change the manager state directly;
// every other action is the host's own operation and is only marked as awaiting its observed
// result. It runs inside one transaction of the manager host, which restores the snapshot when it
// refuses: an action may have changed records before a later step refused.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/ids.hpp"
#include "base/result.hpp"
#include "manager/engine.hpp"
#include "manager_state/command.hpp"
#include "manager_state/engine_records.hpp"
#include "manager_state/role_records.hpp"

namespace workspace_commands {

using base::AgentId;
using base::WorkspaceId;

// Archive the workspace's completed tasks and settled deliveries.
struct ArchiveCompleted {
  bool operator==(const ArchiveCompleted&) const = default;
};
// Pause every manager role of the workspace, as the sender saw them: (agent id, role revision).
struct PauseWorkspace {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> roles;
  bool operator==(const PauseWorkspace&) const = default;
};
// Retry an uncertain delivery, or cancel a queued one.
struct Delivery {
  std::uint64_t delivery = 0;
  manager::DeliveryState expected_state = manager::DeliveryState::Queued;
  std::optional<std::uint64_t> expected_task_revision;
  bool retry = false;
  std::string reason;
  bool operator==(const Delivery&) const = default;
};
// Cancel a launch still waiting for admission.
struct CancelLaunch {
  std::uint64_t launch = 0;
  bool operator==(const CancelLaunch&) const = default;
};
// A person's message to an agent, as typed.
struct Message {
  AgentId agent;
  std::uint64_t generation = 0;
  std::string text;
  bool operator==(const Message&) const = default;
};
// One manager command, as the user.
struct Manager {
  manager::ManagerCommand command;
  bool operator==(const Manager&) const = default;
};
// Assign, replace or remove the manager of a scope, or change its policy.
struct Role {
  manager::ManagerScope scope;
  std::uint64_t expected_revision = 0;
  std::optional<AgentId> agent;
  std::optional<manager::ManagerPolicy> policy;
  bool operator==(const Role&) const = default;
};
// Start or pause one manager role.
struct RoleRunning {
  AgentId agent;
  std::uint64_t expected_revision = 0;
  bool running = false;
  bool operator==(const RoleRunning&) const = default;
};

// The actions of a workspace command. The command pipeline adds its other variants here.
using Action = std::variant<ArchiveCompleted, PauseWorkspace, Delivery, CancelLaunch, Message, Manager, Role, RoleRunning>;

// Where an action stands once dispatched.
enum class Outcome : std::uint8_t { Executing, Queued, Completed };

struct DomainResult {
  Outcome outcome = Outcome::Completed;
  std::string detail;  // one sentence, shown to the user unchanged
  bool operator==(const DomainResult&) const = default;
};

inline constexpr std::size_t max_cancel_reason = 16384;
inline constexpr std::size_t max_manager_instruction = 49152;

// Carries out one action on the workspace's manager state at `now` (whole seconds since the Unix
// epoch). A refusal may follow a partial change; the caller's transaction puts the state back.
base::Result<DomainResult> apply_domain_action(manager::ManagerEngine& engine, WorkspaceId workspace,
                                               const Action& action, std::uint64_t now);

// A person's message: to a manager, its next instruction (a pending event that wakes it); to any
// other registered agent, a queued user instruction. The binding of what was queued: "event-" or
// "delivery-" and its id.
base::Result<std::string> queue_human_message_bound(manager::ManagerEngine& engine, AgentId agent, std::string text);
base::Status queue_human_message(manager::ManagerEngine& engine, AgentId agent, std::string text);

}  // namespace workspace_commands
