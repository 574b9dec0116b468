// Connection records, the metadata file, the packaged runtime and the discovery file.

#include "application_desktop/records.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "application_connections/outcome.hpp"
#include "base/fs/file.hpp"
#include "base/hash.hpp"
#include "base/json/access.hpp"
#include "base/net/loopback.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "profile/profile.hpp"

namespace application_desktop {

namespace fs = std::filesystem;
using base::json::Value;

ConnectionConfig ConnectionConfig::make(std::uint64_t workspace_id, std::string connection_id,
                                        std::string display_name, std::string runner_key) {
  ConnectionConfig config;
  config.workspace_id = workspace_id;
  config.connection_id = std::move(connection_id);
  config.display_name = std::move(display_name);
  config.runner_key = std::move(runner_key);
  return config;
}

namespace {

// An absent reference is valid. An embedded NUL is refused because system calls would end the path
// there.
bool bounded_reference(const std::optional<std::string>& text) {
  return !text || (text->size() <= max_reference_bytes && text->find('\0') == std::string::npos);
}

}  // namespace

base::Status ConnectionConfig::validate_references() const {
  if (!bounded_reference(discovery_path)) return base::fail("Invalid bounded discovery path");
  if (!bounded_reference(credential_path)) return base::fail("Invalid bounded credential reference");
  return {};
}

// Carries over identity and the agent rules only; references, requested capabilities and the
// automatic flags stay in the record.
application_connections::ConnectionRegistration ConnectionConfig::registration() const {
  application_connections::ConnectionRegistration r;
  r.connection_id = connection_id;
  r.display_name = display_name;
  r.runner_key = runner_key;
  r.allowed_agents = allowed_agents;
  r.denied_agents = denied_agents;
  r.allow_all_workspace_agents = allow_all_workspace_agents;
  r.workspace_id = workspace_id;
  return r;
}

application_runtime::ApplicationSessionDefaults ConnectionConfig::defaults() const {
  return {requested_capabilities, client_name, client_version};
}

base::Result<std::vector<ConnectionConfig>> parse_metadata(std::string_view bytes) {
  // The size is checked before parsing, so the parser's work is bounded for callers that bring
  // their own bytes.
  if (bytes.size() > max_metadata_bytes) return base::fail("Application connection metadata exceeds the 1 MiB limit");
  auto metadata = base::json::read<Metadata>(bytes);
  if (!metadata) return base::fail("Application connection metadata is invalid: " + metadata.error());
  if (metadata->version != 1)
    return base::fail(fmt::format("Unsupported application connection metadata version {}", metadata->version));
  return std::move(metadata->connections);
}

base::Result<std::vector<ConnectionConfig>> read_metadata(const fs::path& path) {
  // No file yet means no connections; any other failure to look at it is said, not read as empty.
  std::error_code error;
  // symlink_status does not follow a link, so a dangling link counts as present and goes on to the
  // read instead of passing for an empty list. The type is tested before the error because a
  // missing file can set the error as well.
  const auto status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return std::vector<ConnectionConfig>{};
  if (error) return base::fail("Could not read application connection metadata: " + error.message());
  auto bytes = base::fs::read_bounded(path, max_metadata_bytes);
  if (!bytes) {
    // Gives the same sentence as parse_metadata, whichever of the two limits is met first.
    if (bytes.error().kind == base::fs::ReadFailureKind::TooLarge)
      return base::fail("Application connection metadata exceeds the 1 MiB limit");
    return base::fail("Could not read application connection metadata: " + bytes.error().sentence);
  }
  return parse_metadata(*bytes);
}

base::Result<std::string> metadata_text(const std::vector<ConnectionConfig>& records) {
  // Version 1 is the one parse_metadata accepts; the two must change together.
  Metadata metadata{1, records};
  auto text = base::json::to_pretty(metadata);
  if (!text) return text;
  // The same limit as on reading, so a list too large to be read back is never written.
  if (text->size() > max_metadata_bytes) return base::fail("Application connection metadata exceeds the 1 MiB limit");
  return text;
}

base::Status save_metadata(const fs::path& path, const std::vector<ConnectionConfig>& records) {
  // The whole text is built before the path is touched, so a list that cannot be encoded or is too
  // large leaves the existing file as it was.
  auto text = metadata_text(records);
  if (!text) return base::fail(text.error());
  // A bare file name such as records.json has no parent and is refused before anything is written.
  if (!path.has_parent_path()) return base::fail("Application metadata path has no parent");
  // The base's atomic write: synced file and folder, the temporary sibling removed on failure.
  auto written = base::fs::write_atomic(path, *text);
  if (!written) {
    const std::string& why = written.error();
    // The base's prefix is cut off and replaced with this file's wording, so the sentence does not
    // state the failure twice; other errors pass through unchanged.
    if (why.starts_with(base::fs::persist_failure_prefix))
      return base::fail("Could not commit application connection metadata: " +
                        why.substr(base::fs::persist_failure_prefix.size()));
    return base::fail(why);
  }
  return {};
}

fs::path metadata_path() {
  if (auto dirs = profile::project_dirs()) return dirs->config_dir / metadata_file_name;
  // Without project directories the name stands alone, relative to the working directory.
  return fs::path(metadata_file_name);
}

// Hashes the text of a three-element array: incarnation 3 and version 8 give [3,8,{record}]. A
// change in any of the three gives another digest, so even an unchanged record gets a new revision
// when the version moves on. A record that cannot be encoded is hashed as null.
std::string owner_revision(std::uint64_t incarnation, std::uint64_t next_version, const ConnectionConfig& record) {
  auto compact = base::json::to_compact(record);
  const std::string input =
      fmt::format("[{},{},{}]", incarnation, next_version, compact ? *compact : std::string("null"));
  return base::sha256_hex(input);
}

// --- the packaged runtime ---

std::string file_url(std::string_view path) {
  const std::string text = base::text::to_utf8_lossy(path);
  return (text.starts_with('/') ? "file://" : "file:///") + base::percent_encode(text, "-._~/:@");
}

namespace {

std::string shown(const fs::path& path) { return base::text::to_utf8_lossy(path.native()); }

// An unset variable gives none, a set but empty one gives an empty string; callers treat the two
// differently. The value is copied because a later change to the environment may invalidate the
// pointer.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The overload with an error code does not throw for a path that cannot be examined; that counts
// as no file.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

application_runtime::SidecarLaunch RuntimeArtifacts::launch() const {
  application_runtime::SidecarLaunch launch;
  launch.executable = node_executable;
  launch.script = shown(sidecar_script);
  // The module goes out as a file URL, the script and the folder as plain paths.
  launch.runner_module = file_url(runner_module.native());
  launch.working_directory = shown(runtime_root);
  return launch;
}

LocatedArtifacts locate_artifacts(std::optional<fs::path> executable) {
  LocatedArtifacts located;
  const std::optional<std::string> root_variable = environment("VERLITH_RUNTIME_ROOT");
  // Without a usable executable path, or with a relative root variable, the artifacts keep their
  // defaults and check_artifacts judges them as they stand. An empty root variable counts as
  // relative.
  if (executable && executable->has_parent_path() && !(root_variable && !fs::path(*root_variable).is_absolute())) {
    const fs::path folder = executable->parent_path();
    RuntimeArtifacts& a = located.artifacts;
    a.runtime_root = root_variable ? fs::path(*root_variable) : folder / "verlith-sidecar";
    const std::optional<std::string> node = environment("VERLITH_NODE_EXECUTABLE");
    // The variable wins if it is valid UTF-8, then a node binary under the executable's folder,
    // then the bare name. The bare name passes check_artifacts, which refuses only blank text or a
    // NUL here.
    if (node && base::text::is_valid_utf8(*node)) a.node_executable = *node;
    else if (is_file(folder / "bin/node")) a.node_executable = shown(folder / "bin/node");
    else a.node_executable = "node";
    a.sidecar_script = a.runtime_root / "application-connection-sidecar.mjs";
    a.runner_module = a.runtime_root / "runtime" / "node_modules" / "@morvane" / "agent-runner" / "node" / "persistent.mjs";
  }
  located.problem = check_artifacts(located.artifacts);
  return located;
}

// Returns the first problem found, or none when all checks pass. Form is checked before the disk
// is, so a relative path is reported as such and never looked up against the working directory.
std::optional<std::string> check_artifacts(const RuntimeArtifacts& a) {
  if (base::text::is_blank(a.node_executable) || a.node_executable.find('\0') != std::string::npos)
    return "Configure a valid Node.js executable for the application runtime";
  // Order matters: the existence loop below takes the first two entries as files, and the folder
  // must stay last.
  const std::pair<std::string_view, const fs::path*> labelled[] = {{"application sidecar", &a.sidecar_script},
                                                                   {"Agent Runner module", &a.runner_module},
                                                                   {"application runtime directory", &a.runtime_root}};
  for (const auto& [label, path] : labelled) {
    if (!path->is_absolute())
      return fmt::format("Packaged {} path must be absolute and independent of the current working directory: {}",
                         label, shown(*path));
  }
  for (std::size_t k = 0; k < 2; ++k) {
    if (!is_file(*labelled[k].second))
      return fmt::format(
          "Packaged {} is missing at {}. Run the Verlith runtime package preflight or reinstall the desktop artifacts.",
          labelled[k].first, shown(*labelled[k].second));
  }
  // These files are looked up inside the runtime root and carry different advice, since their
  // absence points to an incomplete bundle.
  const std::pair<std::string_view, std::string_view> bundle_files[] = {{"package preflight", "preflight.mjs"},
                                                                        {"artifact manifest", "artifact-manifest.json"}};
  for (const auto& [label, name] : bundle_files) {
    if (!is_file(a.runtime_root / name))
      return fmt::format("Packaged {} is missing at {}. Rebuild the relocatable sidecar bundle before connecting.", label,
                         shown(a.runtime_root / name));
  }
  std::error_code error;
  if (!fs::is_directory(a.runtime_root, error))
    return fmt::format("Packaged application runtime directory is missing at {}", shown(a.runtime_root));
  return std::nullopt;
}

// --- discovery ---

std::optional<fs::path> discovery_file_location() {
  // An empty variable is treated like an unset one and the next is tried. With /run/user/1000 the
  // result is /run/user/1000/morvane/agent-host.json; the state folders use another subfolder and
  // file name.
  if (auto run = environment("XDG_RUNTIME_DIR"); run && !run->empty()) return fs::path(*run) / "morvane/agent-host.json";
  if (auto state = environment("XDG_STATE_HOME"); state && !state->empty())
    return fs::path(*state) / "morvane/agent/host.json";
  // .local/state under the home folder is the standard default for XDG_STATE_HOME.
  if (auto home = environment("HOME")) return fs::path(*home) / ".local/state" / "morvane/agent/host.json";
  return std::nullopt;
}

// All or nothing: any missing, mistyped or out-of-range member gives none, with no reason told.
// Only the port and the capabilities are returned; the endpoint's path is checked and then
// dropped.
std::optional<DiscoveryFile> parse_discovery_file(std::string_view bytes) {
  using namespace base::json::access;
  if (bytes.size() > max_discovery_file_bytes) return std::nullopt;
  auto parsed = base::json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value& file = *parsed;
  const Value* version = member(file, "version");
  // The parser may hold the number 1 as signed or unsigned, so both forms are accepted; 1.0 and
  // "1" are not.
  if (!version || !((version->is_uint64() && version->get_uint64() == 1) || (version->is_int64() && version->get_int64() == 1)))
    return std::nullopt;
  if (text_member(file, "appId") != std::optional<std::string>("morvane")) return std::nullopt;
  const Value* pairing = member(file, "discoveryPairing");
  // Pairing must be the literal true; a missing member, a number or a string does not count.
  if (!pairing || !pairing->is_bool() || !pairing->get_bool()) return std::nullopt;
  const std::optional<std::string> endpoint = text_member(file, "endpoint");
  constexpr std::string_view prefix = "ws://127.0.0.1:";
  if (!endpoint || endpoint->size() < 15 || !endpoint->starts_with(prefix)) return std::nullopt;
  const std::string_view rest = std::string_view(*endpoint).substr(prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view port_text = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash + 1);
  if (path.empty() || path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  // At most five characters, all digits, so the conversion below can neither throw nor overflow.
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const unsigned long port = std::stoul(std::string(port_text));
  // Five digits still allow 70000, which the cast to 16 bits would turn into 4464.
  if (port == 0 || port > 65535) return std::nullopt;
  DiscoveryFile out;
  out.port = static_cast<std::uint16_t>(port);
  const Value* capabilities = member(file, "capabilities");
  if (!capabilities || !capabilities->is_array()) return std::nullopt;
  const auto& list = capabilities->get_array();
  // Between 1 and 128 entries of 1 to 128 bytes each; one bad entry refuses the whole file instead
  // of being skipped.
  if (list.empty() || list.size() > 128) return std::nullopt;
  for (const Value& item : list) {
    if (!item.is_string() || item.get_string().empty() || item.get_string().size() > 128) return std::nullopt;
    out.capabilities.emplace_back(item.get_string().data(), item.get_string().size());
  }
  return out;
}

std::optional<DiscoveredApplication> discover_at(const fs::path& path) {
  auto bytes = base::fs::read_bounded(path, max_discovery_file_bytes);
  if (!bytes) return std::nullopt;
  auto file = parse_discovery_file(*bytes);
  if (!file) return std::nullopt;
  auto endpoint = base::net::parse_endpoint("127.0.0.1:" + std::to_string(file->port));
  if (!endpoint) return std::nullopt;
  // The connection only shows that something listens on the port, so a file left behind by an
  // ended host is not reported as found. The deadline keeps the attempt to about 150 ms.
  auto socket = base::net::connect(*endpoint, base::net::Clock::now() + std::chrono::milliseconds(150));
  if (!socket) return std::nullopt;
  return DiscoveredApplication{path, std::move(file->capabilities)};
}

// Tries the one location the environment selects; if nothing answers there, the other candidates
// are not looked at.
std::optional<DiscoveredApplication> discover_local_application() {
  auto path = discovery_file_location();
  if (!path) return std::nullopt;
  return discover_at(*path);
}

ConnectionConfig discovered_record(const fs::path& metadata, std::uint64_t workspace_id,
                                   const DiscoveredApplication& found) {
  // Built from the metadata path and the workspace, so the runner key is the same on each run
  // while two workspaces on one file get different keys.
  const std::string host_key = shown(metadata) + ":" + std::to_string(workspace_id);
  std::string runner_key = "deskloom-" + base::sha256_hex(host_key);
  // The prefix has 9 characters and the digest 64, 73 together; cutting to 60 leaves 51 hex
  // digits.
  runner_key.resize(60);
  ConnectionConfig record = ConnectionConfig::make(workspace_id, "morvane", "Morvane", std::move(runner_key));
  record.discovery_path = shown(found.path);
  record.requested_capabilities = found.capabilities;
  // This flag and the discovery path are what refresh_discovered_capabilities needs to recognise
  // the record later.
  record.auto_discovered = true;
  record.auto_connect = true;
  return record;
}

void refresh_discovered_capabilities(ConnectionConfig& record, const DiscoveredApplication& found) {
  // Records that were not discovered keep the capabilities they were given.
  if (!record.auto_discovered || !record.discovery_path) return;
  // Normalised as text, without touching the disk: /run/a/../b/host.json equals /run/b/host.json,
  // but symbolic links are not resolved.
  const fs::path mine = fs::path(*record.discovery_path).lexically_normal();
  const fs::path theirs = found.path.lexically_normal();
  // Normalising keeps a trailing slash, which would make equal paths differ. The length test keeps
  // the root path from becoming empty.
  auto strip = [](fs::path p) {
    std::string text = p.string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
  };
  // The list is replaced, not merged, so a capability the host no longer offers disappears from
  // the record.
  if (strip(mine) == strip(theirs)) record.requested_capabilities = found.capabilities;
}

}  // namespace application_desktop
