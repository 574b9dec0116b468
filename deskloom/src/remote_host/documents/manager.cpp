// The manager projection: the committed manager state's own records that belong to one workspace,
// unchanged and in their stored order, with the gauge of the state's size. Records that name a
// task, an agent or a room are kept only while that task, agent or room is one of this
// workspace's in the committed state.
//
// One walk chooses the records; two forms take them: a JSON value for reads, and the publisher's
// value, built again after each commit from the records of the last build that the commit left
// as they were.

#include <algorithm>
#include <variant>

#include "base/json/codec.hpp"
#include "manager_lists/manager_lists.hpp"
#include "manager_runtime/managers.hpp"
#include "remote_host/documents/builders.hpp"
#include "storage/settings.hpp"

namespace remote_host::documents {

namespace {

using workspace_replication::documents::Json;

// A set of identifiers as a sorted list.
class Ids {
 public:
  void add(std::uint64_t id) { ids_.push_back(id); }
  void sort() { std::sort(ids_.begin(), ids_.end()); }
  bool contains(std::uint64_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }

 private:
  std::vector<std::uint64_t> ids_;
};

// Hands `out` the document's members in order: each list as `begin(name, room)`, then every
// record of the state's list with whether it is kept, then `end()`; the members that are not
// lists of records as `value(name, value)`.
template <class Out>
void project(const manager_runtime::Managers& managers, const manager::ManagerSnapshot& state, base::WorkspaceId id,
             Out& out) {
  // The workspace's tasks, agents and rooms as sorted lists of identifiers: no node per entry.
  const auto ids_of = [&](const auto& list) {
    Ids ids;
    for (const auto& record : list)
      if (record.workspace_id == id) ids.add(record.id.value);
    ids.sort();
    return ids;
  };
  const Ids tasks = ids_of(state.tasks), agents = ids_of(state.agents), rooms = ids_of(state.groups);
  const auto ours = [&](const auto& record) { return record.workspace_id == id; };
  const auto each = [&](std::string_view name, const auto& list, auto keep) {
    // Room for every record: most of a list is usually one workspace's.
    out.begin(name, list.size());
    for (const auto& record : list) out.add(record, keep(record));
    out.end();
  };

  each("agents", state.agents, ours);
  // The help requests, in the audit trail's order.
  const std::vector<const manager::AuditRecord*> requests = manager_lists::help_requests(state, id);
  // In the audit trail's order: each record is the next request or none.
  std::size_t next_request = 0;
  each("audit", state.audit, [&](const manager::AuditRecord& record) {
    if (next_request == requests.size() || requests[next_request] != &record) return false;
    ++next_request;
    return true;
  });
  each("deliveries", state.deliveries, ours);
  each("events", state.pending_events,
       [&](const manager::PendingManagerEvent& e) { return agents.contains(e.manager_id.value); });
  base::json::Array orphans;
  for (const auto& orphan : managers.field_move_orphans()) {
    if (orphan.workspace_id == id) orphans.push_back(base::json::to_value(orphan));
  }
  out.value("field_move_orphans", base::json::Value(std::move(orphans)));
  out.value("gauge", manager_runtime::gauge_value(managers.snapshot_gauge()));
  each("handoffs", state.handoffs->receipts,
       [&](const manager::HandoffReceipt& receipt) { return tasks.contains(receipt.task_id.value); });
  each("launches", state.launches, [&](const manager::LaunchIntent& l) {
    const auto* worker = std::get_if<manager::LaunchWorker>(&l.effect);
    return worker && rooms.contains(worker->group_id.value);
  });
  each("outcomes", state.outcomes,
       [&](const manager::CommandOutcome& o) { return agents.contains(o.manager_id.value); });
  each("plans", state.plans_index->plans, ours);
  each("roles", state.managers, [&](const manager::ManagerRecord& r) {
    return std::visit([&](const auto& s) { return s.workspace_id == id; }, r.scope);
  });
  each("rooms", state.groups, ours);
  each("steps", state.task_step_journals,
       [&](const manager::TaskStepJournal& j) { return tasks.contains(j.task_id.value); });
  each("tasks", state.tasks, ours);
  each("templates", state.templates, ours);
  each("tool_receipts", state.receipts,
       [&](const manager::ToolReceipt& r) { return agents.contains(r.actor_id.value); });
}

// The document as a JSON value, each record in its usual JSON form.
class ValueForm {
 public:
  void begin(std::string_view name, std::size_t room) {
    name_ = name;
    list_ = base::json::Array();
    list_.reserve(room);
  }
  template <class Record>
  void add(const Record& record, bool kept) {
    if (kept) list_.push_back(base::json::to_value(record));
  }
  void end() { document_.emplace(name_, std::move(list_)); }
  void value(std::string_view name, base::json::Value value) { document_.emplace(name, std::move(value)); }

