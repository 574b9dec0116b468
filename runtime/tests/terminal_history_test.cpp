/*
 * Drives the terminal history functions through a terminal's life: preparing a launch, turning a
 * login's project folder into a link to the one history, moving conversations in, and choosing the
 * resume arguments. HistoryFixture supplies a sandbox and the paths of terminal 5, and most tests
 * arrange a file tree, make one call and then check links, listings and exact error texts.
 * Refusals and failures are checked for what they leave on disk as well as for their message. The
 * last two tests run the real command-line program against the same folders, and are skipped where
 * it is not installed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/fault.hpp"
#include "base/process/process.hpp"
#include "provider_tools_support.hpp"
#include "terminal_history/history.hpp"
#include "terminal_history/logins.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace terminal_history_test {

namespace {

using namespace provider_tools_test;
namespace th = terminal_history;

// Ordered by first letter, so the sorted listings expected below can be written out by hand.
const std::string id_a = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string id_b = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string id_c = "cccccccc-0000-4000-8000-000000000003";

std::string jsonl(const std::string& id) { return id + ".jsonl"; }

// A sorted listing of a folder's entry names, to compare whole trees before and after.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> found;
  // The error code keeps a missing folder from throwing: it simply lists as empty, and a failure
  // on the way ends the walk.
  std::error_code ec;
  // The walk does not descend into linked folders, so files of the history are not listed a second
  // time through a login's link.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // fs::relative resolves links, so a link is listed under the path it leads to. A listing
    // therefore cannot tell a link from its target, nor does it show contents; tests that care
    // check these separately.
    found.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Members are initialized in the order they are declared: the box must come first and
// default_login before default_link, since later paths are built from them. The number in terminal
// must agree with the "terminal-5" in both paths.
struct HistoryFixture : ::testing::Test {
  ToolsSandbox box;
  std::uint64_t terminal = 5;
  fs::path history = box.data / "terminal-history/claude/terminal-5";
  fs::path default_login = box.home / ".claude";
  fs::path default_link = default_login / "projects/terminal-5";
};

using TerminalHistoryPrepare = HistoryFixture;

// prepare edits the environment in place. Both old project names go, A and B keep their order, and
// the login and the new project name are added at the end.
TEST_F(TerminalHistoryPrepare, FirstLaunchLinksTheLoginAndSecondChangesNothing) {
  profile::EnvPairs env{{"A", "1"},
                        {"CLAUDE_CODE_PROJECT_DIR_NAME", "x"},
                        {"B", "2"},
                        {"CLAUDE_CODE_PROJECT_DIR_NAME", "y"}};
  ASSERT_TRUE(th::prepare(terminal, env));
  EXPECT_EQ(env, (profile::EnvPairs{{"A", "1"},
                                    {"B", "2"},
                                    {"CLAUDE_CONFIG_DIR", default_login.string()},
                                    {"CLAUDE_CODE_PROJECT_DIR_NAME", "terminal-5"}}));
  EXPECT_TRUE(fs::is_directory(history));
  ASSERT_TRUE(fs::is_symlink(default_link));
  EXPECT_EQ(fs::read_symlink(default_link), history);
  EXPECT_EQ(th::terminal_folder(terminal), history);

  // The environment now already holds the two variables, so this call also shows that they are
  // replaced and not added again: the size stays at 4.
  auto before = names(box.tmp.path());
  auto link_type = fs::symlink_status(default_link).type();
  ASSERT_TRUE(th::prepare(terminal, env));
  EXPECT_EQ(names(box.tmp.path()), before);
  EXPECT_EQ(fs::symlink_status(default_link).type(), link_type);
  EXPECT_EQ(env.size(), 4u);

  profile::EnvPairs none;
  // Terminal 0 counts as having no stable identity, so it gets an error here and no folder below.
  EXPECT_EQ(th::prepare(0, none).error(), "Terminal history requires a stable terminal ID");
  EXPECT_EQ(th::terminal_folder(0), std::nullopt);
}

TEST_F(TerminalHistoryPrepare, UsesTheAccountLoginFromTheEnvironmentAndAttachesEveryAccountLink) {
  fs::path account = box.data / "accounts/claude-9";
  fs::path other = box.data / "accounts/claude-4";
  // Claude Code wrote into the other account's terminal folder before it had a history.
  write_file(other / "projects/terminal-5" / jsonl(id_a), "{}\n");
  // The environment names account 9, which takes the place of the default login. Account 4 is not
  // mentioned anywhere, so its folder has to be found by going through the accounts.
  profile::EnvPairs env{{"CLAUDE_CONFIG_DIR", account.string()}};
  ASSERT_TRUE(th::prepare(terminal, env));
  EXPECT_EQ(env.front(), (std::pair<std::string, std::string>{"CLAUDE_CONFIG_DIR", account.string()}));
  EXPECT_TRUE(fs::is_symlink(account / "projects/terminal-5"));
  EXPECT_TRUE(fs::is_symlink(other / "projects/terminal-5"));
  // Account 4's transcript was moved before its folder became a link, so nothing was lost in the
  // exchange.
  EXPECT_TRUE(fs::is_regular_file(history / jsonl(id_a)));
  // A login without a link is left alone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(default_link)));
}

using TerminalHistoryAttach = HistoryFixture;

TEST_F(TerminalHistoryAttach, MovesARealFolderToBecomeTheHistory) {
  write_file(default_link / jsonl(id_a), "a");
  write_file(default_link / jsonl(id_b), "b");
  write_file(default_link / id_a / "tool-1.txt", "t");
  // The last argument holds the ids of sessions that are still running; with none, nothing stands
  // in the way of the move.
  ASSERT_TRUE(th::attach_history(default_link, history, {}));
  EXPECT_TRUE(fs::is_symlink(default_link));
  // A dot sorts before a slash, which puts the transcript between the folder of the same id and
  // that folder's content.
  EXPECT_EQ(names(history), (std::vector<std::string>{id_a, jsonl(id_a), id_a + "/tool-1.txt", jsonl(id_b)}));
}

// Conflicts are looked for before the first move: id_b clashes with nothing, yet it stays where it
// is as long as id_a is in both places.
TEST_F(TerminalHistoryAttach, MergesIntoAnExistingHistoryOrRefusesARealDuplicate) {
  write_file(history / jsonl(id_a), "history's own");
  write_file(default_link / jsonl(id_a), "login's");
  write_file(default_link / jsonl(id_b), "b");
  auto before = names(box.tmp.path());
  EXPECT_EQ(th::attach_history(default_link, history, {}).error(),
            "Two histories for this terminal contain " + jsonl(id_a) +
                ". Both were preserved; resolve the duplicate before restarting.");
  EXPECT_EQ(names(box.tmp.path()), before);
  // The listing compares names alone, so the content is read to show that the history's file was
  // not overwritten.
  EXPECT_EQ(read_file(history / jsonl(id_a)), "history's own");

  // With the duplicate gone the same call succeeds, so a refusal leaves nothing behind that blocks
  // a later attempt.
  fs::remove(default_link / jsonl(id_a));
  ASSERT_TRUE(th::attach_history(default_link, history, {}));
  EXPECT_EQ(names(history), (std::vector<std::string>{jsonl(id_a), jsonl(id_b)}));
  EXPECT_EQ(fs::read_symlink(default_link), history);
}

TEST_F(TerminalHistoryAttach, ClaudesOwnMemoryFolderInBothPlacesIsNoConflict) {
  // The memory folder exists on both sides but holds different files, so it is merged file by file
  // instead of being refused as a duplicate.
  fs::create_directories(history / "memory");
  write_file(history / "memory/MEMORY.md", "kept");
  write_file(default_link / "memory/notes.md", "moved");
  write_file(default_link / jsonl(id_b), "b");
  ASSERT_TRUE(th::attach_history(default_link, history, {}));
  EXPECT_EQ(names(history),
            (std::vector<std::string>{jsonl(id_b), "memory", "memory/MEMORY.md", "memory/notes.md"}));

  // A file that both memory folders hold is a real clash.
  fs::path second = box.tmp / "login2/projects/terminal-5";
  // The clash is reported with its path below the terminal folder, memory/MEMORY.md, and not just
  // with the name of the shared folder.
  write_file(second / "memory/MEMORY.md", "other");
  EXPECT_EQ(th::attach_history(second, history, {}).error(),
            "Two histories for this terminal contain memory/MEMORY.md. Both were preserved; resolve the duplicate "
            "before restarting.");
  EXPECT_EQ(read_file(second / "memory/MEMORY.md"), "other");
  // Tool results of one conversation are never merged.
  fs::remove_all(second);
  // t1 and t2 have different names, so a merge by file would succeed; the refusal comes from the
  // conversation's folder being present on both sides.
  write_file(history / id_b / "t1", "1");
  write_file(second / id_b / "t2", "2");
  EXPECT_FALSE(th::attach_history(second, history, {}));
}

TEST_F(TerminalHistoryAttach, AFailedMoveMovesEverythingBack) {
  write_file(history / "memory/MEMORY.md", "kept");
  write_file(default_link / jsonl(id_a), "a");
  write_file(default_link / jsonl(id_b), "b");
  write_file(default_link / "memory/notes.md", "n");
  auto before = names(box.tmp.path());
  {
    // There are three things to move, two transcripts and one memory file. Letting two matching
    // renames pass before the error means that part of the work is already done and has to be
    // undone.
    base::fs::fault::Scoped fail({.step = base::fs::fault::Step::Rename, .error = EIO,
                                  .path_contains = history.string(), .skip = 2});
    auto attached = th::attach_history(default_link, history, {});
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error(), "Cannot prepare this terminal's history: Input/output error");
  }
  EXPECT_EQ(names(box.tmp.path()), before);
  // The link is checked on its own, because the listing would show a link under its target's path.
  EXPECT_FALSE(fs::is_symlink(default_link));
}

TEST_F(TerminalHistoryAttach, RefusesUnexpectedLinksAndLiveConversations) {
  fs::create_directories(box.tmp / "elsewhere");
  fs::create_directories(default_link.parent_path());
  fs::create_directory_symlink(box.tmp / "elsewhere", default_link);
  std::string unexpected = "Terminal history path points somewhere unexpected: " + default_link.string();
  EXPECT_EQ(th::attach_history(default_link, history, {}).error(), unexpected);
  // A link to a history folder that was deleted.
  fs::remove(default_link);
  // The target is the right one, but a link to a missing folder is refused like a link to a wrong
  // place; the history is not quietly created anew.
  fs::create_directory_symlink(history, default_link);
  EXPECT_EQ(th::attach_history(default_link, history, {}).error(), unexpected);
  fs::remove(default_link);
  // A plain file is neither a folder to migrate nor a link to keep, and gets the same refusal.
  write_file(default_link, "a file");
  EXPECT_EQ(th::attach_history(default_link, history, {}).error(), unexpected);

  fs::remove(default_link);
  write_file(default_link / jsonl(id_a), "a");
  // id_c has no transcript in this folder, so the refusal comes from id_a: a single match in the
  // list of live sessions is enough.
  EXPECT_EQ(th::attach_history(default_link, history, {id_c, id_a}).error(),
            "Stop the Claude process using this terminal's history before migrating it.");
  EXPECT_TRUE(fs::is_regular_file(default_link / jsonl(id_a)));
  // The refusal comes before the history folder is made, so a later attempt starts from the same
  // state.
  EXPECT_FALSE(fs::exists(history));
  EXPECT_EQ(th::attach_history("relative-link", history, {}).error(), "Invalid account history path");
}

using TerminalHistoryMove = HistoryFixture;

TEST_F(TerminalHistoryMove, MovesTranscriptAndToolResultsTogether) {
  fs::path shared = default_login / "projects/-work";
  write_file(shared / jsonl(id_a), "a");
  write_file(shared / id_a / "r.txt", "r");
  // id_b has no folder of tool results, which must not keep its transcript from moving.
  write_file(shared / jsonl(id_b), "b");
  ASSERT_TRUE(th::move_transcript(shared, history, id_a));
  EXPECT_EQ(names(history), (std::vector<std::string>{id_a, jsonl(id_a), id_a + "/r.txt"}));
  ASSERT_TRUE(th::move_transcript(shared, history, id_b));
  EXPECT_EQ(read_file(history / jsonl(id_b)), "b");

  // The source is written again so that both sides hold the conversation; without it the error
  // would be the one for a missing transcript.
  write_file(shared / jsonl(id_b), "again");
  EXPECT_EQ(th::move_transcript(shared, history, id_b).error(), "The terminal already holds that conversation");
  EXPECT_EQ(th::move_transcript(shared, history, id_c).error(), "The conversation's transcript is no longer there");
  // The id becomes part of a path, so its form is checked first: the error is about the id and not
  // about a missing file.
  EXPECT_EQ(th::move_transcript(shared, history, "../../etc").error(), "Not a Claude Code session id");
  // A plain file stands where a parent folder is needed, so creating the history fails. The
  // transcript of id_b is still in the source after the refused move, which rules out the other
  // error.
  write_file(box.tmp / "blocker", "");
  EXPECT_EQ(th::move_transcript(shared, box.tmp / "blocker/sub", id_b).error(),
            "Cannot create the terminal's history folder: Not a directory");
}

TEST_F(TerminalHistoryMove, ReclaimBringsTheLastConversationHome) {
  EXPECT_EQ(th::reclaim(0, id_a).error(), "Cannot locate terminal history");
  EXPECT_EQ(th::reclaim(terminal, "x").error(), "Not a Claude Code session id");
  // False means that there was nothing to bring home, which is no error; true further down means
  // that a conversation was moved.
  EXPECT_EQ(th::reclaim(terminal, id_a), base::Result<bool>(false));

  fs::path shared = box.data / "accounts/claude-2/projects/-work";
  write_file(shared / jsonl(id_a), "a");
  // Open in a running process (this one) under the login where it lies.
  std::string own = std::to_string(::getpid());
  // The record pairs the id with the pid of this test, which is certainly running, so the
  // conversation counts as open until the record is removed.
  write_file(box.data / "accounts/claude-2/sessions" / (own + ".json"),
             R"({"pid":)" + own + R"(,"sessionId":")" + id_a + R"("})");
  EXPECT_EQ(th::reclaim(terminal, id_a).error(),
            "This terminal's last conversation is still open in another running Claude Code process. Close it "
            "there, then restart this terminal.");
  fs::remove_all(box.data / "accounts/claude-2/sessions");
  EXPECT_EQ(th::reclaim(terminal, id_a), base::Result<bool>(true));
  EXPECT_TRUE(fs::is_regular_file(history / jsonl(id_a)));
  // The conversation is now in the history, so a repeated call finds nothing to do and reports no
  // error.
  EXPECT_EQ(th::reclaim(terminal, id_a), base::Result<bool>(false));
}

TEST(TerminalHistoryResume, AddsTheResumeArgumentsUnlessThePersonChose) {
  TempDir tmp;
  fs::path older = tmp / jsonl(id_a), newer = tmp / jsonl(id_b);
  write_file(older, "");
  write_file(newer, "");
  // The hour makes id_b clearly the newest, whatever the resolution of the file times.
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(1));
  using Args = std::vector<std::string>;
  // The continue flag is taken out and replaced by --resume with a path: the last conversation if
  // its transcript exists, else the newest. So id_c, which has no file, gives id_b. A prompt with
  // -p is left alone unless a continue flag came with it, and an explicit -r, --resume= or
  // --session-id is kept as given.
  struct Case {
    Args args;
    std::optional<std::string> last;
    Args expected;
  } cases[] = {
      {{"--continue", "--model", "opus"}, std::nullopt, {"--model", "opus", "--resume", newer.string()}},
      {{"--model", "opus"}, id_a, {"--model", "opus", "--resume", older.string()}},
      {{}, id_c, {"--resume", newer.string()}},
      {{"-p", "hello"}, id_a, {"-p", "hello"}},
      {{"-c", "-p", "hello"}, id_a, {"-p", "hello", "--resume", older.string()}},
      {{"-r"}, id_a, {"-r"}},
      {{"--resume=" + id_b}, id_a, {"--resume=" + id_b}},
      {{"--session-id", id_c}, id_a, {"--session-id", id_c}},
      {{"--session-id=" + id_c}, std::nullopt, {"--session-id=" + id_c}},
  };
  for (const auto& c : cases) EXPECT_EQ(th::resume_args(c.args, tmp.path(), c.last), c.expected) << c.args.size();
  // With no transcript to resume, the continue flag is still dropped and nothing takes its place.
  EXPECT_EQ(th::resume_args({"--continue", "--model", "opus"}, tmp / "empty", std::nullopt),
            (Args{"--model", "opus"}));
}

// The real Claude Code, offline and logged out: a print-mode prompt still writes its transcript
// (and its own "memory" folder) into the project folder it is told to use.
struct RealClaude : HistoryFixture {
  fs::path claude = fs::path(peers_dir()) / "node_modules/.bin/claude";
  fs::path work = box.tmp / "work";

  // A skip in SetUp keeps the test body from running, so the tests need no check of their own for
  // the program.
  void SetUp() override {
    if (!peers_installed()) GTEST_SKIP() << "the npm test peers are not installed in tests/peers";
    fs::create_directories(work);
  }

  base::process::SpawnOptions options(const profile::EnvPairs& env, std::vector<std::string> args) {
    base::process::SpawnOptions spawn;
    spawn.program = claude.string();
    spawn.args = std::move(args);
    spawn.cwd = work;
    // Credentials and a base URL from the developer's own shell are removed, so the run does not
    // depend on who starts it.
    spawn.env.remove = {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_BASE_URL"};
    // This assignment replaces the whole list, so it has to come before HOME and the traffic
    // switch are appended.
    spawn.env.set = env;
    spawn.env.set.emplace_back("HOME", box.home.string());
    spawn.env.set.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    // Output goes to the null device because nobody reads it; an unread pipe could fill up and
    // block the child.
    spawn.stdout_mode = base::process::Stdio::Null;
    spawn.stderr_mode = base::process::Stdio::Null;
    return spawn;
  }

  // A failed ASSERT here leaves just this helper and the calling test goes on, so callers check
  // the files they expect afterwards.
  void run_prompt(const profile::EnvPairs& env, const std::string& prompt) {
    auto child = base::process::spawn(options(env, {"-p", prompt}));
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait_for(std::chrono::seconds(180));
    // Having ended in time is enough: the exit code is not looked at, since the program runs
    // logged out and its transcript is what matters.
    ASSERT_TRUE(status && status->has_value()) << "claude did not finish";
  }
};

TEST_F(RealClaude, WritesIntoTheTerminalsHistoryAndMigratesAnotherLoginsFolder) {
  // The default login launches first: its transcript and Claude's memory folder land in the history.
  profile::EnvPairs env;
  ASSERT_TRUE(th::prepare(terminal, env));
  run_prompt(env, "Fix the build please");
  auto own = th::list_transcripts(history);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].title, "Fix the build please");
  EXPECT_TRUE(fs::is_directory(history / "memory"));

  // An account's Claude Code wrote into a real project folder of the same name, memory included.
  fs::path account = box.data / "accounts/claude-9";
  // The variables are set by hand instead of by prepare, so no link exists yet and the program
  // creates a real folder for the migration to find.
  run_prompt({{"CLAUDE_CONFIG_DIR", account.string()}, {"CLAUDE_CODE_PROJECT_DIR_NAME", "terminal-5"}},
             "Second conversation");
  ASSERT_TRUE(th::has_transcript(account / "projects/terminal-5"));
  ASSERT_TRUE(fs::is_directory(account / "projects/terminal-5/memory"));

  // Both places hold a memory folder, and the migration still succeeds.
  profile::EnvPairs account_env{{"CLAUDE_CONFIG_DIR", account.string()}};
  auto prepared = th::prepare(terminal, account_env);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(fs::is_symlink(account / "projects/terminal-5"));
  auto transcripts = th::list_transcripts(history);
  ASSERT_EQ(transcripts.size(), 2u);
  // The titles are sorted before the comparison, so this check does not depend on which transcript
  // is newer.
  std::vector<std::string> titles{transcripts[0].title, transcripts[1].title};
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Fix the build please", "Second conversation"}));

  auto resumed = th::resume_args({"--continue"}, history, std::nullopt);
  // The expected path comes from the first entry of the listing, which ties the choice made for
  // --continue to the listing's own order.
  EXPECT_EQ(resumed, (std::vector<std::string>{"--resume", (history / jsonl(transcripts[0].id)).string()}));
}

TEST_F(RealClaude, ALiveProcessReportsItsSessionAndBlocksMigration) {
  fs::path login = box.tmp / "login";
  auto spawn = options({{"CLAUDE_CONFIG_DIR", login.string()}},
                       {"-p", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose"});
  // The input pipe stays open and nothing is written to it, so the program waits for a message and
  // remains alive for the checks below.
  spawn.stdin_mode = base::process::Stdio::Pipe;
  auto child = base::process::spawn(spawn);
  ASSERT_TRUE(child) << child.error();

  std::optional<std::string> session;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The record appears some time after the start, so it is polled every 50 ms. The lookup uses the
  // child's pid, so the spawned process itself must be the one that writes the record.
  while (!session && std::chrono::steady_clock::now() < deadline) {
    session = th::session_of_process(login, static_cast<std::uint32_t>(child->pid()));
    if (!session) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(session) << "claude wrote no session record";
  auto live = th::live_sessions(login);
  EXPECT_NE(std::find(live.begin(), live.end(), *session), live.end());

  // No prompt was sent, so the transcript is written by hand under the live id to give the
  // migration something to refuse.
  write_file(login / "projects/terminal-5" / jsonl(*session), "{}\n");
  EXPECT_EQ(th::attach_history(login / "projects/terminal-5", history, live).error(),
            "Stop the Claude process using this terminal's history before migrating it.");

  // Reaping matters as much as the kill: an unreaped child would keep its pid as a zombie, and the
  // check below needs that process to be gone.
  child->kill_and_reap();
  live = th::live_sessions(login);
  EXPECT_EQ(std::find(live.begin(), live.end(), *session), live.end());
}

}  // namespace

}  // namespace terminal_history_test
