#pragma once
// Handing a workspace's plugins to every agent: the two environment entries that carry them to the
// agent's process, and what each provider makes of them (Codex "-c" overrides, a Claude Code
// "--mcp-config" document, Agent Client Protocol "mcpServers" entries). Shared plugins reach
// agents as exposed tools of the application's own tool server instead.
//
// Everything here is pure: it reads or builds environment lists and JSON values, never the
// environment of the running program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/process/env_pairs.hpp"
#include "storage/plugin_server.hpp"

namespace storage {
struct WorkspacePlugin;
}

namespace plugins {

using EnvPairs = base::process::EnvPairs;
using EnvPair = base::process::EnvPair;

inline constexpr std::string_view mcp_plugins_variable = "MORVANE_DESKLOOM_MCP_PLUGINS";
inline constexpr std::string_view plugin_tools_variable = "MORVANE_DESKLOOM_PLUGIN_TOOLS";

// Linux refuses to start a program with one argument or one "NAME=value" string longer than this
// (MAX_ARG_STRLEN), so nothing larger may reach a child's command line or environment.
inline constexpr std::size_t max_argument_bytes = 131072;

// ("MORVANE_DESKLOOM_MCP_PLUGINS", JSON array of the servers); none for an empty list.
std::optional<EnvPair> env_entry(const std::vector<PluginServer>& servers);
// The servers of the first such entry; empty when absent, unreadable, or when any one server
// fails validation (one bad server discards the whole list).
std::vector<PluginServer> from_env(const EnvPairs& env);

// ("MORVANE_DESKLOOM_PLUGIN_TOOLS", JSON array of tool definitions); none for an empty list.
std::optional<EnvPair> tools_env_entry(const std::vector<boost::json::value>& definitions);
// The array of the first such entry; empty when absent or not an array.
std::vector<boost::json::value> tools_from_env(const EnvPairs& env);

// Removes the two plugin entries that the child's environment could not hold (see
// max_argument_bytes); the launcher has already read them from the list it was given.
void drop_oversized_plugin_entries(EnvPairs& env);

// The text as a TOML basic string.
std::string toml_string(std::string_view text);

// A plugin's variables never go on Codex's command line, which every user of the machine can read.
// Each value waits in Codex's environment under a name of its own, the server's position in its
// list and the variable's name after this prefix, and reaches the plugin by "env_vars"; a shell
// started in the plugin's place gives it back its own name and starts the plugin. A name of its
// own keeps one plugin's value from another plugin that uses the same variable, and from Codex's
// own variables; "SECRET" in it keeps the value out of the commands Codex runs for the model.
inline constexpr std::string_view codex_value_prefix = "MORVANE_DESKLOOM_PLUGIN_SECRET_";
inline constexpr std::string_view shell_program = "/bin/sh";
std::string codex_value_name(std::size_t position, std::string_view variable);

// The "-c" texts that configure one server for Codex (command, args, an empty env, and the
// "env_vars" when it has variables) and what Codex's environment must hold for them.
struct CodexServer {
  std::vector<std::string> args;
  EnvPairs env;
};
CodexServer codex_overrides(const PluginServer& server, std::size_t position);

struct CodexOverrides {
  std::vector<std::string> args;
  // The values the "env_vars" name, for Codex's environment.
  EnvPairs env;
  // One sentence per plugin left out because an override would not fit on a command line or a
  // value in an environment.
  std::vector<std::string> notices;
};
// The overrides of every server `from_env` finds, in list order.
CodexOverrides codex_overrides_from_env(const EnvPairs& env);

// The application's own tool server as the agent's environment describes it.
struct DeskloomServer {
  std::string exe;
  std::string endpoint;
  std::string token;

  bool operator==(const DeskloomServer&) const = default;

  // Only when the executable, endpoint and token variables are all present (first occurrences).
  static std::optional<DeskloomServer> from_env(const EnvPairs& env);
  // The server as a plugin named "deskloom" started with "--mcp-server".
  PluginServer as_plugin() const;
};

// Overrides for a Codex terminal, leaving out (with a notice) a plugin whose overrides would not
// fit on a command line. The own server's token is passed by name ("env_vars"), never as a value:
// the command line of a process is readable by every user of the machine.
CodexOverrides codex_terminal_args(const std::optional<DeskloomServer>& own, const std::vector<PluginServer>& servers);

// {"args": [...], "command": ..., "env": {...}}.
boost::json::value claude_entry(const PluginServer& server);
// The compact {"mcpServers": {...}} document for Claude Code: "deskloom" for the own server and
// each plugin under its name; none when there is neither.
std::optional<std::string> claude_mcp_config(const std::optional<DeskloomServer>& own,
                                             const std::vector<PluginServer>& servers);
// {"args": [...], "command": ..., "env": [{"name", "value"}...], "name": ...}.
boost::json::value acp_value(const PluginServer& server);

// One plugin tool as offered to agents under its exposed name.
struct ExposedTool {
  std::string name;
  std::string plugin;
  std::uint64_t plugin_id = 0;
  std::string tool;
  std::string description;
  boost::json::value input_schema;

  bool operator==(const ExposedTool&) const = default;
};

// The tools of the enabled, shared plugins that have a command, under names that stay apart from
// the application's own tools and from each other.
std::vector<ExposedTool> exposed_tools(const std::vector<storage::WorkspacePlugin>& entries);
// One "function" tool definition per exposed tool, members in ascending order.
std::vector<boost::json::value> tool_definitions(const std::vector<ExposedTool>& tools);

// The servers of the enabled private entries that have a command, in entry order.
std::vector<PluginServer> private_servers(const std::vector<storage::WorkspacePlugin>& entries);

// The launch step of an agent's environment: removes every plugin entry, then adds the private
// servers and the tool definitions of the shared plugins' exposed tools, each when there is any.
// The caller makes sure the shared plugin processes run before it offers their tools.
void prepare_agent_environment(EnvPairs& env, const std::vector<storage::WorkspacePlugin>& entries);

}  // namespace plugins
