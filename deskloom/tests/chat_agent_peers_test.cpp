// The structured agent against the real provider tools from tests/peers, each with a temporary
// home: Codex driven through turns by the scripted model server (a reply, a command approval
// answered with its rule, a resume after the agent is gone), Claude Code in print mode against the
// scripted Messages server, and OpenCode's ACP server offline.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/process/process.hpp"
#include "conversation_view/chat_agent.hpp"
#include "mcp_server/mcp_server.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace chat_agent_peers_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using conversation_view::CampusStatus;
using conversation_view::ChatAgent;
using structured::ProviderKind;

fs::path peers() { return fs::path(build_paths::source_dir()) / "tests/peers/node_modules/.bin"; }

class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/loomhall-peer-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// A scripted model server: a real HTTP server on 127.0.0.1; its port is its first output line.
class ModelServer {
 public:
  explicit ModelServer(const std::string& script) {
    base::process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {std::string(build_paths::source_dir()) + "/runtime/tests/fixtures/" + script};
    options.stdout_mode = base::process::Stdio::Pipe;
    options.stderr_mode = base::process::Stdio::Null;
    auto child = base::process::spawn(options);
    if (!child) throw std::runtime_error("model server: " + child.error());
    child_ = std::move(*child);
    std::string line;
    char byte = 0;
    while (::read(child_.stdout_pipe().get(), &byte, 1) == 1 && byte != '\n') line += byte;
    port_ = std::stoi(line);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  base::process::Child child_;
  int port_ = 0;
};

bool poll_until(ChatAgent& agent, const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    agent.poll();
    if (agent.bridge) mcp_server::answer_without_owner(*agent.bridge);
    std::vector<structured::ProviderEvent> events;
    if (agent.codex()) events = agent.codex()->drain_events();
    else if (agent.acp()) events = agent.acp()->drain_events();
    for (const auto& event : events) agent.console.event(event);
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string reply_of(const ChatAgent& agent) { return agent.latest_reply().value_or(""); }

TEST(ChatAgentPeers, RealCodexRepliesAsksApprovalWithItsRuleAndResumes) {
  if (!fs::exists(peers() / "codex")) GTEST_SKIP() << "npm test peers are not installed (scripts/install-peers)";
  Folder home;
  Folder project;
  ModelServer model("scripted_model_server.py");
  const providers::Command command{
      (peers() / "codex").string(),
      {"-c", "model_provider=\"mock\"", "-c", "model_providers.mock.name=\"mock\"", "-c",
       "model_providers.mock.base_url=\"" + model.url() + "/v1\"", "-c", "model_providers.mock.wire_api=\"responses\"",
       "-c", "model=\"mock-model\""}};
  const base::process::EnvPairs env = {{"CODEX_HOME", home.str()}, {"HOME", home.str()}};
  std::string thread;
  {
    ChatAgent agent = ChatAgent::start_with_env("Codex 1", 0, base::GroupId(1), command, project.str(), env);
    agent.allow_edits = true;
    agent.queued_prompt = "hello";
    ASSERT_TRUE(poll_until(agent, [&] { return reply_of(agent).find("Hello from the scripted model.") == 0; }))
        << agent.activity_label() << " " << agent.error << " " << (agent.codex() ? agent.codex()->diagnostics() : "");
    thread = *agent.session_id();
    ASSERT_TRUE(poll_until(agent, [&] { return !agent.codex()->chat().busy; }));

    agent.queued_prompt = "run-approval";
    ASSERT_TRUE(poll_until(agent, [&] { return !agent.codex()->chat().approvals.empty(); })) << agent.error;
    EXPECT_EQ(agent.activity_label(), "Awaiting command approval");
    EXPECT_EQ(agent.campus_status(), CampusStatus::Approval);
    const codex::Approval approval = agent.codex()->chat().approvals.front();
    ASSERT_TRUE(approval.command_rule());
    ASSERT_TRUE(agent.codex()->approve_decision(approval.id, codex::ApprovalDecision::AcceptWithCommandRule));
    ASSERT_TRUE(poll_until(agent, [&] { return reply_of(agent).starts_with("Finished"); })) << agent.error;
  }
  // The agent is gone; a new one with the saved thread resumes it instead of starting another.
  ChatAgent again = ChatAgent::start_with_env("Codex 1", 0, base::GroupId(1), command, project.str(), env);
  again.saved_session = thread;
  ASSERT_TRUE(poll_until(again, [&] { return again.codex() && again.codex()->chat().thread_id; }))
      << again.error << " " << (again.codex() ? again.codex()->chat().last_error : "");
  EXPECT_EQ(again.session_id(), thread);
  EXPECT_TRUE(again.codex()->chat().resumed);
  EXPECT_TRUE(again.error.empty()) << again.error;
}

TEST(ChatAgentPeers, RealClaudeCodeAnswersThroughTheScriptedModel) {
  if (!fs::exists(peers() / "claude")) GTEST_SKIP() << "npm test peers are not installed (scripts/install-peers)";
  Folder home;
  Folder project;
  fs::create_directories(home.path() / "claude-config");
  ModelServer model("acp/scripted_messages_server.py");
  const base::process::EnvPairs env = {{"HOME", home.str()},
                                       {"CLAUDE_CONFIG_DIR", (home.path() / "claude-config").string()},
                                       {"ANTHROPIC_BASE_URL", model.url()},
                                       {"ANTHROPIC_API_KEY", "sk-test-not-a-real-key"},
                                       {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                       {"DISABLE_AUTOUPDATER", "1"}};
  ChatAgent agent = ChatAgent::start_acp_with_env("Claude Code 1", 0, base::GroupId(1), ProviderKind::Claude,
                                                  {(peers() / "claude").string(), {}}, project.str(), env);
  ASSERT_TRUE(agent.acp()) << agent.error;
  agent.queued_prompt = "Say hello";
  ASSERT_TRUE(poll_until(agent, [&] { return !reply_of(agent).empty() && !agent.acp()->state().busy; }))
      << agent.activity_label() << " " << agent.error << " " << agent.acp()->diagnostics();
  EXPECT_EQ(agent.activity, "Say hello");
  EXPECT_TRUE(agent.error.empty()) << agent.error;
}

TEST(ChatAgentPeers, RealOpenCodeOpensASessionOffline) {
  if (!fs::exists(peers() / "opencode")) GTEST_SKIP() << "npm test peers are not installed (scripts/install-peers)";
  Folder home;
  Folder project;
  fs::create_directories(home.path() / ".config");
  const base::process::EnvPairs env = {{"HOME", home.str()},
                                       {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                                       {"XDG_DATA_HOME", (home.path() / ".local/share").string()},
                                       {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
                                       {"XDG_STATE_HOME", (home.path() / ".local/state").string()}};
  ChatAgent agent = ChatAgent::start_acp_with_env("OpenCode 1", 0, base::GroupId(1), ProviderKind::OpenCode,
                                                  {(peers() / "opencode").string(), {}}, project.str(), env);
  ASSERT_TRUE(agent.acp()) << agent.error;
  ASSERT_TRUE(poll_until(agent, [&] { return agent.session_id() && !agent.acp()->state().busy; }))
      << agent.activity_label() << " " << agent.acp()->state().error << " " << agent.acp()->diagnostics();
  EXPECT_EQ(agent.activity_label(), "Ready");
  EXPECT_FALSE(agent.open_session);
  EXPECT_FALSE(agent.selected_model().empty());
}

}  // namespace

}  // namespace chat_agent_peers_test
