// The campus: its layout, camera and touch latch, rooms, desks, desk wheel, routes, robots,
// the agent summary's JSON form and label shortening, as pure functions and in headless frames
// driven by injected pointer, wheel, key and touch input.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "campus/campus.hpp"
#include "campus/drawn.hpp"
#include "campus/paint.hpp"
#include "frame_picture.hpp"
#include "gui/headless.hpp"
#include "layout_probe.hpp"
#include "screen_text.hpp"
#include "theme/palette.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace campus_test {

namespace {

using campus::Occupant;
using campus_visuals::Role;
using campus_visuals::Status;

Occupant occupant(std::uint64_t key, std::string name, Role role = Role::Worker) {
  Occupant o;
  o.key = key;
  o.name = std::move(name);
  o.role = role;
  o.accent = campus_visuals::provider_color("Codex");
  return o;
}

std::vector<Occupant> workers(std::size_t count, std::uint64_t first_key = 64) {
  std::vector<Occupant> list;
  for (std::size_t i = 0; i < count; ++i) list.push_back(occupant(first_key + i, "agent " + std::to_string(i)));
  return list;
}

bool same(const campus::Polyline& a, const campus::Polyline& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
  }
  return true;
}

void expect_rect(const ImRect& r, float x0, float y0, float x1, float y1, const std::string& what = "") {
  EXPECT_FLOAT_EQ(r.Min.x, x0) << what;
  EXPECT_FLOAT_EQ(r.Min.y, y0) << what;
  EXPECT_FLOAT_EQ(r.Max.x, x1) << what;
  EXPECT_FLOAT_EQ(r.Max.y, y1) << what;
}

// --- layout ---

TEST(CampusLayout, RoomsGoTwoToARowAndTakeTheHeightTheirDesksNeed) {
  // Three rooms: a pair of 440 wide, then one 700 wide from x = 150 with 3 columns.
  std::vector<std::vector<Occupant>> rooms(3);
  auto r = campus::layout_rooms(3, {}, {}, rooms);
  ASSERT_EQ(r.size(), 3u);
  expect_rect(r[0], 25, 242, 465, 242 + 648, "two columns, 4 desks by default");
  expect_rect(r[1], 535, 242, 975, 242 + 648);
  expect_rect(r[2], 150, 242 + 648 + 60, 850, 242 + 648 + 60 + 648, "three columns, 6 desks by default");
  EXPECT_EQ(campus::desk_columns(r[2].GetWidth()), 3u);

  // Five occupants at four desks: ceil(5 / 2) = 3 desk rows, the last one used, so with the band
  // that keeps "Add agent" below them; and the neighbour matches.
  rooms = {workers(5), {}};
  r = campus::layout_rooms(2, {4, 1}, {}, rooms);
  EXPECT_FLOAT_EQ(r[0].GetHeight(), 824 + campus::add_agent_band);
  EXPECT_FLOAT_EQ(r[1].GetHeight(), 824 + campus::add_agent_band);

  // Saved frames: a narrow one keeps one column; a frame of a room that does not exist and a
  // frame that is not a number change nothing.
  std::map<std::uint64_t, campus::RoomFrame> frames{{0, {10, 20, 200, 100}},
                                                    {7, {0, 0, 500, 500}},
                                                    {2, {NAN, 0, 400, 400}}};
  rooms = std::vector<std::vector<Occupant>>(3);
  const auto saved = campus::layout_rooms(3, {3}, frames, rooms);
  EXPECT_EQ(campus::desk_columns(200), 1u);
  expect_rect(saved[0], 10, 230, 210, 230 + 296 + 3 * 176, "one column for 3 desks");
  expect_rect(saved[1], r[1].Min.x, saved[1].Min.y, saved[1].Max.x, saved[1].Max.y);
  const auto plain = campus::layout_rooms(3, {3}, {}, rooms);
  expect_rect(saved[2], plain[2].Min.x, plain[2].Min.y, plain[2].Max.x, plain[2].Max.y, "NaN frame ignored");

  EXPECT_EQ(campus::world_size({}).x, 1000);
  EXPECT_EQ(campus::world_size({}).y, 400);
  const ImVec2 world = campus::world_size(r);
  EXPECT_FLOAT_EQ(world.x, 975 + 28);
  EXPECT_FLOAT_EQ(world.y, 242 + 824 + campus::add_agent_band + 28);
}

TEST(CampusLayout, RowsHoldTwoRoomsUnlessTheFloorWouldBeDrawnTooSmallToRead) {
  // The default workspace: Build and Review at 4 desks, Research at 6.
  const std::vector<std::vector<Occupant>> rooms(3);
  const std::vector<std::uint64_t> seats{4, 4, 6};
  const auto row = campus::layout_rooms(3, seats, {}, rooms, 3);
  for (std::size_t i = 0; i < 3; ++i) {
    expect_rect(row[i], 25 + 510 * static_cast<float>(i), 242, 465 + 510 * static_cast<float>(i), 242 + 824,
                "room " + std::to_string(i) + ": two columns, as tall as Research's three desk rows");
  }
  // Four rooms three to a row: the fourth, alone, spans the middle of the row below.
  const auto four = campus::layout_rooms(4, {}, {}, std::vector<std::vector<Occupant>>(4), 3);
  expect_rect(four[3], 405, 242 + 648 + 60, 1105, 242 + 648 + 60 + 648, "lone room, 3 columns");
  // Five rooms three to a row: the two of the last row keep to its middle.
  const auto five = campus::layout_rooms(5, {}, {}, std::vector<std::vector<Occupant>>(5), 3);
  EXPECT_FLOAT_EQ(five[3].Min.x, 280);
  EXPECT_FLOAT_EQ(five[4].Min.x, 790);

  // Two to a row while they fit the floor at the legible scale or more; below it, the arrangement
  // that fits it clearly better.
  struct Case {
    ImVec2 area;
    std::size_t rooms, want;
  };
  const Case cases[] = {
      {{1300, 800}, 3, 2},   // two to a row fit at 0.48: rooms 0 and 1 side by side, room 2 below
      {{1000, 1000}, 3, 2},  // square
      {{500, 2000}, 3, 2},   // tall and narrow: the floor is at least 1000 wide, one room a row gains nothing
      {{2000, 300}, 3, 3},   // a strip: two to a row would fit at 0.17, one row of three at 0.26
      {{1280, 800}, 8, 4},   // eight rooms: two to a row would fit at 0.26, four to a row at 0.48
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.area.x << " x " << c.area.y << ", " << c.rooms << " rooms");
    const std::vector<std::vector<Occupant>> many(c.rooms);
    std::vector<std::uint64_t> room_seats(c.rooms, 4);
    std::copy(seats.begin(), seats.end(), room_seats.begin());
    const std::size_t per_row = campus::rooms_per_row(c.area, c.rooms, room_seats, {}, many);
    EXPECT_EQ(per_row, c.want);
    const float chosen =
        campus::fit_scale(c.area, campus::world_size(campus::layout_rooms(c.rooms, room_seats, {}, many, per_row)));
    const float usual = campus::fit_scale(c.area, campus::world_size(campus::layout_rooms(c.rooms, room_seats, {}, many)));
    EXPECT_GE(chosen, usual);
    if (per_row != 2) {
      EXPECT_LT(usual, campus::legible_scale);
    }
  }
  EXPECT_EQ(campus::rooms_per_row(ImVec2(2000, 300), 1, seats, {}, rooms), 2u) << "one room: the usual layout";
  EXPECT_EQ(campus::rooms_per_row(ImVec2(2000, 300), 0, {}, {}, {}), 2u);
}

// --- camera ---

TEST(CampusCamera, FitsTheWorldAndBoundsTheZoom) {
  const ImRect area(ImVec2(0, 0), ImVec2(600, 400));
  const float fit = campus::fit_scale(area.GetSize(), ImVec2(1000, 400));
  EXPECT_NEAR(fit, 0.58f, 1e-6);
  EXPECT_NEAR(campus::zoom_upper_bound(600, fit, false, 1), 3 / 0.58f, 1e-4);
  EXPECT_NEAR(campus::zoom_upper_bound(600, fit, false, 1), 5.17f, 0.01f);
  EXPECT_FLOAT_EQ(campus::zoom_upper_bound(1200, fit, false, 1), 3);
  EXPECT_FLOAT_EQ(campus::zoom_upper_bound(1200, fit, false, 4), 4) << "a zoom set on a narrow area stays";
  EXPECT_FLOAT_EQ(campus::zoom_upper_bound(1200, fit, true, 1), 3 / 0.58f) << "a latched gesture uses the narrow bound";
  EXPECT_FLOAT_EQ(campus::fit_scale(ImVec2(10, 10), ImVec2(1000, 400)), 0.05f);
  EXPECT_FLOAT_EQ(campus::fit_scale(ImVec2(600, 400), ImVec2(NAN, 400)), 0.05f);

  // A camera that leaves the area's top to the workspace manager area fits the world below it.
  campus::CampusCamera below_top;
  below_top.top = 60;
  const campus::Transform lowered = campus::transform(area, below_top);
  EXPECT_NEAR(lowered.fit, std::min(580 / 1000.0f, 320 / 400.0f), 1e-6);
  EXPECT_NEAR(lowered.origin.y, 60 + 170 - 0.58f * 200, 1e-3) << "centred in what is left";
  below_top.top = 1000;
  EXPECT_FLOAT_EQ(campus::fitted_area(area, below_top).Min.y, 400) << "never past the area's bottom";

  for (const float top : {0.0f, 60.0f}) {
    SCOPED_TRACE(top);
    campus::CampusCamera camera;
    camera.top = top;
    const ImVec2 c = campus::fitted_area(area, camera).GetCenter();
    // The world point under the anchor stays under it.
    const ImVec2 anchor(450, 120);
    const campus::Transform before = campus::transform(area, camera);
    const ImVec2 world((anchor.x - before.origin.x) / before.scale, (anchor.y - before.origin.y) / before.scale);
    ASSERT_TRUE(campus::zoom_about(camera, anchor, c, 1.5f, 5));
    const ImVec2 back = campus::transform(area, camera).to_screen(world);
    EXPECT_NEAR(back.x, anchor.x, 1e-3);
    EXPECT_NEAR(back.y, anchor.y, 1e-3);
  }
  campus::CampusCamera camera;
  const ImVec2 c = area.GetCenter();
  const ImVec2 anchor(450, 120);
  for (int i = 0; i < 40; ++i) campus::zoom_about(camera, anchor, c, 0.5f, 5);
  EXPECT_FLOAT_EQ(camera.zoom, 0.5f) << "never below 0.5";
  const campus::CampusCamera kept = camera;
  EXPECT_FALSE(campus::zoom_about(camera, anchor, c, NAN, 5));
  EXPECT_FALSE(campus::zoom_about(camera, anchor, c, 0, 5));
  EXPECT_FALSE(campus::zoom_about(camera, ImVec2(INFINITY, 0), c, 2, 5));
  EXPECT_EQ(camera.zoom, kept.zoom);
  EXPECT_EQ(camera.pan.x, kept.pan.x);
}

gui::TouchEvent touch(std::uint64_t device, std::uint64_t finger, gui::TouchPhase phase, float x, float y) {
  return {device, finger, phase, x, y};
}

