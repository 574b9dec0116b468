/*
 * Copies a Kiro session, that is its snapshot, its log and a folder of further files, into the
 * store of another Kiro home. `prepare` runs the import: it checks the snapshot, makes the store's
 * folders and returns early when the destination is the same file or already continues the
 * session. Otherwise it copies the files that differ into a staging folder inside the store, and
 * `install` links them into place. Folders made on the way and the staging folder are held by
 * objects whose destructors remove them, so their order of declaration matters. Source files are
 * opened for reading only.
 */
#include "acp/kiro_session_transfer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/fs/fault.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/fs/path_guard.hpp"
#include "base/hash.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace acp::kiro_session {
namespace {

constexpr std::string_view limits_exceeded = "Kiro session artifact limits exceeded";
// `prepare` compares the error of make_folders_beneath with this exact text to pass it on without
// a prefix. Adding words to it on the way would break that match.
constexpr std::string_view destination_links = "Kiro session destination cannot contain links";
constexpr std::string_view source_changed_while_copying = "The original Kiro session changed during import";
constexpr std::string_view source_changed_after_copying =
    "The original Kiro session changed during import. Wait for it to finish and retry.";
constexpr std::string_view destination_changed = "Destination session changed during import";
constexpr std::string_view destination_appeared = "Destination session appeared during import";

std::string path_text(const fs::path& path) { return base::text::to_utf8_lossy(path.native()); }

std::string errno_text(int error) { return base::fs::os_error_text(error); }

// The id becomes part of file names in the store, so it may hold only ASCII letters, digits and
// hyphens. "../x" fails on its dots and slash and cannot lead out of the folder. The ranges are
// spelled out, so the locale has no say.
bool valid_session_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// lstat as a result: the system's text on failure.
base::Result<struct stat> entry_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(errno_text(errno));
  return st;
}

// A link counts as an entry even when its target is gone, because the name is taken all the same.
// The next function, which follows links, would report such a link as missing.
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A link to a regular file passes here. extends_log relies on that: the link gets past this test
// and is then refused with an error by `regular`, not quietly treated as a missing log.
bool is_file_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Sources and destinations are opened without following a final link and without waiting on a
// pipe that might have been put in a checked file's place.
base::Result<base::fs::UniqueFd> open_for_reading(const fs::path& path) {
  return base::fs::open_nofollow(path, O_RDONLY | O_NONBLOCK);
}

// Every folder from `from` up to `root`, both included, must not be a link. Entries that cannot
// be looked at fail with the system's text, or are passed over when `skip_unreadable` is set.
base::Status refuse_destination_links(const fs::path& from, const fs::path& root, bool skip_unreadable) {
  fs::path current = from;
  while (true) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // `prepare` sets the flag for destination folders that may not exist yet; a folder that is
      // absent cannot be a link, and the walk goes on with its parent.
      if (!skip_unreadable) return base::fail(errno_text(errno));
    } else if (S_ISLNK(st.st_mode)) {
      return base::fail(std::string(destination_links));
    }
    // From /h/a/b with root /h the walk looks at /h/a/b, /h/a and /h, then stops. Paths are
    // compared as written, so a root spelled "/h/" would not match and the walk would run on to
    // "/", where no relative part is left.
    if (current == root || !current.has_relative_path()) break;
    current = current.parent_path();
  }
  return base::ok();
}

// The folders an import made, removed again (deepest first, and only while empty) unless the
// import succeeded: a refused or failed import leaves the destination home as it found it.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    if (keep_) return;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  }
  // Parents have to be added before their children, since the destructor goes backwards and rmdir
  // cannot remove a folder that still holds another.
  void add(fs::path folder) { made_.push_back(std::move(folder)); }
  void keep() { keep_ = true; }

 private:
  std::vector<fs::path> made_;
  bool keep_ = false;
};

