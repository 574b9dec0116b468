// Terminal feed throughput against libvterm alone on the same bytes (an agent interface's mix,
// ordinary scrolling logs, bare line feeds), the cost of the screen copies that the
// user-interface thread pays for each frame it draws, and how long such a copy waits while a
// real terminal floods. And `cat` of 100 MB of mixed log lines through a real pseudo-terminal:
// read by a bare loop (4096 bytes at a time until the end) and by a terminal agent's reader; goal:
// the terminal within 1.2 times the bare loop's time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/process/process.hpp"

#include "terminal/screen.hpp"
#include "terminal/terminal.hpp"

namespace {

constexpr int rows = 28;
constexpr int columns = 90;
constexpr std::size_t chunk = 4096;

// Output shaped like an agent's terminal interface: coloured status lines, cursor jumps,
// line erasures, a redrawn box, wide characters and plain scrolling text.
const std::string& mixed_output() {
  static const std::string bytes = [] {
    std::string out;
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    while (out.size() < (8u << 20)) {
      const int kind = static_cast<int>(next() % 6);
      switch (kind) {
        case 0:
          fmt::format_to(std::back_inserter(out), "\x1b[{};{}H\x1b[2K\x1b[1;3{}mstatus\x1b[0m {} tokens \x1b[38;5;{}m{}\x1b[0m",
                         next() % rows + 1, 1, next() % 8, next() % 100000, next() % 256, "working");
          break;
        case 1:
          fmt::format_to(std::back_inserter(out), "\x1b[38;2;{};{};{}m\xe2\x94\x82\x1b[0m {:<60}\x1b[38;2;10;20;30m\xe2\x94\x82\x1b[0m\r\n",
                         next() % 256, next() % 256, next() % 256, "a line of agent output inside a box");
          break;
        case 2:
          out += "plain scrolling text from a build tool, with some words and numbers 0123456789\r\n";
          break;
        case 3:
          fmt::format_to(std::back_inserter(out), "\x1b[{}A\x1b[{}C\x1b[K\x1b[7m{}\x1b[27m\x1b[{}B\r", next() % 5 + 1,
                         next() % 40, "selected", next() % 5 + 1);
          break;
        case 4:
          out += "\x1b[32m+\x1b[0m added line \xe4\xb8\x96\xe7\x95\x8c wide text \x1b[31m-\x1b[0m removed\r\n";
          break;
        default:
          out += "\x1b[?25l\x1b[s\x1b[1;1H\x1b[44;97m spinner \x1b[0m\x1b[u\x1b[?25h";
          break;
      }
    }
    return out;
  }();
  return bytes;
}

// A build or server log: every line scrolls, most of them with a coloured level and a dim time.
const std::string& log_output() {
  static const std::string bytes = [] {
    std::string out;
    std::uint32_t seed = 777;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    static const char* const levels[] = {"\x1b[32mINFO\x1b[0m", "\x1b[33mWARN\x1b[0m", "\x1b[36mDEBUG\x1b[0m"};
    while (out.size() < (4u << 20)) {
      fmt::format_to(std::back_inserter(out), "\x1b[2m12:{:02}:{:02}.{:03}\x1b[0m {} request {} served in {} ms from cache\r\n",
                     next() % 60, next() % 60, next() % 1000, levels[next() % 3], next() % 100000, next() % 500);
    }
    return out;
  }();
  return bytes;
}

// Nothing but line feeds at the bottom of the screen (`yes ''`): pure scrolling.
const std::string& line_feeds() {
  static const std::string bytes = std::string(28, '\n') + std::string(1u << 19, '\n');
  return bytes;
}

const std::string& mix(std::int64_t which) {
  switch (which) {
    case 1: return log_output();
    case 2: return line_feeds();
    default: return mixed_output();
  }
}

const char* mix_name(std::int64_t which) {
  switch (which) {
    case 1: return "scrolling logs";
    case 2: return "bare line feeds";
    default: return "agent interface";
  }
}

void feed_in_chunks(std::string_view bytes, auto&& feed) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk) feed(bytes.substr(at, std::min(chunk, bytes.size() - at)));
}

