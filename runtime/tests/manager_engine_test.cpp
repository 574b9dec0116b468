// The manager engine's transaction: building and replacing the state, the scope check, refusals
// that leave the state byte for byte as it was, control decisions with their stored outcomes and
// replay, and deliveries described as work.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/engine.hpp"
#include "manager_engine_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_engine_test {

namespace {

using namespace manager;
using namespace engine_support;
using manager_control::ControlDecision;
using manager_control::DecisionCommand;
using manager_control::DecisionNext;

// create and replace_snapshot reject an invalid state with the same sentence. A refused
// replacement must leave the old state in use, which is checked on the whole serialized state and
// not on the counter alone.
TEST(ManagerEngine, BuildsOnlyOverAValidStateAndKeepsItsStateWhenAReplacementIsInvalid) {
  ManagerSnapshot broken = small_state();
  // Zero is the one difference from the valid small state, so the refusal can only come from the
  // ID counter.
  broken.next_id = 0;
  auto refused = ManagerEngine::create(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unsupported manager snapshot version or ID counter");

  ManagerEngine engine = engine_over(small_state());
  const std::string before = compact(engine.snapshot());
  auto replaced = engine.replace_snapshot(broken);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "Unsupported manager snapshot version or ID counter");
  EXPECT_EQ(compact(engine.snapshot()), before);

  ManagerSnapshot other = small_state();
  // The small state starts its counter at 1000, so reading 5000 back proves that the replacement
  // was installed and not merely accepted.
  other.next_id = 5000;
  ASSERT_TRUE(engine.replace_snapshot(other));
  EXPECT_EQ(engine.snapshot().next_id, 5000u);
}

// The check needs the workspace and the room together. Agent 100 holds workspace 1 and agent 101
// holds room 11 in it; the role added here gives agent 300 room 20 of workspace 2, so a room role
// outside workspace 1 is tried too. Agent 101 asking for 2/11 fails although the room number is
// its own.
TEST(ManagerEngine, ScopeCheckFollowsTheFirstRoleOfTheAgent) {
  ManagerSnapshot s = small_state();
  s.managers.push_back(role(300, GroupScope{WorkspaceId(2), GroupId(20)}));
  ManagerEngine engine = engine_over(s);
  struct Case {
    Actor actor;
    std::uint64_t workspace, group;
    bool passes;
  };
  const std::vector<Case> cases = {
      {Actor::user(), 9, 9, true},                  // the user passes everywhere
      {Actor::of(AgentId(100)), 1, 10, true},       // workspace role: every room of its workspace
      {Actor::of(AgentId(100)), 1, 11, true},
      {Actor::of(AgentId(100)), 2, 20, false},      // not another workspace
      {Actor::of(AgentId(101)), 1, 11, true},       // room role: its own room
      {Actor::of(AgentId(101)), 1, 10, false},      // not another room of its workspace
      {Actor::of(AgentId(101)), 2, 11, false},      // nor the same room number elsewhere
      {Actor::of(AgentId(300)), 2, 20, true},
      {Actor::of(AgentId(200)), 1, 10, false},      // a worker without a role
  };
  for (const Case& c : cases) {
    auto result = engine.assert_scope(c.actor, WorkspaceId(c.workspace), GroupId(c.group));
    EXPECT_EQ(bool(result), c.passes) << c.actor.text() << " " << c.workspace << "/" << c.group;
    if (!result) {
      // An agent without a role and an agent outside its room get the same sentence, so a caller
      // cannot tell the two apart from the error.
      EXPECT_EQ(result.error(), "Actor cannot operate outside its manager scope");
    }
  }
}

TEST(ManagerEngine, ShapeRefusalRunsNothingAndChangesNothing) {
  ManagerEngine engine = engine_over(small_state());
  const std::string before = compact(engine.snapshot());
  ManagerCommand::SubmitResult submit;
  submit.task_id = ManagedTaskId(1);
  submit.attempt = 1;
  // Three spaces have a length but no content, and the shape check still counts them as empty.
  submit.summary = "   ";
  // The second round sends the same command again: if the first refusal had left something behind,
  // the answer or the state would differ.
  for (int round = 0; round < 2; ++round) {
    auto refused = engine.apply(Actor::user(), ManagerCommand(submit));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Manager command contains an empty or oversized field");
    EXPECT_EQ(compact(engine.snapshot()), before);
  }
}

TEST(ManagerEngine, TransactionRestoresEverythingAfterARefusalAndKeepsACommittedChange) {
  ManagerEngine engine = engine_over(small_state());
  const std::string before = compact(engine.snapshot());
  // A change that advances the counters and audits, then refuses.
  auto change_then = [&](bool refuse) {
    return engine.transaction([&]() -> base::Status {
      // The body edits a copy and installs it with replace_snapshot, so when it then refuses, the
      // engine already holds the changed state. That gives the transaction something real to undo;
      // a body that refused before installing would prove nothing.
      ManagerSnapshot changed = engine.snapshot();
      changed.take_next_id();
      changed.record_audit("User", "action", "detail");
      if (auto installed = engine.replace_snapshot(std::move(changed)); !installed) return installed;
      if (refuse) return base::fail("Refused after a change");
      return base::ok();
    });
  };
  auto refused = change_then(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refused after a change");
  EXPECT_EQ(compact(engine.snapshot()), before);

  ASSERT_TRUE(change_then(false));
  // One take_next_id moves the counter from 1000 to 1001. Had the refused run before it leaked its
  // change, this would read 1002 and the audit would hold two entries.
  EXPECT_EQ(engine.snapshot().next_id, 1001u);
  EXPECT_EQ(engine.snapshot().audit.size(), 1u);
}

// The reason is part of the serialized command, so calling this twice with the same id and task
// but another reason gives the conflicting payload that the replay tests need.
DecisionCommand cancel(std::string id, std::uint64_t task, std::string reason) {
  ManagerCommand::CancelTask op;
  op.task_id = ManagedTaskId(task);
  op.expected_task_revision = 1;
  op.reason = std::move(reason);
  op.recorded_at = 10;
  return DecisionCommand{std::move(id), ManagerCommand(op)};
}

// The default role revision of 1 matches the manager roles of the small state. A test passes
// another value, such as 2, to make the decision stale.
ControlDecision decision(std::string id, std::vector<DecisionCommand> commands, std::uint64_t revision = 1) {
  ControlDecision d;
  d.version = 1;
  d.decision_id = std::move(id);
  d.role_revision = revision;
  // Built from d.decision_id because id was moved from two lines above. The text later turns up as
  // the detail of the audit entry.
  d.summary = "summary of " + d.decision_id;
  d.commands = std::move(commands);
  d.next = DecisionNext::RequestReview;
  return d;
}

// The state with the workspace manager's turn `decision_id` open.
ManagerSnapshot with_open_turn(std::string decision_id) {
  ManagerSnapshot s = small_state();
  // Entry 0 is the role of agent 100. apply_decision runs new commands only when the decision's id
  // equals the one stored here.
  s.managers.edit(0).active_decision_id = std::move(decision_id);
  return s;
}

// Each case gets a fresh engine with decision-7 open, so no refusal can influence the next. The
// stale case uses the right id with revision 2, which shows that a matching id alone is not
// enough.
TEST(ManagerEngine, DecisionRefusalsLeaveNoTrace) {
  struct Case {
    std::string name;
    std::uint64_t manager;
    ControlDecision decision;
    std::string sentence;
  };
  ManagerCommand::SubmitResult empty_summary;
  empty_summary.task_id = ManagedTaskId(1);
  // This command stands second, behind a well-formed cancel. The decision must be refused as a
  // whole because of it, with no stored outcome for the cancel that came first.
  empty_summary.summary = "";
  const std::vector<Case> cases = {
      {"no role", 200, decision("decision-7", {}), "Manager role not found"},
      {"stale revision on the active decision", 100, decision("decision-7", {}, 2),
       "Decision is stale or not the active manager control turn"},
      {"not active and never applied", 100, decision("decision-6", {cancel("a", 1, "r")}),
       "Decision is not active and has no complete replay record"},
      {"shape refused before anything runs", 100,
       decision("decision-7", {cancel("a", 1, "r"), DecisionCommand{"b", ManagerCommand(empty_summary)}}),
       "Manager command contains an empty or oversized field"},
  };
  for (const Case& c : cases) {
    ManagerEngine engine = engine_over(with_open_turn("decision-7"));
    const std::string before = compact(engine.snapshot());
    auto refused = engine.apply_decision(AgentId(c.manager), c.decision);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.sentence) << c.name;
    EXPECT_EQ(compact(engine.snapshot()), before) << c.name;
  }
}

TEST(ManagerEngine, AppliedDecisionStoresOutcomesAuditsAndReplaysWithoutApplyingAgain) {
  ManagerEngine engine = engine_over(with_open_turn("decision-7"));
  // The small state has no tasks, so these cancels name unknown ones. That does not matter here: a
  // refused command gets an outcome as well, and outcomes are what this test stores, reads back
  // and replays.
  const ControlDecision d = decision("decision-7", {cancel("c1", 1, "first"), cancel("c2", 2, "second")});
  auto report = engine.apply_decision(AgentId(100), d);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->outcomes.size(), 2u);
  EXPECT_EQ(report->next, DecisionNext::RequestReview);
  EXPECT_EQ(report->outcomes[0].command_id, "c1");
  EXPECT_EQ(report->outcomes[1].command_id, "c2");
  EXPECT_EQ(report->outcomes[0].decision_id, "decision-7");
  EXPECT_EQ(report->outcomes[0].canonical_payload, *write_command_compact(d.commands[0].command));
  const ManagerSnapshot& s = engine.snapshot();
  EXPECT_EQ(s.outcomes.to_vector(), report->outcomes);
  // Applying the decision closes the turn. From here on decision-7 is no longer active, so every
  // later call with it can be answered only from the stored outcomes.
  EXPECT_FALSE(s.managers[0].active_decision_id);
  ASSERT_FALSE(s.audit.empty());
  EXPECT_EQ(s.audit.back().actor, "manager 100");
  EXPECT_EQ(s.audit.back().action, "manager_decision");
  EXPECT_EQ(s.audit.back().detail, "summary of decision-7");

