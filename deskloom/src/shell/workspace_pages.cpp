// The workspace pages reached from the workspace menu besides the office: the managers' task
// board (page 3) and console (page 5) and plans (page 4); the plugins page (page 6) has its own file.

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "manager_view/manager_view.hpp"
#include "plans_view/page.hpp"
#include "theme/controls.hpp"
#include "shell/shell.hpp"
#include "theme/kit.hpp"

namespace shell {

namespace {

void heading(const char* text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
  ImGui::TextUnformatted(text);
  ImGui::PopFont();
}

// A paragraph wrapped short of the inspector's close tab, which reaches into the page's top
// right corner.
void paragraph(std::string_view text, theme::Color colour, float size = 13.5f) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(ImGui::GetContentRegionAvail().x - 44.0f, 120.0f));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// The two manager pages share a header: a tab for each, and the host's storage state. A tab
// pressed goes to `action`; none when no workspace is chosen.
const storage::Workspace* manager_header(const manager_runtime::Managers& host, const ManagerPageInputs& in,
                                         ManagerPageAction& action) {
  heading("Workspace manager");
  const struct {
    const char* label;
    unsigned page;
  } tabs[] = {{"Task board", page_manager_tasks}, {"Manager console", page_managers}};
  for (const auto& tab : tabs) {
    if (tab.page != tabs[0].page) ImGui::SameLine(0, 14);
    const bool active = in.page == tab.page;
    const theme::Response r = theme::ghost(tab.label, theme::CYAN, active, true);
    manager_view::last_frame().controls.push_back({tab.label, r.rect, true, ""});
    if (r.clicked) action.page = tab.page;
  }
  const storage::Workspace* workspace = in.workspace;
  if (!workspace) {
    paragraph("Choose a workspace in the sidebar to see its managers.", theme::TEXT_DIM);
    return nullptr;
  }
  if (in.scope) {
    for (std::size_t i = 0; i < workspace->group_ids.size() && i < workspace->groups.size(); ++i) {
      if (workspace->group_ids[i] == *in.scope) paragraph("Room: " + workspace->groups[i], theme::CYAN, 12.0f);
    }
  }
  // The storage banner.
  if (!host.storage_error().empty()) {
    manager_view::last_frame().texts.push_back({host.storage_error(), theme::rgb(0xFF8080)});
    paragraph(host.storage_error(), theme::rgb(0xFF8080));
  }
  if (host.has_unsaved()) {
    manager_view::last_frame().texts.push_back({"Saving manager state…", theme::TEXT_DIM});
    paragraph("Saving manager state…", theme::TEXT_DIM, 11.5f);
  }
  return workspace;
}

}  // namespace

ManagerPageAction manager_task_board(ManagersView managers, const ManagerPageInputs& in) {
  ManagerPageAction action;
  manager_view::last_frame().clear();
  const storage::Workspace* selected = manager_header(managers.host, in, action);
  if (!selected) return action;
  const std::shared_ptr<const manager_runtime::ManagerProjection> projection = managers.host.projection();
  const storage::Workspace workspace = *selected;
  // A copy: recovering an orphan drops it from the host's list while the board walks this one.
  const std::vector<manager_view::FieldMoveOrphan> orphans = managers.host.field_move_orphans();
  managers.plans.poll(workspace.directory);
  manager_view::LocalTaskActions actions(managers.host);
  manager_view::TaskDetails details{managers.ui, actions, std::nullopt, false};
  const manager_view::BoardInputs board_in{*projection,
                                           workspace,
                                           managers.plans.catalog.get(),
                                           managers.plans.loading,
                                           managers.host.storage_healthy(),
                                           managers.host.snapshot_gauge(),
                                           orphans};
  std::string status;
  manager_view::board(details, board_in, status);
  if (!status.empty()) action.status = std::move(status);
  action.command_succeeded = actions.any_succeeded();
  action.open_plan = std::move(details.open_plan);
  action.refresh_plans = details.refresh_plans;
  return action;
}

ManagerPageAction managers_page(ManagersView managers, const ManagerPageInputs& in,
                                std::span<const conversation_view::ChatAgent> agents) {
  ManagerPageAction action;
  manager_view::last_frame().clear();
  const storage::Workspace* selected = manager_header(managers.host, in, action);
  if (!selected) return action;
  const std::shared_ptr<const manager_runtime::ManagerProjection> projection = managers.host.projection();
  const storage::Workspace workspace = *selected;
  std::vector<manager::AgentRecord> records;
  for (const manager::AgentRecord& record : projection->snapshot.agents) {
    if (record.workspace_id == workspace.id) records.push_back(record);
  }
  ImGui::BeginChild("##manager-console", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  ImGui::BeginDisabled(!managers.host.storage_healthy());
  manager_view::LocalManagerActions actions(managers.host, agents, workspace);
  manager_view::manager_console(managers.ui, actions, *projection, workspace, fmt::format("local:{}", workspace.id.value),
                                records, action.open_agent, action.status, true);
  action.commands = Refusable::manager_console_command;
  action.command_succeeded = actions.any_succeeded();
  ImGui::EndDisabled();
  ImGui::EndChild();
  return action;
}

std::optional<base::ManagedTaskId> plans(plans_view::PlansUi& ui, const storage::Workspace* workspace, bool writable,
                                         plans_view::ManagerHost& host) {
  ImGui::BeginChild("##plans", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  const auto open = plans_view::plans_page(ui, workspace, writable, host);
  ImGui::EndChild();
  return open;
}

void open_managed_task(ShellState& shell, manager_view::ManagerUi& ui, base::ManagedTaskId task) {
  // The board takes the main area: a settings page over it is closed.
  shell.settings_page_open = false;
  shell.current_page = page_manager_tasks;
  shell.task_board.selected = task;
  shell.task_board.opened = task;
  // The board lists that one task and opens its detail; "Show all tasks" widens it again.
  ui.plan_focus = task;
  ui.scroll_to_focus = true;
  ui.selected_task = task;
}

}  // namespace shell
