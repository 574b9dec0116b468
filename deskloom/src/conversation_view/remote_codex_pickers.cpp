/*
 * Turns the "state" object of an agent's provider document into three selects and gathers what was
 * picked in them. remote_codex_pickers drives it: model and effort go through the generic
 * remote_picker, while permissions are first parsed into typed modes by remote_permissions. No
 * draft is kept between calls, so a select shows a new value only once the document passed in
 * carries it.
 */
#include "conversation_view/remote_codex_pickers.hpp"

#include <imgui.h>

#include "base/json/access.hpp"
#include "conversation_view/codex_pickers.hpp"
#include "theme/panel_kit.hpp"

namespace conversation_view {

namespace {

// A missing "state" or member yields a shared static null, so callers can chain if_array() or
// text_of() without a pointer check. Otherwise the reference points into `provider` and is valid
// only as long as that document.
const boost::json::value& remote_state_member(const boost::json::value& provider, std::string_view name) {
  static const boost::json::value null;
  const boost::json::value* state = base::json::member(provider, "state");
  const boost::json::value* found = state ? base::json::member(*state, name) : nullptr;
  return found ? *found : null;
}

struct RemoteOption {
  std::string value;
  std::optional<std::string> label;
};

// Malformed entries are skipped rather than failing the list: [["a","A"],["b"],[3,"C"],[]] gives
// "a" labelled "A" and "b" without a label.
std::vector<RemoteOption> remote_options(const boost::json::value& provider, std::string_view list) {
  std::vector<RemoteOption> out;
  const auto* array = remote_state_member(provider, list).if_array();
  if (!array) return out;
  for (const boost::json::value& entry : *array) {
    const auto* pair = entry.if_array();
    if (!pair || pair->empty() || !(*pair)[0].is_string()) continue;
    out.push_back({std::string((*pair)[0].get_string()),
                   pair->size() > 1 ? base::json::text_of(&(*pair)[1]) : std::nullopt});
  }
  return out;
}

std::string remote_selected_value(const boost::json::value& provider, std::string_view selected) {
  return base::json::text_of(&remote_state_member(provider, selected)).value_or(std::string());
}

}  // namespace

std::string remote_picker_field(const boost::json::value& provider, std::string_view list,
                                std::string_view change_key, std::string_view selected) {
  const std::string value = remote_selected_value(provider, selected);
  // Only the model field shows labels: with the row ["m1","Model One"] selected it reads "Model
  // One", while an effort reads as its raw value. A selected model that is unlisted or unlabelled
  // falls through to its value.
  if (change_key == "model") {
    for (const RemoteOption& option : remote_options(provider, list)) {
      if (option.value == value) {
        if (option.label) return *option.label;
        break;
      }
    }
  }
  return value.empty() ? "Default" : value;
}

std::optional<SettingChange> remote_picker(const boost::json::value& provider, std::string_view list,
                                           std::string_view change_key, std::string_view caption,
                                           std::string_view selected) {
  const std::string current = remote_selected_value(provider, selected);
  std::string working = current;
  const std::string field = remote_picker_field(provider, list, change_key, selected);
  const std::vector<RemoteOption> rows = remote_options(provider, list);
  const std::string id = "codex-remote-picker" + std::string(change_key) + std::string(caption) + field;
  theme::inspector::select(id, caption, field, [&] {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const RemoteOption& row = rows[i];
      // Both arms name strings held in `rows`, so the reference stays valid. Outside the model
      // list a label appears only in the tooltip.
      const std::string& text = change_key == "model" && row.label ? *row.label : row.value;
      const std::string& tooltip = row.label ? *row.label : row.value;
      // The index keeps rows with the same text apart for ImGui.
      ImGui::PushID(static_cast<int>(i));
      if (theme::inspector::option(text, row.value == current)) working = row.value;
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tooltip.c_str());
      ImGui::PopID();
    }
  });
  // `working` starts as the current value, so picking the selected row again reports no change.
  if (working == current) return std::nullopt;
  return SettingChange{std::string(change_key), std::move(working)};
}

std::optional<RemotePermissions> remote_permissions(const boost::json::value& provider) {
  auto current = codex::permissions_from_json(remote_state_member(provider, "permissions"));
  const auto* listed = remote_state_member(provider, "permission_options").if_array();
  if (!current || !listed) return std::nullopt;
  RemotePermissions out{*current, {}};
  for (const boost::json::value& entry : *listed) {
    auto mode = codex::permissions_from_json(entry);
    // One unrecognised mode drops the whole select instead of offering a partial list; an empty
    // list still gives a result with nothing offered.
    if (!mode) return std::nullopt;
    out.offered.push_back(*mode);
  }
  return out;
}

std::vector<SettingChange> remote_codex_pickers(const boost::json::value& provider, bool enabled) {
  theme::inspector::Controls style;
  ImGui::BeginDisabled(!enabled);
  std::optional<SettingChange> model, effort, permissions;
  const std::optional<RemotePermissions> modes = remote_permissions(provider);
  theme::inspector::triple(
      [&] { model = remote_picker(provider, "models", "model", "Model", "selected_model"); },
      [&] { effort = remote_picker(provider, "efforts", "effort", "Effort", "effort"); },
      [&] {
        // Without modes the third cell stays empty, and the other two pickers still work.
        if (!modes) return;
        if (auto chosen = permissions_picker_options(modes->current, modes->offered)) {
          permissions = SettingChange{"permissions", std::string(codex::permissions_name(*chosen))};
        }
      });
  ImGui::EndDisabled();
  std::vector<SettingChange> changes;
  // Iterating over pointers lets the move take from the optionals themselves, and this order fixes
  // the order of the result.
  for (auto* change : {&model, &effort, &permissions}) {
    if (*change) changes.push_back(std::move(**change));
  }
  return changes;
}

}  // namespace conversation_view
