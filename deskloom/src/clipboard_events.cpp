/*
 * Takes copy, cut and Ctrl+C out of the event list in one pass, so code that reads the list
 * afterwards does not meet them; events already marked consumed stay in it.
 */
#include "clipboard_events.hpp"

#include <SDL_keycode.h>

#include <algorithm>

namespace clipboard_events {

bool take_copy_request(std::vector<gui::InputEvent>& events) {
  const auto is_copy = [](const gui::InputEvent& event) {
    if (event.consumed) return false;
    if (event.kind == gui::EventKind::Copy || event.kind == gui::EventKind::Cut) return true;
    return event.kind == gui::EventKind::Key && event.pressed && event.key == SDLK_c &&
           (event.modifiers & gui::kCtrl) != 0;
  };
  const auto removed = std::erase_if(events, is_copy);
  return removed > 0;
}

}  // namespace clipboard_events
