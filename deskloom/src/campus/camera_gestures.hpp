#pragma once
// The campus camera (a fit of the world into the area, a user zoom on top of it, a pan in screen
// pixels) and the touch latch that turns a two-finger gesture of one device into zoom and pan.
// Everything here is pure arithmetic over plain values; the campus frame reads and writes them in
// the toolkit's per-widget memory.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/touch_events.hpp"

namespace campus {

struct CampusCamera {
  ImVec2 pan{0, 0};
  ImVec2 world{1000, 400};
  float zoom = 1;
  // Screen pixels at the top of the area that the world is not fitted into, so that the rooms
  // clear the workspace manager area there, and the size of the area it was found for.
  float top = 0;
  ImVec2 top_for{0, 0};
  // How many rooms the world was found for: a room added or removed since (by this program, an
  // agent's tool or the host of a remote floor) finds the world again.
  std::size_t rooms = 0;
};

// How the camera maps world points into the area this frame.
struct Transform {
  float fit = 1;
  float scale = 1;
  ImVec2 origin{0, 0};

  ImVec2 to_screen(ImVec2 world) const { return ImVec2(origin.x + scale * world.x, origin.y + scale * world.y); }
  ImRect to_screen(const ImRect& world) const { return ImRect(to_screen(world.Min), to_screen(world.Max)); }
};

// min((w − 20) / world.x, (h − 20) / world.y), raised to 0.05 when smaller or not a number.
float fit_scale(ImVec2 area_size, ImVec2 world);
// The part of the area the world is fitted into and centred in: the area below the camera's top.
ImRect fitted_area(const ImRect& area, const CampusCamera& camera);
Transform transform(const ImRect& area, const CampusCamera& camera);
// 3 or the current zoom when it is higher, on an area at least 700 wide without a latched
// gesture; clamp(3 / fit, 3, 60) otherwise.
float zoom_upper_bound(float area_width, float fit, bool latched, float zoom);
inline constexpr float zoom_lower_bound = 0.5f;

// Zooms by `factor` about `anchor` (screen) so that the world point under it stays there; `c`
// is the area's centre. False, with the camera unchanged, when nothing would change or a value
// is not finite.
bool zoom_about(CampusCamera& camera, ImVec2 anchor, ImVec2 c, float factor, float upper);

}  // namespace campus

namespace camera_gestures {

struct Touch {
  std::uint64_t device = 0;
  std::uint64_t id = 0;
  ImVec2 start{0, 0};
  ImVec2 current{0, 0};
  bool operator==(const Touch&) const = default;
};

struct Latch {
  std::optional<std::uint64_t> device;
  std::vector<Touch> touches;
  std::optional<float> previous_spread;
  std::optional<ImVec2> previous_centroid;
  // The sequence had a frame that ended without a latched device: nothing latches until every
  // finger is lifted.
  bool settled = false;
};

// One frame's gesture step of the latched device.
struct Step {
  float ratio = 1;
  ImVec2 delta{0, 0};
  ImVec2 centroid{0, 0};
};

// Applies the frame's touch events to the latch and returns the gesture step when there is one.
// `area` is the campus on screen; `enabled` whether the campus takes input this frame.
std::optional<Step> track(Latch& latch, std::span<const gui::TouchEvent> events, const ImRect& area, bool enabled);

// Zoom and pan for a gesture step; false, camera unchanged, when a value is not finite.
bool apply(campus::CampusCamera& camera, const Step& step, ImVec2 c, float upper);

}  // namespace camera_gestures