TEST(CampusTouchLatch, OnlyFingersThatLandTogetherOnTheCampusDriveTheCamera) {
  using gui::TouchPhase;
  const ImRect area(ImVec2(0, 0), ImVec2(800, 600));
  camera_gestures::Latch latch;
  auto frame = [&](std::vector<gui::TouchEvent> events) { return camera_gestures::track(latch, events, area, true); };

  // Two fingers of one device in one frame latch; their spread doubling is a zoom step of 2.
  EXPECT_FALSE(frame({touch(1, 1, TouchPhase::Start, 100, 100), touch(1, 2, TouchPhase::Start, 200, 100)}));
  EXPECT_EQ(latch.device, 1u);
  auto step = frame({touch(1, 1, TouchPhase::Move, 50, 100), touch(1, 2, TouchPhase::Move, 250, 100)});
  ASSERT_TRUE(step);
  EXPECT_FLOAT_EQ(step->ratio, 2);
  EXPECT_FLOAT_EQ(step->delta.x, 0);
  // A third finger of the same device joins; another device is ignored.
  frame({touch(1, 3, TouchPhase::Start, 150, 300), touch(2, 1, TouchPhase::Start, 10, 10),
         touch(2, 2, TouchPhase::Start, 20, 20)});
  EXPECT_EQ(latch.device, 1u);
  EXPECT_EQ(latch.touches.size(), 5u);
  // Lifting every finger clears the latch.
  frame({touch(1, 1, TouchPhase::End, 0, 0), touch(1, 2, TouchPhase::End, 0, 0), touch(1, 3, TouchPhase::Cancel, 0, 0),
         touch(2, 1, TouchPhase::End, 0, 0), touch(2, 2, TouchPhase::End, 0, 0)});
  EXPECT_FALSE(latch.device);
  EXPECT_TRUE(latch.touches.empty());
  EXPECT_FALSE(latch.settled);

  // One finger first, a second one a frame later: no gesture until all are lifted.
  frame({touch(1, 1, TouchPhase::Start, 100, 100)});
  EXPECT_TRUE(latch.settled);
  frame({touch(1, 2, TouchPhase::Start, 200, 100)});
  EXPECT_FALSE(latch.device);
  EXPECT_FALSE(frame({touch(1, 2, TouchPhase::Move, 300, 100)}));
  frame({touch(1, 1, TouchPhase::End, 0, 0), touch(1, 2, TouchPhase::End, 0, 0)});
  frame({touch(1, 5, TouchPhase::Start, 100, 100), touch(1, 6, TouchPhase::Start, 200, 200)});
  EXPECT_EQ(latch.device, 1u) << "the next two-finger touch latches again";
  frame({touch(1, 5, TouchPhase::End, 0, 0), touch(1, 6, TouchPhase::End, 0, 0)});

  // Fingers that start outside the campus never latch.
  frame({touch(1, 7, TouchPhase::Start, 900, 100), touch(1, 8, TouchPhase::Start, 200, 100)});
  EXPECT_FALSE(latch.device);
}

TEST(CampusTouchLatch, AGestureStepKeepsThePointUnderTheFingers) {
  campus::CampusCamera camera;
  const ImVec2 c(400, 300);
  // The fingers' centroid moved from (300, 200) to (320, 210) and spread by 1.5.
  const camera_gestures::Step step{1.5f, ImVec2(20, 10), ImVec2(320, 210)};
  const campus::Transform before = campus::transform(ImRect(0, 0, 800, 600), camera);
  const ImVec2 world((300 - before.origin.x) / before.scale, (200 - before.origin.y) / before.scale);
  ASSERT_TRUE(camera_gestures::apply(camera, step, c, 5));
  const ImVec2 now = campus::transform(ImRect(0, 0, 800, 600), camera).to_screen(world);
  EXPECT_NEAR(now.x, 320, 1e-3);
  EXPECT_NEAR(now.y, 210, 1e-3);
  const campus::CampusCamera kept = camera;
  EXPECT_FALSE(camera_gestures::apply(camera, {NAN, ImVec2(0, 0), ImVec2(0, 0)}, c, 5));
  EXPECT_EQ(camera.zoom, kept.zoom);
}

// --- rooms ---

TEST(CampusRooms, MovesStayOnTheFloorAndResizesKeepRoomForTheDesks) {
  const campus::RoomPlace room{ImVec2(100, 400), ImVec2(440, 648)};
  const campus::RoomPlace moved = campus::moved_room(room, ImVec2(-500, -900));
  expect_rect(moved.rect(), 0, 210, 440, 858, "stopped at x 0 and y 210, same size");
  // A move by any fraction keeps the size as it was, bit for bit.
  const campus::RoomPlace nudged = campus::moved_room(campus::RoomPlace{ImVec2(25.3f, 251.7f), ImVec2(440, 472)},
                                                     ImVec2(0.37f, 41.13f));
  EXPECT_EQ(nudged.size.x, 440.0f);
  EXPECT_EQ(nudged.size.y, 472.0f);
  // Five occupants at four desks, down to width 300: one column, its last row used, so at least
  // 1176 high and the band below the desks.
  const campus::RoomPlace narrow = campus::resized_room(room, ImVec2(-400, -2000), 4, 5);
  EXPECT_FLOAT_EQ(narrow.size.x, 300);
  EXPECT_FLOAT_EQ(narrow.size.y, 296 + 176 * 5 + campus::add_agent_band);
  EXPECT_FLOAT_EQ(narrow.size.y, 1176 + campus::add_agent_band);
  const campus::RoomPlace wide = campus::resized_room(room, ImVec2(2500, 0), 4, 5);
  EXPECT_FLOAT_EQ(wide.size.x, 2000);
  EXPECT_EQ(campus::desk_columns(2000), 11u);
  EXPECT_FLOAT_EQ(campus::resized_room(room, ImVec2(0, 40000), 4, 5).size.y, 25000);
  EXPECT_EQ(wide.min.x, room.min.x);
  EXPECT_EQ(wide.min.y, room.min.y);
  // A saved frame's size: its height raised to what the desks need; none for a frame of no numbers.
  const ImVec2 raised = *campus::framed_size({1, 2, 440, 100}, 4, 0);
  EXPECT_EQ(raised.x, 440.0f);
  EXPECT_EQ(raised.y, 648.0f);
  const ImVec2 kept = *campus::framed_size({1, 2, 517.3f, 900.1f}, 4, 0);
  EXPECT_EQ(kept.x, 517.3f);
  EXPECT_EQ(kept.y, 900.1f);
  EXPECT_FALSE(campus::framed_size({1, NAN, 440, 100}, 4, 0).has_value());
}

// --- desks ---

TEST(CampusDesks, DesksFollowTheGridTheirStoredSpotsAndStayClearOfTheManager) {
  const ImRect room(0, 0, 440, 824);
  expect_rect(campus::desk_rect(room, 0, Role::GroupManager, std::nullopt), 128, 54, 312, 214, "manager slot");
  const float want[3][2] = {{50, 270}, {220, 270}, {50, 446}};
  for (std::size_t i = 0; i < 3; ++i) {
    const ImRect desk = campus::desk_rect(room, i, Role::Worker, std::nullopt);
    expect_rect(desk, want[i][0], want[i][1], want[i][0] + 150, want[i][1] + 160, "desk " + std::to_string(i));
  }
  // (0, 0) would lie over the manager slot: right of it and left of it still overlap, so below.
  const ImRect moved = campus::desk_rect(room, 0, Role::Worker, campus::desk_position(0, 0));
  EXPECT_FLOAT_EQ(moved.Min.y, 238);
  EXPECT_FLOAT_EQ(moved.Min.x, 12);
  // The far corner puts the desk's corner on the inner area's, the foot of the room with its
  // "Add agent" button included: only the manager slot keeps desks away.
  const ImRect far = campus::desk_rect(room, 0, Role::Worker, campus::desk_position(65535, 65535));
  EXPECT_FLOAT_EQ(far.Max.x, 428);
  EXPECT_FLOAT_EQ(far.Max.y, 812);
  const ImRect single(0, 0, 700, 824);
  const ImRect low = campus::desk_rect(single, 0, Role::Worker, campus::desk_position(32768, 65535));
  EXPECT_FLOAT_EQ(low.Max.y, 812);
  EXPECT_TRUE(low.Overlaps(campus::add_agent_rect(single))) << "where it was dropped, over the button";
  EXPECT_EQ(campus::position_of(room, ImVec2(5000, 5000), far.GetSize()), campus::desk_position(65535, 65535));
  EXPECT_EQ(campus::position_of(room, ImVec2(-50, -50), far.GetSize()), 0u);
  // A room without free space records 0 on that axis.
  EXPECT_EQ(campus::desk_x(campus::position_of(ImRect(0, 0, 174, 824), ImVec2(100, 0), ImVec2(150, 160))), 0u);
}

TEST(CampusDesks, TheLowerPanelsLinesNeverOverlap) {
  // The font sizes have floors; a panel too low for both lines keeps the first, centred.
  for (const float s : {0.2f, 0.3f, 0.35f, 0.45f, 0.5f, 0.7f, 1.0f, 1.6f, 3.0f}) {
    SCOPED_TRACE(s);
    const float height = 42 * s;
    const campus::PanelLines lines = campus::panel_lines(height, s);
    EXPECT_FLOAT_EQ(lines.first_size, std::max(13 * s, 9.0f));
    if (!lines.second) {
      EXPECT_LT(height, lines.first_size + lines.second_size + 3);
      EXPECT_FLOAT_EQ(lines.first_centre, height / 2);
      continue;
    }
    EXPECT_GE(lines.first_centre - lines.first_size / 2, 0);
    EXPECT_LE(lines.first_centre + lines.first_size / 2, lines.second_centre - lines.second_size / 2);
    EXPECT_LE(lines.second_centre + lines.second_size / 2, height + 1e-4);
  }
  // At full size the lines sit 13 below the panel's top and 11 above its bottom.
  const campus::PanelLines full = campus::panel_lines(42, 1);
  EXPECT_NEAR(full.first_centre, 13, 1e-4);
  EXPECT_NEAR(full.second_centre, 31, 1e-4);
  EXPECT_TRUE(campus::panel_lines(21, 0.5f).second) << "both still fit at half size";
  EXPECT_FALSE(campus::panel_lines(42 * 0.35f, 0.35f).second);
  EXPECT_TRUE(campus::panel_lines(42 * 0.35f, 0.35f).first);
  EXPECT_FALSE(campus::panel_lines(42 * 0.2f, 0.2f).first) << "a panel lower than its first line shows none";
}

TEST(CampusDesks, DeskNumbersSkipTheManagerWhereverItStandsInTheList) {
  std::vector<Occupant> room = workers(3);
  room.insert(room.begin() + 1, occupant(70, "lead", Role::GroupManager));
  EXPECT_EQ(campus::room_manager(room), 1u);
  EXPECT_EQ(campus::desk_indices(room), (std::vector<std::size_t>{0, 0, 1, 2}));
  // Every worker has a desk of its own.
  const ImRect r(0, 0, 440, 824);
  const std::vector<std::size_t> desks = campus::desk_indices(room);
  EXPECT_NE(campus::desk_rect(r, desks[0], Role::Worker, std::nullopt).Min.x,
            campus::desk_rect(r, desks[2], Role::Worker, std::nullopt).Min.x);
}

// --- the desk wheel ---

std::vector<campus::WheelEntry> all_providers() {
  std::vector<campus::WheelEntry> entries;
  for (std::uint8_t i = 0; i < 5; ++i) entries.push_back({i, i != 2});
  return entries;
}

