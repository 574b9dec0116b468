// The connections document: the application connections recorded for the workspace with their
// live state and the registration revision an owner command must quote, the workspace's recent
// owner outcomes and the owner's health as a whole.

#include <map>

#include "application_desktop/applications.hpp"
#include "application_view/connections_part.hpp"
#include "base/json/codec.hpp"
#include "remote_host/documents/builders.hpp"

namespace remote_host::documents::detail {

Built connections(const Scope& scope) {
  Object value;
  Array listed;
  Object revisions;
  Array events;
  Value startup = nullptr, artifact = nullptr;
  std::uint64_t pending = 0;
  if (const application_desktop::Applications* owner = scope.live.applications.owner()) {
    // Agent 0 names no agent: eligibility then follows the connection's own policy.
    for (const application_desktop::ConnectionView& view : owner->connection_views(scope.id.value, 0)) {
      const auto revision = owner->owner_revision(scope.id.value, view.config.connection_id);
      revisions[view.config.connection_id] = revision ? Value(*revision) : Value(nullptr);
      listed.push_back(base::json::to_value(view));
    }
    for (const application_desktop::StatusEvent& event : owner->status_events(scope.id.value)) {
      events.push_back(base::json::to_value(event));
    }
    if (auto text = owner->startup_error()) startup = Value(*text);
    if (auto text = owner->artifact_error()) artifact = Value(*text);
    pending = owner->pending_work();
  }
  value.emplace("artifact_error", std::move(artifact));
  value.emplace("connections", std::move(listed));
  value.emplace("events", std::move(events));
  value.emplace("pending", pending);
  value.emplace("revisions", std::move(revisions));
  value.emplace("startup_error", std::move(startup));
  return Value(std::move(value));
}

}  // namespace remote_host::documents::detail
