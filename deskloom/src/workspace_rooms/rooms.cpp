/*
 * Creates, edits and deletes workspaces and rooms, renames agents and answers questions about
 * desks and manager roles. A change is checked against the settings and the live agents, committed
 * through store_, and only then carried over to fleet_ and shell_, so a failed save leaves the
 * live lists as they were. Live agents and pending launches refer to workspaces and rooms by
 * position, so a deletion has to renumber them and the selections in the same call. Desk counts
 * come from occupied_desks, which the launch, move and delete paths share.
 */
#include "workspace_rooms/rooms.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"

namespace workspace_rooms {

using agent_fleet::Agent;
using agent_fleet::PendingLaunch;
using settings_store::SavePolicy;
using settings_store::Store;

namespace {

// Counted in bytes, as std::string::size does, so a name in UTF-8 with accented letters reaches
// the limit before 100 characters.
constexpr std::size_t workspace_name_limit = 100;

// Compares without regard to ASCII case, so "Build" and "build" clash. The except position lets a
// workspace keep its own name; std::nullopt compares unequal to every index, so then no entry is
// skipped.
bool name_taken(const storage::Settings& settings, std::string_view name, std::optional<std::size_t> except) {
  for (std::size_t i = 0; i < settings.workspaces.size(); ++i) {
    if (i != except && base::text::equals_ignore_ascii_case(settings.workspaces[i].name, name)) return true;
  }
  return false;
}

}  // namespace

// Reads the create form and reports the first problem found: name length, then a duplicate name,
// then the folder. Name and folder are trimmed before the checks, so blanks alone count as empty.
// Each failure returns before any selection or form field changes, which leaves the form open with
// its text.
bool Rooms::create_workspace_from_inputs() {
  const std::string name(base::text::trim(shell_.forms.workspace.new_name));
  if (name.empty() || name.size() > workspace_name_limit) {
    shell_.state.refuse(shell::Refusable::create_workspace, "Enter a workspace name up to 100 bytes");
    return false;
  }
  if (name_taken(store_.settings(), name, std::nullopt)) {
    shell_.state.refuse(shell::Refusable::create_workspace, "A workspace with that name already exists");
    return false;
  }
  const std::string folder(base::text::trim(shell_.forms.workspace.new_folder));
  if (folder.empty()) {
    shell_.state.refuse(shell::Refusable::create_workspace, "Choose a project folder");
    return false;
  }
  // A failed save takes the new workspace and the identifiers it consumed away again.
  auto created = store_.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        storage::Workspace workspace;
        workspace.id = base::WorkspaceId(next.allocate_workspace_id());
        workspace.name = name;
        workspace.directory = folder;
        // groups, group_ids and seats are parallel lists: one index describes one room in all
        // three, so they must grow together. The new workspace starts with Build at 0, Review at 1
        // and Research at 2, holding 4, 4 and 6 seats.
        for (auto [room, seats] : {std::pair{"Build", 4}, std::pair{"Review", 4}, std::pair{"Research", 6}}) {
          workspace.groups.emplace_back(room);
          workspace.group_ids.emplace_back(next.allocate_group_id());
          workspace.seats.push_back(static_cast<std::uint64_t>(seats));
        }
        next.workspaces.push_back(std::move(workspace));
        return true;
      },
      Store::saved_outside_self_test("Could not create workspace: "));
  if (!created) {
    shell_.state.refuse(shell::Refusable::create_workspace, created.error());
    return false;
  }
  shell_.state.succeeded(shell::Refusable::create_workspace);
  // The commit appended the workspace, so the last position is the new one. The agent selections
  // are dropped because they would still point at agents of the workspace shown before.
  shell_.state.selected_workspace = store_.settings().workspaces.size() - 1;
  shell_.state.selected_room = 0;
  shell_.state.selected_terminal.reset();
  shell_.state.selected_chat.reset();
  shell_.state.terminal_captured = false;
  shell_.forms.workspace.new_name.clear();
  shell_.forms.workspace.create_open = false;
  return true;
}

