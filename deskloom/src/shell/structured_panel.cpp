// The structured agent's inspector body: the paused notice with the saved account-switch handoff,
// the removal of a stopped agent, the agent's room, its account-switch policy, then its conversation
// panel (identity card with its account chooser, session controls and conversation). Drawing only
// records what was asked (a rename, the removal, a room, an account, a provider control) in the
// outcome, which the frame carries out right after the panel: the rename through the application's
// checked and saved name change, a room through its checked presentation change, as the agents'
// move tool does, then the account switch.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <utility>

#include "account_switch/account_switch.hpp"
#include "conversation_view/account_picker.hpp"
#include "theme/room_combo.hpp"
#include "shell/shell.hpp"
#include "theme/controls.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"

namespace shell {

StructuredInspectorOutcome structured_inspector(gui::Context& context, const StructuredInspectorInputs& in) {
  StructuredInspectorOutcome outcome;
  conversation_view::ChatAgent& agent = in.agent;
  const storage::StructuredProvider provider =
      static_cast<storage::StructuredProvider>(static_cast<std::uint8_t>(agent.provider));
  const std::string folder = agent.workspace < in.settings.workspaces.size()
                                 ? in.settings.workspaces[agent.workspace].directory
                                 : std::string();
  conversation_view::AccountPicker picker;
  picker.selected = agent.account;
  picker.label = account_switch::account_label(in.settings, agent.account);
  picker.accounts = account_switch::account_choices(in.settings, provider, folder);
  picker.choice = &outcome.account;
  picker.limit_hit = agent.conversation && agent.conversation->usage_limited();
  const conversation_view::RoomChoice& places = in.places;
  // The inspector's own rows above the conversation panel, which scroll with the panel's top where
  // the inspector is short.
  const auto above = [&] {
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
    if (agent.stopped && theme::button("Remove stopped agent from campus")) outcome.remove = true;
    ImGui::Dummy(ImVec2(0, 2));
    // The agent's room: a live agent moves at once, a stopped one only shows where it sits. The
    // holder of the workspace-wide manager role takes no desk, so every room is open to it.
    outcome.room =
        theme::room_combo(places.rooms, places.free_desks, agent.room, places.workspace_manager, !agent.stopped);
    if (theme::section_header("Account-switch policy")) {
      account_switch::policy_fields(agent.account_switch, agent.provider == structured::ProviderKind::Codex,
                                    picker.accounts);
    }
  };
  // The provider controls ride on the agent while it is drawn; the identity card sets the one
  // request the user made, carried out once the agent is drawn.
  agent.provider_controls = in.controls;
  agent.show(context, &picker, &places, in.role, in.collaboration, above);
  outcome.controls = std::exchange(agent.provider_controls, std::nullopt);
  outcome.renamed_from = std::exchange(agent.renamed_from, std::nullopt);
  return outcome;
}

}  // namespace shell
