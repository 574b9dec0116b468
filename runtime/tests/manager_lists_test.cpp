// The lists built over the manager records: the agent picker's entries and clicks, a remote
// option's choices and the pending change a click leaves, and the help requests a workspace's
// manager document publishes, over the busy "M" sample.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "manager_lists/manager_lists.hpp"
#include "manager_samples.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_lists_test {

namespace {

using manager_lists::PickerEntry;

// Built on the first call and shared by the tests in this file, hence const. A test that needs to
// change records takes its own copy, as the workspace document test does.
const manager::ManagerSnapshot& sample() {
  static const manager::ManagerSnapshot m = manager_samples::sized(manager_samples::Size::M);
  return m;
}

// Reduces entries to their ids in list order, so comparing with an expected list checks
// membership, order and duplicates in one step.
std::vector<std::uint64_t> ids(const std::vector<PickerEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const PickerEntry& entry : entries) out.push_back(entry.id.value);
  return out;
}

// Expected lists are worked out from the sample's records instead of being written down, so the
// test keeps its meaning if the sample's ids or names change.
TEST(AgentPicker, ListsActiveAgentsOfTheRoomInOrderWithTheSelectionMarked) {
  const auto& agents = sample().agents;
  std::vector<std::uint64_t> active, inactive;
  for (const manager::AgentRecord& agent : agents) (agent.active ? active : inactive).push_back(agent.id.value);
  // These two checks must come before the searches below, which dereference what `find_if`
  // returns; with no match that would be the end iterator.
  ASSERT_FALSE(active.empty());
  ASSERT_FALSE(inactive.empty()) << "the sample has stopped agents";
  const manager::AgentRecord& first_active = *std::find_if(agents.begin(), agents.end(), [](const auto& a) { return a.active; });
  const manager::AgentRecord& first_inactive = *std::find_if(agents.begin(), agents.end(), [](const auto& a) { return !a.active; });
  const base::GroupId room = first_active.group_id;
  std::vector<std::uint64_t> in_room;
  for (const manager::AgentRecord& agent : agents) {
    if (agent.active && agent.group_id == room) in_room.push_back(agent.id.value);
  }
  // If the room held all the active agents, the "one room" case would pass even with the filter
  // ignored.
  ASSERT_LT(in_room.size(), active.size()) << "the room filter must hide someone";

  struct Case {
    std::string name;
    std::optional<base::GroupId> room;
    std::optional<base::AgentId> selection;
    std::vector<std::uint64_t> listed;
    std::optional<std::uint64_t> marked;
  };
  // Selecting an inactive agent neither brings it into the list nor marks another entry in its
  // place. A room without agents gives an empty list, not the unfiltered one.
  const Case cases[] = {
      {"every active agent", std::nullopt, std::nullopt, active, std::nullopt},
      {"the selection is marked", std::nullopt, first_active.id, active, first_active.id.value},
      {"an inactive selection is not listed", std::nullopt, first_inactive.id, active, std::nullopt},
      {"one room", room, first_active.id, in_room, first_active.id.value},
      {"a room nobody is in", base::GroupId(987654321), std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto entries = manager_lists::agent_picker_entries(agents, c.room, c.selection);
    EXPECT_EQ(ids(entries), c.listed) << c.name;
    std::optional<std::uint64_t> marked;
    for (const PickerEntry& entry : entries) {
      if (entry.selected) {
        // `marked` is still empty when the first selected entry is met, so this fails on a second
        // one. Without it, the later entry would silently replace the earlier.
        EXPECT_FALSE(marked) << c.name << ": two entries marked";
        marked = entry.id.value;
      }
    }
    EXPECT_EQ(marked, c.marked) << c.name;
  }
  const auto entries = manager_lists::agent_picker_entries(agents, std::nullopt, std::nullopt);
  EXPECT_EQ(entries[0].label, first_active.display_name);
}

TEST(AgentPicker, AClickOnAnotherEntryChangesTheSelectionAndOnTheSelectedOneNothing) {
  const auto entries = manager_lists::agent_picker_entries(sample().agents, std::nullopt, std::nullopt);
  ASSERT_GE(entries.size(), 2u);
  std::optional<base::AgentId> selection;
  EXPECT_TRUE(manager_lists::pick_agent(selection, entries[1]));
  EXPECT_EQ(selection, entries[1].id);
  // The list is built again so that entry 1 carries its mark, as it would when drawn after the
  // first click. Clicking it returns false and keeps the selection; clicking the unmarked entry 0
  // moves it.
  const auto marked = manager_lists::agent_picker_entries(sample().agents, std::nullopt, selection);
  EXPECT_FALSE(manager_lists::pick_agent(selection, marked[1])) << "the selected entry";
  EXPECT_EQ(selection, entries[1].id);
  EXPECT_TRUE(manager_lists::pick_agent(selection, marked[0]));
  EXPECT_EQ(selection, entries[0].id);
}

TEST(RemoteOption, ChoicesAreListedWithEmptyTextsForWhatIsMissing) {
  struct Case {
    std::string name, option;
    std::vector<std::array<std::string, 3>> choices;
  };
  // An option of the wrong shape gives an empty list instead of an error. Inside an array, a
  // partial or odd element still gives a choice: the number 7 as value becomes an empty text, and
  // the string "bare" becomes three empty texts, so choices keep the positions of the array's
  // elements.
  const Case cases[] = {
      {"no choices member", R"({"id":"mode"})", {}},
      {"choices not an array", R"({"id":"mode","choices":{"name":"x"}})", {}},
      {"empty choices", R"({"id":"mode","choices":[]})", {}},
      {"not an object", R"([1,2])", {}},
      {"full and partial",
       R"({"id":"mode","choices":[{"name":"Fast","description":"Quick answers","value":"fast"},
           {"name":"Deep","value":7},{"description":"no name"},"bare"]})",
       {{"Fast", "Quick answers", "fast"}, {"Deep", "", ""}, {"", "no name", ""}, {"", "", ""}}},
  };
  for (const Case& c : cases) {
    const auto choices = manager_lists::option_choices(boost::json::parse(c.option));
    std::vector<std::array<std::string, 3>> got;
    for (const auto& choice : choices) got.push_back({choice.name, choice.description, choice.value});
    EXPECT_EQ(got, c.choices) << c.name;
  }
}

