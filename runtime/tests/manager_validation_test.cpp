// The whole-state check of the manager snapshot: every sentence at its limit and just past it,
// earlier steps winning over later ones, the policy bounds, and the dependency check against the
// walk that defines its sentences.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "manager_samples.hpp"
#include "manager_state/snapshot.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_validation_test {

namespace {

using namespace manager;
using Change = std::function<void(ManagerSnapshot&)>;

// Top of the 64-bit range. It serves two edge cases below: the ID counter, which is refused at
// this value but accepted one below it, and a task revision that has no successor left.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// One table row: a single change to a valid snapshot and the exact error text it must cause. The
// name only labels a failure message, so a row can be found without counting.
struct Row {
  std::string name;
  Change change;
  std::string sentence;  // empty: still valid
};

// Built once on first use and handed out as const, because the rows start from a copy of it and it
// is also the known-valid side given to validate_against. If the sample itself stopped being
// valid, rows would fail for reasons unrelated to their change, which is what TheBaseSampleIsValid
// shows first.
const ManagerSnapshot& base_snapshot() {
  static const ManagerSnapshot snapshot = manager_samples::maximal();
  return snapshot;
}

// Runs each row in isolation and checks the result twice: that validate and validate_against
// agree, then that the outcome is the expected sentence. The text is compared in full, so
// rewording an error in the validator breaks the rows that quote it.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // A new copy for each row keeps one row's damage out of the next and leaves the shared sample
    // intact for the comparison below.
    ManagerSnapshot s = base_snapshot();
    row.change(s);
    auto result = s.validate();
    // The check that skips what is still shared with a valid snapshot gives the same answer.
    EXPECT_EQ(s.validate_against(base_snapshot()), result) << row.name;
    if (row.sentence.empty()) {
      // The error is streamed only when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result) << row.name << ": " << result.error();
    } else {
      // ASSERT returns from this function, so an unexpectedly valid row ends the table here and
      // later rows are not run. Reading error() in the next check needs a failed result, which is
      // why a plain EXPECT would not do.
      ASSERT_FALSE(result) << row.name;
      EXPECT_EQ(result.error(), row.sentence) << row.name;
    }
  }
}

// `count` copies of the element at `index` (or of `item`), each made distinct by `make`.
template <class T, class Make>
void fill(SharedList<T>& list, std::size_t count, Make make) {
  // The model is copied out before the list grows, since a reference to the last element might not
  // survive push_back. An empty list starts from a default-built element. The elements already
  // present count towards the total: filling a list of 5 to 65 adds 60, and a list already that
  // long is left alone.
  const T model = list.empty() ? T{} : list.back();
  while (list.size() < count) {
    T item = model;
    // Called before the push, so the size passed is the index the new item will have. Numbers
    // derived from it differ among the added items, but they can still clash with the sample's own
    // unless they start from a high base.
    make(item, list.size());
    list.push_back(std::move(item));
  }
}

// The smallest task meant to pass the field checks: workspace and group come from an existing
// task, and the three texts are inline and not blank. It has no dependencies, parent or result, so
// adding many of them affects only the record count.
ManagedTask plain_task(std::uint64_t id, const ManagedTask& like) {
  ManagedTask task;
  task.id = ManagedTaskId(id);
  task.workspace_id = like.workspace_id;
  task.group_id = like.group_id;
  task.title = "T";
  task.description = "D";
  task.acceptance_criteria = "A";
  return task;
}

// The count is the final number of tasks, not the number added. IDs start again at 50000 on each
// call, so growing the same snapshot twice would repeat them and trigger the duplicate ID check
// instead of the limit under test.
void add_tasks(ManagerSnapshot& s, std::size_t count) {
  const ManagedTask like = s.tasks[0];
  for (std::uint64_t id = 50000; s.tasks.size() < count; ++id) s.tasks.push_back(plain_task(id, like));
}

// Text of an exact byte length, used to land on a limit or one past it. The default character is
// printable ASCII and not blank, so length is the only thing that can be wrong with it.
std::string bytes(std::size_t n, char c = 'x') { return std::string(n, c); }

// The other tests here depend on this: their rows blame a failure on one change, which holds only
// while the unchanged sample passes. A new document must pass as well.
TEST(ManagerSnapshotValidation, TheBaseSampleIsValid) {
  auto result = base_snapshot().validate();
  EXPECT_TRUE(result) << result.error();
  EXPECT_TRUE(ManagerSnapshot::new_document().validate());
}

