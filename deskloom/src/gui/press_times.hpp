#pragma once
// When the user pressed the button, as the window system stamped the press, for telling a
// double click on the drag region apart from two separate clicks. A busy window handles its
// presses late, and late by different amounts: the handling times of two quick presses can lie
// far apart although the presses themselves did not.

#include <cstdint>
#include <optional>

struct SDL_Window;

namespace gui {

// The second press of a double click on the drag region: close to the first in place and, by
// the presses' own timestamps (milliseconds that wrap around), in time.
class DragDoubleClick {
 public:
  static constexpr std::uint32_t kIntervalMs = 500;
  static constexpr float kSlop = 4.0f;

  // True when this press completes a double click; the next press then starts afresh.
  bool second_press(std::uint32_t time_ms, float x, float y);

 private:
  struct Press {
    std::uint32_t time_ms;
    float x, y;
  };
  std::optional<Press> first_;
};

// Whether the last frame found an item under the pointer (or one held), and where the pointer
// was when it judged so. A press comes to the hit test before any frame has seen it: over an item
// it is the item's, not the drag region's. A busy window may judge its hover long before the
// press, with the pointer elsewhere since: then that hover says nothing of the press.
struct FrameHover {
  bool item_hovered = false;
  float x = 0, y = 0;
};

// True when the frame's hover was judged where the press is (within a pixel and a half).
bool item_keeps_press(const FrameHover& hover, float x, float y);

// Starts noting the window system's timestamp of each left-button press (on X11; elsewhere no
// timestamps are noted), and handing a key that the window system pressed again at once after
// its release as a press of its own (KeyRepress). Call once, after `window` has opened, on the
// thread that pumps the window system's events.
void watch_press_times(SDL_Window* window);

// Whether the left button is still down since the press being delivered: down at this moment,
// asked of the X server, with no release of it already waiting to be handled; true where that
// cannot be asked. A move handed to the window manager after the button is already up would
// leave it holding the pointer until the next click, which it then swallows.
bool left_button_still_down(SDL_Window* window);

// The timestamp of the left-button press being delivered now, taken once; none when the window
// system gave none.
std::optional<std::uint32_t> take_press_time();

// The press being delivered now goes to the window manager as a move or resize. Should the window
// still see its button come up, the window manager had not taken the pointer yet, and the move is
// called off then (on X11): taken after the button is up, it would swallow the next press.
void press_handed_to_window_manager();

}  // namespace gui
