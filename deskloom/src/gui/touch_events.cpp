/*
 * Looks up the touch list in the context's memory by a hashed key, defaulting to empty.
 */
#include "gui/touch_events.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace gui {

std::vector<TouchEvent>& touch_events(Context& context) {
  static const std::uint32_t id = ImHashStr("gui-touch-events");
  return context.memory().get_or<std::vector<TouchEvent>>(id, {});
}

}  // namespace gui
