#include "gui/input_events.hpp"

namespace gui {

InputEvent* InputEvents::first(EventKind kind) {
  for (auto& e : events_) {
    if (e.kind == kind && !e.consumed) return &e;
  }
  return nullptr;
}

}  // namespace gui
