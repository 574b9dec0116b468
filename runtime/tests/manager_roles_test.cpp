// Manager roles: giving, replacing and removing a scope's role with the hand-over of its open
// reviews, starting and pausing runs, replacing policies, pausing a scope, worker templates, and
// whom an agent may report to.

#include <gtest/gtest.h>

#include "manager/operations.hpp"
#include "manager_ops_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_roles_test {

namespace {

using namespace manager;
using namespace ops_support;
using agent_status::AgentPhase;

// Rooms 10 and 11 both lie in workspace 1, so workspace_one covers both room scopes while neither
// room covers the other; the tests rely on that overlap.
const ManagerScope workspace_one = WorkspaceScope{WorkspaceId(1)};
const ManagerScope build_room = GroupScope{WorkspaceId(1), GroupId(10)};
const ManagerScope review_room = GroupScope{WorkspaceId(1), GroupId(11)};

// Puts the event straight into the snapshot, without going through an operation. Its id comes from
// the snapshot's own counter, so each call moves next_id on. The returned copy lets a test compare
// the stored event after the list has been changed.
PendingManagerEvent event(ManagerSnapshot& s, std::uint64_t manager, bool acknowledged) {
  PendingManagerEvent e;
  e.id = s.take_next_id();
  e.manager_id = AgentId(manager);
  e.summary = "Something happened";
  e.acknowledged = acknowledged;
  s.pending_events.push_back(e);
  return e;
}

// Each row breaks one rule of set_manager and must give that rule's sentence. Holding a role
// elsewhere blocks in both directions: the workspace manager cannot take a room, and a room
// manager cannot take the workspace.
TEST(ManagerRoles, GivingARoleIsRefusedBeforeAnyChangeWhenTheAgentCannotHoldIt) {
  struct Case {
    const char* name;
    ManagerScope scope;
    std::uint64_t agent;
    const char* sentence;
  };
  const Case cases[] = {
      {"stopped agent", build_room, 6, "Manager must be an active structured agent"},
      {"unknown agent", build_room, 99, "Manager must be an active structured agent"},
      {"agent of another room", review_room, 3, "Manager must belong to the selected workspace and group scope"},
      {"agent of another workspace", workspace_one, 7, "Manager must belong to the selected workspace and group scope"},
      {"agent holding another role", build_room, 1, "One agent cannot hold more than one manager role"},
      {"room manager for the workspace", workspace_one, 2, "One agent cannot hold more than one manager role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSnapshot s = staffed();
    // Room 11 gets a manager of its own here, so the row that offers agent 3 for it tries to
    // replace a holder and not to fill an empty role.
    s.agents.push_back(agent(8, 1, 11, "Other"));
    s.managers.push_back(role(8, review_room));
    // The text is taken after the extra agent and role are added, so a difference at the end can
    // come only from set_manager. Comparing the snapshot's text also catches a half-made change
    // that checks of single fields would miss.
    const std::string before = compact(s);
    auto set = set_manager(s, c.scope, AgentId(c.agent), std::nullopt);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), c.sentence);
    EXPECT_EQ(compact(s), before);
  }
}

