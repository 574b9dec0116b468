#pragma once
// The Tasks and Managers tabs over the host's manager document: the board and the manager
// console of a local workspace, fed a projection that is rebuilt only when the host publishes a
// new document value, and the remote adapters in place of the local host.

#include <memory>
#include <optional>

#include "manager_runtime/managers.hpp"
#include "manager_view/manager_view.hpp"
#include "remote_workspace_ui/readers.hpp"

namespace remote_workspace_ui {

// The board's projection of the manager document last handed to it.
class StreamedManagerProjection {
 public:
  // The projection of `document`, rebuilt only when it is another shared value than the last one
  // (contents are never compared); an empty projection without a document.
  std::shared_ptr<const manager_runtime::ManagerProjection> observe(const SharedValue& document);

 private:
  SharedValue seen_;
  std::shared_ptr<const manager_runtime::ManagerProjection> projection_;
  std::uint64_t revision_ = 0;
};

// The manager document's gauge; without one (or unreadable), no size, limit 1 and pending.
manager_runtime::SnapshotGauge read_gauge(const Value& gauge);
// The orphaned field moves; empty when the list does not read.
std::vector<manager_runtime::FieldMoveOrphan> read_orphans(const Value& orphans);

}  // namespace remote_workspace_ui
