#pragma once
// What the conversation tests share: the drained events of one conversation and a poll loop
// with a deadline, for any conversation kind that offers poll() and drain_events().

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <functional>
#include <thread>
#include <variant>
#include <vector>

#include "structured/structured.hpp"

namespace conversation_test {

// A private temporary folder, removed with everything in it when the test ends.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "conversation-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string source_dir() { return LOOMHALL_SOURCE_DIR; }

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
