#pragma once
// The campus: one workspace drawn as a floor of rooms with desks, its agents as robots, the
// workspace manager above the rooms and the routes between agents. `show_with_topology` draws the
// whole floor into the area it is given, handles every pointer, wheel, key and touch interaction
// on it and hands back at most one action a frame; it owns no model. What must outlive a frame
// (camera, drags, the room window, the touch latch, route geometry, the desk wheel) lives in the
// toolkit's per-widget memory under keys salted with the workspace, and is never saved.
//
// World coordinates are 32-bit floats, y downwards; rooms lie below y = 210, the band above
// belongs to the workspace manager.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "campus/camera_gestures.hpp"
#include "campus/summary.hpp"
#include "campus/topology.hpp"
#include "campus_visuals/visuals.hpp"
#include "gui/context.hpp"
#include "theme/palette.hpp"

namespace campus {

// One agent placed in a room, built by the caller each frame.
struct Occupant {
  AgentSummary summary;
  std::string name;
  // A status phrase of the agent record; the floor does not draw it.
  std::string status_text;
  // What the agent is doing now; the status caption stands in when it is empty.
  std::string bubble;
  std::string model_provider;
  std::uint64_t key = 0;
  theme::Color accent = theme::TEXT_DIM;
  bool quota_hit = false;
  campus_visuals::Role role = campus_visuals::Role::Worker;
  campus_visuals::Status status = campus_visuals::Status::Ready;
};

// The desk wheel's offer of one provider: 0 Codex, 1 Claude Code, 2 Kiro CLI, 3 Cursor,
// 4 OpenCode, 5 a provider the program does not run.
struct WheelEntry {
  std::uint8_t provider = 0;
  bool available = false;
};

// The inputs of one campus frame, borrowed for the call.
struct Input {
  std::size_t workspace = 0;
  const std::vector<std::string>* room_names = nullptr;
  const std::vector<std::uint64_t>* seats = nullptr;
  const std::map<std::uint64_t, RoomFrame>* frames = nullptr;
  const std::vector<std::vector<Occupant>>* rooms = nullptr;
  const Topology* topology = nullptr;
  std::optional<std::uint64_t> selected;
  bool reduced_motion = false;
  const std::vector<WheelEntry>* wheel_entries = nullptr;
};

// Draws the campus into the rest of the current window (all its width, at least 120 high) and
// returns the frame's action, if any.
std::optional<CampusAction> show_with_topology(const Input& input);

// --- per-widget memory ---

// The identity of `key` combined with the workspace (the hash of the text seeded with the
// workspace index).
std::uint32_t memory_id(std::string_view key, std::size_t workspace);
// The same, further combined with an index (a room, an occupant).
std::uint32_t memory_id(std::string_view key, std::size_t workspace, std::size_t index);

// Where a room is while it is moved or resized (world, after the shift): its top-left corner and
// its size, kept apart because the difference of two moved corners can round the size (a room 472
// high saved as 472.0001).
struct RoomPlace {
  ImVec2 min{0, 0};
  ImVec2 size{0, 0};
  ImRect rect() const { return ImRect(min, ImVec2(min.x + size.x, min.y + size.y)); }
};
// A room being moved or resized: its index and live place.
struct RoomDrag {
  std::size_t room = 0;
  RoomPlace place;
};
// The open room window. `placed` is false until the window stands at its first place: "•••" shows
// it there, in front, wherever the user had moved it.
struct RoomEditor {
  std::size_t room = 0;
  std::string name;
  bool placed = false;
};
// A desk being dragged.
struct AgentDrag {
  std::uint64_t agent = 0;
  std::size_t room = 0;
  DeskPosition position = 0;
};
// The open desk wheel.
struct DeskWheel {
  std::size_t room = 0;
  ImVec2 centre{0, 0};
  std::size_t keyboard = 0;
  bool open = true;
};

// --- layout (world units) ---

inline constexpr float manager_band = 210;

// Rooms go `per_row` to a row, two by default (a lone last room spans the middle of the row),
// each as high as its desks need, saved frames replacing the defaults; every room is then moved
// below the manager band.
std::vector<ImRect> layout_rooms(std::size_t count, const std::vector<std::uint64_t>& seats,
                                 const std::map<std::uint64_t, RoomFrame>& frames,
                                 const std::vector<std::vector<Occupant>>& rooms, std::size_t per_row = 2);
// How many rooms go to a row in an area of `area`: two, as long as two to a row fit the floor at
// `legible_scale` or more; below it, as many (up to six) as fit it at a clearly larger scale, as
// many rooms in a wide area do, where two to a row would draw every desk too small to name its agent.
inline constexpr float legible_scale = 0.4f;
std::size_t rooms_per_row(ImVec2 area, std::size_t count, const std::vector<std::uint64_t>& seats,
                          const std::map<std::uint64_t, RoomFrame>& frames,
                          const std::vector<std::vector<Occupant>>& rooms);
// The largest room corner plus 28, but at least 1000 × 400.
ImVec2 world_size(const std::vector<ImRect>& rooms);
// clamp(floor((width − 100) / 160), 1, 12).
std::size_t desk_columns(float width);
// 296 + 176 desk rows for the larger of the desk count and the occupants, and `add_agent_band`
// more where occupants sit in the last row, which would otherwise reach under the "Add agent" button.
inline constexpr float add_agent_band = 32;
float room_height(std::uint64_t seats, std::size_t occupants, std::size_t columns);

// A move of the room by `delta`, kept right of x = 0 and below the manager band; the size stays.
RoomPlace moved_room(const RoomPlace& room, ImVec2 delta);
// A resize by `delta`: width 300–2000, height at least what the desks need and below 25000.
RoomPlace resized_room(const RoomPlace& room, ImVec2 delta, std::uint64_t seats, std::size_t occupants);
// The size a saved frame gives its room: its width, and its height raised to what the desks need;
// nothing for a frame that is not numbers.
std::optional<ImVec2> framed_size(const RoomFrame& frame, std::uint64_t seats, std::size_t occupants);

ImRect manager_slot(const ImRect& room);
ImRect inner_area(const ImRect& room);
// The room's "Add agent" button: 176 × 44 centred 36 above the room's bottom.
ImRect add_agent_rect(const ImRect& room);
// Where an occupant sits: the manager slot for a group manager, else its stored position (kept
// clear of the manager slot and of the "Add agent" button) or its place in the desk grid.
// `desk_index` counts the room's non-manager occupants.
ImRect desk_rect(const ImRect& room, std::size_t desk_index, campus_visuals::Role role,
                 std::optional<DeskPosition> position);
// The desk position of a desk whose top-left corner is at `corner`.
DeskPosition position_of(const ImRect& room, ImVec2 corner, ImVec2 desk_size);
// The room's manager (its first group manager), by index into its occupants.
std::optional<std::size_t> room_manager(const std::vector<Occupant>& occupants);
// Desk indices of a room's occupants: list order, the manager skipped.
std::vector<std::size_t> desk_indices(const std::vector<Occupant>& occupants);

// --- the desk wheel ---

struct Slice {
  std::string display_name;
  std::string short_name;
  std::string badge;
  std::string subtitle;
  // 0 installed, 1 not installed, 2 outside provider.
  std::uint8_t kind = 0;
  std::uint8_t provider = 0;
};
std::vector<Slice> wheel_slices(const std::vector<WheelEntry>& entries);
inline constexpr float hub_radius = 68;
float wheel_radius(std::size_t slices);
// The slice under a point at `offset` from the centre, if any.
std::optional<std::size_t> slice_at(ImVec2 offset, std::size_t slices);
// Where a wheel opened on a button centred at `anchor` is centred: moved the least that keeps the
// wheel, its swollen highlight and the caption under it inside `area` (the area's middle along an
// axis the area is too small for), so a button near the floor's edge still offers every slice.
ImVec2 wheel_centre(ImVec2 anchor, const ImRect& area, float radius);

// --- routes (screen units) ---

using Polyline = std::vector<ImVec2>;
std::optional<Polyline> role_route_path(const ImRect& from, const ImRect& to, std::size_t lane, std::size_t lanes,
                                        float zoom);
float parallel_cost(const Polyline& candidate, const std::vector<Polyline>& existing, float threshold);
Polyline spaced_route_path(const ImRect& from, const ImRect& to, const Polyline& base,
                           const std::vector<Polyline>& existing, float zoom);

// Route geometry kept between frames. Rectangles are kept relative to the camera origin, so a
// pan (which moves every rectangle by the same amount) keeps the cache valid and translates the
// stored polylines.
struct RouteGeometryCache {
  std::vector<Route> routes;
  std::map<std::uint64_t, ImRect> rects;
  float zoom = 0;
  std::map<std::size_t, Polyline> polylines;
};
// The specialty colour of a route end (any role #00EDFF).
theme::Color role_colour(const std::optional<collaboration_graph::Specialty>& role);

// --- the hover card and the strip's card body ---

void agent_hover(const Occupant& occupant, const std::vector<std::uint8_t>& specialties);

struct StripBody {
  // Drawn inside its own scope above a separator.
  std::function<void()> header;
  // The body's width: the card's inner width, or (when 0) the width available where it is drawn.
  float width = 0;
  std::size_t entries = 0;
  std::function<void(std::size_t)> entry;
  std::string detail;
  float height_budget = 0;
  std::size_t hidden = 0;
  bool expanded = false;
};
// The body of a notification strip card: its header, a separator, then its entries in a bounded
// list or, without entries, its detail text (nothing when that is empty). Sets `toggle` when its
// "+N more" or "Show less" is clicked and writes that button's rectangle to `toggle_rect`.
void strip_card_body(const StripBody& body, bool& toggle, ImRect& toggle_rect);

}  // namespace campus
