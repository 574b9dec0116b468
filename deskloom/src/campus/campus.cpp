// One campus frame: the camera and touch latch, the floor, every room with its manager slot,
// desks and "Add agent" button, the routes, the workspace manager area, the room window and the
// desk wheel, in that order; a later step's action replaces an earlier one.

#include "campus/campus.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "campus/drawn.hpp"
#include "campus/paint.hpp"
#include "theme/fitted_window.hpp"
#include "theme/gradients.hpp"
#include "theme/kit.hpp"
#include "theme/provider_marks.hpp"
#include "theme/widgets.hpp"

namespace campus {

using campus_visuals::Role;
using campus_visuals::Status;

std::uint32_t memory_id(std::string_view key, std::size_t workspace) {
  const std::uint64_t index = workspace;
  return ImHashStr(key.data(), key.size(), ImHashData(&index, sizeof index));
}

std::uint32_t memory_id(std::string_view key, std::size_t workspace, std::size_t index) {
  const std::uint64_t salt = index;
  return ImHashData(&salt, sizeof salt, memory_id(key, workspace));
}

namespace {

constexpr theme::Color room_accents[3] = {theme::rgb(0x00EDFF), theme::rgb(0xB653FF), theme::rgb(0xFF4AC4)};

// Everything one frame works with.
struct Frame {
  const Input& in;
  gui::Context& ui;
  ImDrawList* list = nullptr;
  ImRect area;
  CampusCamera camera;
  Transform tf;
  bool latched = false;
  // Rooms and desks take the pointer: no latched gesture and no open wheel.
  bool pointer_free = true;
  bool picking = false;
  std::optional<CampusAction> action;
  std::map<std::uint64_t, DeskPosition> positions;
  std::map<std::uint64_t, ImRect> agent_rects;
  // The same relative to the camera origin, computed from world units so that a pan leaves them
  // exactly as they were.
  std::map<std::uint64_t, ImRect> agent_relative;
  std::map<std::uint64_t, const Occupant*> by_key;
  std::vector<ImRect> rooms;
  gui::TextureHandle atlas;
  std::optional<RoomDrag> room_drag;
  std::optional<AgentDrag> agent_drag;
  bool agent_dragged = false;
  std::optional<DeskWheel> wheel;
  bool wheel_opened = false;
  bool route_clicked = false;
  std::optional<std::uint64_t> picked_click;
  Drawn drawn;

