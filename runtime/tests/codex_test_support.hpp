#pragma once
// Shared pieces of the Codex conversation tests: temporary folders, the scripted peers (the
// application-server fixture, the real Codex and the scripted model server) and a poll loop with a
// generous deadline that collects every event the conversation queues.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process.hpp"
#include "conversation_test_support.hpp"
#include "file_test_support.hpp"
#include "codex/conversation.hpp"
#include "providers/command.hpp"
#include "structured/structured.hpp"

namespace codex_test {

// Each suite's folders carry its own prefix, so a leftover folder says whose it was.
class TempDir : public conversation_test::TempDir {
 public:
  TempDir() : conversation_test::TempDir("codex-test") {}
};

using conversation_test::source_dir;

inline providers::Command fixture_command(std::vector<std::string> options = {}) {
  providers::Command command{"/usr/bin/python3", {source_dir() + "/runtime/tests/fixture_app_server.py"}};
  for (auto& option : options) command.args.push_back(std::move(option));
  return command;
}

inline std::optional<std::string> real_codex_program() {
  std::filesystem::path program = std::filesystem::path(source_dir()) / "tests/peers/node_modules/.bin/codex";
  if (!std::filesystem::exists(program)) return std::nullopt;
  return program.string();
}

using file_test::read_file;

using conversation_test::Events;
using conversation_test::poll_until;

// The scripted model server: a real HTTP server on 127.0.0.1 speaking the streaming Responses API.
class ModelServer : public conversation_test::ScriptedServer {
 public:
  explicit ModelServer(const std::filesystem::path& log)
      : ScriptedServer("runtime/tests/fixtures/scripted_model_server.py", log) {}

  // Codex arguments that point it at this server instead of the network.
  std::vector<std::string> codex_arguments() const {
    return {"-c", "model_provider=\"mock\"", "-c", "model_providers.mock.name=\"mock\"",
            "-c", "model_providers.mock.base_url=\"http://127.0.0.1:" + std::to_string(port()) + "/v1\"",
            "-c", "model_providers.mock.wire_api=\"responses\"", "-c", "model=\"mock-model\""};
  }
};

}  // namespace codex_test
