/*
 * Keeps the shell's stored list places and its status line in step with events. Places are plain
 * indexes, so each removal must be reported exactly once or they name a neighbour. A refusal is
 * held as shown text and as a record, which a later success compares.
 */
#include "shell/shell_state.hpp"

namespace shell {

namespace {

// A place in a list from which the entry at `removed` was taken: gone when it named that entry,
// one down when it came after it.
bool follow_removal(std::size_t& place, std::size_t removed) {
  if (place == removed) return false;
  if (place > removed) --place;
  return true;
}

}  // namespace

void ShellState::refuse(Refusable action, std::string sentence) {
  // Copied before the next line moves the sentence away.
  status = sentence;
  status_refusal = StatusRefusal{action, std::move(sentence)};
}

void ShellState::succeeded(Refusable action) {
  if (!status_refusal || status_refusal->action != action) return;
  if (status == status_refusal->sentence) status.clear();
  status_refusal.reset();
}

void ShellState::keep_selection_in(const std::vector<storage::Workspace>& workspaces) {
  // An empty list also gives 0 and 0, which then name no entry.
  if (selected_workspace >= workspaces.size()) {
    selected_workspace = 0;
    selected_room = 0;
  } else if (selected_room >= workspaces[selected_workspace].groups.size()) {
    selected_room = 0;
  }
}

void ShellState::terminal_removed(std::size_t index) {
  // Read before the shift below: with 3 selected and 2 removed, the selection becomes 2 and would
  // wrongly match `index`.
  const bool was_selected = selected_terminal == index;
  const bool none_selected = !selected_terminal.has_value();
  if (selected_terminal && !follow_removal(*selected_terminal, index)) selected_terminal.reset();
  if (terminal_view_state.owner && !follow_removal(*terminal_view_state.owner, index)) terminal_view_state = {};
  if (rename && !rename->structured && !follow_removal(rename->index, index)) rename.reset();
  if (terminal_adopt && !follow_removal(terminal_adopt->agent, index)) terminal_adopt.reset();
  if (was_selected || none_selected) terminal_captured = false;
}

void ShellState::structured_removed(std::size_t index) {
  if (selected_chat && !follow_removal(*selected_chat, index)) selected_chat.reset();
  if (rename && rename->structured && rename->index >= index) rename.reset();
}

}  // namespace shell
