// The room chooser of the agents' inspectors and the structured agent's checked move.

#include "shell/room_combo.hpp"

#include <imgui.h>

#include <algorithm>
#include <variant>

#include "deskloom.hpp"

namespace shell {

// Returns a room only in the frame it is picked. The result is empty while the list is closed and
// when the current room is clicked again, so a value stands for a real change.
std::optional<std::size_t> room_combo(const std::vector<std::string>& rooms, const std::vector<bool>& free_desks,
                                      std::size_t current, bool any_room, bool enabled) {
  // A current index past the end shows an empty choice instead of reading outside the list.
  const std::string shown = current < rooms.size() ? rooms[current] : "";
  std::optional<std::size_t> picked;
  ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x, 320.0f));
  ImGui::BeginDisabled(!enabled);
  // EndCombo may be called only after BeginCombo returned true, so this way out closes just the
  // disabled block.
  if (!ImGui::BeginCombo("Room##Group", shown.c_str())) {
    ImGui::EndDisabled();
    return picked;
  }
  for (std::size_t room = 0; room < rooms.size(); ++room) {
    const bool free = room < free_desks.size() && free_desks[room];
    // A room without an entry in free_desks counts as full. With three rooms, free_desks {false,
    // true}, current 0 and any_room false, rooms 0 and 1 are offered and room 2 is not.
    const bool offered = room == current || free || any_room;
    ImGui::PushID(static_cast<int>(room));
    ImGui::BeginDisabled(!offered);
    if (ImGui::Selectable(rooms[room].c_str(), room == current) && room != current) picked = room;
    ImGui::EndDisabled();
    if (!offered && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::SetTooltip("%.*s", static_cast<int>(room_full_hint.size()), room_full_hint.data());
    }
    ImGui::PopID();
  }
  ImGui::EndCombo();
  ImGui::EndDisabled();
  return picked;
}

// A stale agent or workspace index ends the move silently, while a vanished room is told in the
// status.
void move_structured_agent(Deskloom& app, std::size_t index, std::size_t room) {
  if (index >= app.chat_agents.size()) return;
  const conversation_view::ChatAgent& agent = app.chat_agents[index];
  if (agent.workspace >= app.settings().workspaces.size()) return;
  const std::vector<base::GroupId>& ids = app.settings().workspaces[agent.workspace].group_ids;
  if (room >= ids.size()) {
    app.status = "Room no longer exists";
    return;
  }
  // The name stays; the room is checked for a free desk again, and the saved conversation follows.
  const workspace_commands::AgentPresentation move{agent.id.value, agent.generation, agent.name,
                                                   agent.name,     agent.group.value, ids[room].value};
  // Only a failure writes the status; any other result leaves it as it was.
  const workspace_commands::ExternalResult moved = app.present_agent(move);
  if (const auto* failure = std::get_if<workspace_commands::EffectFailure>(&moved)) app.status = failure->sentence;
}

}  // namespace shell
