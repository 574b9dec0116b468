/*
 * Locates the plans folder of a workspace, opens it once and then works on its files relative to
 * that open descriptor. The path is checked first, then opened without following a link, and the
 * resulting Folder is what the stat, read and listing functions take. Because they address files
 * through the descriptor, renaming or replacing the folder's path later does not redirect them. A
 * listing yields bare names, and each name is turned into a full entry by a separate call that
 * validates and inspects it again.
 */
#include "plans/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/text.hpp"

namespace plans {
namespace detail {
namespace {

using base::fs::os_error_text;

std::string shown(const std::filesystem::path& path) { return base::text::to_utf8_lossy(path.native()); }

// Closes a directory stream that a listing owns.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// realpath(3): the canonical form of an existing path, or the errno.
base::Expected<std::filesystem::path, int> canonical(const std::filesystem::path& path) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(errno);
  return std::filesystem::path(resolved.get());
}

}  // namespace

// A missing folder is not an error when create is false: the result succeeds and holds an empty
// optional, so callers test both layers. The order matters, since the open relies on the canonical
// path that the check returned.
base::Result<std::optional<Folder>> open_root(std::string_view workspace_folder, bool create) {
  auto checked = root(workspace_folder, create);
  if (!checked) return base::fail(std::move(checked.error()));
  if (!*checked) return std::optional<Folder>{};
  const std::filesystem::path& path = **checked;
  // O_NOFOLLOW guards only the last component of the path; the components before it were already
  // resolved by the check. Combined with O_DIRECTORY, a link can be reported as either of the two
  // errors tested below.
  base::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A link swapped in after the check is refused like one found by it.
    if (errno == ELOOP || errno == ENOTDIR)
      return base::failf("{} is a link, not a real folder; Deskloom does not follow a redirected plans folder",
                         shown(path));
    return base::failf("Could not inspect {}: {}", shown(path), os_error_text(errno));
  }
  return std::optional<Folder>(Folder{std::move(fd), path});
}

// Only a name that passes validation reaches the file system, and the file name is built from the
// validated form, not from the argument.
base::Result<Leaf> leaf_stat(const Folder& folder, std::string_view name) {
  auto valid = validate_name(name);
  if (!valid) return base::fail(std::move(valid.error()));
  Leaf found{*valid + ".md", std::nullopt};
  struct ::stat st {};
  if (::fstatat(folder.fd.get(), found.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An absent file is a success without metadata, so a caller can tell a free name from a
    // refused one.
    if (errno == ENOENT) return found;
    return base::failf("Could not inspect {}: {}", found.file, os_error_text(errno));
  }
  // The stat above does not follow links, so it describes the link itself; otherwise this test
  // could never match.
  if (S_ISLNK(st.st_mode))
    return base::failf("{} is a link; Deskloom only reads and writes regular files in the plans folder", found.file);
  if (!S_ISREG(st.st_mode)) return base::failf("{} is not a regular file", found.file);
  // A regular file named directly in the opened canonical folder lies in it: there is no link
  // left to resolve.
  found.metadata = st;
  return found;
}

base::Result<std::string> leaf(const Folder& folder, std::string_view name) {
  auto found = leaf_stat(folder, name);
  if (!found) return base::fail(std::move(found.error()));
  return std::move(found->file);
}

// The flag in the failure is true only when the file does not exist. An oversized file gets its
// own sentence here, and other failures pass on the sentence of the read.
base::Expected<std::string, ReadFailure> read_file(const Folder& folder, const std::string& file_name) {
  auto bytes = base::fs::read_bounded_at(folder.fd.get(), file_name, max_plan_bytes, base::fs::Follow::NoLinks);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().kind) {
    case base::fs::ReadFailureKind::NotFound: return std::unexpected(ReadFailure{true, bytes.error().sentence});
    case base::fs::ReadFailureKind::TooLarge:
      return std::unexpected(ReadFailure{
          false, fmt::format("{} exceeds the {} KiB plan limit; edit it with normal file tools", file_name,
                             max_plan_bytes / 1024)});
    case base::fs::ReadFailureKind::Other: break;
  }
  return std::unexpected(ReadFailure{false, bytes.error().sentence});
}

