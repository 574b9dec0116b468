// Manager events and control turns: trigger merging and the queue bounds, plain events, the wake
// rule, turn budgets, opening a turn, failed deliveries told to the responsible manager, and
// releasing a decision whose control delivery no longer carries it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/engine.hpp"
#include "manager_engine_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_engine_events_test {

namespace {

using namespace manager;
using namespace engine_support;

// A fixed start time in milliseconds makes every recorded time exact, and the wake test derives
// its minute bucket from the same value.
constexpr std::uint64_t start_ms = 1'700'000'000'000ULL;

// Sets no trigger kind, subject or times, so these entries fill the queue without matching a
// trigger raised later. The id in the summary keeps the texts distinct, so a plain event "new"
// cannot merge with one of them either.
PendingManagerEvent plain_event(std::uint64_t id, std::uint64_t manager, bool acknowledged) {
  PendingManagerEvent event;
  event.id = id;
  event.manager_id = AgentId(manager);
  event.summary = "event " + std::to_string(id);
  event.acknowledged = acknowledged;
  return event;
}

// The state with `unacknowledged` and then `acknowledged` events of manager 100.
ManagerSnapshot with_events(std::size_t unacknowledged, std::size_t acknowledged) {
  ManagerSnapshot s = small_state();
  // Ids begin above 1000, the first id the engine hands out over the plain small state, so the
  // made-up events can be told from others by number.
  std::uint64_t id = 5000;
  // The unacknowledged events come first and therefore hold the lowest ids, which the control-turn
  // tests rely on when they expect the oldest events.
  for (std::size_t i = 0; i < unacknowledged; ++i) s.pending_events.push_back(plain_event(id++, 100, false));
  for (std::size_t i = 0; i < acknowledged; ++i) s.pending_events.push_back(plain_event(id++, 100, true));
  // Must move past the last id used, or the engine would hand out an id that a queued event
  // already has. With 12 events the ids are 5000 to 5011 and next_id becomes 5012.
  s.next_id = id;
  return s;
}

// The merge key is manager, kind and subject together. Each part is varied on its own after the
// first merge, and each change has to produce a new event.
TEST(ManagerEvents, TriggersOfOneKindAndSubjectMergeUntilAcknowledged) {
  base::TestClock clock(start_ms);
  ManagerEngine engine = engine_over(small_state(), clock);
  auto first = engine.enqueue_manager_trigger(AgentId(100), ManagerTriggerKind::WorkerReport, 5, 7, "first");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 1000u);
  // Without this step the first and last trigger times would be equal, and the test could not tell
  // whether a merge keeps the first one.
  clock.advance(base::Millis(250));
  // The revision goes backwards on purpose, from 7 to 3. A merge takes the newest summary and
  // delivery id but keeps the higher revision, so the event ends with "second", 44 and 7.
  auto second = engine.enqueue_manager_trigger(AgentId(100), ManagerTriggerKind::WorkerReport, 5, 3, "second", 44);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  ASSERT_EQ(engine.snapshot().pending_events.size(), 1u);
  // Everything read through this reference is read before the next enqueue, which may change the
  // queue it points into.
  const PendingManagerEvent& merged = engine.snapshot().pending_events[0];
  EXPECT_EQ(merged.summary, "second");
  EXPECT_EQ(merged.subject_revision, 7u);
  EXPECT_EQ(merged.occurrence_count, 2u);
  EXPECT_EQ(merged.first_triggered_at_ms, start_ms);
  EXPECT_EQ(merged.last_triggered_at_ms, start_ms + 250);
  EXPECT_EQ(merged.delivery_id, 44u);
  EXPECT_FALSE(merged.wake_blocked_reason);

  // Another kind, another subject or another manager make events of their own.
  ASSERT_TRUE(engine.enqueue_manager_trigger(AgentId(100), ManagerTriggerKind::TaskStateChanged, 5, 7, "kind"));
  ASSERT_TRUE(engine.enqueue_manager_trigger(AgentId(100), ManagerTriggerKind::WorkerReport, 6, 7, "subject"));
  ASSERT_TRUE(engine.enqueue_manager_trigger(AgentId(101), ManagerTriggerKind::WorkerReport, 5, 7, "manager"));
  EXPECT_EQ(engine.snapshot().pending_events.size(), 4u);

