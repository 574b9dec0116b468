#pragma once
// Shared pieces of the ACP conversation tests: temporary folders, the scripted peers (the SDK agent,
// the scripted fixture, the real OpenCode) and a poll loop with a generous deadline that collects
// every event the conversation queues.

#include <stdlib.h>
#include <unistd.h>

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

// The scripted Messages-API server: a real HTTP server on 127.0.0.1 that streams a fixed reply.
class MessagesServer {
 public:
  explicit MessagesServer(const std::filesystem::path& log) {
    base::process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {source_dir() + "/runtime/tests/fixtures/acp/scripted_messages_server.py", log.string()};
    options.stderr_mode = base::process::Stdio::Null;
    auto child = base::process::spawn(options);
    if (!child) throw std::runtime_error("messages server: " + child.error());
    child_ = std::move(*child);
    std::string line;
    char byte = 0;
    while (::read(child_.stdout_pipe().get(), &byte, 1) == 1 && byte != '\n') line += byte;
    port_ = std::stoi(line);
  }
  int port() const { return port_; }

 private:
  base::process::Child child_;
  int port_ = 0;
};

}  // namespace acp_test
