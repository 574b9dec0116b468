// The cost of an ACP or Claude Code conversation's poll on the user-interface thread: a scripted
// turn streams 100,000 one-character message deltas, and every poll takes what the transport has
// queued. Reported: events per second, and the poll time per item (a frame handles at most 128).

#include <benchmark/benchmark.h>
#include "base/build_paths.hpp"

#include <time.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <variant>

#include "acp/conversation.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Time spent waiting or by other threads is not in this figure, so it stays below wall time when
// the machine is busy. Only differences between two readings on the same thread mean anything.
double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Goes into the prompt as the number of deltas to stream and into the item rate after the loop, so
// both follow from this one value.
constexpr int deltas = 100'000;

// Starts the scripted server and drives the conversation until it has a session, for at most 30
// seconds; a failed start or a missing session throws.
acp::Conversation ready_conversation(const std::string& mode, std::uint8_t provider) {
  providers::Command command{"/usr/bin/python3",
                             {std::string(build_paths::source_dir()) + "/runtime/tests/fixture_acp_server.py", "--mode", mode}};
  auto conversation =
      acp::Conversation::start_with_env(command, std::filesystem::temp_directory_path().string(), provider, {});
  if (!conversation) throw std::runtime_error(conversation.error());
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!conversation->state().session_id && Clock::now() < deadline) {
    conversation->poll();
    // Start-up events are thrown away here so that they are not counted as items of the measured
    // turn.
    conversation->drain_events();
    // Tried again until the deadline; the check after the loop reports a session that never opened.
    if (conversation->state().initialized && !conversation->state().busy) base::ignore(conversation->new_session());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!conversation->state().session_id) throw std::runtime_error("fixture did not open a session");
  // The result wrapper is a named local, so without the move this line would ask for a copy of the
  // conversation.
  return std::move(*conversation);
}

void run(benchmark::State& state, const std::string& mode, std::uint8_t provider) {
  double busy_ns = 0;
  double cpu_ns = 0;
  double items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    acp::Conversation conversation = ready_conversation(mode, provider);
    state.ResumeTiming();
    if (!conversation.send_prompt("stream-deltas " + std::to_string(deltas))) throw std::runtime_error("prompt refused");
    bool completed = false;
    while (!completed) {
      // Both clocks cover just the poll and the drain; the search for the end of the turn comes
      // after they are read.
      auto start = Clock::now();
      double cpu_start = thread_cpu_ns();
      conversation.poll();
      auto events = conversation.drain_events();
      double cpu_spent = thread_cpu_ns() - cpu_start;
      auto spent = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      // The loop polls without sleeping, so many polls may find nothing. Counting them would turn
      // waiting for the server into cost per item.
      if (!events.empty()) {
        busy_ns += spent;
        cpu_ns += cpu_spent;
        items += static_cast<double>(events.size());
      }
      for (const auto& event : events)
        completed = completed || std::holds_alternative<structured::TurnCompleted>(event.kind);
      // A server that died could never complete the turn, and the loop would spin forever without
      // this check.
      if (conversation.process_exited()) throw std::runtime_error(conversation.state().error);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * deltas);
  state.counters["poll_ns_per_item"] = items > 0 ? busy_ns / items : 0;
  state.counters["cpu_ns_per_item"] = items > 0 ? cpu_ns / items : 0;
  // At 500 ns per item, 128 items give 500 * 128 / 1000 = 64 microseconds.
  state.counters["frame_us_at_128_items"] = items > 0 ? busy_ns / items * 128 / 1000.0 : 0;
}

void BM_AcpPollStreamedDeltas(benchmark::State& state) { run(state, "flood", acp::provider_code::cursor); }
void BM_ClaudePollStreamedDeltas(benchmark::State& state) { run(state, "claude-flood", acp::provider_code::claude); }

BENCHMARK(BM_AcpPollStreamedDeltas)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ClaudePollStreamedDeltas)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
