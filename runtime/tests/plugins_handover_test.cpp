// Handing plugins to agents: the environment entries, the provider configurations and the exposed
// names of shared plugins' tools.

#include <gtest/gtest.h>

#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "plugins/handover.hpp"
#include "storage/workspace.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plugins_handover_test {

namespace {

namespace json = boost::json;
using plugins::PluginServer;

std::string compact(const json::value& value) { return base::json::access::compact_text(value); }

// Builds a stored plugin that has a command and, unless a test changes it, is left at the default
// for enabled. Its tools have an empty description and a null schema, so tests that use it look at
// names and sharing alone.
storage::WorkspacePlugin entry(std::uint64_t id, std::string name, std::vector<std::string> tools,
                               bool is_private = false) {
  storage::WorkspacePlugin plugin;
  plugin.id = id;
  plugin.private_ = is_private;
  plugin.server = PluginServer{std::move(name), "node", {}, {}};
  for (auto& tool : tools) plugin.tools.push_back(plugin_client::Tool{std::move(tool), "", nullptr});
  return plugin;
}

TEST(PluginHandover, EnvironmentEntriesRoundTripAndRefuseWholeLists) {
  // Nothing to hand over means no entry at all, not an entry with an empty list.
  EXPECT_FALSE(plugins::env_entry({}));
  EXPECT_FALSE(plugins::tools_env_entry({}));
  PluginServer a{"a", "node", {"x.js"}, {{"B", "2"}, {"A", "1"}}};
  auto pair = plugins::env_entry({a});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, "MORVANE_DESKLOOM_MCP_PLUGINS");
  // The variables are given as B, A and written as A, B, so the text does not depend on the order
  // in which they were set. The round trip below still compares equal.
  EXPECT_EQ(pair->second, R"([{"name":"a","command":"node","args":["x.js"],"env":{"A":"1","B":"2"}}])");
  EXPECT_EQ(plugins::from_env({*pair}), std::vector<PluginServer>{a});

  // One bad server refuses the whole list: the first case starts with a valid "a" and still yields
  // nothing. Text that is not JSON, or not an array, gives an empty list as well rather than an
  // error.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"second server without a command", R"([{"name":"a","command":"x"},{"name":"b","command":""}])"},
      {"reserved name", R"([{"name":"deskloom","command":"x"}])"},
      {"not json", "not json"},
      {"an object", R"({"name":"a","command":"x"})"},
  };
  for (const auto& [why, text] : refused)
    EXPECT_TRUE(plugins::from_env({{"MORVANE_DESKLOOM_MCP_PLUGINS", text}}).empty()) << why;

  // The first entry counts.
  auto first = plugins::from_env({{"MORVANE_DESKLOOM_MCP_PLUGINS", R"([{"name":"one","command":"x"}])"},
                                  {"MORVANE_DESKLOOM_MCP_PLUGINS", R"([{"name":"two","command":"x"}])"}});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "one");

  auto tools = plugins::tools_env_entry({json::object{{"name", "t"}}});
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->second, R"([{"name":"t"}])");
  EXPECT_EQ(plugins::tools_from_env({*tools}).size(), 1u);
  // Valid JSON that is not an array counts as no tools.
  EXPECT_TRUE(plugins::tools_from_env({{"MORVANE_DESKLOOM_PLUGIN_TOOLS", "{}"}}).empty());
}

TEST(PluginHandover, OversizedEntriesStayOutOfTheChildEnvironment) {
  // The value alone has max_argument_bytes characters, so with its name and "=" the entry is over
  // that size. OTHER is just as long but stays, since only the plugin entries may be dropped; the
  // short tools entry stays too.
  plugins::EnvPairs env{{"MORVANE_DESKLOOM_MCP_PLUGINS", std::string(plugins::max_argument_bytes, 'x')},
                        {"MORVANE_DESKLOOM_PLUGIN_TOOLS", "[]"},
                        {"OTHER", std::string(plugins::max_argument_bytes, 'x')}};
  plugins::drop_oversized_plugin_entries(env);
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].first, "MORVANE_DESKLOOM_PLUGIN_TOOLS");

  // A plugin whose override cannot fit on a command line is left out with a notice.
  PluginServer big{"big", "x", {}, {}};
  // 40 arguments of 4000 characters make 160000 characters in the single "args" override, more
  // than the 131072 bytes Linux usually takes for one argument.
  for (int i = 0; i < 40; ++i) big.args.push_back(std::string(4000, 'v'));
  PluginServer small{"small", "x", {}, {}};
  auto overrides = plugins::codex_overrides_from_env({*plugins::env_entry({big, small})});
  // The plugin after the dropped one gets its full overrides. It has no variables, so its position
  // does not show in them.
  EXPECT_EQ(overrides.args, plugins::codex_overrides(small, 1).args);
  ASSERT_EQ(overrides.notices.size(), 1u);
  EXPECT_NE(overrides.notices[0].find("big"), std::string::npos);
}

