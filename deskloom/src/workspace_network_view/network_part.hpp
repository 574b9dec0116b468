#pragma once
// The application's part for remote workspace sessions: the one workspace network, polled once a
// frame after the host's request loop has served what the viewers handed over, and the
// host-readiness line, written to standard error whenever one of its values changes.
//
// The network starts the host thread and the viewer threads and never waits for them (see
// workspace_network.hpp) but once, when the part goes at the program's end; the one callback
// those threads call is the wake hook installed here, which only asks the window for a frame.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gui/context.hpp"
#include "product_login/product_login.hpp"
#include "remote_workspace_ui/state.hpp"
#include "workspace_network_view/page_network.hpp"
#include "workspace_network_view/workspace_network_view.hpp"

namespace manager {
struct ManagerSnapshot;
}
namespace workspace_network {
class WorkspaceNetwork;
class DiscoverySource;
}  // namespace workspace_network

namespace workspace_network_view {

// How the part starts: the product's network and discovery unless a test names its own.
struct NetworkStart {
  // Builds the network; none: the product's, trusting the gateway through the given authorities.
  std::function<std::unique_ptr<workspace_network::WorkspaceNetwork>()> network;
  // What the network and the rows read of discovery; none: the application's discovery controller.
  std::shared_ptr<workspace_network::DiscoverySource> directory;
  // Where the readiness line goes, without its line feed; none: standard error.
  std::function<void(std::string_view)> diagnostics;
};

// What the readiness line says.
struct Readiness {
  product_login::ProductStorageState storage = product_login::ProductStorageState::Unselected;
  product_login::ProductSessionState session = product_login::ProductSessionState::SignedOut;
  std::optional<product_login::ProductLoginOperation> operation;
  std::optional<product_login::ProductLoginFailure> auth_error;
  DiscoveryPhase discovery = DiscoveryPhase::NotConfigured;
  workspace_discovery::DiscoveryIssue discovery_error = workspace_discovery::issue_none;
  bool listener = false;  // the host side runs
  std::size_t local_workspaces = 0;
};
// "storage=… session=… operation=… auth_error=… discovery=… discovery_error=… listener=…
// local_workspaces=…", states by their names and optional values as None or Some(…).
std::string readiness_line(const Readiness& readiness);

// What one frame's step reads from the other parts.
struct StepInputs {
  const product_login::ProductLoginState* login = nullptr;             // none: no sign-in part
  workspace_discovery::WorkspaceDiscoveryController* discovery = nullptr;  // none: no discovery part
  std::uint64_t revision = 0;  // the manager state's; 0 when it has none
  const manager::ManagerSnapshot& records;
  std::size_t local_workspaces = 0;
};

class NetworkPart {
 public:
  NetworkPart(NetworkStart start, std::optional<std::filesystem::path> gateway_trust_anchors);
  ~NetworkPart();
  NetworkPart(const NetworkPart&) = delete;
  NetworkPart& operator=(const NetworkPart&) = delete;

  // The frame's step: the wake hook, the poll, the readiness line. True when the network's stop
  // generation moved since the last step: the host's document sources, its read snapshots and the
  // remote pages' state belong to sessions that are gone (the pages' records go here).
  bool step(const gui::Waker& waker, const StepInputs& inputs);

  // What the rows and the panel draw from, with the projection of the discovery part (none: no
  // discovery part).
  Directory directory(const workspace_discovery::DiscoveryProjection* projection) const;
  // The remote workspace shown, empty for none: the shell then shows the remote workspace page.
  std::string shown_remote() const;
  // A row or "Open view" pressed: that workspace becomes the one shown, connected first.
  void open(const OpenRequest& request);
  // Back to the local workspaces; the connection keeps running.
  void close_view();

  workspace_network::WorkspaceNetwork& network() { return *network_; }
  const workspace_network::WorkspaceNetwork& network() const { return *network_; }
  const std::string& last_readiness_line() const { return readiness_line_; }

  // The remote workspace page's records of every remote workspace looked at, and the network the
  // page, its header and the sidebar's remote sections reach the current view through.
  remote_workspace_ui::Pages& pages() { return pages_; }
  remote_workspace_ui::Network& page_network() { return page_network_; }

 private:
  std::unique_ptr<workspace_network::WorkspaceNetwork> network_;
  PageNetwork page_network_;
  remote_workspace_ui::Pages pages_;
  std::shared_ptr<workspace_network::DiscoverySource> directory_;
  std::function<void(std::string_view)> diagnostics_;
  // The window whose waker the hook holds; the hook is replaced when the window changes.
  const void* woken_window_ = nullptr;
  std::string readiness_line_;
  std::uint64_t generation_seen_ = 0;
};

}  // namespace workspace_network_view
