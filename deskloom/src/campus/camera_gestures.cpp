/*
 * Maps the campus world onto the screen and turns wheel zooms and two-finger gestures into camera
 * changes. The fit depends only on area and world; the user's zoom multiplies it and the pan
 * shifts the result in pixels. For touch, `track` folds a frame's events into the latch the caller
 * keeps between frames and yields at most one step, which `apply` turns into a new zoom and pan.
 * Both zoom paths compute the new values first and write them only when finite.
 */
#include "campus/camera_gestures.hpp"

#include <algorithm>
#include <cmath>

namespace campus {

namespace {

bool finite(ImVec2 v) { return std::isfinite(v.x) && std::isfinite(v.y); }
bool positive_normal(float v) { return std::isnormal(v) && v > 0; }

}  // namespace

float fit_scale(ImVec2 area_size, ImVec2 world) {
  const float fit = std::min((area_size.x - 20) / world.x, (area_size.y - 20) / world.y);
  return fit > 0.05f ? fit : 0.05f;  // also raises a NaN
}

ImRect fitted_area(const ImRect& area, const CampusCamera& camera) {
  // The inner max keeps the upper limit from falling below 0, since `std::clamp` requires its
  // limits in order.
  const float top = std::isfinite(camera.top) ? std::clamp(camera.top, 0.0f, std::max(area.GetHeight(), 0.0f)) : 0.0f;
  return ImRect(ImVec2(area.Min.x, area.Min.y + top), area.Max);
}

Transform transform(const ImRect& area, const CampusCamera& camera) {
  const ImRect fitted = fitted_area(area, camera);
  Transform t;
  t.fit = fit_scale(fitted.GetSize(), camera.world);
  t.scale = camera.zoom * t.fit;
  const ImVec2 c = fitted.GetCenter();
  // Puts the world's middle on the fitted centre, then adds the pan unscaled, so a drag of 10
  // pixels moves the floor 10 pixels at any zoom.
  t.origin = ImVec2(c.x - t.scale * camera.world.x * 0.5f + camera.pan.x,
                    c.y - t.scale * camera.world.y * 0.5f + camera.pan.y);
  return t;
}

float zoom_upper_bound(float area_width, float fit, bool latched, float zoom) {
  // Taking the current zoom as the bound keeps a higher zoom reached by a gesture: at 12, the next
  // wheel step does not snap back to 3.
  if (area_width >= 700 && !latched) return std::max(zoom, 3.0f);
  // A fit of 0.5 allows zoom 6, which is a scale of 3 screen pixels per world unit.
  return std::clamp(3 / fit, 3.0f, 60.0f);
}

bool zoom_about(CampusCamera& camera, ImVec2 anchor, ImVec2 c, float factor, float upper) {
  if (factor == 1) return false;
  if (!positive_normal(factor) || !positive_normal(camera.zoom) || !finite(anchor)) return false;
  const float zoom = std::clamp(camera.zoom * factor, zoom_lower_bound, upper);
  const float r = zoom / camera.zoom;
  const ImVec2 a(anchor.x - c.x, anchor.y - c.y);
  // With the anchor 100 right of the centre, no pan and r = 2, the pan becomes 100 - 2 * 100 =
  // -100, leaving the anchored point in place.
  const ImVec2 pan(a.x - r * (a.x - camera.pan.x), a.y - r * (a.y - camera.pan.y));
  if (!std::isfinite(zoom) || !finite(pan)) return false;
  camera.zoom = zoom;
  camera.pan = pan;
  return true;
}

}  // namespace campus

