// The local executor of the plans page: each frame it binds the page to the shown workspace,
// lists the folder at most once a second (at once after a change), draws, and carries out the
// user's requests on the plan files and, through the manager host, on the plan index.

#include "plans_view/page.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "gui/context.hpp"
#include "plans_view/plan_tool.hpp"

namespace plans_view {
namespace {

// Measured on the monotonic clock. Clearing `last_refresh` bypasses it, so a change made by an
// action shows without waiting out the second.
constexpr auto refresh_period = std::chrono::seconds(1);

// A revision shorter than eight characters comes back whole.
std::string first8(std::string_view revision) { return std::string(revision.substr(0, std::min<std::size_t>(8, revision.size()))); }

// Built for one frame's actions and then dropped. `s_` is the `state` inside `ui_`, so a change
// through either is seen by both. The host and the clock are borrowed and must outlive the
// executor, while the folder and the workspace id are copies.
class Executor {
 public:
  Executor(PlansUi& ui, const storage::Workspace& workspace, bool writable, ManagerHost& host, const base::Clock& clock)
      : ui_(ui), s_(ui.state), folder_(workspace.directory), workspace_(workspace.id), writable_(writable), host_(host),
        clock_(clock) {}

  // Actions run in list order, so a later one sees the state an earlier one left. Only `OpenTask`
  // sets the result; if a frame held two of them, the last would win.
  std::optional<base::ManagedTaskId> run(const std::vector<Action>& actions) {
    std::optional<base::ManagedTaskId> open_task;
    for (const Action& a : actions) {
      std::visit([&](const auto& act) { execute(act, open_task); }, a);
    }
    return open_task;
  }

 private:
  using Opened = std::optional<base::ManagedTaskId>;

  // Marks the listing as due and reads nothing here: this frame's listing ran before the actions,
  // so the folder is read when `plans_page` next runs.
  void refresh_now() { ui_.last_refresh.reset(); }

  void execute(const action::Select& a, Opened&) { plans_load_selected(ui_, folder_, s_.select(a.name)); }
  void execute(const action::Edit&, Opened&) {
    if (auto started = s_.begin_edit(); !started) s_.error = started.error();
  }
  void execute(const action::Save& a, Opened&) { save(a.overwrite); }
  void execute(const action::Cancel&, Opened&) {
    s_.cancel_edit();
    refresh_now();
  }
  // Drops the edit before reading, so the text on disk replaces it. Without a selection the edit
  // is still cancelled and no file is read.
  void execute(const action::Reload&, Opened&) {
    s_.cancel_edit();
    if (!s_.selected) return;
    // Copied because the calls below change the state that owns the selection; a reference into it
    // could change under them.
    const std::string name = *s_.selected;
    if (auto document = plans::load(folder_, name)) s_.opened(std::move(*document));
    else s_.open_failed(name, document.error());
  }
  void execute(const action::Create&, Opened&) { create(); }
  void execute(const action::RequestDelete& a, Opened&) { s_.request_delete(a.name); }
  void execute(const action::CancelDelete&, Opened&) { s_.cancel_delete(); }
  void execute(const action::Delete& a, Opened&) { remove(a.name); }
  void execute(const action::Refresh&, Opened&) {
    s_.forget_titles();
    s_.notice.clear();
    refresh_now();
  }
  void execute(const action::DiscardOrphan& a, Opened&) { s_.discard_orphan(a.position); }
  void execute(const action::Complete& a, Opened&) { apply_plan_status(ui_, host_, folder_, workspace_, a.name, false, clock_); }
  void execute(const action::Reopen& a, Opened&) { apply_plan_status(ui_, host_, folder_, workspace_, a.name, true, clock_); }
  void execute(const action::OpenTask& a, Opened& open_task) { open_task = a.task; }

  // The plan as it is on disk now, or as it was just written when it cannot be read back.
  plans::Document reloaded(const std::string& name, const std::string& revision, const std::string& text,
                           const std::string& title) {
    // The fallback's title is the caller's best guess: `save` passes the plan's name, `create` the
    // title the user typed.
    if (auto document = plans::load(folder_, name)) return std::move(*document);
    return plans::Document{name, title, revision, text};
  }