  // Once acknowledged, the event takes no more triggers.
  ManagerSnapshot s = engine.snapshot();
  // Acknowledgement is written straight into a copy of the state, which then replaces the engine's
  // own; the queue keeps its order, so index 0 is still the merged event.
  s.pending_events.edit(0).acknowledged = true;
  ASSERT_TRUE(engine.replace_snapshot(s));
  // Same manager, kind and subject as the first trigger, so only the acknowledged flag can keep it
  // from merging. It becomes the fifth event, at the back, with a count starting again at 1.
  auto third = engine.enqueue_manager_trigger(AgentId(100), ManagerTriggerKind::WorkerReport, 5, 8, "third");
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
  EXPECT_EQ(engine.snapshot().pending_events.size(), 5u);
  EXPECT_EQ(engine.snapshot().pending_events.back().occurrence_count, 1u);
}

// Pins two thresholds: from 1000 queued events the acknowledged ones are dropped to make room, and
// 2000 events left after that mean refusal.
TEST(ManagerEvents, QueueBoundsForTriggersAndPlainEvents) {
  struct Case {
    std::string name;
    std::size_t unacknowledged, acknowledged;
    bool accepted;
    std::size_t size_after;  // when accepted
  };
  // With 500 and 500 the total reaches 1000, the 500 acknowledged go, and the new one makes 501.
  // With 1999 and 1 the drop leaves 1999, so one more fits and gives 2000. With 999 acknowledged
  // the total is below 1000, nothing is dropped and the result is 1000.
  const std::vector<Case> cases = {
      {"999 acknowledged stay below 1000", 0, 999, true, 1000},
      {"1000 unacknowledged", 1000, 0, true, 1001},
      {"at 1000 the acknowledged ones go", 500, 500, true, 501},
      {"1999 and one acknowledged", 1999, 1, true, 2000},
      {"2000 unacknowledged", 2000, 0, false, 0},
  };
  // Both ways of raising an event must obey the same bounds, so each case runs once through the
  // trigger call and once through the plain one.
  for (bool trigger : {true, false}) {
    for (const Case& c : cases) {
      const std::string name = c.name + (trigger ? " (trigger)" : " (plain)");
      ManagerEngine engine = engine_over(with_events(c.unacknowledged, c.acknowledged));
      // The text form of the whole state is kept so that a refusal can be shown to change nothing,
      // not merely to leave the queue length alone.
      const std::string before = compact(engine.snapshot());
      auto result = trigger ? engine.enqueue_manager_trigger(AgentId(100), ManagerTriggerKind::MessageReceived, 1, 1,
                                                             "new")
                            : engine.enqueue_manager_event(AgentId(100), "new");
      if (c.accepted) {
        ASSERT_TRUE(result) << name << ": " << result.error();
        EXPECT_EQ(engine.snapshot().pending_events.size(), c.size_after) << name;
        // The length alone would not show which event survived; the new one has to be the last in
        // the queue.
        EXPECT_EQ(engine.snapshot().pending_events.back().summary, "new") << name;
      } else {
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), "Manager event queue capacity reached") << name;
        EXPECT_EQ(compact(engine.snapshot()), before) << name;
      }
    }
  }
}

