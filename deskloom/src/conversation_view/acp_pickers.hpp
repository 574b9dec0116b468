#pragma once
// The settings block of an ACP or Claude Code agent: the Model and Effort pickers with the
// connection's request policy select (the local panel and a viewer's page draw these), and, in the
// local panel only, the Mode picker and one picker for every remaining configuration option. The
// pickers keep nothing between frames: each frame rebuilds what they show from the settings view,
// the requested value first, so a choice the provider has not confirmed shows and locks its picker.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/conversation.hpp"
#include "acp/settings_view.hpp"

namespace conversation_view {

// One change the Model and Effort pickers ask for: "model", or "config:" and an option id.
struct SettingChange {
  std::string key;
  std::string value;
  bool operator==(const SettingChange&) const = default;
};

struct PickerRow {
  std::string value;
  std::string text;
  std::string tooltip;
};

// What the Model or the Effort picker shows for a settings view.
struct PickerView {
  bool advertised = false;  // false: "Provider controlled"
  std::string field;        // the field's text
  std::string shown;        // the requested value while one waits, else the current one
  std::string current;      // what a pick is compared with
  std::string change_key;   // the key a change is returned under
  bool pending = false;     // a requested value waits for the provider: the picker is locked
  std::vector<PickerRow> rows;
};
PickerView model_picker_view(const acp::SettingsView& settings);
PickerView effort_picker_view(const acp::SettingsView& settings);
// The change a pick of `value` makes: none while the picker waits or for the current value.
std::optional<SettingChange> picked_change(const PickerView& view, const std::string& value);

// "Ask", "Allow requests" or "Reject requests".
std::string_view request_policy_label(acp::RequestPolicy policy);

// Without a policy the two pickers share a row from this width on.
inline constexpr float acp_pair_min_width = 336.0f;

// The Model and Effort pickers (with a policy also the Permissions select, which edits it in
// place), the lock note unless `quiet`, and the setting error. Returns the model change first,
// then the effort change.
std::vector<SettingChange> acp_settings_controls_with_permissions(const acp::SettingsView& settings, bool quiet,
                                                                  acp::RequestPolicy* policy);

// Applies the changes in order: "model" to the conversation's model, "config:ID" to its option ID.
// Returns the failure sentence of the last change applied, or nothing when it succeeded.
std::string apply_setting_changes(acp::Conversation& conversation, const std::vector<SettingChange>& changes);

// The Mode picker and the pickers of the other configuration options; each pick goes to the
// conversation at once and a refusal replaces `error`.
void acp_option_pickers(acp::Conversation& conversation, std::string& error);

}  // namespace conversation_view
