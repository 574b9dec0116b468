// Automatic handoffs: the baseline of the first reconciliation, outcomes that send work for review,
// open a next stage or return it for correction, the receipts that wait, are cancelled or are
// escalated to a manager with their texts, and the cheap test of whether reconciliation is due.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "collaboration_graph/collaboration_graph.hpp"
#include "manager/engine.hpp"
#include "manager_engine_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_handoffs_test {

namespace {

using namespace manager;
using namespace engine_support;
using collaboration_graph::Graph;
using collaboration_graph::Link;
using collaboration_graph::LinkKind;
using collaboration_graph::LinkRule;
using collaboration_graph::RuleTrigger;
using collaboration_graph::Specialty;
using manager_handoffs::HandoffReceipt;
using manager_handoffs::HandoffState;

// The tasks of this file start in room 10 while the reviewer sits in room 11, so a handoff to the
// reviewer crosses rooms. That makes it matter which manager's scope covers which side.
const AgentId builder(200);  // room 10
const AgentId reviewer(201);  // room 11

// Without to_role the route accepts any destination agent. With it, the route counts only while
// the graph lists that specialty for the destination.
Link route(AgentId from, AgentId to, std::optional<Specialty> to_role = std::nullopt) {
  return Link{from, to, "", LinkKind::Handoff, std::nullopt, to_role};
}

// Leaving max_attempts unset selects the default limit, under which a task at attempt 3 may still
// go back for correction and one at attempt 4 may not.
LinkRule rule(Link link, RuleTrigger trigger, std::string text = "Check the tests.",
              std::optional<std::uint16_t> max_attempts = std::nullopt) {
  return LinkRule{std::move(link), std::move(text), trigger, max_attempts};
}

// Workspace 1 of the small state with a graph of handoff routes, the engine over it, and tasks
// assigned to the builder in room 10.
struct Handoffs {
  // The state as it is prepared before start(). The engine is built over it there, so a test edits
  // s before start() and goes through change() afterwards; later edits of s do not reach the
  // engine.
  ManagerSnapshot s = small_state();
  // The graph stays outside the engine, which is given a pointer to it on each call. An edit made
  // here counts from the next due() or reconcile(), without replacing the snapshot.
  Graph graph;
  std::optional<ManagerEngine> engine;

  // The builder gets no specialty, so a route that asks for one at the builder needs the test to
  // add it first.
  Handoffs() { graph.specialties[reviewer] = {Specialty::Reviewer}; }

  // The rule carries its own copy of the link, and the graph lists the link as well. Both have to
  // be there for the route to count: one test clears the links alone, and the receipt is cancelled
  // although its rule still stands.
  void add_route(const LinkRule& r) {
    graph.links.push_back(r.link);
    graph.rules.push_back(r);
  }

  // Call it before start(), since it writes to s. The small state has no tasks, so the first task
  // added has index 0, which the tests use to edit it. The task starts at revision 4, so an
  // outcome set by reach() stands at 5 and a handoff that changes the task raises it to 6.
  ManagedTaskId add_task(std::uint32_t attempt = 1, std::string title = "Parser fix") {
    ManagedTask t;
    t.id = ManagedTaskId(s.take_next_id());
    t.workspace_id = WorkspaceId(1);
    t.group_id = GroupId(10);
    t.title = std::move(title);
    t.description = "Fix the parser.";
    t.acceptance_criteria = "Tests pass.";
    t.state = ManagedTaskState::Running;
    t.assignee_id = builder;
    t.attempt = attempt;
    t.revision = 4;
    s.tasks.push_back(std::move(t));
    return s.tasks.back().id;
  }

  // The result points at this object's graph, so it must not outlive the fixture.
  std::vector<WorkspaceGraph> graphs() const { return {WorkspaceGraph{WorkspaceId(1), &graph}}; }

  void start() { engine.emplace(engine_over(s)); }

  // Changes the engine's state as the host would between frames.
  void change(const std::function<void(ManagerSnapshot&)>& edit) {
    // The edit works on a copy that is checked when installed, so an edit that makes the state
    // invalid fails here with the reason and leaves the engine as it was.
    ManagerSnapshot next = engine->snapshot();
    edit(next);
    auto replaced = engine->replace_snapshot(std::move(next));
    ASSERT_TRUE(replaced) << replaced.error();
  }

  base::Status reconcile() {
    // The list is a local so that it lives as long as the transaction that refers to it. The
    // transaction is what takes back a reconciliation that fails halfway.
    const auto g = graphs();
    return engine->transaction([&] { return engine->reconcile_handoffs(g); });
  }
  // Asks through a const engine, so the question itself changes nothing and may be put as often as
  // a test likes.
  bool due() const { return engine->handoffs_need_reconcile(graphs()); }

  // The baseline, then the task reaches the outcome.
  void reach(ManagedTaskId id, ManagedTaskState state, bool submitted = true) {
    // Without this first run the outcome itself would become part of the baseline, and nothing
    // would be handed on. With it the journal knows the task at its earlier revision and sees the
    // next one as a change.
    ASSERT_TRUE(reconcile());
    change([&](ManagerSnapshot& next) {
      ManagedTask& t = edit_task(next, id);
      t.state = state;
      // Reconciliation compares the task with its cursor, so the outcome comes with a new
      // revision, as a real transition would: 4 becomes 5.
      t.revision += 1;
      if (state == ManagedTaskState::AwaitingReview) {
        t.result = TaskResult{"Done.", {}, false, AssigneeSubmitted{builder, t.attempt}};
        // The same result with another origin: read from the session instead of submitted by the
        // assignee. It looks finished but does not count as work ready.
        if (!submitted) t.result->provenance = SessionHarvested{builder, t.attempt, 1};
      }
      if (state == ManagedTaskState::Done || state == ManagedTaskState::ChangesRequested) {
        t.reviewer_id = reviewer;
        // The review names the revision the reviewer looked at, which is the one before the
        // verdict raised it: 4 for a task now at 5.
        t.last_review = ReviewRecord{reviewer, state == ManagedTaskState::Done, "Reviewed.", t.revision - 1};
      }
    });
  }

