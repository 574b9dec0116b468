/*
 * Erases copy requests from the event list, then takes the matching key presses from the toolkit's
 * state, and reports whether either step found one.
 */
#include "clipboard_events/clipboard_events.hpp"

#include <algorithm>

#include <SDL_keycode.h>

#include "gui/key_presses.hpp"

namespace clipboard_events {

bool take_copy_request(std::vector<gui::InputEvent>& events) {
  const auto is_copy = [](const gui::InputEvent& event) {
    if (event.consumed) return false;
    if (event.kind == gui::EventKind::Copy || event.kind == gui::EventKind::Cut) return true;
    return event.kind == gui::EventKind::Key && event.pressed && event.key == SDLK_c &&
           (event.modifiers & gui::kCtrl) != 0;
  };
  bool removed = std::erase_if(events, is_copy) > 0;
  gui::InputEvents none;
  // The call stands left of || so that it runs even when an event was already removed; swapped,
  // the press would stay.
  removed = gui::take_key_presses(none, ImGuiKey_C, gui::ctrl_held) || removed;
  removed = gui::take_key_presses(none, ImGuiKey_X, gui::ctrl_held) || removed;
  removed = gui::take_key_presses(none, ImGuiKey_Insert, gui::ctrl_held) || removed;
  return removed;
}

}  // namespace clipboard_events