// The first workspace's floor over what the test holds.
campus::Input floor_input(const std::vector<std::string>& names, const std::vector<std::uint64_t>& seats,
                          const std::map<std::uint64_t, campus::RoomFrame>& frames,
                          const std::vector<std::vector<Occupant>>& rooms, const campus::Topology& topology,
                          const std::vector<campus::WheelEntry>& wheel) {
  campus::Input in;
  in.workspace = 0;
  in.room_names = &names;
  in.seats = &seats;
  in.frames = &frames;
  in.rooms = &rooms;
  in.topology = &topology;
  in.wheel_entries = &wheel;
  return in;
}

// A wheel opened on a button near the floor's edge moves in just far enough to show every slice
// and the caption under it; one opened in the open floor stays on its button.
TEST(CampusWheel, AWheelNearTheFloorsEdgeMovesInsideIt) {
  const ImRect area(ImVec2(230, 40), ImVec2(1600, 950));
  const float r = campus::wheel_radius(13);
  struct Case {
    const char* what;
    ImVec2 anchor;
    ImVec2 centre;
  };
  const Case cases[] = {
      {"open floor", {800, 500}, {800, 500}},
      {"near the bottom", {800, 930}, {800, 950 - r - 36}},
      {"near the top left", {240, 50}, {230 + r + 12, 40 + r + 12}},
      {"near the right", {1590, 500}, {1600 - r - 12, 500}},
  };
  for (const Case& c : cases) {
    const ImVec2 got = campus::wheel_centre(c.anchor, area, r);
    EXPECT_FLOAT_EQ(got.x, c.centre.x) << c.what;
    EXPECT_FLOAT_EQ(got.y, c.centre.y) << c.what;
  }
  // An area lower than the wheel: the wheel sits in its middle rather than off either edge.
  const ImRect low(ImVec2(0, 0), ImVec2(1000, 300));
  EXPECT_FLOAT_EQ(campus::wheel_centre({500, 290}, low, r).y, (r + 12 + 300 - r - 36) / 2);
}

TEST(CampusWheel, SlicesAndGeometry) {
  const auto slices = campus::wheel_slices(all_providers());
  ASSERT_EQ(slices.size(), 13u);
  EXPECT_FLOAT_EQ(campus::wheel_radius(13), 185);
  EXPECT_FLOAT_EQ(campus::wheel_radius(campus::wheel_slices({}).size()), 150);
  EXPECT_EQ(slices[0].badge, "Co");
  EXPECT_EQ(slices[1].subtitle, "stream-json");
  EXPECT_EQ(slices[2].subtitle, "not installed");
  EXPECT_EQ(slices[2].kind, 1);
  EXPECT_EQ(slices[4].badge, "OC");
  EXPECT_EQ(slices[5].display_name, "Gemini CLI");
  EXPECT_EQ(slices[5].kind, 2);
  EXPECT_EQ(slices[12].subtitle, "ACP via third-party adapter · not implemented yet");
  EXPECT_FALSE(campus::slice_at(ImVec2(0, -60), 13)) << "inside the hub";
  EXPECT_FALSE(campus::slice_at(ImVec2(0, -190), 13)) << "outside the wheel";
  EXPECT_EQ(campus::slice_at(ImVec2(1, -100), 13), 0u);
  EXPECT_EQ(campus::slice_at(ImVec2(-1, -100), 13), 12u);
  EXPECT_EQ(campus::slice_at(ImVec2(100, 0), 4), 1u);
}

// --- routes ---

TEST(CampusRoutes, PathsLanesCostAndSpacing) {
  const ImRect a(0, 0, 100, 100), right(300, 20, 400, 120), below(10, 300, 110, 400);
  auto h = campus::role_route_path(a, right, 0, 1, 1);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->front().x, 100);
  EXPECT_EQ(h->back().x, 300);
  EXPECT_EQ(h->front().y, 50);
  EXPECT_EQ(h->back().y, 70);
  auto v = campus::role_route_path(a, below, 0, 1, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->front().y, 100);
  EXPECT_EQ(v->back().y, 300);
  EXPECT_FALSE(campus::role_route_path(a, a, 0, 1, 1)) << "same centre";
  // Three lanes at −s, 0 and +s, s = min(0.35 × 100, 9 × 2).
  for (std::size_t lane = 0; lane < 3; ++lane) {
    auto path = campus::role_route_path(a, right, lane, 3, 1);
    EXPECT_FLOAT_EQ(path->front().y, 50 + (static_cast<float>(lane) - 1) * 18) << lane;
  }

  // Overlap cost: a parallel segment 3 apart over 100 costs (5 − 3) × 100 with threshold 5.
  const campus::Polyline one{{0, 0}, {100, 0}};
  EXPECT_FLOAT_EQ(campus::parallel_cost({{0, 3}, {100, 3}}, {one}, 5), 200);
  EXPECT_FLOAT_EQ(campus::parallel_cost({{0, 3}, {100, 3}}, {}, 5), 0);
  EXPECT_FLOAT_EQ(campus::parallel_cost({{0, 8}, {100, 8}}, {one}, 5), 0);
  EXPECT_FLOAT_EQ(campus::parallel_cost({{50, -10}, {50, 10}}, {one}, 5), 0) << "crossing is free";

  // A route laid over a placed one moves to the first clear lane; one that overlaps nothing
  // keeps its base path.
  const campus::Polyline base = *campus::role_route_path(a, right, 0, 1, 1);
  EXPECT_TRUE(same(campus::spaced_route_path(a, right, base, {}, 1), base));
  const campus::Polyline spaced = campus::spaced_route_path(a, right, base, {base}, 1);
  EXPECT_FALSE(same(spaced, base));
  EXPECT_LE(campus::parallel_cost(spaced, {base}, 8), 0.01f);
}

// --- robots, colours, words ---

TEST(CampusRobots, FigureTintAndLights) {
  EXPECT_EQ(campus_visuals::figure(Role::Worker, ""), 0);
  EXPECT_EQ(campus_visuals::tint(""), theme::rgb(0x62A0FF));
  EXPECT_EQ(campus_visuals::figure(Role::WorkspaceManager, "anything"), 0);
  EXPECT_EQ(campus_visuals::figure(Role::GroupManager, "anything"), 1);
  EXPECT_EQ(campus_visuals::figure(Role::Worker, "twin"), campus_visuals::figure(Role::Worker, "twin"));
  const std::uint64_t h = campus_visuals::name_hash("Builder bot");
  EXPECT_EQ(campus_visuals::figure(Role::Worker, "Builder bot"), static_cast<int>((h / 12) % 6));
  EXPECT_EQ(campus_visuals::lights(0).size(), 2u);
  EXPECT_EQ(campus_visuals::lights(4).size(), 1u);
  EXPECT_FLOAT_EQ(campus_visuals::light_brightness(0, "x", 3.3, true), 0.75f);
  EXPECT_FLOAT_EQ(campus_visuals::light_brightness(1, "x", 3.3, true), 0.75f);
  const float first = campus_visuals::light_brightness(0, "x", 3.3, false);
  const float second = campus_visuals::light_brightness(1, "x", 3.3, false);
  EXPECT_NEAR(first + second, 2 * 0.18f + 0.82f, 1e-5) << "two lights alternate";
  EXPECT_EQ(campus_visuals::provider_color("Codex"), theme::rgb(0x55EBC1));
  EXPECT_EQ(campus_visuals::provider_color("codex"), theme::rgb(0xA0A0AA));
  EXPECT_EQ(campus_visuals::provider_color("Claude Code"), theme::rgb(0xF8A171));
  EXPECT_EQ(campus_visuals::status_caption(Status::Completed), "Turn finished");
  EXPECT_EQ(campus_visuals::status_colour(Status::Approval), theme::rgb(0xFFB20A));
  EXPECT_EQ(campus_visuals::status_light(Status::Terminal), theme::rgb(0xA0A0AA));
  EXPECT_EQ(campus_visuals::role_caption(Role::GroupManager), "Group manager");
}

TEST(CampusSummary, JsonFormsAndTheirRefusals) {
  auto only_model = campus::read_summary(R"({"model":"gpt-5","unknown":1})");
  ASSERT_TRUE(only_model) << only_model.error();
  campus::AgentSummary want;
  want.model = "gpt-5";
  EXPECT_EQ(*only_model, want);
  auto twice = campus::read_summary(R"({"model":"a","model":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `model`"), std::string::npos) << twice.error();
  EXPECT_FALSE(campus::read_summary(R"({"tasks":"one"})"));

  campus::AgentSummary odd;
  odd.context_percent = NAN;
  odd.credits = INFINITY;
  odd.tasks = {"a", "b"};
  const base::json::Value v = campus::summary_value(odd);
  const std::string text = base::json::to_compact(v).value();
  EXPECT_EQ(text,
            R"({"model":"","provider":"","effort":"","room":"","tasks":["a","b"],"additional_tasks":0,)"
            R"("allow_edits":null,"context_used":null,"context_size":null,"context_percent":null,"limits":null,)"
            R"("credits":null})");
  auto back = campus::read_summary(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->context_percent);

  EXPECT_EQ(base::json::read<Status>(R"("Completed")").value(), Status::Completed);
  auto lower = base::json::read<Status>(R"("completed")");
  ASSERT_FALSE(lower);
  EXPECT_NE(lower.error().find("Completed"), std::string::npos) << lower.error();
  EXPECT_EQ(base::json::read<Role>(R"("GroupManager")").value(), Role::GroupManager);
  EXPECT_FALSE(base::json::read<Role>(R"("Manager")"));
}

TEST(CampusTruncate, CutsOnCharactersToTheBudget) {
  EXPECT_EQ(campus::truncate("abcdef", 4), "abc…");
  EXPECT_EQ(campus::truncate("abcd", 4), "abcd");
  EXPECT_EQ(campus::truncate("ÄÖÜßéè", 4), "ÄÖÜ…");
  EXPECT_EQ(campus::truncate("日本語のテキスト", 3), "日本…");
  EXPECT_EQ(campus::truncate("abc", 0), "…");
  // The manager's name: a budget of floor(158 / 9) = 17 keeps 16 characters of 20.
  EXPECT_EQ(campus::budget(158, 9), 17u);
  EXPECT_EQ(campus::truncate("abcdefghijklmnopqrst", campus::budget(158, 9)), "abcdefghijklmnop…");
  EXPECT_EQ(campus::budget(2, 9), 3u);
  EXPECT_EQ(campus::budget(NAN, 9), 3u);
}

// --- the hover card ---

std::string hover_text(const Occupant& o, const std::vector<std::uint8_t>& specialties) {
  gui::HeadlessHost host{900, 900};
  screen_text::ScreenText reader;
  std::string text;
  for (int i = 0; i < 3; ++i) {
    host.frame([&] { campus::agent_hover(o, specialties); });
    text = reader.read();
  }
  return text;
}

bool line(const std::string& text, const std::string& run) { return text.find("\n" + run + "\t") != std::string::npos ||
                                                                    text.starts_with(run + "\t"); }

