#pragma once
// The active profile: the user's own XDG directories, or a candidate profile chosen on the
// command line that holds every file of this process and of its children in one private folder.
// No component builds profile paths itself; it asks `project_dirs` or `initial_workspace`.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/lock.hpp"
#include "base/result.hpp"

namespace profile {

// The three directories of the active profile. Nothing here creates them.
struct ProfileDirs {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::filesystem::path data_local_dir;

  bool operator==(const ProfileDirs&) const = default;
};

// An opened candidate profile. It holds an exclusive advisory lock on "owner.lock" for as long
// as it lives, so at most one process works in a root at a time. Move-only.
class CandidateProfile {
 public:
  // Opens (creating when new) the candidate root taken from the command line.
  static base::Result<CandidateProfile> open(const std::filesystem::path& root);

  CandidateProfile(CandidateProfile&& other) noexcept;
  CandidateProfile& operator=(CandidateProfile&& other) noexcept;
  CandidateProfile(const CandidateProfile&) = delete;
  CandidateProfile& operator=(const CandidateProfile&) = delete;
  ~CandidateProfile();

  // 32 lower-case hexadecimal digits.
  const std::string& id() const { return id_; }
  // Canonical, symbolic links resolved.
  const std::filesystem::path& root() const { return root_; }
  ProfileDirs dirs() const;

 private:
  CandidateProfile(std::string id, std::filesystem::path root, base::fs::FileLock lock);

  std::string id_;
  std::filesystem::path root_;
  // Closing it releases the lock.
  base::fs::FileLock lock_;
};

// Reads "--candidate-profile-root <folder>" from the process arguments (the program path first)
// and, when given, opens that profile and makes it the active one for the rest of the process.
base::Status initialize_from_args(std::span<const std::string> args);

// The candidate profile selected at start-up, or nullptr. Never cleared once set.
const CandidateProfile* active();
// The root folder of that profile, or nullptr.
const std::filesystem::path* active_root();

// The active profile's directories; none when no candidate is active and no home is known.
std::optional<ProfileDirs> project_dirs();

// Where a new profile's first workspace points: "scratch" under a candidate root, otherwise the
// current directory (empty when it cannot be read).
std::filesystem::path initial_workspace();

// Path guards for anything created for child processes. Without an active candidate profile
// every guard succeeds.
base::Status validate_data_path(const std::filesystem::path& path);
base::Status validate_data_directory(const std::filesystem::path& path);
base::Status create_data_directory(const std::filesystem::path& path);
base::Status validate_provider_path(const std::filesystem::path& path);

// `path` resolves, without symbolic links, to `root` or somewhere below it.
base::Status validate_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// Resolves a path that may not exist yet, refusing a symbolic link anywhere on it.
base::Result<std::filesystem::path> resolve_without_links(const std::filesystem::path& path);

// The entry itself (not a link target) is a directory when `directory` is set, else a regular file.
base::Status require_plain(const std::filesystem::path& path, bool directory);

// The application's folder name under the XDG base directories.
inline constexpr std::string_view app_folder_name = "agentdeskloom";

namespace detail {
// The same guards against an explicit candidate root (none: no candidate profile), so that they
// can be exercised without selecting a profile for the whole process.
base::Status validate_data_path(const std::filesystem::path* candidate_root, const std::filesystem::path& path);
base::Status validate_data_directory(const std::filesystem::path* candidate_root,
                                     const std::filesystem::path& path);
base::Status create_data_directory(const std::filesystem::path* candidate_root, const std::filesystem::path& path);
// The normal (non-candidate) profile directories, from HOME and the XDG variables.
std::optional<ProfileDirs> default_dirs();
}  // namespace detail

}  // namespace profile
