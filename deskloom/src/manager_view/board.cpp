// The task board of one workspace: orphan rows, state chips, the filter bar, the create-task form,
// the rationale field, the focus notice, the grid of cards in virtualised rows and the archive
// button; or, while a task is selected, its detail. The cancellation window runs over both.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "gui/context.hpp"
#include "manager_view/detail.hpp"
#include "manager_view/draw.hpp"
#include "theme/controls.hpp"
#include "theme/panels.hpp"
#include "theme/widgets.hpp"

namespace manager_view {

namespace {

using S = ManagedTaskState;

// Seconds since the Unix epoch. A clock set before 1970 gives 0, because casting a negative count
// to unsigned would turn it into a huge time.
std::uint64_t unix_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

// Writes only on failure, so a success leaves an earlier error standing, while a second failure in
// the same frame replaces the first.
void fail_into(std::string& sentence, const base::Status& status) {
  if (!status) sentence = status.error();
}

// The manager snapshot's meter: the size last saved against the limit, and whether the room left
// is short enough to warn (more than three quarters used, with nothing waiting to be written).
struct SnapshotMeter {
  // The full line to show, with its figures already formatted.
  std::string value;
  // Share of the limit in use. It stays 0 when the size is unknown or an update is pending, so the
  // bar is empty in both cases.
  float fraction = 0;
  bool headroom_low = false;
};

// Works through three cases in order: no size known, a write still pending, and a settled size.
// Only the settled case fills the fraction and can raise the warning, since a pending update makes
// the saved size out of date.
SnapshotMeter snapshot_meter(const SnapshotGauge& gauge) {
  if (!gauge.bytes) return {fmt::format("Manager snapshot: size unavailable / {} bytes", gauge.limit)};
  if (gauge.pending) {
    return {fmt::format("Manager snapshot: last saved {} / {} bytes; update pending", *gauge.bytes, gauge.limit)};
  }
  // A limit of 0 would divide by zero, so it counts as an empty bar. The division runs in double
  // because byte counts can exceed what a float holds exactly.
  const float fraction = gauge.limit ? static_cast<float>(static_cast<double>(*gauge.bytes) / gauge.limit) : 0.0f;
  // The warning threshold is computed in integers: a limit of 1000 gives 3000 >> 2 = 750, so 750
  // bytes do not warn and 751 do.
  return {fmt::format("Manager snapshot: {} / {} bytes", *gauge.bytes, gauge.limit), fraction,
          *gauge.bytes > ((gauge.limit * 3) >> 2)};
}

// One filter chip: its caption, the filter a click sets, and its colour. The views point at string
// literals, so no text is owned here.
struct Chip {
  std::string_view label;
  TaskStateFilter filter;
  theme::Color colour;
  std::optional<S> state;  // the state chips carry its glyph
};

// A text painted at a point, clipped to the current window.
void paint(ImDrawList* list, float size, ImVec2 at, theme::Color colour, std::string_view text, float wrap = 0) {
  // Passing the end pointer lets a view without a terminating null be drawn. A wrap of 0 means the
  // text is not wrapped.
  list->AddText(theme::font(gui::Family::Proportional, size), size, at, theme::col(colour), text.data(),
                text.data() + text.size(), wrap);
}

// Cuts UTF-8 text after a number of code points rather than bytes, so no character is split. The
// lead byte gives the length of each sequence: for "aéb" and a count of 2 the position moves 1,
// then 2 bytes, and the first 3 bytes are returned.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < text.size() && n < count; ++n) {
    const auto c = static_cast<unsigned char>(text[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  // A sequence broken off at the end of the text can push the position past it, so it is clamped
  // before cutting.
  return std::string(text.substr(0, std::min(at, text.size())));
}

// Tells apart a result the assignee submitted from one harvested from its session. Whatever else
// the provenance holds falls through to the legacy wording, so a new alternative needs its own
// test before the last line.
std::string provenance_label(const manager::TaskResult& result) {
  if (std::holds_alternative<manager::AssigneeSubmitted>(result.provenance)) {
    return "assignee submission · claims unverified";
  }
  if (std::holds_alternative<manager::SessionHarvested>(result.provenance)) return "harvested narration · not submitted";
  return "legacy result · origin unknown";
}

// One card; returns (clicked, target highlight).
std::pair<bool, float> task_card(ManagerUi& ui, const ManagedTask& task, const ImRect& r, const Prerequisites& pre,
                                 float dt) {
  const StateLook& l = look(task.state);
  // A card also asks for attention when one of its prerequisites has ended, even if its own state
  // does not.
  const bool attention = l.attention || pre.ended.has_value();
  const bool selected = ui.selected_task == task.id;
  // The ID comes from the task and not from its place in the grid, so filtering or reordering does
  // not hand one card's interaction state to another.
  const ImGuiID id = ImGui::GetID(fmt::format("task-card-{}", task.id.value).c_str());
  const theme::Response response = theme::sense_rect(r, theme::Sense::Click, id);
  const float target = response.hovered || selected ? 1.0f : 0.0f;
  // The motion value lives in the UI state between frames. A card without an entry starts at 0 and
  // moves towards its target from there; grid() drops the entries of cards it did not draw.
  float& c = ui.card_motion[task.id.value];
  c = animate(c, target, dt);
  ImDrawList* list = ImGui::GetWindowDrawList();
  theme::TaskCardSlots slots(list);
  const float x = r.Min.x + 16, right = r.Max.x - 16;
  const std::string& title = task.title;
  list->PushClipRect(r.Min, r.Max, true);
  // ImGui measures at the current font size, so the width is scaled to size 30 before the glyph is
  // set against the right edge: 8 points at size 16 become 15 at size 30.
  paint(list, 30, ImVec2(r.Max.x - 16 - ImGui::CalcTextSize(std::string(l.glyph).c_str()).x * 30 / ImGui::GetFontSize(), r.Min.y + 12),
        l.colour, l.glyph);
  // The 74 points taken off keep the title clear of the margins and the glyph: a card 300 wide
  // leaves 226. The floor of 40 keeps the wrap width positive on a very narrow card.
  const float title_width = std::max(r.GetWidth() - 74, 40.0f);
  // The title may wrap, but whatever goes beyond 46 points in height is cut, so the description
  // can start at a fixed offset.
  list->PushClipRect(ImVec2(x, r.Min.y + 16), ImVec2(x + title_width, r.Min.y + 16 + 46), true);
  paint(list, 16.5f, ImVec2(x, r.Min.y + 16), draw::TEXT, title, title_width);
  list->PopClipRect();
  last_frame().texts.push_back({title, draw::TEXT});
  float y = r.Min.y + 16 + 46 + 8;
  // Trimming comes first so that leading blank lines do not use up the 140 characters.
  std::string description = first_chars(base::text::trim(task.description), 140);
  if (description.empty() && task.description_ref) description = "Instructions pinned to a plan";
  if (!description.empty()) {
    // The bottom 58 points are kept for the chip and the footer, however long the description is.
    list->PushClipRect(ImVec2(x, y), ImVec2(right, r.Max.y - 58), true);
    paint(list, 12.5f, ImVec2(x, y), draw::SOFT, description, right - x);
    list->PopClipRect();
    y = std::min(y + 34.0f, r.Max.y - 58);
  }
  // At most one chip is shown. An ended prerequisite comes before waiting ones, and both come
  // before the cancellation note, so a cancelled task with an ended prerequisite shows the
  // prerequisite.
  std::string chip;
  theme::Color chip_colour = draw::ROSE;
  if (pre.ended) {
    chip = fmt::format("prerequisite {}", look(*pre.ended).label);
  } else if (pre.unfinished > 0) {
    chip = fmt::format("{} prerequisite(s) waiting", pre.unfinished);
    chip_colour = draw::AMBER;
  } else if (task.cancellation) {
    chip = fmt::format("cancelled by {}", task.cancellation->actor);
  }
  if (!chip.empty()) {
    const float w = ImGui::CalcTextSize(chip.c_str()).x * 11.5f / ImGui::GetFontSize();
    // The chip takes the band from 54 to 35 points above the bottom edge, which leaves the footer
    // at 30 free.
    const ImVec2 at(x, r.Max.y - 54);
    list->AddRectFilled(at, ImVec2(at.x + w + 14, at.y + 19), theme::col(theme::mix(theme::rgb(0x28282C), chip_colour, 0.22f)),
                        3.0f);
    paint(list, 11.5f, ImVec2(at.x + 7, at.y + 3), chip_colour, chip);
    last_frame().texts.push_back({chip, chip_colour});
  }
  // The state label is there in every case; the other parts join only when they have something to
  // say, so the separators never enclose an empty part.
  std::vector<std::string> parts{std::string(l.label)};
  if (task.attempt > 0) parts.push_back(fmt::format("attempt {}", task.attempt));
  if (!task.plan_links.empty()) parts.push_back(fmt::format("{} plan(s)", task.plan_links.size()));
  if (task.result) parts.push_back(provenance_label(*task.result));
  const std::string footer = fmt::format("{}", fmt::join(parts, "  ·  "));
  paint(list, 10.5f, ImVec2(x, r.Max.y - 30), draw::SLATE, footer);
  last_frame().texts.push_back({footer, draw::SLATE});
  list->PopClipRect();
  theme::paint_task_card(list, slots, r, l.colour, selected, response.hovered, c);
  // Drawn after the card itself so that the amber outline lies on top of it.
  if (attention) list->AddRect(r.Min, r.Max, theme::col(theme::scaled(draw::AMBER, 0.55f)), 7.0f, 0, 1.0f);
  // The ID and the rectangle are pushed together, so the same index in both lists means the same
  // card.
  last_frame().cards.push_back(task.id.value);
  last_frame().card_rects.push_back(r);
  return {response.clicked, target};
}

// A header over a row of the grid, `height` points high.
void header_line(const Header& h, std::size_t shown, const manager::SharedList<ManagedTask>& tasks,
                 std::span<const std::size_t> positions, bool filtered) {
  // A group with tasks is left to section_header. The code below draws only the header of an empty
  // group, with a fixed 0 and a note that depends on whether a filter is active.
  if (!h.shown_empty) {
    section_header(h.group, shown, tasks, positions);
    return;
  }
  // The position is read before Dummy moves the cursor. Dummy reserves the whole height, and the
  // texts are then painted at absolute points without affecting the layout.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, empty_header_height));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const std::string_view title = group_titles[h.group];
  paint(list, 14.0f, ImVec2(at.x + 10, at.y + 9), draw::TEXT, title);
  const float w = ImGui::CalcTextSize(title.data(), title.data() + title.size()).x * 14.0f / ImGui::GetFontSize();
  paint(list, 14.0f, ImVec2(at.x + 10 + w + 8, at.y + 9), draw::GREY, "0");
  paint(list, 12.0f, ImVec2(at.x + 10, at.y + 36), draw::GREY, empty_note(h.group, filtered));
  last_frame().texts.push_back({std::string(title), draw::TEXT});
  last_frame().texts.push_back({std::string(empty_note(h.group, filtered)), draw::GREY});
}

// Offers two ways out for each leftover plan of this workspace: link it to its task again or
// remove it. Both go through recover_field_plan, whose last argument is true for linking and false
// for removal.
void orphan_rows(TaskDetails& d, const BoardInputs& in, std::string& sentence) {
  for (std::size_t i = 0; i < in.orphans.size(); ++i) {
    const FieldMoveOrphan& orphan = in.orphans[i];
    if (orphan.workspace_id != in.workspace.id) continue;
    // The buttons have the same captions in each row, so the index keeps their ImGui IDs apart.
    ImGui::PushID(static_cast<int>(i));
    draw::text(fmt::format("Orphan field-move plan {} for task {} ({})", orphan.name, orphan.task_id.value,
                           orphan.field == manager::TaskField::Description ? "Description" : "AcceptanceCriteria"),
               draw::YELLOW);
    const ManagedTask* task = in.projection.task(orphan.task_id);
    // Linking again is offered only while the task exists at the very revision the orphan
    // recorded. After any later change the button is disabled and gives the reason, while removal
    // stays possible.
    const bool same = task && task->revision == orphan.task_revision;
    if (draw::button("Re-link", same, "Task revision changed; inspect before choosing another recovery.")) {
      fail_into(sentence, d.actions.recover_field_plan(in.workspace.directory, in.workspace.id, orphan, true));
    }
    ImGui::SameLine();
    if (draw::button("Remove orphan plan")) {
      fail_into(sentence, d.actions.recover_field_plan(in.workspace.directory, in.workspace.id, orphan, false));
    }
    ImGui::PopID();
  }
}

void chips(ManagerUi& ui, const BoardCounts& counts) {
  const Chip all[] = {
      {"all", {}, draw::TEXT, std::nullopt},
      {"not started", TaskStateFilter::bucket(0), draw::GREY, std::nullopt},
      {"started", TaskStateFilter::bucket(1), draw::CYAN, std::nullopt},
      {"done", TaskStateFilter::state(S::Done), draw::GREEN, S::Done},
      {"failed", TaskStateFilter::state(S::Failed), draw::ROSE, S::Failed},
      {"cancelled", TaskStateFilter::state(S::Cancelled), draw::ROSE, S::Cancelled},
      {"needs me", {TaskStateFilter::Kind::NeedsAttention, 0}, draw::AMBER, std::nullopt},
  };
  // Runs parallel to the chips above: the number at an index belongs to the chip at that index.
  // Adding or moving a chip means changing both arrays alike.
  const std::size_t numbers[] = {counts.total, counts.buckets[0], counts.buckets[1], counts.done,
                                 counts.failed, counts.cancelled, counts.attention};
  for (std::size_t i = 0; i < std::size(all); ++i) {
    const Chip& c = all[i];
    const std::string text = c.state ? fmt::format("{} {} {}", look(*c.state).glyph, c.label, numbers[i])
                                     : fmt::format("{} {}", c.label, numbers[i]);
    // On the row while the chip fits whole, else on the next: a main area narrowed by an inspector
    // wraps the chips rather than cutting the last.
    if (i > 0) {
      // SameLine goes first so that the width measured next is what is left to the right of the
      // previous chip. NewLine then undoes it when the chip would not fit.
      ImGui::SameLine(0, 12);
      if (ImGui::GetContentRegionAvail().x < theme::ghost_width(text)) ImGui::NewLine();
    }
    const bool active = ui.state_filter == c.filter;
    const theme::Response r = theme::ghost(text, c.colour, active, true);
    last_frame().controls.push_back({text, r.rect, true, ""});
    if (active) last_frame().texts.push_back({"chip selected: " + text, c.colour});
    // A click replaces the whole state filter, so one chip is chosen at a time. Clicking the
    // chosen chip again changes nothing; "all" goes back to the default filter.
    if (r.clicked) ui.state_filter = c.filter;
  }
}

void filter_bar(ManagerUi& ui, const storage::Workspace& workspace, std::span<const manager::AgentRecord> agents) {
  draw::input("##board-search", "Search title", ui.search, 180);
  draw::next_in_row(draw::combo_width("Room", 140));
  std::string room = "All rooms";
  // Room IDs and names are parallel lists. Stopping at the shorter one keeps the index valid for
  // both.
  for (std::size_t i = 0; i < workspace.group_ids.size() && i < workspace.groups.size(); ++i) {
    if (ui.room_filter == workspace.group_ids[i]) room = workspace.groups[i];
  }
  if (draw::begin_combo("Room", room, 140)) {
    if (draw::selectable("All rooms", !ui.room_filter)) ui.room_filter.reset();
    for (std::size_t i = 0; i < workspace.group_ids.size() && i < workspace.groups.size(); ++i) {
      // Two rooms may have the same name, so the index and not the caption makes the ImGui ID
      // unique.
      ImGui::PushID(static_cast<int>(i));
      if (draw::selectable(workspace.groups[i], ui.room_filter == workspace.group_ids[i])) {
        ui.room_filter = workspace.group_ids[i];
      }
      ImGui::PopID();
    }
    draw::end_combo();
  }
  draw::next_in_row(draw::combo_width("Owner", agent_picker_width));
  agent_picker("Owner", ui.owner_filter, agents, std::nullopt);
  draw::next_in_row(draw::combo_width("Reviewer", agent_picker_width));
  agent_picker("Reviewer", ui.reviewer_filter, agents, std::nullopt);
  // Buttons are as wide as their caption plus the frame padding on both sides. The width is needed
  // beforehand to decide whether the button still fits in the row.
  draw::next_in_row(ImGui::CalcTextSize("Clear").x + ImGui::GetStyle().FramePadding.x * 2);
  // Resets the state chip and the focus set from a plan as well as the fields of this bar, so that
  // nothing keeps hiding tasks.
  if (draw::button("Clear")) {
    ui.room_filter.reset();
    ui.owner_filter = 0;
    ui.reviewer_filter = 0;
    ui.search.clear();
    ui.state_filter = {};
    ui.plan_focus.reset();
  }
}

void create_task_form(TaskDetails& d, const ManagerProjection& projection, const storage::Workspace& workspace,
                      std::span<const manager::AgentRecord> agents, std::string& sentence) {
  ManagerUi& ui = d.ui;
  const auto& rooms = workspace.group_ids;
  // The remembered room may not belong to this workspace, for instance after a switch to another
  // one. The first room then takes its place; without any rooms the old value stays.
  if (std::find(rooms.begin(), rooms.end(), ui.new_task_room) == rooms.end() && !rooms.empty()) {
    ui.new_task_room = rooms.front();
  }
  std::string room_name;
  for (std::size_t i = 0; i < rooms.size() && i < workspace.groups.size(); ++i) {
    if (rooms[i] == ui.new_task_room) room_name = workspace.groups[i];
  }
  if (draw::begin_combo("Task group", room_name)) {
    for (std::size_t i = 0; i < rooms.size() && i < workspace.groups.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (draw::selectable(workspace.groups[i], rooms[i] == ui.new_task_room)) ui.new_task_room = rooms[i];
      ImGui::PopID();
    }
    draw::end_combo();
  }
  draw::input("##new-task-title", "Task title", ui.new_task_title, ImGui::GetContentRegionAvail().x);
  draw::multiline("##new-task-instructions", "Instructions", ui.new_task_instructions, 2);
  draw::multiline("##new-task-acceptance", "Acceptance criteria", ui.new_task_acceptance, 2);
  // The counters show bytes and not characters, so "é" counts as 2.
  draw::small(fmt::format("Title: {}/200 bytes · instructions: {}/{} bytes · acceptance: {}/{} bytes",
                          ui.new_task_title.size(), ui.new_task_instructions.size(), 65536,
                          ui.new_task_acceptance.size(), 65536));
  const manager::SharedList<ManagedTask>& tasks = projection.snapshot.tasks;
  if (draw::section("Hierarchy and review")) {
    std::string parent = "None";
    if (ui.new_task_parent) {
      if (const ManagedTask* t = projection.task(*ui.new_task_parent)) parent = t->title;
    }
    if (draw::begin_combo("Parent objective", parent, 260)) {
      if (draw::selectable("None", !ui.new_task_parent)) ui.new_task_parent.reset();
      // Only tasks of this workspace that are not done, failed or cancelled can be picked as
      // parent.
      for (const ManagedTask& t : tasks) {
        if (t.workspace_id != workspace.id || t.state == S::Done || t.state == S::Failed || t.state == S::Cancelled) {
          continue;
        }
        ImGui::PushID(static_cast<int>(t.id.value));
        if (draw::selectable(t.title, ui.new_task_parent == t.id)) ui.new_task_parent = t.id;
        ImGui::PopID();
      }
      draw::end_combo();
    }
    agent_picker("Reviewer (optional)", ui.new_task_reviewer, agents, std::nullopt);
    ImGui::SameLine();
    // 0 stands for no chosen reviewer; create_task_command then leaves the reviewer out of the
    // command.
    if (draw::button("Use automatic reviewer")) ui.new_task_reviewer = 0;
    draw::small("Without an eligible manager, results wait for your review. Workers never accept their own results.");
    draw::text("Prerequisites that must be accepted first:");
    // Unlike the parent list, this one also offers finished tasks. Ticks are kept by task ID, so
    // they survive changes in the order of the list.
    for (const ManagedTask& t : tasks) {
      if (t.workspace_id != workspace.id) continue;
      ImGui::PushID(static_cast<int>(t.id.value));
      bool ticked = ui.new_task_prerequisites.contains(t.id.value);
      if (draw::checkbox(t.title.c_str(), ticked)) {
        if (ticked) ui.new_task_prerequisites.insert(t.id.value);
        else ui.new_task_prerequisites.erase(t.id.value);
      }
      ImGui::PopID();
    }
  }
  if (draw::button("Create task")) {
    auto created = d.actions.command(manager::Actor{}, create_task_command(ui, projection));
    // The title is cleared only after a success that does not settle later; after an error the
    // input stays for another try. The other fields keep their values in either case.
    if (!created) sentence = created.error();
    else if (!d.actions.settles_later()) ui.new_task_title.clear();
  }
}

// The grid of cards; its rows come from the virtualiser.
void grid(TaskDetails& d, const BoardInputs& in, std::span<const manager::AgentRecord> agents) {
  (void)agents;
  ManagerUi& ui = d.ui;
  const manager::SharedList<ManagedTask>& tasks = in.projection.snapshot.tasks;
  const GridGeometry geometry = grid_geometry(ImGui::GetContentRegionAvail().x);
  // Collects the filters that decide which tasks are listed. The same object tells whether any is
  // active, which changes the notes under empty groups.
  const GridFilter filter{in.workspace.id, ui.plan_focus, ui.state_filter, ui.search,
                          ui.room_filter, ui.owner_filter, ui.reviewer_filter};
  const bool filtered = filter.active();
  const Grid grid = build_grid(tasks, filter, geometry.columns);
  // There is no return here: the empty group headers further down are still drawn below this
  // sentence.
  if (grid.listed.empty()) {
    bool any = false;
    for (const ManagedTask& t : tasks) any = any || t.workspace_id == in.workspace.id;
    draw::text(any ? "No task matches this filter. Cancelled and failed work lives under \"finished\"."
                   : "No managed tasks in this workspace yet.",
               draw::GREY);
  }
  TaskRowVirtualizer& rows = ui.grid_rows;
  // Must run before row positions are used: prefix, row_at and total below have to describe this
  // frame's rows and card width.
  rows.sync(describe_rows(grid, tasks, geometry.card_width, filtered));

  const float content_top = ImGui::GetCursorPosY();
  const float left = ImGui::GetCursorScreenPos().x;
  rows.content_top = content_top;
  const float scroll = ImGui::GetScrollY();
  const float view = ImGui::GetWindowHeight();
  std::size_t first = 0, last = 0;
  const bool any_rows = !rows.rows.empty();
  if (any_rows) {
    // Scroll positions count from the top of the window content, rows from the top of the grid, so
    // content_top is subtracted. The result is negative while the controls above the grid are in
    // view.
    const std::size_t top = rows.row_at(scroll - content_top);
    const std::size_t bottom = rows.row_at(scroll + view - content_top);
    // One more row is drawn on each side of the visible ones: visible rows 5 to 8 give 4 to 9,
    // clamped to the rows that exist.
    first = top > 0 ? top - 1 : 0;
    last = std::min(bottom + 1, rows.rows.size() - 1);
  }
  // Scroll once to the row of the focused task.
  if (ui.scroll_to_focus && ui.plan_focus) {
    for (std::size_t k = 0; k < grid.rows.size(); ++k) {
      const auto& cards = grid.rows[k].cards;
      if (std::any_of(cards.begin(), cards.end(), [&](std::size_t i) { return tasks[i].id == *ui.plan_focus; })) {
        // Puts the middle of the row in the middle of the view: with content_top 200, a row from
        // 400 to 600 and a view of 600, the middle is 700 and the scroll 400. ImGui applies it in
        // the next frame, so this frame still draws the old range.
        const float middle = content_top + (rows.prefix[k] + rows.prefix[k + 1]) / 2;
        ImGui::SetScrollY(std::max(middle - view / 2, 0.0f));
        break;
      }
    }
  }
  // Cleared even when the task was not found; otherwise the request would linger and move the view
  // at some later time.
  ui.scroll_to_focus = false;

  std::vector<std::pair<std::size_t, float>> measured;
  std::map<std::uint64_t, float> targets;
  std::optional<std::uint64_t> clicked;
  const float dt = ImGui::GetIO().DeltaTime;
  bool anchored = false;
  // Without rows first and last are both 0, so any_rows is what keeps the loop from reading a row
  // that does not exist.
  for (std::size_t k = first; any_rows && k <= last; ++k) {
    const float row_top = content_top + rows.prefix[k];
    // Each row is placed by the summed heights before it, which is what allows the rows outside
    // the range to be skipped.
    ImGui::SetCursorPosY(row_top);
    const float before = ImGui::GetCursorPosY();
    std::vector<std::size_t> positions;
    for (const Header& h : grid.headers[k]) {
      positions.clear();
      if (!h.shown_empty) {
        // The header covers its whole group, so positions are gathered from all listed tasks and
        // not just from the cards of this row.
        for (std::size_t i : grid.listed) {
          if (look(tasks[i].state).group == h.group) positions.push_back(i);
        }
      }
      ImGui::PushID(static_cast<int>(k * 4 + h.group));
      header_line(h, grid.per_group[h.group], tasks, positions, filtered);
      ImGui::PopID();
    }
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const auto& cards = grid.rows[k].cards;
    for (std::size_t j = 0; j < cards.size(); ++j) {
      const ManagedTask& task = tasks[cards[j]];
      const float x = left + (geometry.card_width + card_gap) * static_cast<float>(j);
      // The gap between rows is part of card_height, so the card itself is shorter by card_gap.
      const ImRect r(ImVec2(x, at.y), ImVec2(x + geometry.card_width, at.y + card_height - card_gap));
      const auto [hit, target] = task_card(ui, task, r, prerequisites(task, tasks, in.projection.tasks_by_id), dt);
      targets[task.id.value] = target;
      if (hit) clicked = task.id.value;
    }
    ImGui::Dummy(ImVec2(geometry.inner, card_height));
    // The measured height includes the headers above the cards. It goes to update_exact below,
    // which works with real heights in place of the described ones.
    const float height = ImGui::GetCursorPosY() - before;
    measured.emplace_back(k, height);
    // The anchor: the row that holds the viewport's top. While the viewport's top lies above the
    // grid there is none, so the controls above the grid stay where the user left them.
    if (!anchored && row_top <= scroll && row_top + height > scroll) {
      anchored = true;
      // Stores the row's key and how far the view has moved into it: a row starting at 900 with a
      // scroll of 950 gives an offset of 50. board() uses both to restore the position.
      rows.anchor = RowAnchor{rows.rows[k].key, std::max(scroll - row_top, 0.0f)};
    }
  }
  if (!anchored) rows.anchor.reset();
  // Moves to the end of all rows, drawn or not, so the scroll range covers the whole grid. The
  // Dummy is needed because ImGui extends the content by submitted items and not by cursor moves
  // alone.
  ImGui::SetCursorPosY(content_top + std::max(rows.total(), 1.0f));
  ImGui::Dummy(ImVec2(1, 0));
  // Groups after the last row that have no row, or all three when nothing is listed.
  const std::uint8_t after = grid.rows.empty() ? 0 : static_cast<std::uint8_t>(grid.rows.back().group + 1);
  for (std::uint8_t g : grid.empty_groups) {
    if (g < after) continue;
    ImGui::PushID(100 + g);
    header_line(Header{g, true}, 0, tasks, {}, filtered);
    ImGui::PopID();
  }
  // Applied after the loop so that all cards of this frame are drawn with the same selection.
  if (clicked) ui.selected_task = base::ManagedTaskId(*clicked);
  // Forgets the motion of cards not drawn in this frame, which keeps the map as small as the drawn
  // range. erase returns the next entry, so the loop must not advance again.
  for (auto it = ui.card_motion.begin(); it != ui.card_motion.end();) {
    it = targets.contains(it->first) ? std::next(it) : ui.card_motion.erase(it);
  }
  const bool moving = in_motion(ui.card_motion, targets);
  const bool changed = rows.update_exact(measured);
  // Another frame is needed while a card is still animating or when measured heights moved the
  // rows. Without the request the picture would stay as it is until the next input.
  if ((moving || changed) && gui::has_current()) gui::current().request_repaint();
}

// Runs while a cancel request is set. The request pairs a task ID with the revision it was made
// at, and that pair goes into the command as it stands.
void cancellation_window(TaskDetails& d, const BoardInputs& in, std::string& sentence) {
  ManagerUi& ui = d.ui;
  if (!ui.cancel_request) return;
  const ManagedTask* task = in.projection.task(ui.cancel_request->first);
  // The request is dropped when its task is gone or the board now shows another workspace, so the
  // window cannot act on a task the user no longer sees.
  if (!task || task->workspace_id != in.workspace.id) {
    ui.cancel_request.reset();
    return;
  }
  const manager::SharedList<ManagedTask>& tasks = in.projection.snapshot.tasks;
  const std::vector<std::size_t> dependents = unfinished_dependents(tasks, in.workspace.id, task->id);
  bool close = false;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // The window is centred only when it appears; after that the user can move it.
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(460, 0), ImVec2(460, display.y * 0.9f));
  // ImGui builds the window ID from the part after "###" alone, so the visible title can change
  // without making it a different window.
  const std::string title = fmt::format("Cancel task###cancel-task-{}", in.workspace.id.value);
  bool open = true;
  if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize)) {
    last_frame().texts.push_back({"Cancel task", draw::TEXT});
    draw::strong(task->title);
    draw::text("Reason");
    draw::multiline("##cancel-reason", "Reason", ui.cancel_reason, 4);
    if (!dependents.empty()) {
      draw::checkbox(fmt::format("Also cancel {} unfinished dependent tasks", dependents.size()).c_str(),
                     ui.cancel_dependents);
      if (ui.cancel_dependents) {
        // Each title gets 22 points: 3 dependents give 74, and from 7 on the height stops at 160
        // and the list scrolls.
        ImGui::BeginChild("##dependents", ImVec2(0, std::min(160.0f, 22.0f * dependents.size() + 8)), false);
        for (std::size_t i : dependents) draw::text(tasks[i].title);
        ImGui::EndChild();
      }
    }
    draw::small("History is kept. Running work stops through the normal cancellation flow.");
    if (draw::button("Keep task")) close = true;
    ImGui::SameLine();
    // A reason of blanks alone does not count. Writability is tested here because this window lies
    // outside the disabled block in board().
    const bool ready = in.writable && !base::text::trim(ui.cancel_reason).empty();
    if (draw::button("Confirm cancellation", ready)) {
      const std::uint64_t now = unix_seconds();
      // The requested task comes first, and the dependents follow only if the box is ticked, each
      // with its revision from the current snapshot.
      std::vector<std::pair<base::ManagedTaskId, std::uint64_t>> list{*ui.cancel_request};
      if (ui.cancel_dependents) {
        for (std::size_t i : dependents) list.emplace_back(tasks[i].id, tasks[i].revision);
      }
      const std::string reason(base::text::trim(ui.cancel_reason));
      // The cancellations are separate commands and not one transaction. The first failure ends
      // the loop and the sentence names the task; those before it remain cancelled.
      for (const auto& [id, revision] : list) {
        auto done = d.actions.command(manager::Actor{},
                                      manager::ManagerCommand::CancelTask{id, revision, reason, now});
        if (!done) {
          sentence = fmt::format("Cancellation stopped at task {}: {}. Earlier requests remain applied; refresh before "
                                 "retrying.",
                                 id.value, done.error());
          break;
        }
      }
      close = true;
    }
  }
  // ImGui requires End even when Begin returned false, so this call stays outside the condition.
  ImGui::End();
  if (close || !open) ui.cancel_request.reset();
}

}  // namespace