  // The same decision again is answered from the stored outcomes and changes nothing.
  const std::string after = compact(s);
  auto replayed = engine.apply_decision(AgentId(100), d);
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(replayed->outcomes, report->outcomes);
  // A replay hands back the old outcomes but no effects, so a caller that carries out effects does
  // not do so twice.
  EXPECT_TRUE(replayed->effects.empty());
  EXPECT_EQ(compact(engine.snapshot()), after);

  // One command changed, or one missing, is refused.
  ControlDecision changed = d;
  // The command id and the task stay the same and only the reason differs, so the conflict is
  // found by comparing payloads, not ids.
  changed.commands[1] = cancel("c2", 2, "other reason");
  auto conflict = engine.apply_decision(AgentId(100), changed);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "Conflicting command replay for the same decision identity");
  ControlDecision shorter = d;
  // What is left, c1, matches its stored outcome exactly. The replay is refused all the same,
  // because a decision is answered as a whole or not at all.
  shorter.commands.pop_back();
  auto incomplete = engine.apply_decision(AgentId(100), shorter);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), "Decision is not active and has no complete replay record");
  EXPECT_EQ(compact(engine.snapshot()), after);
}

TEST(ManagerEngine, StoredOutcomeOfAnActiveDecisionIsReusedOrConflicts) {
  ManagerSnapshot s = with_open_turn("decision-7");
  const DecisionCommand first = cancel("c1", 1, "first");
  // This puts the engine in the middle of a turn: c1 has its outcome while decision-7 is still
  // open. The made-up message shows later whether c1 was answered from the store or run again.
  s.outcomes.push_back(CommandOutcome{AgentId(100), "decision-7", "c1", *write_command_compact(first.command), true,
                                     "stored message"});
  ManagerEngine engine = engine_over(s);
  // c2 names a task the small state does not have, so it brings no progress of its own. Only the
  // stored success of c1 can hold the no-progress count at 0.
  auto report = engine.apply_decision(AgentId(100), decision("decision-7", {first, cancel("c2", 2, "second")}));
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->outcomes.size(), 2u);
  EXPECT_EQ(report->outcomes[0].message, "stored message");
  EXPECT_EQ(engine.snapshot().outcomes.size(), 2u);  // only the new one was stored
  // A stored successful outcome counts as progress.
  EXPECT_EQ(engine.snapshot().managers[0].no_progress_count, 0);

  // A second engine over the same state is needed because the first one has closed decision-7 by
  // now.
  ManagerEngine other = engine_over(s);
  const std::string before = compact(other.snapshot());
  auto conflict = other.apply_decision(AgentId(100), decision("decision-7", {cancel("c1", 1, "changed")}));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "Conflicting command replay for the same decision identity");
  EXPECT_EQ(compact(other.snapshot()), before);
}

