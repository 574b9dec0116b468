#pragma once
// The desktop side of the agent tool `deskloom_plan` and the plan summaries of manager
// inspection: what needs the desktop's state beyond the plan files. All but
// `plans_summary_snapshot` run on the user-interface thread.

#include <cstddef>
#include <span>
#include <string_view>

#include "base/clock.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "plans/plans.hpp"
#include "plans_view/manager_host.hpp"
#include "plans_view/plans_ui.hpp"
#include "storage/workspace.hpp"

namespace plans_view {

// Executes one `deskloom_plan` call of an agent whose workspace is at `workspace_position` of
// the settings' list. Content edits of a complete plan are refused; written, read-for-status
// and read-for-links plans are recorded in the index; "status" and "links" are answered here.
// After a write or append the page lists its folder again.
base::Result<base::json::Value> plan_tool_call(std::span<const storage::Workspace> workspaces,
                                               std::size_t workspace_position, bool may_edit,
                                               const base::json::Value& arguments, ManagerHost& host, PlansUi& page);

// Records a plan just read or written in the index; no transaction when the index already
// holds exactly this title and revision.
base::Status observe_plan_document(ManagerHost& host, base::WorkspaceId workspace, const plans::Document& document);

// The page's "Complete plan", "Re-complete" and "Reopen plan": one "plan_status" command as the
// user. The outcome goes to the page's error or notice line.
void apply_plan_status(PlansUi& page, ManagerHost& host, std::string_view folder, base::WorkspaceId workspace,
                       std::string_view name, bool reopen, const base::Clock& clock = base::system_clock());

// The "plan_status" command of the page's lifecycle texts for an open plan and its index entry:
// completing waives every unfinished task's required link to the plan when a waiver reason is given.
plans_index::PlanStatusCommand plan_status_command(const PlansUi& page, base::WorkspaceId workspace,
                                                   const plans::Document& document,
                                                   const plans_index::PlanMetadata& entry, bool reopen,
                                                   std::span<const TaskView> tasks, std::uint64_t recorded_at);

// Loads the selected plan into the page's editing state; the index is not touched.
void plans_load_selected(PlansUi& page, std::string_view folder, const std::optional<std::string>& selection);

// The bounded summary of one workspace's plans for manager inspection; no plan content is read.
base::json::Value plans_summary(std::span<const storage::Workspace> workspaces, std::size_t workspace_position,
                                const ManagerHost& host);
// The same from a copy of the index and the workspace's tasks, on an inspection worker thread.
base::json::Value plans_summary_snapshot(const plans_index::PlanIndex& index, std::span<const TaskView> tasks,
                                         base::WorkspaceId workspace, std::string_view folder);

}  // namespace plans_view
