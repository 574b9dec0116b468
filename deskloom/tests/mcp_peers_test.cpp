// Real MCP peers against the executable's MCP server mode and the scripted bridge harness.

#include <gtest/gtest.h>

#include <cctype>

#include <fstream>
#include <iostream>
#include <sstream>

#include "acp/conversation.hpp"
#include "base/fs/file.hpp"
#include "application_calls_support.hpp"
#include "coordination/tools.hpp"
#include "plugins/handover.hpp"
#include "bridge_harness_support.hpp"
#include "deskloom_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace mcp_peers_test {

namespace {

using namespace harness_support;
using base::json::Value;

std::string node_modules() { return std::string(build_paths::source_dir()) + "/tests/peers/node_modules"; }

TEST(McpPeers, TheOfficialSdkClientInitializesListsAndCalls) {
  if (!fs::exists(node_modules() + "/@modelcontextprotocol/sdk")) GTEST_SKIP() << "npm test peers are not installed";
  Harness harness(R"({"deskloom_plan":{"class":"applied","result":{"mcp":{"content":[{"type":"text","text":"plans: none"}]}}}})");
  auto result = run("/usr/bin/node",
                    {std::string(build_paths::source_dir()) + "/deskloom/tests/fixtures/mcp/sdk_client.mjs",
                     node_modules(), executable(), "deskloom_plan", R"({"operation":"list"})"},
                    harness.env);
  ASSERT_EQ(result.code, 0) << result.err;
  auto printed = base::json::parse(result.out);
  ASSERT_TRUE(printed.has_value()) << result.out;
  EXPECT_EQ(printed->at("server").at("name"), "morvane-deskloom");
  const auto& tools = printed->at("tools").as_array();
  ASSERT_EQ(tools.size(), 19u);
  EXPECT_EQ(tools[0], "deskloom_inspect");
  EXPECT_EQ(tools[18], "deskloom_read_image");
  EXPECT_EQ(printed->at("called").at("content").at(0).at("text"), "plans: none");
  EXPECT_EQ(harness.next_call().at("tool"), "deskloom_mcp_tools");
  auto call = harness.next_call();
  EXPECT_EQ(call.at("tool"), "deskloom_plan");
  EXPECT_EQ(call.at("arguments").at("operation"), "list");
}

// A scripted model server from the runtime tests (by default the Messages-API one; the Responses
// one drives Codex): prints its port, logs each request as one line.
class MessagesServer {
 public:
  explicit MessagesServer(const fs::path& log, const std::string& script = "acp/scripted_messages_server.py")
      : log_(log) {
    base::process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {std::string(build_paths::source_dir()) + "/runtime/tests/fixtures/" + script, log.string()};
    options.stderr_mode = base::process::Stdio::Inherit;
    auto child = base::process::spawn(options);
    EXPECT_TRUE(child.has_value());
    child_ = std::move(*child);
    lines_.emplace(child_.take_stdout());
    port_ = std::stoi(lines_->next().value_or("0"));
  }
  int port() const { return port_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path log_;
  base::process::Child child_;
  std::optional<PipeLines> lines_;
  int port_ = 0;
};

fs::path temp_folder(const std::string& name) {
  fs::path folder = fs::temp_directory_path() / ("loomhall-mcp-peers-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

const std::string harness_answer = R"({"deskloom_plan":{"class":"applied","result":{"mcp":{"content":[{"type":"text","text":"plans-from-the-harness"}]}}}})";

TEST(McpPeers, ClaudeCodeCallsAToolThroughTheMcpServer) {
  const fs::path claude = node_modules() + "/.bin/claude";
  if (!fs::exists(claude)) GTEST_SKIP() << "npm test peers are not installed";
  const fs::path home = temp_folder("claude");
  Harness harness(harness_answer);
  MessagesServer model(home / "model.log");
  const auto& env = harness.env;
  base::json::Object server{{"command", executable()},
                            {"args", base::json::Array{"--mcp-server"}},
                            {"env", base::json::Object{
                                        {"MORVANE_DESKLOOM_ENDPOINT", *base::process::find_env(env, "MORVANE_DESKLOOM_ENDPOINT")},
                                        {"MORVANE_DESKLOOM_TOKEN", *base::process::find_env(env, "MORVANE_DESKLOOM_TOKEN")},
                                        {"ASAN_OPTIONS", "detect_leaks=0"}}}};
  const std::string config =
      base::json::to_compact(base::json::Value(base::json::Object{{"mcpServers", base::json::Object{{"deskloom", server}}}})).value();
  ASSERT_TRUE(base::fs::write_atomic(home / "mcp.json", config).has_value());
  auto result = run(claude.string(),
                    {"-p", R"(CALL-TOOL mcp__deskloom__deskloom_plan {"operation":"list"})", "--mcp-config",
                     (home / "mcp.json").string(), "--strict-mcp-config", "--allowedTools", "mcp__deskloom__deskloom_plan"},
                    {{"HOME", home.string()},
                     {"CLAUDE_CONFIG_DIR", (home / ".claude").string()},
                     {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(model.port())},
                     {"ANTHROPIC_API_KEY", "sk-test-not-a-real-key"},
                     {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.out.find("Tool finished: plans-from-the-harness"), std::string::npos) << result.out << result.err;
  EXPECT_NE(model.log().find("plans-from-the-harness"), std::string::npos);
  EXPECT_EQ(harness.next_call().at("tool"), "deskloom_mcp_tools");
  EXPECT_EQ(harness.next_call().at("tool"), "deskloom_plan");
  fs::remove_all(home);
}

// The settings that point OpenCode at the scripted Messages server on `port`.
std::string opencode_settings(int port) {
  return R"({"model":"anthropic/claude-sonnet-4-5","autoupdate":false,"share":"disabled","permission":{"edit":"allow","bash":"allow"},)"
         R"("provider":{"anthropic":{"options":{"baseURL":"http://127.0.0.1:)" +
         std::to_string(port) + R"(/v1","apiKey":"sk-test-not-a-real-key"}}}})";
}

// The real OpenCode over ACP with a private home and the harness's tool server (plus `extra`) in
// its environment: a fresh session sends `prompt`, every permission is allowed, and the turn
// runs until the model's request log satisfies `heard`.
void opencode_turn(const acp::EnvPairs& extra, const std::string& prompt,
                   const std::function<bool(const std::string&)>& heard) {
  const fs::path opencode = node_modules() + "/.bin/opencode";
  if (!fs::exists(opencode)) GTEST_SKIP() << "npm test peers are not installed";
  const fs::path home = temp_folder("opencode");
  const fs::path project = home / "project";
  fs::create_directories(project);
  Harness harness(harness_answer);
  MessagesServer model(home / "model.log");
  const fs::path config = home / ".config";
  fs::create_directories(config / "opencode");
  ASSERT_TRUE(base::fs::write_atomic(config / "opencode/opencode.json", opencode_settings(model.port())).has_value());
  acp::EnvPairs env{{"HOME", home.string()},
                    {"XDG_CONFIG_HOME", config.string()},
                    {"XDG_DATA_HOME", (home / ".local/share").string()},
                    {"XDG_CACHE_HOME", (home / ".cache").string()},
                    {"XDG_STATE_HOME", (home / ".local/state").string()},
                    {"ASAN_OPTIONS", "detect_leaks=0"}};
  for (const auto& pair : harness.env) env.push_back(pair);
  for (const auto& pair : extra) env.push_back(pair);
  auto started = acp::Conversation::start_with_env({opencode.string(), {}}, project.string(),
                                                   acp::provider_code::opencode, env);
  ASSERT_TRUE(started.has_value()) << started.error();
  acp::Conversation conversation = std::move(*started);
  auto until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      conversation.poll();
      for (const auto& permission : conversation.state().permissions)
        if (!permission.options.empty())
          base::ignore(conversation.respond_permission(permission.id, permission.options.front().option_id));
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the poll rhythm of a frame loop
    }
    return false;
  };
  ASSERT_TRUE(until([&] { return conversation.state().initialized; }, 120s)) << conversation.diagnostics();
  const auto settled = [&] { return !conversation.state().busy; };
  ASSERT_TRUE(conversation.new_session().has_value());
  ASSERT_TRUE(until(settled, 120s)) << conversation.diagnostics();
  if (!conversation.state().session_id) {
    // OpenCode's own server now and then fails its first session on a loaded machine ("OpenCode
    // service failure", from inside its session store); a second request tells that passing fault
    // from a broken MCP entry, which fails every time.
    std::cerr << "OpenCode refused the first session: " << conversation.state().error << "\n"
              << base::fs::read_bounded(home / ".local/share/opencode/log/opencode.log", 1 << 16).value_or("") << "\n";
    ASSERT_TRUE(conversation.new_session().has_value()) << conversation.diagnostics();
    ASSERT_TRUE(until(settled, 120s)) << conversation.diagnostics();
  }
  ASSERT_TRUE(conversation.state().session_id) << conversation.diagnostics();
  ASSERT_TRUE(conversation.send_prompt(prompt).has_value());
  EXPECT_TRUE(until([&] { return heard(model.log()); }, 180s))
      << conversation.diagnostics() << "\n" << model.log().substr(0, 4000);
  conversation.stop();
  fs::remove_all(home);
}

