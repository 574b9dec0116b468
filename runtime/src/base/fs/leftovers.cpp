/*
 * Deletes files abandoned by dead writers, using flock as the sign that an owner is still alive.
 * remove_leftovers first lists the folder and picks names by shape, then passes each one to
 * remove_if_unheld, which opens, locks, compares and unlinks it. hold_new_file is the writer's
 * half of the protocol and belongs right after the exclusive creation, before any content is
 * written. Both halves ask for the lock without waiting, so neither side can stall the other.
 */
#include "base/fs/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "base/fs/fd.hpp"

namespace base::fs {
namespace {

bool shaped_name(std::string_view name, const LeftoverShape& shape) {
  // The exact length is tested first, so prefix and suffix cannot overlap in a short name. With
  // ".tmp", 6 and an empty suffix only names of 10 characters go on.
  if (name.size() != shape.prefix.size() + shape.letters + shape.suffix.size()) return false;
  if (!name.starts_with(shape.prefix) || !name.ends_with(shape.suffix)) return false;
  const std::string_view letters = name.substr(shape.prefix.size(), shape.letters);
  return std::all_of(letters.begin(), letters.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool agrees_with_an_opening(int fd, std::span<const std::string_view> openings) {
  if (openings.empty()) return true;
  std::size_t longest = 0;
  for (std::string_view opening : openings) longest = std::max(longest, opening.size());
  std::string head(longest, '\0');
  std::size_t used = 0;
  while (used < head.size()) {
    const ssize_t got = ::read(fd, head.data() + used, head.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  const std::string_view start(head.data(), used);
  // Agreement runs both ways: for the opening "abc", a file holding "abcd" and one cut off at "ab"
  // both match, while "abx" does not. An empty file agrees with every opening.
  return std::any_of(openings.begin(), openings.end(), [&](std::string_view opening) {
    return start.starts_with(opening) || opening.starts_with(start);
  });
}

// Removes the entry only while this call holds its lock and the name still names the file that
// was locked: a writer that renamed it away in between keeps its file.
bool remove_if_unheld(int folder_fd, const char* name, const LeftoverShape& shape) {
  // O_NONBLOCK keeps a FIFO of a matching name from blocking the open; the fstat below then
  // rejects it as not regular.
  UniqueFd fd(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return false;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return false;
  if (!agrees_with_an_opening(fd.get(), shape.openings)) return false;
  struct stat named {};
  if (::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (named.st_dev != info.st_dev || named.st_ino != info.st_ino) return false;
  return ::unlinkat(folder_fd, name, 0) == 0;
}

}  // namespace

bool hold_new_file(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return true;
  }
  // A clean-up may have locked and removed the file between its creation and this lock.
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_nlink > 0;
}

void remove_leftovers(int folder_fd, const LeftoverShape& shape) {
  // A fresh descriptor is opened because fdopendir takes it over and closedir closes it; folder_fd
  // stays open and its read position is untouched.
  const int listed = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* listing = ::fdopendir(listed);
  if (!listing) {
    ::close(listed);
    return;
  }
  // Names are gathered before anything is unlinked, so the listing does not run over a folder that
  // is changing under it.
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing))
    if (shaped_name(entry->d_name, shape)) candidates.emplace_back(entry->d_name);
  ::closedir(listing);
  for (const std::string& name : candidates) remove_if_unheld(folder_fd, name.c_str(), shape);
}

void remove_stale_temporaries(int folder_fd, std::span<const std::string_view> openings) {
  remove_leftovers(folder_fd, LeftoverShape{".tmp", 6, "", openings});
}

}  // namespace base::fs
