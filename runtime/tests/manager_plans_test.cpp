// The plan commands through `apply`: who may link a task to a plan and who may complete, reopen or
// give an owner to a plan; the revision pins; completions invalidated by required links; and the
// messages, audit lines and index records byte for byte. Every refusal leaves the compact bytes of
// the state as they were.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manager/engine.hpp"
#include "manager_engine_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_plans_test {

namespace {

using namespace manager;
using namespace engine_support;
using plans_index::PlanLinkRequirement;
using plans_index::PlanLinkRole;
using Shape = std::function<void(ManagerSnapshot&)>;

// The plan, link and command builders below all use this value, so a command built with defaults
// matches the plan it names. It is also spelled out inside the expected conflict messages, so
// changing it means changing those strings too.
constexpr const char* content = "0123456789abcdef";
// Differs from `content`, so a command that carries it fails the content check while its metadata
// revision still matches.
constexpr const char* other_content = "fedcba9876543210";

// The default metadata revision 3 is the one that `link` pins and that both command builders
// expect. A test that wants a conflict moves one side away from 3.
plans_index::PlanMetadata plan(std::uint64_t workspace, std::string name, std::uint64_t metadata_revision = 3) {
  plans_index::PlanMetadata p;
  p.workspace_id = WorkspaceId(workspace);
  p.name = std::move(name);
  p.metadata_revision = metadata_revision;
  p.last_seen_title = "Plan";
  p.last_seen_content_revision = content;
  return p;
}

// Takes the plan by value and leaves its metadata revision alone, so a completed plan still
// answers to commands that expect 3. The completion starts with no waivers and no invalidation,
// which lets a test see an invalidation appear.
plans_index::PlanMetadata complete(plans_index::PlanMetadata p) {
  p.status = plans_index::PlanStatus::Complete;
  p.completion = plans_index::PlanCompletion{"user", 1700000000, content, "done", {}, std::nullopt};
  return p;
}

// Builds a task of workspace 1 with no assignee and no plan links; `plan_state` and the tests add
// those. Revision 3 is what `link_command` expects by default, so a first command on the task
// needs no revision argument.
ManagedTask task(std::uint64_t id, ManagedTaskState state, std::uint64_t group) {
  ManagedTask t;
  t.id = ManagedTaskId(id);
  t.workspace_id = WorkspaceId(1);
  t.group_id = GroupId(group);
  t.title = "Task " + std::to_string(id);
  t.description = "description";
  t.acceptance_criteria = "criteria";
  t.state = state;
  t.attempt = 1;
  t.revision = 3;
  return t;
}

plans_index::PlanLink link(std::string name, PlanLinkRole role, PlanLinkRequirement requirement,
                           std::uint64_t metadata_revision = 3) {
  // The time is 100 seconds earlier than the `recorded_at` of `link_command`, so a test can tell a
  // link that was already there from one the command made.
  return plans_index::PlanLink{std::move(name), role, requirement, content, metadata_revision, 1700000000};
}

// Workspace 1: "alpha" (active), "done-plan" (complete), "owned" (active, owned by room 11),
// "gone" (orphaned); workspace 2: "elsewhere". Task 500 runs in room 10 for worker 200; task 501
// is done in room 11 and links "owned" as required.
ManagerSnapshot plan_state() {
  ManagerSnapshot s = small_state();
  // Makes agent 300 a manager whose scope is workspace 2. The rows for `foreign_manager` therefore
  // test a role with the wrong scope, not a missing role.
  s.managers.push_back(role(300, WorkspaceScope{WorkspaceId(2)}));
  // Tasks are read by position in the tests: 500 is pushed first and is `tasks[0]`, 501 is
  // `tasks[1]`. Another order would silently point `edit(0)` and `edit(1)` at the wrong task.
  ManagedTask running = task(500, ManagedTaskState::Running, 10);
  running.assignee_id = AgentId(200);
  s.tasks.push_back(running);
  ManagedTask done = task(501, ManagedTaskState::Done, 11);
  // Task 501 is done, so this required link does not hold back the completion of "owned". Moving
  // the task to Running or Blocked is enough to make it do so.
  done.plan_links.push_back(link("owned", PlanLinkRole::Deliverable, PlanLinkRequirement::Required));
  s.tasks.push_back(done);
  // The plans are read by position as well: 0 is "alpha", 1 "done-plan", 2 "owned", 3 "gone" and 4
  // "elsewhere". Add a new plan at the end to keep these indexes right.
  plans_index::PlanIndex index;
  index.plans.push_back(plan(1, "alpha"));
  index.plans.push_back(complete(plan(1, "done-plan")));
  plans_index::PlanMetadata owned = plan(1, "owned");
  // Room 11 is the room that agent 101 manages, so `room_manager` may complete this plan but not
  // "alpha", which has no owner.
  owned.owner_group_id = GroupId(11);
  index.plans.push_back(owned);
  plans_index::PlanMetadata gone = plan(1, "gone");
  gone.orphaned = true;
  index.plans.push_back(gone);
  index.plans.push_back(plan(2, "elsewhere"));
  s.plans_index = index;
  // Throws because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns one. The check covers the base state only; the `shape` of a row is
  // applied after it.
  if (auto valid = s.validate(); !valid) throw std::runtime_error(valid.error());
  return s;
}

// With its defaults the command aims at task 500 at revision 3, with both plan pins current. A row
// then changes just the part it wants refused.
ManagerCommand::PlanLink link_command(PlanLinkAction action, std::string name, PlanLinkRole role,
                                      std::optional<PlanLinkRequirement> requirement = std::nullopt,
                                      std::uint64_t task_id = 500, std::uint64_t task_revision = 3) {
  ManagerCommand::PlanLink op;
  op.action = action;
  op.task_id = ManagedTaskId(task_id);
  op.expected_task_revision = task_revision;
  op.name = std::move(name);
  op.role = role;
  // Left empty, the requirement is chosen by the engine from the role: supporting for Evidence,
  // required for Deliverable and ImplementationSpec. SetRequirement does not accept an empty one.
  op.requirement = requirement;
  op.expected_content_revision = content;
  // Fixed at 3 and not a parameter, so a test that needs another plan revision sets the field on
  // the returned command.
  op.expected_metadata_revision = 3;
  op.recorded_at = 1700000100;
  return op;
}

// Leaves the owner room and the waivers empty. An empty owner room on SetOwner means that the
// plan's owner is cleared, so a test that assigns a room must fill it in.
ManagerCommand::PlanStatus status_command(PlanStatusAction action, std::string name, std::uint64_t workspace = 1) {
  ManagerCommand::PlanStatus op;
  op.action = action;
  op.workspace_id = WorkspaceId(workspace);
  op.name = std::move(name);
  op.expected_content_revision = content;
  op.expected_metadata_revision = 3;
  // Note and reason are both filled so that one builder serves every action: Complete stores the
  // note in the completion, Reopen stores the reason in the reopen history.
  op.note = "Shipped";
  op.reason = "More to do";
  op.recorded_at = 1700000200;
  return op;
}

// One table row. The rows are brace-initialised in member order, and `refused` comes last with a
// default, so a refusal row leaves it out and a passing row ends with `false`.
struct Row {
  std::string name;
  // Changes the fresh plan state before the engine is built on it, so the change is part of the
  // starting point and not something the command did.
  Shape shape;
  Actor actor;
  ManagerCommand command;
  std::string outcome;  // the refusal, or the message of a success
  bool refused = true;
};

// Each row on a fresh engine over the plan state: a refusal leaves the compact bytes as they were;
// a success returns the message and no effect.
void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // Built anew for each row, so a passing row cannot raise a revision that a later row relies
    // on.
    ManagerSnapshot s = plan_state();
    row.shape(s);
    ManagerEngine engine = engine_over(s);
    // Taken from the engine and not from `s`, so the comparison covers only what `apply` does.
    const std::string before = compact(engine.snapshot());
    // A copy, because a reference into the engine's snapshot would show any change on both sides
    // of the comparison.
    const plans_index::PlanIndex index_before = *engine.snapshot().plans_index;  // not in the document
    auto result = engine.apply(row.actor, row.command);
    if (row.refused) {
      // A failed ASSERT leaves `run_rows` at once, so the rows after it do not run; the EXPECT
      // checks let the loop go on. The message is read only when the assertion fails, which is
      // when `result` holds a value.
      ASSERT_FALSE(result) << row.name << ": " << result->message;
      EXPECT_EQ(result.error(), row.outcome) << row.name;
      EXPECT_EQ(compact(engine.snapshot()), before) << row.name;
      EXPECT_EQ(*engine.snapshot().plans_index, index_before) << row.name;
    } else {
      ASSERT_TRUE(result) << row.name << ": " << result.error();
      EXPECT_EQ(result->message, row.outcome) << row.name;
      EXPECT_FALSE(result->effect) << row.name;
    }
  }
}