namespace camera_gestures {

namespace {

bool inside(const ImRect& area, ImVec2 p) {
  return p.x >= area.Min.x && p.x <= area.Max.x && p.y >= area.Min.y && p.y <= area.Max.y;
}

}  // namespace

std::optional<Step> track(Latch& latch, std::span<const gui::TouchEvent> events, const ImRect& area, bool enabled) {
  for (const gui::TouchEvent& e : events) {
    const ImVec2 at(e.x, e.y);
    auto found = std::find_if(latch.touches.begin(), latch.touches.end(),
                              [&](const Touch& t) { return t.device == e.device && t.id == e.finger; });
    switch (e.phase) {
      case gui::TouchPhase::Start:
        // A repeated Start for a known finger is ignored, so its first position stands.
        if (found == latch.touches.end()) latch.touches.push_back({e.device, e.finger, at, at});
        break;
      case gui::TouchPhase::Move:
        if (found != latch.touches.end()) found->current = at;
        break;
      case gui::TouchPhase::End:
      case gui::TouchPhase::Cancel:
        if (found != latch.touches.end()) latch.touches.erase(found);
        break;
    }
  }

  if (!latch.device && !latch.settled) {
    for (const Touch& touch : latch.touches) {
      std::size_t count = 0;
      bool all_inside = true;
      for (const Touch& other : latch.touches) {
        if (other.device != touch.device) continue;
        ++count;
        // Tests where each finger went down, not where it is now.
        all_inside = all_inside && inside(area, other.start);
      }
      if (count >= 2 && all_inside) {
        latch.device = touch.device;
        break;
      }
    }
  }

  std::optional<Step> step;
  if (latch.device) {
    std::vector<ImVec2> points;
    for (const Touch& touch : latch.touches) {
      if (touch.device == *latch.device) points.push_back(touch.current);
    }
    if (points.size() >= 2) {
      ImVec2 centroid(0, 0);
      for (ImVec2 p : points) centroid = ImVec2(centroid.x + p.x, centroid.y + p.y);
      const float n = static_cast<float>(points.size());
      centroid = ImVec2(centroid.x / n, centroid.y / n);
      float spread = 0;
      for (ImVec2 p : points) spread += std::hypot(p.x - centroid.x, p.y - centroid.y);
      spread /= n;
      // The first frame with two fingers only records a baseline; a later spread going from 50 to
      // 100 gives ratio 2.
      if (latch.previous_spread && latch.previous_centroid && std::isfinite(spread) &&
          std::isnormal(*latch.previous_spread) && *latch.previous_spread > 0) {
        step = Step{spread / *latch.previous_spread,
                    ImVec2(centroid.x - latch.previous_centroid->x, centroid.y - latch.previous_centroid->y), centroid};
      }
      latch.previous_spread = spread;
      latch.previous_centroid = centroid;
    } else {
      // With fewer than two fingers left the device stays latched, but the baseline goes, so a
      // returning finger causes no jump.
      latch.previous_spread.reset();
      latch.previous_centroid.reset();
    }
  }

  if (!enabled && !latch.device) {
    latch = Latch{};
  } else if (!latch.device && enabled) {
    // Must follow the latching attempt above, or no gesture could ever latch.
    latch.settled = true;
  }
  if (latch.touches.empty()) latch = Latch{};
  return step;
}

bool apply(campus::CampusCamera& camera, const Step& step, ImVec2 c, float upper) {
  const float zoom = std::clamp(camera.zoom * step.ratio, campus::zoom_lower_bound, upper);
  // Uses the ratio left after clamping, so at a zoom limit the pan still matches the zoom applied.
  const float r = zoom / camera.zoom;
  const ImVec2 from(step.centroid.x - step.delta.x, step.centroid.y - step.delta.y);
  const ImVec2 pan(step.centroid.x - c.x - r * (from.x - c.x - camera.pan.x),
                   step.centroid.y - c.y - r * (from.y - c.y - camera.pan.y));
  if (!std::isfinite(zoom) || !std::isfinite(r) || !std::isfinite(pan.x) || !std::isfinite(pan.y)) return false;
  camera.zoom = zoom;
  camera.pan = pan;
  return true;
}

}  // namespace camera_gestures
