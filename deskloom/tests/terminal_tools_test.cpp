// What a terminal agent is given to reach the application's tools and the workspace's private
// plugins: a Codex terminal's configuration overrides, a Claude Code terminal's private MCP
// configuration file, and that file's folder going with the agent.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/env_pairs.hpp"
#include "deskloom_test_support.hpp"
#include "plugins/handover.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace terminal_tools_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::process::find_env;
using deskloom::Provider;
using plugins::PluginServer;

// Two private plugins: a small one, and one whose Codex override is longer than a command-line
// argument may be (and whose environment entry is longer than a variable may be).
storage::WorkspacePlugin private_entry(std::uint64_t id, PluginServer server) {
  storage::WorkspacePlugin entry{.id = id, .server = std::move(server)};
  entry.private_ = true;
  return entry;
}

PluginServer big_plugin() {
  PluginServer big{"big", "/opt/big", {}, {}};
  for (int i = 0; i < 40; ++i) big.args.push_back(std::string(4000, 'v'));
  return big;
}

bool contains(const std::vector<std::string>& texts, std::string_view wanted) {
  return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

class TerminalTools : public deskloom_test::AppTest {
 protected:
  deskloom::Deskloom& open_with_plugins() {
    storage::Settings settings = two_workspaces();
    settings.workspaces[0].plugins.push_back(private_entry(settings.allocate_agent_id(), big_plugin()));
    settings.workspaces[0].plugins.push_back(
        private_entry(settings.allocate_agent_id(), PluginServer{"notes", "/opt/notes", {"-v"}, {{"K", "V"}}}));
    write_settings(settings);
    auto& app = open();
    // Nothing located unless a test says so; no discovery result replaces that.
    drop_discovery();
    app.discovery.providers.clear();
    for (Provider provider : provider_catalog::all) app.discovery.providers.emplace_back(provider, std::nullopt);
    return app;
  }

  struct Launch {
    storage::LaunchProfile profile;
    profile::EnvPairs env;
    std::optional<local_tools::Bridge> bridge;
    std::optional<base::fs::TempFolder> config;
  };

  Launch launch(std::optional<Provider> provider, std::string executable, profile::EnvPairs env = {}) {
    Launch out;
    out.profile.executable = std::move(executable);
    out.profile.args = {"--own"};
    out.env = app->environment.terminal_tool_launch(provider, 0, std::move(env), out.profile, out.bridge, out.config);
    return out;
  }
};

TEST_F(TerminalTools, ACodexTerminalGetsOverridesAndTheTokenOnlyByName) {
  auto& app = open_with_plugins();
  Launch codex = launch(Provider::Codex, "/usr/bin/codex", {{"KEEP", "yes"}});
  ASSERT_TRUE(codex.bridge) << app.shell_state.status;
  EXPECT_FALSE(codex.config);
  const std::string* token = find_env(codex.env, "MORVANE_DESKLOOM_TOKEN");
  const std::string* endpoint = find_env(codex.env, "MORVANE_DESKLOOM_ENDPOINT");
  const std::string* exe = find_env(codex.env, "MORVANE_DESKLOOM_EXE");
  ASSERT_TRUE(token && endpoint && exe);
  EXPECT_EQ(*find_env(codex.env, "KEEP"), "yes");

  const std::vector<std::string>& args = codex.profile.args;
  ASSERT_GE(args.size(), 9u);
  EXPECT_EQ(args[0], "--own");
  EXPECT_EQ(args[2], "mcp_servers.deskloom.command=" + plugins::toml_string(*exe));
  EXPECT_EQ(args[4], R"(mcp_servers.deskloom.args=["--mcp-server"])");
  EXPECT_EQ(args[6], R"(mcp_servers.deskloom.env={"MORVANE_DESKLOOM_ENDPOINT")" "=" + plugins::toml_string(*endpoint) + "}");
  EXPECT_EQ(args[8], R"(mcp_servers.deskloom.env_vars=["MORVANE_DESKLOOM_TOKEN"])");
  // The plugin's value waits in the terminal's environment under a name of its own.
  EXPECT_TRUE(contains(args, R"(mcp_servers.notes.env_vars=["MORVANE_DESKLOOM_PLUGIN_SECRET_1_K"])"));
  EXPECT_EQ(*find_env(codex.env, "MORVANE_DESKLOOM_PLUGIN_SECRET_1_K"), "V");
  for (const std::string& arg : args) {
    EXPECT_EQ(arg.find(*token), std::string::npos) << arg;
    EXPECT_EQ(arg.find(R"("K"="V")"), std::string::npos) << arg;
    EXPECT_FALSE(arg.starts_with("mcp_servers.big.")) << arg.substr(0, 80);
    EXPECT_LE(arg.size(), plugins::max_argument_bytes);
  }
  // The plugin that cannot be passed is named; the entry that could not start the child stays out
  // of its environment, and the small one's overrides still reach it.
  EXPECT_EQ(app.shell_state.status, "The plugin big was left out: its configuration is too long for a command line");
  EXPECT_FALSE(find_env(codex.env, plugins::mcp_plugins_variable));

  // A Codex started through WSL cannot read the overrides' paths: it gets none.
  Launch wsl = launch(Provider::Codex, "C:/Windows/System32/WSL.EXE");
  EXPECT_EQ(wsl.profile.args, std::vector<std::string>{"--own"});
}

TEST_F(TerminalTools, AClaudeTerminalNamesAPrivateConfigurationFile) {
  auto& app = open_with_plugins();
  Launch claude = launch(Provider::Claude, "/usr/bin/claude");
  ASSERT_TRUE(claude.bridge) << app.shell_state.status;
  ASSERT_TRUE(claude.config);
  const fs::path file = *claude.config / "mcp.json";
  EXPECT_EQ(claude.profile.args, (std::vector<std::string>{"--own", "--mcp-config", file.string()}));
  EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(claude.config->path()), fs::perms::owner_all);

  const std::string* token = find_env(claude.env, "MORVANE_DESKLOOM_TOKEN");
  ASSERT_TRUE(token);
  auto document = base::json::parse(deskloom_test::read_file(file));
  ASSERT_TRUE(document) << deskloom_test::read_file(file).substr(0, 200);
  const auto& servers = document->at("mcpServers").as_object();
  std::vector<std::string> names;
  for (const auto& member : servers) names.emplace_back(member.key());
  // Every private plugin fits in a file, the one too long for a command line included.
  EXPECT_EQ(names, (std::vector<std::string>{"big", "deskloom", "notes"}));
  EXPECT_EQ(servers.at("deskloom").at("env").at("MORVANE_DESKLOOM_TOKEN").as_string(), *token);
  EXPECT_EQ(servers.at("deskloom").at("args").at(0), "--mcp-server");
  EXPECT_EQ(servers.at("notes").at("env").at("K"), "V");
  EXPECT_EQ(servers.at("big").at("args").as_array().size(), 40u);
  EXPECT_FALSE(find_env(claude.env, plugins::mcp_plugins_variable));

  // A new launch into the same place lets the earlier file go.
  const fs::path earlier = claude.config->path();
  claude.env = app.environment.terminal_tool_launch(Provider::Claude, 0, {}, claude.profile, claude.bridge, claude.config);
  ASSERT_TRUE(claude.config);
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_TRUE(fs::exists(*claude.config / "mcp.json"));
}

