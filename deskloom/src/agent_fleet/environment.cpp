/*
 * Turns a saved launch profile into what a provider process is started with, by rewriting its
 * program and arguments and building its environment variables. Repair settles the command and
 * names the provider, the account step takes that provider and returns the variables, and the tool
 * step takes those variables and adds bridge and plugin wiring. Repair, account, key and history
 * failures come back as errors, while a tool that cannot be set up is reported and the terminal
 * still starts. Settings, typed keys and discovery results are borrowed by reference, so each call
 * sees their current contents.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent_fleet/environment.hpp"

#include "accounts/accounts.hpp"
#include "acp/conversation.hpp"
#include "acp_claude/claude.hpp"
#include "base/diag.hpp"
#include "base/text.hpp"
#include "plugins/handover.hpp"
#include "credential_store/credential_store.hpp"
#include "provider_maintenance/provider_maintenance.hpp"
#include "providers/discovery.hpp"
#include "terminal_history/history.hpp"

namespace agent_fleet {

namespace {

// Goes by the end of the path in any letter case, so "C:\Windows\System32\WSL.EXE" counts; a plain
// "wsl" without the extension does not.
bool is_wsl_launcher(std::string_view executable) {
  return executable.size() > 6 && base::text::ascii_lower(executable).ends_with("wsl.exe");
}

}  // namespace

// Tries three sources in order: a managed command that needs repair, the tools discovery located,
// and last the managed command's own shape. The profile is rewritten in the first case alone; the
// other two just name the provider.
base::Result<std::optional<Provider>> Environment::repair_terminal_command(storage::LaunchProfile& profile) const {
  auto repaired = providers::repair_managed_command(profile.executable, profile.args);
  if (!repaired) return base::fail(repaired.error());
  if (*repaired) {
    profile.executable = (*repaired)->command.program;
    profile.args = (*repaired)->command.args;
    return std::optional<Provider>((*repaired)->provider);
  }
  for (const auto& [provider, command] : discovery_.providers) {
    // The located command must be a prefix of the saved one: program "node" with ["cli.js"]
    // matches saved arguments ["cli.js", "--verbose"]. The size test has to come first, because
    // the comparison below reads as many saved arguments as the located command has.
    if (!command || command->program != profile.executable || command->args.size() > profile.args.size()) continue;
    if (std::equal(command->args.begin(), command->args.end(), profile.args.begin())) {
      return std::optional<Provider>(provider);
    }
  }
  return providers::managed_command_provider(profile.executable, profile.args);
}

// The command is passed on by mutable reference to the account preparation, so callers must launch
// with the command as it stands after this call, not with a copy taken before.
base::Result<profile::EnvPairs> Environment::account_env(std::optional<std::uint64_t> account, Provider provider,
                                                      providers::Command& command, std::size_t workspace) const {
  const auto variable = provider_maintenance::api_key_variable(provider);
  // Having no account is no failure: the result is an empty list, or one key variable when the
  // provider has both a variable name and an input slot and something was typed there.
  if (!account) {
    profile::EnvPairs env;
    const auto input = provider_maintenance::api_key_slot(provider);
    if (variable && input && !keys_.inputs[*input].empty()) {
      env.emplace_back(std::string(*variable), std::string(keys_.inputs[*input].str()));
    }
    return env;
  }
  const std::string folder = workspace < store_.settings().workspaces.size() ? store_.settings().workspaces[workspace].directory : "";
  auto resolved = accounts::resolve(store_.settings(), *account, provider_catalog::to_structured(provider), folder);
  if (!resolved) return base::fail(resolved.error());
  const accounts::ProviderAccount& saved = **resolved;
  auto env = accounts::prepare(saved, command);
  if (!env) return base::fail(env.error());
  if (!saved.api_key) return env;
  std::string key;
  // A key typed in for this run wins over the stored one. An empty entry counts as not typed and
  // falls through to the credential store.
  if (auto typed = keys_.by_account.find(saved.id); typed != keys_.by_account.end() && !typed->second.empty()) {
    key.assign(typed->second.str());
  } else {
    auto stored = credential_store::read(saved);
    if (!stored) return base::fail(stored.error());
    key = std::move(*stored);
  }
  // By now the key has been read, so it is wiped before this early return; on the normal path it
  // is moved into the environment instead.
  if (!variable) {
    base::wipe(key);
    return base::fail("API-key authentication is not supported for this provider");
  }
  env->emplace_back(*variable, std::move(key));
  return env;
}

base::Result<profile::EnvPairs> Environment::terminal_account_env(std::optional<Provider> provider,
                                                               storage::LaunchProfile& profile) const {
  // An unidentified command may still run under its existing login, with no added variables. With
  // an account chosen it is refused, since without a provider there is no way to tell which
  // variables the account needs.
  if (!provider) {
    if (!profile.account_id) return profile::EnvPairs{};
    return base::fail(
        "Cannot identify this CLI for the selected account. Choose an installed provider or select Existing CLI "
        "login.");
  }
  if (profile.account_id && is_wsl_launcher(profile.executable)) {
    return base::fail(
        "Named terminal accounts require a native CLI in this environment. Use the structured agent for a CLI "
        "launched through WSL.");
  }
  // Work goes on in a copy, and the profile gets its program and arguments at the very end, so an
  // error on the way leaves both as they were.
  providers::Command command{profile.executable, profile.args};
  auto env = account_env(profile.account_id, *provider, command, profile.workspace);
  if (!env) return base::fail(env.error());
  // Identity 0 means the profile has none, so such a terminal gets no history of its own.
  if (*provider == Provider::Claude && profile.id != 0) {
    storage::LaunchProfile history = profile;
    if (auto prepared = terminal_history::prepare(history, *env); !prepared) return base::fail(prepared.error());
    if (auto folder = terminal_history::terminal_folder(history)) {
      // Reclaiming the last session comes before the resume arguments are built, and its failure
      // ends the launch rather than starting a terminal that resumes that session.
      if (profile.last_session) {
        if (auto reclaimed = terminal_history::reclaim(history, *profile.last_session); !reclaimed) {
          return base::fail(reclaimed.error());
        }
      }
      command.args = terminal_history::resume_args(command.args, *folder, profile.last_session);
    }
  }
  profile.executable = std::move(command.program);
  profile.args = std::move(command.args);
  return env;
}

profile::EnvPairs Environment::terminal_tool_launch(std::optional<Provider> provider, std::size_t workspace,
                                                 profile::EnvPairs env, storage::LaunchProfile& profile,
                                                 std::optional<local_tools::Bridge>& bridge,
                                                 std::optional<base::fs::TempFolder>& mcp_config) {
  // Whatever an earlier launch left in these outputs is dropped first, so an empty value
  // afterwards means this launch has no bridge or no configuration folder.
  bridge.reset();
  mcp_config.reset();
  plugins_.prepare_launch(store_.settings(), env, workspace);
  std::function<void()> wake;
  // The callback owns a copy of the waker and does not hold the context pointer. Without a context
  // the callback stays empty.
  if (context_) wake = [waker = context_->waker()] { waker.wake(); };
  if (auto started = local_tools::Bridge::start(env, std::move(wake))) bridge = std::move(*started);
  else status_ = "Terminal started without Deskloom tools: " + started.error();
  if (provider == Provider::Claude && workspace < store_.settings().workspaces.size()) {
    env = acp::claude_session_environment(store_.settings().workspaces[workspace].directory, env);
  }
  // The agent's tool bridge and the workspace's private plugins arrive in the prepared list; each
  // provider's terminal gets them in its own configuration.
  auto own = plugins::DeskloomServer::from_env(env);
  // Both lists are read from the finished environment, so this has to follow the plugin
  // preparation, the bridge start and the Claude session variables above.
  auto servers = plugins::from_env(env);
  if (provider == Provider::Claude) {
    if (auto text = plugins::claude_mcp_config(own, servers)) {
      // By the path of a private file: the configuration holds the bridge's token, and a command
      // line is readable by every user of the machine.
      auto folder = acp::claude::write_mcp_config(*text);
      if (folder) {
        profile.args.push_back("--mcp-config");
        profile.args.push_back((*folder / "mcp.json").string());
        // Ownership of the folder passes to the caller, because the process reads the file after
        // this function has returned. The path is taken before the move.
        mcp_config = std::move(*folder);
      } else {
        base::diag::emitf("Claude Code starts without its tools: {}", folder.error());
      }
    }
  } else if (provider == Provider::Codex && !is_wsl_launcher(profile.executable)) {
    auto overrides = plugins::codex_terminal_args(own, servers);
    profile.args.insert(profile.args.end(), overrides.args.begin(), overrides.args.end());
    for (auto& pair : overrides.env) env.push_back(std::move(pair));
    for (const std::string& notice : overrides.notices) base::diag::emitf("{}", notice);
    if (!overrides.notices.empty()) status_ = fmt::format("{}", fmt::join(overrides.notices, "; "));
  }
  // Comes last because the provider configurations above are built from these entries; dropping
  // them earlier would keep them out of those configurations too.
  plugins::drop_oversized_plugin_entries(env);
  return env;
}

}  // namespace agent_fleet
