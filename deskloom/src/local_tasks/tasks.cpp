/*
 * Changes the task list kept in the settings and keeps the form and the status line in step with
 * it. Reads go through store_.settings(), while each change to a task is made inside a
 * store_.record callback on the settings it is handed. Sending joins the two: the task is read,
 * offered to the chosen agent, and marked as queued only after the agent has taken it.
 */
#include "local_tasks/tasks.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace local_tasks {

namespace {

// Settings is deduced const or not, so one body gives a read-only task from store_.settings() and
// a writable one inside a record callback. The pointer aims into the tasks vector: don't keep it
// across an add or a removal.
template <class Settings>
auto* find_task(Settings& settings, std::uint64_t id) {
  auto found = std::find_if(settings.tasks.begin(), settings.tasks.end(),
                            [id](const storage::Task& task) { return task.id == id; });
  return found == settings.tasks.end() ? nullptr : &*found;
}

}  // namespace

bool Tasks::add_task_from_inputs() {
  // Only the emptiness test and the stored title use the trimmed text; the size bound counts the
  // title as typed, outer spaces included.
  const std::string_view title = base::text::trim(form_.title);
  if (title.empty() || form_.title.size() > storage::max_task_title_bytes ||
      form_.description.size() > storage::max_task_description_bytes ||
      store_.settings().tasks.size() >= storage::max_tasks) {
    shell_.refuse(shell::Refusable::add_task,
                  "Enter a title up to 200 bytes and instructions up to 16 KiB (500 tasks maximum).");
    return false;
  }
  // The new id is one past the largest in the whole list, whatever the workspace: 3 and 7 give 8,
  // an empty list gives 1.
  std::uint64_t largest = 0;
  for (const storage::Task& task : store_.settings().tasks) largest = std::max(largest, task.id);
  storage::Task task;
  task.id = largest == std::numeric_limits<std::uint64_t>::max() ? largest : largest + 1;
  task.workspace = shell_.selected_workspace;
  // The title is a view into form_.title, so it must be copied before the form is cleared below.
  task.title = std::string(title);
  task.description = form_.description;
  store_.record([&](storage::Settings& next) {
    next.tasks.push_back(std::move(task));
    return true;
  });
  form_.title.clear();
  form_.description.clear();
  shell_.succeeded(shell::Refusable::add_task);
  return true;
}

bool Tasks::send_task_to_agent(std::uint64_t id) {
  // The form holds an index into agents_, so the bounds test has to come before the two lookups
  // that use it.
  const bool chosen_active = form_.conversation && *form_.conversation < agents_.size() &&
                             agents_[*form_.conversation].workspace == shell_.selected_workspace &&
                             !agents_[*form_.conversation].stopped;
  const auto refuse = [&](std::string sentence) {
    form_.send_refusal = shell::TaskForm::SendRefusal{id, shell_.selected_workspace, sentence};
    shell_.refuse(shell::Refusable::send_task, std::move(sentence));
  };
  if (!chosen_active) {
    refuse("Select an active conversation in this workspace");
    return false;
  }
  const storage::Task* task = find_task(store_.settings(), id);
  if (!task) {
    store_.save();
    return false;
  }
  conversation_view::ChatAgent& agent = agents_[*form_.conversation];
  const std::string title = task->title;
  // A refused send returns here, before the record below, so the task keeps its state and
  // assignee.
  if (auto sent = agent.send_task(fmt::format("Task: {}\n{}", task->title, task->description)); !sent) {
    refuse(sent.error());
    return false;
  }
  form_.send_refusal.reset();
  shell_.succeeded(shell::Refusable::send_task);
  agent.set_activity(title);
  store_.record([&](storage::Settings& next) {
    if (storage::Task* stored = find_task(next, id)) {
      stored->state = storage::TaskState::Queued;
      stored->assignee = agent.name;
    }
    return true;
  });
  return true;
}

void Tasks::step_workspace() {
  if (!form_.send_refusal || form_.send_refusal->workspace == shell_.selected_workspace) return;
  form_.send_refusal.reset();
  // Withdrawn as a success withdraws it: only while the status line still says it.
  shell_.succeeded(shell::Refusable::send_task);
}

void Tasks::mark_task_done(std::uint64_t id) {
  store_.record([&](storage::Settings& next) {
    if (storage::Task* task = find_task(next, id)) task->state = storage::TaskState::Done;
    return true;
  });
}

void Tasks::remove_task(std::uint64_t id) {
  store_.record([&](storage::Settings& next) {
    std::erase_if(next.tasks, [id](const storage::Task& task) { return task.id == id; });
    return true;
  });
}

}  // namespace local_tasks
