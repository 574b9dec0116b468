#include "terminal/terminal.hpp"
#include "base/build_paths.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pid_namespace_support.hpp"
#include "vterm_reference.hpp"
#include "wait_until.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace terminal_test {

namespace {

using namespace std::chrono_literals;
using terminal::Terminal;

constexpr auto patience = 60s;

std::filesystem::path temp_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "terminal-test-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    return std::filesystem::path(made ? made : "/tmp");
  }();
  return folder;
}

Terminal start_sh(const std::string& script, const terminal::EnvPairs& env = {}) {
  auto started = Terminal::start_with_env("/bin/sh", {"-c", script}, temp_folder(), env);
  if (!started) ADD_FAILURE() << started.error();
  return std::move(*started);
}

// Polls until `done` holds; the terminal is polled too, as the frame loop would.
bool wait_until(Terminal& term, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    term.poll();
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool wait_for_text(Terminal& term, const std::string& needle) {
  const bool found = wait_until(term, [&] { return term.screen().find(needle) != std::string::npos; });
  if (!found) ADD_FAILURE() << "never saw \"" << needle << "\" on:\n" << term.screen();
  return found;
}

bool wait_for_exit(Terminal& term) {
  const bool ended = wait_until(term, [&] { return term.exit_status().has_value(); });
  if (!ended) ADD_FAILURE() << "the child never ended";
  return ended;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // A zombie has ended already; only its parent has not collected it yet.
  const auto state_at = line.rfind(')');
  return state_at != std::string::npos && line.size() > state_at + 2 && line[state_at + 2] == 'Z';
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The terminal's threads end once it is gone.
bool threads_return_to(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (thread_count() > expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return thread_count() <= expected;
}

bool has_no_children() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Terminal, RefusedStartsLeaveNothingRunning) {
  const auto file = temp_folder() / "a-file";
  std::ofstream(file) << "not a folder";
  struct Case {
    std::string program;
    std::filesystem::path folder;
    std::string error;
  };
  const Case cases[] = {
      {"", temp_folder(), "Choose an executable"},
      {"   \t", temp_folder(), "Choose an executable"},
      {"/bin/sh", file, "Project folder does not exist"},
      {"/bin/sh", temp_folder() / "missing", "Project folder does not exist"},
      {"no-such-program-anywhere", temp_folder(), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.folder.string());
    auto started = Terminal::start(c.program, {}, c.folder);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    EXPECT_TRUE(has_no_children());
  }
}

TEST(Terminal, StartsAt28By90AndResizesWithinLimits) {
  Terminal term = start_sh("stty size; read line; stty size; read line");
  EXPECT_GT(term.id(), 0u);
  ASSERT_TRUE(term.process_id().has_value());
  EXPECT_FALSE(term.remote_size_held());
  ASSERT_TRUE(wait_for_text(term, "28 90"));
  auto snap = term.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->rows, 28);
  EXPECT_EQ(snap->columns, 90);

  ASSERT_TRUE(term.resize(2, 500));
  EXPECT_EQ(term.size(), (std::pair<std::uint16_t, std::uint16_t>(4, 240)));
  ASSERT_TRUE(term.resize(4, 240));
  ASSERT_TRUE(term.write("\r"));
  ASSERT_TRUE(wait_for_text(term, "4 240"));
  snap = term.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->rows, 4);
  EXPECT_EQ(snap->columns, 240);

  ASSERT_TRUE(term.resize(500, 3));
  EXPECT_EQ(term.size(), (std::pair<std::uint16_t, std::uint16_t>(100, 20)));
}

TEST(Terminal, ScrollbackKeepsTheLast500LinesAndRemoteCopiesLeaveTheLocalOffset) {
  auto started = Terminal::start("seq", {"1", "2000"}, temp_folder());
  ASSERT_TRUE(started) << started.error();
  Terminal& term = *started;
  ASSERT_TRUE(wait_for_text(term, "2000"));
  EXPECT_EQ(first_line(term.screen()), "1974");

  term.scroll(10000);
  auto snap = term.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->scrollback, 500u);
  EXPECT_EQ(first_line(snap->text()), "1474");
  EXPECT_EQ(first_line(term.screen()), "1474");

  auto remote = term.remote_snapshot(200);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->scrollback, 200u);
  EXPECT_EQ(first_line(remote->text()), "1774");
  EXPECT_EQ(first_line(term.snapshot()->text()), "1474");
  EXPECT_EQ(term.remote_snapshot(100000)->scrollback, 500u);

  term.scroll(0);
  EXPECT_EQ(first_line(term.screen()), "1974");
}

