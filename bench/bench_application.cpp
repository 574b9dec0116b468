// Application connections: an invoke round trip through our Node sidecar, its runner and the
// scripted application host, alone and eight at once (p50 and p99 per call); the observation read
// that copies 64 of 128 buffered 32 KiB entries; and what an idle connected sidecar costs
// (wake-ups per second of its threads and resident memory).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "application_runtime/runtime.hpp"
#include "base/build_paths.hpp"
#include "bench_support.hpp"
#include "base/fs/fd.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"

namespace {

using namespace application_runtime;
using Clock = std::chrono::steady_clock;

// The action's name and revision are the ones invoke_once sends, and the "write" capability is the
// one Rig asks for when it registers and connects.
constexpr std::string_view script = R"({"discoveryPairing": true, "credential": "c", "grant": ["write"],
  "actionRevision": 1, "actions": [{"actionName": "save", "definitionRevision": 1, "description": "Saves",
  "semantics": "durable", "requiredCapability": "write", "cancellable": false, "parametersSchema": {},
  "resultSchema": {}}], "observe": {"currentRevision": 0, "resyncRequired": false, "observations": []},
  "invoke": {"save": {"outcome": "completed", "actionResult": {"ok": true}}}})";

// A connected setup, built in a fixed order: the host must print its port before the discovery
// file can be written, and the runtime needs that file to connect. Each failed step that is
// checked throws, so a benchmark body starts only with a connection that reported success.
struct Rig {
  std::filesystem::path folder;
  base::process::Child host;
  std::shared_ptr<ApplicationRuntime> runtime;

  Rig() {
    // The process id keeps two benchmark processes running at once out of each other's folder.
    folder = std::filesystem::temp_directory_path() / ("bench-application-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "script.json") << script;
    base::process::SpawnOptions options;
    options.program = std::string(build_paths::binary_dir()) + "/application_host";
    options.args = {(folder / "script.json").string(), "/dev/null"};
    auto child = base::process::spawn(options);
    if (!child) throw std::runtime_error(child.error());
    host = std::move(*child);
    std::string line;
    char c = 0;
    // Reads one byte at a time up to the first newline, so nothing after that line is taken from
    // the pipe. A read of zero bytes means the host closed its output before it reported a port.
    while (line.find('\n') == std::string::npos) {
      auto got = base::fs::read_some(host.stdout_pipe().get(), std::span(&c, 1));
      if (!got || *got == 0) throw std::runtime_error("application host did not start");
      line += c;
    }
    // Cuts the port out of the host's line by dropping five leading characters and the final
    // newline. A line of 10 characters gives substr(5, 4), which keeps the characters at 5 to 8. A
    // host that changes its prefix length breaks the endpoint.
    std::ofstream(folder / "host.json") << R"({"version":1,"appId":"morvane","discoveryPairing":true,)"
                                        << R"("endpoint":"ws://127.0.0.1:)" << line.substr(5, line.size() - 6)
                                        << R"(/host","capabilities":["write"]})";
    runtime = *ApplicationRuntime::create(1, std::chrono::seconds(10));
    const std::string bundle = std::string(build_paths::binary_dir()) + "/verlith-sidecar";
    SidecarLaunch launch{std::filesystem::exists("/usr/bin/node") ? "/usr/bin/node" : "node",
                         bundle + "/application-connection-sidecar.mjs",
                         "file://" + bundle + "/runtime/node_modules/@morvane/agent-runner/node/persistent.mjs",
                         bundle,
                         {}};
    ConnectionRegistration registration{"app", "App", "bench", {}, {}, true, 1};
    if (!runtime->register_connection(registration, launch, {{"write"}, "Deskloom", "1"}))
      throw std::runtime_error("register failed");
    ApplicationConnectRequest request;
    request.discovery_path = (folder / "host.json").string();
    auto connected = runtime->connect("app", "bench-connect", std::move(request));
    if (!connected || !connected->ok) throw std::runtime_error("connect failed");
  }
  // The runtime is released by hand because members are destroyed only after this body, when the
  // folder would already be gone. Removal errors are dropped, as a destructor must not throw.
  ~Rig() {
    runtime.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// Callers differ in the id alone; the benchmarks pass 10 to 17 for up to eight agents.
TrustedApplicationCaller agent(std::uint64_t id) { return *TrustedApplicationCaller::create("Bench", 1, id, std::nullopt); }

// Gives the microseconds of one dispatch. The arguments are parsed before the clock starts, while
// building the caller and the call's id falls inside the timed span. A refused call throws, so its
// time never enters the samples.
double invoke_once(ApplicationRuntime& runtime, std::uint64_t agent_id, std::uint64_t n) {
  auto arguments = *base::json::parse(R"({"connection_id":"app","action_name":"save","definition_revision":1,"arguments":{}})");
  const auto start = Clock::now();
  auto out = runtime.dispatch_json(agent(agent_id), "application_invoke", "b" + std::to_string(n), arguments);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!out) throw std::runtime_error(out.error().message);
  return us;
}

