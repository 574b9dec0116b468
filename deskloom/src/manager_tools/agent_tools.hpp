#pragma once
// The manager tools that act on other agents: `deskloom_move_agent` moves a live worker to another
// room of the workspace, keeping its session and its tasks; `deskloom_agent` interrupts an
// agent's turn or stops its provider session. Both act on live state first and then store the
// call's receipt in one transaction of the manager host; an effect whose receipt could not be
// stored is answered with an "uncertain" sentence that says so.

#include <string>
#include <string_view>

#include "manager_runtime/managers.hpp"
#include "manager_tools/receipts.hpp"
#include "manager_tools/workplace.hpp"

namespace manager_tools {

// The request of `deskloom_agent`; keys it does not know are ignored.
struct AgentControlRequest {
  AgentControlOperation operation = AgentControlOperation::Interrupt;
  std::string agent;
  std::string reason;

  static base::Result<AgentControlRequest> read(const Value& arguments);
};

ToolResult move_agent_tool_call(manager_runtime::Managers& managers, Workplace& place, manager::AgentId caller,
                                manager::WorkspaceId workspace, std::string_view name, const ToolCallRef& call,
                                const std::string& canonical);

ToolResult agent_control_tool_call(manager_runtime::Managers& managers, Workplace& place, manager::AgentId caller,
                                   manager::WorkspaceId workspace, std::string_view name,
                                   const manager::ManagerScope& authority, const ToolCallRef& call);

}  // namespace manager_tools
