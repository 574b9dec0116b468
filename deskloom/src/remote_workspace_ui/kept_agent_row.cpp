#include "remote_workspace_ui/kept_agent_row.hpp"

#include <imgui.h>

#include <algorithm>

#include "theme/controls.hpp"
#include "theme/rows.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;

// What the label leaves at the right for the toggle of a kept agent.
constexpr float toggle_reserve = 26;

std::optional<campus_visuals::Role> role_word(std::string_view word) {
  if (word == "Worker") return campus_visuals::Role::Worker;
  if (word == "GroupManager") return campus_visuals::Role::GroupManager;
  if (word == "WorkspaceManager") return campus_visuals::Role::WorkspaceManager;
  return std::nullopt;
}

}  // namespace

campus_visuals::Role desk_role(const Value& role) {
  if (auto word = text(role)) return role_word(*word).value_or(campus_visuals::Role::Worker);
  if (const auto* object = role.if_object(); object && object->size() == 1) {
    return role_word(std::string_view(object->begin()->key())).value_or(campus_visuals::Role::Worker);
  }
  return campus_visuals::Role::Worker;
}

const Value* kept_agent(const Value& document, std::uint64_t agent) {
  const auto* kept = member(document, "kept_agents").if_array();
  if (!kept) return nullptr;
  for (const Value& entry : *kept) {
    if (count(member(member(entry, "profile"), "agent_id")) == agent) return &entry;
  }
  return nullptr;
}

theme::Response kept_agent_row(const KeptAgentRow& row, std::vector<wc::Action>& actions) {
  const theme::Response head = theme::allocate(ImVec2(40, 40), theme::Sense::Hover);
  campus_visuals::robot_head(ImGui::GetWindowDrawList(), head.rect, desk_role(member(row.desk, "role")), row.name);
  ImGui::SameLine();
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  const float reserve = row.kept ? toggle_reserve : 0;
  // The name keeps to one row, cut with "…", so that the secondary line always shows.
  const float width = std::max(ImGui::GetContentRegionAvail().x - reserve, 48.0f);
  const std::string one_row = theme::row_text(row.name, std::nullopt, row.selected, width).text();
  const theme::Response label = theme::row_label(one_row, row.secondary, reserve, row.selected);
  if (!row.kept || !row.agent) return label;
  const bool disabled = flag(member(member(member(*row.kept, "profile"), "runtime"), "startup_disabled"))
                            .value_or(false);
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - 20), ImGui::GetCursorScreenPos().y));
  ImGui::BeginDisabled(!row.may_edit);
  const theme::Response toggle = theme::startup_toggle(!disabled);
  ImGui::EndDisabled();
  if (toggle.clicked && row.may_edit) {
    // The action carries the current value: a click on an agent that is off switches it on.
    actions.push_back(wc::AgentStartup{*row.agent, text(member(*row.kept, "revision")).value_or(std::string()), disabled});
  }
  return label;
}

}  // namespace remote_workspace_ui
