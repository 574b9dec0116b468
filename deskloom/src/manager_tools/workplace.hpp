#pragma once
// What the manager tools reach of the application beyond the manager host: the live structured
// agents of the caller's workspace and their provider conversations, the workspace's entry in the
// settings with its collaboration graph, and the task-field moves to plan files. The application
// implements it over its own state; the tools never see the application object.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "collaboration_graph/collaboration_graph.hpp"
#include "manager_state/task_records.hpp"
#include "manager_state/remote_action.hpp"
#include "workspace_commands/workspace_commands.hpp"

namespace manager_tools {

// A live structured agent of the caller's workspace that is not stopped.
struct LiveAgent {
  base::AgentId id;
  std::uint64_t generation = 0;
  std::string name;
};

enum class AgentControlOperation : std::uint8_t { Stop, Interrupt };

inline auto json_enum(base::json::tag<AgentControlOperation>) {
  return base::json::enumeration<AgentControlOperation>(
             {{AgentControlOperation::Stop, "stop"}, {AgentControlOperation::Interrupt, "interrupt"}})
      .object_form()
      .named("AgentControlOperation");
}

// One task field moved into a new plan file (with its title) or taken back into the task.
struct FieldMove {
  base::ManagedTaskId task;
  std::uint64_t expected_revision = 0;
  manager::TaskField field = manager::TaskField::Description;
  std::optional<std::string> plan_title;
};

class Workplace {
 public:
  virtual ~Workplace() = default;
  // The settings can be saved in this run.
  virtual bool settings_writable() const = 0;
  // The caller's workspace's structured agents that are running, in the application's order.
  virtual std::vector<LiveAgent> live_agents() const = 0;
  // Renames or moves a live agent after checking its name, room and generation: the same
  // operation the agent's inspector runs.
  virtual workspace_commands::ExternalResult present(const workspace_commands::AgentPresentation& action) = 0;
  // Interrupts the agent's turn or stops its provider session; answers the detail of what was
  // sent, or the refusal (no effect).
  virtual base::Result<std::string> control(const LiveAgent& agent, AgentControlOperation operation) = 0;
  // The caller's workspace's collaboration graph as the settings hold it.
  virtual const collaboration_graph::Graph& graph() const = 0;
  // Puts the graph into the workspace's settings entry and saves; a failed save changes nothing.
  virtual base::Status save_graph(collaboration_graph::Graph graph) = 0;
  // The lower-case hexadecimal SHA-256 of the workspace's JSON form.
  virtual std::string configuration_revision() const = 0;
  // Runs the field move on the host with the workspace's folder; answers its detail sentence.
  virtual base::Result<std::string> move_field(manager::AgentId actor, const FieldMove& move) = 0;
};

}  // namespace manager_tools
