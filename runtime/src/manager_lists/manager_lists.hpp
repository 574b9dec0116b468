#pragma once
// What the views built over the manager records list: the entries of the agent picker, the
// choices of one configuration option of a remote agent, and the help requests that a workspace's
// published manager document carries. Pure functions over the records; the views draw the entries
// and the owners carry out what a click changed.
//
//   for (const auto& entry : manager_lists::agent_picker_entries(state.agents, room, selection)) ...
//   document["audit"] = manager_lists::help_requests_json(state, workspace);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "base/json/json.hpp"
#include "manager_state/snapshot.hpp"

namespace manager_lists {

// --- the agent picker ---
struct PickerEntry {
  base::AgentId id;
  std::string label;
  bool selected = false;
};

// The active agents in their order, limited to the room when one is given, each labelled with its
// display name and marked selected when it is the current selection. An inactive agent is never
// listed, not even as the selection.
std::vector<PickerEntry> agent_picker_entries(const manager::SharedList<manager::AgentRecord>& agents,
                                              std::optional<base::GroupId> room,
                                              std::optional<base::AgentId> selection);

// A click on an entry: the selection becomes its agent; true (the picker changed) unless the
// entry was already the selection.
bool pick_agent(std::optional<base::AgentId>& selection, const PickerEntry& entry);

// --- a remote agent's configuration option ---
struct OptionChoice {
  // Empty when absent or not a text.
  std::string name;
  std::string description;
  std::string value;
};

// The choices of one option object ({"id", "choices": [{"name", "description", "value"}]}) in
// their order; none when "choices" is not an array or is empty. An element that is not an object
// is a choice with empty texts.
std::vector<OptionChoice> option_choices(const base::json::Value& option);

// The pending setting change of the remote page: key and value.
using SettingChange = std::pair<std::string, std::string>;

// A click on a choice replaces the pending change with ("config:{option id}", the choice's value);
// the last click of a frame is the one that stays.
void choose_option(std::optional<SettingChange>& pending, const base::json::Value& option, const OptionChoice& choice);

// --- help requests in the published manager document ---
// The task a help request's detail names: "Task N: reason" with N one or more decimal digits,
// optionally after "+", that fit 64 bits. None for any other detail.
std::optional<base::ManagedTaskId> help_request_task(std::string_view detail);

// The audit records that are help requests about existing tasks of the workspace, in the audit
// trail's order.
std::vector<const manager::AuditRecord*> help_requests(const manager::ManagerSnapshot& state,
                                                       base::WorkspaceId workspace);

// The document's "audit" member: those records in their usual JSON form.
base::json::Array help_requests_json(const manager::ManagerSnapshot& state, base::WorkspaceId workspace);

}  // namespace manager_lists