// Covers the inbox, remote command and handoff checks, which are reported ahead of the snapshot
// version. The last two rows prove that order by breaking both at once and expecting the earlier
// sentence.
TEST(ManagerSnapshotValidation, NeighbourChecksComeFirst) {
  const std::string inbox_missing = "Inbox turn receipt is missing";
  expect_rows({
      {"turn missing", [](auto& s) { s.peer_inboxes.edit(0).turn = 999999; }, inbox_missing},
      {"turn of another agent", [](auto& s) { s.peer_inboxes.edit(0).actor = AgentId(1004); },
       "Inbox turn identity mismatch"},
      {"turn of another session", [](auto& s) { s.peer_inboxes.edit(0).session = "other"; },
       "Inbox turn identity mismatch"},
      {"message missing", [](auto& s) { s.peer_inboxes.edit(0).messages.push_back(999999); },
       "Inbox message receipt is missing"},
      {"message named twice", [](auto& s) { s.peer_inboxes.edit(0).messages.push_back(s.peer_inboxes[0].messages[0]); },
       "Inbox message identity mismatch"},
      {"message is the turn", [](auto& s) { s.peer_inboxes.edit(0).messages.push_back(s.peer_inboxes[0].turn); },
       "Inbox message identity mismatch"},
      {"4096 remote commands",
       [](auto& s) { fill(s.remote_commands, 4096, [](auto& r, std::size_t i) { r = manager_samples::remote_receipt(i, 10); }); },
       ""},
      {"4097 remote commands",
       [](auto& s) { fill(s.remote_commands, 4097, [](auto& r, std::size_t i) { r = manager_samples::remote_receipt(i, 10); }); },
       "Remote command ledger capacity exceeded"},
      {"4096 handoff receipts",
       [](auto& s) {
         // The receipts already in the sample count towards the 4096, so the loop tops the list up
         // and does not add 4096 more.
         auto& receipts = s.handoffs.edit().receipts;
         while (receipts.size() < 4096) {
           receipts.push_back(receipts.back());
           // An exact copy would be refused as a duplicate, so each one gets its own revision. It
           // is set after the push, when the size includes the new receipt: growing from n
           // entries, the first copy gets 100000 + n + 1.
           receipts.back().revision = 100000 + receipts.size();
         }
       },
       ""},
      {"4097 handoff receipts",
       [](auto& s) {
         // The same growth taken one step further. The revisions stay distinct, so capacity is the
         // only rule broken.
         auto& receipts = s.handoffs.edit().receipts;
         while (receipts.size() < 4097) {
           receipts.push_back(receipts.back());
           receipts.back().revision = 100000 + receipts.size();
         }
       },
       "Handoff journal capacity exceeded"},
      {"1001 cursors",
       [](auto& s) {
         // The loop watches the size of the map and not the counter, so cursors from the sample
         // are included in the 1001. Keys run from 70001 upwards, and a key that already existed
         // would simply cost one more turn. Receipts and cursors share one capacity sentence.
         for (std::uint64_t t = 1; s.handoffs->cursors.size() < 1001; ++t)
           s.handoffs.edit().cursors[ManagedTaskId(70000 + t)] = {1, ManagedTaskState::Todo, 1};
       },
       "Handoff journal capacity exceeded"},
      {"handoff receipt repeated",
       [](auto& s) { s.handoffs.edit().receipts.push_back(s.handoffs->receipts.back()); },
       "Invalid or duplicate handoff receipt"},
      {"handoff detail 65536", [](auto& s) { s.handoffs.edit().receipts.back().detail = bytes(65536); }, ""},
      {"handoff detail 65537", [](auto& s) { s.handoffs.edit().receipts.back().detail = bytes(65537); },
       "Invalid or duplicate handoff receipt"},
      {"handoff rule text 4097", [](auto& s) { s.handoffs.edit().receipts.back().rule->text = bytes(4097); },
       "Invalid or duplicate handoff receipt"},
      {"the inbox wins over the version",
       [](auto& s) {
         // Two faults at once. Only the first one found is reported, so the sentence returned
         // tells which check runs earlier.
         s.peer_inboxes.edit(0).turn = 999999;
         s.version = 3;
       },
       inbox_missing},
      {"the handoffs win over the version",
       [](auto& s) {
         s.handoffs.edit().receipts.push_back(s.handoffs->receipts.back());
         s.version = 3;
       },
       "Invalid or duplicate handoff receipt"},
  });
}

