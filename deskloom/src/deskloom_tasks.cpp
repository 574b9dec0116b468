// The local task board's operations: a plain to-do list per workspace kept in the settings. A
// task is handed to one structured agent as a prompt and then waits, queued, until the user
// marks it done after reviewing the result. Nothing here touches the managers' state.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "deskloom.hpp"

namespace deskloom {

namespace {

// Takes the settings as a parameter so that it serves both the live ones and the draft inside
// record. The pointer leads into the task list, so it must not be kept across a change of that
// list.
storage::Task* find_task(storage::Settings& settings, std::uint64_t id) {
  auto found = std::find_if(settings.tasks.begin(), settings.tasks.end(),
                            [id](const storage::Task& task) { return task.id == id; });
  return found == settings.tasks.end() ? nullptr : &*found;
}

}  // namespace

bool Deskloom::add_task_from_inputs() {
  const std::string_view title = base::text::trim(forms.task.title);
  // The byte limit is measured on the untrimmed field, so blanks around the title count towards
  // it, though they do not make a title.
  if (title.empty() || forms.task.title.size() > storage::max_task_title_bytes ||
      forms.task.description.size() > storage::max_task_description_bytes ||
      settings().tasks.size() >= storage::max_tasks) {
    shell_state.status = "Enter a title up to 200 bytes and instructions up to 16 KiB (500 tasks maximum).";
    return false;
  }
  std::uint64_t largest = 0;
  for (const storage::Task& task : settings().tasks) largest = std::max(largest, task.id);
  storage::Task task;
  // One above the largest id in use: tasks 3 and 7 give 8, an empty board gives 1.
  task.id = largest == std::numeric_limits<std::uint64_t>::max() ? largest : largest + 1;
  task.workspace = shell_state.selected_workspace;
  task.title = std::string(title);
  task.description = forms.task.description;
  record([&](storage::Settings& next) {
    next.tasks.push_back(std::move(task));
    return true;
  });
  // Cleared only now, because title is a view into this field and a refused form keeps its text.
  forms.task.title.clear();
  forms.task.description.clear();
  return true;
}

bool Deskloom::send_task_to_agent(std::uint64_t id) {
  // The index is checked against the list first, as the later tests read the agent at it.
  const bool chosen_active = forms.task.conversation && *forms.task.conversation < fleet.chat_agents.size() &&
                             fleet.chat_agents[*forms.task.conversation].workspace == shell_state.selected_workspace &&
                             !fleet.chat_agents[*forms.task.conversation].stopped;
  if (!chosen_active) {
    shell_state.status = "Select an active conversation in this workspace";
    return false;
  }
  const storage::Task* task = find_task(settings_, id);
  if (!task) {
    save();
    return false;
  }
  conversation_view::ChatAgent& agent = fleet.chat_agents[*forms.task.conversation];
  const std::string title = task->title;
  // Sending comes before the settings change, so a refused prompt leaves the task's state and
  // assignee as they were.
  if (auto sent = agent.send_task(fmt::format("Task: {}\n{}", task->title, task->description)); !sent) {
    shell_state.status = sent.error();
    return false;
  }
  agent.set_activity(title);
  record([&](storage::Settings& next) {
    // Searched again because task points into the live settings, while the change belongs in next.
    if (storage::Task* stored = find_task(next, id)) {
      stored->state = storage::TaskState::Queued;
      stored->assignee = agent.name;
    }
    return true;
  });
  return true;
}

// The earlier state does not matter, so a task that was never sent can be marked done too. An
// unknown id changes no task.
void Deskloom::mark_task_done(std::uint64_t id) {
  record([&](storage::Settings& next) {
    if (storage::Task* task = find_task(next, id)) task->state = storage::TaskState::Done;
    return true;
  });
}

void Deskloom::remove_task(std::uint64_t id) {
  record([&](storage::Settings& next) {
    std::erase_if(next.tasks, [id](const storage::Task& task) { return task.id == id; });
    return true;
  });
}

}  // namespace deskloom
