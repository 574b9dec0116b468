// The compact account chooser of the identity card's status row.

#include "conversation_view/account_picker.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>

#include "theme/panel_kit.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"

namespace conversation_view {

// The one place where the limit mark is added: with label "Work" and the limit hit it gives "Limit
// hit · Work". Both the combo's field and its hover text take the result, so the two read the
// same.
std::string account_combo_text(const AccountPicker& picker) {
  if (picker.limit_hit) return fmt::format("{}{}", limit_hit_prefix, picker.label);
  return picker.label;
}

std::string account_combo_tooltip(const AccountPicker& picker) {
  return fmt::format("Login: {}\n{}", account_combo_text(picker), account_picker_hint);
}

// The frame compares a local copy, `working`, with the selected account at the end, so the list
// can be drawn from an unchanged picker and a pick is reported at most once.
void account_combo_compact(AccountPicker& picker, float width) {
  const std::string text = account_combo_text(picker);
  const float row_height = 28.0f;
  ImGui::BeginGroup();
  ImGui::PushFont(theme::font(gui::Family::Proportional, 11.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::rgb(0xEFF2F7)));
  // The frame fills the row's height.
  const float pad = std::max((row_height - ImGui::GetFontSize()) * 0.5f, 0.0f);
  // Half of what the font leaves of the row goes above and below the text: at a font size of 11.5
  // that is (28 - 11.5) / 2 = 8.25.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad));
  ImGui::SetNextItemWidth(std::max(width, 1.0f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(account_popup_width, FLT_MAX));
  // The label is cut with an ellipsis when it does not fit beside the arrow; the hover shows it whole.
  const bool open = ImGui::BeginCombo("##inspector-account", nullptr, ImGuiComboFlags_CustomPreview);
  if (ImGui::BeginComboPreview()) {
    const ImRect preview = GImGui->ComboPreviewData.PreviewRect;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float right = preview.Max.x - ImGui::GetStyle().FramePadding.x;
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), at, ImVec2(right, preview.Max.y), right, right, text.c_str(),
                              nullptr, nullptr);
    ImGui::EndComboPreview();
  }
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  const bool hovered = ImGui::IsItemHovered();
  std::optional<std::uint64_t> working = picker.selected;
  if (open) {
    {
      theme::inspector::Controls style;
      if (!picker.selected) {
        if (ImGui::Selectable(picker.label.c_str(), !working) && working) working.reset();
      }
      for (const auto& [id, label] : picker.accounts) {
        // ImGui takes an int here, so the upper half of the id is folded into the lower before the
        // cut: 0x100000002 becomes 3, while 2 stays 2.
        ImGui::PushID(static_cast<int>(id ^ (id >> 32)));
        if (ImGui::Selectable(label.c_str(), working == id)) working = id;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", label.c_str());
        ImGui::PopID();
      }
    }
    ImGui::EndCombo();
  }
  ImGui::PopFont();
  // While the list is open its rows show their own tooltips, so the combo's stays away.
  if (hovered && !open) ImGui::SetTooltip("%s", account_combo_tooltip(picker).c_str());
  ImGui::EndGroup();
  // Picking the account already in use writes nothing, and without a `choice` to write to the pick
  // is dropped.
  if (working && working != picker.selected && picker.choice) *picker.choice = *working;
}

std::string manager_role_text(ManagerRole role, const RoomChoice* rooms, std::size_t room) {
  switch (role) {
    case ManagerRole::Workspace:
      return "Workspace manager";
    case ManagerRole::Room:
      // A null `rooms`, an index past the end and an empty name all fall through to the plain
      // text.
      if (rooms && room < rooms->rooms.size() && !rooms->rooms[room].empty()) {
        return "Room manager · " + rooms->rooms[room];
      }
      return "Room manager";
    case ManagerRole::None:
      break;
  }
  return {};
}

}  // namespace conversation_view
