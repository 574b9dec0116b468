// The Conversation tab: under its "History" / "File changes" switch, either the host's saved
// sessions, the selected agent's console rebuilt from the host's conversation document (only when
// the host publishes a new value), older rows on request and the agent's panel; or the Git changes
// of the host's project.

#include <imgui.h>

#include <fmt/format.h>

#include "git_changes_view/git_changes_view.hpp"
#include "remote_workspace_ui/agent_card.hpp"
#include "remote_workspace_ui/agent_panel.hpp"
#include "remote_workspace_ui/git_panel.hpp"
#include "structured_console/document.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;
namespace surface = workspace_document::surface;

void conversation_history(Frame& frame) {
  const SharedValue document = frame.document(surface::Workspace{});
  const auto* history = document ? member(*document, "history").if_array() : nullptr;
  if (!ImGui::CollapsingHeader("Conversation history")) return;
  if (!history || history->empty()) return;
  ImGui::BeginDisabled(!frame.editing());
  for (std::size_t i = history->size(); i-- > 0;) {
    const Value& entry = (*history)[i];
    const std::string label = text(member(member(entry, "session"), "label")).value_or("Provider session");
    ImGui::PushID(static_cast<int>(i));
    if (theme::button(label.c_str())) {
      frame.actions.push_back(wc::ResumeHistory{text(member(entry, "key")).value_or(std::string())});
      frame.state.pending_session = text(member(member(entry, "session"), "session_id"));
    }
    ImGui::PopID();
  }
  ImGui::EndDisabled();
}

// The agent the host now runs for the session a history entry resumed.
void select_pending_session(Frame& frame) {
  WorkspaceState& state = frame.state;
  if (!state.pending_session) return;
  const SharedValue manager = frame.document(surface::Manager{});
  const auto* agents = manager ? member(*manager, "agents").if_array() : nullptr;
  if (!agents) return;
  for (const Value& entry : *agents) {
    if (text(member(entry, "session_id")) != state.pending_session) continue;
    if (flag(member(entry, "active")) != std::optional<bool>(true)) continue;
    if (auto id = count(member(entry, "id"))) {
      state.selected_agent = *id;
      state.pending_session.reset();
      state.refresh_main.reset();
      return;
    }
  }
}

}  // namespace

void apply_conversation(Frame& frame, std::uint64_t agent, structured_console::Console& console) {
  WorkspaceState& state = frame.state;
  const std::string key = agent_key(frame.view.remote_workspace_id, agent);
  const SharedValue document = frame.document(surface::Conversation{agent});
  if (!document) {
    console.clear_remote_content();
    state.applied_conversations.erase(key);
    return;
  }
  if (auto applied = state.applied_conversations.find(key);
      applied != state.applied_conversations.end() && applied->second == document) {
    return;
  }
  auto read = read_as<structured_console::ConsoleDocument>(*document);
  if (!read) {
    state.notice = read.error();
    return;
  }
  if (auto applied = console.apply_remote_document(std::move(*read)); !applied) {
    state.notice = applied.error();
    return;
  }
  state.applied_conversations[key] = document;
}

void conversation_tab(Frame& frame) {
  WorkspaceState& state = frame.state;
  select_pending_session(frame);
  // "File changes" shows the host project's Git changes in place of the conversation.
  if (git_changes_view::switch_with_bleed(git_place_key(GitPlace::Page, frame.view.remote_workspace_id), 0)) {
    git_panel(frame.ui, frame.view, frame.network, GitPlace::Page);
    return;
  }
  conversation_history(frame);
  if (!state.selected_agent) return;
  const std::uint64_t agent = *state.selected_agent;
  RemoteConsole& remote = state.console(agent_key(frame.view.remote_workspace_id, agent));
  apply_conversation(frame, agent, remote.console);

  const SharedValue provider = frame.document(surface::Provider{agent});
  // The composer dictates into this agent of this host, for the provider generation it shows.
  remote.view.dictation_target = dictation::Target::make(
      "remote:" + frame.view.remote_workspace_id, agent, "agent-prompt",
      fmt::format("{}:{}", frame.view.host_incarnation, count(member(provider, "generation")).value_or(0)));
  if (!agent_card(frame, agent)) {
    // Without the provider's generation there is no card; the name still heads the transcript.
    const std::string name = provider ? text(member(*provider, "name")).value_or("Agent") : "Agent";
    ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
    ImGui::TextUnformatted(name.c_str());
    ImGui::PopFont();
  }

  const SharedValue document = frame.document(surface::Conversation{agent});
  if (document && flag(member(member(*document, "_sync"), "more")) == std::optional<bool>(true)) {
    ImGui::BeginDisabled(!frame.connected);
    if (theme::button("Load older messages")) {
      if (auto asked = frame.network.request_older(workspace_document::Document{surface::Conversation{agent}});
          !asked) {
        state.notice = asked.error();
      }
    }
    ImGui::EndDisabled();
  }
  agent_panel(frame, agent, remote);
}

}  // namespace remote_workspace_ui