TEST(Terminal, InputReachesTheChildWithinItsBounds) {
  auto started = Terminal::start("cat", {}, temp_folder());
  ASSERT_TRUE(started) << started.error();
  Terminal& term = *started;
  ASSERT_TRUE(term.write("hello from the queue\r"));
  ASSERT_TRUE(wait_until(term, [&] {
    const std::string text = term.screen();
    return text.find("hello from the queue\nhello from the queue") != std::string::npos;
  })) << term.screen();

  EXPECT_TRUE(term.write(""));
  EXPECT_TRUE(term.write("after an empty message\r"));
  EXPECT_TRUE(wait_for_text(term, "after an empty message\nafter an empty message"));
  EXPECT_TRUE(term.write(std::string(16384, 'a')));
  auto too_long = term.write(std::string(16385, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "Input exceeds 16 KiB; split the paste");
}

// The nice value of each of this process's threads with the given name (/proc's stat, field 19),
// by thread id.
std::map<std::string, int> thread_niceness(const std::string& name) {
  std::map<std::string, int> values;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    std::getline(comm, found);
    if (found != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // A thread that ended since it was listed (an earlier test's reader) has no stat left to read.
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 > text.size()) continue;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) values[task.path().filename().string()] = std::stoi(field);
    }
  }
  return values;
}

// Agents flooding their terminals must not take the processors from the window and from typing:
// once a terminal's output comes while it is not shown, the threads that read and emulate it run
// at the lowest nice level; the one that writes input never does. A shown terminal's output threads
// keep the program's level, so that its emulator keeps up beside the window's drawing, also when it
// was hidden before.
TEST(Terminal, OutputThreadsOfAHiddenTerminalRunBelowTheProgramAndInputDoesNot) {
  // Readers of earlier tests' terminals may still be ending: only the threads that this
  // terminal starts count.
  std::map<std::string, std::map<std::string, int>> before;
  for (const char* name : {"term-reader", "term-screen", "term-writer"}) before[name] = thread_niceness(name);
  auto started = Terminal::start("cat", {}, temp_folder());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->write("x\r"));
  ASSERT_TRUE(wait_for_text(*started, "x\nx"));
  errno = 0;
  const int program = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  const auto expect_level = [&before](const char* name, int level) {
    int found = 0;
    for (const auto& [thread, value] : thread_niceness(name)) {
      if (before[name].contains(thread)) continue;
      ++found;
      EXPECT_EQ(value, level) << name;
    }
    EXPECT_EQ(found, 1) << name;
  };
  for (const char* name : {"term-reader", "term-screen", "term-writer"}) expect_level(name, program);
  // A line typed and its echo, then cat's copy of it, on the screen.
  const auto echoed = [&](const std::string& line) {
    return started->write(line + "\r") && wait_for_text(*started, line + "\n" + line);
  };
  // Each round's lines carry its own `tag`: text left on the screen by an earlier round would be
  // found before the new output was taken.
  const auto hide = [&](const std::string& tag) {
    started->set_output_wakes(false);
    // The screen thread steps down with the first output taken while hidden, the reader with its
    // next read.
    ASSERT_TRUE(echoed(tag + "y"));
    ASSERT_TRUE(echoed(tag + "z"));
    for (const char* name : {"term-reader", "term-screen"}) expect_level(name, 19);
    expect_level("term-writer", program);
  };
  // Shown again, its output threads hand their work to threads at the view's level (this test's
  // thread) with their next output, and the lowered ones end. What it shows goes on as before.
  const auto raised = [&] {
    for (const char* name : {"term-reader", "term-screen"}) {
      int found = 0;
      for (const auto& [thread, value] : thread_niceness(name)) {
        if (before[name].contains(thread)) continue;
        if (value != program) return false;
        ++found;
      }
      if (found != 1) return false;
    }
    return true;
  };
  const auto show = [&](const std::string& tag) {
    started->set_output_wakes(true);
    // Each round's output is a next output; the lowered threads end a moment after they handed over.
    int round = 0;
    bool echoing = true;
    test_support::wait_until([&] { return raised() || !(echoing = echoed(tag + "w" + std::to_string(round++))); }, 60s,
                             0ms);
    ASSERT_TRUE(echoing) << "round " << round;
    EXPECT_TRUE(raised());
    EXPECT_TRUE(echoed(tag + "after"));
  };
  hide("a");
  show("a");
  // Hidden once more, they step down again; shown, they come back up.
  hide("b");
  show("b");
}

