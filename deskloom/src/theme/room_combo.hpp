#pragma once
// The room chooser of an agent's inspector, for terminal and structured agents alike: the agent's
// room, and the rooms of its workspace that it can move to. It only reports the choice: the
// inspector's owner moves the agent. User-interface thread only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace theme {

inline constexpr std::string_view room_full_hint = "Add a desk before moving an agent into this room";
inline constexpr std::string_view no_room = "No room";

// The combo "Room" (identity "Group") showing the room at `current` ("No room" past the list),
// listing `rooms`. A room is
// offered when it is the current one, has a free desk (`free_desks`, one per room) or `any_room`
// holds (an agent that takes no desk); the others are disabled with the hover text
// `room_full_hint`. Disabled as a whole unless `enabled`. The room picked, when it differs from
// the current one.
std::optional<std::size_t> room_combo(const std::vector<std::string>& rooms, const std::vector<bool>& free_desks,
                                      std::size_t current, bool any_room, bool enabled);

}  // namespace theme
