// The left column: the local workspaces, the agents of the workspace being viewed, its saved
// terminals and the note on the local process mode. It changes only view state, except for the
// saved terminals, which it edits and saves.

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "git_changes_view/git_changes_view.hpp"
#include "product_login_view/product_login_view.hpp"
#include "campus_visuals/visuals.hpp"
#include "shell/shell.hpp"
#include "theme/controls.hpp"
#include "theme/gradients.hpp"
#include "theme/panels.hpp"
#include "theme/roster.hpp"
#include "theme/rows.hpp"
#include "theme/widgets.hpp"

namespace shell {

namespace {

void column_ground() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect column(window->Pos.x - 7, window->Pos.y, window->Pos.x + window->Size.x + 7,
                      window->Pos.y + window->Size.y);
  ImDrawList* list = window->DrawList;
  list->PushClipRect(window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y), false);
  theme::gradient_quad(list, column, theme::BASE, theme::BASE, theme::rgb(0x050505), theme::rgb(0x050505));
  const theme::Color glow{0x12, 0x08, 0x1A, 0x1A};
  theme::gradient_quad(list, ImRect(column.Min.x, column.Min.y, column.Max.x, column.Min.y + 190), glow, glow,
                       theme::TRANSPARENT, theme::TRANSPARENT);
  const float edge = window->Pos.x + window->Size.x;
  theme::brand_bar(list, ImRect(edge - 2, column.Min.y, edge, column.Max.y));
  list->PopClipRect();
}

void space(float height) { ImGui::Dummy(ImVec2(0, height)); }

void remember(Deskloom& app, std::string label, const ImRect& rect) {
  app.shell_state.shell_layout.controls.push_back({std::move(label), gui::Rect{rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y}});
}

void application_pages(Deskloom& app) {
  if (theme::nav_row("Application settings", std::nullopt, app.shell_state.settings_page_open, theme::CYAN).clicked) {
    app.shell_state.settings_page_open = true;
    app.applications.close_page();
    app.shell_state.terminal_captured = false;
  }
  if (theme::nav_row("Application connections", std::nullopt, app.applications.page_open(), theme::rgb(0xFF4AC4)).clicked) {
    app.shell_state.settings_page_open = false;
    app.applications.open_page();
    app.shell_state.terminal_captured = false;
    app.shell_state.selected_chat.reset();
    app.shell_state.selected_terminal.reset();
  }
  const theme::Response news =
      theme::nav_row("What's new", deskloom::program_version, app.release_notes.shown(), theme::CYAN);
  remember(app, "What's new", news.rect);
  if (news.clicked) app.release_notes.open_all();
  space(16);
}

void workspaces(Deskloom& app) {
  theme::section_label("Workspaces");
  theme::same_line_at_right(22, theme::flat_row_margin);
  const bool create = theme::button("+##create-workspace", ImVec2(22, 0));
  remember(app, "Create workspace", ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
  if (create) {
    app.forms.workspace.create_open = true;
    if (app.shell_state.selected_workspace < app.settings().workspaces.size()) {
      app.forms.workspace.new_folder = app.settings().workspaces[app.shell_state.selected_workspace].directory;
    }
    app.shell_state.terminal_captured = false;
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Create workspace");
  for (std::size_t i = 0; i < app.settings().workspaces.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    const bool selected = app.shell_state.selected_workspace == i && !app.shell_state.settings_page_open;
    bool clicked = false;
    std::optional<int> picked;
    const std::string name = app.settings().workspaces[i].name;
    theme::flat_row(selected, theme::BLUE, [&] {
      clicked = theme::row_label(name, std::nullopt, 34, selected).clicked;
      theme::same_line_at_right(24, theme::flat_row_margin);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      theme::row_overflow_menu(picked);
      remember(app, "workspace menu: " + name, ImRect(at.x, at.y, at.x + 24, at.y + 22));
    });
    if (picked) {
      if (*picked == 2) {
        app.forms.pending.workspace_deletion = i;
      } else {
        if (app.shell_state.selected_workspace != i) {
          app.shell_state.selected_workspace = i;
          app.shell_state.selected_room = 0;
          app.shell_state.selected_terminal.reset();
          app.shell_state.selected_chat.reset();
        }
        app.forms.workspace.settings_open = true;
      }
    }
    if (clicked) {
      app.shell_state.settings_page_open = false;
      app.applications.close_page();
      app.shell_state.selected_workspace = i;
      app.shell_state.selected_room = 0;
      app.shell_state.selected_terminal.reset();
      app.shell_state.selected_chat.reset();
      app.shell_state.terminal_captured = false;
    }
    ImGui::PopID();
  }
}

// What a card's label leaves at its right for the start toggle: the card's reserve and inner
// margin (22), the toggle (20) and the space before it (8).
constexpr float toggle_width = 50;

// The kept conversation of a structured agent, or null.
const storage::ConversationProfile* kept_conversation(const Deskloom& app, base::AgentId agent) {
  for (const storage::ConversationProfile& profile : app.settings().conversations) {
    if (profile.agent_id == agent) return &profile;
  }
  return nullptr;
}

// Where a roster card that starts at the cursor ends inside: the card leaves its reserve at the
// column's right and an inner margin of 8.
float card_inner_right() { return ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x - 14 - 8; }

// The start-with-app toggle at the right edge of a card: on unless the conversation's start-up is
// turned off. True when clicked.
bool start_toggle(Deskloom& app, const storage::ConversationProfile& profile, float right) {
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - 20), ImGui::GetCursorScreenPos().y));
  const theme::Response toggle = theme::startup_toggle(!profile.runtime.startup_disabled);
  remember(app, "start: " + profile.name, toggle.rect);
  return toggle.clicked;
}