  base::json::Object document_;

 private:
  std::string_view name_;
  base::json::Array list_;
};

}  // namespace

namespace detail {

Built manager_projection(const Scope& scope) {
  ValueForm form;
  project(scope.live.managers, scope.live.managers.saved(), scope.id, form);
  return Value(std::move(form.document_));
}

}  // namespace detail

// The publisher's form of the document, each record's value taken from the last build when the
// record is the same object. A record seen in the state is carried over to the next build whether
// or not this workspace keeps it; one not seen is dropped, so that every key names a record the
// held state still owns and its address cannot be reused by another.
class ManagerProjection::Form {
 public:
  Form(std::unordered_map<const void*, Json>& last, std::unordered_map<const void*, Json>& next)
      : last_(last), next_(next) {}

  void begin(std::string_view name, std::size_t room) {
    name_ = name;
    list_.clear();
    list_.reserve(room);
  }
  template <class Record>
  void add(const Record& record, bool kept) {
    if (failed_) return;
    const void* key = &record;
    auto found = last_.find(key);
    if (found != last_.end()) {
      if (kept) list_.push_back(found->second);
      next_.insert(last_.extract(found));
      return;
    }
    if (!kept) return;
    // Straight into the publisher's form: no Value of the record is built and freed.
    auto converted = workspace_replication::documents::to_json(builder_, record);
    if (!converted) return fail(std::move(converted).error());
    list_.push_back(*converted);
    next_.emplace(key, std::move(*converted));
  }
  void end() { members_.push_back({std::string(name_), Json::array(std::move(list_))}); }
  void value(std::string_view name, const base::json::Value& value) {
    if (failed_) return;
    auto converted = Json::from_value(value);
    if (!converted) return fail(std::move(converted).error());
    members_.push_back({std::string(name), std::move(*converted)});
  }

  base::Result<Json> take() {
    if (failed_) return base::fail(std::move(error_));
    return Json::object(std::move(members_));
  }

 private:
  void fail(std::string error) {
    failed_ = true;
    error_ = std::move(error);
  }

  std::unordered_map<const void*, Json>& last_;
  std::unordered_map<const void*, Json>& next_;
  std::string_view name_;
  std::vector<Json> list_;
  std::vector<workspace_replication::documents::Member> members_;
  workspace_replication::documents::JsonBuilder builder_;
  bool failed_ = false;
  std::string error_;
};

base::Result<Json> ManagerProjection::build(Live& live, base::WorkspaceId workspace) {
  const auto& workspaces = live.settings.workspaces;
  if (std::none_of(workspaces.begin(), workspaces.end(), [&](const storage::Workspace& w) { return w.id == workspace; }))
    return base::fail(std::string(workspace_gone));
  const manager::ManagerSnapshot& state = live.managers.saved();
  std::unordered_map<const void*, Json> next;
  next.reserve(records_.size());
  Form form(records_, next);
  project(live.managers, state, workspace, form);
  auto document = form.take();
  // What was not carried over belongs to records that the state no longer holds.
  records_ = std::move(next);
  held_ = state;
  if (!document) records_.clear();
  return document;
}

}  // namespace remote_host::documents
