#pragma once
// The agents' tool calls, taken off their queues once a frame and answered: workspace and
// tool-list calls at once, manager tool calls as transactions whose answers are held until the
// state they produced is saved, and the small tool set of coordination-only Codex agents. The
// answers held here live in memory only; after a restart the receipts answer repeated calls.
//
// The dispatcher reaches the application only through `DispatchHost`, given at construction.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "codex/conversation.hpp"
#include "local_tools/local_tools.hpp"
#include "manager_tools/inspection.hpp"
#include "manager_tools/replies.hpp"
#include "manager_tools/tool_call.hpp"
#include "manager_tools/workplace.hpp"
#include "providers/command.hpp"
#include "providers/provider_catalog.hpp"
#include "structured/structured.hpp"

namespace application_view {
class ConnectionsPart;
}
namespace base {
class WorkerGroup;
}
namespace conversation_view {
class ChatAgent;
}
namespace manager_runtime {
class Managers;
}
namespace plans_view {
struct PlansUi;
}
namespace plugin_tools {
class PluginsPart;
}
namespace storage {
struct Settings;
}

namespace manager_tools {

// A held answer of a bridge call.
struct PendingOwnerReply {
  base::OneshotSender<local_tools::OwnerReply> reply;
  HeldCall call;
  ToolResult result;
};

// A held answer of a Codex dynamic tool call.
struct PendingNativeReply {
  manager::AgentId agent;
  std::uint64_t generation = 0;
  codex::ToolCall call;
  bool retired = false;
  ToolResult result;
};

// Structured agents are served within this budget each frame.
inline constexpr double dispatch_budget_seconds = 0.004;
// Agents running or starting at once, terminal and structured together, that a launch may reach.
inline constexpr std::uint64_t max_active_agents = 32;

// What the dispatcher may ask of the application: the settings, the agents, the parts whose
// tools the agents call, and the operations a launch or a manager tool needs.
class DispatchHost {
 public:
  using Located = std::vector<std::pair<provider_catalog::Provider, std::optional<providers::Command>>>;

  virtual ~DispatchHost() = default;
  virtual const storage::Settings& settings() const = 0;
  virtual std::vector<conversation_view::ChatAgent>& structured_agents() = 0;
  // The `deskloom_workspace` entries of the workspace's terminal agents, in their order.
  virtual base::json::Array terminal_entries(std::size_t workspace) const = 0;
  // Each call the terminal agents' bridges received, with the agent's workspace, in their order.
  virtual void each_terminal_call(const std::function<void(std::size_t workspace, local_tools::Call& call)>& answer) = 0;
  // Terminal agents running and launches in flight.
  virtual std::uint64_t terminal_activity() const = 0;
  virtual manager_runtime::Managers& managers() = 0;
  virtual plugin_tools::PluginsPart& plugins() = 0;
  virtual application_view::ConnectionsPart& applications() = 0;
  virtual plans_view::PlansUi& plans() = 0;
  virtual base::WorkerGroup& workers() = 0;
  // The provider tools located on this computer.
  virtual const Located& located() const = 0;
  // A provider tool is being installed or updated.
  virtual bool installing() const = 0;
  // Starts a structured agent in the room: its identity (it is the last agent), or the refusal.
  virtual base::Result<std::uint64_t> start_structured(structured::ProviderKind provider, std::size_t workspace,
                                                       std::size_t room, std::optional<std::uint64_t> account) = 0;
  // The room has desks for `extra` more agents, or the refusal.
  virtual base::Status ensure_launch_slots(std::size_t workspace, std::size_t room, std::uint64_t extra) = 0;
  // The manager tools' view of the application from the workspace at that place.
  virtual std::unique_ptr<Workplace> workplace(std::size_t workspace) = 0;
  // An answer to an agent's tool call could not be handed to it: said as a refusal that stays in
  // the status line until a later answer is handed; and that one was.
  virtual void answer_refused(std::string line) = 0;
  virtual void answer_handed() = 0;
  // Wakes the frame loop from any thread; empty without a window.
  virtual std::function<void()> waker() const = 0;
  virtual void repaint_after(double seconds) = 0;
};

class ToolDispatch {
 public:
  explicit ToolDispatch(DispatchHost& host) : host_(&host) {}
  ToolDispatch(const ToolDispatch&) = delete;
  ToolDispatch& operator=(const ToolDispatch&) = delete;

  // Every agent's tool calls taken off their queues and answered, once a frame.
  void coordinate();
  // The `deskloom_workspace` answer for a valid workspace index.
  base::json::Value workspace_snapshot_value(std::size_t workspace) const;
  // The structured agent's tool bridge wakes the frame loop when a call arrives.
  void arm_tool_bridge(conversation_view::ChatAgent& agent);
  // One tool call of a terminal agent or a plugin process, made from that workspace.
  void answer_workspace_call(std::size_t workspace, local_tools::Call& call);

  std::vector<PendingInspection> inspections;
  std::vector<PendingOwnerReply> held_bridge;
  std::vector<PendingNativeReply> held_native;
  // The structured agent served first in the next frame.
  std::size_t cursor = 0;

 private:
  void release_held_answers();
  // Binds the waiting peer messages of busy agents to their held answers; true when any was bound.
  bool prepare_peer_inboxes();
  void peer_inbox_handoff(manager::AgentId agent, const std::string& session, const std::string& call_id,
                          bool delivered);
  void answer_terminal_calls();
  void serve_structured_agent(std::size_t index);
  Caller tool_caller(const conversation_view::ChatAgent& agent) const;
  CallContext tool_context(std::size_t agent_index);
  // Starts a manager's inspection on a worker thread, or the refusal sentence; the route gets the
  // answer once a later frame collects it.
  std::optional<std::string> begin_inspection(std::size_t index, std::optional<local_tools::Call>& bridge_call,
                                              std::optional<codex::ToolCall>& codex_call);
  void collect_inspections();
  ToolResult coordination_tool(std::size_t index, const codex::ToolCall& call);
  ToolResult direct_launch(std::size_t index, const codex::ToolCall& call);
  // Answers a Codex dynamic tool call; false when the answer did not reach the conversation.
  bool finish_codex_tool(conversation_view::ChatAgent& agent, const codex::ToolCall& call, const ToolResult& result,
                         bool stop_on_failure);

  DispatchHost* host_;
};

}  // namespace manager_tools
