// The agent tool surface: building and writing the catalogue, one bridge round trip with an owner
// that answers as soon as it is woken, one call through the real "--deskloom-tool" process, and
// 64 idle bridges (thread wake-ups over 10 s and resident memory).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/build_paths.hpp"
#include "bench_support.hpp"
#include "base/fs/fd.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "coordination/tools.hpp"
#include "local_tools/local_tools.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void BM_ToolsBuildAndWrite(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto list = coordination::tools();
    std::string out;
    // A tool that cannot be written adds an empty string, so it shows up as a smaller "bytes"
    // counter instead of an error.
    for (const auto& tool : list) out += base::json::to_compact(tool).value_or("");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToolsBuildAndWrite)->Unit(benchmark::kMicrosecond);

// A bridge whose owner thread answers each call the moment the bridge wakes it.
struct AnsweringBridge {
  AnsweringBridge() {
    // The callback captures `this`, so the object has to stay where it was built; its mutex member
    // already rules out copying and moving. `start` also fills `env`, which `get` reads later.
    auto started = local_tools::Bridge::start(env, [this] {
      {
        std::lock_guard lock(mutex);
        // The flag keeps a wake that comes before the owner thread waits, or while it is
        // answering; a bare notify would be lost then.
        pending = true;
      }
      woken.notify_one();
    });
    if (!started) std::abort();
    bridge.emplace(std::move(*started));
    // Started after `bridge` is filled, because the loop dereferences it without a check.
    owner = std::thread([this] {
      std::unique_lock lock(mutex);
      for (;;) {
        woken.wait(lock, [this] { return pending || done; });
        // `done` is tested before `pending`, so shutdown ends the thread even when a wake is still
        // marked.
        if (done) return;
        // Cleared before the queue is drained: a call arriving during the drain sets it again and
        // earns another pass. Clearing it afterwards could wipe out that wake and leave its caller
        // waiting.
        pending = false;
        // The wake callback takes this same mutex, so holding it while answering would stall the
        // bridge. One wake may cover several calls, hence the loop until the queue is empty.
        lock.unlock();
        while (auto call = bridge->calls().try_recv()) {
          local_tools::OwnerReply reply;
          reply.class_ = "applied";
          reply.result = base::json::Value(base::json::Object{{"ok", true}});
          (void)call->reply.send(std::move(reply));
        }
        lock.lock();
      }
    });
  }
  ~AnsweringBridge() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    woken.notify_one();
    // A joinable std::thread must be joined before it is destroyed, or the program terminates;
    // `done` is set first so the join can finish.
    owner.join();
  }
  // Precondition: `name` is a variable present in `env`, since the lookup result is dereferenced
  // unchecked.
  std::string get(std::string_view name) const { return *base::process::find_env(env, name); }

  base::process::EnvPairs env;
  std::optional<local_tools::Bridge> bridge;
  std::mutex mutex;
  std::condition_variable woken;
  bool pending = false;
  bool done = false;
  std::thread owner;
};

using bench_support::report_percentiles;
using bench_support::resident_kib;

void BM_BridgeRoundTrip(benchmark::State& state) {
  AnsweringBridge owned;
  const std::string endpoint = owned.get("MORVANE_DESKLOOM_ENDPOINT");
  const std::string token = owned.get("MORVANE_DESKLOOM_TOKEN");
  const base::json::Value arguments(base::json::Object{{"operation", "list"}});
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto line = local_tools::call_owner_at(endpoint, token, "deskloom_plan", arguments, "bench-1");
    // Samples are in microseconds and include the hand-over to the owner thread and back.
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!line) state.SkipWithError(line.error().c_str());
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_BridgeRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_ShellToolCall(benchmark::State& state) {
  const std::string executable = std::string(build_paths::binary_dir()) + "/deskloom";
  if (!std::filesystem::exists(executable)) {
    state.SkipWithError("the deskloom executable is not built in this folder");
    return;
  }
  AnsweringBridge owned;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    base::process::SpawnOptions options;
    options.program = executable;
    options.args = {"--deskloom-tool", "deskloom_plan", "{\"operation\":\"list\"}", "bench-2"};
    // The child finds the bridge through these variables, the same pairs `get` reads in the
    // round-trip benchmark.
    options.env.set = owned.env;
    auto child = base::process::spawn(options);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    // Output is read to its end before waiting: a child blocked on a full pipe would not exit, and
    // the wait would hang. The limit is 1 << 20 = 1,048,576 bytes.
    auto out = base::fs::read_to_end(child->stdout_pipe().get(), 1 << 20);
    auto status = child->wait();
    // Scaled to microseconds like the round-trip samples, so 12.5 ms is stored as 12,500.
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() * 1000.0);
    if (!status || !status->success() || !out || out->find("\"success\":true") == std::string::npos)
      state.SkipWithError("the call did not succeed");
  }
  report_percentiles(state, samples);
}
// Real time is reported because the child's work and the wait for it are not processor time of
// this thread.
BENCHMARK(BM_ShellToolCall)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();

// Context switches of every thread named "tool bridge".
long bridge_switches() {
  // Sums counts that run from each thread's start, so a caller needs the difference of two
  // readings.
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "tool bridge") continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    // Both prefixes are needed, as "nonvoluntary" does not start with "voluntary". With 150
    // voluntary and 3 forced switches a thread adds 153; `stol` skips the blank after the colon.
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

void BM_IdleBridges(benchmark::State& state) {
  for (auto _ : state) {
    const long before_kib = resident_kib();
    std::vector<local_tools::Bridge> bridges;
    for (int i = 0; i < 64; ++i) {
      base::process::EnvPairs env;
      auto bridge = local_tools::Bridge::start(env, {});
      if (!bridge) std::abort();
      // Kept in the vector so that all 64 stay alive through both readings.
      bridges.push_back(std::move(*bridge));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let every thread reach its wait
    const long switches_before = bridge_switches();
    std::this_thread::sleep_for(std::chrono::seconds(10));  // the quantity measured is idleness
    state.counters["wakeups_10s"] = static_cast<double>(bridge_switches() - switches_before);
    state.counters["resident_kib"] = static_cast<double>(resident_kib() - before_kib);
  }
}
// One iteration sleeps 10.2 s in total, and the counters are assigned, not accumulated, so they
// describe a single pass.
BENCHMARK(BM_IdleBridges)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