TEST(Terminal, AChildThatNeverReadsFillsTheQueue) {
  const std::size_t threads_before = thread_count();
  std::optional<Terminal> started = start_sh("exec sleep 1000");
  Terminal& term = *started;
  const std::string paste(16384, 'x');
  std::string error;
  for (int i = 0; i < 1000 && error.empty(); ++i) {
    if (auto sent = term.write(paste); !sent) error = sent.error();
  }
  EXPECT_EQ(error, "Terminal input not queued: sending on a full channel");
  ASSERT_TRUE(term.stop());
  ASSERT_TRUE(wait_for_exit(term));
  EXPECT_EQ(*term.exit_status(), "Terminated by Killed");
  EXPECT_EQ(term.exit_success(), false);
  // The writer was stuck in a write that the child never read; it ends with the terminal.
  started.reset();
  EXPECT_TRUE(threads_return_to(threads_before));
}

TEST(Terminal, ExitTextsAndWhatFollowsTheExit) {
  struct Case {
    std::string script;
    std::string status;
    bool success;
  };
  const Case cases[] = {
      {"exit 0", "Success", true},
      {"exit 3", "Exited with code 3", false},
      {"kill -TERM $$", "Terminated by Terminated", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Terminal term = start_sh(c.script);
    ASSERT_TRUE(wait_for_exit(term));
    EXPECT_EQ(*term.exit_status(), c.status);
    EXPECT_EQ(term.exit_success(), c.success);
    EXPECT_FALSE(term.process_id().has_value());
    EXPECT_EQ(term.write("x").error(), "Process has exited");
    EXPECT_EQ(term.write(std::string(16385, 'x')).error(), "Process has exited");
    EXPECT_TRUE(term.stop());
    EXPECT_EQ(*term.exit_status(), c.status);
  }
}

TEST(Terminal, StopOnAnExitedChildRecordsTheExit) {
  Terminal term = start_sh("exit 7");
  const pid_t pid = static_cast<pid_t>(*term.process_id());
  // Look without reaping (and without polling): the child has ended once it is a zombie.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(process_gone(pid));
  EXPECT_FALSE(term.exit_status().has_value());
  EXPECT_TRUE(term.stop());
  EXPECT_EQ(term.exit_status(), "Exited with code 7");
}

TEST(Terminal, StopKillsTheWholeProcessGroup) {
  Terminal term = start_sh("sleep 1000 & echo \"grandchild=$!\"; wait");
  ASSERT_TRUE(wait_for_text(term, "grandchild="));
  const std::string text = term.screen();
  const pid_t grandchild = std::stoi(text.substr(text.find('=') + 1));
  ASSERT_GT(grandchild, 1);
  EXPECT_FALSE(process_gone(grandchild));
  ASSERT_TRUE(term.stop());
  ASSERT_TRUE(wait_for_exit(term));
  EXPECT_EQ(*term.exit_status(), "Terminated by Killed");
  EXPECT_TRUE(wait_until(term, [&] { return process_gone(grandchild); }));
}

TEST(Terminal, DroppingARunningTerminalEndsAndReapsItsChild) {
  const std::size_t threads_before = thread_count();
  pid_t pid = 0;
  {
    Terminal term = start_sh("exec sleep 1000");
    pid = static_cast<pid_t>(*term.process_id());
  }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(has_no_children());
  EXPECT_TRUE(threads_return_to(threads_before));
}

// A terminal whose child ended and was polled long ago is closed after another terminal started:
// closing it must leave the other alone, even when the old id is handed out again at once.
TEST(Terminal, ClosingAnEndedTerminalLeavesTheTerminalThatReusedItsId) {
  if (!pid_namespace::inside()) return pid_namespace::rerun_inside("Terminal.ClosingAnEndedTerminalLeavesTheTerminalThatReusedItsId");
  std::optional<Terminal> ended = start_sh("exit 0");
  const pid_t old_id = static_cast<pid_t>(*ended->process_id());
  ASSERT_TRUE(wait_for_exit(*ended));
  ASSERT_TRUE(pid_namespace::next_pid_is(old_id));
  Terminal other = start_sh("echo started; exec sleep 1000");
  ASSERT_TRUE(wait_for_text(other, "started"));
  EXPECT_TRUE(ended->stop());
  ended.reset();
  std::this_thread::sleep_for(100ms);
  other.poll();
  EXPECT_FALSE(other.exit_status().has_value()) << "closing the ended terminal killed " << *other.exit_status();
}

// A full-screen program shown while the window is made smaller and then larger again: when it
// ends, the shell's lines are back in their rows and in order, the older ones in the scrollback.
TEST(Terminal, ResizesUnderAFullScreenProgramKeepTheShellsLines) {
  Terminal term = start_sh(
      "i=1; while [ $i -le 60 ]; do echo \"line $i\"; i=$((i+1)); done;"
      "printf '\\033[?1049h\\033[H\\033[2Jfull screen'; read x; printf '\\033[?1049l'; exec sleep 1000");
  ASSERT_TRUE(wait_for_text(term, "full screen"));
  std::string expected;
  for (int i = 34; i <= 60; ++i) expected += "line " + std::to_string(i) + (i < 60 ? "\n" : "");
  ASSERT_TRUE(term.resize(6, 90));
  ASSERT_TRUE(term.write("\r"));
  ASSERT_TRUE(wait_until(term, [&] { return !term.snapshot().value().alternate_screen; })) << term.screen();
  EXPECT_EQ(term.screen(), "line 56\nline 57\nline 58\nline 59\nline 60");
  ASSERT_TRUE(term.resize(28, 90));
  EXPECT_EQ(term.screen(), expected);
  term.scroll(500);
  EXPECT_EQ(term.snapshot().value().scrollback, 33u);
  EXPECT_EQ(first_line(term.screen()), "line 1");
}

TEST(Terminal, ReaderScreenAndWriterThreadsCarryNames) {
  Terminal term = start_sh("exec sleep 1000");
  auto thread_names = [] {
    std::multiset<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    return names;
  };
  // Each thread names itself as it starts.
  EXPECT_TRUE(wait_until(term, [&] {
    const auto names = thread_names();
    return names.count("term-reader") >= 1 && names.count("term-screen") >= 1 && names.count("term-writer") >= 1;
  }));
}

// A program that floods its terminal must not hold up the window: the copies the window draws
// from never wait for the reader, and while the output keeps coming they keep following it, with
// resizes and scrolls in between. (How long a copy takes is measured in bench/bench_terminal.)
TEST(Terminal, AFloodingTerminalNeverHoldsUpTheCopies) {
  Terminal term = start_sh("echo flooding; exec seq 1 999999999999");
  ASSERT_TRUE(term.resize(100, 240));
  ASSERT_TRUE(wait_until(term, [&] { return term.snapshot().value().rows == 100; }));
  {
    // With the emulator's lock held, as the reader holds it in the middle of a feed, copies and
    // text still come.
    auto held = terminal::detail::hold_screen(term);
    auto copies = std::async(std::launch::async, [&] {
      for (int i = 0; i < 5; ++i) {
        if (!term.snapshot()) return false;
      }
      (void)term.screen();
      return true;
    });
    const bool done = copies.wait_for(patience) == std::future_status::ready;
    held.reset();
    ASSERT_TRUE(done) << "a copy waited for the emulator's lock";
    EXPECT_TRUE(copies.get());
  }
  std::set<std::string> screens;
  std::size_t copies = 0;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (screens.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    auto copy = term.snapshot();
    ASSERT_TRUE(copy) << copy.error();
    ASSERT_EQ(copy->cells.size(), std::size_t{copy->rows} * copy->columns);
    if (copy->scrollback == 0) screens.insert(copy->text());
    if (++copies % 10 == 0) {
      term.scroll(copies % 20 == 0 ? 0 : 5);
      ASSERT_TRUE(term.resize(copies % 20 == 0 ? 100 : 99, 240));
    }
  }
  EXPECT_GE(screens.size(), 5u) << "the copies stopped following the output";
  term.poll();
  EXPECT_FALSE(term.exit_status().has_value()) << "the flood ended before the copies were taken";
}

// While the emulator is held up, a shown terminal's reader goes on taking the program's output,
// far beyond its queue of reads, so that the program is not held up with it; once the emulator
// is back, every line comes out in its place.
TEST(Terminal, AShownTerminalTakesTheProgramsOutputWhileItsEmulatorIsHeldUp) {
  const std::filesystem::path wrote = temp_folder() / "wrote-every-line";
  std::filesystem::remove(wrote);
  Terminal term = start_sh("read go; seq 1 150000; : > '" + wrote.string() + "'; exec sleep 1000");
  {
    auto held = terminal::detail::hold_screen(term);
    ASSERT_TRUE(term.write("go\r"));
    // About a megabyte: many times what the queue of reads and the kernel's buffer hold.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!std::filesystem::exists(wrote) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    held.reset();
    ASSERT_TRUE(std::filesystem::exists(wrote)) << "the program waited for the emulator";
  }
  ASSERT_TRUE(wait_until(term, [&] { return term.screen().find("150000") != std::string::npos; })) << term.screen();
  for (std::size_t offset : {500, 250, 0}) {
    term.scroll(offset);
    std::istringstream lines(term.screen());
    std::vector<long> numbers;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) numbers.push_back(std::stol(line));
    }
    ASSERT_FALSE(numbers.empty()) << offset;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "scrolled back " << offset << ":\n" << term.screen();
    }
    if (offset == 0) EXPECT_EQ(numbers.back(), 150000);
  }
}