// Saves the settings form into the selected workspace. A selection out of range returns false
// without a message, while bad input and a failed save are both reported under save_workspace.
bool Rooms::save_workspace_settings() {
  if (shell_.state.selected_workspace >= store_.settings().workspaces.size()) return false;
  const std::string name(base::text::trim(shell_.forms.workspace.name_input));
  const std::string folder(base::text::trim(shell_.forms.workspace.folder_input));
  // Passing the selected position leaves the workspace itself out of the duplicate check, so
  // saving an unchanged name, or turning "alpha" into "Alpha", is accepted.
  if (name.empty() || name.size() > workspace_name_limit || folder.empty() ||
      name_taken(store_.settings(), name, shell_.state.selected_workspace)) {
    shell_.state.refuse(shell::Refusable::save_workspace,
                        "Choose a unique workspace name (1–100 bytes) and project folder");
    return false;
  }
  auto saved = store_.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        storage::Workspace& workspace = next.workspaces[shell_.state.selected_workspace];
        workspace.name = name;
        workspace.directory = folder;
        return true;
      },
      Store::saved_outside_self_test("Could not save workspace: "));
  if (!saved) {
    shell_.state.refuse(shell::Refusable::save_workspace, saved.error());
    return false;
  }
  shell_.state.succeeded(shell::Refusable::save_workspace);
  shell_.forms.workspace.settings_open = false;
  shell_.forms.workspace.input_origin.reset();
  return true;
}

// True while a terminal runs, a structured agent is not stopped, or a launch is pending. The
// pending launch matters as much as the others: it has no agent yet, but would produce one in a
// workspace that had been deleted meanwhile.
bool Rooms::workspace_busy(std::size_t workspace) const {
  return std::any_of(fleet_.agents.begin(), fleet_.agents.end(),
                     [&](const Agent& a) { return a.workspace == workspace && a.running(); }) ||
         std::any_of(fleet_.chat_agents.begin(), fleet_.chat_agents.end(),
                     [&](const conversation_view::ChatAgent& a) { return a.workspace == workspace && !a.stopped; }) ||
         std::any_of(fleet_.pending_launches.begin(), fleet_.pending_launches.end(),
                     [&](const PendingLaunch& p) { return p.profile.workspace == workspace; });
}

std::size_t Rooms::room_occupants(std::size_t workspace, std::size_t room) const {
  // The confirmation counts what `remove_room` checks.
  return occupied_desks(workspace, room);
}

// Counts saved launch profiles and conversations, not live agents. A room can therefore have no
// occupants and still be referenced, for example with 0 desks taken but 2 saved conversations.
std::size_t Rooms::room_references(std::size_t workspace, std::size_t room) const {
  std::size_t count = 0;
  for (const storage::LaunchProfile& profile : store_.settings().profiles) {
    count += profile.workspace == workspace && profile.group == room ? 1 : 0;
  }
  for (const storage::ConversationProfile& conversation : store_.settings().conversations) {
    count += conversation.workspace == workspace && conversation.group == room ? 1 : 0;
  }
  return count;
}

// Makes sure the room has seats for its present occupants plus extra. With 3 desks occupied and an
// extra of 1 it asks for 4 seats. The callback hands on the flag from ensure_room_slots, or its
// error.
base::Status Rooms::ensure_launch_slots(std::size_t workspace, std::size_t room, std::uint64_t extra) {
  const std::uint64_t occupied = occupied_desks(workspace, room);
  // Tested by subtraction because the sum itself would wrap around: an unsigned overflow would ask
  // for a tiny number of seats instead of failing.
  if (occupied > std::numeric_limits<std::uint64_t>::max() - extra) return base::fail("Room slot limit exceeded");
  return store_.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        auto raised = next.ensure_room_slots(workspace, room, occupied + extra);
        if (!raised) return base::fail(raised.error());
        return *raised;
      },
      {.unloaded = SavePolicy::Unloaded::Refuse,
       .unsaved_in_self_test = true,
       .failed = "Could not save agent slot: ",
       .refusal = "Resolve workspace storage before adding agent slots"});
}

// Adds a room and returns its position. The callback writes that position into a local captured by
// reference, and it is returned only once the commit has succeeded, so a caller never gets the
// position of a room that was not saved.
base::Result<std::size_t> Rooms::create_room_at(std::size_t workspace, std::string_view name) {
  std::size_t room = 0;
  auto committed = store_.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        auto added = next.add_room(workspace, name);
        if (!added) return base::fail(added.error());
        room = *added;
        return true;
      },
      Store::saved_outside_self_test("Could not create room: "));
  if (!committed) return base::fail(committed.error());
  return room;
}

