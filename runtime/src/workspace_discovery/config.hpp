#pragma once
// Whether this installation takes part in workspace discovery, which service it talks to and how
// this computer is named there: decided once at start-up. Without a configuration the discovery
// controller stays not configured and no discovery thread runs; nothing is printed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "workspace_discovery_client/discovery_client.hpp"
#include "workspace_discovery_persistence/device_identity.hpp"

namespace workspace_discovery {

inline constexpr std::string_view discovery_url_variable = "VERLITH_DISCOVERY_URL";
inline constexpr std::string_view scopes_ready_variable = "VERLITH_DISCOVERY_SCOPES_READY";
inline constexpr std::string_view computer_name_variable = "VERLITH_COMPUTER_NAME";
inline constexpr std::string_view default_computer_name = "This computer";
inline constexpr std::string_view discovery_platform = "linux";
inline constexpr std::string_view discovery_client_version = "0.1.4";
// The maker's discovery endpoint; an override replaces it only when the scopes are ready.
inline constexpr std::string_view built_in_discovery_address = "https://discovery.verlith.dev/";

struct WorkspaceDiscoveryConfig {
  std::string computer_name;
  std::shared_ptr<workspace_discovery_client::WorkspaceDiscoveryService> service;
  std::shared_ptr<workspace_discovery_persistence::DeviceIdentityStoreFactory> identity_store_factory;

  // Validates and builds: a computer name of 1 to 160 bytes without white space at either end, an
  // https origin with the path "/" only, platform and client version of 1 to 64 bytes, a protocol
  // version that is not 0. None when anything is refused.
  static std::optional<WorkspaceDiscoveryConfig> discovery_service(
      std::string_view address, std::string_view computer_name, std::string_view platform,
      std::string_view client_version, std::uint16_t protocol_version,
      std::optional<std::filesystem::path> trust_anchors = std::nullopt,
      std::shared_ptr<workspace_discovery_persistence::DeviceIdentityStoreFactory> store_factory = nullptr);

  // The address from the two variables (none: discovery is off), then discovery_service with
  // protocol version 1. A variable that is not valid UTF-8 counts as empty; the computer name
  // defaults to "This computer".
  static std::optional<WorkspaceDiscoveryConfig> installed_development(
      std::optional<std::string> address_override, std::optional<std::string> scopes_ready,
      std::optional<std::string> computer_name, std::string_view platform, std::string_view client_version,
      std::optional<std::filesystem::path> trust_anchors = std::nullopt);

  // The same from this process's environment.
  static std::optional<WorkspaceDiscoveryConfig> from_environment(
      std::optional<std::filesystem::path> trust_anchors = std::nullopt);
};

// "workspace-discovery.json" beside the settings file.
std::filesystem::path journal_path_beside(const std::filesystem::path& settings_file);

}  // namespace workspace_discovery
