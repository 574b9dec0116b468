// The room chooser of the agents' inspectors.

#include "theme/room_combo.hpp"

#include <imgui.h>

#include <algorithm>

#include "theme/kit.hpp"


namespace theme {

std::optional<std::size_t> room_combo(const std::vector<std::string>& rooms, const std::vector<bool>& free_desks,
                                      std::size_t current, bool any_room, bool enabled) {
  // An agent outside every room (a workspace manager, or a room the host no longer lists) says so
  // instead of showing an empty box.
  const std::string shown = current < rooms.size() ? rooms[current] : std::string(no_room);
  std::optional<std::size_t> picked;
  const float width = std::min(ImGui::GetContentRegionAvail().x, 320.0f);
  ImGui::SetNextItemWidth(width);
  // A long name is cut with "…" before the arrow, whole on hover.
  const ImGuiStyle& style = ImGui::GetStyle();
  const std::string preview =
      fitted_text(shown, std::max(width - ImGui::GetFrameHeight() - 2 * style.FramePadding.x, 0.0f));
  ImGui::BeginDisabled(!enabled);
  const bool open = ImGui::BeginCombo("Room##Group", preview.c_str());
  if (preview != shown && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", shown.c_str());
  }
  if (!open) {
    ImGui::EndDisabled();
    return picked;
  }
  for (std::size_t room = 0; room < rooms.size(); ++room) {
    const bool free = room < free_desks.size() && free_desks[room];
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

}  // namespace theme
