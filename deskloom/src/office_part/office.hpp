#pragma once
// The office's side of the campus: the new-room form, what each campus action does to the live
// state and the settings, and the workspace menu's arrangement reset. Every change to rooms goes
// through `commit`: a declined change or a failed save leaves the settings as they were.

#include <functional>

#include "agent_fleet/fleet.hpp"
#include "gui/context.hpp"
#include "manager_view/manager_view.hpp"
#include "office/campus_action.hpp"
#include "settings_store/store.hpp"
#include "shell/forms.hpp"
#include "shell/shell_state.hpp"
#include "structured/structured.hpp"
#include "workspace_rooms/rooms.hpp"

namespace office_part {

class Office {
 public:
  // What the office reads and changes beside the settings and the rooms: the new-room form and
  // the launch form it opens, the selection, page and status line, and the managers' board filter.
  struct Shell {
    shell::Forms& forms;
    shell::ShellState& state;
    manager_view::ManagerUi& manager_ui;
  };
  // The shell's entries a campus press hands on: a saved conversation resumed, a structured agent
  // started at the selected room.
  struct Starts {
    std::function<void(const storage::ConversationProfile&)> resume_conversation;
    std::function<void(structured::ProviderKind)> start_structured;
  };
  // `context` is the frame being drawn, none before the first frame.
  Office(settings_store::Store& store, const deskloom::Fleet& fleet, workspace_rooms::Rooms& rooms, Shell shell,
         gui::Context* const& context, Starts starts)
      : store_(store), fleet_(fleet), rooms_(rooms), shell_(shell), context_(context), starts_(std::move(starts)) {}

  // "Create room" of the new-room form: on success the room becomes current and the form closes;
  // a refusal goes to the status line and the form stays.
  bool create_room_from_form();
  // Carries out what the campus asked for in this frame.
  void action(const office::CampusAction& action);
  // "Reset arrangement": forgets the workspace's room frames and refits the campus.
  void reset_arrangement();
  // Asks the campus of the current workspace to fit its camera to all rooms.
  void request_campus_fit();

 private:
  settings_store::Store& store_;
  const deskloom::Fleet& fleet_;
  workspace_rooms::Rooms& rooms_;
  Shell shell_;
  gui::Context* const& context_;
  Starts starts_;
};

}  // namespace office_part
