#pragma once
// The plans page of a remote workspace: the local page's renderer and editing state over the
// host's plans and plan documents, every change one action for the host, and the page read-only
// while a command waits for its receipt (and, for a save, for the replicated plan to show the text
// sent). User-interface thread only.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plans_view/plans_ui.hpp"
#include "remote_workspace_ui/manager_tabs.hpp"
#include "remote_workspace_ui/network.hpp"

namespace remote_workspace_ui {

inline constexpr std::string_view loading_plans = "Loading workspace plans…";
inline constexpr std::string_view waiting_for_host = "Waiting for host receipt and updated plan…";
inline constexpr std::string_view plan_metadata_pending =
    "Wait for current host plan metadata before changing its lifecycle.";
inline constexpr std::string_view draft_in_the_way = "Recover or discard the existing draft before creating this plan.";

struct RemotePlans {
  plans_view::PlansUi ui;
  // The command awaiting its receipt, by its identifier.
  std::optional<std::pair<std::string, workspace_commands::Action>> pending;
  // The plan document as it was when the waiting command was sent: a completed save waits for a
  // newer one.
  SharedValue sent_plan;
  // The documents last applied, compared by identity.
  SharedValue plans_document;
  SharedValue plan_document;
};

// One frame of the page; `writable` is connected with administration on. The page's own refresh
// asks for the listing and the open plan; `refresh` is its instant, cleared when the page needs
// them at once (another plan chosen, a command sent, "Refresh"). The task "Open task" asked to
// show, if any.
std::optional<base::ManagedTaskId> remote_plans_page(RemotePlans& plans, const workspace_network::RemoteView& view,
                                                     Network& network, StreamedManagerProjection& projection,
                                                     bool writable, std::optional<double>& refresh);

struct Frame;
// The Plans tab: a plan another tab asked for is opened, and a task to show opens the Tasks tab.
void plans_tab(Frame& frame);

}  // namespace remote_workspace_ui