// Adds up terminals, structured agents and pending launches in one room; a pending launch already
// reserves its desk. Terminals count whether or not they run, so a stopped one still holds its
// place. Two terminals, one ordinary structured agent, one workspace manager and one pending
// launch make 4. A position that does not exist gives 0, so zero alone does not prove that the
// room exists.
std::size_t Rooms::occupied_desks(std::size_t workspace, std::size_t room) const {
  if (workspace >= store_.settings().workspaces.size() || room >= store_.settings().workspaces[workspace].groups.size()) return 0;
  // A structured agent holding the workspace-wide manager role sits in no room's desk.
  const base::WorkspaceId id = store_.settings().workspaces[workspace].id;
  std::size_t occupied = 0;
  for (const Agent& agent : fleet_.agents) occupied += agent.workspace == workspace && agent.room == room ? 1 : 0;
  for (const conversation_view::ChatAgent& agent : fleet_.chat_agents) {
    if (agent.workspace != workspace || agent.room != room) continue;
    occupied += managers_.is_workspace_manager(agent.id.value, id) ? 0 : 1;
  }
  for (const PendingLaunch& launch : fleet_.pending_launches) {
    occupied += launch.profile.workspace == workspace && launch.profile.group == room ? 1 : 0;
  }
  return occupied;
}

// Returns the manager side's reason for keeping the room, or none. Positions are turned into
// stable identities first, since that is what managers_ is asked with. A missing workspace or room
// also gives none, so the caller has to check the range itself.
std::optional<std::string> Rooms::room_manager_blocker(std::size_t workspace, std::size_t room) const {
  if (workspace >= store_.settings().workspaces.size()) return std::nullopt;
  const storage::Workspace& target = store_.settings().workspaces[workspace];
  if (room >= target.group_ids.size()) return std::nullopt;
  return managers_.room_blocker(target.id, target.group_ids[room]);
}

// Builds the list of rooms for one structured agent: rooms and free_desks share their indexes. An
// unknown agent or workspace yields a default choice.
conversation_view::RoomChoice Rooms::room_choice(std::size_t chat_index) const {
  conversation_view::RoomChoice choice;
  if (chat_index >= fleet_.chat_agents.size()) return choice;
  const std::size_t workspace = fleet_.chat_agents[chat_index].workspace;
  if (workspace >= store_.settings().workspaces.size()) return choice;
  const storage::Workspace& target = store_.settings().workspaces[workspace];
  choice.rooms = target.groups;
  for (std::size_t room = 0; room < target.groups.size(); ++room) {
    // A room without a seats entry counts as having none and is never free. With 4 seats, 3
    // occupants leave a desk and 4 do not. An ordinary agent is counted in its own room too, so
    // that room can read as full because of the agent itself.
    const std::uint64_t seats = room < target.seats.size() ? target.seats[room] : 0;
    choice.free_desks.push_back(occupied_desks(workspace, room) < seats);
  }
  choice.workspace_manager = managers_.is_workspace_manager(fleet_.chat_agents[chat_index].id.value, target.id);
  return choice;
}

conversation_view::ManagerRole Rooms::manager_role(std::size_t chat_index) const {
  if (chat_index >= fleet_.chat_agents.size()) return conversation_view::ManagerRole::None;
  const conversation_view::ChatAgent& agent = fleet_.chat_agents[chat_index];
  if (agent.workspace >= store_.settings().workspaces.size()) return conversation_view::ManagerRole::None;
  const storage::Workspace& target = store_.settings().workspaces[agent.workspace];
  // Prefers the identity found at the agent's room position and falls back to the one the agent
  // carries when that position lies beyond the list.
  const base::GroupId room = agent.room < target.group_ids.size() ? target.group_ids[agent.room] : agent.group;
  // The cast carries the numeric value across, so the enumeration returned by managers_ and
  // conversation_view::ManagerRole must keep matching values.
  return static_cast<conversation_view::ManagerRole>(managers_.manager_role(agent.id.value, target.id, room));
}