// Turns the kept conversation's start with the app on or off; a refusal or failed save changes
// nothing and says why in the status line.
void toggle_startup(Deskloom& app, base::AgentId agent) {
  auto changed = app.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        for (storage::ConversationProfile& profile : next.conversations) {
          if (profile.agent_id != agent) continue;
          profile.runtime.startup_disabled = !profile.runtime.startup_disabled;
          return true;
        }
        return base::fail(std::string("Agent is no longer kept"));
      },
      Deskloom::saved_when_loaded("Could not save workspace: "));
  if (!changed) app.status = changed.error();
}

// The agent's campus robot head at the start of its card: a 40 × 40 square.
void robot_head(conversation_view::ManagerRole role, std::string_view name) {
  const campus_visuals::Role campus_role = role == conversation_view::ManagerRole::Workspace
                                               ? campus_visuals::Role::WorkspaceManager
                                           : role == conversation_view::ManagerRole::Room ? campus_visuals::Role::GroupManager
                                                                                          : campus_visuals::Role::Worker;
  const theme::Response head = theme::allocate(ImVec2(40, 40), theme::Sense::Hover);
  campus_visuals::robot_head(ImGui::GetWindowDrawList(), head.rect, campus_role, name);
  ImGui::SameLine();
}

// A card's name and status line. The name keeps to one row, cut with "…" where the card is
// narrow, so that the status line under it always shows.
theme::Response card_label(std::string_view name, std::string_view status, float reserve, bool selected) {
  const float width = std::max(ImGui::GetContentRegionAvail().x - reserve, 48.0f);
  const std::string one_row = theme::row_text(name, std::nullopt, selected, width).text();
  return theme::row_label(one_row, status, reserve, selected);
}

// The word a structured agent's card shows.
std::string structured_status(const conversation_view::ChatAgent& agent) {
  return std::string(conversation_view::sidebar_word(agent.state()));
}

