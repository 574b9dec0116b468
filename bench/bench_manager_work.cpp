// The work commands through `apply` (copy, command, whole-state check; restore on refusal) on the
// M and L samples. Goal: p99 within 1 ms at M and 4 ms at L, accepted and refused alike.
//
// p99 is measured per call with the steady clock and reported as the counter "p99_us".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "manager/engine.hpp"
#include "manager_samples.hpp"

namespace {

using namespace manager;
using manager_samples::Size;

const ManagerSnapshot& sample(int which) {
  static const ManagerSnapshot samples[] = {manager_samples::sized(Size::M), manager_samples::sized(Size::L)};
  return samples[which];
}

const char* const names[] = {"M", "L"};

double p99_us(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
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
  const bool expect_accepted = state.range(1) != 1;
  std::vector<double> times;
  for (auto _ : state) {
    state.PauseTiming();
    ManagerEngine engine = fresh;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto result = engine.apply(Actor::user(), command);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (bool(result) != expect_accepted) return state.SkipWithError(result ? "accepted" : result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.counters["p99_us"] = p99_us(times);
  static const char* const commands[] = {"send accepted", "send refused", "help accepted"};
  state.SetLabel(std::string(names[state.range(0)]) + " " + commands[state.range(1)] +
                 " chains=" + std::to_string(s.peer_hops->size()));
}

BENCHMARK(BM_WorkApply)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

}  // namespace