// Rows without a change still need a callable, since `run_rows` calls `shape` without a test and
// an empty `std::function` throws when called.
const Shape unchanged = [](ManagerSnapshot&) {};

const Actor user = Actor::user();
const Actor workspace_manager = Actor::of(AgentId(100));
// Manages room 11. Task 500 is in room 10, so this actor is refused on it until a row moves the
// task to room 11.
const Actor room_manager = Actor::of(AgentId(101));
// The assignee of task 500. As such it may add an ImplementationSpec link to the task, but not a
// Deliverable one, and may not remove either kind.
const Actor worker = Actor::of(AgentId(200));
// Assigned to neither task of the plan state, so not even an ImplementationSpec link is open to
// it.
const Actor other_worker = Actor::of(AgentId(201));
const Actor foreign_manager = Actor::of(AgentId(300));

// Some rows break two rules at once and so fix which check comes first. The worker who removes
// "alpha" has no such link, yet is refused for scope; SetRequirement without a requirement names a
// missing link too, yet the requirement is reported.
TEST(PlanLinkCommand, RefusalsInCheckOrder) {
  using A = PlanLinkAction;
  using R = PlanLinkRole;
  // Each stale command has one wrong pin and one right one, so the two rows show that a mismatch
  // in either is enough for the conflict.
  auto stale_content = link_command(A::Add, "alpha", R::Deliverable);
  stale_content.expected_content_revision = other_content;
  auto stale_metadata = link_command(A::Add, "alpha", R::Deliverable);
  stale_metadata.expected_metadata_revision = 2;
  const auto eight_links = [](ManagerSnapshot& s) {
    // Task 500 gets links plan-0 to plan-7. None is named "alpha", so adding "alpha" is a new link
    // that meets the limit and not a repeat of an existing one.
    ManagedTask& t = s.tasks.edit(0);
    for (int i = 0; i < 8; ++i)
      t.plan_links.push_back(link("plan-" + std::to_string(i), R::Evidence, PlanLinkRequirement::Supporting));
  };
  const auto to_state = [](ManagedTaskState state) {
    // Captures the state by value, because the returned function is called from `run_rows` long
    // after this parameter is gone.
    return [state](ManagerSnapshot& s) { s.tasks.edit(0).state = state; };
  };
  // The task revision is tried at 2 and at 4 against the task's 3: the pin must be equal, so a
  // number ahead of the task is refused just like one behind it.
  const std::vector<Row> rows = {
      {"unknown task", unchanged, user, link_command(A::Add, "alpha", R::Deliverable, {}, 999), "Task not found"},
      {"worker of another task", unchanged, other_worker, link_command(A::Add, "alpha", R::ImplementationSpec),
       "Actor cannot operate outside its manager scope"},
      {"assignee adding a deliverable", unchanged, worker, link_command(A::Add, "alpha", R::Deliverable),
       "Actor cannot operate outside its manager scope"},
      {"assignee removing its implementation plan", unchanged, worker, link_command(A::Remove, "alpha", R::ImplementationSpec),
       "Actor cannot operate outside its manager scope"},
      {"assignee of a task awaiting review", to_state(ManagedTaskState::AwaitingReview), worker,
       link_command(A::Add, "alpha", R::ImplementationSpec), "Actor cannot operate outside its manager scope"},
      {"room manager of another room", unchanged, room_manager, link_command(A::Add, "alpha", R::Deliverable),
       "Actor cannot operate outside its manager scope"},
      {"manager of another workspace", unchanged, foreign_manager, link_command(A::Add, "alpha", R::Deliverable),
       "Actor cannot operate outside its manager scope"},
      {"stale task revision", unchanged, user, link_command(A::Add, "alpha", R::Deliverable, {}, 500, 2),
       "Task revision changed"},
      {"task revision one past", unchanged, user, link_command(A::Add, "alpha", R::Deliverable, {}, 500, 4),
       "Task revision changed"},
      {"no such plan", unchanged, user, link_command(A::Add, "missing", R::Deliverable),
       "Plan metadata not found; refresh plans before linking"},
      {"a plan of another workspace", unchanged, user, link_command(A::Add, "elsewhere", R::Deliverable),
       "Plan metadata not found; refresh plans before linking"},
      {"orphaned plan", unchanged, user, link_command(A::Add, "gone", R::Deliverable),
       "The plan file is missing; it cannot be linked until restored or re-pointed"},
      {"stale content revision", unchanged, user, stale_content,
       "Plan revision conflict: current metadata=3 content=0123456789abcdef; expected metadata=3 "
       "content=fedcba9876543210"},
      {"stale metadata revision", unchanged, user, stale_metadata,
       "Plan revision conflict: current metadata=3 content=0123456789abcdef; expected metadata=2 "
       "content=0123456789abcdef"},
      {"set_requirement without a requirement", unchanged, user, link_command(A::SetRequirement, "alpha", R::Evidence),
       "set_requirement requires requirement"},
      {"set_requirement of a missing link", unchanged, user,
       link_command(A::SetRequirement, "alpha", R::Evidence, PlanLinkRequirement::Required), "Task plan link not found"},
      {"remove a missing link", unchanged, user, link_command(A::Remove, "alpha", R::Evidence),
       "Task plan link not found"},
      {"a ninth link", eight_links, user, link_command(A::Add, "alpha", R::Deliverable),
       "A task may link at most 8 plans"},
      {"same plan and role, other requirement",
       [](ManagerSnapshot& s) {
         // The command states no requirement, so a Deliverable resolves to required, while the
         // link already there is supporting. Had the settings been equal, the command would have
         // succeeded without a change.
         s.tasks.edit(0).plan_links.push_back(link("alpha", R::Deliverable, PlanLinkRequirement::Supporting));
       },
       user, link_command(A::Add, "alpha", R::Deliverable), "That plan and role are already linked with different settings"},
      // Passing rows at the bounds: the eighth link, and a worker declaring its implementation plan.
      {"the eighth link",
       [&](ManagerSnapshot& s) {
         // Eight links less one leaves seven, so the added "alpha" is the eighth and still fits.
         // The lambda holds `eight_links` by reference, which is valid because the rows run before
         // the test body ends.
         eight_links(s);
         s.tasks.edit(0).plan_links.pop_back();
       },
       user, link_command(A::Add, "alpha", R::Deliverable), "Updated plan link alpha on task 500", false},
      {"assignee declaring its implementation plan while running", unchanged, worker,
       link_command(A::Add, "alpha", R::ImplementationSpec), "Updated plan link alpha on task 500", false},
      {"assignee declaring its implementation plan while queued", to_state(ManagedTaskState::Queued), worker,
       link_command(A::Add, "alpha", R::ImplementationSpec), "Updated plan link alpha on task 500", false},
      {"room manager of the task's room", [](ManagerSnapshot& s) { s.tasks.edit(0).group_id = GroupId(11); },
       room_manager, link_command(A::Add, "alpha", R::Deliverable), "Updated plan link alpha on task 500", false},
  };
  run_rows(rows);
}

