/*
 * Decides whether discovery takes part in a run, then feeds the one controller from the frame
 * loop. discovery_start yields the configuration and journal path that the constructor passes on,
 * and frame_step turns the settings into the offered workspaces, runs step and schedules the next
 * frame from the resulting projection. Clicks go through apply instead, between or after those
 * steps.
 */
#include "workspace_discovery_view/discovery_part.hpp"

#include "gui/context.hpp"

namespace workspace_discovery_view {

namespace wd = workspace_discovery;

DiscoveryStart discovery_start(const std::optional<std::filesystem::path>& settings_file, bool persistent, bool smoke,
                               const std::optional<std::filesystem::path>& trust_anchors) {
  std::optional<std::filesystem::path> settings = settings_file;
  if (!settings) {
    if (auto located = storage::settings_path(); located) settings = std::move(*located);
  }
  // An empty result means no configuration and an empty journal path; the constructor still builds
  // a controller from it, so callers need no null check.
  if (!settings || !persistent || smoke) return {};
  return {wd::WorkspaceDiscoveryConfig::from_environment(trust_anchors), wd::journal_path_beside(*settings)};
}

std::vector<wd::LocalHostedWorkspace> local_workspaces(const storage::Settings& settings) {
  std::vector<wd::LocalHostedWorkspace> local;
  local.reserve(settings.workspaces.size());
  for (const storage::Workspace& workspace : settings.workspaces) local.push_back({workspace.id, workspace.name});
  return local;
}

DiscoveryPart::DiscoveryPart(std::optional<wd::WorkspaceDiscoveryConfig> config, std::filesystem::path journal_path,
                             wd::WorkerSeams seams)
    : controller_(wd::WorkspaceDiscoveryController::new_always_available(std::move(config), std::move(journal_path),
                                                                        std::move(seams))) {}

void DiscoveryPart::step(const std::optional<product_login::ProductDiscoveryAuthority>& authority,
                         const std::vector<wd::LocalHostedWorkspace>& local) {
  // The poll comes last, so it runs with this frame's account and workspace list rather than the
  // previous frame's.
  controller_->observe_account(authority);
  controller_->replace_local_workspaces(local);
  controller_->poll();
}

bool DiscoveryPart::apply(const wd::DiscoveryAction& action,
                          const std::optional<product_login::ProductDiscoveryAuthority>& authority) {
  controller_->observe_account(authority);
  return controller_->apply_action(action);
}

void DiscoveryPart::frame_step(const std::optional<product_login::ProductDiscoveryAuthority>& authority,
                               const storage::Settings& settings, gui::Context& context) {
  step(authority, local_workspaces(settings));
  const auto& shown = projection();
  // The projection is read after the step, so the delay follows its newest state: 0.05 s while
  // busy, 1 s otherwise, and no request at all when unconfigured or signed out.
  if (shown.busy) context.request_repaint_after(0.05);
  else if (shown.phase != workspace_discovery::DiscoveryPhase::NotConfigured &&
           shown.phase != workspace_discovery::DiscoveryPhase::SignedOut)
    context.request_repaint_after(1.0);
}

}  // namespace workspace_discovery_view
