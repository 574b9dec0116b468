/*
 * Starts real child processes and checks what their owner can rely on: how an end is reported,
 * which processes a kill reaches, and which descriptors, variables, folder and terminal a child
 * gets. Shell scripts report through a pipe or terminal, and /proc shows what a child cannot tell
 * itself. A child leads its own process group, so killing the group takes its grandchildren along,
 * but its id may be signalled only until the child is reaped. The helpers poll against deadlines
 * instead of trusting one fixed sleep. The code needs Linux, for /proc and private process
 * namespaces.
 */
#include "base/process/process.hpp"
#include "base/process/stderr_tail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pid_namespace_support.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace base_process_test {

namespace proc = base::process;
namespace fs = base::fs;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

proc::SpawnOptions shell(std::string script) {
  proc::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

// Reads a stream to its end, giving up after a generous deadline instead of hanging the suite.
std::string read_all(int fd, std::chrono::seconds limit = 60s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    // poll waits 100 ms at most, so the deadline is looked at again even when the stream stays
    // silent. A timeout and an interrupted call both lead back to that check.
    if (::poll(&entry, 1, 100) <= 0) continue;
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file, or EIO on a pseudo-terminal whose slave side closed
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

std::string run_for_output(proc::SpawnOptions options) {
  auto child = proc::spawn(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  // The output is read to its end before the wait, because a child blocked on a full pipe would
  // never exit. wait_for holds an empty optional when time runs out, so has_value() means that the
  // child ended.
  std::string out = read_all(child->stdout_pipe().get());
  EXPECT_TRUE(child->wait_for(60s).value().has_value());
  return out;
}

// The entries of /proc/<pid>/fd are named after the descriptor numbers, hence the sets of strings
// in the comparisons. The process has to exist, or the iterator throws.
std::set<std::string> open_fds(pid_t pid) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(stdfs::path("/proc") / std::to_string(pid) / "fd")) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The third field of /proc/<pid>/stat (R, S, D, Z…) and the name in the second.
std::pair<char, std::string> state_and_name(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  // A process name may hold spaces and parentheses, so it reaches from the first "(" to the last
  // ")". In "42 (a) b) S 1" the name is "a) b", and the state S stands two places after the last
  // parenthesis.
  const auto open = content.find('(');
  const auto close = content.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= content.size()) return {'?', {}};
  return {content[close + 2], content.substr(open + 1, close - open - 1)};
}

// The descriptors of a child running `sleep`, read once it has run its last exec and settled in
// its sleep: before that, the shell, or the dynamic loader opening libraries, may hold others.
std::set<std::string> settled_sleeper_fds(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Both parts have to match: a shell can be in state S too, and a `sleep` that is still loading
  // may already carry its name.
  while (state_and_name(pid) != std::pair<char, std::string>('S', "sleep")) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "child " << pid << " never settled in its sleep";
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  return open_fds(pid);
}

// A missing entry means that the process was reaped, and Z that it is dead but not yet collected.
// An orphaned grandchild is collected by some other process, at a time the tests do not control,
// so both count as dead.
bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

// The condition is tried before the clock is read, so one that already holds succeeds even with a
// limit of zero.
bool eventually(auto condition, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

TEST(BaseProcess, ChildLeadsItsOwnGroupAndReportsHowItEnded) {
  auto child = proc::spawn(shell("exit 3"));
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(status->describe(), "Exited with code 3");
  EXPECT_EQ((proc::ExitStatus{0, 0}.describe()), "Success");

  // exec puts `sleep` in the shell's place under the same id, so the group has a single member to
  // check and kill.
  auto sleeper = proc::spawn(shell("exec sleep 1000"));
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(::getpgid(sleeper->pid()), sleeper->pid());
  EXPECT_NE(::getpgid(sleeper->pid()), ::getpgrp());
  EXPECT_TRUE(sleeper->leads_own_group());
  // The outer value says that asking worked, the inner optional whether the child has ended; a
  // running child is not an error.
  EXPECT_FALSE(sleeper->try_wait().value().has_value());
  EXPECT_FALSE(sleeper->wait_for(20ms).value().has_value());
  sleeper->kill_and_reap();
  EXPECT_EQ(sleeper->status()->describe(), "Terminated by Killed");
  // Once the child is reaped its id can be given to another process, so the owner no longer claims
  // the group.
  EXPECT_FALSE(sleeper->leads_own_group());
  sleeper->kill_and_reap();  // a second stop does nothing more
}

TEST(BaseProcess, DroppingTheOwnerKillsTheWholeGroupIncludingGrandchildren) {
  pid_t grandchild = 0;
  pid_t child_pid = 0;
  {
    // The shell prints the id of the background sleep and then stays in `wait`, so leader and
    // grandchild are both alive when the owner goes out of scope.
    auto child = proc::spawn(shell("sleep 1000 & echo $!; wait"));
    ASSERT_TRUE(child) << child.error();
    child_pid = child->pid();
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // Reading stops at the newline and not at the end of the stream: the sleeping grandchild holds
    // the pipe open, so the end would not come.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char chunk[64];
      auto got = fs::read_some(child->stdout_pipe().get(), chunk);
      if (!got || *got == 0) break;
      line.append(chunk, *got);
    }
    grandchild = std::atoi(line.c_str());
    ASSERT_GT(grandchild, 1);
    EXPECT_EQ(::getpgid(grandchild), child_pid);
  }
  // The child itself has to be dead as soon as its owner is gone. The grandchild gets time, since
  // nothing here waits for its end.
  EXPECT_TRUE(gone_or_zombie(child_pid));
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(grandchild); })) << "grandchild " << grandchild << " survived";
}

