#pragma once
// Temporary folders, files and environment variables for the provider tools' tests.

#include <sys/stat.h>
#include "base/build_paths.hpp"
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_test_support.hpp"

namespace provider_tools_test {

namespace fs = std::filesystem;

class TempDir : public file_test::CanonicalTempDir {
 public:
  TempDir() : CanonicalTempDir("loomhall-tools") {}
};

inline void write_file(const fs::path& path, const std::string& bytes, bool executable = false) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

using file_test::read_file;

// A WSL launcher of our own in `bin`: it records its arguments and the names of its environment as
// JSON in the file LOOMHALL_WSL_RECORD names, prints the home that LOOMHALL_WSL_HOME names and
// exits with LOOMHALL_WSL_EXIT.
inline void write_wsl_launcher(const fs::path& bin) {
  write_file(bin / "wsl.exe",
             "#!/usr/bin/python3\n"
             "import json, os, sys\n"
             "with open(os.environ['LOOMHALL_WSL_RECORD'], 'w') as out:\n"
             "    json.dump({'args': sys.argv[1:], 'env': sorted(os.environ)}, out)\n"
             "sys.stdout.write(os.environ.get('LOOMHALL_WSL_HOME', ''))\n"
             "sys.exit(int(os.environ.get('LOOMHALL_WSL_EXIT', '0')))\n",
             true);
}

// Sets (or unsets, with none) environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
    return *this;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A private home, local-data folder and PATH, so that the managed root and the search folders
// lie in a temporary folder: managed root = <tmp>/xdg-data/agentdeskloom/providers.
struct ToolsSandbox {
  TempDir tmp;
  ScopedEnv env;
  fs::path home = tmp / "home";
  fs::path data = tmp / "xdg-data" / "agentdeskloom";
  fs::path managed = data / "providers";

  explicit ToolsSandbox(std::optional<std::string> path = std::string()) {
    fs::create_directories(home);
    env.set("HOME", home.string())
        .set("XDG_DATA_HOME", (tmp / "xdg-data").string())
        .set("XDG_CONFIG_HOME", (tmp / "xdg-config").string())
        .set("CLAUDE_CONFIG_DIR", std::nullopt)
        .set("PATH", path);
  }
};

inline std::string peers_dir() { return std::string(build_paths::source_dir()) + "/tests/peers"; }

inline bool peers_installed() { return fs::exists(peers_dir() + "/node_modules/.bin/codex"); }

}  // namespace provider_tools_test