// The version and ID counter are checked first, under one shared sentence, followed by the record
// limits. Most limits have a pair of rows, one filled exactly to the maximum and one holding a
// single record more.
TEST(ManagerSnapshotValidation, VersionCounterAndRecordLimits) {
  const std::string version = "Unsupported manager snapshot version or ID counter";
  const std::string limits = "Manager snapshot exceeds record limits";
  // Fills a list to the given total and numbers the new items 900000 plus their index, so a full
  // list does not fail on duplicate IDs. The row with 4096 deliveries also clears the reply link
  // that each copy inherits from the last delivery; the row with 4097 need not, as the limit is
  // what gets reported.
  const auto ids = [](auto& list, std::size_t count, auto set_id) {
    fill(list, count, [&](auto& item, std::size_t i) { set_id(item, 900000 + i); });
  };
  expect_rows({
      {"version 1", [](auto& s) { s.version = 1; }, ""},
      {"version 0", [](auto& s) { s.version = 0; }, version},
      {"version 3", [](auto& s) { s.version = 3; }, version},
      {"next id 0", [](auto& s) { s.next_id = 0; }, version},
      {"next id at the top", [](auto& s) { s.next_id = max_u64; }, version},
      {"next id just below", [](auto& s) { s.next_id = max_u64 - 1; }, ""},
      {"the version wins over the limits",
       [](auto& s) {
         // 1001 tasks alone would give the limits sentence, as a row below shows. With version 3
         // added, the version sentence must come out instead.
         s.version = 3;
         add_tasks(s, 1001);
       },
       version},
      {"1000 tasks", [](auto& s) { add_tasks(s, 1000); }, ""},
      {"1001 tasks", [](auto& s) { add_tasks(s, 1001); }, limits},
      {"2000 outcomes", [](auto& s) { fill(s.outcomes, 2000, [](auto&, std::size_t) {}); }, ""},
      {"2001 outcomes", [](auto& s) { fill(s.outcomes, 2001, [](auto&, std::size_t) {}); }, limits},
      {"4096 deliveries",
       [&](auto& s) { ids(s.deliveries, 4096, [](Delivery& d, std::uint64_t id) { d.id = id; d.reply_to_delivery_id.reset(); }); },
       ""},
      {"4097 deliveries",
       [&](auto& s) { ids(s.deliveries, 4097, [](Delivery& d, std::uint64_t id) { d.id = id; }); }, limits},
      {"2000 pending events",
       [&](auto& s) { ids(s.pending_events, 2000, [](PendingManagerEvent& e, std::uint64_t id) { e.id = id; }); }, ""},
      {"2001 pending events",
       [&](auto& s) { ids(s.pending_events, 2001, [](PendingManagerEvent& e, std::uint64_t id) { e.id = id; }); }, limits},
      {"2000 audit records", [](auto& s) { fill(s.audit, 2000, [](auto&, std::size_t) {}); }, ""},
      {"2001 audit records", [](auto& s) { fill(s.audit, 2001, [](auto&, std::size_t) {}); }, limits},
      {"192 managers",
       [](auto& s) {
         // Agent and room both vary with the index because an agent may hold only one role and a
         // room may have only one manager. Sharing either would make the row at the limit fail on
         // roles.
         fill(s.managers, 192, [](ManagerRecord& r, std::size_t i) {
           r.agent_id = AgentId(800000 + i);
           r.scope = GroupScope{WorkspaceId(10), GroupId(800000 + i)};
         });
       },
       ""},
      {"193 managers",
       [](auto& s) {
         fill(s.managers, 193, [](ManagerRecord& r, std::size_t i) {
           r.agent_id = AgentId(800000 + i);
           r.scope = GroupScope{WorkspaceId(10), GroupId(800000 + i)};
         });
       },
       limits},
      {"64 live agents and one stopped",
       [](auto& s) {
         // The sample's five agents include four live ones.
         fill(s.agents, 65, [](AgentRecord& a, std::size_t i) {
           // Filling to 65 adds 60 agents to the sample's five. With four of those five live, the
           // live total is 4 + 60 = 64, exactly the limit, although the list is longer than that.
           a.id = AgentId(700000 + i);
           a.status = agent_status::AgentStatus{};
           a.status.phase = agent_status::AgentPhase::Ready;
           // A non-zero revision marks the status as reduced, so the phase decides whether the
           // agent is live. The row for 65 live agents leaves the status at its default and relies
           // on the active flag, which covers the other way of being counted.
           a.status.status_revision = 1;
         });
         AgentRecord stopped = s.agents.back();
         // An ID outside the range used by the fill, which ends at 700064, so that the copy is not
         // a duplicate. Being stopped, it raises the list to 66 agents without raising the live
         // count.
         stopped.id = AgentId(799999);
         stopped.status.phase = agent_status::AgentPhase::Stopped;
         s.agents.push_back(stopped);
       },
       ""},
      {"65 live agents",
       [](auto& s) {
         // One more than in the row above: 61 agents are added to the four live ones, giving 65.
         fill(s.agents, 66, [](AgentRecord& a, std::size_t i) {
           a.id = AgentId(700000 + i);
           a.status = agent_status::AgentStatus{};
           a.active = true;  // never reduced: the flag answers
         });
       },
       limits},
      {"256 templates",
       [&](auto& s) { ids(s.templates, 256, [](WorkerTemplate& t, std::uint64_t id) { t.id = id; }); }, ""},
      {"257 templates",
       [&](auto& s) { ids(s.templates, 257, [](WorkerTemplate& t, std::uint64_t id) { t.id = id; }); }, limits},
      {"257 launches",
       [&](auto& s) { ids(s.launches, 257, [](LaunchIntent& l, std::uint64_t id) { l.id = id; }); }, limits},
      {"1000 peer hops",
       [](auto& s) {
         // Keys are texts such as [10,"c0"] and [10,"c1"]. The loop ends on the size of the map,
         // so entries from the sample count, and a key that was already there only costs another
         // turn.
         for (int i = 0; s.peer_hops->size() < 1000; ++i) s.peer_hops.edit()["[10,\"c" + std::to_string(i) + "\"]"] = 1;
       },
       ""},
      {"1001 peer hops",
       [](auto& s) {
         for (int i = 0; s.peer_hops->size() < 1001; ++i) s.peer_hops.edit()["[10,\"c" + std::to_string(i) + "\"]"] = 1;
       },
       limits},
  });
}

// Follows the order of the checks between the record limits and the tasks. Rows that break two
// rules pin that order where it could be rearranged unnoticed.
TEST(ManagerSnapshotValidation, IdentifiersLaunchPromptsAndRoles) {
  // Builds the expected sentence for one kind of record. A zero ID and a repeated ID give the same
  // text, so the kind is the only part that varies.
  const auto ids = [](std::string kind) { return "Manager snapshot has invalid or duplicate " + kind + " IDs"; };
  const std::string policy = "Manager policy exceeds instructions, concurrency, turn, retry, schedule, or template limits";
  expect_rows({
      {"agent 0", [](auto& s) { s.agents.edit(4).id = AgentId(0); }, ids("agent")},
      {"tasks repeated", [](auto& s) { s.tasks.edit(1).id = s.tasks[0].id; }, ids("task")},
      {"launch 0", [](auto& s) { s.launches.edit(0).id = 0; }, ids("launch")},
      {"agents win over tasks",
       [](auto& s) {
         // Both lists hold a duplicate, and the agents must be named although the tasks were
         // damaged first: the order of the checks matters, not the order of the edits.
         s.tasks.edit(1).id = s.tasks[0].id;
         s.agents.edit(4).id = s.agents[0].id;
       },
       ids("agent")},
      {"launch prompt 65536", [](auto& s) { s.launches.edit(0).initial_prompt = bytes(65536); }, ""},
      {"launch prompt 65537", [](auto& s) { s.launches.edit(0).initial_prompt = bytes(65537); },
       "Launch prompt exceeds the text limit"},
      {"deliveries repeated", [](auto& s) { s.deliveries.edit(4).id = s.deliveries[3].id; }, ids("delivery")},
      {"template 0", [](auto& s) { s.templates.edit(0).id = 0; }, ids("template")},
      {"launch prompt wins over deliveries",
       [](auto& s) {
         // The ID checks are not one unbroken block. The launch prompt length is tested after the
         // launch IDs but before the delivery IDs, so the prompt is reported here.
         s.deliveries.edit(4).id = s.deliveries[3].id;
         s.launches.edit(0).initial_prompt = bytes(65537);
       },
       "Launch prompt exceeds the text limit"},
      {"review not required", [](auto& s) { s.managers.edit(0).policy.require_review = false; }, policy},
      {"one agent two roles", [](auto& s) { s.managers.edit(1).agent_id = s.managers[0].agent_id; },
       "An agent may hold at most one manager role"},
      {"role agent 0", [](auto& s) { s.managers.edit(1).agent_id = AgentId(0); },
       "An agent may hold at most one manager role"},
      {"two workspace roles",
       [](auto& s) {
         ManagerRecord again = s.managers[0];
         // The copy goes to an agent without a role. Keeping the original agent would break the
         // rule of one role per agent, which is reported earlier, and the duplicate workspace role
         // would never be reached.
         again.agent_id = AgentId(1004);
         s.managers.push_back(again);
       },
       "Workspace has duplicate or invalid manager roles"},
      {"workspace role of workspace 0", [](auto& s) { s.managers.edit(0).scope = WorkspaceScope{}; },
       "Workspace has duplicate or invalid manager roles"},
      {"two roles of one room",
       [](auto& s) {
         // The same approach for a room: the scope is repeated and the agent is changed, so only
         // the room rule is broken.
         ManagerRecord again = s.managers[1];
         again.agent_id = AgentId(1004);
         s.managers.push_back(again);
       },
       "Group has duplicate or invalid manager roles"},
      {"room role of room 0", [](auto& s) { std::get<GroupScope>(s.managers.edit(1).scope).group_id = GroupId(0); },
       "Group has duplicate or invalid manager roles"},
      {"agent status", [](auto& s) { s.agents.edit(0).status.reason = bytes(2001); },
       "Agent status reason exceeds bounded text limit"},
      {"plans index", [](auto& s) { s.plans_index.edit().plans[0].metadata_revision = 0; },
       "Plans index contains invalid or duplicate metadata"},
  });
}

