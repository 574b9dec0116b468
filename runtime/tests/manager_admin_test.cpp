// Room-manager administration: the request read strictly, every refusal in the order of its checks
// (each leaving the state byte for byte as it was), and each operation's effect on the role, its
// run state, its policy and its revision.

#include <gtest/gtest.h>

#include "manager/engine.hpp"
#include "manager/operations.hpp"
#include "manager_admin/manager_admin.hpp"
#include "manager_ops_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_admin_test {

namespace {

using namespace manager;
using namespace ops_support;
using agent_status::AgentPhase;
using manager_admin::Operation;
using manager_admin::Request;

// The workspace manager in the staffed rooms and the caller that is allowed to administer. Tests
// build a fresh office(), shape a request with the helpers below, pass both to
// manager_admin::apply, which changes the snapshot in place, and look at the result through
// build_manager and the compact text.
const AgentId lead(1);
// The room named "Build". In the staffed state its manager is agent 2, "Foreman", at revision 5,
// which is why most requests name 5.
const ManagerScope build_room = GroupScope{WorkspaceId(1), GroupId(10)};

// The staffed rooms with templates 30 (Build) and 31 (Review) and tasks 40 (Build) and 41 (Review).
ManagerSnapshot office() {
  // Order matters to the tests that index: tasks 40 and 41 take positions 0 and 1, so the first
  // task a test adds is tasks[2] and the next tasks[3].
  ManagerSnapshot s = staffed();
  s.templates.push_back(WorkerTemplate{30, WorkspaceId(1), GroupId(10), "Builder", ProviderKind::Codex, "", true});
  // Lies in the Review room, so a policy for Build that lists 31 is refused.
  s.templates.push_back(WorkerTemplate{31, WorkspaceId(1), GroupId(11), "Critic", ProviderKind::Codex, "", false});
  s.tasks.push_back(task(40, 1, 10, ManagedTaskState::Todo));
  s.tasks.push_back(task(41, 1, 11, ManagedTaskState::Todo));
  return s;
}

// Agent and policy stay absent. Used directly with Assign or Configure, this gives the incomplete
// requests that those operations refuse.
Request request(Operation operation, std::string room, std::uint64_t expected) {
  return Request{operation, std::move(room), expected, std::nullopt, std::nullopt};
}

Request assign(std::string room, std::uint64_t expected, std::string agent) {
  Request r = request(Operation::Assign, std::move(room), expected);
  r.agent = std::move(agent);
  return r;
}

Request configure(std::uint64_t expected, ManagerPolicy policy) {
  Request r = request(Operation::Configure, "Build", expected);
  r.policy = std::move(policy);
  return r;
}

// Null when the room has no manager. The pointer looks into the given snapshot, so it must be
// fetched again after a further operation on it.
const ManagerRecord* build_manager(const ManagerSnapshot& s) {
  for (const ManagerRecord& r : s.managers)
    if (r.scope == build_room) return &r;
  return nullptr;
}

TEST(RoomManagerRequest, IsReadStrictly) {
  // The agent is written as an explicit null, and the result must equal a request that has none:
  // null and a missing field read alike.
  auto full = manager_admin::read_request(
      R"({"operation":"configure","room":"Build","expected_revision":5,"agent":null,"policy":)" +
      *base::json::to_compact(ManagerPolicy{}) + "}");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, configure(5, ManagerPolicy{}));
  // The fields come in another order and the two optional ones are left out. Revision 0 is a real
  // value here, not a missing one.
  auto minimal = manager_admin::read_request(std::string_view(R"({"room":"Build","operation":"pause","expected_revision":0})"));
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(*minimal, request(Operation::Pause, "Build", 0));

