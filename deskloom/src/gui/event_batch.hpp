#pragma once
// How the window's events are handed to the toolkit frame by frame. The toolkit keeps only the
// state of the keys, buttons and pointer at each frame, so a busy frame that handled a whole
// click and the move after it at once would see the press where the pointer went next, and a
// key pressed and released before one frame would never be seen.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <SDL_events.h>

namespace gui {

// Decides which events of one frame's batch must wait for the next frame.
class EventBatch {
 public:
  // True when `e` must wait, and everything after it: a release of a key that went down in this
  // batch, a modifier's release after another key went down in this batch (a chord keeps its
  // modifier in the letter's frame), or any pointer, key or text event after a button went down
  // or up in this batch (a click is seen where it happened, a press and its release in frames of
  // their own, and what is typed right after a click reaches the field the click made active).
  // With `keys_whole` (the keyboard is read from the input events alone) a key's release does
  // not wait.
  //
  // With `typing` (a text field holds the keyboard) a key that types a character is its text to
  // the field, so a typed burst goes in one frame: such a key's release and a Shift released
  // after it do not wait. A frame's characters and keys reach a field in an order of the
  // toolkit's own (and of the view's, which may take Enter or an arrow before the field draws),
  // and each key once a frame, so a frame holds either characters or one key that types nothing
  // (Backspace, an arrow, Enter): a character or typing key after such a key waits, as does such
  // a key after characters or after another such key, and a Ctrl or Super pressed after
  // characters (the field ignores the characters of a frame that ends with Ctrl held). Without
  // `keys_whole`, a key pressed again after its release in this batch waits (but a key that types a
  // character into a field, whose text is what the field reads).
  bool must_wait(const SDL_Event& e, bool keys_whole = false, bool typing = false);
  void next_frame();

 private:
  bool typing_wait(const SDL_Event& e);
  bool plain_wait(const SDL_Event& e);

  std::vector<SDL_Scancode> pressed_;
  std::vector<SDL_Scancode> typed_;  // pressed in this batch as keys that type a character
  std::vector<SDL_Scancode> released_;
  bool button_seen_ = false;
  bool text_seen_ = false;  // a character went into this batch
  bool key_seen_ = false;   // a key that types nothing went down in this batch
};

// Whether the toolkit's last frame had a text field holding the keyboard (current context).
bool text_field_has_keyboard();

// The toolkit's modifier keys as a key event says they were when it happened. The toolkit's
// backend asks the window system instead, which is already past the events of a chord sent in
// one go (Ctrl+A from a script): the letter would arrive without its Ctrl.
void apply_event_modifiers(const SDL_Event& e, bool& ctrl, bool& shift, bool& alt, bool& super);

// Where the pointer is and which buttons (left, right, middle) are down, as the events handed
// to the toolkit so far tell. The toolkit's backend asks the window system's current state
// instead, which runs ahead of the events left for the next frame.
class PointerTrack {
 public:
  // An event handed to the toolkit; `press_seen` false for a press kept from it (its place counts).
  void apply(const SDL_Event& e, bool press_seen = true);
  // With every event handed over (none waits), the window system's button state is the truth:
  // a release the window never got, such as one taken by the window system, ends the press.
  void settle(std::uint32_t window_buttons);

  const std::optional<std::array<float, 2>>& position() const { return position_; }
  bool down(int button) const { return down_[static_cast<std::size_t>(button)]; }
  // The pointer left the window and has not come back.
  bool left() const { return left_; }

 private:
  std::optional<std::array<float, 2>> position_;
  bool left_ = false;
  std::array<bool, 3> down_{};
};

}  // namespace gui
