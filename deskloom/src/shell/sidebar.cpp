// The left column: the application's pages, the local workspaces, the agents of the workspace
// being viewed, its saved terminals, its history or file changes, the note on the local process
// mode and the account row. It changes only the shell's state and the forms it opens, and returns
// the rest as actions (shell/sidebar.hpp).

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>

#include "app_updates/app_updates.hpp"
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

// One frame of the column: what it draws from, the state it changes and what it asks of others.
struct Column {
  const SidebarInputs& in;
  ShellState& shell;
  Forms& forms;
  std::vector<SidebarAction> actions;
  // The connections page as this frame's clicks have left it.
  bool connections_open = false;
  // A remote workspace is shown as this frame's clicks have left it.
  bool remote_shown = false;
};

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

void remember(Column& column, std::string label, const ImRect& rect) {
  column.shell.shell_layout.controls.push_back(
      {std::move(label), gui::Rect{rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y}});
}

void show_connections(Column& column, bool open) {
  if (column.connections_open == open) return;
  column.connections_open = open;
  column.actions.push_back(ShowConnections{open});
}

// A local page, workspace or agent was chosen: the remote workspace shown gives way to it.
void leave_remote(Column& column) {
  if (!column.remote_shown) return;
  column.remote_shown = false;
  column.actions.push_back(CloseRemoteWorkspace{});
}

// The settings page is shown in place of the connections page and a remote workspace.
void open_settings(Column& column) {
  column.shell.settings_page_open = true;
  show_connections(column, false);
  leave_remote(column);
  column.shell.terminal_captured = false;
}

// Another page or agent was chosen: the settings page and the connections page give way to it.
void leave_pages(Column& column) {
  column.shell.settings_page_open = false;
  show_connections(column, false);
  leave_remote(column);
}

void application_pages(Column& column) {
  ShellState& shell = column.shell;
  // A remote workspace shown stands over the pages ("Open view" leaves the settings page under it).
  const bool remote = column.remote_shown;
  if (theme::nav_row("Application settings", std::nullopt, shell.settings_page_open && !remote, theme::CYAN).clicked) {
    open_settings(column);
  }
  if (theme::nav_row("Application connections", std::nullopt, column.connections_open && !remote,
                     theme::rgb(0xFF4AC4)).clicked) {
    shell.settings_page_open = false;
    show_connections(column, true);
    leave_remote(column);
    shell.terminal_captured = false;
    shell.selected_chat.reset();
    shell.selected_terminal.reset();
  }
  const theme::Response news =
      theme::nav_row("What's new", app_updates::program_version, column.in.release_notes_shown, theme::CYAN);
  remember(column, "What's new", news.rect);
  if (news.clicked) column.actions.push_back(OpenReleaseNotes{});
  theme::vertical_space(16);
}

// The workspace at `index` becomes the one shown, at its first room and with nothing selected.
void show_workspace(ShellState& shell, std::size_t index) {
  shell.selected_workspace = index;
  shell.selected_room = 0;
  shell.selected_terminal.reset();
  shell.selected_chat.reset();
}

