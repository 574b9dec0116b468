#pragma once
// What the benchmarks of the remote road share: a private profile in a temporary folder, and the
// settings of the busy workspace that the host serves and the viewer draws (64 rooms of four
// seats, the workspace that the manager samples' records belong to).

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "deskloom.hpp"
#include "storage/settings.hpp"

namespace busy_workspace {

// A temporary folder with an empty "project/plans" in it, made the process's home and its
// configuration, data and state folders; removed again with everything in it.
struct Profile {
  std::filesystem::path root;
  Profile() {
    char pattern[] = "/tmp/loomhall-bench-XXXXXX";
    root = mkdtemp(pattern);
    std::filesystem::create_directories(root / "project" / "plans");
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  }
  ~Profile() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
};

// The default settings with their first workspace made the busy one, in the profile's "project"
// folder, remote administration on and the release notes seen.
inline storage::Settings settings(const Profile& profile) {
  storage::Settings settings = storage::Settings::default_settings();
  storage::Workspace& loom = settings.workspaces[0];
  loom.id = base::WorkspaceId(10);
  settings.next_identity = std::max<std::uint64_t>(settings.next_identity, 2000);
  loom.directory = (profile.root / "project").string();
  loom.groups.clear();
  loom.group_ids.clear();
  loom.seats.clear();
  loom.room_frames.clear();
  for (int room = 0; room < 64; ++room) {
    loom.groups.push_back(fmt::format("Room {}", room + 1));
    loom.group_ids.emplace_back(settings.allocate_group_id());
    loom.seats.push_back(4);
  }
  settings.remote_administration = true;
  settings.release_notes_seen = std::string(deskloom::program_version);
  return settings;
}

}  // namespace busy_workspace
