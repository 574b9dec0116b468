#pragma once
// The scripted application host (a second implementation of the application wire) as the tests
// run it: started from a script file in a folder of the test's, it announces its loopback port on
// its first line of output and logs every message it receives, so a test can check what reached
// the host.

#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/build_paths.hpp"
#include "base/fs/fd.hpp"
#include "base/process/process.hpp"

namespace application_host_test {

// A host that pairs with the one-time token "pairing-token-7f3a" (or from its discovery file),
// grants "read" and "write" and a reconnect credential, and answers the action "save" (revision
// 3) "completed" after holding it 300 ms.
inline constexpr std::string_view host_script = R"({
  "token": "pairing-token-7f3a",
  "discoveryPairing": true,
  "credential": "host-credential-91c2",
  "rotatedCredential": "host-credential-rotated-55d0",
  "grant": ["read", "write"],
  "actionRevision": 2,
  "actions": [
    {"actionName": "save", "definitionRevision": 3, "description": "Saves the document", "semantics": "durable",
     "requiredCapability": "write", "cancellable": false, "parametersSchema": {"type": "object"}, "resultSchema": {}}
  ],
  "observe": {"currentRevision": 1, "resyncRequired": false, "observations": []},
  "invoke": {"save": {"outcome": "completed", "actionResult": {"saved": true}, "holdMs": 300}}
})";

class ScriptedHost {
 public:
  // Writes `script` into `folder` (which must exist) and starts the host on it.
  ScriptedHost(const std::filesystem::path& folder, std::string_view script) : folder_(folder) {
    std::ofstream(folder_ / "script.json", std::ios::binary | std::ios::trunc) << script;
    base::process::SpawnOptions options;
    options.program = std::string(build_paths::binary_dir()) + "/application_host";
    options.args = {(folder_ / "script.json").string(), (folder_ / "host.log").string()};
    options.stdout_mode = base::process::Stdio::Pipe;
    options.stderr_mode = base::process::Stdio::Inherit;
    auto child = base::process::spawn(options);
    EXPECT_TRUE(child) << child.error();
    if (!child) return;
    child_ = std::move(*child);
    // "port N\n"
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
      auto got = base::fs::read_some(child_.stdout_pipe().get(), std::span(&c, 1));
      if (!got || *got == 0) break;
      line += c;
    }
    EXPECT_TRUE(line.starts_with("port ")) << line;
    if (line.starts_with("port ")) port_ = std::stoi(line.substr(5));
  }
  ~ScriptedHost() { child_.kill_and_reap(); }
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  std::string endpoint() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/host"; }
  // The host's process, for a test that takes the host away under a running client.
  pid_t pid() const { return child_.pid(); }
  // The text of a local host's discovery file naming this host.
  std::string discovery_file() const {
    return R"({"version":1,"appId":"morvane","discoveryPairing":true,"endpoint":")" + endpoint() +
           R"(","capabilities":["read","write"]})";
  }
  std::string log() const {
    std::ifstream in(folder_ / "host.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path folder_;
  base::process::Child child_;
  int port_ = 0;
};

}  // namespace application_host_test
