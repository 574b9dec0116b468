#pragma once
// The loopback identity service of the sign-in tests (runtime/tests/identity_server.py) as a real
// process over TLS with its own certificate authority, and the pieces every sign-in test uses:
// a settable clock, scripted entropy, and a browser that is curl following the service's redirect.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/read_deadline.hpp"
#include "base/process/process.hpp"
#include "file_test_support.hpp"
#include "script_server_support.hpp"
#include "product_login/product_auth_native.hpp"

namespace identity_test {

namespace fs = std::filesystem;

class IdentityServer {
 public:
  IdentityServer() : folder_("loomhall-identity") {
    std::tie(child_, port_) = script_server::start("identity_server.py", folder_.path(), {}, "the identity server");
  }

  std::string issuer() const { return "https://127.0.0.1:" + port_; }
  fs::path authority() const { return folder_.path() / "ca.pem"; }
  fs::path folder() const { return folder_.path(); }

  // The control document: faults and the account's values (see the server's usage text).
  void control(const std::string& json) { file_test::write_file(folder_.path() / "control.json", json); }

  // "METHOD PATH field,names" per request, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::error_code missing;
    if (!fs::exists(folder_.path() / "requests.log", missing)) return lines;
    std::string log = file_test::read_file(folder_.path() / "requests.log");
    for (std::size_t start = 0; start < log.size();) {
      std::size_t end = log.find('\n', start);
      lines.push_back(log.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& line : requests()) n += line.starts_with(prefix);
    return n;
  }

 private:
  file_test::TempDir folder_;
  base::process::Child child_;
  std::string port_;
};

class SettableClock final : public product_login::EpochClock {
 public:
  explicit SettableClock(std::optional<std::uint64_t> now) { set(now); }
  std::optional<std::uint64_t> now_epoch_seconds() const override {
    if (!valid_.load()) return std::nullopt;
    return now_.load();
  }
  void set(std::optional<std::uint64_t> now) {
    now_.store(now.value_or(0));
    valid_.store(now.has_value());
  }
  void advance(std::uint64_t seconds) { now_.fetch_add(seconds); }

 private:
  std::atomic<std::uint64_t> now_{0};
  std::atomic<bool> valid_{false};
};

// The browser: curl trusting the service's authority, following its 302 into the listener.
inline std::shared_ptr<product_login::SystemBrowserLauncher> curl_browser(const IdentityServer& server) {
  return std::make_shared<product_login::SystemBrowserLauncher>(
      "curl", std::vector<std::string>{"--cacert", server.authority().string(), "-sSL", "-o", "/dev/null"});
}

// Entropy that counts up from a byte, for golden addresses.
class ScriptedEntropy final : public product_login::SecureEntropy {
 public:
  explicit ScriptedEntropy(std::uint8_t start = 0, bool fail = false) : next_(start), fail_(fail) {}
  bool fill(std::span<std::uint8_t> buffer) override {
    if (fail_) return false;
    for (auto& byte : buffer) byte = next_++;
    return true;
  }

 private:
  std::uint8_t next_;
  bool fail_;
};

// What curl as the browser brings back: the redirect the service sent to the loopback address.
inline std::string browser_redirect(const IdentityServer& server, const std::string& url) {
  base::process::SpawnOptions options;
  options.program = "curl";
  options.args = {"--cacert", server.authority().string(), "-s", "-o", "/dev/null", "-w", "%{redirect_url}", url};
  auto child = base::process::spawn(options);
  if (!child) throw std::runtime_error(child.error());
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto read = base::fs::read_until_deadline(child->stdout_pipe().get(), 4096, until);
    if (!read || read->bytes.empty()) break;
    out += read->bytes;
  }
  base::ignore(child->wait_for(std::chrono::seconds(10)));
  return out;
}

}  // namespace identity_test
