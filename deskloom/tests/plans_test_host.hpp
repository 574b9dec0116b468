/*
 * Lets a test fill in a plan index and a task list directly, while the views reach the same state
 * through the ManagerHost interface. The two ways to change the index, an edit and a status
 * command, share one sequence: refuse unless ready, copy the index, apply the change, validate
 * index and task links together, and put the copy back on failure. Free helpers build tasks and
 * links with short argument lists.
 */
#pragma once
// A manager host for the plan view tests over a real plan index that the test holds: edits are
// validated and undone on refusal like the host's transactions, and "plan_status" commands run
// the index's own completion and reopening with the engine's actor, linked-task statuses and
// success sentence.

#include <fmt/format.h>

#include "plans_view/manager_host.hpp"

namespace plans_test {

class TestHost final : public plans_view::ManagerHost {
 public:
  plans_index::PlanIndex index;
  std::vector<std::pair<base::WorkspaceId, plans_view::TaskView>> all_tasks;
  bool ready = true;
  int edits = 0;
  // Commands land here before the plan is looked up, so refused ones are kept too. Only those sent
  // while `ready` is false are missing.
  std::vector<plans_index::PlanStatusCommand> commands;

  const plans_index::PlanIndex& plan_index() const override { return index; }

  std::vector<plans_view::TaskView> tasks(base::WorkspaceId workspace) const override {
    std::vector<plans_view::TaskView> found;
    for (const auto& [owner, task] : all_tasks)
      if (owner == workspace) found.push_back(task);
    return found;
  }

  bool edit_ready() const override { return ready; }

  base::Status edit(const IndexChange& change) override {
    if (!ready) return base::fail(std::string(plans_view::not_ready_sentence));
    // Counts attempts, so a change that is undone below still raises it.
    ++edits;
    plans_index::PlanIndex before = index;
    base::Status status = change(index);
    if (status) status = validated();
    if (!status) index = std::move(before);
    return status;
  }

  base::Result<std::string> command(const plans_index::PlanStatusCommand& c) override {
    if (!ready) return base::fail(std::string(plans_view::not_ready_sentence));
    commands.push_back(c);
    const plans_index::PlanMetadata* entry = index.get(c.workspace_id, c.name);
    if (!entry) return base::fail("Plan metadata not found; refresh plans first");
    // The current content revision is the one last observed, not read from disk, so a change to
    // the file counts only once it has been observed.
    const std::string current = entry->last_seen_content_revision;
    plans_index::PlanIndex before = index;
    base::Result<std::uint64_t> revision = 0;
    if (c.action == plans_index::PlanStatusAction::Complete) {
      std::vector<plans_index::LinkedTaskStatus> linked;
      // Gives one entry per matching link, not per task: a task linked to the plan under two roles
      // appears twice.
      for (const auto& task : tasks(c.workspace_id))
        for (const auto& link : task.plan_links)
          if (link.name == c.name) linked.push_back({task.title, task.id, link.requirement, task.done, link.role});
      std::vector<plans_index::PlanWaiver> waivers = c.waivers;
      // Stamps actor and time on a copy, so `commands` keeps the waivers exactly as the view sent
      // them.
      for (auto& w : waivers) {
        w.actor = "user";
        w.recorded_at = c.recorded_at;
      }
      revision = index.complete(c.workspace_id, c.name, c.expected_metadata_revision, c.expected_content_revision,
                                current, "user", c.recorded_at, c.note, linked, waivers);
    } else {
      revision = index.reopen(c.workspace_id, c.name, c.expected_metadata_revision, c.expected_content_revision,
                              current, "user", c.recorded_at, c.reason);
    }
    if (revision) {
      // A result that fails validation becomes an error here, so it takes the same rollback as a
      // refused command.
      if (auto valid = validated(); !valid) revision = base::fail(valid.error());
    }
    if (!revision) {
      index = std::move(before);
      return base::fail(revision.error());
    }
    return fmt::format("Updated plan {} to metadata revision {}", c.name, *revision);
  }

 private:
  base::Status validated() const {
    if (auto valid = index.validate(); !valid) return valid;
    // Checks tasks of every workspace, so one bad link anywhere refuses the change.
    for (const auto& [owner, task] : all_tasks)
      if (auto links = plans_index::validate_task_links(task.plan_links); !links) return links;
    return base::ok();
  }
};

inline plans_view::TaskView task(std::uint64_t id, std::string title, std::vector<plans_index::PlanLink> links,
                                 bool done = false) {
  plans_view::TaskView t;
  t.id = base::ManagedTaskId(id);
  t.title = std::move(title);
  t.state = done ? "Done" : "Running";
  t.state_json = done ? "done" : "running";
  t.done = done;
  t.plan_links = std::move(links);
  return t;
}

inline plans_index::PlanLink link(std::string name, std::string pinned,
                                  plans_index::PlanLinkRole role = plans_index::PlanLinkRole::ImplementationSpec,
                                  plans_index::PlanLinkRequirement requirement = plans_index::PlanLinkRequirement::Required) {
  return plans_index::PlanLink{std::move(name), role, requirement, std::move(pinned), 1, 1700000000};
}

}  // namespace plans_test
