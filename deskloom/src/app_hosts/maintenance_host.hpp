#pragma once
// The application as the provider maintenance part sees it: the structured agents' providers and
// places, the settings' folders, the status lines and the located provider tools.

#include "provider_maintenance/provider_maintenance.hpp"

namespace deskloom {

class Deskloom;

class ApplicationMaintenanceHost final : public provider_maintenance::Host {
 public:
  explicit ApplicationMaintenanceHost(Deskloom& app) : app_(app) {}

  bool demonstration() const override;
  bool settings_writable() const override;
  std::string workspace_folder(std::size_t workspace) const override;
  std::vector<provider_maintenance::AgentFacts> agents() const override;
  base::Status restart_agent(std::size_t agent) override;
  void refuse(Request request, std::string line) override;
  void succeeded(Request request) override;
  void maintenance_line(std::optional<provider_catalog::Provider> provider, std::string line) override;
  void relocated(provider_catalog::Provider provider, std::optional<providers::Command> command) override;
  void rescan() override;
  void repaint_after(double seconds) override;

 private:
  Deskloom& app_;
};

}  // namespace deskloom