// Foreman is running in the staffed snapshot. If naming the present holder were treated as a
// replacement, the role would come back paused with a new revision, and the text would differ.
// Neither call may leave an audit line.
TEST(ManagerRoles, TheHolderAgainAndRemovingNoRoleChangeNothing) {
  ManagerSnapshot s = staffed();
  const std::string before = compact(s);
  ASSERT_TRUE(set_manager(s, build_room, AgentId(2), std::nullopt).has_value());
  ASSERT_TRUE(set_manager(s, review_room, std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(compact(s), before);
  EXPECT_TRUE(s.audit.empty());
}

TEST(ManagerRoles, ANewRoleIsPausedWithTheDefaultPolicyAndARevisionFromTheCounter) {
  ManagerSnapshot s = staffed();
  ASSERT_TRUE(set_manager(s, review_room, AgentId(5), std::nullopt).has_value());
  // A new role goes to the end of the list, so back() finds it. The reference stays usable because
  // nothing below changes the list.
  const ManagerRecord& made = s.managers.back();
  EXPECT_EQ(made.agent_id, AgentId(5));
  EXPECT_EQ(made.scope, review_room);
  // The counter stands at 1000 in the staffed snapshot. The role takes 1000 as its revision and
  // leaves 1001, so the call draws exactly one number and its audit line draws none.
  EXPECT_EQ(made.role_revision, 1000u);
  EXPECT_EQ(s.next_id, 1001u);
  EXPECT_EQ(made.state, ManagerRunState::Paused);
  EXPECT_EQ(made.policy, ManagerPolicy{});
  EXPECT_EQ(made.policy.mode, ManagerMode::OnDemand);
  EXPECT_EQ(made.policy.max_turns_per_run, 50u);
  EXPECT_EQ(made.policy.max_turns_per_minute, 10u);
  EXPECT_EQ(made.policy.daily_turn_allowance, 10000u);
  EXPECT_FALSE(made.wake_on_report);
  EXPECT_FALSE(made.active_decision_id);
  EXPECT_TRUE(made.run_task_ids.empty());
  // The detail is compared as exact text: the scope, an arrow, then the new holder. Removing a
  // role writes None in the holder's place.
  EXPECT_EQ(audit_lines(s), (std::vector<std::string>{
                                "user | set_manager | Group { workspace_id: WorkspaceId(1), group_id: GroupId(11) } -> "
                                "Some(AgentId(5))"}));
  expect_sound(s);
}

// Agent 2 reviews three tasks: 50 and 52 are open, 51 is done. The open ones block the change
// until a fitting reviewer is named. Two of the events belong to agent 2, one of them
// acknowledged, and one belongs to agent 1.
TEST(ManagerRoles, ReplacingAManagerHandsItsOpenReviewsToTheReplacement) {
  ManagerSnapshot base_state = staffed();
  base_state.tasks.push_back(task(50, 1, 10, ManagedTaskState::AwaitingReview, 3, 2));
  base_state.tasks.push_back(task(51, 1, 10, ManagedTaskState::Done, 3, 2));
  base_state.tasks.push_back(task(52, 1, 10, ManagedTaskState::Running, 4, 2));
  event(base_state, 2, false);
  event(base_state, 2, true);
  const PendingManagerEvent kept = event(base_state, 1, false);

  {
    SCOPED_TRACE("without a replacement");
    ManagerSnapshot s = base_state;
    const std::string before = compact(s);
    auto set = set_manager(s, build_room, AgentId(3), std::nullopt);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(),
              "Changing this manager would orphan active reviews; choose a replacement reviewer or cancel those tasks");
    EXPECT_EQ(compact(s), before);
  }
  {
    SCOPED_TRACE("a replacement of another workspace");
    ManagerSnapshot s = base_state;
    auto set = set_manager(s, build_room, AgentId(3), AgentId(7));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), "Replacement reviewer is not eligible in this workspace");
  }
  {
    SCOPED_TRACE("a replacement that is an assignee");
    ManagerSnapshot s = base_state;
    // Agent 4 could review task 50, which is agent 3's, but task 52 is assigned to agent 4 itself.
    // One unfit open task is enough to refuse the whole change.
    auto set = set_manager(s, build_room, AgentId(3), AgentId(4));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), "A replacement reviewer cannot review its own assignment");
  }
  {
    SCOPED_TRACE("with a replacement");
    ManagerSnapshot s = base_state;
    // The new manager and the new reviewer are separate choices: agent 4 takes the role while
    // agent 5 takes the reviews. Agent 4 may manage the room although it is the assignee of task
    // 52.
    ASSERT_TRUE(set_manager(s, build_room, AgentId(4), AgentId(5)).has_value());
    // A handed-over task counts as changed, so task 50 goes from revision 1 to 2. Finished task 51
    // keeps its old reviewer and revision 1.
    EXPECT_EQ(s.tasks[0].reviewer_id, AgentId(5));
    EXPECT_EQ(s.tasks[0].revision, 2u);
    EXPECT_EQ(s.tasks[1].reviewer_id, AgentId(2));
    EXPECT_EQ(s.tasks[1].revision, 1u);
    EXPECT_EQ(s.tasks[2].reviewer_id, AgentId(5));
    // The count stays at two because the old role goes when the new one is appended; a scope never
    // ends up with two holders here.
    EXPECT_EQ(s.managers.size(), 2u);
    EXPECT_EQ(s.managers.back().agent_id, AgentId(4));
    EXPECT_EQ(s.managers.back().state, ManagerRunState::Paused);
    // Both events of the former manager are gone, the acknowledged one included. This is stricter
    // than a policy update, which keeps acknowledged events.
    ASSERT_EQ(s.pending_events.size(), 1u);
    EXPECT_EQ(s.pending_events[0], kept);
    expect_sound(s);
  }
  {
    SCOPED_TRACE("removing the role");
    ManagerSnapshot s = base_state;
    // Removing a role needs a replacement reviewer just as replacing it does, since the open
    // reviews would lose their reviewer either way. The workspace manager can be that reviewer.
    ASSERT_TRUE(set_manager(s, build_room, std::nullopt, AgentId(1)).has_value());
    EXPECT_EQ(s.managers.size(), 1u);
    EXPECT_EQ(s.tasks[0].reviewer_id, AgentId(1));
    EXPECT_EQ(s.pending_events.size(), 1u);
    EXPECT_EQ(audit_lines(s), (std::vector<std::string>{"user | set_manager | Group { workspace_id: WorkspaceId(1), "
                                                        "group_id: GroupId(10) } -> None"}));
    expect_sound(s);
  }
}