void report(benchmark::State& state, std::vector<double> samples) { bench_support::report_percentiles(state, std::move(samples)); }

// Each agent makes one untimed call first, so that opening its session does not show up as a slow
// sample in the p99.
void BM_InvokeRoundTrip(benchmark::State& state) {
  Rig rig;
  const int parallel = static_cast<int>(state.range(0));
  for (int a = 0; a < parallel; ++a) invoke_once(*rig.runtime, 10 + a, 0);  // opens each agent's session
  std::vector<double> samples;
  std::uint64_t n = 1;
  for (auto _ : state) {
    std::vector<std::future<double>> calls;
    // The id is taken while the lambda is built, on the benchmark's own thread, so the running
    // calls never touch the counter n together. The rig can be captured by reference because every
    // call is collected before the iteration ends.
    for (int a = 0; a < parallel; ++a)
      calls.push_back(std::async(std::launch::async, [&, a, id = n++] { return invoke_once(*rig.runtime, 10 + a, id); }));
    // Waits for the whole batch and rethrows a failure from a worker thread. Eight agents over 400
    // iterations give 3,200 samples, one agent gives 400.
    for (auto& call : calls) samples.push_back(call.get());
  }
  report(state, std::move(samples));
}
BENCHMARK(BM_InvokeRoundTrip)->Arg(1)->Arg(8)->Iterations(400)->UseRealTime();

// Runs in this process without a sidecar or host, so the figure is the read alone.
void BM_ObservationRead(benchmark::State& state) {
  using namespace application_connections;
  ApplicationConnections connections;
  ConnectionRegistration registration{"app", "App", "bench", {}, {}, true, 1};
  (void)connections.register_connection(registration);
  (void)connections.mark_connected(1, "app");
  auto lease = *connections.open_session(1, "app", 5, {});
  // Each entry just under the 32 KiB bound once its keys are counted.
  const std::string payload(32600, 'p');
  (void)connections.record_observation("app", lease.session_id, 1,
                                       {"snapshot", 1, std::nullopt, std::nullopt, base::json::Value(payload), std::nullopt});
  // Each delta names the revision before it as its base, which makes an unbroken chain from the
  // snapshot at 1 up to 128.
  for (std::uint64_t r = 2; r <= 128; ++r)
    (void)connections.record_observation("app", lease.session_id, 1,
                                         {"delta", r, r - 1, std::nullopt, base::json::Value(payload), std::nullopt});
  // The results of the recordings are dropped above, so this check is what notices a buffer that
  // did not reach revision 128.
  if (connections.observations(1, 5, lease, 0, 1)->current_revision != 128) throw std::runtime_error("buffer not full");
  for (auto _ : state) {
    // The payloads of 64 entries come to 64 * 32,600 = 2,086,400 bytes per read.
    auto read = connections.observations(1, 5, lease, 64, 64);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ObservationRead);

using bench_support::status_field;

// Adds up both kinds of context switch over the threads the process has at this moment. The
// counters run from each thread's start, so a rate needs the difference of two calls.
std::uint64_t switches(pid_t pid) {
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    total += status_field(task.path() / "status", "voluntary_ctxt_switches") +
             status_field(task.path() / "status", "nonvoluntary_ctxt_switches");
  return total;
}

void BM_IdleSidecar(benchmark::State& state) {
  Rig rig;
  const pid_t pid = *rig.runtime->sidecar_pid("app");
  // Gives the work of starting and connecting time to settle before the idle figures are taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double wakeups = 0;
  for (auto _ : state) {
    const auto before = switches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // 50 switches during the five seconds are reported as 10 per second. The divisor must follow
    // the sleep above.
    wakeups = static_cast<double>(switches(pid) - before) / 5.0;
  }
  state.counters["wakeups_per_s"] = wakeups;
  // The kernel gives VmRSS in KiB, so 51,200 becomes 50 MiB.
  state.counters["rss_MiB"] = static_cast<double>(status_field("/proc/" + std::to_string(pid) + "/status", "VmRSS")) / 1024.0;
}
BENCHMARK(BM_IdleSidecar)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
