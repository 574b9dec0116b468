/*
 * Declares the adapter through which the demonstration's script reads and drives the application,
 * so that the script depends on the Host interface and not on the application class. The overrides
 * work on the application itself, and several return references into it.
 */
#pragma once
// The application as the offline demonstration sees it: what its script may ask and change.

#include "native_demo/native_demo.hpp"

namespace deskloom {

class Deskloom;

class ApplicationDemoHost final : public native_demo::Host {
 public:
  explicit ApplicationDemoHost(Deskloom& app) : app_(app) {}

  const storage::Settings& settings() const override;
  base::Status change_settings(const std::function<base::Result<bool>(storage::Settings&)>& change) override;
  std::vector<conversation_view::ChatAgent>& structured_agents() override;
  std::size_t occupied_desks(std::size_t workspace, std::size_t room) const override;
  void add_structured_agent(conversation_view::ChatAgent agent) override;
  manager_runtime::Managers& manager_host() override;
  void select_structured(std::optional<std::size_t> position) override;
  void show(native_demo::Page page) override;
  void select_task(base::ManagedTaskId task) override;
  void begin_demonstration(base::MonoTime now) override;
  native_demo::Part& demonstration() override;

 private:
  // Borrowed, not owned: the application must outlive this host and the references it hands out.
  Deskloom& app_;
};

}  // namespace deskloom