// Whether a request to the model, one per line, holds `text` in its last tool result: the prompt
// and the tool's input come before the result and may hold the same words. Codex's requests call
// the result a "function_call_output".
bool tool_result_holds(const std::string& log, std::string_view text, std::string_view marker = "tool_result") {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t result = line.rfind(marker);
    if (result != std::string::npos && line.find(text, result) != std::string::npos) return true;
  }
  return false;
}

TEST(McpPeers, OpenCodeStartsTheDeskloomEntryAndCallsATool) {
  opencode_turn({}, R"(CALL-TOOL deskloom_deskloom_plan {"operation":"list"})",
                [](const std::string& log) { return log.find("plans-from-the-harness") != std::string::npos; });
}

// A workspace plugin handed over in the environment is one of OpenCode's MCP servers beside this
// program's own: the model calls its tool by the server's name and hears the plugin's answer.
TEST(McpPeers, OpenCodeCallsAPluginHandedOverInTheEnvironment) {
  plugins::PluginServer plugin{"fixture", "/usr/bin/python3",
                               {std::string(build_paths::source_dir()) + "/runtime/tests/fixture_mcp_plugin.py", "tidy"}, {}};
  opencode_turn({*plugins::env_entry({plugin})}, R"(CALL-TOOL fixture_echo {"message":"echoed-by-the-plugin"})",
                [](const std::string& log) { return tool_result_holds(log, "echoed-by-the-plugin"); });
}

