// The structured agent's inspector body: the paused notice with the saved account-switch handoff,
// the removal of a stopped agent, then the agent's conversation panel (identity card, session
// controls and conversation). Drawing only records the removal request; the frame carries it out
// right after the panel.

#include <imgui.h>
#include <imgui_stdlib.h>

#include "shell/shell.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"

namespace shell {

void structured_inspector(Deskloom& app, std::size_t index, bool& remove_request) {
  conversation_view::ChatAgent& agent = app.chat_agents[index];
  if (agent.paused) {
    ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    ImGui::TextWrapped(
        "Agent paused. Send a prompt or enable queued work to continue. Restart does not replay previous work.");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    std::string& handoff = agent.account_switch.handoff;
    if (!handoff.empty() && ImGui::CollapsingHeader("Saved account-switch handoff")) {
      ImGui::TextWrapped(
          "Review current files and prior outcomes before continuing. This text is not automatically replayed after "
          "restart.");
      ImGui::InputTextMultiline("##saved-handoff", &handoff,
                                ImVec2(-1, ImGui::GetTextLineHeight() * 6 + ImGui::GetStyle().FramePadding.y * 2));
      if (theme::button("Copy handoff into prompt")) agent.console.draft = handoff;
    }
    if (theme::button("Enable queued work for this agent")) agent.paused = false;
  }
  if (agent.stopped && theme::button("Remove stopped agent from campus")) remove_request = true;
  ImGui::Dummy(ImVec2(0, 2));
  agent.show(*app.context);
}

}  // namespace shell