void workspaces(Column& column) {
  ShellState& shell = column.shell;
  const std::vector<storage::Workspace>& all = column.in.settings.workspaces;
  theme::section_label("Workspaces");
  theme::same_line_at_right(22, theme::flat_row_margin);
  const bool create = theme::button("+##create-workspace", ImVec2(22, 0));
  remember(column, "Create workspace", ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
  if (create) {
    column.forms.workspace.create_open = true;
    if (shell.selected_workspace < all.size()) column.forms.workspace.new_folder = all[shell.selected_workspace].directory;
    shell.terminal_captured = false;
  }
  // Not while the dialog it opened is up: the pointer resting on the button would lay the hover over
  // the dialog's first field.
  if (ImGui::IsItemHovered() && !column.forms.workspace.create_open) ImGui::SetTooltip("Create workspace");
  for (std::size_t i = 0; i < all.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    const bool selected = shell.selected_workspace == i && !shell.settings_page_open && !column.remote_shown;
    bool clicked = false;
    std::optional<int> picked;
    const std::string& name = all[i].name;
    theme::flat_row(selected, theme::BLUE, [&] {
      const float menu = theme::row_overflow_menu_width;
      clicked = theme::row_label(name, std::nullopt, theme::reserve_at_right(menu, theme::flat_row_margin), selected)
                    .clicked;
      theme::same_line_at_right(menu, theme::flat_row_margin);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      theme::row_overflow_menu(picked);
      remember(column, "workspace menu: " + name, ImRect(at.x, at.y, at.x + menu, at.y + 22));
    });
    if (picked) {
      if (*picked == 2) {
        column.forms.pending.workspace_deletion = i;
      } else {
        if (shell.selected_workspace != i) show_workspace(shell, i);
        column.forms.workspace.settings_open = true;
      }
    }
    if (clicked) {
      leave_pages(column);
      show_workspace(shell, i);
      shell.terminal_captured = false;
    }
    ImGui::PopID();
  }
}

// The workspaces of the user's other devices. A pressed row leaves whatever local page or agent was
// shown; the remote workspace page takes their place.
void remote_workspaces(Column& column) {
  const workspace_network_view::RowsClick click =
      workspace_network_view::workspace_rows(column.in.remote, column.in.remote_shown);
  if (!click.clicked) return;
  ShellState& shell = column.shell;
  shell.settings_page_open = false;
  show_connections(column, false);
  shell.selected_chat.reset();
  shell.selected_terminal.reset();
  shell.terminal_captured = false;
  if (click.open) {
    column.actions.push_back(OpenRemoteWorkspace{*click.open});
    column.remote_shown = true;
  }
}

// What a card's label leaves at its right for the start toggle: the card's reserve and inner
// margin (22), the toggle (20) and the space before it (8).
constexpr float toggle_width = 50;

// The kept conversation of a structured agent, or null.
const storage::ConversationProfile* kept_conversation(const storage::Settings& settings, base::AgentId agent) {
  for (const storage::ConversationProfile& profile : settings.conversations) {
    if (profile.agent_id == agent) return &profile;
  }
  return nullptr;
}

bool runs(std::span<const conversation_view::ChatAgent> agents, base::AgentId agent) {
  return std::ranges::any_of(agents, [&](const conversation_view::ChatAgent& each) { return each.id == agent; });
}

// Where a roster card that starts at the cursor ends inside: the card leaves its reserve at the
// column's right and an inner margin of 8.
float card_inner_right() { return ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x - 14 - 8; }

// The start-with-app toggle at the right edge of a card: on unless the conversation's start-up is
// turned off. True when clicked.
bool start_toggle(Column& column, const storage::ConversationProfile& profile, float right) {
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - 20), ImGui::GetCursorScreenPos().y));
  const theme::Response toggle = theme::startup_toggle(!profile.runtime.startup_disabled);
  remember(column, "start: " + profile.name, toggle.rect);
  return toggle.clicked;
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
// narrow, so that the status line under it always shows; a cut name shows whole on hover, where
// alike names that differ only at their ends are told apart.
theme::Response card_label(std::string_view name, std::string_view status, float reserve, bool selected) {
  const float width = std::max(ImGui::GetContentRegionAvail().x - reserve, 48.0f);
  const gui::TextLayout fitted = theme::row_text(name, std::nullopt, selected, width);
  const std::string one_row = fitted.text();
  const theme::Response label = theme::row_label(one_row, status, reserve, selected);
  if (fitted.elided && label.hovered) ImGui::SetTooltip("%.*s", static_cast<int>(name.size()), name.data());
  return label;
}

// The word a structured agent's card shows.
std::string structured_status(const conversation_view::ChatAgent& agent) {
  return std::string(conversation_view::sidebar_word(agent.state()));
}

