#pragma once
// What the conversation tests share: the drained events of one conversation and a poll loop
// with a deadline, for any conversation kind that offers poll() and drain_events().

#include <stdlib.h>
#include "base/build_paths.hpp"
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <functional>
#include <thread>
#include <variant>
#include <vector>

#include "base/process/process.hpp"
#include "file_test_support.hpp"
#include "structured/structured.hpp"

namespace conversation_test {

// A private temporary folder, removed with everything in it when the test ends.
class TempDir : public file_test::TempDir {
 public:
  explicit TempDir(const std::string& prefix = "conversation-test") : file_test::TempDir(prefix) {}
  std::string str() const { return path().string(); }
};

inline std::string source_dir() { return build_paths::source_dir(); }

// A scripted model server: a Python script of the source tree serving HTTP on 127.0.0.1, which
// prints its port on its first line and appends every request to the log file it is given. It
// stops when the test drops it.
class ScriptedServer {
 public:
  ScriptedServer(const std::string& script, const std::filesystem::path& log) {
    base::process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {source_dir() + "/" + script, log.string()};
    options.stderr_mode = base::process::Stdio::Null;
    auto child = base::process::spawn(options);
    if (!child) throw std::runtime_error(script + ": " + child.error());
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

// All events drained so far, in order.
struct Events {
  std::vector<structured::ProviderEvent> all;

  template <class Kind>
  std::vector<const Kind*> of() const {
    std::vector<const Kind*> found;
    for (const auto& event : all)
      if (const auto* kind = std::get_if<Kind>(&event.kind)) found.push_back(kind);
    return found;
  }
  template <class Kind>
  const Kind* last() const {
    auto found = of<Kind>();
    return found.empty() ? nullptr : found.back();
  }
};

// Polls once per few milliseconds until the condition holds or the deadline passes.
template <class Conversation>
bool poll_until(Conversation& conversation, Events& events, const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    conversation.poll();
    for (auto& event : conversation.drain_events()) events.all.push_back(std::move(event));
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace conversation_test