TEST(ManagerEngine, ThreeUnproductiveDecisionsInARowNeedAttention) {
  ManagerEngine engine = engine_over(with_open_turn("decision-1"));
  // Applying a decision clears the active id, so the next turn has to be opened by hand. A failed
  // ASSERT in here leaves only the lambda, not the test.
  auto open = [&](std::string id) {
    ManagerSnapshot s = engine.snapshot();
    s.managers.edit(0).active_decision_id = std::move(id);
    ASSERT_TRUE(engine.replace_snapshot(s));
  };
  // Task 99 does not exist: every command is refused and recorded as such.
  ASSERT_TRUE(engine.apply_decision(AgentId(100), decision("decision-1", {cancel("x", 99, "r")})));
  // The count goes 1 after decision-1, stays 1 after the empty decision-2, is 2 after decision-3
  // with the manager still Running, and reaches 3 after decision-4, which switches it to
  // NeedsAttention.
  EXPECT_EQ(engine.snapshot().managers[0].no_progress_count, 1);
  open("decision-2");
  ASSERT_TRUE(engine.apply_decision(AgentId(100), decision("decision-2", {})));  // no commands: no change
  EXPECT_EQ(engine.snapshot().managers[0].no_progress_count, 1);
  open("decision-3");
  ASSERT_TRUE(engine.apply_decision(AgentId(100), decision("decision-3", {cancel("x", 99, "r")})));
  EXPECT_EQ(engine.snapshot().managers[0].state, ManagerRunState::Running);
  open("decision-4");
  auto third = engine.apply_decision(AgentId(100), decision("decision-4", {cancel("x", 99, "r")}));
  ASSERT_TRUE(third);
  // A refused command does not fail the decision: the call returns a report, and the refusal shows
  // only in the outcome.
  EXPECT_FALSE(third->outcomes[0].success);
  EXPECT_EQ(engine.snapshot().managers[0].no_progress_count, 3);
  EXPECT_EQ(engine.snapshot().managers[0].state, ManagerRunState::NeedsAttention);
}

