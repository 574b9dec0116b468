#pragma once
// The environment and final command line of every provider process the agents start: account
// homes and keys, a Claude Code terminal's own history, the tool and plugin wiring, and the repair
// of saved commands that point into the managed provider installs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agent_fleet/fleet.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/result.hpp"
#include "base/secret_bytes.hpp"
#include "gui/context.hpp"
#include "local_tools/local_tools.hpp"
#include "plugin_tools/plugins_part.hpp"
#include "profile/child_environment.hpp"
#include "providers/command.hpp"
#include "settings_store/store.hpp"

namespace agent_fleet {

// The API keys typed in for this run only: by saved API-key account, and for Codex, Claude Code
// and Cursor when no account is chosen.
struct SessionKeys {
  const std::map<std::uint64_t, base::SecretText>& by_account;
  const base::SecretText (&inputs)[3];
};

class Environment {
 public:
  // `context` is the application's pointer to the frame's context, read when a bridge starts.
  Environment(settings_store::Store& store, const Discovery& discovery, SessionKeys keys,
              plugin_tools::PluginsPart& plugins, gui::Context* const& context, std::string& status)
      : store_(store), discovery_(discovery), keys_(keys), plugins_(plugins), context_(context), status_(status) {}

  // Points a saved command that names a managed install at the current one, and names the
  // provider the command starts, if any.
  base::Result<std::optional<Provider>> repair_terminal_command(storage::LaunchProfile& profile) const;
  // The account's environment for a provider process started in the workspace's folder (none:
  // the provider's own login, with a session-only key when one was typed in).
  base::Result<profile::EnvPairs> account_env(std::optional<std::uint64_t> account, Provider provider,
                                              providers::Command& command, std::size_t workspace) const;
  base::Result<profile::EnvPairs> terminal_account_env(std::optional<Provider> provider,
                                                       storage::LaunchProfile& profile) const;
  // The environment of a terminal agent's process: its tool bridge, started here into `bridge`
  // (a bridge that cannot start leaves the terminal without tools and says why), and the
  // provider's own session variables. The provider's tool configuration goes onto the profile's
  // arguments; a Claude Code terminal's is a private file whose folder lands in `mcp_config`.
  profile::EnvPairs terminal_tool_launch(std::optional<Provider> provider, std::size_t workspace,
                                         profile::EnvPairs env, storage::LaunchProfile& profile,
                                         std::optional<local_tools::Bridge>& bridge,
                                         std::optional<base::fs::TempFolder>& mcp_config);
  // The workspace's plugins and tools for a structured agent's process.
  void prepare_launch(profile::EnvPairs& env, std::size_t workspace) {
    plugins_.prepare_launch(store_.settings(), env, workspace);
  }

 private:
  settings_store::Store& store_;
  const Discovery& discovery_;
  SessionKeys keys_;
  plugin_tools::PluginsPart& plugins_;
  gui::Context* const& context_;
  std::string& status_;
};

}  // namespace agent_fleet