TEST_F(TerminalTools, OtherTerminalsGetTheBridgeAndNoArguments) {
  auto& app = open_with_plugins();
  for (std::optional<Provider> provider : {std::optional<Provider>(Provider::OpenCode), std::optional<Provider>()}) {
    Launch other = launch(provider, "/bin/sh");
    EXPECT_TRUE(other.bridge) << app.shell_state.status;
    EXPECT_FALSE(other.config);
    EXPECT_EQ(other.profile.args, std::vector<std::string>{"--own"});
    EXPECT_TRUE(find_env(other.env, "MORVANE_DESKLOOM_TOKEN"));
  }
}

// A Claude Code terminal's configuration folder lives as long as its agent: a restart replaces it,
// removing the desk or closing the application removes it.
TEST_F(TerminalTools, TheClaudeConfigurationGoesWithItsAgent) {
  auto& app = open_with_plugins();
  const fs::path out = root / "args";
  // A stand-in for Claude Code that writes the path after "--mcp-config" and ends.
  const fs::path claude = root / "claude";
  deskloom_test::write_file(claude, "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = --mcp-config ] && echo \"$2\" >> '" +
                                        out.string() + "'; shift; done\n");
  fs::permissions(claude, fs::perms::owner_all);
  app.discovery.providers[1].second = providers::Command{claude.string(), {}};

  auto configs = [&] {
    std::vector<std::string> lines;
    std::istringstream text(deskloom_test::read_file(out));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  };
  auto wait_ended = [&](std::size_t count) {
    return frames_until([&] {
      if (app.fleet.agents.size() != 1 || configs().size() != count) return false;
      app.fleet.agents[0].terminal.poll();
      return !app.fleet.agents[0].running();
    });
  };

  ASSERT_TRUE(app.terminals.launch_terminal_at(0, 0, "Claude", claude.string(), {}, false, false, std::nullopt, std::nullopt));
  ASSERT_TRUE(wait_ended(1)) << app.shell_state.status;
  const fs::path first = configs()[0];
  ASSERT_TRUE(fs::exists(first));
  ASSERT_TRUE(app.fleet.agents[0].mcp_config);
  EXPECT_EQ(*app.fleet.agents[0].mcp_config / "mcp.json", first);

  ASSERT_TRUE(app.terminals.restart_terminal_at(0));
  ASSERT_TRUE(wait_ended(2)) << app.shell_state.status;
  const fs::path second = configs()[1];
  EXPECT_NE(second, first);
  EXPECT_FALSE(fs::exists(first.parent_path()));
  EXPECT_TRUE(fs::exists(second));

  ASSERT_TRUE(app.remove_terminal_at(0));
  EXPECT_FALSE(fs::exists(second.parent_path()));

  ASSERT_TRUE(app.terminals.launch_terminal_at(0, 0, "Claude", claude.string(), {}, false, false, std::nullopt, std::nullopt));
  ASSERT_TRUE(wait_ended(3)) << app.shell_state.status;
  const fs::path third = configs()[2];
  EXPECT_TRUE(fs::exists(third));
  close_app();
  EXPECT_FALSE(fs::exists(third.parent_path()));
}

}  // namespace

}  // namespace terminal_tools_test
