/*
 * Builds small login, session and transcript trees in temporary folders and compares what the
 * terminal_history functions read from them with exact expected values. The tests climb from the
 * parts to the whole: id syntax, the title of one transcript, the listing of one folder, live
 * session records, the set of logins, and last the shared conversations found across logins. Tests
 * that need account folders or a home go through ToolsSandbox, the others hand a TempDir path
 * straight to the function. Tests share no files, but later steps within a test often build on
 * what earlier steps wrote.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "provider_tools_support.hpp"
#include "terminal_history/logins.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace terminal_history_logins_test {

namespace {

using namespace provider_tools_test;
namespace th = terminal_history;

// The first letters fix the order a, b, c, which the listing test relies on when two times are
// equal.
const std::string id_a = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string id_b = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string id_c = "cccccccc-0000-4000-8000-000000000003";

// The content goes in as raw JSON, so the caller supplies the quotes of a string or the brackets
// of an array. The closing newline lets calls be chained into a transcript of one record a line.
std::string user_line(const std::string& content_json, bool meta = false) {
  return std::string(R"({"type":"user",)") + (meta ? R"("isMeta":true,)" : "") +
         R"("message":{"role":"user","content":)" + content_json + "}}\n";
}

// The file clock may count from another epoch than the system clock, so the seconds are converted
// rather than used directly. Fixed times keep the expected order independent of how fast the files
// were written.
void set_mtime(const fs::path& path, int seconds_since_epoch) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(
                                std::chrono::seconds(seconds_since_epoch))));
}

// Thirty-six dashes pass, so the position of the dashes is not part of the rule; 35 or 37
// characters and the letter g fail.
TEST(ClaudeSessionId, TestsLengthAndAlphabetOnly) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(36, 'f'), true},  {id_a, true},
      {std::string(36, '-'), true},  {"AAAAAAAA-0000-4000-8000-00000000000F", true},
      {std::string(37, 'a'), false}, {std::string(35, 'a'), false},
      {"gaaaaaaa-0000-4000-8000-000000000001", false},
  };
  for (const auto& c : cases) EXPECT_EQ(th::is_session_id(c.text), c.ok) << c.text;

  // The extension is matched with its case, and the whole stem must be an id: a leading "x" makes
  // it 37 characters long.
  EXPECT_EQ(th::transcript_id("/p/" + id_a + ".jsonl"), id_a);
  EXPECT_EQ(th::transcript_id("/p/" + id_a + ".JSONL"), std::nullopt);
  EXPECT_EQ(th::transcript_id("/p/" + id_a + ".json"), std::nullopt);
  EXPECT_EQ(th::transcript_id("/p/" + id_a), std::nullopt);
  EXPECT_EQ(th::transcript_id("/p/x" + id_a + ".jsonl"), std::nullopt);
}

// In the first case the broken line, the meta record, the assistant's record and the image item
// are passed over. The text "  Fix the build\ntest" then loses its leading spaces and what follows
// the line break. The \n stands in a raw string, so it is a JSON escape and the record stays on
// one line.
TEST(ClaudeTranscriptTitle, TakesThePersonsFirstRealMessage) {
  TempDir tmp;
  struct Case {
    std::string name, content, title;
  } cases[] = {
      {"meta then array",
       "not json\n" + user_line(R"("hidden")", true) + R"({"type":"assistant","message":{"content":"no"}})" "\n" +
           user_line(R"([{"type":"image","text":"x"},{"type":"text","text":"  Fix the build\ntest"}])"),
       "Fix the build"},
      {"wrapper skipped", user_line(R"("<command-name>/clear</command-name>")") + user_line(R"("Second\r\nline")"),
       "Second"},
      {"only wrappers", user_line(R"("<local-command-stdout>")") + user_line(R"("  ")"), ""},
      {"joined items", user_line(R"([{"type":"text","text":"one"},{"type":"text","text":"two"}])"), "one two"},
      {"cut to 80 characters", user_line("\"" + std::string(30, 'a') + std::string(60, 'x') + "\""),
       std::string(30, 'a') + std::string(50, 'x')},
      {"multi-byte characters count once", user_line("\"" + [] {
                                                        std::string s;
                                                        // 90 characters of two bytes make 180 bytes. The
                                                        // expected 80 characters are 160 bytes, while a cut
                                                        // at 80 bytes would leave just 40 characters.
                                                        for (int i = 0; i < 90; ++i) s += "\xC3\xA9";
                                                        return s;
                                                      }() + "\""),
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"invalid UTF-8 ends the reading", "\xff\xfe\n" + user_line(R"("late")"), ""},
  };
  for (const auto& c : cases) {
    write_file(tmp / (id_a + ".jsonl"), c.content);
    EXPECT_EQ(th::transcript_title(tmp / (id_a + ".jsonl")), c.title) << c.name;
  }
  // Only the first 400 lines are read.
  std::string long_file;
  for (int i = 0; i < 400; ++i) long_file += "{}\n";
  write_file(tmp / (id_a + ".jsonl"), long_file + user_line(R"("too late")"));
  EXPECT_EQ(th::transcript_title(tmp / (id_a + ".jsonl")), "");
}

TEST(ClaudeTranscriptList, NewestFirstThenByIdAndUntimedLast) {
  TempDir tmp;
  write_file(tmp / (id_b + ".jsonl"), user_line(R"("b")"));
  write_file(tmp / (id_a + ".jsonl"), user_line(R"("a")"));
  write_file(tmp / (id_c + ".jsonl"), user_line(R"("c")"));
  write_file(tmp / "notes.txt", "x");
  // A folder with a bare id for its name is no transcript; being empty, it also serves below as a
  // folder without transcripts.
  fs::create_directories(tmp / id_a);
  // a and b get the same time although b was written first, so their order can come only from the
  // id.
  set_mtime(tmp / (id_a + ".jsonl"), 1000);
  set_mtime(tmp / (id_b + ".jsonl"), 1000);
  set_mtime(tmp / (id_c + ".jsonl"), 2000);
  // A dangling link has no readable time and no title.
  std::string dangling = "dddddddd-0000-4000-8000-000000000004";
  fs::create_symlink(tmp / "gone", tmp / (dangling + ".jsonl"));

  auto list = th::list_transcripts(tmp.path());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, id_c);
  EXPECT_EQ(list[0].title, "c");
  EXPECT_EQ(list[1].id, id_a);
  EXPECT_EQ(list[2].id, id_b);
  EXPECT_EQ(list[3].id, dangling);
  EXPECT_EQ(list[3].modified, std::nullopt);
  EXPECT_EQ(list[3].title, "");
  EXPECT_TRUE(th::has_transcript(tmp.path()));
  EXPECT_FALSE(th::has_transcript(tmp / id_a));
  EXPECT_FALSE(th::has_transcript(tmp / "missing"));
  EXPECT_TRUE(th::list_transcripts(tmp / "missing").empty());
}

TEST(ClaudeSessions, CountOnlyWellFormedRecordsOfLiveProcesses) {
  TempDir tmp;
  fs::path sessions = tmp / "sessions";
  // The pid is pasted in unquoted, so a case can give a fraction or a negative number as well as a
  // plain one.
  auto record = [&](const std::string& file, const std::string& pid, const std::string& session) {
    write_file(sessions / file, R"({"pid":)" + pid + R"(,"sessionId":")" + session + R"("})");
  };
  std::string own = std::to_string(::getpid());
  record(own + ".json", own, "mine");
  // Each of these pids is unusable: -1 and 0 do not name a single process to kill(2), 1.5 is no
  // integer, and 2147483648 is one more than a signed 32-bit pid can hold.
  record("neg.json", "-1", "neg");
  record("frac.json", "1.5", "frac");
  record("big.json", "2147483648", "big");
  record("zero.json", "0", "zero");
  record("init.txt", "1", "wrong extension");
  write_file(sessions / "bad.json", "{");
  write_file(sessions / "nosession.json", R"({"pid":1})");
  // Pid 1 is running whoever runs the test, so its record counts even where this user may not
  // signal that process. It also shows that init.txt was dropped for its extension alone.
  record("init.json", "1", "init");
  auto live = th::live_sessions(tmp.path());
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<std::string>{"init", "mine"}));
  EXPECT_TRUE(th::live_sessions(tmp / "missing").empty());

  // The process's own record, with a well-formed session id and the same pid.
  EXPECT_EQ(th::session_of_process(tmp.path(), ::getpid()), std::nullopt);
  // "mine" was enough for live_sessions but not here, where the id must be well formed; the record
  // is rewritten with a real one.
  record(own + ".json", own, id_a);
  EXPECT_EQ(th::session_of_process(tmp.path(), ::getpid()), id_a);
  // The file is still named after this process, but the pid inside disagrees, so the record is not
  // believed.
  record(own + ".json", "1", id_a);
  EXPECT_EQ(th::session_of_process(tmp.path(), ::getpid()), std::nullopt);
}

TEST(ClaudeLogins, AccountFoldersByNumberThenTheDefaultLoginOnce) {
  ToolsSandbox box;
  fs::path accounts = box.data / "accounts";
  // A number with a plus sign is accepted; no digits, trailing letters and another prefix are not.
  // 18446744073709551615 is the largest 64-bit value and is kept, while the next number overflows
  // and is dropped.
  for (std::string name : {"claude-12", "claude-+7", "claude-", "claude-7a", "claude-18446744073709551616",
                           "codex-3", "claude-18446744073709551615"}) {
    fs::create_directories(accounts / name);
  }
  auto dirs = th::account_config_dirs();
  std::vector<std::pair<std::uint64_t, fs::path>> expected{
      {7, accounts / "claude-+7"}, {12, accounts / "claude-12"}, {18446744073709551615u, accounts / "claude-18446744073709551615"}};
  EXPECT_EQ(dirs, expected);

  auto logins = th::logins();
  ASSERT_EQ(logins.size(), 4u);
  EXPECT_EQ(logins.back(), (th::Login{std::nullopt, box.home / ".claude"}));
  EXPECT_EQ(th::config_dir_for(std::nullopt), box.home / ".claude");
  EXPECT_EQ(th::config_dir_for(12), accounts / "claude-12");

  // The default login named by CLAUDE_CONFIG_DIR is an account folder: listed once, with its id.
  box.env.set("CLAUDE_CONFIG_DIR", (accounts / "claude-12/").string());
  // The trailing slash in the variable must not hide the match with the account folder. Three
  // accounts plus the default gave four logins; now the default coincides with account 12 and
  // three remain.
  logins = th::logins();
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[1], (th::Login{12, accounts / "claude-12"}));
}

TEST(ClaudeLocate, FindsSharedProjectFoldersButNeverTerminalLinks) {
  TempDir tmp;
  write_file(tmp / "one/projects/terminal-4" / (id_a + ".jsonl"), "");
  EXPECT_EQ(th::locate_in({tmp / "one"}, id_a), std::nullopt);
  write_file(tmp / "two/projects/-work-app" / (id_a + ".jsonl"), "");
  // The missing login is passed over without an error, and the copy in the first login does not
  // count because it lies in a terminal folder, so the search goes on to the third.
  auto found = th::locate_in({tmp / "missing", tmp / "one", tmp / "two"}, id_a);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->config_dir, tmp / "two");
  EXPECT_EQ(found->folder, tmp / "two/projects/-work-app");
  EXPECT_EQ(th::locate_in({tmp / "two"}, "not-an-id"), std::nullopt);
}

TEST(ClaudeSharedConversations, ListsTheWorkspacesConversationsOfEveryLogin) {
  EXPECT_EQ(th::project_folder_name("/home/ana/my app"), "-home-ana-my-app");
  // The accented letter takes two bytes but yields one dash, and the underscore yields the other.
  EXPECT_EQ(th::project_folder_name("/tmp/caf\xC3\xA9_1"), "-tmp-caf--1");

  ToolsSandbox box;
  std::string project = th::project_folder_name("/work/my app");
  write_file(box.data / "accounts/claude-3/projects" / project / (id_a + ".jsonl"), user_line(R"("from account")"));
  write_file(box.home / ".claude/projects" / project / (id_b + ".jsonl"), user_line(R"("from default")"));
  write_file(box.home / ".claude/projects/-elsewhere" / (id_c + ".jsonl"), user_line(R"("other")"));
  // The default login's file is made the newer one, so it must come first although logins() puts
  // that login last: the order is by time across logins.
  set_mtime(box.data / "accounts/claude-3/projects" / project / (id_a + ".jsonl"), 100);
  set_mtime(box.home / ".claude/projects" / project / (id_b + ".jsonl"), 200);

  auto shared = th::shared_conversations("/work/my app");
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[0].account, std::nullopt);
  EXPECT_EQ(shared[0].transcript.title, "from default");
  EXPECT_EQ(shared[0].folder, box.home / ".claude/projects" / project);
  EXPECT_EQ(shared[1].account, 3u);
  EXPECT_EQ(shared[1].config_dir, box.data / "accounts/claude-3");
}

}  // namespace

}  // namespace terminal_history_logins_test
