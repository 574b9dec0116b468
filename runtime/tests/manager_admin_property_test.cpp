// Long seeded runs of the role, agent, report and room-manager operations over a busy profile,
// aimed mostly at live records and current revisions, some stale, foreign or unknown. Each step
// runs as the host runs it: room-manager requests whole, every other operation inside the
// engine's transaction (copy, call, check, restore). After every step a refusal has left the state
// byte for byte as it was; a success leaves a state that passes the whole-state check and reads
// back to the same bytes; "next_id" never falls and no identifier reaches it.

#include <gtest/gtest.h>

#include <random>

#include "manager/engine.hpp"
#include "manager_admin/manager_admin.hpp"
#include "manager_ops_support.hpp"
#include "manager_samples.hpp"

namespace {

using namespace manager;
using agent_status::AgentObservation;

// Holds one engine and one seeded generator. step() picks an operation, the small helpers aim it
// at records read from the engine's current state, and the returned sentence names the operation
// and its outcome. Refusals are compared with the earlier state here; the test body checks the
// state itself after each step. Every random choice goes through rng_, so adding or reordering a
// draw changes the rest of the run for every seed.
class Driver {
 public:
  Driver(std::uint64_t seed, ManagerSnapshot start) : rng_(seed), engine_(make(std::move(start))) {}

  // One random step; its description, for the failure message.
  std::string step() {
    // Ten equal draws: administer and observe own two each, so each gets a fifth of the steps, and
    // the other six operations a tenth each.
    switch (pick(10)) {
      case 0:
      case 1: return administer();
      case 2:
      case 3: return observe();
      case 4: return in_transaction("refresh", [&] {
        return engine_.refresh_live_agent_status(some_agent(), maybe_bool(), maybe_bool(), 1'800'000'000'000ULL + pick(1000),
                                                 std::nullopt);
      });
      // The three draws are independent, so the list may repeat an agent or name one that is not
      // recorded.
      case 5: return in_transaction("prune", [&]() -> base::Result<bool> {
        std::vector<AgentId> live;
        for (int i = 0; i < 3; ++i) live.push_back(some_agent());
        return engine_.prune_inactive_agents(live);
      });
      case 6: return roles();
      case 7: return steps();
      case 8: return fields();
      // The change itself reports success whatever the scope, so a refusal in this branch can only
      // come from the transaction around it.
      default: return in_transaction("pause scope", [&]() -> base::Status {
        engine_.pause_scope(some_scope());
        return base::ok();
      });
    }
  }

  const ManagerSnapshot& state() const { return engine_.snapshot(); }

 private:
  static ManagerEngine make(ManagerSnapshot s) {
    // A constructor cannot return the error, so a start state the engine rejects is thrown and
    // ends the test before any step.
    auto engine = ManagerEngine::create(std::move(s));
    if (!engine) throw std::runtime_error(engine.error());
    return std::move(*engine);
  }

  // The distribution includes both ends, hence n - 1: pick(10) gives 0 to 9. n must be at least 1,
  // because 0 - 1 wraps to the largest 64-bit value.
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 0; }
  // Absent, true and false come out equally likely: one third is taken by nullopt and the coin
  // splits the other two.
  std::optional<bool> maybe_bool() { return pick(3) == 0 ? std::nullopt : std::optional<bool>(coin()); }

  // Mostly a recorded value, sometimes one past it or a stranger.
  std::uint64_t near(std::uint64_t value) {
    // Six draws in eight keep the value. The step down stops at 0, since an unsigned 0 - 1 would
    // wrap to a huge number instead of a slightly stale one.
    switch (pick(8)) {
      case 0: return value + 1;
      case 1: return value == 0 ? 0 : value - 1;
      default: return value;
    }
  }

