// Routes between agents: lanes, spaced paths from a cache kept relative to the camera origin,
// halos, arrowheads, pulses, tooltips and the click that opens a route's rule editor.

#include <algorithm>
#include <cmath>
#include <tuple>

#include "campus/paint.hpp"
#include "theme/kit.hpp"

namespace campus {

namespace {

using collaboration_graph::LinkKind;
using collaboration_graph::Specialty;

// An end of a route: the agent and its role, any role first.
using End = std::tuple<std::uint64_t, int>;

// No role gives 0 and a role of value 0 gives 1, so an end without a role sorts first and cannot
// be mistaken for the first specialty.
int role_rank(const std::optional<Specialty>& role) { return role ? static_cast<int>(*role) + 1 : 0; }

// What makes two routes the same drawing. The label and the active flag are left out, so routes
// that differ only in those compare equal.
struct Canonical {
  End first, second;
  bool directed = false;
  bool operator==(const Canonical&) const = default;
};

// A handoff keeps its direction, so A to B and B to A stay two drawings. For other kinds the
// smaller end goes first: ends (7, 0) and (3, 2) become (3, 2), (7, 0), the same as for the
// reversed route.
Canonical canonical(const Route& route) {
  End a{route.from_id, role_rank(route.link.from_role)};
  End b{route.to_id, role_rank(route.link.to_role)};
  if (route.link.kind == LinkKind::Handoff) return {a, b, true};
  if (b < a) std::swap(a, b);
  return {a, b, false};
}

// Both maps iterate in key order, so one pass in step compares them. The size check has to come
// first, because j has no end test of its own. Coordinates are compared exactly: the smallest
// shift counts as a change.
bool same_rects(const std::map<std::uint64_t, ImRect>& a, const std::map<std::uint64_t, ImRect>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first) return false;
    const ImRect& p = i->second;
    const ImRect& q = j->second;
    if (p.Min.x != q.Min.x || p.Min.y != q.Min.y || p.Max.x != q.Max.x || p.Max.y != q.Max.y) return false;
  }
  return true;
}

float polyline_length(const Polyline& line) {
  float total = 0;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) total += std::hypot(line[i + 1].x - line[i].x, line[i + 1].y - line[i].y);
  return total;
}

// Uses up the distance segment by segment. With segments of 10 and 20 and a distance of 15, the
// first leaves 5 and t is 0.25 on the second. Zero-length segments are passed over to avoid
// dividing by zero, and a distance beyond the end gives the last point. The line must not be
// empty.
ImVec2 point_along(const Polyline& line, float distance) {
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const float length = std::hypot(line[i + 1].x - line[i].x, line[i + 1].y - line[i].y);
    if (distance <= length && length > 0) {
      const float t = distance / length;
      return ImVec2(line[i].x + (line[i + 1].x - line[i].x) * t, line[i].y + (line[i + 1].y - line[i].y) * t);
    }
    distance -= length;
  }
  return line.back();
}

void arrowhead(ImDrawList* list, const Polyline& line, bool at_end, float zoom, ImU32 colour) {
  // The direction of the last (or first) segment longer than 0.1.
  const ImVec2 tip = at_end ? line.back() : line.front();
  // Each point is measured from the tip itself, so tiny pieces at the end are stepped over instead
  // of giving a random direction. If no point is far enough away, no arrowhead is drawn.
  for (std::size_t step = 1; step < line.size(); ++step) {
    const ImVec2 other = at_end ? line[line.size() - 1 - step] : line[step];
    const float length = std::hypot(tip.x - other.x, tip.y - other.y);
    if (length <= 0.1f) continue;
    const ImVec2 dir((tip.x - other.x) / length, (tip.y - other.y) / length);
    const ImVec2 base(tip.x - dir.x * 9 * zoom, tip.y - dir.y * 9 * zoom);
    const ImVec2 normal(-dir.y * 4 * zoom, dir.x * 4 * zoom);
    list->AddTriangleFilled(tip, ImVec2(base.x + normal.x, base.y + normal.y), ImVec2(base.x - normal.x, base.y - normal.y),
                            colour);
    return;
  }
}

