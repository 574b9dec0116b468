// The desktop owner of application connections: its frame step when idle with 8 workspaces of 32
// connections each and 64 live agents, the owner revision of 32 connections, and a frame of the
// connections page with 32 cards.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "application_desktop/applications.hpp"
#include "application_view/connections_part.hpp"
#include "application_view/view.hpp"
#include "base/fs/temp_folder.hpp"
#include "gui/headless.hpp"
#include "theme/palette.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
// Those made on the thread that runs the frames, apart from the workers' own.
std::atomic<std::uint64_t> frame_thread_allocations{0};
thread_local bool frame_thread = false;
}  // namespace

// Counts the program's heap allocations for the frame step's figures.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (frame_thread) frame_thread_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using application_desktop::AgentPresence;
using application_desktop::Applications;
using application_desktop::ConnectionConfig;

struct Owner {
  base::fs::TempFolder folder = base::fs::TempFolder::create("/tmp/bench-appconn").value();
  std::vector<std::uint64_t> workspaces;
  std::vector<AgentPresence> agents;
  std::optional<Applications> owner;

  explicit Owner(std::size_t workspace_count) {
    std::vector<ConnectionConfig> records;
    for (std::uint64_t w = 1; w <= workspace_count; ++w) {
      workspaces.push_back(w);
      for (int c = 0; c < 32; ++c) {
        ConnectionConfig record = ConnectionConfig::make(w, "app-" + std::to_string(c), "App " + std::to_string(c), "k");
        record.requested_capabilities = {"read", "write"};
        record.denied_agents = {7};
        records.push_back(std::move(record));
      }
    }
    for (std::uint64_t a = 1; a <= 64; ++a) agents.push_back({1 + (a - 1) % workspace_count, 100 + a, 1, true});
    const auto path = folder.path() / "application-connections-v1.json";
    if (!application_desktop::save_metadata(path, records)) throw std::runtime_error("metadata");
    application_desktop::LoadOptions options;
    options.metadata_path = path;
    options.discovery = false;
    owner.emplace(Applications::load(workspaces, std::move(options)));
  }
};

// The frame's connections step as the application runs it: the workspace and agent lists filled
// into kept storage, then the part's step. Reports the heap allocations per frame.
void BM_FrameStepIdle(benchmark::State& state) {
  Owner rig(8);
  application_view::ConnectionsPart part;
  application_desktop::LoadOptions options;
  options.metadata_path = rig.owner->metadata_path();
  options.discovery = false;
  rig.owner.reset();
  part.load(rig.workspaces, std::move(options), [] {});
  std::vector<std::uint64_t> workspaces;
  std::vector<AgentPresence> agents;
  auto frame = [&] {
    workspaces.clear();
    for (std::uint64_t workspace : rig.workspaces) workspaces.push_back(workspace);
    agents.clear();
    for (const AgentPresence& agent : rig.agents) agents.push_back(agent);
    auto replies = part.step(workspaces, agents);
    benchmark::DoNotOptimize(replies);
  };
  frame();
  frame_thread = true;
  const std::uint64_t before = allocations.load();
  const std::uint64_t before_frame_thread = frame_thread_allocations.load();
  for (auto _ : state) frame();
  frame_thread = false;
  const auto per_frame = [&](std::uint64_t count) {
    return benchmark::Counter(static_cast<double>(count) / static_cast<double>(state.iterations()));
  };
  // Every thread's, the polls' workers included; and the frame thread's alone.
  state.counters["allocations/frame"] = per_frame(allocations.load() - before);
  state.counters["frame-thread allocations/frame"] = per_frame(frame_thread_allocations.load() - before_frame_thread);
}
BENCHMARK(BM_FrameStepIdle)->Unit(benchmark::kMicrosecond);

void BM_OwnerRevision32(benchmark::State& state) {
  Owner rig(1);
  for (auto _ : state) {
    for (int c = 0; c < 32; ++c) benchmark::DoNotOptimize(rig.owner->owner_revision(1, "app-" + std::to_string(c)));
  }
}
BENCHMARK(BM_OwnerRevision32)->Unit(benchmark::kMicrosecond);

void BM_PageWith32Cards(benchmark::State& state) {
  Owner rig(1);
  gui::HeadlessHost gui(1400, 1000);
  theme::apply(gui.context().imgui());
  application_view::State page;
  std::vector<application_view::AgentChoice> agents = {{"Coder", 101, true}, {"Reviewer", 102, false}};
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1400, 1000));
    ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoDecoration);
    page.show(*rig.owner, 1, agents);
    ImGui::End();
  };
  gui.raw_frame(draw);
  for (auto _ : state) gui.raw_frame(draw);
}
BENCHMARK(BM_PageWith32Cards)->Unit(benchmark::kMillisecond);

}  // namespace
