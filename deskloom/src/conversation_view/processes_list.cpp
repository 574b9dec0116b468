#include "conversation_view/processes_list.hpp"

#include <imgui.h>

#include <string>

#include "conversation_view/chat_agent.hpp"
#include "theme/kit.hpp"

namespace conversation_view {

std::optional<ProcessPick> processes_list(std::size_t workspace, const std::vector<TerminalProcess>& terminals,
                                          const std::vector<ChatAgent>& conversations,
                                          std::vector<office::TaskButtonLayout>& drawn) {
  drawn.clear();
  std::optional<ProcessPick> picked;
  // A row keeps to the page's width: where it is narrow its name is cut with "…" before the
  // number that ends alike names and before its state, which stay in view, and it shows whole on
  // hover.
  auto button = [&](const std::string& name, const std::string& tail, std::string_view id) {
    const std::string label = name + tail;
    const float room = ImGui::GetContentRegionAvail().x - 2 * ImGui::GetStyle().FramePadding.x;
    std::string shown = label;
    if (ImGui::CalcTextSize(label.c_str()).x > room) {
      std::string_view stem = name;
      std::string kept = tail;
      const auto space = name.find_last_of(' ');
      if (space != std::string::npos && space + 1 < name.size() &&
          name.find_first_not_of("0123456789", space + 1) == std::string::npos) {
        stem = std::string_view(name).substr(0, space);
        kept = name.substr(space) + tail;
      }
      const float left = room - ImGui::CalcTextSize(kept.c_str()).x;
      // Where even the number and the state leave no room for a few characters of the name, the
      // row is cut from its end as any text is.
      shown = left >= ImGui::CalcTextSize("Abc…").x ? theme::fitted_text(stem, left) + kept
                                                    : theme::fitted_text(label, room);
    }
    const bool clicked = ImGui::Button((shown + std::string(id)).c_str());
    if (shown != label && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", label.c_str());
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    drawn.push_back({label, gui::Rect{min.x, min.y, max.x, max.y}});
    return clicked;
  };
  // Positions count agents of every workspace, so a row picks the agent it shows.
  for (std::size_t i = 0; i < terminals.size(); ++i) {
    const TerminalProcess& agent = terminals[i];
    if (agent.workspace != workspace) continue;
    const std::string id = "##terminal-" + std::to_string(i);
    if (button(std::string(agent.name), std::string(" · terminal · ") + (agent.running ? "running" : "exited"), id))
      picked = PickTerminal{i};
  }
  for (std::size_t j = 0; j < conversations.size(); ++j) {
    const ChatAgent& agent = conversations[j];
    if (agent.workspace != workspace) continue;
    // The word tells which conversation object the agent holds, not how far its protocol has come:
    // a Codex conversation still on its start thread reads "starting".
    const char* state = agent.stopped ? "stopped"
                        : (agent.conversation && !agent.conversation->starting()) ? "connected"
                                                                                  : "starting";
    const std::string id = "##chat-" + std::to_string(j);
    if (button(agent.name, " · " + std::string(provider_label(agent.provider)) + " conversation · " + state, id))
      picked = PickConversation{j};
  }
  return picked;
}

}  // namespace conversation_view
