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
  // number that ends alike names, then what kind of process it is, and its state stays in view;
  // it shows whole on hover.
  auto button = [&](const std::string& name, const std::string& kind, const std::string& state, std::string_view id) {
    const std::string end = " · " + state;
    const std::string label = name + " · " + kind + end;
    const float room = ImGui::GetContentRegionAvail().x - 2 * ImGui::GetStyle().FramePadding.x;
    const auto wide = [](const std::string& text) { return ImGui::CalcTextSize(text.c_str()).x; };
    std::string shown = label;
    if (wide(label) > room) {
      std::string_view stem = name;
      std::string number;
      const auto space = name.find_last_of(' ');
      if (space != std::string::npos && space + 1 < name.size() &&
          name.find_first_not_of("0123456789", space + 1) == std::string::npos) {
        stem = std::string_view(name).substr(0, space);
        number = name.substr(space);
      }
      const float least = wide("Abc…");
      const float left = room - wide(number + " · " + kind + end);
      if (left >= least) {
        shown = theme::fitted_text(stem, left) + number + " · " + kind + end;
      } else {
        // The kind gives way next, cut to a few characters or left out, the name keeping a few.
        const std::string named =
            (wide(std::string(stem)) <= least ? std::string(stem) : theme::fitted_text(stem, least)) + number;
        const float kind_room = room - wide(named + end);
        if (kind_room >= wide(" · Abc…")) shown = named + theme::fitted_text(" · " + kind, kind_room) + end;
        else if (kind_room >= 0) shown = named + end;
        // Where even that finds no room, the row is cut from its end as any text is.
        else shown = theme::fitted_text(label, room);
      }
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
    if (button(std::string(agent.name), "terminal", agent.running ? "running" : "exited", id))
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
    if (button(agent.name, std::string(provider_label(agent.provider)) + " conversation", state, id))
      picked = PickConversation{j};
  }
  return picked;
}

}  // namespace conversation_view
