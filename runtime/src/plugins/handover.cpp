/*
 * Hands a workspace's plugins to an agent process and turns them into the settings that different
 * agents take. `prepare_agent_environment` splits the enabled plugins: private ones travel whole
 * as servers in one environment variable, the others only as tool definitions in a second one, and
 * `from_env` and `tools_from_env` read these back. For Codex a server becomes `-c` overrides in
 * TOML, with its variables' values carried in the environment under names numbered by the server's
 * place in the list. The remaining functions build JSON entries from the same `PluginServer`.
 */
#include "plugins/handover.hpp"

#include <map>

#include <fmt/format.h>

#include "base/json/access.hpp"
#include "base/json/codec.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"
#include "storage/workspace.hpp"

namespace plugins {

namespace json = boost::json;
using base::process::find_env;

namespace {

json::array text_array(const std::vector<std::string>& texts) {
  json::array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// For the name A and the value bc this counts 1 + 1 + 2 + 1 = 5 bytes. A total equal to the limit
// still fits.
bool fits_environment(std::string_view name, std::string_view value) {
  // "NAME=value" and its terminating zero.
  return name.size() + 1 + value.size() + 1 <= max_argument_bytes;
}

}  // namespace

// An empty list gives no entry instead of an entry holding "[]", so the variable is simply absent
// when there is nothing to hand over.
std::optional<EnvPair> env_entry(const std::vector<PluginServer>& servers) {
  if (servers.empty()) return std::nullopt;
  auto text = base::json::to_compact(servers);
  if (!text) return std::nullopt;
  return EnvPair(std::string(mcp_plugins_variable), std::move(*text));
}

// All or nothing: one server that fails `validate` discards the whole list. An unset variable,
// unreadable text and an invalid server all look the same to the caller, an empty list.
std::vector<PluginServer> from_env(const EnvPairs& env) {
  const std::string* text = find_env(env, mcp_plugins_variable);
  if (!text) return {};
  auto servers = base::json::read<std::vector<PluginServer>>(*text);
  if (!servers) return {};
  for (const auto& server : *servers)
    if (!server.validate()) return {};
  return std::move(*servers);
}

std::optional<EnvPair> tools_env_entry(const std::vector<json::value>& definitions) {
  if (definitions.empty()) return std::nullopt;
  json::array array(definitions.begin(), definitions.end());
  auto text = base::json::to_compact(json::value(std::move(array)));
  if (!text) return std::nullopt;
  return EnvPair(std::string(plugin_tools_variable), std::move(*text));
}

// Only the outer array is checked; its elements are returned as they are, whatever their type.
std::vector<json::value> tools_from_env(const EnvPairs& env) {
  const std::string* text = find_env(env, plugin_tools_variable);
  if (!text) return {};
  auto parsed = base::json::parse(*text);
  if (!parsed || !parsed->is_array()) return {};
  return std::vector<json::value>(parsed->get_array().begin(), parsed->get_array().end());
}

// On Linux a single environment string over the kernel's limit makes the whole `execve` fail.
// Dropping the entry loses the plugins it describes but lets the launch go on. Other variables are
// left alone, even large ones.
void drop_oversized_plugin_entries(EnvPairs& env) {
  std::erase_if(env, [](const EnvPair& pair) {
    return (pair.first == mcp_plugins_variable || pair.first == plugin_tools_variable) &&
           !fits_environment(pair.first, pair.second);
  });
}

// Writes a TOML basic string: quotes, backslashes and control characters are escaped, and the
// bytes of multi-byte UTF-8 characters pass unchanged.
std::string toml_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // Where `char` is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test
    // below, so the comparison needs the unsigned value.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) out += fmt::format("\\u{:04X}", byte);
        else out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

namespace {

std::string toml_array(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += toml_string(texts[i]);
  }
  out.push_back(']');
  return out;
}

// An inline table such as {"A"="1","B"="2"}. The names are quoted, so they need not be bare TOML
// keys, and the map's order gives the same text for the same variables.
std::string toml_table(const std::map<std::string, std::string>& env) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : env) {
    if (!first) out.push_back(',');
    first = false;
    out += toml_string(name);
    out.push_back('=');
    out += toml_string(value);
  }
  out.push_back('}');
  return out;
}

}  // namespace

