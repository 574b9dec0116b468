#pragma once
// Makes a saved Kiro session available in another Kiro home.
//
// Each provider account runs Kiro with a home of its own, so a session saved under one account is
// invisible to Kiro under another. A transfer validates the session's files, decides whether the
// destination already holds the same or a newer copy, stages what must be copied inside the
// destination store and installs it with renames and hard links, so that the destination is
// either completely updated or put back as it was. The source is only ever read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process/env_pairs.hpp"
#include "base/result.hpp"

namespace acp::kiro_session {

using base::process::EnvPairs;
using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t snapshot_limit = 67'108'864;          // 64 MiB
inline constexpr std::uint64_t import_limit = 2'147'483'648;         // 2 GiB, all artifacts together
inline constexpr std::size_t max_folder_depth = 16;                  // the session folder itself is 0
inline constexpr std::size_t max_artifacts = 10'000;                 // snapshot and log included
inline constexpr std::size_t block_size = 65'536;                    // hashing and comparing
inline constexpr std::string_view store_folder = "sessions/cli";
inline constexpr std::string_view staging_prefix = ".deskloom-resume-";

struct Metadata {
  std::uint64_t size = 0;
  // Nanoseconds since the epoch; none when the system could not say.
  std::optional<std::int64_t> modified_ns;

  bool operator==(const Metadata&) const = default;
};

// One file to bring over: where it is read and its name below the session store.
struct Artifact {
  std::filesystem::path source;
  std::filesystem::path relative;
};

// The Kiro home a child with this environment uses: its own "KIRO_HOME" (even when empty), else
// the program's "KIRO_HOME", else the program's "HOME" joined with ".kiro"; none without either.
std::optional<std::filesystem::path> home(const EnvPairs& environment);

// prepare() into the home that home() gives for the environment. Returns the snapshot's path there.
base::Result<std::filesystem::path> prepare_for_env(std::string_view session_id, const std::filesystem::path& source,
                                                    const EnvPairs& environment);

// Makes the session whose snapshot is `source` (or lies beside it, with the extension "json")
// available in `home`'s session store and returns the path of the snapshot there.
base::Result<std::filesystem::path> prepare(std::string_view session_id, const std::filesystem::path& source,
                                            const std::filesystem::path& home);

// The entry's own metadata, links not followed; anything but a regular file is refused.
base::Result<Metadata> regular(const std::filesystem::path& path);

// SHA-256 of the file's bytes.
base::Result<Digest> digest(const std::filesystem::path& path);

// True when `longer` is `shorter` (non-empty, strictly smaller) with more bytes appended: the
// longer log continues the shorter one.
base::Result<bool> extends_log(const std::filesystem::path& longer, const std::filesystem::path& shorter);

// Appends every file below `folder` (named `relative` below the store) to the list; links, special
// files, nesting beyond 16 levels and more than 10,000 artifacts are refused.
base::Status collect(const std::filesystem::path& folder, const std::filesystem::path& relative,
                     std::vector<Artifact>& list, std::size_t depth);

}  // namespace acp::kiro_session
