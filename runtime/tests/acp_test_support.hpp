#pragma once
// Shared pieces of the ACP conversation tests: temporary folders, the scripted peers (the SDK agent,
// the scripted fixture, the real OpenCode) and a poll loop with a generous deadline that collects
// every event the conversation queues.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "acp/conversation.hpp"
#include "base/process/process.hpp"
#include "conversation_test_support.hpp"
#include "providers/command.hpp"
#include "structured/structured.hpp"

namespace acp_test {

// Each suite's folders carry its own prefix, so a leftover folder says whose it was.
class TempDir : public conversation_test::TempDir {
 public:
  TempDir() : conversation_test::TempDir("acp-test") {}
};

using conversation_test::source_dir;
inline std::filesystem::path node_modules() { return std::filesystem::path(source_dir()) / "tests/peers/node_modules"; }
inline bool peers_installed() { return std::filesystem::exists(node_modules() / "@agentclientprotocol/sdk"); }

// The SDK agent; it logs every request it receives to `log`.
inline providers::Command sdk_agent(const std::filesystem::path& log) {
  return {"/usr/bin/node",
          {source_dir() + "/runtime/tests/fixtures/acp/sdk_agent.mjs", node_modules().string(), log.string()}};
}

// The scripted fixture in one of its modes.
inline providers::Command fixture(const std::string& mode) {
  return {"/usr/bin/python3", {source_dir() + "/runtime/tests/fixture_acp_server.py", "--mode", mode}};
}

inline std::vector<boost::json::value> read_log(const std::filesystem::path& log) {
  std::vector<boost::json::value> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(boost::json::parse(line));
  return lines;
}

inline std::optional<boost::json::value> logged(const std::filesystem::path& log, std::string_view method) {
  std::optional<boost::json::value> last;
  for (auto& line : read_log(log))
    if (line.at("method").as_string() == method) last = line.at("params");
  return last;
}

using conversation_test::Events;
using conversation_test::poll_until;

// Starts a conversation and waits for its handshake and a new session.
inline acp::Conversation open_session(const providers::Command& command, const std::string& folder,
                                      std::uint8_t provider, acp::EnvPairs env, Events& events) {
  auto started = acp::Conversation::start_with_env(command, folder, provider, std::move(env));
  if (!started) throw std::runtime_error(started.error());
  auto conversation = std::move(*started);
  if (!poll_until(conversation, events, [&] { return conversation.state().initialized; }))
    throw std::runtime_error("no handshake: " + conversation.state().error + " " + conversation.diagnostics());
  auto created = conversation.new_session();
  if (!created) throw std::runtime_error(created.error());
  if (!poll_until(conversation, events, [&] { return !conversation.state().busy; }))
    throw std::runtime_error("no session");
  return conversation;
}

// A Claude Code conversation on the scripted fixture, with a session: a prompt carries the frames
// the fixture plays back (see fixture_acp_server.py, mode claude-script).
struct ScriptedClaude {
  acp_test::TempDir folder;
  Events events;
  acp::Conversation conversation;
  int plays = 0;

  explicit ScriptedClaude(std::shared_ptr<const base::Clock> clock = nullptr)
      : conversation(open(folder.str(), std::move(clock))) {}

  static acp::Conversation open(const std::string& folder, std::shared_ptr<const base::Clock> clock) {
    auto started =
        acp::Conversation::start_with_env(fixture("claude-script"), folder, acp::provider_code::claude, {}, clock);
    if (!started) throw std::runtime_error(started.error());
    auto conversation = std::move(*started);
    Events events;
    if (!poll_until(conversation, events, [&] {
          if (conversation.state().initialized && !conversation.state().busy && !conversation.state().session_id)
            (void)conversation.new_session();
          return conversation.state().session_id.has_value();
        }))
      throw std::runtime_error("fixture did not open a session: " + conversation.diagnostics());
    return conversation;
  }

  // Plays the frames as one turn; with `open` the turn is left running and the play ends at a
  // status frame of its own.
  void play(boost::json::array frames, bool keep_open = false) {
    boost::json::value script = frames;
    const std::string status = "played " + std::to_string(++plays);
    const std::string marker = "Status · " + status;
    if (keep_open) {
      frames.push_back(boost::json::object{{"type", "system"}, {"subtype", "status"}, {"status", status}});
      script = boost::json::object{{"frames", frames}, {"open", true}};
    }
    auto sent = conversation.send_prompt(boost::json::serialize(script));
    ASSERT_TRUE(sent) << sent.error();
    if (keep_open) ASSERT_TRUE(poll_until(conversation, events, [&] { return has_activity(marker); }));
    else ASSERT_TRUE(poll_until(conversation, events, [&] { return !conversation.state().busy; }));
  }

  const acp::ProviderTask* task(std::string_view id) const {
    const auto& tasks = conversation.state().tasks;
    auto found = std::find_if(tasks.begin(), tasks.end(), [&](const acp::ProviderTask& task) { return task.id == id; });
    return found == tasks.end() ? nullptr : &*found;
  }

  bool has_activity(std::string_view text) const {
    const auto& activities = conversation.state().activities;
    return std::find(activities.begin(), activities.end(), text) != activities.end();
  }
};

// The scripted Messages-API server: a real HTTP server on 127.0.0.1 that streams a fixed reply.
class MessagesServer : public conversation_test::ScriptedServer {
 public:
  explicit MessagesServer(const std::filesystem::path& log)
      : ScriptedServer("runtime/tests/fixtures/acp/scripted_messages_server.py", log) {}
};

}  // namespace acp_test
