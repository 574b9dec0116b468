#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "accounts/accounts.hpp"
#include "codex_environment/codex_environment.hpp"
#include "profile/profile.hpp"
#include "provider_tools_support.hpp"
#include "providers/install.hpp"
#include "terminal_history/history.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace provider_tools_candidate_test {

namespace {

using namespace provider_tools_test;
using provider_catalog::Provider;

// A candidate profile stays selected for the rest of a process, so these checks run in a child
// process of their own (a death test) and report every mismatch on standard error.
class Checks {
 public:
  template <class A, class B>
  void equal(const A& actual, const B& expected, const char* what) {
    // Records the label and carries on, so one run can report several mismatches; the differing
    // values themselves are not printed.
    if (!(actual == expected)) failures_ += std::string("mismatch: ") + what + "\n";
  }
  void truth(bool value, const char* what) {
    if (!value) failures_ += std::string("false: ") + what + "\n";
  }
  [[noreturn]] void finish() {
    std::fputs(failures_.c_str(), stderr);
    std::fflush(stderr);
    // Ends the child without running destructors or exit handlers, which is why the report is
    // flushed by hand first. Exit code 0 stands for no recorded failure.
    std::_Exit(failures_.empty() ? 0 : 1);
  }

 private:
  std::string failures_;
};

[[noreturn]] void run_under_candidate_profile() {
  Checks check;
  TempDir tmp;
  ScopedEnv env;
  env.set("HOME", (tmp / "home").string()).set("XDG_DATA_HOME", std::nullopt).set("XDG_CONFIG_HOME", std::nullopt);
  // A toolchain of our own: node with npm's client script, curl and bash (nothing here runs them).
  fs::path bin = tmp / "usr/bin";
  write_file(bin / "node", "", true);
  write_file(bin / "curl", "", true);
  write_file(bin / "bash", "", true);
  write_file(bin / "node_modules/npm/bin/npm-cli.js", "", false);
  env.set("CLAUDE_CONFIG_DIR", std::nullopt).set("PATH", bin.string());
  fs::path root = tmp / "candidate";
  std::vector<std::string> args{"deskloom", "--candidate-profile-root", root.string()};
  auto selected = profile::initialize_from_args(args);
  check.truth(selected.has_value() && profile::active(), "candidate profile selected");
  fs::path data = root / "data";

  auto kiro = providers::install_command(Provider::Kiro);
  check.truth(kiro.has_value(), "vendor installer builds");
  if (kiro) check.equal(kiro->folder, data / "provider-install", "vendor installer folder");
  auto codex = providers::install_command(Provider::Codex);
  check.truth(codex.has_value(), "npm install builds");
  if (codex) check.equal(codex->folder, data / "providers/codex", "npm install folder");
  // This folder is a sibling of the candidate root under the same temporary folder, so being
  // writable and nearby is not enough to be accepted.
  auto outside = providers::install_command_at(Provider::Codex, tmp / "outside");
  // An unexpected success turns into an empty text, which is recorded as a mismatch instead of
  // reading an error that is not there.
  check.equal(outside.has_value() ? std::string() : outside.error(),
              std::string("Candidate path is outside its selected root"), "npm target outside the candidate");

  providers::Command command{"/usr/bin/codex", {}};
  // The account number 3 and the provider together give the folder name codex-3 expected below.
  auto pairs = accounts::prepare({false, 3, "c", storage::StructuredProvider::Codex}, command);
  check.truth(pairs.has_value(), "account prepared");
  if (pairs) {
    check.equal(pairs->front(), std::pair<std::string, std::string>{"CODEX_HOME", (data / "accounts/codex-3").string()},
                "account home pair");
    check.truth(fs::is_directory(data / "accounts/codex-3"), "account home created after the checks");
  }

  profile::EnvPairs child;
  // The pairs are an in-out argument: it starts empty and the call appends what the terminal's
  // process needs.
  auto prepared = terminal_history::prepare(5, child);
  check.truth(prepared.has_value(), "terminal history prepared");
  fs::path login = data / "provider-defaults/claude-0";
  check.equal(child.size(), std::size_t{2}, "two pairs added");
  // The size is tested again because a failed check does not stop the scenario, and indexing a
  // shorter list would be undefined.
  if (child.size() == 2) check.equal(child[0].second, login.string(), "the candidate's own Claude login");
  check.truth(fs::is_symlink(login / "projects/terminal-5"), "login linked");
  check.truth(fs::is_directory(data / "terminal-history/claude/terminal-5"), "history folder");

  // A login folder already present in the pairs is taken as the one to use, so it has to pass the
  // same root check.
  profile::EnvPairs foreign{{"CLAUDE_CONFIG_DIR", (tmp / "elsewhere").string()}};
  auto refused = terminal_history::prepare(5, foreign);
  check.equal(refused.has_value() ? std::string() : refused.error(),
              std::string("Candidate path is outside its selected root"), "login outside the candidate");

  // The WSL launcher hands its environment on into the distribution: the candidate's filters apply.
  write_wsl_launcher(bin);
  env.set("LOOMHALL_WSL_RECORD", (tmp / "wsl.json").string()).set("LOOMHALL_WSL_HOME", "/home/ana");
  // Planted so that their absence from the launcher's record shows filtering and not merely a
  // clean host.
  env.set("OPENAI_API_KEY", "sk-inherited").set("npm_config_cache", "/inherited");
  auto ubuntu = codex_environment::wsl_project(R"(\\wsl$\Ubuntu\home\ana\app)");
  // Two layers are tested: the call must succeed, and the optional it returns must hold a project.
  check.truth(ubuntu && *ubuntu, "WSL project recognised");
  if (ubuntu && *ubuntu) {
    auto home = codex_environment::resume_home(**ubuntu, {});
    // The launcher prints /home/ana as the home, and the result is that Linux path written as a
    // share path, with the profile's id in the folder name.
    check.equal(home ? *home : home.error(),
                R"(\\wsl$\Ubuntu\home\ana\.local\share\morvane-deskloom\accounts\candidate-)" +
                    profile::active()->id() + R"(\codex-0)",
                "the candidate's own Codex home inside the distribution");
    const std::string record = read_file(tmp / "wsl.json");
    check.truth(record.find(R"("args": ["--distribution", "Ubuntu", "--exec", "/usr/bin/env")") != std::string::npos,
                "the launcher runs the shell without start-up hooks");
    // Shows that the record does list inherited names, without which the two absence checks below
    // would prove nothing.
    check.truth(record.find("LOOMHALL_WSL_HOME") != std::string::npos, "the launcher inherits the environment");
    check.truth(record.find("OPENAI_API_KEY") == std::string::npos, "no inherited credential reaches the launcher");
    check.truth(record.find("npm_config_cache") == std::string::npos, "no inherited npm setting reaches the launcher");
  }
  check.finish();
}

TEST(ProviderToolsCandidateProfile, KeepInstallsAccountsAndHistoriesInsideTheCandidate) {
  // This style starts the test binary afresh for the child instead of continuing from a fork, so
  // the profile is selected in a process without leftover threads or state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts whatever the child wrote to standard error; the exit code alone
  // decides.
  EXPECT_EXIT(run_under_candidate_profile(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace provider_tools_candidate_test