  // Everything that can refuse runs before the write, so an early return leaves the file as it
  // was. The state's `saved` is reached after a completed write or when the disk already holds the
  // same text.
  void save(bool overwrite) {
    if (auto gate = plans_state::PlansState::gate(writable_); !gate) {
      s_.error = gate.error();
      return;
    }
    auto base = s_.save_base();
    if (!base) return;
    if (auto editable = plans_index::require_content_editable(host_.plan_index().get(workspace_, base->name)); !editable) {
      s_.error = editable.error();
      return;
    }
    // Chooses the revision the write must find. A draft based on revision A whose file is now at B
    // expects A on a plain save and B on an overwrite. A plan missing on disk expects none, which
    // makes the write a creation.
    std::optional<std::string> expected;
    if (!s_.missing_on_disk()) {
      if (overwrite) {
        // Even an overwrite names the revision it replaces, so a change landing after this load no
        // longer matches the one expected.
        auto current = plans::load(folder_, base->name);
        if (!current) {
          s_.error = current.error();
          return;
        }
        expected = current->revision;
      } else {
        expected = base->base_revision;
      }
    }
    // The view borrows from `expected`, which is declared outside the branches so that it lives
    // through the call.
    auto written = plans::write(folder_, base->name, base->text,
                                expected ? std::optional<std::string_view>(*expected) : std::nullopt);
    if (!written) {
      s_.error = written.error();
      return;
    }
    // A conflict is a successful result of `write`, not an error, so it needs its own check. With
    // different content the page is told the disk's revision and nothing is recorded as saved.
    if (const auto* conflict = std::get_if<plans::WriteConflict>(&*written)) {
      if (!conflict->content_matches) {
        s_.conflicted(conflict->current_revision);
        return;
      }
      s_.saved(reloaded(base->name, conflict->current_revision, base->text, base->name),
               "This plan already contains exactly your text; nothing was written.");
      refresh_now();
      return;
    }
    // Conflicts have returned above, so what is not `Created` is read as `Replaced`; `std::get`
    // throws if the variant holds anything else.
    const std::string revision = std::holds_alternative<plans::Created>(*written)
                                     ? std::get<plans::Created>(*written).revision
                                     : std::get<plans::Replaced>(*written).revision;
    plans::Document document = reloaded(base->name, revision, base->text, base->name);
    // The index catches up at the plan's next observation; the save itself succeeded.
    base::ignore(observe_plan_document(host_, workspace_, document));
    // The message uses `revision` because `document` is given away in the same call. If another
    // writer got in before the read-back, the page holds the newer text while the message names
    // the revision this save wrote.
    s_.saved(std::move(document), fmt::format("Saved {}.md at revision {}", base->name, first8(revision)));
    refresh_now();
  }

  void create() {
    if (auto gate = plans_state::PlansState::gate(writable_); !gate) {
      s_.error = gate.error();
      return;
    }
    const std::string title(base::text::trim(s_.new_title));
    auto name = plans::slug(title);
    if (!name) {
      s_.error = name.error();
      return;
    }
    // Checked before the write, as is the limit below, so that a refusal leaves no new file
    // behind.
    if (s_.has_draft(*name)) {
      s_.error = fmt::format(
          "You have unsaved text for {}. Open it from the list to save or discard it before creating that name again.",
          *name);
      return;
    }
    if (s_.unsaved_count() >= plans_state::max_unsaved) {
      s_.error = "Resolve some unsaved plan text before creating another plan.";
      return;
    }
    const std::string content = fmt::format("# {}\n\n", title);
    auto written = plans::write(folder_, *name, content, std::nullopt);
    if (!written) {
      // The write's own refusal of an existing file becomes the page's sentence; the check and
      // the write are one step, so no file can appear between them.
      const std::string exists =
          fmt::format("A plan named {} already exists; supply its expected_revision to replace it", *name);
      // Compares whole sentences, so the text above must stay equal to the one `plans::write`
      // produces. If they drift apart, the user sees the write's own sentence instead.
      s_.error = written.error() == exists ? fmt::format("A plan named {} already exists; open it instead.", *name)
                                           : written.error();
      return;
    }
    // A write without an expected revision must yield `Created` here; `std::get` throws on any
    // other outcome.
    const std::string revision = std::get<plans::Created>(*written).revision;
    s_.new_title.clear();
    s_.error.clear();
    // The index catches up at the plan's next observation; the plan itself was created.
    base::ignore(observe_plan_document(host_, workspace_, reloaded(*name, revision, content, title)));
    // The file exists by now, so a refusal to start editing is reported but undoes nothing.
    if (auto started = s_.begin_edit_new(*name, content, revision)) {
      s_.notice = fmt::format("Created {}/{}.md", plans::folder_name, *name);
    } else {
      s_.error = started.error();
    }
    refresh_now();
  }

