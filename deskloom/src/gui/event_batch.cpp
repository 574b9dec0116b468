#include "gui/event_batch.hpp"

#include <SDL_mouse.h>

namespace gui {
namespace {

bool is_button(const SDL_Event& e) { return e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP; }

// The toolkit's button index for an SDL button: left 0, right 1, middle 2; none for others.
std::optional<std::size_t> button_index(std::uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return std::nullopt;
  }
}

}  // namespace

bool EventBatch::must_wait(const SDL_Event& e, bool keys_whole) {
  switch (e.type) {
    case SDL_MOUSEMOTION: case SDL_MOUSEBUTTONDOWN: case SDL_MOUSEBUTTONUP: case SDL_MOUSEWHEEL:
    case SDL_KEYDOWN: case SDL_KEYUP: case SDL_TEXTINPUT: case SDL_TEXTEDITING:
      if (button_seen_) return true;
      break;
    default:
      break;
  }
  if (is_button(e)) {
    button_seen_ = true;
    return false;
  }
  if (e.type == SDL_KEYDOWN) pressed_.push_back(e.key.keysym.scancode);
  if (e.type != SDL_KEYUP || keys_whole) return false;
  // A modifier released after another key went down waits too: a chord sent in one go (Ctrl down,
  // A down, Ctrl up) must leave the letter's frame with its Ctrl still held.
  const bool modifier = e.key.keysym.scancode >= SDL_SCANCODE_LCTRL && e.key.keysym.scancode <= SDL_SCANCODE_RGUI;
  for (auto code : pressed_)
    if (code == e.key.keysym.scancode || (modifier && code != e.key.keysym.scancode)) return true;
  return false;
}

void apply_event_modifiers(const SDL_Event& e, bool& ctrl, bool& shift, bool& alt, bool& super) {
  if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP) return;
  const std::uint16_t mod = e.key.keysym.mod;
  ctrl = (mod & KMOD_CTRL) != 0;
  shift = (mod & KMOD_SHIFT) != 0;
  alt = (mod & KMOD_ALT) != 0;
  super = (mod & KMOD_GUI) != 0;
}

void EventBatch::next_frame() {
  pressed_.clear();
  button_seen_ = false;
}

void PointerTrack::apply(const SDL_Event& e, bool press_seen) {
  switch (e.type) {
    case SDL_MOUSEMOTION:
      position_ = {static_cast<float>(e.motion.x), static_cast<float>(e.motion.y)};
      left_ = false;
      return;
    case SDL_MOUSEBUTTONDOWN: case SDL_MOUSEBUTTONUP:
      position_ = {static_cast<float>(e.button.x), static_cast<float>(e.button.y)};
      left_ = false;
      if (auto i = button_index(e.button.button); i && press_seen) down_[*i] = e.type == SDL_MOUSEBUTTONDOWN;
      return;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_LEAVE) position_.reset();
      if (e.window.event == SDL_WINDOWEVENT_LEAVE || e.window.event == SDL_WINDOWEVENT_ENTER)
        left_ = e.window.event == SDL_WINDOWEVENT_LEAVE;
      return;
    default:
      return;
  }
}

void PointerTrack::settle(std::uint32_t window_buttons) {
  for (std::uint8_t button : {SDL_BUTTON_LEFT, SDL_BUTTON_RIGHT, SDL_BUTTON_MIDDLE}) {
    if ((window_buttons & SDL_BUTTON(button)) == 0) down_[*button_index(button)] = false;
  }
}

}  // namespace gui