// What the team's cards asked for in this frame, carried out after the cards: a start toggle, or
// a saved conversation to resume.
struct TeamClicks {
  bool any = false;
  std::optional<base::AgentId> startup;
  std::optional<storage::ConversationProfile> resume;
};

void terminal_cards(Column& column, TeamClicks& clicks) {
  ShellState& shell = column.shell;
  for (std::size_t i = 0; i < column.in.terminals.size(); ++i) {
    const deskloom::Agent& agent = column.in.terminals[i];
    if (agent.workspace != shell.selected_workspace) continue;
    clicks.any = true;
    ImGui::PushID(static_cast<int>(i));
    const bool selected = shell.selected_terminal == i;
    const char* state = agent.running() ? "Running" : "Exited";
    bool clicked = false;
    const theme::Response card = theme::roster_card(selected, theme::VIOLET, 14, [&] {
      robot_head(conversation_view::ManagerRole::None, agent.name);
      theme::roster_state_mark(state);
      ImGui::SameLine();
      clicked = card_label(agent.name, state, 0, selected).clicked;
    });
    if (clicked || card.clicked) {
      leave_pages(column);
      shell.selected_terminal = i;
      shell.selected_chat.reset();
      shell.terminal_captured = false;
    }
    ImGui::PopID();
  }
  for (const deskloom::PendingLaunch& launch : column.in.launches) {
    if (launch.profile.workspace != shell.selected_workspace) continue;
    clicks.any = true;
    ImGui::PushID(&launch);
    theme::roster_card(false, theme::VIOLET, 14, [&] {
      robot_head(conversation_view::ManagerRole::None, launch.profile.name);
      theme::roster_state_mark("Starting");
      ImGui::SameLine();
      card_label(launch.profile.name, "Starting", 0, false);
    });
    ImGui::PopID();
  }
}

void structured_cards(Column& column, TeamClicks& clicks) {
  ShellState& shell = column.shell;
  for (std::size_t i = 0; i < column.in.structured.size(); ++i) {
    const conversation_view::ChatAgent& agent = column.in.structured[i];
    if (agent.workspace != shell.selected_workspace) continue;
    clicks.any = true;
    ImGui::PushID(static_cast<int>(i) + 100000);
    const bool selected = shell.selected_chat == i;
    const std::string state = structured_status(agent);
    const storage::ConversationProfile* kept = kept_conversation(column.in.settings, agent.id);
    const float right = card_inner_right();
    bool clicked = false;
    const theme::Response card = theme::roster_card(selected, theme::PINK, 14, [&] {
      robot_head(column.in.manager_role(i), agent.name);
      theme::roster_state_mark(state);
      ImGui::SameLine();
      clicked = card_label(agent.name, state, kept ? toggle_width : 0, selected).clicked;
      if (kept && start_toggle(column, *kept, right)) clicks.startup = kept->agent_id;
    });
    if (clicked || card.clicked) {
      leave_pages(column);
      shell.selected_chat = i;
      shell.selected_terminal.reset();
      shell.terminal_captured = false;
    }
    ImGui::PopID();
  }
}

// The kept conversations of the workspace that are not running.
void saved_conversation_cards(Column& column, TeamClicks& clicks) {
  const SidebarInputs& in = column.in;
  const std::size_t shown = column.shell.selected_workspace;
  for (const storage::ConversationProfile& profile : in.settings.conversations) {
    if (profile.workspace != shown || runs(in.structured, profile.agent_id)) continue;
    clicks.any = true;
    ImGui::PushID(static_cast<int>(profile.agent_id.value & 0x7fffffff));
    const float right = card_inner_right();
    bool clicked = false, toggled = false;
    const theme::Response card = theme::roster_card(false, theme::TEXT_DIM, 14, [&] {
      const storage::Workspace& home = in.settings.workspaces[shown];
      robot_head(static_cast<conversation_view::ManagerRole>(
                     in.managers.manager_role(profile.agent_id.value, home.id, profile.group_id)),
                 profile.name);
      theme::roster_state_mark("Saved");
      ImGui::SameLine();
      clicked = card_label(profile.name, "Saved · Not running", toggle_width, false).clicked;
      toggled = start_toggle(column, profile, right);
    });
    if (toggled) clicks.startup = profile.agent_id;
    else if (clicked || card.clicked) clicks.resume = profile;
    ImGui::PopID();
  }
}

