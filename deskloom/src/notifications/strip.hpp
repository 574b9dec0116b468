#pragma once
// The notification strip's owner: what waits for the user in the current workspace is gathered
// afresh each frame, drawn, and the answers clicked on it are carried out after the panel was
// drawn, each checked again against the live agents, requests and tasks.

#include <cstddef>
#include <functional>
#include <vector>

#include "agent_fleet/fleet.hpp"
#include "gui/context.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_view/manager_view.hpp"
#include "notification_strip/notification_strip.hpp"
#include "notification_strip/strip_view.hpp"
#include "settings_store/store.hpp"
#include "shell/shell_state.hpp"

namespace notifications {

class Strip {
 public:
  // The settings it reads, the shell's state it draws from and changes (selection, status line,
  // notices, the strip's own layout), the agents it answers and the managers' tasks it follows;
  // an opened task is shown on the managers' board. `remote_shown` says whether a workspace of
  // another device fills the window: the local cards are then hidden and none is answered.
  Strip(const settings_store::Store& store, shell::ShellState& shell, deskloom::Fleet& fleet,
        manager_runtime::Managers& managers, manager_view::ManagerUi& manager_ui, std::function<bool()> remote_shown)
      : store_(store),
        shell_(shell),
        fleet_(fleet),
        managers_(managers),
        manager_ui_(manager_ui),
        remote_shown_(std::move(remote_shown)) {}

  // The strip for one frame, as the panel at `area` (the window's bottom band or a page's area):
  // collects the cards, draws them and carries out what was clicked.
  void draw_in(const gui::Rect& area);
  // The cards of the current workspace before the cut, remembering task notices on the way.
  std::vector<notification_strip::NotificationCard> collect_cards();
  notification_strip::Counts counts(std::size_t need_input) const;
  // Re-validates and carries out one action; a refusal or failure replaces the status line.
  void run_action(const notification_strip::StripAction& action);

 private:
  const settings_store::Store& store_;
  shell::ShellState& shell_;
  deskloom::Fleet& fleet_;
  manager_runtime::Managers& managers_;
  manager_view::ManagerUi& manager_ui_;
  std::function<bool()> remote_shown_;

  bool remote_view_open() const { return remote_shown_ && remote_shown_(); }
};

}  // namespace notifications