// Follows one link through its life. The task revision goes from 3 to 4 on the add, stays at 4 on
// the repeat and reaches 5 on the removal, so each command must carry the revision left by the one
// before.
TEST(PlanLinkCommand, AddAndRemoveRecordsAndAudit) {
  ManagerEngine engine = engine_over(plan_state());
  auto added = engine.apply(worker, link_command(PlanLinkAction::Add, "alpha", PlanLinkRole::ImplementationSpec));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->message, "Updated plan link alpha on task 500");
  // Read only before the next `apply`; the later checks fetch the task from the snapshot again.
  const ManagedTask& t = engine.snapshot().tasks[0];
  EXPECT_EQ(t.revision, 4u);
  ASSERT_EQ(t.plan_links.size(), 1u);
  // The command gave no requirement, so Required here is the role's default. The pins are the
  // revisions that the command expected, and the link time is its `recorded_at`.
  EXPECT_EQ(t.plan_links[0], (plans_index::PlanLink{"alpha", PlanLinkRole::ImplementationSpec,
                                                    PlanLinkRequirement::Required, content, 3, 1700000100}));
  const AuditRecord& audit = engine.snapshot().audit.back();
  EXPECT_EQ(audit.actor, "Agent(AgentId(200))");
  EXPECT_EQ(audit.action, "plan_link");
  EXPECT_EQ(audit.detail, "task=500 action=Add plan=alpha role=ImplementationSpec");
  EXPECT_EQ(engine.snapshot().plans_index->plans[0], plan_state().plans_index->plans[0]);  // an active plan is untouched

  // The same link again, at the new revision: nothing changes, not even the audit.
  const std::string before = compact(engine.snapshot());
  // Sends revision 4, the task's current one; with the default 3 the command would be refused as
  // stale before the repeat could be noticed.
  auto again = engine.apply(worker, link_command(PlanLinkAction::Add, "alpha", PlanLinkRole::ImplementationSpec, {}, 500, 4));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->message, "Task 500 already has that plan link");
  EXPECT_EQ(compact(engine.snapshot()), before);

  // The workspace manager removes the link because the assignee may add its implementation plan
  // but not take it away. Revision 4 still holds, since the repeat did not raise it.
  auto removed = engine.apply(workspace_manager,
                              link_command(PlanLinkAction::Remove, "alpha", PlanLinkRole::ImplementationSpec, {}, 500, 4));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->message, "Updated plan link alpha on task 500");
  EXPECT_TRUE(engine.snapshot().tasks[0].plan_links.empty());
  EXPECT_EQ(engine.snapshot().tasks[0].revision, 5u);
  EXPECT_EQ(engine.snapshot().audit.back().detail, "task=500 action=Remove plan=alpha role=ImplementationSpec");
  EXPECT_EQ(engine.snapshot().audit.back().actor, "Agent(AgentId(100))");
}