TEST(CampusHoverCard, ShowsWhatTheSummaryReportsAndSaysWhatIsMissing) {
  Occupant empty = occupant(64, "Scout");
  std::string text = hover_text(empty, {});
  EXPECT_TRUE(line(text, "Scout")) << text;
  EXPECT_NE(text.find("Not reported"), std::string::npos) << text;
  EXPECT_EQ(text.find("Workspace edits"), std::string::npos) << text;
  EXPECT_TRUE(line(text, "No current managed assignment")) << text;
  EXPECT_TRUE(line(text, "No specialties assigned")) << text;
  EXPECT_EQ(text.find("Credits"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n· "), std::string::npos) << "no room, no dot: " << text;
  EXPECT_TRUE(line(text, "Click agent to open the full inspector")) << text;

  Occupant busy = occupant(65, "Lead", Role::GroupManager);
  busy.summary.model = "gpt-5";
  busy.summary.room = "Build";
  busy.summary.allow_edits = false;
  busy.summary.context_used = 1000;
  busy.summary.context_percent = 42.26;
  busy.summary.credits = 3.5;
  for (int i = 0; i < 12; ++i) busy.summary.tasks.push_back("Task " + std::to_string(i));
  busy.summary.additional_tasks = 3;
  busy.quota_hit = true;
  text = hover_text(busy, {2, 4});
  EXPECT_NE(text.find("Group manager"), std::string::npos) << text;
  EXPECT_NE(text.find("· Build"), std::string::npos) << text;
  EXPECT_TRUE(line(text, "Read only")) << text;
  EXPECT_NE(text.find("42.3% used"), std::string::npos) << text;
  EXPECT_TRUE(line(text, "3 more · open inspector for all tasks")) << text;
  EXPECT_NE(text.find("Credits in latest report: 3.50 · balance not reported"), std::string::npos) << text;
  EXPECT_TRUE(line(text, "Provider limit reached")) << text;
  EXPECT_TRUE(line(text, "Builder")) << text;
  EXPECT_TRUE(line(text, "Reviewer")) << text;
}

// --- headless frames ---

struct CampusFrames : ::testing::Test {
  gui::HeadlessHost host{1280, 800};
  std::vector<std::string> names{"Build", "Review", "Research"};
  std::vector<std::uint64_t> seats{4, 4, 4};
  std::map<std::uint64_t, campus::RoomFrame> frames;
  std::vector<std::vector<Occupant>> rooms{workers(2), {}, {}};
  campus::Topology topology;
  std::vector<campus::WheelEntry> wheel = all_providers();
  std::optional<campus::CampusAction> action;
  std::vector<campus::CampusAction> actions;
  // Drawn after the campus in every frame: a window or popup that lies over it.
  std::function<void()> above;

  campus::Input input() { return floor_input(names, seats, frames, rooms, topology, wheel); }
  void frame() {
    const campus::Input in = input();
    host.frame([&] {
      action = campus::show_with_topology(in);
      if (above) above();
    });
    if (action) actions.push_back(*action);
  }
  const campus::Drawn& drawn() {
    const campus::Drawn* d = campus::drawn(host.context(), 0);
    EXPECT_NE(d, nullptr);
    return *d;
  }
  void click(ImVec2 at) {
    host.move_mouse(at.x, at.y);
    frame();
    host.mouse_down(true);
    frame();
    host.mouse_down(false);
    frame();
  }
  void drag(ImVec2 from, ImVec2 to, int steps = 4) {
    host.move_mouse(from.x, from.y);
    frame();
    host.mouse_down(true);
    frame();
    for (int i = 1; i <= steps; ++i) {
      host.move_mouse(from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
      frame();
    }
    host.mouse_down(false);
    frame();
  }
  void tap(gui::Key key) {
    host.key(key, true);
    frame();
    host.key(key, false);
    frame();
  }
  template <class T>
  const T* last() {
    return actions.empty() ? nullptr : std::get_if<T>(&actions.back());
  }
};

// Three rooms two to a row, fitted into 1280 × 800: rooms 0 and 1 side by side, room 2 alone
// below them in the middle; eight rooms, which two to a row would draw too small to read, go four
// to a row.
TEST_F(CampusFrames, TheFittedFloorShowsEveryRoomTwoToARowWhileItCanBeRead) {
  frame();
  const campus::Drawn& three = drawn();
  ASSERT_EQ(three.rooms.size(), 3u);
  for (const campus::DrawnRoom& room : three.rooms) {
    EXPECT_TRUE(three.area.Contains(room.rect)) << "room " << room.index;
  }
  const ImRect r0 = three.rooms[0].rect, r1 = three.rooms[1].rect, r2 = three.rooms[2].rect;
  EXPECT_FLOAT_EQ(r0.Min.y, r1.Min.y);
  EXPECT_LT(r0.Max.x, r1.Min.x);
  EXPECT_GT(r2.Min.y, r0.Max.y);
  EXPECT_NEAR(r2.GetCenter().x, (r0.Min.x + r1.Max.x) / 2, 1);
  EXPECT_GE(three.transform.scale, 0.45f);

  names.resize(8, "More");
  seats.resize(8, 4);
  rooms.resize(8);
  host.context().memory().put(campus::memory_id("campus-view-request", 0), true);
  frame();
  frame();
  const campus::Drawn& eight = drawn();
  ASSERT_EQ(eight.rooms.size(), 8u);
  for (const campus::DrawnRoom& room : eight.rooms) {
    EXPECT_TRUE(eight.area.Contains(room.rect)) << "room " << room.index;
    EXPECT_FLOAT_EQ(room.rect.Min.y, eight.rooms[room.index - room.index % 4].rect.Min.y) << "room " << room.index;
  }
  EXPECT_GT(eight.rooms[4].rect.Min.y, eight.rooms[0].rect.Max.y);
  EXPECT_GE(eight.transform.scale, campus::legible_scale);
}

// The floor is fitted again when its area changes size, as when an inspector beside it opens or
// closes: every room and its "Add agent" show whole in the area of each frame, narrow or wide, while
// the user has not zoomed or panned. A floor fitted to the narrow area once kept that fit's
// arrangement in the wide one and lost its rooms' bottoms there.
TEST_F(CampusFrames, TheFitFollowsTheAreaAsItNarrowsAndWidens) {
  ImVec2 area(300, 430);
  auto sized_frame = [&] {
    const campus::Input in = input();
    host.frame([&] {
      ImGui::BeginChild("##sized", area, false);
      campus::show_with_topology(in);
      ImGui::EndChild();
    });
  };
  auto whole = [&](const char* when) {
    for (int i = 0; i < 3; ++i) sized_frame();
    const campus::Drawn& floor = drawn();
    EXPECT_NEAR(floor.area.GetWidth(), area.x, 1) << when;
    ASSERT_EQ(floor.rooms.size(), 3u) << when;
    const ImRect inside(floor.area.Min.x - 0.5f, floor.area.Min.y - 0.5f, floor.area.Max.x + 0.5f,
                        floor.area.Max.y + 0.5f);
    for (const campus::DrawnRoom& room : floor.rooms) EXPECT_TRUE(inside.Contains(room.rect)) << when << " room " << room.index;
    ASSERT_FALSE(floor.add_agent.empty()) << when;
    for (const ImRect& add : floor.add_agent) EXPECT_TRUE(inside.Contains(add)) << when << " Add agent";
  };
  for (const ImVec2 size : {ImVec2(740, 430), ImVec2(300, 430), ImVec2(740, 430), ImVec2(740, 300), ImVec2(300, 600)}) {
    area = size;
    whole((std::to_string(int(size.x)) + "x" + std::to_string(int(size.y))).c_str());
  }
  // A room grown past its desks (agents joined while the inspector was open) and then the
  // inspector closed: the fit taken for the wider area takes in the grown room.
  area = ImVec2(300, 430);
  for (int i = 0; i < 3; ++i) sized_frame();
  rooms[0] = workers(8);
  for (int i = 0; i < 3; ++i) sized_frame();
  area = ImVec2(740, 430);
  whole("a grown room, the area widened");
  // Zoomed by hand, the floor keeps the user's view as the area changes.
  host.move_mouse(500, 200);
  host.wheel(0, 2);
  sized_frame();
  const float zoom = drawn().transform.scale / drawn().transform.fit;
  EXPECT_GT(zoom, 1.05f);
  area = ImVec2(300, 430);
  for (int i = 0; i < 3; ++i) sized_frame();
  EXPECT_NEAR(drawn().transform.scale / drawn().transform.fit, zoom, 0.01f) << "the user's zoom stays";
}

TEST_F(CampusFrames, DraggingARoomHeaderSavesTheFrameWhereItWasReleased) {
  frame();
  frame();
  const campus::DrawnRoom room = drawn().rooms.at(0);
  const campus::Transform tf = drawn().transform;
  const ImVec2 grab(room.header.Min.x + 40, room.header.GetCenter().y);
  drag(grab, ImVec2(grab.x + 60, grab.y + 30));
  const auto* placed = last<campus::PlaceRoom>();
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->room, 0u);
  const float moved_x = 25 + (60 - 0) / tf.scale;
  EXPECT_NEAR(placed->frame[0], moved_x, 8 / tf.scale) << "moved by the pointer's travel";
  EXPECT_NEAR(placed->frame[1], 32 + 30 / tf.scale, 8 / tf.scale) << "y counts from below the manager band";
  EXPECT_FLOAT_EQ(placed->frame[2], 440);
  // Saving it and drawing again shows the room exactly where it was released.
  frames[0] = placed->frame;
  const ImRect before = drawn().rooms.at(0).rect;
  frame();
  const ImRect after = drawn().rooms.at(0).rect;
  EXPECT_NEAR(after.Min.x, before.Min.x, 0.01f);
  EXPECT_NEAR(after.Min.y, before.Min.y, 0.01f);
  // The floor did not pan while the header was dragged.
  EXPECT_EQ(drawn().transform.origin.x, tf.origin.x);
}

TEST_F(CampusFrames, DeskClicksOpenAgentsAndDragsPlaceThemInTheirRoom) {
  topology.participants = {64};
  rooms[0][1].quota_hit = true;
  frame();
  frame();
  const auto desks = drawn().desks;
  ASSERT_EQ(desks.size(), 2u);
  click(desks[0].rect.GetCenter());
  ASSERT_NE(last<campus::OpenAgent>(), nullptr);
  EXPECT_EQ(last<campus::OpenAgent>()->agent, 64u);
  click(desks[1].switch_account.GetCenter());
  ASSERT_NE(last<campus::SwitchAccount>(), nullptr);
  EXPECT_EQ(last<campus::SwitchAccount>()->agent, 65u);
  // An agent outside the movable set does not drag, and its release reports no placement.
  actions.clear();
  drag(ImVec2(desks[1].rect.GetCenter().x, desks[1].rect.Min.y + 40), ImVec2(desks[1].rect.GetCenter().x + 80, 600));
  EXPECT_EQ(last<campus::PlaceAgent>(), nullptr);
  // The movable one dragged past the room's right edge records exactly 65535.
  const ImVec2 from(desks[0].rect.GetCenter().x, desks[0].rect.Min.y + 40);
  drag(from, ImVec2(from.x + 900, from.y));
  const auto* placed = last<campus::PlaceAgent>();
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->agent, 64u);
  EXPECT_EQ(placed->room, 0u);
  EXPECT_EQ(campus::desk_x(placed->position), 65535u);
}

// A room moved by the pointer keeps its saved size to the last bit, wherever the camera's scale puts
// the move between two world units: rooms laid out by default and rooms from saved frames with
// fractional corners.
TEST_F(CampusFrames, AMovedRoomKeepsItsSizeExactly) {
  seats = {2, 2, 2};
  struct Case {
    std::string_view name;
    std::optional<campus::RoomFrame> saved;
    ImVec2 travel;
  };
  const Case cases[] = {
      {"default, right and down", std::nullopt, ImVec2(60, 30)},
      {"default, left and down", std::nullopt, ImVec2(-23, 41)},
      {"default, right and up", std::nullopt, ImVec2(37, -13)},
      {"saved, fractional corner", campus::RoomFrame{25.3f, 41.7f, 440.0f, 472.0f}, ImVec2(13, 7)},
      {"saved, odd size", campus::RoomFrame{61.9f, 13.1f, 517.3f, 611.7f}, ImVec2(29, 17)},
  };
  for (const Case& c : cases) {
    frames.clear();
    if (c.saved) frames[0] = *c.saved;
    actions.clear();
    frame();
    frame();
    const campus::DrawnRoom room = drawn().rooms.at(0);
    // The room's one agent sits in its last desk row: the band below it raises the least height.
    const float lowest = 472 + campus::add_agent_band;
    const ImVec2 size = c.saved ? ImVec2((*c.saved)[2], std::max((*c.saved)[3], lowest)) : ImVec2(440, lowest);
    const ImVec2 grab(room.header.Min.x + 40, room.header.GetCenter().y);
    drag(grab, ImVec2(grab.x + c.travel.x, grab.y + c.travel.y), 3);
    const auto* placed = last<campus::PlaceRoom>();
    ASSERT_NE(placed, nullptr) << c.name;
    EXPECT_EQ(placed->frame[2], size.x) << c.name;
    EXPECT_EQ(placed->frame[3], size.y) << c.name;
  }
}

// A desk lands where it is dropped, the foot of its room included: only the room manager's slot
// keeps desks away.
TEST_F(CampusFrames, ADeskLandsWhereItIsDropped) {
  topology.participants = {64};
  struct Case {
    std::string_view name;
    ImVec2 travel;  // world units
  };
  const Case cases[] = {
      {"down and right, onto the room's foot", ImVec2(40, 200)},
      {"straight down over the button", ImVec2(0, 195)},
      {"right", ImVec2(60, 0)},
  };
  for (const Case& c : cases) {
    topology.placements.clear();
    actions.clear();
    frame();
    frame();
    const float s = drawn().transform.scale;
    const ImRect start = drawn().desks.at(0).rect;
    const ImVec2 from(start.GetCenter().x, start.Min.y + 40);
    drag(from, ImVec2(from.x + c.travel.x * s, from.y + c.travel.y * s));
    const auto* placed = last<campus::PlaceAgent>();
    ASSERT_NE(placed, nullptr) << c.name;
    topology.placements[64] = placed->position;
    frame();
    const ImRect dropped = drawn().desks.at(0).rect;
    EXPECT_NEAR(dropped.Min.x, start.Min.x + c.travel.x * s, 1.0f) << c.name;
    EXPECT_NEAR(dropped.Min.y, start.Min.y + c.travel.y * s, 1.0f) << c.name;
  }
}

TEST_F(CampusFrames, TheRoomWindowRenamesAndClosesOnEscape) {
  rooms[2] = workers(3, 80);
  frame();
  frame();
  const campus::DrawnRoom research = drawn().rooms.at(2);
  click(research.dots.GetCenter());
  ImGui::SetCurrentContext(host.context().imgui());
  frame();
  ImGuiWindow* window = ImGui::FindWindowByName("Room · Research###campus-room-window-0");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->Active);
  click(drawn().room_name_field.GetCenter());
  host.key(gui::Key::End, true);
  frame();
  host.key(gui::Key::End, false);
  host.type_text("  2 ");
  frame();
  std::optional<ImVec2> save;
  for (const auto& b : drawn().room_buttons) {
    if (b.label == "Save name") save = b.rect.GetCenter();
  }
  ASSERT_TRUE(save);
  click(*save);
  ASSERT_NE(last<campus::RenameRoom>(), nullptr);
  EXPECT_EQ(last<campus::RenameRoom>()->name, "Research  2 ") << "the text as typed";
  EXPECT_EQ(last<campus::RenameRoom>()->room, 2u);
  frame();
  EXPECT_TRUE(drawn().room_buttons.empty()) << "closed";

  // Escape in the field closes without an action; the next opening starts from the room's name.
  actions.clear();
  click(research.dots.GetCenter());
  click(drawn().room_name_field.GetCenter());
  host.type_text("xyz");
  frame();
  tap(gui::Key::Escape);
  frame();
  EXPECT_TRUE(actions.empty());
  EXPECT_TRUE(drawn().room_buttons.empty());
}

