#pragma once
// What the task board computes before it draws: the look of each task state, the filter of the
// grid and its counts, the grid's columns, the order and grouping of the cards, the headers above
// each row, and the row virtualiser that keeps measured heights and the scroll anchor. All of it
// is plain data; the board draws from it each frame.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "manager_state/snapshot.hpp"
#include "manager_state/task_records.hpp"
#include "theme/palette.hpp"

namespace manager_view {

using manager::ManagedTask;
using manager::ManagedTaskState;

// Glyph, label, card colour, bucket (0 not started, 1 started, 2 finished), group (0 active work,
// 1 started not done, 2 everything else), rank within the group, and whether it needs the user.
struct StateLook {
  std::string_view glyph;
  std::string_view label;
  theme::Color colour;
  std::uint8_t bucket;
  std::uint8_t group;
  std::uint8_t rank;
  bool attention;
};
const StateLook& look(ManagedTaskState state);
inline constexpr std::string_view group_titles[3] = {"Active work", "Started, not done", "Everything else"};
inline constexpr std::string_view bucket_labels[3] = {"not started", "started", "finished"};
// The note under an empty group, without and with a filter.
std::string_view empty_note(std::uint8_t group, bool filtered);

// The state filter of the board header's chips.
struct TaskStateFilter {
  enum class Kind : std::uint8_t { All, Bucket, State, NeedsAttention };
  Kind kind = Kind::All;
  std::uint8_t value = 0;
  bool operator==(const TaskStateFilter&) const = default;
  bool passes(ManagedTaskState state) const;
  static TaskStateFilter state(ManagedTaskState s) { return {Kind::State, static_cast<std::uint8_t>(s)}; }
  static TaskStateFilter bucket(std::uint8_t b) { return {Kind::Bucket, b}; }
};

// Over the tasks of one workspace.
struct BoardCounts {
  std::size_t total = 0;
  std::size_t buckets[3] = {0, 0, 0};
  std::size_t done = 0, failed = 0, cancelled = 0, attention = 0;
};
BoardCounts count_tasks(const manager::SharedList<ManagedTask>& tasks, base::WorkspaceId workspace);

struct GridGeometry {
  float width = 0;
  float inner = 0;
  int columns = 1;
  float card_width = 0;
};
inline constexpr float card_height = 172.0f;
inline constexpr float card_gap = 14.0f;
inline constexpr float header_height = 34.0f;
inline constexpr float empty_header_height = 56.0f;
GridGeometry grid_geometry(float available);

// What narrows the grid, as the board's interface state holds it.
struct GridFilter {
  base::WorkspaceId workspace;
  std::optional<base::ManagedTaskId> plan_focus;
  TaskStateFilter state;
  std::string search;  // as typed; trimmed and lower-cased here
  std::optional<base::GroupId> room;
  std::uint64_t owner = 0;
  std::uint64_t reviewer = 0;
  bool active() const;
};
bool listed(const GridFilter& filter, const ManagedTask& task);

struct Header {
  std::uint8_t group = 0;
  bool shown_empty = false;
  bool operator==(const Header&) const = default;
};
// The headers above row k, given each row's (is a task row, group) and the groups shown although
// they have no row.
std::vector<Header> headers_above_row(std::span<const std::pair<bool, std::uint8_t>> rows,
                                      std::span<const std::uint8_t> shown_empty, std::size_t k);

// One row of cards.
struct TaskRow {
  bool measured = false;
  float exact_height = 0;
  std::uint64_t content_hash = 0;
  std::uint64_t context = 0;
  float card_width = 0;
  float header_height = 0;
  std::uint8_t flag_a = 0;
  std::uint8_t flag_b = 0;
  std::uint64_t key = 0;
  float estimated_height = card_height;
  bool same_identity(const TaskRow& other) const;
  float height() const { return measured ? exact_height : estimated_height; }
};
// The identity of a row's cards: their number, then each (id XOR revision), with wrap-around.
std::uint64_t row_hash(std::span<const ManagedTask* const> cards);

struct RowAnchor {
  std::uint64_t key = 0;
  float offset = 0;
};

class TaskRowVirtualizer {
 public:
  std::optional<RowAnchor> anchor;
  std::vector<TaskRow> rows;
  std::vector<float> prefix{0.0f};
  std::optional<float> content_top;
  bool restore_anchor = false;

  // Takes the freshly built rows, keeping the measurements of rows whose identity is unchanged.
  void sync(std::vector<TaskRow> fresh);
  // Records measured heights; true when any changed by more than half a point.
  bool update_exact(std::span<const std::pair<std::size_t, float>> measured);
  float total() const { return prefix.back(); }
  // The row whose span holds `y` (content coordinates below the first row's top), clamped.
  std::size_t row_at(float y) const;

 private:
  void rebuild_prefix();
};

// The listed tasks in display order, cut into rows.
struct GridRow {
  std::uint8_t group = 0;
  bool first_of_group = false;
  std::vector<std::size_t> cards;  // positions in the projection's task list
};
struct Grid {
  std::vector<std::size_t> listed;  // sorted
  std::size_t per_group[3] = {0, 0, 0};
  std::vector<GridRow> rows;
  std::vector<std::uint8_t> empty_groups;  // groups without a row, in order
  std::vector<std::vector<Header>> headers;  // per row
};
Grid build_grid(const manager::SharedList<ManagedTask>& tasks, const GridFilter& filter, int columns);
// The row descriptors handed to the virtualiser.
std::vector<TaskRow> describe_rows(const Grid& grid, const manager::SharedList<ManagedTask>& tasks, float card_width,
                                   bool filter_active);

// Card highlight: moves `current` towards `target` by at most time step / 0.18.
float animate(float current, float target, float dt);
// Some drawn card's target differs from its current value by more than 0.001.
bool in_motion(const std::map<std::uint64_t, float>& current, const std::map<std::uint64_t, float>& targets);

// A card's prerequisites: how many are not done, and the state of the first failed or cancelled.
struct Prerequisites {
  std::size_t unfinished = 0;
  std::optional<ManagedTaskState> ended;
};
Prerequisites prerequisites(const ManagedTask& task, const manager::SharedList<ManagedTask>& tasks,
                            const std::unordered_map<std::uint64_t, std::size_t>& index);

// The unfinished tasks that depend on `task`, directly or through others, in projection order.
std::vector<std::size_t> unfinished_dependents(const manager::SharedList<ManagedTask>& tasks,
                                               base::WorkspaceId workspace, base::ManagedTaskId task);

// "Instructions: pinned plan …" and the like show a revision's first 8 characters.
std::string revision_prefix(std::string_view revision);

}  // namespace manager_view
