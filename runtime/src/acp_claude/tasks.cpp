// Claude Code's background tasks and subagents: one record per task with a short log of its own
// tool calls and texts, kept from the task frames of the stream wire, and the two requests that
// move a task to the background or stop it.

#include <algorithm>

#include <fmt/format.h>

#include "acp/detail.hpp"
#include "acp_claude/claude.hpp"
#include "acp_claude/road.hpp"
#include "base/text.hpp"

namespace acp::claude {

namespace json = boost::json;
using namespace acp::detail;

namespace {

// Cuts a task's description and its progress summary, counted in characters. The summary that
// task_notification stores is bounded by max_task_item_bytes instead.
constexpr std::size_t max_task_text_chars = 160;

// Absent and non-boolean members both give nullopt, so a caller can tell "not stated" from false:
// task_updated then keeps the old flag, while task_started falls back to false.
std::optional<bool> bool_member(const json::value& value, std::string_view key) {
  const auto* found = member(value, key);
  if (!found || !found->is_bool()) return std::nullopt;
  return found->get_bool();
}

// Absent or malformed counters keep what the task already had.
void read_usage(ProviderTask& task, const json::value& frame) {
  const auto* usage = member(frame, "usage");
  if (!usage || !usage->is_object()) return;
  // A given counter replaces the stored one; nothing is added up across frames.
  if (auto value = unsigned_of(member(*usage, "total_tokens"))) task.total_tokens = value;
  if (auto value = unsigned_of(member(*usage, "tool_uses"))) task.tool_uses = value;
  if (auto value = unsigned_of(member(*usage, "duration_ms"))) task.duration_ms = value;
}

// The pointer leads into the vector, so it holds only until a task is added or erased. It is null
// when the frame has no task_id or names a task that is not recorded.
ProviderTask* find_task(std::vector<ProviderTask>& tasks, const json::value& frame) {
  auto id = text_member(frame, "task_id");
  if (!id) return nullptr;
  auto found = std::find_if(tasks.begin(), tasks.end(), [&](const ProviderTask& task) { return task.id == *id; });
  return found == tasks.end() ? nullptr : &*found;
}

}  // namespace

// Words are matched exactly, and one that is not listed counts as Completed: "paused" would end
// the task, so a new word for a task still at work needs its own case here.
TaskStatus task_status(std::string_view text) {
  if (text == "failed") return TaskStatus::Failed;
  if (text == "stopped" || text == "cancelled") return TaskStatus::Stopped;
  if (text == "running" || text == "pending" || text == "started") return TaskStatus::Running;
  return TaskStatus::Completed;
}

// Keeps the newest max_task_items entries by dropping from the front. A tool call dropped this way
// can no longer take its result, because subagent_frame looks it up by id in this list.
void push_task_item(ProviderTask& task, TaskItem item) {
  task.items.push_back(std::move(item));
  if (task.items.size() > max_task_items)
    task.items.erase(task.items.begin(), task.items.begin() + static_cast<std::ptrdiff_t>(task.items.size() - max_task_items));
}

void Road::task_started(const json::value& frame) {
  auto id = text_member(frame, "task_id");
  if (!id) return;
  ProviderTask task;
  task.id = *id;
  task.description =
      std::string(base::text::first_chars(text_member(frame, "description").value_or("Task"), max_task_text_chars));
  task.kind = text_member(frame, "task_type").value_or("task");
  task.subagent_type = text_member(frame, "subagent_type");
  task.tool_use_id = text_member(frame, "tool_use_id");
  task.backgrounded = bool_member(frame, "is_backgrounded").value_or(false);
  auto& tasks = state_.tasks;
  // A repeated start replaces the old record together with its log and counters, which keeps ids
  // unique for the lookups that take the first match. Doing this before the limit check means a
  // restarted task does not push out another one.
  std::erase_if(tasks, [&](const ProviderTask& existing) { return existing.id == task.id; });
  // Makes room for one more task. New tasks go to the back, so the first finished one found is the
  // one recorded longest ago; a running task is dropped only when none has finished.
  while (tasks.size() >= max_tasks) {
    auto finished = std::find_if(tasks.begin(), tasks.end(),
                                 [](const ProviderTask& existing) { return existing.status != TaskStatus::Running; });
    tasks.erase(finished != tasks.end() ? finished : tasks.begin());
  }
  // Built while the task is still whole, since it is moved into the list below. With subagent type
  // "Explore" and description "Scan" the line reads "Task started · Explore · Scan".
  state_.add_activity(fmt::format("Task started · {}{}", task.subagent_type ? *task.subagent_type + " · " : "",
                                  task.description));
  task.started = clock_->now_mono();
  task.started_at_ms = clock_->now_ms();
  tasks.push_back(std::move(task));
}

void Road::task_updated(const json::value& frame) {
  ProviderTask* task = find_task(state_.tasks, frame);
  if (!task) return;
  const auto* patch = member(frame, "patch");
  if (!patch) return;
  // The patch is partial: a member it does not carry leaves the record as it was.
  if (auto status = text_member(*patch, "status")) {
    task->status = task_status(*status);
    // Taken from the same monotonic clock as started, so the two can be subtracted.
    if (task->status != TaskStatus::Running) task->ended = clock_->now_mono();
  }
  if (auto backgrounded = bool_member(*patch, "is_backgrounded")) task->backgrounded = *backgrounded;
}

void Road::task_progress(const json::value& frame) {
  ProviderTask* task = find_task(state_.tasks, frame);
  if (!task) return;
  if (auto tool = text_member(frame, "last_tool_name")) task->last_tool = *tool;
  // The description is used only when no summary was returned. A summary that is there but blank
  // does not fall back to it, and the task keeps its earlier text.
  auto summary = text_member(frame, "summary");
  if (!summary) summary = text_member(frame, "description");
  if (summary && !base::text::is_blank(*summary))
    task->summary = std::string(base::text::first_chars(*summary, max_task_text_chars));
  read_usage(*task, frame);
}

void Road::task_notification(const json::value& frame) {
  if (!text_member(frame, "task_id")) return;
  // A notification without a status counts as completed.
  const TaskStatus status = task_status(text_member(frame, "status").value_or("completed"));
  std::optional<std::string> summary;
  if (auto given = text_member(frame, "summary"); given && !base::text::is_blank(*given))
    summary = bounded(*given, max_task_item_bytes);
  ProviderTask* task = find_task(state_.tasks, frame);
  if (!task) return;
  task->status = status;
  task->ended = clock_->now_mono();
  // Without a usable summary the last one from task_progress stays.
  if (summary) task->summary = std::move(summary);
  read_usage(*task, frame);
  state_.add_activity(fmt::format("Task {} · {} · {}", task_status_word(status), task->subagent_type.value_or(task->kind),
                                  task->description));
}

void Road::background_tasks_changed(const json::value& frame) {
  const auto* listed = member(frame, "tasks");
  if (!listed || !listed->is_array()) return;
  for (const auto& entry : listed->get_array()) {
    auto id = text_member(entry, "task_id");
    if (!id) continue;
    // Being listed only ever sets the flag. A task missing from the list keeps the value it had,
    // and an entry with an unknown id changes nothing.
    for (auto& task : state_.tasks)
      if (task.id == *id) task.backgrounded = true;
  }
}

// Adds a subagent's message to the log of the task it belongs to. An agent_id is compared with
// task ids and decides alone: when it matches nothing the frame is dropped, even if it has a
// parent_tool_use_id. The parent is tried only when there is no agent_id.
void Road::subagent_frame(const json::value& frame) {
  ProviderTask* task = nullptr;
  if (auto agent = text_member(frame, "agent_id")) {
    task = find_task(state_.tasks, json::object{{"task_id", *agent}});
  } else if (auto parent = text_member(frame, "parent_tool_use_id")) {
    auto found = std::find_if(state_.tasks.begin(), state_.tasks.end(),
                              [&](const ProviderTask& candidate) { return candidate.tool_use_id == *parent; });
    if (found != state_.tasks.end()) task = &*found;
  }
  if (!task) return;
  const bool from_user = text_member(frame, "type") == "user";
  json::array blocks;
  if (const auto* content = at_pointer(frame, "/message/content")) {
    // Plain string content becomes a single text block, so the loop below handles one shape.
    if (content->is_string()) blocks.push_back(json::object{{"type", "text"}, {"text", content->get_string()}});
    else if (content->is_array()) blocks = content->get_array();
  }
  static const json::value null_input;
  for (const auto& block : blocks) {
    auto type = text_member(block, "type");
    if (type == "tool_result") {
      auto id = text_member(block, "tool_use_id");
      if (!id) continue;
      // Pairs the result with the Running item pushed for its tool_use. The item may be gone
      // through the limit in push_task_item, and then the result is skipped; text items have no id
      // and never match.
      auto item = std::find_if(task->items.begin(), task->items.end(),
                               [&](const TaskItem& candidate) { return candidate.id == *id; });
      if (item == task->items.end()) continue;
      item->status = bool_member(block, "is_error").value_or(false) ? TaskItemStatus::Failed : TaskItemStatus::Completed;
      if (auto text = tool_result_text(block)) item->text = bounded(*text, max_task_item_bytes);
    } else if (type == "tool_use") {
      auto id = text_member(block, "id");
      if (!id) continue;
      const std::string name = text_member(block, "name").value_or("tool");
      task->last_tool = name;
      const auto* input = member(block, "input");
      // Starts with empty text and Running; the matching tool_result fills in both.
      push_task_item(*task, TaskItem{TaskItemKind::Tool, tool_title(name, input ? *input : null_input), "",
                                             TaskItemStatus::Running, *id});
    } else if (type == "text" && !from_user) {
      // Reached only for frames not of type "user", so text sent to the subagent stays out of its
      // log.
      auto text = text_member(block, "text");
      if (!text || base::text::is_blank(*text)) continue;
      push_task_item(*task,
                             TaskItem{TaskItemKind::Text, "", bounded(*text, max_task_item_bytes), TaskItemStatus::Completed, std::nullopt});
    }
  }
}

// Without an id the request covers every foreground task and is sent without checking that there
// is one. With an id the task must be running and not yet backgrounded. The record is not touched
// here: the flag changes when task_updated or background_tasks_changed handles a later frame.
base::Status Road::background_task(const std::optional<std::string>& tool_use_id) {
  std::string label = "Background · every foreground task";
  json::object body{{"subtype", "background_tasks"}};
  if (tool_use_id) {
    auto found = std::find_if(state_.tasks.begin(), state_.tasks.end(), [&](const ProviderTask& task) {
      return task.tool_use_id == *tool_use_id && task.status == TaskStatus::Running && !task.backgrounded;
    });
    if (found == state_.tasks.end()) return base::fail("That task is not running in the foreground");
    label = "Background · " + found->description;
    body["tool_use_id"] = *tool_use_id;
  }
  return send_control(std::move(body), claude::control::Acknowledge{std::move(label)});
}

// Only asks for the stop. The task stays Running in the record until a later task frame reports
// its new status.
base::Status Road::stop_task(std::string_view task_id) {
  auto found = std::find_if(state_.tasks.begin(), state_.tasks.end(), [&](const ProviderTask& task) {
    return task.id == task_id && task.status == TaskStatus::Running;
  });
  if (found == state_.tasks.end()) return base::fail("That task is not running");
  return send_control(json::object{{"subtype", "stop_task"}, {"task_id", std::string(task_id)}},
                        claude::control::Acknowledge{"Stop · " + found->description});
}

}  // namespace acp::claude
