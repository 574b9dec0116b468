/*
 * Selects the profile at start-up and answers where its files live and which paths may be used
 * under it. For a candidate to take effect, initialize_from_args has to run before the other
 * calls: it opens the root, stores the profile once and publishes the pointer that active reads.
 * Opening vets the root, takes the owner lock, then reads or writes the identity and prepares the
 * folders. The path guards resolve root and path alike and compare them by component.
 */
#include "profile/profile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/fs/fd.hpp"
#include "base/fs/lock.hpp"
#include "base/text.hpp"
#include "profile/identity.hpp"

namespace profile {

namespace fs = std::filesystem;

namespace {

// Works on the text alone: "/a/../b" is caught, "/a/..b" is not. After a symbolic link, ".." can
// lead somewhere other than the text suggests, so callers refuse it outright.
bool has_parent_traversal(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// Drops "." components and repeated or trailing separators, keeping the root.
fs::path normalise_components(const fs::path& path) {
  // "/a//./b/" becomes "/a/b". A ".." stays in place, so open and resolve_without_links refuse it
  // beforehand.
  fs::path out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// Component-wise prefix test: "/a/b" is beneath "/a" but "/ab" is not.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto it = path.begin();
  for (const auto& part : prefix) {
    // A trailing separator shows up as an empty last component, which must not count as a
    // mismatch.
    if (part.empty()) continue;
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// HOME takes precedence over the password database, and an empty HOME counts as unset.
std::optional<fs::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small, so it doubles, for instance from 16384 to 32768, and
  // the lookup runs again.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  // pw_dir points into the local buffer, so the path has to be copied out before returning.
  return fs::path(found->pw_dir);
}

// A relative value is ignored like an unset one: XDG_DATA_HOME="data" yields the fallback. The
// application folder is appended in both cases.
fs::path xdg_or(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return fs::path(value) / app_folder_name;
  return fallback / app_folder_name;
}

// A folder that does not exist yet cannot be made canonical and is compared as written.
fs::path canonical_or_self(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  return error ? path : resolved;
}

// Set once at start-up, read from any thread afterwards.
std::once_flag active_once;
std::optional<CandidateProfile>& active_cell() {
  static std::optional<CandidateProfile> cell;
  return cell;
}
// Points into active_cell and stays null until a candidate is stored. It is a plain pointer, so
// threads that read it have to start after initialize_from_args.
const CandidateProfile* active_profile = nullptr;

// These are the names open itself puts in a root. A new entry at the top level must be added here,
// or the next open of that root refuses it.
bool is_allowed_root_entry(std::string_view name) {
  return name == "data" || name == "config" || name == "scratch" || name == "owner.lock" || name == "profile.json";
}

// EEXIST counts as success whatever the existing entry is, so open follows up with require_plain.
base::Status make_private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return base::ok();
  return base::fail("Cannot prepare candidate directories");
}

// Steps 17a and 17b: the identity of an existing root is read, a new root gets one written.
base::Result<Identity> existing_identity(const fs::path& root) {
  fs::path file = root / "profile.json";
  // Refuses a link or a directory by that name before the file is opened.
  if (auto plain = require_plain(file, false); !plain) return base::fail(plain.error());
  auto bytes = read_identity_file(file);
  if (!bytes) return base::fail(bytes.error());
  auto identity = parse_identity(*bytes);
  if (!identity) return base::fail("Invalid profile metadata");
  return identity;
}

base::Result<Identity> new_identity(const fs::path& root) {
  auto id = random_profile_id();
  if (!id) return base::fail("Profile identity generation failed");
  Identity identity{1, *id, root.string()};
  fs::path file = root / "profile.json";
  // O_EXCL makes creation fail when the name is already taken, even by a dangling link, so an
  // identity is never overwritten here.
  base::fs::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::fail("Cannot initialize candidate identity");
  auto text = encode_identity(identity);
  if (!text) return base::fail("Cannot encode profile identity");
  // The identity counts as stored once write, flush to disk and close have all succeeded; a
  // delayed write error can surface as late as close.
  if (!base::fs::write_all(fd.get(), *text) || ::fsync(fd.get()) != 0 || !fd.close()) {
    return base::fail("Cannot persist candidate identity");
  }
  return identity;
}

// The stored root ties the identity to its place: a profile created in /home/u/p and then moved to
// /home/u/q still records the first path and is refused. Upper-case digits in the id are refused
// too.
bool identity_matches(const Identity& identity, const fs::path& root) {
  if (identity.version != 1 || identity.id.size() != 32) return false;
  for (char c : identity.id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  fs::path stored(identity.root);
  return normalise_components(stored) == normalise_components(root);
}

}  // namespace

CandidateProfile::CandidateProfile(std::string id, fs::path root, base::fs::FileLock lock)
    : id_(std::move(id)), root_(std::move(root)), lock_(std::move(lock)) {}

CandidateProfile::CandidateProfile(CandidateProfile&&) noexcept = default;
CandidateProfile& CandidateProfile::operator=(CandidateProfile&&) noexcept = default;
CandidateProfile::~CandidateProfile() = default;

// Data and local data share one folder, as they do in default_dirs.
ProfileDirs CandidateProfile::dirs() const { return ProfileDirs{root_ / "config", root_ / "data", root_ / "data"}; }

// The order matters: location checks come before the directory is made, ownership and content
// checks before the lock, and the lock before the identity is read or written. An early return
// drops the local lock object and with it the lock.
base::Result<CandidateProfile> CandidateProfile::open(const fs::path& requested) {
  if (!requested.is_absolute() || has_parent_traversal(requested)) {
    return base::fail("Candidate profile root must be an absolute path without parent traversal");
  }
  fs::path normal = normalise_components(requested);
  if (normal == normal.root_path() || !normal.has_parent_path()) {
    return base::fail("Candidate profile needs a private directory");
  }
  std::error_code error;
  // Links in the parent are resolved here, so the parent may be reached through one. The last
  // component is left unresolved, and require_plain below refuses it if it is a link.
  fs::path parent = fs::canonical(normal.parent_path(), error);
  if (error) return base::fail("Candidate profile parent must already exist");
  fs::path name = normal.filename();
  if (name.empty() || name == "." || name == "..") return base::fail("Invalid candidate profile root");
  fs::path root = parent / name;

  if (auto normal_dirs = detail::default_dirs()) {
    for (const fs::path& dir : {normal_dirs->config_dir, normal_dirs->data_dir, normal_dirs->data_local_dir}) {
      fs::path resolved = canonical_or_self(dir);
      // Tested in both directions, since the root may neither lie inside default storage nor
      // contain it. With default configuration in /home/u/.config/agentdeskloom, the root
      // /home/u/.config fails the second test.
      if (starts_with_components(root, resolved) || starts_with_components(resolved, root)) {
        return base::fail("Candidate profile must be separate from default profile storage");
      }
    }
  }

  bool existed = false;
  // The result of mkdir itself tells a new root from an existing one, leaving no gap between a
  // test and the creation.
  if (::mkdir(root.c_str(), 0700) != 0) {
    if (errno != EEXIST) return base::fail("Cannot create candidate profile directory");
    existed = true;
  }
  // mkdir reports EEXIST for a file or a link as well, so the kind of entry still has to be
  // checked.
  if (auto plain = require_plain(root, true); !plain) return base::fail(plain.error());
  struct stat status {};
  if (::stat(root.c_str(), &status) != 0) return base::fail("Cannot inspect profile directory");
  // One permission bit for group or others is enough to refuse: 0750 & 0077 leaves 0050.
  if (status.st_uid != ::geteuid() || (status.st_mode & 0077) != 0) {
    return base::fail("Candidate profile directory must be private to the current user");
  }
  if (existed) {
    // Keeps an unrelated folder from being adopted. This runs before the lock file and the folders
    // are created, so such a folder is left as it was.
    struct stat identity_status {};
    if (::stat((root / "profile.json").c_str(), &identity_status) != 0 || !S_ISREG(identity_status.st_mode)) {
      return base::fail("Existing folder is not a candidate profile; choose a new directory");
    }
  }

  DIR* listing = ::opendir(root.c_str());
  if (listing == nullptr) return base::fail("Cannot inspect candidate directory");
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and a cleared errno tells the two
    // apart.
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        ::closedir(listing);
        return base::fail("Cannot inspect candidate entry");
      }
      break;
    }
    std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    // Copied because the next readdir call may overwrite the entry.
    names.emplace_back(entry_name);
  }
  ::closedir(listing);
  for (const std::string& entry_name : names) {
    if (!base::text::is_valid_utf8(entry_name) || !is_allowed_root_entry(entry_name)) {
      return base::fail("Unexpected file in candidate profile root");
    }
    // The other two allowed names, owner.lock and profile.json, must be regular files.
    bool directory = entry_name == "data" || entry_name == "config" || entry_name == "scratch";
    if (auto plain = require_plain(root / entry_name, directory); !plain) return base::fail(plain.error());
  }