void dim_note(float size, const char* text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
  ImGui::TextWrapped("%s", text);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void team(Column& column) {
  theme::vertical_space(18);
  theme::section_label("Team");
  TeamClicks clicks;
  terminal_cards(column, clicks);
  structured_cards(column, clicks);
  saved_conversation_cards(column, clicks);
  if (clicks.startup) column.actions.push_back(ToggleConversationStartup{*clicks.startup});
  if (clicks.resume) column.actions.push_back(ResumeConversation{std::move(*clicks.resume)});
  if (!clicks.any) dim_note(12.0f, "No agents in this workspace yet.");
}

// The launch form filled in from a saved terminal, for review.
void review_launch(Column& column, const storage::LaunchProfile& profile) {
  TerminalForm& form = column.forms.terminal;
  form.name = profile.name;
  form.command = profile.executable;
  form.args = format_form_args(profile.args);
  form.account = profile.account_id;
  form.own_history = profile.own_history;
  column.shell.selected_room = static_cast<std::size_t>(profile.group);
  form.open = true;
  column.shell.terminal_captured = false;
}

void saved_terminals(Column& column) {
  const std::vector<storage::LaunchProfile>& profiles = column.in.settings.profiles;
  const std::size_t shown = column.shell.selected_workspace;
  bool header = false;
  std::optional<std::string> forget;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const storage::LaunchProfile& profile = profiles[i];
    if (profile.workspace != shown) continue;
    if (!header) {
      theme::vertical_space(18);
      theme::section_label("Saved terminals");
      header = true;
    }
    ImGui::PushID(static_cast<int>(i));
    bool review = false, remove = false, toggle = false;
    const theme::Response row = theme::flat_row(false, theme::ORCHID, [&] {
      const float controls = theme::side_by_side(theme::startup_toggle_size, theme::small_button_width("×"));
      const float reserve = theme::reserve_at_right(controls, theme::flat_row_margin);
      const bool cut =
          theme::row_text(profile.name, std::nullopt, false, std::max(ImGui::GetContentRegionAvail().x - reserve, 48.0f))
              .elided;
      review = theme::row_label(profile.name, std::nullopt, reserve, false).clicked;
      // A cut name shows whole on hover, above what a click does.
      if (ImGui::IsItemHovered()) {
        if (cut) ImGui::SetTooltip("%s\nReview launch settings", profile.name.c_str());
        else ImGui::SetTooltip("Review launch settings");
      }
      theme::same_line_at_right(controls, theme::flat_row_margin);
      const theme::Response start = theme::startup_toggle(profile.startup);
      toggle = start.clicked;
      remember(column, "saved start: " + profile.name, start.rect);
      if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", profile.startup
                                    ? "Starts with the app, continuing its last conversation where the CLI supports "
                                      "it. Click to turn off."
                                    : "Click to start this terminal with the app");
      }
      ImGui::SameLine();
      remove = ImGui::SmallButton("×");
      remember(column, "forget: " + profile.name, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Forget saved settings; running processes are untouched");
    });
    remember(column, "saved terminal: " + profile.name, row.rect);
    if (toggle) column.actions.push_back(ToggleTerminalStartup{profile.workspace, profile.name});
    if (review) review_launch(column, profile);
    if (remove) forget = profile.name;
    ImGui::PopID();
  }
  if (forget) column.actions.push_back(ForgetTerminal{shown, std::move(*forget)});
}

