// The offline demonstration on the user-interface thread: its tick on a frame that advances
// nothing, and whole headless frames of the window while twelve agents stream promo replies.
// Budgets: the tick under 1 us with no allocation; frames at the recording pace (one every 16 ms)
// with a p99 under 16 ms; frame gaps of 151 ms or more are counted (the recording reports them).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "deskloom.hpp"
#include "gui/headless.hpp"
#include "bench_agent_main.hpp"
#include "native_demo/native_demo.hpp"
#include "offline_sources/offline_sources.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Every allocation of the process is counted, so that a tick's can be told.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private profile for the application object, removed at exit.
struct Profile {
  fs::path root;
  Profile() {
    char pattern[] = "/tmp/loomhall-bench-demo-XXXXXX";
    root = mkdtemp(pattern);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    unsetenv(native_demo::recording_variable);
  }
  ~Profile() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// The demonstration seeded in a headless application whose script clock stands still.
struct Demo {
  Profile profile;
  base::TestClock clock;
  gui::HeadlessHost host{1600, 1000};
  std::unique_ptr<deskloom::Deskloom> app;
  Demo() {
    deskloom::StartOptions options{{"deskloom", "--demo-smoke"}, profile.root / "workspaces.json",
                                   deskloom::offline_update_source(), deskloom::offline_provider_sources()};
    options.demo_clock = &clock;
    app = std::make_unique<deskloom::Deskloom>(host.context(), std::move(options));
  }
  void frame() { host.frame([&] { app->update(host.context()); }); }
};

void tick_advancing_nothing(benchmark::State& state) {
  Demo demo;
  demo.frame();
  const std::uint64_t before = allocations.load();
  deskloom::ApplicationDemoHost as_demo(*demo.app);
  for (auto _ : state) native_demo::tick(demo.app->demo(), as_demo);
  const std::uint64_t made = allocations.load() - before;
  state.counters["allocations_per_tick"] =
      benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
  if (demo.app->demo().timers().stage != 0) state.SkipWithError("the script advanced");
}
BENCHMARK(tick_advancing_nothing);

// Twelve agents of the cast, each prompted again as soon as it has finished, for 30 s of frames
// at the recording pace.
void frames_while_twelve_agents_stream(benchmark::State& state) {
  using structured::ProviderKind;
  using native_demo::Specialty;
  Demo demo;
  deskloom::Deskloom& app = *demo.app;
  deskloom::ApplicationDemoHost as_demo(app);
  const struct {
    const char* name;
    ProviderKind provider;
    Specialty role;
  } cast[] = {{"Atlas", ProviderKind::Codex, Specialty::Planner},     {"Forge", ProviderKind::Cursor, Specialty::Builder},
              {"Prism", ProviderKind::Kiro, Specialty::Reviewer},     {"Scout", ProviderKind::OpenCode, Specialty::Explorer},
              {"Lens", ProviderKind::Kiro, Specialty::Explorer},      {"Lyra", ProviderKind::Codex, Specialty::Orchestrator},
              {"Nova", ProviderKind::Cursor, Specialty::Builder},     {"Sage", ProviderKind::OpenCode, Specialty::Orchestrator},
              {"Iris", ProviderKind::Kiro, Specialty::Orchestrator},  {"Vega", ProviderKind::OpenCode, Specialty::Explorer},
              {"Orbit", ProviderKind::Codex, Specialty::Reviewer}};
  for (const auto& member : cast) native_demo::spawn(as_demo, member.name, member.provider, 0, std::array{member.role});
  std::vector<double> frame_ms;
  std::uint64_t gaps = 0;
  double longest_gap_ms = 0;
  std::uint64_t replies = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    std::vector<bool> asked(app.fleet.chat_agents.size(), false);
    while (std::chrono::steady_clock::now() - start < 30s) {
      for (std::size_t i = 0; i < app.fleet.chat_agents.size(); ++i) {
        const std::string& name = app.fleet.chat_agents[i].name;
        if (!asked[i] || native_demo::finished(app.fleet.chat_agents, name)) {
          replies += asked[i] ? 1 : 0;
          native_demo::prompt(as_demo, name, "Take the next step on the launch page.");
          asked[i] = true;
        }
      }
      const auto begun = std::chrono::steady_clock::now();
      const double gap = std::chrono::duration<double, std::milli>(begun - last).count();
      if (gap >= 151) {
        ++gaps;
        longest_gap_ms = std::max(longest_gap_ms, gap);
      }
      last = begun;
      demo.frame();
      const auto ended = std::chrono::steady_clock::now();
      frame_ms.push_back(std::chrono::duration<double, std::milli>(ended - begun).count());
      std::this_thread::sleep_until(begun + 16ms);
    }
  }
  bench_support::report_percentiles(state, frame_ms, "ms");
  state.counters["frames"] = static_cast<double>(frame_ms.size());
  state.counters["gaps_151ms"] = static_cast<double>(gaps);
  state.counters["longest_gap_ms"] = longest_gap_ms;
  state.counters["replies"] = static_cast<double>(replies);
}
BENCHMARK(frames_while_twelve_agents_stream)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_serving_agent_tools(argc, argv); }
