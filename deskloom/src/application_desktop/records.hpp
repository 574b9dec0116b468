#pragma once
// The persisted connection records and their metadata file, the packaged sidecar runtime beside
// the executable, and the local application host's discovery file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "application_connections/state.hpp"
#include "application_runtime/runtime.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace base::json {
// Agent sets are written as ascending arrays; repeated values collapse when read.
template <>
struct Codec<std::set<std::uint64_t>> {
  static constexpr std::string_view expecting = "a sequence";
  static bool read(const Value& v, std::set<std::uint64_t>& out, ReadContext& cx) {
    std::vector<std::uint64_t> items;
    if (!Codec<std::vector<std::uint64_t>>::read(v, items, cx)) return false;
    out = std::set<std::uint64_t>(items.begin(), items.end());
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const std::set<std::uint64_t>& x) {
    Codec<std::vector<std::uint64_t>>::write(s, std::vector<std::uint64_t>(x.begin(), x.end()));
  }
};
}  // namespace base::json

namespace application_desktop {

inline constexpr std::string_view metadata_file_name = "application-connections-v1.json";
inline constexpr std::size_t max_metadata_bytes = 1048576;
inline constexpr std::size_t max_reference_bytes = 4096;
inline constexpr std::size_t max_discovery_file_bytes = 16384;
inline constexpr std::string_view default_client_name = "Verlith Deskloom";
inline constexpr std::string_view default_client_version = "0.1.4";

struct ConnectionConfig {
  std::uint64_t workspace_id = 0;
  std::string connection_id;
  std::string display_name;
  std::string runner_key;
  bool allow_all_workspace_agents = true;
  std::set<std::uint64_t> allowed_agents;
  std::set<std::uint64_t> denied_agents;
  std::vector<std::string> requested_capabilities;
  std::string client_name = std::string(default_client_name);
  std::string client_version = std::string(default_client_version);
  std::optional<std::string> discovery_path;
  std::optional<std::string> credential_path;
  bool auto_discovered = false;
  bool auto_connect = false;

  static ConnectionConfig make(std::uint64_t workspace_id, std::string connection_id, std::string display_name,
                               std::string runner_key);
  // "Invalid bounded discovery path" or "Invalid bounded credential reference", or nothing.
  base::Status validate_references() const;
  application_connections::ConnectionRegistration registration() const;
  application_runtime::ApplicationSessionDefaults defaults() const;
  bool operator==(const ConnectionConfig&) const = default;
};

inline auto json_record(base::json::tag<ConnectionConfig>) {
  using base::json::field;
  using C = ConnectionConfig;
  return base::json::record<C>(
             field("workspaceId", &C::workspace_id), field("connectionId", &C::connection_id),
             field("displayName", &C::display_name), field("runnerKey", &C::runner_key),
             field("allowAllWorkspaceAgents", &C::allow_all_workspace_agents).or_default(),
             field("allowedAgents", &C::allowed_agents).or_default(),
             field("deniedAgents", &C::denied_agents).or_default(),
             field("requestedCapabilities", &C::requested_capabilities).or_default(),
             field("clientName", &C::client_name).or_default(),
             field("clientVersion", &C::client_version).or_default(),
             field("discoveryPath", &C::discovery_path), field("credentialPath", &C::credential_path),
             field("autoDiscovered", &C::auto_discovered).or_default(),
             field("autoConnect", &C::auto_connect).or_default())
      .named("ConnectionConfig")
      .deny_unknown();
}

struct Metadata {
  std::uint32_t version = 1;
  std::vector<ConnectionConfig> connections;
};
inline auto json_record(base::json::tag<Metadata>) {
  using base::json::field;
  return base::json::record<Metadata>(field("version", &Metadata::version),
                                      field("connections", &Metadata::connections).or_default())
      .named("Metadata")
      .deny_unknown();
}

// The records of the file, or its one problem text; a missing file is no records and no text.
base::Result<std::vector<ConnectionConfig>> read_metadata(const std::filesystem::path& path);
// The records read from the file's bytes (the same rules; for the fuzz target and tests).
base::Result<std::vector<ConnectionConfig>> parse_metadata(std::string_view bytes);
// The file's text for these records, or "Application connection metadata exceeds the 1 MiB limit".
base::Result<std::string> metadata_text(const std::vector<ConnectionConfig>& records);
// Replaces the file whole (synced, "*.json.new" never left behind); nothing, or one text.
base::Status save_metadata(const std::filesystem::path& path, const std::vector<ConnectionConfig>& records);
// The metadata file of the active profile, or the bare name when no profile directory is known.
std::filesystem::path metadata_path();

// The owner revision token: SHA-256 of "[incarnation,next version,record]" in lower-case hex.
std::string owner_revision(std::uint64_t incarnation, std::uint64_t next_version, const ConnectionConfig& record);

// The packaged sidecar runtime.
struct RuntimeArtifacts {
  std::string node_executable = "node";
  std::filesystem::path sidecar_script = "missing-application-connection-sidecar.mjs";
  std::filesystem::path runner_module = "missing-runtime/node_modules/@morvane/agent-runner/node/persistent.mjs";
  std::filesystem::path runtime_root = "missing-verlith-sidecar";

  application_runtime::SidecarLaunch launch() const;
};
struct LocatedArtifacts {
  RuntimeArtifacts artifacts;
  std::optional<std::string> problem;
};
// Located from the running executable's folder and "VERLITH_RUNTIME_ROOT" /
// "VERLITH_NODE_EXECUTABLE", then checked; the first failed check is the problem.
LocatedArtifacts locate_artifacts(std::optional<std::filesystem::path> executable);
std::optional<std::string> check_artifacts(const RuntimeArtifacts& artifacts);
// "file://" URL of a path, every byte outside the unreserved set percent-encoded.
std::string file_url(std::string_view path);

// The local application host found by discovery.
struct DiscoveredApplication {
  std::filesystem::path path;
  std::vector<std::string> capabilities;
  bool operator==(const DiscoveredApplication&) const = default;
};
// The discovery file's location from the environment, or none.
std::optional<std::filesystem::path> discovery_file_location();
// The file's port and capabilities when its fields are exactly as expected (no probe).
struct DiscoveryFile {
  std::uint16_t port = 0;
  std::vector<std::string> capabilities;
};
std::optional<DiscoveryFile> parse_discovery_file(std::string_view bytes);
// Reads, checks and probes (150 ms loopback connect); blocking.
std::optional<DiscoveredApplication> discover_local_application();
std::optional<DiscoveredApplication> discover_at(const std::filesystem::path& path);
// The record offered for a workspace, given the owner's metadata path.
ConnectionConfig discovered_record(const std::filesystem::path& metadata_path, std::uint64_t workspace_id,
                                   const DiscoveredApplication& found);
void refresh_discovered_capabilities(ConnectionConfig& record, const DiscoveredApplication& found);

}  // namespace application_desktop
