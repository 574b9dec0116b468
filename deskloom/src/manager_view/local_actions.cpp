// The local manager host behind the board's and the console's actions. Every change is one
// transaction of the host; a refusal comes back as its sentence and changes nothing.

#include <chrono>

#include "conversation_view/chat_agent.hpp"
#include "manager_view/manager_view.hpp"
#include "plans/plans.hpp"

namespace manager_view {

namespace {

// Whole seconds since the Unix epoch. A clock set before 1970 counts negative and is held at 0,
// since a cast of -5 would wrap to 18446744073709551611.
std::uint64_t action_now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

template <class T>
base::Status status_of(const base::Result<T>& result) {
  // Drops the value of a successful result and keeps only the error, for callers whose interface
  // promises no message.
  if (!result) return base::fail(result.error());
  return {};
}

// `result`, noted in `succeeded` when it holds.
template <class T>
T noted(bool& succeeded, T result) {
  // Only ever sets the flag, so a later refusal does not hide an earlier success. Nothing here
  // resets it: `any_succeeded` covers the whole life of the actions object.
  if (result) succeeded = true;
  return result;
}

}  // namespace

base::Status LocalTaskActions::archive_completed(base::WorkspaceId workspace) {
  // Read once before the edit, so everything the transaction stamps carries the same time.
  const std::uint64_t now = action_now_seconds();
  return noted(succeeded_, status_of(host_.edit([&](manager::ManagerEngine& engine) {
    return workspace_commands::apply_domain_action(engine, workspace, workspace_commands::ArchiveCompleted{}, now);
  })));
}

base::Status LocalTaskActions::recover_field_plan(const std::string& folder, base::WorkspaceId workspace,
                                                  const FieldMoveOrphan& orphan, bool relink) {
  // A copy: the host drops the orphan from the list the argument may belong to.
  const FieldMoveOrphan copy = orphan;
  // Relinking passes no workspace, while removal needs it. Both take the local copy, never the
  // caller's reference.
  if (relink) return noted(succeeded_, host_.relink_field_move_orphan(folder, manager::Actor{}, copy));
  return noted(succeeded_, host_.remove_field_move_orphan(folder, workspace, copy));
}

base::Result<std::string> LocalTaskActions::command(const manager::Actor& actor, manager::ManagerCommand command) {
  return noted(succeeded_, host_.command(actor, std::move(command)));
}

base::Result<std::string> LocalTaskActions::move_task_field_to_plan(const std::string& folder,
                                                                    const manager::Actor& actor,
                                                                    base::ManagedTaskId task,
                                                                    std::uint64_t expected_revision,
                                                                    manager::TaskField field, std::string plan) {
  return noted(succeeded_, host_.move_task_field_to_plan(folder, actor, task, expected_revision, field, plan));
}

base::Result<std::string> LocalTaskActions::reinline_task_field(const std::string& folder, const manager::Actor& actor,
                                                                base::ManagedTaskId task,
                                                                std::uint64_t expected_revision,
                                                                manager::TaskField field) {
  return noted(succeeded_, host_.reinline_task_field(folder, actor, task, expected_revision, field));
}

base::Status LocalTaskActions::link_existing_plan(const std::string& folder, base::WorkspaceId workspace,
                                                  base::ManagedTaskId task, std::uint64_t expected_revision,
                                                  std::string plan, plans_index::PlanLinkRole role,
                                                  plans_index::PlanLinkRequirement requirement) {
  // The lookup can fail or succeed without finding a plan, and both give the same sentence. The
  // outer result is tested first because the inner one may only be read when it holds.
  auto entry = plans::entry(folder, plan);
  if (!entry || !*entry) return base::fail("Choose an existing plan");
  // Checked before the edit begins, because the revision is dereferenced twice inside it.
  if (!(*entry)->revision) return base::fail("Plan revision is unavailable");
  const plans::Entry found = **entry;
  const std::uint64_t now = action_now_seconds();
  // Observing the plan and adding the link share one transaction, so no other edit comes between
  // the metadata revision that is read and the command that relies on it.
  return noted(succeeded_, status_of(host_.edit([&](manager::ManagerEngine& engine) -> base::Result<manager::ApplyResult> {
    // The plan as just listed, so the link pins what the file holds now.
    auto seen = engine.host_snapshot().plans_index.edit().observe(workspace, plan, found.title, *found.revision);
    // Returning the error from the callback makes the edit fail with this sentence, before any
    // link command is built.
    if (!seen) return base::fail(seen.error());
    manager::ManagerCommand::PlanLink op;
    op.action = manager::PlanLinkAction::Add;
    op.task_id = task;
    // The task revision is the one the caller passed in, not one read here, so the command carries
    // the state the user was looking at.
    op.expected_task_revision = expected_revision;
    op.name = plan;
    op.role = role;
    op.requirement = requirement;
    op.expected_content_revision = *found.revision;
    // Comes from the observation just made, as observing may itself alter the plan's metadata; a
    // revision read earlier could already be behind.
    op.expected_metadata_revision = seen->metadata_revision;
    op.recorded_at = now;
    return engine.apply(manager::Actor{}, op);
  })));
}

base::Status LocalManagerActions::action(const workspace_commands::Action& action) {
  const std::uint64_t now = action_now_seconds();
  return noted(succeeded_, status_of(host_.edit([&](manager::ManagerEngine& engine) {
    // The workspace is the one the page was built with. `workspace_` is a reference, so that
    // object has to outlive these actions.
    return workspace_commands::apply_domain_action(engine, workspace_.id, action, now);
  })));
}

base::Status LocalManagerActions::make_template(std::uint64_t agent, std::string name) {
  const conversation_view::ChatAgent* live = nullptr;
  for (const conversation_view::ChatAgent& a : agents_) {
    // Id 0 stands for no agent and is never matched, so an empty choice ends in the refusal below.
    if (a.id.value == agent && agent != 0) live = &a;
  }
  if (!live) return base::fail("Agent is no longer available");
  const std::string model = live->model;
  // An agent has to be both live and registered: the model, room and edit permission come from the
  // live one, the provider from the host's record.
  const manager::AgentRecord* record = host_.state().find_agent(base::AgentId(agent));
  if (!record) return base::fail("Agent is not registered");
  // Copied out before the edit, which works on the host's state and could leave `record` dangling.
  const manager::ProviderKind provider = record->provider;
  base::GroupId room = live->group;
  // `room` is an index into the workspace's groups. With two groups, index 1 picks the second,
  // while index 2 is out of range and leaves the agent's own `group` in place.
  if (live->room < workspace_.group_ids.size()) room = workspace_.group_ids[live->room];
  const bool edits = live->allow_edits;
  return noted(succeeded_, status_of(host_.edit([&](manager::ManagerEngine& engine) {
    return engine.create_template(workspace_.id, room, std::move(name), provider, model, edits);
  })));
}

base::Status LocalManagerActions::message(std::uint64_t agent, std::string text) {
  // Queued through the host directly instead of `edit`; the call already gives a plain status, so
  // `status_of` is not needed.
  return noted(succeeded_, host_.queue_user(base::AgentId(agent), std::move(text)));
}

}  // namespace manager_view