TEST(ManagerEvents, SummaryBounds) {
  ManagerEngine engine = engine_over(small_state());
  // The limit is inclusive: 65536 characters are accepted by both calls, and one more is refused
  // by both.
  const std::string at_limit(65536, 'x');
  const std::string past_limit(65537, 'x');
  EXPECT_TRUE(engine.enqueue_manager_trigger(AgentId(100), ManagerTriggerKind::WorkerReport, 1, 1, at_limit));
  EXPECT_TRUE(engine.enqueue_manager_event(AgentId(100), at_limit));
  const std::string before = compact(engine.snapshot());
  // Subject 2 has no event yet, so an event queued in spite of the refusal would show up as a
  // difference in the state.
  auto trigger = engine.enqueue_manager_trigger(AgentId(100), ManagerTriggerKind::WorkerReport, 2, 1, past_limit);
  ASSERT_FALSE(trigger);
  EXPECT_EQ(trigger.error(), "Manager trigger summary exceeds the delivery text bound");
  auto plain = engine.enqueue_manager_event(AgentId(100), past_limit);
  ASSERT_FALSE(plain);
  // The plain call gives one text for an overlong summary and for a full queue, so this text alone
  // does not tell which bound was hit; only two events are queued here.
  EXPECT_EQ(plain.error(), "Manager event queue capacity reached");
  EXPECT_EQ(compact(engine.snapshot()), before);
}

TEST(ManagerEvents, PlainEventsMergeBySummaryUnlessMergingIsOff) {
  ManagerEngine engine = engine_over(small_state());
  auto first = engine.enqueue_manager_event(AgentId(100), "Launch finished");
  ASSERT_TRUE(first);
  const std::string after_first = compact(engine.snapshot());
  // Compares the whole result, so the repeated call must succeed and return the id of the event
  // already queued.
  EXPECT_EQ(engine.enqueue_manager_event(AgentId(100), "Launch finished"), first);
  // Unlike a merged trigger, a repeated plain event leaves no trace: no count goes up and no time
  // is recorded.
  EXPECT_EQ(compact(engine.snapshot()), after_first);
  const PendingManagerEvent& event = engine.snapshot().pending_events[0];
  EXPECT_FALSE(event.trigger_kind);
  EXPECT_EQ(event.occurrence_count, 0u);
  EXPECT_FALSE(event.first_triggered_at_ms);

  // The last argument switches merging off, so an equal summary for the same manager still gets
  // its own event and id.
  auto separate = engine.enqueue_manager_event_impl(AgentId(100), "Launch finished", false);
  ASSERT_TRUE(separate);
  EXPECT_NE(*separate, *first);
  // A plain event needs no role.
  EXPECT_TRUE(engine.enqueue_manager_event(AgentId(999), "Launch finished"));
  // The three are the merged event, the separate one with the same text, and the one for manager
  // 999; the same summary does not merge across managers.
  EXPECT_EQ(engine.snapshot().pending_events.size(), 3u);
}