TEST(PluginHandover, TomlStringsEscapeControlsAndKeepOtherText) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain", R"("plain")"},
      {"a\tb", R"("a\tb")"},
      {"\n\r", R"("\n\r")"},
      {"\x1b[0m", R"("\u001B[0m")"},
      {"\x7f", R"("\u007F")"},
      {"say \"hi\" \\", R"("say \"hi\" \\")"},
      {"Grüße ✓", "\"Grüße ✓\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(plugins::toml_string(text), expected) << text;
}

TEST(PluginHandover, ProviderFormsOfOneServer) {
  PluginServer server{"notes", "/bin/notes", {"-v", "a b"}, {{"K", "V"}}};
  // The value waits in Codex's environment under its own name; a shell gives it back its name.
  auto codex = plugins::codex_overrides(server, 3);
  // Position 3 and variable K give the name that ends in 3_K. The script exports K from it, unsets
  // it, then replaces the shell with "$0", here /bin/notes, and "$@", which keeps "a b" one
  // argument. The export has to come before the unset, or the value would be lost. The value V is
  // in none of these arguments.
  EXPECT_EQ(codex.args,
            (std::vector<std::string>{
                "-c", R"(mcp_servers.notes.command="/bin/sh")", "-c",
                R"(mcp_servers.notes.args=["-c","export K=\"$MORVANE_DESKLOOM_PLUGIN_SECRET_3_K\"; )"
                R"(unset MORVANE_DESKLOOM_PLUGIN_SECRET_3_K; exec \"$0\" \"$@\"","/bin/notes","-v","a b"])",
                "-c", R"(mcp_servers.notes.env={})", "-c",
                R"(mcp_servers.notes.env_vars=["MORVANE_DESKLOOM_PLUGIN_SECRET_3_K"])"}));
  EXPECT_EQ(codex.env, (plugins::EnvPairs{{"MORVANE_DESKLOOM_PLUGIN_SECRET_3_K", "V"}}));
  // Without variables no shell is needed: the command is named directly and there is nothing to
  // carry in the environment.
  const auto bare = plugins::codex_overrides(PluginServer{"e", "x", {}, {}}, 0);
  EXPECT_EQ(bare.args[3], "mcp_servers.e.args=[]");
  EXPECT_EQ(bare.args[5], "mcp_servers.e.env={}");
  EXPECT_TRUE(bare.env.empty());
  // Keys come out sorted. The name is not in this form, because the configuration uses it as the
  // key of the entry.
  EXPECT_EQ(compact(plugins::claude_entry(server)), R"({"args":["-v","a b"],"command":"/bin/notes","env":{"K":"V"}})");
  // ACP takes the name inside the object and the variables as a list of name and value pairs, so
  // having none gives an empty list instead of an empty object.
  EXPECT_EQ(compact(plugins::acp_value(server)),
            R"({"args":["-v","a b"],"command":"/bin/notes","env":[{"name":"K","value":"V"}],"name":"notes"})");
  EXPECT_EQ(compact(plugins::acp_value(PluginServer{"e", "x", {}, {}})),
            R"({"args":[],"command":"x","env":[],"name":"e"})");
}

