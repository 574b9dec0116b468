// The structured console on its hot paths, with the transcript at its bounds (2000 rows, 2 MiB):
// a batch of 2048 streamed command-output pieces (budget 2 ms), an estimating relayout pass over
// short lines (budget 1 ms), a whole headless frame of rail, transcript and composer while
// reading in the middle of an open 256 KiB command output (budget 2 ms of CPU), the frame after a
// resize, which wraps the visible part of that output anew (budget 8 ms; also through widths not
// seen before), and a frame that follows a command whose output streams, with new deltas before
// every frame (budget 2 ms).

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/headless.hpp"
#include "structured/structured.hpp"
#include "structured_console/console.hpp"
#include "structured_console/console_view.hpp"
#include "structured_console/host_measure.hpp"

namespace {

using structured_console::Anchor;
using structured_console::Author;
using structured_console::Console;
using structured_console::ConsoleLayout;
using structured_console::Severity;

structured::ProviderEvent event(structured::StructuredEventKind kind, std::uint64_t turn) {
  return structured::make_event(std::move(kind), structured::LocalTurnId(turn));
}

// A note of `bytes` bytes in lines of about 60 characters.
std::string short_lines(std::size_t bytes, std::size_t seed) {
  std::string text;
  while (text.size() < bytes) {
    text += fmt::format("step {} of the plan: checked the parser and its tests\n", seed++);
  }
  text.resize(bytes);
  return text;
}

// Rows of short lines; 2000 of 1000 bytes hold just under 2 MiB.
void fill(Console& console, std::size_t rows = Console::kMaxRows, std::size_t bytes = 1000) {
  for (std::size_t i = 0; i < rows; ++i) console.note_row("n", short_lines(bytes, i), Author::Local, Severity::Neutral);
}

// A command started in turn 1 whose output streams as `item`.
void start_command(Console& console, const std::string& item) {
  console.event(event(structured::TurnStarted{}, 1));
  auto started = event(structured::ItemStarted{item, "Run tests", "commandExecution"}, 1);
  started.detail.command = "make test";
  started.detail.cwd = "/work/project";
  console.event(started);
}

void BM_ConsoleOutputBatch2048(benchmark::State& state) {
  Console full;
  fill(full, Console::kMaxRows - 2);
  start_command(full, "c1");
  std::vector<structured::ProviderEvent> deltas;
  for (int i = 0; i < 2048; ++i)
    deltas.push_back(event(structured::CommandOutputDelta{"c1", fmt::format("compiling unit {} of 2048\n", i)}, 1));
  for (auto _ : state) {
    state.PauseTiming();
    auto console = std::make_unique<Console>(full);
    state.ResumeTiming();
    for (const auto& delta : deltas) console->event(delta);
    benchmark::DoNotOptimize(console->text_bytes());
    state.PauseTiming();
    console.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConsoleOutputBatch2048)->Unit(benchmark::kMillisecond);

// Estimating passes: the same width (every row's estimate memoised) and a new width each pass
// (every row estimated from its line lengths again). Glyphs are the host's.
void relayout(benchmark::State& state, bool new_width) {
  gui::HeadlessHost host(1280, 800);
  structured_console::HostMeasure measure(host.context().fonts());
  Console console;
  console.layout = ConsoleLayout::Console;
  fill(console);
  float width = 900;
  console.relayout(measure, std::nullopt, width);
  for (auto _ : state) {
    if (new_width) width = width == 900 ? 901 : 900;
    benchmark::DoNotOptimize(console.relayout(measure, std::nullopt, width));
  }
  state.counters["bytes"] = static_cast<double>(console.text_bytes());
}
void BM_ConsoleRelayoutSameWidth(benchmark::State& state) { relayout(state, false); }
void BM_ConsoleRelayoutNewWidth(benchmark::State& state) { relayout(state, true); }
BENCHMARK(BM_ConsoleRelayoutSameWidth)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConsoleRelayoutNewWidth)->Unit(benchmark::kMicrosecond);

// A console at its bounds with a 256 KiB command output open in the middle of the transcript,
// read from the middle of that output.
struct Reading {
  gui::HeadlessHost host{1280, 800};
  Console console;
  structured_console::ConsoleView view;
  float pane = 1200;