// Makes `relative`'s folders below the existing folder `root`, one at a time through open folders:
// a link on the way is refused before anything is made beneath it, so nothing is ever created
// outside `root`. Records every folder it made.
base::Status make_folders_beneath(const fs::path& root, const fs::path& relative, MadeFolders& made) {
  base::fs::UniqueFd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return base::fail(errno_text(errno));
  fs::path current = root;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return base::fail(std::string(destination_links));
    current /= part;
    if (int error = base::fs::fault::take(base::fs::fault::Step::CreateFolder, path_text(current))) {
      return base::fail(errno_text(error));
    }
    // Made relative to the open parent, not by the full path, so a parent renamed or replaced
    // meanwhile does not redirect it. A folder that exists already is accepted but not recorded,
    // and so is not removed after a failure.
    if (::mkdirat(at.get(), part.c_str(), 0777) == 0) {
      made.add(current);
    } else if (errno != EEXIST) {
      return base::fail(errno_text(errno));
    }
    base::fs::UniqueFd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // A link can fail this open with either error, but a plain file gives ENOTDIR as well. The
      // second look tells them apart, so that only a link gets the sentence about links.
      if (errno == ELOOP || errno == ENOTDIR) {
        struct stat st {};
        if (::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return base::fail(std::string(destination_links));
      }
      return base::fail(errno_text(errno));
    }
    at = std::move(next);
  }
  return base::ok();
}

// Checks a snapshot as Kiro wrote it: a regular file within the size limit whose "session_id"
// names this session. `selected` picks the sentences for a destination copy that is kept.
base::Status check_snapshot(const fs::path& snapshot, std::string_view session_id, bool selected) {
  auto meta = regular(snapshot);
  if (!meta) return base::fail(meta.error());
  // The size is tested before reading, and read_bounded applies the same limit again because the
  // file may grow in between.
  if (meta->size > snapshot_limit) return base::fail("Kiro session snapshot exceeds the import limit");
  auto bytes = base::fs::read_bounded(snapshot, snapshot_limit, base::fs::Follow::NoLinks);
  if (!bytes) {
    if (bytes.error().kind == base::fs::ReadFailureKind::TooLarge) {
      return base::fail("Kiro session snapshot exceeds the import limit");
    }
    return base::fail(bytes.error().sentence);
  }
  base::json::ReadLimits limits;
  limits.max_bytes = snapshot_limit;
  auto document = base::json::parse(*bytes, limits);
  if (!document) {
    return base::failf("{}{}", selected ? "Invalid selected Kiro session snapshot: " : "Invalid Kiro session snapshot: ",
                       document.error());
  }
  const auto* object = document->if_object();
  const auto* id = object ? object->if_contains("session_id") : nullptr;
  // A snapshot that is no object, or whose id is missing or not text, gets the same refusal as one
  // that names another session.
  if (!id || !id->is_string() || id->get_string() != session_id) {
    return base::fail(selected ? "Selected Kiro snapshot belongs to a different session; nothing was imported"
                               : "Kiro snapshot belongs to a different session; nothing was imported");
  }
  return base::ok();
}

// Two paths that both cannot be resolved count as the same.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error_a;
  std::error_code error_b;
  // Links are resolved before comparing, so one file reached by two routes counts as the same. Two
  // hard links to one file keep different paths and count as different.
  fs::path canonical_a = fs::canonical(a, error_a);
  fs::path canonical_b = fs::canonical(b, error_b);
  if (error_a || error_b) return static_cast<bool>(error_a) && static_cast<bool>(error_b);
  return canonical_a == canonical_b;
}

// Unsigned addition wraps, and a wrapped sum is smaller than either part: UINT64_MAX + 1 gives 0,
// which is turned back into UINT64_MAX. The running total therefore cannot slip under the import
// limit by overflowing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// Removes the staging folder with everything in it when the import ends, unless it must be kept
// because it holds the only copies of replaced destination files.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    if (keep_) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

// The folder is made inside the store so that the later renames and hard links stay on one
// filesystem, which both need. A name already taken leads to another random one, up to 16 tries;
// other errors end the attempt at once. The result is built in place because StagingFolder can be
// neither copied nor moved, and the destructor of a temporary would remove the folder.
base::Result<StagingFolder> make_staging_folder(const fs::path& store) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = base::random_alphanumeric(6);
    if (!suffix) return base::fail(suffix.error());
    fs::path path = store / (std::string(staging_prefix) + *suffix);
    // Private: it holds copies of the session and, during installation, the replaced originals.
    if (::mkdir(path.c_str(), 0700) == 0) return base::Result<StagingFolder>(std::in_place, std::move(path));
    if (errno != EEXIST) return base::fail(errno_text(errno));
  }
  return base::fail(errno_text(EEXIST));
}