  // A refused gate withdraws the pending confirmation, but a failed deletion returns without
  // touching it. The file goes first, so the index is not marked for a plan that could not be
  // deleted.
  void remove(const std::string& name) {
    if (auto gate = plans_state::PlansState::gate(writable_); !gate) {
      s_.error = gate.error();
      s_.cancel_delete();
      return;
    }
    if (auto deleted = plans::delete_plan(folder_, name); !deleted) {
      s_.error = deleted.error();
      return;
    }
    // The file is gone either way; an index not ready now marks the plan missing when it next looks.
    base::ignore(host_.edit([&](plans_index::PlanIndex& index) {
      index.mark_missing(workspace_, name);
      return base::ok();
    }));
    s_.deleted(name);
    refresh_now();
  }

  PlansUi& ui_;
  plans_state::PlansState& s_;
  std::string folder_;
  base::WorkspaceId workspace_;
  bool writable_;
  ManagerHost& host_;
  const base::Clock& clock_;
};

void refresh(PlansUi& ui, ManagerHost& host, base::WorkspaceId workspace, const std::string& folder,
             base::MonoTime now) {
  plans_state::PlansState& s = ui.state;
  // Stamped before the folder is read, so a listing that fails is retried after the period and not
  // on the next frame.
  ui.last_refresh = now;
  if (auto listed = plans::list_metadata(folder)) {
    s.listed(std::move(listed->rows), listed->truncated);
    s.error.clear();
  } else {
    s.listed({}, false);
    s.error = listed.error();
  }
  for (const std::string& name : s.titles_to_read()) {
    // A title that cannot be read is skipped without an error, and the rest of the refresh goes
    // on.
    if (auto title = plans::title(folder, name)) s.cache_title(name, std::move(*title));
  }
  if (!s.selected) return;
  const std::string name = *s.selected;
  auto document = plans::load(folder, name);
  if (!document) {
    s.open_failed(name, document.error());
    return;
  }
  // The index catches up at the plan's next observation; opening does not depend on it.
  base::ignore(observe_plan_document(host, workspace, *document));
  // Must come before `opened`, which takes the document over. A draft begun at revision A is
  // flagged when the file now reads B.
  if (const auto* draft = s.draft(name); draft && draft->base_revision != document->revision)
    s.conflicted(document->revision);
  s.opened(std::move(*document));
}

}  // namespace

// The order matters: bind the workspace, refresh, take a selection request, draw, then execute.
// Actions therefore work on the state that was just drawn, and their effects show in the next
// frame.
std::optional<base::ManagedTaskId> plans_page(PlansUi& ui, const storage::Workspace* workspace, bool writable,
                                              ManagerHost& host, const base::Clock& clock) {
  const base::WorkspaceId id = workspace ? workspace->id : base::WorkspaceId();
  const std::string folder = workspace ? workspace->directory : std::string();
  if (ui.state.bind(id, folder)) ui.last_refresh.reset();
  const base::MonoTime now = clock.now_mono();
  if (!ui.last_refresh || now - *ui.last_refresh >= refresh_period) refresh(ui, host, id, folder, now);
  // The exchange empties the request as it is taken, so it runs once. Coming after `bind`, it
  // applies to the workspace shown in this frame.
  if (auto request = std::exchange(ui.select_request, std::nullopt)) plans_load_selected(ui, folder, ui.state.select(*request));
  // An idle window still picks up files that agents changed, without redrawing continuously.
  if (gui::has_current()) gui::current().request_repaint_after(1.0);
  if (!workspace) return std::nullopt;

  // Kept in a local because `RenderInput` holds a span over it, which must stay valid while
  // `render` runs.
  const std::vector<TaskView> tasks = host.tasks(id);
  const std::vector<Action> actions =
      render(ui, RenderInput{*workspace, host.plan_index(), tasks, writable, host.edit_ready()}, clock);
  return Executor(ui, *workspace, writable, host, clock).run(actions);
}

}  // namespace plans_view