  // The reference points into the snapshot passed in, so it is good only while that copy lives. An
  // unknown id throws, which fails the test at once instead of editing some other task.
  static ManagedTask& edit_task(ManagerSnapshot& next, ManagedTaskId id) {
    for (std::size_t i = 0; i < next.tasks.size(); ++i)
      if (next.tasks[i].id == id) return next.tasks.edit(i);
    throw std::runtime_error("no task");
  }
  // Refers to the engine's current state. Read the task again after a change or a reconciliation,
  // and copy or serialize it first if the earlier form is needed.
  const ManagedTask& task(ManagedTaskId id) const {
    for (const ManagedTask& t : engine->snapshot().tasks)
      if (t.id == id) return t;
    throw std::runtime_error("no task");
  }
  const std::vector<HandoffReceipt>& receipts() const { return engine->snapshot().handoffs->receipts; }
};

// Phase and current work are set together: work is cleared for every phase and given back only for
// Busy, so no idle or stopped agent keeps an old turn. An id that is not in the list changes
// nothing. dispatch_paused is left alone, and a test that needs it sets it itself.
void set_phase(ManagerSnapshot& s, AgentId agent, agent_status::AgentPhase phase) {
  for (std::size_t i = 0; i < s.agents.size(); ++i) {
    if (s.agents[i].id != agent) continue;
    agent_status::AgentStatus& status = s.agents.edit(i).status;
    status.phase = phase;
    status.current_work.reset();
    if (phase == agent_status::AgentPhase::Busy) {
      agent_status::AgentWorkRef work;
      work.kind = agent_status::AgentWorkKind::UserTurn;
      work.label = "user turn";
      work.progress = agent_status::WorkProgress::default_progress();
      status.current_work = work;
    }
  }
}

// The approved task matches the route from the reviewer to the builder, so it would be handed on
// if its approval were taken as news. Since the first run only records where each task stands,
// work finished earlier is not sent out when handoffs start.
TEST(Handoffs, TheFirstReconciliationTakesABaselineAndHandsNothingOn) {
  Handoffs x;
  x.add_route(rule(route(reviewer, builder), RuleTrigger::Approved));
  const ManagedTaskId done = x.add_task();
  const ManagedTaskId running = x.add_task();
  x.s.tasks.edit(0).state = ManagedTaskState::Done;
  x.s.tasks.edit(0).reviewer_id = reviewer;
  x.s.tasks.edit(0).last_review = ReviewRecord{reviewer, true, "Good.", 4};
  x.start();

  EXPECT_TRUE(x.due());
  ASSERT_TRUE(x.reconcile());
  const auto& journal = *x.engine->snapshot().handoffs;
  EXPECT_TRUE(journal.initialized);
  EXPECT_EQ(journal.cursors.size(), 2u);
  // A cursor holds revision, state and attempt, here 4, done and 1. A later run takes a task as
  // changed when it no longer agrees with its cursor.
  EXPECT_EQ(journal.cursors.at(done), (manager_handoffs::HandoffCursor{4, ManagedTaskState::Done, 1}));
  EXPECT_EQ(journal.cursors.at(running), (manager_handoffs::HandoffCursor{4, ManagedTaskState::Running, 1}));
  EXPECT_TRUE(journal.receipts.empty());
  EXPECT_FALSE(x.due());
  // In the stored form a cursor is an array of revision, state name and attempt, keyed by the task
  // id as text. Reordering the fields would change this form.
  EXPECT_EQ(*base::json::to_compact(*x.engine->snapshot().handoffs),
            R"({"initialized":true,"cursors":{")" + std::to_string(done.value) + R"(":[4,"done",1],")" +
                std::to_string(running.value) + R"(":[4,"running",1]},"receipts":[]})");
}

TEST(Handoffs, WorkReadyFromTheAssigneeQueuesAReviewForTheDestination) {
  Handoffs x;
  x.add_route(rule(route(builder, reviewer, Specialty::Reviewer), RuleTrigger::WorkReady));
  const ManagedTaskId id = x.add_task();
  x.start();
  x.reach(id, ManagedTaskState::AwaitingReview);
  EXPECT_TRUE(x.due());
  // Counted after the outcome and before the handoff, so that the review is shown to be the one
  // delivery added.
  const std::size_t deliveries = x.engine->snapshot().deliveries.size();
  ASSERT_TRUE(x.reconcile());

  ASSERT_EQ(x.receipts().size(), 1u);
  // The receipt keeps revision 5, the one at which the outcome was seen, and not 6, which the
  // handoff itself produced. It also holds a copy of the rule, so later edits of the graph can be
  // noticed.
  EXPECT_EQ(x.receipts()[0],
            (HandoffReceipt{id, 5, x.graph.rules[0], HandoffState::Delivered,
                            "Queued through the task system; provider execution is not yet confirmed", std::nullopt}));
  const ManagedTask& reviewed = x.task(id);
  EXPECT_EQ(reviewed.reviewer_id, reviewer);
  // The task went from 4 to 5 with the result and to 6 when the handoff set the reviewer.
  EXPECT_EQ(reviewed.revision, 6u);
  ASSERT_EQ(x.engine->snapshot().deliveries.size(), deliveries + 1);
  const Delivery& review = x.engine->snapshot().deliveries.back();
  EXPECT_EQ(review.kind, DeliveryKind::Review);
  EXPECT_EQ(review.target_agent_id, reviewer);
  EXPECT_EQ(review.task_id, id);
  EXPECT_EQ(review.task_attempt, 1u);
  // The payload ends with the task as it stands after the reviewer was set, and it asks for
  // revision 6. A record taken before that step would give the reviewer a revision that is already
  // out of date.
  EXPECT_EQ(review.payload,
            "Review task " + std::to_string(id.value) +
                ": Parser fix. Expected task revision 6. Inspect its complete result/evidence and pinned "
                "implementation plan. Record accept or changes requested with deskloom_task with command "
                "op=review_result (task_id, expected_task_revision, accept, rationale); do not submit a worker "
                "result or forward manually. Route instructions: Check the tests.\nAuthoritative task record: " +
                *base::json::to_compact(reviewed));

  // The revision the handoff raised is seen once more and fires nothing.
  EXPECT_TRUE(x.due());
  // This run only moves the cursor from 5 to 6. If the raised revision counted as a new outcome,
  // each handoff would cause another.
  ASSERT_TRUE(x.reconcile());
  EXPECT_EQ(x.receipts().size(), 1u);
  EXPECT_FALSE(x.due());
}

