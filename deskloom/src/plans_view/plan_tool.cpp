/*
 * Answers agents' plan tool calls, turns the page's lifecycle texts into status commands and
 * builds plan summaries. Plan text and its revision come from the files; status and metadata come
 * from the index behind the manager host. The status paths therefore load the file, observe it
 * into the index and then look up the entry, and changing that order would pair a reply or command
 * with older metadata. Index changes go through the host's transactions, as `plan_index()` gives
 * const access. The summaries differ: they list the folder and record nothing.
 */
#include "plans_view/plan_tool.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "coordination/plan.hpp"

namespace plans_view {
namespace {

namespace json = base::json;
using plans_index::PlanIndex;
using plans_index::PlanMetadata;

// Passes the length along, so the view need not end in a null character.
json::Value json_text(std::string_view s) { return json::Value(json::String(s.data(), s.size())); }

// Sorting makes the key order of a reply independent of the order in which the code assigns its
// fields.
json::Value sorted(json::Object object) {
  json::Value value(std::move(object));
  json::sort_keys(value);
  return value;
}

// The return after the switch covers a value outside the four enumerators, which would read as
// "active".
std::string_view completion_state_text(plans_index::PlanCompletionState state) {
  switch (state) {
    case plans_index::PlanCompletionState::Active: return "active";
    case plans_index::PlanCompletionState::Complete: return "complete";
    case plans_index::PlanCompletionState::Stale: return "stale";
    case plans_index::PlanCompletionState::Invalidated: return "invalidated";
  }
  return "active";
}

// Without an entry the reply still has a status: "active" at metadata revision 0, marked by
// `tracked` false. A reply for a recorded plan carries no `tracked` key, so a reader has to test
// for its presence.
json::Value status_reply(const PlanMetadata* entry, const plans::Document& document, std::string_view argument) {
  json::Object object;
  object["content_revision"] = json_text(document.revision);
  object["name"] = json_text(argument);
  if (!entry) {
    object["detail"] =
        json_text("Lifecycle metadata could not be persisted yet; wait for manager saving before mutating status.");
    object["metadata_revision"] = 0;
    object["status"] = json_text("active");
    object["tracked"] = false;
    return sorted(std::move(object));
  }
  object["completion"] = entry->completion ? json::to_value(*entry->completion) : json::Value(nullptr);
  // Judged against the revision of the file just loaded, not the one the index last saw, so an
  // edit made outside the index counts at once.
  object["completion_state"] = json_text(completion_state_text(entry->completion_state(document.revision)));
  object["metadata_revision"] = entry->metadata_revision;
  object["orphaned"] = entry->orphaned;
  object["owner_group_id"] = entry->owner_group_id ? json::Value(entry->owner_group_id->value) : json::Value(nullptr);
  object["status"] = json_text(json::enum_text(entry->status));
  return sorted(std::move(object));
}

// Gives one item per matching link, not per task: a task linking the plan twice in different roles
// appears twice. Names suffice for matching because `tasks` already returns one workspace's tasks.
// A plan without links gets an empty array.
json::Value links_reply(const ManagerHost& host, base::WorkspaceId workspace, const plans::Document& document,
                        std::string_view argument) {
  json::Array links;
  for (const TaskView& task : host.tasks(workspace)) {
    for (const plans_index::PlanLink& link : task.plan_links) {
      if (link.name != document.name) continue;
      json::Object item;
      item["pinned_content_revision"] = json_text(link.pinned_content_revision);
      item["pinned_metadata_revision"] = link.pinned_metadata_revision;
      item["requirement"] = json_text(json::enum_text(link.requirement));
      item["role"] = json_text(json::enum_text(link.role));
      // Worked out on each call from the index and the file's current revision; the pinned
      // revisions above show what the link was made against.
      item["state"] = json_text(base::text::ascii_lower(
          plans_index::display(plans_index::resolve_link(host.plan_index(), workspace, link, document.revision))));
      item["task_id"] = task.id.value;
      item["task_state"] = json_text(task.state_json);
      item["task_title"] = json_text(task.title);
      links.emplace_back(std::move(item));
    }
  }
  json::Object object;
  object["content_revision"] = json_text(document.revision);
  object["links"] = std::move(links);
  object["name"] = json_text(argument);
  return sorted(std::move(object));
}

// After a write or append, whatever its outcome: record the plan as it is now.
void record_written(ManagerHost& host, const storage::Workspace& workspace, const coordination::Plan& request) {
  // Finds the plan from the request, since the reply is not inspected: a given name is checked,
  // and an empty one is derived from the title. If neither gives a valid name, nothing is
  // recorded.
  auto name = request.name.empty() ? plans::slug(request.title) : plans::validate_name(request.name);
  if (!name) return;
  // The index catches up at the plan's next observation; the write's own outcome is the reply.
  if (auto document = plans::load(workspace.directory, *name))
    base::ignore(observe_plan_document(host, workspace.id, *document));
}

}  // namespace

base::Status observe_plan_document(ManagerHost& host, base::WorkspaceId workspace, const plans::Document& document) {
  const PlanMetadata* entry = host.plan_index().get(workspace, document.name);
  // An orphaned entry goes through the transaction even when title and revision match, because the
  // file has just been seen again. Without this shortcut the page's refresh would open a
  // transaction each second for an unchanged plan.
  if (entry && !entry->orphaned && entry->last_seen_title == document.title &&
      entry->last_seen_content_revision == document.revision)
    return base::ok();
  // The observation's error is returned from inside the change, so that the host sees the refusal
  // and puts the state back.
  return host.edit([&](PlanIndex& index) -> base::Status {
    auto observed = index.observe(workspace, document.name, document.title, document.revision);
    if (!observed) return base::fail(std::move(observed.error()));
    return base::ok();
  });
}

// Takes one of two routes. "status" and "links" are answered from the file and the index and do
// not consult `may_edit`; any other operation goes to the dispatcher, which receives `may_edit`
// and also deals with unknown names.
base::Result<json::Value> plan_tool_call(std::span<const storage::Workspace> workspaces,
                                         std::size_t workspace_position, bool may_edit, const json::Value& arguments,
                                         ManagerHost& host, PlansUi& page) {
  auto request = json::from_value<coordination::Plan>(arguments);
  if (!request) return base::fail(std::move(request.error()));
  // Valid positions run from 0 to size - 1, so with two workspaces position 2 is refused before
  // the span is indexed.
  if (workspace_position >= workspaces.size()) return base::fail("This conversation's workspace no longer exists");
  const storage::Workspace& workspace = workspaces[workspace_position];

  if (request->operation == "status" || request->operation == "links") {
    // A plan that cannot be loaded ends the call here, before the index is touched. If recording
    // it fails afterwards, "status" can still answer through the untracked form of the reply.
    auto document = plans::load(workspace.directory, request->name);
    if (!document) return base::fail(std::move(document.error()));
    // The index catches up at the plan's next observation; the lookup answers from the file.
    base::ignore(observe_plan_document(host, workspace.id, *document));
    // Lookups use the checked name ("x.md" is plan "x"); the reply echoes the argument.
    if (request->operation == "status")
      return status_reply(host.plan_index().get(workspace.id, document->name), *document, request->name);
    return links_reply(host, workspace.id, *document, request->name);
  }

  const bool edits = request->operation == "write" || request->operation == "append";
  if (edits && !request->name.empty()) {
    // The guard looks the plan up by its checked name, so "x.md" cannot slip past a complete
    // plan "x". An invalid name is left to the dispatcher's own refusal.
    if (auto name = plans::validate_name(request->name)) {
      if (auto editable = plans_index::require_content_editable(host.plan_index().get(workspace.id, *name)); !editable)
        return base::fail(std::move(editable.error()));
    }
  }
  auto reply = coordination::plan_dispatch(workspace.directory, may_edit, *request);
  if (!reply) return base::fail(std::move(reply.error()));
  // Reached when the dispatcher gave a reply; its errors have returned above. The index is updated
  // first, then the page is made to list again.
  if (edits) {
    record_written(host, workspace, *request);
    page.last_refresh.reset();
  }
  return reply;
}

// Builds the command and changes nothing, neither the page's texts nor the index. The two expected
// revisions tie it to the document and entry passed in, so both should come from the same fresh
// lookup.
plans_index::PlanStatusCommand plan_status_command(const PlansUi& page, base::WorkspaceId workspace,
                                                   const plans::Document& document, const PlanMetadata& entry,
                                                   bool reopen, std::span<const TaskView> tasks,
                                                   std::uint64_t recorded_at) {
  const std::string lifecycle(base::text::trim(page.lifecycle_text));
  // Trimmed first, so a reason of spaces alone counts as empty and produces no waivers.
  const std::string waiver_reason(base::text::trim(page.waiver_text));
  plans_index::PlanStatusCommand command;
  command.action = reopen ? plans_index::PlanStatusAction::Reopen : plans_index::PlanStatusAction::Complete;
  command.workspace_id = workspace;
  command.name = document.name;
  command.expected_content_revision = document.revision;
  command.expected_metadata_revision = entry.metadata_revision;
  (reopen ? command.reason : command.note) = lifecycle;
  command.owner_group_id = entry.owner_group_id;
  command.recorded_at = recorded_at;
  // Adds one waiver per required link. With one finished task, one unfinished task holding a
  // required link and another holding a link that is not required, the command carries a single
  // waiver. Two required links in one unfinished task give two, each with its own role.
  if (!reopen && !waiver_reason.empty()) {
    // The engine fills in the acting user and the time of every waiver.
    for (const TaskView& task : tasks) {
      if (task.done) continue;
      for (const plans_index::PlanLink& link : task.plan_links) {
        if (link.name == document.name && link.requirement == plans_index::PlanLinkRequirement::Required)
          command.waivers.push_back(plans_index::PlanWaiver{task.id, link.role, waiver_reason, "", 0});
      }
    }
  }
  return command;
}

// Unlike the other callers, this one stops when the observation fails, because the command needs
// the entry's metadata revision. Each failure goes to the error line and leaves the typed texts in
// place for another try.
void apply_plan_status(PlansUi& page, ManagerHost& host, std::string_view folder, base::WorkspaceId workspace,
                       std::string_view name, bool reopen, const base::Clock& clock) {
  auto document = plans::load(folder, name);
  if (!document) {
    page.state.error = document.error();
    return;
  }
  if (auto observed = observe_plan_document(host, workspace, *document); !observed) {
    page.state.error = observed.error();
    return;
  }
  // Fetched after the observation, which may have changed the index, and used just to build the
  // command, before the host executes it.
  const PlanMetadata* entry = host.plan_index().get(workspace, document->name);
  if (!entry) {
    page.state.error = "Plan metadata was not recorded";
    return;
  }
  const std::vector<TaskView> tasks = host.tasks(workspace);
  // Whole seconds, rounded down: 1999 ms is recorded as 1.
  auto outcome = host.command(plan_status_command(page, workspace, *document, *entry, reopen, tasks,
                                                  clock.now_ms() / 1000));
  if (!outcome) {
    page.state.error = outcome.error();
    return;
  }
  page.state.notice = *outcome;
  // Cleared on success alone, so a note or waiver reason is not carried over to the next plan.
  page.state.error.clear();
  page.lifecycle_text.clear();
  page.waiver_text.clear();
}

// No selection leaves the page as it is. A failed load still passes the name on, so the state
// knows which plan could not be opened.
void plans_load_selected(PlansUi& page, std::string_view folder, const std::optional<std::string>& selection) {
  if (!selection) return;
  if (auto document = plans::load(folder, *selection)) {
    page.state.opened(std::move(*document));
  } else {
    page.state.open_failed(*selection, document.error());
  }
}

json::Value plans_summary(std::span<const storage::Workspace> workspaces, std::size_t workspace_position,
                          const ManagerHost& host) {
  // A bad position yields an ordinary object with an `error` key, since the return type has no
  // failure of its own.
  if (workspace_position >= workspaces.size()) {
    json::Object object;
    object["error"] = json_text("Workspace no longer exists");
    object["folder"] = json_text(plans::folder_name);
    return json::Value(std::move(object));
  }
  const storage::Workspace& workspace = workspaces[workspace_position];
  const auto tasks = host.tasks(workspace.id);
  return plans_summary_snapshot(host.plan_index(), tasks, workspace.id, workspace.directory);
}

// Works from its arguments and the folder alone, without the host or the page, which is what lets
// it run on another thread.
json::Value plans_summary_snapshot(const plans_index::PlanIndex& index, std::span<const TaskView> tasks,
                                   base::WorkspaceId workspace, std::string_view folder) {
  // Limits the items, not the count. With 20 listed rows the reply has 16 items and `count` 20,
  // while `truncated` is the listing's own flag and does not reflect this limit.
  constexpr std::size_t summary_plans = 16;
  auto listed = plans::list_metadata(folder);
  json::Object object;
  if (!listed) {
    object["error"] = json_text(listed.error());
    object["folder"] = json_text(plans::folder_name);
    return json::Value(std::move(object));
  }
  json::Array items;
  for (std::size_t i = 0; i < std::min(listed->rows.size(), summary_plans); ++i) {
    const plans::Row& row = listed->rows[i];
    const PlanMetadata* entry = index.get(workspace, row.name);
    // Counts tasks rather than links, whatever their state: a task with two links to the plan adds
    // one.
    const auto linked = std::count_if(tasks.begin(), tasks.end(), [&](const TaskView& task) {
      return std::any_of(task.plan_links.begin(), task.plan_links.end(),
                         [&](const plans_index::PlanLink& link) { return link.name == row.name; });
    });
    json::Object item;
    item["bytes"] = row.bytes;
    item["linked_tasks"] = static_cast<std::uint64_t>(linked);
    // A plan the index does not know gets null here and for `status`, where `status_reply` would
    // give 0 and "active".
    item["metadata_revision"] = entry ? json::Value(entry->metadata_revision) : json::Value(nullptr);
    item["name"] = json_text(row.name);
    item["status"] = entry ? json_text(json::enum_text(entry->status)) : json::Value(nullptr);
    item["updated"] = row.modified;
    items.emplace_back(std::move(item));
  }
  object["count"] = static_cast<std::uint64_t>(listed->rows.size());
  object["detail"] = json_text(
      "Durable Markdown plans for this workspace. Names and sizes only; use deskloom_plan list for titles and "
      "revisions, read for content.");
  object["folder"] = json_text(plans::folder_name);
  object["plans"] = std::move(items);
  object["truncated"] = listed->truncated;
  return sorted(std::move(object));
}

}  // namespace plans_view