TEST(PluginHandover, OwnServerNeedsAllThreeVariablesAndKeepsItsTokenOffTheCommandLine) {
  // The token is missing here, and two variables out of three give no server.
  EXPECT_FALSE(plugins::DeskloomServer::from_env({{"MORVANE_DESKLOOM_EXE", "/x"}, {"MORVANE_DESKLOOM_ENDPOINT", "e"}}));
  auto own = plugins::DeskloomServer::from_env(
      {{"MORVANE_DESKLOOM_EXE", "/opt/d"}, {"MORVANE_DESKLOOM_ENDPOINT", "127.0.0.1:9"}, {"MORVANE_DESKLOOM_TOKEN", "tok"}});
  ASSERT_TRUE(own);
  auto plugin = own->as_plugin();
  EXPECT_EQ(plugin.name, "deskloom");
  EXPECT_EQ(plugin.args, std::vector<std::string>{"--mcp-server"});
  // The endpoint and the token; the third variable, the executable, becomes the command.
  EXPECT_EQ(plugin.env.size(), 2u);

  // With neither an own server nor plugins there is no configuration, so callers must check the
  // result before using it.
  EXPECT_FALSE(plugins::claude_mcp_config(std::nullopt, {}));
  EXPECT_EQ(*plugins::claude_mcp_config(own, {}),
            R"({"mcpServers":{"deskloom":{"args":["--mcp-server"],"command":"/opt/d","env":)"
            R"({"MORVANE_DESKLOOM_ENDPOINT":"127.0.0.1:9","MORVANE_DESKLOOM_TOKEN":"tok"}}}})");

  EXPECT_TRUE(plugins::codex_terminal_args(std::nullopt, {}).args.empty());
  auto [args, env, notices] = plugins::codex_terminal_args(own, {PluginServer{"p", "x", {}, {}}});
  // The token is forwarded under its own name, so there is no renamed value to return. Codex finds
  // it only if its own environment already has it.
  EXPECT_TRUE(env.empty());
  EXPECT_TRUE(notices.empty());
  // The own server takes four overrides (command, args, env, env_vars) and the plugin without
  // variables three, each with its "-c": 8 + 6 = 14. The values therefore sit at odd indexes, and
  // the plugin's first one is at 9.
  ASSERT_EQ(args.size(), 14u);
  EXPECT_EQ(args[5], R"(mcp_servers.deskloom.env={"MORVANE_DESKLOOM_ENDPOINT"="127.0.0.1:9"})");
  EXPECT_EQ(args[7], R"(mcp_servers.deskloom.env_vars=["MORVANE_DESKLOOM_TOKEN"])");
  // The closing quote is part of the search, so it matches the token written as the end of a
  // quoted string.
  for (const auto& arg : args) EXPECT_EQ(arg.find("tok\""), std::string::npos) << arg;
  EXPECT_EQ(args[9], R"(mcp_servers.p.command="x")");
}

// Two plugins with the same variable each get their own value, and neither value is on the command
// line; a variable that no environment can carry leaves its plugin out with a notice.
TEST(PluginHandover, PluginValuesTravelInTheEnvironmentUnderNamesOfTheirOwn) {
  // alpha and beta share a variable name, which would clash in one environment. alpha's PATH under
  // its own name would replace the one Codex itself runs with. 9LIVES starts with a digit, so a
  // shell cannot export it, and Z has a NUL byte, which ends an environment string; its length is
  // given so that the literal is not cut there.
  const std::vector<PluginServer> servers{
      {"alpha", "/bin/a", {}, {{"API_TOKEN", "alpha-value"}, {"PATH", "/alpha/bin"}}},
      {"beta", "/bin/b", {}, {{"API_TOKEN", "beta-value"}}},
      {"digits", "/bin/d", {}, {{"9LIVES", "cat"}}},
      {"zero", "/bin/z", {}, {{"Z", std::string("a\0b", 3)}}},
  };
  // The positions 0 and 1 keep the two API_TOKEN values apart.
  const plugins::EnvPairs expected_env{{"MORVANE_DESKLOOM_PLUGIN_SECRET_0_API_TOKEN", "alpha-value"},
                                       {"MORVANE_DESKLOOM_PLUGIN_SECRET_0_PATH", "/alpha/bin"},
                                       {"MORVANE_DESKLOOM_PLUGIN_SECRET_1_API_TOKEN", "beta-value"}};
  // The same servers by two routes, read from the environment entry and passed directly; the
  // results must agree.
  const auto structured = plugins::codex_overrides_from_env({*plugins::env_entry(servers)});
  const auto terminal = plugins::codex_terminal_args(std::nullopt, servers);
  for (const auto* overrides : {&structured, &terminal}) {
    EXPECT_EQ(overrides->env, expected_env);
    for (const auto& arg : overrides->args) {
      for (const char* value : {"alpha-value", "/alpha/bin", "beta-value", "cat"})
        EXPECT_EQ(arg.find(value), std::string::npos) << arg;
    }
    ASSERT_EQ(overrides->notices.size(), 2u);
    EXPECT_EQ(overrides->notices[0],
              "The plugin digits was left out: its variable 9LIVES cannot be handed to it through the environment");
    EXPECT_NE(overrides->notices[1].find("The plugin zero was left out"), std::string::npos);
    // Two plugins are left, each with four overrides of two arguments: 2 * 4 * 2 = 16.
    EXPECT_EQ(overrides->args.size(), 16u);
  }
}

