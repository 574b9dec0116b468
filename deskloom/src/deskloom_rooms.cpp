// Rooms, desks, agent names and workspace deletion: each checks the live agents and the manager
// state first, changes the settings whole or not at all, saves, and then brings the live agents
// and the view state in line with the new positions.

#include <algorithm>

#include "base/text.hpp"
#include "deskloom.hpp"

namespace deskloom {

// The new room's index leaves the edit through room and is returned only once commit has accepted
// the change, so no caller gets the position of a room that was not kept.
base::Result<std::size_t> Deskloom::create_room_at(std::size_t workspace, std::string_view name) {
  std::size_t room = 0;
  auto committed = commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        auto added = next.add_room(workspace, name);
        if (!added) return base::fail(added.error());
        room = *added;
        return true;
      },
      saved_outside_self_test("Could not create room: "));
  if (!committed) return base::fail(committed.error());
  return room;
}

// Counts desks that are taken, not processes that run: an exited terminal or a stopped
// conversation still holds its desk, and a launch in progress reserves one. Two terminals, an
// ordinary conversation, a workspace manager and a pending launch give 2 + 1 + 0 + 1 = 4. An
// unknown workspace or room gives 0, so a caller that must tell an empty room from a missing one
// has to check the indexes itself.
std::size_t Deskloom::occupied_desks(std::size_t workspace, std::size_t room) const {
  if (workspace >= settings().workspaces.size() || room >= settings().workspaces[workspace].groups.size()) return 0;
  // A structured agent holding the workspace-wide manager role sits in no room's desk.
  const base::WorkspaceId id = settings().workspaces[workspace].id;
  std::size_t occupied = 0;
  for (const Agent& agent : fleet.agents) occupied += agent.workspace == workspace && agent.room == room ? 1 : 0;
  for (const conversation_view::ChatAgent& agent : fleet.chat_agents) {
    if (agent.workspace != workspace || agent.room != room) continue;
    occupied += managers.is_workspace_manager(agent.id.value, id) ? 0 : 1;
  }
  for (const PendingLaunch& launch : fleet.pending_launches) {
    occupied += launch.profile.workspace == workspace && launch.profile.group == room ? 1 : 0;
  }
  return occupied;
}

// A stale workspace or room index also gives nullopt, so the absence of a blocker does not prove
// that the room exists.
std::optional<std::string> Deskloom::room_manager_blocker(std::size_t workspace, std::size_t room) const {
  if (workspace >= settings().workspaces.size()) return std::nullopt;
  const storage::Workspace& target = settings().workspaces[workspace];
  if (room >= target.group_ids.size()) return std::nullopt;
  return managers.room_blocker(target.id, target.group_ids[room]);
}

// rooms and free_desks run in parallel, so each room adds exactly one entry, full or not. The
// early returns hand back a default choice.
conversation_view::RoomChoice Deskloom::room_choice(std::size_t chat_index) const {
  conversation_view::RoomChoice choice;
  if (chat_index >= fleet.chat_agents.size()) return choice;
  const std::size_t workspace = fleet.chat_agents[chat_index].workspace;
  if (workspace >= settings().workspaces.size()) return choice;
  const storage::Workspace& target = settings().workspaces[workspace];
  choice.rooms = target.groups;
  for (std::size_t room = 0; room < target.groups.size(); ++room) {
    // A room without a seats entry counts as having none and shows as full. With 3 seats, 2
    // occupied desks give true and 3 give false.
    const std::uint64_t seats = room < target.seats.size() ? target.seats[room] : 0;
    choice.free_desks.push_back(occupied_desks(workspace, room) < seats);
  }
  choice.workspace_manager = managers.is_workspace_manager(fleet.chat_agents[chat_index].id.value, target.id);
  return choice;
}

conversation_view::ManagerRole Deskloom::manager_role(std::size_t chat_index) const {
  if (chat_index >= fleet.chat_agents.size()) return conversation_view::ManagerRole::None;
  const conversation_view::ChatAgent& agent = fleet.chat_agents[chat_index];
  if (agent.workspace >= settings().workspaces.size()) return conversation_view::ManagerRole::None;
  const storage::Workspace& target = settings().workspaces[agent.workspace];
  const base::GroupId room = agent.room < target.group_ids.size() ? target.group_ids[agent.room] : agent.group;
  // The cast goes by number alone, so ManagerRole must keep the numbering of the value that
  // managers returns; reordering one side would show a wrong role without a compile error.
  return static_cast<conversation_view::ManagerRole>(managers.manager_role(agent.id.value, target.id, room));
}

