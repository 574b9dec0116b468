#pragma once
// The manager pages of a workspace: the task board (filters, cards in virtualised rows, the
// create-task form, the cancellation window), the task detail with its progress, and the manager
// console (roles, policy, messages, deliveries, launches). They draw from the host's read-only
// projection and change nothing themselves: every change goes through `TaskActions` or
// `ManagerActions`, whose refusals come back as sentences for the page's status line.
//
// User-interface thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/result.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_view/board_model.hpp"
#include "plan_cache/plan_cache.hpp"
#include "storage/settings.hpp"
#include "workspace_commands/workspace_commands.hpp"

namespace conversation_view {
struct ChatAgent;
}

namespace manager_view {

using manager_runtime::ManagerProjection;
using manager_runtime::SnapshotGauge;

// A plan file left by an interrupted move of a task field into a plan.
using manager_runtime::FieldMoveOrphan;

struct AmendDraft {
  std::string instructions;
  std::string acceptance;
  std::uint64_t base_revision = 0;
};

// The interface state of the board, the detail, the form and the console; kept across frames,
// never saved.
struct ManagerUi {
  // board
  std::optional<std::pair<base::ManagedTaskId, std::uint64_t>> cancel_request;
  TaskRowVirtualizer grid_rows;
  std::optional<base::ManagedTaskId> selected_task;
  std::string cancel_reason;
  std::string rationale;
  std::string search;
  std::optional<base::GroupId> room_filter;
  std::optional<base::ManagedTaskId> plan_focus;
  bool scroll_to_focus = false;
  std::uint64_t owner_filter = 0;
  std::uint64_t reviewer_filter = 0;
  std::map<std::uint64_t, float> card_motion;
  TaskStateFilter state_filter;
  bool cancel_dependents = false;
  // detail
  std::map<std::uint64_t, std::uint64_t> worker_choice;
  std::map<std::uint64_t, AmendDraft> amend_drafts;
  std::optional<base::ManagedTaskId> link_target;
  std::string link_plan;
  std::uint8_t link_role = 0;
  std::uint8_t link_requirement = 0;
  // create-task form
  base::GroupId new_task_room;
  std::string new_task_title;
  std::string new_task_instructions;
  std::string new_task_acceptance;
  std::optional<base::ManagedTaskId> new_task_parent;
  std::uint64_t new_task_reviewer = 0;
  std::set<std::uint64_t> new_task_prerequisites;
  // console
  std::optional<base::GroupId> assign_scope;  // none: the whole workspace
  std::uint64_t assign_agent = 0;
  manager::ManagerPolicy policy_edit;
  std::uint64_t configuring_agent = 0;
  std::uint64_t configuring_revision = 0;
  std::uint64_t message_recipient = 0;
  std::string message_text;
  // templates panel
  std::string template_name;
  std::optional<std::uint64_t> selected_template;
  std::string new_agent_name;
};

// The board's and the detail's changes. Each returns nothing or a message on success, and a
// failure sentence otherwise.
class TaskActions {
 public:
  virtual ~TaskActions() = default;
  virtual base::Status archive_completed(base::WorkspaceId workspace) = 0;
  virtual base::Status recover_field_plan(const std::string& folder, base::WorkspaceId workspace,
                                          const FieldMoveOrphan& orphan, bool relink) = 0;
  virtual base::Result<std::string> command(const manager::Actor& actor, manager::ManagerCommand command) = 0;
  virtual base::Result<std::string> move_task_field_to_plan(const std::string& folder, const manager::Actor& actor,
                                                            base::ManagedTaskId task, std::uint64_t expected_revision,
                                                            manager::TaskField field, std::string plan) = 0;
  virtual base::Result<std::string> reinline_task_field(const std::string& folder, const manager::Actor& actor,
                                                        base::ManagedTaskId task, std::uint64_t expected_revision,
                                                        manager::TaskField field) = 0;
  virtual base::Status link_existing_plan(const std::string& folder, base::WorkspaceId workspace,
                                          base::ManagedTaskId task, std::uint64_t expected_revision, std::string plan,
                                          plans_index::PlanLinkRole role,
                                          plans_index::PlanLinkRequirement requirement) = 0;
  // Whether a successful `command` is only on its way (a viewer's, settled later by the host's
  // receipt); the board then leaves the new task's form as it is, for its owner to clear once the
  // task exists.
  virtual bool settles_later() const { return false; }
};

// The console's changes.
class ManagerActions {
 public:
  virtual ~ManagerActions() = default;
  virtual base::Status action(const workspace_commands::Action& action) = 0;
  virtual base::Status make_template(std::uint64_t agent, std::string name) = 0;
  virtual base::Status message(std::uint64_t agent, std::string text) = 0;
};

// The local host as the board's `TaskActions`.
class LocalTaskActions final : public TaskActions {
 public:
  explicit LocalTaskActions(manager_runtime::Managers& host) : host_(host) {}
  base::Status archive_completed(base::WorkspaceId workspace) override;
  base::Status recover_field_plan(const std::string& folder, base::WorkspaceId workspace,
                                  const FieldMoveOrphan& orphan, bool relink) override;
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

