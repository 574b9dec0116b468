#pragma once
// Another user of this machine as a real process: the loopback peer script run as the
// unprivileged user 65534 when the tests run as root (as they do here), else as this user, which
// reaches a loopback listener the same way.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/build_paths.hpp"
#include "base/fs/read_deadline.hpp"
#include "base/process/process.hpp"

namespace other_user {

inline bool as_nobody() { return ::geteuid() == 0 && std::filesystem::exists("/usr/bin/setpriv"); }

// Starts runtime/tests/loopback_peer.py with `args`; its input and output are pipes.
inline base::Result<base::process::Child> start_peer(std::vector<std::string> args, base::process::EnvPairs env = {}) {
  base::process::SpawnOptions options;
  const std::string script = std::string(build_paths::source_dir()) + "/runtime/tests/loopback_peer.py";
  args.insert(args.begin(), script);
  if (as_nobody()) {
    options.program = "/usr/bin/setpriv";
    options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3"};
    options.args.insert(options.args.end(), args.begin(), args.end());
  } else {
    options.program = "/usr/bin/python3";
    options.args = std::move(args);
  }
  options.env.set = std::move(env);
  options.stdin_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Inherit;
  return base::process::spawn(options);
}

// What the peer printed before it closed its output (by the deadline).
inline std::string output(base::process::Child& peer, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto read = base::fs::read_until_deadline(peer.stdout_pipe().get(), 1 << 20,
                                            std::chrono::steady_clock::now() + timeout);
  return read ? read->bytes : "read failed: " + read.error();
}

}  // namespace other_user