// Turns the form's state into a command without changing either. Text is passed on as typed,
// without trimming or length checks.
manager::ManagerCommand create_task_command(const ManagerUi& ui, const ManagerProjection& projection) {
  manager::ManagerCommand::CreateTask op;
  op.title = ui.new_task_title;
  op.description = ui.new_task_instructions;
  op.acceptance_criteria = ui.new_task_acceptance;
  op.group_id = ui.new_task_room;
  if (ui.new_task_reviewer != 0) op.reviewer_id = base::AgentId(ui.new_task_reviewer);
  op.parent_task_id = ui.new_task_parent;
  if (ui.new_task_parent) {
    // The parent's revision comes from the projection the user is looking at. If the parent is not
    // in it, the ID is still sent, but without an expected revision.
    if (const ManagedTask* parent = projection.task(*ui.new_task_parent)) op.expected_parent_revision = parent->revision;
  }
  for (std::uint64_t id : ui.new_task_prerequisites) op.dependencies.emplace_back(id);
  return op;
}

// Draws the whole board for one frame. Errors from the parts are gathered in a local sentence and
// reach the status only at the end.
void board(TaskDetails& d, const BoardInputs& in, std::string& status) {
  ManagerUi& ui = d.ui;
  std::string sentence;
  std::vector<manager::AgentRecord> agents;
  for (const manager::AgentRecord& a : in.projection.snapshot.agents) {
    if (a.workspace_id == in.workspace.id) agents.push_back(a);
  }
  const BoardCounts counts = count_tasks(in.projection.snapshot.tasks, in.workspace.id);
  theme::rail([&] {
    const SnapshotMeter meter = snapshot_meter(in.gauge);
    theme::rail_item(0);
    ImGui::Dummy(ImVec2(0, 18));  // the row is at least 18 points high
    ImGui::SameLine(0, 0);
    draw::meter("snapshot", meter.value, meter.fraction);
    if (meter.headroom_low) {
      theme::rail_item(ImGui::CalcTextSize("headroom low").x);
      draw::text("headroom low", draw::YELLOW);
    }
  });
  // Keep the anchored row in place when heights above it changed.
  TaskRowVirtualizer& rows = ui.grid_rows;
  // Waits until the board is shown again: the task detail uses the same child window, and its
  // scroll position must not be changed by the grid's anchor.
  if (!ui.selected_task && rows.restore_anchor) {
    rows.restore_anchor = false;
    if (rows.content_top && rows.anchor && !rows.rows.empty()) {
      for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        if (rows.rows[i].key != rows.anchor->key) continue;
        // Keeps the offset inside the row if it has become shorter: with an offset of 60 and a new
        // height of 40, the span is 39 and the view stays in that row.
        const float span = std::max(rows.prefix[i + 1] - rows.prefix[i] - 1, 0.0f);
        // Has to come before BeginChild, since it applies to the next window begun. A negative x
        // leaves the horizontal scroll alone.
        ImGui::SetNextWindowScroll(ImVec2(-1.0f, *rows.content_top + rows.prefix[i] + std::min(span, rows.anchor->offset)));
        break;
      }
    }
  }
  ImGui::BeginChild("##manager-board", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  // Without write access everything in the child window is disabled, including the filters and the
  // way back from a task.
  ImGui::BeginDisabled(!in.writable);
  orphan_rows(d, in, sentence);
  const ManagedTask* selected = ui.selected_task ? in.projection.task(*ui.selected_task) : nullptr;
  // A selected task can vanish or belong to another workspace. The selection is kept until the
  // user goes back, so the view does not change without a word.
  if (ui.selected_task && (!selected || selected->workspace_id != in.workspace.id)) {
    draw::text("That task is no longer in this workspace.", draw::AMBER);
    if (draw::button("Back to board")) ui.selected_task.reset();
  } else if (selected) {
    detail_panel(d, in, *selected, agents, sentence);
  } else {
    chips(ui, counts);
    filter_bar(ui, in.workspace, agents);
    if (draw::section("New task")) create_task_form(d, in.projection, in.workspace, agents, sentence);
    draw::input("##board-rationale", "Review / cancellation rationale (required to cancel or reopen)", ui.rationale,
                ImGui::GetContentRegionAvail().x);
    if (ui.plan_focus) {
      draw::text(fmt::format("Filtered to task {} from Plans", ui.plan_focus->value), draw::CYAN);
      if (draw::button("Show all tasks")) ui.plan_focus.reset();
    }
    grid(d, in, agents);
    if (draw::button("Archive completed tasks and deliveries")) {
      fail_into(sentence, d.actions.archive_completed(in.workspace.id));
    }
  }
  ImGui::EndDisabled();
  ImGui::EndChild();
  // Called after the child and the disabled block are closed, because it opens a window of its own
  // that can appear over the board as well as the detail.
  cancellation_window(d, in, sentence);
  // An empty sentence leaves the caller's status as it was, so an earlier message is not wiped by
  // the next frame.
  if (!sentence.empty()) status = sentence;
}

}  // namespace manager_view
