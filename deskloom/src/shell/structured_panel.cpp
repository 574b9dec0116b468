// The structured agent's inspector body: the paused notice with the saved account-switch handoff,
// the removal of a stopped agent, the agent's room, its account-switch policy, then its conversation
// panel (identity card with its account chooser, session controls and conversation). Drawing only
// records the removal request, which the frame carries out right after the panel; an account
// picked in the identity card is switched to at the end of the body. A room picked above the
// policy moves the agent at once through the application's checked presentation change, as the
// agents' move tool does.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <utility>

#include "account_switch/account_switch.hpp"
#include "conversation_view/account_picker.hpp"
#include "shell/room_combo.hpp"
#include "shell/shell.hpp"
#include "theme/controls.hpp"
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
    if (!handoff.empty() && theme::section_header("Saved account-switch handoff")) {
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

  const storage::StructuredProvider provider =
      static_cast<storage::StructuredProvider>(static_cast<std::uint8_t>(agent.provider));
  const std::string folder = agent.workspace < app.settings().workspaces.size()
                                 ? app.settings().workspaces[agent.workspace].directory
                                 : std::string();
  std::optional<std::uint64_t> chosen;
  conversation_view::AccountPicker picker;
  picker.selected = agent.account;
  picker.label = account_switch::account_label(app.settings(), agent.account);
  picker.accounts = account_switch::account_choices(app.settings(), provider, folder);
  picker.choice = &chosen;
  picker.limit_hit = agent.conversation && agent.conversation->usage_limited();
  // The agent's room: a live agent moves at once, a stopped one only shows where it sits. The holder
  // of the workspace-wide manager role takes no desk, so every room is open to it.
  const conversation_view::RoomChoice places = app.room_choice(index);
  if (auto room = room_combo(places.rooms, places.free_desks, agent.room, places.workspace_manager, !agent.stopped)) {
    app.move_structured_agent(index, *room);
  }
  if (theme::section_header("Account-switch policy")) {
    account_switch::policy_fields(agent.account_switch, agent.provider == structured::ProviderKind::Codex,
                                  picker.accounts);
  }
  // The provider controls ride on the agent while it is drawn; the identity card sets the one
  // request the user made, carried out once the agent is drawn.
  agent.provider_controls = app.provider_controls(index);
  agent.show(*app.context, &picker, &places, app.manager_role(index), [&app, index] { app.agent_collaboration_card(index); });
  const std::optional<inspector_card::ProviderControls> controls = std::exchange(agent.provider_controls, std::nullopt);

  if (chosen) {
    if (auto switched = app.resume_agent_account(index, chosen, false); !switched) app.status = switched.error();
  }
  if (controls) app.apply_provider_controls(index, *controls);
}

}  // namespace shell