std::string_view history_provider_name(storage::StructuredProvider provider) {
  return provider_catalog::display_name(provider_catalog::from_structured(provider));
}

void conversation_history(Column& column, base::WorkspaceId workspace) {
  theme::section_label("Conversation history");
  dim_note(11.0f, "Recent 64 provider sessions opened here · independent of kept agents");
  std::optional<storage::ProviderSessionRecord> chosen;
  bool listed = false;
  const auto& history = column.in.settings.session_history;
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
  if (!listed) dim_note(11.0f, "Provider sessions opened here will appear here, including temporary agents' sessions.");
  if (chosen) column.actions.push_back(ResumeProviderSession{std::move(*chosen)});
}

// The workspace's past conversations, or under the other tab of the switch its Git changes.
void history_or_changes(Column& column) {
  const std::vector<storage::Workspace>& all = column.in.settings.workspaces;
  if (column.shell.selected_workspace >= all.size()) return;
  const storage::Workspace& workspace = all[column.shell.selected_workspace];
  theme::vertical_space(18);
  const std::string key = fmt::format("local:{}", workspace.id);
  if (column.in.file_changes_shown) {
    // The demonstration shows the file changes: the column scrolls them into view below its team.
    git_changes_view::choose_file_changes(key);
    ImGui::SetScrollHereY(0.0f);
  }
  if (!git_changes_view::switch_with_bleed(key, 14)) return conversation_history(column, workspace.id);
  git_changes_view::panel(key, [folder = workspace.directory](const std::optional<std::string>& file) {
    return git_changes::cached(folder, file);
  });
}

void local_process_mode() {
  theme::vertical_space(18);
  theme::section_label("Local process mode");
  dim_note(11.5f, "Codex coordination and application-session tools are available in conversation mode; terminal "
                  "sessions have the plugin, workspace and image tools.");
  theme::vertical_space(16);
}

// The height kept at the bottom of the column for the account row.
constexpr float account_row_height = 46.0f;

// The account row pinned at the bottom of the column.
void account_row(Column& column) {
  ImGui::Separator();
  const bool signed_in = column.in.signed_in.value_or(false);
  const auto title = product_login_view::account_row_title(signed_in);
  if (theme::nav_row(title, std::nullopt, false, theme::rgb(0x00EDFF)).clicked) {
    open_settings(column);
    column.shell.reveal = SettingsSection::product_account;
    if (column.in.signed_in == false) column.actions.push_back(ProductSignIn{});
  }
}

}  // namespace

std::vector<SidebarAction> sidebar(const SidebarInputs& in, ShellState& shell, Forms& forms) {
  Column column{in, shell, forms, {}, in.connections_open, !in.remote_shown.empty()};
  column_ground();
  const float height = std::max(0.0f, ImGui::GetContentRegionAvail().y - account_row_height);
  if (ImGui::BeginChild("##sidebar-scroll", ImVec2(0, height), false, ImGuiWindowFlags_NoBackground)) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
    theme::vertical_space(12);
    application_pages(column);
    workspaces(column);
    remote_workspaces(column);
    if (column.remote_shown) {
      if (in.remote_sections) in.remote_sections();
    } else {
      team(column);
      saved_terminals(column);
      history_or_changes(column);
      local_process_mode();
    }
    ImGui::PopStyleVar();
  }
  ImGui::EndChild();
  account_row(column);
  return std::move(column.actions);
}

std::size_t active_agents(std::span<const deskloom::Agent> terminals,
                          std::span<const conversation_view::ChatAgent> structured,
                          std::optional<std::size_t> workspace) {
  const auto counted = [&](std::size_t of) { return !workspace || of == *workspace; };
  std::size_t active = 0;
  for (const deskloom::Agent& agent : terminals) active += counted(agent.workspace) && agent.running();
  for (const conversation_view::ChatAgent& agent : structured) active += counted(agent.workspace) && !agent.stopped;
  return active;
}

}  // namespace shell
