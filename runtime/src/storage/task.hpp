#pragma once
// The local task board: tasks the user writes, hands to a structured agent and marks done.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/codec.hpp"

namespace storage {

enum class TaskState : std::uint8_t { Todo, Queued, Done };

struct Task {
  std::uint64_t id = 0;
  // Position in the settings' workspaces.
  std::uint64_t workspace = 0;
  std::string title;
  std::string description;
  TaskState state = TaskState::Todo;
  // Display name of the structured agent the task was sent to.
  std::optional<std::string> assignee;
  // Agent identity of the saved conversation the task belongs to.
  std::optional<std::uint64_t> assignee_id;

  bool operator==(const Task&) const = default;
};

inline constexpr std::size_t max_tasks = 500;
inline constexpr std::size_t max_task_title_bytes = 200;
inline constexpr std::size_t max_task_description_bytes = 16384;

inline auto json_enum(base::json::tag<TaskState>) {
  return base::json::enumeration<TaskState>(
             {{TaskState::Todo, "Todo"}, {TaskState::Queued, "Queued"}, {TaskState::Done, "Done"}})
      .named("TaskState")
      .object_form();
}

inline auto json_record(base::json::tag<Task>) {
  using base::json::field;
  return base::json::record<Task>(field("id", &Task::id), field("workspace", &Task::workspace),
                                  field("title", &Task::title), field("description", &Task::description),
                                  field("state", &Task::state), field("assignee", &Task::assignee),
                                  field("assignee_id", &Task::assignee_id))
      .named("Task");
}

}  // namespace storage

BASE_JSON_DECLARED_CODEC(storage::Task);