TEST(ManagerEngine, DeliveryDescribedAsWork) {
  Delivery message;
  message.id = 12;
  message.kind = DeliveryKind::Message;
  message.provider_turn_id = "turn-3";
  auto work = ManagerEngine::delivery_work_ref(message);
  EXPECT_EQ(work.kind, agent_status::AgentWorkKind::Message);
  EXPECT_EQ(work.label, "Message delivery 12");
  EXPECT_EQ(work.delivery_id, 12u);
  EXPECT_EQ(work.provider_turn_id, "turn-3");
  EXPECT_FALSE(work.attempt);
  EXPECT_FALSE(work.task_id);
  EXPECT_FALSE(work.started_at_ms);
  EXPECT_EQ(work.progress, agent_status::WorkProgress::default_progress());

  Delivery assignment;
  assignment.id = 13;
  assignment.kind = DeliveryKind::Assignment;
  assignment.task_id = ManagedTaskId(5);
  assignment.task_attempt = 2;
  work = ManagerEngine::delivery_work_ref(assignment);
  EXPECT_EQ(work.kind, agent_status::AgentWorkKind::TaskAttempt);
  // An assignment is labelled by its task and attempt; its delivery id, 13, does not appear. The
  // other labels checked here use the kind and the delivery id.
  EXPECT_EQ(work.label, "task 5, attempt 2");
  EXPECT_EQ(work.attempt, 2u);

  const std::vector<std::pair<DeliveryKind, agent_status::AgentWorkKind>> kinds = {
      {DeliveryKind::UserInstruction, agent_status::AgentWorkKind::UserTurn},
      {DeliveryKind::Control, agent_status::AgentWorkKind::ManagerControlTurn},
      {DeliveryKind::Review, agent_status::AgentWorkKind::ProviderOperation}};
  for (auto [kind, expected] : kinds) {
    Delivery d;
    d.id = 4;
    d.kind = kind;
    EXPECT_EQ(ManagerEngine::delivery_work_ref(d).kind, expected);
  }
  Delivery control;
  control.id = 4;
  control.kind = DeliveryKind::Control;
  EXPECT_EQ(ManagerEngine::delivery_work_ref(control).label, "Control delivery 4");
}

}  // namespace

}  // namespace manager_engine_test
