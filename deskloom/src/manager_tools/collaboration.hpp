#pragma once
// `deskloom_collaboration`: a manager edits its workspace's collaboration graph (an agent's
// specialties, a collaborate or handoff route) against the workspace configuration revision it
// inspected. The graph is saved in the settings first; the call's receipt and outcome follow in
// one transaction of the manager host.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collaboration_graph/collaboration_graph.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_tools/receipts.hpp"
#include "manager_tools/workplace.hpp"
#include "storage/workspace.hpp"

namespace manager_tools {

struct SetRoles {
  std::string agent;
  std::vector<collaboration_graph::Specialty> roles;
  std::string expected_revision;
};

struct AddLink {
  std::string from_agent;
  std::string to_agent;
  collaboration_graph::LinkKind kind = collaboration_graph::LinkKind::Collaborate;
  std::string expected_revision;
  std::optional<collaboration_graph::Specialty> from_role;
  std::optional<collaboration_graph::Specialty> to_role;
  std::optional<std::string> label;
};

struct RemoveLink {
  std::string from_agent;
  std::string to_agent;
  collaboration_graph::LinkKind kind = collaboration_graph::LinkKind::Collaborate;
  std::string expected_revision;
  std::optional<collaboration_graph::Specialty> from_role;
  std::optional<collaboration_graph::Specialty> to_role;
};

// Tagged by "operation"; keys it does not know are refused.
using CollaborationRequest = std::variant<SetRoles, AddLink, RemoveLink>;

base::Result<CollaborationRequest> read_collaboration_request(const Value& arguments);

// The lower-case hexadecimal SHA-256 of the workspace's JSON form.
std::string workspace_configuration_revision(const storage::Workspace& workspace);

// The one active agent of the workspace (and of the manager's room) with exactly that name.
base::Result<manager::AgentId> collaboration_agent(const manager::ManagerSnapshot& snapshot,
                                                   manager::WorkspaceId workspace,
                                                   const manager::ManagerScope& authority, std::string_view name);

// Applies the request to `graph` (a copy) and answers the operation's result object; a refusal
// may leave the copy half changed, so the caller drops it.
ToolResult apply_collaboration_request(const manager::ManagerSnapshot& snapshot, manager::WorkspaceId workspace,
                                       const manager::ManagerScope& authority, collaboration_graph::Graph& graph,
                                       const CollaborationRequest& request);

ToolResult collaboration_tool_call(manager_runtime::Managers& managers, Workplace& place, manager::AgentId caller,
                                   manager::WorkspaceId workspace, const manager::ManagerScope& authority,
                                   std::string_view name, const ToolCallRef& call, const std::string& canonical);

}  // namespace manager_tools
