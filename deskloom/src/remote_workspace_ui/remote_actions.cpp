/*
 * Queues the changes a viewer asks for on an action list it borrows, so success means only that an
 * action was appended. Board calls funnel through send and console calls through
 * RemoteManagerActions::action; these two hold the edit check, and a refusal leaves the list as it
 * was. Message and make_template first look up, in the view's published documents, the values that
 * pin the action to the agent's present state, and fail with their own sentence when one is
 * absent.
 */
#include "remote_workspace_ui/remote_actions.hpp"

#include "remote_workspace_ui/readers.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;
namespace surface = workspace_document::surface;

// Drops the success sentence, for callers that can report only a refusal.
base::Status status_of(const base::Result<std::string>& sent) {
  if (!sent) return base::fail(sent.error());
  return {};
}

}  // namespace

base::Result<std::string> RemoteTaskActions::send(wc::Action action) {
  if (!may_edit_) return base::fail(std::string(host_unavailable));
  actions_.push_back(std::move(action));
  return std::string(sent_to_host);
}

base::Status RemoteTaskActions::archive_completed(base::WorkspaceId) { return status_of(send(wc::ArchiveCompleted{})); }

// The folder and workspace go unused: the action identifies the orphan by its name and plan
// revision alone.
base::Status RemoteTaskActions::recover_field_plan(const std::string&, base::WorkspaceId,
                                                   const manager_view::FieldMoveOrphan& orphan, bool relink) {
  return status_of(send(wc::RecoverFieldPlan{orphan.name, orphan.plan_revision, relink}));
}

base::Result<std::string> RemoteTaskActions::command(const manager::Actor&, manager::ManagerCommand command) {
  return send(wc::Manager{std::move(command)});
}

base::Result<std::string> RemoteTaskActions::move_task_field_to_plan(const std::string&, const manager::Actor&,
                                                                     base::ManagedTaskId task,
                                                                     std::uint64_t expected_revision,
                                                                     manager::TaskField field, std::string plan) {
  // A plan name in the last field moves the text out to that plan; reinline_task_field sends the
  // same action with none to bring it back.
  return send(wc::TaskField{task.value, expected_revision, field, std::move(plan)});
}

base::Result<std::string> RemoteTaskActions::reinline_task_field(const std::string&, const manager::Actor&,
                                                                 base::ManagedTaskId task,
                                                                 std::uint64_t expected_revision,
                                                                 manager::TaskField field) {
  return send(wc::TaskField{task.value, expected_revision, field, std::nullopt});
}

base::Status RemoteTaskActions::link_existing_plan(const std::string&, base::WorkspaceId, base::ManagedTaskId task,
                                                   std::uint64_t expected_revision, std::string plan,
                                                   plans_index::PlanLinkRole role,
                                                   plans_index::PlanLinkRequirement requirement) {
  return status_of(send(wc::LinkExistingPlan{task.value, expected_revision, std::move(plan), role, requirement}));
}

base::Status RemoteManagerActions::action(const wc::Action& action) {
  if (!may_edit_) return base::fail(std::string(host_unavailable));
  actions_.push_back(action);
  return {};
}

// The lookup runs before the edit check in action, so a page that may not edit can still get the
// generation sentence instead of the host one.
base::Status RemoteManagerActions::message(std::uint64_t agent, std::string text) {
  const SharedValue manager = view_document(view_, surface::Manager{});
  if (const auto* agents = member(manager, "agents").if_array()) {
    for (const Value& entry : *agents) {
      // An entry whose id is missing or not a number compares unequal to every agent and is passed
      // over.
      if (count(member(entry, "id")) != agent) continue;
      const auto generation = count(member(entry, "generation"));
      // The first entry with this id decides: without a generation the search ends in the same
      // failure as an agent not found.
      if (!generation) break;
      return action(wc::Message{base::AgentId(agent), *generation, std::move(text)});
    }
  }
  return base::fail(std::string(generation_unavailable));
}

base::Status RemoteManagerActions::make_template(std::uint64_t agent, std::string name) {
  const SharedValue provider = view_document(view_, surface::Provider{agent});
  // Null means the document has not arrived, which is told apart from one that arrived without a
  // generation or revision.
  if (!provider) return base::fail(std::string(configuration_loading));
  const auto generation = count(member(*provider, "generation"));
  if (!generation) return base::fail(std::string(generation_unavailable));
  auto revision = text(member(*provider, "revision"));
  if (!revision) return base::fail(std::string(revision_unavailable));
  return action(wc::TemplateFromAgent{agent, *generation, std::move(name), std::move(*revision)});
}

}  // namespace remote_workspace_ui