TEST(BaseProcess, AfterTheLeaderIsReapedDropStillKillsTheGroupUnlessReleased) {
  auto start_orphaning_child = [](pid_t& grandchild) {
    // The background sleep gives up the pipe by writing to /dev/null, so read_all meets the end as
    // soon as the shell exits. The sleep is then left in a group whose leader is gone.
    auto child = proc::spawn(shell("sleep 1000 >/dev/null 2>&1 & echo $!"));
    EXPECT_TRUE(child) << child.error();
    grandchild = std::atoi(read_all(child->stdout_pipe().get()).c_str());
    EXPECT_TRUE(child->wait_for(60s).value().has_value());
    return std::move(*child);
  };
  pid_t dropped = 0;
  { auto child = start_orphaning_child(dropped); }
  ASSERT_GT(dropped, 1);
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(dropped); }));

  pid_t released = 0;
  pid_t group = 0;
  {
    auto child = start_orphaning_child(released);
    // release() hands the group id to the caller and ends the owner's claim, so the test itself
    // has to kill the group, addressed as a negative id.
    group = child.release();
  }
  ASSERT_GT(released, 1);
  EXPECT_FALSE(gone_or_zombie(released));
  ::kill(-group, SIGKILL);
  EXPECT_TRUE(eventually([&] { return gone_or_zombie(released); }));
}