// All cases link task 500 to "done-plan", which is complete at metadata revision 3. What decides
// is the final requirement, whether stated or defaulted from the role: only a required link
// invalidates the completion.
TEST(PlanLinkCommand, RequiredLinksInvalidateACompletePlan) {
  struct Case {
    std::string name;
    PlanLinkRole role;
    // `std::nullopt` sends the command without a requirement, so the case tests the default of its
    // role.
    std::optional<PlanLinkRequirement> requirement;
    bool invalidates;
  };
  // The last two cases state the opposite of the role's default, which shows that a stated
  // requirement wins over the role.
  const std::vector<Case> cases = {
      {"evidence without a requirement is supporting", PlanLinkRole::Evidence, std::nullopt, false},
      {"deliverable without a requirement is required", PlanLinkRole::Deliverable, std::nullopt, true},
      {"implementation plan without a requirement is required", PlanLinkRole::ImplementationSpec, std::nullopt, true},
      {"evidence stated as required", PlanLinkRole::Evidence, PlanLinkRequirement::Required, true},
      {"deliverable stated as supporting", PlanLinkRole::Deliverable, PlanLinkRequirement::Supporting, false},
  };
  for (const Case& c : cases) {
    ManagerEngine engine = engine_over(plan_state());
    auto added = engine.apply(user, link_command(PlanLinkAction::Add, "done-plan", c.role, c.requirement));
    ASSERT_TRUE(added) << c.name << ": " << added.error();
    const plans_index::PlanMetadata& p = engine.snapshot().plans_index->plans[1];
    const plans_index::PlanLink& l = engine.snapshot().tasks[0].plan_links[0];
    // Repeats the defaulting rule on the test's side: the stated value if there is one, else
    // supporting for Evidence and required for the other roles. Evidence with no value gives
    // Supporting.
    EXPECT_EQ(l.requirement, c.requirement.value_or(c.role == PlanLinkRole::Evidence ? PlanLinkRequirement::Supporting
                                                                                     : PlanLinkRequirement::Required))
        << c.name;
    if (!c.invalidates) {
      // Compares with a freshly built state, so the whole record must be unchanged, including
      // metadata revision 3 and the completion.
      EXPECT_EQ(p, plan_state().plans_index->plans[1]) << c.name;
      EXPECT_EQ(l.pinned_metadata_revision, 3u) << c.name;
      continue;
    }
    // Tests `completion` first, because `invalidated` is reached through it; the lines below then
    // read both without a further test.
    ASSERT_TRUE(p.completion && p.completion->invalidated) << c.name;
    // For the Deliverable case this gives "Required Deliverable link added or promoted by task 500
    // (Task 500)": the task's id, then its title in brackets.
    EXPECT_EQ(p.completion->invalidated->reason,
              "Required " + std::string(plans_index::display_name(c.role)) + " link added or promoted by task 500 (Task 500)")
        << c.name;
    // The time is that of the link command, not the 1700000000 at which the plan was completed.
    EXPECT_EQ(p.completion->invalidated->recorded_at, 1700000100u) << c.name;
    EXPECT_EQ(p.metadata_revision, 4u) << c.name;
    // The link follows the plan to its new metadata revision, so it stays current.
    EXPECT_EQ(l.pinned_metadata_revision, 4u) << c.name;
    // The invalidation raises only the metadata revision, from 3 to 4. The text of the plan is the
    // same, so the content pin stays.
    EXPECT_EQ(l.pinned_content_revision, content) << c.name;
  }
}

