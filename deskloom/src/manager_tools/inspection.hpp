#pragma once
// `deskloom_inspect` for managers: the caller is checked and everything the answer needs is
// copied on the user-interface thread, the inspection document is built and queried on a
// short-lived worker thread, and the dispatcher collects the result in a later frame. At most two
// inspections run at a time.

#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/worker.hpp"
#include "codex/conversation.hpp"
#include "local_tools/local_tools.hpp"
#include "manager_tools/receipts.hpp"
#include "plans_view/manager_host.hpp"

namespace manager_tools {

inline constexpr std::size_t max_pending_inspections = 2;

// Everything the worker owns.
struct InspectionInput {
  manager::ManagerSnapshot snapshot;
  manager::WorkspaceId workspace;
  manager::AgentId agent;
  std::string workspace_name;
  std::string folder;
  base::json::Array capabilities;
  std::vector<plans_view::TaskView> tasks;
  // {"collaboration": …, "workspace_configuration_revision": …}
  base::json::Object extra;
  Value arguments;
};

// The document of the caller's workspace and the answer of `manager_context::inspect` over it.
ToolResult inspect_snapshot(const InspectionInput& input, Value plans);

// One running inspection.
struct PendingInspection {
  manager::ManagerScope scope;
  base::Receiver<ToolResult> result;
  // The reply route: a bridge call's sender, or the Codex call.
  std::optional<base::OneshotSender<local_tools::OwnerReply>> reply;
  std::string request_id;
  Value arguments;
  std::optional<codex::ToolCall> codex_call;
  std::string session;
  manager::AgentId agent;
  std::uint64_t generation = 0;
  manager::WorkspaceId workspace;
};

// Starts the worker; the receiving end of its one result, or "Could not start inspection: …".
// `wake` runs on the worker once the result is sent, so that an idle window collects it.
base::Result<base::Receiver<ToolResult>> spawn_inspection(base::WorkerGroup& workers, InspectionInput input,
                                                          std::function<void()> wake);

}  // namespace manager_tools
