// The plugin host on the user-interface thread: a headless frame of a typical plugin tab (4
// series of 500 points, a 50-row table, a form and 200 markdown lines) and of the bounded worst
// case (16 series of 4096 points, 2000 shapes, a 500 x 16 table), `Panels::poll` over 32 idle
// shared plugins, `seed_values` over 200 forms of 24 fields, and a picture already decoded.
// Budgets: typical frame under 2 ms, worst case under 16 ms, poll under 20 us, seeding under 1 ms,
// a cached picture under 5 us a frame.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/build_paths.hpp"
#include "base/hash.hpp"
#include "base/image.hpp"
#include "gui/headless.hpp"
#include "plugin_panel_view/panel_images.hpp"
#include "plugin_panel_view/plugin_panel_view.hpp"
#include "plugin_panels/plugin_panels.hpp"
#include "theme/kit.hpp"

namespace {

// Returns the series objects joined by commas, without the surrounding brackets, which the
// callers' templates supply.
std::string series_json(std::size_t count, std::size_t points) {
  std::string out;
  for (std::size_t s = 0; s < count; ++s) {
    if (s) out += ",";
    out += fmt::format(R"({{"name":"s{}","values":[)", s);
    // A fixed pattern from 0 to 100, the same in every run: point 2 of series 1 is (14 + 13) % 101
    // = 27.
    for (std::size_t k = 0; k < points; ++k) out += fmt::format("{}{}", k ? "," : "", (k * 7 + s * 13) % 101);
    out += "]}";
  }
  return out;
}

// Returns a complete table block, so callers place it directly in their list of blocks. Every row
// also carries its own action, "r0" onwards.
std::string table_json(std::size_t rows, std::size_t columns) {
  std::string out = R"({"type":"table","columns":[)";
  for (std::size_t c = 0; c < columns; ++c) out += fmt::format(R"({}"c{}")", c ? "," : "", c);
  out += R"(],"rows":[)";
  for (std::size_t r = 0; r < rows; ++r) {
    out += fmt::format(R"({}{{"action":"r{}","cells":[)", r ? "," : "", r);
    for (std::size_t c = 0; c < columns; ++c) out += fmt::format(R"({}"cell {} {}")", c ? "," : "", r, c);
    out += "]}";
  }
  return out + "]}";
}

plugin_panel::View typical() {
  std::string markdown;
  // The doubled backslash leaves a JSON escape in the text, since the string is pasted unescaped
  // into a JSON literal; a real line break there would make it invalid. Every twentieth line is a
  // heading, which gives 10 headings and 190 list items.
  for (int k = 0; k < 200; ++k) markdown += k % 20 == 0 ? "## Section\\n" : "- a line of the report with some words\\n";
  // Doubled braces are literal braces to the formatter; the single pairs take the series, the
  // table and the markdown, in that order.
  const std::string text = fmt::format(
      R"({{"title":"Typical","blocks":[{{"type":"chart","kind":"line","series":[{}]}},{},)"
      R"({{"type":"form","id":"f","fields":[{{"name":"a","value":"1"}},{{"name":"b","value":"2"}},{{"name":"c","kind":"textarea"}}]}},)"
      R"({{"type":"markdown","text":"{}"}}]}})",
      series_json(4, 500), table_json(50, 4), markdown);
  return *plugin_panel::View::parse(text);
}

plugin_panel::View worst() {
  std::string shapes;
  // Positions stay on the 320 x 220 canvas: x reaches 299 and y 199, so with a size of 5 the
  // shapes end at 304 and 204.
  for (int k = 0; k < 2000; ++k)
    shapes += fmt::format(R"({}{{"type":"rect","x":{},"y":{},"w":5,"h":5,"fill":"violet"}})", k ? "," : "", k % 300, k / 10);
  const std::string text = fmt::format(
      R"({{"blocks":[{{"type":"chart","kind":"line","series":[{}]}},{{"type":"canvas","width":320,"height":220,"shapes":[{}]}},{}]}})",
      series_json(16, 4096), shapes, table_json(500, 16));
  return *plugin_panel::View::parse(text);
}

// Draws the view in a host of its own. Parsing and seeding happen before the loop, so the timing
// covers drawing alone, and the same form values are handed to every frame.
void frame_of(benchmark::State& state, const plugin_panel::View& view) {
  gui::HeadlessHost host(1380, 850);
  theme::apply(host.context().imgui());
  plugin_panels::FormValues values = plugin_panels::seed_values(view.blocks, {}, false);
  auto draw = [&] {
    ImGui::BeginChild("plugin-panel", ImVec2(0, 0));
    plugin_panel_view::render({"bench", "", &view, false}, values);
    ImGui::EndChild();
  };
  // The pointer rests at a fixed place inside the window, so every frame sees the same mouse
  // position.
  host.move_mouse(400, 120);
  // Two untimed frames take the first layout and other one-time work out of the measurement.
  host.frame(draw);
  host.frame(draw);
  for (auto _ : state) {
    host.frame(draw);
    benchmark::DoNotOptimize(host.draw_data());
  }
}

// The temporary view lives until `frame_of` returns, so the pointer to it that is handed to the
// renderer stays valid.
void BM_TypicalTabFrame(benchmark::State& state) { frame_of(state, typical()); }
BENCHMARK(BM_TypicalTabFrame)->Unit(benchmark::kMicrosecond);

void BM_WorstCaseTabFrame(benchmark::State& state) { frame_of(state, worst()); }
BENCHMARK(BM_WorstCaseTabFrame)->Unit(benchmark::kMillisecond);

// What a frame spends on a picture whose texture the cache holds: the lookup by its key.
void BM_CachedImage(benchmark::State& state) {
  gui::HeadlessHost host(1380, 850);
  // Four bytes per pixel: 320 * 200 * 4 is 256,000 bytes of one uniform value.
  base::image::Image image{320, 200, std::vector<std::uint8_t>(320 * 200 * 4, 0x7f)};
  const std::string data = base::base64_encode(*base::image::encode_png(image));
  // Computed once here, so hashing the picture's text is not part of the timed lookup.
  const std::uint64_t key = plugin_panels::image_key(data);
  plugin_panel_view::ImageCache cache;
  // The first calls may answer Pending, so frames are repeated until another answer comes. With
  // 2000 tries and 5 ms between them, the wait gives up after a little over 10 seconds.
  for (int k = 0; k < 2000; ++k) {
    bool pending = false;
    host.frame([&] {
      pending = std::holds_alternative<plugin_panel_view::ImageCache::Pending>(cache.show(key, data, host.context()));
    });
    if (!pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto _ : state) benchmark::DoNotOptimize(cache.show(key, data, host.context()));
}
BENCHMARK(BM_CachedImage)->Unit(benchmark::kMicrosecond);

void BM_PollIdlePanels(benchmark::State& state) {
  plugin_panels::Panels panels;
  const plugins::PluginServer server{
      "bench", "/usr/bin/python3", {std::string(build_paths::source_dir()) + "/deskloom/tests/fixtures/plugins/panel_plugin.py"}, {}};
  // The 32 keys run from {1, 0} to {1, 31}, while the server description and the folder are the
  // same for all.
  for (std::uint64_t k = 0; k < 32; ++k) panels.process({1, k}, server, "/tmp", false);
  // Every plugin has started and listed its tools before the timing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    panels.poll();
    if (panels.take_fresh_tool_lists().size() == 32) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto _ : state) benchmark::DoNotOptimize(panels.poll());
}
BENCHMARK(BM_PollIdlePanels)->Unit(benchmark::kMicrosecond);

void BM_SeedValues(benchmark::State& state) {
  std::string forms;
  for (int f = 0; f < 200; ++f) {
    forms += fmt::format(R"({}{{"type":"form","id":"f{}","fields":[)", f ? "," : "", f);
    // The field names repeat in every form, so a value is identified by form id and name together:
    // "n0" occurs in "f0" and in "f199". In all there are 200 * 24 = 4800 fields.
    for (int k = 0; k < 24; ++k) forms += fmt::format(R"({}{{"name":"n{}","value":"v{}"}})", k ? "," : "", k, k);
    forms += "]}";
  }
  const plugin_panel::View view = *plugin_panel::View::parse(R"({"blocks":[)" + forms + "]}");
  // Seeded from nothing, to serve as the earlier values. The timed calls therefore meet an
  // existing entry for every field instead of an empty map.
  const plugin_panels::FormValues old = plugin_panels::seed_values(view.blocks, {}, false);
  for (auto _ : state) benchmark::DoNotOptimize(plugin_panels::seed_values(view.blocks, old, true));
}
BENCHMARK(BM_SeedValues)->Unit(benchmark::kMicrosecond);

}  // namespace
