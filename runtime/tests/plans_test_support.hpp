#pragma once
// What the plan tests of both libraries share: reading, writing and listing real files.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/file.hpp"

namespace plans_test {

// The whole file, or the empty text when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  return base::fs::read_bounded(path, std::size_t{64} << 20).value_or("");
}

inline void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The names in a folder, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace plans_test
