#pragma once
// Test servers written in Python: the script runs as a real process with its folder as first
// argument and announces where it listens on its first line of standard output.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/build_paths.hpp"
#include "base/fs/read_deadline.hpp"
#include "base/process/process.hpp"

namespace script_server {

// Starts runtime/tests/`script` with `folder` and `more` arguments, and waits for its first line
// (making certificates and starting Python take a while on a loaded machine). Throws with
// "`what` did not start" when none comes.
inline std::pair<base::process::Child, std::string> start(const std::string& script, const std::filesystem::path& folder,
                                                          const std::vector<std::string>& more, const std::string& what) {
  base::process::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {std::string(build_paths::source_dir()) + "/runtime/tests/" + script, folder.string()};
  options.args.insert(options.args.end(), more.begin(), more.end());
  options.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::spawn(options);
  if (!child) throw std::runtime_error(child.error());
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (line.find('\n') == std::string::npos) {
    auto read = base::fs::read_until_deadline(child->stdout_pipe().get(), 1, until);
    if (!read || read->bytes.empty()) throw std::runtime_error(what + " did not start");
    line += read->bytes;
  }
  return {std::move(*child), line.substr(0, line.find('\n'))};
}

}  // namespace script_server