// A trigger is queued in every case; what varies is whether it also starts the manager. Only a
// paused manager with wake_on_report set and turns left this minute becomes Running. A running one
// is left alone even with its budget spent, because there is nothing to wake.
TEST(ManagerEvents, WakeRuleByManagerState) {
  struct Case {
    std::string name;
    ManagerRunState state;
    bool wake_on_report;
    bool budget_spent;
    ManagerRunState state_after;
    bool wake_after;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"paused, may wake", ManagerRunState::Paused, true, false, ManagerRunState::Running, false, std::nullopt},
      {"paused, may wake, no budget", ManagerRunState::Paused, true, true, ManagerRunState::NeedsAttention, true,
       "Manager wake blocked by its configured turn budget; trigger retained"},
      {"paused by the user", ManagerRunState::Paused, false, false, ManagerRunState::Paused, false,
       "Explicit user pause blocks automatic wake; trigger retained"},
      {"running", ManagerRunState::Running, false, true, ManagerRunState::Running, false, std::nullopt},
      {"needs attention", ManagerRunState::NeedsAttention, true, false, ManagerRunState::NeedsAttention, true,
       "Manager already needs attention; trigger retained without another turn"},
  };
  for (const Case& c : cases) {
    base::TestClock clock(start_ms);
    ManagerSnapshot s = small_state();
    ManagerRecord& role = s.managers.edit(0);
    role.state = c.state;
    role.wake_on_report = c.wake_on_report;
    // The stored bucket has to match the clock's minute. With another bucket the count below would
    // belong to a different minute and would not stand for a spent budget.
    role.minute_bucket = ManagerEngine::minute_bucket_of(start_ms);
    role.turns_this_minute = c.budget_spent ? role.policy.max_turns_per_minute : 0;
    ManagerEngine engine = engine_over(s, clock);
    auto raised = engine.enqueue_manager_trigger(AgentId(100), ManagerTriggerKind::WorkerReport, 1, 1, "report");
    ASSERT_TRUE(raised) << c.name;
    EXPECT_EQ(engine.snapshot().managers[0].state, c.state_after) << c.name;
    // The wake permission is used up by a successful wake, so it turns false there. A wake stopped
    // by the budget keeps it, as does a manager already needing attention.
    EXPECT_EQ(engine.snapshot().managers[0].wake_on_report, c.wake_after) << c.name;
    EXPECT_EQ(engine.snapshot().pending_events[0].wake_blocked_reason, c.reason) << c.name;
  }

  // A woken manager is running: the next trigger records no reason, replacing an earlier one.
  ManagerSnapshot s = small_state();
  s.managers.edit(0).state = ManagerRunState::Paused;
  ManagerEngine engine = engine_over(s);
  ASSERT_TRUE(engine.enqueue_manager_trigger(AgentId(100), ManagerTriggerKind::WorkerReport, 1, 1, "a"));
  EXPECT_TRUE(engine.snapshot().pending_events[0].wake_blocked_reason);
  ManagerSnapshot resumed = engine.snapshot();
  // The manager is set running by replacing the state, not by a trigger, so the old reason is
  // still on the event until the next trigger arrives.
  resumed.managers.edit(0).state = ManagerRunState::Running;
  ASSERT_TRUE(engine.replace_snapshot(resumed));
  // Same kind and subject as before, so it merges into event 0, and the check below looks at the
  // very event that carried the reason.
  ASSERT_TRUE(engine.enqueue_manager_trigger(AgentId(100), ManagerTriggerKind::WorkerReport, 1, 2, "b"));
  EXPECT_FALSE(engine.snapshot().pending_events[0].wake_blocked_reason);
}

// The error alone does not undo the enqueue: called directly, the trigger returns an error while
// its event stays in the queue. A caller that wants all or nothing has to wrap the call in a
// transaction.
TEST(ManagerEvents, TriggerForAManagerWithoutRoleIsRefusedButKeepsTheQueuedEvent) {
  ManagerEngine engine = engine_over(small_state());
  auto refused = engine.enqueue_manager_trigger(AgentId(200), ManagerTriggerKind::WorkerReport, 1, 1, "report");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Trigger target manager role not found");
  EXPECT_EQ(engine.snapshot().pending_events.size(), 1u);
  // Inside a transaction nothing remains.
  const std::string before = compact(engine.snapshot());
  // The failed result returned by the callable makes the transaction restore the state. Subject 2
  // differs from the event left above, so anything left behind would appear as a second event.
  auto wrapped = engine.transaction([&] {
    return engine.enqueue_manager_trigger(AgentId(200), ManagerTriggerKind::WorkerReport, 2, 1, "report");
  });
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(compact(engine.snapshot()), before);
}

// The state with `events` unacknowledged events for manager 100 and its role shaped by `shape`.
template <class Shape>
ManagerEngine turn_engine(std::size_t events, Shape shape) {
  // The role is shaped before the engine is built, so each test begins from a finished state;
  // index 0 is the role of manager 100.
  ManagerSnapshot s = with_events(events, 0);
  shape(s.managers.edit(0));
  return engine_over(s);
}