TEST(PlanLinkCommand, SetRequirementPromotesAndDemotes) {
  // Gives task 500 a Deliverable link to "done-plan" pinned at metadata revision 3. The link is
  // there before the engine starts, so the plan's completion is still intact when the command
  // arrives.
  const auto with_link = [](PlanLinkRequirement requirement) {
    ManagerSnapshot s = plan_state();
    s.tasks.edit(0).plan_links.push_back(link("done-plan", PlanLinkRole::Deliverable, requirement));
    return s;
  };
  {  // Supporting to required on a complete plan invalidates its completion.
    ManagerEngine engine = engine_over(with_link(PlanLinkRequirement::Supporting));
    auto promoted = engine.apply(user, link_command(PlanLinkAction::SetRequirement, "done-plan", PlanLinkRole::Deliverable,
                                                    PlanLinkRequirement::Required));
    ASSERT_TRUE(promoted) << promoted.error();
    EXPECT_EQ(promoted->message, "Updated plan link done-plan on task 500");
    const plans_index::PlanMetadata& p = engine.snapshot().plans_index->plans[1];
    ASSERT_TRUE(p.completion->invalidated);
    EXPECT_EQ(p.completion->invalidated->reason, "Required Deliverable link added or promoted by task 500 (Task 500)");
    const plans_index::PlanLink& l = engine.snapshot().tasks[0].plan_links[0];
    EXPECT_EQ(l.requirement, PlanLinkRequirement::Required);
    // The link was pinned at 3; the promotion invalidates the completion, which moves the plan to
    // 4, and the pin moves with it.
    EXPECT_EQ(l.pinned_metadata_revision, 4u);
    EXPECT_EQ(l.linked_at, 1700000000u);  // a promotion is not a new link
    EXPECT_EQ(engine.snapshot().audit.back().detail, "task=500 action=SetRequirement plan=done-plan role=Deliverable");
  }
  {  // Required to supporting does not.
    ManagerEngine engine = engine_over(with_link(PlanLinkRequirement::Required));
    auto demoted = engine.apply(user, link_command(PlanLinkAction::SetRequirement, "done-plan", PlanLinkRole::Deliverable,
                                                   PlanLinkRequirement::Supporting));
    ASSERT_TRUE(demoted) << demoted.error();
    // The plan keeps its completion and revision 3, while the task still goes from revision 3 to
    // 4, because its own link changed.
    EXPECT_EQ(engine.snapshot().plans_index->plans[1], plan_state().plans_index->plans[1]);
    EXPECT_EQ(engine.snapshot().tasks[0].plan_links[0].requirement, PlanLinkRequirement::Supporting);
    EXPECT_EQ(engine.snapshot().tasks[0].revision, 4u);
  }
  {  // The same requirement at the same pins changes nothing; a new pin alone is a change.
    ManagerSnapshot s = plan_state();
    // Pinned at metadata revision 2 while "alpha" is at 3. The command repeats the requirement but
    // carries 3, so the pin is the one thing it can change.
    s.tasks.edit(0).plan_links.push_back(link("alpha", PlanLinkRole::Evidence, PlanLinkRequirement::Supporting, 2));
    ManagerEngine engine = engine_over(s);
    auto repinned = engine.apply(user, link_command(PlanLinkAction::SetRequirement, "alpha", PlanLinkRole::Evidence,
                                                    PlanLinkRequirement::Supporting));
    ASSERT_TRUE(repinned) << repinned.error();
    EXPECT_EQ(repinned->message, "Updated plan link alpha on task 500");
    EXPECT_EQ(engine.snapshot().tasks[0].plan_links[0].pinned_metadata_revision, 3u);
    const std::string before = compact(engine.snapshot());
    // Needs task revision 4, since the new pin counted as a change to the task. Now requirement
    // and pins all match, and the command succeeds without touching the state.
    auto same = engine.apply(user, link_command(PlanLinkAction::SetRequirement, "alpha", PlanLinkRole::Evidence,
                                                PlanLinkRequirement::Supporting, 500, 4));
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->message, "Task 500 already has that plan link");
    EXPECT_EQ(compact(engine.snapshot()), before);
  }
}

