#pragma once
// Copy requests in the frame's input, for views that copy their own selection: the copy and cut
// commands and Ctrl+C (with or without Shift).

#include <vector>

#include "gui/input_events.hpp"

namespace clipboard_events {

// Removes every copy command, cut command and pressed Ctrl+C from the list, keeping the other
// events in order; true when it removed at least one.
bool take_copy_request(std::vector<gui::InputEvent>& events);

}  // namespace clipboard_events