  float s() const { return tf.scale; }
  std::size_t ws() const { return in.workspace; }
};

struct Hit {
  bool hovered = false;
  bool clicked = false;
  bool held = false;
  bool dragging = false;
};

// An interaction over `rect` (clipped to the campus area): a click is a press and release without
// a drag past the toolkit's threshold.
Hit interact(const Frame& f, const ImRect& rect, ImGuiID id, bool drag) {
  Hit hit;
  // A drag keeps its identity alive even while its rectangle moves away under the pointer.
  ImGui::KeepAliveID(id);
  ImRect r = rect;
  r.ClipWithFull(f.area);
  if (r.GetWidth() <= 0 || r.GetHeight() <= 0) return hit;
  if (!ImGui::ItemAdd(r, id)) return hit;
  bool hovered = false, held = false;
  const bool pressed = ImGui::ButtonBehavior(r, id, &hovered, &held, ImGuiButtonFlags_PressedOnClickRelease);
  const ImGuiIO& io = ImGui::GetIO();
  const bool moved = io.MouseDragMaxDistanceSqr[0] >= io.MouseDragThreshold * io.MouseDragThreshold;
  hit.hovered = hovered && ImGui::IsMouseHoveringRect(r.Min, r.Max);
  hit.held = held;
  hit.dragging = drag && held && moved;
  hit.clicked = pressed && !(drag && moved);
  return hit;
}

bool pointer_in(const ImRect& r) { return r.Contains(ImGui::GetIO().MousePos); }

std::uint64_t seats_for(const Frame& f, std::size_t room) {
  return f.in.seats && room < f.in.seats->size() ? (*f.in.seats)[room] : 4;
}

const std::vector<Occupant>& occupants_of(const Frame& f, std::size_t room) { return (*f.in.rooms)[room]; }

// The room's size as its saved frame gives it, else as laid out (whole numbers, exact).
ImVec2 room_size(const Frame& f, std::size_t room) {
  if (f.in.frames) {
    if (auto at = f.in.frames->find(room); at != f.in.frames->end()) {
      if (auto size = framed_size(at->second, seats_for(f, room), occupants_of(f, room).size())) return *size;
    }
  }
  return f.rooms[room].GetSize();
}

void report(Frame& f, CampusAction action) { f.action = std::move(action); }

// The robots' picture, made when the frame first draws a robot: a campus of empty rooms needs none.
const gui::TextureHandle& robots(Frame& f) {
  if (!f.atlas) f.atlas = campus_visuals::robot_atlas(f.ui);
  return f.atlas;
}

// --- camera, touch and the floor ---

// The workspace manager area: fixed at the campus area's top-left corner.
ImRect director_rect(const ImRect& area) { return ImRect(area.Min, ImVec2(area.Min.x + 236, area.Min.y + 84)); }

// How much of the area's top the fitted floor leaves to the workspace manager area: nothing when
// the band above the rooms already keeps every room's title and label below it, or the rooms lie
// beside it; else the least that does.
float director_clearance(const ImRect& area, ImVec2 world, const std::vector<ImRect>& rooms) {
  constexpr float margin = 6;
  const ImRect director = director_rect(area);
  auto clear = [&](float top) {
    const Transform tf = transform(area, CampusCamera{ImVec2(0, 0), world, 1, top});
    for (const ImRect& room : rooms) {
      const ImRect r = tf.to_screen(room);
      if (r.Min.x >= director.Max.x + margin) continue;
      const HeaderRows rows = header_rows(r.Min.y, tf.to_screen(manager_slot(room)).Min.y, tf.scale, -FLT_MAX);
      if (rows.plate_top < director.Max.y + margin) return false;
    }
    return true;
  };
  if (clear(0)) return 0;
  // The rooms move down as the top grows; half the area is the most it gives up.
  float low = 0, high = area.GetHeight() / 2;
  if (!(high > 0) || !clear(high)) return std::max(high, 0.0f);
  for (int i = 0; i < 20; ++i) {
    const float mid = (low + high) / 2;
    (clear(mid) ? high : low) = mid;
  }
  return high;
}

// Whether the floor is fitted again, its arrangement and world taken anew, for an area of `size`:
// when the area changed size (an inspector beside it opened or closed, the window was resized)
// while the user has neither zoomed nor panned. Rooms grown since the last fit (agents joined)
// would else stay cut at the bottom in the new area until the user zoomed out.
bool refits(const CampusCamera& camera, ImVec2 size) {
  const bool resized = camera.top_for.x != size.x || camera.top_for.y != size.y;
  return resized && camera.zoom == 1 && camera.pan.x == 0 && camera.pan.y == 0;
}

void camera_and_touch(Frame& f, const ImVec2& world) {
  gui::Memory& memory = f.ui.memory();
  const std::uint32_t camera_id = memory_id("campus-camera", f.ws());
  const std::uint32_t request_id = memory_id("campus-view-request", f.ws());
  const std::size_t rooms = f.rooms.size();
  if (auto* kept = memory.find<CampusCamera>(camera_id)) {
    f.camera = *kept;
  } else {
    f.camera = CampusCamera{ImVec2(0, 0), world, 1, 0, {}, rooms};
  }
  if (memory.find<bool>(request_id)) {
    memory.erase(request_id);
    f.camera = CampusCamera{ImVec2(0, 0), world, 1, 0, {}, rooms};
  }
  if (f.camera.rooms != rooms) {
    // The user's zoom and pan stay; the world they apply to takes in the new arrangement.
    f.camera.world = world;
    f.camera.rooms = rooms;
    f.camera.top_for = ImVec2(0, 0);
  }
  // Found again for a new camera and whenever the area changes size (the window or the panels
  // beside the floor), over the world the camera fits.
  if (f.camera.top_for.x != f.area.GetWidth() || f.camera.top_for.y != f.area.GetHeight()) {
    if (refits(f.camera, f.area.GetSize())) f.camera.world = world;
    f.camera.top = director_clearance(f.area, f.camera.world, f.rooms);
    f.camera.top_for = f.area.GetSize();
  }

  const std::uint32_t latch_id = ImHashStr("touch-gesture", 0, camera_id);
  camera_gestures::Latch latch = memory.get_or<camera_gestures::Latch>(latch_id, {});
  const std::vector<gui::TouchEvent>& events = gui::touch_events(f.ui);
  const std::optional<camera_gestures::Step> step = camera_gestures::track(latch, events, f.area, true);
  f.latched = latch.device.has_value();
  const ImRect fitted = fitted_area(f.area, f.camera);
  const ImVec2 c = fitted.GetCenter();
  const float fit = fit_scale(fitted.GetSize(), f.camera.world);
  if (f.latched && step) {
    if (camera_gestures::apply(f.camera, *step, c, zoom_upper_bound(f.area.GetWidth(), fit, true, f.camera.zoom))) {
      f.ui.request_repaint();
    }
  }
  memory.put(latch_id, latch);
  if (f.latched) {
    // A gesture takes the floor: drags in progress and the wheel end.
    memory.erase(memory_id("room-drag", f.ws()));
    memory.erase(memory_id("agent-drag", f.ws()));
    memory.erase(memory_id("campus-desk-wheel", f.ws()));
    f.wheel.reset();
  }

  // The floor itself takes the presses that no room header, handle, desk or button took: it is
  // registered after all of them (`take_floor_presses`); a drag it took in an earlier frame pans.
  const ImGuiID floor_id = memory_id("campus-floor", f.ws());
  ImGui::KeepAliveID(floor_id);
  const bool held = ImGui::GetActiveID() == floor_id && ImGui::IsMouseDown(ImGuiMouseButton_Left);
  f.agent_drag = [&]() -> std::optional<AgentDrag> {
    if (auto* d = memory.find<AgentDrag>(memory_id("agent-drag", f.ws()))) return *d;
    return std::nullopt;
  }();
  if (f.latched) return;

  const ImGuiIO& io = ImGui::GetIO();
  const bool campus_hovered =
      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) && pointer_in(f.area);
  if (campus_hovered && io.MouseWheel != 0) {
    const float factor = io.KeyCtrl ? std::pow(1.1f, io.MouseWheel) : std::exp(0.002f * io.MouseWheel * 50.0f);
    const ImVec2 anchor = ImGui::IsMousePosValid() ? io.MousePos : c;
    if (zoom_about(f.camera, anchor, c, factor, zoom_upper_bound(f.area.GetWidth(), fit, false, f.camera.zoom))) {
      f.ui.request_repaint();
    }
  }
  if (held && !f.agent_drag && !f.wheel && (io.MouseDelta.x != 0 || io.MouseDelta.y != 0) && std::isfinite(io.MouseDelta.x) &&
      std::isfinite(io.MouseDelta.y)) {
    f.camera.pan = ImVec2(f.camera.pan.x + io.MouseDelta.x, f.camera.pan.y + io.MouseDelta.y);
  }
}

// The empty floor's own interaction, registered after everything drawn on it so that a press on
// a room header, a desk or a button is theirs and only a press on bare floor starts a pan.
void take_floor_presses(const Frame& f) {
  if (f.latched || f.wheel) return;
  const ImGuiID floor_id = memory_id("campus-floor", f.ws());
  if (!ImGui::ItemAdd(f.area, floor_id)) return;
  bool hovered = false, held = false;
  ImGui::ButtonBehavior(f.area, floor_id, &hovered, &held, ImGuiButtonFlags_PressedOnClickRelease);
}

void paint_floor(const Frame& f) {
  ImDrawList* list = f.list;
  const ImRect& a = f.area;
  theme::gradient_quad(list, a, theme::rgb(0x111113), theme::rgb(0x080809), theme::rgb(0x050505),
                       theme::rgb(0x050505));
  const float g = std::clamp(f.s() * 72, 18.0f, 190.0f);
  auto grid = [&](float spacing, theme::Color colour) {
    const ImU32 c = theme::col(colour);
    for (float x = std::floor(a.Min.x / spacing) * spacing; x <= a.Max.x; x += spacing) {
      if (x >= a.Min.x) list->AddLine(ImVec2(x, a.Min.y), ImVec2(x, a.Max.y), c, 1.0f);
    }
    for (float y = std::floor(a.Min.y / spacing) * spacing; y <= a.Max.y; y += spacing) {
      if (y >= a.Min.y) list->AddLine(ImVec2(a.Min.x, y), ImVec2(a.Max.x, y), c, 1.0f);
    }
  };
  grid(g, theme::Color{0x12, 0x12, 0x14, 0x8C});
  grid(4 * g, theme::Color{0x12, 0x08, 0x1A, 0x1A});
  const float band = std::min(a.GetHeight() * 0.22f, 150.0f);
  const float side = std::min(a.GetWidth() * 0.16f, 180.0f);
  auto black = [](int alpha) { return theme::scaled(theme::rgb(0x000000), static_cast<float>(alpha) / 255.0f); };
  theme::gradient_quad(list, ImRect(a.Min, ImVec2(a.Max.x, a.Min.y + band)), black(120), black(120),
                       theme::TRANSPARENT, theme::TRANSPARENT);
  theme::gradient_quad(list, ImRect(ImVec2(a.Min.x, a.Max.y - band), a.Max), theme::TRANSPARENT, theme::TRANSPARENT,
                       black(150), black(150));
  theme::gradient_quad(list, ImRect(a.Min, ImVec2(a.Min.x + side, a.Max.y)), black(110), theme::TRANSPARENT,
                       black(110), theme::TRANSPARENT);
  theme::gradient_quad(list, ImRect(ImVec2(a.Max.x - side, a.Min.y), a.Max), theme::TRANSPARENT, black(110),
                       theme::TRANSPARENT, black(110));
  const ImU32 scan = theme::col(black(26));
  for (float y = a.Min.y; y <= a.Max.y; y += 3) list->AddLine(ImVec2(a.Min.x, y), ImVec2(a.Max.x, y), scan, 1.0f);
  list->AddRect(a.Min, a.Max, theme::col(theme::EDGE), 2.0f, 0, 1.0f);
}

// --- rooms ---

void room_window(Frame& f);

// How high the room's title plate may reach on screen: below the nearest room above it (and its
// glow) and below the workspace manager area when the room lies under it; unbounded otherwise.
float header_ceiling(const Frame& f, std::size_t index) {
  const ImRect room = f.tf.to_screen(f.rooms[index]);
  float ceiling = -FLT_MAX;
  for (std::size_t other = 0; other < f.rooms.size(); ++other) {
    const ImRect r = f.tf.to_screen(f.rooms[other]);
    if (other == index || r.Max.y > room.Min.y || r.Max.x <= room.Min.x || r.Min.x >= room.Max.x) continue;
    ceiling = std::max(ceiling, r.Max.y + 4 * std::max(f.s(), 0.5f));
  }
  const ImRect director = director_rect(f.area);
  if (room.Min.x < director.Max.x && room.Min.y >= director.Max.y) ceiling = std::max(ceiling, director.Max.y);
  return ceiling;
}

void room(Frame& f, std::size_t index) {
  const ImRect world = f.rooms[index];
  const ImRect r = f.tf.to_screen(world);
  const float s = f.s();
  const theme::Color accent = room_accents[index % 3];
  gui::Memory& memory = f.ui.memory();
  const std::uint32_t drag_id = memory_id("room-drag", f.ws());
  DrawnRoom drawn_room;
  drawn_room.index = index;
  drawn_room.rect = r;

  // Interactions: header strip (move), corner handle (resize), "•••" (room window).
  const ImRect header(r.Min, ImVec2(r.Max.x - 38 * s, r.Min.y + 40 * s));
  const ImRect handle(ImVec2(r.Max.x - 22 * s, r.Max.y - 22 * s), r.Max);
  const ImRect dots(ImVec2(r.Max.x - 38 * s, r.Min.y + 8 * s), ImVec2(r.Max.x - 8 * s, r.Min.y + 30 * s));
  drawn_room.header = header;
  drawn_room.handle = handle;
  drawn_room.dots = dots;
  if (f.pointer_free) {
    const Hit move = interact(f, header, memory_id("room-move", f.ws(), index), true);
    const Hit resize = interact(f, handle, memory_id("room-resize", f.ws(), index), true);
    const Hit edit = interact(f, dots, memory_id("room-edit", f.ws(), index), false);
    if (move.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (resize.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNWSE);
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 delta(io.MouseDelta.x / s, io.MouseDelta.y / s);
    const bool in_drag = f.room_drag && f.room_drag->room == index;
    if (move.dragging || resize.dragging) {
      const RoomPlace from = in_drag ? f.room_drag->place : RoomPlace{world.Min, room_size(f, index)};
      const RoomPlace to = move.dragging ? moved_room(from, delta)
                                         : resized_room(from, delta, seats_for(f, index), occupants_of(f, index).size());
      f.room_drag = RoomDrag{index, to};
      memory.put(drag_id, *f.room_drag);
      f.ui.request_repaint();
    } else if (in_drag && !move.held && !resize.held) {
      // Released: the frame drawn now is saved, in the coordinates of the saved frames.
      const RoomPlace& place = f.room_drag->place;
      report(f, PlaceRoom{index, {place.min.x, place.min.y - manager_band, place.size.x, place.size.y}});
      memory.erase(drag_id);
      f.room_drag.reset();
    }
    if (edit.clicked) {
      const std::string name =
          f.in.room_names && index < f.in.room_names->size() ? (*f.in.room_names)[index] : std::string();
      memory.put(memory_id("room-rename", f.ws()), RoomEditor{index, name});
    }
  }

  const std::vector<Occupant>& occupants = occupants_of(f, index);
  const std::optional<std::size_t> manager = room_manager(occupants);
  const ImRect slot = f.tf.to_screen(manager_slot(world));
  // The room manager's name plate reaches above the slot when the room is drawn very small.
  const ImRect manager_desk = f.tf.to_screen(desk_rect(world, 0, Role::GroupManager, std::nullopt));
  const float below = manager ? std::min(slot.Min.y, desk_name_top(manager_desk, s)) : slot.Min.y;
  const RoomHeader plate_and_label =
      room_header(r, below, s, header_ceiling(f, index),
                  f.in.room_names && index < f.in.room_names->size() ? &(*f.in.room_names)[index] : nullptr,
                  manager.has_value());
  drawn_room.plate = plate_and_label.plate;
  drawn_room.title = plate_and_label.title;
  drawn_room.label = plate_and_label.label;
  paint_room(f.list, r, s, accent, manager ? manager_desk : ImRect());

  // The manager slot.
  drawn_room.slot = slot;
  paint_manager_slot(f.list, r, slot, s, accent, manager ? &occupants[*manager].accent : nullptr,
                     plate_and_label);
  paint_title_plate(f.list, s, accent, plate_and_label);
  if (!manager && !f.picking && f.pointer_free) {
    const Hit hit = interact(f, slot, memory_id("empty-manager-slot", f.ws(), index), false);
    if (hit.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (hit.clicked) report(f, AssignRoomManager{index});
  }
  f.drawn.rooms.push_back(drawn_room);
}

// --- desks ---

void desk(Frame& f, std::size_t room_index, std::size_t occupant_index, std::size_t desk_index) {
  const Occupant& occupant = occupants_of(f, room_index)[occupant_index];
  const ImRect world_room = f.rooms[room_index];
  std::optional<DeskPosition> position;
  if (auto at = f.positions.find(occupant.key); at != f.positions.end()) position = at->second;
  const ImRect world = desk_rect(world_room, desk_index, occupant.role, position);
  const ImRect r = f.tf.to_screen(world);
  if (!(r.Max.x > f.area.Min.x && r.Min.x < f.area.Max.x && r.Max.y > f.area.Min.y && r.Min.y < f.area.Max.y)) return;
  f.agent_rects[occupant.key] = r;
  f.agent_relative[occupant.key] = ImRect(ImVec2(world.Min.x * f.s(), world.Min.y * f.s()),
                                          ImVec2(world.Max.x * f.s(), world.Max.y * f.s()));
  const float s = f.s();
  const bool manager = occupant.role == Role::GroupManager;
  const bool movable = !manager && f.in.topology && f.in.topology->participants.contains(occupant.key);
  // A desk drawn too small for the button's word still has the button: the hover card says why.
  const bool switch_shown = occupant.quota_hit;
  const ImRect switch_button = switch_shown ? switch_button_rect(r, s) : ImRect();
  Hit hit;
  bool switch_clicked = false;
  if (f.pointer_free) {
    // The button sits on the desk: it is registered first so that it takes its own clicks.
    if (switch_shown) {
      const Hit button = interact(f, switch_button, memory_id("campus-switch", f.ws(), occupant.key), false);
      switch_clicked = button.clicked;
    }
    hit = interact(f, r, ImHashData(&occupant_index, sizeof occupant_index, memory_id("campus-desk", f.ws(), room_index)),
                   movable);
    gui::Memory& memory = f.ui.memory();
    const std::uint32_t drag_id = memory_id("agent-drag", f.ws());
    const bool in_drag = f.agent_drag && f.agent_drag->agent == occupant.key;
    if (hit.dragging) {
      const ImRect inner = inner_area(world_room);
      const ImVec2 size = world.GetSize();
      const ImGuiIO& io = ImGui::GetIO();
      const ImVec2 corner(world.Min.x + io.MouseDelta.x / s, world.Min.y + io.MouseDelta.y / s);
      (void)inner;
      f.agent_drag = AgentDrag{occupant.key, room_index, position_of(world_room, corner, size)};
      f.agent_dragged = true;
      memory.put(drag_id, *f.agent_drag);
      f.ui.request_repaint();
    } else if (in_drag && !hit.held) {
      report(f, PlaceAgent{occupant.key, f.agent_drag->room, f.agent_drag->position});
      f.agent_drag.reset();
    } else if (in_drag) {
      f.agent_dragged = true;
    }
    if (hit.clicked && !switch_clicked) report(f, OpenAgent{occupant.key});
    if (switch_clicked) report(f, SwitchAccount{occupant.key});
  }
  const bool highlighted = hit.hovered || (f.in.selected && *f.in.selected == occupant.key);
  const std::vector<std::uint8_t>* specialties = nullptr;
  if (f.in.topology) {
    if (auto at = f.in.topology->roles.find(occupant.key); at != f.in.topology->roles.end()) {
      specialties = &at->second;
    }
  }
  const ImRect card = paint_desk(f.list, robots(f), r, s, occupant, specialties, highlighted, f.in.reduced_motion);
  if (hit.hovered && !f.picking) {
    ImGui::BeginTooltip();
    agent_hover(occupant, specialties ? *specialties : std::vector<std::uint8_t>{});
    ImGui::EndTooltip();
  }
  f.drawn.desks.push_back({occupant.key, r, switch_button, card});
}

// The room's "Add agent" button takes its clicks before the desks do, so that the foot of a desk
// in the grid's last row, which reaches over the button's top edge, leaves the button its own;
// it is drawn after them (`paint_add_agent_button`).
std::optional<ImRect> add_agent_button(Frame& f, std::size_t index, bool& hovered) {
  const ImRect r = f.tf.to_screen(add_agent_rect(f.rooms[index]));
  if (!(r.Max.x > f.area.Min.x && r.Min.x < f.area.Max.x && r.Max.y > f.area.Min.y && r.Min.y < f.area.Max.y)) {
    return std::nullopt;
  }
  Hit hit;
  if (f.pointer_free) hit = interact(f, r, memory_id("room-add-agent", f.ws(), index), false);
  hovered = hit.hovered;
  if (hit.hovered && !f.picking) ImGui::SetTooltip("Add an agent to this room");
  if (hit.clicked && !f.picking && !f.wheel) {
    f.wheel = DeskWheel{index, wheel_centre(r.GetCenter(), f.area, wheel_radius(wheel_slices(*f.in.wheel_entries).size())), 0, true};
    f.wheel_opened = true;
    // The opening animation starts again from closed.
    f.ui.memory().erase(ImHashStr("open", 0, memory_id("desk-wheel-anim", f.ws(), index)));
  }
  f.drawn.add_agent.push_back(r);
  return r;
}

// --- the workspace manager area ---

void workspace_manager(Frame& f) {
  const Occupant* manager = nullptr;
  for (const auto& room : *f.in.rooms) {
    for (const Occupant& o : room) {
      if (!manager && o.role == Role::WorkspaceManager) manager = &o;
    }
  }
  const ImRect r = director_rect(f.area);
  if (manager) f.agent_rects[manager->key] = r;
  f.drawn.director = r;
  Hit hit;
  // Like the rooms and desks, the area takes the pointer only while nothing lies over the floor: a
  // click that closes an open desk wheel does nothing else.
  if (f.pointer_free) hit = interact(f, r, memory_id("director", f.ws()), false);
  const std::vector<std::uint8_t>* specialties = nullptr;
  if (manager && f.in.topology) {
    if (auto at = f.in.topology->roles.find(manager->key); at != f.in.topology->roles.end()) {
      specialties = &at->second;
    }
  }
  paint_director(f.list, manager ? robots(f) : f.atlas, r, manager, f.in.reduced_motion);
  if (hit.clicked) {
    if (manager) {
      report(f, OpenAgent{manager->key});
    } else {
      report(f, AssignWorkspaceManager{});
    }
  }
  if (hit.hovered && !f.picking) {
    if (manager) {
      ImGui::BeginTooltip();
      agent_hover(*manager, specialties ? *specialties : std::vector<std::uint8_t>{});
      ImGui::EndTooltip();
    } else {
      ImGui::SetTooltip("Assign a workspace manager");
    }
  }
}

// --- the room window ---

void room_window(Frame& f) {
  gui::Memory& memory = f.ui.memory();
  const std::uint32_t id = memory_id("room-rename", f.ws());
  auto* kept = memory.find<RoomEditor>(id);
  if (!kept) return;
  RoomEditor editor = *kept;
  const std::size_t count = f.in.rooms->size();
  if (editor.room >= count || !f.in.room_names || editor.room >= f.in.room_names->size()) {
    // The room went while its window was open.
    memory.erase(id);
    return;
  }
  const std::string& name = (*f.in.room_names)[editor.room];
  // The title stops before the close button: a long name is cut with "…" to the window's width.
  const std::string identity = fmt::format("###campus-room-window-{}", f.ws());
  const ImGuiWindow* shown = ImGui::FindWindowByName(identity.c_str());
  const ImGuiStyle& style = ImGui::GetStyle();
  const float title_room = (shown ? shown->Size.x : 340.0f) - 2 * style.FramePadding.x - ImGui::GetFontSize() -
                           2 * style.ItemInnerSpacing.x;
  const std::string title = theme::fitted_text(fmt::format("Room · {}", name), std::max(title_room, 0.0f)) + identity;
  bool open = true;
  bool closed = false;
  // Shown by "•••" at its first place over the campus and in front; then where the user moves it,
  // as long as it stays inside the application's window, which may shrink under it.
  if (!editor.placed) {
    ImGui::SetNextWindowPos(ImVec2(f.area.GetCenter().x - 170, f.area.Min.y + 110), ImGuiCond_Always);
    ImGui::SetNextWindowFocus();
    editor.placed = true;
  } else {
    theme::keep_next_window_inside(identity.c_str());
  }
  ImGui::SetNextWindowSize(ImVec2(340, 0), ImGuiCond_Appearing);
  if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    f.drawn.room_window = ImRect(ImGui::GetWindowPos(), ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowWidth(),
                                                                ImGui::GetWindowPos().y + ImGui::GetWindowHeight()));
    ImGui::TextUnformatted(fmt::format("{} agents", (*f.in.rooms)[editor.room].size()).c_str());
    ImGui::TextUnformatted("Room name");
    ImGui::SetNextItemWidth(-1);
    const bool entered = theme::input_text("##room-name", &editor.name, ImGuiInputTextFlags_EnterReturnsTrue);
    f.drawn.room_name_field = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    const bool field_active = ImGui::IsItemActive() || ImGui::IsItemDeactivated();
    if (field_active && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
      closed = true;
    } else if (entered) {
      report(f, RenameRoom{editor.room, editor.name});
      closed = true;
    }
    struct Choice {
      const char* label;
      int what;
    };
    constexpr Choice choices[] = {
        {"Save name", 0}, {"Manager", 1}, {"Reset arrangement", 2}, {"Delete room…", 3}, {"Close", 4}};
    // The five do not fit one line of the window's first width: they wrap, so that "Delete room…"
    // and "Close" show without the window being widened first.
    for (std::size_t i = 0; i < std::size(choices); ++i) {
      if (i > 0) theme::same_line_if_fits(theme::button_width(choices[i].label));
      const bool pressed = theme::button(choices[i].label);
      f.drawn.room_buttons.push_back({choices[i].label, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax())});
      if (!pressed || closed) continue;
      switch (choices[i].what) {
        case 0:
          report(f, RenameRoom{editor.room, editor.name});
          break;
        case 1:
          report(f, AssignRoomManager{editor.room});
          break;
        case 2:
          report(f, ResetArrangement{});
          break;
        case 3:
          report(f, DeleteRoom{editor.room});
          break;
        default:
          break;
      }
      closed = true;
    }
  }
  ImGui::End();
  if (!open) closed = true;
  if (closed) {
    memory.erase(id);
  } else {
    memory.put(id, std::move(editor));
  }
}

}  // namespace

