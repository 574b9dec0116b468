// The records of a provider's background tasks and subagents, and their JSON form.

#include "acp/conversation.hpp"

namespace acp {

namespace json = boost::json;

namespace {

// Gives a background task its JSON form and measures how long it has run. ProviderTask::to_json
// turns enum values into words and passes optional fields through the two null helpers, so a
// missing value appears as null and its key is still present.
json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(json::string(*text)) : json::value(nullptr);
}

json::value number_or_null(const std::optional<std::uint64_t>& number) {
  return number ? json::value(*number) : json::value(nullptr);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new status lacks a case. A value
// outside the enum falls through to "completed".
std::string_view task_status_word(TaskStatus status) {
  switch (status) {
    case TaskStatus::Running: return "running";
    case TaskStatus::Completed: return "completed";
    case TaskStatus::Failed: return "failed";
    case TaskStatus::Stopped: return "stopped";
  }
  return "completed";
}

std::string_view task_item_kind_word(TaskItemKind kind) { return kind == TaskItemKind::Tool ? "tool" : "text"; }

// Completed shares the final return with values outside the enum.
std::string_view task_item_status_word(TaskItemStatus status) {
  switch (status) {
    case TaskItemStatus::Running: return "running";
    case TaskItemStatus::Failed: return "failed";
    case TaskItemStatus::Completed: break;
  }
  return "completed";
}

// Log items keep their order. "duration_ms" is the stored field and is not computed by elapsed_ms.
json::value ProviderTask::to_json() const {
  json::array log;
  for (const auto& item : items)
    log.push_back(json::object{{"id", text_or_null(item.id)},
                               {"kind", task_item_kind_word(item.kind)},
                               {"status", task_item_status_word(item.status)},
                               {"text", item.text},
                               {"title", item.title}});
  return json::object{{"backgrounded", backgrounded},
                      {"description", description},
                      {"duration_ms", number_or_null(duration_ms)},
                      {"id", id},
                      {"items", std::move(log)},
                      {"kind", kind},
                      {"last_tool", text_or_null(last_tool)},
                      {"started_at_ms", started_at_ms},
                      {"status", task_status_word(status)},
                      {"subagent_type", text_or_null(subagent_type)},
                      {"summary", text_or_null(summary)},
                      {"tool_use_id", text_or_null(tool_use_id)},
                      {"tool_uses", number_or_null(tool_uses)},
                      {"total_tokens", number_or_null(total_tokens)}};
}

// A task without an end is measured up to now; once ended is set, the result stops growing. Part
// milliseconds are dropped, so 1999 microseconds give 1.
std::uint64_t ProviderTask::elapsed_ms(base::MonoTime now) const {
  const base::MonoTime end = ended.value_or(now);
  // Without this check, an end one second before the start would give -1000 ms, which becomes a
  // huge number when made unsigned.
  if (end <= started) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - started).count());
}

}  // namespace acp
