// The cost of a Codex conversation's poll on the user-interface thread: a scripted turn streams
// 100,000 one-character message deltas, and every poll takes what the transport has queued.
// Reported: inbound items per second, and the poll time per item (a frame handles at most 128).

#include <benchmark/benchmark.h>
#include "base/build_paths.hpp"

#include <time.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <variant>

#include "codex/conversation.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread: what the user-interface thread itself spends, whatever else
// runs on a busy machine.
double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

constexpr int deltas = 100'000;

codex::Conversation ready_conversation() {
  providers::Command command{"/usr/bin/python3", {std::string(build_paths::source_dir()) + "/runtime/tests/fixture_app_server.py"}};
  auto conversation = codex::Conversation::start(command, std::filesystem::temp_directory_path().string());
  if (!conversation) throw std::runtime_error(conversation.error());
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!(conversation->chat().ready && conversation->chat().thread_id) && Clock::now() < deadline) {
    conversation->poll();
    conversation->drain_events();
    if (conversation->chat().ready && !conversation->chat().thread_id && !conversation->chat().busy)
      // Tried again until the deadline; the check after the loop reports a thread that never started.
      base::ignore(conversation->create_thread("", false));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!conversation->chat().thread_id) throw std::runtime_error("fixture did not start a thread");
  return std::move(*conversation);
}

void BM_CodexPollStreamedDeltas(benchmark::State& state) {
  double busy_ns = 0;
  double cpu_ns = 0;
  double items = 0;
  double longest_poll_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    codex::Conversation conversation = ready_conversation();
    state.ResumeTiming();
    if (!conversation.send_turn("stream-deltas " + std::to_string(deltas))) throw std::runtime_error("turn refused");
    bool completed = false;
    while (!completed) {
      auto start = Clock::now();
      double cpu_start = thread_cpu_ns();
      conversation.poll();
      auto events = conversation.drain_events();
      double cpu_spent = thread_cpu_ns() - cpu_start;
      auto spent = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      if (!events.empty()) {
        busy_ns += spent;
        cpu_ns += cpu_spent;
        items += static_cast<double>(events.size());
        longest_poll_us = std::max(longest_poll_us, spent / 1000.0);
      }
      for (const auto& event : events)
        completed = completed || std::holds_alternative<structured::TurnCompleted>(event.kind);
      if (conversation.exited()) throw std::runtime_error(conversation.chat().last_error);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * deltas);
  state.counters["poll_ns_per_item"] = items > 0 ? busy_ns / items : 0;
  state.counters["cpu_ns_per_item"] = items > 0 ? cpu_ns / items : 0;
  state.counters["frame_cpu_us_at_128_items"] = items > 0 ? cpu_ns / items * 128 / 1000.0 : 0;
  state.counters["frame_us_at_128_items"] = items > 0 ? busy_ns / items * 128 / 1000.0 : 0;
  state.counters["longest_poll_us"] = longest_poll_us;
}

BENCHMARK(BM_CodexPollStreamedDeltas)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
