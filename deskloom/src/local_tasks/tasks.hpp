#pragma once
// The local task board's operations: a plain to-do list per workspace kept in the settings. A
// task is handed to one structured agent as a prompt and then waits, queued, until the user
// marks it done after reviewing the result. Nothing here touches the managers' state.

#include <cstdint>
#include <string>
#include <vector>

#include "conversation_view/chat_agent.hpp"
#include "settings_store/store.hpp"
#include "shell/forms.hpp"
#include "shell/shell_state.hpp"

namespace local_tasks {

class Tasks {
 public:
  // The board's form, the selection and status line, and the structured agents tasks go to.
  Tasks(settings_store::Store& store, shell::TaskForm& form, shell::ShellState& shell,
        std::vector<conversation_view::ChatAgent>& agents)
      : store_(store), form_(form), shell_(shell), agents_(agents) {}

  // "Add task" from the board's inputs; false (status line set, nothing changed) when refused.
  bool add_task_from_inputs();
  // "Send to agent": hands the task to the chosen conversation and queues it.
  bool send_task_to_agent(std::uint64_t task);
  void mark_task_done(std::uint64_t task);
  // Each frame: a refusal of "Send to agent" says nothing about another workspace, so it goes,
  // from its card and from the status line, once another one is shown.
  void step_workspace();
  void remove_task(std::uint64_t task);

 private:
  settings_store::Store& store_;
  shell::TaskForm& form_;
  shell::ShellState& shell_;
  std::vector<conversation_view::ChatAgent>& agents_;
};

}  // namespace local_tasks