TEST(RemoteOption, TheLastClickOfAFrameIsThePendingChange) {
  const base::json::Value option = boost::json::parse(
      R"({"id":"reasoning","choices":[{"name":"Low","value":"low"},{"name":"High","value":"high"},{"name":"Unset"}]})");
  const auto choices = manager_lists::option_choices(option);
  // Holds at most one change. The second click replaces "low" with "high" instead of queueing
  // after it. The setting's key is "config:" followed by the option's id.
  std::optional<manager_lists::SettingChange> pending;
  manager_lists::choose_option(pending, option, choices[0]);
  manager_lists::choose_option(pending, option, choices[1]);
  EXPECT_EQ(pending, (manager_lists::SettingChange{"config:reasoning", "high"}));
  // A choice without a value still replaces the pending change, with an empty text; it is not
  // taken as "no change", which would have left "high" pending.
  manager_lists::choose_option(pending, option, choices[2]);
  EXPECT_EQ(pending, (manager_lists::SettingChange{"config:reasoning", ""})) << "a choice without value";
}

TEST(HelpRequests, TheTaskNumberFollowsTaskAndStopsAtTheColon) {
  struct Case {
    std::string detail;
    std::optional<std::uint64_t> task;
  };
  // The number must stand directly between "Task " and the first ": ", so "Task 42:no space" has
  // no end mark and "Task 42 : ..." has a stray space in the number. One leading plus and leading
  // zeros are accepted. 18446744073709551615 is the largest 64-bit unsigned value; one more gives
  // no task instead of wrapping round to 0.
  const Case cases[] = {
      {"Task 42: blocked on review", 42},
      {"Task +42: plus sign", 42},
      {"Task 0042: leading zeros", 42},
      {"Task 18446744073709551615: the largest", 18446744073709551615ull},
      {"Task 18446744073709551616: one too many", std::nullopt},
      {"Task -42: minus", std::nullopt},
      {"Task ++42: two plus signs", std::nullopt},
      {"Task 42 : space before the colon", std::nullopt},
      {"Task  42: space before the number", std::nullopt},
      {"Task : empty", std::nullopt},
      {"Task +: sign only", std::nullopt},
      {"Task 42 no colon", std::nullopt},
      {"Task 42:no space", std::nullopt},
      {"task 42: lower case", std::nullopt},
      {"Task 0x2a: hex", std::nullopt},
      {"Task 4a: letters", std::nullopt},
      {"Task 42: reason: with a colon", 42},
  };
  for (const Case& c : cases) {
    const auto task = manager_lists::help_request_task(c.detail);
    EXPECT_EQ(task ? std::optional(task->value) : std::nullopt, c.task) << c.detail;
  }
}

