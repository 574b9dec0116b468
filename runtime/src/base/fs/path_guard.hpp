#pragma once
// Path checks that refuse symbolic links, for code that creates files under a chosen root, and
// the one way to open a file that was checked by its name.

#include <expected>
#include <filesystem>
#include <string>

#include "base/fs/fd.hpp"
#include "base/result.hpp"

namespace base::fs {

enum class PathIssue {
  NotAbsolute,      // relative path, or one with "." or ".." components
  SymbolicLink,     // a component is a symbolic link
  Outside,          // the path does not lie beneath the root
  NotDirectory,     // an intermediate component exists but is not a folder
  Inspect,          // the file system could not be asked (detail holds the OS text)
};

struct PathProblem {
  PathIssue issue;
  std::filesystem::path at;  // the component where the problem was found
  std::string detail;        // OS text for Inspect, else empty
};

// True when the path is absolute and has no "." or ".." components.
bool is_plain_absolute(const std::filesystem::path& path);

// Checks every existing component of an absolute path without following links; components that
// do not exist yet are fine. Returns the path as given.
Expected<std::filesystem::path, PathProblem> resolve_without_links(const std::filesystem::path& path);

// resolve_without_links of both, then `path` must be `root` or lie beneath it.
Expected<void, PathProblem> check_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// True when the entry itself (not its target) is a symbolic link.
bool is_symlink(const std::filesystem::path& path);

// Opens with O_NOFOLLOW | O_CLOEXEC added: a final symbolic link is refused (ELOOP text).
Result<UniqueFd> open_nofollow(const std::filesystem::path& path, int flags, unsigned mode = 0600);

// What an open descriptor names now, whatever links led to it (its entry in /proc/self/fd).
Result<std::filesystem::path> descriptor_path(int fd);

// Opens a canonical path (absolute, without links) that was checked by its name, and only the file
// that was checked: O_NOFOLLOW | O_CLOEXEC are added, and the descriptor must name that very path,
// so a link swapped into the path since the check, as its last component or any folder above it,
// leads nowhere. SymbolicLink: the opened file is not the one checked; Inspect: the open failed
// (detail: the system's text). Passes the OpenChecked fault step just before the open.
Expected<UniqueFd, PathProblem> open_checked(const std::filesystem::path& path, int flags);

// Opens `relative` beneath an open folder, refusing a symbolic link in any component and any
// ".." or absolute form, so the result always lies under the folder.
Result<UniqueFd> open_beneath(int root_fd, const std::filesystem::path& relative, int flags, unsigned mode = 0600);

}  // namespace base::fs
