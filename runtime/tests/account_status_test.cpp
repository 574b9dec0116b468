// The account status probe: the recognition rules of each tool's answer, the bounds of a tool
// check (output size, deadline, redaction, the child and its group ended) against small scripts
// standing in for `kiro-cli whoami` and `agent status`, and the real Claude Code, OpenCode and
// Codex from tests/peers under temporary homes.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "account_status/account_status.hpp"
#include "base/json/json.hpp"
#include "conversation_test_support.hpp"
#include "file_test_support.hpp"
#include "wait_until.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace account_status_test {

namespace {

using namespace account_status;
using provider_catalog::Provider;
using namespace std::chrono_literals;
using file_test::read_file;

struct TempDir : conversation_test::TempDir {
  TempDir() : conversation_test::TempDir("account-status-test") {}
};

std::string peer(std::string_view name) {
  return conversation_test::source_dir() + "/tests/peers/node_modules/.bin/" + std::string(name);
}

// A stand-in tool: python3 running `code`; the status arguments arrive in sys.argv.
providers::Command script(std::string code) {
  return providers::Command{"/usr/bin/python3", {"-c", std::move(code)}};
}

// Waits (generously) for a script to write its process id into `path`.
pid_t pid_in(const std::filesystem::path& path) {
  std::string text;
  if (!test_support::wait_until([&] { return (text = read_file(path)).ends_with('\n'); }, 60s)) return -1;
  return static_cast<pid_t>(std::stol(text));
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// ---------------------------------------------------------------------------------------------
// Recognition

TEST(AccountStatusRecognition, ClaudeStatusObject) {
  const std::string long_email = "a@" + std::string(300, 'e');  // 302 characters
  const struct {
    std::string text;
    std::string summary;
  } cases[] = {
      {R"(Checking... {"loggedIn": false})", "Not signed in to Claude Code"},
      {R"({"loggedIn": false} and more)", ""},
      {"no object here", ""},
      {R"({"loggedIn": "yes"})", ""},
      {R"({"authMethod": "claude.ai"})", ""},
      {R"({"loggedIn": true, "authMethod": "claude.ai", "subscriptionType": " max ", "email": " dev@example.com "})",
       "Logged in · Claude subscription login · max\nEmail: dev@example.com"},
      {R"({"loggedIn": true, "authMethod": "oauth_token", "email": "nobody"})", "Logged in · Claude subscription token"},
      {R"({"loggedIn": true, "authMethod": "api_key", "subscriptionType": "  "})", "Logged in · Anthropic API key"},
      {R"({"loggedIn": true, "authMethod": "api_key_helper"})", "Logged in · API key helper"},
      {R"({"loggedIn": true, "authMethod": "third_party"})", "Logged in · Cloud provider credentials"},
      {R"({"loggedIn": true, "authMethod": "sso"})", "Logged in · Signed in"},
      {R"({"loggedIn": true, "authMethod": 7, "subscriptionType": 3})", "Logged in · Signed in"},
      {R"({"loggedIn": true, "email": ")" + long_email + R"("})",
       "Logged in · Signed in\nEmail: " + long_email.substr(0, 250)},
      {R"({"loggedIn": true, "email": "é@)" + std::string(260, 'x') + R"("})",
       "Logged in · Signed in\nEmail: é@" + std::string(248, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_of(Provider::Claude, c.text), c.summary) << c.text;
}

TEST(AccountStatusRecognition, KiroAndCursorSignInLines) {
  const std::string long_line = "Logged in as " + std::string(300, 'u');
  const struct {
    std::string output;
    std::string summary;
  } cases[] = {
      {"\x1b[32m\xe2\x9c\x94\x1b[0m Logged in as dev@example.com\n", "Logged in as dev@example.com"},
      {"\xe2\x94\x82  Email: dev@example.com\r\n\xe2\x94\x94\xe2\x94\x80 NOT AUTHENTICATED\n",
       "Email: dev@example.com\nNOT AUTHENTICATED"},
      {"Welcome back\nYou are logged in\n42\n", ""},
      {"1. logged out\n", "logged out"},
      {"Logged in 1\nLogged in 2\n\n   \nNot logged in 3\nAuthenticated 4\nAuthenticated 5\n",
       "Logged in 1\nLogged in 2\nNot logged in 3\nAuthenticated 4"},
      {long_line + "\n", long_line.substr(0, screen_columns)},  // the rest wraps to a row of its own
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary_of(Provider::Kiro, c.output), c.summary) << c.output;
    EXPECT_EQ(summary_of(Provider::Cursor, c.output), c.summary) << c.output;
  }
  EXPECT_EQ(sign_in_summary(long_line + "\n"), long_line.substr(0, max_line_chars));
  // Only the last 40 rows of the screen count.
  std::string scrolled = "Logged in early\n";
  for (int i = 0; i < 40; ++i) scrolled += "line\n";
  EXPECT_EQ(summary_of(Provider::Kiro, scrolled), "");
}

TEST(AccountStatusRecognition, OpenCodeCredentialCount) {
  const struct {
    std::string output;
    std::string summary;
  } cases[] = {
      {"\xe2\x94\x94  0 credentials\n", "Not signed in to an OpenCode provider"},
      {"Credentials ~/.local/share/opencode/auth.json\n\xe2\x94\x82\n\xe2\x94\x94  2 credentials\n",
       "2 saved provider login(s) in OpenCode"},
      {"1 credential\r\n", "1 saved provider login(s) in OpenCode"},
      {"2 credentials found\n", ""},
      {"2 Credentials\n", ""},
      {"4294967296 credentials\n", ""},
      {"4294967295 credentials\n", "4294967295 saved provider login(s) in OpenCode"},
      {"v1.19 ready\n007 credentials\n", "7 saved provider login(s) in OpenCode"},
      {"no count\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_of(Provider::OpenCode, c.output), c.summary) << c.output;
}

// ---------------------------------------------------------------------------------------------
// Tool checks against stand-in scripts

TEST(AccountStatusProbe, OutputLimitRedactionAndEnvironment) {
  TempDir dir;
  // Exactly `size` bytes: padding, then the sign-in line on the last screen row.
  const auto sized = [](std::size_t size) {
    return script("import sys\nline = 'Logged in as dev@example.com\\n'\n"
                  "sys.stdout.write('.' * (" + std::to_string(size) + " - len(line) - 1) + '\\n' + line)\n");
  };
  auto exact = probe(Provider::Cursor, sized(output_limit), dir.path(), {});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->summary, "Logged in as dev@example.com");
  EXPECT_TRUE(exact->account.is_null());
  EXPECT_TRUE(exact->rate_limits.is_null());
  auto over = probe(Provider::Cursor, sized(output_limit + 1), dir.path(), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), output_limit_text);
  // The limit ends the read even while the tool keeps writing and stays alive.
  auto flooding = probe(Provider::Cursor, script("import sys, time\nsys.stdout.write('Logged in ' * 4000)\n"
                                                 "sys.stdout.flush()\ntime.sleep(300)\n"),
                        dir.path(), {}, 120s);
  ASSERT_FALSE(flooding);
  EXPECT_EQ(flooding.error(), output_limit_text);

  // The account's key and token values never reach the summary; other values do. The tool gets
  // its status arguments, NO_COLOR and the folder.
  auto echoed = probe(Provider::Kiro,
                      script("import os, sys\n"
                             "print('Logged in with ' + os.environ['KIRO_API_KEY'] + ' as ' + os.environ['KIRO_USER'])\n"
                             "print('Email: ' + os.environ['SESSION_TOKEN_FILE'] + ' ' + os.environ['EMPTY_KEY'])\n"
                             "print('Authenticated ' + ' '.join(sys.argv[1:]) + ' ' + os.environ['NO_COLOR'] + ' ' + "
                             "os.getcwd())\n"),
                      dir.path(),
                      {{"KIRO_API_KEY", "kiro-secret-1"}, {"KIRO_USER", "kiro-secret-1-user"},
                       {"SESSION_TOKEN_FILE", "tok-value-7"}, {"EMPTY_KEY", ""}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->summary, "Logged in with [redacted] as [redacted]-user\nEmail: [redacted]\nAuthenticated whoami 1 " +
                                 std::filesystem::canonical(dir.path()).string());
}

TEST(AccountStatusProbe, RefusalsInTheirOwnWords) {
  TempDir dir;
  auto missing = probe(Provider::Kiro, providers::Command{(dir.path() / "kiro-cli").string(), {}}, dir.path(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), start_failed_text);

  auto unrecognized = probe(Provider::Cursor, script("print('hello')"), dir.path(), {});
  ASSERT_FALSE(unrecognized);
  EXPECT_EQ(unrecognized.error(), unrecognized_text);

  // Exit without output is no answer either.
  auto silent = probe(Provider::OpenCode, script("import sys; sys.exit(3)"), dir.path(), {});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), unrecognized_text);
}

TEST(AccountStatusProbe, ATrailingChildNeverOutlivesTheDeadline) {
  TempDir dir;
  // A tool that answers but keeps its output open: the deadline ends the check and the tool.
  const auto pid_file = dir.path() / "tool.pid";
  auto held = probe(Provider::Kiro,
                    script("import os, time\nopen(os.environ['PID_FILE'], 'w').write(str(os.getpid()) + '\\n')\n"
                           "print('Logged in', flush=True)\ntime.sleep(300)\n"),
                    dir.path(), {{"PID_FILE", pid_file.string()}}, 3s);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), timed_out_text);
  const pid_t tool = pid_in(pid_file);
  ASSERT_GT(tool, 1);
  EXPECT_FALSE(alive(tool)) << "the tool was killed and reaped";

