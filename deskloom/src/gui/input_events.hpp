#pragma once
// The frame's input as a list of events that a view may consume, so that a paste meant for
// the focused terminal is not also typed into a text field. Both hosts fill it through the
// same translation, so a view sees the same events under a window and headless.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gui {

// ImePreedit carries the text being composed; ImeCommit the text the input method finished
// (which also arrives as a Text event); ImeEnabled and ImeDisabled bracket a composition.
enum class EventKind { Key, Text, Paste, Copy, Cut, ImeEnabled, ImePreedit, ImeCommit, ImeDisabled, Wheel };

enum Modifier : std::uint16_t {
  kShift = 1,
  kCtrl = 2,
  kAlt = 4,
  kSuper = 8,
};

// What a paste read from the clipboard. `unreadable`: no text came, although a program holds the
// clipboard; `sentence` says why where the host knows. `no_text`: besides, its owner offers it in
// no text form (it holds an image only). `pending`: another program holds the clipboard and its
// text was asked for; it comes in a later frame, as a paste of its own. `paste`: the number of the
// press whose text is on its way (gui/paste_delivery.hpp).
struct ClipboardText {
  std::string text;
  bool unreadable = false;
  bool no_text = false;
  bool pending = false;
  std::string sentence;
  std::uint64_t paste = 0;
};

struct InputEvent {
  EventKind kind = EventKind::Key;
  int key = 0;               // SDL key code for Key events
  std::uint16_t modifiers = 0;
  bool pressed = true;       // false for a key release
  bool repeat = false;
  std::string text;          // Text, Paste, ImePreedit and ImeCommit
  bool consumed = false;
  float wheel_x = 0;         // Wheel: steps, positive to the right
  float wheel_y = 0;         // Wheel: steps, positive away from the user (scrolls up)
  bool unreadable = false;   // Paste: the clipboard's text could not be read (ClipboardText)
  bool no_text = false;      // Paste: the clipboard holds no text at all (ClipboardText)
  bool pending = false;      // Paste: the text was asked for and comes later (ClipboardText)
  std::string sentence;      // Paste: why no text came, where the host knows (ClipboardText)
  // Paste: the press whose text came in a later frame, or (pending) is on its way; 0 for a text read
  // at once. A terminal that takes a pending press puts its own number in `taker`; the text that
  // comes for that press carries it, and no other terminal takes it.
  std::uint64_t paste = 0;
  std::uint64_t taker = 0;
  // Paste: its text came once its place no longer had the keyboard and was typed nowhere; the
  // sentence says so.
  bool stray = false;
};

class InputEvents {
 public:
  void push(InputEvent event) { events_.push_back(std::move(event)); }
  void clear() { events_.clear(); }
  std::vector<InputEvent>& all() { return events_; }
  const std::vector<InputEvent>& all() const { return events_; }
  // The first not yet consumed event of a kind, or null.
  InputEvent* first(EventKind kind);
  bool empty() const { return events_.empty(); }
  // True when any event of the kind is in this frame's input, consumed or not.
  bool any(EventKind kind) const;

 private:
  std::vector<InputEvent> events_;
};

// The one translation of a key into the frame's events, for both hosts. Ctrl+V and Shift+Insert
// give a Paste with the clipboard's text (read only then), Ctrl+Insert a Copy; Ctrl+C, Ctrl+X and
// Ctrl+V give their command and the key itself (a terminal without a selection sends the key's
// control byte); every other key is a Key event.
void record_key(InputEvents& events, int key, std::uint16_t modifiers, bool pressed, bool repeat,
                const std::function<ClipboardText()>& clipboard);

// Text from an input method. A host tracks whether a composition is open so that a commit is
// told apart from plain typing.
class ImeTracker {
 public:
  // Preedit text; an empty text ends the composition without a commit.
  void preedit(InputEvents& events, const std::string& text);
  // Typed or committed text: a commit while a composition is open, and the text itself.
  void text(InputEvents& events, const std::string& text);
  bool composing() const { return composing_; }

 private:
  bool composing_ = false;
};

}  // namespace gui