TEST(Handoffs, OnlyATypedOutcomeOfTheRoutesSourceStartsAReceipt) {
  struct Row {
    std::string name;
    LinkRule route;
    ManagedTaskState state;
    bool submitted;
    bool receipt;
  };
  // An outcome starts a receipt only when its kind fits the trigger and the agent behind it is the
  // route's source. Approval may leave from the reviewer or from the assignee, while a request for
  // changes from the assignee's side starts nothing. A route whose role the destination does not
  // have is passed over without a receipt.
  const std::vector<Row> rows = {
      {"work ready, submitted", rule(route(builder, reviewer), RuleTrigger::WorkReady), ManagedTaskState::AwaitingReview, true, true},
      {"work ready, harvested from the session", rule(route(builder, reviewer), RuleTrigger::WorkReady),
       ManagedTaskState::AwaitingReview, false, false},
      {"work ready from another agent", rule(route(AgentId(101), reviewer), RuleTrigger::WorkReady),
       ManagedTaskState::AwaitingReview, true, false},
      {"approved route, task only awaiting review", rule(route(builder, reviewer), RuleTrigger::Approved),
       ManagedTaskState::AwaitingReview, true, false},
      {"approved from the reviewer", rule(route(reviewer, builder), RuleTrigger::Approved), ManagedTaskState::Done, true, true},
      {"approved from the assignee", rule(route(builder, reviewer), RuleTrigger::Approved), ManagedTaskState::Done, true, true},
      {"changes requested from the assignee", rule(route(builder, reviewer), RuleTrigger::ChangesRequested),
       ManagedTaskState::ChangesRequested, true, false},
      {"custom rule", rule(route(builder, reviewer), RuleTrigger::Custom), ManagedTaskState::AwaitingReview, true, false},
      {"route to a role the destination lacks", rule(route(builder, reviewer, Specialty::Builder), RuleTrigger::WorkReady),
       ManagedTaskState::AwaitingReview, true, false},
      {"failed task", rule(route(builder, reviewer), RuleTrigger::WorkReady), ManagedTaskState::Failed, true, false},
  };
  for (const Row& row : rows) {
    Handoffs x;
    x.add_route(row.route);
    const ManagedTaskId id = x.add_task();
    x.start();
    // Reviewer and builder are both made busy because the routes lead to either. A receipt then
    // stays Waiting, so the rows show what is matched, apart from whether it could be carried out.
    x.change([](ManagerSnapshot& s) { set_phase(s, reviewer, agent_status::AgentPhase::Busy); });
    x.change([](ManagerSnapshot& s) { set_phase(s, builder, agent_status::AgentPhase::Busy); });
    x.reach(id, row.state, row.submitted);
    ASSERT_TRUE(x.reconcile()) << row.name;
    EXPECT_EQ(x.receipts().size(), row.receipt ? 1u : 0u) << row.name;
    if (row.receipt) {
      EXPECT_EQ(x.receipts()[0].state, HandoffState::Waiting) << row.name;
      EXPECT_EQ(x.receipts()[0].detail, "Waiting for destination and scoped manager availability") << row.name;
    }
  }

  // A launch prompt task never hands work on.
  Handoffs x;
  x.add_route(rule(route(builder, reviewer), RuleTrigger::WorkReady));
  const ManagedTaskId id = x.add_task(1, "Task for agent 200");
  // With the title above, this text marks the task as a launch prompt. Route, source and outcome
  // are those of the first row, which did start a receipt, so the text alone makes the difference.
  x.s.tasks.edit(0).acceptance_criteria = "Respond to the supplied prompt; manager reviews the result";
  x.start();
  x.reach(id, ManagedTaskState::AwaitingReview);
  ASSERT_TRUE(x.reconcile());
  EXPECT_TRUE(x.receipts().empty());
}

TEST(Handoffs, AReceiptWaitsForAReadyDestinationAndARunningManager) {
  using agent_status::AgentPhase;
  struct Row {
    std::string name;
    std::function<void(ManagerSnapshot&)> hold;
  };
  // Each row takes away one thing a handoff needs: a destination that is registered and free, or a
  // running manager whose scope covers the task. Index 3 in the agents is the reviewer; managers 0
  // and 1 are agents 100 and 101.
  const std::vector<Row> rows = {
      {"destination busy", [](ManagerSnapshot& s) { set_phase(s, reviewer, AgentPhase::Busy); }},
      {"destination dispatch paused",
       [](ManagerSnapshot& s) {
         set_phase(s, reviewer, AgentPhase::Paused);
         s.agents.edit(3).status.dispatch_paused = true;
       }},
      {"destination not registered", [](ManagerSnapshot& s) { s.agents.erase(3); }},
      {"managers paused",
       [](ManagerSnapshot& s) {
         s.managers.edit(0).state = ManagerRunState::Paused;
         s.managers.edit(1).state = ManagerRunState::Paused;
       }},
      {"the manager's own agent stopped",
       [](ManagerSnapshot& s) {
         // The role of agent 100 stays Running and only its agent is stopped, so the role's state
         // alone does not make a manager available.
         set_phase(s, AgentId(100), AgentPhase::Stopped);
         s.managers.edit(1).state = ManagerRunState::Paused;
       }},
      // The room manager of room 11 covers the destination's room but not the task's.
      {"only a room manager of another room", [](ManagerSnapshot& s) { s.managers.edit(0).state = ManagerRunState::Paused; }},
  };
  for (const Row& row : rows) {
    Handoffs x;
    x.add_route(rule(route(builder, reviewer), RuleTrigger::WorkReady));
    const ManagedTaskId id = x.add_task();
    x.start();
    // Kept from before the hold so that agents and managers can be put back exactly as they were.
    const ManagerSnapshot ready = x.engine->snapshot();
    x.change(row.hold);
    x.reach(id, ManagedTaskState::AwaitingReview);
    ASSERT_TRUE(x.reconcile()) << row.name;
    ASSERT_EQ(x.receipts().size(), 1u) << row.name;
    EXPECT_EQ(x.receipts()[0].state, HandoffState::Waiting) << row.name;
    // A receipt that cannot move yet must not keep reconciliation due, or a host that asks on
    // every frame would run it over and over for nothing.
    EXPECT_FALSE(x.due()) << row.name;
    // Compared as text around a second run: waiting must not add audit entries, use up identifiers
    // or raise revisions, however often it is repeated.
    const std::string waiting = compact(x.engine->snapshot());
    ASSERT_TRUE(x.reconcile()) << row.name;
    EXPECT_EQ(compact(x.engine->snapshot()), waiting) << row.name;

    // Once the destination and a manager are back, the receipt is due and goes out.
    x.change([&](ManagerSnapshot& s) {
      // Only agents and managers go back to their earlier form. The task's outcome and the waiting
      // receipt stay, so the delivery below comes from the old receipt and not from a new outcome.
      s.agents = ready.agents;
      s.managers = ready.managers;
    });
    EXPECT_TRUE(x.due()) << row.name;
    ASSERT_TRUE(x.reconcile()) << row.name;
    EXPECT_EQ(x.receipts()[0].state, HandoffState::Delivered) << row.name;
    ASSERT_TRUE(x.reconcile()) << row.name;  // takes in the revision the review raised
    EXPECT_FALSE(x.due()) << row.name;
  }
}

