#pragma once
// Copy requests in the frame's input belong to one view: the view that copies its own selection
// takes the request, and then no other view (nor a text field) answers the same Ctrl+C.

#include <vector>

#include "gui/input_events.hpp"

namespace clipboard_events {

// Removes every copy command, cut command and pressed Ctrl+C (with or without Shift) from the
// list, keeping the other events in order, and takes the press out of the toolkit's key state
// too (a text field copies its selection on the raw key); true when it removed at least one.
// Call it only when about to copy the own selection.
bool take_copy_request(std::vector<gui::InputEvent>& events);

}  // namespace clipboard_events