// Deletes a room in three stages: refuse while something holds it, commit the settings, then
// renumber the live lists. Both checks at the top let a position that does not exist through,
// since the one counts 0 and the other finds no blocker; the range test after them catches it
// before the commit uses the index.
void Rooms::remove_room(std::size_t workspace, std::size_t room) {
  if (occupied_desks(workspace, room) != 0) {
    shell_.state.refuse(shell::Refusable::delete_room,
                        "Move or stop every occupied or reserved agent before deleting this room.");
    return;
  }
  if (auto blocker = room_manager_blocker(workspace, room)) {
    // What keeps the room is on the workspace manager's board.
    shell_.state.refuse(shell::Refusable::delete_room, *blocker);
    // Switches to the manager tasks page and clears its scope and room filter, so that a filter
    // set earlier cannot hide what blocks the deletion.
    shell_.state.current_page = shell::page_manager_tasks;
    shell_.state.task_board_scope.reset();
    shell_.manager_ui.room_filter.reset();
    return;
  }
  if (workspace >= store_.settings().workspaces.size() || room >= store_.settings().workspaces[workspace].group_ids.size()) {
    shell_.state.refuse(shell::Refusable::delete_room, "Room no longer exists");
    return;
  }
  auto removed = store_.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        storage::Workspace& target = next.workspaces[workspace];
        // Saved conversations of the workspace's managers live on in the fallback room; the rest
        // of the room's saved conversations go with it.
        const std::vector<std::uint64_t> managers_here = managers_.workspace_managers(target.id);
        // This has to run before next.remove_room, while the conversations still carry the old
        // position and the room's identity can still be looked up. With a single room there is no
        // fallback, and the outcome is left to remove_room.
        if (target.group_ids.size() > 1) {
          // The position is the one before the removal. Deleting room 0 moves conversations to
          // room 1, which becomes the first room afterwards; deleting room 2 moves them to room 0.
          // Either way they end up in the first room, where shift puts the live agents as well.
          const std::size_t fallback = room == 0 ? 1 : 0;
          for (storage::ConversationProfile& conversation : next.conversations) {
            if (conversation.workspace != workspace || conversation.group != room) continue;
            if (std::find(managers_here.begin(), managers_here.end(), conversation.agent_id.value) ==
                managers_here.end()) {
              continue;
            }
            conversation.group = fallback;
            conversation.group_id = target.group_ids[fallback];
          }
        }
        if (auto done = next.remove_room(workspace, target.group_ids[room]); !done) return base::fail(done.error());
        return true;
      },
      Store::saved_outside_self_test("Could not delete room: "));
  if (!removed) {
    shell_.state.refuse(shell::Refusable::delete_room, removed.error());
    return;
  }
  shell_.state.succeeded(shell::Refusable::delete_room);
  // Closes the gap in live positions. After deleting room 1, the positions 0, 1, 2 and 3 become 0,
  // 0, 1 and 2. Terminals and pending launches in the deleted room were refused at the start, so
  // for them only the step down applies.
  auto shift = [room](std::size_t& position) {
    if (position == room) position = 0;
    else if (position > room) --position;
  };
  for (Agent& agent : fleet_.agents) {
    if (agent.workspace == workspace) shift(agent.room);
  }
  // A structured agent knows its room by identity too: one of the deleted room (a workspace
  // manager, which holds no desk there) now sits in the first room.
  const std::vector<base::GroupId>& rooms_left = store_.settings().workspaces[workspace].group_ids;
  for (conversation_view::ChatAgent& agent : fleet_.chat_agents) {
    if (agent.workspace != workspace) continue;
    shift(agent.room);
    // Position and identity must name the same room. rooms_left is read after the commit, so it is
    // indexed with the shifted position and not the old one.
    if (agent.room < rooms_left.size()) agent.group = rooms_left[agent.room];
  }
  for (PendingLaunch& launch : fleet_.pending_launches) {
    if (launch.profile.workspace != workspace) continue;
    std::size_t position = launch.profile.group;
    shift(position);
    launch.profile.group = position;
  }
  if (shell_.state.selected_workspace == workspace) {
    // The selection is limited to the rooms left: with the last of three rooms selected, one
    // deletion makes it min(2, 1), which is 1.
    const std::size_t last = store_.settings().workspaces[workspace].groups.size() - 1;
    shell_.state.selected_room = std::min(shell_.state.selected_room, last);
  }
}