// The position keeps servers apart that use the same variable: TOKEN of servers 0 and 1 ends in
// 0_TOKEN and 1_TOKEN. The digits stop at the first underscore, so no two pairs of position and
// variable share a name.
std::string codex_value_name(std::size_t position, std::string_view variable) {
  return fmt::format("{}{}_{}", codex_value_prefix, position, variable);
}

namespace {

// The shell's part of a launch: each variable takes its value back from its Codex name, which is
// then forgotten, and the plugin replaces the shell. Only validated names reach the script; the
// values stay in the environment.
std::string renaming_script(const PluginServer& server, std::size_t position) {
  // For TOKEN at position 0, with P for the prefix, the script is: export TOKEN="$P0_TOKEN"; unset
  // P0_TOKEN; exec "$0" "$@". The quotes keep values with spaces in one piece. The caller must
  // pass at least one variable, as `codex_overrides` does.
  std::string script;
  std::string forgotten;
  for (const auto& [variable, value] : server.env) {
    const std::string carried = codex_value_name(position, variable);
    script += fmt::format("export {}=\"${}\"; ", variable, carried);
    forgotten += " " + carried;
  }
  // With `sh -c`, the first argument after the script becomes $0 and the rest $@, so the plugin's
  // command and arguments arrive without being parsed as shell text.
  return script + "unset" + forgotten + "; exec \"$0\" \"$@\"";
}

// A shell variable name; the plugin's names may also start with a digit.
bool shell_name(std::string_view name) { return !name.empty() && !(name.front() >= '0' && name.front() <= '9'); }

// The server as it is, its variables written out: only for variables that are no secret.
std::vector<std::string> literal_overrides(const PluginServer& server) {
  // The name goes into the key unquoted, so it has to be a bare TOML key; a dot in it would open a
  // nested table.
  const std::string prefix = "mcp_servers." + server.name;
  return {"-c", prefix + ".command=" + toml_string(server.command),
          "-c", prefix + ".args=" + toml_array(server.args),
          "-c", prefix + ".env=" + toml_table(server.env)};
}

}  // namespace

CodexServer codex_overrides(const PluginServer& server, std::size_t position) {
  // Without variables there is nothing to carry or rename, so the server starts directly, with no
  // shell in between.
  if (server.env.empty()) return {literal_overrides(server), {}};
  const std::string prefix = "mcp_servers." + server.name;
  CodexServer out;
  // The order matters: the script has to follow `-c`, and the command has to come right after it
  // to become the script's $0.
  std::vector<std::string> launch{"-c", renaming_script(server, position), server.command};
  launch.insert(launch.end(), server.args.begin(), server.args.end());
  std::vector<std::string> carried;
  for (const auto& [variable, value] : server.env) {
    carried.push_back(codex_value_name(position, variable));
    // The value goes only into `env`; the arguments hold nothing but its carried name. The caller
    // has to start Codex with both parts, or the script exports empty values.
    out.env.emplace_back(carried.back(), value);
  }
  // `env_vars` lists the names Codex passes on from its own environment, and `env` stays empty so
  // that no value appears in the configuration.
  out.args = {"-c", prefix + ".command=" + toml_string(shell_program),
              "-c", prefix + ".args=" + toml_array(launch),
              "-c", prefix + ".env={}",
              "-c", prefix + ".env_vars=" + toml_array(carried)};
  return out;
}

