// Codex homes and rollouts: WSL project paths, account home names, and copying a rollout between
// homes without ever losing either copy.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include "codex_environment/codex_environment.hpp"
#include "codex_test_support.hpp"
#include "provider_tools_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace codex_environment_test {

namespace {

using codex_environment::WslProject;
using codex_test::TempDir;

// The import tests put this id in both the file name and the session_meta line, and the legacy
// search finds files by it alone.
const std::string thread_id = "0199a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b";

// Creates the parent directories first and replaces what an existing file held. Binary mode keeps
// each newline as one byte, since the import tests compare copies exactly.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds one session_meta line naming the conversation, then the given turns. Two texts with the
// same id share that line, so whether one is a prefix of the other depends only on rest.
std::string rollout_text(const std::string& id, const std::string& rest = "") {
  return R"({"type":"session_meta","payload":{"id":")" + id + "\"}}\n" + rest;
}

// Each row ends in one of three ways: a parsed project, an accepted path that is no WSL path
// (nullopt with refused false), or an error.
TEST(CodexEnvironment, WslProjectPaths) {
  struct Case {
    const char* path;
    std::optional<WslProject> project;
    bool refused = false;
  };
  const Case cases[] = {
      {R"(\\wsl$\Ubuntu\home\me\)", WslProject{"Ubuntu", "/home/me"}},
      {"//wsl.localhost/Debian-12/src", WslProject{"Debian-12", "/src"}},
      {R"(\\?\UNC\WSL$\Ubuntu)", WslProject{"Ubuntu", "/"}},
      {R"(\\wsl$\Ubuntu\a\\)", WslProject{"Ubuntu", "/a"}},
      {R"(\\wsl$\-bad\x)", std::nullopt, true},
      {R"(\\wsl$\has space\x)", std::nullopt, true},
      {R"(\\wsl$\Ubuntu\a\..\b)", std::nullopt, true},
      {"/home/me/project", std::nullopt},
  };
  for (const auto& c : cases) {
    auto project = codex_environment::wsl_project(c.path);
    if (c.refused) {
      EXPECT_EQ(project.error(), "Invalid WSL project path; select the project folder again.") << c.path;
      continue;
    }
    // An ordinary Linux path passes here too: the call succeeds, and the optional inside it is
    // empty.
    ASSERT_TRUE(project.has_value()) << c.path;
    EXPECT_EQ(*project, c.project) << c.path;
  }
  WslProject ubuntu{"Ubuntu", "/home/me"};
  // A Windows drive maps to its mount in the distribution, with the drive letter in lower case:
  // C:\Users becomes /mnt/c/Users.
  EXPECT_EQ(ubuntu.provider_path(R"(C:\Users\me\rollout.jsonl)").value(), "/mnt/c/Users/me/rollout.jsonl");
  // The distribution is compared without regard to case, so "ubuntu" still belongs to a project in
  // "Ubuntu".
  EXPECT_EQ(ubuntu.provider_path(R"(\\wsl$\ubuntu\home\x)").value(), "/home/x");
  EXPECT_EQ(ubuntu.provider_path(R"(\\wsl$\Other\x)").error(), "Saved conversation belongs to a different WSL distribution.");
  // A plain network share has neither a drive letter nor a distribution, so no path inside WSL can
  // be derived from it.
  EXPECT_EQ(ubuntu.provider_path("//server/share").error(),
            "Saved conversation path cannot be accessed from this WSL distribution.");
  EXPECT_EQ(ubuntu.host_path("/home/me/.codex"), R"(\\wsl$\Ubuntu\home\me\.codex)");
  EXPECT_TRUE(ubuntu.environment_id().starts_with("morvane-wsl-v2-"));
  // The prefix is followed by exactly 16 characters.
  EXPECT_EQ(ubuntu.environment_id().size(), std::string("morvane-wsl-v2-").size() + 16);
}

TEST(CodexEnvironment, AccountHomeNames) {
  using codex_environment::account_name;
  EXPECT_EQ(account_name({{"CODEX_HOME", "/x/codex-3"}}).value(), "") << "no saved account: the user's own home";
  // With the account mark set, the name is the last component of CODEX_HOME. Backslashes separate
  // components here even though the test runs on Linux.
  EXPECT_EQ(account_name({{"MORVANE_ISOLATED_ACCOUNT", "1"}, {"CODEX_HOME", R"(C:\a\codex-12)"}}).value(), "codex-12");
  // Once the mark is set, a home that is absent or malformed is an error. It does not fall back to
  // the empty name, which would select the user's own home.
  EXPECT_EQ(account_name({{"MORVANE_ISOLATED_ACCOUNT", "1"}}).error(), "Missing selected Codex account home");
  EXPECT_EQ(account_name({{"MORVANE_ISOLATED_ACCOUNT", "1"}, {"CODEX_HOME", "/a/codex-"}}).error(),
            "Invalid selected Codex account identity");
  // The trailing slash leaves no last component to take the name from, and it is refused instead
  // of being trimmed.
  EXPECT_EQ(account_name({{"MORVANE_ISOLATED_ACCOUNT", "1"}, {"CODEX_HOME", "/a/codex-1/"}}).error(),
            "Invalid selected Codex account home");
  // Without a project, CODEX_HOME is used unchanged, but only when it is absolute.
  EXPECT_EQ(codex_environment::resume_home(std::nullopt, {{"CODEX_HOME", "relative/home"}}).error(),
            "Codex session store is unavailable");
  EXPECT_EQ(codex_environment::resume_home(std::nullopt, {{"CODEX_HOME", "/abs/home"}}).value(), "/abs/home");
}