// A real OpenCode started by the application reaches the application through this program's MCP
// server: the application's dispatcher answers its calls in later frames, and the model hears them.
class McpApplication : public application_calls_test::ConnectedAppTest {
 protected:
  // The OpenCode settings for the scripted model; before the application opens.
  bool prepare_opencode() {
    if (!fs::exists(opencode_)) return false;
    model_.emplace(root / "model.log");
    fs::create_directories(root / "config/opencode");
    return base::fs::write_atomic(root / "config/opencode/opencode.json", opencode_settings(model_->port())).has_value();
  }
  // Starts OpenCode in the first workspace's first room and waits for its idle session.
  conversation_view::ChatAgent* start_opencode() {
    return start_agent(structured::ProviderKind::OpenCode, {opencode_.string(), {}});
  }
  // Starts the provider's agent, located at `command`, in the first workspace's first room and
  // waits for its idle session.
  conversation_view::ChatAgent* start_agent(structured::ProviderKind kind, providers::Command command) {
    app->discovery.providers = {{provider_catalog::from_kind(kind), std::move(command)}};
    auto started = app->structured_agents.start_structured_at(kind, 0, 0, std::nullopt);
    EXPECT_TRUE(started.has_value()) << started.error();
    if (!started) return nullptr;
    conversation_view::ChatAgent& agent = app->fleet.chat_agents.back();
    const bool ready = frames_until(
        [&] { return agent.session_id() && agent.conversation && !agent.conversation->working(); }, 120s);
    EXPECT_TRUE(ready) << app->shell_state.status << " " << agent.error;
    return ready ? &agent : nullptr;
  }
  // Starts the real Codex at `codex` against the scripted Responses model and waits for its idle
  // session.
  conversation_view::ChatAgent* start_codex(const fs::path& codex) {
    const std::string url = "http://127.0.0.1:" + std::to_string(model_->port());
    return start_agent(structured::ProviderKind::Codex,
                       {codex.string(),
                        {"-c", "model_provider=\"mock\"", "-c", "model_providers.mock.name=\"mock\"", "-c",
                         "model_providers.mock.base_url=\"" + url + "/v1\"", "-c",
                         "model_providers.mock.wire_api=\"responses\"", "-c", "model=\"mock-model\""}});
  }
  // Frames until `done`, allowing every permission the agent's provider asks for, as a user would.
  bool frames_allowing(conversation_view::ChatAgent& agent, const std::function<bool()>& done) {
    return frames_until(
        [&] {
          if (acp::Conversation* conversation = agent.acp()) {
            for (const auto& permission : conversation->state().permissions)
              if (!permission.options.empty())
                base::ignore(conversation->respond_permission(permission.id, permission.options.front().option_id));
          }
          return done();
        },
        180s);
  }
  // The agent is told `prompt`, which makes the scripted model call `deskloom_workspace`; the
  // model then hears the first workspace's snapshot in the tool result (`marker` in its request)
  // and was offered every tool of `catalogue`, named with `prefix`.
  void snapshot_and_tools_heard(conversation_view::ChatAgent& agent, const std::string& prompt, std::string_view marker,
                                const std::vector<base::json::Value>& catalogue, const std::string& prefix) {
    ASSERT_TRUE(agent.send_task(prompt));
    const auto snapshot_heard = [&] { return tool_result_holds(model_->log(), "Loom", marker); };
    EXPECT_TRUE(frames_allowing(agent, snapshot_heard)) << app->shell_state.status << "\n" << model_->log().substr(0, 4000);
    // Each tool of the catalogue is named to the model: as a tool definition, or (Claude Code
    // defers the definitions of MCP tools until the model searches for them) in the list of
    // deferred tools, one a line). A name counts only as a whole word, so "deskloom_task" is not
    // found inside "deskloom_task_field"; the log holds the requests as JSON, where a line break
    // before a name is the escape "\n".
    const std::string log = model_->log();
    const auto word = [&](std::size_t at) {
      return std::isalnum(static_cast<unsigned char>(log[at])) || log[at] == '_';
    };
    const auto named = [&](const std::string& full) {
      for (std::size_t at = log.find(full); at != std::string::npos; at = log.find(full, at + 1)) {
        const std::size_t end = at + full.size();
        const bool escaped_break = at >= 2 && log[at - 1] == 'n' && log[at - 2] == '\\';
        const bool word_before = at > 0 && word(at - 1) && !escaped_break;
        if (!word_before && (end == log.size() || !word(end))) return true;
      }
      return false;
    };
    for (const base::json::Value& tool : catalogue) {
      const std::string name(tool.at("name").as_string());
      EXPECT_TRUE(named(prefix + name)) << name << "\n" << log.substr(0, 6000);
    }
  }
  // Sets a variable of the test process (the providers' environment) until the test ends.
  void set_variable(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    variables_.push_back(name);
  }
  void TearDown() override {
    ConnectedAppTest::TearDown();
    for (const std::string& name : variables_) unsetenv(name.c_str());
  }

