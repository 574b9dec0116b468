// A document drawn as it came. Each section's identity is its path of headings, so that a heading
// that recurs at another depth keeps its own open state.

#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/access.hpp"
#include "remote_workspace_ui/page.hpp"

namespace remote_workspace_ui {

namespace {

void section(const std::string& heading, const Value& value) {
  ImGui::PushID(heading.c_str());
  if (ImGui::TreeNodeEx("##section", ImGuiTreeNodeFlags_None, "%s", heading.c_str())) {
    full_value(value);
    ImGui::TreePop();
  }
  ImGui::PopID();
}

}  // namespace

void full_value(const Value& value) {
  if (value.is_string()) {
    const auto& s = value.get_string();
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
  } else if (const auto* array = value.if_array()) {
    for (std::size_t i = 0; i < array->size(); ++i) section(std::to_string(i), (*array)[i]);
  } else if (const auto* object = value.if_object()) {
    std::vector<std::pair<std::string_view, const Value*>> members;
    for (const auto& m : *object) members.emplace_back(std::string_view(m.key()), &m.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, v] : members) section(std::string(name), *v);
  } else {
    ImGui::TextUnformatted(base::json::compact_text(value).c_str());
  }
}

}  // namespace remote_workspace_ui