// Copies at most size + 1 bytes, so that a source that grew is noticed rather than followed.
base::Status stage_copy(const fs::path& source, const fs::path& staged, std::uint64_t size) {
  if (auto made = base::fs::create_folders(staged.parent_path()); !made) return base::fail(made.error());
  auto in = open_for_reading(source);
  if (!in) return base::fail(in.error());
  // O_EXCL refuses a staged name that exists already. The mode matters beyond staging: the
  // destination becomes a hard link to this same file and so keeps these owner-only permissions.
  auto out = base::fs::open_nofollow(staged, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out) return base::fail(out.error());
  std::vector<char> buffer(block_size);
  std::uint64_t copied = 0;
  // With a size of 10, a source cut to 8 bytes gives 8 and one that grew gives 11, and both fail
  // the comparison with 10 below. A change that keeps the size passes here and is left to the time
  // check in `prepare`.
  const std::uint64_t wanted = size + 1;
  while (copied < wanted) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), wanted - copied));
    auto got = base::fs::read_some(in->get(), std::span<char>(buffer.data(), chunk));
    if (!got) return base::fail(got.error());
    if (*got == 0) break;
    if (auto written = base::fs::write_all(out->get(), std::string_view(buffer.data(), *got)); !written) {
      return base::fail(written.error());
    }
    copied += *got;
  }
  if (copied != size) return base::fail(std::string(source_changed_while_copying));
  // The data is flushed before the file can be linked into the store, so that a crash is less
  // likely to leave a session name with incomplete contents.
  if (::fsync(out->get()) != 0) return base::fail(errno_text(errno));
  if (auto closed = out->close(); !closed) return base::fail(closed.error());
  return base::ok();
}