// Dropping a child whose end was noticed long before must not kill whoever got its id since: our
// own children lead their own groups, so that group is often another agent of ours. Inside a
// private namespace the next id can be chosen, so the reuse happens at once.
TEST(BaseProcess, NeverSignalsTheGroupOfAnIdTakenOverByAnotherChild) {
  // Outside a private namespace the test only starts itself again inside one and returns that
  // result.
  if (!pid_namespace::inside()) return pid_namespace::rerun_inside("BaseProcess.NeverSignalsTheGroupOfAnIdTakenOverByAnotherChild");
  // A pseudo-terminal's child gets a hang-up when the master side closes: the masters stay open.
  std::vector<fs::UniqueFd> masters;
  auto start = [&](bool pty, const std::string& script) -> proc::Child {
    if (pty) {
      auto started = proc::spawn_in_pty(shell(script), 24, 80);
      EXPECT_TRUE(started) << started.error();
      if (!started) return proc::Child{};
      masters.push_back(std::move(started->master));
      return std::move(started->child);
    }
    auto started = proc::spawn(shell(script));
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : proc::Child{};
  };
  for (bool pty : {false, true}) {
    for (int way = 0; way < 3; ++way) {
      SCOPED_TRACE(fmt::format("{}, end noticed by {}", pty ? "pseudo-terminal" : "pipes",
                               way == 0 ? "try_wait" : way == 1 ? "wait" : "wait_for"));
      proc::Child ended = start(pty, "exit 0");
      ASSERT_TRUE(ended.valid());
      const pid_t old_id = ended.pid();
      if (way == 0) {
        ASSERT_TRUE(eventually([&] { return ended.try_wait().value().has_value(); }));
      } else if (way == 1) {
        ASSERT_TRUE(ended.wait());
      } else {
        ASSERT_TRUE(ended.wait_for(60s).value().has_value());
      }
      // Noticing the end does not reap the child: its zombie keeps the id taken until
      // kill_and_reap. The kill_group call below can therefore not reach a new process, although
      // the id was asked for as the next one.
      ASSERT_TRUE(pid_namespace::next_pid_is(old_id));
      proc::Child stranger = start(pty, "exec sleep 1000");
      ASSERT_TRUE(stranger.valid());
      // The ended child is still a zombie that holds its id, so the stranger got another one.
      EXPECT_NE(stranger.pid(), old_id);
      ended.kill_group();
      ended.kill_and_reap();
      EXPECT_TRUE(ended.status()->success());
      // Once reaped, the id is free: a child that takes it over is out of reach of the old owner.
      ASSERT_TRUE(pid_namespace::next_pid_is(old_id));
      proc::Child successor = start(pty, "exec sleep 1000");
      ASSERT_TRUE(successor.valid());
      // Proves that the reuse really took place; without it the calls that follow would show
      // nothing.
      EXPECT_EQ(successor.pid(), old_id);
      // The id now names the successor's group. A signal sent by either call, or by the drop after
      // them, on the strength of the old id would kill the successor.
      ended.kill_group();
      ended.kill_and_reap();
      { proc::Child dropped = std::move(ended); }
      EXPECT_FALSE(stranger.wait_for(100ms).value().has_value()) << "the stranger was killed";
      EXPECT_FALSE(successor.wait_for(100ms).value().has_value()) << "the successor was killed";
    }
  }
}

TEST(BaseProcess, ChildrenGetOnlyTheirStandardStreams) {
  // A descriptor opened without close-on-exec by some library must not reach the child either.
  fs::UniqueFd careless(::open("/dev/null", O_RDONLY));
  auto pipe = fs::make_pipe();
  ASSERT_TRUE(pipe);

  // exec matters here: settled_sleeper_fds waits until the child's own id belongs to a process
  // named sleep.
  auto options = shell("exec sleep 1000");
  options.stdin_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(options);
  ASSERT_TRUE(child);
  EXPECT_EQ(settled_sleeper_fds(child->pid()), (std::set<std::string>{"0", "1", "2"}));

  auto in_pty = proc::spawn_in_pty(shell("exec sleep 1000"), 24, 80);
  ASSERT_TRUE(in_pty) << in_pty.error();
  EXPECT_EQ(settled_sleeper_fds(in_pty->child.pid()), (std::set<std::string>{"0", "1", "2"}));

  auto keeping = shell("exec sleep 1000");
  // Each pair gives a descriptor of ours and the number it gets in the child, so this end of the
  // pipe shows up there as 5.
  keeping.keep_fds = {{pipe->second.get(), 5}};
  auto kept = proc::spawn(keeping);
  ASSERT_TRUE(kept);
  EXPECT_EQ(settled_sleeper_fds(kept->pid()), (std::set<std::string>{"0", "1", "2", "5"}));
}