// Separates two kinds of "no": a manager that may not take a turn now gives a successful but empty
// result, while an agent without a role gives an error.
TEST(ControlTurns, NoTurnWithoutRunningStateEventsOrWithAnOpenTurn) {
  const std::uint64_t minute = 100;
  const std::int64_t day = 5;
  struct Case {
    std::string name;
    std::size_t events;
    ManagerRunState state;
    bool open_turn;
  };
  const std::vector<Case> cases = {
      {"no events", 0, ManagerRunState::Running, false},
      {"paused", 3, ManagerRunState::Paused, false},
      {"needs attention", 3, ManagerRunState::NeedsAttention, false},
      {"turn already open", 3, ManagerRunState::Running, true},
  };
  for (const Case& c : cases) {
    ManagerEngine engine = turn_engine(c.events, [&](ManagerRecord& role) {
      role.state = c.state;
      // An open turn is marked by the decision id alone; the role stays Running while the turn is
      // open.
      if (c.open_turn) role.active_decision_id = "decision-1";
    });
    const std::string before = compact(engine.snapshot());
    auto turn = engine.begin_control_turn(AgentId(100), minute, day);
    ASSERT_TRUE(turn) << c.name;
    EXPECT_FALSE(*turn) << c.name;
    // An unchanged state also shows that no id was taken and no turn was counted.
    EXPECT_EQ(compact(engine.snapshot()), before) << c.name;
  }
  ManagerEngine engine = turn_engine(1, [](ManagerRecord&) {});
  auto missing = engine.begin_control_turn(AgentId(200), minute, day);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Manager role not found");
}

TEST(ControlTurns, OpensWithTheOldestEightEventsAndCountsTheTurn) {
  ManagerSnapshot s = with_events(12, 0);
  // Placing this event at the very front shows that events are picked by manager and not by
  // position. It also shifts event 5000 to index 1, which the last check of this test reads.
  s.pending_events.insert(0, plain_event(4999, 101, false));  // another manager's event is not taken
  ManagerRecord& role = s.managers.edit(0);
  // The stored minute and day are each one behind those passed in below, so both counters restart
  // before the turn is counted: 9 becomes 1 and 40 becomes 1. The run counter does not depend on
  // time and goes from 3 to 4.
  role.minute_bucket = 99;
  role.turns_this_minute = 9;
  role.utc_day = 4;
  role.turns_today = 40;
  role.turns_this_run = 3;
  role.repair_used = true;
  ManagerEngine engine = engine_over(s);
  // Copied before the call, because opening a turn takes its decision number from this counter.
  const std::uint64_t next = engine.snapshot().next_id;
  auto turn = engine.begin_control_turn(AgentId(100), 100, 5);
  ASSERT_TRUE(turn) << turn.error();
  ASSERT_TRUE(*turn);
  EXPECT_EQ((*turn)->decision_id, "decision-" + std::to_string(next));
  // Of the 12 events for manager 100 the turn takes 5000 to 5007; 5008 to 5011 stay behind for a
  // later one.
  ASSERT_EQ((*turn)->events.size(), 8u);
  EXPECT_EQ((*turn)->events.front().id, 5000u);
  EXPECT_EQ((*turn)->events.back().id, 5007u);
  const ManagerRecord& after = engine.snapshot().managers[0];
  EXPECT_EQ(after.active_decision_id, (*turn)->decision_id);
  // The repair allowance belongs to a single turn, so opening a new turn clears the used mark left
  // by the previous one.
  EXPECT_FALSE(after.repair_used);
  EXPECT_EQ(after.minute_bucket, 100u);
  EXPECT_EQ(after.turns_this_minute, 1u);
  EXPECT_EQ(after.utc_day, 5);
  EXPECT_EQ(after.turns_today, 1u);
  EXPECT_EQ(after.turns_this_run, 4u);
  // Events are not acknowledged by opening the turn: the host does that with the control delivery.
  EXPECT_FALSE(engine.snapshot().pending_events[1].acknowledged);
}

