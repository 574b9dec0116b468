#include "remote_workspace_ui/manager_tabs.hpp"

#include <imgui.h>

#include "manager_runtime/field_moves.hpp"
#include "plan_cache/plan_cache.hpp"
#include "remote_workspace_ui/page.hpp"
#include "remote_workspace_ui/remote_actions.hpp"
#include "storage/workspace.hpp"
#include "theme/kit.hpp"

namespace remote_workspace_ui {

namespace {

namespace surface = workspace_document::surface;

// One list of the snapshot from its member; a list that does not read stays empty, so that one
// unreadable list does not empty the whole board.
template <class T>
void take(const Value& document, std::string_view name, manager::SharedList<T>& list) {
  if (auto read = base::json::from_value<manager::SharedList<T>>(member(document, name)))
    list = std::move(*read);
}

manager::ManagerSnapshot snapshot_of(const Value& document) {
  manager::ManagerSnapshot snapshot = manager::ManagerSnapshot::new_document();
  take(document, "agents", snapshot.agents);
  take(document, "audit", snapshot.audit);
  take(document, "deliveries", snapshot.deliveries);
  take(document, "events", snapshot.pending_events);
  take(document, "launches", snapshot.launches);
  take(document, "outcomes", snapshot.outcomes);
  take(document, "roles", snapshot.managers);
  take(document, "rooms", snapshot.groups);
  take(document, "steps", snapshot.task_step_journals);
  take(document, "tasks", snapshot.tasks);
  take(document, "templates", snapshot.templates);
  take(document, "tool_receipts", snapshot.receipts);
  // The plan index and the handoff receipts are single values on the host; the document lists their rows.
  if (auto plans = base::json::from_value<std::vector<plans_index::PlanMetadata>>(member(document, "plans"))) {
    plans_index::PlanIndex index;
    index.plans = std::move(*plans);
    snapshot.plans_index = std::move(index);
  }
  if (auto receipts = base::json::from_value<std::vector<manager::HandoffReceipt>>(member(document, "handoffs"))) {
    manager::HandoffJournal journal = *snapshot.handoffs;
    journal.receipts = std::move(*receipts);
    snapshot.handoffs = std::move(journal);
  }
  return snapshot;
}

void heading(const char* text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 24.0f));
  ImGui::TextUnformatted(text);
  ImGui::PopFont();
}

plan_cache::Catalog catalogue(const SharedValue& plans) {
  std::vector<plans::Entry> entries;
  for (PlanEntry& entry : plan_entries(member(plans, "plans"))) {
    entries.push_back(
        {std::move(entry.name), std::move(entry.title), std::move(entry.revision), entry.bytes, entry.updated});
  }
  return plan_cache::Catalog::make(0, std::string(), std::move(entries),
                                   flag(member(plans, "truncated")).value_or(false), std::string());
}

}  // namespace

std::shared_ptr<const manager_runtime::ManagerProjection> StreamedManagerProjection::observe(
    const SharedValue& document) {
  if (projection_ && document == seen_) return projection_;
  seen_ = document;
  projection_ = manager_runtime::ManagerProjection::build(
      ++revision_, document ? snapshot_of(*document) : manager::ManagerSnapshot::new_document());
  return projection_;
}

manager_runtime::SnapshotGauge read_gauge(const Value& gauge) {
  const auto pending = flag(member(gauge, "pending"));
  const auto limit = count(member(gauge, "limit"));
  const Value& bytes = member(gauge, "bytes");
  const auto size = count(bytes);
  const bool bytes_ok = bytes.is_null() || size.has_value();
  if (!gauge.is_object() || !pending || !limit || !bytes_ok) return {std::nullopt, true, 1};
  return {size, *pending, *limit};
}

std::vector<manager_runtime::FieldMoveOrphan> read_orphans(const Value& orphans) {
  if (!orphans.is_array()) return {};
  auto read = base::json::from_value<std::vector<manager_runtime::FieldMoveOrphan>>(Value(orphans));
  return read ? std::move(*read) : std::vector<manager_runtime::FieldMoveOrphan>{};
}

void tasks_tab(Frame& frame) {
  // The board records what it draws for one frame; left uncleared it grew every frame.
  manager_view::last_frame().clear();
  heading("Tasks");
  WorkspaceState& state = frame.state;
  const SharedValue document = frame.document(surface::Workspace{});
  auto workspace = read_as<storage::Workspace>(member(document, "workspace"));
  if (!workspace) return;
  const SharedValue plans = frame.document(surface::Plans{});
  const plan_cache::Catalog catalog = catalogue(plans);
  const SharedValue manager = frame.document(surface::Manager{});
  const auto projection = state.manager_projection.observe(manager);
  const std::vector<manager_runtime::FieldMoveOrphan> orphans = read_orphans(member(manager, "field_move_orphans"));

  RemoteTaskActions actions(frame.actions, frame.editing());
  manager_view::TaskDetails details{state.manager_ui, actions, std::nullopt, false};
  manager_view::BoardInputs inputs{
      *projection, *workspace, &catalog, !plans, frame.editing(), read_gauge(member(manager, "gauge")), orphans};
  // The board scrolls above the status lines, so that a refusal of what it sent stays in sight.
  ImGui::BeginChild("##remote-tasks", ImVec2(0, -frame.footer), false, ImGuiWindowFlags_NoBackground);
  manager_view::board(details, inputs, state.notice);
  ImGui::EndChild();
  if (details.open_plan) {
    state.pending_plan = std::move(details.open_plan);
    state.tab = RemoteTab::Plans;
    state.refresh_main.reset();
  }
  if (details.refresh_plans) state.refresh_main.reset();
}

void managers_tab(Frame& frame) {
  manager_view::last_frame().clear();
  heading("Managers");
  WorkspaceState& state = frame.state;
  const SharedValue manager = frame.document(surface::Manager{});
  auto workspace = read_as<storage::Workspace>(member(frame.document(surface::Workspace{}), "workspace"));
  if (!manager || !workspace) return;
  const auto projection = state.manager_projection.observe(manager);
  RemoteManagerActions actions(frame.actions, frame.view, frame.editing());
  std::vector<manager::AgentRecord> agents(projection->snapshot.agents.begin(), projection->snapshot.agents.end());
  std::optional<std::uint64_t> open_agent;
  std::optional<std::string> status;
  ImGui::BeginChild("##remote-managers", ImVec2(0, -frame.footer), false, ImGuiWindowFlags_NoBackground);
  manager_view::manager_console(state.manager_ui, actions, *projection, *workspace,
                                "remote:" + frame.view.remote_workspace_id, agents, open_agent, status,
                                frame.editing());
  ImGui::EndChild();
  if (open_agent) {
    state.selected_agent = *open_agent;
    state.tab = RemoteTab::Conversation;
    state.refresh_main.reset();
  }
  if (status) state.notice = std::move(*status);
}

}  // namespace remote_workspace_ui