TEST(Handoffs, AWaitingReceiptIsCancelledWhenItsTaskOrRouteChanges) {
  struct Row {
    std::string name;
    // Takes the state and the graph, because a receipt can go stale from either side: the task
    // lives in the engine, the route in the graph.
    std::function<void(ManagerSnapshot&, Graph&)> change;
    std::string detail;
  };
  // Also the expected text of the row that removes the task: that receipt turns Cancelled but
  // keeps the detail it had while waiting.
  const std::string waiting = "Waiting for destination and scoped manager availability";
  const std::vector<Row> rows = {
      {"rule text edited", [](ManagerSnapshot&, Graph& g) { g.rules[0].text = "Check the docs too."; },
       "Task or route changed before dispatch"},
      {"attempt limit edited", [](ManagerSnapshot&, Graph& g) { g.rules[0].max_attempts = 5; },
       "Task or route changed before dispatch"},
      {"route removed", [](ManagerSnapshot&, Graph& g) { g.links.clear(); }, "Task or route changed before dispatch"},
      {"destination lost its role", [](ManagerSnapshot&, Graph& g) { g.specialties.clear(); },
       "Task or route changed before dispatch"},
      {"task revision raised", [](ManagerSnapshot& s, Graph&) { s.tasks.edit(0).revision += 1; },
       "Task or route changed before dispatch"},
      {"task removed", [](ManagerSnapshot& s, Graph&) { s.tasks.erase(0); }, waiting},
      {"task became a launch prompt",
       [](ManagerSnapshot& s, Graph&) {
         // The revision is left as it was, so the cancellation comes from the text and not from a
         // changed revision, and the detail names that reason.
         s.tasks.edit(0).title = "Task for agent 200";
         s.tasks.edit(0).acceptance_criteria = "Respond to the supplied prompt; manager reviews the result";
       },
       "Legacy launch prompt: define concrete acceptance criteria before automatic handoff"},
  };
  for (const Row& row : rows) {
    Handoffs x;
    // The route asks for the Reviewer specialty, so that the row which clears the specialties
    // really breaks it. Without a role that edit would make no difference.
    x.add_route(rule(route(builder, reviewer, Specialty::Reviewer), RuleTrigger::WorkReady));
    const ManagedTaskId id = x.add_task();
    x.start();
    x.change([](ManagerSnapshot& s) { set_phase(s, reviewer, agent_status::AgentPhase::Busy); });
    x.reach(id, ManagedTaskState::AwaitingReview);
    ASSERT_TRUE(x.reconcile()) << row.name;
    ASSERT_EQ(x.receipts()[0].state, HandoffState::Waiting) << row.name;
    EXPECT_FALSE(x.due()) << row.name;

    x.change([&](ManagerSnapshot& s) { row.change(s, x.graph); });
    EXPECT_TRUE(x.due()) << row.name;
    ASSERT_TRUE(x.reconcile()) << row.name;
    EXPECT_EQ(x.receipts()[0].state, HandoffState::Cancelled) << row.name;
    EXPECT_EQ(x.receipts()[0].detail, row.detail) << row.name;
    // One cursor for each task also after the removal, so the journal does not keep cursors of
    // tasks that are gone.
    EXPECT_EQ(x.engine->snapshot().handoffs->cursors.size(), x.engine->snapshot().tasks.size()) << row.name;
    EXPECT_FALSE(x.due()) << row.name;
  }
}

