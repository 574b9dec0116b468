#include "conversation_view/processes_list.hpp"

#include <imgui.h>

#include <string>

#include "deskloom.hpp"

namespace conversation_view {

void processes_list(deskloom::Deskloom& app) {
  const std::size_t workspace = app.selected_workspace;
  // Positions count agents of every workspace, so a row selects the agent it shows.
  for (std::size_t i = 0; i < app.agents.size(); ++i) {
    const deskloom::Agent& agent = app.agents[i];
    if (agent.workspace != workspace) continue;
    const std::string label =
        agent.name + " · terminal · " + (agent.running() ? "running" : "exited") + "##terminal-" + std::to_string(i);
    if (ImGui::Button(label.c_str())) {
      app.selected_terminal = i;
      app.selected_chat.reset();
      app.terminal_captured = false;
    }
  }
  // Structured agents follow with their own rows once they exist.
}

}  // namespace conversation_view