TEST(BaseProcess, EnvironmentIsExactOrInheritedWithRemovalsAndOverrides) {
  ::setenv("LOOMHALL_TEST_INHERITED", "parent", 1);
  ::setenv("LOOMHALL_TEST_REMOVED", "parent", 1);

  proc::SpawnOptions exact;
  // The exact environment below has no PATH, and the bare name is still found.
  exact.program = "env";
  exact.env.inherit = false;
  // Of two pairs with one name the child gets the later value, and as nothing is inherited, the
  // output can be compared as a whole.
  exact.env.set = {{"ONLY", "1"}, {"TWICE", "a"}, {"TWICE", "b"}};
  EXPECT_EQ(run_for_output(exact), "ONLY=1\nTWICE=b\n");

  proc::SpawnOptions inherited;
  inherited.program = "env";
  // Removals apply before settings, so the name that stands in both lists reaches the child with
  // its new value.
  inherited.env.remove = {"LOOMHALL_TEST_REMOVED", "LOOMHALL_TEST_SET_AFTER_REMOVAL"};
  inherited.env.set = {{"LOOMHALL_TEST_SET_AFTER_REMOVAL", "child"}};
  std::string out = run_for_output(inherited);
  EXPECT_NE(out.find("LOOMHALL_TEST_INHERITED=parent\n"), std::string::npos);
  EXPECT_EQ(out.find("LOOMHALL_TEST_REMOVED"), std::string::npos);
  EXPECT_NE(out.find("LOOMHALL_TEST_SET_AFTER_REMOVAL=child\n"), std::string::npos);

  proc::SpawnOptions bad;
  bad.program = "env";
  // The child would read this entry as A with the value "B=x", so it is refused instead of being
  // passed on under another name.
  bad.env.set = {{"A=B", "x"}};
  EXPECT_EQ(proc::spawn(bad).error(), "Invalid environment entry");
  ::unsetenv("LOOMHALL_TEST_INHERITED");
  ::unsetenv("LOOMHALL_TEST_REMOVED");
}

TEST(BaseProcess, EnvironmentLookupReadsTheFirstPairOfAName) {
  const proc::EnvPairs env = {{"A", "first"}, {"B", ""}, {"A", "second"}};
  ASSERT_NE(proc::find_env(env, "A"), nullptr);
  EXPECT_EQ(*proc::find_env(env, "A"), "first");  // the first occurrence of a name is the one read
  EXPECT_TRUE(proc::has_env(env, "B"));
  EXPECT_EQ(proc::find_env(env, "a"), nullptr);
  EXPECT_FALSE(proc::has_env(env, "C"));
  EXPECT_FALSE(proc::has_env({}, "A"));

  proc::SpawnOptions options;
  options.program = "env";
  options.env.inherit = false;
  options.env.set = env;
  // The child gets the last value of A, while find_env reads the first. B stays in the environment
  // with its empty value.
  EXPECT_EQ(run_for_output(options), "A=second\nB=\n");
}

TEST(BaseProcess, WorkingFolderAndStartFailuresCarryTheSystemText) {
  auto folder = stdfs::temp_directory_path();
  auto options = shell("pwd");
  options.cwd = folder;
  EXPECT_EQ(run_for_output(options), folder.string() + "\n");

  // A folder that cannot be entered is an error of spawn itself, not an exit status to be found
  // later.
  options.cwd = folder / "loomhall-no-such-folder";
  EXPECT_EQ(proc::spawn(options).error(), "No such file or directory");

  proc::SpawnOptions missing;
  missing.program = "loomhall-no-such-program";
  EXPECT_EQ(proc::spawn(missing).error(), "No such file or directory");
  missing.program = folder.string();  // a folder cannot be executed
  EXPECT_EQ(proc::spawn(missing).error(), "Permission denied");
  // The search goes on past a missing folder and an empty entry until it reaches /bin.
  EXPECT_EQ(proc::find_program("sh", "/nonexistent::/bin").value(), "/bin/sh");
  // A bare name is looked up in the child's PATH, not the parent's.
  proc::SpawnOptions elsewhere;
  elsewhere.program = "env";
  elsewhere.env.set = {{"PATH", "/nonexistent"}};
  EXPECT_EQ(proc::spawn(elsewhere).error(), "No such file or directory");
}