// The room window's five buttons do not fit one line of its first width: they wrap, so that each
// lies whole inside the window as it first opens, and the last two act from there.
TEST_F(CampusFrames, TheRoomWindowShowsEveryButtonWholeAtItsFirstSize) {
  frame();
  frame();
  const ImVec2 dots = drawn().rooms.at(2).dots.GetCenter();
  const std::vector<std::string> labels = {"Save name", "Manager", "Reset arrangement", "Delete room…", "Close"};
  auto open_window = [&] {
    click(dots);
    frame();
    ImGui::SetCurrentContext(host.context().imgui());
    ImGuiWindow* window = ImGui::FindWindowByName("Room · Research###campus-room-window-0");
    EXPECT_NE(window, nullptr);
    return window;
  };
  ImGuiWindow* window = open_window();
  ASSERT_NE(window, nullptr);
  EXPECT_FLOAT_EQ(window->Size.x, 340) << "its first width";
  const ImRect visible = window->InnerClipRect;
  ASSERT_EQ(drawn().room_buttons.size(), labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const campus::DrawnButton& button = drawn().room_buttons[i];
    EXPECT_EQ(button.label, labels[i]);
    EXPECT_TRUE(visible.Contains(button.rect))
        << button.label << " at " << button.rect.Min.x << "," << button.rect.Min.y << "–" << button.rect.Max.x << ","
        << button.rect.Max.y << " outside " << visible.Min.x << "," << visible.Min.y << "–" << visible.Max.x << ","
        << visible.Max.y;
  }
  const auto press = [&](std::string_view label) {
    for (const auto& b : drawn().room_buttons)
      if (b.label == label) return click(b.rect.GetCenter());
    ADD_FAILURE() << label << " not drawn";
  };
  actions.clear();
  press("Delete room…");
  ASSERT_NE(last<campus::DeleteRoom>(), nullptr);
  EXPECT_EQ(last<campus::DeleteRoom>()->room, 2u);
  frame();
  EXPECT_TRUE(drawn().room_buttons.empty()) << "closed";

  ASSERT_NE(open_window(), nullptr);
  actions.clear();
  press("Close");
  frame();
  EXPECT_TRUE(actions.empty());
  EXPECT_TRUE(drawn().room_buttons.empty()) << "closed";
}

TEST_F(CampusFrames, TheDeskWheelStartsAgentsFromKeysAndClicks) {
  frame();
  frame();
  const ImVec2 add = drawn().add_agent.at(0).GetCenter();
  click(add);
  ASSERT_TRUE(drawn().wheel);
  EXPECT_EQ(drawn().wheel->room, 0u);
  for (int i = 0; i < 3; ++i) tap(gui::Key::Right);
  tap(gui::Key::Enter);
  ASSERT_NE(last<campus::StartAgent>(), nullptr);
  EXPECT_EQ(last<campus::StartAgent>()->provider, 3u) << "Cursor";
  EXPECT_FALSE(drawn().wheel);

  click(add);
  tap(gui::Key::Left);
  ASSERT_TRUE(drawn().wheel);
  EXPECT_EQ(drawn().wheel->keyboard, 12u);
  // Gemini CLI (slice 5) reports nothing and leaves the wheel open; "not installed" adds.
  actions.clear();
  auto slice_centre = [&](std::size_t i) {
    const float angle = (static_cast<float>(i) + 0.5f) * 2 * 3.14159265f / 13;
    const ImVec2 c = drawn().wheel->centre;
    return ImVec2(c.x + 120 * std::sin(angle), c.y - 120 * std::cos(angle));
  };
  click(slice_centre(5));
  EXPECT_TRUE(actions.empty());
  ASSERT_TRUE(drawn().wheel);
  click(slice_centre(2));
  ASSERT_NE(last<campus::AddAgent>(), nullptr);
  EXPECT_FALSE(drawn().wheel);
  // The hub opens the add-agent menu.
  click(add);
  actions.clear();
  click(ImVec2(drawn().wheel->centre.x + 20, drawn().wheel->centre.y));
  ASSERT_NE(last<campus::AddAgent>(), nullptr);
  EXPECT_EQ(last<campus::AddAgent>()->room, 0u);
}

TEST_F(CampusFrames, WheelZoomStopsAtThreeAndPanMovesTheFloor) {
  frame();
  const ImVec2 c = drawn().area.GetCenter();
  host.move_mouse(c.x, c.y + 200);
  for (int i = 0; i < 30; ++i) {
    host.wheel(0, 5);
    frame();
  }
  const std::uint64_t index = 0;
  const auto* camera =
      host.context().memory().find<campus::CampusCamera>(ImHashStr("campus-camera", 0, ImHashData(&index, sizeof index)));
  ASSERT_NE(camera, nullptr);
  EXPECT_FLOAT_EQ(camera->zoom, 3);
  // A view request fits the camera again.
  host.context().memory().put<bool>(campus::memory_id("campus-view-request", 0), true);
  frame();
  camera = host.context().memory().find<campus::CampusCamera>(campus::memory_id("campus-camera", 0));
  EXPECT_FLOAT_EQ(camera->zoom, 1);
  // Dragging the empty floor pans it.
  const ImVec2 origin = drawn().transform.origin;
  drag(ImVec2(drawn().area.Max.x - 30, drawn().area.Max.y - 30), ImVec2(drawn().area.Max.x - 130, drawn().area.Max.y - 60));
  EXPECT_NEAR(drawn().transform.origin.x, origin.x - 100, 8);
}

TEST_F(CampusFrames, ATwoFingerTouchZoomsAndCancelsTheWheel) {
  frame();
  click(drawn().add_agent.at(0).GetCenter());
  ASSERT_TRUE(drawn().wheel);
  const ImVec2 c = drawn().area.GetCenter();
  gui::touch_events(host.context()).push_back(touch(9, 1, gui::TouchPhase::Start, c.x - 50, c.y));
  gui::touch_events(host.context()).push_back(touch(9, 2, gui::TouchPhase::Start, c.x + 50, c.y));
  frame();
  EXPECT_FALSE(drawn().wheel) << "a latched gesture closes the wheel";
  gui::touch_events(host.context()).push_back(touch(9, 1, gui::TouchPhase::Move, c.x - 100, c.y));
  gui::touch_events(host.context()).push_back(touch(9, 2, gui::TouchPhase::Move, c.x + 100, c.y));
  frame();
  const auto* camera = host.context().memory().find<campus::CampusCamera>(campus::memory_id("campus-camera", 0));
  ASSERT_NE(camera, nullptr);
  EXPECT_FLOAT_EQ(camera->zoom, 2);
  gui::touch_events(host.context()).push_back(touch(9, 1, gui::TouchPhase::End, 0, 0));
  gui::touch_events(host.context()).push_back(touch(9, 2, gui::TouchPhase::End, 0, 0));
  frame();
  const auto* latch = host.context().memory().find<camera_gestures::Latch>(
      ImHashStr("touch-gesture", 0, campus::memory_id("campus-camera", 0)));
  ASSERT_NE(latch, nullptr);
  EXPECT_FALSE(latch->device);
}