TEST(ControlTurns, Budgets) {
  const std::uint64_t minute = 100;
  const std::int64_t day = 5;
  // NoTurn is a successful empty result that leaves the manager running, as at the minute limit,
  // which passes with the next minute. Refused is an error that also moves the manager to
  // NeedsAttention.
  enum class Expect { Turn, NoTurn, Refused };
  struct Case {
    std::string name;
    ManagerMode mode;
    // Counts of turns already taken, compared before the new one is added: 9 against a limit of 10
    // still opens a turn, while 10 does not.
    std::uint32_t turns_this_minute, turns_this_run, turns_today;
    // A stored minute or day other than the current one makes its counter start from zero. That is
    // why 10 turns from minute 99 do not block minute 100, and 10000 turns from day 4 do not block
    // day 5.
    std::uint64_t stored_minute;
    std::int64_t stored_day;
    Expect expect;
  };
  // Default policy: 10 a minute, 50 a run, 10000 a day.
  const std::vector<Case> cases = {
      {"one below the minute limit", ManagerMode::OnDemand, 9, 0, 0, minute, day, Expect::Turn},
      {"at the minute limit", ManagerMode::OnDemand, 10, 0, 0, minute, day, Expect::NoTurn},
      {"minute limit of an earlier minute", ManagerMode::OnDemand, 10, 0, 0, minute - 1, day, Expect::Turn},
      {"one below the run limit", ManagerMode::OnDemand, 0, 49, 0, minute, day, Expect::Turn},
      {"at the run limit", ManagerMode::OnDemand, 0, 50, 0, minute, day, Expect::Refused},
      {"on demand far above the daily allowance", ManagerMode::OnDemand, 0, 0, 20000, minute, day, Expect::Turn},
      {"always available at the daily allowance", ManagerMode::AlwaysAvailable, 0, 0, 10000, minute, day,
       Expect::Refused},
      {"always available after midnight", ManagerMode::AlwaysAvailable, 0, 0, 10000, minute, day - 1, Expect::Turn},
      {"until complete at the daily allowance", ManagerMode::UntilComplete, 0, 0, 10000, minute, day, Expect::Turn},
  };
  for (const Case& c : cases) {
    ManagerEngine engine = turn_engine(2, [&](ManagerRecord& role) {
      // The mode decides whether the daily limit counts: of the three modes tried, only
      // AlwaysAvailable is refused at 10000 turns, while OnDemand opens a turn even at 20000.
      role.policy.mode = c.mode;
      role.turns_this_minute = c.turns_this_minute;
      role.turns_this_run = c.turns_this_run;
      role.turns_today = c.turns_today;
      role.minute_bucket = c.stored_minute;
      role.utc_day = c.stored_day;
    });
    const std::uint64_t next_id = engine.snapshot().next_id;
    auto turn = engine.begin_control_turn(AgentId(100), minute, day);
    const ManagerRecord& role = engine.snapshot().managers[0];
    // The counters are rolled to the given minute and day whatever follows.
    EXPECT_EQ(role.minute_bucket, minute) << c.name;
    EXPECT_EQ(role.utc_day, day) << c.name;
    switch (c.expect) {
      case Expect::Turn:
        ASSERT_TRUE(turn && *turn) << c.name;
        EXPECT_EQ(role.state, ManagerRunState::Running) << c.name;
        break;
      case Expect::NoTurn:
        ASSERT_TRUE(turn) << c.name;
        EXPECT_FALSE(*turn) << c.name;
        EXPECT_EQ(role.state, ManagerRunState::Running) << c.name;
        EXPECT_EQ(engine.snapshot().next_id, next_id) << c.name;
        EXPECT_FALSE(role.active_decision_id) << c.name;
        break;
      case Expect::Refused:
        ASSERT_FALSE(turn) << c.name;
        EXPECT_EQ(turn.error(), "Manager model-turn budget reached") << c.name;
        EXPECT_EQ(role.state, ManagerRunState::NeedsAttention) << c.name;
        // The refusal comes before a decision id is taken, so it leaves no gap in the numbering.
        EXPECT_EQ(engine.snapshot().next_id, next_id) << c.name;
        break;
    }
  }
}

// Sender and task are left unset, so unless a test fills them in, the responsible manager has to
// be found through the target agent.
Delivery delivery(std::uint64_t id, std::uint64_t target, DeliveryKind kind, DeliveryState state) {
  Delivery d;
  d.id = id;
  d.workspace_id = WorkspaceId(1);
  d.target_agent_id = AgentId(target);
  d.kind = kind;
  d.state = state;
  d.payload = "payload";
  return d;
}