// Checks the policy directly, without a snapshot around it. Zero is not treated alike in every
// field: no retries is a valid choice, while zero workers, schedule minutes or peer hops are
// refused.
TEST(ManagerPolicyValidation, EveryBoundAtAndPastItsLimit) {
  const std::string refused = "Manager policy exceeds instructions, concurrency, turn, retry, schedule, or template limits";
  using Set = std::function<void(ManagerPolicy&)>;
  // The flag tells whether the policy must be accepted. The template rows repeat ID 1 throughout,
  // so what they test is the length of the list, 64 against 65, and repeated entries are accepted.
  const std::vector<std::pair<Set, bool>> rows = {
      {[](auto& p) { p.instructions = bytes(65536); }, true},
      {[](auto& p) { p.instructions = bytes(65537); }, false},
      {[](auto& p) { p.max_active_workers = 32; }, true},
      {[](auto& p) { p.max_active_workers = 0; }, false},
      {[](auto& p) { p.max_active_workers = 33; }, false},
      {[](auto& p) { p.max_turns_per_run = 51; }, false},
      {[](auto& p) { p.max_turns_per_minute = 11; }, false},
      {[](auto& p) { p.retry_attempts = 0; }, true},
      {[](auto& p) { p.retry_attempts = 3; }, false},
      {[](auto& p) { p.daily_turn_allowance = 10001; }, false},
      {[](auto& p) { p.schedule_minutes = 1440; }, true},
      {[](auto& p) { p.schedule_minutes = 0; }, false},
      {[](auto& p) { p.schedule_minutes = 1441; }, false},
      {[](auto& p) { p.allowed_templates.assign(64, 1); }, true},
      {[](auto& p) { p.allowed_templates.assign(65, 1); }, false},
      {[](auto& p) { p.require_review = false; }, false},
      {[](auto& p) { p.max_peer_hops = 0; }, false},
      {[](auto& p) { p.max_peer_hops = 64; }, true},
      {[](auto& p) { p.max_peer_hops = 65; }, false},
  };
  // The default policy has to pass, since each row alters one field of a default policy and
  // attributes the outcome to that field.
  EXPECT_TRUE(ManagerPolicy{}.validate());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ManagerPolicy policy;
    rows[i].first(policy);
    auto result = policy.validate();
    // These rows carry no names, so the index is what identifies a failing one. Inserting a row
    // shifts the numbers after it.
    EXPECT_EQ(result.has_value(), rows[i].second) << "row " << i;
    if (!result) {
      EXPECT_EQ(result.error(), refused);
    }
  }
}