// Renames a structured agent in the saved conversations and tasks, then in the live list. The
// agent is found by index but must still carry old_name, because the list may have changed since
// the caller took the index; a mismatch is reported as a missing agent.
base::Status Rooms::apply_structured_name(std::size_t index, std::size_t workspace, std::string_view old_name,
                                             std::string_view new_name) {
  if (new_name.empty() || new_name.size() > 100) return base::fail("Agent names must contain 1–100 bytes.");
  if (index >= fleet_.chat_agents.size() || fleet_.chat_agents[index].name != old_name)
    return base::fail("Agent no longer exists");
  // An unchanged name skips the duplicate check. Unlike workspace names, agent names are compared
  // exactly, so "Ada" and "ada" may coexist.
  if (new_name != old_name) {
    const bool taken =
        std::any_of(fleet_.agents.begin(), fleet_.agents.end(),
                    [&](const Agent& other) { return other.workspace == workspace && other.name == new_name; }) ||
        std::any_of(fleet_.pending_launches.begin(), fleet_.pending_launches.end(),
                    [&](const PendingLaunch& launch) {
                      return launch.profile.workspace == workspace && launch.profile.name == new_name;
                    });
    bool twin = false;
    for (std::size_t i = 0; i < fleet_.chat_agents.size(); ++i) {
      const auto& other = fleet_.chat_agents[i];
      if (i != index && other.workspace == workspace && other.name == new_name) twin = true;
    }
    if (taken || twin) return base::fail("Another agent in this workspace already uses that name.");
  }
  const base::AgentId id = fleet_.chat_agents[index].id;
  auto renamed = store_.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        bool changed = false;
        for (storage::ConversationProfile& conversation : next.conversations) {
          // Conversations are matched by the agent's identity, whereas tasks know their assignee
          // only by name and are therefore limited to this workspace; an agent elsewhere may have
          // the same name.
          if (conversation.agent_id != id) continue;
          conversation.name = std::string(new_name);
          changed = true;
        }
        // The workspace's local tasks sent to the agent name it as their assignee.
        for (storage::Task& task : next.tasks) {
          if (task.workspace != workspace || task.assignee != old_name) continue;
          task.assignee = std::string(new_name);
          changed = true;
        }
        return changed;
      },
      Store::saved_when_loaded("Could not save workspace: "));
  if (!renamed) return renamed;
  // The live name changes last. If the commit fails, the agent keeps the old name and still
  // matches its saved tasks.
  fleet_.chat_agents[index].name = std::string(new_name);
  return base::ok();
}

// Entry point for both kinds of agent: structured ones go on to apply_structured_name, terminals
// are handled here. The length is counted in bytes and the name is not trimmed, so callers that
// take typed text trim it first, as finish_rename does.
base::Status Rooms::apply_agent_name(bool structured, std::size_t index, std::size_t workspace,
                                        std::string_view old_view, std::string_view new_name) {
  // The caller may pass the live name itself, which this changes.
  const std::string old_name(old_view);
  if (new_name.empty() || new_name.size() > 100) return base::fail("Agent names must contain 1–100 bytes.");
  if (structured) return apply_structured_name(index, workspace, old_name, new_name);
  if (index >= fleet_.agents.size()) return base::fail("Terminal no longer exists");
  if (new_name != old_name) {
    for (std::size_t i = 0; i < fleet_.agents.size(); ++i) {
      if (i != index && fleet_.agents[i].workspace == workspace && fleet_.agents[i].name == new_name) {
        return base::fail("Another agent in this workspace already uses that name.");
      }
    }
    for (const PendingLaunch& launch : fleet_.pending_launches) {
      if (launch.profile.workspace == workspace && launch.profile.name == new_name) {
        return base::fail("Another agent in this workspace already uses that name.");
      }
    }
  }
  auto renamed = store_.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        // The saved profile is found by the old name, so old_name must be the name before any
        // editing. A terminal without a saved profile is no error; its live name still changes.
        if (storage::LaunchProfile* profile = agent_fleet::find_profile(next, workspace, old_name)) profile->name = new_name;
        return true;
      },
      Store::saved_when_loaded("Could not save workspace: "));
  if (!renamed) return renamed;
  fleet_.agents[index].name = std::string(new_name);
  // A pending room move finds its agent by workspace and name, so it has to follow the rename or
  // it would look for a name that is gone.
  if (shell_.state.pending_room_move && shell_.state.pending_room_move->workspace == workspace && shell_.state.pending_room_move->name == old_name) {
    shell_.state.pending_room_move->name = new_name;
  }
  return base::ok();
}

// Ends an inline rename of a terminal. The typed text sits in the live agent.name during the edit,
// and edit.before holds the name to return to on cancel or failure. Typing "  Builder " over "Ada"
// and committing calls apply_agent_name with "Ada" and "Builder".
void Rooms::finish_rename(const agent_fleet::RenameRequest& request) {
  if (!shell_.state.rename) return;
  shell::RenameEdit edit = std::move(*shell_.state.rename);
  shell_.state.rename.reset();
  // The request belongs to another agent's edit, so the edit taken out above is put back and goes
  // on.
  if (edit.structured != request.structured || edit.index != request.index) {
    shell_.state.rename = std::move(edit);
    return;
  }
  if (edit.structured || edit.index >= fleet_.agents.size()) return;
  Agent& agent = fleet_.agents[edit.index];
  if (!request.commit) {
    agent.name = edit.before;
    return;
  }
  const std::string trimmed(base::text::trim(agent.name));
  if (auto applied = apply_agent_name(false, edit.index, agent.workspace, edit.before, trimmed); !applied) {
    shell_.state.refuse(shell::Refusable::rename_agent, applied.error());
    // The refused text is still in the live name, so it has to be replaced by the old one;
    // otherwise the terminal would show a name its profile does not have.
    fleet_.agents[edit.index].name = edit.before;
  } else {
    shell_.state.succeeded(shell::Refusable::rename_agent);
  }
}