ManagedTask task(std::uint64_t id, std::optional<std::uint64_t> reviewer) {
  ManagedTask t;
  t.id = ManagedTaskId(id);
  t.workspace_id = WorkspaceId(1);
  t.group_id = GroupId(11);
  t.title = "task";
  t.description = "description";
  t.acceptance_criteria = "criteria";
  if (reviewer) t.reviewer_id = AgentId(*reviewer);
  return t;
}

// A sender or reviewer is told only if it has a manager role; otherwise the search goes on to the
// manager of the target's room, then to that of the workspace. Agent 201 sits in a room managed by
// 101, and manager 100 covers the workspace.
TEST(ManagerEvents, FailedDeliveryTellsTheResponsibleManager) {
  struct Case {
    std::string name;
    std::function<void(ManagerSnapshot&, Delivery&)> shape;
    std::optional<std::uint64_t> told;  // none: nothing raised
  };
  const std::vector<Case> cases = {
      {"the sending manager", [](ManagerSnapshot&, Delivery& d) { d.sender_agent_id = AgentId(101); }, 101},
      {"a sender without a role passes to the room",
       [](ManagerSnapshot&, Delivery& d) { d.sender_agent_id = AgentId(200); }, 101},
      {"the task's reviewing manager",
       [](ManagerSnapshot& s, Delivery& d) {
         // Reviewer 100 is chosen because the room would give 101, so the result shows that the
         // reviewer comes before the room.
         s.tasks.push_back(task(7, 100));
         d.task_id = ManagedTaskId(7);
       },
       100},
      {"a reviewer without a role passes to the room",
       [](ManagerSnapshot& s, Delivery& d) {
         s.tasks.push_back(task(7, 200));
         d.task_id = ManagedTaskId(7);
       },
       101},
      {"the room manager before the workspace manager", [](ManagerSnapshot&, Delivery&) {}, 101},
      {"the workspace manager for a room without one",
       [](ManagerSnapshot&, Delivery& d) { d.target_agent_id = AgentId(200); }, 100},
      {"no manager in the workspace",
       [](ManagerSnapshot&, Delivery& d) {
         d.workspace_id = WorkspaceId(2);
         d.target_agent_id = AgentId(300);
       },
       std::nullopt},
      {"an unknown target", [](ManagerSnapshot&, Delivery& d) { d.target_agent_id = AgentId(777); }, std::nullopt},
      {"a finished delivery raises nothing",
       [](ManagerSnapshot&, Delivery& d) { d.state = DeliveryState::Finished; }, std::nullopt},
  };
  for (DeliveryState state : {DeliveryState::Failed, DeliveryState::Uncertain}) {
    for (const Case& c : cases) {
      ManagerSnapshot s = small_state();
      Delivery d = delivery(900, 201, DeliveryKind::Message, state);
      // Has to run before the delivery is added to the state, since the shape changes this local
      // object. It also runs after the loop's state is set, which lets the finished case override
      // it.
      c.shape(s, d);
      s.deliveries.push_back(d);
      ManagerEngine engine = engine_over(s);
      const std::string before = compact(engine.snapshot());
      auto told = engine.trigger_delivery_failure(900);
      // Finding nobody to tell is still a success; an error is kept for a delivery id that does
      // not exist.
      ASSERT_TRUE(told) << c.name << ": " << told.error();
      if (!c.told) {
        EXPECT_EQ(compact(engine.snapshot()), before) << c.name;
        continue;
      }
      ASSERT_EQ(engine.snapshot().pending_events.size(), 1u) << c.name;
      const PendingManagerEvent& event = engine.snapshot().pending_events[0];
      EXPECT_EQ(event.manager_id, AgentId(*c.told)) << c.name;
      EXPECT_EQ(event.trigger_kind, ManagerTriggerKind::DeliveryFailed);
      EXPECT_EQ(event.subject_id, 900u);
      const bool uncertain = state == DeliveryState::Uncertain;
      // Uncertain ranks above Failed. Both use the delivery as subject, and a merge keeps the
      // higher revision, so an event that saw both would hold 2.
      EXPECT_EQ(event.subject_revision, uncertain ? 2u : 1u);
      // The failed delivery is named as the subject only; the delivery field of the event stays
      // empty.
      EXPECT_FALSE(event.delivery_id);
      EXPECT_EQ(event.summary,
                std::string("Delivery 900 became ") + (uncertain ? "Uncertain" : "Failed") +
                    "; inspect transport evidence before retrying. Accepted proves only that a provider turn "
                    "started, never comprehension.");
    }
  }
  ManagerEngine engine = engine_over(small_state());
  auto missing = engine.trigger_delivery_failure(900);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Delivery trigger target not found");
}