  // A descendant that left the tool's process group keeps the pipe open after the tool exited:
  // the read still ends at the deadline, with nothing left waiting on the pipe.
  const auto escaped_file = dir.path() / "escaped.pid";
  auto escaped = probe(Provider::Cursor,
                       script("import os, time\n"
                              "if os.fork() == 0:\n"
                              "    os.setsid()\n"
                              "    open(os.environ['PID_FILE'], 'w').write(str(os.getpid()) + '\\n')\n"
                              "    time.sleep(300)\n"
                              "    os._exit(0)\n"
                              "print('Logged in', flush=True)\n"),
                       dir.path(), {{"PID_FILE", escaped_file.string()}}, 3s);
  const pid_t descendant = pid_in(escaped_file);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), timed_out_text);
  ASSERT_GT(descendant, 1);
  EXPECT_TRUE(alive(descendant)) << "it was outside the group, holding the pipe";
  ::kill(descendant, SIGKILL);
}

TEST(AccountStatusProbe, CodexCheckEndsWithoutAnAnswer) {
  TempDir dir;
  // A server that never answers: the deadline ends the check and stops the process.
  const auto pid_file = dir.path() / "server.pid";
  auto silent = probe(Provider::Codex,
                      script("import os, time\nopen(os.environ['PID_FILE'], 'w').write(str(os.getpid()) + '\\n')\n"
                             "time.sleep(300)\n"),
                      dir.path(), {{"PID_FILE", pid_file.string()}}, 3s);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), codex_incomplete_text);
  const pid_t server = pid_in(pid_file);
  ASSERT_GT(server, 1);
  EXPECT_FALSE(alive(server));

  // A server that ends at once: the check stops waiting for it.
  auto ended = probe(Provider::Codex, script("pass"), dir.path(), {}, 120s);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), codex_incomplete_text);
}