// PATH holds only the scripted launcher's directory. LOOMHALL_WSL_HOME and LOOMHALL_WSL_EXIT set
// what it reports as home and its exit status, and the record file shows how it was called.
TEST(CodexEnvironment, ResumeHomeAsksTheDistributionForItsHome) {
  TempDir tmp;
  provider_tools_test::write_wsl_launcher(tmp.path() / "bin");
  provider_tools_test::ScopedEnv env;
  env.set("PATH", (tmp.path() / "bin").string()).set("LOOMHALL_WSL_RECORD", (tmp.path() / "record.json").string());
  // The first value() unwraps the result, the second the optional project. The project lies in
  // /home/ana/app, yet the expected homes come from what the launcher reports.
  const WslProject ubuntu = codex_environment::wsl_project(R"(\\wsl$\Ubuntu\home\ana\app)").value().value();
  const codex_environment::EnvPairs account{{"MORVANE_ISOLATED_ACCOUNT", "1"}, {"CODEX_HOME", "/x/codex-7"}};
  struct Case {
    const char* home;
    const char* exit;
    codex_environment::EnvPairs environment;
    std::string expected;
  };
  // With an account, only the name codex-7 is taken from CODEX_HOME and placed under the
  // distribution's home; its /x directory is ignored. A failing exit status, a relative home and
  // an empty one all give the same error.
  const Case cases[] = {
      {"/home/ana", "0", {}, R"(\\wsl$\Ubuntu\home\ana\.codex)"},
      {"/home/ana", "0", account, R"(\\wsl$\Ubuntu\home\ana\.local\share\morvane-deskloom\accounts\codex-7)"},
      {"/home/ana", "1", {}, "Cannot resolve the WSL session store"},
      {"home/ana", "0", {}, "Cannot resolve the WSL session store"},
      {"", "0", {}, "Cannot resolve the WSL session store"},
  };
  for (const Case& c : cases) {
    env.set("LOOMHALL_WSL_HOME", c.home).set("LOOMHALL_WSL_EXIT", c.exit);
    auto home = codex_environment::resume_home(ubuntu, c.environment);
    EXPECT_EQ(home ? *home : home.error(), c.expected) << c.home << " exit " << c.exit;
  }
  const std::string text = provider_tools_test::read_file(tmp.path() / "record.json");
  // The home comes from a login bash inside the distribution. ${HOME:?} makes the shell fail when
  // HOME is unset or empty, and printf adds no newline that would end up in the path.
  EXPECT_NE(text.find(R"("args": ["--distribution", "Ubuntu", "--exec", "/bin/bash", "-lc", "printf '%s' \"${HOME:?}\""])"),
            std::string::npos)
      << text;

  // This directory is never created, so no launcher can be found. The error then carries a detail
  // after the colon, unlike the fixed text of the cases above.
  env.set("PATH", (tmp.path() / "empty").string());
  auto missing = codex_environment::resume_home(ubuntu, {});
  EXPECT_TRUE(!missing && missing.error().starts_with("Cannot resolve the WSL session store: "))
      << (missing ? *missing : missing.error());
}

TEST(CodexEnvironment, ResumeHomeFallsBackToTheUsersHomeWithoutHomeVariable) {
  // The expected fallback comes from the password database, so the test needs an entry for the
  // user who runs it.
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  provider_tools_test::ScopedEnv env;
  // Both variables are set explicitly, so the settings of whoever runs the test cannot decide the
  // result.
  env.set("CODEX_HOME", std::nullopt).set("HOME", "/home/given");
  EXPECT_EQ(codex_environment::resume_home(std::nullopt, {}).value(), "/home/given/.codex");
  env.set("HOME", std::nullopt);
  auto home = codex_environment::resume_home(std::nullopt, {});
  EXPECT_EQ(home ? *home : home.error(), (std::filesystem::path(user->pw_dir) / ".codex").string());
}

