// The plan documents: the workspace's plan files with their content revisions, and one plan whole
// with the revision an edit must quote. Reading one plan also tells the manager host that it was
// seen, so the plan index keeps step with the files.

#include "manager_runtime/managers.hpp"
#include "plans/plans.hpp"
#include "plans_view/plan_tool.hpp"
#include "remote_host/documents/builders.hpp"

namespace remote_host::documents::detail {

Built plans_listing(const Scope& scope) {
  auto listing = plans::list_hashed(scope.copy.directory);
  if (!listing) return base::fail(listing.error());
  Array rows;
  for (const plans::Entry& entry : listing->entries) {
    Object row;
    row.emplace("bytes", entry.bytes);
    row.emplace("name", entry.name);
    row.emplace("revision", entry.revision ? Value(*entry.revision) : Value(nullptr));
    row.emplace("title", entry.revision ? entry.title : entry.name);
    row.emplace("updated", entry.modified);
    rows.emplace_back(std::move(row));
  }
  Object value;
  value.emplace("plans", std::move(rows));
  value.emplace("truncated", listing->truncated);
  return Value(std::move(value));
}

Built plan_document(const Scope& scope, std::string_view name) {
  auto plan = plans::load(scope.copy.directory, name);
  if (!plan) return base::fail(plan.error());
  // A refused observation leaves the read as it is: the viewer sees the plan and why the index
  // did not follow.
  auto observed = plans_view::observe_plan_document(scope.live.managers, scope.id, *plan);
  Object value;
  value.emplace("content", plan->content);
  value.emplace("name", plan->name);
  value.emplace("observation_error", observed ? Value(nullptr) : Value(observed.error()));
  value.emplace("revision", plan->revision);
  value.emplace("title", plan->title);
  return Value(std::move(value));
}

}  // namespace remote_host::documents::detail
