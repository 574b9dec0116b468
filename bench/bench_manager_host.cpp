// The manager host in the frame, over a real state file and its writer thread in a temporary
// folder:
// - one tick that takes 16 provider events, at the M and L sample states (goal at L: within one
//   16 ms frame); the save it hands to the writer is waited for outside the timing;
// - 32 idle agents observed again every frame: the "commits" counter must stay 0;
// - 32 agents streaming text every frame: "commits_per_second" (goal: text alone commits
//   nothing, 0);
// - the latency from a person's queued message to the delivery being ready to send: its mark
//   saved by the writer and acknowledged (p50 and p99 counters, microseconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs/temp_folder.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_samples.hpp"
#include "manager_store/store.hpp"

namespace {

using manager_runtime::Managers;
using namespace std::chrono_literals;

constexpr std::uint64_t now = 1'800'000'000;

// A host over a state file holding `state`, saved and healthy.
struct Host {
  explicit Host(const manager::ManagerSnapshot& state) {
    if (!manager_store::write_snapshot(path, state)) throw std::runtime_error("cannot write the state file");
    managers = Managers::load_from(path, true);
    settle();
  }
  void settle() {
    managers.tick(now);
    managers.wait_for_saves(30s);
    managers.tick(now);
    hand_over();
  }
  // What the application's send step takes each frame: the host applies no event while a
  // delivery or launch it made ready waits to be sent.
  void hand_over() {
    managers.ready_deliveries().clear();
    managers.ready_launches().clear();
    managers.interrupts().clear();
  }
  base::fs::TempFolder folder = base::fs::TempFolder::create("bench-manager-host").value();
  std::filesystem::path path = folder.path() / "manager-state.json";
  Managers managers;
};

// One room of 32 active agents.
manager::ManagerSnapshot room_of_32() {
  manager::ManagerSnapshot s = manager::ManagerSnapshot::new_document();
  s.groups.push_back(manager::GroupRecord{manager::GroupId(10), manager::WorkspaceId(1), "Room"});
  for (std::uint64_t id = 200; id < 232; ++id) {
    manager::AgentRecord agent;
    agent.id = manager::AgentId(id);
    agent.workspace_id = manager::WorkspaceId(1);
    agent.group_id = manager::GroupId(10);
    agent.display_name = fmt::format("Agent {}", id);
    agent.generation = 1;
    agent.active = true;
    agent.session_id = fmt::format("session-{}", id);
    s.agents.push_back(agent);
  }
  s.next_id = 1000;
  return s;
}

std::vector<manager::AgentRecord> active_agents(const manager::ManagerSnapshot& s, std::size_t most) {
  std::vector<manager::AgentRecord> found;
  for (const manager::AgentRecord& agent : s.agents)
    if (agent.is_active() && found.size() < most) found.push_back(agent);
  return found;
}

std::vector<agent_status::AgentObservation> observe(const std::vector<manager::AgentRecord>& agents,
                                                    std::uint64_t at_ms, bool busy) {
  std::vector<agent_status::AgentObservation> seen;
  for (const manager::AgentRecord& agent : agents) {
    agent_status::AgentObservation o = manager_samples::observation_of(agent, at_ms);
    o.busy = busy;
    seen.push_back(std::move(o));
  }
  return seen;
}

// The first `most` agents of the host's state, observed once, so that the host counts them live
// (a state read from disk holds no agent as live until the frame has seen it).
std::vector<manager::AgentRecord> observed_agents(Host& host, std::size_t most, bool busy = false) {
  std::vector<manager::AgentRecord> agents;
  for (const manager::AgentRecord& agent : host.managers.state().agents)
    if (agents.size() < most) agents.push_back(agent);
  host.managers.sync_with_retained(observe(agents, now * 1000, busy), {});
  host.settle();
  return active_agents(host.managers.state(), most);
}

// 0: the M sample, 1: the L sample.
void BM_Tick16Events(benchmark::State& state) {
  const manager::ManagerSnapshot sample =
      manager_samples::sized(state.range(0) == 0 ? manager_samples::Size::M : manager_samples::Size::L);
  Host host(sample);
  const std::vector<manager::AgentRecord> agents = observed_agents(host, 8);
  if (agents.empty()) {
    state.SkipWithError("the sample has no active agent");
    return;
  }
  std::uint64_t turn = 1;
  bool started = false;
  for (auto _ : state) {
    for (int k = 0; k < 16; ++k) {
      const manager::AgentRecord& agent = agents[static_cast<std::size_t>(k) % agents.size()];
      structured::ProviderEvent event;
      event.turn = base::LocalTurnId(turn + static_cast<std::uint64_t>(k) / agents.size());
      event.session = agent.session_id;
      if (started) event.kind = structured::TurnCompleted{};
      else event.kind = structured::TurnStarted{};
      host.managers.event(agent.id, agent.generation, event);
    }
    host.managers.tick(now);
    state.PauseTiming();
    host.managers.wait_for_saves(30s);
    host.managers.tick(now);
    host.hand_over();
    started = !started;
    if (!started) turn += 2;
    state.ResumeTiming();
  }
  if (!host.managers.storage_error().empty()) state.SkipWithError(host.managers.storage_error().c_str());
  state.counters["tasks"] = static_cast<double>(sample.tasks.size());
}
BENCHMARK(BM_Tick16Events)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Frames of 32 agents: observed again each frame (idle), or also streaming text (each agent one
// text delta a frame, which reaches the host's event step as the console passes it on).
void frames_of_32(benchmark::State& state, bool streaming) {
  Host host(room_of_32());
  const std::vector<manager::AgentRecord> agents = observed_agents(host, 32, streaming);
  if (agents.size() != 32) {
    state.SkipWithError("the room's agents are not live");
    return;
  }
  std::uint64_t at_ms = now * 1000;
  const std::uint64_t first = host.managers.revision();
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    at_ms += 16;
    host.managers.sync_with_retained(observe(agents, at_ms, streaming), {});
    if (streaming) {
      for (const manager::AgentRecord& agent : agents) {
        structured::ProviderEvent event;
        event.turn = base::LocalTurnId(1);
        event.session = agent.session_id;
        event.kind = structured::MessageDelta{"item-1", "more text "};
        host.managers.event(agent.id, agent.generation, event);
      }
    }
    host.managers.tick(now);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double commits = static_cast<double>(host.managers.revision() - first);
  state.counters["commits"] = commits;
  if (streaming) state.counters["commits_per_second"] = seconds > 0 ? commits / seconds : 0;
  host.managers.wait_for_saves(30s);
}

void BM_IdleAgents32(benchmark::State& state) { frames_of_32(state, false); }
BENCHMARK(BM_IdleAgents32)->Unit(benchmark::kMicrosecond);

void BM_StreamingAgents32(benchmark::State& state) { frames_of_32(state, true); }
BENCHMARK(BM_StreamingAgents32)->Unit(benchmark::kMicrosecond);

// A person's message to each of 32 agents in turn, ticked frame by frame until the delivery is
// ready to send.
void BM_QueueToSend(benchmark::State& state) {
  Host host(room_of_32());
  const std::vector<manager::AgentRecord> agents = observed_agents(host, 32);
  if (agents.empty()) {
    state.SkipWithError("the room's agents are not live");
    return;
  }
  std::vector<double> latencies;
  std::size_t next = 0;
  for (auto _ : state) {
    const manager::AgentRecord& agent = agents[next++ % agents.size()];
    const auto began = std::chrono::steady_clock::now();
    auto key = host.managers.queue_user_bound(agent.id, "Please look at the parser");
    if (!key) {
      state.SkipWithError(key.error().c_str());
      return;
    }
    while (host.managers.ready_deliveries().empty()) {
      host.managers.tick(now);
      if (!host.managers.storage_error().empty()) {
        state.SkipWithError(host.managers.storage_error().c_str());
        return;
      }
      std::this_thread::sleep_for(100us);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    latencies.push_back(std::chrono::duration<double, std::micro>(took).count());
    host.managers.ready_deliveries().clear();
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
}
BENCHMARK(BM_QueueToSend)->UseManualTime()->Iterations(32)->Unit(benchmark::kMillisecond);

}  // namespace