  struct Case {
    const char* text;
    const char* sentence;
  };
  // The column is that of the last character read when the error is found. In the first text the
  // key "note" fills columns 59 to 64, so its closing quote gives 64; in the last, the opening
  // bracket is already wrong, so the column is 1.
  const Case cases[] = {
      {R"({"operation":"pause","room":"Build","expected_revision":0,"note":1})",
       "unknown field `note`, expected one of `operation`, `room`, `expected_revision`, `agent`, `policy` at line 1 "
       "column 64"},
      {R"({"operation":"pause","room":"Build","room":"Review","expected_revision":0})",
       "duplicate field `room` at line 1 column 42"},
      {R"({"operation":"pause","room":"Build"})", "missing field `expected_revision` at line 1 column 36"},
      {R"({"operation":"pause","room":null,"expected_revision":0})",
       "invalid type: null, expected a string at line 1 column 32"},
      {R"({"operation":"stop","room":"Build","expected_revision":0})",
       "unknown variant `stop`, expected one of `assign`, `remove`, `pause`, `resume`, `configure` at line 1 column 19"},
      {R"({"operation":"pause","room":"Build","expected_revision":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 58"},
      {R"(["pause","Build",0,null,null])", "invalid type: sequence, expected struct Request at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = manager_admin::read_request(std::string_view(c.text));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.sentence);
  }
}

TEST(RoomManagerAdministration, RefusalsComeInTheOrderOfTheChecksAndChangeNothing) {
  ManagerPolicy bad_policy;
  // The one departure from the default policy, so the refusal for limits can only come from this
  // value.
  bad_policy.retry_attempts = 3;
  ManagerPolicy foreign_template;
  // Template 30 belongs to Build and 31 to Review: one foreign entry is enough to refuse the whole
  // list.
  foreign_template.allowed_templates = {30, 31};
  ManagerPolicy foreign_objective;
  foreign_objective.objective_task_id = ManagedTaskId(41);

  // One refusal: arrange alters a fresh office before the request is made, and the sentence must
  // match exactly.
  struct Case {
    const char* name;
    std::uint64_t caller;
    Request request;
    std::function<void(ManagerSnapshot&)> arrange;
    const char* sentence;
  };
  const auto none = [](ManagerSnapshot&) {};
  // Several rows break more than one rule to fix the order. The paused manager names an unknown
  // room and a wrong revision and still gets the caller's refusal, so the caller is checked first;
  // the unknown room comes with revision 9 and gets the room's refusal, so the room is checked
  // before the revision.
  const Case cases[] = {
      {"a room manager", 2, request(Operation::Pause, "Build", 5), none,
       "Only the running workspace manager can administer room managers"},
      {"an agent without a role", 3, request(Operation::Pause, "Build", 5), none,
       "Only the running workspace manager can administer room managers"},
      {"a paused workspace manager", 1, request(Operation::Pause, "nowhere", 9),
       [](ManagerSnapshot& s) { s.managers.edit(0).state = ManagerRunState::Paused; },
       "Only the running workspace manager can administer room managers"},
      {"an unknown room", 1, request(Operation::Pause, "Nowhere", 9), none,
       "Room must resolve uniquely in this workspace; inspect first"},
      {"a room of another workspace", 1, request(Operation::Pause, "Elsewhere", 9), none,
       "Room must resolve uniquely in this workspace; inspect first"},
      {"rooms differing only in case", 1, request(Operation::Pause, "build", 5),
       [](ManagerSnapshot& s) { s.groups.push_back(GroupRecord{GroupId(12), WorkspaceId(1), "BUILD"}); },
       "Room must resolve uniquely in this workspace; inspect first"},
      {"a revision one below", 1, request(Operation::Pause, "Build", 4), none,
       "Room manager changed; inspect and retry with its current revision"},
      {"a revision one past", 1, assign("Build", 6, "Builder"), none,
       "Room manager changed; inspect and retry with its current revision"},
      {"a revision for a room without a manager", 1, assign("Review", 1, "Critic"), none,
       "Room manager changed; inspect and retry with its current revision"},
      {"remove with an agent", 1, assign("Build", 5, "Builder"), none, ""},  // replaced below
      {"pause with a policy", 1, [] { Request r = request(Operation::Pause, "Build", 5); r.policy = ManagerPolicy{}; return r; }(),
       none, "policy is only supported for configure"},
      {"an open control turn", 1, assign("Build", 5, "Builder"),
       [](ManagerSnapshot& s) { s.managers.edit(1).active_decision_id = "decision-4"; },
       "Wait for the room manager's current control turn before changing its role or policy"},
      {"assign without an agent", 1, request(Operation::Assign, "Build", 5), none, "Choose an active agent in the room"},
      {"assign a stopped agent", 1, assign("Build", 5, "Sleeper"), none,
       "Agent must resolve uniquely to an active agent in this room"},
      {"assign an agent of another room", 1, assign("Build", 5, "Critic"), none,
       "Agent must resolve uniquely to an active agent in this room"},
      {"assign a shared name", 1, assign("Build", 5, "builder"),
       [](ManagerSnapshot& s) { s.agents.push_back(agent(8, 1, 10, "BUILDER")); },
       "Agent must resolve uniquely to an active agent in this room"},
      {"assign the caller", 1, assign("Build", 5, "LEAD"), none, "The workspace manager cannot also be a room manager"},
      {"pause a room without a manager", 1, request(Operation::Pause, "Review", 0), none, "Room has no manager"},
      {"resume a room without a manager", 1, request(Operation::Resume, "Review", 0), none, "Room has no manager"},
      {"configure a room without a manager", 1, configure(0, ManagerPolicy{}),
       [](ManagerSnapshot& s) { s.managers.erase(1); }, "Room has no manager"},
      {"configure without a policy", 1, request(Operation::Configure, "Build", 5), none,
       "Provide the complete policy from inspect, with your changes"},
      {"configure a template of another room", 1, configure(5, foreign_template), none, "Template is outside this room"},
      {"configure an objective of another room", 1, configure(5, foreign_objective), none,
       "Objective is outside this room"},
      {"configure a policy out of bounds", 1, configure(5, bad_policy), none,
       "Manager policy exceeds instructions, concurrency, turn, retry, schedule, or template limits"},
      {"assign an agent that would review its own assignment", 1, assign("Build", 5, "Builder"),
       [](ManagerSnapshot& s) {
         // Both tasks are reviewed by agent 2, the current manager. Task 42 could pass to Builder,
         // agent 3, but task 43 is assigned to agent 3, who would then review its own work. The
         // handover must fail as a whole, leaving task 42 with its old reviewer.
         s.tasks.push_back(task(42, 1, 10, ManagedTaskState::AwaitingReview, 4, 2));
         s.tasks.push_back(task(43, 1, 10, ManagedTaskState::Running, 3, 2));
       },
       "A replacement reviewer cannot review its own assignment"},
  };
  // Taken by value because one row is completed inside the loop and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // The row starts from assign() to get its agent filled in and becomes a Remove here. The match
    // is by name, so renaming the row in the table alone would run it as a plain assignment with
    // an empty expected sentence.
    if (std::string_view(c.name) == "remove with an agent") {
      c.request.operation = Operation::Remove;
      c.sentence = "agent is only supported for assign";
    }
    ManagerSnapshot s = office();
    c.arrange(s);
    // The arranged state has to be valid by itself; otherwise the refusal might stem from a broken
    // state and not from the check the row is about.
    ASSERT_TRUE(s.validate().has_value());
    // Taken after arrange, so that only changes made by the refused request count.
    const std::string before = compact(s);
    auto applied = manager_admin::apply(s, AgentId(c.caller), c.request);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), c.sentence);
    EXPECT_EQ(compact(s), before);
  }
}

