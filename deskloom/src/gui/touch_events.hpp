#pragma once
// The frame's touch input: every finger that touched down, moved, lifted or was cancelled on a
// touch device, kept beside the frame's other input events. Both hosts fill it from the same
// events and empty it after each frame.

#include <cstdint>
#include <vector>

#include "gui/context.hpp"

namespace gui {

enum class TouchPhase : std::uint8_t { Start, Move, End, Cancel };

struct TouchEvent {
  std::uint64_t device = 0;
  std::uint64_t finger = 0;
  TouchPhase phase = TouchPhase::Start;
  // In window points.
  float x = 0, y = 0;
};

// This context's touch events of the frame being built.
std::vector<TouchEvent>& touch_events(Context& context);

}  // namespace gui
