/*
 * Computes a widget's animated value from the time passed in, keeping only the move's two ends and
 * its start between calls.
 */
#include "gui/memory.hpp"

#include <algorithm>

#include "gui/repaint.hpp"

namespace gui {
namespace {

float shown(const ValueAnimation& a, float seconds, double now) {
  // Returning here also keeps a zero duration out of the division below.
  if (seconds <= 0) return a.to;
  float progress = static_cast<float>(std::clamp((now - a.start) / seconds, 0.0, 1.0));
  return a.from + (a.to - a.from) * progress;
}

}  // namespace

float animate_value(Memory& memory, RepaintScheduler& repaint, std::uint32_t id, float target,
                    float seconds, double now) {
  ValueAnimation* a = memory.find<ValueAnimation>(id);
  if (!a) {
    memory.put(id, ValueAnimation{target, target, now});
    return target;
  }
  if (a->to != target) {
    // Halfway from 0 to 10, a new target of 0 starts from 5, so the value doesn't jump.
    float current = shown(*a, seconds, now);
    *a = ValueAnimation{current, target, now};
  }
  float value = shown(*a, seconds, now);
  if (value != a->to) repaint.request_at(now + 1.0 / 60.0);
  return value;
}

}  // namespace gui
