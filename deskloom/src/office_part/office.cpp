/*
 * Turns what the campus asked for in a frame into changes of the selection, the page, the forms,
 * the fleet or the settings. The visitor in `action` picks a branch by the action's type; branches
 * that change settings pass a change to the store's commit, then report the result to the shell
 * state under a refusal kind, where a later success answers an earlier refusal. Rooms and
 * occupants arrive as positions or keys taken from the drawn campus, so they are checked against
 * the current lists before use. The new-room form and the arrangement reset report in the same
 * way, and camera requests travel through the toolkit's memory.
 */
#include "office_part/office.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace office_part {

namespace {

// Indexed by the provider number of `AddStructuredAgent`, so the order is a contract with the
// campus: 3 starts Cursor, and swapping two entries would start the wrong agent.
constexpr structured::ProviderKind campus_providers[office::campus_provider_count] = {
    structured::ProviderKind::Codex, structured::ProviderKind::Claude, structured::ProviderKind::Kiro,
    structured::ProviderKind::Cursor, structured::ProviderKind::OpenCode};

// The toolkit-memory key under which the campus of a workspace finds a request to fit its camera.
std::uint32_t campus_view_request_id(std::size_t workspace) {
  // The index is hashed as raw bytes and seeds the label's hash, so workspaces 0 and 1 get
  // different ids. Whoever reads the request must build the id from the same label and a 64-bit
  // index.
  const std::uint64_t index = workspace;
  return ImHashStr("campus-view-request", 0, ImHashData(&index, sizeof index));
}

}  // namespace

bool Office::create_room_from_form() {
  auto created = rooms_.create_room_at(shell_.state.selected_workspace, shell_.forms.room.name);
  if (!created) {
    // Returning here keeps the typed name and the open form, so the user can correct the name and
    // try again.
    shell_.state.refuse(shell::Refusable::create_room, created.error());
    return false;
  }
  shell_.state.succeeded(shell::Refusable::create_room);
  shell_.state.selected_room = *created;
  shell_.forms.room.name.clear();
  shell_.forms.room.open = false;
  return true;
}

void Office::request_campus_fit() {
  // `context_` refers to the owner's pointer, so this sees the frame current at the time of the
  // call. Before the first frame it is null and the request is dropped.
  if (context_) context_->memory().put<bool>(campus_view_request_id(shell_.state.selected_workspace), true);
}

void Office::reset_arrangement() {
  if (shell_.state.selected_workspace < store_.settings().workspaces.size()) {
    // The change goes through commit instead of touching the settings directly, so a failed save
    // leaves the old frames in place and becomes a refusal.
    auto reset = store_.commit(
        [&](storage::Settings& next) -> base::Result<bool> {
          next.workspaces[shell_.state.selected_workspace].room_frames.clear();
          return true;
        },
        settings_store::Store::saved_outside_self_test("Could not reset arrangement: "));
    if (reset) shell_.state.succeeded(shell::Refusable::reset_arrangement);
    else shell_.state.refuse(shell::Refusable::reset_arrangement, reset.error());
  }
  // Stands outside the check above: the camera is refitted even when the save failed or no valid
  // workspace is selected.
  request_campus_fit();
}