TEST(Handoffs, WhatCannotBeDoneSafelyIsEscalatedToTheWorkspaceManagerAndChangesNothingElse) {
  struct Row {
    std::string name;
    // Runs after the task is added and before the engine is built, so it can edit both the graph
    // and task 0.
    std::function<void(Handoffs&)> setup;  // routes, and the task's attempt
    ManagedTaskState outcome;
    std::string reason;
    // False only when two routes match: none was chosen, so the receipt has no rule to record.
    bool ruled = true;
  };
  const std::vector<Row> rows = {
      {"two routes match",
       [](Handoffs& x) {
         x.add_route(rule(route(builder, reviewer), RuleTrigger::WorkReady));
         x.add_route(rule(route(builder, AgentId(101)), RuleTrigger::WorkReady));
       },
       ManagedTaskState::AwaitingReview, "Multiple handoff routes match this outcome; choose one explicitly", false},
      {"destination in another workspace",
       [](Handoffs& x) { x.add_route(rule(route(builder, AgentId(300)), RuleTrigger::WorkReady)); },
       ManagedTaskState::AwaitingReview, "Handoff destination belongs to another workspace"},
      {"blocked", [](Handoffs& x) { x.add_route(rule(route(builder, reviewer), RuleTrigger::Blocked)); },
       ManagedTaskState::Blocked, "Task is blocked; manager intervention required"},
      {"correction to someone else",
       [](Handoffs& x) { x.add_route(rule(route(reviewer, AgentId(101)), RuleTrigger::ChangesRequested)); },
       ManagedTaskState::ChangesRequested, "Correction route must return to this task's original assignee"},
      {"review by the assignee itself",
       [](Handoffs& x) { x.add_route(rule(route(builder, builder), RuleTrigger::WorkReady)); },
       ManagedTaskState::AwaitingReview, "Handoff cannot assign self-review"},
      {"attempt 4 under the default limit",
       [](Handoffs& x) {
         x.add_route(rule(route(reviewer, builder), RuleTrigger::ChangesRequested));
         // The default limit allows a correction at attempt 3, so 4 is the first attempt that is
         // refused.
         x.s.tasks.edit(0).attempt = 4;
       },
       ManagedTaskState::ChangesRequested, "Handoff correction attempt limit reached"},
      {"attempt 3 over a limit of 2",
       [](Handoffs& x) {
         x.add_route(rule(route(reviewer, builder), RuleTrigger::ChangesRequested, "Fix it.", 2));
         x.s.tasks.edit(0).attempt = 3;
       },
       ManagedTaskState::ChangesRequested, "Handoff correction attempt limit reached"},
      {"next stage task title too long",
       [](Handoffs& x) {
         x.add_route(rule(route(reviewer, builder), RuleTrigger::Approved));
         // The new stage's title puts "Next stage: " before the source's title, which makes 195
         // characters into 207. The source task is valid by itself; the command to create the
         // stage is what gets refused, and its sentence becomes the reason of the escalation.
         x.s.tasks.edit(0).title = std::string(195, 't');
       },
       ManagedTaskState::Done, "Manager command contains an empty or oversized field"},
  };
  for (const Row& row : rows) {
    Handoffs x;
    const ManagedTaskId id = x.add_task();
    row.setup(x);
    x.start();
    x.reach(id, row.outcome);
    // Taken after the outcome and before the reconciliation, so each difference found below was
    // made by the escalation itself.
    const ManagerSnapshot before = x.engine->snapshot();
    ASSERT_TRUE(x.reconcile()) << row.name;
    const ManagerSnapshot& after = x.engine->snapshot();

    ASSERT_EQ(x.receipts().size(), 1u) << row.name;
    const HandoffReceipt& receipt = x.receipts()[0];
    EXPECT_EQ(receipt.state, HandoffState::Escalated) << row.name;
    EXPECT_EQ(receipt.detail, row.reason) << row.name;
    EXPECT_EQ(receipt.rule.has_value(), row.ruled) << row.name;
    EXPECT_EQ(receipt.successor, std::nullopt) << row.name;
    // The receipt names the revision of the outcome, and the task still has it, so the attempted
    // handoff did not touch the task.
    EXPECT_EQ(receipt.revision, x.task(id).revision) << row.name;

    const AuditRecord& audit = after.audit.back();
    EXPECT_EQ(audit.actor, "automatic_handoff") << row.name;
    EXPECT_EQ(audit.action, "escalated") << row.name;
    EXPECT_EQ(audit.detail, "task=" + std::to_string(id.value) + " " + row.reason) << row.name;

    ASSERT_EQ(after.pending_events.size(), before.pending_events.size() + 1) << row.name;
    const PendingManagerEvent& notice = after.pending_events.back();
    EXPECT_EQ(notice.manager_id, AgentId(100)) << row.name;
    EXPECT_EQ(notice.trigger_kind, ManagerTriggerKind::WorkerReport) << row.name;
    EXPECT_EQ(notice.subject_id, id.value) << row.name;
    EXPECT_EQ(notice.subject_revision, x.task(id).revision) << row.name;
    // The notice repeats the reason and says that nothing was transferred, so the manager knows
    // that the task is still where it was.
    EXPECT_EQ(notice.summary, "Automatic handoff needs attention for task " + std::to_string(id.value) + ": " +
                                  row.reason +
                                  ". No automatic transfer was performed; inspect the task and route before acting.")
        << row.name;

    // Nothing of an attempted execution remains.
    EXPECT_EQ(*base::json::to_compact(after.tasks), *base::json::to_compact(before.tasks)) << row.name;
    EXPECT_EQ(*base::json::to_compact(after.deliveries), *base::json::to_compact(before.deliveries)) << row.name;
    EXPECT_EQ(notice.id, before.next_id) << row.name;  // the only identifier taken
    // The audit entry takes no identifier and the notice takes one. Any that an attempted
    // execution had drawn must have been given back with the rest of its changes.
    EXPECT_EQ(after.next_id, before.next_id + 1) << row.name;
    // An escalated receipt is settled. Although its cause is still there, the handoff is not tried
    // again by itself and the manager is not told twice.
    EXPECT_FALSE(x.due()) << row.name;
  }
}

TEST(Handoffs, AnEscalationTellsTheRoomManagerWhenTheWorkspaceHasNone) {
  Handoffs x;
  x.add_route(rule(route(AgentId(101), builder), RuleTrigger::Blocked));
  const ManagedTaskId id = x.add_task();
  // The task moves to room 11 and to agent 101, so that the room role of agent 101 covers it.
  // After the workspace manager is erased this is the one role left, and the notice has to go
  // there.
  x.s.tasks.edit(0).group_id = GroupId(11);
  x.s.tasks.edit(0).assignee_id = AgentId(101);
  x.s.managers.erase(0);
  x.start();
  x.reach(id, ManagedTaskState::Blocked);
  ASSERT_TRUE(x.reconcile());
  ASSERT_EQ(x.receipts()[0].state, HandoffState::Escalated);
  EXPECT_EQ(x.engine->snapshot().pending_events.back().manager_id, AgentId(101));

  // Without any manager of the task the receipt is escalated all the same, with no notice.
  Handoffs alone;
  alone.add_route(rule(route(builder, reviewer), RuleTrigger::Blocked));
  const ManagedTaskId lone = alone.add_task();
  // With no roles at all there is nobody to tell. This differs from a manager who exists but whose
  // notice does not fit in the queue: that refuses the whole reconciliation.
  alone.s.managers.clear();
  alone.start();
  alone.reach(lone, ManagedTaskState::Blocked);
  ASSERT_TRUE(alone.reconcile());
  EXPECT_EQ(alone.receipts()[0].state, HandoffState::Escalated);
  EXPECT_TRUE(alone.engine->snapshot().pending_events.empty());
}

