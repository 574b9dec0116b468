#pragma once
// `deskloom_report`: a worker declares the steps of its assignment, updates one, submits its
// result, or reads its reviewer's feedback in pages. The three changing operations run as one
// transaction with their receipt and outcome; reading feedback only reads.

#include <optional>
#include <string>

#include "manager_runtime/managers.hpp"
#include "manager_tools/receipts.hpp"

namespace manager_tools {

inline constexpr std::size_t report_outcome_limit = 2000;

// Where the caller works: its workspace, the workspace's folder (none when the workspace is gone)
// and the wall clock in whole seconds since the Unix epoch, for a plan linked from a report.
struct ReportPlace {
  manager::WorkspaceId workspace;
  std::optional<std::string> folder;
  std::uint64_t now = 0;
};

// A plan of the workspace folder with the content revision it was read at.
struct ResolvedPlan {
  std::string name;
  std::string title;
  std::string revision;
};

// The plan a worker names in "declare_steps", read from its file now: refused when it is absent,
// unreadable, or no longer at the revision the worker expected.
base::Result<ResolvedPlan> resolve_worker_implementation_plan(const std::optional<std::string>& folder,
                                                              std::string_view name,
                                                              const std::optional<std::string>& expected_revision);

// The call as the manager tool call hands it on, after the session, namespace and replay checks.
ToolResult worker_report(manager_runtime::Managers& managers, manager::AgentId caller, std::string_view name,
                         const ToolCallRef& call, const ReportPlace& place);

}  // namespace manager_tools
