#include "conversation_view/processes_list.hpp"

#include <imgui.h>

#include <string>

#include "deskloom.hpp"

namespace conversation_view {

void processes_list(deskloom::Deskloom& app) {
  const std::size_t workspace = app.shell_state.selected_workspace;
  auto& drawn = app.shell_state.shell_layout.process_rows;
  drawn.clear();
  auto button = [&](const std::string& label, std::string_view id) {
    const bool clicked = ImGui::Button((label + id.data()).c_str());
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    drawn.push_back({label, gui::Rect{min.x, min.y, max.x, max.y}});
    return clicked;
  };
  // Positions count agents of every workspace, so a row selects the agent it shows.
  for (std::size_t i = 0; i < app.agents.size(); ++i) {
    const deskloom::Agent& agent = app.agents[i];
    if (agent.workspace != workspace) continue;
    const std::string id = "##terminal-" + std::to_string(i);
    if (button(agent.name + " · terminal · " + (agent.running() ? "running" : "exited"), id)) {
      app.shell_state.selected_terminal = i;
      app.shell_state.selected_chat.reset();
      app.shell_state.terminal_captured = false;
    }
  }
  for (std::size_t j = 0; j < app.chat_agents.size(); ++j) {
    const ChatAgent& agent = app.chat_agents[j];
    if (agent.workspace != workspace) continue;
    // The word tells which conversation object the agent holds, not how far its protocol has come:
    // a Codex conversation still on its start thread reads "starting".
    const char* state = agent.stopped ? "stopped"
                        : (agent.conversation && !agent.conversation->starting()) ? "connected"
                                                                                  : "starting";
    const std::string id = "##chat-" + std::to_string(j);
    if (button(agent.name + " · " + std::string(provider_label(agent.provider)) + " conversation · " + state, id)) {
      app.shell_state.selected_chat = j;
      app.shell_state.selected_terminal.reset();
      app.shell_state.terminal_captured = false;
    }
  }
}

}  // namespace conversation_view
