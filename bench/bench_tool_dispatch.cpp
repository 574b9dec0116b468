// The tool dispatcher's share of a frame on the user-interface thread:
// - `coordinate` over 64 idle structured agents and 64 idle terminal agents, all with bridges:
//   time and allocations per call (the goal is under 50 µs and none);
// - one frame's `coordinate` serving a `deskloom_workspace` call from each of the 64 structured
//   agents, sent by real loopback clients (inside the frame's 4 ms budget);
// - the manager tool handler's own part of a `deskloom_task` call at the M profile, beyond the
//   host's edit (under 1 ms);
// - the copy an inspection takes on the frame, at the M and L profiles;
// - a soak of 64 managers whose statuses churn while they call: how long answers are held until
//   the state they depend on is saved (p50/p99; the goal is p99 under 1 s).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>
#include <vector>

#include <algorithm>
#include <string>

#include "base/build_paths.hpp"
#include "base/process/env_pairs.hpp"
#include "deskloom.hpp"
#include "gui/headless.hpp"
#include "local_tools/local_tools.hpp"
#include "manager_samples.hpp"
#include "manager_tools/tool_call.hpp"
#include "bench_agent_main.hpp"
#include "bench_support.hpp"
#include "offline_sources/offline_sources.hpp"

namespace {

// Allocations made by the calling thread: the frame's own, not those of the bridge threads, the
// clients or the store writer running beside it.
thread_local std::uint64_t allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

using bench_support::Profile;

// An application with 64 structured agents (silent ACP fixtures) and 64 terminals, every one with
// a tool bridge; the structured agents' endpoints are kept for the callers.
struct Fixture {
  Profile profile;
  gui::HeadlessHost host{1200, 800};
  std::unique_ptr<deskloom::Deskloom> app;
  // Where each structured agent's bridge listens, with its token.
  std::vector<local_tools::Credential> credentials;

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
      credentials.push_back({std::string(*base::process::find_env(env, "MORVANE_DESKLOOM_ENDPOINT")),
                             std::string(*base::process::find_env(env, "MORVANE_DESKLOOM_TOKEN"))});
      agent.bridge = std::move(*bridge);
      agent.id = base::AgentId(1000 + i);
      app->fleet.chat_agents.push_back(std::move(agent));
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
      app->fleet.agents.push_back(std::move(agent));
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
    const std::uint64_t before = allocations;
    fixture.app->tool_dispatch.coordinate();
    made += allocations - before;
    ++calls;
  }
  state.counters["allocations_per_call"] = static_cast<double>(made) / static_cast<double>(calls);
  state.counters["structured"] = static_cast<double>(fixture.app->fleet.chat_agents.size());
  state.counters["terminals"] = static_cast<double>(fixture.app->fleet.agents.size());
}
BENCHMARK(coordinate_idle)->Name("BM_CoordinateIdle64x64")->Unit(benchmark::kMicrosecond);