TEST(ManagerSnapshotValidation, Tasks) {
  // One sentence covers many field rules. Among them, a description or acceptance text must be
  // given exactly once: a reference together with inline text is refused, and so is a blank text
  // with no reference.
  const std::string fields = "Managed task exceeds field or reference limits";
  const std::string provenance = "Managed task result provenance is invalid";
  // The limit of 64 cancellations counts the current one with the earlier ones: 63 earlier plus
  // the current one pass, and 64 earlier plus the current one are refused. Amendments have no such
  // extra entry, so their list itself may hold 64.
  const std::string history = "Managed task lifecycle history exceeds bounded invariants";
  // Task 2 of the sample holds its texts in plans; task 0 is edited inline where needed.
  const auto inline_task = [](ManagerSnapshot& s) -> ManagedTask& {
    // Both references are dropped before inline texts are set, because having the two together is
    // refused. The task is returned by reference so that a row can overwrite one text and leave
    // the other valid.
    ManagedTask& t = s.tasks.edit(0);
    t.description_ref.reset();
    t.acceptance_criteria_ref.reset();
    t.description = "D";
    t.acceptance_criteria = "A";
    return t;
  };
  expect_rows({
      {"plan link repeated",
       [](auto& s) { s.tasks.edit(0).plan_links.push_back(s.tasks[0].plan_links[0]); },
       "Task plan links must be unique by plan name and role"},
      {"workspace 0", [](auto& s) { s.tasks.edit(0).workspace_id = WorkspaceId(0); }, fields},
      {"title 200", [](auto& s) { s.tasks.edit(0).title = bytes(200); }, ""},
      {"title 201", [](auto& s) { s.tasks.edit(0).title = bytes(201); }, fields},
      {"blank title", [](auto& s) { s.tasks.edit(0).title = "   "; }, fields},
      {"description 65536", [&](auto& s) { inline_task(s).description = bytes(65536); }, ""},
      {"description 65537", [&](auto& s) { inline_task(s).description = bytes(65537); }, fields},
      {"reference and inline text", [](auto& s) { s.tasks.edit(0).description = "also inline"; }, fields},
      {"neither reference nor text", [&](auto& s) { inline_task(s).acceptance_criteria = " \n"; }, fields},
      {"128 dependencies",
       [](auto& s) {
         // The sample has three tasks, so growing to 131 adds 128 at indexes 3 to 130. Depending
         // on those keeps every target present and free of cycles, as the added tasks depend on
         // nothing.
         add_tasks(s, 131);
         for (std::size_t i = 3; i < 131; ++i) s.tasks.edit(0).dependencies.push_back(s.tasks[i].id);
       },
       ""},
      {"129 dependencies",
       [](auto& s) {
         add_tasks(s, 132);
         for (std::size_t i = 3; i < 132; ++i) s.tasks.edit(0).dependencies.push_back(s.tasks[i].id);
       },
       fields},
      {"128 evidence items", [](auto& s) { s.tasks.edit(0).result->evidence.resize(128); }, ""},
      {"129 evidence items", [](auto& s) { s.tasks.edit(0).result->evidence.resize(129); }, fields},
      {"the links win over the fields",
       [](auto& s) {
         // The title is too long as well, but the plan link check comes before the field check and
         // decides the sentence.
         s.tasks.edit(0).title = bytes(201);
         s.tasks.edit(0).plan_links.push_back(s.tasks[0].plan_links[0]);
       },
       "Task plan links must be unique by plan name and role"},
      {"submitted attempt above the task's",
       [](auto& s) { std::get<AssigneeSubmitted>(s.tasks.edit(0).result->provenance).attempt = 3; }, provenance},
      {"harvested without delivery",
       [](auto& s) { std::get<SessionHarvested>(s.tasks.edit(1).result->provenance).delivery_id = 0; }, provenance},
      {"fields win over provenance",
       [](auto& s) {
         // Completes the order within a task: links first, then fields, then provenance.
         std::get<AssigneeSubmitted>(s.tasks.edit(0).result->provenance).attempt = 3;
         s.tasks.edit(0).title = "";
       },
       fields},
      {"64 cancellations",
       [](auto& s) { s.tasks.edit(0).prior_cancellations.resize(63, s.tasks[0].prior_cancellations[0]); }, ""},
      {"65 cancellations",
       [](auto& s) { s.tasks.edit(0).prior_cancellations.resize(64, s.tasks[0].prior_cancellations[0]); }, history},
      {"cancellation reason 16384", [](auto& s) { s.tasks.edit(0).cancellation->reason = bytes(16384); }, ""},
      {"cancellation reason 16385", [](auto& s) { s.tasks.edit(0).cancellation->reason = bytes(16385); }, history},
      {"cancellation actor 201", [](auto& s) { s.tasks.edit(0).prior_cancellations[0].actor = bytes(201); }, history},
      {"64 amendments",
       [](auto& s) { s.tasks.edit(0).amendment_history.resize(64, s.tasks[0].amendment_history[0]); }, ""},
      {"65 amendments",
       [](auto& s) { s.tasks.edit(0).amendment_history.resize(65, s.tasks[0].amendment_history[0]); }, history},
      {"amendment reason 2001", [](auto& s) { s.tasks.edit(0).amendment_history[0].reason = bytes(2001); }, history},
      {"amendment changing nothing",
       [](auto& s) {
         auto& a = s.tasks.edit(0).amendment_history[0];
         // An amendment has to change the description, the acceptance criteria or both, so
         // clearing the two flags makes it invalid.
         a.description_changed = a.acceptance_criteria_changed = false;
       },
       history},
      {"amendment skipping a revision", [](auto& s) { s.tasks.edit(0).amendment_history[0].new_revision = 7; }, history},
      {"amendment ahead of the task", [](auto& s) { s.tasks.edit(0).revision = 5; }, history},
      {"amendment at the top revision",
       [](auto& s) {
         auto& t = s.tasks.edit(0);
         // Normally the new revision is the one after the prior revision, and skipping ahead is
         // refused. At the top of the range there is no next value, so equal numbers are accepted
         // there. The task's own revision is raised too, because an amendment may not be ahead of
         // its task.
         t.amendment_history[0].prior_revision = max_u64;
         t.amendment_history[0].new_revision = max_u64;
         t.revision = max_u64;
       },
       ""},
      {"digest of 15 characters", [](auto& s) { s.tasks.edit(0).amendment_history[0].new_description_digest = bytes(15, 'a'); },
       history},
      {"digest in capitals", [](auto& s) { s.tasks.edit(0).amendment_history[0].new_description_digest = "CBF29CE484222325"; },
       ""},
      {"digest not hexadecimal",
       [](auto& s) { s.tasks.edit(0).amendment_history[0].new_description_digest = "cbf29ce48422232g"; }, history},
  });
}