// Refusals are reported through shell_state.status alone. The settings change first and the live
// positions only after that succeeded, as shifting agents after a failed commit would put them in
// the wrong rooms.
void Deskloom::remove_room(std::size_t workspace, std::size_t room) {
  // A workspace manager's conversation is not counted, so a room can pass this test with one still
  // placed in it; the shift below then moves it.
  if (occupied_desks(workspace, room) != 0) {
    shell_state.status = "Move or stop every occupied or reserved agent before deleting this room.";
    return;
  }
  if (auto blocker = room_manager_blocker(workspace, room)) {
    // What keeps the room is on the workspace manager's board.
    shell_state.status = *blocker;
    shell_state.current_page = page_manager_tasks;
    shell_state.task_board_scope.reset();
    manager_ui.room_filter.reset();
    return;
  }
  // The two checks above let a missing room through, one with 0 desks and the other with no
  // blocker. Without this test the edit would index past the end of workspaces or group_ids.
  if (workspace >= settings().workspaces.size() || room >= settings().workspaces[workspace].group_ids.size()) {
    shell_state.status = "Room no longer exists";
    return;
  }
  auto removed = commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        storage::Workspace& target = next.workspaces[workspace];
        // Saved conversations of the workspace's managers live on in the fallback room; the rest
        // of the room's saved conversations go with it.
        const std::vector<std::uint64_t> managers_here = managers.workspace_managers(target.id);
        if (target.group_ids.size() > 1) {
          // A position in the numbering before the deletion: deleting room 0 sends the
          // conversations to room 1, deleting another room sends them to room 0. With a single
          // room there is no such place, and nothing is moved.
          const std::size_t fallback = room == 0 ? 1 : 0;
          // Has to run before next.remove_room, while the room's conversations are still there and
          // the fallback's id can be read at its old position.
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
      saved_outside_self_test("Could not delete room: "));
  if (!removed) {
    shell_state.status = removed.error();
    return;
  }
  // Brings a position into the numbering after the deletion. Deleting room 2 of four turns 3 into
  // 2, leaves 1 alone and sends 2 to 0. Deleting room 0 turns 1 into 0 and keeps 0 at 0, so an
  // agent of the deleted room joins the former room 1, the same fallback its saved conversation
  // got.
  auto shift = [room](std::size_t& position) {
    if (position == room) position = 0;
    else if (position > room) --position;
  };
  for (Agent& agent : fleet.agents) {
    if (agent.workspace == workspace) shift(agent.room);
  }
  for (conversation_view::ChatAgent& agent : fleet.chat_agents) {
    if (agent.workspace == workspace) shift(agent.room);
  }
  for (PendingLaunch& launch : fleet.pending_launches) {
    if (launch.profile.workspace != workspace) continue;
    std::size_t position = launch.profile.group;
    shift(position);
    launch.profile.group = position;
  }
  if (shell_state.selected_workspace == workspace) {
    const std::size_t last = settings().workspaces[workspace].groups.size() - 1;
    shell_state.selected_room = std::min(shell_state.selected_room, last);
  }
}

// The generation must match as well as the id, so a request made for an earlier incarnation of the
// agent is refused. An agent whose workspace index is out of range gets the same refusal as one
// not found.
workspace_commands::ExternalResult Deskloom::present_agent(const workspace_commands::AgentPresentation& action) {
  // The move tool names the agent, not its workspace: the agent's own workspace is where it is
  // moved, through the one executor every other caller uses.
  for (const conversation_view::ChatAgent& agent : fleet.chat_agents) {
    if (agent.id.value != action.agent || agent.generation != action.generation) continue;
    if (agent.workspace >= settings().workspaces.size()) break;
    return execute_remote_effect(settings().workspaces[agent.workspace].id, action);
  }
  return workspace_commands::EffectFailure::refused("Agent incarnation changed");
}

