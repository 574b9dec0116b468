#pragma once
// Reading with a byte bound, creating folders, and the atomic replacement of a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base::fs {

enum class ReadFailureKind { NotFound, TooLarge, Other };

struct ReadFailure {
  ReadFailureKind kind = ReadFailureKind::Other;
  std::string sentence;  // the operating system's text, or "File exceeds {max} bytes"
};

enum class Follow { Links, NoLinks };

// Reads a whole regular file of at most `max_bytes`. At most max_bytes + 1 bytes are ever read,
// so a file that grows after its size was looked at is still refused as too large.
Expected<std::string, ReadFailure> read_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                                     Follow follow = Follow::Links);
// The same for an entry of an open folder (`name` relative to `folder_fd`), so that the folder's
// path is not resolved again between a check and the read.
Expected<std::string, ReadFailure> read_bounded_at(int folder_fd, const std::filesystem::path& name,
                                                        std::size_t max_bytes, Follow follow = Follow::NoLinks);

// The size of a file, or none when it cannot be looked at.
std::optional<std::uint64_t> file_size(const std::filesystem::path& path);

// Creates the folder and its missing parents with 0777 before the umask; an existing folder is
// no error. Failure: the operating system's text.
Status create_folders(const std::filesystem::path& folder);

// The temporary sibling's name: ".tmp" followed by six random letters and digits.
Result<std::string> temporary_name();

// Replaces `path` with `bytes` so that readers see the old file or the whole new one:
// parent folders (0777 before umask), a new temporary sibling (0600, created exclusively,
// retried on a clash), write, fsync, rename over the target ("failed to persist temporary file: "
// + the OS text), close, open the folder, fsync the folder. The temporary file is removed on
// every failure before the rename; other failures carry the operating system's text. A failure
// while opening or flushing the folder is reported although the new file is in place.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The same replacement of the entry `name` of an open folder, with every step relative to the
// folder's descriptor (openat, renameat, unlinkat, fsync of the folder reopened through it): a
// symbolic link swapped in for the folder after it was opened cannot take the write elsewhere.
// No folder is created. `shown_folder` is the folder's path for fault plans (matched against
// shown_folder / name) and sentences: a temporary file that cannot be created is reported with
// " at path " and the temporary file's path in double quotes after the operating system's text.
Status write_atomic_at(int folder_fd, const std::filesystem::path& shown_folder, std::string_view name,
                       std::string_view bytes);

// The prefix of a failed rename in write_atomic.
inline constexpr std::string_view persist_failure_prefix = "failed to persist temporary file: ";

}  // namespace base::fs
