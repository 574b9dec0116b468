// What the snapshot derives from tasks: the worker's assignment prompt (against golden texts),
// the step journal of an attempt with its progress, the legacy launch test and the feedback
// revision.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include "file_test_support.hpp"
#include "manager_state/snapshot.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_assignment_test {

namespace {

using file_test::read_file;
using namespace manager;

// The trailing slash matters, since golden file names are appended to this string directly.
const std::string fixtures = std::string(build_paths::source_dir()) + "/runtime/tests/fixtures/manager/";

// Compares a text byte for byte with a stored golden file. A failed assertion here leaves this
// helper only, so the calling test goes on to its remaining checks.
void expect_golden(const std::string& text, const std::string& name) {
  const std::string golden = read_file(fixtures + name);
  // Without this check an empty golden file would match an empty payload and the comparison would
  // pass while proving nothing.
  ASSERT_FALSE(golden.empty()) << name;
  EXPECT_EQ(text, golden) << name;
}

// Builds a required link whose last two values are constants, so texts made from it stay the same
// from run to run.
plans_index::PlanLink link(std::string name, plans_index::PlanLinkRole role, std::string revision) {
  return plans_index::PlanLink{std::move(name), role, plans_index::PlanLinkRequirement::Required, std::move(revision), 1,
                               1700000000};
}

// A task with its texts held inline and no plan references. Its two links are a deliverable and an
// evidence plan, neither of them an implementation spec, which is what the first golden text
// relies on. State and attempt keep their defaults; tests that need others change their own copy.
ManagedTask basic_task() {
  ManagedTask task;
  task.id = ManagedTaskId(42);
  task.workspace_id = WorkspaceId(1);
  task.group_id = GroupId(2);
  task.title = "Add login";
  task.description = "Write the login form.";
  task.acceptance_criteria = "The form submits.";
  task.plan_links = {link("login-notes", plans_index::PlanLinkRole::Deliverable, "0123456789abcdef"),
                     link("login-proof", plans_index::PlanLinkRole::Evidence, "fedcba9876543210")};
  return task;
}

TEST(AssignmentPayload, WithoutReferencesJournalOrImplementationPlan) {
  expect_golden(basic_task().assignment_payload(1, 2, nullptr), "assignment_basic.txt");
}

TEST(AssignmentPayload, WithPlanReferencesPriorJournalAndWholeFeedback) {
  ManagedTask task;
  task.id = ManagedTaskId(7);
  task.title = "Ship the release";
  // The fourth value is the byte count that the prompt prints: 512 here comes back as "512 bytes"
  // in the text searched for below, next to the pinned revision.
  task.description_ref = PlanFieldReference{"release-brief", "00112233445566ff", 10, 512,
                                            "Build the release from the tagged commit"};
  task.acceptance_criteria_ref = PlanFieldReference{"release-checks", "ffeeddccbbaa9988", 10, 128, "All checks green"};
  task.plan_links = {link("release-plan", plans_index::PlanLinkRole::ImplementationSpec, "a1b2c3d4e5f60718")};
  // The feedback block needs both this state and a last review that was not accepted.
  task.state = ManagedTaskState::ChangesRequested;
  task.attempt = 2;
  std::string rationale;
  while (rationale.size() < 2045) rationale += "Fix the changelog. ";
  // The repeated sentence is 19 bytes long, so the loop stops at 108 copies, 2052 bytes. Cutting
  // back to 2045 leaves room for exactly three more bytes.
  rationale.resize(2045);
  rationale += "\xc3\xbc" "x";  // a two-byte character: 2048 bytes in all, shown whole
  ASSERT_EQ(rationale.size(), 2048u);
  task.last_review = ReviewRecord{AgentId(9), false, rationale, 11};
  // The journal belongs to attempt 1 while the task stands at attempt 2, so it is shown as the
  // record of a prior attempt. Its steps cover a done, a skipped and a running state, the skipped
  // one without a time.
  const TaskStepJournal journal{ManagedTaskId(7),
                                1,
                                AgentId(3),
                                10,
                                {TaskStep{"Write the tests", TaskStepState::Done, 1},
                                 TaskStep{"Update docs", TaskStepState::Skipped, std::nullopt},
                                 TaskStep{"Tag the release", TaskStepState::InProgress, 2}},
                                false};
  const std::string text = task.assignment_payload(3, 12, &journal);
  expect_golden(text, "assignment_references_journal_feedback_2048.txt");
  // The inline texts, empty while held in plans, never show.
  EXPECT_NE(text.find("Instructions: Plan reference: plans/release-brief.md (pinned revision 00112233445566ff, 512 "
                      "bytes)."),
            std::string::npos);
}

TEST(AssignmentPayload, LongFeedbackIsCutAtACharacterBoundaryWithItsNotice) {
  ManagedTask task;
  task.id = ManagedTaskId(8);
  task.title = "Fix the build";
  task.description = "The build fails.";
  task.acceptance_criteria = "It passes.";
  task.state = ManagedTaskState::ChangesRequested;
  task.attempt = 3;
  // 2046 letters and a three-byte character make 2049 bytes. A plain cut at 2048 would keep two of
  // the character's three bytes, so the cut moves back to 2046, the number the notice must name.
  task.last_review = ReviewRecord{AgentId(4), false, std::string(2046, 'a') + "\xe2\x82\xac", 5};
  const std::string text = task.assignment_payload(4, 6, nullptr);
  expect_golden(text, "assignment_feedback_2049.txt");
  EXPECT_NE(text.find("[REVIEW FEEDBACK TRUNCATED: showing 2046 of 2049 bytes;"), std::string::npos);

  // No feedback block for an accepted review, or for a task that is not waiting for changes.
  task.last_review->accepted = true;
  EXPECT_EQ(task.assignment_payload(4, 6, nullptr).find("Review feedback"), std::string::npos);
  // Undone before the state changes, so that the next check fails the block for one reason at a
  // time.
  task.last_review->accepted = false;
  task.state = ManagedTaskState::Queued;
  EXPECT_EQ(task.assignment_payload(4, 6, nullptr).find("Review feedback"), std::string::npos);
  // An empty rationale still gives the block, with 0 bytes.
  task.state = ManagedTaskState::ChangesRequested;
  task.last_review->rationale.clear();
  // The revision here is the one that an empty rationale gives in the feedback revision test at
  // the end of the file.
  EXPECT_NE(task.assignment_payload(4, 6, nullptr)
                .find("feedback revision cbf29ce484222325, 0 bytes):\n\n\nPrior-attempt step journal: absent."),
            std::string::npos);
}

TEST(TaskStepJournals, ProgressOfTheCurrentAttempt) {
  ManagerSnapshot s = ManagerSnapshot::new_document();
  ManagedTask task = basic_task();
  task.attempt = 2;
  s.tasks.push_back(task);
  TaskStepJournal first{task.id, 1, AgentId(3), 1, {TaskStep{"a", TaskStepState::Done, 5}}, false};
  s.task_step_journals.push_back(first);
  // The task is at attempt 2 and only attempt 1 has a journal. Progress must come back empty
  // instead of falling back to the older journal, which stays reachable by its attempt number.
  EXPECT_FALSE(s.task_step_progress(task.id));
  ASSERT_NE(s.task_step_journal(task.id, 1), nullptr);
  EXPECT_EQ(s.task_step_journal(task.id, 1)->steps[0].label, "a");
  EXPECT_EQ(s.task_step_journal(task.id, 2), nullptr);

  s.task_step_journals.push_back(TaskStepJournal{task.id,
                                                 2,
                                                 AgentId(3),
                                                 1,
                                                 {TaskStep{"x", TaskStepState::Done, 1000},
                                                  TaskStep{"y", TaskStepState::Skipped, std::nullopt},
                                                  TaskStep{"z", TaskStepState::NotStarted, 2000}},
                                                 false});
  auto progress = s.task_step_progress(task.id);
  ASSERT_TRUE(progress);
  // In order: attempt 2, one done of three, none in progress or failed, one skipped. The step not
  // yet started adds to the total alone, yet its time still counts: 1000 and 2000 are the first
  // and last change, and the two steps with a time make two reported changes.
  EXPECT_EQ(*progress, (TaskStepProgress{2, 1, 3, 0, 0, 1, false, 1000, 2000, 2}));
  EXPECT_EQ(base::json::to_compact(*progress).value(),
            R"({"attempt":2,"done":1,"total":3,"in_progress":0,"failed":0,"skipped":1,"claims_verified":false,)"
            R"("first_change_at_ms":1000,"last_change_at_ms":2000,"reported_changes":2})");

  // Index 1 is the journal of attempt 2. Progress is worked out again from the edited steps, and
  // with no step holding a time both change times are written as null, not as 0.
  s.task_step_journals.edit(1).steps = {TaskStep{"x", TaskStepState::InProgress, std::nullopt}};
  EXPECT_EQ(base::json::to_compact(*s.task_step_progress(task.id)).value(),
            R"({"attempt":2,"done":0,"total":1,"in_progress":1,"failed":0,"skipped":0,"claims_verified":false,)"
            R"("first_change_at_ms":null,"last_change_at_ms":null,"reported_changes":0})");
  EXPECT_FALSE(s.task_step_progress(ManagedTaskId(999)));
}

TEST(ManagedTaskQueries, LegacyLaunchPromptsAndFeedbackRevisions) {
  ManagedTask task = basic_task();
  task.acceptance_criteria = "Respond to the supplied prompt; manager reviews the result";
  // The title must go on after these words; the bare beginning is not enough.
  task.title = "Task for";
  EXPECT_FALSE(task.is_legacy_launch_prompt());
  task.title = "Task for agent 7";
  EXPECT_TRUE(task.is_legacy_launch_prompt());
  // Even a blank reference rules the legacy form out, because the criteria then no longer count as
  // inline text.
  task.acceptance_criteria_ref = PlanFieldReference{};
  EXPECT_FALSE(task.is_legacy_launch_prompt());
  task.acceptance_criteria_ref.reset();
  // The criteria must match the legacy sentence exactly, so one added full stop is enough to fail.
  task.acceptance_criteria += ".";
  EXPECT_FALSE(task.is_legacy_launch_prompt());

  ReviewRecord review{AgentId(1), false, "", 1};
  // The revision follows the rationale's text: an empty one has a fixed value, and changing one
  // letter gives another.
  EXPECT_EQ(review.feedback_revision(), "cbf29ce484222325");
  review.rationale = "abc";
  EXPECT_EQ(review.feedback_revision(), "e71fa2190541574b");
  review.rationale = "abd";
  EXPECT_NE(review.feedback_revision(), "e71fa2190541574b");
}

}  // namespace

}  // namespace manager_assignment_test
