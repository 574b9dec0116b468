#pragma once
// Where the shell, the office and the local task board drew their parts in the last frame: what a
// click at a point hits, for tests and for anything placed over them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gui/context.hpp"

namespace office {

// Where the office drew its parts in the last frame.
struct RoomLayout {
  gui::Rect card, fewer_desks, more_desks, add_agent, delete_room;
};
struct OccupantLayout {
  std::uint64_t key = 0;
  gui::Rect rect;
};
struct OfficeLayout {
  // Empty while the new-room form is hidden.
  gui::Rect new_room_field;
  std::vector<RoomLayout> rooms;
  std::vector<OccupantLayout> occupants;
};

struct TaskButtonLayout {
  std::string label;
  gui::Rect rect;
};
struct TaskCardLayout {
  std::uint64_t task = 0;
  // 0 to do, 1 queued, 2 done.
  int column = 0;
  gui::Rect card;
  std::vector<TaskButtonLayout> buttons;
  std::string assignee_line;  // empty without an assignee
  // Why its "Send to agent" was refused, drawn under its buttons; empty when it was not.
  std::string refusal;
  gui::Rect refusal_rect;
};
struct TaskBoardLayout {
  std::vector<gui::Rect> columns;
  std::vector<TaskCardLayout> cards;
  std::string conversation_preview;
};

// The shell around the pages: the workspace menu's button and its items while it is open, and
// the view that filled the main area.
struct ShellLayout {
  gui::Rect workspace_menu_button;
  // Empty while the menu is closed.
  std::vector<TaskButtonLayout> menu_items;
  // "settings", "office", "tasks", "diagnostics", "manager tasks", "plans" or "plugins".
  std::string main_view;
  // The Diagnostics page's agent rows as last drawn, in order; empty on other pages.
  std::vector<TaskButtonLayout> process_rows;
  // The launch dialog as last drawn: the window, its arguments section's header, the Launch
  // button and the height of the body's content, which scrolls above the buttons.
  gui::Rect launch_window, launch_arguments, launch_button;
  float launch_body = 0;
  // The main area between the sidebar and an open inspector, as last drawn.
  gui::Rect main_area;

  // The sidebar's and the dialogs' controls drawn in the last frame, by their label: the "What's
  // new" row, a kept conversation's start toggle ("start: {name}"), a saved terminal's row, its start
  // toggle and its forget button ("saved terminal: {name}", "saved start: {name}", "forget: {name}"),
  // "Install / find CLIs".
  std::vector<TaskButtonLayout> controls;

  const gui::Rect* control(std::string_view label) const {
    for (const TaskButtonLayout& drawn : controls) {
      if (drawn.label == label) return &drawn.rect;
    }
    return nullptr;
  }
};

}  // namespace office
