/*
 * Pins down how saved provider accounts are tied to environments, picked for a workspace, rotated
 * and made ready for launch. A folder becomes an environment key such as "linux" or "wsl:ubuntu";
 * availability checks that key against the account's recorded or used environments, and resolve
 * reports a missing account, a wrong provider or a wrong environment with separate messages.
 * Switching needs just a list and a policy, while prepare works on disk inside a sandboxed data
 * folder. Within a test the settings, policy or command are changed step by step, so the order of
 * statements carries meaning.
 */
#include <gtest/gtest.h>

#include "accounts/accounts.hpp"
#include "base/fs/fault.hpp"
#include "provider_tools_support.hpp"
#include "storage/settings.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace accounts_test {

namespace {

using namespace provider_tools_test;
using accounts::ProviderAccount;
using storage::StructuredProvider;

// The capital U is deliberate: the expected key is "wsl:ubuntu", so the distribution name has to
// be lower-cased on the way.
const std::string wsl_folder = R"(\\wsl$\Ubuntu\home\ana\app)";
const std::string different_environment =
    "This account belongs to a different provider environment. Choose an account for this workspace.";

// Ids and list positions are separate things here: the workspaces with ids 11 and 12 sit at
// positions 0 and 1, so code that mixes the two up fails the availability test.
storage::Workspace workspace(std::uint64_t id, std::string directory) {
  storage::Workspace w;
  w.id = base::WorkspaceId(id);
  w.directory = std::move(directory);
  return w;
}

TEST(AccountEnvironment, KeysCodexByWslDistributionOnly) {
  EXPECT_EQ(accounts::environment(StructuredProvider::Codex, wsl_folder), base::Result<std::string>("wsl:ubuntu"));
  EXPECT_EQ(accounts::environment(StructuredProvider::Codex, "//wsl.localhost/Debian-12/x"),
            base::Result<std::string>("wsl:debian-12"));
  // The same WSL folder that gives Codex "wsl:ubuntu" gives Kiro "linux", so a key means nothing
  // without the provider it was made for.
  EXPECT_EQ(accounts::environment(StructuredProvider::Kiro, wsl_folder), base::Result<std::string>("linux"));
  EXPECT_EQ(accounts::environment(StructuredProvider::Codex, "/home/ana/app"), base::Result<std::string>("linux"));
  // A distribution name starting with a dash yields an error, not a silent fall back to "linux".
  EXPECT_FALSE(accounts::environment(StructuredProvider::Codex, R"(\\wsl$\-bad\x)"));
}

TEST(AccountAvailability, FollowsTheRecordedOrUsedEnvironments) {
  storage::Settings settings;
  settings.workspaces = {workspace(11, "/home/ana/app"), workspace(12, wsl_folder)};
  // The leading flag is the one that allow_paid gates in the switching test; it is followed by id,
  // name and provider.
  ProviderAccount codex{false, 7, "Work", StructuredProvider::Codex};
  settings.accounts = {codex};

  // Unused and unrecorded: only plain Linux folders.
  EXPECT_TRUE(accounts::available_in(settings, codex, "/srv/x"));
  EXPECT_FALSE(accounts::available_in(settings, codex, wsl_folder));

  // Used by a terminal in the WSL workspace (position 1); a position past the end adds nothing.
  storage::LaunchProfile terminal;
  terminal.account_id = 7;
  terminal.workspace = 1;
  // Two workspaces exist, so position 9 is out of range. The stray profile goes first in the list,
  // so the scan has to pass over it and still reach the valid one.
  storage::LaunchProfile stray = terminal;
  stray.workspace = 9;
  settings.profiles = {stray, terminal};
  EXPECT_TRUE(accounts::available_in(settings, codex, wsl_folder));
  // One known use ends the plain Linux default: this folder was accepted above, before the
  // terminal tied the account to WSL.
  EXPECT_FALSE(accounts::available_in(settings, codex, "/srv/x"));

  // A conversation and a recent session in the Linux workspace add "linux".
  storage::ProviderSessionRecord session;
  session.account_id = 7;
  // A session names its workspace by id (11), where a launch profile names it by position (1).
  session.workspace_id = base::WorkspaceId(11);
  settings.session_history = {session};
  EXPECT_TRUE(accounts::available_in(settings, codex, "/srv/x"));

  // A recorded environment decides alone.
  settings.account_environments[7] = "wsl:ubuntu";
  // The terminal and the session still point to both environments, yet the recorded value
  // overrules them and "/srv/x" is refused again.
  EXPECT_FALSE(accounts::available_in(settings, codex, "/srv/x"));
  EXPECT_EQ(accounts::resolve(settings, 7, StructuredProvider::Codex, "/srv/x").error(), different_environment);
  auto resolved = accounts::resolve(settings, 7, StructuredProvider::Codex, wsl_folder);
  ASSERT_TRUE(resolved);
  // The result points into settings.accounts, not at the local codex copy, so it holds only as
  // long as that vector keeps its elements in place.
  EXPECT_EQ(*resolved, &settings.accounts[0]);
  EXPECT_EQ(accounts::resolve(settings, 8, StructuredProvider::Codex, wsl_folder).error(),
            "Saved provider account is missing. Select an account explicitly; no fallback was used.");
  EXPECT_EQ(accounts::resolve(settings, 7, StructuredProvider::Claude, wsl_folder).error(),
            "Provider account does not match this agent.");
}

TEST(AccountSwitching, WalksTheEligibleListInOrder) {
  std::vector<ProviderAccount> list{{true, 1, "paid", StructuredProvider::Claude},
                                    {false, 2, "other provider", StructuredProvider::Codex},
                                    {false, 3, "free", StructuredProvider::Claude},
                                    {false, 4, "tried", StructuredProvider::Claude}};
  storage::AccountSwitch policy;
  policy.automatic = true;
  // The walk follows this order, not that of the account list. Id 2 belongs to another provider, 9
  // is not in the list, 4 was already attempted and 1 needs allow_paid, so with paid accounts
  // refused the answer is 3.
  policy.eligible = {1, 2, 9, 4, 3};
  policy.attempted = {4};
  struct Case {
    bool automatic, allow_paid;
    std::optional<std::uint64_t> current;
    std::optional<std::uint64_t> chosen;
  } cases[] = {
      {true, false, std::nullopt, 3}, {true, true, std::nullopt, 1}, {true, true, 1, 3},
      {true, false, 3, std::nullopt}, {false, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    policy.automatic = c.automatic;
    policy.allow_paid = c.allow_paid;
    // A null result means no candidate; it is turned into nullopt so that it can be compared with
    // the expected id.
    const auto* chosen = accounts::next_account(list, StructuredProvider::Claude, c.current, policy);
    EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.chosen)
        << c.automatic << c.allow_paid << c.current.value_or(0);
  }
  // The last case left automatic off, which alone would give null. Switching it on again makes the
  // empty list the only cause.
  policy.automatic = true;
  EXPECT_EQ(accounts::next_account({}, StructuredProvider::Claude, std::nullopt, policy), nullptr);
}

TEST(AccountPrepare, GivesEachProviderItsIsolatedHome) {
  ToolsSandbox box;
  fs::path homes = box.data / "accounts";
  using Pairs = profile::EnvPairs;
  struct Case {
    ProviderAccount account;
    Pairs pairs;
  } cases[] = {
      {{false, 3, "c", StructuredProvider::Codex}, {{"CODEX_HOME", (homes / "codex-3").string()}}},
      {{true, 7, "cu", StructuredProvider::Cursor}, {{"CURSOR_CONFIG_DIR", (homes / "codex-7").string()}}},
      {{false, 4, "k", StructuredProvider::Kiro},
       {{"KIRO_HOME", (homes / "kiro-4").string()}, {"XDG_DATA_HOME", (homes / "kiro-4/xdg-data").string()}}},
      {{false, 5, "o", StructuredProvider::OpenCode},
       {{"XDG_DATA_HOME", (homes / "opencode-5").string()},
        {"MORVANE_OPENCODE_ACCOUNT", "1"},
        {"XDG_CONFIG_HOME", (homes / "opencode-5/config").string()},
        {"XDG_CACHE_HOME", (homes / "opencode-5/cache").string()},
        {"XDG_STATE_HOME", (homes / "opencode-5/state").string()}}},
      {{true, 6, "cl", StructuredProvider::Claude}, {{"CLAUDE_CONFIG_DIR", (homes / "claude-6").string()}}},
  };
  for (auto& c : cases) {
    providers::Command command{"/usr/bin/tool", {"app-server"}};
    auto prepared = accounts::prepare(c.account, command);
    ASSERT_TRUE(prepared) << prepared.error();
    // The marker is expected last, after the provider's own pairs, since the comparison depends on
    // order. Appending it changes the case, hence the non-const loop variable.
    c.pairs.emplace_back("MORVANE_ISOLATED_ACCOUNT", "1");
    EXPECT_EQ(*prepared, c.pairs) << c.account.name;
    for (const auto& [name, value] : c.pairs) {
      // Values that are absolute paths must exist as directories by now; flags such as "1" are
      // passed over.
      if (value.starts_with("/")) {
        EXPECT_TRUE(fs::is_directory(value)) << value;
      }
    }
    std::vector<std::string> args{"app-server"};
    if (c.account.provider == StructuredProvider::Codex) {
      // Codex alone gets extra arguments, added after those of the caller, so "app-server" stays
      // first.
      args.insert(args.end(), {"-c", "cli_auth_credentials_store=\"keyring\""});
    }
    EXPECT_EQ(command.args, args);
    // Preparing again finds everything in place and answers the same.
    providers::Command again{"/usr/bin/tool", {}};
    // A fresh command is used because prepare appends to the one it is given.
    EXPECT_EQ(accounts::prepare(c.account, again), prepared);
  }
}

TEST(AccountPrepare, RefusesBeforeCreatingAnything) {
  ToolsSandbox box;
  providers::Command command{"/usr/bin/tool", {}};
  std::string unsupported = "This provider account authentication mode is not supported.";
  // Id 7 with the flag set is accepted for Cursor in the test above; here the flag is the other
  // way round. Kiro and OpenCode are likewise refused with the value opposite to the one they
  // accept.
  EXPECT_EQ(accounts::prepare({false, 7, "x", StructuredProvider::Cursor}, command).error(), unsupported);
  EXPECT_EQ(accounts::prepare({true, 7, "x", StructuredProvider::Kiro}, command).error(), unsupported);
  EXPECT_EQ(accounts::prepare({true, 7, "x", StructuredProvider::OpenCode}, command).error(), unsupported);
  EXPECT_EQ(accounts::prepare({false, 0, "x", StructuredProvider::Codex}, command).error(),
            "Provider account identity is invalid.");
  // This has to come before the fault blocks below, which get past the identity and mode checks
  // and may leave folders behind.
  EXPECT_FALSE(fs::exists(box.data / "accounts"));
  EXPECT_TRUE(command.args.empty());

  {
    // The path filter lets the other folders through and fails just the nested cache folder, so an
    // error part of the way is reported too. The fault ends with its block.
    base::fs::fault::Scoped fail({.step = base::fs::fault::Step::CreateFolder, .error = ENOSPC,
                                  .path_contains = "opencode-5/cache"});
    EXPECT_EQ(accounts::prepare({false, 5, "o", StructuredProvider::OpenCode}, command).error(),
              "Cannot prepare OpenCode account directory: No space left on device");
  }
  {
    base::fs::fault::Scoped fail({.step = base::fs::fault::Step::CreateFolder, .error = EIO});
    EXPECT_EQ(accounts::prepare({false, 3, "c", StructuredProvider::Codex}, command).error(),
              "Cannot prepare account directory: Input/output error");
    // The keyring option is not added when the folder cannot be made, so a failed call leaves the
    // command as it was.
    EXPECT_TRUE(command.args.empty());
  }
}

}  // namespace

}  // namespace accounts_test
