// Worker step reports: who may report on which task attempt and revision, declaring and updating the
// steps of an attempt, and moving a task's texts into plan files and back.

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "manager/operations.hpp"
#include "manager_ops_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_reports_test {

namespace {

using namespace manager;
using namespace ops_support;

// This id must match the assignee that assigned() gives to task 50.
const AgentId worker(3);

// The role of this link is what permits declaring steps. A task without such a link is refused.
plans_index::PlanLink spec_link() {
  plans_index::PlanLink link;
  link.name = "build-plan";
  link.role = plans_index::PlanLinkRole::ImplementationSpec;
  link.pinned_content_revision = "0123456789abcdef";
  link.pinned_metadata_revision = 1;
  return link;
}

// Task 50 (running, attempt 2, revision 7, with an implementation plan) assigned to agent 3.
ManagerSnapshot assigned(ManagedTaskState state = ManagedTaskState::Running) {
  ManagerSnapshot s = rooms();
  s.agents.push_back(agent(3, 1, 10, "Builder", agent_status::AgentPhase::Busy));
  // Agent 4 is registered but is not the assignee, which makes it the wrong caller in the tests of
  // refusals.
  s.agents.push_back(agent(4, 1, 10, "Tester"));
  ManagedTask t = task(50, 1, 10, state, 3, 4);
  // Attempt 2 and revision 7 leave room below, so the tests can supply an older attempt and
  // revisions one and two steps back.
  t.attempt = 2;
  t.revision = 7;
  t.plan_links.push_back(spec_link());
  s.tasks.push_back(t);
  return s;
}

// A running task accepts its current revision and the one just before it, here 7 and 6. A queued
// task accepts only the current one. Revision 5 or 8, another caller, another attempt or a task in
// review is refused, each with its own sentence.
TEST(WorkerReports, OnlyTheAssigneeOfTheCurrentAttemptAndAKnownRevisionMayReport) {
  struct Case {
    const char* name;
    ManagedTaskState state;
    std::uint64_t caller, task;
    std::uint32_t attempt;
    std::uint64_t revision;
    const char* sentence;  // empty: accepted
  };
  const Case cases[] = {
      {"running, current revision", ManagedTaskState::Running, 3, 50, 2, 7, ""},
      {"running, revision before the turn", ManagedTaskState::Running, 3, 50, 2, 6, ""},
      {"running, two revisions back", ManagedTaskState::Running, 3, 50, 2, 5,
       "Worker report revision mismatch: expected 7, supplied 5"},
      {"running, a future revision", ManagedTaskState::Running, 3, 50, 2, 8,
       "Worker report revision mismatch: expected 7, supplied 8"},
      {"queued, current revision", ManagedTaskState::Queued, 3, 50, 2, 7, ""},
      {"queued, revision before", ManagedTaskState::Queued, 3, 50, 2, 6,
       "Worker report revision mismatch: expected 7, supplied 6"},
      {"unknown task", ManagedTaskState::Running, 3, 51, 2, 7, "Task not found"},
      {"another agent", ManagedTaskState::Running, 4, 50, 2, 7,
       "Worker report caller mismatch: caller agent 4 is not the current assignee"},
      {"an old attempt", ManagedTaskState::Running, 3, 50, 1, 7,
       "Worker report attempt mismatch: expected attempt 2, supplied 1"},
      {"in review", ManagedTaskState::AwaitingReview, 3, 50, 2, 7,
       "Worker report state mismatch: task is AwaitingReview; expected Queued or Running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ManagerSnapshot s = assigned(c.state);
    // Both functions get the same claim and must agree on it. The first answers with the task's
    // position in the list, the second with its current revision.
    auto index = task_report_index(s.tasks, AgentId(c.caller), ManagedTaskId(c.task), c.attempt, c.revision);
    auto revision = task_report_current_revision(s, AgentId(c.caller), ManagedTaskId(c.task), c.attempt, c.revision);
    if (*c.sentence) {
      ASSERT_FALSE(index.has_value());
      EXPECT_EQ(index.error(), c.sentence);
      ASSERT_FALSE(revision.has_value());
      EXPECT_EQ(revision.error(), c.sentence);
    } else {
      EXPECT_EQ(index, 0u);
      // The answer is 7 also for the row that supplied 6, so a caller learns the current revision
      // and not its own echoed back.
      EXPECT_EQ(revision, 7u);
    }
  }
}

TEST(WorkerReports, AReportWithoutATaskFindsTheAgentsOneReportableAssignment) {
  ManagerSnapshot s = assigned();
  // The result holds what a report has to name: the task, its attempt and its revision.
  EXPECT_EQ(sole_reportable_assignment(s, worker), (ReportableAssignment{ManagedTaskId(50), 2, 7}));
  auto none = sole_reportable_assignment(s, AgentId(4));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "This agent has no queued or running assignment to report progress against");

  // A task in review is not reportable. It stands before task 41 in the list, so the sentence
  // below, which names 50 and 41, shows that it was skipped.
  s.tasks.push_back(task(40, 1, 10, ManagedTaskState::AwaitingReview, 3));
  s.tasks.push_back(task(41, 1, 10, ManagedTaskState::Queued, 3));
  // A third candidate does not change the sentence, which names the first two in list order.
  s.tasks.push_back(task(42, 1, 10, ManagedTaskState::Running, 3));
  auto many = sole_reportable_assignment(s, worker);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error(), "This agent has more than one reportable assignment (50 and 41); name task_id explicitly");
}