TEST(ManagerSnapshotValidation, StepJournalsAndReceipts) {
  const std::string journal = "Task step journal exceeds bounded invariants";
  const std::string capacity = "Receipt or diagnostic capacity exceeded";
  const std::string identity = "Receipt namespace identity is invalid or duplicated";
  // Replaces the journals with a regular set, two per task in task order, and stops at the count.
  // With the sample's three tasks, a count of 6 uses every slot and a count of 2 covers just the
  // first task.
  const auto journals = [](ManagerSnapshot& s, std::size_t count) {
    // One journal per attempt 1 and 2 of every task.
    s.task_step_journals.clear();
    for (std::size_t i = 0; i < s.tasks.size() && s.task_step_journals.size() < count; ++i) {
      // A journal may not name an attempt above its task's, so the task is raised to 2 before
      // journals for attempts 1 and 2 are added.
      s.tasks.edit(i).attempt = 2;
      for (std::uint32_t attempt = 1; attempt <= 2 && s.task_step_journals.size() < count; ++attempt) {
        // The template comes from the base sample because the list in this snapshot has just been
        // cleared.
        TaskStepJournal j = base_snapshot().task_step_journals[0];
        j.task_id = s.tasks[i].id;
        j.attempt = attempt;
        s.task_step_journals.push_back(j);
      }
    }
  };
  expect_rows({
      {"two journals per task", [&](auto& s) { journals(s, 6); }, ""},
      {"more journals than twice the tasks",
       [&](auto& s) {
         // Six journals are the most that three tasks allow. The seventh also repeats attempt 2 of
         // the first task, yet the capacity sentence is expected, so the total is checked before
         // the single journals.
         journals(s, 6);
         TaskStepJournal extra = s.task_step_journals[0];
         extra.attempt = 2;
         s.task_step_journals.push_back(extra);
       },
       "Task step journal capacity exceeded"},
      {"journal of a missing task", [](auto& s) { s.task_step_journals.edit(0).task_id = ManagedTaskId(424242); },
       "Task step journal refers to a missing task"},
      {"third journal of one task",
       [&](auto& s) {
         // Only the first task has journals here, so the total of three stays well under the
         // overall limit of six. Raising the task's attempt to 3 makes the third journal's attempt
         // legal, which leaves the limit of two journals per task as the broken rule.
         journals(s, 2);
         s.tasks.edit(0).attempt = 3;
         TaskStepJournal third = s.task_step_journals[0];
         third.attempt = 3;
         s.task_step_journals.push_back(third);
       },
       journal},
      {"attempt 0", [](auto& s) { s.task_step_journals.edit(0).attempt = 0; }, journal},
      {"attempt above the task's", [](auto& s) { s.task_step_journals.edit(0).attempt = 3; }, journal},
      {"same attempt twice", [](auto& s) { s.task_step_journals.push_back(s.task_step_journals[0]); }, journal},
      {"reporter 0", [](auto& s) { s.task_step_journals.edit(0).reported_by = AgentId(0); }, journal},
      {"claims verified", [](auto& s) { s.task_step_journals.edit(0).claims_verified = true; }, journal},
      {"no steps", [](auto& s) { s.task_step_journals.edit(0).steps.clear(); }, journal},
      {"16 steps", [](auto& s) { s.task_step_journals.edit(0).steps.resize(16, s.task_step_journals[0].steps[0]); }, ""},
      {"17 steps", [](auto& s) { s.task_step_journals.edit(0).steps.resize(17, s.task_step_journals[0].steps[0]); },
       journal},
      {"label 120", [](auto& s) { s.task_step_journals.edit(0).steps[0].label = bytes(120); }, ""},
      {"label 121", [](auto& s) { s.task_step_journals.edit(0).steps[0].label = bytes(121); }, journal},
      {"blank label", [](auto& s) { s.task_step_journals.edit(0).steps[0].label = "\t"; }, journal},
      {"256 receipts", [](auto& s) { fill(s.receipts, 256, [](auto&, std::size_t) {}); }, ""},
      {"257 receipts", [](auto& s) { fill(s.receipts, 257, [](auto&, std::size_t) {}); }, capacity},
      {"4096 tombstones", [](auto& s) { fill(s.receipt_tombstones, 4096, [](auto&, std::size_t) {}); }, ""},
      {"4097 tombstones", [](auto& s) { fill(s.receipt_tombstones, 4097, [](auto&, std::size_t) {}); }, capacity},
      {"4097 namespaces",
       [](auto& s) {
         // Every added namespace gets its own name and no session digest, since a repeated name or
         // session for one agent is refused for its own reason.
         fill(s.receipt_namespaces, 4097, [](ReceiptNamespace& n, std::size_t i) {
           n.namespace_ = "n" + std::to_string(i);
           n.provider_session_digest.clear();
         });
       },
       capacity},
      {"257 payload diagnostics", [](auto& s) { fill(s.payload_diagnostics, 257, [](auto&, std::size_t) {}); }, capacity},
      {"namespace without a name", [](auto& s) { s.receipt_namespaces.edit(0).namespace_.clear(); }, identity},
      {"namespace of agent 0", [](auto& s) { s.receipt_namespaces.edit(0).actor_id = AgentId(0); }, identity},
      {"namespace repeated",
       [](auto& s) {
         ReceiptNamespace again = s.receipt_namespaces[0];
         // Without the digest, the repeated name is the only clash. The next row does the reverse
         // and keeps the digest under a new name, so each of the two uniqueness rules is tested
         // alone.
         again.provider_session_digest.clear();
         s.receipt_namespaces.push_back(again);
       },
       identity},
      {"session repeated for the agent",
       [](auto& s) {
         ReceiptNamespace again = s.receipt_namespaces[0];
         again.namespace_ = "ns-other";
         s.receipt_namespaces.push_back(again);
       },
       identity},
      {"one name for two agents",
       [](auto& s) {
         // Name and session are both kept and only the agent differs. The row is valid because
         // both are unique per agent, not across the whole snapshot.
         ReceiptNamespace other = s.receipt_namespaces[0];
         other.actor_id = AgentId(1004);
         s.receipt_namespaces.push_back(other);
       },
       ""},
      {"receipt in another agent's namespace", [](auto& s) { s.receipts.edit(0).actor_id = AgentId(1004); },
       "Receipt refers to an unknown durable namespace"},
      {"tombstone in an unknown namespace", [](auto& s) { s.receipt_tombstones.edit(0).namespace_ = "ns-gone"; },
       "Receipt refers to an unknown durable namespace"},
  });
}

