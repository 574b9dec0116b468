#pragma once
// Real loopback exchanges with a bridge, and an owner that answers its calls on its own thread
// as the user-interface thread would.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/json/json.hpp"
#include "base/net/loopback.hpp"
#include "local_tools/local_tools.hpp"

namespace local_tools_support {

using namespace std::chrono_literals;

inline std::string env_value(const base::process::EnvPairs& env, std::string_view name) {
  const std::string* value = base::process::find_env(env, name);
  return value ? *value : "";
}

// Connects, writes `bytes` (then ends writing when asked), and reads the reply line.
inline std::string raw_exchange(const std::string& endpoint, std::string_view bytes, bool end_writing = true) {
  auto address = base::net::parse_endpoint(endpoint);
  EXPECT_TRUE(address.has_value());
  auto socket = base::net::connect(*address, base::net::Clock::now() + 2s);
  EXPECT_TRUE(socket.has_value()) << (socket ? "" : socket.error());
  if (!socket) return "";
  EXPECT_TRUE(socket->write_all(bytes, base::net::Clock::now() + 5s).has_value());
  if (end_writing) socket->shutdown_write();
  auto line = socket->read_line(1 << 20, base::net::Clock::now() + 40s);
  EXPECT_TRUE(line.has_value()) << (line ? "" : line.error());
  return line ? line->bytes : "";
}

inline base::json::Value parsed(std::string_view line) {
  auto value = base::json::parse(line);
  EXPECT_TRUE(value.has_value()) << line;
  return value.value_or(base::json::Value());
}

// The request line a client writes.
inline std::string request(std::string_view token, std::string_view id, std::string_view tool = "deskloom_inspect",
                           std::string_view arguments = "{}") {
  return "{\"token\":\"" + std::string(token) + "\",\"request_id\":\"" + std::string(id) + "\",\"tool\":\"" +
         std::string(tool) + "\",\"arguments\":" + std::string(arguments) + "}\n";
}

// A bridge whose calls are answered by `answer` on an owner thread woken by the bridge itself.
class OwnedBridge {
 public:
  using Answer = std::function<void(local_tools::Call&)>;
  explicit OwnedBridge(Answer answer, local_tools::ReplyWaits waits = {}) {
    auto started = local_tools::Bridge::start(env, [this] { wake(); }, waits);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    bridge.emplace(std::move(*started));
    endpoint = env_value(env, "MORVANE_DESKLOOM_ENDPOINT");
    token = env_value(env, "MORVANE_DESKLOOM_TOKEN");
    if (answer) {
      owner = std::thread([this, answer = std::move(answer)] {
        std::unique_lock lock(mutex);
        for (;;) {
          woken.wait(lock, [this] { return pending || done; });
          if (done) return;
          pending = false;
          lock.unlock();
          while (auto call = bridge->calls().try_recv()) answer(*call);
          lock.lock();
        }
      });
    }
  }
  ~OwnedBridge() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    woken.notify_all();
    if (owner.joinable()) owner.join();
    // The bridge's thread calls `wake` until the bridge stops: stop it while the mutex and the
    // condition variable that `wake` uses still exist.
    bridge.reset();
  }
  void wake() {
    {
      std::lock_guard lock(mutex);
      pending = true;
    }
    woken.notify_all();
  }

  base::process::EnvPairs env;
  std::optional<local_tools::Bridge> bridge;
  std::string endpoint;
  std::string token;

 private:
  std::mutex mutex;
  std::condition_variable woken;
  bool pending = false;
  bool done = false;
  std::thread owner;
};

inline local_tools::OwnerReply applied(base::json::Value result) {
  local_tools::OwnerReply reply;
  reply.class_ = "applied";
  reply.result = std::move(result);
  return reply;
}

}  // namespace local_tools_support