TEST(PluginHandover, ExposedNamesOfSharedPluginTools) {
  // "search" is offered by both shared plugins, so it gets the plugin's name in front in each. The
  // names "deskloom_x" and "application_" get it although no other plugin has them, and
  // "verlith_panel" is not exposed at all.
  std::vector<storage::WorkspacePlugin> entries{
      entry(1, "a", {"search", "only_a", "verlith_panel"}),
      entry(2, "b", {"search", "deskloom_x", "application_"}),
      entry(3, "p", {"search"}, true),
  };
  auto disabled = entry(4, "d", {"search"});
  disabled.enabled = false;
  entries.push_back(disabled);
  // A plugin without a command has no process to call, so its tools stay out like those of the
  // disabled one.
  auto pages = entry(5, "w", {"search"});
  pages.server.command.clear();
  entries.push_back(pages);

  std::vector<std::string> names;
  for (const auto& tool : plugins::exposed_tools(entries)) names.push_back(tool.name);
  // The order is that of the plugins, then of their tools. Nothing from the private plugin
  // appears.
  EXPECT_EQ(names, (std::vector<std::string>{"a_search", "only_a", "b_search", "b_deskloom_x", "b_application_"}));
  // Index 2 is "b_search": the id still leads to the right plugin after the renaming.
  EXPECT_EQ(plugins::exposed_tools(entries)[2].plugin_id, 2u);
  EXPECT_TRUE(plugins::exposed_tools({entry(1, "v", {"verlith_panel"})}).empty());
}

TEST(PluginHandover, AgentEnvironmentCarriesPrivateServersAndSharedTools) {
  // Private plugins travel as servers, shared ones as tools, and a kind that is absent leaves no
  // entry.
  const std::vector<std::pair<std::vector<storage::WorkspacePlugin>, std::string>> cases{
      {{entry(1, "p", {"t"}, true)}, "MORVANE_DESKLOOM_MCP_PLUGINS"},
      {{entry(1, "s", {"t"})}, "MORVANE_DESKLOOM_PLUGIN_TOOLS"},
      {{entry(1, "p", {"t"}, true), entry(2, "s", {"t"})}, "MORVANE_DESKLOOM_MCP_PLUGINS MORVANE_DESKLOOM_PLUGIN_TOOLS"},
      {{}, ""},
  };
  for (const auto& [entries, names] : cases) {
    // An environment may already hold entries from an earlier handover. They must be replaced, or
    // removed when there is nothing to send, as in the last case, where KEEP alone is left.
    plugins::EnvPairs env{{"KEEP", "1"}, {"MORVANE_DESKLOOM_MCP_PLUGINS", "stale"}, {"MORVANE_DESKLOOM_PLUGIN_TOOLS", "stale"}};
    plugins::prepare_agent_environment(env, entries);
    std::string seen;
    // Starts after KEEP and joins the names with a space, so the servers entry has to come before
    // the tools entry.
    for (std::size_t i = 1; i < env.size(); ++i) seen += (i > 1 ? " " : "") + env[i].first;
    EXPECT_EQ(env[0].first, "KEEP");
    EXPECT_EQ(seen, names);
    for (const auto& pair : env) EXPECT_NE(pair.second, "stale");
  }
}

TEST(PluginHandover, ToolDefinitionsDescribeTheirPlugin) {
  // The first description has blanks to trim and the second is nothing but blanks, which calls for
  // a substitute text. The schema "true" is not an object and is replaced by a bare object schema.
  std::vector<plugins::ExposedTool> tools{
      {"echo", "ev", 1, "echo", "  Echoes.  ", json::object{{"type", "object"}, {"required", json::array{"m"}}}},
      {"blank", "ev", 1, "blank", " \n ", true},
  };
  auto definitions = plugins::tool_definitions(tools);
  ASSERT_EQ(definitions.size(), 2u);
  // The delimiter x is needed because the text contains a parenthesis followed by a quote, which
  // would end a plain raw string.
  EXPECT_EQ(compact(definitions[0]),
            R"x({"description":"Echoes. (plugin: ev)","inputSchema":{"type":"object","required":["m"]},)x"
            R"("name":"echo","type":"function"})");
  EXPECT_EQ(compact(definitions[1]),
            R"({"description":"A tool of the ev plugin.","inputSchema":{"type":"object"},"name":"blank","type":"function"})");
}

}  // namespace

}  // namespace plugins_handover_test
