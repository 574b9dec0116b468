/*
 * Filters manager records into plain lists for display and publication, and applies what a click
 * selects to a value that the caller owns. The picker and option functions each pair a builder
 * with a click handler: the entries built by the first are passed to the second. Help requests
 * take a longer path: audit details are parsed for a task number, matched against the workspace's
 * tasks, and the selected records are then turned into JSON. No state is kept between calls.
 */
#include "manager_lists/manager_lists.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace manager_lists {

namespace {

// The member's text, or empty when it is absent or not a text.
std::string text_member(const base::json::Value& value, std::string_view key) {
  // The value may come from a remote agent in any shape, so each step tests the type before
  // reading; a number or null member gives the same empty text as a missing one.
  const base::json::Object* object = value.if_object();
  if (!object) return {};
  const base::json::Value* member = object->if_contains(key);
  if (!member || !member->is_string()) return {};
  return std::string(member->get_string());
}

}  // namespace

std::vector<PickerEntry> agent_picker_entries(const manager::SharedList<manager::AgentRecord>& agents,
                                              std::optional<base::GroupId> room,
                                              std::optional<base::AgentId> selection) {
  std::vector<PickerEntry> entries;
  for (const manager::AgentRecord& agent : agents) {
    if (!agent.active) continue;
    if (room && agent.group_id != *room) continue;
    // An empty selection equals no identifier, so then no entry is marked.
    entries.push_back({agent.id, agent.display_name, selection == agent.id});
  }
  return entries;
}

bool pick_agent(std::optional<base::AgentId>& selection, const PickerEntry& entry) {
  if (entry.selected || selection == entry.id) return false;
  selection = entry.id;
  return true;
}

std::vector<OptionChoice> option_choices(const base::json::Value& option) {
  std::vector<OptionChoice> choices;
  const base::json::Object* object = option.if_object();
  const base::json::Value* listed = object ? object->if_contains("choices") : nullptr;
  if (!listed || !listed->is_array()) return choices;
  for (const base::json::Value& element : listed->get_array()) {
    choices.push_back({text_member(element, "name"), text_member(element, "description"),
                       text_member(element, "value")});
  }
  return choices;
}

void choose_option(std::optional<SettingChange>& pending, const base::json::Value& option, const OptionChoice& choice) {
  // With an option id "mode" and a choice value "fast" the pair is ("config:mode", "fast"). An
  // option without a text id leaves just "config:" as the key.
  pending = SettingChange{fmt::format("config:{}", text_member(option, "id")), choice.value};
}

std::optional<base::ManagedTaskId> help_request_task(std::string_view detail) {
  constexpr std::string_view prefix = "Task ";
  if (!detail.starts_with(prefix)) return std::nullopt;
  detail.remove_prefix(prefix.size());
  // The first ": " ends the number, so the reason may hold more colons. "Task +42: disk: full"
  // leaves "+42: disk: full", then "+42", then 42.
  const std::size_t colon = detail.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view number = detail.substr(0, colon);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // Digits only: from_chars takes no sign, space or "0x", and refuses a value past 64 bits.
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars stops at the first character that is no digit and still reports success, so "42x"
  // is refused only by the comparison of `end`.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return base::ManagedTaskId(value);
}

// The returned pointers lead into state.audit, so the state must outlive them and stay unchanged
// while they are used.
std::vector<const manager::AuditRecord*> help_requests(const manager::ManagerSnapshot& state,
                                                       base::WorkspaceId workspace) {
  // A sorted list rather than a hash set: no node per task.
  std::vector<std::uint64_t> tasks;
  for (const manager::ManagedTask& task : state.tasks) {
    if (task.workspace_id == workspace) tasks.push_back(task.id.value);
  }
  std::sort(tasks.begin(), tasks.end());
  std::vector<const manager::AuditRecord*> selected;
  for (const manager::AuditRecord& record : state.audit) {
    if (record.action != "request_help") continue;
    const std::optional<base::ManagedTaskId> task = help_request_task(record.detail);
    // A request naming a deleted task or one of another workspace is dropped here, as is a detail
    // that names no task.
    if (task && std::binary_search(tasks.begin(), tasks.end(), task->value)) selected.push_back(&record);
  }
  return selected;
}

base::json::Array help_requests_json(const manager::ManagerSnapshot& state, base::WorkspaceId workspace) {
  base::json::Array array;
  for (const manager::AuditRecord* record : help_requests(state, workspace)) {
    array.push_back(base::json::to_value(*record));
  }
  return array;
}

}  // namespace manager_lists
