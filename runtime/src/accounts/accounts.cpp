/*
 * Ties saved accounts to the environments they may serve and turns a chosen account into a home
 * folder, arguments and variables for a child process. An environment is a text key such as
 * "linux" or "wsl:ubuntu", worked out from the provider and the project folder. resolve finds an
 * account by id and lets available_in compare that key with the recorded one or, without a record,
 * with the places where the account is already used. next_account follows the switch policy and
 * takes no folder, so its choice says nothing about the environment. No state is kept here between
 * calls, and the account pointers point into the caller's own vectors.
 */
#include "accounts/accounts.hpp"

#include <algorithm>

#include "base/fs/file.hpp"
#include "base/text.hpp"
#include "codex_environment/codex_environment.hpp"
#include "profile/profile.hpp"
#include "storage/settings.hpp"

namespace fs = std::filesystem;

namespace accounts {
namespace {

using storage::StructuredProvider;

constexpr std::string_view linux_environment = "linux";

// home_folder_name builds on this text, so a changed prefix sends existing accounts to a different
// folder from the one they already use.
std::string_view folder_prefix(StructuredProvider provider) {
  switch (provider) {
    case StructuredProvider::Codex: return "codex";
    case StructuredProvider::Kiro: return "kiro";
    // Cursor homes share the Codex prefix; unique ids keep the folders apart.
    case StructuredProvider::Cursor: return "codex";
    case StructuredProvider::OpenCode: return "opencode";
    case StructuredProvider::Claude: return "claude";
  }
  return "codex";
}

// Kiro and OpenCode accounts pass only without an API key, Cursor accounts only with one, Codex
// and Claude accounts either way. prepare asks this before it creates a folder or touches the
// command.
bool kind_supported(const ProviderAccount& account) {
  switch (account.provider) {
    case StructuredProvider::Kiro:
    case StructuredProvider::OpenCode: return !account.api_key;
    case StructuredProvider::Cursor: return account.api_key;
    case StructuredProvider::Codex:
    case StructuredProvider::Claude: return true;
  }
  return false;
}

std::string path_text(const fs::path& path) { return base::text::to_utf8_lossy(path.native()); }

// The result points into settings.workspaces and is null when no workspace has the id;
// used_environments then leaves that use out.
const storage::Workspace* workspace_with_id(const storage::Settings& settings, base::WorkspaceId id) {
  for (const auto& workspace : settings.workspaces) {
    if (workspace.id == id) return &workspace;
  }
  return nullptr;
}

// The environments in which the account is already used by saved conversations, recent sessions
// and terminals, in that order.
std::vector<std::string> used_environments(const storage::Settings& settings, const ProviderAccount& account) {
  std::vector<std::string> keys;
  auto add = [&](const storage::Workspace* workspace) {
    if (!workspace) return;
    // A folder whose environment cannot be determined is skipped, not reported. Repeated keys stay
    // in the list, because available_in only asks whether a key occurs in it.
    if (auto key = environment(account.provider, workspace->directory)) keys.push_back(std::move(*key));
  };
  for (const auto& conversation : settings.conversations) {
    if (conversation.runtime.account_id == account.id) add(workspace_with_id(settings, conversation.workspace_id));
  }
  for (const auto& session : settings.session_history) {
    if (session.account_id == account.id) add(workspace_with_id(settings, session.workspace_id));
  }
  for (const auto& terminal : settings.profiles) {
    if (terminal.account_id != account.id) continue;
    // Terminals name their workspace by position, not by id, so the bound check keeps a stale
    // position from reading past the end.
    if (terminal.workspace < settings.workspaces.size()) add(&settings.workspaces[terminal.workspace]);
  }
  return keys;
}

struct HomeFolder {
  fs::path path;
  const char* failure;  // the sentence's start when it cannot be created
};

}  // namespace

// Only Codex has its folder examined. A failed lookup is passed on, an empty one means "linux",
// and a distribution named "Ubuntu" gives "wsl:ubuntu"; the lower case lets keys be compared with
// a plain ==.
base::Result<std::string> environment(StructuredProvider provider, std::string_view folder) {
  if (provider != StructuredProvider::Codex) return std::string(linux_environment);
  auto project = codex_environment::wsl_project(folder);
  if (!project) return base::fail(project.error());
  if (!*project) return std::string(linux_environment);
  return "wsl:" + base::text::ascii_lower((*project)->distribution);
}

// A recorded environment decides alone: an account recorded as "wsl:ubuntu" is refused for a
// "linux" folder even if a conversation there uses it.
bool available_in(const storage::Settings& settings, const ProviderAccount& account, std::string_view folder) {
  auto key = environment(account.provider, folder);
  if (!key) return false;
  if (auto recorded = settings.account_environments.find(account.id); recorded != settings.account_environments.end()) {
    return recorded->second == *key;
  }
  auto used = used_environments(settings, account);
  // With no known use the account counts as a Linux one. The list is also empty when the account's
  // uses lead to no workspace or to no environment that could be determined.
  if (used.empty()) return *key == linux_environment;
  return std::find(used.begin(), used.end(), *key) != used.end();
}

// The pointer stays valid only while settings.accounts is not changed. A folder whose environment
// lookup fails ends in the same message as a mismatch, since available_in returns only yes or no.
base::Result<const ProviderAccount*> resolve(const storage::Settings& settings, std::uint64_t id,
                                             StructuredProvider provider, std::string_view folder) {
  auto found = std::find_if(settings.accounts.begin(), settings.accounts.end(),
                            [&](const ProviderAccount& account) { return account.id == id; });
  if (found == settings.accounts.end()) {
    return base::fail("Saved provider account is missing. Select an account explicitly; no fallback was used.");
  }
  if (found->provider != provider) return base::fail("Provider account does not match this agent.");
  if (!available_in(settings, *found, folder)) {
    return base::fail(
        "This account belongs to a different provider environment. Choose an account for this workspace.");
  }
  return &*found;
}

// The order of policy.eligible sets the preference, not the order of the accounts. With eligible
// 3, 5, 7, current 3 and attempted 5, only 7 is left to consider. The attempted list is read but
// not extended here, so the caller has to record each try.
const ProviderAccount* next_account(const std::vector<ProviderAccount>& accounts, StructuredProvider provider,
                                    std::optional<std::uint64_t> current, const storage::AccountSwitch& policy) {
  if (!policy.automatic || policy.eligible.empty() || accounts.empty()) return nullptr;
  for (auto id : policy.eligible) {
    if (current && id == *current) continue;
    if (std::find(policy.attempted.begin(), policy.attempted.end(), id) != policy.attempted.end()) continue;
    auto found = std::find_if(accounts.begin(), accounts.end(), [&](const ProviderAccount& account) {
      return account.id == id && account.provider == provider;
    });
    if (found == accounts.end()) continue;
    // An API key marks an account as paid. Without allow_paid it is passed over and the search
    // goes on to the next id.
    if (!found->api_key || policy.allow_paid) return &*found;
  }
  return nullptr;
}

std::string home_folder_name(const ProviderAccount& account) {
  return std::string(folder_prefix(account.provider)) + "-" + std::to_string(account.id);
}

// The arguments are appended to the command, so calling this twice with one Codex command adds
// them twice.
base::Result<profile::EnvPairs> prepare(const ProviderAccount& account, providers::Command& command) {
  auto dirs = profile::project_dirs();
  if (!dirs) return base::fail("Cannot locate provider account storage");
  if (account.id == 0) return base::fail("Provider account identity is invalid.");
  if (!kind_supported(account)) return base::fail("This provider account authentication mode is not supported.");

  // Under a candidate profile folders are only remembered here, and created after its checks.
  const bool candidate = profile::active() != nullptr;
  fs::path home = dirs->data_local_dir / "accounts" / home_folder_name(account);
  std::vector<HomeFolder> folders;
  auto add_folder = [&](fs::path path, const char* failure) -> base::Status {
    if (!candidate) {
      if (auto made = base::fs::create_folders(path); !made) return base::failf("{}{}", failure, made.error());
    }
    folders.push_back({std::move(path), failure});
    return base::ok();
  };

  // The home goes in first, so the candidate loop below creates it before its subfolders.
  if (auto made = add_folder(home, "Cannot prepare account directory: "); !made) return base::fail(made.error());
  if (account.provider == StructuredProvider::Codex) {
    command.args.push_back("-c");
    // The inner quotes belong to the argument: Codex reads the value as TOML, where a string is
    // quoted.
    command.args.push_back("cli_auth_credentials_store=\"keyring\"");
  }

  profile::EnvPairs pairs;
  switch (account.provider) {
    case StructuredProvider::Codex: pairs.emplace_back("CODEX_HOME", path_text(home)); break;
    case StructuredProvider::Kiro: {
      pairs.emplace_back("KIRO_HOME", path_text(home));
      if (auto made = add_folder(home / "xdg-data", "Cannot prepare Kiro authentication directory: "); !made) {
        return base::fail(made.error());
      }
      pairs.emplace_back("XDG_DATA_HOME", path_text(home / "xdg-data"));
      break;
    }
    case StructuredProvider::Cursor: pairs.emplace_back("CURSOR_CONFIG_DIR", path_text(home)); break;
    case StructuredProvider::OpenCode: {
      // OpenCode follows the XDG variables, so all four are set; one left out would fall back to a
      // location shared between accounts.
      pairs.emplace_back("XDG_DATA_HOME", path_text(home));
      pairs.emplace_back(opencode_account_variable, "1");
      for (auto [variable, sub] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                   std::pair{"XDG_STATE_HOME", "state"}}) {
        if (auto made = add_folder(home / sub, "Cannot prepare OpenCode account directory: "); !made) {
          return base::fail(made.error());
        }
        pairs.emplace_back(variable, path_text(home / sub));
      }
      break;
    }
    case StructuredProvider::Claude: pairs.emplace_back("CLAUDE_CONFIG_DIR", path_text(home)); break;
  }

  if (candidate) {
    // Pairs and folders are all checked before the first folder is created, so a refused check
    // leaves nothing on disk.
    if (auto checked = profile::validate_child_environment(pairs); !checked) return base::fail(checked.error());
    for (const auto& folder : folders) {
      if (auto checked = profile::validate_data_directory(folder.path); !checked) return base::fail(checked.error());
    }
    for (const auto& folder : folders) {
      if (auto made = profile::create_data_directory(folder.path); !made) return base::fail(made.error());
    }
  }
  // Added after the candidate check, so validate_child_environment does not see this pair.
  pairs.emplace_back(profile::isolated_account_variable, "1");
  return pairs;
}

}  // namespace accounts