namespace {

// Adds the server's overrides when every one of them fits on a command line and every value in
// an environment; else its notice.
void append_fitting(CodexOverrides& out, const PluginServer& server, std::size_t position) {
  auto config = codex_overrides(server, position);
  bool fits = true;
  // The added 1 is the terminating zero of each argument.
  for (const auto& arg : config.args) fits = fits && arg.size() + 1 <= max_argument_bytes;
  if (!fits) {
    out.notices.push_back(
        fmt::format("The plugin {} was left out: its configuration is too long for a command line", server.name));
    return;
  }
  for (const auto& [variable, value] : server.env) {
    // Has to be the same name that `codex_overrides` built from this position, since the size
    // check must cover the string that is really set. A zero byte is refused because it would end
    // the value early, and a leading digit because `export` does not accept such a name.
    const std::string carried = codex_value_name(position, variable);
    if (!shell_name(variable) || value.find('\0') != std::string::npos || !fits_environment(carried, value)) {
      out.notices.push_back(fmt::format("The plugin {} was left out: its variable {} cannot be handed to it through "
                                        "the environment",
                                        server.name, variable));
      return;
    }
  }
  // Reached only after every check has passed, so a server that was left out adds a notice and no
  // arguments or variables.
  out.args.insert(out.args.end(), std::make_move_iterator(config.args.begin()),
                  std::make_move_iterator(config.args.end()));
  out.env.insert(out.env.end(), std::make_move_iterator(config.env.begin()), std::make_move_iterator(config.env.end()));
}

}  // namespace

CodexOverrides codex_overrides_from_env(const EnvPairs& env) {
  CodexOverrides out;
  std::size_t position = 0;
  // The position also advances for a server that is left out, so a carried name follows the place
  // in the list.
  for (const auto& server : from_env(env)) append_fitting(out, server, position++);
  return out;
}

std::optional<DeskloomServer> DeskloomServer::from_env(const EnvPairs& env) {
  const auto* exe = find_env(env, "MORVANE_DESKLOOM_EXE");
  const auto* endpoint = find_env(env, "MORVANE_DESKLOOM_ENDPOINT");
  const auto* token = find_env(env, "MORVANE_DESKLOOM_TOKEN");
  // All three have to be present; a partial set counts as no server.
  if (!exe || !endpoint || !token) return std::nullopt;
  return DeskloomServer{*exe, *endpoint, *token};
}

PluginServer DeskloomServer::as_plugin() const {
  PluginServer server;
  server.name = "deskloom";
  server.command = exe;
  server.args = {"--mcp-server"};
  server.env = {{"MORVANE_DESKLOOM_ENDPOINT", endpoint}, {"MORVANE_DESKLOOM_TOKEN", token}};
  return server;
}

CodexOverrides codex_terminal_args(const std::optional<DeskloomServer>& own, const std::vector<PluginServer>& servers) {
  CodexOverrides out;
  if (own) {
    PluginServer plugin = own->as_plugin();
    // Removed before the literal form is built, which would put the value on the command line.
    // Only its name is passed below, so Codex's own environment must already hold the variable.
    plugin.env.erase("MORVANE_DESKLOOM_TOKEN");
    out.args = literal_overrides(plugin);
    out.args.push_back("-c");
    out.args.push_back("mcp_servers.deskloom.env_vars=[" + toml_string("MORVANE_DESKLOOM_TOKEN") + "]");
  }
  std::size_t position = 0;
  for (const auto& server : servers) append_fitting(out, server, position++);
  return out;
}

json::value claude_entry(const PluginServer& server) {
  json::object env;
  for (const auto& [name, value] : server.env) env[name] = value;
  return json::object{{"args", text_array(server.args)}, {"command", server.command}, {"env", std::move(env)}};
}

std::optional<std::string> claude_mcp_config(const std::optional<DeskloomServer>& own,
                                             const std::vector<PluginServer>& servers) {
  // Returns nothing instead of a configuration with an empty `mcpServers`.
  if (!own && servers.empty()) return std::nullopt;
  json::object entries;
  if (own) entries["deskloom"] = claude_entry(own->as_plugin());
  for (const auto& server : servers) entries[server.name] = claude_entry(server);
  return base::json::access::sorted_compact_text(json::object{{"mcpServers", std::move(entries)}});
}