TEST(WorkerReports, DeclarationsAreBoundedInNumberLengthAndUniqueness) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    const char* sentence;
  };
  std::vector<std::string> sixteen, seventeen;
  // The first sixteen labels go to one list and "step 16" to the other. The insert below puts the
  // sixteen in front of it, so the lists differ by exactly the one label beyond the limit.
  for (int i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back("step " + std::to_string(i));
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  // Labels are trimmed before they are measured and compared. The 123-byte label passes as 120
  // bytes, " \t" counts as empty, and "Build" equals " Build ".
  const Case cases[] = {
      {"sixteen steps", sixteen, ""},
      {"a label of 120 bytes after trimming", {"  " + std::string(120, 'a') + " "}, ""},
      {"seventeen steps", seventeen, "Declare between 1 and 16 implementation steps"},
      {"no steps", {}, "Declare between 1 and 16 implementation steps"},
      {"an empty label", {"Build", " \t"}, "Step labels must be unique, nonempty, and at most 120 bytes"},
      {"a label of 121 bytes", {std::string(121, 'a')}, "Step labels must be unique, nonempty, and at most 120 bytes"},
      {"labels equal after trimming", {"Build", " Build "}, "Step labels must be unique, nonempty, and at most 120 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSnapshot s = assigned();
    // The state is captured before the call, so that a refusal can be shown to have changed
    // nothing.
    const std::string before = compact(s);
    auto declared = declare_task_steps(s, worker, ManagedTaskId(50), 2, 7, c.labels);
    if (*c.sentence) {
      ASSERT_FALSE(declared.has_value());
      EXPECT_EQ(declared.error(), c.sentence);
      EXPECT_EQ(compact(s), before);
      continue;
    }
    ASSERT_TRUE(declared.has_value()) << declared.error();
    EXPECT_EQ(declared->total, c.labels.size());
    // The journal stores the trimmed label, not the text as it was given.
    EXPECT_EQ(s.task_step_journals[0].steps[0].label, std::string(base::text::trim(c.labels[0])));
    expect_sound(s);
  }
}

TEST(WorkerReports, AnAttemptDeclaresOnceAndKeepsOnlyThePreviousAttemptsJournal) {
  ManagerSnapshot s = assigned();
  {
    ManagedTask& t = s.tasks.edit(0);
    // Without its link the task is still assigned and running, so the missing plan is the only
    // cause of the refusal.
    t.plan_links.clear();
  }
  const std::string before = compact(s);
  auto no_plan = declare_task_steps(s, worker, ManagedTaskId(50), 2, 7, {"Build"});
  ASSERT_FALSE(no_plan.has_value());
  EXPECT_EQ(no_plan.error(), "Declare steps only after linking an implementation_spec plan");
  EXPECT_EQ(compact(s), before);

  s = assigned();
  auto first = declare_task_steps(s, worker, ManagedTaskId(50), 2, 7, {"Build", "Test"});
  ASSERT_TRUE(first.has_value());
  // The fields not named here keep their defaults: no step has been started or finished, and there
  // is no time of a change yet.
  EXPECT_EQ(*first, (TaskStepProgress{.attempt = 2, .total = 2}));
  EXPECT_EQ(s.task_step_journals[0],
            (TaskStepJournal{ManagedTaskId(50), 2, worker, 7,
                             {TaskStep{"Build", TaskStepState::NotStarted, std::nullopt},
                              TaskStep{"Test", TaskStepState::NotStarted, std::nullopt}},
                             false}));
  EXPECT_EQ(audit_lines(s), std::vector<std::string>{"Agent(3) | declare_task_steps | task=50 attempt=2"});
  const std::string declared = compact(s);
  // Other labels do not help: the attempt has its journal, and a second declaration neither
  // replaces nor extends it.
  auto again = declare_task_steps(s, worker, ManagedTaskId(50), 2, 7, {"Other"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Steps were already declared for this task attempt");
  EXPECT_EQ(compact(s), declared);

  // Attempt 3 keeps the journal of attempt 2 and drops that of attempt 1.
  {
    ManagedTask& t = s.tasks.edit(0);
    // Only the attempt moves. The revision stays at 7, which is why the declaration for attempt 3
    // still supplies 7.
    t.attempt = 3;
  }
  // The journal of attempt 1 is put in by hand, in front of the one for attempt 2, so that there
  // are two older journals and the declaration has to choose which to keep.
  s.task_step_journals.insert(0, TaskStepJournal{ManagedTaskId(50), 1, worker, 2, {TaskStep{"Old", TaskStepState::Done, 5}}, false});
  auto third = declare_task_steps(s, worker, ManagedTaskId(50), 3, 7, {"Retry"});
  ASSERT_TRUE(third.has_value()) << third.error();
  ASSERT_EQ(s.task_step_journals.size(), 2u);
  EXPECT_EQ(s.task_step_journals[0].attempt, 2u);
  EXPECT_EQ(s.task_step_journals[1].attempt, 3u);
  expect_sound(s);
}

TEST(WorkerReports, AStepChangeIsStampedAndAuditedOnce) {
  base::TestClock clock(1'800'000'000'000ULL);
  ManagerSnapshot s = assigned();
  ASSERT_TRUE(declare_task_steps(s, worker, ManagedTaskId(50), 2, 7, {"Build", "Test"}).has_value());

  // Step indexes start at 0, so with two steps 2 is the first one outside. Revision 6 passes the
  // report check because the task is running at 7, and the call fails on the index alone.
  auto none = update_task_step(s, worker, ManagedTaskId(50), 2, 6, 2, TaskStepState::Done, clock);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Step index is outside the declared journal");
  auto stranger = update_task_step(s, AgentId(4), ManagedTaskId(50), 2, 7, 0, TaskStepState::Done, clock);
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(stranger.error(), "Worker report caller mismatch: caller agent 4 is not the current assignee");

  auto moved = update_task_step(s, worker, ManagedTaskId(50), 2, 6, 0, TaskStepState::InProgress, clock);
  ASSERT_TRUE(moved.has_value());
  // The clock moves on so that a repeated update, if it were stamped, would show a time 500 ms
  // later.
  clock.advance(base::Millis(500));
  const std::string once = compact(s);
  // Stating the state a step already has succeeds and returns the progress, but writes no time and
  // no audit line.
  auto same = update_task_step(s, worker, ManagedTaskId(50), 2, 7, 0, TaskStepState::InProgress, clock);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(compact(s), once);
  EXPECT_EQ(*same, (TaskStepProgress{.attempt = 2,
                                     .total = 2,
                                     .in_progress = 1,
                                     .first_change_at_ms = 1'800'000'000'000ULL,
                                     .last_change_at_ms = 1'800'000'000'000ULL,
                                     .reported_changes = 1}));
  auto done = update_task_step(s, worker, ManagedTaskId(50), 2, 7, 1, TaskStepState::Skipped, clock);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->skipped, 1u);
  // Only the last change moves with the second real change, to the start time plus the 500 ms from
  // above.
  EXPECT_EQ(done->last_change_at_ms, 1'800'000'000'500ULL);
  // One line for each applied call. The refused calls and the repeated update leave none.
  EXPECT_EQ(audit_lines(s), (std::vector<std::string>{
                                "Agent(3) | declare_task_steps | task=50 attempt=2",
                                "Agent(3) | update_task_step | task=50 attempt=2 step=0 state=InProgress",
                                "Agent(3) | update_task_step | task=50 attempt=2 step=1 state=Skipped"}));
  expect_sound(s);

  ManagerSnapshot bare = assigned();
  auto undeclared = update_task_step(bare, worker, ManagedTaskId(50), 2, 7, 0, TaskStepState::Done, clock);
  ASSERT_FALSE(undeclared.has_value());
  EXPECT_EQ(undeclared.error(), "No steps were declared for this task attempt");
}

TEST(TaskFieldReferences, AFieldMovesIntoAPlanAndBackUnderItsRevision) {
  const PlanFieldReference plan{"build-brief", "00112233445566ff", 7, 512, "Do the work of task 50."};
  ManagerSnapshot s = assigned();
  const std::string before = compact(s);
  // A task field needs the exact revision. The one before it, 6, is refused here, although a
  // worker report on the same running task would accept it.
  auto stale = set_task_field_reference(s, Actor::user(), ManagedTaskId(50), 6, TaskField::Description, plan);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(),
            "Task revision changed; the plan file may be an orphan and must be re-linked or removed explicitly");
  auto missing = set_task_field_reference(s, Actor::user(), ManagedTaskId(51), 7, TaskField::Description, plan);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Task not found");
  EXPECT_EQ(compact(s), before);

  ASSERT_TRUE(set_task_field_reference(s, Actor::of(AgentId(4)), ManagedTaskId(50), 7, TaskField::AcceptanceCriteria, plan)
                  .has_value());
  // The text and its reference replace each other: the inline field is emptied, the plan takes its
  // place, and the revision goes from 7 to 8.
  EXPECT_EQ(s.tasks[0].acceptance_criteria, "");
  EXPECT_EQ(s.tasks[0].acceptance_criteria_ref, plan);
  EXPECT_EQ(s.tasks[0].revision, 8u);
  expect_sound(s);

  // A move that leaves a state the whole-state check refuses puts everything back.
  ManagerSnapshot broken = assigned();
  // The title was over its limit before the move, so the check of the whole state fails for a
  // field that the move does not touch. The move has to be undone completely, its revision step
  // included.
  broken.tasks.edit(0).title = std::string(201, 't');
  const std::string before_move = compact(broken);
  auto refused = set_task_field_reference(broken, Actor::user(), ManagedTaskId(50), 7, TaskField::Description, plan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Managed task exceeds field or reference limits");
  EXPECT_EQ(compact(broken), before_move);

  struct Case {
    const char* name;
    std::string content;
    std::uint64_t expected;
    const char* sentence;
  };
  // The limit includes 65536 itself. Content of white space alone is refused by the same gate
  // although it is far below the limit, and the count it reports, 4, is that of the untrimmed
  // bytes.
  const Case cases[] = {
      {"65536 bytes", std::string(65536, 'c'), 8, ""},
      {"65537 bytes", std::string(65537, 'c'), 8, "refused, no effect: task_field gate limit=65536 actual=65537"},
      {"white space", " \n\t ", 8, "refused, no effect: task_field gate limit=65536 actual=4"},
      {"a stale revision", "Checked.", 7, "Task revision changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own copy of the state after the move, where the task is at
    // revision 8 and its criteria are in the plan.
    ManagerSnapshot moved = s;
    const std::string at_move = compact(moved);
    auto back = reinline_task_field(moved, Actor::user(), ManagedTaskId(50), c.expected, TaskField::AcceptanceCriteria,
                                    c.content);
    if (*c.sentence) {
      ASSERT_FALSE(back.has_value());
      EXPECT_EQ(back.error(), c.sentence);
      EXPECT_EQ(compact(moved), at_move);
      continue;
    }
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(moved.tasks[0].acceptance_criteria, c.content);
    EXPECT_FALSE(moved.tasks[0].acceptance_criteria_ref);
    // Moving back is a change of its own, so the revision goes on to 9 and does not return to 7.
    EXPECT_EQ(moved.tasks[0].revision, 9u);
    // The first line comes from the move into the plan, which the copy brought along. The cases
    // that are refused add no second line.
    EXPECT_EQ(audit_lines(moved),
              (std::vector<std::string>{"Agent(AgentId(4)) | move_field_to_plan | task=50 field=AcceptanceCriteria",
                                        "User | reinline_task_field | task=50 field=AcceptanceCriteria"}));
    expect_sound(moved);
  }
}

}  // namespace

}  // namespace manager_reports_test