  // Whether a command of this frame was carried out.
  bool any_succeeded() const { return succeeded_; }

 private:
  manager_runtime::Managers& host_;
  bool succeeded_ = false;
};

// The local host, the live structured agents and the page's workspace as the console's actions.
class LocalManagerActions final : public ManagerActions {
 public:
  LocalManagerActions(manager_runtime::Managers& host, std::span<const conversation_view::ChatAgent> agents,
                      const storage::Workspace& workspace)
      : host_(host), agents_(agents), workspace_(workspace) {}
  base::Status action(const workspace_commands::Action& action) override;
  base::Status make_template(std::uint64_t agent, std::string name) override;
  base::Status message(std::uint64_t agent, std::string text) override;

  // Whether a command of this frame was carried out.
  bool any_succeeded() const { return succeeded_; }

 private:
  manager_runtime::Managers& host_;
  std::span<const conversation_view::ChatAgent> agents_;
  const storage::Workspace& workspace_;
  bool succeeded_ = false;
};

// One frame of the board: the interface state, the actions, and the two requests the caller acts
// on after the frame.
struct TaskDetails {
  ManagerUi& ui;
  TaskActions& actions;
  std::optional<std::string> open_plan;
  bool refresh_plans = false;
};

// What the board needs besides the interface state.
struct BoardInputs {
  const ManagerProjection& projection;
  const storage::Workspace& workspace;
  const plan_cache::Catalog* plans = nullptr;
  bool plans_loading = false;
  bool writable = true;
  SnapshotGauge gauge;
  std::span<const FieldMoveOrphan> orphans;
};

// The board of one workspace; a failure sentence of the frame replaces `status`.
void board(TaskDetails& details, const BoardInputs& in, std::string& status);

// The console of one workspace; `open_agent` receives an agent whose console is to be opened.
// Without `editing` the console still opens a manager's conversation and lets its scope, pickers
// and configuration be looked at; only what would send a change is disabled.
void manager_console(ManagerUi& ui, ManagerActions& actions, const ManagerProjection& projection,
                     const storage::Workspace& workspace, const std::string& scope_key,
                     std::span<const manager::AgentRecord> agents, std::optional<std::uint64_t>& open_agent,
                     std::optional<std::string>& status, bool editing);

// The pieces shared by the pages. An agent picker's box is `agent_picker_width` wide.
inline constexpr float agent_picker_width = 170.0f;
void agent_picker(const char* label, std::uint64_t& selected, std::span<const manager::AgentRecord> agents,
                  std::optional<base::GroupId> room);
void policy_fields(manager::ManagerPolicy& policy, const manager::SharedList<manager::ManagedTask>& tasks,
                   const manager::SharedList<manager::WorkerTemplate>& templates, base::WorkspaceId workspace);
void section_header(std::uint8_t group, std::size_t shown, const manager::SharedList<manager::ManagedTask>& tasks,
                    std::span<const std::size_t> positions);
void step_mark_chip(manager::TaskStepState state);
void badge(std::string_view glyph, theme::Color colour, std::string_view label);

// The "create_task" command the form's fields make.
manager::ManagerCommand create_task_command(const ManagerUi& ui, const ManagerProjection& projection);

// What the last frame drew, for tests and the window walkthrough: controls with their rectangles
// and whether they were enabled, and texts with their colours.
struct DrawnControl {
  std::string label;
  ImRect rect;
  bool enabled = true;
  std::string hint;  // the hover text of a disabled control
};
struct DrawnText {
  std::string text;
  theme::Color colour;
};
struct DrawnMeter {
  std::string text;
  float fraction = 0;
};
struct FrameRecord {
  std::vector<DrawnControl> controls;
  std::vector<DrawnText> texts;
  std::vector<DrawnMeter> meters;
  std::vector<std::uint64_t> cards;  // task ids of the cards drawn, in drawing order
  std::vector<ImRect> card_rects;
  const DrawnControl* control(std::string_view label) const;
  const DrawnText* text(std::string_view needle) const;  // the first text containing `needle`
  const DrawnText* exact(std::string_view text) const;
  void clear();
};
// The record of the last frame (the board and the console share it; each page clears it).
FrameRecord& last_frame();

}  // namespace manager_view
