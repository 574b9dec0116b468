#pragma once
// What a host or viewer session thread needs before it can open the gateway connection: the
// gateway's address and this device's identity in the form the client signs with.

#include <string>
#include <string_view>

#include "workspace_ice/config.hpp"
#include "workspace_signaling_client/gateway_client.hpp"

namespace workspace_discovery {
struct WorkspaceDeviceAuthority;
}

namespace workspace_signaling_client {

inline constexpr std::string_view kGatewayAddressVariable = "VERLITH_WORKSPACE_GATEWAY_URL";
inline constexpr std::string_view kDefaultGatewayAddress = "wss://gateway.verlith.dev/v1/workspace-ws";

// The variable's value unchanged when it is set and valid UTF-8, even when empty; otherwise the
// built-in address. The address itself is checked where it is used (`GatewayClient::connect`),
// so a bad value fails there with InvalidResponse before anything reaches the network.
std::string gateway_address(const workspace_ice::Environment& environment);

// The identity the gateway client signs with, taken from discovery's transport identity; the key
// material is copied, the sign-in authority and the server clock slot are shared with it. Null when
// the transport identity carries no key material.
GatewayIdentityRef gateway_identity(const workspace_discovery::WorkspaceDeviceAuthority& authority);

}  // namespace workspace_signaling_client
