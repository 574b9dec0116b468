#pragma once
// The pieces of the remote workspace page that change the host workspace as a whole or lead to
// its less used tabs: the entries of the navigation strip's "⋯" menu, the room creation row and
// the room deletion confirmation of the Team tab, and the workspace deletion of the Settings tab.
// Each either changes the page's state or adds one action carrying the workspace revision it was
// asked against, which the host refuses once the workspace has changed.

#include <optional>
#include <string_view>

#include "remote_workspace_ui/page.hpp"

namespace remote_workspace_ui {

inline constexpr std::string_view delete_room_question =
    "Delete this room on the host? Occupied rooms and rooms with manager blockers cannot be deleted.";
inline constexpr std::string_view delete_workspace_warning =
    "Remove this workspace from the host. Its files remain on disk. Active processes, manager roles and unresolved "
    "work must be resolved first.";

// The menu's four entries, drawn inside the strip's open popup. A choice sets `tab`, clears
// `refresh_main` so the new tab's documents are asked for in the next frame, and closes the menu;
// true when the user chose one.
bool menu_entries(RemoteTab& tab, std::optional<double>& refresh_main);

// The room-name field with "Create room".
void room_creation_row(Frame& frame, const std::string& revision);
// The confirmation of a room deletion the floor asked for, while one waits.
void room_delete_confirmation(Frame& frame);
// The collapsible "Delete workspace" section.
void delete_workspace_section(Frame& frame, const std::string& revision);

}  // namespace remote_workspace_ui