// A rename or link that tests can make fail through the file seam, as the target path names it.
base::Status rename_entry(const fs::path& from, const fs::path& to) {
  if (int error = base::fs::fault::take(base::fs::fault::Step::Rename, path_text(to))) {
    return base::fail(errno_text(error));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return base::fail(errno_text(errno));
  return base::ok();
}

// A hard link never replaces an entry that appeared meanwhile: it fails with "File exists".
base::Status link_entry(const fs::path& staged, const fs::path& destination) {
  if (int error = base::fs::fault::take(base::fs::fault::Step::Rename, path_text(destination))) {
    return base::fail(errno_text(error));
  }
  // Afterwards the file has two names. Removing the staging folder takes away only the staged one,
  // and the destination keeps the contents.
  if (::link(staged.c_str(), destination.c_str()) != 0) return base::fail(errno_text(errno));
  return base::ok();
}

struct InstallEntry {
  fs::path staged;
  fs::path destination;
  // The digest of the destination file as `prepare` saw it, or empty when there was none.
  // install_one uses it to decide between replacing a file and adding one.
  std::optional<Digest> expected;
};

struct Restore {
  fs::path backup;
  fs::path destination;
};

// Puts one staged file in place. An existing file is moved to a backup first, because a hard link
// cannot replace an entry. On failure nothing is undone here: `restores` and `folders` tell the
// caller what has been changed.
base::Status install_one(const InstallEntry& entry, std::size_t index, const StagingFolder& staging,
                         const fs::path& store, std::vector<Restore>& restores, MadeFolders& folders) {
  if (auto made = make_folders_beneath(store, entry.destination.parent_path().lexically_relative(store), folders);
      !made)
    return made;
  if (entry.expected) {
    auto meta = regular(entry.destination);
    // Hashed again because other files were copied since `prepare` looked, and the session may
    // have been used meanwhile. A file that has vanished or cannot be read counts as changed too.
    auto now = meta ? digest(entry.destination) : base::Result<Digest>(base::fail(meta.error()));
    if (!now || *now != *entry.expected) return base::fail(std::string(destination_changed));
    // The name cannot clash with a staged file: those start with the session id, which contains no
    // dot. The index keeps backups apart when files from different folders share a name.
    fs::path originals = staging.path() / ".originals";
    if (::mkdir(originals.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(errno_text(errno));
    fs::path backup = originals / ("backup-" + std::to_string(index));
    if (auto moved = rename_entry(entry.destination, backup); !moved) return moved;
    // Recorded as soon as the move has succeeded, before the link is tried. If the link then
    // fails, the caller still knows that this original has to go back.
    restores.push_back({std::move(backup), entry.destination});
  } else if (entry_exists(entry.destination)) {
    return base::fail(std::string(destination_appeared));
  }
  return link_entry(entry.staged, entry.destination);
}

// Installs in order; on a failure removes what was installed and moves the originals back (the
// folders it made go with `folders`).
base::Status install(const std::vector<InstallEntry>& entries, StagingFolder& staging, const fs::path& store,
                     MadeFolders& folders) {
  std::vector<Restore> restores;
  std::vector<fs::path> installed;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    auto step = install_one(entries[index], index, staging, store, restores, folders);
    if (step) {
      installed.push_back(entries[index].destination);
      continue;
    }
    // Installed files go first, which frees the names for the originals. If the third of three
    // entries fails at its link, two files are unlinked here, while its own original is already in
    // `restores` and returns as well.
    for (const auto& path : installed) ::unlink(path.c_str());
    bool restored = true;
    for (auto it = restores.rbegin(); it != restores.rend(); ++it) {
      if (!rename_entry(it->backup, it->destination)) restored = false;
    }
    if (restored) return base::failf("Cannot import Kiro session: {}. Original files were restored.", step.error());
    // At least one original is still only in the staging folder, so the folder must outlive this
    // import. The message names its place for the user.
    staging.keep();
    return base::failf("Kiro import failed: {}. Recovery files were preserved at {}. The source session is unchanged.",
                       step.error(), path_text(staging.path()));
  }
  return base::ok();
}

// The destination holds a continuation of this session: it stays, after checking it.
base::Status check_kept_destination(const fs::path& store, const fs::path& home, const fs::path& snapshot,
                                    std::string_view session_id) {
  if (auto clean = refuse_destination_links(store, home, false); !clean) return clean;
  return check_snapshot(snapshot, session_id, true);
}

// Lists what belongs to the session: for /a/x.json also /a/x.jsonl and the contents of /a/x, where
// they exist. Relative names are built from the session id and not from the source's file name, so
// the copies carry the id even if the source is named otherwise.
base::Result<std::vector<Artifact>> artifact_list(std::string_view session_id, const fs::path& snapshot) {
  std::vector<Artifact> list;
  list.push_back({snapshot, std::string(session_id) + ".json"});
  fs::path log = fs::path(snapshot).replace_extension("jsonl");
  // A log that is a link with a target is listed here and refused later by `regular`; a link whose
  // target is gone is treated as no log.
  if (exists_following_links(log)) list.push_back({log, std::string(session_id) + ".jsonl"});
  fs::path folder = fs::path(snapshot).replace_extension();
  if (exists_following_links(folder)) {
    auto st = entry_status(folder);
    if (!st) return base::fail(st.error());
    if (S_ISLNK(st->st_mode)) return base::fail("Kiro session artifacts cannot be links");
    if (auto collected = collect(folder, fs::path(std::string(session_id)), list, 0); !collected) {
      return base::fail(collected.error());
    }
  }
  return list;
}

}  // namespace

// The given environment comes before the process's own, and KIRO_HOME before the default below
// HOME. The path is not checked here; `prepare` refuses a relative one.
std::optional<fs::path> home(const EnvPairs& environment) {
  if (const std::string* own_home = base::process::find_env(environment, "KIRO_HOME")) return fs::path(*own_home);
  if (const char* own = std::getenv("KIRO_HOME")) return fs::path(own);
  if (const char* user_home = std::getenv("HOME")) return fs::path(user_home) / ".kiro";
  return std::nullopt;
}

base::Result<fs::path> prepare_for_env(std::string_view session_id, const fs::path& source,
                                       const EnvPairs& environment) {
  auto kiro_home = home(environment);
  if (!kiro_home) return base::fail("Cannot locate the selected account's Kiro session store");
  return prepare(session_id, source, *kiro_home);
}

base::Result<Metadata> regular(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::failf("Cannot read Kiro session file {}: {}", path_text(path), errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return base::fail("Kiro session import requires regular files, not links");
  Metadata meta;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds become one number, 5 s and 7 ns giving 5000000007, so that `prepare`
  // can notice a change within the same second.
  meta.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return meta;
}

base::Result<Digest> digest(const fs::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return base::fail(fd.error());
  if (int error = base::fs::fault::take(base::fs::fault::Step::Read, path_text(path))) {
    return base::fail(errno_text(error));
  }
  base::Sha256 hash;
  std::vector<char> buffer(block_size);
  while (true) {
    auto got = base::fs::read_some(fd->get(), buffer);
    if (!got) return base::fail(got.error());
    if (*got == 0) break;
    hash.update(std::string_view(buffer.data(), *got));
  }
  return hash.finish();
}

// True when `shorter` is a strict beginning of `longer`, byte for byte: 100 bytes against 150 that
// start with the same 100. Equal sizes give false, and so does a missing log or an empty shorter
// one; an error means that a file could not be examined.
base::Result<bool> extends_log(const fs::path& longer, const fs::path& shorter) {
  if (!is_file_following_links(longer) || !is_file_following_links(shorter)) return false;
  auto longer_meta = regular(longer);
  if (!longer_meta) return base::fail(longer_meta.error());
  auto shorter_meta = regular(shorter);
  if (!shorter_meta) return base::fail(shorter_meta.error());
  if (shorter_meta->size == 0 || shorter_meta->size >= longer_meta->size) return false;

  auto long_fd = open_for_reading(longer);
  if (!long_fd) return base::fail(long_fd.error());
  auto short_fd = open_for_reading(shorter);
  if (!short_fd) return base::fail(short_fd.error());
  std::vector<char> long_block(block_size);
  std::vector<char> short_block(block_size);
  // Both reads fill their block completely, so a short read means the file ended early.
  auto fill = [](int fd, std::span<char> block) -> base::Status {
    std::size_t filled = 0;
    while (filled < block.size()) {
      auto got = base::fs::read_some(fd, block.subspan(filled));
      if (!got) return base::fail(got.error());
      if (*got == 0) return base::fail(errno_text(EIO));
      filled += *got;
    }
    return base::ok();
  };
  // Only the length measured above is compared, so lines appended to either log during the
  // comparison do not affect it.
  std::uint64_t remaining = shorter_meta->size;
  while (remaining > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, remaining));
    if (auto read = fill(long_fd->get(), std::span<char>(long_block.data(), chunk)); !read) {
      return base::fail(read.error());
    }
    if (auto read = fill(short_fd->get(), std::span<char>(short_block.data(), chunk)); !read) {
      return base::fail(read.error());
    }
    if (!std::equal(long_block.begin(), long_block.begin() + static_cast<std::ptrdiff_t>(chunk), short_block.begin())) {
      return false;
    }
    remaining -= chunk;
  }
  return true;
}