  const fs::path opencode_ = node_modules() + "/.bin/opencode";
  std::optional<MessagesServer> model_;
  std::vector<std::string> variables_;
};

TEST_F(McpApplication, ARealOpenCodeReachesItsWorkspaceThroughTheApplication) {
  if (!prepare_opencode()) GTEST_SKIP() << "npm test peers are not installed";
  write_settings(two_workspaces());
  open();
  drop_discovery();
  conversation_view::ChatAgent* agent = start_opencode();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->send_task(R"(CALL-TOOL deskloom_deskloom_workspace {})"));
  // The model hears the snapshot of the agent's workspace.
  const auto snapshot_heard = [&] { return tool_result_holds(model_->log(), "Loom"); };
  EXPECT_TRUE(frames_until(snapshot_heard, 120s)) << app->shell_state.status << "\n" << model_->log().substr(0, 4000);
}

// A real Claude Code started by the application lists this program's tools through its bridge and
// reaches its workspace snapshot: the application's dispatcher answers both, and the model is
// offered the catalogue and hears the snapshot.
TEST_F(McpApplication, ARealClaudeCodeReachesItsWorkspaceAndToolListThroughTheApplication) {
  const fs::path claude = node_modules() + "/.bin/claude";
  if (!fs::exists(claude)) GTEST_SKIP() << "npm test peers are not installed";
  model_.emplace(root / "model.log");
  set_variable("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(model_->port()));
  set_variable("ANTHROPIC_API_KEY", "sk-test-not-a-real-key");
  set_variable("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  set_variable("DISABLE_AUTOUPDATER", "1");
  write_settings(two_workspaces());
  open();
  drop_discovery();
  conversation_view::ChatAgent* agent = start_agent(structured::ProviderKind::Claude, {claude.string(), {}});
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->bridge.has_value());
  snapshot_and_tools_heard(*agent, R"(CALL-TOOL mcp__deskloom__deskloom_workspace {})", "tool_result",
                           coordination::tools_for(), "mcp__deskloom__");
}

// A real Codex started by the application is offered the catalogue as its dynamic tools and its
// call of `deskloom_workspace` is answered by the application's dispatcher with the snapshot.
TEST_F(McpApplication, ARealCodexReachesItsWorkspaceAndToolListThroughTheApplication) {
  const fs::path codex = node_modules() + "/.bin/codex";
  if (!fs::exists(codex)) GTEST_SKIP() << "npm test peers are not installed";
  model_.emplace(root / "model.log", "scripted_model_server.py");
  write_settings(two_workspaces());
  open();
  drop_discovery();
  conversation_view::ChatAgent* agent = start_codex(codex);
  ASSERT_TRUE(agent);
  snapshot_and_tools_heard(*agent, "call-tool deskloom_workspace call-ws-1 {}", "function_call_output",
                           coordination::tools(), "");
}

// Its application call goes through the connection to the running application's host: the host
// runs the action and the model hears the outcome "completed".
TEST_F(McpApplication, ARealOpenCodeInvokesAnActionOfAConnectedApplication) {
  if (!prepare_opencode()) GTEST_SKIP() << "npm test peers are not installed";
  connected();
  conversation_view::ChatAgent* agent = start_opencode();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->send_task(
      R"(CALL-TOOL deskloom_application_invoke {"connection_id":"crm","action_name":"save","definition_revision":3,"arguments":{}})"));
  // The host's outcome and the action's result, in the tool result the model is sent.
  const auto completed_heard = [&] {
    const std::string log = model_->log();
    return tool_result_holds(log, "completed") && tool_result_holds(log, "saved");
  };
  EXPECT_TRUE(frames_until(completed_heard, 120s)) << app->shell_state.status << "\n" << model_->log().substr(0, 4000);
  EXPECT_NE(host_->log().find(R"("actionName":"save")"), std::string::npos) << host_->log();
  EXPECT_EQ(app->applications.held_calls(), 0u);
}