TEST(Handoffs, AnApprovedTaskOpensTheNextStageForTheDestination) {
  // The stage takes its name from the role the route asks for, or is called "Next stage" when it
  // asks for none. The name appears in the title, the description and the acceptance criteria.
  for (const auto& [to_role, name] : {std::pair{std::optional(Specialty::Reviewer), std::string("Reviewer")},
                                       std::pair{std::optional<Specialty>(), std::string("Next stage")}}) {
    Handoffs x;
    // The reviewer approves the builder's task; the route sends the next stage to worker 201.
    const ManagedTaskId id = x.add_task();
    x.add_route(rule(route(builder, reviewer, to_role), RuleTrigger::Approved, "Write the release notes."));
    x.start();
    x.reach(id, ManagedTaskState::Done);
    // Serialized before the handoff, because the new stage's description must carry the source
    // record as it was accepted, byte for byte.
    const std::string source = *base::json::to_compact(x.task(id));
    ASSERT_TRUE(x.reconcile()) << name;

    ASSERT_EQ(x.receipts().size(), 1u);
    const HandoffReceipt& receipt = x.receipts()[0];
    EXPECT_EQ(receipt.state, HandoffState::Delivered) << name;
    ASSERT_TRUE(receipt.successor) << name;
    const ManagedTask& stage = x.task(*receipt.successor);
    EXPECT_EQ(stage.title, name + ": Parser fix");
    EXPECT_EQ(stage.description, "Continue accepted task " + std::to_string(id.value) + " under the destination's " +
                                     name +
                                     " role.\nRoute instructions: Write the release notes.\nSource objective (context, "
                                     "not a request to repeat completed work): Fix the parser.\nRead the source task's "
                                     "accepted result, evidence and linked plans before starting. Preserve that "
                                     "completed task.\nAccepted source record: " +
                                     source);
    EXPECT_EQ(stage.acceptance_criteria,
              "Complete the " + name + " stage described by the route. Preserve source task " + std::to_string(id.value) +
                  " and its accepted evidence. Submit new stage evidence for independent review.");
    // The stage belongs to the destination's room, 11, and not to room 10 of the source task.
    EXPECT_EQ(stage.group_id, GroupId(11));
    // The stage depends on the task it continues, which keeps the link to the accepted work in the
    // task list as well as in the text.
    EXPECT_EQ(stage.dependencies, std::vector<ManagedTaskId>{id});
    EXPECT_EQ(stage.state, ManagedTaskState::Queued);
    EXPECT_EQ(stage.assignee_id, reviewer);
    const Delivery& assignment = x.engine->snapshot().deliveries.back();
    EXPECT_EQ(assignment.kind, DeliveryKind::Assignment);
    EXPECT_EQ(assignment.target_agent_id, reviewer);
    EXPECT_EQ(assignment.task_id, stage.id);
    const auto& audit = x.engine->snapshot().audit;
    // The stage is made by two commands, create_task and then assign_task, so there are two audit
    // entries. The manager is the one recorded as creating it, not the automatic handoff as in an
    // escalation.
    EXPECT_EQ(audit[audit.size() - 2].actor, "Agent(AgentId(100))");
    EXPECT_EQ(audit[audit.size() - 2].action, "create_task");
    EXPECT_EQ(audit.back().action, "assign_task");
  }
}

TEST(Handoffs, ChangesRequestedReturnsTheTaskToItsAssigneeUntilTheAttemptLimit) {
  struct Row {
    std::uint32_t attempt;
    std::optional<std::uint16_t> limit;
    bool delivered;
  };
  // The limit is compared with the attempt that was just reviewed. Under a limit of 5, attempt 5
  // still goes back and becomes 6, while attempt 6 is escalated; without a limit of its own the
  // rule behaves the same way at 3 and 4.
  for (const Row& row : {Row{3, std::nullopt, true}, Row{4, std::nullopt, false}, Row{5, 5, true}, Row{6, 5, false}}) {
    Handoffs x;
    const ManagedTaskId id = x.add_task(row.attempt);
    x.add_route(rule(route(reviewer, builder), RuleTrigger::ChangesRequested, "Address the review.", row.limit));
    x.start();
    x.reach(id, ManagedTaskState::ChangesRequested);
    ASSERT_TRUE(x.reconcile());
    const std::string label = std::to_string(row.attempt);
    EXPECT_EQ(x.receipts()[0].state, row.delivered ? HandoffState::Delivered : HandoffState::Escalated) << label;
    if (row.delivered) {
      EXPECT_EQ(x.task(id).state, ManagedTaskState::Queued) << label;
      EXPECT_EQ(x.task(id).attempt, row.attempt + 1) << label;
      EXPECT_EQ(x.task(id).assignee_id, builder) << label;
      // The same task goes back with a higher attempt. No new task is created, so there is no
      // successor to record.
      EXPECT_EQ(x.receipts()[0].successor, std::nullopt) << label;
    }
  }
}

TEST(Handoffs, AChainOfStagesStopsAtSixteenPredecessors) {
  // Fifteen and sixteen sit on the two sides of the limit: with 15 earlier stages one more is
  // opened, with 16 the manager has to decide.
  for (std::size_t chain : {15u, 16u}) {
    Handoffs x;
    const ManagedTaskId id = x.add_task();
    x.add_route(rule(route(reviewer, builder), RuleTrigger::Approved));
    // Earlier stages: receipts whose successors lead to the task.
    auto& journal = x.s.handoffs.edit();
    // Marked as initialized, so the run inside reach() treats the receipts planted here as
    // existing history.
    journal.initialized = true;
    std::uint64_t successor = id.value;
    for (std::size_t i = 0; i < chain; ++i) {
      // Each receipt points to the one planted before it: 5000 leads to the task, 5001 to 5000,
      // and so on. None of these earlier tasks exists in the state, so the length of the chain is
      // found from the receipts alone.
      const std::uint64_t earlier = 5000 + i;
      journal.receipts.push_back(HandoffReceipt{ManagedTaskId(earlier), 3, x.graph.rules[0], HandoffState::Delivered,
                                                "Queued through the task system; provider execution is not yet confirmed",
                                                ManagedTaskId(successor)});
      successor = earlier;
    }
    x.start();
    x.reach(id, ManagedTaskState::Done);
    ASSERT_TRUE(x.reconcile());
    // New receipts are added at the end, so the last one belongs to this handoff and not to the
    // planted chain.
    const HandoffReceipt& last = x.receipts().back();
    if (chain == 15) {
      EXPECT_EQ(last.state, HandoffState::Delivered);
    } else {
      EXPECT_EQ(last.state, HandoffState::Escalated);
      EXPECT_EQ(last.detail, "Handoff chain limit reached; manager must approve further work");
    }
  }
}