// Task 501 carries the only required link to "owned", so its state decides whether that plan can
// be completed. The rows leave it done except where they set it to Running.
TEST(PlanStatusCommand, RefusalsInCheckOrder) {
  using A = PlanStatusAction;
  auto stale = status_command(A::Complete, "alpha");
  // One ahead of the plan's 3, which shows that the pin must be equal and not merely recent
  // enough.
  stale.expected_metadata_revision = 4;
  // The same command serves two rows: refused with task 501 set to Running, accepted with the task
  // done as `plan_state` leaves it.
  auto unfinished = status_command(A::Complete, "owned");
  auto waiver_of_nothing = status_command(A::Complete, "alpha");
  // Task 500 has no link to "alpha", so the waiver matches nothing. It is refused although no
  // unfinished task stands in the way of completing the plan.
  waiver_of_nothing.waivers.push_back(plans_index::PlanWaiver{ManagedTaskId(500), PlanLinkRole::Deliverable, "not needed", "", 0});
  // Gives "alpha" an owner room. The rows use 20, a room of the other workspace, and 12, an
  // unknown one, which get the same refusal, and 11, which is accepted.
  auto owner = [](std::uint64_t group) {
    auto op = status_command(A::SetOwner, "alpha");
    op.owner_group_id = GroupId(group);
    return op;
  };
  const auto task_501_running = [](ManagerSnapshot& s) { s.tasks.edit(1).state = ManagedTaskState::Running; };
  // Plans are found by workspace and name together: "elsewhere" exists in workspace 2, but the
  // command says workspace 1 and gets "not found". The SetOwner row for the room manager names no
  // room, so even clearing the owner is refused to it.
  const std::vector<Row> rows = {
      {"no such plan", unchanged, user, status_command(A::Complete, "missing"),
       "Plan metadata not found; refresh plans first"},
      {"a plan of another workspace", unchanged, user, status_command(A::Complete, "elsewhere", 1),
       "Plan metadata not found; refresh plans first"},
      {"a worker", unchanged, worker, status_command(A::Complete, "alpha"),
       "Only a manager or user may mutate plan lifecycle state"},
      {"the manager of another workspace", unchanged, foreign_manager, status_command(A::Complete, "alpha"),
       "Only a manager or user may mutate plan lifecycle state"},
      {"a room manager and an unowned plan", unchanged, room_manager, status_command(A::Complete, "alpha"),
       "Room managers may mutate only plans owned by their room"},
      {"a room manager and another room's plan",
       [](ManagerSnapshot& s) { s.plans_index.edit().plans[0].owner_group_id = GroupId(10); }, room_manager,
       status_command(A::Complete, "alpha"), "Room managers may mutate only plans owned by their room"},
      {"a room manager giving its own plan away", unchanged, room_manager, status_command(A::SetOwner, "owned"),
       "Only the workspace manager or user may assign plan ownership"},
      {"orphaned plan", unchanged, user, status_command(A::Complete, "gone"),
       "The plan file is missing; lifecycle mutation is refused"},
      {"owner room of another workspace", unchanged, user, owner(20), "Plan owner room is outside the workspace"},
      {"owner room unknown", unchanged, workspace_manager, owner(12), "Plan owner room is outside the workspace"},
      {"stale metadata revision", unchanged, user, stale,
       "Plan revision conflict: current metadata=3 content=0123456789abcdef; expected metadata=4 "
       "content=0123456789abcdef"},
      {"unfinished required task", task_501_running, room_manager, unfinished,
       "Required linked tasks are unfinished: Task 501 (501)"},
      {"a waiver naming no required link", unchanged, user, waiver_of_nothing,
       "A waiver must name an existing required link"},
      {"reopening an active plan", unchanged, user, status_command(A::Reopen, "alpha"),
       "Only a complete plan can be reopened"},
      // Passing rows: a room manager completing its room's plan, the user giving an owner.
      {"room manager completes its own plan", unchanged, room_manager, unfinished,
       "Updated plan owned to metadata revision 4", false},
      {"user gives an owner", unchanged, user, owner(11), "Updated plan alpha to metadata revision 4", false},
  };
  run_rows(rows);
}

