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

// The two manager pages share a header: a tab for each, and the host's storage state.
const storage::Workspace* manager_header(Deskloom& app) {
  heading("Workspace manager");
  const struct {
    const char* label;
    unsigned page;
  } tabs[] = {{"Task board", deskloom::page_manager_tasks}, {"Manager console", deskloom::page_managers}};
  for (const auto& tab : tabs) {
    if (tab.page != tabs[0].page) ImGui::SameLine(0, 14);
    const bool active = app.shell_state.current_page == tab.page;
    const theme::Response r = theme::ghost(tab.label, theme::CYAN, active, true);
    manager_view::last_frame().controls.push_back({tab.label, r.rect, true, ""});
    if (r.clicked) app.shell_state.current_page = tab.page;
  }
  const storage::Workspace* workspace = app.shell_state.selected_workspace < app.settings().workspaces.size()
                                            ? &app.settings().workspaces[app.shell_state.selected_workspace]
                                            : nullptr;
  if (!workspace) {
    paragraph("Choose a workspace in the sidebar to see its managers.", theme::TEXT_DIM);
    return nullptr;
  }
  if (app.shell_state.task_board_scope) {
    for (std::size_t i = 0; i < workspace->group_ids.size() && i < workspace->groups.size(); ++i) {
      if (workspace->group_ids[i] == *app.shell_state.task_board_scope)
        paragraph("Room: " + workspace->groups[i], theme::CYAN, 12.0f);
    }
  }
  // The storage banner.
  if (!app.managers.storage_error().empty()) {
    manager_view::last_frame().texts.push_back({app.managers.storage_error(), theme::rgb(0xFF8080)});
    paragraph(app.managers.storage_error(), theme::rgb(0xFF8080));
  }
  if (app.managers.has_unsaved()) {
    manager_view::last_frame().texts.push_back({"Saving manager state…", theme::TEXT_DIM});
    paragraph("Saving manager state…", theme::TEXT_DIM, 11.5f);
  }
  return workspace;
}

}  // namespace

void manager_task_board(Deskloom& app) {
  manager_view::last_frame().clear();
  const storage::Workspace* selected = manager_header(app);
  if (!selected) return;
  const std::shared_ptr<const manager_runtime::ManagerProjection> projection = app.managers.projection();
  const storage::Workspace workspace = *selected;
  // A copy: recovering an orphan drops it from the host's list while the board walks this one.
  const std::vector<manager_view::FieldMoveOrphan> orphans = app.managers.field_move_orphans();
  app.manager_plans.poll(workspace.directory);
  manager_view::LocalTaskActions actions(app.managers);
  manager_view::TaskDetails details{app.manager_ui, actions, std::nullopt, false};
  const manager_view::BoardInputs in{*projection,
                                     workspace,
                                     app.manager_plans.catalog.get(),
                                     app.manager_plans.loading,
                                     app.managers.storage_healthy(),
                                     app.managers.snapshot_gauge(),
                                     orphans};
  manager_view::board(details, in, app.status);
  if (details.open_plan) {
    app.plans_ui.select_request = *details.open_plan;
    app.shell_state.current_page = deskloom::page_plans;
  }
  if (details.refresh_plans) {
    app.manager_plans.refresh = true;
    app.manager_plans.last_request.reset();
  }
}

void managers_page(Deskloom& app) {
  manager_view::last_frame().clear();
  const storage::Workspace* selected = manager_header(app);
  if (!selected) return;
  const std::shared_ptr<const manager_runtime::ManagerProjection> projection = app.managers.projection();
  const storage::Workspace workspace = *selected;
  std::vector<manager::AgentRecord> agents;
  for (const manager::AgentRecord& record : projection->snapshot.agents) {
    if (record.workspace_id == workspace.id) agents.push_back(record);
  }
  ImGui::BeginChild("##manager-console", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  ImGui::BeginDisabled(!app.managers.storage_healthy());
  manager_view::LocalManagerActions actions(app.managers, app.chat_agents, workspace);
  std::optional<std::uint64_t> open;
  std::optional<std::string> message;
  manager_view::manager_console(app.manager_ui, actions, *projection, workspace,
                                fmt::format("local:{}", workspace.id.value), agents, open, message);
  ImGui::EndDisabled();
  ImGui::EndChild();
  if (open) {
    app.shell_state.selected_chat.reset();
    for (std::size_t i = 0; i < app.chat_agents.size(); ++i) {
      if (app.chat_agents[i].id.value == *open && !app.chat_agents[i].stopped) app.shell_state.selected_chat = i;
    }
  }
  if (message) app.status = *message;
}

void plans(Deskloom& app) {
  const storage::Workspace* workspace = app.shell_state.selected_workspace < app.settings().workspaces.size()
                                            ? &app.settings().workspaces[app.shell_state.selected_workspace]
                                            : nullptr;
  ImGui::BeginChild("##plans", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  const auto open = plans_view::plans_page(app.plans_ui, workspace, app.persistence, app.managers);
  ImGui::EndChild();
  // The page lists the host's tasks of this workspace, so the task it names is there.
  if (open) app.open_managed_task(*open);
}

}  // namespace shell