TEST(HelpRequests, AWorkspaceDocumentCarriesOnlyHelpRequestsAboutItsOwnExistingTasks) {
  // A copy, since the test adds audit records and deletes a task. `mine` and `theirs` point into
  // this copy's task list, which must stay unchanged until the deletion at the end.
  manager::ManagerSnapshot state = sample();
  ASSERT_GE(state.tasks.size(), 2u);
  const manager::ManagedTask& mine = state.tasks[0];
  const base::WorkspaceId here = mine.workspace_id;
  const manager::ManagedTask* theirs = nullptr;
  for (const manager::ManagedTask& task : state.tasks) {
    if (task.workspace_id != here) {
      theirs = &task;
      break;
    }
  }
  ASSERT_TRUE(theirs) << "the sample has tasks in several workspaces";
  // One above the highest task id in the sample, so the number parses well but names no task.
  std::uint64_t missing = 1;
  for (const manager::ManagedTask& task : state.tasks) missing = std::max(missing, task.id.value + 1);

  struct Added {
    std::string action, detail;
    bool published;
  };
  // The position of the rows matters: the request about the other workspace's task is the third
  // one, and the check on that workspace counts on it. The "create_task" row has a detail that
  // would qualify, so only its action keeps it out.
  const Added added[] = {
      {"request_help", fmt::format("Task {}: waiting on credentials", mine.id.value), true},
      {"request_help", fmt::format("Task +{}: plus sign", mine.id.value), true},
      {"request_help", fmt::format("Task {}: another workspace", theirs->id.value), false},
      {"request_help", fmt::format("Task {}: a deleted task", missing), false},
      {"request_help", fmt::format("Task -{}: minus", mine.id.value), false},
      {"request_help", fmt::format("Task {} : space", mine.id.value), false},
      {"request_help", "Task : empty", false},
      {"request_help", fmt::format("Task {}", mine.id.value), false},
      {"request_help", "Task 99999999999999999999: too large", false},
      {"create_task", fmt::format("Task {}: another action", mine.id.value), false},
      {"request_help", fmt::format("Task {}: the last one", mine.id.value), true},
  };
  const std::size_t before = state.audit.size();
  std::vector<std::uint64_t> expected;
  for (const Added& a : added) {
    // The record takes its sequence when it is made, so sequences rise by one in row order. It is
    // noted for `expected` before the record is moved into the audit list.
    manager::AuditRecord record{state.take_audit_sequence(), "User", a.action, a.detail};
    if (a.published) expected.push_back(record.sequence);
    state.audit.push_back(std::move(record));
  }
  ASSERT_EQ(state.audit.size(), before + std::size(added));

  std::vector<std::uint64_t> got;
  for (const manager::AuditRecord* record : manager_lists::help_requests(state, here)) got.push_back(record->sequence);
  // The whole list is compared, not just the added records, so this also relies on the sample
  // having no help request of its own about a task in this workspace.
  EXPECT_EQ(got, expected);

  const base::json::Array document = manager_lists::help_requests_json(state, here);
  ASSERT_EQ(document.size(), expected.size());
  const boost::json::object& first = document[0].as_object();
  // The number is read with a conversion because JSON may hold a non-negative integer as signed or
  // unsigned; asking for one exact kind could fail on an equal value.
  EXPECT_EQ(first.at("sequence").to_number<std::uint64_t>(), expected[0]);
  EXPECT_EQ(first.at("actor").as_string(), "User");
  EXPECT_EQ(first.at("action").as_string(), "request_help");
  EXPECT_EQ(first.at("detail").as_string(), fmt::format("Task {}: waiting on credentials", mine.id.value));

  // The other workspace sees its own request and none of these.
  std::vector<std::uint64_t> other;
  for (const manager::AuditRecord* record : manager_lists::help_requests(state, theirs->workspace_id)) {
    other.push_back(record->sequence);
  }
  // The first row is published here, so `expected[0]` is the first sequence handed out, and the
  // third row's is two higher: if the first is 501, the other workspace's request is 503.
  EXPECT_EQ(other, (std::vector<std::uint64_t>{expected[0] + 2}));

  // A task deleted later takes its requests out of the document.
  const base::ManagedTaskId gone = mine.id;
  // Only the task goes; the audit records stay as they were. All three published requests name
  // this task, so an empty result shows that the task is looked up when the list is built, not
  // when the request is recorded.
  state.tasks.erase_if([&](const manager::ManagedTask& task) { return task.id == gone; });
  EXPECT_TRUE(manager_lists::help_requests(state, here).empty());
}

}  // namespace

}  // namespace manager_lists_test
