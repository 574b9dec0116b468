#pragma once
// A private folder under the system's temporary folder, removed with everything in it when its
// owner drops it.

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace base::fs {

class TempFolder {
 public:
  // A new folder "<prefix>-XXXXXX" with permission 0700 (mkdtemp).
  static Result<TempFolder> create(std::string_view prefix);
  // The same under another parent folder.
  static Result<TempFolder> create_in(const std::filesystem::path& parent, std::string_view prefix);

  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace base::fs
