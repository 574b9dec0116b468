#pragma once
// The frame's input as a list of events that a view may consume, so that a paste meant for
// the focused terminal is not also typed into a text field.

#include <cstdint>
#include <string>
#include <vector>

namespace gui {

enum class EventKind { Key, Text, Paste, Copy, Cut };

enum Modifier : std::uint16_t {
  kShift = 1,
  kCtrl = 2,
  kAlt = 4,
  kSuper = 8,
};

struct InputEvent {
  EventKind kind = EventKind::Key;
  int key = 0;               // SDL key code for Key events
  std::uint16_t modifiers = 0;
  bool pressed = true;       // false for a key release
  bool repeat = false;
  std::string text;          // Text and Paste
  bool consumed = false;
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

 private:
  std::vector<InputEvent> events_;
};

}  // namespace gui