// The tree is 60 with children 63 and 64, and 62 below 63. Task 62 is stored before its parent, so
// a single pass in stored order that looked for known parents would miss it.
TEST(ManagerRoles, StartingUntilCompleteRunsTheObjectiveAndAllItsDescendants) {
  ManagerSnapshot base_state = staffed();
  base_state.tasks.push_back(task(60, 1, 10, ManagedTaskState::Todo));
  base_state.tasks.push_back(task(61, 1, 10, ManagedTaskState::Done));
  ManagedTask grandchild = task(62, 1, 11, ManagedTaskState::Done);  // any state, any room
  grandchild.parent_task_id = ManagedTaskId(63);
  base_state.tasks.push_back(grandchild);
  ManagedTask child = task(63, 1, 10, ManagedTaskState::Running);
  child.parent_task_id = ManagedTaskId(60);
  base_state.tasks.push_back(child);
  ManagedTask second_child = task(64, 1, 10, ManagedTaskState::Todo);
  second_child.parent_task_id = ManagedTaskId(60);
  base_state.tasks.push_back(second_child);
  base_state.tasks.push_back(task(65, 1, 11, ManagedTaskState::Todo));

  struct Case {
    const char* name;
    ManagerMode mode;
    std::optional<std::uint64_t> objective;
    const char* sentence;  // empty: started
    std::vector<std::uint64_t> run;
  };
  // The live objective gives 60, then its children 63 and 64, then grandchild 62: level by level.
  // On demand gives the open tasks of room 10 instead, so 62 and 65 drop out by room and 61
  // because it is done.
  const Case cases[] = {
      {"no objective", ManagerMode::UntilComplete, std::nullopt, "Choose an objective task before starting Until complete", {}},
      {"done objective", ManagerMode::UntilComplete, 61, "Objective must be a live task inside this manager's scope", {}},
      {"objective of another room", ManagerMode::UntilComplete, 65,
       "Objective must be a live task inside this manager's scope", {}},
      {"missing objective", ManagerMode::UntilComplete, 99, "Objective must be a live task inside this manager's scope", {}},
      {"live objective", ManagerMode::UntilComplete, 60, "", {60, 63, 64, 62}},
      {"on demand", ManagerMode::OnDemand, std::nullopt, "", {60, 63, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSnapshot s = base_state;
    {
      // Index 1 is Foreman, agent 2. The fields start with values that a start must clear, so a
      // missed reset shows; turns_today is set to show the opposite, that it stays.
      ManagerRecord& foreman = s.managers.edit(1);
      foreman.state = ManagerRunState::Paused;
      foreman.wake_on_report = true;
      foreman.turns_this_run = 7;
      foreman.turns_today = 9;
      foreman.no_progress_count = 2;
      foreman.policy.mode = c.mode;
      if (c.objective) foreman.policy.objective_task_id = ManagedTaskId(*c.objective);
    }
    const std::string before = compact(s);
    auto started = set_manager_running(s, AgentId(2), true);
    if (*c.sentence) {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error(), c.sentence);
      EXPECT_EQ(compact(s), before);
      continue;
    }
    ASSERT_TRUE(started.has_value()) << started.error();
    const ManagerRecord& foreman = s.managers[1];
    std::vector<std::uint64_t> run;
    for (ManagedTaskId id : foreman.run_task_ids) run.push_back(id.value);
    // The vectors are compared with their order, so changing how the tree is walked fails here
    // even when the same tasks are found.
    EXPECT_EQ(run, c.run);
    EXPECT_EQ(foreman.state, ManagerRunState::Running);
    EXPECT_FALSE(foreman.wake_on_report);
    EXPECT_EQ(foreman.turns_this_run, 0u);
    EXPECT_EQ(foreman.no_progress_count, 0u);
    // A new run clears its own counters but not the day's, so pausing and starting again does not
    // renew the daily allowance.
    EXPECT_EQ(foreman.turns_today, 9u);
    expect_sound(s);
  }
}

// Pausing drops the decision and the wake-up flag but leaves the run's task list, whereas starting
// works that list out anew. Agent 3 holds no role, so even a pause is refused for it.
TEST(ManagerRoles, PausingReleasesTheDecisionAndKeepsTheRun) {
  ManagerSnapshot s = staffed();
  {
    ManagerRecord& foreman = s.managers.edit(1);
    foreman.active_decision_id = "decision-9";
    foreman.wake_on_report = true;
    foreman.run_task_ids = {ManagedTaskId(70)};
  }
  s.tasks.push_back(task(70, 1, 10, ManagedTaskState::Todo));
  ASSERT_TRUE(set_manager_running(s, AgentId(2), false).has_value());
  EXPECT_EQ(s.managers[1].state, ManagerRunState::Paused);
  EXPECT_FALSE(s.managers[1].active_decision_id);
  EXPECT_FALSE(s.managers[1].wake_on_report);
  EXPECT_EQ(s.managers[1].run_task_ids, std::vector<ManagedTaskId>{ManagedTaskId(70)});
  auto missing = set_manager_running(s, AgentId(3), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Manager role not found");
}

// The stored order is acknowledged, unacknowledged, agent 1's, then two unacknowledged in a row.
// The adjacent pair at the end would expose a removal loop that skips the element after each one
// it erases.
TEST(ManagerRoles, APolicyUpdateDropsOnlyTheManagersUnacknowledgedEvents) {
  ManagerSnapshot s = staffed();
  s.managers.edit(1).active_decision_id = "decision-3";
  const PendingManagerEvent acknowledged = event(s, 2, true);
  event(s, 2, false);
  const PendingManagerEvent other = event(s, 1, false);
  event(s, 2, false);
  event(s, 2, false);

  ManagerPolicy policy;
  // 51 is one above the accepted maximum of 50 turns per run, which is also the default.
  policy.max_turns_per_run = 51;
  const std::string before = compact(s);
  auto refused = update_policy(s, AgentId(2), policy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Manager policy exceeds instructions, concurrency, turn, retry, schedule, or template limits");
  // The policy is valid again before the next call, so that refusal can come only from the missing
  // role.
  policy.max_turns_per_run = 50;
  auto missing = update_policy(s, AgentId(3), policy);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Manager role not found");
  EXPECT_EQ(compact(s), before);

  policy.instructions = "Keep the build green.";
  ASSERT_TRUE(update_policy(s, AgentId(2), policy).has_value());
  EXPECT_EQ(s.managers[1].policy, policy);
  // The revision becomes 6, not a number from the counter, which is past 1000 by now: an update
  // advances the role's own revision, while a new role draws a fresh one.
  EXPECT_EQ(s.managers[1].role_revision, 6u);
  EXPECT_FALSE(s.managers[1].active_decision_id);
  EXPECT_EQ(s.pending_events.to_vector(), (std::vector<PendingManagerEvent>{acknowledged, other}));
  expect_sound(s);
}

TEST(ManagerRoles, PausingAWorkspacePausesItsRoomManagersTooAndARoomOnlyItself) {
  ManagerSnapshot base_state = staffed();
  base_state.agents.push_back(agent(8, 1, 11, "Other"));
  base_state.managers.push_back(role(8, review_room));
  base_state.managers.push_back(role(7, WorkspaceScope{WorkspaceId(2)}));
  // Every manager holds a decision at first, so the checks below can tell a released decision from
  // one that was never there.
  for (std::size_t i = 0; i < base_state.managers.size(); ++i) base_state.managers.edit(i).active_decision_id = "d";

  ManagerSnapshot s = base_state;
  pause_scope(s, workspace_one);
  // Indexes 0 to 2 are the workspace manager and the managers of rooms 10 and 11. Index 3 manages
  // workspace 2 and must keep running.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.managers[i].state, ManagerRunState::Paused);
    EXPECT_FALSE(s.managers[i].active_decision_id);
  }
  EXPECT_EQ(s.managers[3].state, ManagerRunState::Running);

  // Starts again from the untouched copy, because the first pause has already stopped the managers
  // that must be seen running here.
  s = base_state;
  pause_scope(s, review_room);
  EXPECT_EQ(s.managers[0].state, ManagerRunState::Running);
  EXPECT_EQ(s.managers[1].state, ManagerRunState::Running);
  EXPECT_EQ(s.managers[2].state, ManagerRunState::Paused);
}

TEST(ManagerRoles, TemplatesAreBoundedInNameModelRoomAndNumber) {
  struct Case {
    const char* name;
    std::uint64_t workspace, group;
    std::string template_name, model;
    bool accepted;
  };
  // Both limits count bytes and include the limit itself: 100 for the name, 200 for the model. The
  // model may be empty, but a name of spaces counts as no name, and an id of 0 is refused for
  // workspace and room.
  const Case cases[] = {
      {"ordinary", 1, 10, "Builder", "gpt-5", true},
      {"name of 100 bytes", 1, 10, std::string(100, 'n'), "", true},
      {"name of 101 bytes", 1, 10, std::string(101, 'n'), "", false},
      {"name of spaces", 1, 10, "   ", "", false},
      {"model of 200 bytes", 1, 10, "Builder", std::string(200, 'm'), true},
      {"model of 201 bytes", 1, 10, "Builder", std::string(201, 'm'), false},
      {"no workspace", 0, 10, "Builder", "", false},
      {"no room", 1, 0, "Builder", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSnapshot s = staffed();
    const std::string before = compact(s);
    auto made = create_template(s, WorkspaceId(c.workspace), GroupId(c.group), c.template_name,
                                ProviderKind::Codex, c.model, true);
    if (!c.accepted) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), "Invalid worker template or template capacity reached");
      EXPECT_EQ(compact(s), before);
      continue;
    }
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, 1000u);
    EXPECT_EQ(s.templates.back(), (WorkerTemplate{1000, WorkspaceId(c.workspace), GroupId(c.group), c.template_name,
                                                  ProviderKind::Codex, c.model, true}));
    EXPECT_EQ(audit_lines(s), std::vector<std::string>{"user | create_template | 1000"});
    expect_sound(s);
  }

  ManagerSnapshot s = staffed();
  // The same name is used 256 times, so names need not be unique. The next call has the same
  // arguments and is refused, which leaves the number of templates as the only cause.
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(create_template(s, WorkspaceId(1), GroupId(10), "Builder", ProviderKind::Claude, "", false).has_value());
  expect_sound(s);
  auto full = create_template(s, WorkspaceId(1), GroupId(10), "Builder", ProviderKind::Claude, "", false);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "Invalid worker template or template capacity reached");
}