TEST(BaseProcess, WritingToADeadChildIsAnErrorAndChildrenGetDefaultSignals) {
  auto options = shell("exit 0");
  options.stdin_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(options);
  ASSERT_TRUE(child);
  // Waiting first makes sure that the reading end is closed; a write to a child still alive could
  // succeed by landing in the pipe's buffer.
  ASSERT_TRUE(child->wait());
  // With SIGPIPE at its default this write would end the test process; ignored, it comes back as
  // an error.
  auto written = fs::write_all(child->stdin_pipe().get(), "hello\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe");

  // We ignore SIGPIPE, but a child must start with it at its default again.
  EXPECT_EQ(run_for_output(shell("trap")), "");
}

TEST(BaseProcess, StderrTailKeepsTheLastBytes) {
  auto options = shell("i=0; while [ $i -lt 2000 ]; do printf '%09d\\n' $i >&2; i=$((i+1)); done");
  options.stdout_mode = proc::Stdio::Null;
  auto child = proc::spawn(options);
  ASSERT_TRUE(child);
  proc::StderrTail tail(child->take_stderr());
  ASSERT_TRUE(child->wait());
  // The child's end is not yet the end of its stderr: bytes may still wait in the pipe, so the
  // snapshot has to come after the reader is done.
  ASSERT_TRUE(tail.wait_finished(60s));
  std::string kept = tail.snapshot();
  std::string written;
  for (int i = 0; i < 2000; ++i) written += fmt::format("{:09}\n", i);
  ASSERT_EQ(written.size(), 20000u);
  EXPECT_EQ(kept, written.substr(20000 - 16384));

  // With room for four bytes, "cdef" pushes out all of "ab", while "g" pushes out only the "c".
  proc::ByteTail ring(4);
  ring.append("ab");
  ring.append("cdef");
  EXPECT_EQ(ring.snapshot(), "cdef");
  ring.append("g");
  EXPECT_EQ(ring.snapshot(), "defg");
}

TEST(BaseProcess, PseudoTerminalChildHasTheTerminalAsControllingTerminal) {
  // Opening /dev/tty works only with a controlling terminal, and && makes the rest depend on it.
  // stty prints rows before columns, and tr strips the blanks with which ps pads the session id.
  auto options = shell("exec 3</dev/tty && stty size && echo session=$(ps -o sid= -p $$ | tr -d ' ')");
  options.env.set = {{"TERM", "xterm-256color"}};
  auto started = proc::spawn_in_pty(options, 28, 90);
  ASSERT_TRUE(started) << started.error();
  pid_t pid = started->child.pid();
  // A terminal can become the controlling one only for a session leader, so the child's session id
  // has to be its own id.
  EXPECT_EQ(::getsid(pid), pid);
  std::string out = read_all(started->master.get());
  EXPECT_NE(out.find("28 90"), std::string::npos) << out;
  EXPECT_NE(out.find("session=" + std::to_string(pid)), std::string::npos) << out;
  EXPECT_TRUE(started->child.wait_for(60s).value()->success());
  // The new size is set through the master side, which stays open and usable after the child has
  // ended.
  EXPECT_TRUE(proc::resize_pty(started->master.get(), 30, 100));

  auto missing = proc::spawn_in_pty(proc::SpawnOptions{.program = "/nonexistent/tool"}, 24, 80);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto bad_folder = shell("true");
  bad_folder.cwd = "/nonexistent-loomhall-folder";
  EXPECT_EQ(proc::spawn_in_pty(bad_folder, 24, 80).error(), "No such file or directory");
}

}  // namespace base_process_test