// Goes through single deliveries, reply links, trigger events and finally the number of pending
// deliveries per workspace.
TEST(ManagerSnapshotValidation, DeliveriesEventsAndQueues) {
  // Reported before the reply checks: a reply with a correlation of 129 bytes also no longer
  // matches its message, yet this sentence is expected.
  const std::string limits = "Delivery exceeds identity or payload limits";
  // The limit applies to workspaces that have agents. In workspace 10 the 257th pending delivery
  // is refused, while 300 pass in workspace 77, which has none.
  const std::string queue = "Workspace delivery queue exceeds 256 pending records";
  // The last two deliveries of the sample are a message and its reply.
  const auto reply = [](ManagerSnapshot& s) -> Delivery& { return s.deliveries.edit(s.deliveries.size() - 1); };
  // Raises the number of pending deliveries in one workspace to the given total with queued copies
  // of the first delivery. The reply link is cleared so that a copy does not bring the reply rules
  // into play.
  const auto pending = [](ManagerSnapshot& s, std::size_t count, WorkspaceId workspace) {
    Delivery model = s.deliveries[0];
    model.workspace_id = workspace;
    model.state = DeliveryState::Queued;
    model.reply_to_delivery_id.reset();
    std::size_t have = 0;
    // Pending deliveries that the sample already holds for this workspace are counted first, each
    // match adding one. Without this the 256 row would go past the limit.
    for (const Delivery& d : s.deliveries) have += d.workspace_id == workspace && is_pending(d.state);
    // IDs start at 600000, apart from the sample's. The row with finished deliveries relies on
    // this number to recognise the ones added here, so the two must change together.
    for (std::uint64_t id = 600000; have < count; ++id, ++have) {
      model.id = id;
      s.deliveries.push_back(model);
    }
  };
  expect_rows({
      {"payload 65536", [&](auto& s) { reply(s).payload = bytes(65536); }, ""},
      {"payload 65537", [&](auto& s) { reply(s).payload = bytes(65537); }, limits},
      {"hop 8", [&](auto& s) { reply(s).correlation_hop = 8; }, ""},
      {"hop 9", [&](auto& s) { reply(s).correlation_hop = 9; }, limits},
      {"target 0", [&](auto& s) { reply(s).target_agent_id = AgentId(0); }, limits},
      {"sender 0", [&](auto& s) { reply(s).sender_agent_id = AgentId(0); }, limits},
      {"correlation of 128 bytes",
       [&](auto& s) {
         // The message and its reply must carry the same correlation, so both get the long text.
         // Changing the reply alone would fail as inconsistent and say nothing about the length.
         s.deliveries.edit(s.deliveries.size() - 2).correlation_id = bytes(128);
         reply(s).correlation_id = bytes(128);
       },
       ""},
      {"correlation of 129 bytes", [&](auto& s) { reply(s).correlation_id = bytes(129); }, limits},
      {"empty correlation", [&](auto& s) { reply(s).correlation_id = ""; }, limits},
      {"correlation beyond ASCII", [&](auto& s) { reply(s).correlation_id = "chaîne"; }, limits},
      {"reply to a missing delivery", [&](auto& s) { reply(s).reply_to_delivery_id = 31337; },
       "Message reply refers to a missing Delivery"},
      {"reply with another correlation", [&](auto& s) { reply(s).correlation_id = "other-chain"; },
       "Message reply correlation is inconsistent"},
      {"reply to an instruction",
       [&](auto& s) { reply(s).reply_to_delivery_id = s.peer_inboxes[0].turn; },
       "Message reply correlation is inconsistent"},
      {"summary 65537", [](auto& s) { s.pending_events.edit(0).summary = bytes(65537); },
       "Manager trigger event exceeds bounded fields"},
      {"1000000 occurrences", [](auto& s) { s.pending_events.edit(0).occurrence_count = 1000000; }, ""},
      {"1000001 occurrences", [](auto& s) { s.pending_events.edit(0).occurrence_count = 1000001; },
       "Manager trigger event exceeds bounded fields"},
      {"wake reason 2001", [](auto& s) { s.pending_events.edit(0).wake_blocked_reason = bytes(2001); },
       "Manager trigger event exceeds bounded fields"},
      {"256 pending in a workspace with agents", [&](auto& s) { pending(s, 256, WorkspaceId(10)); }, ""},
      {"257 pending in a workspace with agents", [&](auto& s) { pending(s, 257, WorkspaceId(10)); }, queue},
      {"300 pending in a workspace without agents", [&](auto& s) { pending(s, 300, WorkspaceId(77)); }, ""},
      {"300 finished in a workspace with agents",
       [&](auto& s) {
         // The same 300 records would overflow the queue while pending. Marking the added ones
         // finished must free it, which shows that the limit counts by state and not by number of
         // records.
         pending(s, 300, WorkspaceId(10));
         for (std::size_t i = 0; i < s.deliveries.size(); ++i)
           if (s.deliveries[i].id >= 600000) s.deliveries.edit(i).state = DeliveryState::Finished;
       },
       ""},
  });
}

