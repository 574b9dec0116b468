#pragma once
// The manager board's and manager console's changes on a viewer: each call becomes one workspace
// action on the frame's list, or is refused at once with a fixed sentence when the page may not
// edit. The adapters live for one frame.

#include <string_view>
#include <vector>

#include "manager_view/manager_view.hpp"
#include "workspace_network/remote_view.hpp"

namespace remote_workspace_ui {

inline constexpr std::string_view sent_to_host = "Sent to host; awaiting its receipt";
inline constexpr std::string_view host_unavailable = "Host is offline or administration is disabled";
inline constexpr std::string_view generation_unavailable = "Agent generation unavailable";
inline constexpr std::string_view configuration_loading =
    "Loading selected agent configuration; wait for its state before saving a template";
inline constexpr std::string_view revision_unavailable = "Agent configuration revision unavailable";

using Actions = std::vector<workspace_commands::Action>;

class RemoteTaskActions final : public manager_view::TaskActions {
 public:
  RemoteTaskActions(Actions& actions, bool may_edit) : actions_(actions), may_edit_(may_edit) {}

  base::Status archive_completed(base::WorkspaceId workspace) override;
  base::Status recover_field_plan(const std::string& folder, base::WorkspaceId workspace,
                                  const manager_view::FieldMoveOrphan& orphan, bool relink) override;
  base::Result<std::string> command(const manager::Actor& actor, manager::ManagerCommand command) override;
  base::Result<std::string> move_task_field_to_plan(const std::string& folder, const manager::Actor& actor,
                                                    base::ManagedTaskId task, std::uint64_t expected_revision,
                                                    manager::TaskField field, std::string plan) override;
  base::Result<std::string> reinline_task_field(const std::string& folder, const manager::Actor& actor,
                                                base::ManagedTaskId task, std::uint64_t expected_revision,
                                                manager::TaskField field) override;
  base::Status link_existing_plan(const std::string& folder, base::WorkspaceId workspace, base::ManagedTaskId task,
                                  std::uint64_t expected_revision, std::string plan, plans_index::PlanLinkRole role,
                                  plans_index::PlanLinkRequirement requirement) override;

  // The page clears the new task's title once the host's receipt says the task was created.
  bool settles_later() const override { return true; }

  // Appends the action: "Sent to host; awaiting its receipt", or the refusal.
  base::Result<std::string> send(workspace_commands::Action action);

 private:
  Actions& actions_;
  bool may_edit_;
};

class RemoteManagerActions final : public manager_view::ManagerActions {
 public:
  RemoteManagerActions(Actions& actions, const workspace_network::RemoteView& view, bool may_edit)
      : actions_(actions), view_(view), may_edit_(may_edit) {}

  base::Status action(const workspace_commands::Action& action) override;
  base::Status make_template(std::uint64_t agent, std::string name) override;
  base::Status message(std::uint64_t agent, std::string text) override;

 private:
  Actions& actions_;
  const workspace_network::RemoteView& view_;
  bool may_edit_;
};

}  // namespace remote_workspace_ui
