#pragma once
// Where the campus drew its parts in the last frame, for tests and for anything placed over it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "campus/campus.hpp"

namespace campus {

struct DrawnRoom {
  std::size_t index = 0;
  ImRect rect, header, handle, dots, slot;
  // The title plate, the title's text and the manager label's text; empty when not drawn.
  ImRect plate, title, label;
};
struct DrawnDesk {
  std::uint64_t key = 0;
  ImRect rect;
  // Empty without a "Switch account" button.
  ImRect switch_account;
  // The lower card with the status line; empty where the desk is drawn too small for it.
  ImRect card;
};
struct DrawnButton {
  std::string label;
  ImRect rect;
};

struct Drawn {
  ImRect area;
  Transform transform;
  std::vector<DrawnRoom> rooms;
  std::vector<DrawnDesk> desks;
  std::vector<ImRect> add_agent;
  ImRect director;
  // Every agent's rectangle, the workspace manager's included.
  std::map<std::uint64_t, ImRect> agents;
  // Empty while the room window is closed.
  ImRect room_window, room_name_field;
  std::vector<DrawnButton> room_buttons;
  std::optional<DeskWheel> wheel;
};

// The last frame's record for the workspace; null before its first frame.
const Drawn* drawn(gui::Context& ui, std::size_t workspace);

}  // namespace campus
