#pragma once
// Plain file helpers for the runtime tests: a whole file's bytes, a file written over, and a
// private temporary folder. They go straight to the streams, without the bounds and fault seams of
// base::fs, so that a test can set up and look at files whatever fault it has planned.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/fs/temp_folder.hpp"

namespace file_test {

// The whole file's bytes; empty when it cannot be opened.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes `bytes` over the file (created when missing; its folder must exist).
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A private folder "<prefix>-XXXXXX" under the temporary folder, removed with everything in it
// when the test drops it.
class TempDir : public base::fs::TempFolder {
 public:
  explicit TempDir(std::string_view prefix) : base::fs::TempFolder(base::fs::TempFolder::create(prefix).value()) {}
};

// A private folder known by its canonical path, for tests that compare the paths a program
// resolves (the temporary folder may be reached through a link).
class CanonicalTempDir {
 public:
  explicit CanonicalTempDir(std::string_view prefix) : folder_(prefix), path_(std::filesystem::canonical(folder_.path())) {}
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  TempDir folder_;
  std::filesystem::path path_;
};

}  // namespace file_test