  auto lock = base::fs::FileLock::open(root / "owner.lock");
  if (!lock) return base::fail("Cannot open candidate owner lock");
  auto locked = lock->try_lock(base::fs::LockMode::Exclusive);
  // A lock held elsewhere and a failed attempt give the same message.
  if (!locked || !*locked) return base::fail("Candidate profile is already open");

  // From here on the canonical path is used, because it is what the identity records and is
  // compared with.
  fs::path canonical_root = fs::canonical(root, error);
  if (error) return base::fail("Cannot resolve candidate root");

  auto identity = existed ? existing_identity(canonical_root) : new_identity(canonical_root);
  if (!identity) return base::fail(identity.error());
  if (!identity_matches(*identity, canonical_root)) return base::fail("Candidate profile identity/root mismatch");

  // Runs for existing roots too, which restores a folder that has been removed since the last run.
  for (const char* folder : {"config", "data", "scratch"}) {
    if (auto made = make_private_directory(canonical_root / folder); !made) return base::fail(made.error());
    if (auto plain = require_plain(canonical_root / folder, true); !plain) return base::fail(plain.error());
  }
  // Moving the lock into the profile keeps it held after this function returns.
  return CandidateProfile(identity->id, canonical_root, std::move(*lock));
}

base::Status initialize_from_args(std::span<const std::string> args) {
  if (args.size() < 2) return base::ok();
  std::optional<std::string> root;
  constexpr std::string_view option = "--candidate-profile-root";
  constexpr std::string_view family = "--candidate-profile";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& argument = args[i];
    if (argument == option) {
      if (root) return base::fail("Candidate profile specified more than once");
      if (i + 1 >= args.size()) return base::fail("Candidate profile root is missing");
      const std::string& next = args[i + 1];
      // A value beginning with "--" is taken for the next option. The index is not advanced past
      // an accepted value, and the loop looks at it again without matching either branch.
      if (next.size() >= 2 && next.starts_with("--")) return base::fail("Candidate profile root is missing");
      root = next;
    } else if (argument.size() >= family.size() && argument.starts_with(family)) {
      // Also catches "--candidate-profile-root=/x": the folder has to be a separate argument.
      return base::fail("Unknown candidate profile option");
    }
  }
  if (!root) return base::ok();
  auto opened = CandidateProfile::open(fs::path(*root));
  if (!opened) return base::fail(opened.error());
  bool stored = false;
  // A later call skips the block and leaves stored false; the profile it opened is destroyed on
  // return, which releases its lock.
  std::call_once(active_once, [&] {
    active_cell().emplace(std::move(*opened));
    // Taken after the move into the cell, since the address of the local object would dangle.
    active_profile = &*active_cell();
    stored = true;
  });
  if (!stored) return base::fail("Candidate profile was already selected");
  return base::ok();
}

