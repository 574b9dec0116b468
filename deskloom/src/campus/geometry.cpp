// The campus's pure geometry: the room layout, room moves and resizes, desks, the desk wheel's
// slices and the route paths.

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>

#include "campus/campus.hpp"

namespace campus {

namespace {

// A single NaN or infinity among the frame's values is enough to reject the whole frame.
bool finite(const RoomFrame& f) {
  return std::all_of(f.begin(), f.end(), [](float v) { return std::isfinite(v); });
}

// The comparisons are strict, so rectangles that only share an edge do not overlap. `desk_rect`
// relies on this: a desk set exactly at the edge of the widened manager slot counts as clear of
// it.
bool overlaps(const ImRect& a, const ImRect& b) {
  return a.Min.x < b.Max.x && b.Min.x < a.Max.x && a.Min.y < b.Max.y && b.Min.y < a.Max.y;
}

ImVec2 centre(const ImRect& r) { return r.GetCenter(); }

// A room beyond the end of the seat list gets the caller's fallback rather than an out-of-range
// read.
std::uint64_t seats_of(const std::vector<std::uint64_t>& seats, std::size_t room, std::uint64_t fallback) {
  return room < seats.size() ? seats[room] : fallback;
}

}  // namespace

// A column takes 160 after 100 is set aside for the sides: 440 wide gives 340 / 160 = 2.125, so 2
// columns, and 700 gives 3.
std::size_t desk_columns(float width) {
  const float columns = std::floor((width - 100) / 160);
  // Written as a negated test so that NaN, like a width below 260, ends in one column. The cap of
  // 12 is applied before the cast to an integer, which keeps an infinite width convertible.
  if (!(columns >= 1)) return 1;
  return static_cast<std::size_t>(std::min(columns, 12.0f));
}

// The grid is sized for the seats or the occupants, whichever is more, in rows rounded up. Four
// seats in 2 columns make 2 rows and a height of 296 + 352 = 648. Two occupants add nothing to
// that, while a third exceeds the first row's 2 places and adds `add_agent_band`.
float room_height(std::uint64_t seats, std::size_t occupants, std::size_t columns) {
  columns = std::max<std::size_t>(columns, 1);
  const std::uint64_t desks = std::max<std::uint64_t>(seats, occupants);
  const std::uint64_t rows = (desks + columns - 1) / columns;
  float height = 296 + 176 * static_cast<float>(rows);
  // The desks of the grid's last row reach, with their lower panels and the frame of a selected
  // one, down to where the "Add agent" button stands at the room's foot: a room whose agents sit
  // in that row, as one grown past its desk count always does, takes a band below them for it.
  if (rows > 0 && occupants > (rows - 1) * columns) height += add_agent_band;
  return height;
}

// Lays every room out in automatic rows first, then replaces the rectangles of rooms that have a
// usable frame, and last moves them all down together by `manager_band`. Replacing a room does not
// reflow the others, which keep their automatic places.
std::vector<ImRect> layout_rooms(std::size_t count, const std::vector<std::uint64_t>& seats,
                                 const std::map<std::uint64_t, RoomFrame>& frames,
                                 const std::vector<std::vector<Occupant>>& rooms, std::size_t per_row) {
  auto occupants = [&](std::size_t room) { return room < rooms.size() ? rooms[room].size() : 0; };
  per_row = std::max<std::size_t>(per_row, 1);
  // A full row: rooms 440 wide every 510 from x = 25; a lone room, 700 wide, and a short last row
  // keep to the middle of it (a lone room at least to x = 500, as when rooms go two to a row).
  const float row_width = 510 * static_cast<float>(per_row - 1) + 440;
  // For two rooms to a row this is 25 + 950 / 2 = 500, for three 25 + 1460 / 2 = 755.
  const float middle = std::max(25 + row_width / 2, 500.0f);
  std::vector<ImRect> out(count);
  float y = 32;
  for (std::size_t first = 0; first < count; first += per_row) {
    const std::size_t in_row = std::min(per_row, count - first);
    // These are the counts `desk_columns` gives for the two automatic widths, 440 and 700. They
    // must stay in step, or the height would be worked out for another grid than `desk_rect` uses.
    const std::size_t columns = in_row > 1 ? 2 : 3;
    float height = 0;
    for (std::size_t room = first; room < first + in_row; ++room) {
      // The tallest room sets the height of the whole row. A room without a seat count is taken to
      // have two full rows of desks.
      height = std::max(height, room_height(seats_of(seats, room, 2 * columns), occupants(room), columns));
    }
    if (in_row > 1) {
      // A full row starts at x = 25. With three to a row, a last row of two starts at 755 - 475 =
      // 280.
      const float left = middle - (510 * static_cast<float>(in_row - 1) + 440) / 2;
      for (std::size_t i = 0; i < in_row; ++i) {
        const float x = left + 510 * static_cast<float>(i);
        out[first + i] = ImRect(x, y, x + 440, y + height);
      }
    } else {
      out[first] = ImRect(middle - 350, y, middle + 350, y + height);
    }
    y += height + 60;
  }
  for (const auto& [room, frame] : frames) {
    // Frames of rooms that do not exist, and frames that are not numbers, change nothing.
    if (room >= count || !finite(frame)) continue;
    // `framed_size` returns no value only for frames that are not finite, and those were skipped
    // just above, so the dereference has a value.
    const ImVec2 size = *framed_size(frame, seats_of(seats, room, 4), occupants(room));
    out[room] = ImRect(frame[0], frame[1], frame[0] + size.x, frame[1] + size.y);
  }
  // Frames are stored without the band, so a frame at y = 0 ends at `manager_band`, the same top
  // limit that `moved_room` keeps.
  for (ImRect& r : out) r.Translate(ImVec2(0, manager_band));
  return out;
}

// Lays the rooms out once for each candidate count and compares the scales at which the resulting
// worlds fit the area. Two to a row is the starting point, even for a single room.
std::size_t rooms_per_row(ImVec2 area, std::size_t count, const std::vector<std::uint64_t>& seats,
                          const std::map<std::uint64_t, RoomFrame>& frames,
                          const std::vector<std::vector<Occupant>>& rooms) {
  auto fit = [&](std::size_t per_row) {
    return fit_scale(area, world_size(layout_rooms(count, seats, frames, rooms, per_row)));
  };
  std::size_t best = 2;
  float best_fit = fit(2);
  // At this scale a desk's name plate holds ten characters at the least text size.
  if (best_fit >= legible_scale) return best;
  // Another arrangement must gain a tenth in scale to be worth leaving the usual one.
  for (std::size_t per_row = 3; per_row <= std::min<std::size_t>(count, 6); ++per_row) {
    const float f = fit(per_row);
    // The gain is measured against the best so far, not against two to a row. With fits of 0.30,
    // 0.32 and 0.34 for 2, 3 and 4 rooms, 3 fails to pass 0.33 and 4 is taken.
    if (f > best_fit * 1.1f) {
      best = per_row;
      best_fit = f;
    }
  }
  return best;
}

// The world is measured from the origin to the furthest room edge plus a margin of 28, and is
// never smaller than 1000 by 400, so an empty campus still has a size to fit.
ImVec2 world_size(const std::vector<ImRect>& rooms) {
  ImVec2 size(1000, 400);
  for (const ImRect& r : rooms) size = ImVec2(std::max(size.x, r.Max.x + 28), std::max(size.y, r.Max.y + 28));
  return size;
}

// Stops the room at the left edge and below the workspace manager's band. There is no limit to the
// right or downwards, since the world grows with its rooms.
RoomPlace moved_room(const RoomPlace& room, ImVec2 delta) {
  RoomPlace moved = room;
  moved.min = ImVec2(std::max(room.min.x + delta.x, 0.0f), std::max(room.min.y + delta.y, manager_band));
  return moved;
}

// The width has to be settled first, because it decides the columns and with them the lowest
// height. Narrowing a room of 6 seats from 700 to 440 turns 2 rows of 3 into 3 rows of 2, and the
// lowest height rises from 648 to 824, before any band for the button.
RoomPlace resized_room(const RoomPlace& room, ImVec2 delta, std::uint64_t seats, std::size_t occupants) {
  const float width = std::clamp(room.size.x + delta.x, 300.0f, 2000.0f);
  const float lowest = room_height(seats, occupants, desk_columns(width));
  float height = std::max(lowest, room.size.y + delta.y);
  // Applied last, so this cap holds even where the desks alone would ask for more.
  if (height >= 25000) height = 25000;
  return RoomPlace{room.min, ImVec2(width, height)};
}

// Keeps the stored width as it is and raises the height where the desks need more, so a room that
// gained seats or agents since its frame was stored still holds its grid.
std::optional<ImVec2> framed_size(const RoomFrame& frame, std::uint64_t seats, std::size_t occupants) {
  if (!finite(frame)) return std::nullopt;
  const float lowest = room_height(seats, occupants, desk_columns(frame[2]));
  return ImVec2(frame[2], std::max(frame[3], lowest));
}

// The slot is 208 by 192. The manager's desk from `desk_rect`, 184 by 160, sits inside it with 12
// at each side, 14 above and 18 below.
ImRect manager_slot(const ImRect& room) {
  const float cx = room.GetCenter().x;
  return ImRect(cx - 104, room.Min.y + 40, cx + 104, room.Min.y + 232);
}

// Stored desk positions are fractions of the free space in this area. `desk_rect` and
// `position_of` both go through it, and changing it shifts every stored desk.
ImRect inner_area(const ImRect& room) {
  return ImRect(room.Min.x + 12, room.Min.y + 64, room.Max.x - 12, room.Max.y - 12);
}

ImRect add_agent_rect(const ImRect& room) {
  const float cx = room.GetCenter().x;
  return ImRect(cx - 88, room.Max.y - 58, cx + 88, room.Max.y - 14);
}

// A group manager always gets the fixed place in the slot, whatever its index or stored position.
// Other desks take their grid cell, or their stored position if they have one, moved aside where
// it would touch the slot.
ImRect desk_rect(const ImRect& room, std::size_t desk_index, campus_visuals::Role role,
                 std::optional<DeskPosition> position) {
  const float cx = room.GetCenter().x;
  if (role == campus_visuals::Role::GroupManager) return ImRect(cx - 92, room.Min.y + 54, cx + 92, room.Min.y + 214);
  const std::size_t columns = desk_columns(room.GetWidth());
  // The columns share the width left after the sides: 340 / 2 = 170 in a room 440 wide, so desks
  // are 150 wide with 20 between them.
  const float column_width = (room.GetWidth() - 100) / static_cast<float>(columns);
  const ImVec2 size(column_width - 20, 160);
  if (!position) {
    const float column = static_cast<float>(desk_index % columns);
    const float row = static_cast<float>(desk_index / columns);
    // The row step of 176 is the desk's 160 and a gap of 16, and matches what `room_height` adds
    // for each row. Index 3 in a room 440 wide is column 1, row 1, which puts it 220 right of and
    // 446 below the room's corner.
    const ImVec2 at(room.Min.x + 50 + column * column_width, room.Min.y + 270 + row * 176);
    return ImRect(at, ImVec2(at.x + size.x, at.y + size.y));
  }
  const ImRect inner = inner_area(room);
  // The distance the desk's corner can travel inside the area. It is held at zero where the desk
  // is larger than the area, which also keeps the clamps below in order.
  const ImVec2 free(std::max(inner.GetWidth() - size.x, 0.0f), std::max(inner.GetHeight() - size.y, 0.0f));
  const float fx = static_cast<float>(desk_x(*position)) / 65535.0f;
  const float fy = static_cast<float>(desk_y(*position)) / 65535.0f;
  const ImVec2 at(inner.Min.x + fx * free.x, inner.Min.y + fy * free.y);
  const ImRect stored(at, ImVec2(at.x + size.x, at.y + size.y));
  // Pulling an alternative back into the area can push it onto the slot again. `nearest` tests for
  // that afterwards and drops it.
  auto clamped = [&](ImVec2 corner) {
    corner.x = std::clamp(corner.x, inner.Min.x, inner.Min.x + free.x);
    corner.y = std::clamp(corner.y, inner.Min.y, inner.Min.y + free.y);
    return ImRect(corner, ImVec2(corner.x + size.x, corner.y + size.y));
  };
  const ImRect slot = manager_slot(room);
  ImRect slot_clear = slot;
  slot_clear.Expand(6);
  // Among the alternatives clear of every obstacle given, the one whose centre lies nearest to
  // the stored desk's (the first on a tie).
  auto nearest = [&](std::initializer_list<ImRect> alternatives) -> std::optional<ImRect> {
    std::optional<ImRect> best;
    float best_distance = 0;
    const ImVec2 c = centre(stored);
    for (const ImRect& alternative : alternatives) {
      if (overlaps(alternative, slot_clear)) continue;
      const ImVec2 a = centre(alternative);
      const float distance = (a.x - c.x) * (a.x - c.x) + (a.y - c.y) * (a.y - c.y);
      if (!best || distance < best_distance) {
        best = alternative;
        best_distance = distance;
      }
    }
    return best;
  };
  // Kept clear of the manager slot: right of it, below it or left of it, whichever clear spot
  // lies nearest.
  ImRect placed = stored;
  if (overlaps(stored, slot_clear)) {
    // In a room 440 wide the slot spans 116 to 324 and a desk is 150 wide, so neither side has
    // space and only the spot below can be clear. If none of the three is clear, the desk stays
    // where it was stored, over the slot.
    placed = nearest({clamped(ImVec2(slot.Max.x + 6, at.y)), clamped(ImVec2(at.x, slot.Max.y + 6)),
                      clamped(ImVec2(slot.Min.x - 6 - size.x, at.y))})
                 .value_or(stored);
  }
  return placed;
}

// The inverse of the stored branch of `desk_rect`. With 266 of free width, a corner 133 from the
// left gives 0.5 * 65535 = 32767.5, stored as 32768. Corners outside the area are stored as its
// edge.
DeskPosition position_of(const ImRect& room, ImVec2 corner, ImVec2 desk_size) {
  const ImRect inner = inner_area(room);
  auto fraction = [](float offset, float free) -> std::uint16_t {
    // Without free space there is nothing to divide by, and every position comes to the same
    // place.
    if (!(free > 0)) return 0;
    const float f = std::clamp(offset / free, 0.0f, 1.0f);
    return static_cast<std::uint16_t>(std::lround(f * 65535.0f));
  };
  return desk_position(fraction(corner.x - inner.Min.x, inner.GetWidth() - desk_size.x),
                       fraction(corner.y - inner.Min.y, inner.GetHeight() - desk_size.y));
}

// The first group manager in the list counts; `desk_indices` gives any later one an ordinary
// index.
std::optional<std::size_t> room_manager(const std::vector<Occupant>& occupants) {
  for (std::size_t i = 0; i < occupants.size(); ++i) {
    if (occupants[i].role == campus_visuals::Role::GroupManager) return i;
  }
  return std::nullopt;
}

std::vector<std::size_t> desk_indices(const std::vector<Occupant>& occupants) {
  // Counting only the non-manager occupants keeps every desk on its own grid cell wherever the
  // manager stands in the list.
  std::vector<std::size_t> out(occupants.size(), 0);
  const std::optional<std::size_t> manager = room_manager(occupants);
  std::size_t next = 0;
  for (std::size_t i = 0; i < occupants.size(); ++i) {
    // The manager's entry stays 0, the same as the first desk's, so it must not be read as a grid
    // cell. Worker, manager, worker gives 0, 0, 1.
    if (manager && *manager == i) continue;
    out[i] = next++;
  }
  return out;
}

// --- the desk wheel ---

std::vector<Slice> wheel_slices(const std::vector<WheelEntry>& entries) {
  struct Known {
    std::string_view display, short_name, subtitle;
  };
  // Indexed by the entry's provider number, so the order of the rows matters.
  constexpr Known known[5] = {{"Codex", "Codex", "app-server"},
                              {"Claude Code", "Claude", "stream-json"},
                              {"Kiro CLI", "Kiro", "ACP"},
                              {"Cursor", "Cursor", "ACP"},
                              {"OpenCode", "OpenCode", "ACP"}};
  std::vector<Slice> out;
  for (const WheelEntry& entry : entries) {
    if (entry.provider >= 5) continue;
    const Known& k = known[entry.provider];
    Slice slice;
    slice.display_name = k.display;
    slice.short_name = k.short_name;
    // The first two letters, such as "Co" for Codex, except for provider 4, which has its own
    // badge.
    slice.badge = entry.provider == 4 ? "OC" : std::string(k.short_name.substr(0, 2));
    slice.subtitle = entry.available ? std::string(k.subtitle) : "not installed";
    // Kind 0 is available, 1 is known but not installed, and 2, used below, is not implemented.
    slice.kind = entry.available ? 0 : 1;
    slice.provider = entry.provider;
    out.push_back(std::move(slice));
  }
  constexpr std::string_view outside[8][3] = {
      {"Gemini CLI", "Gemini", "GM"},   {"Copilot CLI", "Copilot", "CP"}, {"Goose", "Goose", "GS"},
      {"Qwen Code", "Qwen", "QW"},      {"OpenHands", "OpenHands", "OH"}, {"Cline", "Cline", "CN"},
      {"Augment Code", "Augment", "AU"}, {"Antigravity", "Antigravity", "AG"}};
  // These eight follow whatever entries were given, so the wheel is never empty. Their provider
  // number 5 lies just past the table of known ones.
  for (std::size_t i = 0; i < 8; ++i) {
    out.push_back({std::string(outside[i][0]), std::string(outside[i][1]), std::string(outside[i][2]),
                   i == 7 ? "ACP via third-party adapter · not implemented yet" : "ACP · not implemented yet", 2, 5});
  }
  return out;
}

// Eight slices come to exactly the minimum, 56 + 94 = 150; thirteen give 185.
float wheel_radius(std::size_t slices) { return std::max(7.0f * static_cast<float>(slices) + 94, 150.0f); }

ImVec2 wheel_centre(ImVec2 anchor, const ImRect& area, float radius) {
  // The highlighted slice reaches 10 past the rim; the caption hangs 20 below it, about 14 high.
  const float side = radius + 12, below = radius + 36;
  // Where the area is smaller than the wheel the bounds cross, which `std::clamp` does not allow,
  // and the middle between them is used instead.
  auto fit = [](float v, float low, float high) { return low <= high ? std::clamp(v, low, high) : (low + high) / 2; };
  return ImVec2(fit(anchor.x, area.Min.x + side, area.Max.x - side), fit(anchor.y, area.Min.y + side, area.Max.y - below));
}

// Slice 0 begins straight up and the slices run clockwise. With 8 slices, a pointer to the right
// is a quarter turn, index 2; one to the left comes out negative, is brought to three quarters,
// and gives 6.
std::optional<std::size_t> slice_at(ImVec2 offset, std::size_t slices) {
  if (slices == 0) return std::nullopt;
  const float d = std::hypot(offset.x, offset.y);
  if (!(d >= hub_radius && d <= wheel_radius(slices))) return std::nullopt;
  double angle = std::atan2(static_cast<double>(offset.x), static_cast<double>(-offset.y));
  if (angle < 0) angle += 2 * std::numbers::pi;
  const auto index = static_cast<std::size_t>(std::floor(angle / (2 * std::numbers::pi / static_cast<double>(slices))));
  // Just left of straight up, rounding can bring the angle to a full turn and the index to
  // `slices`.
  return std::min(index, slices - 1);
}

// --- routes ---

std::optional<Polyline> role_route_path(const ImRect& a, const ImRect& b, std::size_t lane, std::size_t lanes,
                                        float zoom) {
  const ImVec2 ca = a.GetCenter(), cb = b.GetCenter();
  const ImVec2 d(cb.x - ca.x, cb.y - ca.y);
  // Boxes with practically the same centre give the route no direction.
  if (d.x * d.x + d.y * d.y < 0.01f) return std::nullopt;
  const bool apart_x = a.Max.x <= b.Min.x || b.Max.x <= a.Min.x;
  const bool apart_y = a.Max.y <= b.Min.y || b.Max.y <= a.Min.y;
  bool horizontal;
  // Boxes apart on one axis only are joined across that gap. Otherwise the distance is weighed
  // against the boxes' sizes, with ties going to horizontal.
  if (apart_x && !apart_y) {
    horizontal = true;
  } else if (apart_y && !apart_x) {
    horizontal = false;
  } else {
    const float rx = std::fabs(d.x) / std::max(1.0f, a.GetWidth() + b.GetWidth());
    const float ry = std::fabs(d.y) / std::max(1.0f, a.GetHeight() + b.GetHeight());
    horizontal = !(rx < ry);
  }
  float offset = 0;
  if (lanes > 1) {
    const float base = horizontal ? std::min(a.GetHeight(), b.GetHeight()) : std::min(a.GetWidth(), b.GetWidth());
    const float n = static_cast<float>(lanes);
    // Lanes spread evenly from -s to s. With 65 lanes at zoom 1 and a shorter side of 160, s is
    // 56: lane 0 gets -56, lane 32 gets 0 and lane 64 gets 56.
    const float s = std::min(0.35f * base, 9 * zoom * (n - 1));
    offset = (2 * static_cast<float>(std::min(lane, lanes - 1)) / (n - 1) - 1) * s;
  }
  if (horizontal) {
    const float sx = d.x >= 0 ? a.Max.x : a.Min.x;
    const float ex = d.x >= 0 ? b.Min.x : b.Max.x;
    // The bend moves with the lane so that the cross pieces separate too, but by no more than a
    // quarter of the gap, which keeps it between the two sides.
    const float limit = std::fabs(ex - sx) / 4;
    const float mid = (sx + ex) / 2 + std::clamp(offset, -limit, limit);
    return Polyline{{sx, ca.y + offset}, {mid, ca.y + offset}, {mid, cb.y + offset}, {ex, cb.y + offset}};
  }
  const float sy = d.y >= 0 ? a.Max.y : a.Min.y;
  const float ey = d.y >= 0 ? b.Min.y : b.Max.y;
  const float limit = std::fabs(ey - sy) / 4;
  const float mid = (sy + ey) / 2 + std::clamp(offset, -limit, limit);
  return Polyline{{ca.x + offset, sy}, {ca.x + offset, mid}, {cb.x + offset, mid}, {cb.x + offset, ey}};
}

// Adds up, for each pair of parallel segments closer than the threshold, the missing distance
// times the length they share. At a threshold of 8, running 3 apart for 100 costs 5 * 100 = 500.
// Crossings at right angles cost nothing.
float parallel_cost(const Polyline& candidate, const std::vector<Polyline>& existing, float threshold) {
  float cost = 0;
  // Segments shorter than 0.1 have no direction to run beside. Compared squared: this pair loop
  // is most of a frame that lays out every route again (a zoom).
  auto degenerate = [](ImVec2 p, ImVec2 q) {
    const float dx = q.x - p.x, dy = q.y - p.y;
    return dx * dx + dy * dy < 0.01f;
  };
  for (std::size_t i = 0; i + 1 < candidate.size(); ++i) {
    const ImVec2 p = candidate[i], q = candidate[i + 1];
    if (degenerate(p, q)) continue;
    const bool horizontal = std::fabs(p.y - q.y) < 0.01f;
    for (const Polyline& other : existing) {
      for (std::size_t j = 0; j + 1 < other.size(); ++j) {
        const ImVec2 r = other[j], s = other[j + 1];
        if (horizontal != (std::fabs(r.y - s.y) < 0.01f)) continue;
        if (degenerate(r, s)) continue;
        const float g = horizontal ? p.y - r.y : p.x - r.x;
        const float v = horizontal ? std::min(std::max(p.x, q.x), std::max(r.x, s.x)) -
                                         std::max(std::min(p.x, q.x), std::min(r.x, s.x))
                                   : std::min(std::max(p.y, q.y), std::max(r.y, s.y)) -
                                         std::max(std::min(p.y, q.y), std::min(r.y, s.y));
        if (std::fabs(g) < threshold && v > 0) cost += (threshold - std::fabs(g)) * v;
      }
    }
  }
  return cost;
}

// Keeps `base` if it already runs clear. Otherwise it tries the lanes of `role_route_path` and
// returns the cheapest route found, which may still run close to others.
Polyline spaced_route_path(const ImRect& from, const ImRect& to, const Polyline& base,
                           const std::vector<Polyline>& existing, float zoom) {
  const float threshold = std::max(8 * zoom, 5.0f);
  float best_cost = parallel_cost(base, existing, threshold);
  if (best_cost <= 0.01f) return base;
  Polyline best = base;
  constexpr std::size_t lanes = 65, middle = 32;
  for (std::size_t step = 0; step <= middle * 2; ++step) {
    // Works outwards from the middle: 32, 31, 33, 30, 34 and so on to 0 and 64. As only a strictly
    // lower cost replaces the best, equal costs keep the route tried earlier.
    const std::size_t lane = step == 0 ? middle : (step % 2 == 1 ? middle - (step + 1) / 2 : middle + step / 2);
    auto candidate = role_route_path(from, to, lane, lanes, zoom);
    if (!candidate) continue;
    const float cost = parallel_cost(*candidate, existing, threshold);
    if (cost < best_cost) {
      best_cost = cost;
      best = std::move(*candidate);
    }
    if (best_cost <= 0.01f) break;
  }
  return best;
}

theme::Color role_colour(const std::optional<collaboration_graph::Specialty>& role) {
  constexpr theme::Color colours[8] = {theme::rgb(0xA78BFA), theme::rgb(0x60A5FA), theme::rgb(0xFB923C),
                                       theme::rgb(0xF472B6), theme::rgb(0x34D399), theme::rgb(0x22D3EE),
                                       theme::rgb(0x818CF8), theme::rgb(0xFBBF24)};
  if (!role) return theme::CYAN;
  // The remainder keeps the index inside the table for any value of the role.
  return colours[static_cast<std::size_t>(*role) % 8];
}

}  // namespace campus
