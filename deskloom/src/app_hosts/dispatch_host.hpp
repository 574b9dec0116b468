/*
 * Declares the adapter between the tool dispatcher and the application, so that the dispatcher can
 * be written against an interface alone. It serves queries, gives access to the parts that answer
 * tool calls, and passes on launches and the outcome of answers. State stays in the application;
 * the workplace objects made here cover the operations bound to one workspace.
 */
#pragma once
// The application as the tool dispatcher sees it: the settings, the terminal and structured
// agents, the parts whose tools the agents call and the operations a launch needs.

#include "manager_tools/dispatch.hpp"

namespace deskloom {

class Deskloom;

class ApplicationDispatchHost final : public manager_tools::DispatchHost {
 public:
  explicit ApplicationDispatchHost(Deskloom& app) : app_(app) {}

  const storage::Settings& settings() const override;
  std::vector<conversation_view::ChatAgent>& structured_agents() override;
  base::json::Array terminal_entries(std::size_t workspace) const override;
  // The workspace handed to the callback is that of the terminal whose bridge carried the call.
  void each_terminal_call(const std::function<void(std::size_t workspace, local_tools::Call& call)>& answer) override;
  std::uint64_t terminal_activity() const override;
  manager_runtime::Managers& managers() override;
  plugin_tools::PluginsPart& plugins() override;
  application_view::ConnectionsPart& applications() override;
  plans_view::PlansUi& plans() override;
  base::WorkerGroup& workers() override;
  const Located& located() const override;
  bool installing() const override;
  base::Result<std::uint64_t> start_structured(structured::ProviderKind provider, std::size_t workspace,
                                               std::size_t room, std::optional<std::uint64_t> account) override;
  base::Status ensure_launch_slots(std::size_t workspace, std::size_t room, std::uint64_t extra) override;
  std::unique_ptr<manager_tools::Workplace> workplace(std::size_t workspace) override;
  void answer_refused(std::string line) override;
  void answer_handed() override;
  std::function<void()> waker() const override;
  void repaint_after(double seconds) override;

 private:
  // Borrowed: the application must outlive this host and also the workplaces it creates, which
  // keep the same reference.
  Deskloom& app_;
};

}  // namespace deskloom