const CandidateProfile* active() { return active_profile; }

std::optional<ProfileDirs> project_dirs() {
  if (const CandidateProfile* candidate = active()) return candidate->dirs();
  return detail::default_dirs();
}

fs::path initial_workspace() {
  if (const CandidateProfile* candidate = active()) return candidate->root() / "scratch";
  std::error_code error;
  fs::path current = fs::current_path(error);
  return error ? fs::path() : current;
}

base::Status require_plain(const fs::path& path, bool directory) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return base::fail("Cannot inspect profile entry");
  bool plain = directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
  if (!plain) return base::fail("Profile entries must be ordinary owned files/directories");
  return base::ok();
}

// Walks the path from the top, refuses links among the components that exist, and appends the
// missing names to the canonical form of the deepest existing one. If /r exists but /r/a does not,
// /r/a/b resolves to canonical /r plus "a" and "b".
base::Result<fs::path> resolve_without_links(const fs::path& path) {
  if (!path.is_absolute() || has_parent_traversal(path)) {
    return base::fail("Candidate path must be absolute without parent traversal");
  }
  fs::path normal = normalise_components(path);
  std::vector<fs::path> prefixes;
  fs::path prefix;
  // "/a/b" yields the prefixes "/", "/a" and "/a/b".
  for (const auto& part : normal) {
    prefix /= part;
    prefixes.push_back(prefix);
  }
  std::optional<fs::path> deepest_existing;
  std::vector<fs::path> missing;
  bool found_missing = false;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    const fs::path& current = prefixes[i];
    // Nothing can exist below a missing component, so the remaining names are collected without
    // inspection.
    if (found_missing) {
      if (!current.has_filename()) return base::fail("Cannot resolve candidate path ancestry");
      missing.push_back(current.filename());
      continue;
    }
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0) {
      // Other errors, such as denied access, are refused because the component could not be shown
      // to be free of links.
      if (errno != ENOENT) return base::fail("Cannot inspect candidate path");
      if (!current.has_filename()) return base::fail("Cannot resolve candidate path ancestry");
      found_missing = true;
      missing.push_back(current.filename());
      continue;
    }
    if (S_ISLNK(status.st_mode)) return base::fail("Candidate path contains a symlink");
    // The last component may be a regular file, while those above it must be directories.
    bool full_path = i + 1 == prefixes.size();
    if (!full_path && !S_ISDIR(status.st_mode)) return base::fail("Candidate path ancestor is not a directory");
    deepest_existing = current;
  }
  if (!deepest_existing) return base::fail("Cannot resolve candidate path ancestry");
  std::error_code error;
  fs::path resolved = fs::canonical(*deepest_existing, error);
  if (error) return base::fail("Cannot resolve candidate path");
  for (const fs::path& name : missing) resolved /= name;
  return resolved;
}

