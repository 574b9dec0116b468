/*
 * Turns what a workspace's own files say into plugin servers, by two separate routes. On the
 * first, tab folders are listed, sorted and cut to a limit before their manifests are read, and a
 * manifest that can't be used leaves its reason beside the folder's path. Such a manifest becomes
 * a server only when `resolve` is called with the workspace and that same path. On the second, one
 * call takes the text of a ".mcp.json" and splits its entries into accepted servers and notes on
 * the rest. No state is kept between calls.
 */
#include "plugins/manifests.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"

namespace plugins {

namespace json = boost::json;
namespace fs = std::filesystem;

base::Result<TabManifest> read_tab_manifest(std::string_view text) { return base::json::read<TabManifest>(text); }

namespace {

std::variant<TabManifest, std::string> read_manifest_file(const fs::path& file) {
  auto bytes = base::fs::read_bounded(file, max_tab_manifest_bytes);
  if (!bytes) return bytes.error().sentence;
  if (!base::json::is_valid_utf8(*bytes)) return std::string("stream did not contain valid UTF-8");
  auto manifest = read_tab_manifest(*bytes);
  if (!manifest) return "tab.json is not valid: " + manifest.error();
  return std::move(*manifest);
}

}  // namespace

std::vector<FoundTab> scan_tab_manifests(const fs::path& workspace) {
  const fs::path tabs = workspace / ".verlith" / "tabs";
  std::error_code error;
  // The error_code form reports a missing or unreadable folder through `error` instead of
  // throwing, and either gives an empty list.
  fs::directory_iterator it(tabs, error);
  if (error) return {};
  std::vector<std::pair<std::string, fs::path>> folders;
  // A failed step ends the listing, but the folders found up to then are still read and returned.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    if (!it->is_directory(entry_error) || entry_error) continue;
    const fs::path file = it->path() / "tab.json";
    if (!fs::is_regular_file(file, entry_error) || entry_error) continue;
    folders.emplace_back(".verlith/tabs/" + base::text::to_utf8_lossy(it->path().filename().native()), file);
  }
  // Directory order is unspecified, so sorting has to come before the cut: of 40 folders the 32
  // lowest paths stay, the same ones on each scan. The manifests are read after the cut, so no
  // more than 32 files are opened.
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (folders.size() > max_tab_manifests) folders.resize(max_tab_manifests);
  std::vector<FoundTab> out;
  out.reserve(folders.size());
  for (auto& [path, file] : folders) out.push_back(FoundTab{std::move(path), read_manifest_file(file)});
  return out;
}

base::Result<PluginServer> TabManifest::resolve(const fs::path& workspace, std::string_view path) const {
  const fs::path folder = workspace / fs::path(std::string(path));
  PluginServer server;
  server.name = std::string(base::text::trim(name));
  server.command = std::string(base::text::trim(command));
  server.env = env;
  server.args.reserve(args.size());
  for (const auto& arg : args) {
    std::error_code error;
    const fs::path candidate = folder / fs::path(arg);
    // Only an argument that names an existing regular file is rewritten: with "server.js" in the
    // tab's folder, {"server.js", "--port", "80"} gets a path for the first and keeps the others
    // as they are. A failed lookup counts as no file.
    if (!arg.empty() && !arg.starts_with("-") && fs::is_regular_file(candidate, error))
      server.args.push_back(candidate.string());
    else
      server.args.push_back(arg);
  }
  // A manifest with a url may do without a command, and then only its name is checked. With both,
  // it goes through the full validation below.
  if (!base::text::is_blank(url)) {
    if (auto named = validate_name(server.name); !named) return base::fail(std::move(named.error()));
    if (server.command.empty()) return server;
  }
  if (auto valid = server.validate(); !valid) return base::fail(std::move(valid.error()));
  return server;
}

base::Result<McpImport> import_mcp_json(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return base::fail("Not valid JSON: " + parsed.error());
  const json::object* top = parsed->if_object();
  const json::value* servers = top ? top->if_contains("mcpServers") : nullptr;
  if (!servers || !servers->is_object()) return base::fail("The file has no \"mcpServers\" object");
  McpImport out;
  std::vector<const json::key_value_pair*> sorted;
  // The pointers refer into `parsed`, which outlives the loop.
  for (const auto& member : servers->get_object()) sorted.push_back(&member);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  for (const auto* member : sorted) {
    const std::string name(member->key());
    const json::object* entry = member->value().if_object();
    const json::value* type = entry ? entry->if_contains("type") : nullptr;
    const json::value* command = entry ? entry->if_contains("command") : nullptr;
    // A missing or non-string "type" counts as "stdio"; any other text puts the entry among those
    // left out.
    const bool stdio = !type || !type->is_string() || type->get_string() == "stdio";
    if (!entry || !stdio || !command || !command->is_string()) {
      out.left_out.push_back(name + " (not a stdio server)");
      continue;
    }
    PluginServer server;
    server.name = name;
    server.command = std::string(command->get_string());
    if (const json::value* args = entry->if_contains("args"); args && args->is_array())
      for (const auto& arg : args->get_array())
        if (arg.is_string()) server.args.emplace_back(arg.get_string());
    if (const json::value* env = entry->if_contains("env"); env && env->is_object())
      for (const auto& [key, value] : env->get_object())
        if (value.is_string()) server.env[std::string(key)] = std::string(value.get_string());
    // A server that fails validation costs only its own entry, and the import goes on.
    if (auto valid = server.validate(); !valid) {
      out.left_out.push_back(fmt::format("{} ({})", name, valid.error()));
      continue;
    }
    out.plugins.push_back(std::move(server));
  }
  return out;
}

}  // namespace plugins

BASE_JSON_DEFINE_CODEC(plugins::TabManifest)
