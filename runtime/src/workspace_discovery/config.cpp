/*
 * Turns an address, a computer name and a few settings into one validated discovery configuration,
 * or none. Control runs one way: the environment is read, the address and name are chosen from it,
 * and discovery_service checks the result and builds the client. A refusal at any of these steps
 * ends in an empty optional that carries no reason.
 */
#include "workspace_discovery/config.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "workspace_discovery_persistence/journal.hpp"

namespace workspace_discovery {

namespace {

// Keeps an unset variable apart from one set to nothing, which installed_development treats
// differently. The name is copied first because getenv needs a terminated string.
std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// A value that is not UTF-8 reads as empty text.
std::optional<std::string> as_text(std::optional<std::string> value) {
  // Clearing the text leaves the optional filled, so an unreadable variable still counts as set:
  // an unreadable readiness flag turns discovery off instead of passing for unset.
  if (value && !base::text::is_valid_utf8(*value)) value->clear();
  return value;
}

}  // namespace

std::optional<WorkspaceDiscoveryConfig> WorkspaceDiscoveryConfig::discovery_service(
    std::string_view address, std::string_view computer_name, std::string_view platform,
    std::string_view client_version, std::uint16_t protocol_version, std::optional<std::filesystem::path> trust_anchors,
    std::shared_ptr<workspace_discovery_persistence::DeviceIdentityStoreFactory> store_factory) {
  if (!workspace_discovery_persistence::is_display_name(computer_name)) return std::nullopt;
  auto client = workspace_discovery_client::DiscoveryServiceClient::create(
      {std::string(address), std::string(platform), std::string(client_version), protocol_version,
       std::move(trust_anchors)});
  if (!client) return std::nullopt;
  if (!store_factory) store_factory = std::make_shared<workspace_discovery_persistence::NativeDeviceIdentityStoreFactory>();
  return WorkspaceDiscoveryConfig{std::string(computer_name), std::move(client), std::move(store_factory)};
}

std::optional<WorkspaceDiscoveryConfig> WorkspaceDiscoveryConfig::installed_development(
    std::optional<std::string> address_override, std::optional<std::string> scopes_ready,
    std::optional<std::string> computer_name, std::string_view platform, std::string_view client_version,
    std::optional<std::filesystem::path> trust_anchors) {
  address_override = as_text(std::move(address_override));
  scopes_ready = as_text(std::move(scopes_ready));
  const bool ready = scopes_ready == "1";
  std::string address;
  if (!address_override) {
    // Without an override an unset flag or "1" selects the built-in address, while "0" or "true"
    // turns discovery off.
    if (scopes_ready && !ready) return std::nullopt;
    address = built_in_discovery_address;
  } else {
    // With an override even an unset flag refuses.
    if (!ready) return std::nullopt;
    address = *address_override;
  }
  // An unset or unreadable name takes the default; an empty one is refused as given.
  const std::string name = computer_name && base::text::is_valid_utf8(*computer_name)
                               ? *computer_name
                               : std::string(default_computer_name);
  return discovery_service(address, name, platform, client_version, 1, std::move(trust_anchors));
}

std::optional<WorkspaceDiscoveryConfig> WorkspaceDiscoveryConfig::from_environment(
    std::optional<std::filesystem::path> trust_anchors) {
  return installed_development(variable(discovery_url_variable), variable(scopes_ready_variable),
                               variable(computer_name_variable), discovery_platform, discovery_client_version,
                               std::move(trust_anchors));
}

std::filesystem::path journal_path_beside(const std::filesystem::path& settings_file) {
  // For "/a/settings.json" this gives the journal's name under "/a".
  return settings_file.parent_path() / workspace_discovery_persistence::journal_file_name;
}

}  // namespace workspace_discovery
