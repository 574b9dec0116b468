// The domain actions of workspace commands on a small manager state, and a person's messages to
// managers and workers.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manager_engine_support.hpp"
#include "workspace_commands/workspace_commands.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_commands_test {

namespace {

using namespace engine_support;
namespace wc = workspace_commands;

// The host time handed to the actions as an argument, fixed so that a recorded time can be
// compared exactly.
constexpr std::uint64_t now = 1'700'000'000;

// Builds a delivery in workspace 1. The state is Queued unless the caller overrides it, as the
// sent-delivery case does to reach a refusal that depends on the state.
Delivery queued(std::uint64_t id, std::uint64_t target, DeliveryKind kind, DeliveryState state = DeliveryState::Queued) {
  Delivery d;
  d.id = id;
  d.workspace_id = WorkspaceId(1);
  d.target_agent_id = AgentId(target);
  d.kind = kind;
  d.state = state;
  d.payload = "p";
  return d;
}

// Runs each table row on its own fresh state: shape the snapshot, build an engine over it, apply
// one action inside a transaction, then compare the outcome as a single string. Rows share
// nothing, so their order does not matter and one may be added or removed alone.
TEST(WorkspaceCommands, DomainActions) {
  struct Case {
    std::string name;
    // Edits the snapshot before the engine is built from it, so a row can set up states directly
    // instead of reaching them through other actions.
    std::function<void(ManagerSnapshot&)> shape;
    wc::Action action;
    std::string result;  // "completed: …", "queued: …", "executing: …" or the refusal
    // Runs only when the action succeeded. The empty default lets a row rely on the result string
    // alone, and refusals are covered by the unchanged-state comparison in the loop.
    std::function<void(const ManagerSnapshot&)> check = [](const ManagerSnapshot&) {};
  };
  const auto none = [](ManagerSnapshot&) {};
  // The delivery is captured by value because the returned function runs later, in the loop, when
  // the argument is long gone.
  const auto with_delivery = [](Delivery d) { return [d](ManagerSnapshot& s) { s.deliveries.push_back(d); }; };
  // Finds the delivery by id rather than by position, so the check does not depend on where the
  // action leaves it in the list. The id and state are copied because the check outlives this
  // call.
  const auto state_of = [](std::uint64_t id, DeliveryState state) {
    return [=](const ManagerSnapshot& s) { EXPECT_EQ(s.deliveries[*s.delivery_index(id)].state, state); };
  };
  // Neighbouring rows differ in one respect so that the refusal has one cause. For an assignment,
  // the rows with a bad reason (spaces, or 16 × 1024 + 1 = 16385 bytes) do give task revision 2,
  // and the row without a revision gives the valid reason "stop". A message or a control, by
  // contrast, is cancelled with an empty reason. The sent delivery is named with its true state,
  // Sent, so it is refused for being sent and not for a stale expectation.
  const std::vector<Case> cases = {
      {"pause with the same pairs in another order", none, wc::PauseWorkspace{{{101, 1}, {100, 1}}},
       "completed: Workspace manager dispatch paused",
       [](const ManagerSnapshot& s) {
         // Every manager must be paused, although the action listed 101 before 100: the pairs are
         // matched as a set, and a missing pair or another revision refuses the whole pause.
         for (const auto& r : s.managers) EXPECT_EQ(r.state, ManagerRunState::Paused);
       }},
      {"pause with a pair missing", none, wc::PauseWorkspace{{{100, 1}}},
       "Workspace manager roles changed; refresh before pausing"},
      {"pause with a stale revision", none, wc::PauseWorkspace{{{100, 1}, {101, 2}}},
       "Workspace manager roles changed; refresh before pausing"},
      {"pause with an empty list while roles exist", none, wc::PauseWorkspace{},
       "Workspace manager roles changed; refresh before pausing"},
      {"cancel a queued message with an empty reason", with_delivery(queued(500, 200, DeliveryKind::Message)),
       wc::Delivery{500, DeliveryState::Queued, std::nullopt, false, ""}, "completed: Queued delivery cancelled",
       state_of(500, DeliveryState::Cancelled)},
      {"cancel with a stale expected state", with_delivery(queued(500, 200, DeliveryKind::Message)),
       wc::Delivery{500, DeliveryState::Sent, std::nullopt, false, ""},
       "Delivery state changed; refresh before acting"},
      {"cancel a delivery that is gone", none, wc::Delivery{500, DeliveryState::Queued, std::nullopt, false, ""},
       "Delivery no longer exists"},
      {"cancel a sent delivery", with_delivery(queued(500, 200, DeliveryKind::Message, DeliveryState::Sent)),
       wc::Delivery{500, DeliveryState::Sent, std::nullopt, false, "why"},
       "Only queued delivery can be cancelled, with a bounded reason"},
      {"cancel an assignment with a reason of spaces", with_delivery(queued(500, 200, DeliveryKind::Assignment)),
       wc::Delivery{500, DeliveryState::Queued, 2, false, "   "},
       "Only queued delivery can be cancelled, with a bounded reason"},
      {"cancel an assignment with 16385 bytes of reason", with_delivery(queued(500, 200, DeliveryKind::Assignment)),
       wc::Delivery{500, DeliveryState::Queued, 2, false, std::string(16385, 'r')},
       "Only queued delivery can be cancelled, with a bounded reason"},
      {"cancel an assignment without the task revision", with_delivery(queued(500, 200, DeliveryKind::Assignment)),
       wc::Delivery{500, DeliveryState::Queued, std::nullopt, false, "stop"},
       "Assignment cancellation needs the current task revision"},
      {"cancel a queued control pauses its manager", with_delivery(queued(500, 100, DeliveryKind::Control)),
       wc::Delivery{500, DeliveryState::Queued, std::nullopt, false, ""},
       "completed: Queued control cancelled; manager paused",
       [](const ManagerSnapshot& s) { EXPECT_EQ(s.managers[0].state, ManagerRunState::Paused); }},
      {"retry of a queued delivery", with_delivery(queued(500, 200, DeliveryKind::Message)),
       wc::Delivery{500, DeliveryState::Queued, std::nullopt, true, ""},
       "Only an uncertain delivery can be retried explicitly"},
      {"cancel a launch that is gone", none, wc::CancelLaunch{9}, "Launch no longer exists"},
      {"cancel a queued launch",
       [](ManagerSnapshot& s) {
         // The state is left at its default, which the action must accept as queued. The next
         // launch row differs only in setting Dispatching, and is refused.
         LaunchIntent l;
         l.id = 9;
         s.launches.push_back(l);
       },
       wc::CancelLaunch{9}, "completed: Queued host launch cancelled",
       [](const ManagerSnapshot& s) { EXPECT_EQ(s.launches[0].state, DeliveryState::Cancelled); }},
      {"cancel a launch no longer queued",
       [](ManagerSnapshot& s) {
         LaunchIntent l;
         l.id = 9;
         l.state = DeliveryState::Dispatching;
         s.launches.push_back(l);
       },
       wc::CancelLaunch{9}, "Launch is no longer queued"},
      {"a message to a worker", none, wc::Message{AgentId(200), 1, "hello"},
       "queued: Message queued on the host; provider completion is separate",
       [](const ManagerSnapshot& s) { EXPECT_EQ(s.deliveries.back().kind, DeliveryKind::UserInstruction); }},
      {"a message to an unregistered agent", none, wc::Message{AgentId(999), 1, "hello"}, "Agent not registered yet"},
      {"plan status is the host's", none,
       wc::Manager{ManagerCommand::PlanStatus{}}, "executing: Host plan revision check pending"},
      {"a role for a scope without a manager needs revision 0", none,
       wc::Role{GroupScope{WorkspaceId(1), GroupId(10)}, 1, AgentId(200), std::nullopt},
       "Role changed or has an active decision"},
      {"a role for a scope without a manager", none,
       wc::Role{GroupScope{WorkspaceId(1), GroupId(10)}, 0, AgentId(200), std::nullopt}, "completed: Host role updated",
       [](const ManagerSnapshot& s) { EXPECT_TRUE(s.role_index(AgentId(200))); }},
      {"a policy without a manager", none,
       wc::Role{GroupScope{WorkspaceId(1), GroupId(10)}, 0, std::nullopt, ManagerPolicy{}},
       "Policy needs an assigned manager"},
      {"a stale role revision", none, wc::RoleRunning{AgentId(101), 7, false}, "Role changed or is deciding"},
      {"start a role", [](ManagerSnapshot& s) { s.managers.edit(1).state = ManagerRunState::Paused; },
       wc::RoleRunning{AgentId(101), 1, true}, "completed: Host role state updated",
       [](const ManagerSnapshot& s) {
         // The row paused this manager by editing the snapshot, which leaves its revision at 1, so
         // the action's revision still matches. Starting the role also adds a pending event, which
         // is checked next.
         EXPECT_EQ(s.managers[1].state, ManagerRunState::Running);
         EXPECT_EQ(s.pending_events.back().summary, "User requested coordination of current tasks");
       }},
      {"archive completed", none, wc::ArchiveCompleted{}, "completed: Host archived completed tasks and deliveries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSnapshot s = small_state();
    c.shape(s);
    // The engine is built from s, and s itself is kept as the baseline for the refusal check
    // below.
    ManagerEngine engine = engine_over(s);
    auto result = engine.transaction([&] { return wc::apply_domain_action(engine, WorkspaceId(1), c.action, now); });
    std::string got;
    if (result) {
      // Outcome and detail are joined so one comparison covers both: Completed with "Queued
      // delivery cancelled" gives "completed: Queued delivery cancelled". A refusal has no such
      // prefix, so a success cannot pass for a refusal.
      got = std::string(base::json::enum_text(result->outcome)) + ": " + result->detail;
    } else {
      got = result.error();
    }
    EXPECT_EQ(got, c.result);
    // The whole snapshot is compared in compact form, so a refusal that left even a partial change
    // in any field shown there fails the row.
    if (result) c.check(engine.snapshot());
    else EXPECT_EQ(compact(engine.snapshot()), compact(s)) << "a refusal changes nothing";
  }
}

// The command carries its own time, 12345, which differs from the host's, so the test can tell
// which of the two was stored.
TEST(WorkspaceCommands, ACancelledTaskIsRecordedAtTheHostsTime) {
  ManagerSnapshot s = small_state();
  s.tasks.push_back(parser_task(50));
  ManagerEngine engine = engine_over(s);
  auto result = wc::apply_domain_action(
      engine, WorkspaceId(1),
      wc::Manager{ManagerCommand::CancelTask{ManagedTaskId(50), 2, "not needed", 12345}}, now);
  // Stops the test here on a refusal, since the lines below read the result and the cancelled
  // task.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->outcome, wc::Outcome::Completed);
  const ManagedTask& task = *engine.snapshot().find_task(ManagedTaskId(50));
  ASSERT_TRUE(task.cancellation.has_value());
  EXPECT_EQ(task.cancellation->recorded_at, now);
}

// The same call serves both kinds of agent: text to a manager becomes a pending event, text to a
// worker becomes a delivery. The prefix of the returned binding shows which path was taken.
TEST(WorkspaceCommands, MessagesToManagersAndWorkers) {
  struct Case {
    std::string name;
    std::uint64_t agent;
    std::string text;
    std::string result;  // the binding's prefix, or the refusal
  };
  const std::string bound = "Manager instructions must contain 1–48 KiB; leave room for the task snapshot";
  // 48 KiB is 48 × 1024 = 49152 bytes, which is accepted. The longer text adds only a trailing
  // space, so its refusal at 49153 shows that the length is taken before any trimming. Four bytes
  // of whitespace are refused for a manager but accepted for a worker.
  const std::vector<Case> cases = {
      {"spaces to a manager", 101, " \n\t ", bound},
      {"spaces to a worker", 200, " \n\t ", "delivery-"},
      {"48 KiB to a manager", 101, std::string(49152, 'x'), "event-"},
      {"one byte more", 101, std::string(49152, 'x') + " ", bound},
      {"an unknown agent", 999, "hello", "Agent not registered yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSnapshot s = small_state();
    // Manager 101 starts paused in every row, so the Running check below proves that the message
    // itself started it.
    s.managers.edit(1).state = ManagerRunState::Paused;
    ManagerEngine engine = engine_over(s);
    auto result = engine.transaction([&] { return wc::queue_human_message_bound(engine, AgentId(c.agent), c.text); });
    if (result) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The rest of the binding varies and is not compared.
      EXPECT_EQ(result->rfind(c.result, 0), 0u) << *result;
      if (c.result == "event-") {
        EXPECT_EQ(engine.snapshot().managers[1].state, ManagerRunState::Running) << "a paused manager starts";
        // The full text must survive behind the 18-byte label, so the largest message gives a
        // summary of 49170 bytes.
        EXPECT_EQ(engine.snapshot().pending_events.back().summary, "User instruction: " + c.text);
      } else {
        // For the worker row this means the payload is still the four whitespace bytes, not an
        // empty string.
        EXPECT_EQ(engine.snapshot().deliveries.back().payload, c.text) << "queued unchanged";
      }
    } else {
      // A refusal is compared whole, unlike a binding. A row that expected a binding also fails
      // here, as no error text equals "event-" or "delivery-".
      EXPECT_EQ(result.error(), c.result);
    }
  }
  // Two identical instructions are two events.
  ManagerEngine engine = engine_over(small_state());
  auto first = wc::queue_human_message_bound(engine, AgentId(100), "same");
  auto second = wc::queue_human_message_bound(engine, AgentId(100), "same");
  ASSERT_TRUE(first && second);
  // Bindings must differ even for the same agent and text, so they cannot be derived from those
  // two alone.
  EXPECT_NE(*first, *second);
}

}  // namespace

}  // namespace workspace_commands_test
