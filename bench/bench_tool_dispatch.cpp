// The tool dispatcher's share of a frame on the user-interface thread:
// `coordinate` over 64 idle structured agents and 64 idle terminal agents, all with bridges:
// time and allocations per call (the goal is under 50 µs and none).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>
#include <vector>

#include "base/build_paths.hpp"
#include "deskloom.hpp"
#include "gui/headless.hpp"
#include "local_tools/local_tools.hpp"
#include "offline_sources.hpp"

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

namespace fs = std::filesystem;

struct Profile {
  fs::path root;
  Profile() {
    char pattern[] = "/tmp/loomhall-bench-XXXXXX";
    root = mkdtemp(pattern);
    fs::create_directories(root / "project");
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  }
  ~Profile() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// An application with 64 structured agents (silent ACP fixtures) and 64 terminals, every one with
// a tool bridge; the structured agents' endpoints are kept for the callers.
struct Fixture {
  Profile profile;
  gui::HeadlessHost host{1200, 800};
  std::unique_ptr<deskloom::Deskloom> app;

  bool build(benchmark::State& state) {
    storage::Settings settings = storage::Settings::default_settings();
    settings.workspaces[0].directory = (profile.root / "project").string();
    settings.workspaces[0].seats = {64, 64, 64};
    settings.release_notes_seen = std::string(deskloom::program_version);
    if (auto saved = settings.save_to(profile.root / "workspaces.json"); !saved) {
      state.SkipWithError(saved.error().c_str());
      return false;
    }
    app = std::make_unique<deskloom::Deskloom>(
        host.context(), deskloom::StartOptions{{"deskloom"}, profile.root / "workspaces.json",
                                               deskloom::offline_update_source(), deskloom::offline_provider_sources()});
    const providers::Command silent{
        "/usr/bin/python3",
        {std::string(build_paths::source_dir()) + "/runtime/tests/fixture_acp_server.py", "--mode", "silent"}};
    for (int i = 0; i < 64; ++i) {
      auto agent = conversation_view::ChatAgent::start_acp_with_env(
          "Agent " + std::to_string(i), 0, app->settings().workspaces[0].group_ids[0], structured::ProviderKind::Kiro,
          silent, (profile.root / "project").string(), {});
      base::process::EnvPairs env;
      auto bridge = local_tools::Bridge::start(env, {});
      if (!bridge) {
        state.SkipWithError(bridge.error().c_str());
        return false;
      }
      agent.bridge = std::move(*bridge);
      agent.id = base::AgentId(1000 + i);
      app->chat_agents.push_back(std::move(agent));
    }
    // The terminals are placed directly: past 32 running processes the launch path refuses.
    for (int i = 0; i < 64; ++i) {
      auto terminal = terminal::Terminal::start("/bin/sh", {"-c", "exit 0"}, (profile.root / "project").string());
      if (!terminal) {
        state.SkipWithError(terminal.error().c_str());
        return false;
      }
      base::process::EnvPairs env;
      auto bridge = local_tools::Bridge::start(env, {});
      if (!bridge) {
        state.SkipWithError(bridge.error().c_str());
        return false;
      }
      deskloom::Agent agent{.terminal = std::move(*terminal)};
      agent.name = "Terminal " + std::to_string(i);
      agent.room = static_cast<std::size_t>(i % 3);
      agent.bridge = std::move(*bridge);
      app->agents.push_back(std::move(agent));
    }
    for (int i = 0; i < 20; ++i) host.raw_frame([&] { app->update(host.context()); });
    return true;
  }

  template <class Done>
  void settle(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      host.raw_frame([&] { app->update(host.context()); });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

void coordinate_idle(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.build(state)) return;
  std::uint64_t made = 0;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    fixture.app->coordinate();
    made += allocations.load(std::memory_order_relaxed) - before;
    ++calls;
  }
  state.counters["allocations_per_call"] = static_cast<double>(made) / static_cast<double>(calls);
  state.counters["structured"] = static_cast<double>(fixture.app->chat_agents.size());
  state.counters["terminals"] = static_cast<double>(fixture.app->agents.size());
}
BENCHMARK(coordinate_idle)->Name("BM_CoordinateIdle64x64")->Unit(benchmark::kMicrosecond);

}  // namespace
