// The per-frame work of structured agents on the user-interface thread, against the scripted ACP
// provider run as real processes:
// - 64 idle agents with open sessions: poll, console feeding and the kept-conversation sync of one
//   frame; reported with the allocations and settings changes a frame makes (both should be 0);
// - a frame while one agent streams: the time of each frame that takes the provider's deltas into
//   the console, mean and worst, for a reply of 2048 deltas;
// - events per second reaching the console from a provider that streams as fast as it can, with
//   frames paced at 60 per second as the window's loop runs them while a reply streams.

#include <benchmark/benchmark.h>
#include "base/build_paths.hpp"
#include "bench_agent_main.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "conversation_view/chat_agent.hpp"
#include "storage/settings.hpp"
#include "agent_fleet/kept_conversation.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using conversation_view::ChatAgent;

providers::Command fixture(const std::string& mode) {
  return {"/usr/bin/python3", {std::string(build_paths::source_dir()) + "/runtime/tests/fixture_acp_server.py", "--mode", mode}};
}

storage::Settings one_workspace() {
  storage::Settings settings = storage::Settings::default_settings();
  settings.workspaces.resize(1);
  return settings;
}

// One frame's structured work for one agent: the poll, the managers' feeding and the sync.
std::size_t frame(ChatAgent& agent, storage::Settings& settings, bool& changed, bool records_session = true) {
  agent.poll();
  std::vector<structured::ProviderEvent> events;
  if (agent.acp()) events = agent.acp()->drain_events();
  agent.console.bind_generation(agent.generation);
  agent.console.set_name(agent.name);
  agent.console.set_provider(conversation_view::provider_label(agent.provider));
  for (const auto& event : events) agent.console.event(event);
  changed = deskloom::sync_kept_conversation(agent, settings, records_session).changed || changed;
  return events.size();
}

ChatAgent ready_agent(const std::string& mode, std::uint64_t id, const storage::Settings& settings) {
  ChatAgent agent = ChatAgent::start_acp_with_env("Agent " + std::to_string(id), 0, settings.workspaces[0].group_ids[0],
                                                  structured::ProviderKind::OpenCode, fixture(mode),
                                                  std::filesystem::temp_directory_path().string(), {});
  agent.id = base::AgentId(id);
  // The fixture names every session alike; distinct accounts keep the agents' records apart.
  agent.account = id;
  return agent;
}

void wait_for_sessions(std::vector<ChatAgent>& agents, storage::Settings& settings) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    bool all = true;
    bool changed = false;
    for (ChatAgent& agent : agents) {
      frame(agent, settings, changed);
      all = all && agent.session_id() && !agent.acp()->state().busy && agent.acp()->pending().empty();
    }
    if (all) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string why;
  for (const ChatAgent& agent : agents) {
    if (!agent.error.empty()) {
      why = ": " + agent.error;
      break;
    }
  }
  throw std::runtime_error("the fixtures did not open their sessions" + why);
}

void BM_IdleStructuredAgentsFrame(benchmark::State& state) {
  storage::Settings settings = one_workspace();
  std::vector<ChatAgent> agents;
  for (std::uint64_t i = 1; i <= 64; ++i) agents.push_back(ready_agent("kiro", i, settings));
  wait_for_sessions(agents, settings);
  // Settle what the first frames keep.
  for (int i = 0; i < 10; ++i) {
    bool changed = false;
    for (ChatAgent& agent : agents) frame(agent, settings, changed);
  }
  std::uint64_t allocated = 0;
  std::uint64_t changes = 0;
  for (auto _ : state) {
    bool changed = false;
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    // As the frame's save step does: each agent's session record has one owner among all agents.
    for (std::size_t i = 0; i < agents.size(); ++i) {
      frame(agents[i], settings, changed, deskloom::owns_session_record(agents, i));
    }
    allocated += allocations.load(std::memory_order_relaxed) - before;
    changes += changed ? 1 : 0;
  }
  state.counters["allocations_per_frame"] = static_cast<double>(allocated) / static_cast<double>(state.iterations());
  state.counters["frames_that_changed_settings"] = static_cast<double>(changes);
}
BENCHMARK(BM_IdleStructuredAgentsFrame)->Unit(benchmark::kMicrosecond);

void BM_FrameWhileOneAgentStreams(benchmark::State& state) {
  storage::Settings settings = one_workspace();
  double worst_us = 0;
  double total_us = 0;
  double frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ChatAgent> agents;
    agents.push_back(ready_agent("flood", 1, settings));
    wait_for_sessions(agents, settings);
    ChatAgent& agent = agents.front();
    if (!agent.acp()->send_prompt("stream-deltas 2048")) throw std::runtime_error("prompt refused");
    state.ResumeTiming();
    bool completed = false;
    while (!completed) {
      const auto start = Clock::now();
      bool changed = false;
      agent.poll();
      auto events = agent.acp()->drain_events();
      for (const auto& event : events) {
        agent.console.event(event);
        completed = completed || std::holds_alternative<structured::TurnCompleted>(event.kind);
      }
      (void)deskloom::sync_kept_conversation(agent, settings);
      (void)changed;
      const double spent = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (!events.empty()) {
        worst_us = std::max(worst_us, spent);
        total_us += spent;
        frames += 1;
      }
      if (agent.stopped) throw std::runtime_error("the fixture stopped");
    }
  }
  state.counters["frame_us_mean"] = frames > 0 ? total_us / frames : 0;
  state.counters["frame_us_worst"] = worst_us;
  state.counters["frames_with_events"] = frames / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FrameWhileOneAgentStreams)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EventsReachingTheConsoleAt60Frames(benchmark::State& state) {
  storage::Settings settings = one_workspace();
  constexpr int deltas = 20'000;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ChatAgent> agents;
    agents.push_back(ready_agent("flood", 1, settings));
    wait_for_sessions(agents, settings);
    ChatAgent& agent = agents.front();
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!agent.acp()->send_prompt("stream-deltas " + std::to_string(deltas))) throw std::runtime_error("prompt refused");
    bool completed = false;
    auto next_frame = start;
    while (!completed) {
      std::this_thread::sleep_until(next_frame);
      next_frame += std::chrono::microseconds(16'667);
      agent.poll();
      for (const auto& event : agent.acp()->drain_events()) {
        agent.console.event(event);
        completed = completed || std::holds_alternative<structured::TurnCompleted>(event.kind);
      }
      if (agent.stopped) throw std::runtime_error("the fixture stopped");
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["events_per_second"] = static_cast<double>(deltas) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_EventsReachingTheConsoleAt60Frames)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

// The agents' tool bridges are served by this program.
int main(int argc, char** argv) { return bench_support::run_serving_agent_tools(argc, argv); }
