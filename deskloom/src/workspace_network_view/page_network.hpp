#pragma once
// The remote workspace page's network over the real workspace network: each call goes to the
// current view's session, which only queues the work and answers at once.

#include "remote_workspace_ui/network.hpp"

namespace workspace_network {
class WorkspaceNetwork;
}

namespace workspace_network_view {

class PageNetwork final : public remote_workspace_ui::Network {
 public:
  explicit PageNetwork(workspace_network::WorkspaceNetwork& network) : network_(network) {}

  workspace_network::RemoteView view() override;
  base::Result<std::string> submit(const workspace_commands::Action& action) override;
  base::Status request_document(const workspace_document::Document& document) override;
  base::Status request_older(const workspace_document::Document& document) override;

 private:
  workspace_network::WorkspaceNetwork& network_;
};

}  // namespace workspace_network_view
