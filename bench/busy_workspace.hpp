#pragma once
// What the benchmarks of the remote road share: the settings of the busy workspace that the host
// serves and the viewer draws (64 rooms of four seats, the workspace that the manager samples'
// records belong to).

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "deskloom.hpp"
#include "bench_support.hpp"
#include "storage/settings.hpp"

namespace busy_workspace {

// The default settings with their first workspace made the busy one, in the profile's "project"
// folder, remote administration on and the release notes seen.
inline storage::Settings settings(const bench_support::Profile& profile) {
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
