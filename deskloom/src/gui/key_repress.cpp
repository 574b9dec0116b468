#include "gui/key_repress.hpp"

#include <algorithm>
#include <utility>

namespace gui {

void KeyRepress::settle_release() {
  if (releasing_ && std::find(dropped_.begin(), dropped_.end(), *releasing_) == dropped_.end())
    dropped_.push_back(*releasing_);
  releasing_.reset();
}

void KeyRepress::window_key(bool press, unsigned code) {
  settle_release();
  pressed_again_ = false;
  if (!press) {
    releasing_ = code;
    return;
  }
  if (auto at = std::find(dropped_.begin(), dropped_.end(), code); at != dropped_.end()) {
    dropped_.erase(at);
    pressed_again_ = true;
  }
}

void KeyRepress::window_other() {
  settle_release();
  pressed_again_ = false;
}

bool KeyRepress::repressed(SDL_Event& e) {
  if (e.type == SDL_KEYUP) {
    releasing_.reset();
    return false;
  }
  if (e.type != SDL_KEYDOWN) return false;
  // A press the driver sends as new needs nothing: the key it dropped the release of was not
  // down as the driver counts keys.
  const bool again = std::exchange(pressed_again_, false) && e.key.repeat != 0;
  if (again) e.key.repeat = 0;
  return again;
}

}  // namespace gui
