#include "gui/key_repress.hpp"

namespace gui {

void KeyRepress::window_key(bool press, unsigned code) {
  pressed_again_ = press && released_ == code;
  released_.reset();
  if (!press) released_ = code;
}

void KeyRepress::window_other() {
  released_.reset();
  pressed_again_ = false;
}

bool KeyRepress::repressed(SDL_Event& e) {
  if (e.type == SDL_KEYUP) {
    released_.reset();
    pressed_again_ = false;
    return false;
  }
  if (e.type != SDL_KEYDOWN) return false;
  const bool again = pressed_again_ && e.key.repeat != 0;
  pressed_again_ = false;
  if (again) e.key.repeat = 0;
  return again;
}

}  // namespace gui
