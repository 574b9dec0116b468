#include "base/fs/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs/fault.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/leftovers.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"

namespace base::fs {
namespace {

// A clash of six random letters and digits is rare; this many in a row means something else is
// wrong (a full folder of temporary names, or a broken random source).
constexpr int temporary_attempts = 64;

// What of a document's start makes a killed writer's temporary file its own: up to its first key
// (a JSON document's first name and colon), which tells one kind of document from another and
// stays the same from one save to the next; for other texts, their first bytes.
constexpr std::size_t first_key_within = 48;
constexpr std::size_t opening_without_key = 16;

std::string_view own_opening(std::string_view bytes) {
  const std::size_t colon = bytes.substr(0, first_key_within).find(':');
  return bytes.substr(0, colon == std::string_view::npos ? opening_without_key : colon + 1);
}

ReadFailure read_failure(int error) {
  return {error == ENOENT ? ReadFailureKind::NotFound : ReadFailureKind::Other, os_error_text(error)};
}

ReadFailure too_large(std::size_t max_bytes) {
  return {ReadFailureKind::TooLarge, fmt::format("File exceeds {} bytes", max_bytes)};
}

}  // namespace

Expected<std::string, ReadFailure> read_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                                     Follow follow) {
  return read_bounded_at(AT_FDCWD, path, max_bytes, follow);
}

Expected<std::string, ReadFailure> read_bounded_at(int folder_fd, const std::filesystem::path& path,
                                                        std::size_t max_bytes, Follow follow) {
  if (int injected = fault::take(fault::Step::Read, path.native())) return std::unexpected(read_failure(injected));
  // O_NONBLOCK keeps a FIFO at this path from blocking the open; it is refused just below.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow == Follow::NoLinks ? O_NOFOLLOW : 0);
  UniqueFd fd(::openat(folder_fd, path.c_str(), flags));
  if (!fd) return std::unexpected(read_failure(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_failure(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(read_failure(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadFailureKind::Other, "Not a regular file"});
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large(max_bytes));

  // The size may change after fstat: read until end of file but never more than max + 1 bytes,
  // which is enough to know the file is too large.
  if (max_bytes == SIZE_MAX) --max_bytes;
  std::string out(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min(max_bytes + 1, std::max<std::size_t>(out.size() * 2, 4096)));
    }
    auto got = read_some(fd.get(), std::span<char>(out.data() + used, out.size() - used));
    if (!got) return std::unexpected(ReadFailure{ReadFailureKind::Other, got.error()});
    if (*got == 0) break;
    used += *got;
  }
  if (used > max_bytes) return std::unexpected(too_large(max_bytes));
  out.resize(used);
  return out;
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// `fault_key` is the path a planned failure is matched against.
Status create_folders_for(const std::filesystem::path& folder, std::string_view fault_key) {
  if (int injected = fault::take(fault::Step::CreateFolder, fault_key)) return fail(os_error_text(injected));
  if (folder.empty()) return ok();
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (part == "/" || part == "." || part == "..") continue;
    if (::mkdir(current.c_str(), 0777) == 0) continue;
    int error = errno;
    struct stat st {};
    // Another process may create the same folder at the same moment; an existing folder is fine.
    if (error == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (error == EEXIST) error = ENOTDIR;
    return fail(os_error_text(error));
  }
  return ok();
}

}  // namespace

Status create_folders(const std::filesystem::path& folder) { return create_folders_for(folder, folder.native()); }

Result<std::string> temporary_name() {
  auto suffix = random_alphanumeric(6);
  if (!suffix) return std::unexpected(suffix.error());
  return ".tmp" + *suffix;
}

