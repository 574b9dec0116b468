// Agent records are pruned and every live structured agent is observed once per frame on the
// user-interface thread, and a room-manager request copies, changes and checks the whole state.
// Goals: the idle pass (prune + one observation per active agent, nothing to change) within 1 ms
// at the largest document a change may make (L), cloning nothing; a room-manager request, accepted
// or refused, within 1 ms at M and 4 ms at L.

#include <benchmark/benchmark.h>

#include <vector>

#include "manager/operations.hpp"
#include "manager/recovery.hpp"
#include "manager_admin/manager_admin.hpp"
#include "manager_samples.hpp"
#include "manager_state/snapshot.hpp"

namespace {

using manager::ManagerSnapshot;
using manager_samples::Size;

const ManagerSnapshot& sample(int which) {
  static const ManagerSnapshot samples[] = {manager_samples::sized(Size::S), manager_samples::sized(Size::M),
                                            manager_samples::sized(Size::L)};
  return samples[which];
}

const char* const names[] = {"S", "M", "L"};

// What the desktop would observe of each active record: the record itself, unchanged.
std::vector<agent_status::AgentObservation> observations(const ManagerSnapshot& s) {
  std::vector<agent_status::AgentObservation> seen;
  for (const manager::AgentRecord& agent : s.agents) {
    if (agent.is_active()) seen.push_back(manager_samples::observation_of(agent, 1'800'000'000'000ULL));
  }
  return seen;
}

void BM_IdleAgentPass(benchmark::State& state) {
  ManagerSnapshot s = sample(static_cast<int>(state.range(0)));
  const std::vector<agent_status::AgentObservation> seen = observations(s);
  std::vector<base::AgentId> live;
  for (const auto& o : seen) live.push_back(o.agent_id);
  // The first pass settles statuses derived from the sample's deliveries; later passes are idle.
  manager::prune_inactive_agents(s, live);
  for (const auto& o : seen) base::ignore(manager::observe_agent(s, o, manager::unavailable_engine()));
  const ManagerSnapshot settled = s;
  std::size_t changes = 0;
  for (auto _ : state) {
    changes += manager::prune_inactive_agents(s, live) ? 1 : 0;
    for (const auto& o : seen) {
      auto observed = manager::observe_agent(s, o, manager::unavailable_engine());
      if (!observed) state.SkipWithError(observed.error().c_str());
      changes += observed.value_or(false) ? 1 : 0;
    }
  }
  state.counters["observed"] = static_cast<double>(seen.size());
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["cloned"] = s.agents.shares_storage_with(settled.agents) ? 0 : 1;
  state.SetLabel(names[state.range(0)]);
}

// The sample's first room manager and its workspace's manager, running, with no open control turn.
struct Office {
  ManagerSnapshot s;
  base::AgentId lead;
  std::string room;
};

Office office(int which) {
  Office o{sample(which), {}, {}};
  const manager::GroupScope* room = nullptr;
  for (std::size_t i = 0; i < o.s.managers.size(); ++i) {
    manager::ManagerRecord& role = o.s.managers.edit(i);
    role.active_decision_id.reset();
    if (!room) room = std::get_if<manager::GroupScope>(&role.scope);
  }
  for (std::size_t i = 0; i < o.s.managers.size(); ++i) {
    const auto* whole = std::get_if<manager::WorkspaceScope>(&o.s.managers[i].scope);
    if (!whole || whole->workspace_id != room->workspace_id) continue;
    o.s.managers.edit(i).state = manager::ManagerRunState::Running;
    o.lead = o.s.managers[i].agent_id;
  }
  for (const manager::GroupRecord& group : o.s.groups)
    if (group.id == room->group_id && group.workspace_id == room->workspace_id) o.room = group.display_name;
  return o;
}

std::uint64_t room_revision(const Office& o) {
  for (const manager::ManagerRecord& role : o.s.managers)
    if (const auto* room = std::get_if<manager::GroupScope>(&role.scope))
      for (const manager::GroupRecord& group : o.s.groups)
        if (group.id == room->group_id && group.display_name == o.room) return role.role_revision;
  return 0;
}

void BM_RoomManagerRequest(benchmark::State& state) {
  Office o = office(static_cast<int>(state.range(0)));
  const bool accepted = state.range(1) != 0;
  bool pause = true;
  for (auto _ : state) {
    manager_admin::Request request{pause ? manager_admin::Operation::Pause : manager_admin::Operation::Resume, o.room,
                                   room_revision(o) + (accepted ? 0 : 1), std::nullopt, std::nullopt};
    auto applied = manager_admin::apply(o.s, o.lead, std::move(request));
    if (applied.has_value() != accepted) state.SkipWithError(applied ? "accepted" : applied.error().c_str());
    pause = !pause;
  }
  state.SetLabel(std::string(names[state.range(0)]) + (accepted ? " accepted" : " refused"));
}

}  // namespace

BENCHMARK(BM_IdleAgentPass)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoomManagerRequest)
    ->ArgsProduct({{1, 2}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("p99", [](const std::vector<double>& v) {
      std::vector<double> sorted = v;
      std::sort(sorted.begin(), sorted.end());
      return sorted[static_cast<std::size_t>(0.99 * static_cast<double>(sorted.size() - 1))];
    })
    ->Repetitions(20);