base::Status collect(const fs::path& folder, const fs::path& relative, std::vector<Artifact>& list,
                     std::size_t depth) {
  // `list` is shared by all levels and already holds the snapshot and any log, so the limit on
  // entries is for the whole session and not for one folder. The depth limit bounds the recursion.
  if (depth > max_folder_depth || list.size() > max_artifacts) return base::fail(std::string(limits_exceeded));
  auto fd = base::fs::open_nofollow(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::fail(fd.error());
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return base::fail(errno_text(errno));
  // From here closedir closes the descriptor. Releasing it only after fdopendir succeeded means it
  // is closed once on either path.
  fd->release();
  std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
  while (true) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart, so
    // it has to be cleared before every call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return base::fail(errno_text(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (list.size() >= max_artifacts) return base::fail(std::string(limits_exceeded));
    fs::path full = folder / name;
    auto st = entry_status(full);
    if (!st) return base::fail(st.error());
    if (S_ISLNK(st->st_mode)) return base::fail("Kiro session artifacts cannot contain links");
    fs::path entry_relative = relative / name;
    if (S_ISREG(st->st_mode)) {
      list.push_back({std::move(full), std::move(entry_relative)});
    } else if (S_ISDIR(st->st_mode)) {
      if (auto nested = collect(full, entry_relative, list, depth + 1); !nested) return nested;
    } else {
      return base::fail("Unsupported Kiro session artifact");
    }
  }
  return base::ok();
}

