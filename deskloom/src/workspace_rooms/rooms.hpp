#pragma once
// Rooms, desks, agent names and workspaces: each change checks the live agents and the manager
// state first, changes the settings whole or not at all, saves, and then brings the live agents
// and the view state in line with the new positions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_fleet/desks.hpp"
#include "agent_fleet/fleet.hpp"
#include "conversation_view/account_picker.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_view/manager_view.hpp"
#include "settings_store/store.hpp"
#include "shell/forms.hpp"
#include "shell/shell_state.hpp"

namespace workspace_rooms {

class Rooms final : public agent_fleet::Desks {
 public:
  // What the rooms' work reads and changes beside the fleet: the workspace dialogs' inputs and
  // confirmations, the selection and status line, and the managers' board filter.
  struct Shell {
    shell::Forms& forms;
    shell::ShellState& state;
    manager_view::ManagerUi& manager_ui;
  };
  Rooms(settings_store::Store& store, agent_fleet::Fleet& fleet, const manager_runtime::Managers& managers,
        Shell shell)
      : store_(store), fleet_(fleet), managers_(managers), shell_(shell) {}

  // --- rooms and desks ---
  base::Result<std::size_t> create_room_at(std::size_t workspace, std::string_view name);
  std::size_t occupied_desks(std::size_t workspace, std::size_t room) const override;
  base::Status ensure_launch_slots(std::size_t workspace, std::size_t room, std::uint64_t extra) override;
  std::optional<std::string> room_manager_blocker(std::size_t workspace, std::size_t room) const;
  // The rooms of a structured agent's workspace with their free desks, and whether the agent is
  // the workspace's manager; empty for an agent outside the settings' workspaces.
  conversation_view::RoomChoice room_choice(std::size_t chat_index) const;
  // The manager role the structured agent holds in its own workspace or room.
  conversation_view::ManagerRole manager_role(std::size_t chat_index) const;
  void remove_room(std::size_t workspace, std::size_t room);
  // Agents placed in the room or starting there, except holders of a workspace-wide manager role.
  std::size_t room_occupants(std::size_t workspace, std::size_t room) const;
  // Saved launch profiles and conversations that name the room.
  std::size_t room_references(std::size_t workspace, std::size_t room) const;

  // --- agent names ---
  base::Status apply_agent_name(bool structured, std::size_t index, std::size_t workspace, std::string_view old_name,
                                std::string_view new_name);
  // The rename of the structured agent at `index` and of its saved conversation; a failed save
  // begins "Could not save".
  base::Status apply_structured_name(std::size_t index, std::size_t workspace, std::string_view old_name,
                                     std::string_view new_name);
  void finish_rename(const agent_fleet::RenameRequest& request);

  // --- workspaces ---
  // "Create" of "Create workspace": checks the inputs, adds the workspace with its three rooms,
  // saves and selects it. A refusal or failed save sets the status line, changes nothing and
  // returns false.
  bool create_workspace_from_inputs();
  // "Save" of "Workspace settings" for the selected workspace; on refusal or a failed save the
  // settings stay exactly as they were and the status line says why.
  bool save_workspace_settings();
  base::Status delete_workspace_at(std::size_t workspace);
  // A terminal, structured agent or launch of the workspace is at work.
  bool workspace_busy(std::size_t workspace) const;

 private:
  settings_store::Store& store_;
  agent_fleet::Fleet& fleet_;
  const manager_runtime::Managers& managers_;
  Shell shell_;
};

}  // namespace workspace_rooms
