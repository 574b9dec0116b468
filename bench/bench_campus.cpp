// Campus frames with 64 agents in 8 rooms, 128 routes between them and 16 working robots, in a
// headless window of 1600 × 1000: a still frame with valid route geometry (budget 2 ms of CPU), a
// frame whose zoom changed so that every polyline is computed again (budget 8 ms), and a frame
// whose camera was panned, which must cost what a still frame costs (the route cache is kept
// relative to the camera origin).

#include <benchmark/benchmark.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "campus/campus.hpp"
#include "gui/headless.hpp"

namespace {

struct Floor {
  gui::HeadlessHost host{1600, 1000};
  std::vector<std::string> names;
  std::vector<std::uint64_t> seats;
  std::map<std::uint64_t, campus::RoomFrame> frames;
  std::vector<std::vector<campus::Occupant>> rooms;
  campus::Topology topology;
  std::vector<campus::WheelEntry> wheel{{0, true}, {1, true}, {2, false}, {3, true}, {4, true}};

  Floor() {
    for (std::size_t room = 0; room < 8; ++room) {
      names.push_back("Room " + std::to_string(room));
      seats.push_back(8);
      rooms.emplace_back();
      for (std::size_t i = 0; i < 8; ++i) {
        campus::Occupant o;
        o.key = 64 + room * 8 + i;
        o.name = "Agent " + std::to_string(o.key);
        o.bubble = "Reading the build files";
        o.model_provider = "Codex · gpt-5";
        o.accent = campus_visuals::provider_color("Codex");
        o.status = (room * 8 + i) % 4 == 0 ? campus_visuals::Status::Working : campus_visuals::Status::Ready;
        if (i == 0) o.role = campus_visuals::Role::GroupManager;
        rooms.back().push_back(o);
        topology.participants.insert(o.key);
        topology.roles[o.key] = {static_cast<std::uint8_t>(i % 8)};
      }
    }
    for (std::size_t r = 0; r < 128; ++r) {
      collaboration_graph::Link link;
      link.from = base::AgentId{r % 64 + 1};
      link.to = base::AgentId{(r * 7 + 3) % 64 + 1};
      link.kind = r % 3 == 0 ? collaboration_graph::LinkKind::Collaborate : collaboration_graph::LinkKind::Handoff;
      topology.routes.push_back({link, 64 + r % 64, 64 + (r * 7 + 3) % 64, r % 2 == 0});
    }
    topology.editor_key = "local:1";
    host.move_mouse(-100, -100);
    for (int i = 0; i < 3; ++i) frame();
  }
  void frame() {
    campus::Input in;
    in.room_names = &names;
    in.seats = &seats;
    in.frames = &frames;
    in.rooms = &rooms;
    in.topology = &topology;
    in.wheel_entries = &wheel;
    host.frame([&] { benchmark::DoNotOptimize(campus::show_with_topology(in)); });
  }
  campus::CampusCamera& camera() {
    return *host.context().memory().find<campus::CampusCamera>(campus::memory_id("campus-camera", 0));
  }
};

void BM_CampusStillFrame(benchmark::State& state) {
  Floor floor;
  for (auto _ : state) floor.frame();
}
BENCHMARK(BM_CampusStillFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_CampusZoomFrame(benchmark::State& state) {
  Floor floor;
  bool in = false;
  for (auto _ : state) {
    in = !in;
    floor.camera().zoom = in ? 1.001f : 1.0f;
    floor.frame();
  }
}
BENCHMARK(BM_CampusZoomFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_CampusPanFrame(benchmark::State& state) {
  Floor floor;
  float x = 0;
  for (auto _ : state) {
    x = x == 0 ? 37 : 0;
    floor.camera().pan.x = x;
    floor.frame();
  }
}
BENCHMARK(BM_CampusPanFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
