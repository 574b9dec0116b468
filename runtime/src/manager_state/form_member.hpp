#pragma once
// The member of a plugin panel action that holds its form. A form that names a field twice keeps
// the later value (its senders may build it by appending fields), so every reader of actions,
// commands and the controls that carry them reads the objects under this name that way.

#include <string_view>

namespace workspace_commands {

inline constexpr std::string_view form_member = "form";

}  // namespace workspace_commands
