#pragma once
// The Terminal and Plugin tabs of the remote workspace page: the host's saved launch profiles and
// the launch form, the row of the host's terminals, the selected terminal's replica drawn by the
// local terminal view with its controls, and a plugin tab's panel drawn by the local renderer.
// Everything they ask of the host becomes an action in the frame's list; only "Send line" submits
// at once, to follow its receipt.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote_workspace_ui/page.hpp"

namespace remote_workspace_ui {

inline constexpr std::string_view startup_is_local = "Start-with-the-app is changed on the host, in its sidebar";
inline constexpr std::string_view line_waiting =
    "Waiting for host receipt; the line remains here until the host confirms the write.";
inline constexpr std::string_view metadata_changed =
    "Host terminal metadata changed; this draft retains its original target.";
inline constexpr std::string_view plugin_needs_administration =
    "Plugin actions need workspace administration enabled on the host.";

void terminal_tab(Frame& frame);
void plugin_tab(Frame& frame);

// One selected terminal's section: name and room, the replica, its controls and the view.
void terminal_section(Frame& frame, const Value& workspace_document, std::uint64_t terminal);

// "Saved agents" and "Launch terminal".
void saved_agents(Frame& frame, const Value& workspace_document);
void launch_terminal(Frame& frame, const Value& workspace_document);

// The rooms a terminal can be put in: the workspace value's "group_ids" and "groups" paired up to
// the shorter list, positions without a usable identifier left out, unnamed rooms "Room".
struct RoomChoice {
  std::uint64_t id = 0;
  std::string label;
  bool operator==(const RoomChoice&) const = default;
};
std::vector<RoomChoice> room_choices(const Value& workspace_document);
// The room picker of the rename and launch forms; `group` 0 is no room yet.
void room_combo(const char* label, std::uint64_t& group, const std::vector<RoomChoice>& rooms);

// The launch draft of a saved profile, for review.
TerminalDraft review_profile(const Value& profile_row, const Value& workspace_document);

}  // namespace remote_workspace_ui