void BM_LibvtermAlone(benchmark::State& state) {
  const std::string& bytes = mixed_output();
  VTerm* vt = vterm_new(rows, columns);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    feed_in_chunks(bytes, [&](std::string_view part) { vterm_input_write(vt, part.data(), part.size()); });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  vterm_free(vt);
}
BENCHMARK(BM_LibvtermAlone)->Unit(benchmark::kMillisecond);

// The reader thread's path: one lock and one feed per chunk of at most 4096 bytes.
void BM_TerminalFeed(benchmark::State& state) {
  const std::string& bytes = mixed_output();
  terminal::Screen screen(rows, columns, 500);
  std::mutex lock;
  for (auto _ : state) {
    feed_in_chunks(bytes, [&](std::string_view part) {
      std::lock_guard guard(lock);
      screen.feed(part);
      benchmark::DoNotOptimize(screen.take_replies());
    });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_TerminalFeed)->Unit(benchmark::kMillisecond);

// Both feeds in turns within one run, so that a busy machine slows them alike; reports the
// terminal's speed as a share of libvterm's with its own screen layer (goal: at least 80 % on
// each mix).
void BM_FeedShareOfLibvterm(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& bytes = mix(state.range(0));
  state.SetLabel(mix_name(state.range(0)));
  VTerm* vt = vterm_new(rows, columns);
  vterm_set_utf8(vt, 1);
  VTermScreen* vscreen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(vscreen, 1);
  vterm_screen_reset(vscreen, 1);
  terminal::Screen screen(rows, columns, 500);
  std::mutex lock;
  Clock::duration alone{}, ours{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    feed_in_chunks(bytes, [&](std::string_view part) { vterm_input_write(vt, part.data(), part.size()); });
    const auto t1 = Clock::now();
    feed_in_chunks(bytes, [&](std::string_view part) {
      std::lock_guard guard(lock);
      screen.feed(part);
      benchmark::DoNotOptimize(screen.take_replies());
    });
    const auto t2 = Clock::now();
    alone += t1 - t0;
    ours += t2 - t1;
  }
  const double megabytes = static_cast<double>(bytes.size()) * static_cast<double>(state.iterations()) / 1e6;
  const double alone_s = std::chrono::duration<double>(alone).count();
  const double ours_s = std::chrono::duration<double>(ours).count();
  state.counters["libvterm_MBps"] = megabytes / alone_s;
  state.counters["terminal_MBps"] = megabytes / ours_s;
  state.counters["percent_of_libvterm"] = 100.0 * alone_s / ours_s;
  vterm_free(vt);
}
BENCHMARK(BM_FeedShareOfLibvterm)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);

// The user-interface thread's side of a flood: `yes ''` on the largest terminal while the screen
// is taken as a frame loop would. Reports the longest time one take of the shared copy took, as
// the view and the keyboard routing take it every frame (goal: under 2 ms); the longest take
// followed by a copy of the cells into a buffer kept from the last copy; and, for scale, the
// longest fresh copy of a screen of the same size that no thread touches (on a virtual machine
// mostly the cost of touching new memory).
void BM_CopyWaitWhileFlooding(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  std::string folder = "/tmp";
  auto started = terminal::Terminal::start("/bin/sh", {"-c", "exec yes ''"}, folder);
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  terminal::Terminal& term = *started;
  if (auto resized = term.resize(static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1)));
      !resized) {
    state.SkipWithError(resized.error().c_str());
    return;
  }
  Clock::duration longest{}, total{}, longest_copy{}, longest_plain{};
  terminal::Snapshot plain;
  plain.rows = static_cast<std::uint16_t>(state.range(0));
  plain.columns = static_cast<std::uint16_t>(state.range(1));
  plain.cells.resize(static_cast<std::size_t>(plain.rows) * plain.columns);
  terminal::Snapshot kept;
  std::int64_t takes = 0;
  for (auto _ : state) {
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until) {
      {
        const auto before = Clock::now();
        auto taken = term.shared_snapshot();
        const auto took = Clock::now() - before;
        if (!taken) {
          state.SkipWithError(taken.error().c_str());
          return;
        }
        benchmark::DoNotOptimize(taken);
        longest = std::max(longest, took);
        total += took;
        ++takes;
        kept = **taken;
        benchmark::DoNotOptimize(kept);
        longest_copy = std::max(longest_copy, Clock::now() - before);
      }  // lets go of the shared copy, as a frame does
      // The same copy of a screen no thread touches, into fresh memory.
      const auto plain_start = Clock::now();
      terminal::Snapshot plain_copy = plain;
      benchmark::DoNotOptimize(plain_copy);
      longest_plain = std::max(longest_plain, Clock::now() - plain_start);
      // About a frame's worth of other work between takes.
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  }
  state.SetLabel("goal: longest take under 2 ms");
  state.counters["longest_take_ms"] = std::chrono::duration<double, std::milli>(longest).count();
  state.counters["mean_take_ms"] = std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(takes);
  state.counters["longest_take_and_copy_ms"] = std::chrono::duration<double, std::milli>(longest_copy).count();
  state.counters["longest_fresh_copy_ms"] = std::chrono::duration<double, std::milli>(longest_plain).count();
  state.counters["takes"] = static_cast<double>(takes);
}
BENCHMARK(BM_CopyWaitWhileFlooding)->Args({28, 90})->Args({100, 240})->Iterations(1)->Unit(benchmark::kMillisecond);