// Writes the saved conversations first and the live name only after the commit succeeded, so a
// refusal leaves both as they were. old_name guards the index: if an agent of another name now
// sits there, the call fails.
base::Status Deskloom::apply_structured_name(std::size_t index, std::size_t workspace, std::string_view old_name,
                                             std::string_view new_name) {
  if (new_name.empty() || new_name.size() > 100) return base::fail("Agent names must contain 1–100 bytes.");
  if (index >= fleet.chat_agents.size() || fleet.chat_agents[index].name != old_name)
    return base::fail("Agent no longer exists");
  if (new_name != old_name) {
    const bool taken =
        std::any_of(fleet.agents.begin(), fleet.agents.end(),
                    [&](const Agent& other) { return other.workspace == workspace && other.name == new_name; }) ||
        std::any_of(fleet.pending_launches.begin(), fleet.pending_launches.end(),
                    [&](const PendingLaunch& launch) {
                      return launch.profile.workspace == workspace && launch.profile.name == new_name;
                    });
    bool twin = false;
    for (std::size_t i = 0; i < fleet.chat_agents.size(); ++i) {
      const auto& other = fleet.chat_agents[i];
      if (i != index && other.workspace == workspace && other.name == new_name) twin = true;
    }
    if (taken || twin) return base::fail("Another agent in this workspace already uses that name.");
  }
  const base::AgentId id = fleet.chat_agents[index].id;
  auto renamed = commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        bool changed = false;
        for (storage::ConversationProfile& conversation : next.conversations) {
          if (conversation.agent_id != id) continue;
          conversation.name = std::string(new_name);
          changed = true;
        }
        return changed;
      },
      saved_when_loaded("Could not save workspace: "));
  if (!renamed) return renamed;
  fleet.chat_agents[index].name = std::string(new_name);
  return base::ok();
}

// A conversation's saved name is found by agent id, a terminal's by workspace and old name. That
// is why the terminal path needs the name from before the change even when the live one already
// differs.
base::Status Deskloom::apply_agent_name(bool structured, std::size_t index, std::size_t workspace,
                                        std::string_view old_view, std::string_view new_name) {
  // The caller may pass the live name itself, which this changes.
  const std::string old_name(old_view);
  if (new_name.empty() || new_name.size() > 100) return base::fail("Agent names must contain 1–100 bytes.");
  if (structured) return apply_structured_name(index, workspace, old_name, new_name);
  if (index >= fleet.agents.size()) return base::fail("Terminal no longer exists");
  if (new_name != old_name) {
    for (std::size_t i = 0; i < fleet.agents.size(); ++i) {
      if (i != index && fleet.agents[i].workspace == workspace && fleet.agents[i].name == new_name) {
        return base::fail("Another agent in this workspace already uses that name.");
      }
    }
    for (const PendingLaunch& launch : fleet.pending_launches) {
      if (launch.profile.workspace == workspace && launch.profile.name == new_name) {
        return base::fail("Another agent in this workspace already uses that name.");
      }
    }
  }
  auto renamed = commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        // A terminal that was never saved has no profile; that is no error, and only its live name
        // changes.
        if (storage::LaunchProfile* profile = find_profile(next, workspace, old_name)) profile->name = new_name;
        return true;
      },
      saved_when_loaded("Could not save workspace: "));
  if (!renamed) return renamed;
  fleet.agents[index].name = std::string(new_name);
  // The waiting move names its profile by workspace and name, so it has to follow the rename.
  if (shell_state.pending_profile_move && shell_state.pending_profile_move->workspace == workspace && shell_state.pending_profile_move->name == old_name) {
    shell_state.pending_profile_move->name = new_name;
  }
  return base::ok();
}

// While a rename is open, the agent's own name holds the text being edited and edit.before the
// name to go back to. Cancelling restores it, and so does a name that apply_agent_name refuses,
// such as one of blanks only.
void Deskloom::finish_rename(const RenameRequest& request) {
  if (!shell_state.rename) return;
  RenameEdit edit = std::move(*shell_state.rename);
  shell_state.rename.reset();
  // A request for some other agent must not end this edit, so the state taken out above is put
  // back.
  if (edit.structured != request.structured || edit.index != request.index) {
    shell_state.rename = std::move(edit);
    return;
  }
  if (edit.structured || edit.index >= fleet.agents.size()) return;
  Agent& agent = fleet.agents[edit.index];
  if (!request.commit) {
    agent.name = edit.before;
    return;
  }
  const std::string trimmed(base::text::trim(agent.name));
  // The old name comes from edit.before because the saved profile is still filed under it, while
  // agent.name already carries the new text.
  if (auto applied = apply_agent_name(false, edit.index, agent.workspace, edit.before, trimmed); !applied) {
    shell_state.status = applied.error();
    fleet.agents[edit.index].name = edit.before;
  }
}

