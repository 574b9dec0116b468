// The sidebar's sections for a workspace of another device, drawn from its workspace document:
// one kept-agent row per desk of the host's campus, the history or file-changes switch, and the
// host's conversation history. A row opens its agent or terminal on the page; a saved agent is
// started and a history entry resumed on the host, each as one workspace action submitted at once.

#include <imgui.h>

#include <fmt/format.h>

#include "git_changes_view/git_changes_view.hpp"
#include "remote_workspace_ui/git_panel.hpp"
#include "remote_workspace_ui/kept_agent_row.hpp"
#include "shell/remote_shell.hpp"
#include "theme/panels.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/roster.hpp"
#include "theme/widgets.hpp"

namespace shell {

namespace {

namespace rw = remote_workspace_ui;
namespace wc = workspace_commands;
using rw::count;
using rw::flag;
using rw::member;
using rw::text;
using rw::Value;

// Campus occupants from here on are saved agents that do not run.
constexpr std::uint64_t saved_occupants = 100000;

// Sends what the rows asked for; a refusal is the page's notice. The command identifiers of the
// actions that went out, in order (empty for one that did not).
std::vector<std::string> submit(rw::Network& network, rw::WorkspaceState& state, std::vector<wc::Action>& actions) {
  std::vector<std::string> sent;
  for (const wc::Action& action : actions) {
    auto submitted = network.submit(action);
    if (!submitted) state.notice = submitted.error();
    sent.push_back(submitted ? *submitted : std::string());
  }
  actions.clear();
  return sent;
}

void open_agent(rw::WorkspaceState& state, std::uint64_t agent) {
  state.selected_agent = agent;
  state.tab = rw::RemoteTab::Conversation;
  state.refresh_main.reset();
  state.refresh_inspector.reset();
}

void team(const Value& document, rw::WorkspaceState& state, bool may_edit, std::vector<wc::Action>& actions) {
  theme::vertical_space(18);
  theme::section_label("Team");
  const auto* rooms = member(document, "campus").if_array();
  if (!rooms) return;
  std::size_t row = 0;
  for (const Value& room : *rooms) {
    const auto* desks = room.if_array();
    if (!desks) continue;
    for (const Value& desk : *desks) {
      if (!desk.is_object()) continue;
      ImGui::PushID(static_cast<int>(row++));
      const std::optional<std::uint64_t> agent = count(member(desk, "agent"));
      const std::optional<std::uint64_t> terminal = count(member(desk, "terminal"));
      const std::string name = text(member(desk, "name")).value_or("Agent");
      const std::string bubble = text(member(desk, "bubble")).value_or("Saved");
      const Value* kept = agent ? rw::kept_record(document, *agent) : nullptr;
      const bool selected = agent && state.selected_agent == agent;
      bool clicked = false;
      const theme::Response card = theme::roster_card(selected, theme::PINK, 14, [&] {
        clicked = rw::kept_agent_row({desk, name, bubble, selected, kept, may_edit, agent}, actions).clicked;
      });
      if (clicked || card.clicked) {
        const std::optional<std::uint64_t> occupant = count(member(desk, "id"));
        if (occupant && *occupant >= saved_occupants) {
          if (may_edit && kept) {
            actions.push_back(wc::SavedAgent{*agent, text(member(*kept, "revision")).value_or(std::string()), false});
          }
        } else if (agent) {
          open_agent(state, *agent);
        } else if (terminal) {
          state.selected_terminal = terminal;
          state.tab = rw::RemoteTab::Terminal;
          state.refresh_main.reset();
          state.refresh_inspector.reset();
        }
      }
      ImGui::PopID();
    }
  }
}

void history(const Value& document, rw::Network& network, rw::WorkspaceState& state, bool may_edit) {
  const auto* entries = member(document, "history").if_array();
  if (!entries || entries->empty()) {
    ImGui::PushFont(theme::font(gui::Family::Proportional, 11.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextWrapped("Provider sessions opened on the host will appear here.");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    return;
  }
  std::optional<std::size_t> chosen;
  ImGui::BeginDisabled(!may_edit);
  for (std::size_t i = entries->size(); i-- > 0;) {
    const Value& entry = (*entries)[i];
    const std::string label = text(member(member(entry, "session"), "label")).value_or("Conversation");
    ImGui::PushID(static_cast<int>(i));
    if (theme::button(label.c_str(), ImVec2(-1, 0)) && may_edit) chosen = i;
    ImGui::PopID();
  }
  ImGui::EndDisabled();
  if (!chosen) return;
  const Value& entry = (*entries)[*chosen];
  std::vector<wc::Action> resume{wc::ResumeHistory{text(member(entry, "key")).value_or(std::string())}};
  if (submit(network, state, resume).front().empty()) return;
  // The conversation tab selects the session's agent once the host lists it.
  state.pending_session = text(member(member(entry, "session"), "session_id"));
  state.tab = rw::RemoteTab::Conversation;
  state.refresh_main.reset();
  state.refresh_inspector.reset();
}

}  // namespace

void remote_sidebar(gui::Context& ui, const workspace_network::RemoteView& view, rw::Pages& pages, rw::Network& network) {
  auto found = view.documents.find(rw::key_of(workspace_document::surface::Workspace{}));
  if (found == view.documents.end() || !found->second) return;
  const Value& document = *found->second;
  rw::WorkspaceState& state = pages.state(view.remote_workspace_id);
  // The sidebar's commands are answered under the main area.
  rw::NotingNetwork noting(network, state.sent, rw::Area::Main);
  const bool may_edit = view.connected() && flag(member(document, "administration")) == std::optional<bool>(true);
  std::vector<wc::Action> actions;
  team(document, state, may_edit, actions);
  submit(noting, state, actions);
  theme::vertical_space(18);
  const std::string key = rw::git_place_key(rw::GitPlace::Sidebar, view.remote_workspace_id);
  if (git_changes_view::switch_with_bleed(key, 14)) rw::git_panel(ui, view, noting, rw::GitPlace::Sidebar);
  else history(document, noting, state, may_edit);
}

}  // namespace shell
