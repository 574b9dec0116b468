// Workspace, room and placement actions: each names the workspace token its sender read, so an
// edit made against an older picture of the workspace is refused before anything changes.

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "remote_host/executor_shared.hpp"
#include "remote_host/revision_tokens.hpp"

namespace remote_host::detail {

namespace {

namespace graph = collaboration_graph;

// The refusal sentences of one kind of action, in the order common_start tests for them. The
// initialisers below are positional, so the order of the fields matters. The storage sentence is
// also handed to commit.
struct Texts {
  std::string_view storage;
  std::string_view workspace;
  std::string_view changed;
};

constexpr Texts roles_texts{"Host settings storage is unavailable", "Workspace no longer exists",
                            "Workspace changed; refresh before changing roles"};
constexpr Texts placement_texts{"Host settings storage is unavailable", "Workspace no longer exists",
                                "Workspace changed; refresh before placing the agent"};
constexpr Texts graph_texts{"Host settings storage is unavailable", "Workspace no longer exists",
                            "Workspace changed; reload the collaboration graph before saving"};
constexpr Texts settings_texts{"Host settings storage is unavailable", "Workspace no longer exists",
                               "Workspace settings changed; refresh before saving"};
constexpr Texts deletion_texts{"Host settings storage is unavailable", "Workspace no longer exists",
                               "Workspace changed; refresh before deleting it"};
constexpr Texts room_texts{"Host settings storage is not writable", "Workspace is no longer available",
                           "Workspace configuration changed; refresh before changing rooms"};

// The common start: storage, the workspace, its token. The workspace's position, or the refusal.
std::variant<std::size_t, EffectFailure> common_start(Call& call, const Texts& texts, std::string_view expected) {
  // Storage is tested first, so a host that cannot save says so even when the workspace is gone
  // too.
  if (!call.app.persistent()) return refused(texts.storage);
  const auto at = workspace_at(call.app, call.workspace);
  if (!at) return refused(texts.workspace);
  // The token is computed afresh from the current settings and must equal the sender's exactly;
  // nothing is merged when they differ.
  if (workspace_configuration_revision(call.app.settings().workspaces[*at]) != expected) return refused(texts.changed);
  // The position is an index into settings().workspaces, so callers use it at once and do not keep
  // it.
  return *at;
}

// Saves the workspace's new graph; a failed save puts the old one back and refuses.
ExternalResult save_graph(Call& call, std::size_t at, graph::Graph next, std::string success) {
  auto saved = call.app.commit(
      [&](storage::Settings& settings) -> base::Result<bool> {
        // The graph is moved out of the parameter, so this change can be applied only once.
        settings.workspaces[at].collaboration = std::move(next);
        return true;
      },
      graph_texts.storage);
  if (!saved) return refused(saved.error());
  return success;
}

// Names that differ only in ASCII case count as the same, so "Lab" clashes with "LAB".
bool same_ascii_name(std::string_view a, std::string_view b) { return base::text::ascii_lower(a) == base::text::ascii_lower(b); }

}  // namespace

ExternalResult agent_specialties(Call& call, const wc::AgentSpecialties& action) {
  const auto start = common_start(call, roles_texts, action.expected_revision);
  if (const auto* failure = std::get_if<EffectFailure>(&start)) return *failure;
  const std::size_t at = std::get<std::size_t>(start);
  // An unregistered agent is not refused here; the answer goes to set_specialties, which decides
  // whether the roles may be set.
  const bool known = registered(call.app.managers().state(), call.workspace, action.agent);
  // The edit is made on a copy, so a refused change is dropped without touching the stored graph.
  graph::Graph next = call.app.settings().workspaces[at].collaboration;
  if (auto set = next.set_specialties(base::AgentId(action.agent), action.roles, known); !set) return refused(set.error());
  return save_graph(call, at, std::move(next), "Agent roles saved; permissions unchanged");
}

ExternalResult agent_placement(Call& call, const wc::AgentPlacement& action) {
  const auto start = common_start(call, placement_texts, action.expected_revision);
  if (const auto* failure = std::get_if<EffectFailure>(&start)) return *failure;
  const std::size_t at = std::get<std::size_t>(start);
  const storage::Workspace& place = call.app.settings().workspaces[at];
  // True only if the room exists in this workspace and the agent is registered in that very room.
  // The room is tested first, so an unknown group never reaches the registration lookup.
  const bool in_room = room_at(place, action.group) &&
                       registered(call.app.managers().state(), call.workspace, action.agent, base::GroupId(action.group));
  graph::Graph next = place.collaboration;
  if (auto placed =
          next.place(base::AgentId(action.agent), graph::Placement{base::GroupId(action.group), action.x, action.y}, in_room);
      !placed)
    return refused(placed.error());
  return save_graph(call, at, std::move(next), "Agent position saved");
}

// Replaces the whole graph with the sender's. It is validated against the stored graph and the
// registered agents, then its placements are checked one by one, and only then is it saved.
ExternalResult collaboration(Call& call, const wc::Collaboration& action) {
  const auto start = common_start(call, graph_texts, action.expected_revision);
  if (const auto* failure = std::get_if<EffectFailure>(&start)) return *failure;
  const std::size_t at = std::get<std::size_t>(start);
  const graph::Graph& current = call.app.settings().workspaces[at].collaboration;
  const manager::ManagerSnapshot& state = call.app.managers().state();
  auto valid = action.graph.validate_with(
      &current, [&](base::AgentId agent) { return registered(state, call.workspace, agent.value); });
  if (!valid) return refused(valid.error());
  // A placement the stored graph already holds passes; any other must name the agent's own room.
  for (const auto& [agent, placement] : action.graph.positions) {
    const auto kept = current.positions.find(agent);
    // Take an agent stored in room 2 at (10, 20) that has since moved to room 3. Sending the same
    // placement back passes, so an old entry does not block saving links. Changing x to 11 makes
    // it a new placement, which is refused because the agent is not registered in room 2.
    if (kept != current.positions.end() && kept->second == placement) continue;
    if (!registered(state, call.workspace, agent.value, placement.group))
      return refused("Agent moved to another room; refresh before placing it");
  }
  return save_graph(call, at, action.graph, "Specialties and collaboration links saved; permissions unchanged");
}

ExternalResult workspace_settings(Call& call, const wc::WorkspaceSettings& action) {
  const auto start = common_start(call, settings_texts, action.expected_revision);
  if (const auto* failure = std::get_if<EffectFailure>(&start)) return *failure;
  const std::size_t at = std::get<std::size_t>(start);
  // The trimmed values are both tested and stored, so spaces around a name cannot make it look
  // unique.
  const std::string name(base::text::trim(action.name));
  const std::string directory(base::text::trim(action.directory));
  const auto& spaces = call.app.settings().workspaces;
  bool unique = true;
  for (std::size_t i = 0; i < spaces.size(); ++i) {
    // The workspace's own entry is skipped, so it may keep its name or change only its case.
    if (i != at && same_ascii_name(spaces[i].name, name)) unique = false;
  }
  // The length is in bytes after trimming: 100 passes and 101 is refused. The folder only has to
  // be non-empty; the disk is not consulted here.
  if (name.empty() || name.size() > 100 || directory.empty() || !unique)
    return refused("Choose a unique workspace name and project folder");
  auto saved = call.app.commit(
      [&](storage::Settings& settings) -> base::Result<bool> {
        // Name and folder change in one commit, so they are saved together.
        settings.workspaces[at].name = name;
        settings.workspaces[at].directory = directory;
        return true;
      },
      settings_texts.storage);
  if (!saved) return refused(saved.error());
  return std::string("Host workspace settings saved");
}

ExternalResult delete_workspace(Call& call, const wc::DeleteWorkspace& action) {
  const auto start = common_start(call, deletion_texts, action.expected_revision);
  if (const auto* failure = std::get_if<EffectFailure>(&start)) return *failure;
  // Whether the workspace may go is left to delete_workspace_at, whose reason becomes the refusal.
  if (auto deleted = call.app.delete_workspace_at(std::get<std::size_t>(start)); !deleted) return refused(deleted.error());
  return std::string("Host removed the workspace registration; its files remain on disk");
}

namespace {

// Each number finite and within 100000, a positive size, and a frame the settings file can hold.
bool room_frame_acceptable(const std::array<float, 4>& frame) {
  for (float value : frame) {
    // NaN compares false with everything and would slip past the range test alone, hence the
    // separate finite test. Exactly 100000 passes, and so do negative positions such as -500.
    if (!std::isfinite(value) || std::fabs(value) > 100000.0F) return false;
  }
  return frame[2] > 0 && frame[3] > 0 && storage::room_frame_valid(frame);
}

// Rename, seats, place and tidy: the whole settings copied, changed and saved; a failed save puts
// the copy back but may already have reached the disk, so it is uncertain.
ExternalResult room_configuration(Call& call, std::size_t at, std::size_t position, const wc::RoomAction& action) {
  // Counted before the commit, and only for a seats action, the one branch that uses it.
  const std::uint64_t occupied =
      std::holds_alternative<wc::RoomSeats>(action) ? call.app.occupied_desks(at, position) : 0;
  auto change = [&](storage::Settings& settings) -> base::Result<bool> {
    storage::Workspace& place = settings.workspaces[at];
    if (const auto* rename = std::get_if<wc::RoomRename>(&action)) {
      const std::string name(base::text::trim(rename->name));
      bool unique = true;
      for (std::size_t i = 0; i < place.groups.size(); ++i) {
        // Only rooms of this workspace are compared, and the room itself is skipped so it can
        // change the case of its own name.
        if (i != position && same_ascii_name(place.groups[i], name)) unique = false;
      }
      if (name.empty() || name.size() > 100 || !unique) return base::fail("Choose a unique room name (1–100 bytes)");
      place.groups[position] = name;
    } else if (const auto* seats = std::get_if<wc::RoomSeats>(&action)) {
      // Seats are set by group identifier, not by position, with the occupied count passed along
      // for the settings to weigh against the new number.
      if (auto set = settings.set_room_seats(at, base::GroupId(seats->group), seats->count, occupied); !set)
        return base::fail(set.error());
    } else if (const auto* frame = std::get_if<wc::RoomPlace>(&action)) {
      if (!room_frame_acceptable(frame->frame)) return base::fail("Invalid room frame");
      place.room_frames[position] = frame->frame;
    } else {
      // Tidy is what remains after the tests above, and it drops the frames of every room in the
      // workspace, so `position` plays no part. Create and delete must be handled before this
      // function, or they would end up here.
      place.room_frames.clear();
    }
    return true;
  };
  // A refusal of the change itself changed nothing; only a failed save is uncertain.
  bool change_refused = false;
  auto saved = call.app.commit(
      [&](storage::Settings& settings) -> base::Result<bool> {
        auto changed = change(settings);
        // Noted inside the commit because its error alone does not say whether the change or the
        // save failed. If the commit fails without running the change, the flag stays false and
        // the outcome is uncertain.
        change_refused = !changed;
        return changed;
      },
      room_texts.storage);
  if (!saved) return change_refused ? refused(saved.error()) : uncertain(saved.error());
  return std::string("Host room configuration saved");
}

}  // namespace

// Creates first, since a new room has no position to look up. Other actions have their group
// turned into a position, then a delete is checked and carried out here and the rest go to
// room_configuration.
ExternalResult room(Call& call, const wc::Room& action) {
  const auto start = common_start(call, room_texts, action.expected_revision);
  if (const auto* failure = std::get_if<EffectFailure>(&start)) return *failure;
  const std::size_t at = std::get<std::size_t>(start);
  if (const auto* create = std::get_if<wc::RoomCreate>(&action.action)) {
    if (auto created = call.app.create_room_at(at, create->name); !created) return refused(created.error());
    return std::string("Host room created");
  }
  std::size_t position = 0;
  const auto group = std::visit(
      [](const auto& nested) -> std::optional<std::uint64_t> {
        // Picks up the group from any action that has such a member, with no list of types to
        // maintain. An action without one gives no group, skips the lookup and leaves the position
        // at 0.
        if constexpr (requires { nested.group; }) return nested.group;
        return std::nullopt;
      },
      action.action);
  if (group) {
    const auto found = room_at(call.app.settings().workspaces[at], *group);
    if (!found) return refused("Room no longer exists");
    position = *found;
  }
  if (std::holds_alternative<wc::RoomDelete>(action.action)) {
    // Both obstacles, occupied desks and then a manager that blocks the removal, are tested before
    // anything is removed.
    if (call.app.occupied_desks(at, position) > 0)
      return refused("Move or stop occupied and reserved agents before deleting the room");
    if (auto blocker = call.app.room_manager_blocker(at, position)) return refused(*blocker);
    if (auto removed = call.app.remove_room(at, position); !removed) return refused(removed.error());
    return std::string("Host room deleted");
  }
  return room_configuration(call, at, position, action.action);
}

}  // namespace remote_host::detail
