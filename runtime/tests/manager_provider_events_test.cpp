// Provider events through the engine: which events are ignored (stale process, other session,
// unknown agent, a delivery no longer in flight), what a started and a completed turn do to the
// delivery, the assignment's task, the control turn's messages and the agent's status, and how a
// closed session takes the agent's work back, with every stored text byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/engine.hpp"
#include "manager_engine_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_provider_events_test {

namespace {

using namespace manager;
using namespace engine_support;
using agent_status::AgentPhase;
using structured::StructuredEvent;
using structured::TurnOutcome;

// The fixture clock starts here, and stored times are compared with this value. It is not a whole
// number of seconds: a time kept in seconds becomes 1700000123456 / 1000 = 1700000123, so a mix-up
// of the two units shows up in the checks.
constexpr std::uint64_t start_ms = 1'700'000'123'456ULL;

// Expected last_error of a delivery whose turn ended as Failed or LimitReached, provided no error
// was stored on it before. The comparison is on the whole text, so any change of wording in the
// engine has to be made here too.
const std::string failed_text =
    "Provider reported a failed turn and the turn event carries no reason; read that conversation's private provider "
    "diagnostics for the cause.";
// The counterpart for TurnOutcome::Unknown, which leads to the Uncertain state instead of Failed
// because the turn may have had an effect.
const std::string uncertain_text =
    "Provider reported an outcome this client could not classify and the turn event carries no reason; the effect "
    "may exist. Read that conversation's private provider diagnostics.";

// Builds a delivery that belongs to the agent's current process: generation 1 and session
// "session-<agent>" are the same values that event() sends by default. A test that wants a stale
// delivery changes these fields afterwards.
Delivery delivery(std::uint64_t id, DeliveryKind kind, DeliveryState state, std::uint64_t agent = 200) {
  Delivery d;
  d.id = id;
  // Agent 300 is placed in workspace 2 and the other agents in workspace 1.
  d.workspace_id = WorkspaceId(agent == 300 ? 2 : 1);
  d.target_agent_id = AgentId(agent);
  d.process_generation = 1;
  d.session_id = "session-" + std::to_string(agent);
  d.kind = kind;
  d.state = state;
  d.payload = "payload " + std::to_string(id);
  return d;
}

// An assignment for worker 200 on task 500. The attempt has to equal the task's own attempt for a
// completed turn to move the task; CompletedTurnEdgeCases covers the case where they differ.
Delivery assignment(std::uint64_t id, DeliveryState state, std::uint32_t attempt = 1) {
  Delivery d = delivery(id, DeliveryKind::Assignment, state);
  d.task_id = ManagedTaskId(500);
  d.task_attempt = attempt;
  return d;
}

// Task 500 in room 10, reviewed by the workspace manager (agent 100), assigned to worker 200.
ManagedTask assigned_task(ManagedTaskState state, std::uint32_t attempt = 1) {
  // Only the state and the attempt vary between tests. The caller must pair them with a fitting
  // delivery, since the fixture refuses a snapshot that does not validate.
  ManagedTask t;
  t.id = ManagedTaskId(500);
  t.workspace_id = WorkspaceId(1);
  t.group_id = GroupId(10);
  t.title = "Parser";
  t.description = "Write the parser.";
  t.acceptance_criteria = "Tests pass.";
  t.state = state;
  t.assignee_id = AgentId(200);
  t.reviewer_id = AgentId(100);
  t.attempt = attempt;
  // The starting point for the revision checks: one change of the task gives 6, and a task that
  // was left alone still has 5.
  t.revision = 5;
  return t;
}

// The defaults name worker 200 in its current process and session, so an event built with them
// passes the engine's staleness checks. Tests of ignored events override one of these values at a
// time, and std::nullopt stands for an event that carries no session.
StructuredEvent event(structured::StructuredEventKind kind, std::uint64_t agent = 200, std::uint64_t generation = 1,
                      std::optional<std::string> session = "session-200") {
  StructuredEvent e;
  e.agent = AgentId(agent);
  e.generation = generation;
  e.session = std::move(session);
  e.kind = std::move(kind);
  return e;
}

// Passing std::nullopt as the delivery gives a turn that belongs to no delivery, which the engine
// books as unattributed work. The turn id can be left out as well, to check that a stored one
// survives.
StructuredEvent started(std::optional<std::uint64_t> delivery, std::optional<std::string> turn = "turn-1") {
  return event(structured::TurnStarted{structured::origin::task_assignment, std::move(turn), delivery});
}

// The turn id is fixed to "turn-1", so a delivery that never saw a start event still gets this
// provider_turn_id from the completion. The reply becomes the summary of a harvested task result.
StructuredEvent completed(std::optional<std::uint64_t> delivery, TurnOutcome outcome,
                          std::optional<std::string> reply = "All done.") {
  return event(structured::TurnCompleted{structured::origin::task_assignment, outcome, std::move(reply), "turn-1",
                                         delivery});
}

// Sets the first capability slot alone, which is the one the tests below see arrive in the agent's
// native_tools flag: Yes gives true, No gives false and Unknown leaves the flag as it was.
StructuredEvent ready(structured::Capability tools, std::optional<std::string> session, std::uint64_t generation = 1) {
  structured::Ready r;
  r.capabilities[0] = tools;
  return event(r, 200, generation, std::move(session));
}

// Owns one engine over one checked snapshot, together with the clock it is built with. The clock
// is declared first because members are initialised in declaration order and the engine's
// initialiser uses it; swapping the two would pass an unconstructed clock.
struct Fixture {
  base::TestClock clock{start_ms};
  ManagerEngine engine;
  // The snapshot is taken by value and checked before the engine sees it, so one prepared state
  // can feed several fixtures without carrying changes from one to the next.
  explicit Fixture(ManagerSnapshot s) : engine(engine_over(check(std::move(s)), clock)) {}
  static ManagerSnapshot check(ManagerSnapshot s) {
    // A mistake in a test's own set-up stops the test here with the validator's sentence, instead
    // of appearing later as a puzzling engine result.
    if (auto valid = s.validate(); !valid) throw std::runtime_error(valid.error());
    return s;
  }
  // Gives a reference into the engine, as do the two lookups below, so the tests fetch records
  // after the event they want to examine.
  const ManagerSnapshot& state() const { return engine.snapshot(); }
  const Delivery& delivery(std::uint64_t id) const {
    for (const Delivery& d : state().deliveries)
      if (d.id == id) return d;
    // Throwing ends the test with the missing id in the message; returning a default record would
    // let some of the checks pass by accident.
    throw std::runtime_error("no delivery " + std::to_string(id));
  }
  const AgentRecord& agent(std::uint64_t id) const {
    for (const AgentRecord& a : state().agents)
      if (a.id == AgentId(id)) return a;
    throw std::runtime_error("no agent " + std::to_string(id));
  }
  // Keeps the order in which the events are queued. Comparing the whole vector therefore checks
  // the order of the notices and also that no further notice reached this manager.
  std::vector<std::string> summaries_for(std::uint64_t manager) const {
    std::vector<std::string> out;
    for (const PendingManagerEvent& e : state().pending_events)
      if (e.manager_id == AgentId(manager)) out.push_back(e.summary);
    return out;
  }
};

// The notice a manager gets when a delivery ends badly. The state is the display name, so
// delivery_failed(700, "Failed") begins with "Delivery 700 became Failed;". Deliveries that finish
// or are cancelled produce no such notice.
std::string delivery_failed(std::uint64_t id, std::string_view state) {
  return "Delivery " + std::to_string(id) + " became " + std::string(state) +
         "; inspect transport evidence before retrying. Accepted proves only that a provider turn started, never "
         "comprehension.";
}

// Each event here is well formed but must have no effect. The engine answers with success holding
// false, which differs from an error and from the true it gives for an event that was applied.
TEST(ProviderEvents, IgnoredEventsChangeNothing) {
  ManagerSnapshot base = small_state();
  base.tasks.push_back(assigned_task(ManagedTaskState::Queued));
  // Delivery 700 is in flight and could accept a turn. The events with generation 2 and with
  // "session-old" both name it, so what stops them is the process or session check and not the
  // state of the delivery.
  base.deliveries.push_back(assignment(700, DeliveryState::Sent));
  base.deliveries.push_back(assignment(701, DeliveryState::Finished));
  // Delivery 702 is in flight too but targets agent 201, while started(702) comes from agent 200.
  // A lookup by delivery id without a comparison of the agent would accept it.
  base.deliveries.push_back(delivery(702, DeliveryKind::Message, DeliveryState::Sent, 201));

  struct Case {
    std::string name;
    StructuredEvent event;
  };
  std::vector<Case> cases = {
      {"turn started on a finished delivery", started(701)},
      {"turn completed on a finished delivery", completed(701, TurnOutcome::Completed)},
      {"turn started on an unknown delivery", started(799)},
      {"turn started on another agent's delivery", started(702)},
      {"turn started from another process generation", event(structured::TurnStarted{2, "t", 700}, 200, 2)},
      {"turn started in another session", event(structured::TurnStarted{2, "t", 700}, 200, 1, "session-old")},
      {"turn of an unknown agent", event(structured::TurnStarted{0, "t", std::nullopt}, 999)},
      {"ready of an unknown agent without a session", event(structured::Ready{}, 999, 1, std::nullopt)},
      {"a kind the engine does not act on", event(structured::Message{"item", "hello"})},
      {"a notice", event(structured::Notice{"note"})},
  };
  // A delivery that is queued was never dispatched: a turn cannot have started on it.
  base.deliveries.push_back(assignment(703, DeliveryState::Queued));
  cases.push_back({"turn started on a queued delivery", started(703)});
  for (const Case& c : cases) {
    // Every case gets a new engine over the same base, so a case that wrongly changes something
    // cannot hide or cause a failure in the next one.
    Fixture f(base);
    // The complete state is compared as text, which also catches a change in a field that no
    // single check would think of.
    const std::string before = compact(f.state());
    auto result = f.engine.on_provider_event(c.event);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    // False tells the caller that nothing changed. A case that returned true with an equal state
    // would still fail here.
    EXPECT_FALSE(*result) << c.name;
    EXPECT_EQ(compact(f.state()), before) << c.name;
  }

  // A ready event of another process or session is ignored; only its receipt namespace may appear.
  for (const StructuredEvent& stale : {ready(structured::Capability::Yes, "session-200", 2),
                                       ready(structured::Capability::Yes, "session-other", 1)}) {
    // The first event has the right session but generation 2, the second the right generation but
    // another session, so each of the two checks is exercised alone.
    Fixture f(base);
    auto result = f.engine.on_provider_event(stale);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    // The agent list is compared instead of the whole state, because a receipt namespace for the
    // event's session is allowed to be added.
    EXPECT_EQ(f.state().agents, base.agents);
  }
}

TEST(ProviderEvents, ReadySetsSessionToolsAndStatus) {
  ManagerSnapshot s = small_state();
  // Index 2 of the agent list is worker 200, as the lookups by id below confirm. Starting from the
  // Starting phase makes sure that the Ready phase seen later comes from the event.
  s.agents.edit(2).status.phase = AgentPhase::Starting;
  {
    Fixture f(s);
    auto result = f.engine.on_provider_event(ready(structured::Capability::Yes, "session-200"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
    const AgentRecord& a = f.agent(200);
    EXPECT_EQ(a.session_id, "session-200");
    EXPECT_EQ(a.status.native_tools, true);
    EXPECT_EQ(a.status.phase, AgentPhase::Ready);
    // The time of the phase change is taken from the engine's clock in milliseconds, and the event
    // itself carries none.
    EXPECT_EQ(a.status.changed_at_ms, start_ms);
    // Tool receipts are kept per session, so a ready event that names a session also has to leave
    // a namespace for it.
    EXPECT_TRUE(f.state().receipt_namespace_for_session(AgentId(200), "session-200"));
  }
  {  // Without a session the record's session is cleared; an unknown capability leaves the flag.
    // The flag is set to a known value first, so that an Unknown capability overwriting it would
    // be noticed.
    s.agents.edit(2).status.native_tools = false;
    Fixture f(s);
    auto result = f.engine.on_provider_event(ready(structured::Capability::Unknown, std::nullopt));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
    EXPECT_FALSE(f.agent(200).session_id);
    EXPECT_EQ(f.agent(200).status.native_tools, false);
    // With no session there is nothing to key a namespace on, so none is created.
    EXPECT_TRUE(f.state().receipt_namespaces.empty());
  }
  {  // A record without a session takes the event's new one.
    // A different session is refused only when the record already holds one: "session-other"
    // against "session-200" is ignored in the test above, while "session-new" against an empty
    // record is adopted here.
    s.agents.edit(2).session_id.reset();
    Fixture f(s);
    ASSERT_TRUE(*f.engine.on_provider_event(ready(structured::Capability::No, "session-new")));
    EXPECT_EQ(f.agent(200).session_id, "session-new");
    EXPECT_EQ(f.agent(200).status.native_tools, false);
  }
}

// A start event moves three records together: the delivery goes from Sent to Accepted and keeps
// the turn id, the task goes from Queued to Running, and the agent becomes Busy with that delivery
// as its current work.
TEST(ProviderEvents, TurnStartedAcceptsDeliveryAndRunsTask) {
  ManagerSnapshot s = small_state();
  s.tasks.push_back(assigned_task(ManagedTaskState::Queued));
  s.deliveries.push_back(assignment(700, DeliveryState::Sent));
  Fixture f(s);
  auto result = f.engine.on_provider_event(started(700));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_EQ(f.delivery(700).state, DeliveryState::Accepted);
  EXPECT_EQ(f.delivery(700).provider_turn_id, "turn-1");
  EXPECT_EQ(f.state().tasks[0].state, ManagedTaskState::Running);
  // From 5 to 6: the start counts as exactly one change of the task.
  EXPECT_EQ(f.state().tasks[0].revision, 6u);
  const AgentRecord& a = f.agent(200);
  EXPECT_EQ(a.status.phase, AgentPhase::Busy);
  ASSERT_TRUE(a.status.current_work);
  // The reference is built from the delivery as it stands after the event, so the agent's status
  // has to describe the accepted delivery and not the earlier Sent one.
  EXPECT_EQ(*a.status.current_work, ManagerEngine::delivery_work_ref(f.delivery(700)));
  EXPECT_TRUE(a.busy);

  // The same start again: the delivery is accepted already, so neither it nor the task moves.
  auto again = f.engine.on_provider_event(started(700, std::nullopt));
  // The repeated event carries no turn id, so applying it a second time could be seen as a lost
  // "turn-1" or as a task revision of 7.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(f.delivery(700).provider_turn_id, "turn-1");
  EXPECT_EQ(f.state().tasks[0].revision, 6u);

  // A turn that the application started itself makes the agent busy with unattributed work.
  ManagerSnapshot idle = small_state();
  // This state has no deliveries added, and the event names none, so the label has to come from
  // the engine itself.
  Fixture g(idle);
  ASSERT_TRUE(*g.engine.on_provider_event(started(std::nullopt)));
  ASSERT_TRUE(g.agent(200).status.current_work);
  EXPECT_EQ(g.agent(200).status.current_work->label, "Provider reports unattributed active work");
  EXPECT_EQ(g.agent(200).status.phase, AgentPhase::Busy);
}

// A control turn of manager 100 that shows it two peer messages (703 dispatched with it, 704
// already settled) through its pending events.
ManagerSnapshot control_state(DeliveryState control_state) {
  ManagerSnapshot s = small_state();
  // Control delivery 702 is the turn itself. The two messages for the same manager are shown
  // inside it and have no provider turn of their own.
  s.deliveries.push_back(delivery(702, DeliveryKind::Control, control_state, 100));
  s.deliveries.push_back(delivery(703, DeliveryKind::Message, DeliveryState::Sent, 100));
  s.deliveries.push_back(delivery(704, DeliveryKind::Message, DeliveryState::Finished, 100));
  for (std::uint64_t message : {703, 704}) {
    PendingManagerEvent e;
    // Gives the event ids 1603 and 1604, clear of the delivery ids used here.
    e.id = 900 + message;
    e.manager_id = AgentId(100);
    e.summary = "message " + std::to_string(message);
    e.acknowledged = true;
    // The two references form the link the engine follows: delivery_id is the message that was
    // shown and control_delivery_id is the turn that showed it. Without the second one, the
    // outcome of turn 702 could not be passed on to message 703.
    e.delivery_id = message;
    e.control_delivery_id = 702;
    s.pending_events.push_back(e);
  }
  return s;
}

// Manager 100 has its own session name, so the default of event() would be refused as belonging to
// another session.
StructuredEvent manager_event(structured::StructuredEventKind kind) {
  return event(std::move(kind), 100, 1, "session-100");
}

TEST(ProviderEvents, ControlTurnCarriesItsMessages) {
  {
    Fixture f(control_state(DeliveryState::Sent));
    auto result = f.engine.on_provider_event(manager_event(structured::TurnStarted{1, "ctl-turn", 702}));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(f.delivery(702).state, DeliveryState::Accepted);
    // Message 703 follows its control turn from Sent to Accepted and takes over the same turn id.
    // Message 704 had already finished, so it must neither be reopened nor given a turn id.
    EXPECT_EQ(f.delivery(703).state, DeliveryState::Accepted);
    EXPECT_EQ(f.delivery(703).provider_turn_id, "ctl-turn");
    EXPECT_EQ(f.delivery(704).state, DeliveryState::Finished);
    EXPECT_FALSE(f.delivery(704).provider_turn_id);
  }
  {  // A failed control turn fails the messages it carried and tells the managers concerned.
    ManagerSnapshot s = control_state(DeliveryState::Accepted);
    // Index 1 is message 703. It is put into the state that an accepted control turn would have
    // left it in, and its sender is set to manager 101 so that the two failure notices go to
    // different managers.
    s.deliveries.edit(1).state = DeliveryState::Accepted;
    s.deliveries.edit(1).sender_agent_id = AgentId(101);
    Fixture f(s);
    auto result = f.engine.on_provider_event(
        manager_event(structured::TurnCompleted{1, TurnOutcome::Failed, std::nullopt, "ctl-turn", 702}));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
    EXPECT_EQ(f.delivery(702).state, DeliveryState::Failed);
    EXPECT_EQ(f.delivery(702).last_error, failed_text);
    EXPECT_EQ(f.delivery(703).state, DeliveryState::Failed);
    EXPECT_EQ(f.delivery(703).provider_turn_id, "ctl-turn");
    // The explanation is stored on the control delivery alone; the message records the failed
    // state and the turn id, which lead back to it.
    EXPECT_FALSE(f.delivery(703).last_error);
    EXPECT_EQ(f.delivery(704).state, DeliveryState::Finished);
    // The control delivery's own failure goes to the manager of the target's room (the workspace
    // manager here); the message's to its sending manager.
    EXPECT_EQ(f.summaries_for(100), (std::vector<std::string>{"message 703", "message 704", delivery_failed(702, "Failed")}));
    EXPECT_EQ(f.summaries_for(101), (std::vector<std::string>{delivery_failed(703, "Failed")}));
    EXPECT_EQ(f.agent(100).status.phase, AgentPhase::Ready);
  }
}

// Runs one completed turn per outcome and follows it through the delivery, the task, the
// reviewer's notice and the agent. The cancelled outcome appears twice, since its effect depends
// on whether somebody had asked for the cancellation.
TEST(ProviderEvents, CompletedAssignmentOutcomes) {
  struct Case {
    TurnOutcome outcome;
    ManagedTaskState task_before;
    DeliveryState delivery_after;
    std::optional<std::string> last_error;
    ManagedTaskState task_after;
    std::string reviewer_notice;
  };
  // Cancelled on a Running task leaves it Blocked, because the interruption was not requested; on
  // a Cancelling task it completes the request and gives Cancelled. LimitReached is handled like
  // Failed, down to the same error text.
  const std::vector<Case> cases = {
      {TurnOutcome::Completed, ManagedTaskState::Running, DeliveryState::Finished, std::nullopt,
       ManagedTaskState::AwaitingReview,
       "Task 500 has session-harvested narration awaiting review; this is not an assignee submission"},
      {TurnOutcome::Cancelled, ManagedTaskState::Running, DeliveryState::Cancelled, std::nullopt,
       ManagedTaskState::Blocked, "Task 500 interrupted; evidence retained and manager reassignment available"},
      {TurnOutcome::Cancelled, ManagedTaskState::Cancelling, DeliveryState::Cancelled, std::nullopt,
       ManagedTaskState::Cancelled, "Task 500 changed to Cancelled"},
      {TurnOutcome::Failed, ManagedTaskState::Running, DeliveryState::Failed, failed_text, ManagedTaskState::Failed,
       "Task 500 changed to Failed"},
      {TurnOutcome::LimitReached, ManagedTaskState::Running, DeliveryState::Failed, failed_text,
       ManagedTaskState::Failed, "Task 500 changed to Failed"},
      {TurnOutcome::Unknown, ManagedTaskState::Running, DeliveryState::Uncertain, uncertain_text,
       ManagedTaskState::Uncertain, "Task 500 changed to Uncertain"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(structured::turn_outcome_debug(c.outcome)) + " on " +
                             std::string(display_name(c.task_before));
    ManagerSnapshot s = small_state();
    // Attempt 2 is used on the task and on the delivery below, so that a harvested result which
    // recorded a fixed 1 would be noticed.
    ManagedTask t = assigned_task(c.task_before, 2);
    if (c.task_before == ManagedTaskState::Cancelling)
      t.cancellation = CancellationRecord{"User", "stop", 1700000000, ManagedTaskState::Running, 700, std::nullopt};
    s.tasks.push_back(t);
    // A task being cancelled has its delivery in the Cancelling state as well, so a completion
    // must be accepted from there and not from Accepted alone.
    s.deliveries.push_back(
        assignment(700, c.task_before == ManagedTaskState::Cancelling ? DeliveryState::Cancelling : DeliveryState::Accepted, 2));
    Fixture f(s);
    auto result = f.engine.on_provider_event(completed(700, c.outcome));
    ASSERT_TRUE(result) << name << ": " << result.error();
    EXPECT_TRUE(*result) << name;
    const Delivery& d = f.delivery(700);
    EXPECT_EQ(d.state, c.delivery_after) << name;
    EXPECT_EQ(d.last_error, c.last_error) << name;
    EXPECT_EQ(d.provider_turn_id, "turn-1") << name;
    const ManagedTask& task = f.state().tasks[0];
    EXPECT_EQ(task.state, c.task_after) << name;
    // Even where the task also gains a result or a cancellation time, the revision goes up once,
    // from 5 to 6.
    EXPECT_EQ(task.revision, 6u) << name;
    EXPECT_EQ(task.attempt, 2u) << name;
    if (c.outcome == TurnOutcome::Completed) {
      // The reply becomes the summary, with no evidence and with claims_verified false. The
      // provenance names agent 200, attempt 2 and delivery 700, which keeps a harvested text
      // distinguishable from a result the assignee submitted.
      EXPECT_EQ(task.result, (TaskResult{"All done.", {}, false, SessionHarvested{AgentId(200), 2, 700}})) << name;
    } else {
      EXPECT_FALSE(task.result) << name;
    }
    if (c.task_before == ManagedTaskState::Cancelling) {
      // Cancellation records count in seconds, like the recorded time 1700000000 set above, so the
      // expected value is 1700000123 and not the millisecond clock value.
      EXPECT_EQ(task.cancellation->completed_at, start_ms / 1000) << name;
    }
    // The reviewer's notice comes before the delivery notice. Both reach manager 100 here, which
    // is why the order can be checked in one list.
    std::vector<std::string> expected = {c.reviewer_notice};
    if (c.delivery_after == DeliveryState::Failed) expected.push_back(delivery_failed(700, "Failed"));
    if (c.delivery_after == DeliveryState::Uncertain) expected.push_back(delivery_failed(700, "Uncertain"));
    EXPECT_EQ(f.summaries_for(100), expected) << name;
    const PendingManagerEvent& notice = f.state().pending_events[0];
    EXPECT_EQ(notice.trigger_kind, ManagerTriggerKind::TaskStateChanged) << name;
    EXPECT_EQ(notice.subject_id, 500u) << name;
    // The notice refers to the revision after the change, so its reader can tell whether the task
    // has moved on since.
    EXPECT_EQ(notice.subject_revision, 6u) << name;
    // The end of the turn frees the worker whatever the outcome was, including the failed and
    // uncertain ones.
    EXPECT_EQ(f.agent(200).status.phase, AgentPhase::Ready) << name;
    EXPECT_FALSE(f.agent(200).status.current_work) << name;
    EXPECT_TRUE(f.state().validate()) << name;
  }
}

// Each block has its own state and engine, and covers one situation where a completed turn must
// not follow the plain path of the table above.
TEST(ProviderEvents, CompletedTurnEdgeCases) {
  {  // A harvested result without a reply has an empty summary.
    ManagerSnapshot s = small_state();
    s.tasks.push_back(assigned_task(ManagedTaskState::Running));
    s.deliveries.push_back(assignment(700, DeliveryState::Accepted));
    Fixture f(s);
    ASSERT_TRUE(*f.engine.on_provider_event(completed(700, TurnOutcome::Completed, std::nullopt)));
    EXPECT_EQ(f.state().tasks[0].result->summary, "");
  }
  {  // An error stored before stays; a failed turn on a sent delivery still counts.
    ManagerSnapshot s = small_state();
    s.tasks.push_back(assigned_task(ManagedTaskState::Queued));
    // The delivery is still Sent and the task still Queued, so no start event was seen. The
    // completion is accepted all the same, and the task goes straight to Failed.
    Delivery d = assignment(700, DeliveryState::Sent);
    d.last_error = "transport hiccup";
    s.deliveries.push_back(d);
    Fixture f(s);
    ASSERT_TRUE(*f.engine.on_provider_event(completed(700, TurnOutcome::LimitReached)));
    // The earlier text is the more specific one and is kept; failed_text fills an empty last_error
    // and does not replace an existing one.
    EXPECT_EQ(f.delivery(700).last_error, "transport hiccup");
    EXPECT_EQ(f.state().tasks[0].state, ManagedTaskState::Failed);
  }
  {  // An assignee-submitted result under review stays; the delivery still ends.
    ManagerSnapshot s = small_state();
    ManagedTask t = assigned_task(ManagedTaskState::AwaitingReview);
    // A result from the assignee with claims_verified true. Harvesting the reply "All done." over
    // it would lose the submission.
    t.result = TaskResult{"Submitted", {}, true, AssigneeSubmitted{AgentId(200), 1}};
    s.tasks.push_back(t);
    s.deliveries.push_back(assignment(700, DeliveryState::Accepted));
    Fixture f(s);
    ASSERT_TRUE(*f.engine.on_provider_event(completed(700, TurnOutcome::Completed)));
    // The whole record is equal, so its revision is still 5, and with no change of the task there
    // is no notice for the reviewer either.
    EXPECT_EQ(f.state().tasks[0], t);
    EXPECT_EQ(f.delivery(700).state, DeliveryState::Finished);
    EXPECT_TRUE(f.state().pending_events.empty());
  }
  {  // The task moved on to another attempt: it stays, but the failed delivery is still reported
     // and the agent's status refreshed.
    ManagerSnapshot s = small_state();
    ManagedTask t = assigned_task(ManagedTaskState::Todo, 2);
    t.assignee_id.reset();
    s.tasks.push_back(t);
    // The delivery belongs to attempt 1 while the task is already at attempt 2, so its outcome
    // says nothing about the current attempt.
    s.deliveries.push_back(assignment(700, DeliveryState::Accepted, 1));
    s.agents.edit(2).status.phase = AgentPhase::Busy;
    s.agents.edit(2).status.current_work = ManagerEngine::delivery_work_ref(s.deliveries[0]);
    s.agents.edit(2).busy = true;
    Fixture f(s);
    auto result = f.engine.on_provider_event(completed(700, TurnOutcome::Failed));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
    EXPECT_EQ(f.state().tasks[0], t);
    EXPECT_EQ(f.delivery(700).state, DeliveryState::Failed);
    // One notice about the delivery and none about the task, since the task did not change.
    EXPECT_EQ(f.summaries_for(100), (std::vector<std::string>{delivery_failed(700, "Failed")}));
    EXPECT_EQ(f.agent(200).status.phase, AgentPhase::Ready);
    EXPECT_FALSE(f.agent(200).busy);
  }
  {  // A reviewer without a manager role is not sent a trigger, and the event still applies.
    ManagerSnapshot s = small_state();
    ManagedTask t = assigned_task(ManagedTaskState::Running);
    // The turn completes normally in this block. A failed one would queue a delivery notice of its
    // own, and the empty list below could not show that the reviewer's trigger was left out.
    t.reviewer_id = AgentId(201);
    s.tasks.push_back(t);
    s.deliveries.push_back(assignment(700, DeliveryState::Accepted));
    Fixture f(s);
    auto result = f.engine.on_provider_event(completed(700, TurnOutcome::Completed));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(f.state().tasks[0].state, ManagedTaskState::AwaitingReview);
    EXPECT_TRUE(f.state().pending_events.empty());
  }
  {  // Peer messages handed to the agent inside this turn end with it.
    ManagerSnapshot s = small_state();
    s.tasks.push_back(assigned_task(ManagedTaskState::Running));
    s.deliveries.push_back(assignment(700, DeliveryState::Accepted));
    Delivery message = delivery(705, DeliveryKind::Message, DeliveryState::Accepted);
    s.deliveries.push_back(message);
    // The batch records that message 705 was handed over during the turn of delivery 700. The
    // completion of 700 therefore finishes 705 too and removes the batch, which would otherwise
    // keep pointing at a turn that is over.
    s.peer_inboxes.push_back(manager::PeerInboxBatch{AgentId(200), "session-200", "call-1", 700, {705}, true});
    Fixture f(s);
    ASSERT_TRUE(*f.engine.on_provider_event(completed(700, TurnOutcome::Completed)));
    EXPECT_EQ(f.delivery(705).state, DeliveryState::Finished);
    EXPECT_TRUE(f.state().peer_inboxes.empty());
  }
}

// Closing ends the current process's deliveries according to how far each one got, returns the
// task for reassignment, and leaves the agent in SessionLost with a record of what was
// interrupted.
TEST(ProviderEvents, ClosedSessionTakesWorkBack) {
  ManagerSnapshot s = small_state();
  s.tasks.push_back(assigned_task(ManagedTaskState::Running));
  s.deliveries.push_back(assignment(700, DeliveryState::Accepted));
  s.deliveries.push_back(delivery(701, DeliveryKind::Message, DeliveryState::Queued));
  s.deliveries.push_back(delivery(702, DeliveryKind::UserInstruction, DeliveryState::Accepted));
  Delivery older = delivery(703, DeliveryKind::Message, DeliveryState::Sent);
  older.process_generation = 0;  // sent to an earlier process: not this session's to close
  s.deliveries.push_back(older);
  s.agents.edit(2).status.phase = AgentPhase::Busy;
  s.agents.edit(2).status.current_work = ManagerEngine::delivery_work_ref(s.deliveries[0]);
  s.agents.edit(2).busy = true;
  Fixture f(s);
  auto result = f.engine.on_provider_event(event(structured::Closed{"Provider exited"}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);

  // The started assignment was reclaimed (its own text); the rest of the process's deliveries end.
  EXPECT_EQ(f.delivery(700).state, DeliveryState::Uncertain);
  EXPECT_EQ(f.delivery(700).last_error,
            "Provider exited; provider turn had started because this delivery reached Accepted; this is not evidence "
            "of comprehension");
  // Message 701 was still queued, so no turn can have started on it and Cancelled is certain. The
  // two accepted deliveries become Uncertain, because their turns may have had effects before the
  // exit.
  EXPECT_EQ(f.delivery(701).state, DeliveryState::Cancelled);
  EXPECT_EQ(f.delivery(701).last_error,
            "Provider exited; no Delivery reached Accepted, so no provider turn was observed to start");
  EXPECT_EQ(f.delivery(702).state, DeliveryState::Uncertain);
  EXPECT_EQ(f.delivery(702).last_error,
            "Provider exited; provider turn started because Delivery reached Accepted; this is not evidence of "
            "comprehension");
  EXPECT_EQ(f.delivery(703).state, DeliveryState::Sent);

  const ManagedTask& task = f.state().tasks[0];
  EXPECT_EQ(task.state, ManagedTaskState::Todo);
  EXPECT_FALSE(task.assignee_id);

  const AgentRecord& a = f.agent(200);
  EXPECT_EQ(a.status.phase, AgentPhase::SessionLost);
  EXPECT_EQ(a.status.reason, "Provider exited");
  // The queued message was cancelled with the session, so the status must not go on counting it.
  EXPECT_EQ(a.status.queued_count, 0u);
  EXPECT_FALSE(a.status.current_work);
  ASSERT_TRUE(a.status.interrupted_work);
  // Deliveries 700 and 702 were both accepted; the interrupted work is the assignment that the
  // status named as current before the close.
  EXPECT_EQ(a.status.interrupted_work->delivery_id, 700u);
  EXPECT_FALSE(a.is_active());
  const std::vector<std::string> notices = f.summaries_for(100);
  // Only the Uncertain deliveries 700 and 702 add a delivery notice, in the order of the delivery
  // list. The cancelled 701 and the untouched 703 add none, and the text of the first notice is
  // left open here.
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[1], delivery_failed(700, "Uncertain"));
  EXPECT_EQ(notices[2], delivery_failed(702, "Uncertain"));
  EXPECT_TRUE(f.state().validate());

  // A status reason over its bound is refused by the status, after the work was taken back.
  Fixture g(s);
  // The second engine starts from the same prepared state, since the first one has already closed
  // its session. The refusal reaches the caller as an error, not as an ignored event.
  auto refused = g.engine.on_provider_event(event(structured::Closed{std::string(2001, 'x')}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Agent status reason exceeds bounded text limit");
}

}  // namespace

}  // namespace manager_provider_events_test
