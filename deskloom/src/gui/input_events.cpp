/*
 * Turns key presses and input-method text into the frame's event list and searches that list by
 * kind. A press can append a command and then the key itself. The input-method part keeps one flag
 * between calls, which decides whether text closes a composition.
 */
#include "gui/input_events.hpp"

#include <SDL_keycode.h>

namespace gui {

// The pointer leads into the vector, so it holds only until the next push or clear.
InputEvent* InputEvents::first(EventKind kind) {
  for (auto& e : events_) {
    if (e.kind == kind && !e.consumed) return &e;
  }
  return nullptr;
}

bool InputEvents::any(EventKind kind) const {
  for (const auto& e : events_) {
    if (e.kind == kind) return true;
  }
  return false;
}

void record_key(InputEvents& events, int key, std::uint16_t modifiers, bool pressed, bool repeat,
                const std::function<ClipboardText()>& clipboard) {
  const bool ctrl = (modifiers & kCtrl) != 0;
  const bool shift = (modifiers & kShift) != 0;
  if (pressed && ((ctrl && key == SDLK_v) || (shift && key == SDLK_INSERT))) {
    InputEvent paste{EventKind::Paste};
    if (clipboard) {
      ClipboardText read = clipboard();
      paste.text = std::move(read.text);
      // Checks paste.text, as read.text was just moved from; text that came clears the flag and
      // keeps the sentence out.
      paste.unreadable = read.unreadable && paste.text.empty();
      paste.no_text = paste.unreadable && read.no_text;
      paste.pending = read.pending && paste.text.empty();
      paste.paste = read.paste;
      if (paste.unreadable) paste.sentence = std::move(read.sentence);
    }
    events.push(std::move(paste));
    // Ctrl+Shift+Insert ends here as a Paste and never reaches the Copy below.
    if (key == SDLK_INSERT) return;
  }
  if (pressed && ctrl && key == SDLK_INSERT) {
    events.push(InputEvent{EventKind::Copy});
    return;
  }
  // Ctrl+C and Ctrl+X are commands and keys at once: a terminal without a selection sends their
  // control bytes (an interrupt, nano's exit).
  if (pressed && ctrl && key == SDLK_c) events.push(InputEvent{EventKind::Copy});
  if (pressed && ctrl && key == SDLK_x) events.push(InputEvent{EventKind::Cut});
  // Releases come here too, even of an Insert whose press gave only a command.
  events.push(InputEvent{EventKind::Key, key, modifiers, pressed, repeat, {}});
}

void ImeTracker::preedit(InputEvents& events, const std::string& text) {
  if (text.empty()) {
    if (composing_) events.push(InputEvent{EventKind::ImeDisabled});
    composing_ = false;
    return;
  }
  if (!composing_) events.push(InputEvent{EventKind::ImeEnabled});
  composing_ = true;
  events.push(InputEvent{EventKind::ImePreedit, 0, 0, true, false, text});
}

void ImeTracker::text(InputEvents& events, const std::string& text) {
  if (composing_) {
    events.push(InputEvent{EventKind::ImeCommit, 0, 0, true, false, text});
    // No ImeDisabled follows a commit, and an empty preedit after it adds nothing.
    composing_ = false;
  }
  events.push(InputEvent{EventKind::Text, 0, 0, true, false, text});
}

}  // namespace gui