TEST_F(CampusFrames, DuringAPickAClickOnlyRecordsThePickedAgent) {
  rooms[0] = workers(2);
  topology.pick = campus::RoutePick{64, {65}, false, false};
  frame();
  frame();
  click(drawn().desks.at(1).rect.GetCenter());
  EXPECT_TRUE(actions.empty());
  const auto slot = campus::canvas_click_slot;
  const auto* picked = host.context().memory().find<std::uint64_t>(ImHashStr(slot.data(), slot.size()));
  ASSERT_NE(picked, nullptr);
  EXPECT_EQ(*picked, 65u);
  // Slots and "Add agent" do not react while the pick lasts.
  click(drawn().add_agent.at(0).GetCenter());
  EXPECT_FALSE(drawn().wheel);
  click(drawn().rooms.at(1).slot.GetCenter());
  EXPECT_TRUE(actions.empty());
}

TEST_F(CampusFrames, RoutesOpenTheirRuleEditorAndPansKeepTheirCachedGeometry) {
  rooms[0] = workers(2);
  collaboration_graph::Link link;
  link.from = base::AgentId{1};
  link.to = base::AgentId{2};
  link.kind = collaboration_graph::LinkKind::Handoff;
  topology.routes = {{link, 64, 65, true}};
  topology.editor_key = "local:1";
  frame();
  frame();
  const std::uint32_t cache_id = campus::memory_id("route-geometry", 0);
  auto* cache = host.context().memory().find<campus::RouteGeometryCache>(cache_id);
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(cache->polylines.size(), 1u);
  const campus::Polyline first = cache->polylines.at(0);
  const ImVec2 origin = drawn().transform.origin;
  // The route runs between the two desks; clicking its middle opens the rule editor.
  const ImVec2 mid((first[1].x + first[2].x) / 2 + origin.x, (first[1].y + first[2].y) / 2 + origin.y);
  click(mid);
  const auto slot = campus::rule_editor_request_slot;
  const auto* request = host.context().memory().find<campus::RuleEditorRequest>(ImHashStr(slot.data(), slot.size()));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->key, "local:1");
  EXPECT_EQ(request->link, link);
  EXPECT_TRUE(actions.empty());

  // A pan keeps the cache; the route is drawn translated.
  cache = host.context().memory().find<campus::RouteGeometryCache>(cache_id);
  ASSERT_NE(cache, nullptr);
  cache->polylines[0] = {{1, 1}, {2, 2}};  // marks the entry: a recomputation would replace it
  drag(ImVec2(drawn().area.Max.x - 30, drawn().area.Max.y - 30), ImVec2(drawn().area.Max.x - 90, drawn().area.Max.y - 30));
  cache = host.context().memory().find<campus::RouteGeometryCache>(cache_id);
  EXPECT_TRUE(same(cache->polylines.at(0), campus::Polyline{{1, 1}, {2, 2}})) << "same rectangles relative to the origin";
  host.move_mouse(drawn().area.GetCenter().x, drawn().area.GetCenter().y);
  host.wheel(0, 1);
  frame();
  cache = host.context().memory().find<campus::RouteGeometryCache>(cache_id);
  EXPECT_EQ(cache->polylines.at(0).size(), 4u) << "a zoom recomputes";
}

struct TextRun {
  std::string text;
  ImRect box;
};

std::vector<TextRun> runs_of(const std::string& screen) {
  std::vector<TextRun> out;
  std::istringstream lines(screen);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    TextRun run;
    std::string x0, y0, x1, y1;
    if (std::getline(fields, run.text, '\t') && std::getline(fields, x0, '\t') && std::getline(fields, y0, '\t') &&
        std::getline(fields, x1, '\t') && std::getline(fields, y1, '\t')) {
      run.box = ImRect(std::stof(x0), std::stof(y0), std::stof(x1), std::stof(y1));
      out.push_back(std::move(run));
    }
  }
  return out;
}

// The floor drawn at `zoom` times its fitted scale, unpanned, and the text of that frame.
std::vector<TextRun> runs_at_zoom(CampusFrames& drawing, float zoom, screen_text::ScreenText& reader) {
  drawing.frame();
  auto* camera = drawing.host.context().memory().find<campus::CampusCamera>(campus::memory_id("campus-camera", 0));
  EXPECT_NE(camera, nullptr);
  if (!camera) return {};
  camera->zoom = zoom;
  camera->pan = ImVec2(0, 0);
  drawing.frame();
  ImGui::SetCurrentContext(drawing.host.context().imgui());
  return runs_of(reader.read());
}

TEST_F(CampusFrames, DeskTextsStayApartAndClearOfTheAddAgentButtonAtEveryZoom) {
  // A lone agent in a room sized for one desk row sits right above the button; a busy room has
  // a full last row and a desk dragged to the manager's side; a room manager sits in its slot.
  seats = {1, 4, 4};
  rooms[0] = {occupant(64, "Codex 1")};
  rooms[0][0].model_provider = "Codex · gpt-5";
  rooms[1] = workers(4, 70);
  rooms[1].insert(rooms[1].begin(), occupant(69, "Lead", Role::GroupManager));
  for (Occupant& o : rooms[1]) {
    o.bubble = "Reading the build files";
    o.model_provider = "Claude Code · opus";
  }
  rooms[2] = workers(2, 80);
  rooms[2][1].model_provider = "Terminal";
  rooms[2][1].status = Status::Terminal;
  topology.placements[81] = campus::desk_position(65535, 0);
  screen_text::ScreenText reader;
  for (const float zoom : {0.5f, 0.75f, 1.0f, 1.5f, 2.5f}) {
    SCOPED_TRACE(testing::Message() << "zoom " << zoom);
    const std::vector<TextRun> runs = runs_at_zoom(*this, zoom, reader);
    const campus::Drawn& floor = drawn();
    std::vector<ImRect> places;
    for (const campus::DrawnDesk& desk : floor.desks) places.push_back(desk.rect);
    for (const ImRect& add : floor.add_agent) places.push_back(add);
    std::vector<const TextRun*> inside;
    for (const TextRun& run : runs) {
      for (const ImRect& place : places) {
        if (place.Contains(run.box.GetCenter()) && floor.area.Contains(run.box)) {
          inside.push_back(&run);
          break;
        }
      }
    }
    EXPECT_GE(inside.size(), 8u) << "desk names, their lines and the buttons' labels";
    for (std::size_t i = 0; i < inside.size(); ++i) {
      for (std::size_t j = i + 1; j < inside.size(); ++j) {
        ImRect common = inside[i]->box;
        common.ClipWithFull(inside[j]->box);
        EXPECT_FALSE(common.GetWidth() > 0.5f && common.GetHeight() > 0.5f)
            << "\"" << inside[i]->text << "\" and \"" << inside[j]->text << "\" overlap";
      }
    }
  }
  // Rooms of one desk row: the lone agent's desk ends above its room's button, and a click at the
  // button's top opens the wheel.
  seats = {1, 1, 1};
  rooms[1].clear();
  rooms[2].clear();
  host.context().memory().put<bool>(campus::memory_id("campus-view-request", 0), true);
  frame();
  frame();
  const ImRect add = drawn().add_agent.at(0);
  ASSERT_FALSE(drawn().desks.at(0).rect.Overlaps(add)) << "the desks of the last row end above the button";
  actions.clear();
  click(ImVec2(add.GetCenter().x, add.Min.y + 2));
  ASSERT_TRUE(drawn().wheel) << "the button, not the desk, took the click";
  EXPECT_TRUE(actions.empty());
}

// However small a desk is drawn, its lower card says something or is left out: never an empty card,
// an ellipsis alone or a letter or two. Its status line keeps at least three characters before the
// ellipsis; a card too small for that is not drawn, and the name plate and robot stay.
TEST_F(CampusFrames, ADesksCardKeepsAFewCharactersOrIsLeftOut) {
  rooms[0] = workers(2, 64);
  for (Occupant& o : rooms[0]) o.model_provider = "Claude Code · opus";
  rooms[0][0].bubble = "Reading the build files";
  rooms[0][1].bubble = "Idle";
  rooms[1] = workers(1, 70);  // no bubble: its status caption is the line
  rooms[1][0].status = Status::Terminal;
  rooms[1][0].model_provider = "Terminal";
  screen_text::ScreenText reader;
  bool left_out = false, whole = false;
  for (const float zoom : {0.1f, 0.15f, 0.2f, 0.25f, 0.3f, 0.35f, 0.45f, 0.6f, 1.0f, 2.0f}) {
    SCOPED_TRACE(testing::Message() << "zoom " << zoom);
    const std::vector<TextRun> runs = runs_at_zoom(*this, zoom, reader);
    const campus::Drawn& floor = drawn();
    ASSERT_FALSE(floor.desks.empty());  // zoomed in, some lie out of view
    for (const campus::DrawnDesk& desk : floor.desks) {
      if (desk.card.GetWidth() <= 0) {
        left_out = true;
        continue;
      }
      if (!floor.area.Contains(desk.card)) continue;
      std::vector<std::string> said;
      for (const TextRun& run : runs)
        if (desk.card.Contains(run.box.GetCenter())) said.push_back(run.text);
      ASSERT_FALSE(said.empty()) << "desk " << desk.key << ": a card drawn empty, " << desk.card.Min.x << ","
                                 << desk.card.Min.y << " " << desk.card.GetWidth() << "x" << desk.card.GetHeight();
      const std::string line = desk.key == 70 ? "Terminal running" : desk.key == 65 ? "Idle" : "Reading the build files";
      const std::string model = desk.key == 70 ? "Terminal" : "Claude Code · opus";
      for (const std::string& text : said) {
        const bool cut = text.ends_with("…") && base::text::char_count(text) >= 4 &&
                         (line.starts_with(text.substr(0, text.size() - std::string_view("…").size())) ||
                          model.starts_with(text.substr(0, text.size() - std::string_view("…").size())));
        EXPECT_TRUE(text == line || text == model || cut) << "desk " << desk.key << " says \"" << text << "\"";
        whole = whole || text == line;
      }
    }
  }
  EXPECT_TRUE(left_out) << "the smallest desks leave the card out";
  EXPECT_TRUE(whole) << "a line that fits is shown whole";
}

bool overlap(const ImRect& a, const ImRect& b) {
  ImRect common = a;
  common.ClipWithFull(b);
  return common.GetWidth() > 0.5f && common.GetHeight() > 0.5f;
}

// The screen text's boxes are whole pixels, and a glyph's ink reaches a little past its line.
bool inside(const ImRect& outer, const ImRect& r) {
  ImRect grown = outer;
  grown.Expand(2.5f);
  return grown.Contains(r);
}