TEST(CodexEnvironment, ImportKeepsBothCopiesSafe) {
  TempDir other_home, home;
  const std::string name = "rollout-2026-01-01T00-00-00-" + thread_id + ".jsonl";
  auto source = other_home / ("sessions/2026/01/01/" + name);
  write(source, rollout_text(thread_id, "turn one\nturn two\n"));
  // The import files the rollout under sessions/deskloom and keeps its name, but not the dated
  // directories of the source.
  auto destination = home / ("sessions/deskloom/" + name);

  // A fresh copy, then the same import again finds it complete.
  EXPECT_EQ(codex_environment::import_rollout(home.path(), source, thread_id).value(), destination.string());
  EXPECT_EQ(codex_test::read_file(destination), codex_test::read_file(source));
  EXPECT_EQ(codex_environment::import_rollout(home.path(), source, thread_id).value(), destination.string());

  // A strict prefix is replaced; a longer copy that agrees is kept as it is.
  write(destination, rollout_text(thread_id, "turn one\n"));
  // The destination ends after "turn one" and the source goes on with "turn two", so replacing it
  // loses nothing.
  ASSERT_TRUE(codex_environment::import_rollout(home.path(), source, thread_id).has_value());
  EXPECT_EQ(codex_test::read_file(destination), codex_test::read_file(source));
  write(destination, rollout_text(thread_id, "turn one\nturn two\nturn three\n"));
  ASSERT_TRUE(codex_environment::import_rollout(home.path(), source, thread_id).has_value());
  EXPECT_EQ(codex_test::read_file(destination), rollout_text(thread_id, "turn one\nturn two\nturn three\n"));

  // Copies that disagree are both kept.
  write(destination, rollout_text(thread_id, "turn ONE\n"));
  // The copies part at "one" against "ONE", so neither is a prefix of the other and choosing
  // either would lose turns.
  EXPECT_EQ(codex_environment::import_rollout(home.path(), source, thread_id).error(),
            "Saved conversation copies have diverged. Both histories were kept; resume stopped.");
  EXPECT_EQ(codex_test::read_file(destination), rollout_text(thread_id, "turn ONE\n"));
  // Adding the bool counts names that start with .tmp. The check comes last, so it covers the
  // fresh copy, the replacement and the refused import.
  std::size_t leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(destination.parent_path()))
    leftovers += entry.path().filename().string().starts_with(".tmp");
  EXPECT_EQ(leftovers, 0u);
}

// Each input breaks one rule, and the error text shows which check refused it.
TEST(CodexEnvironment, ImportRefusesWhatIsNotTheThreadsRollout) {
  TempDir dir, home;
  const std::string name = "rollout-x-" + thread_id + ".jsonl";
  auto other_thread = dir / name;
  write(other_thread, rollout_text("another-thread"));
  auto not_json = dir / ("b/" + name);
  write(not_json, "not json\n");
  auto badly_named = dir / "rollout.jsonl";
  write(badly_named, rollout_text(thread_id));

  using codex_environment::import_rollout;
  // An id of 129 characters is too long, and an underscore is not allowed. Both are reported
  // before the file's own mismatch, so the id is checked first.
  EXPECT_EQ(import_rollout(home.path(), other_thread, std::string(129, 'a')).error(), "Invalid saved conversation ID");
  EXPECT_EQ(import_rollout(home.path(), other_thread, "with_underscore").error(), "Invalid saved conversation ID");
  // The file name carries the right id, but the session_meta line names another thread. The name
  // alone is not enough.
  EXPECT_EQ(import_rollout(home.path(), other_thread, thread_id).error(),
            "Saved rollout does not match the original conversation. Resume stopped.");
  EXPECT_EQ(import_rollout(home.path(), not_json, thread_id).error(), "Invalid saved conversation metadata");
  // The reverse case: the metadata matches, but the file name does not contain the id.
  EXPECT_EQ(import_rollout(home.path(), badly_named, thread_id).error(),
            "Saved conversation has no canonical rollout filename");
  EXPECT_TRUE(import_rollout(home.path(), dir / "missing.jsonl", thread_id).error().starts_with("Cannot read saved conversation: "));
  // No refusal leaves a directory behind, because the checks come before anything is created in
  // the home.
  EXPECT_FALSE(std::filesystem::exists(home / "sessions"));
}

TEST(CodexEnvironment, LegacySearchLooksThreeLevelsDown) {
  TempDir home;
  const std::string name = "rollout-a-" + thread_id + ".jsonl";
  // A home without a sessions directory is an ordinary "not found", not an error.
  EXPECT_EQ(codex_environment::legacy_rollout(home.path(), thread_id).value(), std::nullopt);
  // The file is empty and lies four levels below sessions, one too deep. The search goes by file
  // name, so content plays no part in these cases.
  write(home / ("sessions/1/2/3/4/" + name), "");
  EXPECT_EQ(codex_environment::legacy_rollout(home.path(), thread_id).value(), std::nullopt);
  write(home / ("sessions/1/2/3/" + name), "");
  EXPECT_EQ(codex_environment::legacy_rollout(home.path(), thread_id).value(), (home / ("sessions/1/2/3/" + name)).string());
  // Now there is one match at level three and one at level one. The search reports the ambiguity
  // instead of preferring either.
  write(home / ("sessions/x/" + name), "");
  EXPECT_EQ(codex_environment::legacy_rollout(home.path(), thread_id).error(),
            "Multiple rollouts match the saved conversation; no replacement was created.");
  // An id that matches nothing gives an empty result, even with the two rollouts still in the
  // home.
  EXPECT_EQ(codex_environment::legacy_rollout(home.path(), "short").value(), std::nullopt);
}

}  // namespace

}  // namespace codex_environment_test