// The root itself passes as well as what lies below it. Neither has to exist yet.
base::Status validate_beneath(const fs::path& root, const fs::path& path) {
  auto resolved_root = resolve_without_links(root);
  if (!resolved_root) return base::fail(resolved_root.error());
  auto resolved_path = resolve_without_links(path);
  if (!resolved_path) return base::fail(resolved_path.error());
  if (!starts_with_components(*resolved_path, *resolved_root)) {
    return base::fail("Candidate path is outside its selected root");
  }
  return base::ok();
}

namespace detail {

std::optional<ProfileDirs> default_dirs() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  fs::path data = xdg_or("XDG_DATA_HOME", *home / ".local/share");
  return ProfileDirs{xdg_or("XDG_CONFIG_HOME", *home / ".config"), data, data};
}

// The limit is the "data" folder, not the whole root: a path under "config" or "scratch" is
// refused.
base::Status validate_data_path(const fs::path* candidate_root, const fs::path& path) {
  if (candidate_root == nullptr) return base::ok();
  return validate_beneath(*candidate_root / "data", path);
}

base::Status validate_data_directory(const fs::path* candidate_root, const fs::path& path) {
  if (candidate_root == nullptr) return base::ok();
  if (auto beneath = validate_data_path(candidate_root, path); !beneath) return beneath;
  struct stat status {};
  // A path that does not exist yet is accepted, so create_data_directory can use this check before
  // creating it.
  if (::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
    return base::fail("Candidate home must be a directory");
  }
  return base::ok();
}

base::Status create_data_directory(const fs::path* candidate_root, const fs::path& path) {
  if (auto checked = validate_data_directory(candidate_root, path); !checked) return checked;
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return base::fail(error.message());
  // Checked again afterwards, in case a component was replaced by a link while the folders were
  // being made.
  return validate_data_path(candidate_root, path);
}

}  // namespace detail

// The pointer refers into the stored profile and stays valid for the rest of the process.
const fs::path* active_root() {
  const CandidateProfile* candidate = active();
  return candidate != nullptr ? &candidate->root() : nullptr;
}

base::Status validate_data_path(const fs::path& path) { return detail::validate_data_path(active_root(), path); }

base::Status validate_data_directory(const fs::path& path) {
  return detail::validate_data_directory(active_root(), path);
}

base::Status create_data_directory(const fs::path& path) {
  return detail::create_data_directory(active_root(), path);
}

base::Status validate_provider_path(const fs::path& path) {
  const fs::path* root = active_root();
  if (root == nullptr) return base::ok();
  // The detailed reason is replaced by one message about provider paths.
  if (!validate_beneath(*root / "data", path)) {
    return base::fail("Provider path must stay inside the selected candidate profile");
  }
  return base::ok();
}

}  // namespace profile
