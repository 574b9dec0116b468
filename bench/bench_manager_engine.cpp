// The manager engine on the user-interface thread: every command copies the state, runs, and
// validates the whole state; a decision does that per command. Goals: `apply` (copy, command and
// validation; accepted and refused, task commands and work commands alike) p99 within 1 ms at M and
// 4 ms at L; a 16-command decision within 8 ms at M and 32 ms at L; the idle per-frame pass (prune,
// 64 observations, 64 dispatch looks that find nothing, and the test whether automatic handoffs
// need reconciling) within 1 ms at L, cloning nothing.
//
// p99 is measured per call with the steady clock and reported as the counter "p99_us".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collaboration_graph/collaboration_graph.hpp"
#include "manager/engine.hpp"
#include "manager_samples.hpp"

namespace {

using namespace manager;
using manager_samples::Size;

// L holds the 1000 tasks a snapshot may hold; a create there needs one place. The last task whose
// removal leaves a valid snapshot makes it.
ManagerSnapshot with_room(ManagerSnapshot s) {
  for (std::size_t i = s.tasks.size(); s.tasks.size() >= max_tasks && i-- > 0;) {
    ManagerSnapshot candidate = s;
    candidate.tasks.erase(i);
    if (candidate.validate()) return candidate;
  }
  return s;
}

const ManagerSnapshot& sample(int which) {
  static const ManagerSnapshot samples[] = {manager_samples::sized(Size::S), manager_samples::sized(Size::M),
                                            with_room(manager_samples::sized(Size::L))};
  return samples[which];
}

const char* const names[] = {"S", "M", "L"};

// A task that the user may cancel: not done, failed or cancelled.
const ManagedTask* cancellable(const ManagerSnapshot& s) {
  for (const ManagedTask& task : s.tasks)
    if (task.state != ManagedTaskState::Done && task.state != ManagedTaskState::Failed &&
        task.state != ManagedTaskState::Cancelled && task.state != ManagedTaskState::Cancelling &&
        task.prior_cancellations.size() + (task.cancellation ? 1 : 0) < 63)
      return &task;
  return nullptr;
}

ManagerCommand create_in(const ManagerSnapshot& s, bool valid) {
  ManagerCommand::CreateTask op;
  op.title = "Benchmark task";
  op.description = "Measure the transaction.";
  op.acceptance_criteria = "It is measured.";
  op.group_id = s.groups[0].id;
  if (!valid) {
    op.parent_task_id = ManagedTaskId(~0ULL);  // refused: no such parent
    op.expected_parent_revision = 1;
  }
  return ManagerCommand(op);
}

ManagerCommand cancel_of(const ManagedTask& task) {
  ManagerCommand::CancelTask op;
  op.task_id = task.id;
  op.expected_task_revision = task.revision;
  op.reason = "Benchmark";
  op.recorded_at = 1700000000;
  return ManagerCommand(op);
}

// A link from a task to a plan of its workspace that it does not link yet, on a task with room for
// one more link.
std::optional<ManagerCommand> plan_link_in(const ManagerSnapshot& s) {
  for (const ManagedTask& task : s.tasks) {
    if (task.plan_links.size() >= plans_index::max_task_links) continue;
    for (const plans_index::PlanMetadata& plan : s.plans_index->plans) {
      if (plan.workspace_id != task.workspace_id || plan.orphaned) continue;
      if (std::any_of(task.plan_links.begin(), task.plan_links.end(),
                      [&](const plans_index::PlanLink& l) { return l.name == plan.name; }))
        continue;
      ManagerCommand::PlanLink op;
      op.action = PlanLinkAction::Add;
      op.task_id = task.id;
      op.expected_task_revision = task.revision;
      op.name = plan.name;
      op.role = plans_index::PlanLinkRole::Evidence;
      op.expected_content_revision = plan.last_seen_content_revision;
      op.expected_metadata_revision = plan.metadata_revision;
      op.recorded_at = 1700000000;
      return ManagerCommand(op);
    }
  }
  return std::nullopt;
}

// Gives a plan an owning room of its workspace.
std::optional<ManagerCommand> plan_owner_in(const ManagerSnapshot& s) {
  for (const plans_index::PlanMetadata& plan : s.plans_index->plans) {
    if (plan.orphaned) continue;
    for (const GroupRecord& group : s.groups) {
      if (group.workspace_id != plan.workspace_id || plan.owner_group_id == group.id) continue;
      ManagerCommand::PlanStatus op;
      op.action = PlanStatusAction::SetOwner;
      op.workspace_id = plan.workspace_id;
      op.name = plan.name;
      op.expected_content_revision = plan.last_seen_content_revision;
      op.expected_metadata_revision = plan.metadata_revision;
      op.owner_group_id = group.id;
      op.recorded_at = 1700000000;
      return ManagerCommand(op);
    }
  }
  return std::nullopt;
}

double p99_us(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// The command through `apply` on a fresh copy of the engine each iteration, timing only the call;
// sets "p99_us". False (and the benchmark skipped) when the outcome is not the one expected.
bool timed_apply(benchmark::State& state, const ManagerEngine& fresh, const ManagerCommand& command,
                 bool expect_accepted) {
  std::vector<double> times;
  for (auto _ : state) {
    state.PauseTiming();
    ManagerEngine engine = fresh;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto result = engine.apply(Actor::user(), command);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (bool(result) != expect_accepted) {
      state.SkipWithError(result ? "accepted" : result.error().c_str());
      return false;
    }
    benchmark::DoNotOptimize(result);
  }
  state.counters["p99_us"] = p99_us(times);
  return true;
}

// One command through `apply` on a fresh engine each time: range(0) the size, range(1) the command
// (0 create accepted, 1 create refused, 2 cancel accepted).
void BM_Apply(benchmark::State& state) {
  const ManagerSnapshot& s = sample(static_cast<int>(state.range(0)));
  auto built = ManagerEngine::create(s);
  if (!built) return state.SkipWithError(built.error().c_str());
  const ManagerEngine fresh = std::move(*built);
  const ManagedTask* task = cancellable(s);
  if (!task) return state.SkipWithError("no cancellable task");
  std::optional<ManagerCommand> command;
  switch (state.range(1)) {
    case 0:
    case 1: command = create_in(s, state.range(1) == 0); break;
    case 2: command = cancel_of(*task); break;
    case 3: command = plan_link_in(s); break;
    case 4: command = plan_owner_in(s); break;
  }
  if (!command) return state.SkipWithError("no command of that kind fits the sample");
  if (!timed_apply(state, fresh, *command, state.range(1) != 1)) return;
  static const char* const commands[] = {"create accepted", "create refused", "cancel accepted", "plan link",
                                         "plan owner"};
  state.SetLabel(std::string(names[state.range(0)]) + " " + commands[state.range(1)] + " tasks=" +
                 std::to_string(s.tasks.size()));
}

// A decision of 16 commands (create, then cancel of existing tasks) of the first manager's open turn.
void BM_Decision16(benchmark::State& state) {
  ManagerSnapshot s = sample(static_cast<int>(state.range(0)));
  ManagerRecord& role = s.managers.edit(0);
  role.active_decision_id = "decision-bench";
  const ManagerScope scope = role.scope;
  const AgentId manager_id = role.agent_id;
  const WorkspaceId workspace = std::visit([](const auto& sc) { return sc.workspace_id; }, scope);
  manager_control::ControlDecision decision;
  decision.version = 1;
  decision.decision_id = "decision-bench";
  decision.role_revision = role.role_revision;
  decision.summary = "Benchmark decision";
  std::size_t cancels = 0;
  for (const ManagedTask& task : s.tasks) {
    if (decision.commands.size() == 16) break;
    if (task.workspace_id != workspace) continue;
    if (task.state == ManagedTaskState::Done || task.state == ManagedTaskState::Failed ||
        task.state == ManagedTaskState::Cancelled || task.state == ManagedTaskState::Cancelling)
      continue;
    if (const auto* room = std::get_if<GroupScope>(&scope); room && room->group_id != task.group_id) continue;
    decision.commands.push_back({"c" + std::to_string(decision.commands.size()), cancel_of(task)});
    ++cancels;
  }
  while (decision.commands.size() < 16) {
    ManagerCommand::CreateTask op;
    op.title = "Decided task";
    op.description = "From a decision.";
    op.acceptance_criteria = "Done.";
    op.group_id = s.groups[0].id;
    decision.commands.push_back({"c" + std::to_string(decision.commands.size()), ManagerCommand(op)});
  }
  auto built = ManagerEngine::create(s);
  if (!built) return state.SkipWithError(built.error().c_str());
  const ManagerEngine fresh = std::move(*built);
  std::size_t succeeded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ManagerEngine engine = fresh;
    state.ResumeTiming();
    auto report = engine.apply_decision(manager_id, decision);
    if (!report) return state.SkipWithError(report.error().c_str());
    succeeded = std::count_if(report->outcomes.begin(), report->outcomes.end(),
                              [](const CommandOutcome& o) { return o.success; });
    benchmark::DoNotOptimize(report);
  }
  state.SetLabel(std::string(names[state.range(0)]) + " cancels=" + std::to_string(cancels) +
                 " succeeded=" + std::to_string(succeeded));
}

// The collaboration graphs of the sample's workspaces: a handoff route from each handed-off task's
// assignee to its reviewer, with the roles the routes name.
std::map<WorkspaceId, collaboration_graph::Graph> graphs_of(const ManagerSnapshot& s) {
  std::map<WorkspaceId, collaboration_graph::Graph> graphs;
  for (const manager::HandoffReceipt& receipt : s.handoffs->receipts) {
    if (!receipt.rule) continue;
    const auto task = std::find_if(s.tasks.begin(), s.tasks.end(),
                                   [&](const ManagedTask& t) { return t.id == receipt.task_id; });
    if (task == s.tasks.end()) continue;
    collaboration_graph::Graph& graph = graphs[task->workspace_id];
    const collaboration_graph::Link& link = receipt.rule->link;
    if (std::find(graph.links.begin(), graph.links.end(), link) != graph.links.end()) continue;
    graph.links.push_back(link);
    if (link.from_role) graph.specialties[link.from].insert(*link.from_role);
    if (link.to_role) graph.specialties[link.to].insert(*link.to_role);
  }
  return graphs;
}

// The idle frame of the manager host with nothing due: prune, one observation per live agent (64),
// 64 dispatch looks, and the handoff test. Every agent with queued work has one delivery in flight
// first (as after the dispatch of an earlier frame), so nothing is due. Checks that the pass
// cloned no list.
void BM_IdleFramePass(benchmark::State& state) {
  ManagerSnapshot s = sample(static_cast<int>(state.range(0)));
  auto built = ManagerEngine::create(s);
  if (!built) return state.SkipWithError(built.error().c_str());
  ManagerEngine engine = std::move(*built);
  std::vector<AgentId> agents;
  for (const AgentRecord& agent : engine.snapshot().agents) agents.push_back(agent.id);
  for (AgentId agent : agents) (void)engine.next_dispatch(agent);
  std::vector<agent_status::AgentObservation> observations;
  std::vector<AgentId> live;
  for (const AgentRecord& agent : engine.snapshot().agents) {
    if (!agent.is_active() || observations.size() == 64) continue;
    observations.push_back(manager_samples::observation_of(agent, 1700000000000));
    live.push_back(agent.id);
  }
  const std::map<WorkspaceId, collaboration_graph::Graph> graphs = graphs_of(engine.snapshot());
  std::vector<WorkspaceGraph> workspace_graphs;
  for (const auto& [workspace, graph] : graphs) workspace_graphs.push_back(WorkspaceGraph{workspace, &graph});

  const auto pass = [&] {
    bool changed = engine.prune_inactive_agents(live);
    for (const agent_status::AgentObservation& o : observations) changed = engine.observe_agent(o).value_or(true) || changed;
    for (std::size_t i = 0; i < 64; ++i) changed = engine.next_dispatch(agents[i % agents.size()]).has_value() || changed;
    changed = engine.handoffs_need_reconcile(workspace_graphs) || changed;
    return changed;
  };
  pass();  // the first pass brings the statuses in line with the deliveries
  const ManagerSnapshot before = engine.snapshot();
  bool changed = false;
  for (auto _ : state) changed = pass() || changed;
  const ManagerSnapshot& after = engine.snapshot();
  if (changed || !after.deliveries.shares_storage_with(before.deliveries) ||
      !after.agents.shares_storage_with(before.agents) || !after.tasks.shares_storage_with(before.tasks) ||
      !after.pending_events.shares_storage_with(before.pending_events))
    state.SkipWithError("the idle pass changed or cloned a list");
  state.SetLabel(std::string(names[state.range(0)]) + " observed=" + std::to_string(observations.size()) +
                 " agents=" + std::to_string(agents.size()) + " deliveries=" + std::to_string(s.deliveries.size()));
}

// The handoff journal's test alone, at every size: no waiting receipt, every cursor current.
void BM_HandoffsNeedReconcile(benchmark::State& state) {
  auto built = ManagerEngine::create(sample(static_cast<int>(state.range(0))));
  if (!built) return state.SkipWithError(built.error().c_str());
  const ManagerEngine engine = std::move(*built);
  const std::map<WorkspaceId, collaboration_graph::Graph> graphs = graphs_of(engine.snapshot());
  std::vector<WorkspaceGraph> routes;
  for (const auto& [workspace, graph] : graphs) routes.push_back(WorkspaceGraph{workspace, &graph});
  for (auto _ : state) benchmark::DoNotOptimize(engine.handoffs_need_reconcile(routes));
  if (engine.handoffs_need_reconcile(routes)) state.SkipWithError("the idle state asks for a reconciliation");
  state.SetLabel(std::string(names[state.range(0)]) + " tasks=" + std::to_string(engine.snapshot().tasks.size()) +
                 " receipts=" + std::to_string(engine.snapshot().handoffs->receipts.size()));
}

// An active worker without a manager role whose workspace queue has room.
const AgentRecord* message_target(const ManagerSnapshot& s) {
  for (const AgentRecord& agent : s.agents) {
    if (!agent.is_active()) continue;
    if (std::any_of(s.managers.begin(), s.managers.end(), [&](const ManagerRecord& r) { return r.agent_id == agent.id; }))
      continue;
    const auto pending = std::count_if(s.deliveries.begin(), s.deliveries.end(), [&](const Delivery& d) {
      return d.workspace_id == agent.workspace_id && is_pending(d.state);
    });
    if (pending < 250) return &agent;
  }
  return nullptr;
}

// range(0): the sample; range(1): 0 a message on a new chain (accepted), 1 a message naming a
// missing related task (refused after the chain is looked up), 2 a help request (audited and
// raised to the room's manager).
void BM_WorkApply(benchmark::State& state) {
  const ManagerSnapshot& s = sample(static_cast<int>(state.range(0)));
  auto built = ManagerEngine::create(s);
  if (!built) return state.SkipWithError(built.error().c_str());
  const ManagerEngine fresh = std::move(*built);
  const AgentRecord* target = message_target(s);
  if (!target) return state.SkipWithError("no message target");
  ManagerCommand command;
  if (state.range(1) == 2) {
    const auto task = std::find_if(s.tasks.begin(), s.tasks.end(),
                                   [&](const ManagedTask& t) { return t.workspace_id == target->workspace_id; });
    if (task == s.tasks.end()) return state.SkipWithError("no task");
    command = ManagerCommand::RequestHelp{task->id, "The signing key is not available to agents."};
  } else {
    ManagerCommand::SendMessage op;
    op.target_agent_id = target->id;
    op.text = "Can you look at the parser?";
    op.causal_chain_id = "bench-chain";
    if (state.range(1) == 1) op.related_task_id = ManagedTaskId(~0ULL);
    command = op;
  }
  if (!timed_apply(state, fresh, command, state.range(1) != 1)) return;
  static const char* const commands[] = {"send accepted", "send refused", "help accepted"};
  state.SetLabel(std::string(names[state.range(0)]) + " " + commands[state.range(1)] +
                 " chains=" + std::to_string(s.peer_hops->size()));
}

void BM_EngineCopy(benchmark::State& state) {
  auto built = ManagerEngine::create(sample(static_cast<int>(state.range(0))));
  if (!built) return state.SkipWithError(built.error().c_str());
  const ManagerEngine engine = std::move(*built);
  for (auto _ : state) {
    ManagerSnapshot copy = engine.snapshot();
    benchmark::DoNotOptimize(copy);
  }
  state.SetLabel(names[state.range(0)]);
}

BENCHMARK(BM_EngineCopy)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Apply)->ArgsProduct({{1, 2}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkApply)->ArgsProduct({{1, 2}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decision16)->DenseRange(1, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleFramePass)->DenseRange(1, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandoffsNeedReconcile)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