// An open decision is kept only while a control delivery to that manager, not yet finished,
// carries its id. The payload is searched from the end for the last line starting with a brace,
// and that line alone decides.
TEST(ControlTurns, StaleDecisionIsReleasedUnlessAPendingControlDeliveryCarriesIt) {
  struct Case {
    std::string name;
    std::string payload;
    DeliveryKind kind;
    DeliveryState state;
    bool released;
  };
  // Contains no line starting with a brace, so only what a case appends can carry a decision.
  const std::string prompt = "Events:\n- one\n";
  // With decision-7 followed by decision-6, the search stops at decision-6 and the open turn is
  // released, although the right id stands one line above. A broken last brace line has the same
  // effect. Plain text and empty lines, also those ending in a carriage return, are passed over.
  const std::vector<Case> cases = {
      {"carried on the last line", prompt + "{\"decision_id\":\"decision-7\"}", DeliveryKind::Control,
       DeliveryState::Sent, false},
      {"carried before trailing empty lines", prompt + "{\"decision_id\":\"decision-7\"}\r\n\n\r\n",
       DeliveryKind::Control, DeliveryState::Accepted, false},
      {"later plain lines are skipped", prompt + "{\"decision_id\":\"decision-7\"}\nanswer with JSON",
       DeliveryKind::Control, DeliveryState::Queued, false},
      {"only the last brace line counts", prompt + "{\"decision_id\":\"decision-7\"}\n{\"decision_id\":\"decision-6\"}",
       DeliveryKind::Control, DeliveryState::Sent, true},
      {"the last brace line is not JSON", prompt + "{\"decision_id\":\"decision-7\"}\n{not json",
       DeliveryKind::Control, DeliveryState::Sent, true},
      {"an identifier that is no string", prompt + "{\"decision_id\":7}", DeliveryKind::Control, DeliveryState::Sent,
       true},
      {"a finished control delivery", prompt + "{\"decision_id\":\"decision-7\"}", DeliveryKind::Control,
       DeliveryState::Finished, true},
      {"a message carrying the line", prompt + "{\"decision_id\":\"decision-7\"}", DeliveryKind::Message,
       DeliveryState::Sent, true},
      {"no brace line", "decision-7", DeliveryKind::Control, DeliveryState::Sent, true},
  };
  for (const Case& c : cases) {
    ManagerSnapshot s = small_state();
    s.managers.edit(0).active_decision_id = "decision-7";
    // The delivery targets manager 100, the owner of the open decision, so only its payload, kind
    // and state decide the outcome.
    Delivery d = delivery(900, 100, c.kind, c.state);
    d.payload = c.payload;
    s.deliveries.push_back(d);
    ManagerEngine engine = engine_over(s);
    EXPECT_EQ(engine.release_stale_decision(AgentId(100)), c.released) << c.name;
    // The return value and the state must agree: the stored id is gone exactly when the call
    // reports a release.
    EXPECT_EQ(engine.snapshot().managers[0].active_decision_id.has_value(), !c.released) << c.name;
  }
  ManagerEngine engine = engine_over(small_state());
  EXPECT_FALSE(engine.release_stale_decision(AgentId(100)));  // no open turn
  EXPECT_FALSE(engine.release_stale_decision(AgentId(200)));  // no role
}

}  // namespace

}  // namespace manager_engine_events_test