// Deletes a workspace once neither manager duties nor live work hold it. After the commit the
// steps have a fixed order: remove the workspace's agents first, then lower the higher positions.
// The other way round, agents of workspace 2 would become 1 and be removed along with the deleted
// workspace 1.
base::Status Rooms::delete_workspace_at(std::size_t workspace) {
  if (workspace >= store_.settings().workspaces.size()) return base::fail("Workspace does not exist");
  if (managers_.blocks_workspace(store_.settings().workspaces[workspace].id)) {
    return base::fail(
        "Remove manager roles/templates and resolve pending tasks, deliveries, or launches before deleting this "
        "workspace.");
  }
  if (workspace_busy(workspace)) return base::fail("Stop every process in this workspace before deleting it.");
  auto removed = store_.commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        if (auto done = next.remove_workspace(workspace); !done) return base::fail(done.error());
        return true;
      },
      Store::saved_when_loaded("Could not delete workspace: "));
  if (!removed) return removed;
  // Selections keep pointing at the same agents; agents of the deleted workspace go.
  std::vector<Agent> kept;
  std::optional<std::size_t> selected;
  for (std::size_t i = 0; i < fleet_.agents.size(); ++i) {
    if (fleet_.agents[i].workspace == workspace) continue;
    // The size of kept before the push is the index this agent will have. With agents in
    // workspaces 0, 1, 1 and 0, deleting workspace 1 moves a selection of 3 to 1. If the selected
    // terminal itself goes, selected stays empty and the capture is released below.
    if (shell_.state.selected_terminal == i) selected = kept.size();
    kept.push_back(std::move(fleet_.agents[i]));
  }
  fleet_.agents = std::move(kept);
  shell_.state.selected_terminal = selected;
  shell_.state.terminal_view_state = {};
  if (!shell_.state.selected_terminal) shell_.state.terminal_captured = false;
  // The structured agents of the deleted workspace are all stopped: they go, and the selections
  // follow the ones that stay.
  agent_fleet::remove_structured_agents(
      fleet_, [workspace](const conversation_view::ChatAgent& agent) { return agent.workspace == workspace; },
      [this](std::size_t i) { shell_.state.structured_removed(i); });
  for (Agent& agent : fleet_.agents) {
    if (agent.workspace > workspace) --agent.workspace;
  }
  for (conversation_view::ChatAgent& agent : fleet_.chat_agents) {
    if (agent.workspace > workspace) --agent.workspace;
  }
  // No launch of the deleted workspace can be in this list, because workspace_busy refuses the
  // deletion while one is pending; only higher positions need lowering.
  for (PendingLaunch& launch : fleet_.pending_launches) {
    if (launch.profile.workspace > workspace) --launch.profile.workspace;
  }
  if (shell_.state.selected_workspace == workspace) {
    // Stays at the same position, which now holds the next workspace, or steps back if the last
    // one was deleted: with position 2 removed and two left, min(2, 1) gives 1.
    shell_.state.selected_workspace = std::min(workspace, store_.settings().workspaces.size() - 1);
    shell_.state.selected_room = 0;
    shell_.state.selected_chat.reset();
  } else if (shell_.state.selected_workspace > workspace) {
    --shell_.state.selected_workspace;
  }
  // Requests still open were made against the old lists. A rename holds an index into the
  // terminals, which have just been compacted, and a room move holds a workspace position, so
  // keeping them could act on a different agent or workspace.
  shell_.forms.pending.restart.reset();
  shell_.forms.pending.removal.reset();
  shell_.state.pending_room_move.reset();
  shell_.state.rename.reset();
  shell_.state.terminal_adopt.reset();
  // The folder chooser would fill a field of another workspace now.
  shell_.forms.folder_picker.path.reset();
  shell_.forms.terminal.open = false;
  shell_.forms.pending.workspace_deletion.reset();
  return base::ok();
}

}  // namespace workspace_rooms