void Office::action(const office::CampusAction& action) {
  if (shell_.state.selected_workspace >= store_.settings().workspaces.size()) return;
  // Held as a copy so that one action works on one workspace throughout, even if a call made below
  // changes the selection.
  const std::size_t workspace = shell_.state.selected_workspace;
  bool refused_for_repair = false;

  // Moving, renaming and arranging rooms are refused while the settings file needs repair: a
  // save would replace the file this run could not read.
  auto repair_refused = [&](shell::Refusable kind) {
    if (store_.persistent()) return false;
    shell_.state.refuse(kind, std::string(office::room_changes_unavailable));
    // Remembered outside the visitor, because a return in a branch leaves only the visitor and the
    // last line of this method still runs.
    refused_for_repair = true;
    return true;
  };
  // Applies `change` to the workspace and saves; a declined change or a failed save leaves the
  // settings as they were, a failed save said as a refusal of `kind`. True when the change was
  // saved, which answers that refusal.
  auto change_rooms = [&](shell::Refusable kind, const auto& change) {
    // Commit reports a declined change and a failed save alike, as an error. This flag tells them
    // apart: a declined change says nothing and leaves an earlier refusal of `kind` standing.
    bool declined = false;
    auto changed = store_.commit(
        [&](storage::Settings& next) -> base::Result<bool> {
          declined = !change(next.workspaces[workspace]);
          if (declined) return base::fail(std::string());
          return true;
        },
        settings_store::Store::saved_outside_self_test(""));
    if (changed) shell_.state.succeeded(kind);
    else if (!declined) shell_.state.refuse(kind, changed.error());
    return changed.has_value();
  };

  std::visit(
      [&](const auto& act) {
        using T = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<T, office::PlaceAgent>) {
          // A participant's desk is placed only in its own room; the graph keeps the position.
          std::optional<std::pair<base::AgentId, std::size_t>> participant;
          // The ranges are tested from the top down, so each subtraction stays non-negative: key
          // 100002 is saved conversation 2 and key 66 is structured agent 2. A key below 64
          // matches neither branch, leaves no participant, and so a terminal agent is not placed.
          if (act.key >= office::saved_key_base) {
            const std::size_t index = act.key - office::saved_key_base;
            if (index < store_.settings().conversations.size() && store_.settings().conversations[index].workspace == workspace) {
              participant = std::pair(store_.settings().conversations[index].agent_id,
                                      static_cast<std::size_t>(store_.settings().conversations[index].group));
            }
          } else if (act.key >= office::structured_key_base) {
            const std::size_t index = act.key - office::structured_key_base;
            if (index < fleet_.chat_agents.size() && fleet_.chat_agents[index].workspace == workspace) {
              participant = std::pair(fleet_.chat_agents[index].id, fleet_.chat_agents[index].room);
            }
          }
          const storage::Workspace& target = store_.settings().workspaces[workspace];
          // A drop into another room, a stale key or a room that is gone ends here without a
          // message. The last test also guards the `group_ids` lookup that follows.
          if (!participant || participant->second != act.room || act.room >= target.group_ids.size()) return;
          // Positions are stored as 16-bit whole numbers, so they are clamped before the cast,
          // which drops the fraction: -3.5 becomes 0, 12.7 becomes 12 and 70000 becomes 65535.
          const collaboration_graph::Placement placement{target.group_ids[act.room],
                                                         static_cast<std::uint16_t>(std::clamp(act.x, 0.0f, 65535.0f)),
                                                         static_cast<std::uint16_t>(std::clamp(act.y, 0.0f, 65535.0f))};
          auto placed = store_.commit(
              [&](storage::Settings& next) -> base::Result<bool> {
                if (auto done = next.workspaces[workspace].collaboration.place(participant->first, placement, true);
                    !done) {
                  return base::fail(done.error());
                }
                return true;
              },
              settings_store::Store::saved_outside_self_test(""));
          if (placed) shell_.state.succeeded(shell::Refusable::place_desk);
          else shell_.state.refuse(shell::Refusable::place_desk, fmt::format("Refused(\"{}\")", placed.error()));
        } else if constexpr (std::is_same_v<T, office::OpenWorkspaceManager>) {
          shell_.state.current_page = shell::page_manager_tasks;
          // Scope and room filter are cleared together, so the page opens for the workspace as a
          // whole. `OpenRoomManager` sets the same pair to one room's id.
          shell_.state.task_board_scope.reset();
          shell_.state.task_board = {};
          shell_.manager_ui.room_filter.reset();
          shell_.manager_ui.selected_task.reset();
        } else if constexpr (std::is_same_v<T, office::SwitchAccount>) {
          // Only a structured agent's key is accepted, and all that happens here is that the agent
          // becomes selected. Selecting a chat clears the selected terminal, and the other way
          // round, so that one of them is current at a time.
          if (act.key >= office::structured_key_base && act.key < office::saved_key_base &&
              act.key - office::structured_key_base < fleet_.chat_agents.size()) {
            shell_.state.selected_chat = act.key - office::structured_key_base;
            shell_.state.selected_terminal.reset();
          }
        } else if constexpr (std::is_same_v<T, office::SelectOccupant>) {
          // The three key ranges are tested upwards: 5 selects terminal 5, 70 selects chat 6, and
          // 100003 resumes saved conversation 3 instead of selecting it.
          if (act.key < office::structured_key_base) {
            if (act.key >= fleet_.agents.size()) return;
            shell_.state.selected_terminal = act.key;
            shell_.state.selected_chat.reset();
          } else if (act.key < office::saved_key_base) {
            if (act.key - office::structured_key_base >= fleet_.chat_agents.size()) return;
            shell_.state.selected_chat = act.key - office::structured_key_base;
            shell_.state.selected_terminal.reset();
          } else if (act.key - office::saved_key_base < store_.settings().conversations.size()) {
            const storage::ConversationProfile& saved = store_.settings().conversations[act.key - office::saved_key_base];
            // Both the position and the id of the workspace must match, since a position alone
            // would also fit a different workspace standing at that place.
            if (saved.workspace == workspace && saved.workspace_id == store_.settings().workspaces[workspace].id) {
              // Resuming may change the settings' list of conversations, which would leave a
              // reference into it dangling, so the call gets a copy of its own.
              const storage::ConversationProfile copy = saved;
              starts_.resume_conversation(copy);
            }
          }
        } else if constexpr (std::is_same_v<T, office::AddTerminal>) {
          shell_.state.selected_room = act.room;
          shell_.forms.terminal.open = true;
        } else if constexpr (std::is_same_v<T, office::AddStructuredAgent>) {
          if (act.provider >= office::campus_provider_count) return;
          // Set before the start, because the agent is started at the selected room.
          shell_.state.selected_room = act.room;
          // The start call returns nothing, so success is read from the fleet's growth. With 3
          // chat agents before and 4 after, the new one is taken to be the last, index 3; without
          // growth the old selection stays.
          const std::size_t before = fleet_.chat_agents.size();
          starts_.start_structured(campus_providers[act.provider]);
          if (fleet_.chat_agents.size() > before) {
            shell_.state.selected_chat = fleet_.chat_agents.size() - 1;
            shell_.state.selected_terminal.reset();
          }
        } else if constexpr (std::is_same_v<T, office::SetRoomFrame>) {
          if (repair_refused(shell::Refusable::arrange_rooms)) return;
          change_rooms(shell::Refusable::arrange_rooms, [&](storage::Workspace& target) {
                // The room comes by id but frames are stored by position: an id found third in
                // `group_ids` writes the frame under key 2. An id no longer in the list declines
                // the change, so nothing is saved or said.
                const auto at = std::find(target.group_ids.begin(), target.group_ids.end(), act.room);
                if (at == target.group_ids.end()) return false;
                target.room_frames[static_cast<std::uint64_t>(at - target.group_ids.begin())] = act.frame;
                return true;
              });
        } else if constexpr (std::is_same_v<T, office::RenameRoom>) {
          if (repair_refused(shell::Refusable::rename_room)) return;
          // A view into the action's text, which outlives the visit; the name is copied only when
          // it is stored.
          const std::string_view name = base::text::trim(act.text);
          const storage::Workspace& target = store_.settings().workspaces[workspace];
          // Also covers the range of the room index, which the write below relies on. Length is
          // counted in bytes after trimming, so 50 two-byte letters just fit.
          bool unique = act.room < target.groups.size() && !name.empty() && name.size() <= 100;
          for (std::size_t i = 0; unique && i < target.groups.size(); ++i) {
            // The room itself is skipped, so changing only the case of its own name, such as "lab"
            // to "Lab", is allowed.
            if (i != act.room && base::text::equals_ignore_ascii_case(target.groups[i], name)) unique = false;
          }
          if (!unique) {
            shell_.state.refuse(shell::Refusable::rename_room, "Choose a unique room name (1–100 bytes).");
            return;
          }
          change_rooms(shell::Refusable::rename_room, [&](storage::Workspace& room_owner) {
            room_owner.groups[act.room] = std::string(name);
            return true;
          });
        } else if constexpr (std::is_same_v<T, office::SetDeskCount>) {
          const storage::Workspace& target = store_.settings().workspaces[workspace];
          if (act.room >= target.group_ids.size()) return;
          // Counted before the commit, so that the settings get the number of desks in use beside
          // the number asked for.
          const std::uint64_t in_use = rooms_.room_occupants(workspace, act.room);
          const base::GroupId group = target.group_ids[act.room];
          auto set = store_.commit(
              [&](storage::Settings& next) -> base::Result<bool> {
                if (auto done = next.set_room_seats(workspace, group, act.count, in_use); !done) {
                  return base::fail(done.error());
                }
                return true;
              },
              settings_store::Store::saved_outside_self_test("Could not save desk count: "));
          if (set) {
            shell_.state.succeeded(shell::Refusable::set_desk_count);
          } else {
            shell_.state.refuse(shell::Refusable::set_desk_count, set.error());
          }
        } else if constexpr (std::is_same_v<T, office::OpenRoomManager>) {
          const storage::Workspace& target = store_.settings().workspaces[workspace];
          if (act.room >= target.group_ids.size()) return;
          shell_.state.current_page = shell::page_manager_tasks;
          shell_.state.task_board_scope = target.group_ids[act.room];
          shell_.state.task_board = {};
          shell_.manager_ui.room_filter = shell_.state.task_board_scope;
          shell_.manager_ui.selected_task.reset();
        } else if constexpr (std::is_same_v<T, office::DeleteRoom>) {
          // Nothing is deleted yet; the request is only noted. The workspace is kept with the room
          // because a room index means nothing without it.
          shell_.forms.pending.room_deletion = std::pair(workspace, act.room);
        } else if constexpr (std::is_same_v<T, office::ResetArrangement>) {
          if (repair_refused(shell::Refusable::reset_arrangement)) return;
          change_rooms(shell::Refusable::reset_arrangement, [](storage::Workspace& target) {
            target.room_frames.clear();
            return true;
          });
        }
      },
      action);
  // Reached after early returns in the visitor too, so even an ignored action releases the
  // terminal's capture. A refusal for repair leaves the capture as it was.
  if (!refused_for_repair) shell_.state.terminal_captured = false;
}

}  // namespace office_part
