/*
 * Shows the host's plans through the local plans renderer and turns what the user asks for into
 * commands for the host. Each frame first brings the editing state up to the listing and the open
 * plan in the view, then follows the command on its way, then draws, and only then carries out the
 * user's actions. Local actions change the state at once, while changes to the host are collected
 * and submitted at the end. The pending command in RemotePlans links the frames: while it is set
 * nothing further is sent, and it is cleared once its reply, and for a save the replicated text,
 * has settled it.
 */
#include "remote_workspace_ui/plans_tab.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "base/text.hpp"
#include "plans_view/page.hpp"
#include "plans_view/plan_tool.hpp"
#include "remote_workspace_ui/page.hpp"
#include "storage/workspace.hpp"

namespace remote_workspace_ui {

namespace {

namespace wc = workspace_commands;
namespace surface = workspace_document::surface;
namespace act = plans_view::action;

// The caller passes the content separately, because after a save it is the text that was sent. A
// plan without a title shows its name, and a missing revision becomes an empty text.
plans::Document plan_of(const std::string& name, const Value& plan, std::string content) {
  return {name, text(member(plan, "title")).value_or(name), text(member(plan, "revision")).value_or(std::string()),
          std::move(content)};
}

// Works once per published listing, told apart by pointer. The pointer is remembered before the
// content is checked, so a listing without a "plans" array is looked at once and the rows shown
// before stay.
void apply_listing(RemotePlans& plans, const SharedValue& listing) {
  if (!listing || listing == plans.plans_document) return;
  plans.plans_document = listing;
  const auto* entries = member(*listing, "plans").if_array();
  if (!entries) return;
  std::vector<plans::Row> rows;
  for (const Value& entry : *entries) {
    auto name = text(member(entry, "name"));
    const auto bytes = count(member(entry, "bytes"));
    const auto updated = count(member(entry, "updated"));
    // An entry lacking its name, size or time gets no row, but its title is still cached below if
    // it has one.
    if (name && bytes && updated) rows.push_back({std::move(*name), *bytes, *updated});
  }
  plans.ui.state.listed(std::move(rows), flag(member(*listing, "truncated")).value_or(false));
  for (const Value& entry : *entries) {
    auto name = text(member(entry, "name"));
    auto title = text(member(entry, "title"));
    if (name && title) plans.ui.state.cache_title(*name, std::move(*title));
  }
}

// Brings the selected plan up to the host's document. With no selection or no document yet, the
// state stays as it is.
void apply_plan(RemotePlans& plans, const workspace_network::RemoteView& view) {
  plans_state::PlansState& s = plans.ui.state;
  if (!s.selected) return;
  const std::string name = *s.selected;
  const SharedValue plan = view_document(view, surface::Plan{name});
  if (!plan) return;
  // The same pointer is skipped only while the state still shows this plan. After a switch to
  // another plan and back, the unchanged document has to be applied again.
  if (plan == plans.plan_document && s.document && s.document->name == name) return;
  plans.plan_document = plan;
  auto content = text(member(*plan, "content"));
  auto revision = text(member(*plan, "revision"));
  if (!content || !revision) return;
  // A draft begun at revision "a" while the host now publishes "b" is marked as conflicted with
  // "b"; the host's version is then opened as the displayed document.
  if (const plans_state::Draft* draft = s.draft(name); draft && draft->base_revision != *revision)
    s.conflicted(*revision);
  s.opened(plan_of(name, *plan, std::move(*content)));
}

// Follows the waiting command to its receipt; true while it still waits.
bool follow_pending(RemotePlans& plans, const workspace_network::RemoteView& view) {
  if (!plans.pending) return false;
  plans_state::PlansState& s = plans.ui.state;
  const auto reply = view.replies.find(plans.pending->first);
  // No reply yet, so the page keeps waiting and stays read-only.
  if (reply == view.replies.end()) return true;
  std::string detail;
  if (const auto* receipt = std::get_if<wc::CommandReceipt>(&reply->second)) {
    switch (receipt->outcome) {
      case wc::Outcome::Accepted:
      case wc::Outcome::Executing:
      // These outcomes are not final; a later reply under the same identifier decides.
      case wc::Outcome::Queued: return true;
      case wc::Outcome::Refused:
      case wc::Outcome::Failed:
      case wc::Outcome::Uncertain:
        // The command ended without completing. Clearing the pending command makes the page
        // writable again, and the draft is not touched here, so the user can retry.
        s.error = receipt->detail;
        plans.pending.reset();
        return false;
      case wc::Outcome::Completed: detail = receipt->detail; break;
    }
  } else if (const auto* refused = std::get_if<wc::CommandRefused>(&reply->second)) {
    s.error = refused->detail;
    plans.pending.reset();
    return false;
  } else {
    return true;
  }
  const auto* plan = std::get_if<wc::Plan>(&plans.pending->second);
  // A manager command has no plan text to compare, so its completed receipt alone ends the wait.
  if (!plan) {
    s.notice = detail;
    plans.pending.reset();
    return false;
  }
  if (std::holds_alternative<wc::PlanDelete>(plan->action)) {
    s.deleted(plan->name);
    plans.pending.reset();
    return false;
  }
  const auto* write = std::get_if<wc::PlanWrite>(&plan->action);
  if (!write) {
    s.notice = detail;
    plans.pending.reset();
    return false;
  }
  const SharedValue shown = view_document(view, surface::Plan{plan->name});
  // A newly created plan can have its receipt before its document; the wait goes on until the
  // document arrives.
  if (!shown) return true;
  const bool written = text(member(*shown, "content")) == write->content;
  // A save of the text the host already had leaves its document as it was: only a different text
  // waits for a newer document.
  if (shown == plans.sent_plan && !written) return true;
  // Suppose "B" was sent while the host's document held "A". The old document keeps the page
  // waiting, a newer one holding "B" counts as saved, and a newer one holding "C" ends the wait
  // with the notice below, leaving the draft alone.
  if (written) {
    const plans_state::Draft* draft = s.draft(plan->name);
    // The user went on typing while the save was on its way: the draft stays open.
    if (!draft || draft->text == write->content) s.saved(plan_of(plan->name, *shown, write->content), detail);
  } else {
    s.notice = fmt::format("{}. The displayed revision differs; review your retained draft before saving again.",
                           detail);
  }
  plans.pending.reset();
  return false;
}

// What the actions of one frame leave for the end of it: commands in the order asked, and the task
// to show, where a later request replaces an earlier one.
struct Commands {
  std::vector<wc::Action> list;
  std::optional<base::ManagedTaskId> open_task;
};

// Applies one action to the editing state or appends a command to `out`; nothing is sent from
// here. Clearing `refresh` asks for the documents without waiting for the next regular request.
void carry_out(RemotePlans& plans, const storage::Workspace& workspace, const manager_runtime::ManagerProjection& projection,
             std::span<const plans_view::TaskView> tasks, const plans_view::Action& action, Commands& out,
             std::optional<double>& refresh) {
  plans_view::PlansUi& ui = plans.ui;
  plans_state::PlansState& s = ui.state;
  auto lifecycle = [&](const std::string& name, bool reopen) {
    const plans_index::PlanMetadata* entry = projection.snapshot.plans_index->get(workspace.id, name);
    // A status command is built from both the open document and the host's index entry, so the
    // plan must be displayed and indexed; otherwise the user is told to wait.
    if (!s.document || s.document->name != name || !entry) {
      s.error = std::string(plan_metadata_pending);
      return;
    }
    out.list.push_back(
        wc::Manager{manager::ManagerCommand{plans_view::plan_status_command(ui, workspace.id, *s.document, *entry,
                                                                            reopen, tasks, 0)}});
  };
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, act::Select>) {
          s.select(a.name);
          refresh.reset();
        } else if constexpr (std::is_same_v<T, act::Edit>) {
          if (auto started = s.begin_edit(); !started) s.error = started.error();
        } else if constexpr (std::is_same_v<T, act::Save>) {
          auto base = s.save_base();
          if (!base) return;
          // The revision the save claims to replace. With a draft based on "r1" while the host
          // shows "r2", a plain save sends "r1" and an overwrite sends "r2". A plan missing on
          // disk is sent without one.
          std::optional<std::string> expected;
          if (!s.missing_on_disk()) {
            if (a.overwrite) {
              if (s.document) expected = s.document->revision;
            } else {
              expected = base->base_revision;
            }
          }
          out.list.push_back(wc::Plan{base->name, std::move(expected), wc::PlanWrite{base->text}});
        } else if constexpr (std::is_same_v<T, act::Cancel> || std::is_same_v<T, act::Reload>) {
          s.cancel_edit();
        } else if constexpr (std::is_same_v<T, act::Create>) {
          const std::string title(base::text::trim(s.new_title));
          auto name = plans::slug(title);
          if (!name) {
            s.error = name.error();
            return;
          }
          // Creating selects the new name, so a draft already kept under it, or a full set of
          // unsaved drafts, stops the creation first.
          if (s.has_draft(*name) || s.unsaved_count() >= plans_state::max_unsaved) {
            s.error = std::string(draft_in_the_way);
            return;
          }
          // The plan is selected before the host has it, so its document opens as soon as it
          // arrives. A title of " Road map " is trimmed and becomes the heading "# Road map".
          s.select(*name);
          out.list.push_back(wc::Plan{*name, std::nullopt, wc::PlanWrite{fmt::format("# {}\n\n", title)}});
        } else if constexpr (std::is_same_v<T, act::RequestDelete>) {
          s.request_delete(a.name);
        } else if constexpr (std::is_same_v<T, act::CancelDelete>) {
          s.cancel_delete();
        } else if constexpr (std::is_same_v<T, act::Delete>) {
          // The command carries the displayed revision, so a plan that is not the open one is not
          // deleted.
          if (s.document && s.document->name == a.name)
            out.list.push_back(wc::Plan{a.name, s.document->revision, wc::PlanDelete{}});
        } else if constexpr (std::is_same_v<T, act::Refresh>) {
          s.forget_titles();
          s.notice.clear();
          refresh.reset();
        } else if constexpr (std::is_same_v<T, act::DiscardOrphan>) {
          s.discard_orphan(a.position);
        } else if constexpr (std::is_same_v<T, act::Complete>) {
          lifecycle(a.name, false);
        } else if constexpr (std::is_same_v<T, act::Reopen>) {
          lifecycle(a.name, true);
        } else {
          // A new kind of action fails to compile here until it gets a branch of its own.
          static_assert(std::is_same_v<T, act::OpenTask>);
          out.open_task = a.task;
        }
      },
      action);
}

}  // namespace