  explicit Reading(ConsoleLayout layout) {
    console.layout = layout;
    fill(console, 1000, 880);
    start_command(console, "big");
    std::string output;
    for (std::size_t i = 0; output.size() < structured_console::kOutputLimit - 100; ++i)
      output += fmt::format("{:06} ok   tests/unit/parser_{}.cpp (checked {} cases)\n", i, i % 97, i * 7 % 1000);
    console.event(event(structured::CommandOutputDelta{"big", output}, 1));
    console.event(event(structured::ItemCompleted{structured::ItemStatus::Completed, std::nullopt, "big", "Run tests"}, 1));
    std::string id;
    for (const auto& row : console.rows())
      if (row.source == "i:big") id = row.id;
    console.expanded.insert(id);
    // 2000 rows in all, within 2 MiB with the open output.
    fill(console, Console::kMaxRows - console.rows().size(), 880);
    console.follow = false;
    console.scroll_anchor = std::pair{Anchor{id, output.size() / 2}, 0.0f};
    for (int i = 0; i < 3; ++i) frame();
  }
  void frame() {
    host.frame([&] {
      ImGui::BeginChild("pane", ImVec2(pane, 0));
      view.rail_controls(host.context(), console);
      view.history_ui(host.context(), console, 600);
      benchmark::DoNotOptimize(view.input_ui(host.context(), console, true, false));
      ImGui::EndChild();
    });
  }
};

void BM_ConsoleFrameReadingMiddle(benchmark::State& state) {
  Reading reading(static_cast<ConsoleLayout>(state.range(0)));
  for (auto _ : state) reading.frame();
  state.counters["rows"] = static_cast<double>(reading.console.rows().size());
  state.counters["bytes"] = static_cast<double>(reading.console.text_bytes());
}
BENCHMARK(BM_ConsoleFrameReadingMiddle)
    ->Arg(static_cast<int>(ConsoleLayout::Console))
    ->Arg(static_cast<int>(ConsoleLayout::Assistant))
    ->Unit(benchmark::kMillisecond);

void BM_ConsoleFrameAfterResize(benchmark::State& state) {
  Reading reading(ConsoleLayout::Console);
  for (auto _ : state) {
    reading.pane = reading.pane == 1200 ? 1100 : 1200;
    reading.frame();
  }
}
BENCHMARK(BM_ConsoleFrameAfterResize)->Unit(benchmark::kMillisecond);

// The same while a drag passes through widths the console has not seen: one pixel narrower each
// frame.
void BM_ConsoleFrameAfterResizeNewWidths(benchmark::State& state) {
  Reading reading(ConsoleLayout::Console);
  for (auto _ : state) {
    reading.pane = reading.pane <= 900 ? 1200 : reading.pane - 1;
    reading.frame();
  }
}
BENCHMARK(BM_ConsoleFrameAfterResizeNewWidths)->Unit(benchmark::kMillisecond);

// The console at its bounds following the end of a command that streams: eight new lines of
// output arrive before each frame, as a busy build prints them (500 frames stay within the
// output limit of one command).
void BM_ConsoleFrameStreaming(benchmark::State& state) {
  Reading reading(ConsoleLayout::Console);
  start_command(reading.console, "live");
  reading.console.follow = true;
  reading.console.scroll_anchor.reset();
  std::size_t line = 0;
  for (int i = 0; i < 3; ++i) reading.frame();
  for (auto _ : state) {
    std::string delta;
    for (int n = 0; n < 8; ++n, ++line) delta += fmt::format("[{:06}] compiling src/module_{}.cpp\n", line, line % 211);
    reading.console.event(event(structured::CommandOutputDelta{"live", std::move(delta)}, 1));
    reading.frame();
  }
  state.counters["rows"] = static_cast<double>(reading.console.rows().size());
}
BENCHMARK(BM_ConsoleFrameStreaming)->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace
