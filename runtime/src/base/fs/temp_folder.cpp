/*
 * Creates a uniquely named folder with mkdtemp and ties its removal to one owner; an empty path
 * means nothing is owned.
 */
#include "base/fs/temp_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>

#include "base/fs/fd.hpp"

namespace base::fs {

Result<TempFolder> TempFolder::create(std::string_view prefix) {
  return create_in(std::filesystem::temp_directory_path(), prefix);
}

Result<TempFolder> TempFolder::create_in(const std::filesystem::path& parent, std::string_view prefix) {
  // mkdtemp overwrites the X's in place, so the buffer must be writable and holds the final name
  // afterwards.
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return fail(os_error_text(errno));
  return TempFolder(std::filesystem::path(pattern));
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFolder::~TempFolder() { remove(); }

void TempFolder::remove() noexcept {
  if (path_.empty()) return;
  // Deletion errors are dropped, as a destructor has nobody to report them to.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace base::fs
