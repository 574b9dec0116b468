/*
 * Supplies the two inputs of a gateway connection, an address and a signing identity, without
 * keeping state or reporting an error of its own.
 */
#include "workspace_signaling_client/gateway_setup.hpp"

#include "base/text.hpp"
#include "workspace_discovery/worker.hpp"

namespace workspace_signaling_client {

std::string gateway_address(const workspace_ice::Environment& environment) {
  std::optional<std::string> value = environment.get(kGatewayAddressVariable);
  if (value && base::text::is_valid_utf8(*value)) return std::move(*value);
  return std::string(kDefaultGatewayAddress);
}

GatewayIdentityRef gateway_identity(const workspace_discovery::WorkspaceDeviceAuthority& authority) {
  // The material is dereferenced below, so its absence has to be settled first; callers get a null
  // reference and must test for it.
  if (!authority.device_key_material) return nullptr;
  return std::make_shared<const GatewayIdentity>(GatewayIdentity{*authority.device_key_material, authority.device_id,
                                                                 authority.host_incarnation, authority.authority,
                                                                 authority.server_clock});
}

}  // namespace workspace_signaling_client
