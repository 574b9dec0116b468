/*
 * Draws the row of a kept agent and the buttons of the host's providers from loosely shaped JSON,
 * where a missing or mistyped member falls back to a default. A row goes from left to right: head,
 * label, startup toggle. Nothing is edited here: a click on the toggle appends an action to the
 * caller's list, while the label's response is returned for the caller to act on.
 */
#include "remote_workspace_ui/kept_agent_row.hpp"

#include <imgui.h>

#include <algorithm>

#include "base/json/access.hpp"
#include "campus_visuals/visuals.hpp"
#include "theme/controls.hpp"
#include "theme/rows.hpp"
#include "theme/widgets.hpp"

namespace remote_workspace_ui {

namespace {

// The toggle and the room it keeps free at the row's right.
constexpr float toggle_reserve = 26;
// Being 6 narrower than the reserve, the toggle leaves a gap after the label.
constexpr float toggle_width = 20;

std::optional<campus_visuals::Role> role_word(std::string_view word) {
  if (word == "Worker") return campus_visuals::Role::Worker;
  if (word == "GroupManager") return campus_visuals::Role::GroupManager;
  if (word == "WorkspaceManager") return campus_visuals::Role::WorkspaceManager;
  return std::nullopt;
}

// A record without the flag counts as enabled.
bool startup_disabled(const Value& kept) {
  return flag(member(member(member(kept, "profile"), "runtime"), "startup_disabled")).value_or(false);
}

}  // namespace

// A role comes as a plain word or as an object whose single key is the word: {"GroupManager": ...}
// gives GroupManager. Other shapes and unknown words give Worker.
campus_visuals::Role desk_role(const Value& role) {
  if (auto word = text(role)) return role_word(*word).value_or(campus_visuals::Role::Worker);
  if (const auto* object = role.if_object(); object && object->size() == 1) {
    return role_word(std::string_view(object->begin()->key())).value_or(campus_visuals::Role::Worker);
  }
  return campus_visuals::Role::Worker;
}

const Value* kept_record(const Value& workspace_document, std::uint64_t agent) {
  const auto* kept = member(workspace_document, "kept_agents").if_array();
  if (!kept) return nullptr;
  for (const Value& row : *kept) {
    auto id = count(member(row, "agent_id"));
    // The profile's id is consulted only when the row has none of its own. A row with neither
    // never matches, since an empty optional differs from a number.
    if (!id) id = count(member(member(row, "profile"), "agent_id"));
    if (id == agent) return &row;
  }
  return nullptr;
}

workspace_commands::AgentStartup startup_action(std::uint64_t agent, const Value& kept) {
  // The present disabled state is also the enabled state after a flip, so a disabled agent sends
  // true.
  return {agent, text(member(kept, "revision")).value_or(std::string()), startup_disabled(kept)};
}

theme::Response kept_agent_row(const KeptAgentRow& row, std::vector<workspace_commands::Action>& actions) {
  const theme::Response head = theme::allocate(ImVec2(40, 40), theme::Sense::Hover);
  campus_visuals::robot_head(ImGui::GetWindowDrawList(), head.rect, desk_role(member(row.desk, "role")), row.name);
  ImGui::SameLine();
  // Taken before the label is drawn, because the label moves the cursor.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  const float reserve = row.kept ? toggle_reserve : 0;
  // The name keeps to one row, cut with "…", so that the secondary line always shows.
  const float width = std::max(ImGui::GetContentRegionAvail().x - reserve, 48.0f);
  const std::string one_row = theme::row_text(row.name, std::nullopt, row.selected, width).text();
  const theme::Response label = theme::row_label(one_row, row.secondary, reserve, row.selected);
  if (row.kept && row.agent) {
    ImGui::SameLine();
    // The toggle sits at the right edge unless the label ends beyond that point: with right at 300
    // it starts at 280, or at 290 if the label reaches there.
    ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - toggle_width),
                                     ImGui::GetCursorScreenPos().y));
    ImGui::BeginDisabled(!row.may_edit);
    const theme::Response toggle = theme::startup_toggle(!startup_disabled(*row.kept));
    ImGui::EndDisabled();
    if (toggle.clicked && row.may_edit) actions.push_back(startup_action(*row.agent, *row.kept));
  }
  return label;
}

// Both strings stay untouched until a click, which replaces them together; the arguments are
// stored as JSON text.
void provider_buttons(const Value& providers, std::string& executable, std::string& arguments) {
  const auto* entries = providers.if_array();
  if (!entries) return;
  ImGui::PushID("host-providers");
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const Value& entry = (*entries)[i];
    const std::string label = text(member(entry, "name")).value_or("Provider");
    const bool available = flag(member(entry, "available")) == std::optional<bool>(true);
    // The index keeps two providers of the same name apart.
    ImGui::PushID(static_cast<int>(i));
    // The row wraps in a narrow panel rather than running past its edge.
    if (i > 0) {
      ImGui::SameLine();
      // A label 80 wide with padding 4 needs 88, so with 70 left the button moves to a new line.
      const float width = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
      if (ImGui::GetContentRegionAvail().x < width) ImGui::NewLine();
    }
    ImGui::BeginDisabled(!available);
    if (theme::button(label.c_str()) && available) {
      executable = text(member(entry, "executable")).value_or(std::string());
      arguments = base::json::compact_text(member(entry, "args"));
    }
    ImGui::EndDisabled();
    ImGui::PopID();
  }
  ImGui::PopID();
}

}  // namespace remote_workspace_ui
