// The shell step of the frame: the shell's panels and the order in which one frame draws them, the
// main area, the inspector panel with its close tab, the exit confirmation, and the application
// carrying out what each view asked for right after it drew.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "deskloom.hpp"
#include "remote_workspace_ui/page.hpp"
#include "shell/remote_shell.hpp"
#include "shell/plugin_tab.hpp"
#include "shell/shell.hpp"
#include "terminal_history/history.hpp"
#include "theme/panel_kit.hpp"
#include "theme/gradients.hpp"
#include "theme/kit.hpp"
#include "theme/panels.hpp"

namespace shell {

using deskloom::Deskloom;

namespace {

// The side-by-side panels stay behind everything else: a new window with this flag goes to the
// back. Panels laid over others (the page header, the inspector's grip and close tab, the status
// line) go without it, so they stay in front of the panel they cover.
constexpr ImGuiWindowFlags base_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings;
constexpr ImGuiWindowFlags panel_flags = base_flags | ImGuiWindowFlags_NoBringToFrontOnFocus;
constexpr ImGuiWindowFlags overlay_flags = base_flags | ImGuiWindowFlags_NoFocusOnAppearing;
// An inspector opens when an agent is selected, by the user or by a launch that lands: it takes
// no focus as it appears, or a dialog open meanwhile would lose its keyboard and the press on it.
constexpr ImGuiWindowFlags inspector_flags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoFocusOnAppearing;
// How far the inspector's close tab reaches into the main area from the inspector's left edge.
constexpr float close_tab_reach = 37.0f;

// A fixed panel of the shell: a window without decorations at `rect`.
struct Panel {
  Panel(const char* name, const ImRect& rect, theme::Color fill, ImVec2 padding, ImGuiWindowFlags extra = 0,
        ImGuiWindowFlags kind = panel_flags) {
    ImGui::SetNextWindowPos(rect.Min);
    ImGui::SetNextWindowSize(rect.GetSize());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    // A panel is exactly as large as its rectangle: the toolkit's least window size (32 points)
    // would widen the 6-point grip of the inspector over the inspector's own controls.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, theme::col(fill));
    ImGui::Begin(name, nullptr, kind | extra);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(4);
  }
  ~Panel() { ImGui::End(); }
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;
};

void send(gui::Context& context, WindowCommand command, ExitState& exit_state) {
  switch (command) {
    case WindowCommand::None: return;
    case WindowCommand::Minimise: context.shell().minimise(); return;
    case WindowCommand::Maximise:
      if (!context.shell().is_maximised()) context.shell().toggle_maximise();
      return;
    case WindowCommand::Restore:
      if (context.shell().is_maximised()) context.shell().toggle_maximise();
      return;
    case WindowCommand::Close:
      // The close sequence of the next frame decides, as for a close from the desktop.
      exit_state.close_request = true;
      context.request_repaint();
      return;
  }
}

void main_background(const ImRect& rect) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  theme::gradient_quad(list, rect, theme::BASE, theme::BASE, theme::rgb(0x050505), theme::rgb(0x050505));
  const ImU32 grid = IM_COL32(0, 227, 255, 9);  // premultiplied (0, 8, 9, 9) as straight alpha
  for (float x = std::floor(rect.Min.x / 48.0f) * 48.0f; x <= rect.Max.x; x += 48.0f) {
    list->AddLine(ImVec2(x, rect.Min.y), ImVec2(x, rect.Max.y), grid, 1.0f);
  }
  for (float y = std::floor(rect.Min.y / 48.0f) * 48.0f; y <= rect.Max.y; y += 48.0f) {
    list->AddLine(ImVec2(rect.Min.x, y), ImVec2(rect.Max.x, y), grid, 1.0f);
  }
}

// A page that scrolls as a whole. Its scroll region stops a margin short of the notification strip
// and its content ends with the same margin: the line cut at the region's edge stands clear of
// the strip, and scrolled to the end the last line rests above the edge, not on it.
template <class Page>
void scrolling_page(const char* id, Page&& page) {
  constexpr float bottom_margin = 12.0f;
  ImGui::BeginChild(id, ImVec2(0, -bottom_margin), false, ImGuiWindowFlags_NoBackground);
  page();
  ImGui::Dummy(ImVec2(0, bottom_margin));
  ImGui::EndChild();
}

const storage::Workspace* selected_workspace(const Deskloom& app) {
  const std::vector<storage::Workspace>& workspaces = app.settings().workspaces;
  return app.shell_state.selected_workspace < workspaces.size() ? &workspaces[app.shell_state.selected_workspace]
                                                                  : nullptr;
}

ManagersView managers_view(Deskloom& app) { return {app.managers, app.manager_ui, app.manager_plans}; }

ManagerPageInputs manager_page_inputs(const Deskloom& app) {
  return {selected_workspace(app), app.shell_state.task_board_scope, app.shell_state.current_page};
}

void carry_out(Deskloom& app, const TaskBoardAction& action) {
  switch (action.kind) {
    case TaskBoardAction::Kind::Add: app.tasks.add_task_from_inputs(); break;
    case TaskBoardAction::Kind::Send: app.tasks.send_task_to_agent(action.task); break;
    case TaskBoardAction::Kind::Done: app.tasks.mark_task_done(action.task); break;
    case TaskBoardAction::Kind::Remove: app.tasks.remove_task(action.task); break;
  }
}

void carry_out(Deskloom& app, ManagerPageAction action) {
  if (action.page) app.shell_state.current_page = *action.page;
  if (action.open_plan) {
    app.plans_ui.select_request = std::move(*action.open_plan);
    app.shell_state.current_page = deskloom::page_plans;
  }
  if (action.refresh_plans) {
    app.manager_plans.refresh = true;
    app.manager_plans.last_request.reset();
  }
  if (action.open_agent) {
    app.shell_state.selected_chat.reset();
    for (std::size_t i = 0; i < app.fleet.chat_agents.size(); ++i) {
      if (app.fleet.chat_agents[i].id.value == *action.open_agent && !app.fleet.chat_agents[i].stopped) {
        app.shell_state.selected_chat = i;
      }
    }
  }
  // A command carried out answers a refusal of the page's kind; a sentence said with it (what a
  // later command refused, or what a move did) is shown until a command of that kind succeeds.
  if (action.command_succeeded) app.shell_state.succeeded(action.commands);
  if (action.status) app.shell_state.refuse(action.commands, std::move(*action.status));
}

void carry_out(Deskloom& app, PluginPageAction& action) {
  plugin_tools::PluginsPart& plugins = app.plugins;
  const std::size_t workspace = app.shell_state.selected_workspace;
  std::visit(
      [&]<class Action>(Action& asked) {
        if constexpr (std::is_same_v<Action, SavePluginForm>) {
          plugins.save_page_form(workspace);
        } else if constexpr (std::is_same_v<Action, SetPluginFlag>) {
          plugins.set_plugin_flag(workspace, asked.plugin, asked.flag, asked.value);
        } else if constexpr (std::is_same_v<Action, CheckPlugin>) {
          plugins.check_from_page(workspace, asked.plugin);
        } else if constexpr (std::is_same_v<Action, RemovePlugin>) {
          plugins.remove_from_page(workspace, asked.plugin);
        } else if constexpr (std::is_same_v<Action, ImportMcpJson>) {
          plugins.import_mcp_json(workspace);
        } else if constexpr (std::is_same_v<Action, RescanTabFiles>) {
          auto summary = plugins.sync_tab_manifests(workspace);
          if (summary) plugins.page().notice = "Tab files: " + *summary;
          else plugins.page().error = summary.error();
        } else if constexpr (std::is_same_v<Action, OpenPluginTab>) {
          app.shell_state.current_page = deskloom::page_plugin_tabs + static_cast<unsigned>(asked.entry);
        } else if constexpr (std::is_same_v<Action, OpenPluginAddress>) {
          // A browser that cannot be started leaves the address on the card to copy.
          base::ignore(app.context->shell().open_url(asked.address));
        }
      },
      action);
}

// The plugin tab of the entry at that place, and the panel's press handed on; false when the
// entry shows no tab.
bool show_plugin_tab(Deskloom& app, std::size_t entry) {
  PluginTabOutcome outcome = plugin_tab_view(*app.context, app.plugins, selected_workspace(app), entry);
  if (outcome.request) {
    if (plugin_panels::Panel* live = app.plugins.panels().get_mut(outcome.key)) {
      auto prepared = app.plugins.prompt_request(outcome.key.first, *outcome.request);
      if (prepared) {
        live->send(std::move(*prepared));
      } else {
        live->error = prepared.error();
        ++live->revision;
      }
    }
  }
  return outcome.shown;
}

// Whether each room of the workspace has a desk free; empty for a workspace past the list.
std::vector<bool> free_desks(const Deskloom& app, std::size_t workspace) {
  std::vector<bool> free;
  if (workspace >= app.settings().workspaces.size()) return free;
  const storage::Workspace& rooms = app.settings().workspaces[workspace];
  for (std::size_t room = 0; room < rooms.groups.size(); ++room) {
    const std::uint64_t seats = room < rooms.seats.size() ? rooms.seats[room] : 0;
    free.push_back(app.rooms.occupied_desks(workspace, room) < seats);
  }
  return free;
}

// What the structured inspector asked for, in the order the body offered it: the room move, the
// account switch (which replaces the agent), the provider control, then the removal.
void carry_out(Deskloom& app, std::size_t index, const StructuredInspectorOutcome& outcome) {
  // The card edited the name in place: it goes back to the old one, and the checked change gives
  // the agent, its kept conversation and its tasks the new one.
  if (outcome.renamed_from && index < app.fleet.chat_agents.size()) {
    conversation_view::ChatAgent& agent = app.fleet.chat_agents[index];
    const std::string typed = std::exchange(agent.name, *outcome.renamed_from);
    if (typed != *outcome.renamed_from) {
      if (auto renamed = app.rooms.apply_agent_name(true, index, agent.workspace, *outcome.renamed_from, typed);
          !renamed) {
        app.shell_state.refuse(shell::Refusable::rename_agent, renamed.error());
      } else {
        app.shell_state.succeeded(shell::Refusable::rename_agent);
      }
    }
  }
  if (outcome.room) app.move_structured_agent(index, *outcome.room);
  if (outcome.account) {
    if (auto switched = app.switcher.resume_agent_account(index, outcome.account, false); !switched) {
      app.shell_state.refuse(shell::Refusable::switch_account, switched.error());
    } else {
      app.shell_state.succeeded(shell::Refusable::switch_account);
    }
  }
  if (outcome.controls) app.maintenance.apply_provider_controls(index, *outcome.controls);
  // A removed agent is retired; the frame's retire step takes it off the list.
  if (outcome.remove && index < app.fleet.chat_agents.size()) app.fleet.chat_agents[index].retire();
}

// The office of the selected workspace, and what it asked for carried out.
void show_office(Deskloom& app) {
  // Each new stage of the demonstration shows the whole floor again.
  if (app.demo().on() && app.demo().take_stage_change()) app.office.request_campus_fit();
  const std::size_t workspace = app.shell_state.selected_workspace;
  const OfficeInputs inputs{app.settings(),
                            workspace,
                            app.fleet.agents,
                            app.fleet.chat_agents,
                            app.managers,
                            app.discovery.providers,
                            [&app, workspace](std::size_t room) { return app.rooms.occupied_desks(workspace, room); },
                            [&app] { return app.collaboration.office_topology(); }};
  const OfficeAction action = office(inputs, app.shell_state, app.forms.room);
  if (action.create_room) app.office.create_room_from_form();
  if (action.campus) app.office.action(*action.campus);
}

// What the terminal inspector asked for, in the order it was drawn: a failed write or stop, the
// restart or removal to confirm, the account, the conversation moved in, the rename.
void carry_out(Deskloom& app, std::size_t index, const TerminalInspectorOutcome& outcome) {
  if (index >= app.fleet.agents.size()) return;
  deskloom::Agent& agent = app.fleet.agents[index];
  if (outcome.answer && outcome.answer->refusal) {
    app.shell_state.refuse(outcome.answer->action, *outcome.answer->refusal);
  } else if (outcome.answer) {
    app.shell_state.succeeded(outcome.answer->action);
  }
  if (outcome.restart) app.forms.pending.restart = index;
  if (outcome.removal) app.forms.pending.removal = index;
  if (outcome.profile_changed) {
    app.record([&](storage::Settings& next) {
      storage::LaunchProfile* profile = agent_fleet::find_profile(next, agent.workspace, agent.name);
      if (!profile) return false;
      profile->account_id = agent.account;
      profile->own_history = agent.own_history;
      return true;
    });
  }
  if (outcome.adoption_cancel) app.shell_state.terminal_adopt.reset();
  if (outcome.adoption_request) {
    const std::size_t row = *outcome.adoption_request;
    if (agent.running()) {
      app.shell_state.refuse(shell::Refusable::move_conversation, "Stop the terminal before moving a conversation into it");
    } else if (!app.shell_state.terminal_adopt || app.shell_state.terminal_adopt->agent != index ||
               row >= app.shell_state.terminal_adopt->conversations.size()) {
      app.shell_state.refuse(shell::Refusable::move_conversation, "Choose a conversation first");
    } else {
      storage::LaunchProfile profile;
      profile.id = agent.identity;
      const auto folder = terminal_history::terminal_folder(profile);
      const terminal_history::SharedConversation& chosen = app.shell_state.terminal_adopt->conversations[row];
      if (!folder) {
        app.shell_state.refuse(shell::Refusable::move_conversation, "Cannot locate this terminal's history");
      } else {
        const auto live = terminal_history::live_sessions(chosen.config_dir);
        if (std::find(live.begin(), live.end(), chosen.transcript.id) != live.end()) {
          app.shell_state.refuse(shell::Refusable::move_conversation,
                                 "That conversation is open in a running Claude Code process. Close it there first.");
        } else if (auto moved = terminal_history::move_transcript(chosen.folder, *folder, chosen.transcript.id);
                   !moved) {
          app.shell_state.refuse(shell::Refusable::move_conversation, moved.error());
        } else {
          agent.last_session = chosen.transcript.id;
          app.terminals.remember_session(index);
          app.shell_state.terminal_adopt.reset();
          app.shell_state.succeeded(shell::Refusable::move_conversation);
        }
      }
    }
  }
  if (outcome.rename_start) app.shell_state.rename = RenameEdit{false, index, *outcome.rename_start};
  if (outcome.rename_finish) app.rooms.finish_rename(*outcome.rename_finish);
}


void main_area(Deskloom& app, const ImRect& rect) {
  app.shell_state.shell_layout.main_area = gui::Rect{rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y};
  Panel panel("##main-area", rect, theme::VOID, ImVec2(0, 0));
  main_background(rect);
  ImGui::SetCursorScreenPos(ImVec2(rect.Min.x + 14, rect.Min.y + 8));
  // With an inspector open its close tab stands over the area's right edge: pages wrap before it.
  const bool inspector_open = rect.Max.x < ImGui::GetIO().DisplaySize.x;
  const float right_margin = inspector_open ? close_tab_reach + 8 : 14;
  ImGui::BeginChild("##main-content", ImVec2(rect.GetWidth() - 14 - right_margin, rect.GetHeight() - 16), false,
                    ImGuiWindowFlags_NoBackground);
  std::string& view = app.shell_state.shell_layout.main_view;
  app.shell_state.shell_layout.process_rows.clear();
  if (app.applications.page_open() && !app.shell_state.settings_page_open) {
    view = "connections";
    scrolling_page("##application-connections", [&] { app.applications.draw_page_for(app.settings(), app.fleet.chat_agents, app.shell_state.selected_workspace); });
  } else if (app.shell_state.settings_page_open) {
    view = "settings";
    scrolling_page("##application-settings", [&] { app_shell::settings_page(app); });
  } else if (app.shell_state.current_page == deskloom::page_diagnostics) {
    view = "diagnostics";
    ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
    ImGui::TextUnformatted("Processes & conversations");
    ImGui::PopFont();
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextWrapped("Selecting a row opens that agent's inspector. Changing views does not restart processes.");
    ImGui::PopStyleColor();
    ImGui::BeginChild("##processes", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
    app.processes_page();
    ImGui::EndChild();
  } else if (app.shell_state.current_page == deskloom::page_tasks) {
    view = "tasks";
    if (auto action = task_board(app.shell_state.task_board_layout, app.forms.task, app.settings().tasks,
                                 app.fleet.chat_agents, app.shell_state.selected_workspace)) {
      carry_out(app, *action);
    }
  } else if (app.shell_state.current_page == deskloom::page_manager_tasks) {
    view = "manager tasks";
    carry_out(app, manager_task_board(managers_view(app), manager_page_inputs(app)));
  } else if (app.shell_state.current_page == deskloom::page_managers) {
    view = "managers";
    carry_out(app, managers_page(managers_view(app), manager_page_inputs(app), app.fleet.chat_agents));
  } else if (app.shell_state.current_page == deskloom::page_plans) {
    view = "plans";
    // The page lists the host's tasks of this workspace, so the task it names is there.
    if (auto open = plans(app.plans_ui, selected_workspace(app), app.persistent(), app.managers)) {
      open_managed_task(app.shell_state, app.manager_ui, *open);
    }
  } else if (app.shell_state.current_page == deskloom::page_plugins) {
    view = "plugins";
    if (selected_workspace(app)) app.plugins.page_step(app.shell_state.selected_workspace);
    for (PluginPageAction& action : plugins(app.plugins, selected_workspace(app))) carry_out(app, action);
  } else if (app.shell_state.current_page >= deskloom::page_plugin_tabs &&
             show_plugin_tab(app, app.shell_state.current_page - deskloom::page_plugin_tabs)) {
    view = "plugin tab";
  } else {
    // A tab whose plugin is gone, switched off or no longer offers one gives the area back to the
    // office for good: a plugin switched on again, or another moving into its place, does not
    // bring a tab back unasked.
    if (app.shell_state.current_page >= deskloom::page_plugin_tabs) app.shell_state.current_page = deskloom::page_office;
    view = "office";
    show_office(app);
  }
  ImGui::EndChild();
}

// The width an open inspector is drawn at when its right edge is at `right`: the user's width, as
// far as the window leaves the main area its least width beside it, and never narrowed below the
// width its card needs. The user's width is kept, so that a window made narrow and then wide again
// shows the inspector as it was.
float shown_inspector_width(float& user_width, float least, float width, float right) {
  user_width = std::clamp(user_width, least, std::max(least, width - sidebar_width - 160));
  const float room = std::max(inspector_narrowed_width, right - sidebar_width - main_area_least_width);
  return std::min(user_width, room);
}

// The thin grip along an inspector's left edge; dragging it changes the panel's width as shown,
// and the user's width with it.
void resize_grip(const char* id, const ImRect& panel_rect, float shown, float& panel_width) {
  Panel grip(id, ImRect(panel_rect.Min.x - 3, panel_rect.Min.y, panel_rect.Min.x + 3, panel_rect.Max.y),
             theme::TRANSPARENT, ImVec2(0, 0), ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar,
             overlay_flags);
  ImGui::InvisibleButton("##grip", ImVec2(6, panel_rect.GetHeight()));
  const bool active = ImGui::IsItemActive();
  if (ImGui::IsItemHovered() || active) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  if (active && ImGui::GetIO().MouseDelta.x != 0) panel_width = shown - ImGui::GetIO().MouseDelta.x;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(panel_rect.Min.x, panel_rect.Min.y),
                                      ImVec2(panel_rect.Min.x, panel_rect.Max.y),
                                      theme::col(active ? theme::VIOLET : theme::HAIRLINE), 1.0f);
}

// The tab that sticks out of the inspector's left edge and closes it.
bool close_tab(const char* id, std::size_t index, const ImRect& panel) {
  const ImVec2 at(panel.Min.x - close_tab_reach, panel.Min.y + 18);
  ImGui::SetNextWindowPos(at);
  ImGui::SetNextWindowSize(ImVec2(close_tab_reach + 1, 56));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  char name[64];
  std::snprintf(name, sizeof name, "##%s-%zu", id, index);
  ImGui::Begin(name, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::PopStyleVar(2);
  const theme::Response response = theme::allocate(ImVec2(close_tab_reach + 1, 56), theme::Sense::Click, ImGui::GetID("tab"));
  gui::Context& context = gui::current();
  const float t = gui::animate_value(context.memory(), context.repaint(), response.id ^ 0x7ab5u,
                                     response.hovered ? 1.0f : 0.0f, 0.16f, context.now());
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImRect& r = response.rect;
  using theme::mix;
  using theme::rgb;
  // The ground: a gradient with rounded left corners.
  list->AddRectFilledMultiColor(r.Min, r.Max, theme::col(mix(rgb(0x17191E), rgb(0x1F1F22), t)),
                                theme::col(mix(rgb(0x17191E), rgb(0x1F1F22), t)),
                                theme::col(mix(rgb(0x0D0E11), rgb(0x2D2D31), t)),
                                theme::col(mix(rgb(0x0D0E11), rgb(0x2D2D31), t)));
  list->AddRect(r.Min, r.Max, theme::col(mix(rgb(0x343438), rgb(0xF4F4F5), 0.55f * t)), 10.0f,
                ImDrawFlags_RoundCornersLeft, 1.0f);
  list->AddLine(ImVec2(r.Min.x + 1, r.Min.y + 10), ImVec2(r.Min.x + 1, r.Max.y - 10),
                theme::col(mix(rgb(0x202024), rgb(0xB7B7C1), 0.45f * t)), 1.0f);
  const ImVec2 c(r.GetCenter().x + 1, r.GetCenter().y);
  const ImRect plate(c.x - 11, c.y - 18, c.x + 11, c.y + 18);
  list->AddRectFilled(plate.Min, plate.Max, theme::col(mix(rgb(0x050505), rgb(0x1B1B1E), t)), 9.0f);
  list->AddRect(plate.Min, plate.Max, theme::col(mix(rgb(0x202024), rgb(0x343438), t)), 9.0f, 0, 1.0f);
  const float cx = c.x + 1.5f * t;
  const ImU32 ink = theme::col(mix(theme::SLATE, theme::TEXT, t));
  list->AddLine(ImVec2(cx - 5.5f, c.y - 9), ImVec2(cx + 5.5f, c.y), ink, 2.0f);
  list->AddLine(ImVec2(cx + 5.5f, c.y), ImVec2(cx - 5.5f, c.y + 9), ink, 2.0f);
  if (response.hovered) ImGui::SetTooltip("Close inspector");
  ImGui::End();
  return response.clicked;
}

void carry_out(Deskloom& app, const HeaderAction& action) {
  if (std::holds_alternative<CloseConnectionsPage>(action)) {
    app.applications.close_page();
  } else if (std::holds_alternative<ShowWorkspaceManager>(action)) {
    app.manager_ui.room_filter.reset();
    app.manager_ui.selected_task.reset();
  } else if (std::holds_alternative<FitCampus>(action)) {
    app.office.request_campus_fit();
  } else if (std::holds_alternative<ResetArrangement>(action)) {
    app.office.reset_arrangement();
  } else if (const auto* start = std::get_if<StartStructuredAgent>(&action)) {
    app.start_structured(start->provider);
  } else if (std::holds_alternative<OpenTabPrompt>(action)) {
    app.plugins.tab_prompt().open = true;
    app.plugins.tab_prompt().error.clear();
  }
}

void pending_restart_and_removal(Deskloom& app) {
  if (auto index = std::exchange(app.forms.pending.restart, std::nullopt)) {
    if (auto restarted = app.terminals.restart_terminal_at(*index); !restarted) {
      app.shell_state.refuse(shell::Refusable::restart_terminal, restarted.error());
    } else {
      app.shell_state.succeeded(shell::Refusable::restart_terminal);
      // A launch refused for a name that already has a desk pointed the user here.
      app.shell_state.succeeded(shell::Refusable::launch);
    }
  }
  if (auto index = std::exchange(app.forms.pending.removal, std::nullopt)) {
    if (auto removed = app.remove_terminal_at(*index); !removed) {
      app.shell_state.refuse(shell::Refusable::remove_terminal, removed.error());
    } else {
      app.shell_state.succeeded(shell::Refusable::remove_terminal);
    }
  }
}

// What "Delete room?" lists about the room it asks for; none once that room is gone.
std::optional<RoomDeletionFacts> room_deletion_facts(const Deskloom& app) {
  const auto [workspace, room] = *app.forms.pending.room_deletion;
  const std::vector<storage::Workspace>& workspaces = app.settings().workspaces;
  if (workspace >= workspaces.size() || room >= workspaces[workspace].groups.size()) return std::nullopt;
  return RoomDeletionFacts{app.rooms.room_occupants(workspace, room), app.rooms.room_references(workspace, room),
                           app.rooms.room_manager_blocker(workspace, room)};
}

// The room chosen in a terminal's inspector goes through the one executor of workspace actions,
// as a viewer's and the campus's moves do: the destination's desks are checked again, and the
// live terminal and its saved launch profile move together. A refusal keeps both where they are.
void pending_room_move(Deskloom& app) {
  auto move = std::exchange(app.shell_state.pending_room_move, std::nullopt);
  if (!move || move->workspace >= app.settings().workspaces.size()) return;
  const storage::Workspace& place = app.settings().workspaces[move->workspace];
  const auto agent = std::find_if(app.fleet.agents.begin(), app.fleet.agents.end(), [&](const deskloom::Agent& a) {
    return a.workspace == move->workspace && a.name == move->name;
  });
  if (agent == app.fleet.agents.end()) {
    app.shell_state.refuse(shell::Refusable::move_terminal, "Terminal no longer exists");
    return;
  }
  if (move->room >= place.group_ids.size()) {
    app.shell_state.refuse(shell::Refusable::move_terminal, "Room no longer exists");
    return;
  }
  const std::uint64_t current = agent->room < place.group_ids.size() ? place.group_ids[agent->room].value : 0;
  const workspace_commands::Terminal action{
      agent->terminal.id(),
      workspace_commands::TerminalMetadata{agent->name, agent->name, current, place.group_ids[move->room].value}};
  const workspace_commands::ExternalResult moved = app.execute_remote_effect(place.id, action);
  if (const auto* failure = std::get_if<workspace_commands::EffectFailure>(&moved)) {
    app.shell_state.refuse(shell::Refusable::move_terminal, failure->sentence);
  } else {
    app.shell_state.succeeded(shell::Refusable::move_terminal);
  }
}

// The other devices' workspaces as the sidebar and the settings page offer them.
workspace_network_view::Directory remote_directory(const Deskloom& app) {
  if (!app.workspace_network) return {};
  return app.workspace_network->directory(app.workspace_discovery ? &app.workspace_discovery->projection() : nullptr);
}

// The remote workspace shown, empty for none.
std::string shown_remote(const Deskloom& app) {
  return app.workspace_network ? app.workspace_network->shown_remote() : std::string();
}

// The shell while a workspace of another device is shown: its page header, the notification
// strip and the remote workspace page in the main area. The local inspectors, dialogs and launch
// form wait until the local workspace is back.
void remote_layout(Deskloom& app, const ImRect& header, const ImVec2& display) {
  workspace_network_view::NetworkPart& part = *app.workspace_network;
  remote_workspace_ui::Network& network = part.page_network();
  const workspace_network::RemoteView view = network.view();
  remote_workspace_ui::WorkspaceState& state = part.pages().state(view.remote_workspace_id);
  if (header.Min.x < header.Max.x) {
    Panel panel("##page-header", header, theme::TRANSPARENT, ImVec2(0, 0),
                ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar, overlay_flags);
    remote_page_header(*app.context, view, state, header);
  }
  const float strip_top = std::max(display.y - notification_strip::panel_height, title_bar_height);
  app.notifications.draw_in(gui::Rect{sidebar_width, strip_top, display.x, display.y});
  const ImRect main(sidebar_width, title_bar_height, display.x, strip_top);
  Panel panel("##main-area", main, theme::VOID, ImVec2(0, 0));
  main_background(main);
  app.shell_state.shell_layout.main_view = "remote workspace";
  app.shell_state.shell_layout.process_rows.clear();
  ImGui::SetCursorScreenPos(ImVec2(main.Min.x + 14, main.Min.y + 8));
  ImGui::BeginChild("##main-content", ImVec2(main.GetWidth() - 28, main.GetHeight() - 16), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
  remote_workspace_ui::workspace_view(*app.context, part.pages(), network, view.remote_workspace_id);
  ImGui::EndChild();
}

// The whole shell for one frame.
void draw(Deskloom& app) {
  gui::Context& context = *app.context;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float width = display.x, height = display.y;
  app.shell_state.shell_layout.controls.clear();

  // 1. Title bar.
  TitleBarOutcome bar;
  {
    Panel panel("##title-bar", ImRect(0, 0, width, title_bar_height), theme::TRANSPARENT, ImVec2(0, 0),
                ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
    bar = title_bar(context, app.updates, active_agents(app.fleet.agents, app.fleet.chat_agents), deskloom::running_process_limit, width);
  }
  if (bar.update_confirmed) {
    app.forms.exit.confirmation = true;
    app.forms.exit.shutting_down = true;
  }
  send(context, bar.command, app.forms.exit);
  const float controls_left = bar.controls_left;

  // 2. Sidebar.
  std::vector<SidebarAction> sidebar_actions;
  {
    Panel panel("##sidebar", ImRect(0, title_bar_height, sidebar_width, height), theme::BASE, ImVec2(14, 0));
    const SidebarInputs inputs{.settings = app.settings(),
                               .terminals = app.fleet.agents,
                               .launches = app.fleet.pending_launches,
                               .structured = app.fleet.chat_agents,
                               .manager_role = [&app](std::size_t index) { return app.rooms.manager_role(index); },
                               .managers = app.managers,
                               .connections_open = app.applications.page_open(),
                               .release_notes_shown = app.release_notes.shown(),
                               .file_changes_shown = app.demo().shows_file_changes(),
                               .signed_in = app.login ? std::optional(app.login->authority().has_value()) : std::nullopt,
                               .remote = remote_directory(app),
                               .remote_shown = shown_remote(app),
                               .remote_sections = [&app, &context] {
                                 workspace_network_view::NetworkPart& part = *app.workspace_network;
                                 remote_sidebar(context, part.page_network().view(), part.pages(), part.page_network());
                               }};
    sidebar_actions = sidebar(inputs, app.shell_state, app.forms);
  }
  for (const SidebarAction& action : sidebar_actions) app_shell::run_sidebar_action(app, action);

  // 3. Page header over the title bar, from the sidebar's edge to the window buttons.
  const ImRect header(sidebar_width, 0, std::min(controls_left, width), 40);

  // 4. A workspace of another device shown (as the sidebar's clicks have left it) takes the rest.
  if (!shown_remote(app).empty()) {
    remote_layout(app, header, display);
    return;
  }

  // 5.1 A rename whose agent is no longer the selected one is finished.
  if (app.shell_state.rename && !app.shell_state.rename->structured && app.shell_state.selected_terminal != app.shell_state.rename->index) {
    app.rooms.finish_rename({true, false, app.shell_state.rename->index});
  }

  // 5.2 Terminal inspector.
  float right = width;
  if (app.shell_state.selected_terminal && *app.shell_state.selected_terminal < app.fleet.agents.size()) {
    const std::size_t index = *app.shell_state.selected_terminal;
    if (app.shell_state.terminal_view_state.owner != app.shell_state.selected_terminal) {
      app.shell_state.terminal_view_state = {};
      app.shell_state.terminal_view_state.owner = app.shell_state.selected_terminal;
    }
    const float shown = shown_inspector_width(app.shell_state.inspector_width, inspector_min_width, width, right);
    const ImRect panel_rect(right - shown, title_bar_height, right, height);
    TerminalInspectorOutcome outcome;
    {
      Panel panel("##terminal-inspector", panel_rect, theme::BASE, ImVec2(14, 12), inspector_flags);
      terminal_inspector(context, {app.fleet.agents[index], index, app.settings(), free_desks(app, app.fleet.agents[index].workspace)},
                         app.shell_state, outcome);
    }
    // The panel's left edge resizes it.
    resize_grip("##terminal-inspector-grip", panel_rect, shown, app.shell_state.inspector_width);
    if (close_tab("terminal-inspector-close", index, panel_rect)) {
      app.shell_state.selected_terminal.reset();
      app.shell_state.terminal_captured = false;
    }
    carry_out(app, index, outcome);
    right = panel_rect.Min.x;
  }

  // 5.3 Structured inspector: the conversation panel of the selected structured agent, beside the
  // terminal inspector when a terminal is selected too, with the terminal's close tab standing in
  // the gap between them rather than over the conversation's controls.
  if (app.shell_state.selected_chat && *app.shell_state.selected_chat < app.fleet.chat_agents.size()) {
    if (right < width) right -= close_tab_reach;
    const std::size_t index = *app.shell_state.selected_chat;
    app.fleet.chat_agents[index].shown_frame = context.frame_number();
    const float shown = shown_inspector_width(app.shell_state.structured_inspector_width,
                                              structured_inspector_min_width, width, right);
    const ImRect panel_rect(right - shown, title_bar_height, right, height);
    StructuredInspectorOutcome outcome;
    {
      Panel panel("##structured-inspector", panel_rect, theme::BASE, ImVec2(14, 12), inspector_flags);
      const StructuredInspectorInputs inputs{app.fleet.chat_agents[index], app.settings(), app.rooms.room_choice(index),
                                             app.rooms.manager_role(index), app.maintenance.provider_controls(index),
                                             [&app, index] { app.collaboration.agent_card(index); }};
      theme::inspector::bounded_content(theme::RAISED, [&] { outcome = structured_inspector(context, inputs); });
    }
    carry_out(app, index, outcome);
    resize_grip("##structured-inspector-grip", panel_rect, shown, app.shell_state.structured_inspector_width);
    if (close_tab("chat-inspector-close", index, panel_rect)) app.shell_state.selected_chat.reset();
    right = panel_rect.Min.x;
  }

  // 5.4 The pending room move of a terminal.
  pending_room_move(app);
  // 5.5 The workspace windows.
  const std::vector<storage::Workspace>& workspaces = app.settings().workspaces;
  const auto run_dialog = [&](std::optional<DialogAction> action) {
    if (action) app.run_dialog_action(*action);
  };
  if (app.forms.workspace.create_open) run_dialog(create_workspace_dialog(app.forms));
  if (app.forms.workspace.settings_open) {
    const std::size_t index = app.shell_state.selected_workspace;
    const bool busy = index < workspaces.size() && app.rooms.workspace_busy(index);
    run_dialog(workspace_settings_dialog(app.forms, workspaces, index, busy));
  }
  if (app.forms.pending.workspace_deletion) run_dialog(workspace_deletion_dialog(app.forms, app.settings().workspaces));
  if (app.plugins.tab_prompt().open) {
    if (auto described = tab_prompt_dialog(app.plugins.tab_prompt(),
                                           tab_builders(app.fleet.chat_agents, app.shell_state.selected_workspace, app.discovery.providers))) app.plugins.send_tab_request(*described);
  }
  if (app.forms.pending.room_deletion) {
    run_dialog(room_deletion_dialog(app.forms, app.settings().workspaces, room_deletion_facts(app)));
  }
  folder_chooser(*app.context, app.forms.folder_picker, app.forms.workspace);
  // 5.6 Deferred restart and removal.
  pending_restart_and_removal(app);

  // 5.7 Page header.
  std::vector<HeaderAction> header_actions;
  if (header.Min.x < header.Max.x) {
    Panel panel("##page-header", header, theme::TRANSPARENT, ImVec2(0, 0),
                ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar, overlay_flags);
    const std::size_t shown = app.shell_state.selected_workspace;
    const PageHeaderInputs inputs{
        .workspace = shown < app.settings().workspaces.size() ? &app.settings().workspaces[shown] : nullptr,
        .active = active_agents(app.fleet.agents, app.fleet.chat_agents, shown),
        .connections_page_open = app.applications.page_open(),
        .providers = app.discovery.providers,
        .tab_prompt_open = app.plugins.tab_prompt().open};
    header_actions = page_header(context, app.shell_state, app.forms, inputs, header, controls_left < width);
  }
  for (const HeaderAction& action : header_actions) carry_out(app, action);

  // 5.8 The notification strip along the bottom, between the sidebar and the inspectors; its
  // summary column carries the status line.
  const float strip_top = std::max(height - notification_strip::panel_height, title_bar_height);
  app.notifications.draw_in(gui::Rect{sidebar_width, strip_top, right, height});

  // 5.9 Main area.
  const ImRect main(sidebar_width, title_bar_height, right, strip_top);
  main_area(app, main);

  // 5.10 The launch dialog.
  if (app.forms.terminal.open) {
    if (auto launch = launch_dialog(app.forms, app.shell_state, app.settings(), app.discovery.providers)) {
      app.run_dialog_action(*launch);
    }
  }

  // 5.11 The answers of the provider version checks.
  app.maintenance.drain_provider_checks();
}

}  // namespace

}  // namespace shell

void app_shell::draw(deskloom::Deskloom& app) {
  app.shell_state.terminal_drawn.reset();
  shell::draw(app);
  // Only the terminal on screen wakes the window for its output; the others wake it when their
  // output ends, which their cards show. A terminal that comes into view with output it did not
  // wake for is drawn again at once.
  for (std::size_t i = 0; i < app.fleet.agents.size(); ++i) {
    if (app.fleet.agents[i].terminal.set_output_wakes(app.shell_state.terminal_drawn == i)) app.context->request_repaint();
  }
}
