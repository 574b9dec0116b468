// Plan and task-field actions: plan files in the workspace's own folder (a viewer never names a
// path) kept in step with the plan index and the tasks of the manager state. Once a file has been
// written or deleted, a failure of the bookkeeping that follows is uncertain, never refused.

#include <chrono>

#include <fmt/format.h>

#include "manager_view/manager_view.hpp"
#include "plans/plans.hpp"
#include "plans_view/plan_tool.hpp"
#include "remote_host/executor_shared.hpp"

namespace remote_host::detail {

namespace {

// Carries out plan and task-field actions on files in the workspace's folder and on the shared
// manager state. Handlers find the workspace in the settings, take its directory as the folder,
// check what the caller last saw, and then make the change. Plan edits, links of existing plans,
// field moves and recoveries are refused at the start unless storage is persistent and healthy and
// the manager state has no unsaved changes. Saving a plan runs stored_revision, reads the file
// back and records that document in the index; deleting removes the file first and then marks it
// missing.
bool storage_writable(const Workplace& app) {
  return app.persistent() && app.managers().storage_healthy() && !app.managers().dirty();
}

// Host time as whole seconds since the Unix epoch. A clock set before 1970 gives 0, because a
// plain cast of -5 to the unsigned type would give 18446744073709551611.
std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

ExternalResult delete_plan(Call& call, const std::string& folder, const wc::Plan& action) {
  auto loaded = plans::load(folder, action.name);
  if (!loaded) return refused(loaded.error());
  // A delete must carry a revision: without one, or with one that differs from the file just
  // loaded, the file stays. Writes are looser, since a missing revision is passed on to the plan
  // store.
  if (!action.expected_revision || *action.expected_revision != loaded->revision)
    return refused("Plan changed; refresh before deleting");
  if (auto deleted = plans::delete_plan(folder, action.name); !deleted) return refused(deleted.error());
  auto marked = call.app.managers().edit([&](manager::ManagerEngine& engine) -> base::Status {
    // Runs after the file is gone, so a failed delete leaves the index as it was. If this edit
    // fails instead, the deletion cannot be taken back, hence uncertain below.
    engine.host_snapshot().plans_index.edit().mark_missing(call.workspace, action.name);
    return {};
  });
  if (!marked) return uncertain(marked.error());
  return std::string("Host plan deleted");
}

// The plan store's outcome: the new revision, or the refusal (a conflict names the current one).
base::Result<std::string> stored_revision(const std::string& folder, const wc::Plan& action) {
  // Nullopt can get here for a write; plan() has already turned away an append without a revision.
  const std::optional<std::string_view> expected =
      action.expected_revision ? std::optional<std::string_view>(*action.expected_revision) : std::nullopt;
  const auto conflict = [](const std::string& current) {
    return base::fail(fmt::format("Plan changed; current revision {}", current));
  };
  if (const auto* write = std::get_if<wc::PlanWrite>(&action.action)) {
    // The store answers in two layers: an error in the outer result, and a conflict as a value
    // inside it. Both leave here as a failure, which plan() reports as refused.
    auto written = plans::write(folder, action.name, write->content, expected);
    if (!written) return base::fail(written.error());
    if (const auto* lost = std::get_if<plans::WriteConflict>(&*written)) return conflict(lost->current_revision);
    if (const auto* created = std::get_if<plans::Created>(&*written)) return created->revision;
    return std::get<plans::Replaced>(*written).revision;
  }
  // Reached with an append, because plan() sends deletes elsewhere before calling this; a delete
  // would make std::get throw.
  auto appended = plans::append(folder, action.name, std::get<wc::PlanAppend>(action.action).content, expected);
  if (!appended) return base::fail(appended.error());
  if (const auto* lost = std::get_if<plans::AppendConflict>(&*appended)) return conflict(lost->current_revision);
  return std::get<plans::Appended>(*appended).revision;
}

}  // namespace

ExternalResult plan(Call& call, const wc::Plan& action) {
  if (!storage_writable(call.app)) return refused("Host workspace storage is not writable");
  const auto at = workspace_at(call.app, call.workspace);
  if (!at) return refused("Workspace is no longer available");
  const std::string folder = call.app.settings().workspaces[*at].directory;
  // Deletes branch off before the editable check below, which therefore covers writes and appends.
  if (std::holds_alternative<wc::PlanDelete>(action.action)) return delete_plan(call, folder, action);

  const plans_index::PlanMetadata* entry = call.app.managers().saved().plans_index->get(call.workspace, action.name);
  if (auto editable = plans_index::require_content_editable(entry); !editable) return refused(editable.error());
  if (std::holds_alternative<wc::PlanAppend>(action.action) && !action.expected_revision)
    return refused("Append requires a revision");
  auto revision = stored_revision(folder, action);
  if (!revision) return refused(revision.error());
  // The index is fed from the file as read back, not from the text sent. The content is stored by
  // now, so a failure no longer means that nothing happened.
  auto reloaded = plans::load(folder, action.name);
  if (!reloaded) return uncertain(reloaded.error());
  if (auto observed = plans_view::observe_plan_document(call.app.managers(), call.workspace, *reloaded); !observed)
    return uncertain(observed.error());
  return fmt::format("Host plan saved at revision {}", *revision);
}

// Handles the two manager commands that depend on a plan file, link and status. It reads the file
// to compare revisions but does not write it, so a failed edit is reported as refused.
ExternalResult manager_plan_command(Call& call, const wc::Manager& action) {
  const auto at = workspace_at(call.app, call.workspace);
  if (!at) return refused("Workspace no longer exists");
  const auto* link = action.command.get_if<manager::ManagerCommand::PlanLink>();
  const auto* status = action.command.get_if<manager::ManagerCommand::PlanStatus>();
  if (!link && !status) return refused("This command does not need an external plan operation");
  const std::string folder = call.app.settings().workspaces[*at].directory;

  std::optional<plans::Document> loaded;
  // Removing a link skips the file, so a plan that cannot be loaded does not block it here.
  // Testing status first matters: link is null for a status command, and the short circuit keeps
  // it from being dereferenced.
  if (status || link->action != manager::PlanLinkAction::Remove) {
    const std::string& name = status ? status->name : link->name;
    const std::string& expected = status ? status->expected_content_revision : link->expected_content_revision;
    auto found = plans::load(folder, name);
    if (!found) return refused(found.error());
    if (found->revision != expected)
      return refused("Plan content changed on the host; refresh before changing links or lifecycle");
    loaded = std::move(*found);
  }
  // A copy, because action is const and the host's own time replaces the recorded_at that the
  // request carried.
  manager::ManagerCommand command = action.command;
  const std::uint64_t now = unix_seconds();
  if (auto* l = std::get_if<manager::ManagerCommand::PlanLink>(&command.operation)) l->recorded_at = now;
  if (auto* s = std::get_if<manager::ManagerCommand::PlanStatus>(&command.operation)) s->recorded_at = now;

  auto applied = call.app.managers().edit([&](manager::ManagerEngine& engine) -> base::Result<manager::ApplyResult> {
    if (loaded) {
      // The index learns the checked revision in the same edit and before the command is applied,
      // so the engine works with an index that matches the file just read.
      auto seen = engine.host_snapshot().plans_index.edit().observe(call.workspace, loaded->name, loaded->title,
                                                                     loaded->revision);
      if (!seen) return base::fail(seen.error());
    }
    return engine.apply(manager::Actor::user(), std::move(command));
  });
  if (!applied) return refused(applied.error());
  return applied->message;
}

ExternalResult link_existing_plan(Call& call, const wc::LinkExistingPlan& action) {
  if (!storage_writable(call.app)) return refused("Host storage is not writable");
  const auto at = workspace_at(call.app, call.workspace);
  if (!at) return refused("Workspace no longer exists");
  manager_view::LocalTaskActions tasks(call.app.managers());
  // This handler itself checks storage and workspace; task, revision, role and requirement are
  // passed on unexamined.
  if (auto linked = tasks.link_existing_plan(call.app.settings().workspaces[*at].directory, call.workspace,
                                             base::ManagedTaskId(action.task), action.expected_revision, action.name,
                                             action.role, action.requirement);
      !linked)
    return refused(linked.error());
  return std::string("Host linked the current plan revision to the task");
}

ExternalResult task_field(Call& call, const wc::TaskField& action) {
  if (!storage_writable(call.app)) return refused("Host workspace storage is not writable");
  const auto at = workspace_at(call.app, call.workspace);
  if (!at) return refused("Workspace no longer exists");
  const auto& tasks = call.app.managers().saved().tasks;
  // Both the id and the workspace must match, so a task that exists in another workspace is
  // refused like an unknown one.
  const bool inside = std::any_of(tasks.begin(), tasks.end(), [&](const manager::ManagedTask& task) {
    return task.id.value == action.task && task.workspace_id == call.workspace;
  });
  if (!inside) return refused("Task is outside the admitted workspace");
  const std::string folder = call.app.settings().workspaces[*at].directory;
  const base::ManagedTaskId task(action.task);
  // The title selects the direction: with one the field moves into a plan, without one it goes
  // back inline.
  auto moved = action.title ? call.app.managers().move_task_field_to_plan(folder, manager::Actor::user(), task,
                                                                        action.expected_revision, action.field,
                                                                        *action.title)
                            : call.app.managers().reinline_task_field(folder, manager::Actor::user(), task,
                                                                    action.expected_revision, action.field);
  // The manager reports an unclear outcome through the start of its error text. "uncertain: not
  // saved" becomes uncertain, while "Uncertain" or "result uncertain" counts as refused, so
  // rewording those messages changes what the caller is told.
  if (!moved) return moved.error().starts_with("uncertain") ? uncertain(moved.error()) : refused(moved.error());
  return *moved;
}

ExternalResult recover_field_plan(Call& call, const wc::RecoverFieldPlan& action) {
  if (!storage_writable(call.app)) return refused("Host storage is not writable");
  const auto at = workspace_at(call.app, call.workspace);
  if (!at) return refused("Workspace no longer exists");
  const auto& orphans = call.app.managers().field_move_orphans();
  // The name alone is not enough: the plan revision must match too, so a record that changed since
  // the viewer saw it is not acted on.
  const auto found = std::find_if(orphans.begin(), orphans.end(), [&](const manager_runtime::FieldMoveOrphan& o) {
    return o.workspace_id == call.workspace && o.name == action.name && o.plan_revision == action.plan_revision;
  });
  if (found == orphans.end()) return refused("Recovery record changed; refresh before recovering the plan");
  // A copy: the host drops the orphan from the list it lives in.
  const manager_runtime::FieldMoveOrphan orphan = *found;
  const std::string folder = call.app.settings().workspaces[*at].directory;
  const base::Status done = action.relink
                                ? call.app.managers().relink_field_move_orphan(folder, manager::Actor::user(), orphan)
                                : call.app.managers().remove_field_move_orphan(folder, call.workspace, orphan);
  if (!done) return refused(done.error());
  return std::string("Host completed plan recovery");
}

}  // namespace remote_host::detail