// Exited terminals do not block the deletion and go with the workspace; running ones and launches
// in progress do block it. Terminals, launches and selections are touched only after the commit.
base::Status Deskloom::delete_workspace_at(std::size_t workspace) {
  if (workspace >= settings().workspaces.size()) return base::fail("Workspace does not exist");
  if (managers.blocks_workspace(settings().workspaces[workspace].id)) {
    return base::fail(
        "Remove manager roles/templates and resolve pending tasks, deliveries, or launches before deleting this "
        "workspace.");
  }
  const bool busy_here =
      std::any_of(fleet.agents.begin(), fleet.agents.end(), [&](const Agent& a) { return a.workspace == workspace && a.running(); }) ||
      std::any_of(fleet.pending_launches.begin(), fleet.pending_launches.end(),
                  [&](const PendingLaunch& p) { return p.profile.workspace == workspace; });
  if (busy_here) return base::fail("Stop every process in this workspace before deleting it.");
  auto removed = commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        if (auto done = next.remove_workspace(workspace); !done) return base::fail(done.error());
        return true;
      },
      saved_when_loaded("Could not delete workspace: "));
  if (!removed) return removed;
  // Selections keep pointing at the same agents; agents of the deleted workspace go.
  if (shell_state.selected_terminal && fleet.agents[*shell_state.selected_terminal].workspace == workspace) shell_state.selected_terminal.reset();
  std::vector<Agent> kept;
  std::optional<std::size_t> selected;
  for (std::size_t i = 0; i < fleet.agents.size(); ++i) {
    if (fleet.agents[i].workspace == workspace) continue;
    // Translates the selection to the terminal's place in the shorter list. With terminals in
    // workspaces 0, 1, 0 and the third selected, deleting workspace 1 leaves kept.size() at 1 when
    // i is 2, so the selection moves from 2 to 1.
    if (shell_state.selected_terminal == i) selected = kept.size();
    kept.push_back(std::move(fleet.agents[i]));
  }
  fleet.agents = std::move(kept);
  shell_state.selected_terminal = selected;
  shell_state.terminal_view_state = {};
  if (!shell_state.selected_terminal) shell_state.terminal_captured = false;
  for (Agent& agent : fleet.agents) {
    if (agent.workspace > workspace) --agent.workspace;
  }
  // None of these belongs to the deleted workspace, as busy_here refused that case, so lowering
  // the higher indexes is enough.
  for (PendingLaunch& launch : fleet.pending_launches) {
    if (launch.profile.workspace > workspace) --launch.profile.workspace;
  }
  if (shell_state.selected_workspace == workspace) {
    // The settings have already lost the workspace here, so the same index now means its former
    // successor. Deleting the last of three, index 2, gives min(2, 2 - 1) = 1.
    shell_state.selected_workspace = std::min(workspace, settings().workspaces.size() - 1);
    shell_state.selected_room = 0;
    shell_state.selected_chat.reset();
  } else if (shell_state.selected_workspace > workspace) {
    --shell_state.selected_workspace;
  }
  // An open rename holds a terminal index and a pending profile move a workspace index, which the
  // shifts above can make stale. Open requests are dropped rather than renumbered.
  forms.pending.restart.reset();
  forms.pending.removal.reset();
  shell_state.pending_profile_move.reset();
  shell_state.rename.reset();
  shell_state.terminal_adopt.reset();
  forms.terminal.open = false;
  forms.pending.workspace_deletion.reset();
  return base::ok();
}

void Deskloom::move_structured_agent(std::size_t index, std::size_t room) {
  if (index >= fleet.chat_agents.size()) return;
  const conversation_view::ChatAgent& agent = fleet.chat_agents[index];
  if (agent.workspace >= settings().workspaces.size()) return;
  const std::vector<base::GroupId>& ids = settings().workspaces[agent.workspace].group_ids;
  if (room >= ids.size()) {
    shell_state.status = "Room no longer exists";
    return;
  }
  // The name stays; the room is checked for a free desk again, and the saved conversation follows.
  const workspace_commands::AgentPresentation move{agent.id.value, agent.generation, agent.name,
                                                   agent.name,     agent.group.value, ids[room].value};
  const workspace_commands::ExternalResult moved = present_agent(move);
  if (const auto* failure = std::get_if<workspace_commands::EffectFailure>(&moved)) shell_state.status = failure->sentence;
}

}  // namespace deskloom
