// The delivery queue: its bounds at each limit and one past, dispatch rank with one delivery in
// flight per agent, the outcome of a send, and explicit retries within the retry allowance.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manager/engine.hpp"
#include "manager_engine_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_engine_dispatch_test {

namespace {

using namespace manager;
using namespace engine_support;

// Puts a delivery together directly, without the checks of queue_delivery, so a test can start
// from states the queue would take many steps to reach. The one-letter payload is what the last
// test expects to find again in a retry.
Delivery stored(std::uint64_t id, std::uint64_t workspace, std::uint64_t target, DeliveryState state,
                DeliveryKind kind = DeliveryKind::Message) {
  Delivery d;
  d.id = id;
  d.workspace_id = WorkspaceId(workspace);
  d.target_agent_id = AgentId(target);
  d.kind = kind;
  d.state = state;
  d.payload = "p";
  return d;
}

// A task already running with agent 200 at revision 4. Later tests count from that number: 5 after
// a failed send, 6 once a retry has queued it again. Without a reviewer argument the field stays
// empty.
ManagedTask task(std::uint64_t id, std::optional<std::uint64_t> reviewer, std::uint32_t attempt = 1) {
  ManagedTask t;
  t.id = ManagedTaskId(id);
  t.workspace_id = WorkspaceId(1);
  t.group_id = GroupId(10);
  t.title = "task";
  t.description = "description";
  t.acceptance_criteria = "criteria";
  t.state = ManagedTaskState::Running;
  t.assignee_id = AgentId(200);
  t.attempt = attempt;
  t.revision = 4;
  if (reviewer) t.reviewer_id = AgentId(*reviewer);
  return t;
}

// The limits are tried in pairs, one row that just fits and one that does not, so a comparison off
// by one in either direction fails a row.
TEST(DeliveryQueue, QueueBounds) {
  struct Case {
    std::string name;
    std::function<void(ManagerSnapshot&)> shape;
    std::size_t payload_bytes;
    std::uint64_t workspace, target;
    std::string refusal;  // empty: queued
  };
  // The ids run from 5000 and next_id is set just past them: 255 deliveries take 5000 to 5254 and
  // the next id is 5255, so a new delivery cannot collide. They target agent 300, which leaves
  // worker 200, the target of the accepted rows, with no work of its own.
  const auto fill = [](std::size_t count, std::uint64_t workspace, DeliveryState state) {
    return [=](ManagerSnapshot& s) {
      for (std::size_t i = 0; i < count; ++i) s.deliveries.push_back(stored(5000 + i, workspace, 300, state));
      s.next_id = 5000 + count;
    };
  };
  // 64 KiB is 64 * 1024 = 65536 bytes, and that size is still accepted. With 255 pending the new
  // delivery becomes the 256th and fits; with 256 held it is refused. The refused row uses Sent
  // ones, so a delivery counts as pending after it was sent too, while 300 uncertain ones do not
  // count.
  const std::vector<Case> cases = {
      {"payload at the limit", [](ManagerSnapshot&) {}, 65536, 1, 200, ""},
      {"payload one past", [](ManagerSnapshot&) {}, 65537, 1, 200, "Delivery exceeds 64 KiB"},
      {"255 pending in the workspace", fill(255, 1, DeliveryState::Queued), 1, 1, 200, ""},
      {"256 pending in the workspace", fill(256, 1, DeliveryState::Sent), 1, 1, 200,
       "Workspace delivery queue reached 256 pending records"},
      {"256 pending in another workspace", fill(256, 2, DeliveryState::Queued), 1, 1, 200, ""},
      {"uncertain ones are not pending", fill(300, 1, DeliveryState::Uncertain), 1, 1, 200, ""},
      {"4096 held, all uncertain", fill(4096, 1, DeliveryState::Uncertain), 1, 1, 200,
       "Delivery history reached 4096 records; resolve or archive uncertain deliveries before queuing more"},
      {"4096 held, the tenth finished",
       [&](ManagerSnapshot& s) {
         // A full history refuses new work while nothing in it is settled. Here position 9, which
         // is id 5009, is finished, and that is enough to make room.
         fill(4096, 1, DeliveryState::Uncertain)(s);
         s.deliveries.edit(9).state = DeliveryState::Finished;
       },
       1, 1, 200, ""},
      {"an agent of another workspace", [](ManagerSnapshot&) {}, 1, 1, 300,
       "Delivery target is not a registered workspace agent"},
      {"an unknown agent", [](ManagerSnapshot&) {}, 1, 1, 999, "Delivery target is not a registered workspace agent"},
  };
  for (const Case& c : cases) {
    ManagerSnapshot s = small_state();
    c.shape(s);
    ManagerEngine engine = engine_over(s);
    const std::string before = compact(engine.snapshot());
    // Read before queuing, because queuing uses this number up as the id of the new delivery.
    const std::uint64_t next_id = engine.snapshot().next_id;
    const std::size_t held = engine.snapshot().deliveries.size();
    auto queued = engine.queue_delivery(WorkspaceId(c.workspace), AgentId(c.target), std::nullopt, 0,
                                        DeliveryKind::UserInstruction, std::string(c.payload_bytes, 'x'));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(queued) << c.name;
      EXPECT_EQ(queued.error(), c.refusal) << c.name;
      // The whole state is compared for the oversized payload; for the other refusals the row
      // promises the message alone.
      if (c.payload_bytes > 65536) {
        EXPECT_EQ(compact(engine.snapshot()), before) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(queued) << c.name << ": " << queued.error();
    EXPECT_EQ(*queued, next_id) << c.name;
    const ManagerSnapshot& after = engine.snapshot();
    // At 4096 the finished delivery leaves as the new one arrives, so the count stays at 4096.
    // Below that, nothing is dropped and the count grows by one.
    EXPECT_EQ(after.deliveries.size(), held == 4096 ? 4096u : held + 1) << c.name;
    if (held == 4096) {
      EXPECT_NE(after.deliveries[9].id, 5009u) << c.name;  // the finished one went
    }
    const Delivery& d = after.deliveries.back();
    EXPECT_EQ(d.state, DeliveryState::Queued);
    // The call passes neither a generation nor a session, so queue_delivery fills both in; the
    // session is that of target agent 200.
    EXPECT_EQ(d.process_generation, 1u);
    EXPECT_EQ(d.session_id, "session-200");
    EXPECT_EQ(d.payload.size(), c.payload_bytes);
    EXPECT_TRUE(after.validate()) << c.name;
  }
}

TEST(DeliveryQueue, DispatchByRankOneInFlightPerAgent) {
  ManagerEngine engine = engine_over(small_state());
  // Queues one delivery for agent 200 and gives its id. The five calls below fix the age order
  // that the rank is measured against.
  auto queue = [&](DeliveryKind kind) {
    auto id = engine.queue_delivery(WorkspaceId(1), AgentId(200), std::nullopt, 0, kind, "text");
    EXPECT_TRUE(id);
    return *id;
  };
  const std::uint64_t assignment = queue(DeliveryKind::Assignment);
  const std::uint64_t control = queue(DeliveryKind::Control);
  const std::uint64_t user = queue(DeliveryKind::UserInstruction);
  const std::uint64_t message = queue(DeliveryKind::Message);
  const std::uint64_t reply = queue(DeliveryKind::Message);
  // The call to queue_delivery here takes no chain fields, so they are set on a copy of the
  // snapshot and put back through replace_snapshot.
  ManagerSnapshot s = engine.snapshot();
  for (std::size_t i = 0; i < s.deliveries.size(); ++i) {
    if (s.deliveries[i].kind != DeliveryKind::Message) continue;
    s.deliveries.edit(i).correlation_id = "chain";
    // Both messages share the chain, but the younger alone answers another delivery. That link is
    // the one difference between them besides age, so it must be what lifts it in the rank.
    if (s.deliveries[i].id == reply) s.deliveries.edit(i).reply_to_delivery_id = message;
  }
  ASSERT_TRUE(engine.replace_snapshot(s));

  // User instructions first, then replies, then the rest oldest first.
  std::vector<std::uint64_t> order;
  // Each pass takes one delivery through Dispatching and Sent, then finishes it by hand. While it
  // is in flight next_dispatch gives nothing, so without the last step the loop would end after a
  // single delivery.
  while (auto next = engine.next_dispatch(AgentId(200))) {
    EXPECT_EQ(next->state, DeliveryState::Dispatching);
    EXPECT_FALSE(engine.next_dispatch(AgentId(200)));  // one in flight
    order.push_back(next->id);
    ASSERT_TRUE(engine.mark_sent(next->id, "turn-" + std::to_string(next->id)));
    EXPECT_FALSE(engine.next_dispatch(AgentId(200)));  // sent is still in flight
    // A fresh copy is needed in each pass. Putting back the one from before the dispatch would
    // undo the states the engine has set since.
    s = engine.snapshot();
    for (std::size_t i = 0; i < s.deliveries.size(); ++i)
      if (s.deliveries[i].id == next->id) s.deliveries.edit(i).state = DeliveryState::Finished;
    ASSERT_TRUE(engine.replace_snapshot(s));
  }
  // Queued as assignment, control, user, message, reply; sent as user, reply, assignment, control,
  // message. A control delivery gets no precedence of its own here and waits for the older
  // assignment.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{user, reply, assignment, control, message}));
  EXPECT_FALSE(engine.next_queued(AgentId(200)));
}

TEST(DeliveryQueue, DeliveryNamedByAManagerEventWaitsForTheControlTurn) {
  ManagerEngine engine = engine_over(small_state());
  auto held = engine.queue_delivery(WorkspaceId(1), AgentId(100), std::nullopt, 0, DeliveryKind::Message, "for you");
  ASSERT_TRUE(held);
  // The event names the queued message by its id. From then on the message is held back, although
  // it is the agent's sole delivery and the agent has nothing in flight.
  ASSERT_TRUE(engine.enqueue_manager_trigger(AgentId(100), ManagerTriggerKind::MessageReceived, *held, 1, "message",
                                             *held));
  // A delivery that next_dispatch does hand out becomes Dispatching, so equal text before and
  // after proves that the held one was left Queued.
  const std::string before = compact(engine.snapshot());
  EXPECT_FALSE(engine.next_queued(AgentId(100)));
  EXPECT_FALSE(engine.next_dispatch(AgentId(100)));
  EXPECT_EQ(compact(engine.snapshot()), before);  // looking changed nothing

  // The control delivery that showed the message carries it when it is sent.
  auto control = engine.queue_delivery(WorkspaceId(1), AgentId(100), std::nullopt, 0, DeliveryKind::Control,
                                       "prompt\n{\"decision_id\":\"decision-1\"}");
  ASSERT_TRUE(control);
  ManagerSnapshot s = engine.snapshot();
  // Sets by hand what a control turn would leave behind: the event is acknowledged and points to
  // the control delivery. Through that link the send below can reach the message.
  s.pending_events.edit(0).acknowledged = true;
  s.pending_events.edit(0).control_delivery_id = *control;
  ASSERT_TRUE(engine.replace_snapshot(s));
  auto next = engine.next_dispatch(AgentId(100));
  ASSERT_TRUE(next);
  // The message is older but is still not offered by itself, so the control delivery goes first.
  EXPECT_EQ(next->id, *control);
  ASSERT_TRUE(engine.mark_sent(*control, "local-9"));
  // One mark_sent settles both deliveries, and both get the same request id. The message is
  // therefore not sent a second time on its own.
  for (const Delivery& d : engine.snapshot().deliveries) {
    EXPECT_EQ(d.state, DeliveryState::Sent) << d.id;
    EXPECT_EQ(d.request_id, "local-9") << d.id;
  }
  // The time marks when the message entered the agent's context, which here happened inside the
  // control prompt. The control delivery gets no such time, while a message sent directly does, as
  // the next test shows.
  EXPECT_TRUE(engine.snapshot().deliveries[0].context_included_at_ms);
  EXPECT_FALSE(engine.snapshot().deliveries[1].context_included_at_ms);
}

TEST(DeliveryQueue, SendOutcomesNeedADispatchingDelivery) {
  ManagerEngine engine = engine_over(small_state());
  auto id = engine.queue_delivery(WorkspaceId(1), AgentId(200), std::nullopt, 0, DeliveryKind::Message, "m");
  ASSERT_TRUE(id);
  const std::string before = compact(engine.snapshot());
  // The delivery is still Queued. An outcome needs the Dispatching state recorded first, so
  // neither success nor failure can be claimed for a send that was never begun.
  auto sent = engine.mark_sent(*id, "r");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Delivery was not persisted as dispatching");
  auto failed = engine.mark_unsent_failure(*id, "e");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Only an unambiguously unsent dispatch may fail before send");
  EXPECT_EQ(compact(engine.snapshot()), before);
  EXPECT_EQ(engine.mark_sent(77, "r").error(), "Delivery not found");
  EXPECT_EQ(engine.mark_dispatch_failure(77, "e", true).error(), "Delivery not found");

  ASSERT_TRUE(engine.next_dispatch(AgentId(200)));
  // The same call succeeds now that next_dispatch has moved the delivery to Dispatching. A send
  // without a request id still counts as sent and leaves the field empty.
  ASSERT_TRUE(engine.mark_sent(*id, std::nullopt));
  const Delivery& d = engine.snapshot().deliveries[0];
  EXPECT_EQ(d.state, DeliveryState::Sent);
  EXPECT_FALSE(d.request_id);
  EXPECT_TRUE(d.context_included_at_ms);
}

TEST(DeliveryQueue, FailedAssignmentFailsItsAttemptAndTellsTheManagers) {
  struct Case {
    std::string name;
    // When the two numbers agree, the delivery belongs to the task's current attempt. With 3
    // against 4 it is a leftover, and its failure must not touch the task.
    std::uint32_t delivery_attempt, task_attempt;
    std::optional<std::uint64_t> reviewer;
    bool uncertain;
  };
  const std::vector<Case> cases = {
      {"current attempt, manager reviews, failed", 4, 4, 100, false},
      {"current attempt, manager reviews, uncertain", 4, 4, 100, true},
      {"an earlier attempt leaves the task", 3, 4, 100, false},
      {"a reviewer without a manager role", 4, 4, 201, true},
  };
  for (const Case& c : cases) {
    ManagerSnapshot s = small_state();
    s.tasks.push_back(task(7, c.reviewer, c.task_attempt));
    ManagerEngine engine = engine_over(s);
    // queue_delivery takes the attempt as given, even an earlier one than the task's, which is how
    // the leftover delivery is made.
    auto id = engine.queue_delivery(WorkspaceId(1), AgentId(200), ManagedTaskId(7), c.delivery_attempt,
                                    DeliveryKind::Assignment, "do it");
    ASSERT_TRUE(id);
    ASSERT_TRUE(engine.next_dispatch(AgentId(200)));
    auto failed = engine.mark_dispatch_failure(*id, "pipe closed", c.uncertain);
    ASSERT_TRUE(failed) << c.name << ": " << failed.error();
    const ManagerSnapshot& after = engine.snapshot();
    EXPECT_EQ(after.deliveries[0].state, c.uncertain ? DeliveryState::Uncertain : DeliveryState::Failed);
    EXPECT_EQ(after.deliveries[0].last_error, "pipe closed");
    const ManagedTask& t = after.tasks[0];
    // Decides what the rest of the loop expects. In the current attempt the task takes over the
    // delivery's outcome and goes from revision 4 to 5; otherwise it must equal the task first put
    // in, revision included.
    const bool current = c.delivery_attempt == c.task_attempt;
    const std::string state_text = c.uncertain ? "Uncertain" : "Failed";
    if (current) {
      EXPECT_EQ(t.state, c.uncertain ? ManagedTaskState::Uncertain : ManagedTaskState::Failed) << c.name;
      EXPECT_EQ(t.revision, 5u) << c.name;
    } else {
      EXPECT_EQ(t, s.tasks[0]) << c.name;
    }
    // The manager's id is put in front of the text, so one comparison covers who is told, what
    // they are told and in which order.
    std::vector<std::string> summaries;
    for (const PendingManagerEvent& event : after.pending_events)
      summaries.push_back(std::to_string(event.manager_id.value) + ": " + event.summary);
    std::vector<std::string> expected;
    // The notice about the task comes before the one about the delivery. The first two rows give
    // both, the third gives the second alone because its task did not change, and so does the
    // last, whose reviewer 201 has no manager role. An empty reviewer would also compare unequal
    // to 100.
    if (current && c.reviewer == 100u) expected.push_back("100: Task 7 changed to " + state_text + " after delivery failure");
    // The reviewing manager (or, for a reviewer without a role, the room's workspace manager) hears of the delivery.
    expected.push_back("100: Delivery " + std::to_string(*id) + " became " + state_text +
                       "; inspect transport evidence before retrying. Accepted proves only that a provider turn "
                       "started, never comprehension.");
    EXPECT_EQ(summaries, expected) << c.name;
  }
}

TEST(DeliveryQueue, FailedControlDeliveryEndsTheTurn) {
  ManagerSnapshot s = small_state();
  // A decision is put in as open so that the test can see it being cleared.
  s.managers.edit(0).active_decision_id = "decision-3";
  ManagerEngine engine = engine_over(s);
  auto id = engine.queue_delivery(WorkspaceId(1), AgentId(100), std::nullopt, 0, DeliveryKind::Control, "prompt");
  ASSERT_TRUE(id);
  ASSERT_TRUE(engine.next_dispatch(AgentId(100)));
  ASSERT_TRUE(engine.mark_unsent_failure(*id, "no session"));
  // A prompt that was not sent can bring no decision. The open one is dropped and the manager is
  // left in NeedsAttention, not waiting for an answer.
  EXPECT_EQ(engine.snapshot().managers[0].state, ManagerRunState::NeedsAttention);
  EXPECT_FALSE(engine.snapshot().managers[0].active_decision_id);
}

// Dispatches the agent's next delivery and marks its send uncertain.
void send_uncertain(ManagerEngine& engine, AgentId agent) {
  auto next = engine.next_dispatch(agent);
  // A fatal check needs a function that returns void. It leaves this helper but not the test that
  // called it.
  ASSERT_TRUE(next);
  ASSERT_TRUE(engine.mark_dispatch_failure(next->id, "connection reset", true));
}

// Follows one assignment through its chain: attempt 1, a retry as attempt 2, a second retry made
// from the first, and then the refusal. With the policy in small_state, that makes two retries.
TEST(DeliveryQueue, ExplicitRetriesWithinTheAllowance) {
  ManagerSnapshot s = small_state();
  s.tasks.push_back(task(7, std::nullopt));
  ManagerEngine engine = engine_over(s);
  auto first = engine.queue_delivery(WorkspaceId(1), AgentId(200), ManagedTaskId(7), 1, DeliveryKind::Assignment,
                                     "Build the parser.");
  ASSERT_TRUE(first);
  send_uncertain(engine, AgentId(200));

  auto second = engine.retry_uncertain(*first);
  ASSERT_TRUE(second) << second.error();
  const Delivery& retry = engine.snapshot().deliveries.back();
  // The link back to the original is what later calls look at, both to find that a delivery was
  // already retried and to count against the allowance.
  EXPECT_EQ(retry.retry_of, *first);
  EXPECT_EQ(retry.task_attempt, 2u);
  // The original text is kept whole behind a heading with the new attempt number, since the
  // earlier send may have reached the agent and left work behind.
  EXPECT_EQ(retry.payload,
            "Explicit retry, current attempt 2. Prior attempt may have run; inspect existing work before editing.\n"
            "Build the parser.");
  const ManagedTask& t = engine.snapshot().tasks[0];
  EXPECT_EQ(t.attempt, 2u);
  EXPECT_EQ(t.state, ManagedTaskState::Queued);
  EXPECT_EQ(t.revision, 6u);  // failed by the uncertain send, then queued again
  // The retry is a delivery of its own. The original stays Uncertain, because retrying does not
  // settle whether it arrived.
  EXPECT_EQ(engine.snapshot().deliveries[0].state, DeliveryState::Uncertain);

  // The first delivery is still Uncertain, so its state would allow this. It is the existing retry
  // that blocks it, and the chain can go on from that retry alone.
  auto again = engine.retry_uncertain(*first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This delivery already has an explicit retry; inspect that retry instead");

  send_uncertain(engine, AgentId(200));
  auto third = engine.retry_uncertain(*second);
  ASSERT_TRUE(third) << third.error();
  send_uncertain(engine, AgentId(200));
  const std::string before = compact(engine.snapshot());
  // The third delivery links to the second and the second to the first. Those two links use up the
  // allowance, although this delivery itself has not been retried yet.
  auto refused = engine.retry_uncertain(*third);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Explicit retry allowance reached");
  EXPECT_EQ(compact(engine.snapshot()), before);
}

// A retry replays an old assignment only while its task still waits on it; once the task has been
// accepted, reassigned or retried, the old delivery is settled and the task keeps what it has now.
TEST(DeliveryQueue, ExplicitRetryOfAnAssignmentTheTaskHasMovedPast) {
  struct Case {
    std::string name;
    std::function<void(ManagedTask&)> move_on;  // null: the task still waits
  };
  const std::vector<Case> cases = {
      {"accepted as done",
       [](ManagedTask& t) {
         // The task already has an accepted result, so replaying the assignment would reopen
         // finished work.
         t.state = ManagedTaskState::Done;
         t.result = TaskResult{"Parser written.", {}, true, LegacyUnknown{}};
         t.revision = 9;
       }},
      {"reassigned since (attempt 3 to another agent)",
       [](ManagedTask& t) {
         // Both the agent and the attempt differ from the old delivery, which was for agent 200 at
         // attempt 1.
         t.assignee_id = AgentId(201);
         t.attempt = 3;
         t.state = ManagedTaskState::Running;
       }},
      {"retried again at a later attempt by the same agent",
       [](ManagedTask& t) {
         // The agent and the Uncertain state are those of a waiting task; the attempt number alone
         // shows that the delivery is old. The cancelled row below is the reverse, with agent and
         // attempt unchanged and the state alone telling.
         t.attempt = 2;
         t.state = ManagedTaskState::Uncertain;
       }},
      {"cancelled", [](ManagedTask& t) { t.state = ManagedTaskState::Cancelled; }},
      {"still waiting", nullptr},
  };
  for (const Case& c : cases) {
    ManagerSnapshot s = small_state();
    s.tasks.push_back(task(7, std::nullopt));
    ManagerEngine engine = engine_over(s);
    auto first = engine.queue_delivery(WorkspaceId(1), AgentId(200), ManagedTaskId(7), 1, DeliveryKind::Assignment,
                                       "Build the parser.");
    ASSERT_TRUE(first);
    send_uncertain(engine, AgentId(200));
    if (c.move_on) {
      // The change is made on a copy taken after the uncertain send, so the old delivery is kept
      // as the engine left it. A snapshot that replace_snapshot refuses ends the test with its
      // reason.
      ManagerSnapshot moved = engine.snapshot();
      c.move_on(moved.tasks.edit(0));
      auto replaced = engine.replace_snapshot(std::move(moved));
      ASSERT_TRUE(replaced) << c.name << ": " << replaced.error();
    }
    // Copied and not referenced, because it is compared with the task after the retry has run.
    const ManagedTask before = engine.snapshot().tasks[0];
    const std::size_t deliveries = engine.snapshot().deliveries.size();
    const std::size_t audits = engine.snapshot().audit.size();

    // The retry runs inside a transaction here, which hands the inner result back, whether that is
    // an id or a refusal.
    auto retried = engine.transaction([&] { return engine.retry_uncertain(*first); });
    ASSERT_TRUE(retried) << c.name << ": " << retried.error();
    const ManagerSnapshot& after = engine.snapshot();
    // The control case: nothing moved the task, so a new delivery is queued as attempt 2 and the
    // old one stays Uncertain. It shows that the rows above are settled because of their change
    // and not in general.
    if (!c.move_on) {
      EXPECT_NE(*retried, *first);
      EXPECT_EQ(after.tasks[0].attempt, 2u);
      EXPECT_EQ(after.tasks[0].state, ManagedTaskState::Queued);
      EXPECT_EQ(after.deliveries[0].state, DeliveryState::Uncertain);
      continue;
    }
    // Getting the same id back tells the caller that the old delivery was settled and no new one
    // was queued.
    EXPECT_EQ(*retried, *first) << c.name;
    EXPECT_EQ(after.tasks[0], before) << c.name;
    EXPECT_EQ(after.deliveries.size(), deliveries) << c.name << ": nothing new is queued";
    EXPECT_EQ(after.deliveries[0].state, DeliveryState::Cancelled) << c.name;
    ASSERT_TRUE(after.deliveries[0].last_error) << c.name;
    EXPECT_TRUE(after.deliveries[0].last_error->starts_with("Superseded: task 7 moved on")) << *after.deliveries[0].last_error;
    ASSERT_EQ(after.audit.size(), audits + 1) << c.name;
    EXPECT_EQ(after.audit.back().action, "supersede_uncertain_delivery");
    // The attempt is the one of the old delivery. In the reassigned row the task itself is at 3 by
    // now, and the entry still says 1.
    EXPECT_EQ(after.audit.back().detail, "delivery=" + std::to_string(*first) + " task=7 attempt=1");
    EXPECT_TRUE(after.validate()) << c.name;
    // Settling has taken the delivery out of Uncertain, so a second call fails at the state check
    // and cannot add another audit entry.
    auto again = engine.retry_uncertain(*first);
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error(), "Only an uncertain delivery can be retried explicitly");
  }
}

TEST(DeliveryQueue, ExplicitRetryRefusalsInCheckOrder) {
  struct Case {
    std::string name;
    std::function<void(ManagerSnapshot&)> shape;
    std::uint64_t retried;
    std::string refusal;
  };
  // Delivery 900: an uncertain message from agent 201 to worker 200, second in its chain.
  const auto base = [] {
    ManagerSnapshot s = small_state();
    // Delivery 899 is at position 0 and 900 at position 1, and the shapes below edit them by
    // position. 899 is finished, so it is no pending work for the target and can be used for the
    // refusal of a delivery that is not uncertain.
    Delivery first = stored(899, 1, 200, DeliveryState::Finished);
    first.correlation_id = "chain";
    Delivery d = stored(900, 1, 200, DeliveryState::Uncertain);
    d.sender_agent_id = AgentId(201);
    d.correlation_id = "chain";
    d.correlation_hop = 2;
    d.reply_to_delivery_id = 899;
    s.deliveries.push_back(first);
    s.deliveries.push_back(d);
    return s;
  };
  const std::vector<Case> cases = {
      {"unknown", [](ManagerSnapshot&) {}, 901, "Delivery not found"},
      {"not uncertain", [](ManagerSnapshot&) {}, 899, "Only an uncertain delivery can be retried explicitly"},
      {"a control delivery", [](ManagerSnapshot& s) {
         // The sender and the chain fields belong to a message between agents, so they are cleared
         // along with the change of kind.
         Delivery& d = s.deliveries.edit(1);
         d.kind = DeliveryKind::Control;
         d.sender_agent_id.reset();
         d.correlation_id.reset();
         d.reply_to_delivery_id.reset();
       },
       900, "Resume the manager to create a fresh control snapshot; uncertain control decisions are not replayed"},
      {"already retried", [](ManagerSnapshot& s) {
         // The retry is already Finished and so is not pending work. The refusal therefore rests
         // on its link to 900 and not on the target being occupied.
         Delivery retry = stored(901, 1, 200, DeliveryState::Finished);
         retry.retry_of = 900;
         s.deliveries.push_back(retry);
       },
       900, "This delivery already has an explicit retry; inspect that retry instead"},
      {"target gone", [](ManagerSnapshot& s) { s.agents.erase(2); }, 900, "Target missing"},
      {"room allowance 0", [](ManagerSnapshot& s) { s.managers.edit(0).policy.retry_attempts = 0; }, 900,
       "Explicit retry allowance reached"},
      {"a link to a delivery no longer held still counts",
       [](ManagerSnapshot& s) {
         // With an allowance of 1, the link to delivery 12 counts as the one retry used, though no
         // delivery 12 is in the state. Counting just the deliveries found would give 0 and let
         // another retry through.
         s.managers.edit(0).policy.retry_attempts = 1;
         s.deliveries.edit(1).retry_of = 12;
       },
       900, "Explicit retry allowance reached"},
      {"pending work", [](ManagerSnapshot& s) { s.deliveries.push_back(stored(902, 1, 200, DeliveryState::Queued)); },
       900, "Target already has pending work"},
      {"busy target",
       [](ManagerSnapshot& s) {
         // The phase and the current work are set together, with finished delivery 899 as that
         // work. No delivery is pending, so the check for pending work passes and the one for an
         // idle target refuses.
         agent_status::AgentStatus& status = s.agents.edit(2).status;
         status.phase = agent_status::AgentPhase::Busy;
         status.current_work = ManagerEngine::delivery_work_ref(s.deliveries[0]);
       },
       900,
       "Resume the target agent and wait until idle before explicitly retrying"},
      {"stopped target",
       [](ManagerSnapshot& s) { s.agents.edit(2).status.phase = agent_status::AgentPhase::Stopped; }, 900,
       "Resume the target agent and wait until idle before explicitly retrying"},
      {"the message keeps its chain", [](ManagerSnapshot&) {}, 900, ""},
  };
  for (const Case& c : cases) {
    ManagerSnapshot s = base();
    c.shape(s);
    ManagerEngine engine = engine_over(s);
    const std::string before = compact(engine.snapshot());
    auto retried = engine.retry_uncertain(c.retried);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(retried) << c.name;
      EXPECT_EQ(retried.error(), c.refusal) << c.name;
      // A refused retry must leave everything as it was, including the delivery's own state, so
      // that the user can clear the cause and try again.
      EXPECT_EQ(compact(engine.snapshot()), before) << c.name;
      continue;
    }
    ASSERT_TRUE(retried) << c.name << ": " << retried.error();
    const Delivery& retry = engine.snapshot().deliveries.back();
    // The last row is the one that is accepted. The retry takes over the sender, the chain and the
    // delivery it replies to. The hop stays at 2, because repeating a message is not a further
    // step in its chain.
    EXPECT_EQ(retry.sender_agent_id, AgentId(201));
    EXPECT_EQ(retry.correlation_id, "chain");
    EXPECT_EQ(retry.correlation_hop, 2);
    EXPECT_EQ(retry.reply_to_delivery_id, 899u);
    // Unlike an assignment, a message without a task is repeated word for word, with no heading
    // about the attempt.
    EXPECT_EQ(retry.payload, "p");
    EXPECT_EQ(retry.task_attempt, 1u);
    EXPECT_TRUE(engine.snapshot().validate());
  }
}

}  // namespace

}  // namespace manager_engine_dispatch_test