terminal::Screen& filled_screen() {
  static terminal::Screen screen(rows, columns, 500);
  static const bool fed = [] {
    screen.feed(mixed_output().substr(0, 1u << 20));
    return true;
  }();
  (void)fed;
  return screen;
}

void BM_Snapshot(benchmark::State& state) {
  terminal::Screen& screen = filled_screen();
  screen.set_scrollback(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(screen.snapshot());
  screen.set_scrollback(0);
}
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_SnapshotText(benchmark::State& state) {
  const terminal::Snapshot snap = filled_screen().snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(snap.text());
}
BENCHMARK(BM_SnapshotText)->Unit(benchmark::kMicrosecond);

void BM_SnapshotFormatted(benchmark::State& state) {
  const terminal::Snapshot snap = filled_screen().snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(snap.formatted());
}
BENCHMARK(BM_SnapshotFormatted)->Unit(benchmark::kMicrosecond);

// A file removed at exit.
struct TemporaryFile {
  std::filesystem::path path;
  ~TemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

// 4 MB of log lines of several kinds (coloured levels, long lines that wrap, wide characters,
// stack frames), as a program writes them: lines end in a bare line feed.
const std::string& log_block() {
  static const std::string block = [] {
    std::string out;
    std::uint32_t seed = 4242;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    while (out.size() < (4u << 20)) {
      switch (next() % 4) {
        case 0:
          fmt::format_to(std::back_inserter(out), "\x1b[2m12:{:02}:{:02}\x1b[0m \x1b[32mINFO\x1b[0m request {} served in {} ms\n",
                         next() % 60, next() % 60, next() % 100000, next() % 500);
          break;
        case 1:
          fmt::format_to(std::back_inserter(out), "\x1b[33mWARN\x1b[0m retrying job {} {}\n", next() % 1000,
                         std::string(40 + next() % 160, 'p'));
          break;
        case 2:
          fmt::format_to(std::back_inserter(out), "\x1b[1;31mERROR\x1b[0m {}: \xe5\xa4\xb1\xe8\xb4\xa5 \xe2\x9c\x93 unicode text\n",
                         next() % 100000);
          break;
        default:
          fmt::format_to(std::back_inserter(out), "    at module_{}.function_{} (src/file_{}.cpp:{})\n", next() % 13,
                         next() % 7, next() % 31, next() % 1000);
          break;
      }
    }
    return out;
  }();
  return block;
}

// 100 MB of `log_block`, written once to a temporary file that is removed at exit.
const std::filesystem::path& hundred_megabyte_log() {
  static const TemporaryFile file{[] {
    std::string pattern = (std::filesystem::temp_directory_path() / "loomhall-bench-log-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) ::close(fd);
    std::ofstream out(pattern, std::ios::binary | std::ios::trunc);
    const std::string& block = log_block();
    for (std::size_t written = 0; written < (100u << 20); written += block.size()) out << block;
    return std::filesystem::path(pattern);
  }()};
  return file.path;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// `cat` of the log read by a bare loop on the master side of a pseudo-terminal of the terminal's
// size, 4096 bytes at a time until the end; the failure's text, or nothing.
std::optional<std::string> cat_bare(const std::filesystem::path& log) {
  base::process::SpawnOptions options;
  options.program = "/bin/cat";
  options.args = {log.string()};
  auto child = base::process::spawn_in_pty(options, terminal::initial_rows, terminal::initial_columns);
  if (!child) return child.error();
  char buffer[chunk];
  for (;;) {
    const ssize_t n = ::read(child->master.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  child->child.kill_and_reap();
  return std::nullopt;
}

// `cat` of the log in a terminal agent's terminal, until its output has ended on the published
// screen.
std::optional<std::string> cat_in_terminal(const std::filesystem::path& log) {
  auto term = terminal::Terminal::start("/bin/cat", {log.string()}, log.parent_path());
  if (!term) return term.error();
  // The end of the output wakes this thread, which sleeps meanwhile and costs nothing.
  auto ended = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  term->set_wake([ended] { ended->second.notify_all(); });
  std::unique_lock lock(ended->first);
  while (!term->output_ended()) ended->second.wait_for(lock, std::chrono::milliseconds(100));
  return std::nullopt;
}

// Argument 0: the bare loop; 1: a terminal agent's reader, which feeds the output to its screen
// and publishes copies. The CPU time of this process per run is reported as "cpu_s".
void BM_CatThroughPty(benchmark::State& state) {
  const bool emulated = state.range(0) == 1;
  const std::filesystem::path& log = hundred_megabyte_log();
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    if (auto failed = emulated ? cat_in_terminal(log) : cat_bare(log)) {
      state.SkipWithError(failed->c_str());
      return;
    }
    cpu += process_cpu_seconds() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(log)));
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.SetLabel(emulated ? "terminal agent's reader" : "bare openpty read loop");
}
BENCHMARK(BM_CatThroughPty)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in turns within one run, so that a busy machine slows them alike: reports the terminal's
// time as a multiple of the bare loop's (goal: at most 1.2) and the CPU time each pays.
void BM_CatThroughPtyShare(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::filesystem::path& log = hundred_megabyte_log();
  Clock::duration bare{}, emulated{};
  double bare_cpu = 0, emulated_cpu = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    auto failed = cat_bare(log);
    const auto t1 = Clock::now();
    const double cpu1 = process_cpu_seconds();
    if (!failed) failed = cat_in_terminal(log);
    const auto t2 = Clock::now();
    if (failed) {
      state.SkipWithError(failed->c_str());
      return;
    }
    bare += t1 - t0;
    emulated += t2 - t1;
    bare_cpu += cpu1 - cpu0;
    emulated_cpu += process_cpu_seconds() - cpu1;
  }
  const double runs = static_cast<double>(state.iterations());
  state.SetLabel("goal: terminal within 1.2 times the bare loop");
  state.counters["bare_s"] = std::chrono::duration<double>(bare).count() / runs;
  state.counters["terminal_s"] = std::chrono::duration<double>(emulated).count() / runs;
  state.counters["times_bare"] = std::chrono::duration<double>(emulated) / std::chrono::duration<double>(bare);
  state.counters["bare_cpu_s"] = bare_cpu / runs;
  state.counters["terminal_cpu_s"] = emulated_cpu / runs;
}
BENCHMARK(BM_CatThroughPtyShare)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The screen thread's share of `cat` of the log, without the pseudo-terminal: the log's lines as
// the terminal delivers them (each line feed preceded by a carriage return) fed to a screen in
// the pieces that the screen thread feeds under its lock, while the output floods (argument 1) or
// as if each piece came after a pause (0).
void BM_FeedCatLog(benchmark::State& state) {
  static const std::string bytes = [] {
    std::string out;
    for (char c : log_block()) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }();
  terminal::Screen screen(rows, columns, 500);
  screen.set_flooding(state.range(0) == 1);
  for (auto _ : state) {
    for (std::size_t at = 0; at < bytes.size(); at += 512) {
      screen.feed(std::string_view(bytes).substr(at, 512));
      benchmark::DoNotOptimize(screen.take_replies());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FeedCatLog)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