namespace {

// A killed writer's temporary files would stay beside the document for good: each write first
// removes those that hold the start of the same kind of document and that no running write holds.
void remove_own_stale_temporaries(int dirfd, const std::filesystem::path& folder, std::string_view bytes) {
  if (bytes.empty()) return;
  UniqueFd folder_fd(::openat(dirfd, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return;
  const std::string_view opening = own_opening(bytes);
  remove_stale_temporaries(folder_fd.get(), std::span(&opening, 1));
}

// The one implementation of the atomic replacement. Every call is relative to `dirfd` (AT_FDCWD
// for the path form), so the descriptor form never resolves its folder's path again. `folder`
// and `target` are relative to `dirfd`; `key` is what fault plans are matched against, for
// every step, so a test can fail one file's save while others in the same folder go on.
Status replace_atomically(int dirfd, const std::filesystem::path& folder, const std::filesystem::path& target,
                          std::string_view bytes, std::string_view key, const std::filesystem::path* shown_folder) {
  remove_own_stale_temporaries(dirfd, folder, bytes);
  UniqueFd fd;
  std::filesystem::path temporary;
  for (int attempt = 0; !fd; ++attempt) {
    auto name = temporary_name();
    if (!name) return std::unexpected(name.error());
    temporary = folder / *name;
    int create_error = fault::take(fault::Step::CreateTemp, key);
    if (!create_error) {
      fd.reset(::openat(dirfd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      // Held until the rename, so that another writer's clean-up never takes it for a killed one's.
      if (fd && hold_new_file(fd.get())) break;
      create_error = fd ? EEXIST : errno;
      fd.reset();
      if (create_error == EEXIST && attempt + 1 < temporary_attempts) continue;
    }
    std::string sentence = os_error_text(create_error);
    if (shown_folder) sentence += " at path " + text::quoted((*shown_folder / *name).string());
    return fail(std::move(sentence));
  }
  const auto discard = [&] {
    fd.reset();
    ::unlinkat(dirfd, temporary.c_str(), 0);
  };
  // The umask may only take bits away; the file must end up exactly owner read-write.
  if (::fchmod(fd.get(), 0600) != 0) {
    int error = errno;
    discard();
    return fail(os_error_text(error));
  }

  Status written = ok();
  if (int injected = fault::take(fault::Step::Write, key)) {
    written = fail(os_error_text(injected));
  } else {
    written = write_all(fd.get(), bytes);
  }
  if (!written) {
    discard();
    return written;
  }

  int flush_error = fault::take(fault::Step::Flush, key);
  if (!flush_error && ::fsync(fd.get()) != 0) flush_error = errno;
  if (flush_error) {
    discard();
    return fail(os_error_text(flush_error));
  }

  int rename_error = fault::take(fault::Step::Rename, key);
  if (!rename_error && ::renameat(dirfd, temporary.c_str(), dirfd, target.c_str()) != 0) rename_error = errno;
  if (rename_error) {
    discard();
    return fail(std::string(persist_failure_prefix) + os_error_text(rename_error));
  }
  fd.reset();

  // The rename is only durable once the folder entry itself is on disk.
  if (int injected = fault::take(fault::Step::OpenFolder, key)) return fail(os_error_text(injected));
  UniqueFd folder_fd(::openat(dirfd, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return fail(os_error_text(errno));
  int folder_flush_error = fault::take(fault::Step::FlushFolder, key);
  if (!folder_flush_error && ::fsync(folder_fd.get()) != 0) folder_flush_error = errno;
  if (folder_flush_error) return fail(os_error_text(folder_flush_error));
  return ok();
}

}  // namespace

Status write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const std::string& key = path.native();
  if (auto created = create_folders_for(folder, key); !created) return created;
  return replace_atomically(AT_FDCWD, folder, path, bytes, key, nullptr);
}

Status write_atomic_at(int folder_fd, const std::filesystem::path& shown_folder, std::string_view name,
                       std::string_view bytes) {
  const std::string key = (shown_folder / name).native();
  return replace_atomically(folder_fd, {}, std::filesystem::path(name), bytes, key, &shown_folder);
}

}  // namespace base::fs