// ---------------------------------------------------------------------------------------------
// The real tools, signed out and with a saved key, in temporary homes

TEST(AccountStatusRealTools, ClaudeCodeAuthStatus) {
  if (!std::filesystem::exists(peer("claude"))) GTEST_SKIP() << "tests/peers/node_modules is absent";
  TempDir dir;
  const EnvPairs home = {{"HOME", dir.str()}, {"CLAUDE_CONFIG_DIR", (dir.path() / "claude").string()}};
  auto signed_out = probe(Provider::Claude, {peer("claude"), {}}, dir.path(), home, 60s);
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_EQ(signed_out->summary, "Not signed in to Claude Code");

  EnvPairs keyed = home;
  keyed.emplace_back("ANTHROPIC_API_KEY", "sk-ant-test-0123456789");
  auto with_key = probe(Provider::Claude, {peer("claude"), {}}, dir.path(), keyed, 60s);
  ASSERT_TRUE(with_key) << with_key.error();
  EXPECT_EQ(with_key->summary, "Logged in · Anthropic API key");
}

TEST(AccountStatusRealTools, OpenCodeAuthList) {
  if (!std::filesystem::exists(peer("opencode"))) GTEST_SKIP() << "tests/peers/node_modules is absent";
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "data/opencode");
  std::ofstream(dir.path() / "data/opencode/auth.json")
      << R"({"anthropic": {"type": "api", "key": "sk-ant-a"}, "openai": {"type": "api", "key": "sk-b"}})";
  const EnvPairs home = {{"HOME", dir.str()},
                         {"XDG_DATA_HOME", (dir.path() / "data").string()},
                         {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                         {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                         {"XDG_STATE_HOME", (dir.path() / "state").string()}};
  // OpenCode starts slowly on a loaded machine; the deadline is the test's, not the product's.
  auto listed = probe(Provider::OpenCode, {peer("opencode"), {}}, dir.path(), home, 120s);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->summary, "2 saved provider login(s) in OpenCode");
}

TEST(AccountStatusRealTools, CodexReadsTheAccountThroughAConversation) {
  if (!std::filesystem::exists(peer("codex"))) GTEST_SKIP() << "tests/peers/node_modules is absent";
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "codex-home");
  const std::string key = "sk-test-0123456789abcdef";
  auto read = probe(Provider::Codex, {peer("codex"), {}}, dir.path(),
                    {{"MORVANE_ISOLATED_ACCOUNT", "1"},
                     {"CODEX_HOME", (dir.path() / "codex-home").string()},
                     {"OPENAI_API_KEY", key}},
                    60s);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->summary, "");
  EXPECT_EQ(read->account, base::json::parse(R"({"type":"apiKey"})").value());

  auto missing = probe(Provider::Codex, {(dir.path() / "codex").string(), {}}, dir.path(), {}, 5s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error(), codex_incomplete_text);
}

}  // namespace

}  // namespace account_status_test
