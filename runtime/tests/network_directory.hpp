#pragma once
// Workspace discovery as a workspace network reads it in the tests: always ready, one fixed
// directory of devices, and the same transport identity answered to every request.

#include <optional>
#include <vector>

#include "workspace_network/workspace_network.hpp"

namespace network_test {

struct Directory final : workspace_network::DiscoverySource {
  workspace_discovery::DiscoveryPhase phase() const override { return workspace_discovery::DiscoveryPhase::Ready; }
  const std::vector<workspace_discovery::DiscoveryDevice>& devices() const override { return devices_; }
  std::optional<base::Receiver<std::optional<workspace_discovery::WorkspaceDeviceAuthority>>>
  request_transport_identity() override {
    auto [sender, receiver] = base::oneshot<std::optional<workspace_discovery::WorkspaceDeviceAuthority>>();
    base::ignore(sender.send(identity));
    return std::move(receiver);
  }
  std::vector<workspace_discovery::DiscoveryDevice> devices_;
  std::optional<workspace_discovery::WorkspaceDeviceAuthority> identity;
};

}  // namespace network_test
