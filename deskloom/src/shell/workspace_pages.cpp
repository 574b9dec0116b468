// The workspace pages reached from the workspace menu besides the office: the managers' task
// board (page 3), plans (page 4) and plugins (page 6). The managers' board and the plugins page
// belong to hosts this build does not run yet; until then each says what it will hold, so the
// page is never blank or broken.

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "plans_view/page.hpp"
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

}  // namespace

void manager_task_board(Deskloom& app) {
  heading("Workspace manager");
  const storage::Workspace* workspace = app.selected_workspace < app.settings().workspaces.size()
                                            ? &app.settings().workspaces[app.selected_workspace]
                                            : nullptr;
  std::string scope = "Whole workspace";
  if (app.task_board_scope && workspace) {
    scope = "Room not found";
    for (std::size_t i = 0; i < workspace->group_ids.size() && i < workspace->groups.size(); ++i) {
      if (workspace->group_ids[i] == *app.task_board_scope) scope = "Room: " + workspace->groups[i];
    }
  }
  paragraph(scope, theme::CYAN, 12.0f);
  paragraph("The tasks that managers of this workspace create, assign and review will be listed here, with each "
            "task's details and reviews. Workspace managers are not available in this version yet.",
            theme::TEXT_DIM);
  if (app.task_board.opened && workspace) {
    if (const manager::ManagedTask* task = app.managers.task(workspace->id, *app.task_board.opened)) {
      ImGui::Dummy(ImVec2(0, 6));
      paragraph(fmt::format("Opened task {} · {}", task->id, task->title), theme::TEXT);
    }
  }
}

void plans(Deskloom& app) {
  const storage::Workspace* workspace = app.selected_workspace < app.settings().workspaces.size()
                                            ? &app.settings().workspaces[app.selected_workspace]
                                            : nullptr;
  ImGui::BeginChild("##plans", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  const auto open = plans_view::plans_page(app.plans_ui, workspace, app.persistence, app.managers);
  ImGui::EndChild();
  // The page lists the host's tasks of this workspace, so the task it names is there.
  if (open) app.open_managed_task(*open);
}

void plugins(Deskloom&) {
  heading("Plugins");
  paragraph("A plugin is any program that speaks the Model Context Protocol over standard input and output: a Python "
            "script, a Node package, a compiled binary. Every agent started in this workspace afterwards gets the "
            "plugin's tools, whichever provider it runs on: Claude Code, Codex, Kiro, Cursor or OpenCode. Agents that "
            "are already running keep the tools they started with.",
            theme::TEXT_DIM);
  ImGui::Dummy(ImVec2(0, 6));
  paragraph("Adding, checking and importing plugins will be offered here. Plugins are not available in this version "
            "yet.",
            theme::TEXT);
}

}  // namespace shell
