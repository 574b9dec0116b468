#pragma once
// The Model, Effort and Permissions pickers of a Codex agent on a viewer's page, built from the
// agent's provider document each frame; they change nothing themselves and return what the user
// picked, which the page sends to the host. User-interface thread only.

#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "codex/conversation.hpp"
#include "conversation_view/acp_pickers.hpp"

namespace conversation_view {

// One picker over "state" → `list` ([value, label] pairs) whose current value is "state" →
// `selected`: the change, when a row other than the current value was picked.
std::optional<SettingChange> remote_picker(const boost::json::value& provider, std::string_view list,
                                           std::string_view change_key, std::string_view caption,
                                           std::string_view selected);
// What the picker's field reads: for "model" the label of the selected value when the list has
// one, else the value; "Default" when that is empty.
std::string remote_picker_field(const boost::json::value& provider, std::string_view list,
                                std::string_view change_key, std::string_view selected);
// The modes the Permissions select offers and the current one, when the document names them all
// by their JSON texts; none omits the select.
struct RemotePermissions {
  codex::Permissions current;
  std::vector<codex::Permissions> offered;
};
std::optional<RemotePermissions> remote_permissions(const boost::json::value& provider);

// The three pickers in the inspector's row, disabled as a whole unless `enabled`; the changes in
// the order model, effort, permissions.
std::vector<SettingChange> remote_codex_pickers(const boost::json::value& provider, bool enabled);

}  // namespace conversation_view
