#include "gui/event_batch.hpp"

#include <algorithm>

#include <SDL_mouse.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace gui {
namespace {

bool is_button(const SDL_Event& e) { return e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP; }

bool is_modifier(SDL_Scancode code) { return code >= SDL_SCANCODE_LCTRL && code <= SDL_SCANCODE_RGUI; }

// Ctrl and Super make the field ignore a frame's characters; Shift and Alt do not.
bool is_command_modifier(SDL_Scancode code) {
  return code == SDL_SCANCODE_LCTRL || code == SDL_SCANCODE_RCTRL || code == SDL_SCANCODE_LGUI ||
         code == SDL_SCANCODE_RGUI;
}

// A press whose key stands for a printable character with at most Shift held: the window system
// sends that character as text right after it. With Ctrl, Alt or Super held it may be a shortcut,
// and its press is kept for the toolkit to see.
bool types_character(const SDL_Event& e) {
  if ((e.key.keysym.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) != 0) return false;
  const SDL_Keycode sym = e.key.keysym.sym;
  if ((sym & SDLK_SCANCODE_MASK) != 0) return false;
  return sym >= SDLK_SPACE && sym != SDLK_DELETE;
}

bool holds(const std::vector<SDL_Scancode>& codes, SDL_Scancode code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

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

bool EventBatch::must_wait(const SDL_Event& e, bool keys_whole, bool typing) {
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
  if (keys_whole) return false;
  // The toolkit reads a key's state once a frame: a key pressed again after its release in this
  // batch would look held since the last frame, and its second press would never be seen.
  if (e.type == SDL_KEYDOWN && e.key.repeat == 0 && !is_modifier(e.key.keysym.scancode) &&
      !(typing && types_character(e)) && holds(released_, e.key.keysym.scancode))
    return true;
  const bool wait = typing ? typing_wait(e) : plain_wait(e);
  if (!wait && e.type == SDL_KEYUP) released_.push_back(e.key.keysym.scancode);
  return wait;
}

bool EventBatch::plain_wait(const SDL_Event& e) {
  if (e.type == SDL_KEYDOWN) pressed_.push_back(e.key.keysym.scancode);
  if (e.type != SDL_KEYUP) return false;
  // A modifier released after another key went down waits too: a chord sent in one go (Ctrl down,
  // A down, Ctrl up) must leave the letter's frame with its Ctrl still held.
  const bool modifier = e.key.keysym.scancode >= SDL_SCANCODE_LCTRL && e.key.keysym.scancode <= SDL_SCANCODE_RGUI;
  for (auto code : pressed_)
    if (code == e.key.keysym.scancode || (modifier && code != e.key.keysym.scancode)) return true;
  return false;
}

bool EventBatch::typing_wait(const SDL_Event& e) {
  switch (e.type) {
    case SDL_TEXTINPUT:
      if (key_seen_) return true;
      text_seen_ = true;
      return false;
    case SDL_KEYDOWN: {
      const SDL_Scancode code = e.key.keysym.scancode;
      // The toolkit repeats a held key by its own clock; the window system's repeats change
      // nothing it reads, and the characters they type follow the rules of text. Their release
      // waits as before.
      if (e.key.repeat != 0) {
        pressed_.push_back(code);
        return false;
      }
      if (is_modifier(code)) {
        if (key_seen_ || (is_command_modifier(code) && text_seen_)) return true;
      } else if (types_character(e)) {
        if (key_seen_) return true;
        typed_.push_back(code);
      } else {
        if (key_seen_ || text_seen_) return true;
        key_seen_ = true;
      }
      pressed_.push_back(code);
      return false;
    }
    case SDL_KEYUP: {
      const SDL_Scancode code = e.key.keysym.scancode;
      if (holds(typed_, code)) return false;
      if (!is_modifier(code)) return holds(pressed_, code);
      // A modifier released waits for a key pressed in this batch that types nothing, for
      // another modifier pressed in it (a chord), and for its own press unless a character was
      // typed with it held (a Shift tapped alone is seen as before).
      for (std::size_t i = 0; i < pressed_.size(); ++i) {
        if (holds(typed_, pressed_[i])) continue;
        if (pressed_[i] != code) return true;
        if (std::none_of(pressed_.begin() + static_cast<std::ptrdiff_t>(i) + 1, pressed_.end(),
                         [this](SDL_Scancode later) { return holds(typed_, later); }))
          return true;
      }
      return false;
    }
    default:
      return false;
  }
}

bool text_field_has_keyboard() {
  const ImGuiContext* g = ImGui::GetCurrentContext();
  // An edited field asks for text input in each frame it draws; the request stands until the
  // next frame begins.
  return g != nullptr && g->WantTextInputNextFrame == 1;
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
  typed_.clear();
  released_.clear();
  button_seen_ = false;
  text_seen_ = false;
  key_seen_ = false;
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