// Returns the path of the snapshot in the destination store, whether it was copied now or was
// kept. Checks that need no writing come first, so a bad id, path or snapshot fails before any
// folder is made.
base::Result<fs::path> prepare(std::string_view session_id, const fs::path& source, const fs::path& given_home) {
  if (!valid_session_id(session_id)) return base::fail("Invalid Kiro session identity");
  // The source may be given as the log or without an extension: /a/x.jsonl and /a/x both lead to
  // /a/x.json.
  const fs::path snapshot = fs::path(source).replace_extension("json");
  if (!snapshot.is_absolute() || !given_home.is_absolute()) return base::fail("Kiro session paths must be absolute");
  // Without a trailing separator, so that the walks towards the home stop at it.
  const fs::path home = given_home.has_filename() ? given_home : given_home.parent_path();
  if (auto checked = check_snapshot(snapshot, session_id, false); !checked) return base::fail(checked.error());

  const fs::path store = home / store_folder;
  // Declared before the staging folder, so that its folders are removed after the staging folder.
  MadeFolders made_folders;
  if (auto made = base::fs::create_folders(home); !made) {
    return base::failf("Cannot prepare Kiro session store: {}", made.error());
  }
  if (auto made = make_folders_beneath(home, store_folder, made_folders); !made) {
    if (made.error() == destination_links) return base::fail(made.error());
    return base::failf("Cannot prepare Kiro session store: {}", made.error());
  }
  const std::string id(session_id);
  const fs::path destination_snapshot = store / (id + ".json");
  const fs::path source_log = fs::path(snapshot).replace_extension("jsonl");
  const fs::path destination_log = store / (id + ".jsonl");

  if (entry_exists(destination_snapshot)) {
    if (same_file(snapshot, destination_snapshot)) return destination_snapshot;
    // A destination log that starts with the whole source log and goes on has newer turns, so
    // importing would lose them. The existing session is then checked and returned unchanged.
    auto newer = extends_log(destination_log, source_log);
    if (!newer) return base::fail(newer.error());
    if (*newer) {
      if (auto kept = check_kept_destination(store, home, destination_snapshot, session_id); !kept) {
        return base::fail(kept.error());
      }
      return destination_snapshot;
    }
  }

  auto artifacts = artifact_list(session_id, snapshot);
  if (!artifacts) return base::fail(artifacts.error());

  auto staging = make_staging_folder(store);
  if (!staging) return base::fail(staging.error());

  // The opposite case: the source log starts with the whole destination log and goes on. This one
  // answer decides for every file below whether a differing destination copy may be replaced.
  auto source_continues = extends_log(source_log, destination_log);
  if (!source_continues) return base::fail(source_continues.error());

  std::vector<InstallEntry> entries;
  std::uint64_t total = 0;
  for (const auto& artifact : *artifacts) {
    auto before = regular(artifact.source);
    if (!before) return base::fail(before.error());
    // Counted before the comparison with the destination, so files that turn out to be identical
    // use up the limit too.
    total = saturating_add(total, before->size);
    if (total > import_limit) return base::fail("Kiro session exceeds the 2 GiB import limit");

    const fs::path destination = store / artifact.relative;
    // The whole way from the file's folder up to the home's own "sessions" folder: a link anywhere
    // on it would carry the copy out of the account's home.
    if (auto clean = refuse_destination_links(destination.parent_path(), store.parent_path(), true); !clean) {
      return base::fail(clean.error());
    }

    std::optional<Digest> expected;
    if (entry_exists(destination)) {
      auto meta = regular(destination);
      if (!meta) return base::fail(meta.error());
      auto current = digest(destination);
      if (!current) return base::fail(current.error());
      expected = *current;
      auto source_digest = digest(artifact.source);
      if (!source_digest) return base::fail(source_digest.error());
      // Identical files are neither staged nor installed. If all of them match, `entries` stays
      // empty and the import succeeds without replacing a file.
      if (*source_digest == *expected) continue;
      // The files differ and the source log does not continue the destination's, so neither side
      // is known to be newer. The import ends before anything is installed, even if earlier files
      // were already staged.
      if (!*source_continues) {
        return base::failf(
            "The selected account already has a divergent copy of session {}. Both copies were preserved; no session "
            "was overwritten.",
            id);
      }
    }

    const fs::path staged = staging->path() / artifact.relative;
    if (auto copied = stage_copy(artifact.source, staged, before->size); !copied) return base::fail(copied.error());
    auto after = regular(artifact.source);
    if (!after) return base::fail(after.error());
    // Catches writes that stage_copy cannot see, such as an edit that keeps the size but moves the
    // modification time. Without it a copy mixed from two states could be installed.
    if (after->size != before->size || after->modified_ns != before->modified_ns) {
      return base::fail(std::string(source_changed_after_copying));
    }
    entries.push_back({staged, destination, expected});
  }

  // The snapshot goes in last: Kiro finds the session by it, so it must not appear before its log
  // and folder files are in place.
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const InstallEntry& entry) { return entry.destination != destination_snapshot; });
  if (auto installed = install(entries, *staging, store, made_folders); !installed) {
    // Kept recovery files keep the folders above them: made folders are removed only while empty.
    return base::fail(installed.error());
  }
  // Reached only when every entry is in place. On earlier returns the destructor removes the
  // folders made here, as far as they are empty.
  made_folders.keep();
  return destination_snapshot;
}

}  // namespace acp::kiro_session
