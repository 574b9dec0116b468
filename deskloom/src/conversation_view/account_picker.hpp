#pragma once
// The compact account chooser of a structured agent's identity card: it shows the account the
// agent runs under (marked when its usage limit was hit), lists the accounts that can serve the
// agent and reports the one the user picked. The switch itself is the application's. The picker
// keeps nothing between frames. User-interface thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace conversation_view {

// Filled by the agent's inspector for one frame.
struct AccountPicker {
  // The account the agent runs under; none: the provider tool's own login.
  std::optional<std::uint64_t> selected;
  // That account's saved name, or "Existing provider login".
  std::string label;
  // The accounts that can serve the agent, in the settings' order, as (id, label).
  std::vector<std::pair<std::uint64_t, std::string>> accounts;
  // Written with the account the user picked; empty at the start of the frame.
  std::optional<std::uint64_t>* choice = nullptr;
  // The agent's Codex conversation reported its usage limit reached.
  bool limit_hit = false;
};

// The rooms around the agent, filled by its inspector for one frame.
struct RoomChoice {
  // The names of the rooms of the agent's workspace, in room order.
  std::vector<std::string> rooms;
  // One per room: the room has fewer occupied desks than seats.
  std::vector<bool> free_desks;
  // The agent holds the workspace-wide manager role.
  bool workspace_manager = false;
};

// The manager role an agent holds where it sits.
enum class ManagerRole : std::uint8_t { None = 0, Room = 1, Workspace = 2 };

// "Workspace manager", "Room manager · {room}" ("Room manager" when the room has no name), or
// empty for no role.
std::string manager_role_text(ManagerRole role, const RoomChoice* rooms, std::size_t room);

inline constexpr std::string_view limit_hit_prefix = "Limit hit · ";
inline constexpr std::string_view account_picker_hint =
    "Select an account to switch and resume this conversation. Finish or interrupt the current turn first.";
inline constexpr float account_popup_width = 260.0f;

// "Limit hit · " and the label while the limit is hit, else the label.
std::string account_combo_text(const AccountPicker& picker);
// The combo's hover text.
std::string account_combo_tooltip(const AccountPicker& picker);

// Draws the combo ("inspector-account") in a row of the given width and 28 points height; an
// account picked in its list that differs from the selected one is written into `choice`.
void account_combo_compact(AccountPicker& picker, float width);

}  // namespace conversation_view