std::optional<base::ManagedTaskId> remote_plans_page(RemotePlans& plans, const workspace_network::RemoteView& view,
                                                     Network& network, StreamedManagerProjection& projection,
                                                     bool writable, std::optional<double>& refresh) {
  plans_view::PlansUi& ui = plans.ui;
  plans_state::PlansState& s = ui.state;
  auto workspace = read_as<storage::Workspace>(member(view_document(view, surface::Workspace{}), "workspace"));
  if (!workspace) {
    ImGui::TextWrapped("%.*s", static_cast<int>(loading_plans.size()), loading_plans.data());
    return std::nullopt;
  }
  // A true result means the applied documents must be forgotten; otherwise their unchanged
  // pointers would keep them from being applied to the newly bound state.
  if (s.bind(workspace->id, workspace->directory)) {
    plans.plans_document.reset();
    plans.plan_document.reset();
  }
  // Taken out of the state so that it selects once, and handled before the documents are applied
  // so that a plan already in the view opens in this same frame.
  if (auto request = std::exchange(ui.select_request, std::nullopt)) {
    s.select(*request);
    refresh.reset();
  }
  const auto projected = projection.observe(view_document(view, surface::Manager{}));
  apply_listing(plans, view_document(view, surface::Plans{}));
  apply_plan(plans, view);
  // Runs after the plan was applied: when a save's new document and its receipt are both present,
  // the saved state is set after the conflict the new revision may have raised.
  const bool waiting = follow_pending(plans, view);
  if (waiting) ImGui::TextWrapped("%.*s", static_cast<int>(waiting_for_host.size()), waiting_for_host.data());
  const bool may_write = writable && !waiting;

  const std::vector<plans_view::TaskView> tasks = manager_runtime::task_views(projected->snapshot.tasks, workspace->id);
  const std::vector<plans_view::Action> asked = plans_view::render(
      ui, plans_view::RenderInput{*workspace, *projected->snapshot.plans_index, tasks, may_write, may_write});
  Commands commands;
  // Actions run even when the page may not write, since selecting, cancelling or opening a task is
  // local; the commands they collect are then dropped.
  for (const plans_view::Action& action : asked)
    carry_out(plans, *workspace, *projected, tasks, action, commands, refresh);

  // A waiting page sends nothing, so at most one command is on its way.
  if (may_write) {
    for (wc::Action& action : commands.list) {
      // The first command accepted for sending blocks the rest of this frame's list. One that
      // could not be submitted leaves its error and lets the next be tried.
      if (plans.pending) break;
      auto submitted = network.submit(action);
      if (!submitted) {
        s.error = submitted.error();
        continue;
      }
      // Must be taken before the action is moved away below. It is null when the plan has no
      // document yet, so any document that arrives later counts as newer.
      if (const auto* plan = std::get_if<wc::Plan>(&action))
        plans.sent_plan = view_document(view, surface::Plan{plan->name});
      plans.pending = std::pair(std::move(*submitted), std::move(action));
      s.error.clear();
      refresh.reset();
    }
  }
  return commands.open_task;
}

void plans_tab(Frame& frame) {
  WorkspaceState& state = frame.state;
  // A request already waiting in the page is replaced only when another tab really asked for a
  // plan.
  if (auto pending = std::exchange(state.pending_plan, std::nullopt)) state.plans.ui.select_request = std::move(pending);
  const auto task = remote_plans_page(state.plans, frame.view, frame.network, state.manager_projection,
                                      frame.editing(), state.refresh_main);
  if (task) {
    state.manager_ui.selected_task = *task;
    state.tab = RemoteTab::Tasks;
    // The main area now shows another tab, whose documents should be requested at once.
    state.refresh_main.reset();
  }
}

}  // namespace remote_workspace_ui
