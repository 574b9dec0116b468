#pragma once
// A key pressed again at once after its release, as a typing tool sends `Left Left` or
// `Left shift+Left` in one go. SDL's X11 driver takes a release for the X server's autorepeat of
// a held key when a press of the same key within a millisecond waits anywhere in its queue: it
// drops the release and marks that press a repeat. The toolkit repeats held keys by its own clock
// and ignores such repeats, so the second press would be lost. With the server's detectable
// autorepeat (which SDL asks for), a held key repeats with presses alone and every release the
// server sends is a real one: the press after a release the driver dropped is a press of its own.

#include <optional>
#include <vector>

#include <SDL_events.h>

namespace gui {

// Follows the window system's key events and the events the driver makes of them, on the
// thread that pumps the window system's events, in the order the driver handles them: each
// window-system event just before the driver acts on it.
class KeyRepress {
 public:
  // A key's press or release as the window system sent it, by its window-system key code.
  void window_key(bool press, unsigned code);
  // Any other window-system event.
  void window_other();
  // An event the driver made. True when `e` is a press that the driver took for a repeat of a
  // key whose last release it dropped: `e` is then a press of its own (its repeat cleared), and
  // its release must go before it.
  bool repressed(SDL_Event& e);

 private:
  // The driver passes a release on before it takes the window system's next event, or never.
  void settle_release();

  std::optional<unsigned> releasing_;  // released by the window system; the driver's answer pending
  std::vector<unsigned> dropped_;      // released by the window system, the release never passed on
  bool pressed_again_ = false;         // the driver's next press is of a key in `dropped_`
};

}  // namespace gui
