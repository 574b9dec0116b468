#pragma once
// Plugins that a workspace's own files define: tab manifests (".verlith/tabs/*/tab.json") and the
// standard-stream servers of a workspace ".mcp.json". Reading only; nothing here changes settings.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "storage/plugin_server.hpp"

namespace plugins {

// The content of one "tab.json".
struct TabManifest {
  std::string name;
  std::string description;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool panel = true;
  std::string url;
  bool private_ = false;

  bool operator==(const TabManifest&) const = default;

  // The plugin the manifest describes, its arguments resolved against the tab's folder
  // (`path` relative to the workspace folder).
  base::Result<PluginServer> resolve(const std::filesystem::path& workspace, std::string_view path) const;
};

inline auto json_record(base::json::tag<TabManifest>) {
  using base::json::field;
  return base::json::record<TabManifest>(field("name", &TabManifest::name),
                                         field("description", &TabManifest::description).or_default(),
                                         field("command", &TabManifest::command).or_default(),
                                         field("args", &TabManifest::args).or_default(),
                                         field("env", &TabManifest::env).or_default(),
                                         field("panel", &TabManifest::panel).or_default(),
                                         field("url", &TabManifest::url).or_default(),
                                         field("private", &TabManifest::private_).or_default())
      .named("TabManifest")
      .deny_unknown();
}

// Reads the text of a "tab.json"; the refusal is the JSON reader's sentence.
base::Result<TabManifest> read_tab_manifest(std::string_view text);

// One folder of ".verlith/tabs" that holds a "tab.json".
struct FoundTab {
  // ".verlith/tabs/" and the folder's name, relative to the workspace folder.
  std::string path;
  // The manifest, or why it was not read.
  std::variant<TabManifest, std::string> manifest;
};

inline constexpr std::size_t max_tab_manifests = 32;
inline constexpr std::size_t max_tab_manifest_bytes = 1 << 20;

// The tab folders of the workspace, sorted by path, at most 32. Never fails: a problem shows in
// its entry, a missing tab folder gives an empty list.
std::vector<FoundTab> scan_tab_manifests(const std::filesystem::path& workspace);

struct McpImport {
  std::vector<PluginServer> plugins;
  // One sentence per entry left out.
  std::vector<std::string> left_out;
};

// The standard-stream servers of a ".mcp.json" text, in ascending order of their names.
base::Result<McpImport> import_mcp_json(std::string_view text);

}  // namespace plugins

BASE_JSON_DECLARED_CODEC(plugins::TabManifest);
