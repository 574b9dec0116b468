/*
 * Drives real child processes through the acp and codex forms of RpcProcess, covering framing,
 * send limits, queueing, request tracking, group kills, standard error, redaction and the child's
 * environment. The fixture starts a command inside a temporary folder; a test then sends JSON to
 * it and polls try_recv for the frames and closing items that came back. Children and the
 * process's own threads run at their own pace, so effects that take time are awaited by polling
 * under a deadline. The removal rules for inherited variables are also checked as a plain
 * function, without a child.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include <boost/json.hpp>

#include "file_test_support.hpp"
#include "rpc_process/rpc_process.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace rpc_process_test {

namespace {

using namespace std::chrono_literals;
using provider_frames::Inbound;

// An upper bound only: polling ends as soon as its condition holds, so a generous value costs time
// just when something fails.
constexpr auto patience = 60s;

// The condition is tried before the clock is looked at, so it runs at least once even with a limit
// of zero. It is called repeatedly and may have side effects, as in next_item, where it takes an
// item off the queue.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = patience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits for the next reader item.
template <class Process>
std::optional<Inbound> next_item(Process& process) {
  // Stays empty when the wait runs out. An error from try_recv, be it Empty or Closed, counts as
  // "not yet", so on a closed queue this takes the full patience; callers test the result before
  // using it.
  std::optional<Inbound> item;
  eventually([&] {
    auto next = process.try_recv();
    if (next) item = std::move(*next);
    return item.has_value();
  });
  return item;
}

// A zombie counts as dead: a killed grandchild keeps its /proc entry until whoever inherited it
// reaps it, and that is not this process's doing.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name may itself hold spaces and parentheses, so the last ')' is the one that ends
  // it. In "12 (sh) S 1" it is at index 6 and the state letter at index 8.
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Counts the threads of the whole test process, whoever started them, so a result means something
// only against an earlier count.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

struct TempFolder : file_test::TempDir {
  TempFolder() : file_test::TempDir("rpc-process") {}
};

// The last "sh" becomes $0 of the script, as sh -c takes the argument after the script for its
// name.
providers::Command shell(std::string script) { return providers::Command{"/bin/sh", {"-c", std::move(script), "sh"}}; }

// Tests keep their processes as locals, so these are gone before folder_, the working folder of
// the children, is removed.
class RpcProcessTest : public ::testing::Test {
 protected:
  acp::RpcProcess start_acp(const providers::Command& command, rpc_process::EnvPairs env = {}) {
    auto process = acp::RpcProcess::start(command, folder_.path(), std::move(env), {});
    if (!process) ADD_FAILURE() << process.error();
    return std::move(*process);
  }
  codex::RpcProcess start_codex(const providers::Command& command, rpc_process::EnvPairs env = {}) {
    auto process = codex::RpcProcess::start_with_env(command, folder_.path(), std::move(env));
    if (!process) ADD_FAILURE() << process.error();
    return std::move(*process);
  }
  TempFolder folder_;
};

// The pipe into the child holds bytes: the writer thread has taken a message and is stuck on it.
bool stdin_pipe_has_bytes(pid_t pid) {
  // Opening the /proc entry gives a second read end of the same pipe, and FIONREAD counts its
  // bytes without taking them, so the child's input is left as it was.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A child that is already gone reads as "no bytes", which lets the caller simply poll again.
  if (fd < 0) return false;
  // Starts at zero so that a failing ioctl also reads as an empty pipe.
  int queued = 0;
  ::ioctl(fd, FIONREAD, &queued);
  ::close(fd);
  return queued > 0;
}

TEST_F(RpcProcessTest, EchoChildRoundTripsMessages) {
  auto process = start_codex(shell("exec cat"));
  // The child has been sent nothing, so it has nothing to echo: a running process with an empty
  // queue must say Empty, not Closed.
  auto nothing_yet = process.try_recv();
  ASSERT_FALSE(nothing_yet.has_value());
  EXPECT_EQ(nothing_yet.error(), base::TryRecvError::Empty);
  const std::vector<boost::json::value> messages = {
      boost::json::parse(R"({"id":1,"method":"initialize","params":{"name":"Loomhall é"}})"),
      boost::json::parse(R"({"method":"initialized"})"),
      boost::json::parse(R"([1,"two",{"three":3.5}])"),
  };
  // All messages go out before the first is read back, so the loop below checks their order as
  // well as their content.
  for (const auto& message : messages) ASSERT_TRUE(process.send(message).has_value());
  for (const auto& message : messages) {
    auto item = next_item(process);
    ASSERT_TRUE(item && item->is_frame());
    EXPECT_EQ(item->frame()->value, message);
  }
  // The end of the stream is an item of its own, queued behind the frames, and is told apart from
  // them by is_closed.
  process.stop();
  auto end = next_item(process);
  ASSERT_TRUE(end && end->is_closed());
  EXPECT_EQ(end->closed()->reason, "Provider protocol stream closed");
}

TEST_F(RpcProcessTest, SendCapIsOneMebibyteOfCompactText) {
  auto process = start_acp(shell("exec sleep 1000"));
  // Builds a message whose compact text has exactly `total` bytes. `total` must be at least 40, or
  // the unsigned subtraction wraps.
  auto sized = [](std::size_t total) {
    // {"id":7,"method":"thread/resume","p":"…"} has 40 bytes around the padding.
    boost::json::object message{{"id", 7}, {"method", "thread/resume"}, {"p", std::string(total - 40, 'x')}};
    return boost::json::value(std::move(message));
  };
  // Guards the helper's arithmetic: were the 40 wrong, the checks on either side of the limit
  // would test other sizes than they claim.
  ASSERT_EQ(boost::json::serialize(sized(rpc_process::send_limit)).size(), rpc_process::send_limit);
  auto over = process.send(sized(rpc_process::send_limit + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Request exceeds 1 MiB");
  // The oversized message carries a method that would be tracked, so this shows that the refusal
  // leaves no tracking behind.
  EXPECT_EQ(process.tracked_load(), 0u);
  EXPECT_FALSE(rpc_process::Transport::fits(sized(rpc_process::send_limit + 1)));
  EXPECT_TRUE(rpc_process::Transport::fits(sized(rpc_process::send_limit)));
  EXPECT_TRUE(process.send(sized(rpc_process::send_limit)).has_value());
  // Id 7 is tracked as 7 + 1.
  EXPECT_EQ(process.tracked_load(), 8u);
}

TEST_F(RpcProcessTest, ChildThatNeverReadsFillsTheWriterQueueAndSendsStayNonBlocking) {
  auto process = start_codex(shell("exec sleep 1000"));
  // More than a pipe holds: the writer thread blocks on it for good.
  ASSERT_TRUE(process.send(boost::json::value{{"big", std::string(300'000, 'b')}}).has_value());
  // Bytes in the pipe prove that the writer has taken the big message off the queue. Without this
  // wait that message could still hold one of the 32 places, and a send below would be refused
  // early.
  ASSERT_TRUE(eventually([&] { return stdin_pipe_has_bytes(process.pid()); }));
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(process.send(boost::json::value{{"n", i}}).has_value()) << "send " << i;
  }
  // The 33rd message finds no place. It uses a tracked method on purpose, so that the refusal also
  // has to undo the tracking.
  auto refused = process.send(boost::json::parse(R"({"id":7,"method":"thread/resume"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Provider command not queued: sending on a full channel");
  // The refused request is no longer tracked.
  EXPECT_EQ(process.tracked_load(), 0u);
  EXPECT_FALSE(process.tracked_load_since());
}

// The shift by one leaves 0 free to mean that nothing is tracked: id 0 reads as 1. The largest
// 64-bit id stays at the maximum, where adding one would wrap to 0 and look untracked.
TEST_F(RpcProcessTest, SessionLoadingRequestsAreTrackedByIdPlusOne) {
  struct Case {
    const char* message;
    // What tracked_load returns once the message is sent, not what this message adds: the string
    // id "7" leaves the 1 of the row before it.
    std::uint64_t tracked;
  };
  // Each case sends after the one before; a message that is not tracked leaves the cell alone.
  const std::vector<Case> cases = {
      {R"({"id":7,"method":"thread/resume"})", 8},
      {R"({"id":0,"method":"session/load"})", 1},
      {R"({"id":"7","method":"thread/resume"})", 1},
      {R"({"id":-1,"method":"thread/resume"})", 1},
      {R"({"id":7,"method":"thread/start"})", 1},
      {R"({"id":7})", 1},
      {R"({"id":7,"method":"session/load","params":{}})", 8},
      {R"({"id":18446744073709551615,"method":"thread/resume"})", std::numeric_limits<std::uint64_t>::max()},
  };
  // The child swallows its input and never answers, so no reply can end the tracking between two
  // rows.
  auto process = start_codex(shell("exec cat >/dev/null"));
  for (const auto& c : cases) {
    ASSERT_TRUE(process.send(boost::json::parse(c.message)).has_value()) << c.message;
    EXPECT_EQ(process.tracked_load(), c.tracked) << c.message;
  }
  ASSERT_TRUE(process.tracked_load_since());
  process.stop();
  EXPECT_EQ(process.tracked_load(), 0u);
  EXPECT_FALSE(process.tracked_load_since());
  auto after = process.send(boost::json::parse(R"({"id":1})"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "Provider process has exited");
}

TEST_F(RpcProcessTest, ReplyToTheTrackedRequestEndsTheTracking) {
  // The child reads a line before it answers, so the reply cannot arrive ahead of the request.
  auto process = start_codex(shell("read line; echo '{\"id\":7,\"result\":{\"thread\":{}}}'; exec sleep 1000"));
  ASSERT_TRUE(process.send(boost::json::parse(R"({"id":7,"method":"thread/resume","params":{}})")).has_value());
  auto reply = next_item(process);
  ASSERT_TRUE(reply && reply->is_frame());
  // Checked without polling: the tracking must have ended by the time the reply can be received.
  EXPECT_EQ(process.tracked_load(), 0u);
}

// A child that starts a grandchild in its own group and reports the grandchild's pid as a frame.
const char* grandchild_script = "sleep 1000 & echo $!; wait";
// The shell leaves without waiting, but the sleep keeps its standard output open. The end of the
// child therefore does not show as the end of the stream.
const char* exiting_parent_script = "sleep 1000 & echo $!";

// The bare number printed by echo is valid JSON and so arrives as a frame. Returns -1 when none
// came, which the callers' check for a pid above 1 turns into a failure.
template <class Process>
pid_t read_grandchild(Process& process) {
  auto item = next_item(process);
  if (!item || !item->is_frame()) return -1;
  return static_cast<pid_t>(item->frame()->value.template to_number<std::int64_t>());
}

TEST_F(RpcProcessTest, StopKillsTheWholeGroup) {
  {
    auto process = start_codex(shell(grandchild_script));
    pid_t grandchild = read_grandchild(process);
    ASSERT_GT(grandchild, 1);
    process.stop();
    EXPECT_TRUE(process.exited());
    // Polled, because a process that was sent a kill signal may take a moment to disappear.
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
    // Stopping a second time must be harmless.
    process.stop();
  }
  {
    auto process = start_acp(shell(grandchild_script));
    pid_t grandchild = read_grandchild(process);
    ASSERT_GT(grandchild, 1);
    process.stop();
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
  }
}

TEST_F(RpcProcessTest, ChildThatEndedByItselfTakesWhatItLeftInItsGroupAlong) {
  // Both forms notice the end without waiting and stop: the group goes while the ended child
  // still holds its id, so no other process can own that group yet.
  {
    auto process = start_codex(shell(exiting_parent_script));
    pid_t grandchild = read_grandchild(process);
    ASSERT_GT(grandchild, 1);
    // Returns false while the shell still runs; the polling goes on until the call finds it ended
    // and stops the group.
    ASSERT_TRUE(eventually([&] { return process.stop_if_child_ended(); }));
    EXPECT_TRUE(process.exited());
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
  }
  {
    auto process = start_acp(shell(exiting_parent_script));
    pid_t grandchild = read_grandchild(process);
    ASSERT_GT(grandchild, 1);
    ASSERT_TRUE(eventually([&] { return process.stop_if_child_ended(); }));
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
  }
}

// The child writes 10000 pairs of a letter and a digit, 20000 bytes, of which the last 16384 are
// kept and the first 3616 dropped. The pairs repeat only every 182, so a window shifted by a few
// bytes does not match.
TEST_F(RpcProcessTest, StandardErrorKeepsExactlyTheLastBytes) {
  auto process = start_acp(providers::Command{
      "/usr/bin/python3",
      {"-c", "import sys\nsys.stderr.write(''.join(chr(65 + i % 26) + str(i % 7) for i in range(10000)))"}});
  // The snapshot is compared only after the output has settled; taken earlier it could hold just
  // part of the text.
  ASSERT_TRUE(process.settle_stderr(std::chrono::milliseconds(60'000)));
  std::string expected;
  for (int i = 0; i < 10000; ++i) expected += static_cast<char>(65 + i % 26) + std::to_string(i % 7);
  ASSERT_EQ(expected.size(), 20000u);
  EXPECT_EQ(process.stderr_snapshot(), expected.substr(20000 - 16384));
}

TEST_F(RpcProcessTest, AcpRedactsTheValuesItHandedToTheChild) {
  auto process = start_acp(shell("exec cat"),
                           {{"FIRST", "secret-one"}, {"EMPTY", ""}, {"THIRD", "secret-three"}, {"FLAG", "1"}});
  std::vector<std::string> secrets;
  for (const base::SecretText& secret : process.secrets()) secrets.emplace_back(secret.str());
  // The empty value and the "1" are left out. Were "1" a secret, the "exit 1" below would be
  // redacted too.
  EXPECT_EQ(secrets, (std::vector<std::string>{"secret-one", "secret-three"}));
  EXPECT_EQ(process.redact("secret-one-secret-three"), "[REDACTED]-[REDACTED]");
  // Values are matched inside longer words, so the trailing "s" survives.
  EXPECT_EQ(process.redact("exit 1 of build secret-ones"), "exit 1 of build [REDACTED]s");
}

TEST_F(RpcProcessTest, InheritedCredentialsAreRemovedBeforeTheChildsOwnPairs) {
  ::setenv("OPENAI_API_KEY", "inherited-openai", 1);
  ::setenv("CURSOR_API_KEY", "inherited-cursor", 1);
  ::setenv("OPENCODE_CONFIG", "inherited-config", 1);
  // A variable missing from the child's environment prints as null, which tells a removed one from
  // one that is set to an empty text.
  const std::string report =
      "import json, os\nprint(json.dumps({k: os.environ.get(k) for k in "
      "['OPENAI_API_KEY', 'CURSOR_API_KEY', 'OPENCODE_CONFIG']}))";
  const providers::Command python{"/usr/bin/python3", {"-c", report}};
  // Takes the process by value, so that child is dropped before the next one starts.
  auto seen = [&](auto process) {
    auto item = next_item(process);
    return item && item->is_frame() ? item->frame()->value : boost::json::value("no frame");
  };
  const rpc_process::EnvPairs isolated = {{"MORVANE_ISOLATED_ACCOUNT", "1"}};
  EXPECT_EQ(seen(start_codex(python)),
            boost::json::parse(R"({"OPENAI_API_KEY":"inherited-openai","CURSOR_API_KEY":"inherited-cursor",
                                   "OPENCODE_CONFIG":"inherited-config"})"));
  EXPECT_EQ(seen(start_codex(python, isolated)),
            boost::json::parse(R"({"OPENAI_API_KEY":null,"CURSOR_API_KEY":"inherited-cursor",
                                   "OPENCODE_CONFIG":"inherited-config"})"));
  // The marker counts even with an empty value. The child's own key survives since it is set after
  // the inherited one was removed.
  EXPECT_EQ(seen(start_codex(python, {{"MORVANE_ISOLATED_ACCOUNT", ""}, {"OPENAI_API_KEY", "own-key"}})),
            boost::json::parse(R"({"OPENAI_API_KEY":"own-key","CURSOR_API_KEY":"inherited-cursor",
                                   "OPENCODE_CONFIG":"inherited-config"})"));
  // The same marker removes a different name in this form: the Cursor key goes and the OpenAI key
  // stays.
  EXPECT_EQ(seen(start_acp(python, isolated)),
            boost::json::parse(R"({"OPENAI_API_KEY":"inherited-openai","CURSOR_API_KEY":null,
                                   "OPENCODE_CONFIG":"inherited-config"})"));
  EXPECT_EQ(seen(start_acp(python, {{"MORVANE_OPENCODE_ACCOUNT", "3"}})),
            boost::json::parse(R"({"OPENAI_API_KEY":null,"CURSOR_API_KEY":null,"OPENCODE_CONFIG":null})"));
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("CURSOR_API_KEY");
  ::unsetenv("OPENCODE_CONFIG");
}

TEST_F(RpcProcessTest, StartFailuresAreSentences) {
  std::ofstream(folder_.path() / "file") << "x";
  auto not_folder = acp::RpcProcess::start(shell("exit 0"), folder_.path() / "file", {}, {});
  ASSERT_FALSE(not_folder.has_value());
  EXPECT_EQ(not_folder.error(), "Project folder does not exist");
  // A program that cannot be run fails the start itself, with the system's error text, rather than
  // showing later as a closed stream.
  auto missing = codex::RpcProcess::start_with_env(providers::Command{"/nonexistent/provider", {}}, folder_.path(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(RpcProcessTest, ChildThatClosesItsInputEndsTheWriter) {
  // Standard input is closed before the line is printed, so once the frame is here the pipe has no
  // reader left.
  auto process = start_acp(shell("exec 0<&-; echo '{\"closed\":true}'; exec sleep 1000"));
  auto ready = next_item(process);
  ASSERT_TRUE(ready && ready->is_frame());
  // Accepted all the same: send only queues the message, and the writer thread meets the broken
  // pipe afterwards.
  ASSERT_TRUE(process.send(boost::json::parse(R"({"id":1})")).has_value());
  auto item = next_item(process);
  ASSERT_TRUE(item && item->is_closed());
  EXPECT_EQ(item->closed()->reason, "Provider write failed: Broken pipe");
  // Declared outside the lambda so that the error of the last attempt can be examined after the
  // polling.
  base::Status later;
  ASSERT_TRUE(eventually([&] { return !(later = process.send(boost::json::value(1))).has_value(); }));
  EXPECT_EQ(later.error(), "Provider command not queued: sending on a closed channel");
  // With the writer gone and the reader at the end of the stream the queue closes for good.
  process.stop();
  auto end = next_item(process);
  ASSERT_TRUE(end && end->is_closed());
  ASSERT_TRUE(eventually([&] {
    auto next = process.try_recv();
    return !next && next.error() == base::TryRecvError::Closed;
  }));
}

TEST_F(RpcProcessTest, ChildThatExitsAtOnceLeavesNoThreadBehind) {
  // Taken before a process exists, as the base line that both blocks must return to.
  const std::size_t before = thread_count();
  {
    auto process = start_codex(shell("exit 3"));
    auto item = next_item(process);
    ASSERT_TRUE(item && item->is_closed());
    EXPECT_EQ(item->closed()->reason, "Provider protocol stream closed");
  }
  {
    // Dropped while its threads are busy: a reader with items nobody takes, a writer stuck on a
    // full pipe, a child that still runs.
    auto process = start_acp(shell("yes '{\"x\":1}' & exec sleep 1000"));
    ASSERT_TRUE(process.send(boost::json::value{{"big", std::string(300'000, 'b')}}).has_value());
    // A queue at its capacity shows that the reader can put in nothing more, which is the state
    // the process has to be dropped in.
    ASSERT_TRUE(eventually([&] { return process.waiting_items() == rpc_process::reader_queue_capacity; }));
  }
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; })) << thread_count() << " > " << before;
}

TEST(RpcProcessEnvironment, RemovalsFollowTheMarkers) {
  const rpc_process::EnvPairs inherited = {{"PATH", "/bin"}, {"npm_config_cache", "/c"}, {"OPENAI_API_KEY", "k"},
                                           {"OPENCODE_MODEL", "m"}, {"AWS_PROFILE", "p"}};
  using rpc_process::Form;
  using rpc_process::inherited_removals;
  using Names = std::vector<std::string>;
  EXPECT_EQ(inherited_removals(Form::Codex, {}, inherited, false), Names{});
  EXPECT_EQ(inherited_removals(Form::Codex, {}, inherited, true), (Names{"npm_config_cache", "OPENAI_API_KEY"}));
  // The names for this marker come from a fixed list: the two CODEX names are returned though the
  // inherited environment lacks them.
  EXPECT_EQ(inherited_removals(Form::Codex, {{"MORVANE_ISOLATED_ACCOUNT", "9"}}, inherited, false),
            (Names{"OPENAI_API_KEY", "CODEX_API_KEY", "CODEX_ACCESS_TOKEN"}));
  // The codex form pays no attention to the OPENCODE marker.
  EXPECT_EQ(inherited_removals(Form::Codex, {{"MORVANE_OPENCODE_ACCOUNT", "9"}}, inherited, false), Names{});
  // With both markers the result holds fixed names that are not inherited, such as CURSOR_API_KEY,
  // next to inherited ones such as OPENCODE_MODEL and AWS_PROFILE. PATH and npm_config_cache stay.
  EXPECT_EQ(inherited_removals(Form::Acp, {{"MORVANE_OPENCODE_ACCOUNT", "9"}, {"MORVANE_ISOLATED_ACCOUNT", "9"}},
                               inherited, false),
            (Names{"CURSOR_API_KEY", "CURSOR_AUTH_TOKEN", "KIRO_API_KEY", "OPENAI_API_KEY", "OPENCODE_MODEL",
                   "AWS_PROFILE"}));
}

}  // namespace

}  // namespace rpc_process_test