// The lookup gets the role list and no agent records, so it cannot tell whether the manager it
// returns is active. Room 11 has no manager of its own and falls back to agent 1; workspace 2 has
// none at all.
TEST(ManagerRoles, TheRoomManagerAnswersForItsRoomElseTheWorkspaceManager) {
  const ManagerSnapshot s = staffed();
  EXPECT_EQ(manager_for_group(s.managers, WorkspaceId(1), GroupId(10)), AgentId(2));
  EXPECT_EQ(manager_for_group(s.managers, WorkspaceId(1), GroupId(11)), AgentId(1));
  EXPECT_EQ(manager_for_group(s.managers, WorkspaceId(2), GroupId(20)), std::nullopt);
}

TEST(ManagerRoles, AnAgentReportsToItsScopeManagersThenItsReviewersWhileTheyAreActive) {
  ManagerSnapshot s = staffed();
  s.tasks.push_back(task(80, 1, 10, ManagedTaskState::Running, 3, 5));
  s.tasks.push_back(task(81, 1, 10, ManagedTaskState::Done, 3, 2));   // already listed
  s.tasks.push_back(task(82, 1, 10, ManagedTaskState::Running, 3, 3));  // reviews itself
  s.tasks.push_back(task(83, 1, 10, ManagedTaskState::Running, 3, 6));  // stopped reviewer
  s.tasks.push_back(task(84, 1, 10, ManagedTaskState::Running, 4, 7));  // another agent's task
  // Agents 1 and 2 come from the scopes, the workspace manager first, and agent 5 from task 80.
  // Task 81 adds no second entry for agent 2, and the other three tasks add nobody.
  EXPECT_EQ(reportable_managers(s, AgentId(3)), (std::vector<AgentId>{AgentId(1), AgentId(2), AgentId(5)}));
  // Agent 2 manages the room it works in, yet it is not listed as its own manager.
  EXPECT_EQ(reportable_managers(s, AgentId(2)), (std::vector<AgentId>{AgentId(1)}));
  EXPECT_TRUE(reportable_managers(s, AgentId(6)).empty());

  // A manager whose record is no longer active is left out.
  s.agents.edit(0).status.phase = AgentPhase::SessionLost;
  // Agent 1 still holds its role; only its phase changed. So the answer follows the agent's state
  // as well as the role list, and the others keep their order.
  EXPECT_EQ(reportable_managers(s, AgentId(3)), (std::vector<AgentId>{AgentId(2), AgentId(5)}));
}

}  // namespace

}  // namespace manager_roles_test
