/*
 * Checks paths for symbolic links by name, and opens files so that the outcome of such a check
 * still holds at the open. resolve_without_links walks a path with lstat, and check_beneath adds a
 * comparison of components against a root. A check by name can go stale, so open_checked asks the
 * kernel what the descriptor really names, and open_beneath avoids the gap by walking from folder
 * descriptor to folder descriptor. Problems come back as values that tell where the walk stopped.
 */
#include "base/fs/path_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fs/fault.hpp"

namespace base::fs {
namespace {

// A trailing slash makes the path iterator yield an empty last part. Dropping it lets "/a/b/" and
// "/a/b" compare as equal.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

bool is_plain_absolute(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  for (const auto& part : path) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

Expected<std::filesystem::path, PathProblem> resolve_without_links(const std::filesystem::path& path) {
  if (!is_plain_absolute(path)) return std::unexpected(PathProblem{PathIssue::NotAbsolute, path, {}});
  auto parts = components(path);
  std::filesystem::path current;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    current /= parts[i];
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      int error = errno;
      // What does not exist yet cannot be a link; the rest of the path is created later.
      if (error == ENOENT) return path;
      // The parent passed the folder test in the round before, so this is reached when it was
      // replaced in between; the parent is therefore the component named.
      if (error == ENOTDIR) return std::unexpected(PathProblem{PathIssue::NotDirectory, current.parent_path(), {}});
      return std::unexpected(PathProblem{PathIssue::Inspect, current, os_error_text(error)});
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(PathProblem{PathIssue::SymbolicLink, current, {}});
    // Only components with something after them must be folders; the last one may be of any type
    // except a link.
    if (i + 1 < parts.size() && !S_ISDIR(st.st_mode)) {
      return std::unexpected(PathProblem{PathIssue::NotDirectory, current, {}});
    }
  }
  return path;
}

Expected<void, PathProblem> check_beneath(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto root_checked = resolve_without_links(root);
  if (!root_checked) return std::unexpected(root_checked.error());
  auto path_checked = resolve_without_links(path);
  if (!path_checked) return std::unexpected(path_checked.error());
  auto root_parts = components(root);
  auto path_parts = components(path);
  if (path_parts.size() < root_parts.size()) return std::unexpected(PathProblem{PathIssue::Outside, path, {}});
  // Whole components are compared, not characters: "/data/app2" is outside "/data/app" although
  // the text begins the same.
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != path_parts[i]) return std::unexpected(PathProblem{PathIssue::Outside, path, {}});
  }
  return {};
}

bool is_symlink(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<UniqueFd> open_nofollow(const std::filesystem::path& path, int flags, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) return fail(os_error_text(errno));
  return fd;
}

Result<std::filesystem::path> descriptor_path(int fd) {
  std::error_code error;
  const std::filesystem::path entry = std::filesystem::path("/proc/self/fd") / std::to_string(fd);
  std::filesystem::path named = std::filesystem::read_symlink(entry, error);
  if (error) return fail(os_error_text(error.value()));
  return named;
}

Expected<UniqueFd, PathProblem> open_checked(const std::filesystem::path& path, int flags) {
  if (int injected = fault::take(fault::Step::OpenChecked, path.native()))
    return std::unexpected(PathProblem{PathIssue::Inspect, path, os_error_text(injected)});
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    // The checked path was canonical: a last component that is a link now was swapped in.
    if (error == ELOOP) return std::unexpected(PathProblem{PathIssue::SymbolicLink, path, {}});
    return std::unexpected(PathProblem{PathIssue::Inspect, path, os_error_text(error)});
  }
  auto named = descriptor_path(fd.get());
  if (!named) return std::unexpected(PathProblem{PathIssue::Inspect, path, named.error()});
  // O_NOFOLLOW guards only the last component. If "/a/b/f" was checked and "b" has since become a
  // link to "/c", the open succeeds but the descriptor names "/c/f", and this comparison refuses
  // it.
  if (*named != path) return std::unexpected(PathProblem{PathIssue::SymbolicLink, path, {}});
  return fd;
}

Result<UniqueFd> open_beneath(int root_fd, const std::filesystem::path& relative, int flags, unsigned mode) {
  if (relative.is_absolute()) return fail(os_error_text(EXDEV));
  std::vector<std::filesystem::path> parts;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(os_error_text(EXDEV));
    parts.push_back(part);
  }
  // Nothing is left to open when the path is empty or just ".".
  if (parts.empty()) return fail(os_error_text(EINVAL));

  UniqueFd current;
  // Borrowed from the caller for the first step and not closed here; later steps use descriptors
  // owned by `current`.
  int at = root_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // One component per openat, because O_NOFOLLOW would not look at links in the middle of a
    // longer path.
    UniqueFd next(::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(os_error_text(errno));
    // Replaced only now, since `next` had to be opened through the previous folder.
    current = std::move(next);
    at = current.get();
  }
  UniqueFd fd(::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) return fail(os_error_text(errno));
  return fd;
}

}  // namespace base::fs