TEST(Handoffs, AHandoffIsExecutedOnlyForATypedOutcomeWithinTheManagersScope) {
  const std::string scope = "Actor cannot operate outside its manager scope";
  struct Row {
    std::string name;
    std::uint64_t manager;
    std::uint64_t task_room;
    LinkRule rule;
    std::string refusal;
  };
  // A next stage needs scope on both sides. In the last row agent 101 covers the task in room 11,
  // but the builder sits in room 10, so the stage would land outside its scope. An unregistered
  // destination is refused with the same sentence.
  const std::vector<Row> rows = {
      {"custom rule", 100, 10, rule(route(reviewer, builder), RuleTrigger::Custom),
       "Only typed task transitions may transfer work"},
      {"blocked rule", 100, 10, rule(route(builder, reviewer), RuleTrigger::Blocked),
       "Only typed task transitions may transfer work"},
      {"room manager of another room", 101, 10, rule(route(builder, reviewer), RuleTrigger::WorkReady), scope},
      {"an agent without a role", 200, 10, rule(route(builder, reviewer), RuleTrigger::WorkReady), scope},
      {"next stage for an unregistered agent", 100, 10, rule(route(reviewer, AgentId(999)), RuleTrigger::Approved), scope},
      {"next stage outside the room manager's room", 101, 11, rule(route(reviewer, builder), RuleTrigger::Approved), scope},
  };
  for (const Row& row : rows) {
    Handoffs x;
    const ManagedTaskId id = x.add_task();
    x.s.tasks.edit(0).group_id = GroupId(row.task_room);
    x.s.tasks.edit(0).state = ManagedTaskState::Done;
    x.start();
    // Called directly, without a graph, a receipt or a search for a route. The trigger and the
    // manager's scope therefore have to be checked inside execute_handoff too, and not only by the
    // reconciliation that leads to it.
    auto executed = x.engine->execute_handoff(AgentId(row.manager), id, row.rule);
    ASSERT_FALSE(executed) << row.name;
    EXPECT_EQ(executed.error(), row.refusal) << row.name;
  }
}

// A full journal makes room by forgetting its oldest settled receipt; waiting receipts are never
// dropped, and a journal of nothing but waiting ones refuses the reconciliation, leaving no trace.
TEST(Handoffs, AFullHistoryDropsItsOldestSettledReceiptOrRefuses) {
  for (const bool all_waiting : {false, true}) {
    SCOPED_TRACE(all_waiting ? "all waiting" : "two waiting, then settled");
    Handoffs x;
    x.add_route(rule(route(builder, reviewer), RuleTrigger::WorkReady));
    const ManagedTaskId id = x.add_task();
    auto& journal = x.s.handoffs.edit();
    journal.initialized = true;
    // Waiting receipts name the live task (each at a revision of its own), so that no examination
    // settles them; settled ones name tasks long gone.
    for (std::uint64_t i = 0; i < 4096; ++i) {
      // With 4096 receipts the journal is exactly full. In the mixed case entries 0 and 1 wait and
      // the rest are settled under task ids from 90002 upwards, so the oldest receipt that may go
      // is not the first in the list.
      const bool waiting = all_waiting || i < 2;
      journal.receipts.push_back(HandoffReceipt{waiting ? id : ManagedTaskId(90000 + i), 1000 + i, std::nullopt,
                                                waiting ? HandoffState::Waiting : HandoffState::Cancelled, "",
                                                std::nullopt});
    }
    x.start();
    x.reach(id, ManagedTaskState::AwaitingReview);
    // Taken after reach(), so the new outcome is already in the state but has no receipt yet.
    const std::string before = compact(x.engine->snapshot());
    auto reconciled = x.reconcile();
    if (all_waiting) {
      ASSERT_FALSE(reconciled);
      EXPECT_EQ(reconciled.error(), "Automatic handoff history is full; manager intervention required");
      // The cursor is unchanged as well, so the outcome has not been marked as seen and a later
      // run will come upon it again.
      EXPECT_EQ(compact(x.engine->snapshot()), before);
      continue;
    }
    ASSERT_TRUE(reconciled) << reconciled.error();
    const auto& receipts = x.engine->snapshot().handoffs->receipts;
    ASSERT_EQ(receipts.size(), 4096u);
    EXPECT_EQ(receipts[0].state, HandoffState::Waiting);
    EXPECT_EQ(receipts[1].state, HandoffState::Waiting);
    // Task 90002 stood at index 2 and was dropped, so 90003 moved down into its place. The new
    // receipt went to the end and the size stayed 4096.
    EXPECT_EQ(receipts[2].task_id, ManagedTaskId(90003)) << "the oldest settled receipt made room";
    EXPECT_EQ(receipts.back().task_id, id);
  }
}

TEST(Handoffs, AnEscalationWhoseNoticeCannotBeQueuedRefusesReconciliationAndLeavesNoTrace) {
  Handoffs x;
  x.add_route(rule(route(builder, reviewer), RuleTrigger::Blocked));
  const ManagedTaskId id = x.add_task();
  // These 2000 events fill the queue. They are part of the state before the engine is built, so a
  // full queue is itself valid and only one more event is refused.
  for (std::uint64_t i = 0; i < 2000; ++i) {
    PendingManagerEvent event;
    event.id = x.s.take_next_id();
    event.manager_id = AgentId(100);
    event.summary = "Waiting";
    event.trigger_kind = ManagerTriggerKind::TaskStateChanged;
    event.subject_id = 70000 + i;
    x.s.pending_events.push_back(std::move(event));
  }
  x.start();
  x.reach(id, ManagedTaskState::Blocked);
  const std::string before = compact(x.engine->snapshot());
  auto refused = x.reconcile();
  ASSERT_FALSE(refused);
  // The manager exists but cannot be told, so the escalation must not be recorded as done. The
  // receipt and the audit entry go back together with the cursor, and the blocked task is still
  // news for the next run.
  EXPECT_EQ(refused.error(), "Manager event queue capacity reached");
  EXPECT_EQ(compact(x.engine->snapshot()), before);
}