double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Each structured agent's client sends one `deskloom_workspace` call; once all 64 are queued, one
// `coordinate` is timed. "served" counts the calls that frame answered.
void frame_of_workspace_calls(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.build(state)) return;
  std::uint64_t served = 0;
  std::uint64_t frames = 0;
  std::uint64_t round = 0;
  std::uint64_t made = 0;
  double cpu = 0;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    ++round;
    for (const local_tools::Credential& c : fixture.credentials) {
      clients.emplace_back([&c, round] {
        base::ignore(local_tools::call_owner_at(c.endpoint, c.token, "deskloom_workspace", base::json::Object{},
                                                "ws-" + std::to_string(round)));  // the answer is not measured
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto all_queued = [&] {
      return std::all_of(fixture.app->fleet.chat_agents.begin(), fixture.app->fleet.chat_agents.end(),
                         [](auto& agent) { return agent.bridge && agent.bridge->calls().size() > 0; });
    };
    while (!all_queued() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double cpu_before = thread_cpu_seconds();
    const std::uint64_t allocations_before = allocations;
    const auto started = std::chrono::steady_clock::now();
    fixture.app->tool_dispatch.coordinate();
    const auto ended = std::chrono::steady_clock::now();
    made += allocations - allocations_before;
    cpu += thread_cpu_seconds() - cpu_before;
    state.SetIterationTime(std::chrono::duration<double>(ended - started).count());
    for (auto& agent : fixture.app->fleet.chat_agents) served += agent.bridge->calls().size() == 0 ? 1 : 0;
    ++frames;
    // Calls the budget left for later frames are answered before the next round.
    while (std::any_of(fixture.app->fleet.chat_agents.begin(), fixture.app->fleet.chat_agents.end(),
                       [](auto& agent) { return agent.bridge->calls().size() > 0; }))
      fixture.app->tool_dispatch.coordinate();
    for (std::thread& client : clients) client.join();
  }
  state.counters["served_in_one_frame"] = static_cast<double>(served) / static_cast<double>(frames);
  // The frame's own processor time: the wall time also holds the preemptions by the 64 clients.
  state.counters["frame_cpu_us"] = cpu / static_cast<double>(frames) * 1e6;
  state.counters["frame_allocations"] = static_cast<double>(made) / static_cast<double>(frames);
}
BENCHMARK(frame_of_workspace_calls)
    ->Name("BM_FrameServing64WorkspaceCalls")
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// The answer of one `deskloom_workspace` call alone: the snapshot of a workspace with 64 structured
// agents and 64 terminals.
void workspace_snapshot(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.build(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(fixture.app->tool_dispatch.workspace_snapshot_value(0));
}
BENCHMARK(workspace_snapshot)->Name("BM_WorkspaceSnapshot64x64")->Unit(benchmark::kMicrosecond);

// A manager host on a real store in a temporary folder holding one of the sample profiles, with a
// running workspace manager that has a receipt namespace.
struct Host {
  Profile profile;
  manager_runtime::Managers managers;
  manager_tools::Caller caller;
  base::GroupId room;

  // `running_manager`: the sample's first workspace manager is made running with a namespace (one
  // edit, which the L profile has no room for).
  bool build(benchmark::State& state, manager_samples::Size size, bool running_manager = true) {
    managers = manager_runtime::Managers::load_from(profile.root / "manager-state.json", true);
    managers.adopt(manager_samples::sized(size));
    if (!managers.storage_healthy()) {
      state.SkipWithError(managers.storage_error().c_str());
      return false;
    }
    // The sample's first workspace manager, made running on demand.
    const manager::ManagerSnapshot& sample = managers.state();
    const manager::AgentRecord* chosen = nullptr;
    std::size_t role = 0;
    for (; role < sample.managers.size() && !chosen; ++role) {
      if (!std::holds_alternative<manager::WorkspaceScope>(sample.managers[role].scope)) continue;
      for (const manager::AgentRecord& agent : sample.agents) {
        if (agent.id == sample.managers[role].agent_id && agent.is_active() && agent.session_id) chosen = &agent;
      }
    }
    if (!chosen) {
      state.SkipWithError("the sample has no workspace manager with a session");
      return false;
    }
    --role;
    caller = manager_tools::Caller{chosen->id, chosen->workspace_id, false, chosen->session_id, true};
    room = chosen->group_id;
    if (!running_manager) return true;
    auto running = managers.edit([&](manager::ManagerEngine& engine) -> base::Status {
      manager::ManagerSnapshot& s = engine.host_snapshot();
      if (auto made = s.ensure_receipt_namespace(caller.id, *caller.session); !made) return base::fail(made.error());
      manager::ManagerRecord& record = s.managers.edit(role);
      record.policy.mode = manager::ManagerMode::OnDemand;
      record.state = manager::ManagerRunState::Running;
      return base::ok();
    });
    if (!running) {
      state.SkipWithError(running.error().c_str());
      return false;
    }
    return true;
  }

  std::string create_task(std::uint64_t n) const {
    return "{\"command\":{\"op\":\"create_task\",\"title\":\"Bench task " + std::to_string(n) +
           "\",\"description\":\"d\",\"acceptance_criteria\":\"a\",\"group_id\":" + std::to_string(room.value) +
           ",\"dependencies\":[]}}";
  }
};

// The whole call against the host's own edit with the same command, alternately: the handler's
// part is the difference (session, namespace, preflight, authority, outcome replay, receipt and
// outcome records, the answer).
void task_call_at_m(benchmark::State& state) {
  Host host;
  if (!host.build(state, manager_samples::Size::M)) return;
  manager_tools::CallContext context;
  context.now = [] { return std::uint64_t{1'900'000'000}; };
  double call_seconds = 0;
  double edit_seconds = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto arguments = base::json::parse(host.create_task(++n));
    const std::string id = "bench-" + std::to_string(n);
    const auto a = std::chrono::steady_clock::now();
    auto answer = manager_tools::manager_tool_call(host.managers, host.caller, {id, "deskloom_task", *arguments}, context);
    const auto b = std::chrono::steady_clock::now();
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    auto command = base::json::from_value<manager::ManagerCommand>(arguments->at("command"));
    const auto c = std::chrono::steady_clock::now();
    auto edited = host.managers.command(manager::Actor::of(host.caller.id), std::move(*command));
    const auto d = std::chrono::steady_clock::now();
    if (!edited) {
      state.SkipWithError(edited.error().c_str());
      return;
    }
    call_seconds += std::chrono::duration<double>(b - a).count();
    edit_seconds += std::chrono::duration<double>(d - c).count();
    state.SetIterationTime(std::chrono::duration<double>(b - a).count());
  }
  state.counters["host_edit_us"] = edit_seconds / static_cast<double>(n) * 1e6;
  state.counters["handler_us"] = (call_seconds - edit_seconds) / static_cast<double>(n) * 1e6;
}
BENCHMARK(task_call_at_m)->Name("BM_TaskCallHandlerAtM")->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// What an inspection copies on the frame before its worker starts: the snapshot and the
// workspace's task views.
void inspection_clone(benchmark::State& state) {
  Host host;
  if (!host.build(state, static_cast<manager_samples::Size>(state.range(0)), false)) return;
  for (auto _ : state) {
    manager::ManagerSnapshot snapshot = host.managers.state();
    auto tasks = host.managers.tasks(host.caller.workspace);
    benchmark::DoNotOptimize(snapshot);
    benchmark::DoNotOptimize(tasks);
  }
  state.SetLabel(state.range(0) == 1 ? "M" : "L");
}
BENCHMARK(inspection_clone)->Name("BM_BeginInspectionClone")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// 64 agents, one of them the workspace manager, in frames of about 16 ms, in the frame's order:
// agents' statuses change (busy, idle), the host ticks (acknowledgements, the next save), held
// answers are released only when nothing is unsaved, and an agent calls `deskloom_task`.
void held_answers_soak(benchmark::State& state) {
  // A fresh host: 64 observed agents are as many as it keeps active.
  Host host;
  host.managers = manager_runtime::Managers::load_from(host.profile.root / "manager-state.json", true);
  const base::WorkspaceId workspace(3);
  host.room = base::GroupId(11);
  host.managers.sync_groups({{host.room, workspace, "Backend"}});
  std::vector<manager_tools::Caller> callers;
  std::vector<agent_status::AgentObservation> seen;
  for (int i = 0; i < 64; ++i) {
    agent_status::AgentObservation& o = seen.emplace_back();
    o.agent_id = base::AgentId(50'000 + i);
    o.display_name = "Soak " + std::to_string(i);
    o.session_id = "soak-session-" + std::to_string(i);
    o.workspace_id = workspace;
    o.group_id = host.room;
    o.generation = 1;
    o.observed_at_ms = 1;
    o.provider = structured::ProviderKind::Codex;
    o.native_tools = true;
    o.stopped = false;
    o.busy = false;
    o.dispatch_paused = false;
    callers.push_back({o.agent_id, o.workspace_id, false, o.session_id, true});
  }
  host.managers.sync_with_retained(seen, {});
  // The engine opens each agent's receipt namespace as it observes the session; saved before the
  // soak starts.
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto ready = [&] {
    if (host.managers.has_unsaved()) return false;
    return std::all_of(callers.begin(), callers.end(), [&](const manager_tools::Caller& c) {
      return host.managers.state().receipt_namespace_for_session(c.id, *c.session).has_value();
    });
  };
  while (!ready() && std::chrono::steady_clock::now() < ready_by) {
    host.managers.tick(1'900'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!ready()) {
    state.SkipWithError("the agents' receipt namespaces were not saved");
    return;
  }
  // The first agent manages the workspace.
  host.caller = callers[0];
  auto role = host.managers.edit([&](manager::ManagerEngine& engine) -> base::Status {
    if (auto set = engine.set_manager(manager::WorkspaceScope{workspace}, host.caller.id, std::nullopt); !set) return set;
    return engine.set_manager_running(host.caller.id, true);
  });
  if (!role) {
    state.SkipWithError(role.error().c_str());
    return;
  }
  manager_tools::CallContext context;
  context.now = [] { return std::uint64_t{1'900'000'000}; };
  using Clock = std::chrono::steady_clock;
  std::vector<double> held_ms;
  std::vector<Clock::time_point> held;
  std::uint64_t n = 0;
  std::uint64_t frame = 0;
  const std::uint64_t churn = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t calls = static_cast<std::uint64_t>(state.range(1));
  for (auto _ : state) {
    const auto soak_end = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < soak_end) {
      const auto frame_start = Clock::now();
      ++frame;
      // Status churn as the frame's observations bring it: one agent flips between busy and idle
      // every `churn` frames; then the host's tick takes acknowledgements and starts the next save.
      if (churn != 0 && frame % churn == 0) {
        agent_status::AgentObservation& o = seen[(frame / churn) % seen.size()];
        o.busy = !o.busy;
        o.observed_at_ms = frame * 16;
        host.managers.sync_with_retained(seen, {});
      }
      host.managers.tick(1'900'000'000 + frame / 60);
      // The dispatcher releases held answers before it takes new calls.
      if (!host.managers.has_unsaved()) {
        const auto now = Clock::now();
        for (const auto& at : held) held_ms.push_back(std::chrono::duration<double, std::milli>(now - at).count());
        held.clear();
      }
      // One call every `calls` frames: the workspace manager creates a task, or one of the other
      // agents (no manager role) is refused and leaves its failed receipt.
      if (frame % calls == 0) {
        ++n;
        const manager_tools::Caller& c = n % 2 == 0 ? host.caller : callers[1 + (n / 2) % (callers.size() - 1)];
        auto arguments = base::json::parse(host.create_task(n));
        const std::string id = "soak-" + std::to_string(n);
        const manager_tools::ToolCallRef call{id, "deskloom_task", *arguments};
        auto answer = manager_tools::manager_tool_call(host.managers, c, call, context);
        if (!answer) manager_tools::record_failed_tool_receipt(host.managers, c, call, answer.error());
        held.push_back(Clock::now());
      }
      std::this_thread::sleep_until(frame_start + std::chrono::milliseconds(16));
    }
  }
  std::sort(held_ms.begin(), held_ms.end());
  auto at = [&](double q) { return held_ms.empty() ? -1.0 : held_ms[static_cast<std::size_t>(q * (held_ms.size() - 1))]; };
  state.counters["released"] = static_cast<double>(held_ms.size());
  state.counters["still_held"] = static_cast<double>(held.size());
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = held_ms.empty() ? -1.0 : held_ms.back();
}
// The arguments are the frames between status changes (0: none) and between calls: 64 agents
// calling about once every 2 s each is a call every second frame.
BENCHMARK(held_answers_soak)
    ->Name("BM_HeldAnswersSoak64")
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({4, 2})
    ->Args({4, 8})
    ->Args({1, 8})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_serving_agent_tools(argc, argv); }