// --- the frame ---

std::optional<CampusAction> show_with_topology(const Input& input) {
  static const std::vector<std::string> no_names;
  static const std::vector<std::uint64_t> no_seats;
  static const std::map<std::uint64_t, RoomFrame> no_frames;
  static const std::vector<std::vector<Occupant>> no_rooms;
  static const Topology no_topology;
  static const std::vector<WheelEntry> no_entries;
  Input in = input;
  if (!in.room_names) in.room_names = &no_names;
  if (!in.seats) in.seats = &no_seats;
  if (!in.frames) in.frames = &no_frames;
  if (!in.rooms) in.rooms = &no_rooms;
  if (!in.topology) in.topology = &no_topology;
  if (!in.wheel_entries) in.wheel_entries = &no_entries;

  gui::Context& ui = gui::current();
  Frame f{in, ui};
  gui::Memory& memory = ui.memory();
  f.picking = in.topology->pick.has_value();

  // 1. The open desk wheel; a pick closes it.
  const std::uint32_t wheel_id = memory_id("campus-desk-wheel", f.ws());
  if (auto* w = memory.find<DeskWheel>(wheel_id)) f.wheel = *w;
  if (f.picking && f.wheel) {
    f.wheel.reset();
    memory.erase(wheel_id);
  }

  // 2. The layout, with a room being moved or resized where it is now. How many rooms go to a
  // row is chosen for the area whenever the camera is fitted or the rooms are more or fewer, and
  // kept with it, so that the arrangement and the fitted world change together.
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 size(std::max(avail.x, 1.0f), std::max(avail.y, 120.0f));
  const std::uint32_t per_row_id = memory_id("campus-rooms-per-row", f.ws());
  std::size_t per_row = 2;
  const auto* camera = memory.find<CampusCamera>(memory_id("campus-camera", f.ws()));
  if (const auto* kept = memory.find<std::size_t>(per_row_id);
      kept && camera && camera->rooms == in.rooms->size() && !refits(*camera, size) &&
      !memory.find<bool>(memory_id("campus-view-request", f.ws()))) {
    per_row = *kept;
  } else {
    per_row = rooms_per_row(size, in.rooms->size(), *in.seats, *in.frames, *in.rooms);
    memory.put(per_row_id, per_row);
  }
  f.rooms = layout_rooms(in.rooms->size(), *in.seats, *in.frames, *in.rooms, per_row);
  const ImVec2 world = world_size(f.rooms);
  if (auto* d = memory.find<RoomDrag>(memory_id("room-drag", f.ws()))) {
    if (d->room < f.rooms.size()) {
      f.room_drag = *d;
      f.rooms[d->room] = d->place.rect();
    }
  }

  // 3–4. Camera, area, touch, zoom and pan.
  const std::string child = fmt::format("##campus-{}", f.ws());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild(child.c_str(), size, false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoMove);
  ImGui::PopStyleVar();
  f.area = ImRect(ImGui::GetCursorScreenPos(),
                  ImVec2(ImGui::GetCursorScreenPos().x + size.x, ImGui::GetCursorScreenPos().y + size.y));
  f.list = ImGui::GetWindowDrawList();
  camera_and_touch(f, world);
  if (f.latched) {
    f.room_drag.reset();
    f.agent_drag.reset();
    f.rooms = layout_rooms(in.rooms->size(), *in.seats, *in.frames, *in.rooms, per_row);
  }
  f.pointer_free = !f.latched && !f.wheel;
  f.tf = transform(f.area, f.camera);

  // 5. The floor.
  paint_floor(f);

  // 6. Desk positions, with a dragged desk where it is now.
  f.positions = in.topology->placements;
  if (f.agent_drag) f.positions[f.agent_drag->agent] = f.agent_drag->position;

  // 7. Rooms, their desks and "Add agent" buttons.
  for (std::size_t index = 0; index < f.rooms.size(); ++index) {
    const ImRect r = f.tf.to_screen(f.rooms[index]);
    if (!(r.Max.x >= f.area.Min.x && r.Min.x <= f.area.Max.x && r.Max.y >= f.area.Min.y && r.Min.y <= f.area.Max.y)) {
      continue;
    }
    room(f, index);
    bool add_hovered = false;
    const std::optional<ImRect> add = add_agent_button(f, index, add_hovered);
    const std::vector<Occupant>& occupants = (*in.rooms)[index];
    const std::vector<std::size_t> desks = desk_indices(occupants);
    for (std::size_t i = 0; i < occupants.size(); ++i) {
      f.by_key[occupants[i].key] = &occupants[i];
      desk(f, index, i, desks[i]);
    }
    if (add) paint_add_agent(f.list, *add, f.s(), room_accents[index % 3], add_hovered, r.GetWidth());
  }
  for (const auto& room : *in.rooms) {
    for (const Occupant& o : room) f.by_key.emplace(o.key, &o);
  }

  // 8. Routes, then the workspace manager area (whose rectangle the routes use).
  {
    // The manager's rectangle is known before it is drawn.
    for (const auto& room : *in.rooms) {
      for (const Occupant& o : room) {
        if (o.role == Role::WorkspaceManager && !f.agent_rects.contains(o.key)) {
          const ImRect r = director_rect(f.area);
          f.agent_rects[o.key] = r;
          f.agent_relative[o.key] = ImRect(ImVec2(r.Min.x - f.tf.origin.x, r.Min.y - f.tf.origin.y),
                                           ImVec2(r.Max.x - f.tf.origin.x, r.Max.y - f.tf.origin.y));
        }
      }
    }
    FrameRoutes routes{*in.topology, ui, f.list, f.area, f.tf, f.agent_rects, f.agent_relative, f.by_key, f.ws(),
                       f.pointer_free && !f.picking, in.reduced_motion};
    draw_routes(routes);
    f.route_clicked = routes.clicked;
  }
  workspace_manager(f);

  // Picking the far end of a route: outlines, the preview and the click that completes it.
  if (f.picking) {
    const RoutePick& pick = *in.topology->pick;
    std::optional<std::uint64_t> under;
    for (std::uint64_t key : pick.targets) {
      auto at = f.agent_rects.find(key);
      if (at == f.agent_rects.end()) continue;
      const bool inside = pointer_in(at->second);
      if (inside) under = key;
      paint_pick_outline(f.list, at->second, f.s(), inside);
    }
    if (under) {
      auto from = f.agent_rects.find(pick.source);
      if (from != f.agent_rects.end()) {
        if (auto path = role_route_path(from->second, f.agent_rects[*under], 0, 1, f.s())) {
          if (pick.incoming) std::reverse(path->begin(), path->end());
          paint_pick_preview(f.list, *path, f.s(), pick.two_way);
        }
      }
    }
    if (f.action) {
      if (const auto* open = std::get_if<OpenAgent>(&*f.action); open && pick.targets.contains(open->agent)) {
        memory.put<std::uint64_t>(ImHashStr(canvas_click_slot.data(), canvas_click_slot.size()), open->agent);
      }
    }
  }

  // 9. The room window.
  room_window(f);

  // 10. Camera and desk drag.
  if (std::isfinite(f.camera.zoom) && std::isfinite(f.camera.pan.x) && std::isfinite(f.camera.pan.y)) {
    memory.put(memory_id("campus-camera", f.ws()), f.camera);
  }
  if (f.agent_drag && f.agent_dragged) {
    memory.put(memory_id("agent-drag", f.ws()), *f.agent_drag);
  } else {
    memory.erase(memory_id("agent-drag", f.ws()));
  }
  if (f.room_drag || f.agent_dragged) ui.request_repaint();

  // 11. The desk wheel.
  if (f.wheel && !f.latched) {
    WheelFrame wheel{*f.wheel, ui, f.area, *in.wheel_entries, f.wheel_opened, f.ws()};
    desk_wheel(wheel);
    if (wheel.action) f.action = wheel.action;
    if (wheel.state.open) {
      memory.put(wheel_id, wheel.state);
      f.drawn.wheel = wheel.state;
    } else {
      memory.erase(wheel_id);
    }
  } else {
    memory.erase(wheel_id);
  }

  take_floor_presses(f);

  f.drawn.area = f.area;
  f.drawn.transform = f.tf;
  f.drawn.agents = f.agent_rects;
  memory.put(memory_id("campus-drawn", f.ws()), std::move(f.drawn));
  ImGui::EndChild();

  // 12. A route click or a pick swallows the frame's action.
  if (f.route_clicked || f.picking) return std::nullopt;
  return f.action;
}

const Drawn* drawn(gui::Context& ui, std::size_t workspace) {
  return ui.memory().find<Drawn>(memory_id("campus-drawn", workspace));
}

}  // namespace campus