// Small graphs with hand-written answers, given to both the fast check and the walk. Agreement
// between the two alone would not reveal an error they share, so each is compared with the literal
// sentence.
TEST(ManagerSnapshotValidation, DependencyGraphSentences) {
  // Builds a task with only an ID, dependencies and a parent. It lacks the texts a full snapshot
  // needs, which is enough here because the graph checks are called directly.
  const auto task = [](std::uint64_t id, std::vector<std::uint64_t> dependencies, std::optional<std::uint64_t> parent) {
    ManagedTask t;
    t.id = ManagedTaskId(id);
    for (auto d : dependencies) t.dependencies.emplace_back(d);
    if (parent) t.parent_task_id = ManagedTaskId(*parent);
    return t;
  };
  struct Case {
    SharedList<ManagedTask> tasks;
    std::string sentence;
  };
  // In the mixed cases the walk takes the dependency listed last first. With {9, 2} it goes to 2,
  // returns to 1 and reports the cycle; with {2, 9} it meets the missing 9 first. Parents are not
  // edges of this graph, so a task may depend on its own child's ID being its parent's without
  // forming a cycle.
  const std::vector<Case> cases = {
      {{task(1, {2}, {}), task(2, {1}, {})}, "Managed task dependency cycle detected"},
      {{task(1, {1}, {})}, "Managed task dependency cycle detected"},
      {{task(1, {9}, {})}, "Managed task references a missing dependency"},
      {{task(1, {}, 1)}, "Managed task has an invalid parent"},
      {{task(1, {}, 5)}, "Managed task has an invalid parent"},
      {{task(1, {}, 2), task(2, {1}, {})}, ""},
      // The first task only reaches a cycle, which a walk from it never closes: it fails on the
      // missing dependency behind the cycle.
      {{task(1, {2}, {}), task(2, {3, 9}, {}), task(3, {2}, {})}, "Managed task references a missing dependency"},
      // On a cycle and reaching a missing task: whichever the walk meets first.
      {{task(1, {9, 2}, {}), task(2, {1}, {})}, "Managed task dependency cycle detected"},
      {{task(1, {2, 9}, {}), task(2, {1}, {})}, "Managed task references a missing dependency"},
      // A task whose walk is clean is followed by its invalid parent only afterwards.
      {{task(1, {}, {}), task(2, {1}, 2)}, "Managed task has an invalid parent"},
  };
  for (const Case& c : cases) {
    auto fast = ManagerSnapshot::validate_dependency_graph(c.tasks);
    auto walked = detail::validate_dependency_graph_by_walk(c.tasks);
    // Success is compared separately, since the next lines turn a valid result into an empty
    // string and would not tell it from a failure with empty text.
    EXPECT_EQ(fast.has_value(), c.sentence.empty());
    EXPECT_EQ(fast ? std::string() : fast.error(), c.sentence);
    EXPECT_EQ(walked ? std::string() : walked.error(), c.sentence);
  }
  // Through the whole check, as its last step.
  expect_rows({{"dependency on a missing task",
                [](auto& s) { s.tasks.edit(0).dependencies.push_back(ManagedTaskId(31337)); },
                "Managed task references a missing dependency"}});
}

// Compares the two checks on 400 generated graphs, where the walk supplies the expected answer.
// Any change to the fast check has to keep the exact sentence, not just the verdict.
TEST(ManagerSnapshotValidation, LinearDependencyCheckAgreesWithTheWalkOnRandomGraphs) {
  std::size_t failures = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    // Sizes run from 2 to 61 tasks, small enough for the walk to be repeated hundreds of times.
    const std::size_t count = 2 + seed % 60;
    // Steps through 0, 0.25, 0.5, 0.75 and 1 as the seed grows, so both untouched and heavily
    // flawed graphs come up.
    const double flaws = static_cast<double>(seed % 5) / 4.0;
    const auto tasks = manager_samples::random_dependency_tasks(seed, count, 1 + seed % 7, flaws);
    auto fast = ManagerSnapshot::validate_dependency_graph(tasks);
    auto walked = detail::validate_dependency_graph_by_walk(tasks);
    failures += !fast;
    // Stops at the first disagreement and prints its seed, from which the size, the flaw level and
    // the other arguments of that graph can be worked out again.
    ASSERT_EQ(fast ? std::string() : fast.error(), walked ? std::string() : walked.error()) << "seed " << seed;
  }
  // The random graphs exercise both outcomes.
  EXPECT_GT(failures, 0u);
  // If all 400 graphs failed, or none did, the agreement above would cover only one of the two
  // outcomes.
  EXPECT_LT(failures, 400u);
}

// These samples are shaped to be demanding for the checks but must still be accepted, so a
// shortcut that refuses unusual yet legal data shows up here.
TEST(ManagerSnapshotValidation, AdversarialSamplesAreValid) {
  for (const ManagerSnapshot& s :
       {manager_samples::dependency_graph(), manager_samples::deliveries(), manager_samples::receipts()}) {
    auto result = s.validate();
    EXPECT_TRUE(result) << result.error();
  }
}

// The answer depends on the provider as well as the status flag. The first agent offers native
// tools even with the flag set to false; the second does so only once the flag is true, and an
// unset flag counts as no. An unknown agent ID gives false.
TEST(ManagerSnapshotQueries, NativeTools) {
  ManagerSnapshot s = base_snapshot();
  AgentRecord& codex = s.agents.edit(0);
  codex.provider = ProviderKind::Codex;
  codex.status.native_tools = false;
  AgentRecord& claude = s.agents.edit(1);
  claude.provider = ProviderKind::Claude;
  claude.status.native_tools.reset();
  EXPECT_TRUE(s.agent_offers_native_tools(s.agents[0].id));
  EXPECT_FALSE(s.agent_offers_native_tools(s.agents[1].id));
  s.agents.edit(1).status.native_tools = true;
  EXPECT_TRUE(s.agent_offers_native_tools(s.agents[1].id));
  EXPECT_FALSE(s.agent_offers_native_tools(AgentId(424242)));
}

}  // namespace

}  // namespace manager_validation_test
