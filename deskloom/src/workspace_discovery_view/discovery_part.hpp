#pragma once
// The application's part for workspace discovery: the one discovery controller, built at start-up
// in its always-available form, and its frame step, which hands it the sign-in's current authority
// and the local workspaces and then polls it. It never waits.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "product_login/product_login.hpp"
#include "storage/settings.hpp"
#include "workspace_discovery/controller.hpp"

namespace gui {
class Context;
}

namespace workspace_discovery_view {

// Whether discovery takes part in this run, and with which service: only with a settings file, a
// persistent run and no "smoke" argument, and then as the environment says. The test build's
// authorities, if any, are the ones the sign-in trusts.
struct DiscoveryStart {
  std::optional<workspace_discovery::WorkspaceDiscoveryConfig> config;
  std::filesystem::path journal_path;
};
DiscoveryStart discovery_start(const std::optional<std::filesystem::path>& settings_file, bool persistent, bool smoke,
                               const std::optional<std::filesystem::path>& trust_anchors);

// The offered workspaces: every workspace of the settings, by identifier and name.
std::vector<workspace_discovery::LocalHostedWorkspace> local_workspaces(const storage::Settings& settings);

class DiscoveryPart {
 public:
  DiscoveryPart(std::optional<workspace_discovery::WorkspaceDiscoveryConfig> config, std::filesystem::path journal_path,
                workspace_discovery::WorkerSeams seams = {});

  // The frame's step.
  void step(const std::optional<product_login::ProductDiscoveryAuthority>& authority,
            const std::vector<workspace_discovery::LocalHostedWorkspace>& local);
  // The step as the frame runs it, offering the settings' workspaces: the worker's answers and the
  // heartbeat's due time are looked at by later frames.
  void frame_step(const std::optional<product_login::ProductDiscoveryAuthority>& authority,
                  const storage::Settings& settings, gui::Context& context);
  // A panel's click: the current authority first, so an action taken just after a sign-out meets
  // no authority; a refused action is dropped.
  bool apply(const workspace_discovery::DiscoveryAction& action,
             const std::optional<product_login::ProductDiscoveryAuthority>& authority);

  const workspace_discovery::DiscoveryProjection& projection() const { return controller_->projection(); }
  workspace_discovery::WorkspaceDiscoveryController& controller() { return *controller_; }

 private:
  std::unique_ptr<workspace_discovery::WorkspaceDiscoveryController> controller_;
};

}  // namespace workspace_discovery_view