// Takes "owned" through completion, reopening and loss of its owner on one engine. Its metadata
// revision goes 3, 4, 5, 6, and each command must expect the value left by the one before.
TEST(PlanStatusCommand, CompleteWithWaiversReopenAndOwner) {
  ManagerSnapshot s = plan_state();
  s.tasks.edit(1).state = ManagedTaskState::Blocked;  // task 501 has not finished "owned"
  ManagerEngine engine = engine_over(s);

  auto op = status_command(PlanStatusAction::Complete, "owned");
  // Task id and role together name the waived link, here the one task 501 has to "owned". The last
  // two values differ from the real actor and time on purpose, so the check below can tell that
  // they were replaced.
  op.waivers.push_back(plans_index::PlanWaiver{ManagedTaskId(501), PlanLinkRole::Deliverable, "Shipped by hand",
                                               "someone else", 5});
  auto completed = engine.apply(workspace_manager, op);
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->message, "Updated plan owned to metadata revision 4");
  const plans_index::PlanMetadata& p = engine.snapshot().plans_index->plans[2];
  EXPECT_EQ(p.status, plans_index::PlanStatus::Complete);
  ASSERT_TRUE(p.completion);
  // The waiver is stamped with who waived it and when, whatever the command said.
  EXPECT_EQ(*p.completion,
            (plans_index::PlanCompletion{"agent 100", 1700000200, content, "Shipped",
                                         {plans_index::PlanWaiver{ManagedTaskId(501), PlanLinkRole::Deliverable,
                                                                  "Shipped by hand", "agent 100", 1700000200}},
                                         std::nullopt}));
  // The audit writes the actor as "Agent(AgentId(100))" where the completion has "agent 100". The
  // revision in the detail is the new one, 4, not the 3 that the command expected.
  const AuditRecord& audit = engine.snapshot().audit.back();
  EXPECT_EQ(audit.actor, "Agent(AgentId(100))");
  EXPECT_EQ(audit.action, "plan_status");
  EXPECT_EQ(audit.detail, "plan=owned action=Complete metadata_revision=4");

  auto reopen = status_command(PlanStatusAction::Reopen, "owned");
  // Completion raised the plan from 3 to 4, so the builder's default 3 would now be a conflict.
  reopen.expected_metadata_revision = 4;
  auto reopened = engine.apply(user, reopen);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->message, "Updated plan owned to metadata revision 5");
  const plans_index::PlanMetadata& r = engine.snapshot().plans_index->plans[2];
  EXPECT_EQ(r.status, plans_index::PlanStatus::Active);
  ASSERT_EQ(r.reopen_history.size(), 1u);
  // The record holds the actor, the command's time, its reason and the content revision of the
  // plan. The note "Shipped" is not part of it.
  EXPECT_EQ(r.reopen_history[0], (plans_index::PlanReopenRecord{"user", 1700000200, "More to do", content}));
  EXPECT_EQ(engine.snapshot().audit.back().actor, "User");
  EXPECT_EQ(engine.snapshot().audit.back().detail, "plan=owned action=Reopen metadata_revision=5");

  // Clearing the owner needs no room.
  auto clear = status_command(PlanStatusAction::SetOwner, "owned");
  // Reopening raised the revision to 5. The command keeps its empty `owner_group_id`, which is
  // what clears the owner.
  clear.expected_metadata_revision = 5;
  auto cleared = engine.apply(workspace_manager, clear);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->message, "Updated plan owned to metadata revision 6");
  EXPECT_FALSE(engine.snapshot().plans_index->plans[2].owner_group_id);
  EXPECT_EQ(engine.snapshot().audit.back().detail, "plan=owned action=SetOwner metadata_revision=6");

  // A refused plan command puts the index back as well.
  const std::string before = compact(engine.snapshot());
  // Copied for the same reason as in `run_rows`: the compact text does not include the index, so
  // the index needs its own comparison.
  const plans_index::PlanIndex index_before = *engine.snapshot().plans_index;
  // Sends the same command again: it still expects 5 while the plan is now at 6, so it is refused
  // as a conflict.
  auto stale = engine.apply(user, clear);
  ASSERT_FALSE(stale);
  EXPECT_EQ(compact(engine.snapshot()), before);
  EXPECT_EQ(*engine.snapshot().plans_index, index_before);
}

}  // namespace

}  // namespace manager_plans_test
