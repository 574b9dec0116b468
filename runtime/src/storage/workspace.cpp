/*
 * Checks room frames and plugin entries against the limits in the header, and picks out the
 * servers that each agent runs for itself. An entry's address and server are checked before its
 * tool schemas, and the first failure is the one returned. Whether the entry has a url decides how
 * much its server must satisfy.
 */
#include "storage/workspace.hpp"

#include <cmath>

namespace storage {

bool room_frame_valid(const RoomFrame& frame) {
  for (float number : frame) {
    if (!std::isfinite(number)) return false;
  }
  auto [x, y, width, height] = frame;
  return std::fabs(x) <= room_coordinate_limit && std::fabs(y) <= room_coordinate_limit && width >= room_min_width &&
         width <= room_coordinate_limit && height >= room_min_height && height <= room_coordinate_limit;
}

namespace {

base::Status validate_tool_schemas(const std::vector<plugin_client::Tool>& tools) {
  for (const auto& tool : tools) {
    if (base::json::nesting_depth(tool.input_schema, max_tool_schema_depth) > max_tool_schema_depth)
      return base::failf("The input schema of tool \"{}\" nests deeper than {} levels", tool.name,
                         max_tool_schema_depth);
  }
  return base::ok();
}

base::Status validate_entry(const WorkspacePlugin& entry) {
  const auto& url = entry.url;
  const auto& server = entry.server;
  if (url.empty()) return server.validate();
  // The name is checked here because an entry without a command returns before `server.validate()`
  // runs.
  if (auto named = plugins::validate_name(server.name); !named) return named;
  bool http = url.starts_with("http://") || url.starts_with("https://");
  if (!http || url.size() > max_page_url_bytes) {
    return base::fail("A web page tab needs an http:// or https:// address");
  }
  // A page tab needs no process.
  if (server.command.empty()) return base::ok();
  return server.validate();
}

}  // namespace

base::Status WorkspacePlugin::validate() const {
  if (auto entry = validate_entry(*this); !entry) return entry;
  return validate_tool_schemas(tools);
}

std::vector<plugins::PluginServer> Workspace::private_plugin_servers() const {
  std::vector<plugins::PluginServer> servers;
  for (const WorkspacePlugin& plugin : plugins) {
    // A page tab without a command can be enabled and private, yet has no process to start.
    if (plugin.enabled && plugin.private_ && !plugin.server.command.empty()) servers.push_back(plugin.server);
  }
  return servers;
}

}  // namespace storage

BASE_JSON_DEFINE_CODEC(storage::WorkspacePlugin)
BASE_JSON_DEFINE_CODEC(storage::Workspace)