// A real Codex is offered the application tools as its dynamic tools: its call of
// `application_invoke` goes through the connection to the host, and the model hears "completed".
TEST_F(McpApplication, ARealCodexInvokesAnActionOfAConnectedApplicationAsADynamicTool) {
  const fs::path codex = node_modules() + "/.bin/codex";
  if (!fs::exists(codex)) GTEST_SKIP() << "npm test peers are not installed";
  model_.emplace(root / "model.log", "scripted_model_server.py");
  connected();
  conversation_view::ChatAgent* agent = start_codex(codex);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->send_task(
      R"(call-tool application_invoke call-app-1 {"connection_id":"crm","action_name":"save","definition_revision":3,"arguments":{}})"));
  const auto completed_heard = [&] {
    const std::string log = model_->log();
    return tool_result_holds(log, "completed", "function_call_output") &&
           tool_result_holds(log, "saved", "function_call_output");
  };
  EXPECT_TRUE(frames_allowing(*agent, completed_heard)) << app->shell_state.status << "\n" << model_->log().substr(0, 4000);
  EXPECT_NE(host_->log().find(R"("actionName":"save")"), std::string::npos) << host_->log();
  EXPECT_EQ(app->applications.held_calls(), 0u);
}

}  // namespace

}  // namespace mcp_peers_test