std::string name_of(const FrameRoutes& f, std::uint64_t key) {
  auto at = f.occupants.find(key);
  return at != f.occupants.end() ? at->second->name : "Agent";
}

}  // namespace

// Works in list order, because each path is spaced against those placed before it. The geometry
// cache is taken out of memory at the start and put back at the end.
void draw_routes(FrameRoutes& f) {
  gui::Memory& memory = f.ui.memory();
  const std::uint32_t cache_id = memory_id("route-geometry", f.workspace);
  const ImVec2 origin = f.tf.origin;
  const float zoom = f.tf.scale;
  // Rectangles relative to the camera origin: a pan leaves them, and so the cache, unchanged.
  const std::map<std::uint64_t, ImRect>& rects = f.relative;
  RouteGeometryCache cache;
  // Polylines are keyed by route index and depend on one another, so any change of zoom, routes or
  // rectangles drops them all. On a match the stored entry is moved from and stays hollow until
  // the final put; a return in between would lose it.
  if (auto* kept = memory.find<RouteGeometryCache>(cache_id);
      kept && kept->zoom == zoom && kept->routes == f.topology.routes && same_rects(kept->rects, rects)) {
    cache = std::move(*kept);
  } else {
    cache.routes = f.topology.routes;
    cache.rects = rects;
    cache.zoom = zoom;
  }

  const auto& routes = f.topology.routes;
  std::vector<Canonical> seen;
  std::vector<Polyline> placed;
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  bool pointer_on_agent = false;
  // The mouse is in screen coordinates, so it is tested against f.rects and not the
  // origin-relative set.
  for (const auto& [key, r] : f.rects) pointer_on_agent = pointer_on_agent || r.Contains(mouse);
  const double t = ImGui::GetTime();
  bool pulsing = false;

  for (std::size_t index = 0; index < routes.size(); ++index) {
    const Route& route = routes[index];
    const Canonical pair = canonical(route);
    // The first of several equal routes is the one drawn and clickable; later ones are skipped.
    if (std::find(seen.begin(), seen.end(), pair) != seen.end()) continue;
    seen.push_back(pair);
    auto from = rects.find(route.from_id);
    auto to = rects.find(route.to_id);
    if (from == rects.end() || to == rects.end()) continue;
    std::size_t lane = 0, lanes = 0;
    // The lane is the route's position among all listed routes joining the same two agents, in
    // either direction. If routes 0, 2 and 5 join them, route 2 gets lane 1 of 3.
    for (std::size_t j = 0; j < routes.size(); ++j) {
      const bool joins = (routes[j].from_id == route.from_id && routes[j].to_id == route.to_id) ||
                         (routes[j].from_id == route.to_id && routes[j].to_id == route.from_id);
      if (!joins) continue;
      if (j == index) lane = lanes;
      ++lanes;
    }
    const auto base = role_route_path(from->second, to->second, lane, lanes, zoom);
    if (!base) continue;
    auto cached = cache.polylines.find(index);
    if (cached == cache.polylines.end()) {
      cached = cache.polylines.emplace(index, spaced_route_path(from->second, to->second, *base, placed, zoom)).first;
    }
    // Cached paths are recorded too, so a route computed later in the loop sees the same
    // neighbours whether the earlier ones were cached or new.
    placed.push_back(cached->second);
    Polyline line = cached->second;
    // Only this copy is moved to the screen; the cached path stays relative to the origin and
    // survives a pan.
    for (ImVec2& p : line) p = ImVec2(p.x + origin.x, p.y + origin.y);

    const theme::Color colour = route.active ? role_colour(route.link.from_role) : theme::TEXT_DIM;
    bool selected = false;
    if (f.topology.editor_key && f.topology.selected_link) {
      const auto& s = *f.topology.selected_link;
      selected = s.label == route.link.label && s.from == route.link.from && s.to == route.link.to &&
                 s.kind == route.link.kind && s.from_role == route.link.from_role && s.to_role == route.link.to_role;
    }

    // An agent under the pointer takes precedence over the routes beneath it.
    if (f.interactive && f.topology.editor_key && !pointer_on_agent) {
      for (std::size_t seg = 0; seg + 1 < line.size(); ++seg) {
        ImRect box(ImVec2(std::min(line[seg].x, line[seg + 1].x), std::min(line[seg].y, line[seg + 1].y)),
                   ImVec2(std::max(line[seg].x, line[seg + 1].x), std::max(line[seg].y, line[seg + 1].y)));
        // A straight horizontal or vertical segment has a box of zero thickness, so it is widened
        // to be hittable: at zoom 1, a run of 100 becomes 106 by 6.
        box.Expand(std::max(3 * zoom, 2.0f));
        box.ClipWithFull(f.area);
        if (box.GetWidth() <= 0 || box.GetHeight() <= 0) continue;
        // Route index plus segment index gives each box its own id within the workspace.
        const std::uint64_t ids[2] = {index, seg};
        const ImGuiID id = ImHashData(ids, sizeof ids, memory_id("edit-link-rule", f.workspace));
        if (!ImGui::ItemAdd(box, id)) continue;
        bool hovered = false, held = false;
        const bool pressed = ImGui::ButtonBehavior(box, id, &hovered, &held, ImGuiButtonFlags_PressedOnClickRelease);
        if (hovered) {
          ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
          std::string tip = name_of(f, route.from_id) + " / " + name_of(f, route.to_id) + "\n" +
                            route.link.route_label();
          if (auto rule = f.topology.rule_captions.find(index); rule != f.topology.rule_captions.end()) {
            tip += "\n" + rule->second;
          }
          ImGui::SetTooltip("%s", tip.c_str());
        }
        if (pressed) {
          memory.put(ImHashStr(rule_editor_request_slot.data(), rule_editor_request_slot.size()),
                     RuleEditorRequest{*f.topology.editor_key, route.link});
          f.clicked = true;
        }
      }
    }

    const auto count = static_cast<int>(line.size());
    // The wide faint halo goes down first so that the line and arrowheads lie on top of it.
    f.list->AddPolyline(line.data(), count, theme::col(theme::scaled(colour, selected ? 0.35f : 0.1f)), 0,
                        std::max(5 * zoom, 3.0f));
    const theme::Color ink = theme::scaled(colour, selected ? 1.0f : 0.8f);
    f.list->AddPolyline(line.data(), count, theme::col(ink), 0, std::max((selected ? 3.0f : 1.5f) * zoom, 1.0f));
    arrowhead(f.list, line, true, zoom, theme::col(ink));
    const bool both_ways = route.link.kind == LinkKind::Collaborate;
    if (both_ways) arrowhead(f.list, line, false, zoom, theme::col(ink));

    if (route.active && !f.reduced_motion) {
      // One trip takes 2.4 seconds. The start is shifted by agent key: key 14 begins 3/11 of a
      // trip ahead, so routes from different agents tend not to pulse in step.
      const double phase = t / 2.4 + static_cast<double>(route.from_id % 11) / 11.0;
      const float frac = static_cast<float>(phase - std::floor(phase));
      const float length = polyline_length(line);
      std::vector<float> at{frac * length};
      // The second pulse mirrors the first, and they cross at the middle of the route.
      if (both_ways) at.push_back((1 - frac) * length);
      for (float d : at) {
        const ImVec2 p = point_along(line, d);
        f.list->AddCircleFilled(p, std::max(5 * zoom, 3.0f), theme::col(theme::scaled(colour, 36.0f / 255.0f)), 16);
        const float half = std::max(3 * zoom, 2.0f) / 2;
        f.list->AddRectFilled(ImVec2(p.x - half, p.y - half), ImVec2(p.x + half, p.y + half), theme::col(colour));
      }
      pulsing = true;
    }
  }
  // About 30 frames a second, asked for only when a pulse was drawn.
  if (pulsing) f.ui.request_repaint_after(0.033);
  memory.put(cache_id, std::move(cache));
}

}  // namespace campus