// Every room's title is drawn whole on its plate, apart from the label above the manager slot,
// from the other rooms and from the workspace manager area, inside the floor, when the fitted floor
// is drawn small; and no two texts on the floor meet.
TEST(CampusFloorTexts, TitlesLabelsAndTheWorkspaceManagerAreaStayApartAtEveryFit) {
  const std::vector<std::string> all_names{"Build", "Review", "Research", "Design", "Release"};
  struct Case {
    std::vector<std::size_t> agents;
    bool room_manager = false;
  };
  const std::vector<Case> cases{{{1, 0, 0}},       {{6, 0, 0}},          {{16, 0, 0}}, {{16, 0, 0}, true},
                                {{32, 0, 0}},      {{32}},               {{16}},       {{6, 6, 6, 6, 6}},
                                {{32, 4, 2, 1}, true}};
  const std::vector<ImVec2> floors{ImVec2(1280, 800), ImVec2(580, 600), ImVec2(560, 380), ImVec2(900, 300)};
  screen_text::ScreenText reader;
  for (const ImVec2 floor_size : floors) {
    for (const Case& c : cases) {
      std::ostringstream label;
      label << floor_size.x << "×" << floor_size.y << ", agents";
      for (std::size_t n : c.agents) label << " " << n;
      if (c.room_manager) label << ", a room manager";
      SCOPED_TRACE(label.str());
      gui::HeadlessHost host(floor_size.x, floor_size.y);
      const std::vector<std::string> names(all_names.begin(), all_names.begin() + c.agents.size());
      const std::vector<std::uint64_t> seats(c.agents.size(), 4);
      const std::map<std::uint64_t, campus::RoomFrame> frames;
      std::vector<std::vector<Occupant>> rooms;
      std::uint64_t key = 64;
      for (std::size_t n : c.agents) {
        std::vector<Occupant> room;
        for (std::size_t i = 0; i < n; ++i, ++key) {
          room.push_back(occupant(key, (i % 2 ? "Terminal " : "Agent ") + std::to_string(i + 1)));
          room.back().model_provider = i % 2 ? "Terminal" : "Codex · gpt-5";
          room.back().status = i % 2 ? Status::Terminal : Status::Ready;
        }
        rooms.push_back(std::move(room));
      }
      if (c.room_manager) rooms[0].insert(rooms[0].begin(), occupant(key++, "Lead", Role::GroupManager));
      const campus::Topology topology;
      const std::vector<campus::WheelEntry> wheel = all_providers();
      const campus::Input in = floor_input(names, seats, frames, rooms, topology, wheel);
      host.frame([&] { campus::show_with_topology(in); });
      host.frame([&] { campus::show_with_topology(in); });
      ImGui::SetCurrentContext(host.context().imgui());
      const std::vector<TextRun> runs = runs_of(reader.read());
      const campus::Drawn* floor = campus::drawn(host.context(), 0);
      ASSERT_NE(floor, nullptr);
      ASSERT_EQ(floor->rooms.size(), c.agents.size()) << "every room is on the fitted floor";
      for (const campus::DrawnRoom& room : floor->rooms) {
        SCOPED_TRACE(names[room.index]);
        // Whole down to a scale of 0.23 (a room 100 wide), below that its beginning and "…", and
        // in a room narrower than 40 "…" alone.
        const bool whole = floor->transform.scale >= 0.23f;
        const bool beginning = room.rect.GetWidth() >= 40;
        auto reads = [&](const TextRun& run, const std::string& text) {
          if (run.text == text) return true;
          const std::string_view ellipsis = "…";
          return !whole && run.text.size() > (beginning ? ellipsis.size() : 0) && run.text.ends_with(ellipsis) &&
                 text.starts_with(run.text.substr(0, run.text.size() - ellipsis.size()));
        };
        const std::string title = base::text::ascii_upper(names[room.index]);
        EXPECT_TRUE(std::any_of(runs.begin(), runs.end(),
                                [&](const TextRun& run) { return reads(run, title) && inside(room.title, run.box); }))
            << "the title is drawn where the floor says";
        EXPECT_TRUE(inside(room.plate, room.title)) << "on its plate";
        // Below another room the label needs the floor drawn at 0.3 or more; the first row always has room for it.
        const bool first_row =
            std::none_of(floor->rooms.begin(), floor->rooms.end(), [&](const campus::DrawnRoom& other) {
              return other.rect.Max.y <= room.rect.Min.y && other.rect.Max.x > room.rect.Min.x &&
                     other.rect.Min.x < room.rect.Max.x;
            });
        if (!first_row && floor->transform.scale < 0.3f && room.label.GetWidth() <= 0) continue;
        EXPECT_FALSE(room.label.GetWidth() <= 0) << "the manager label is shown";
        const std::string manager_label = c.room_manager && room.index == 0 ? "ROOM MANAGER" : "NO GROUP MANAGER";
        EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const TextRun& run) {
          return reads(run, manager_label) && inside(room.label, run.box);
        })) << "the manager label reads " << manager_label;
        for (const ImRect& part : {room.plate, room.title, room.label}) {
          EXPECT_TRUE(inside(floor->area, part)) << "inside the floor";
          EXPECT_FALSE(overlap(part, floor->director)) << "clear of the workspace manager area";
        }
        EXPECT_FALSE(overlap(room.plate, room.label)) << "the plate and the label stay apart";
        EXPECT_FALSE(overlap(room.label, room.slot)) << "the label stays above the slot";
        EXPECT_FALSE(overlap(room.plate, room.dots)) << "the plate keeps clear of the room's button";
        for (const campus::DrawnRoom& other : floor->rooms) {
          if (other.index == room.index) continue;
          for (const ImRect& part : {room.plate, room.label}) {
            EXPECT_FALSE(overlap(part, other.rect)) << "clear of " << names[other.index];
          }
        }
      }
      // Texts on the floor, the workspace manager area's own lines left out, never meet.
      std::vector<const TextRun*> on_floor;
      for (const TextRun& run : runs) {
        if (inside(floor->area, run.box) && !floor->director.Contains(run.box.GetCenter())) on_floor.push_back(&run);
      }
      for (std::size_t i = 0; i < on_floor.size(); ++i) {
        for (std::size_t j = i + 1; j < on_floor.size(); ++j) {
          EXPECT_FALSE(overlap(on_floor[i]->box, on_floor[j]->box))
              << "\"" << on_floor[i]->text << "\" and \"" << on_floor[j]->text << "\" overlap";
        }
      }
    }
  }
}

// The fitted floor is drawn as small as its area makes it (an inspector and a route's details
// beside and below it leave the floor a third of a small window): whatever the scale, every text
// of the floor keeps to its place as the window's layout rules judge it. A desk's name, which keeps
// its smallest size, stays on its own desk rather than reaching into the desk above; the room's
// "Add agent" keeps clear of the desks over it; no two texts meet.
TEST(CampusFloorTexts, NoTextMeetsAnotherOrAnotherDeskAtAnyFittedScale) {
  gui::HeadlessHost host(1400, 900);
  struct Case {
    std::vector<std::size_t> agents;
  };
  const std::vector<Case> cases{{{7, 2, 0}}, {{8, 6, 6, 1, 0}}};
  const std::vector<std::string> all_names{"Build", "Review", "Research", "Design", "Release"};
  for (const Case& c : cases) {
    std::vector<std::vector<Occupant>> rooms;
    campus::Topology topology;
    std::uint64_t key = 64;
    for (std::size_t n : c.agents) {
      std::vector<Occupant> room;
      for (std::size_t i = 0; i < n; ++i, ++key) {
        room.push_back(occupant(key, i == 2 ? "observability-dashboards-staging" : "Codex " + std::to_string(key)));
        room.back().bubble = i % 2 ? "" : "Reading the build files";
        room.back().model_provider = "Codex · gpt-5";
        room.back().quota_hit = i == 3;
        if (i == 1) topology.roles[key] = {0, 1, 2, 3, 4, 5};
        if (i == 4) topology.roles[key] = {1};
      }
      rooms.push_back(std::move(room));
    }
    rooms[0].insert(rooms[0].begin(), occupant(key++, "Lead", Role::GroupManager));
    const std::vector<std::string> names(all_names.begin(), all_names.begin() + c.agents.size());
    const std::vector<std::uint64_t> seats(c.agents.size(), 4);
    const std::map<std::uint64_t, campus::RoomFrame> frames;
    const std::vector<campus::WheelEntry> wheel = all_providers();
    const campus::Input in = floor_input(names, seats, frames, rooms, topology, wheel);
    ImVec2 area;
    auto draw = [&] {
      ImGui::BeginChild("##floor-area", area, false);
      campus::show_with_topology(in);
      ImGui::EndChild();
    };
    // Areas as wide as a third of the smallest window up to most of a large one, each a few
    // pixels off the last so that the fitted scales between them are seen too.
    float smallest = 1, largest = 0;
    for (float width = 200; width <= 1300; width += 23) {
      for (const float aspect : {0.56f, 0.9f, 0.35f}) {
        area = ImVec2(width, std::max(width * aspect, 120.0f));
        for (int i = 0; i < 2; ++i) host.frame(draw);
        layout_probe::start();
        host.frame(draw);
        ImGui::SetCurrentContext(host.context().imgui());
        const layout_probe::Recording recording = layout_probe::stop();
        const campus::Drawn* floor = campus::drawn(host.context(), 0);
        ASSERT_NE(floor, nullptr);
        ASSERT_EQ(floor->transform.scale, floor->transform.fit) << "the floor is fitted";
        // Below its least scale the floor no longer fits its area and is panned to be seen.
        if (floor->transform.fit <= 0.05f) continue;
        smallest = std::min(smallest, floor->transform.scale);
        largest = std::max(largest, floor->transform.scale);
        for (const std::string& fault : layout_probe::faults(recording, {.pannable = {"##campus-"}})) {
          ADD_FAILURE() << c.agents.size() << " rooms, " << area.x << "×" << area.y << " (scale "
                        << floor->transform.scale << "): " << fault;
        }
      }
    }
    EXPECT_LT(smallest, 0.06f) << "drawn as small as beside an inspector and a route's details";
    EXPECT_GT(largest, 0.5f) << "and as large as beside no inspector in a large window";
  }
}

// Desks whose agents hit their limit, drawn at every fitted scale from a large window down to a
// third of a small one: a desk shows its "Switch account" button with its word (whole, or cut
// with "…" after a few characters), or no button at all where the word finds no room; a button
// drawn without its word once still switched accounts.
// Every desk whose agent hit its quota has its "Switch account" button at every size; the word is on
// it whole or cut, or, on a desk drawn too small to read it, left off.
TEST(CampusFloorTexts, ASwitchAccountButtonIsAlwaysThereAndShowsItsWordWhereItCanBeRead) {
  gui::HeadlessHost host(1400, 900);
  std::vector<std::vector<Occupant>> rooms(3);
  std::uint64_t key = 64;
  for (std::vector<Occupant>& room : rooms) {
    for (std::size_t i = 0; i < 4; ++i, ++key) {
      room.push_back(occupant(key, "Codex " + std::to_string(key)));
      room.back().model_provider = "Codex · gpt-5";
      room.back().quota_hit = true;
    }
  }
  const std::vector<std::string> names{"Build", "Review", "Research"};
  const std::vector<std::uint64_t> seats(3, 4);
  const std::map<std::uint64_t, campus::RoomFrame> frames;
  const std::vector<campus::WheelEntry> wheel = all_providers();
  campus::Topology topology;
  const campus::Input in = floor_input(names, seats, frames, rooms, topology, wheel);
  ImVec2 area;
  auto draw = [&] {
    ImGui::BeginChild("##floor-area", area, false);
    campus::show_with_topology(in);
    ImGui::EndChild();
  };
  std::size_t worded_buttons = 0, wordless = 0;
  for (float width = 200; width <= 1300; width += 37) {
    area = ImVec2(width, std::max(width * 0.56f, 120.0f));
    for (int i = 0; i < 2; ++i) host.frame(draw);
    layout_probe::start();
    host.frame(draw);
    ImGui::SetCurrentContext(host.context().imgui());
    const layout_probe::Recording recording = layout_probe::stop();
    const campus::Drawn* floor = campus::drawn(host.context(), 0);
    ASSERT_NE(floor, nullptr);
    for (const campus::DrawnDesk& desk : floor->desks) {
      ASSERT_GT(desk.switch_account.GetWidth(), 0) << width << "-wide floor: desk " << desk.key << " has no button";
      const float s = floor->transform.scale;
      const Occupant& o = rooms[(desk.key - 64) / 4][(desk.key - 64) % 4];
      bool unworded = false;
      host.frame([&] { unworded = campus::switch_button_label(desk.rect, s, o).text.empty(); });
      if (unworded) {
        ++wordless;
        continue;
      }
      ++worded_buttons;
      ImRect button = desk.switch_account;
      button.Expand(0.5f);
      const bool worded = std::any_of(recording.texts.begin(), recording.texts.end(), [&](const layout_probe::Text& text) {
        // The word keeps its least size: on a button drawn very small it stands over its edges.
        return text.rect.Min.x >= button.Min.x && text.rect.Max.x <= button.Max.x &&
               button.Contains(text.rect.GetCenter()) && (text.text == "Switch account" ||
                                              (text.text.size() >= 6 && text.text.ends_with("…") &&
                                               std::string_view("Switch account").starts_with(text.text.substr(0, text.text.size() - 3))));
      });
      EXPECT_TRUE(worded) << width << "-wide floor (scale " << floor->transform.scale << "): desk " << desk.key
                          << " shows its \"Switch account\" button without its word";
    }
  }
  EXPECT_GT(worded_buttons, 0u) << "a large floor words the buttons";
  EXPECT_GT(wordless, 0u) << "a small floor leaves the word off";
}