  // One time in ten, or when no agent is recorded, the id is any number from 1 to 5000. It may
  // still hit a recorded agent by chance, so callers cannot take it for unknown.
  AgentId some_agent() {
    const auto& agents = state().agents;
    if (agents.empty() || pick(10) == 0) return AgentId(1 + pick(5000));
    return agents[pick(agents.size())].id;
  }
  // Null when there are no tasks. The pointer looks into the current state, so callers copy the
  // fields they need before they start a transaction.
  const ManagedTask* some_task() {
    const auto& tasks = state().tasks;
    return tasks.empty() ? nullptr : &tasks[pick(tasks.size())];
  }
  // A room is drawn first and then widened to its workspace half the time, so a workspace with
  // more rooms comes up more often.
  ManagerScope some_scope() {
    const auto& groups = state().groups;
    if (groups.empty()) return WorkspaceScope{WorkspaceId(1)};
    const GroupRecord& g = groups[pick(groups.size())];
    if (coin()) return WorkspaceScope{g.workspace_id};
    return GroupScope{g.workspace_id, g.id};
  }
  // Raises random ASCII letters, for instance "builder" to "BuIldEr", to exercise name lookup that
  // ignores case. Other bytes stay as they are.
  std::string jumbled(std::string name) {
    for (char& c : name)
      if (coin() && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
  }

  // Runs the change through the engine and, on refusal, compares the whole state as text with the
  // text taken beforehand. Draws written inside the lambda happen only when the engine calls it,
  // after that text was taken.
  template <class Change>
  std::string in_transaction(std::string what, Change change) {
    const std::string before = ops_support::compact(state());
    auto result = engine_.transaction(change);
    if (!result) {
      EXPECT_EQ(ops_support::compact(state()), before) << what << " refused with " << result.error();
      return what + " refused: " + result.error();
    }
    return what + " applied";
  }

  std::string administer() {
    const ManagerSnapshot& s = state();
    AgentId caller = some_agent();
    // Each workspace manager found replaces the caller on a coin toss, so the last one to win is
    // used and an ordinary agent remains possible.
    for (const ManagerRecord& r : s.managers)
      if (std::holds_alternative<WorkspaceScope>(r.scope) && coin()) caller = r.agent_id;
    manager_admin::Request request;
    request.operation = static_cast<manager_admin::Operation>(pick(5));
    const GroupRecord* room = s.groups.empty() ? nullptr : &s.groups[pick(s.groups.size())];
    request.room = room ? jumbled(room->display_name) : "Nowhere";
    // Stays 0 when the room has no manager, which is the revision a request for such a room has to
    // name.
    std::uint64_t revision = 0;
    for (const ManagerRecord& r : s.managers)
      if (room && r.scope == ManagerScope(GroupScope{room->workspace_id, room->id})) revision = r.role_revision;
    request.expected_revision = near(revision);
    // Assign needs an agent. One time in six the other operations get one as well, to reach the
    // refusal of a field that does not belong to them. The policy below is handled alike.
    if (request.operation == manager_admin::Operation::Assign || pick(6) == 0)
      request.agent = s.agents.empty() ? "Nobody" : jumbled(s.agents[pick(s.agents.size())].display_name);
    if (request.operation == manager_admin::Operation::Configure || pick(6) == 0) {
      ManagerPolicy policy;
      if (coin() && !s.templates.empty()) policy.allowed_templates.push_back(s.templates[pick(s.templates.size())].id);
      if (pick(4) == 0) policy.max_turns_per_minute = 11;
      request.policy = policy;
    }
    // Most requests come from a running workspace manager.
    if (pick(4) != 0)
      base::ignore(engine_.transaction([&] { return engine_.set_manager_running(caller, true); }));
    // Taken after the caller may have been set running, because that change is a transaction of
    // its own and must survive a refused request.
    const std::string before = ops_support::compact(state());
    const std::string answer = manager_admin::apply(engine_, caller, request);
    // This form of apply answers with a sentence in both cases, so success is told by comparing it
    // with the one fixed sentence.
    if (answer != manager_admin::updated) {
      EXPECT_EQ(ops_support::compact(state()), before) << answer;
    }
    return "admin: " + answer;
  }

  std::string observe() {
    const ManagerSnapshot& s = state();
    AgentObservation o;
    // Four times in five a recorded agent is reported, with a generation that may be one off and
    // sometimes a new session. Otherwise the id comes from 9000 to 9099, above the range
    // some_agent invents, so a newcomer can be reported again later.
    if (!s.agents.empty() && pick(5) != 0) {
      const AgentRecord& a = s.agents[pick(s.agents.size())];
      o.agent_id = a.id;
      o.display_name = a.display_name;
      o.workspace_id = a.workspace_id;
      o.group_id = a.group_id;
      o.generation = near(a.generation);
      o.session_id = pick(4) == 0 ? std::optional<std::string>("session-new") : a.session_id;
    } else {
      o.agent_id = AgentId(9000 + pick(100));
      o.display_name = pick(10) == 0 ? " " : "Newcomer";
      const GroupRecord& g = s.groups[pick(s.groups.size())];
      o.workspace_id = g.workspace_id;
      o.group_id = g.id;
      o.generation = 1;
    }
    // Times are drawn from a window of 100 seconds and not in order, so a later step may report an
    // earlier time.
    o.observed_at_ms = 1'800'000'000'000ULL + pick(100000);
    o.stopped = pick(6) == 0;
    o.busy = maybe_bool();
    o.dispatch_paused = maybe_bool();
    return in_transaction("observe", [&] { return engine_.observe_agent(o); });
  }

  std::string roles() {
    const ManagerSnapshot& s = state();
    switch (pick(4)) {
      case 0: {
        // No agent asks for the scope to be left without a manager. The replacement is drawn
        // independently, so it may be present without need or equal the agent.
        const std::optional<AgentId> agent = pick(4) == 0 ? std::nullopt : std::optional<AgentId>(some_agent());
        const std::optional<AgentId> replacement = coin() ? std::nullopt : std::optional<AgentId>(some_agent());
        return in_transaction("set manager", [&] { return engine_.set_manager(some_scope(), agent, replacement); });
      }
      case 1: {
        const AgentId manager = s.managers.empty() ? some_agent() : s.managers[pick(s.managers.size())].agent_id;
        return in_transaction("run", [&] { return engine_.set_manager_running(manager, coin()); });
      }
      case 2: {
        const AgentId manager = s.managers.empty() ? some_agent() : s.managers[pick(s.managers.size())].agent_id;
        ManagerPolicy policy;
        policy.mode = static_cast<ManagerMode>(pick(3));
        // The task may belong to any room, so some policies name an objective outside the
        // manager's scope.
        if (const ManagedTask* t = some_task(); t && coin()) policy.objective_task_id = t->id;
        return in_transaction("policy", [&] { return engine_.update_policy(manager, policy); });
      }
      default: {
        const ManagerScope scope = some_scope();
        // A workspace scope carries no group, so 0 is passed in its place.
        const GroupId group = std::holds_alternative<GroupScope>(scope) ? std::get<GroupScope>(scope).group_id : GroupId(0);
        return in_transaction("template", [&] {
          return engine_.create_template(std::visit([](const auto& x) { return x.workspace_id; }, scope), group,
                                         pick(8) == 0 ? std::string(101, 'n') : "Builder", ProviderKind::Codex, "", coin());
        });
      }
    }
  }

  // Mostly a task that its assignee may report on.
  const ManagedTask* reportable_task() {
    // Collects assigned tasks that are queued or running. One time in five, or when there are
    // none, any task is returned instead, and null if the state has no task at all.
    std::vector<const ManagedTask*> open;
    for (const ManagedTask& t : state().tasks)
      if (t.assignee_id && (t.state == ManagedTaskState::Queued || t.state == ManagedTaskState::Running))
        open.push_back(&t);
    if (open.empty() || pick(5) == 0) return some_task();
    return open[pick(open.size())];
  }

  std::string steps() {
    const ManagedTask* t = reportable_task();
    if (!t) return "no task";
    const AgentId caller = t->assignee_id && pick(5) != 0 ? *t->assignee_id : some_agent();
    const ManagedTaskId id = t->id;
    // Attempt and revision are disturbed independently. With both above 0, each is exact in 6 of 8
    // draws, so 36 of 64 reports carry both current.
    const std::uint32_t attempt = static_cast<std::uint32_t>(near(t->attempt));
    const std::uint64_t revision = near(t->revision);
    if (coin()) {
      std::vector<std::string> labels;
      // The count is drawn once, in the initialiser; in the condition it would be drawn anew on
      // each pass. It runs from 0 to 17 over 20 possible labels, so empty lists and repeated
      // labels both occur.
      for (std::uint64_t i = 0, n = pick(18); i < n; ++i) labels.push_back("step " + std::to_string(pick(20)));
      return in_transaction("declare", [&] { return engine_.declare_task_steps(caller, id, attempt, revision, labels); });
    }
    return in_transaction("update", [&] {
      // The index, 0 to 17, is drawn without looking at the task's steps, so it may lie past the
      // last one.
      return engine_.update_task_step(caller, id, attempt, revision, pick(18), static_cast<TaskStepState>(pick(5)));
    });
  }

  std::string fields() {
    const ManagedTask* t = some_task();
    if (!t) return "no task";
    const ManagedTaskId id = t->id;
    const std::uint64_t revision = near(t->revision);
    const TaskField field = coin() ? TaskField::Description : TaskField::AcceptanceCriteria;
    if (coin())
      return in_transaction("reinline", [&] {
        return engine_.reinline_task_field(Actor::user(), id, revision, field, pick(8) == 0 ? " " : "Text again.");
      });
    // The reference carries the same, possibly stale, revision as the call, so the two agree with
    // each other even when they disagree with the task.
    PlanFieldReference reference{"moved-text", "0123456789abcdef", revision, 100, "Text"};
    return in_transaction("move", [&] {
      return engine_.set_task_field_reference(Actor::of(some_agent()), id, revision, field, reference);
    });
  }

  std::mt19937_64 rng_;
  ManagerEngine engine_;
};

TEST(ManagerOperationsProperty, SeededRunsKeepTheStateSoundAndRefusalsLeaveNoTrace) {
  const ManagerSnapshot start = manager_samples::sized(manager_samples::Size::S);
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    Driver driver(seed, start);
    std::uint64_t next_id = driver.state().next_id;
    for (int step = 0; step < 120; ++step) {
      // The step runs before the trace exists, because the trace quotes its result. Failures
      // raised inside it therefore carry only their own message.
      const std::string what = driver.step();
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step << ": " << what);
      const ManagerSnapshot& s = driver.state();
      auto valid = s.validate();
      ASSERT_TRUE(valid.has_value()) << valid.error();
      const std::string text = ops_support::compact(s);
      auto back = read_snapshot(text);
      ASSERT_TRUE(back.has_value()) << back.error();
      // Reading back without an error is not enough: a field dropped or changed on the way would
      // show only in the second text.
      ASSERT_EQ(ops_support::compact(*back), text);
      ASSERT_GE(s.next_id, next_id);
      next_id = s.next_id;
      // Role revisions raised in place may pass the counter; every identifier the counter hands
      // out stays below it.
      std::uint64_t top = 0;
      // Tasks, deliveries, events and templates draw on one counter, so a single maximum over all
      // four is compared with it.
      for (const ManagedTask& t : s.tasks) top = std::max(top, t.id.value);
      for (const Delivery& d : s.deliveries) top = std::max(top, d.id);
      for (const PendingManagerEvent& e : s.pending_events) top = std::max(top, e.id);
      for (const WorkerTemplate& t : s.templates) top = std::max(top, t.id);
      ASSERT_LT(top, s.next_id);
      // The checks inside step() do not stop the test, so the run ends here, before later steps
      // bury the first failure.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
