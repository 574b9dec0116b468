#pragma once
// What the collaboration graph gives the campus to draw (routes, free desk positions, movable
// agents, specialties, the route pick in progress) and the one action a campus frame hands back
// to its caller. Agents are named by campus keys, whose encoding belongs to the caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collaboration_graph/collaboration_graph.hpp"

namespace campus {

// One drawable route: a stored link of the graph whose two agents both sit on the campus.
struct Route {
  collaboration_graph::Link link;
  std::uint64_t from_id = 0;
  std::uint64_t to_id = 0;
  // Every role the link names is held by the agent at that end.
  bool active = false;

  bool operator==(const Route&) const = default;
};

// A route pick in progress, as the campus reads it: the agent the new route starts from, the
// agents that may be picked, whether the route is a collaborate route (arrowheads at both ends)
// and whether the preview runs from the picked agent back to the starting one.
struct RoutePick {
  std::uint64_t source = 0;
  std::set<std::uint64_t> targets;
  bool two_way = false;
  bool incoming = false;

  bool operator==(const RoutePick&) const = default;
};

// A free desk position: the horizontal fraction in the low 16 bits and the vertical one in the
// high 16 bits, each out of 65535, of the free space of a room's inner area.
using DeskPosition = std::uint32_t;

inline constexpr DeskPosition desk_position(std::uint16_t x, std::uint16_t y) {
  return (static_cast<DeskPosition>(y) << 16) | x;
}
inline constexpr std::uint16_t desk_x(DeskPosition position) { return static_cast<std::uint16_t>(position); }
inline constexpr std::uint16_t desk_y(DeskPosition position) { return static_cast<std::uint16_t>(position >> 16); }

struct Topology {
  std::vector<Route> routes;
  // The key under which the route editor keeps its selected route; routes take clicks and show
  // tooltips only when it is set.
  std::optional<std::string> editor_key;
  std::optional<RoutePick> pick;
  // Route index → the caption of the route's saved rule; a route that follows its default rule
  // has none.
  std::map<std::size_t, std::string> rule_captions;
  // Agent key → its saved desk position in the room it sits in.
  std::map<std::uint64_t, DeskPosition> placements;
  // The agents whose desks may be dragged; none while a destination is picked.
  std::set<std::uint64_t> participants;
  // Agent key → its specialty summary ("Planner + Reviewer"); the campus does not read it.
  std::map<std::uint64_t, std::string> summaries;
  // Agent key → specialty bytes, in specialty order.
  std::map<std::uint64_t, std::vector<std::uint8_t>> roles;
  // The route the rule editor under `editor_key` has selected, which the campus
  // highlights; filled by the caller from the route editor.
  std::optional<collaboration_graph::Link> selected_link;
};

// What the campus writes for the route editor, each in the toolkit's memory under one fixed
// identity for the whole application (`gui::Context::memory()`).
//
// The rule-editor request: a click on a route asks the editor of `key` to open that link's rule.
struct RuleEditorRequest {
  std::string key;
  collaboration_graph::Link link;
};
inline constexpr std::string_view rule_editor_request_slot = "collaboration-rule-editor-request";
// The canvas click slot: one campus key, written when a pickable agent is clicked during a pick.
inline constexpr std::string_view canvas_click_slot = "collaboration-canvas-click";

// x, y, width, height in world units of the campus.
using RoomFrame = std::array<float, 4>;

// --- what a campus frame asks its caller to do; at most one a frame ---

// A desk drag ended: store the agent's free position in its room.
struct PlaceAgent {
  std::uint64_t agent = 0;
  std::size_t room = 0;
  DeskPosition position = 0;
  bool operator==(const PlaceAgent&) const = default;
};
// The empty workspace-manager slot was clicked.
struct AssignWorkspaceManager {
  bool operator==(const AssignWorkspaceManager&) const = default;
};
// "Switch account" on a desk was clicked.
struct SwitchAccount {
  std::uint64_t agent = 0;
  bool operator==(const SwitchAccount&) const = default;
};
// A desk or the workspace manager's figure was clicked.
struct OpenAgent {
  std::uint64_t agent = 0;
  bool operator==(const OpenAgent&) const = default;
};
// "Add agent" was chosen in the desk wheel.
struct AddAgent {
  std::size_t room = 0;
  bool operator==(const AddAgent&) const = default;
};
// A provider was chosen in the desk wheel: 0 Codex, 1 Claude Code, 2 Kiro CLI, 3 Cursor,
// 4 OpenCode.
struct StartAgent {
  std::size_t room = 0;
  std::uint8_t provider = 0;
  bool operator==(const StartAgent&) const = default;
};
// A room move or resize ended.
struct PlaceRoom {
  std::size_t room = 0;
  RoomFrame frame{};
  bool operator==(const PlaceRoom&) const = default;
};
// The room window saved a name.
struct RenameRoom {
  std::size_t room = 0;
  std::string name;
  bool operator==(const RenameRoom&) const = default;
};
// Never reported by the campus itself; callers report it from their own controls.
struct SetRoomSeats {
  std::size_t room = 0;
  std::uint64_t seats = 0;
  bool operator==(const SetRoomSeats&) const = default;
};
// The empty room-manager slot or the room window's "Manager" was clicked.
struct AssignRoomManager {
  std::size_t room = 0;
  bool operator==(const AssignRoomManager&) const = default;
};
// The room window's "Delete room…" was clicked.
struct DeleteRoom {
  std::size_t room = 0;
  bool operator==(const DeleteRoom&) const = default;
};
// The room window's "Reset arrangement" was clicked: forget every saved room frame.
struct ResetArrangement {
  bool operator==(const ResetArrangement&) const = default;
};

// The order is fixed: hosts dispatch on the index.
using CampusAction = std::variant<PlaceAgent, AssignWorkspaceManager, SwitchAccount, OpenAgent, AddAgent, StartAgent,
                                  PlaceRoom, RenameRoom, SetRoomSeats, AssignRoomManager, DeleteRoom, ResetArrangement>;

}  // namespace campus