TEST(Handoffs, OnlyTheReceiptsReconciliationWouldActOnMakeItDue) {
  Handoffs x;
  x.add_route(rule(route(builder, reviewer), RuleTrigger::WorkReady));
  // Both routes fit the same outcome, but no new outcome arises in this test. The planted receipts
  // each carry their own rule, which leads either to the busy reviewer or to the ready agent 100.
  x.add_route(rule(route(builder, AgentId(100)), RuleTrigger::WorkReady));
  x.start();
  ASSERT_TRUE(x.reconcile());
  x.change([&](ManagerSnapshot& s) {
    set_phase(s, reviewer, agent_status::AgentPhase::Busy);
    auto& journal = s.handoffs.edit();
    std::vector<ManagedTaskId> ids;
    for (int i = 0; i < 32; ++i) {
      ManagedTask t;
      t.id = ManagedTaskId(s.take_next_id());
      t.workspace_id = WorkspaceId(1);
      t.group_id = GroupId(10);
      t.title = "Stage";
      t.description = "d";
      t.acceptance_criteria = "a";
      t.assignee_id = builder;
      t.state = ManagedTaskState::AwaitingReview;
      // The cursor is written as the task stands, so none of the 32 tasks looks changed. Only the
      // receipts are left as a reason for being due.
      journal.cursors[t.id] = {t.revision, t.state, t.attempt};
      ids.push_back(t.id);
      s.tasks.push_back(std::move(t));
    }
    // A receipt without a rule waits for a manager's choice.
    journal.receipts.push_back(HandoffReceipt{ids[0], 99, std::nullopt, HandoffState::Waiting, "", std::nullopt});
    // The next 31 wait for the busy reviewer; the 33rd could go to the ready manager but lies
    // beyond what one reconciliation examines.
    for (int i = 0; i < 32; ++i)
      journal.receipts.push_back(
          HandoffReceipt{ids[i], 1, x.graph.rules[i < 31 ? 0 : 1], HandoffState::Waiting, "", std::nullopt});
  });
  // One run examines 32 waiting receipts: the one without a rule at index 0 and the 31 for the
  // reviewer at 1 to 31. The one that could go out is at index 32, and due() has to apply the same
  // bound, or it would promise work that reconcile() does not do.
  EXPECT_FALSE(x.due());
  const std::string steady = compact(x.engine->snapshot());
  ASSERT_TRUE(x.reconcile());
  EXPECT_EQ(compact(x.engine->snapshot()), steady);

  // Once the rule-less receipt is settled the 33rd is examined, and due.
  x.change([](ManagerSnapshot& s) { s.handoffs.edit().receipts[0].state = HandoffState::Escalated; });
  // Settled receipts do not count towards the 32, so the window now covers indexes 1 to 32 and
  // reaches the one for agent 100.
  EXPECT_TRUE(x.due());
  ASSERT_TRUE(x.reconcile());
  EXPECT_EQ(x.receipts().back().state, HandoffState::Delivered);
}

TEST(Handoffs, AReviewersVerdictMovesTheTaskAlongTheRoutesOfTheGraph) {
  // Work ready goes to the reviewer; its rejection returns the task to the builder for a new
  // attempt; its acceptance of the next result opens the builder's next stage.
  Handoffs x;
  // The last route asks for a Builder, so the builder needs the specialty here; the fixture gives
  // one to the reviewer alone.
  x.graph.specialties[builder] = {Specialty::Builder};
  x.add_route(rule(route(builder, reviewer), RuleTrigger::WorkReady));
  x.add_route(rule(route(reviewer, builder), RuleTrigger::ChangesRequested, "Address every finding."));
  x.add_route(rule(route(reviewer, builder, Specialty::Builder), RuleTrigger::Approved, "Package it."));
  const ManagedTaskId id = x.add_task();
  x.start();
  // Kept from before any handoff, to bring the agents back to idle later without playing through
  // their turns.
  const SharedList<AgentRecord> idle_agents = x.engine->snapshot().agents;
  x.reach(id, ManagedTaskState::AwaitingReview);
  ASSERT_TRUE(x.reconcile());
  ASSERT_EQ(x.receipts().back().state, HandoffState::Delivered);
  ASSERT_EQ(x.task(id).reviewer_id, reviewer);

  // Sends the real command instead of editing the state as reach() does. The revision is read at
  // the time of each call, because every handoff and verdict raises it. The reviewer has no
  // manager role and may act here as the task's reviewer, which the first handoff made it.
  const auto review = [&](bool accept) {
    return x.engine->apply(Actor::of(reviewer),
                           ManagerCommand::ReviewResult{id, x.task(id).revision, accept, "Reviewed."});
  };
  auto rejected = review(false);
  ASSERT_TRUE(rejected) << rejected.error();
  ASSERT_TRUE(x.reconcile());
  ASSERT_EQ(x.receipts().size(), 2u);
  EXPECT_EQ(x.receipts().back().state, HandoffState::Delivered);
  EXPECT_EQ(x.task(id).state, ManagedTaskState::Queued);
  // The return for correction starts attempt 2, and the result written below has to name that
  // attempt.
  EXPECT_EQ(x.task(id).attempt, 2u);
  EXPECT_EQ(x.engine->snapshot().deliveries.back().kind, DeliveryKind::Assignment);

  // The builder's second result (its turns settled), accepted by the reviewer.
  x.change([&](ManagerSnapshot& s) {
    ManagedTask& t = Handoffs::edit_task(s, id);
    t.state = ManagedTaskState::AwaitingReview;
    t.revision += 1;
    t.result = TaskResult{"Fixed.", {}, false, AssigneeSubmitted{builder, 2}};
    // Deliveries and agents are reset together, so the builder is free to take the next stage and
    // no agent is left at work on a delivery that is gone.
    s.deliveries.clear();
    s.agents = idle_agents;
  });
  auto accepted = review(true);
  ASSERT_TRUE(accepted) << accepted.error();
  ASSERT_TRUE(x.reconcile());
  // One receipt each for the review, the correction and the next stage. The second result was
  // accepted before any reconciliation saw it awaiting review, so it adds no receipt of its own.
  ASSERT_EQ(x.receipts().size(), 3u);
  const HandoffReceipt& stage = x.receipts().back();
  EXPECT_EQ(stage.state, HandoffState::Delivered);
  ASSERT_TRUE(stage.successor);
  EXPECT_EQ(x.task(*stage.successor).title, "Builder: Parser fix");
  EXPECT_EQ(x.task(*stage.successor).assignee_id, builder);
  EXPECT_EQ(x.task(*stage.successor).state, ManagedTaskState::Queued);
  // Checks the whole state at the end, so a broken reference between tasks, receipts, deliveries
  // and agents would show here even if each step looked right.
  auto valid = x.engine->snapshot().validate();
  EXPECT_TRUE(valid) << valid.error();
}

}  // namespace

}  // namespace manager_handoffs_test
