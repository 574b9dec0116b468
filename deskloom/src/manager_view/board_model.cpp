/*
 * Turns a workspace's tasks into the plain data the board draws. build_grid filters tasks with
 * listed, sorts them by the look of their state and cuts them into rows; describe_rows gives those
 * rows keys and estimated heights, and TaskRowVirtualizer::sync carries over heights measured
 * earlier. The table behind look drives the filter, the counts, the sort and the grouping, so an
 * edit there shows in all four. Tasks travel as positions in the list, so a Grid must be used with
 * the list it was built from.
 */
#include "manager_view/board_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/text.hpp"

namespace manager_view {

namespace {

using S = ManagedTaskState;

constexpr theme::Color GREY = theme::rgb(0xA0A0AA);
constexpr theme::Color CYAN = theme::rgb(0x00EDFF);
constexpr theme::Color BLUE = theme::rgb(0x2D7AFF);
constexpr theme::Color GREEN = theme::rgb(0x00F5A0);
constexpr theme::Color AMBER = theme::rgb(0xFFB20A);
constexpr theme::Color ROSE = theme::rgb(0xFF6A8A);

// In the order of the state's values.
constexpr StateLook looks[11] = {
    {"○", "todo", GREY, 0, 2, 3, false},
    {"◔", "queued", CYAN, 1, 1, 0, false},
    {"▶", "running", CYAN, 1, 0, 0, false},
    {"☆", "awaiting review", BLUE, 1, 1, 0, true},
    {"↩", "changes requested", BLUE, 1, 1, 0, true},
    {"✔", "done", GREEN, 2, 2, 4, false},
    {"■", "blocked", AMBER, 0, 2, 2, true},
    {"✖", "failed", ROSE, 2, 2, 0, true},
    {"⊘", "cancelled", ROSE, 2, 2, 1, true},
    {"⏳", "cancelling", AMBER, 1, 0, 0, false},
    {"?", "uncertain", AMBER, 1, 0, 0, true},
};

// Folds ASCII letters only; the bytes of other UTF-8 characters pass unchanged, so an accented
// capital does not match its small letter.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

const StateLook& look(ManagedTaskState state) {
  const auto i = static_cast<std::size_t>(state);
  return looks[i < 11 ? i : 0];
}

std::string_view empty_note(std::uint8_t group, bool filtered) {
  static constexpr std::string_view plain[3] = {"No task is being worked on right now.",
                                                "Nothing has been started and left unfinished.",
                                                "No other tasks yet."};
  static constexpr std::string_view narrowed[3] = {"No active task matches this filter.",
                                                   "No started task matches this filter.",
                                                   "Nothing else matches this filter."};
  return (filtered ? narrowed : plain)[group < 3 ? group : 2];
}

bool TaskStateFilter::passes(ManagedTaskState s) const {
  switch (kind) {
    case Kind::All: return true;
    case Kind::Bucket: return look(s).bucket == value;
    case Kind::State: return static_cast<std::uint8_t>(s) == value;
    case Kind::NeedsAttention: return look(s).attention;
  }
  return true;
}

// The three buckets add up to total, while the other counters overlap them: a failed task raises
// total, buckets[2], failed and attention.
BoardCounts count_tasks(const manager::SharedList<ManagedTask>& tasks, base::WorkspaceId workspace) {
  BoardCounts counts;
  for (const ManagedTask& task : tasks) {
    if (task.workspace_id != workspace) continue;
    const StateLook& l = look(task.state);
    ++counts.total;
    ++counts.buckets[l.bucket];
    counts.done += task.state == S::Done;
    counts.failed += task.state == S::Failed;
    counts.cancelled += task.state == S::Cancelled;
    counts.attention += l.attention;
  }
  return counts;
}

GridGeometry grid_geometry(float available) {
  GridGeometry g;
  g.width = std::max(available, 160.0f);
  g.inner = std::max(g.width - 10.0f, 120.0f);
  // A column takes 354 with its gap, and the last one needs no gap, hence the added card_gap. With
  // 1000 available, inner is 990, (990 + 14) / 354 gives 2 columns, and each card is (990 - 14) /
  // 2 = 488 wide.
  g.columns = std::clamp(static_cast<int>(std::floor((g.inner + card_gap) / 354.0f)), 1, 4);
  g.card_width = std::max(std::floor((g.inner - static_cast<float>(g.columns - 1) * card_gap) / g.columns), 80.0f);
  return g;
}

bool GridFilter::active() const {
  return state.kind != TaskStateFilter::Kind::All || owner != 0 || room || !base::text::trim(search).empty() ||
         plan_focus || reviewer != 0;
}

// The conditions are combined with AND. A search of spaces alone trims to nothing and narrows
// nothing, which GridFilter::active mirrors; an unassigned task fails a set owner filter.
bool listed(const GridFilter& filter, const ManagedTask& task) {
  if (task.workspace_id != filter.workspace) return false;
  if (filter.plan_focus && task.id != *filter.plan_focus) return false;
  if (!filter.state.passes(task.state)) return false;
  const std::string needle = lower(base::text::trim(filter.search));
  if (!needle.empty() && lower(task.title).find(needle) == std::string::npos) return false;
  if (filter.room && task.group_id != *filter.room) return false;
  if (filter.owner != 0 && (!task.assignee_id || task.assignee_id->value != filter.owner)) return false;
  if (filter.reviewer != 0 && (!task.reviewer_id || task.reviewer_id->value != filter.reviewer)) return false;
  return true;
}

// Expects rows in group order and compares row k with the one before it. If groups 0 and 1 are
// shown empty and the first row is of group 2, it returns 0 and 1 marked empty, then 2. An empty
// group after the last row gets no header here.
std::vector<Header> headers_above_row(std::span<const std::pair<bool, std::uint8_t>> rows,
                                      std::span<const std::uint8_t> shown_empty, std::size_t k) {
  std::vector<Header> out;
  if (k >= rows.size() || !rows[k].first) return out;
  const std::optional<std::uint8_t> p = k == 0 ? std::nullopt : std::optional<std::uint8_t>(rows[k - 1].second);
  const std::uint8_t g = rows[k].second;
  const auto empty = [&](std::uint8_t group) {
    return std::find(shown_empty.begin(), shown_empty.end(), group) != shown_empty.end();
  };
  if (!p && (empty(0) || g == 0)) out.push_back({0, g != 0});
  if (g >= 1 && (!p || *p == 0) && (empty(1) || g == 1)) out.push_back({1, g != 1});
  if ((!p || *p <= 1) && g == 2) out.push_back({2, false});
  return out;
}

bool TaskRow::same_identity(const TaskRow& o) const {
  return content_hash == o.content_hash && context == o.context && card_width == o.card_width &&
         header_height == o.header_height && flag_a == o.flag_a && flag_b == o.flag_b;
}

std::uint64_t row_hash(std::span<const ManagedTask* const> cards) {
  // Starting from the count and multiplying at each step makes number and order matter. One card
  // with id 5 and revision 3 gives 1 * 1000003 + 6 = 1000009.
  std::uint64_t hash = cards.size();
  for (const ManagedTask* task : cards) hash = hash * 1000003u + (task->id.value ^ task->revision);
  return hash;
}

void TaskRowVirtualizer::sync(std::vector<TaskRow> fresh) {
  // Keys may repeat, hence the multimap; erasing a matched entry lets an old row hand its
  // measurement to one fresh row at most.
  std::multimap<std::uint64_t, std::size_t> old;
  for (std::size_t i = 0; i < rows.size(); ++i) old.emplace(rows[i].key, i);
  bool anchor_kept = false;
  for (TaskRow& row : fresh) {
    row.measured = false;
    if (auto found = old.find(row.key); found != old.end()) {
      const TaskRow& before = rows[found->second];
      if (before.same_identity(row)) {
        row.measured = before.measured;
        row.exact_height = before.exact_height;
      }
      old.erase(found);
    }
    // Together with the same minimum in update_exact this keeps row heights positive, so `prefix`
    // keeps rising and row_at can search it.
    row.estimated_height = std::max(row.estimated_height, 1.0f);
    if (anchor && row.key == anchor->key) anchor_kept = true;
  }
  // The anchor names a row by key; once no fresh row has that key there is nothing left to scroll
  // back to.
  if (anchor && !anchor_kept) anchor.reset();
  rows = std::move(fresh);
  rebuild_prefix();
}

bool TaskRowVirtualizer::update_exact(std::span<const std::pair<std::size_t, float>> measured) {
  bool changed = false;
  for (const auto& [index, height] : measured) {
    if (index >= rows.size()) continue;
    const float h = std::max(height, 1.0f);
    TaskRow& row = rows[index];
    // A first measurement counts even if it equals the estimate. After that, 180.4 against a
    // stored 180 is ignored, so small jitter neither rebuilds the prefix nor asks for the anchor
    // again.
    if (!row.measured || std::abs(row.exact_height - h) > 0.5f) {
      row.measured = true;
      row.exact_height = h;
      changed = true;
    }
  }
  if (changed) {
    rebuild_prefix();
    restore_anchor = true;
  }
  return changed;
}

// With two rows of 100 the prefix is 0, 100, 200: y = 100 falls in row 1, y = 250 is clamped to
// row 1 and a negative y gives row 0. An empty list also gives 0, so check for rows before
// indexing.
std::size_t TaskRowVirtualizer::row_at(float y) const {
  if (rows.empty()) return 0;
  // The last entry of `prefix` not above y.
  const auto after = std::upper_bound(prefix.begin(), prefix.end(), y);
  const std::size_t i = after == prefix.begin() ? 0 : static_cast<std::size_t>(after - prefix.begin()) - 1;
  return std::min(i, rows.size() - 1);
}

void TaskRowVirtualizer::rebuild_prefix() {
  prefix.assign(1, 0.0f);
  prefix.reserve(rows.size() + 1);
  for (const TaskRow& row : rows) prefix.push_back(prefix.back() + row.height());
}

Grid build_grid(const manager::SharedList<ManagedTask>& tasks, const GridFilter& filter, int columns) {
  Grid grid;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (listed(filter, tasks[i])) grid.listed.push_back(i);
  }
  // Stability keeps list order among equal ranks: running, cancelling and uncertain tasks share
  // group 0 and rank 0. The row cutting below relies on groups being contiguous.
  std::stable_sort(grid.listed.begin(), grid.listed.end(), [&](std::size_t a, std::size_t b) {
    const StateLook& la = look(tasks[a].state);
    const StateLook& lb = look(tasks[b].state);
    return std::pair(la.group, la.rank) < std::pair(lb.group, lb.rank);
  });
  const std::size_t per_row = static_cast<std::size_t>(std::max(columns, 1));
  for (std::size_t i = 0; i < grid.listed.size(); ++i) {
    const std::uint8_t group = look(tasks[grid.listed[i]].state).group;
    ++grid.per_group[group];
    // Groups do not share a row: with 3 columns, four active tasks and one started task make rows
    // of 3, 1 and 1.
    if (grid.rows.empty() || grid.rows.back().group != group || grid.rows.back().cards.size() == per_row) {
      const bool first = grid.rows.empty() || grid.rows.back().group != group;
      grid.rows.push_back(GridRow{group, first, {}});
    }
    grid.rows.back().cards.push_back(grid.listed[i]);
  }
  for (std::uint8_t g = 0; g < 3; ++g) {
    if (grid.per_group[g] == 0) grid.empty_groups.push_back(g);
  }
  std::vector<std::pair<bool, std::uint8_t>> kinds;
  kinds.reserve(grid.rows.size());
  for (const GridRow& row : grid.rows) kinds.emplace_back(true, row.group);
  grid.headers.reserve(grid.rows.size());
  for (std::size_t k = 0; k < grid.rows.size(); ++k) {
    grid.headers.push_back(headers_above_row(kinds, grid.empty_groups, k));
  }
  return grid;
}

std::vector<TaskRow> describe_rows(const Grid& grid, const manager::SharedList<ManagedTask>& tasks, float card_width,
                                   bool filter_active) {
  std::vector<TaskRow> out;
  out.reserve(grid.rows.size());
  std::vector<const ManagedTask*> cards;
  for (std::size_t k = 0; k < grid.rows.size(); ++k) {
    cards.clear();
    for (std::size_t i : grid.rows[k].cards) cards.push_back(&tasks[i]);
    TaskRow row;
    for (const Header& h : grid.headers[k]) row.header_height += h.shown_empty ? empty_header_height : header_height;
    row.content_hash = row_hash(cards);
    row.card_width = card_width;
    // The group and the filter flag are part of same_identity, so switching a filter on or off
    // makes sync drop the old measurement even when the cards are the same.
    row.flag_a = grid.rows[k].group;
    row.flag_b = filter_active ? 1 : 0;
    row.key = cards.empty() ? 0 : cards.front()->id.value;
    row.estimated_height = card_height + row.header_height;
    out.push_back(row);
  }
  return out;
}

float animate(float current, float target, float dt) {
  if (std::abs(target - current) <= std::numeric_limits<float>::epsilon()) return target;
  // The step is linear: a dt of 0.09 moves by 0.5, and a negative dt does not move at all.
  const float step = std::min(std::max(dt, 0.0f) / 0.18f, 1.0f);
  if (target > current) return std::min(current + step, target);
  return std::max(current - step, target);
}

bool in_motion(const std::map<std::uint64_t, float>& current, const std::map<std::uint64_t, float>& targets) {
  for (const auto& [task, target] : targets) {
    const auto found = current.find(task);
    // A task without a current value counts as 0, so a new highlight registers as motion from its
    // first frame.
    const float now = found == current.end() ? 0.0f : found->second;
    if (std::abs(target - now) > 0.001f) return true;
  }
  return false;
}

Prerequisites prerequisites(const ManagedTask& task, const manager::SharedList<ManagedTask>& tasks,
                            const std::unordered_map<std::uint64_t, std::size_t>& index) {
  Prerequisites out;
  for (base::ManagedTaskId dep : task.dependencies) {
    const auto found = index.find(dep.value);
    // A dependency that is not in the index is skipped and counts neither as unfinished nor as
    // ended.
    if (found == index.end() || found->second >= tasks.size()) continue;
    const ManagedTaskState s = tasks[found->second].state;
    if (s != S::Done) ++out.unfinished;
    if (!out.ended && (s == S::Failed || s == S::Cancelled)) out.ended = s;
  }
  return out;
}

std::vector<std::size_t> unfinished_dependents(const manager::SharedList<ManagedTask>& tasks,
                                               base::WorkspaceId workspace, base::ManagedTaskId task) {
  std::set<std::uint64_t> set{task.value};
  // Repeats whole passes until one adds nothing, because a dependent may stand before its
  // prerequisite. If 3 needs 2 and 2 needs 1, the list 3, 2, 1 adds 2 in the first pass and 3 in
  // the second. A task enters the set once, so cycles end too.
  for (bool added = true; added;) {
    added = false;
    for (const ManagedTask& t : tasks) {
      if (t.workspace_id != workspace || set.contains(t.id.value)) continue;
      for (base::ManagedTaskId dep : t.dependencies) {
        if (set.contains(dep.value)) {
          set.insert(t.id.value);
          added = true;
          break;
        }
      }
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const ManagedTask& t = tasks[i];
    if (t.workspace_id != workspace || t.id == task || !set.contains(t.id.value)) continue;
    // Ended tasks are dropped only here, after the walk, so an unfinished task behind a finished
    // one is still found.
    if (t.state == S::Done || t.state == S::Failed || t.state == S::Cancelled) continue;
    out.push_back(i);
  }
  return out;
}

std::string revision_prefix(std::string_view revision) {
  if (revision.empty()) return "unknown";
  return std::string(revision.substr(0, 8));
}

}  // namespace manager_view
