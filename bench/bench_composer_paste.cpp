// A 64 MiB paste into the composer of a console, in headless frames as the window draws them: the
// frame that takes the text ("paste_ms": another program's answer handed over and the frame after
// it, or the field's own paste of this program's clipboard), the frames while the composer holds it
// ("held_ms", the slowest of five), the slowest frame from its removal on ("removed_ms": Ctrl+A then
// Delete, or Ctrl+A, a short text typed over it and sent with Enter), and what the process still holds once
// the text is gone and the idle window has given its free pages back: resident memory
// ("kept_rss_mb") and memory allocated ("kept_heap_mb"), against before the paste.
// Budget: no frame of it takes a second; at most a few MiB kept.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "bench_support.hpp"
#include "gui/clipboard_reader.hpp"
#include "gui/headless.hpp"
#include "structured_console/console.hpp"
#include "structured_console/console_view.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Lines of a build log, 64 MiB in all: the most a paste takes over.
std::string pasted_text() {
  std::string text;
  text.reserve(gui::max_clipboard_text_bytes);
  for (std::size_t i = 0; text.size() < gui::max_clipboard_text_bytes; ++i)
    text += fmt::format("[{:08}] compiling src/module_{}.cpp with the project's flags\n", i, i % 211);
  text.resize(gui::max_clipboard_text_bytes);
  return text;
}

double held_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

struct Composer {
  gui::HeadlessHost host{900, 500};
  structured_console::Console console;
  structured_console::ConsoleView view;

  Composer() {
    frame();
    host.click(200, 20, [this] { draw(); });
  }
  void draw() {
    if (auto sent = view.input_ui(host.context(), console, true, false)) console.queued_bound("sent", *sent);
  }
  double frame(const std::function<void()>& before = nullptr) {
    const auto start = Clock::now();
    if (before) before();
    host.frame([this] { draw(); });
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  // Presses `key` with `modifiers` for a frame, and releases it; the press's frame time.
  double press(gui::Key key, std::uint16_t modifiers) {
    host.key(key, true, modifiers);
    const double took = frame();
    host.key(key, false, 0);
    return std::max(took, frame());
  }
};

// Arguments: 0 another program holds the clipboard, 1 this program; 0 the text deleted, 1 a short
// text typed over it and sent.
void BM_ComposerPaste64MiB(benchmark::State& state) {
  const bool own = state.range(0) == 1;
  const bool send = state.range(1) == 1;
  double paste_ms = 0, held_ms = 0, removed_ms = 0, kept_rss = 0, kept_heap = 0;
  for (auto _ : state) {
    Composer composer;
    malloc_trim(0);
    const double rss_before = static_cast<double>(bench_support::resident_kib()) * 1024;
    const double heap_before = held_bytes();
    {
      gui::ClipboardAnswer answer{gui::PasteOutcome::text, pasted_text(), {}};
      if (own) {
        composer.host.shell().clipboard = std::move(answer.text);
        paste_ms = composer.press(gui::Key::V, gui::kCtrl);
        composer.host.shell().clipboard.clear();
        composer.host.shell().clipboard.shrink_to_fit();
      } else {
        composer.host.shell().clipboard_late = true;
        composer.press(gui::Key::V, gui::kCtrl);
        paste_ms = composer.frame([&] { composer.host.answer_paste(answer); });
      }
    }
    if (composer.console.draft.size() != gui::max_clipboard_text_bytes) state.SkipWithError("the paste did not land");
    held_ms = 0;
    for (int i = 0; i < 5; ++i) held_ms = std::max(held_ms, composer.frame());
    composer.press(gui::Key::A, gui::kCtrl);
    if (send) {
      composer.host.type_text("ok");
      removed_ms = composer.frame();
      removed_ms = std::max(removed_ms, composer.press(gui::Key::Enter, 0));
    } else {
      removed_ms = composer.press(gui::Key::Delete, 0);
    }
    for (int i = 0; i < 3; ++i) removed_ms = std::max(removed_ms, composer.frame());
    if (!composer.console.draft.empty()) state.SkipWithError("the text was not removed");
    malloc_trim(0);
    kept_rss = static_cast<double>(bench_support::resident_kib()) * 1024 - rss_before;
    kept_heap = held_bytes() - heap_before;
  }
  state.counters["paste_ms"] = paste_ms;
  state.counters["held_ms"] = held_ms;
  state.counters["removed_ms"] = removed_ms;
  state.counters["kept_rss_mb"] = kept_rss / (1 << 20);
  state.counters["kept_heap_mb"] = kept_heap / (1 << 20);
}
BENCHMARK(BM_ComposerPaste64MiB)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"own", "send"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
