#pragma once
// A workspace: a named project folder with its rooms (parallel lists of names, identities and
// desk counts), the saved frames of its rooms, its collaboration graph and its plugin entries.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/json/ids_codec.hpp"
#include "base/result.hpp"
#include "collaboration_graph/collaboration_graph.hpp"
#include "storage/plugin_server.hpp"

namespace storage {

using base::GroupId;
using base::WorkspaceId;

// x, y, width, height on the workspace floor.
using RoomFrame = std::array<float, 4>;

// One plugin entry: a plugin process, a web page tab, or both.
struct WorkspacePlugin {
  std::uint64_t id = 0;
  bool enabled = true;
  // Implements the panel tool and has a workspace tab.
  bool panel = false;
  // Non-empty: the entry is a web page tab showing this address.
  std::string url;
  // The tab manifest that produced the entry; empty for entries added otherwise.
  std::string manifest;
  // Every agent gets its own copy of the plugin instead of sharing the desktop's one process.
  bool private_ = false;
  std::vector<plugin_client::Tool> tools;
  plugins::PluginServer server;

  bool operator==(const WorkspacePlugin&) const = default;

  base::Status validate() const;
};

struct Workspace {
  collaboration_graph::Graph collaboration;
  WorkspaceId id;
  // Keyed by room position.
  std::map<std::uint64_t, RoomFrame> room_frames;
  std::string name;
  std::string directory;
  // Room k is groups[k], group_ids[k], seats[k].
  std::vector<std::string> groups;
  std::vector<GroupId> group_ids;
  std::vector<std::uint64_t> seats;
  std::vector<WorkspacePlugin> plugins;

  bool operator==(const Workspace&) const = default;

  // The servers every starting agent gets for itself: enabled, private entries with a command.
  std::vector<plugins::PluginServer> private_plugin_servers() const;
};

inline constexpr float room_coordinate_limit = 100000.0F;
inline constexpr float room_min_width = 300.0F;
inline constexpr float room_min_height = 250.0F;
inline constexpr std::size_t max_page_url_bytes = 4096;
// A tool's input schema sits seven containers deep in the settings document (the document, its
// "workspaces", a workspace, its "plugins", the entry, its "tools", the tool): deeper schemas
// would be saved but refused by the reader on the next start.
inline constexpr std::size_t max_tool_schema_depth = base::json::default_max_depth - 7;

// All four finite, |x| and |y| at most 100000, width 300 to 100000, height 250 to 100000.
bool room_frame_valid(const RoomFrame& frame);

inline auto json_record(base::json::tag<WorkspacePlugin>) {
  using base::json::field;
  return base::json::record<WorkspacePlugin>(
             field("id", &WorkspacePlugin::id), field("enabled", &WorkspacePlugin::enabled).or_default(),
             field("panel", &WorkspacePlugin::panel).or_default(), field("url", &WorkspacePlugin::url).or_default(),
             field("manifest", &WorkspacePlugin::manifest).or_default(),
             field("private", &WorkspacePlugin::private_).or_default(),
             field("tools", &WorkspacePlugin::tools).or_default().skip_if_empty(),
             base::json::flatten(&WorkspacePlugin::server))
      .named("WorkspacePlugin");
}

inline auto json_record(base::json::tag<Workspace>) {
  using base::json::field;
  return base::json::record<Workspace>(field("collaboration", &Workspace::collaboration).or_default(),
                                       field("id", &Workspace::id).or_default(),
                                       field("room_frames", &Workspace::room_frames).or_default(),
                                       field("name", &Workspace::name), field("directory", &Workspace::directory),
                                       field("groups", &Workspace::groups),
                                       field("group_ids", &Workspace::group_ids).or_default(),
                                       field("seats", &Workspace::seats).or_default(),
                                       field("plugins", &Workspace::plugins).or_default())
      .named("Workspace");
}

}  // namespace storage

BASE_JSON_DECLARED_CODEC(storage::WorkspacePlugin);
BASE_JSON_DECLARED_CODEC(storage::Workspace);