TEST(Terminal, SharedCopiesStayAsTakenWhileLaterOnesFollowTheFlood) {
  Terminal term = start_sh("exec seq 1 999999999999");
  ASSERT_TRUE(wait_until(term, [&] { return term.screen().find('\n') != std::string::npos; }));
  const auto held = term.shared_snapshot();
  ASSERT_TRUE(held) << held.error();
  const std::string held_text = (*held)->text();
  // Each later copy is let go of at once, as a frame does, so the flood's publishes fill those
  // again; the one still held must never be among them.
  std::set<std::string> screens;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (screens.size() < 20 && std::chrono::steady_clock::now() < deadline) {
    auto taken = term.shared_snapshot();
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_EQ((*taken)->cells.size(), std::size_t{(*taken)->rows} * (*taken)->columns);
    screens.insert((*taken)->text());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(screens.size(), 20u) << "the shared copies stopped following the output";
  EXPECT_EQ((*held)->text(), held_text) << "a held copy was written over";
  // The copy that `snapshot` makes is the same screen.
  auto copy = term.snapshot();
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->text().empty());
}

TEST(Terminal, WakesItsViewForOutputAndForTheEnd) {
  auto wakes = std::make_shared<std::atomic<int>>(0);
  Terminal term = start_sh("read line; echo \"got $line\"; read line");
  term.set_wake([wakes] { wakes->fetch_add(1); });
  ASSERT_TRUE(term.write("first\r"));
  ASSERT_TRUE(wait_for_text(term, "got first"));
  // The wake follows the published copy, so the text can be seen a moment before it runs.
  const auto first_deadline = std::chrono::steady_clock::now() + patience;
  while (wakes->load() == 0 && std::chrono::steady_clock::now() < first_deadline) std::this_thread::sleep_for(2ms);
  EXPECT_GE(wakes->load(), 1);
  // Without output there is nothing to wake for (the wake follows the copy it announces).
  std::this_thread::sleep_for(50ms);
  const int after_output = wakes->load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(wakes->load(), after_output);
  ASSERT_TRUE(term.write("second\r"));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (wakes->load() == after_output && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GT(wakes->load(), after_output) << "the end of the output woke nobody";
  EXPECT_TRUE(wait_for_exit(term));
}

// While output floods, the view is woken only now and then; the screen the flood leaves behind
// must still wake it, though the program goes on running without printing more.
TEST(Terminal, TheScreenAFloodLeavesWakesItsView) {
  Terminal term = start_sh("seq 1 60000; echo flood over; exec sleep 1000");
  // What the view would draw at each wake. The wake runs on the screen thread, after the copy it
  // announces is published; it may run while the terminal is dropped, so it reads the terminal
  // only until the test lets go of it.
  struct Probe {
    std::mutex mutex;
    Terminal* term = nullptr;
    bool saw_the_end = false;
  };
  auto probe = std::make_shared<Probe>();
  probe->term = &term;
  term.set_wake([probe] {
    std::lock_guard lock(probe->mutex);
    if (probe->term && probe->term->screen().find("flood over") != std::string::npos) probe->saw_the_end = true;
  });
  EXPECT_TRUE(wait_for_text(term, "flood over"));
  const auto seen = [&probe] {
    std::lock_guard lock(probe->mutex);
    return probe->saw_the_end;
  };
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!seen() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(seen()) << "the flood's last screen woke nobody";
  std::lock_guard lock(probe->mutex);
  probe->term = nullptr;
}

// Two pieces a few milliseconds apart: too far apart for the screen thread to look for the second
// on its own schedule, too close for it to be published as it comes (the first was, a moment
// before). It must still reach the view once the output pauses, not wait for output that never
// comes.
TEST(Terminal, OutputThatPausesSoonAfterTheLastCopyIsStillPublished) {
  Terminal term = start_sh(
      "/usr/bin/python3 -c 'import sys, time\n"
      "sys.stdout.write(\"first \"); sys.stdout.flush(); time.sleep(0.004)\n"
      "sys.stdout.write(\"second\"); sys.stdout.flush(); time.sleep(60)'");
  EXPECT_TRUE(wait_for_text(term, "first second"));
}

TEST(Terminal, AHiddenTerminalWakesOnlyForTheEndOfItsOutputAndReportsWhatItMissed) {
  auto wakes = std::make_shared<std::atomic<int>>(0);
  Terminal term = start_sh("read line; echo \"got $line\"; read line; echo \"then $line\"; read line");
  term.set_wake([wakes] { wakes->fetch_add(1); });
  EXPECT_FALSE(term.set_output_wakes(false)) << "nothing was missed yet";
  ASSERT_TRUE(term.write("first\r"));
  ASSERT_TRUE(wait_for_text(term, "got first"));
  EXPECT_EQ(wakes->load(), 0) << "output published while hidden woke the view";
  // Shown again: the output it did not wake for is reported once.
  EXPECT_TRUE(term.set_output_wakes(true));
  EXPECT_FALSE(term.set_output_wakes(true));
  ASSERT_TRUE(term.write("second\r"));
  ASSERT_TRUE(wait_for_text(term, "then second"));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (wakes->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(wakes->load(), 1) << "a shown terminal's output woke nobody";
  // Hidden again, its end still wakes: the card shows that the process ended.
  term.set_output_wakes(false);
  const int before_end = wakes->load();
  ASSERT_TRUE(term.write("third\r"));
  ASSERT_TRUE(wait_for_exit(term));
  const auto end_deadline = std::chrono::steady_clock::now() + patience;
  while (wakes->load() == before_end && std::chrono::steady_clock::now() < end_deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_GT(wakes->load(), before_end) << "the end of a hidden terminal's output woke nobody";
}

// A reader waiting for the answer to its input is called once, by the next output, though the
// terminal is hidden; the output after that calls it no more.
TEST(Terminal, TheNextOutputCallsItsWaiterOnceEvenWhileHidden) {
  Terminal term = start_sh("read line; echo \"got $line\"; read line; echo \"then $line\"; read line");
  term.set_output_wakes(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto screen = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  term.wake_on_next_output([calls, screen, mutex, &term] {
    std::lock_guard lock(*mutex);
    // What the call announces is published before it runs.
    if (calls->fetch_add(1) == 0) *screen = term.screen();
  });
  ASSERT_TRUE(term.write("first\r"));
  ASSERT_TRUE(wait_for_text(term, "got first"));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (calls->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(calls->load(), 1);
  {
    std::lock_guard lock(*mutex);
    EXPECT_NE(screen->find("first"), std::string::npos) << *screen;
  }
  ASSERT_TRUE(term.write("second\r"));
  ASSERT_TRUE(wait_for_text(term, "then second"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls->load(), 1) << "called again without being asked";
}

TEST(Terminal, EnvironmentOfAnIsolatedAccount) {
  ::setenv("ANTHROPIC_API_KEY", "application-own", 1);
  ::setenv("CODEX_API_KEY", "inherited-codex", 1);
  ::setenv("OPENCODE_CONFIG", "inherited-config", 1);
  ::setenv("TERM", "dumb", 1);
  struct Case {
    terminal::EnvPairs env;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "[application-own][inherited-codex][inherited-config][xterm-256color]"},
      {{{"MORVANE_ISOLATED_ACCOUNT", "1"}, {"ANTHROPIC_API_KEY", "from-the-account"}},
       "[from-the-account][][inherited-config][xterm-256color]"},
      // every inherited provider credential and OpenCode setting goes for an OpenCode account
      {{{"MORVANE_OPENCODE_ACCOUNT", ""}, {"TERM", "vt100"}, {"CODEX_API_KEY", "given"}}, "[][given][][vt100]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Terminal term = start_sh("echo \"[$ANTHROPIC_API_KEY][$CODEX_API_KEY][$OPENCODE_CONFIG][$TERM]\"", c.env);
    EXPECT_TRUE(wait_for_text(term, c.expected));
  }
  for (const char* name : {"ANTHROPIC_API_KEY", "CODEX_API_KEY", "OPENCODE_CONFIG"}) ::unsetenv(name);
}

TEST(Terminal, IdsAreNeverReused) {
  Terminal first = start_sh("exit 0");
  Terminal second = start_sh("exit 0");
  EXPECT_GT(first.id(), 0u);
  EXPECT_GT(second.id(), first.id());
}

TEST(Terminal, BrokenScreenLeavesInputStopAndPolling) {
  Terminal term = start_sh("read line; echo got $line; exec sleep 1000");
  terminal::detail::break_screen(term);
  EXPECT_EQ(term.snapshot().error(), "Terminal screen unavailable");
  EXPECT_EQ(term.shared_snapshot().error(), "Terminal screen unavailable");
  EXPECT_EQ(term.remote_snapshot(3).error(), "Terminal screen unavailable");
  EXPECT_EQ(term.resize(30, 100).error(), "Terminal screen unavailable");
  EXPECT_EQ(term.size(), (std::pair<std::uint16_t, std::uint16_t>(28, 90)));
  EXPECT_EQ(term.screen(), "");
  term.scroll(10);
  EXPECT_TRUE(term.write("line\r"));
  term.poll();
  EXPECT_TRUE(term.stop());
  EXPECT_TRUE(wait_for_exit(term));
}

TEST(Terminal, TheScreenRevisionMovesWithEveryChangeAndStandsWhileTheScreenDoes) {
  Terminal term = start_sh("printf 'first'; read line; printf 'second'; exec sleep 1000");
  ASSERT_TRUE(wait_for_text(term, "first"));
  const std::uint64_t idle = term.screen_revision();
  EXPECT_EQ(term.screen_revision(), idle);
  ASSERT_TRUE(term.remote_snapshot(100).has_value());
  EXPECT_EQ(term.screen_revision(), idle) << "a viewer's copy changes nothing";

  ASSERT_TRUE(term.write("x\r"));
  ASSERT_TRUE(wait_for_text(term, "second"));
  const std::uint64_t output = term.screen_revision();
  EXPECT_GT(output, idle);
  ASSERT_TRUE(term.resize(30, 100));
  EXPECT_GT(term.screen_revision(), output);
  const std::uint64_t resized = term.screen_revision();
  terminal::detail::break_screen(term);
  EXPECT_GT(term.screen_revision(), resized) << "a copy kept from before must not stand for a broken screen";
}

TEST(Terminal, RemoteSizeHoldLastsItsDuration) {
  Terminal term = start_sh("exec sleep 1000");
  EXPECT_FALSE(term.remote_size_held());
  term.hold_remote_size(120s);
  EXPECT_TRUE(term.remote_size_held());
  term.hold_remote_size(30ms);
  EXPECT_TRUE(wait_until(term, [&] { return !term.remote_size_held(); }));
  term.hold_remote_size(0s);
  EXPECT_FALSE(term.remote_size_held());
}

// A flood through a real pseudo-terminal is read in pieces that end anywhere, inside sequences and
// characters too; the screen it leaves, scrollback included, is the one libvterm shows when it
// gets the same output whole.
TEST(Terminal, AFloodLeavesTheScreenLibvtermShowsForTheWholeOutput) {
  std::string output;
  std::uint32_t seed = 2718;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  while (output.size() < (2u << 20)) {
    switch (next() % 6) {
      case 0: output += fmt::format("\x1b[2m12:{:02}\x1b[0m \x1b[32mINFO\x1b[0m request {} served\n", next() % 60, next() % 100000); break;
      case 1: output += fmt::format("\x1b[1;31mERROR\x1b[0m {}: \xe5\xa4\xb1\xe8\xb4\xa5 \xe2\x9c\x93 e\xcc\x81t\xc3\xa9\n", next() % 1000); break;
      case 2: output += fmt::format("\x1b[38;5;{}m{}\x1b[0m wraps\n", next() % 256, std::string(60 + next() % 140, 'w')); break;
      case 3: output += fmt::format("\xf0\x9f\x98\x80 \xe4\xb8\x96\xe7\x95\x8c\t{}\x1b[48;2;{};20;30m \x1b[0m\n", next() % 97, next() % 256); break;
      case 4: output += fmt::format("progress {}%\r\x1b[Kdone \x1b[{}Gmark\n", next() % 100, next() % 80 + 1); break;
      default: output += std::string(next() % 3 == 0 ? 88 : 89, '.') + "\xe4\xb8\x96\xe7\x95\x8c\n"; break;
    }
  }
  const auto file = temp_folder() / "flood.txt";
  std::ofstream(file, std::ios::binary) << output;
  Terminal term = start_sh("exec cat flood.txt");
  ASSERT_TRUE(wait_until(term, [&] { return term.output_ended(); })) << "the output never ended";

  // The terminal's line discipline turns each line feed into a carriage return and a line feed.
  vterm_reference::Screen reference(terminal::initial_rows, terminal::initial_columns);
  for (std::size_t at = 0; at < output.size();) {
    const std::size_t end = output.find('\n', at);
    reference.write(std::string_view(output).substr(at, end - at));
    reference.write("\r\n");
    at = end + 1;
  }
  auto live = term.snapshot();
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(vterm_reference::own_rows(*live), reference.rows());
  EXPECT_EQ(live->cursor.row, reference.cursor().row);
  EXPECT_EQ(live->cursor.column, reference.cursor().col);
  const std::vector<std::string>& scrolled = reference.scrolled();
  ASSERT_GE(scrolled.size(), terminal::scrollback_lines);
  for (std::size_t offset : {terminal::scrollback_lines, std::size_t{1}}) {
    SCOPED_TRACE(offset);
    term.scroll(offset);
    auto back = term.snapshot();
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->scrollback, offset);
    for (std::size_t row = 0; row < offset && row < back->rows; ++row) {
      EXPECT_EQ(vterm_reference::own_row(*back, static_cast<std::uint16_t>(row)), scrolled[scrolled.size() - offset + row])
          << "row " << row;
    }
  }
}

TEST(Terminal, AnswersACursorPositionQuery) {
  Terminal term = start_sh("stty -echo -icanon; printf 'ab\\033[6n'; reply=$(dd bs=1 count=6 2>/dev/null | od -An -c); echo; echo \"reply:$reply\"");
  EXPECT_TRUE(wait_for_text(term, "reply: 033   [   1   ;   3   R"));
}

// An agent tool's own full-screen interface, offline with an empty home: it switches to the
// alternate screen and turns on bracketed paste and mouse reports in the SGR encoding.
// (Codex's interface is left out: it starts a daemon of its own outside the terminal's group.)
TEST(Terminal, RunsARealAgentInterface) {
  const std::filesystem::path bin = std::filesystem::path(build_paths::source_dir()) / "tests/peers/node_modules/.bin";
  if (!std::filesystem::exists(bin / "opencode")) {
    GTEST_SKIP() << "the npm test peers are not installed in " << bin << " (run scripts/install-peers)";
  }
  const std::filesystem::path home = temp_folder() / "agent-home";
  const terminal::EnvPairs env = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_STATE_HOME", (home / ".local/state").string()},
  };
  {
    auto opencode = Terminal::start_with_env((bin / "opencode").string(), {}, temp_folder(), env);
    ASSERT_TRUE(opencode) << opencode.error();
    ASSERT_TRUE(wait_until(*opencode, [&] {
      auto snap = opencode->snapshot();
      return snap && snap->alternate_screen && snap->mouse_mode != terminal::MouseMode::None &&
             snap->text().find("Ask anything") != std::string::npos;
    })) << opencode->screen();
    auto snap = opencode->snapshot();
    EXPECT_EQ(snap->mouse_mode, terminal::MouseMode::AnyMotion);
    EXPECT_EQ(snap->mouse_encoding, terminal::MouseEncoding::Sgr);
    EXPECT_TRUE(snap->bracketed_paste);
    ASSERT_TRUE(opencode->write("typed into the agent"));
    EXPECT_TRUE(wait_for_text(*opencode, "typed into the agent"));
  }
}

}  // namespace

}  // namespace terminal_test
