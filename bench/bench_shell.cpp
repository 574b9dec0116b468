// CPU cost of the user-interface thread: one headless frame of the whole shell with many terminal
// agents, half of them printing, the selected one shown in its inspector (the frame in a real
// window, with its draw submission and swap, is measured by bench/window_load.py); painting a
// terminal screen of 100 rows by 240 columns; and a keystroke routed in one frame into a terminal
// while another floods its output, timed until the terminal's program has read the byte.
// Budgets: a headless shell frame with 16 agents (8 printing) under 2 ms, with 64 (32 printing)
// under 4 ms; painting 100 x 240 cells under 3 ms; typing unaffected by another terminal's flood.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <SDL_keycode.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "deskloom.hpp"
#include "gui/headless.hpp"
#include "offline_sources/offline_sources.hpp"
#include "shell/terminal_routing.hpp"
#include "terminal/screen.hpp"
#include "terminal_view/terminal_view.hpp"

namespace {

namespace fs = std::filesystem;

using bench_support::Profile;

// A program printing a short coloured line 50 times a second, like an agent at work. Only shell
// built-ins: the clock and the pause (a read that times out on the idle terminal) start no
// processes, so 32 printers do not load the machine with thousands of forks a second.
const char* kPrinter = "i=0; while :; do i=$((i+1)); printf '\\033[32m%(%T)T\\033[0m working on step %s of the plan\\n' "
                       "-1 $i; read -t 0.02; done";

void shell_frames(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  const int printing = agents / 2;
  Profile profile;
  gui::HeadlessHost host(1600, 1000);
  storage::Settings settings = storage::Settings::default_settings();
  settings.workspaces[0].directory = (profile.root / "project").string();
  settings.workspaces[0].seats = {64, 64, 64};
  // A profile that has read this version's notes: the frames are the shell's, without "What's new".
  settings.release_notes_seen = std::string(deskloom::program_version);
  if (auto saved = settings.save_to(profile.root / "workspaces.json"); !saved) {
    state.SkipWithError(saved.error().c_str());
    return;
  }
  auto app = std::make_unique<deskloom::Deskloom>(
      host.context(), deskloom::StartOptions{{"deskloom"}, profile.root / "workspaces.json",
                                             deskloom::offline_update_source(), deskloom::offline_provider_sources()});
  // Inside the root window, as the native window runs the application.
  auto frame = [&] { host.frame([&] { app->update(host.context()); }); };
  // At most 32 processes run: past that, the quiet agents are ones that have exited.
  const bool quiet_exit = agents > static_cast<int>(deskloom::running_process_limit);
  auto launch = [&](int i, const char* script) {
    auto launched = app->terminals.launch_terminal_at(0, static_cast<std::size_t>(i % 3), fmt::format("Agent {}", i + 1),
                                            "/bin/bash", {"-c", script}, false, false, std::nullopt, std::nullopt);
    if (!launched) state.SkipWithError(launched.error().c_str());
    return launched.has_value();
  };
  auto settle = [&](std::size_t count, bool exited) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      frame();
      bool done = app->fleet.agents.size() >= count;
      for (const auto& agent : app->fleet.agents) done = done && (!exited || !agent.running());
      if (done) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  for (int i = printing; i < agents; ++i) {
    if (!launch(i, quiet_exit ? "exit 0" : "exec cat")) return;
    if (app->fleet.pending_launches.size() >= 16) settle(app->fleet.agents.size() + app->fleet.pending_launches.size(), quiet_exit);
  }
  settle(static_cast<std::size_t>(agents - printing), quiet_exit);
  for (int i = 0; i < printing; ++i) {
    if (!launch(i, kPrinter)) return;
  }
  settle(static_cast<std::size_t>(agents), false);
  app->shell_state.selected_terminal = 0;
  host.move_mouse(900, 500);
  for (int i = 0; i < 5; ++i) frame();
  for (auto _ : state) {
    frame();
    // Frames come at the pace of the repaint schedule, not back to back.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    state.ResumeTiming();
  }
  state.counters["agents"] = static_cast<double>(app->fleet.agents.size());
}
BENCHMARK(shell_frames)->Name("BM_ShellFrameHeadless")->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_TerminalPaint(benchmark::State& state) {
  gui::HeadlessHost host(2000, 1800);
  terminal::Screen screen(100, 240, 10);
  std::string text;
  for (int row = 0; row < 100; ++row) {
    for (int column = 0; column < 240; column += 8) {
      text += fmt::format("\x1b[3{}m{}", (row + column) % 8, column % 16 == 0 ? "abcdefgh" : "\x1b[44m12345678\x1b[0m");
    }
    if (row < 99) text += "\r\n";
  }
  screen.feed(text);
  const terminal::Snapshot snapshot = screen.snapshot();
  terminal_view::Selection selection;
  selection.anchor = terminal_view::CellPos{10, 5};
  selection.head = terminal_view::CellPos{20, 100};
  for (auto _ : state) {
    host.frame([&] { terminal_view::paint_cells(snapshot, selection, 0, 0, true); });
  }
}
BENCHMARK(BM_TerminalPaint)->Unit(benchmark::kMillisecond);

// A keystroke routed into one terminal while another prints as fast as it can, from the frame that
// takes it until the terminal's program has read the byte: the program, in raw mode, counts the
// bytes it read in a file. The flood is fed on its own terminal's reader thread.
void BM_TypingWhileAnotherFloods(benchmark::State& state) {
  Profile profile;
  gui::HeadlessHost host(800, 600);
  const fs::path arrivals = profile.root / "arrivals";
  const std::string probe = "import os, tty\ntty.setraw(0)\nout = open('" + arrivals.string() +
                            "', 'ab', buffering=0)\nwhile True:\n    b = os.read(0, 1)\n    if not b: break\n"
                            "    out.write(b)\n";
  auto flood = terminal::Terminal::start("/usr/bin/yes", {"flooding output line"}, profile.root);
  auto typed = terminal::Terminal::start("/usr/bin/python3", {"-c", probe}, profile.root);
  if (!flood || !typed) {
    state.SkipWithError("terminal did not start");
    return;
  }
  terminal_view::Selection selection;
  terminal_view::InputNotice notice;
  bool focus = true;
  std::string status;
  // The probe is ready once its file exists.
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(arrivals) && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<double> us;
  std::uintmax_t read = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    host.context().events().push(gui::InputEvent{gui::EventKind::Text, 0, 0, true, false, "k"});
    host.raw_frame([&] { shell::route_terminal_keys(host.context(), *typed, selection, notice, focus, status); });
    std::error_code error;
    while (fs::file_size(arrivals, error) <= read && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
      std::this_thread::yield();
    read = fs::file_size(arrivals, error);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (!status.empty()) state.SkipWithError(status.c_str());
  bench_support::report_percentiles(state, us, "us");
}
BENCHMARK(BM_TypingWhileAnotherFloods)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseRealTime();

}  // namespace