void team(Deskloom& app) {
  space(18);
  theme::section_label("Team");
  bool any = false;
  // A start toggle clicked in this frame, carried out after the cards.
  std::optional<base::AgentId> startup;
  for (std::size_t i = 0; i < app.agents.size(); ++i) {
    deskloom::Agent& agent = app.agents[i];
    if (agent.workspace != app.shell_state.selected_workspace) continue;
    any = true;
    ImGui::PushID(static_cast<int>(i));
    const bool selected = app.shell_state.selected_terminal == i;
    const char* state = agent.running() ? "Running" : "Exited";
    bool clicked = false;
    const theme::Response card = theme::roster_card(selected, theme::VIOLET, 14, [&] {
      robot_head(conversation_view::ManagerRole::None, agent.name);
      theme::roster_state_mark(state);
      ImGui::SameLine();
      clicked = card_label(agent.name, state, 0, selected).clicked;
    });
    if (clicked || card.clicked) {
      app.shell_state.settings_page_open = false;
      app.applications.close_page();
      app.shell_state.selected_terminal = i;
      app.shell_state.selected_chat.reset();
      app.shell_state.terminal_captured = false;
    }
    ImGui::PopID();
  }
  for (const deskloom::PendingLaunch& launch : app.pending_launches) {
    if (launch.profile.workspace != app.shell_state.selected_workspace) continue;
    any = true;
    ImGui::PushID(&launch);
    theme::roster_card(false, theme::VIOLET, 14, [&] {
      robot_head(conversation_view::ManagerRole::None, launch.profile.name);
      theme::roster_state_mark("Starting");
      ImGui::SameLine();
      card_label(launch.profile.name, "Starting", 0, false);
    });
    ImGui::PopID();
  }
  for (std::size_t i = 0; i < app.chat_agents.size(); ++i) {
    conversation_view::ChatAgent& agent = app.chat_agents[i];
    if (agent.workspace != app.shell_state.selected_workspace) continue;
    any = true;
    ImGui::PushID(static_cast<int>(i) + 100000);
    const bool selected = app.shell_state.selected_chat == i;
    const std::string state = structured_status(agent);
    const storage::ConversationProfile* kept = kept_conversation(app, agent.id);
    const float right = card_inner_right();
    bool clicked = false;
    const theme::Response card = theme::roster_card(selected, theme::PINK, 14, [&] {
      robot_head(app.manager_role(i), agent.name);
      theme::roster_state_mark(state);
      ImGui::SameLine();
      clicked = card_label(agent.name, state, kept ? toggle_width : 0, selected).clicked;
      if (kept && start_toggle(app, *kept, right)) startup = kept->agent_id;
    });
    if (clicked || card.clicked) {
      app.shell_state.settings_page_open = false;
      app.applications.close_page();
      app.shell_state.selected_chat = i;
      app.shell_state.selected_terminal.reset();
      app.shell_state.terminal_captured = false;
    }
    ImGui::PopID();
  }
  std::optional<storage::ConversationProfile> resume;
  for (const storage::ConversationProfile& profile : app.settings().conversations) {
    if (profile.workspace != app.shell_state.selected_workspace || app.chat_index(profile.agent_id.value)) continue;
    any = true;
    ImGui::PushID(static_cast<int>(profile.agent_id.value & 0x7fffffff));
    const float right = card_inner_right();
    bool clicked = false, toggled = false;
    const theme::Response card = theme::roster_card(false, theme::TEXT_DIM, 14, [&] {
      const storage::Workspace& home = app.settings().workspaces[app.shell_state.selected_workspace];
      robot_head(static_cast<conversation_view::ManagerRole>(
                     app.managers.manager_role(profile.agent_id.value, home.id, profile.group_id)),
                 profile.name);
      theme::roster_state_mark("Saved");
      ImGui::SameLine();
      clicked = card_label(profile.name, "Saved · Not running", toggle_width, false).clicked;
      toggled = start_toggle(app, profile, right);
    });
    if (toggled) startup = profile.agent_id;
    else if (clicked || card.clicked) resume = profile;
    ImGui::PopID();
  }
  if (startup) toggle_startup(app, *startup);
  if (resume) app.resume_conversation(*resume);
  if (!any) {
    ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextWrapped("No agents in this workspace yet.");
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
}

void saved_terminals(Deskloom& app) {
  // A copy: the clicks below change the list, and take effect next frame.
  const std::vector<storage::LaunchProfile> profiles = app.settings().profiles;
  bool header = false;
  std::optional<std::string> forget;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const storage::LaunchProfile& profile = profiles[i];
    if (profile.workspace != app.shell_state.selected_workspace) continue;
    if (!header) {
      space(18);
      theme::section_label("Saved terminals");
      header = true;
    }
    ImGui::PushID(static_cast<int>(i));
    bool review = false, remove = false, toggle = false;
    theme::flat_row(false, theme::ORCHID, [&] {
      review = theme::row_label(profile.name, std::nullopt, 52, false).clicked;
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Review launch settings");
      theme::same_line_at_right(62, theme::flat_row_margin);
      toggle = theme::startup_toggle(profile.startup).clicked;
      if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", profile.startup
                                    ? "Starts with the app, continuing its last conversation where the CLI supports "
                                      "it. Click to turn off."
                                    : "Click to start this terminal with the app");
      }
      ImGui::SameLine();
      remove = ImGui::SmallButton("×");
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Forget saved settings; running processes are untouched");
    });
    if (toggle) {
      app.record([&](storage::Settings& next) {
        storage::LaunchProfile* stored = deskloom::find_profile(next, profile.workspace, profile.name);
        if (stored) stored->startup = !stored->startup;
        return stored != nullptr;
      });
    }
    if (review) {
      app.forms.terminal.name = profile.name;
      app.forms.terminal.command = profile.executable;
      app.forms.terminal.args = deskloom::format_form_args(profile.args);
      app.forms.terminal.account = profile.account_id;
      app.forms.terminal.own_history = profile.own_history;
      app.shell_state.selected_room = static_cast<std::size_t>(profile.group);
      app.forms.terminal.open = true;
      app.shell_state.terminal_captured = false;
    }
    if (remove) forget = profile.name;
    ImGui::PopID();
  }
  if (forget) {
    app.record([&](storage::Settings& next) {
      std::erase_if(next.profiles, [&](const storage::LaunchProfile& p) {
        return p.workspace == app.shell_state.selected_workspace && p.name == *forget;
      });
      return true;
    });
  }
}

std::string_view history_provider_name(storage::StructuredProvider provider) {
  return provider_catalog::display_name(provider_catalog::from_structured(provider));
}

void conversation_history(Deskloom& app) {
  if (app.shell_state.selected_workspace >= app.settings().workspaces.size()) return;
  const base::WorkspaceId workspace = app.settings().workspaces[app.shell_state.selected_workspace].id;
  theme::section_label("Conversation history");
  ImGui::PushFont(theme::font(gui::Family::Proportional, 11.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextWrapped("Recent 64 provider sessions opened here · independent of kept agents");
  ImGui::PopStyleColor();
  ImGui::PopFont();
  std::optional<storage::ProviderSessionRecord> chosen;
  bool listed = false;
  const auto& history = app.settings().session_history;
  for (std::size_t i = history.size(); i-- > 0;) {
    const storage::ProviderSessionRecord& record = history[i];
    if (record.workspace_id != workspace) continue;
    listed = true;
    ImGui::PushID(static_cast<int>(i));
    const std::string detail = fmt::format("{} · {}", history_provider_name(record.provider),
                                           base::text::first_chars(record.session_id, 8));
    bool clicked = false;
    theme::flat_row(false, theme::CYAN, [&] { clicked = theme::row_label(record.label, detail, 0, false).clicked; });
    if (ImGui::IsItemHovered()) {
      ImGui::SetTooltip("Provider session %s. Opens temporarily unless you explicitly keep its agent.",
                        record.session_id.c_str());
    }
    if (clicked) chosen = record;
    ImGui::PopID();
  }
  if (!listed) {
    ImGui::PushFont(theme::font(gui::Family::Proportional, 11.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextWrapped("Provider sessions opened here will appear here, including temporary agents' sessions.");
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  if (!chosen) return;
  auto resumed = app.resume_provider_session_at(*chosen);
  if (!resumed) {
    app.status = resumed.error();
    if (app.status.starts_with("Locate ")) app.shell_state.settings_page_open = true;
    return;
  }
  app.shell_state.selected_chat = app.chat_index(*resumed);
  app.shell_state.selected_terminal.reset();
}

// The workspace's past conversations, or under the other tab of the switch its Git changes.
void history_or_changes(Deskloom& app) {
  if (app.shell_state.selected_workspace >= app.settings().workspaces.size()) return;
  const storage::Workspace& workspace = app.settings().workspaces[app.shell_state.selected_workspace];
  space(18);
  const std::string key = fmt::format("local:{}", workspace.id);
  if (app.demo().shows_file_changes()) {
    // The demonstration shows the file changes: the column scrolls them into view below its team.
    git_changes_view::choose_file_changes(key);
    ImGui::SetScrollHereY(0.0f);
  }
  if (!git_changes_view::switch_with_bleed(key, 14)) return conversation_history(app);
  git_changes_view::panel(key, [folder = workspace.directory](const std::optional<std::string>& file) {
    return git_changes::cached(folder, file);
  });
}

void local_process_mode() {
  space(18);
  theme::section_label("Local process mode");
  ImGui::PushFont(theme::font(gui::Family::Proportional, 11.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextWrapped("Codex coordination is available in conversation mode. Remote/mobile and application-session "
                     "tools are not connected.");
  ImGui::PopStyleColor();
  ImGui::PopFont();
  space(16);
}

// The height kept at the bottom of the column for the account row.
constexpr float account_row_height = 46.0f;

// The account row pinned at the bottom of the column.
void account_row(Deskloom& app) {
  ImGui::Separator();
  const bool signed_in = app.login && app.login->authority().has_value();
  const auto title = product_login_view::account_row_title(signed_in);
  if (theme::nav_row(title, std::nullopt, false, theme::rgb(0x00EDFF)).clicked) {
    app.shell_state.settings_page_open = true;
    app.shell_state.terminal_captured = false;
    if (!signed_in && app.login) app.login->controller().sign_in();
  }
}

}  // namespace

void sidebar(Deskloom& app) {
  column_ground();
  const float height = std::max(0.0f, ImGui::GetContentRegionAvail().y - account_row_height);
  if (ImGui::BeginChild("##sidebar-scroll", ImVec2(0, height), false, ImGuiWindowFlags_NoBackground)) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
    space(12);
    // "Application connections" and the remote workspaces join the column with their subsystems.
    application_pages(app);
    workspaces(app);
    team(app);
    saved_terminals(app);
    history_or_changes(app);
    local_process_mode();
    ImGui::PopStyleVar();
  }
  ImGui::EndChild();
  account_row(app);
}

}  // namespace shell