// The floor changes size without a view request (the window, or a panel beside the floor): the
// rooms keep clear of the workspace manager area, and a floor that no longer needs it gives the
// strip back.
TEST(CampusFloorTexts, AFloorThatChangesSizeKeepsItsRoomsClearOfTheWorkspaceManagerArea) {
  gui::HeadlessHost host(1280, 800);
  const std::vector<std::string> names{"Build", "Review", "Research"};
  const std::vector<std::uint64_t> seats(3, 4);
  const std::map<std::uint64_t, campus::RoomFrame> frames;
  std::vector<std::vector<Occupant>> rooms{workers(16), {}, {}};
  campus::Input in;
  in.room_names = &names;
  in.seats = &seats;
  in.frames = &frames;
  in.rooms = &rooms;
  for (const ImVec2 size : {ImVec2(1200, 780), ImVec2(580, 600), ImVec2(1200, 780)}) {
    SCOPED_TRACE(testing::Message() << size.x << "×" << size.y);
    for (int i = 0; i < 2; ++i) {
      host.frame([&] {
        ImGui::BeginChild("floor", size);
        campus::show_with_topology(in);
        ImGui::EndChild();
      });
    }
    const campus::Drawn* floor = campus::drawn(host.context(), 0);
    ASSERT_NE(floor, nullptr);
    ASSERT_NEAR(floor->area.GetWidth(), size.x, 1);
    for (const campus::DrawnRoom& room : floor->rooms) {
      for (const ImRect& part : {room.plate, room.title, room.label}) {
        EXPECT_TRUE(inside(floor->area, part)) << names[room.index];
        EXPECT_FALSE(overlap(part, floor->director)) << names[room.index];
      }
    }
    const auto* camera = host.context().memory().find<campus::CampusCamera>(campus::memory_id("campus-camera", 0));
    ASSERT_NE(camera, nullptr);
    if (size.x == 1200) {
      EXPECT_FLOAT_EQ(floor->transform.fit, campus::fit_scale(floor->area.GetSize(), camera->world))
          << "the whole area is the floor's";
    } else {
      EXPECT_GT(camera->top, 0) << "the strip is kept";
    }
  }
}

// A click on the workspace manager area opens its manager or asks for one; while the desk wheel is
// open the same click only closes the wheel.
TEST_F(CampusFrames, TheWorkspaceManagerAreaOpensOrAssigns) {
  struct Case {
    bool manager, wheel_open;
    std::optional<std::uint64_t> opens;  // OpenAgent with this key; AssignWorkspaceManager when none
    bool reports;
  };
  for (const Case& c : {Case{false, false, std::nullopt, true}, Case{true, false, 90, true},
                        Case{false, true, std::nullopt, false}, Case{true, true, std::nullopt, false}}) {
    SCOPED_TRACE(testing::Message() << "manager " << c.manager << ", wheel open " << c.wheel_open);
    rooms[2].clear();
    if (c.manager) {
      rooms[2] = {occupant(90, "Director", Role::WorkspaceManager), occupant(91, "Second", Role::WorkspaceManager)};
    }
    frame();
    frame();
    if (c.wheel_open) {
      click(drawn().add_agent.at(0).GetCenter());
      ASSERT_TRUE(drawn().wheel);
    }
    actions.clear();
    click(drawn().director.GetCenter());
    EXPECT_FALSE(drawn().wheel);
    if (!c.reports) {
      EXPECT_TRUE(actions.empty()) << actions.size() << " actions, the first #" << actions.front().index();
    } else if (c.opens) {
      ASSERT_NE(last<campus::OpenAgent>(), nullptr);
      EXPECT_EQ(last<campus::OpenAgent>()->agent, *c.opens);
    } else {
      EXPECT_NE(last<campus::AssignWorkspaceManager>(), nullptr);
    }
  }
}

// The "Switch account" button of a desk takes its clicks at every zoom, also where the desk is drawn
// too small for its word; the rest of the desk opens the agent.
TEST_F(CampusFrames, ASwitchAccountButtonTakesItsClicksAtEveryZoom) {
  rooms[0][1].quota_hit = true;
  rooms[0][1].model_provider = "Codex · gpt-5";
  screen_text::ScreenText reader;
  for (const auto& [zoom, worded] : {std::pair{1.0f, true}, std::pair{0.25f, false}}) {
    SCOPED_TRACE(testing::Message() << "zoom " << zoom);
    runs_at_zoom(*this, zoom, reader);
    std::optional<campus::DrawnDesk> desk;
    for (const campus::DrawnDesk& d : drawn().desks)
      if (d.key == 65) desk = d;
    ASSERT_TRUE(desk);
    const ImRect button = desk->switch_account;
    ASSERT_GT(button.GetWidth(), 0);
    const float scale = drawn().transform.scale;
    bool wordless = false;
    host.frame([&] { wordless = campus::switch_button_label(desk->rect, scale, rooms[0][1]).text.empty(); });
    EXPECT_EQ(wordless, !worded) << "scale " << scale;
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) {
      host.move_mouse(desk->switch_account.GetCenter().x, desk->switch_account.GetCenter().y);
      frame();
      frame_picture::write(host, std::string(shots) + "/campus-switch-account-zoom-" + std::to_string(zoom) + ".png");
    }
    actions.clear();
    click(button.GetCenter());
    ASSERT_NE(last<campus::SwitchAccount>(), nullptr);
    EXPECT_EQ(last<campus::SwitchAccount>()->agent, 65u);
    EXPECT_EQ(actions.size(), 1u);
    click(ImVec2(desk->rect.GetCenter().x, desk->rect.Min.y + 0.3f * desk->rect.GetHeight()));
    ASSERT_NE(last<campus::OpenAgent>(), nullptr);
    EXPECT_EQ(last<campus::OpenAgent>()->agent, 65u);
  }
}

TEST_F(CampusFrames, AStillCampusAsksForNoFrames) {
  frame();
  frame();
  host.advance_time(1.0);
  frame();
  host.context().repaint().clear();
  frame();
  EXPECT_FALSE(host.context().repaint().deadline()) << "nothing moves";
  rooms[0][0].status = Status::Working;
  frame();
  ASSERT_TRUE(host.context().repaint().deadline()) << "a working robot pulses";
  // Ten steps a second, the rate of the other working signs.
  EXPECT_LE(*host.context().repaint().deadline(), host.context().now() + 0.1 + 1e-9);
}

// A button of 160 × 60 centred on `at`, in a window or a modal popup of its own; counts its presses.
std::function<void()> button_above(bool modal, ImVec2 at, int& pressed) {
  return [modal, at, &pressed] {
    ImGui::SetNextWindowPos(ImVec2(at.x - 90, at.y - 50));
    ImGui::SetNextWindowSize(ImVec2(180, 100));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings;
    bool open = false;
    if (modal) {
      if (!ImGui::IsPopupOpen("Above##modal")) ImGui::OpenPopup("Above##modal");
      open = ImGui::BeginPopupModal("Above##modal", nullptr, flags);
    } else {
      open = ImGui::Begin("Above##window", nullptr, flags);
    }
    if (open) {
      ImGui::SetCursorScreenPos(ImVec2(at.x - 80, at.y - 30));
      if (ImGui::Button("Over the floor", ImVec2(160, 60))) ++pressed;
    }
    if (modal) {
      if (open) ImGui::EndPopup();
    } else {
      ImGui::End();
    }
  };
}

TEST_F(CampusFrames, ClicksAndKeysForAWindowOrPopupAboveTheFloorAreNotTheCampuss) {
  frame();
  frame();
  topology.participants = {64, 65};
  const campus::Drawn floor = drawn();
  const ImVec2 desk = floor.desks.at(0).rect.GetCenter();
  const ImVec2 header(floor.rooms.at(0).header.Min.x + 40, floor.rooms.at(0).header.GetCenter().y);
  const ImVec2 empty(floor.area.Max.x - 30, floor.area.Max.y - 30);
  const ImVec2 add = floor.add_agent.at(0).GetCenter();
  for (const bool modal : {false, true}) {
    for (const ImVec2 at : {desk, header, empty, add}) {
      SCOPED_TRACE(testing::Message() << (modal ? "a modal popup" : "a window") << " at " << at.x << ", " << at.y);
      int pressed = 0;
      above = button_above(modal, at, pressed);
      frame();
      frame();
      actions.clear();
      const ImVec2 origin = drawn().transform.origin;
      click(at);
      EXPECT_EQ(pressed, 1) << "the window above takes the click";
      drag(at, ImVec2(at.x + 40, at.y + 20));
      tap(gui::Key::Enter);
      EXPECT_TRUE(actions.empty()) << "the campus reports nothing";
      EXPECT_FALSE(drawn().wheel) << "no wheel opens";
      EXPECT_EQ(drawn().transform.origin.x, origin.x) << "the floor does not pan";
      EXPECT_EQ(drawn().rooms.at(0).rect.Min.x, floor.rooms.at(0).rect.Min.x) << "the room does not move";
      above = nullptr;
      frame();
    }
  }

  // A modal dialog that opens while the desk wheel is open closes it, and its click and keys
  // start no agent.
  click(add);
  ASSERT_TRUE(drawn().wheel);
  const ImVec2 c = drawn().wheel->centre;
  const ImVec2 codex(c.x, c.y - 110);  // slice 0
  int pressed = 0;
  above = button_above(true, codex, pressed);
  frame();  // the modal opens after the floor in this frame; the floor sees it in the next
  frame();
  EXPECT_FALSE(drawn().wheel);
  actions.clear();
  click(codex);
  tap(gui::Key::Enter);
  EXPECT_EQ(pressed, 1);
  EXPECT_TRUE(actions.empty()) << "no agent started";
}

}  // namespace

}  // namespace campus_test