json::value acp_value(const PluginServer& server) {
  // Here the variables are a list of name and value objects, where `claude_entry` uses one object
  // keyed by name.
  json::array env;
  for (const auto& [name, value] : server.env) env.push_back(json::object{{"name", name}, {"value", value}});
  return json::object{{"args", text_array(server.args)},
                      {"command", server.command},
                      {"env", std::move(env)},
                      {"name", server.name}};
}

std::vector<ExposedTool> exposed_tools(const std::vector<storage::WorkspacePlugin>& entries) {
  // Points into `entries`, which outlives both passes.
  std::vector<const storage::WorkspacePlugin*> kept;
  std::map<std::string, std::size_t, std::less<>> counts;
  for (const auto& entry : entries) {
    if (!entry.enabled || entry.server.command.empty() || entry.private_) continue;
    kept.push_back(&entry);
    // Counted over all kept plugins before any name is chosen, since the first plugin cannot know
    // that a later one has the same tool. Disabled and private plugins do not count, so they never
    // force a prefix.
    for (const auto& tool : entry.tools) ++counts[tool.name];
  }
  std::vector<ExposedTool> out;
  for (const auto* entry : kept) {
    for (const auto& tool : entry->tools) {
      if (tool.name == "verlith_panel") continue;
      // If plugins a and b both offer "search", they become a_search and b_search; a "search"
      // offered once keeps its name. Names with the two reserved beginnings are always prefixed:
      // "deskloom_open" of notes becomes notes_deskloom_open.
      const bool prefixed = tool.name.starts_with("deskloom_") || tool.name.starts_with("application_") ||
                            counts[tool.name] > 1;
      out.push_back(ExposedTool{prefixed ? entry->server.name + "_" + tool.name : tool.name, entry->server.name,
                                entry->id, tool.name, tool.description, tool.input_schema});
    }
  }
  return out;
}

std::vector<json::value> tool_definitions(const std::vector<ExposedTool>& tools) {
  std::vector<json::value> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    const std::string_view trimmed = base::text::trim(tool.description);
    // For the plugin notes, a blank description becomes "A tool of the notes plugin." and " Finds
    // text " becomes "Finds text (plugin: notes)".
    std::string description = trimmed.empty() ? fmt::format("A tool of the {} plugin.", tool.plugin)
                                              : fmt::format("{} (plugin: {})", trimmed, tool.plugin);
    // A schema that is not an object is replaced by one that accepts any object, so each
    // definition has an object under `inputSchema`.
    json::value schema = tool.input_schema.is_object() ? tool.input_schema : json::value(json::object{{"type", "object"}});
    out.push_back(json::object{{"description", std::move(description)},
                               {"inputSchema", std::move(schema)},
                               {"name", tool.name},
                               {"type", "function"}});
  }
  return out;
}

// The counterpart of `exposed_tools`: the same conditions with `private_` reversed, so an enabled
// plugin with a command goes one way or the other, never both.
std::vector<PluginServer> private_servers(const std::vector<storage::WorkspacePlugin>& entries) {
  std::vector<PluginServer> out;
  for (const auto& entry : entries)
    if (entry.enabled && !entry.server.command.empty() && entry.private_) out.push_back(entry.server);
  return out;
}

void prepare_agent_environment(EnvPairs& env, const std::vector<storage::WorkspacePlugin>& entries) {
  // Inherited entries go first. Otherwise a workspace without plugins would keep the old ones, and
  // one with plugins would have the variable twice. Sizes are not checked here; that is left to
  // `drop_oversized_plugin_entries`.
  std::erase_if(env, [](const EnvPair& pair) {
    return pair.first == mcp_plugins_variable || pair.first == plugin_tools_variable;
  });
  if (auto entry = env_entry(private_servers(entries))) env.push_back(std::move(*entry));
  if (auto entry = tools_env_entry(tool_definitions(exposed_tools(entries)))) env.push_back(std::move(*entry));
}

}  // namespace plugins