TEST(RoomManagerAdministration, AssigningMakesTheAgentTheRunningManagerAndHandsOverItsReviews) {
  ManagerSnapshot s = office();
  // Waits for review with agent 4 as assignee and agent 2 as reviewer, so it is an open review to
  // hand over that does not conflict with Builder.
  s.tasks.push_back(task(42, 1, 10, ManagedTaskState::AwaitingReview, 4, 2));
  // Both names are in lower case while the records say "Build" and "Builder": room and agent are
  // found without regard to case.
  auto applied = manager_admin::apply(s, lead, assign("build", 5, "builder"));
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(*applied, "Room manager updated; inspect for current role, state and revision");
  const ManagerRecord* now = build_manager(s);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->agent_id, AgentId(3));
  EXPECT_EQ(now->state, ManagerRunState::Running);
  // A new holder does not continue the old count. Operations that keep the manager go from 5 to 6,
  // while this role starts at 1000, so a request prepared for the former manager cannot match by
  // being one step ahead.
  EXPECT_EQ(now->role_revision, 1000u);
  // The run takes in the open tasks of the room, the one to do and the one awaiting review. Task
  // 41 belongs to Review and stays out.
  EXPECT_EQ(now->run_task_ids, (std::vector<ManagedTaskId>{ManagedTaskId(40), ManagedTaskId(42)}));
  // Position 2 is task 42, whose review moved from agent 2 to the new manager.
  EXPECT_EQ(s.tasks[2].reviewer_id, AgentId(3));
  // The change of holder leaves exactly one audit line, entered under "user" although the request
  // came from the workspace manager.
  EXPECT_EQ(audit_lines(s), std::vector<std::string>{"user | set_manager | Group { workspace_id: WorkspaceId(1), "
                                                     "group_id: GroupId(10) } -> Some(AgentId(3))"});
  expect_sound(s);

  // The old revision is stale now.
  const std::string after = compact(s);
  // Names another agent but still revision 5, so the request is turned down for its revision.
  auto again = manager_admin::apply(s, lead, assign("Build", 5, "Tester"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Room manager changed; inspect and retry with its current revision");
  EXPECT_EQ(compact(s), after);

  // A room without a manager takes revision 0.
  ASSERT_TRUE(manager_admin::apply(s, lead, assign("Review", 0, "Critic")).has_value());
  // The room had no manager record, so the new one is appended and found at the end.
  EXPECT_EQ(s.managers.back().agent_id, AgentId(5));
  EXPECT_EQ(s.managers.back().state, ManagerRunState::Running);
  expect_sound(s);
}

TEST(RoomManagerAdministration, EachOperationRaisesTheRevisionItNamedOnce) {
  ManagerPolicy policy;
  policy.instructions = "Keep the build green.";
  policy.allowed_templates = {30};
  policy.objective_task_id = ManagedTaskId(40);

  // Each row sets the manager's run state, sends one request at revision 5 and states the run
  // state and revision expected afterwards.
  struct Case {
    const char* name;
    ManagerRunState state_before;
    Request request;
    ManagerRunState state_after;
    std::uint64_t revision_after;
  };
  // Requests that change nothing visible, such as pausing a paused manager, still raise the
  // revision from 5 to 6. Assigning the present manager "Foreman" again counts as the same role,
  // so it also gives 6 and not a new number, but it does set a paused manager running.
  const Case cases[] = {
      {"pause a running manager", ManagerRunState::Running, request(Operation::Pause, "Build", 5), ManagerRunState::Paused, 6},
      {"pause a paused manager", ManagerRunState::Paused, request(Operation::Pause, "Build", 5), ManagerRunState::Paused, 6},
      {"resume a paused manager", ManagerRunState::Paused, request(Operation::Resume, "Build", 5), ManagerRunState::Running, 6},
      {"resume a manager needing attention", ManagerRunState::NeedsAttention, request(Operation::Resume, "Build", 5),
       ManagerRunState::Running, 6},
      {"resume a running manager", ManagerRunState::Running, request(Operation::Resume, "Build", 5),
       ManagerRunState::Running, 6},
      {"assign the running manager again", ManagerRunState::Running, assign("Build", 5, "Foreman"),
       ManagerRunState::Running, 6},
      {"assign the paused manager again", ManagerRunState::Paused, assign("Build", 5, "Foreman"),
       ManagerRunState::Running, 6},
      {"configure", ManagerRunState::Running, configure(5, policy), ManagerRunState::Running, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSnapshot s = office();
    // Position 1 is the Build manager; position 0 is the workspace manager, which must stay
    // running for the request to be accepted.
    s.managers.edit(1).state = c.state_before;
    auto applied = manager_admin::apply(s, lead, c.request);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    const ManagerRecord* now = build_manager(s);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->agent_id, AgentId(2));
    EXPECT_EQ(now->state, c.state_after);
    EXPECT_EQ(now->role_revision, c.revision_after);
    // The policy is replaced whole, so the stored one must equal the one sent and not a mixture
    // with the former.
    if (c.request.operation == Operation::Configure) {
      EXPECT_EQ(now->policy, policy);
    }
    // None of these rows changes who holds the role, and none leaves an audit line, unlike the
    // handover to another agent.
    EXPECT_TRUE(s.audit.empty());
    expect_sound(s);
    const std::string after = compact(s);
    // The same request sent twice still names 5 while the role is at 6, so a repeated message is
    // refused and cannot take effect again.
    auto again = manager_admin::apply(s, lead, c.request);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Room manager changed; inspect and retry with its current revision");
    EXPECT_EQ(compact(s), after);
  }
}

TEST(RoomManagerAdministration, RemovingPassesTheOpenReviewsToTheCaller) {
  ManagerSnapshot s = office();
  // Two tasks reviewed by the departing manager, one open and one finished, to show which of them
  // are handed on.
  s.tasks.push_back(task(42, 1, 10, ManagedTaskState::AwaitingReview, 4, 2));
  s.tasks.push_back(task(43, 1, 10, ManagedTaskState::Done, 4, 2));
  ASSERT_TRUE(manager_admin::apply(s, lead, request(Operation::Remove, "Build", 5)).has_value());
  EXPECT_FALSE(build_manager(s));
  // The room has no manager left to review task 42, so the caller takes it over. Finished task 43
  // keeps agent 2 as the record of who reviewed it.
  EXPECT_EQ(s.tasks[2].reviewer_id, lead);
  EXPECT_EQ(s.tasks[3].reviewer_id, AgentId(2));
  expect_sound(s);

  // A room without a manager passes the operation's own checks.
  const std::string removed = compact(s);
  // Removing from a room that has no manager succeeds and changes nothing, while pause, resume and
  // configure are refused there. The revision must be 0, as for any room without a manager.
  ASSERT_TRUE(manager_admin::apply(s, lead, request(Operation::Remove, "Build", 0)).has_value());
  EXPECT_EQ(compact(s), removed);
}

TEST(RoomManagerAdministration, TheEngineTakesTheChangeWholeOrNotAtAll) {
  auto engine = ManagerEngine::create(office());
  ASSERT_TRUE(engine.has_value()) << engine.error();
  const std::string before = compact(engine->snapshot());
  // The form that takes the engine returns the sentence itself for refusal and success alike, so
  // both are compared as plain text.
  EXPECT_EQ(manager_admin::apply(*engine, lead, assign("Build", 4, "Builder")),
            "Room manager changed; inspect and retry with its current revision");
  EXPECT_EQ(compact(engine->snapshot()), before);
  // Revision 5 is still accepted after the refused request, and the role ends at 6: the refusal
  // used up no revision.
  EXPECT_EQ(manager_admin::apply(*engine, lead, request(Operation::Pause, "Build", 5)),
            "Room manager updated; inspect for current role, state and revision");
  EXPECT_EQ(build_manager(engine->snapshot())->state, ManagerRunState::Paused);
  EXPECT_EQ(build_manager(engine->snapshot())->role_revision, 6u);
}

}  // namespace

}  // namespace manager_admin_test