// The error is written only on failure, so it means something only when the result is empty.
std::optional<struct ::stat> stat_at(const Folder& folder, const std::string& file_name, int& error) {
  struct ::stat st {};
  if (::fstatat(folder.fd.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
    return std::nullopt;
  }
  return st;
}

Stat to_stat(const struct ::stat& st) {
  const auto seconds = st.st_mtim.tv_sec;
  // A modification time before 1970 is negative and would wrap to a huge unsigned number, so it
  // becomes 0. Fractions of a second are dropped.
  return Stat{static_cast<std::uint64_t>(st.st_size), seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0};
}

// Two caps apply: max_collected bounds how many names are gathered, max_listed how many are
// returned after sorting. Reaching past either one sets truncated.
base::Result<Names> entry_names(const Folder& folder) {
  // Opening "." gives the listing its own read position. A duplicate of the folder's descriptor
  // would share one, and a second listing could start where the first ended.
  base::fs::UniqueFd listing(::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
  if (!dir) return base::failf("Could not list {}: {}", shown(folder.path), os_error_text(errno));
  // The stream now owns the descriptor and closedir closes it, so it must be given up here or it
  // would be closed twice.
  listing.release();
  std::unique_ptr<DIR, CloseDir> owned(dir);

  Names found;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, and it is
    // left untouched at the end.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (!item) {
      if (errno != 0) return base::fail(os_error_text(errno));
      break;
    }
    const std::string_view file_name(item->d_name);
    if (!file_name.ends_with(".md")) continue;
    const std::string_view stem = file_name.substr(0, file_name.size() - 3);
    // "a.md.md" validates to "a": the stem must be a name by itself.
    auto valid = validate_name(stem);
    if (!valid || *valid != stem) continue;
    bool regular = item->d_type == DT_REG;
    // Some file systems do not report the type in the directory entry, so it takes a stat. An
    // entry that vanished in the meantime fails that stat and is skipped.
    if (item->d_type == DT_UNKNOWN) {
      struct ::stat st {};
      regular = ::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) continue;
    // Tested only when one more valid name turns up, so a folder with exactly max_collected plans
    // is not marked as truncated. The names kept at this point are the first in directory order,
    // not in sorted order.
    if (found.names.size() == max_collected) {
      found.truncated = true;
      break;
    }
    found.names.emplace_back(stem);
  }
  std::sort(found.names.begin(), found.names.end());
  if (found.names.size() > max_listed) {
    found.names.resize(max_listed);
    found.truncated = true;
  }
  return found;
}

// An invalid name, a missing file, a link or another non-regular file gives no entry. A plan that
// can be inspected but not read, for example one above the size limit, still gets an entry with
// its name as the title and no revision.
std::optional<Entry> entry_at(const Folder& folder, std::string_view name) {
  auto found = leaf_stat(folder, name);
  if (!found || !found->metadata) return std::nullopt;
  const Stat sizes = to_stat(*found->metadata);
  Entry entry{std::string(name), std::string(name), std::nullopt, sizes.bytes, sizes.modified};
  if (auto bytes = read_file(folder, found->file)) {
    entry.title = derived_title(*bytes, name);
    entry.revision = revision(*bytes);
  }
  return entry;
}

}  // namespace detail

// Compares whole components, not text, so "/work2/plans" is not inside "/work". Exactly one
// component may remain after the parent: "/w/plans" passes for "/w", while "/w" itself and
// "/w/x/plans" fail.
bool is_direct_child(const std::filesystem::path& parent, const std::filesystem::path& candidate,
                     std::string_view last) {
  auto p = parent.begin();
  auto c = candidate.begin();
  for (; p != parent.end(); ++p, ++c) {
    if (c == candidate.end() || *p != *c) return false;
  }
  if (c == candidate.end()) return false;
  const std::filesystem::path& component = *c;
  if (++c != candidate.end()) return false;
  if (component.empty() || component == "." || component == ".." || component.has_root_path()) return false;
  return component.native() == last;
}

base::Result<std::optional<std::filesystem::path>> root(std::string_view workspace_folder, bool create) {
  using base::fs::os_error_text;
  const std::filesystem::path workspace(workspace_folder);
  struct ::stat st {};
  // This stat follows links, so the workspace itself may be reached through one; only the plans
  // folder inside it must be real.
  if (workspace_folder.empty() || ::stat(workspace.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::failf("The workspace folder {} is not an existing directory", workspace_folder);
  auto canonical_workspace = detail::canonical(workspace);
  if (!canonical_workspace)
    return base::failf("Could not resolve {}: {}", workspace_folder, os_error_text(canonical_workspace.error()));

  const std::filesystem::path plans = *canonical_workspace / folder_name;
  const std::string shown = detail::shown(plans);
  if (::lstat(plans.c_str(), &st) != 0) {
    const int error = errno;
    if (error != ENOENT) return base::failf("Could not inspect {}: {}", shown, os_error_text(error));
    if (!create) return std::optional<std::filesystem::path>{};
    if (auto made = base::fs::create_folders(plans); !made) return base::failf("Could not create {}: {}", shown, made.error());
  } else if (S_ISLNK(st.st_mode)) {
    return base::failf("{} is a link, not a real folder; Deskloom does not follow a redirected plans folder", shown);
  } else if (!S_ISDIR(st.st_mode)) {
    return base::failf("{} is not a folder", shown);
  }
  // Runs for a folder just created as well as for one found, so both pass the same containment
  // test before the path is handed out.
  auto resolved = detail::canonical(plans);
  if (!resolved) return base::failf("Could not resolve {}: {}", shown, os_error_text(resolved.error()));
  if (!is_direct_child(*canonical_workspace, *resolved, folder_name))
    return base::failf("{} resolves to {}, which is outside the workspace folder", shown, detail::shown(*resolved));
  return std::optional<std::filesystem::path>(*resolved);
}

}  // namespace plans
