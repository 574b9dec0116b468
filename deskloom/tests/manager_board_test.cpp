// The managers' task board, task detail and console: the tables the board derives from task
// states (order, groups, chips, columns, headers, the row virtualiser), headless frames of the
// views over projections of hand-built states, and the user's actions carried out by a real
// manager host over a real state file and its writer thread.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/fs/temp_folder.hpp"
#include "dictation_rig_support.hpp"
#include "gui/headless.hpp"
#include "manager_host_support.hpp"
#include "manager_store/store.hpp"
#include "manager_view/board_model.hpp"
#include "manager_view/manager_view.hpp"
#include "theme/palette.hpp"

namespace {

using manager::ManagedTask;
using manager::ManagedTaskState;
using manager_runtime::Managers;
using manager_view::last_frame;
using namespace std::chrono_literals;
using S = ManagedTaskState;

// Counted in seconds: the fixtures hand it to tick() as it is and start the test clock, which runs
// in milliseconds, at this value times 1000.
constexpr std::uint64_t now = 1'700'000'000;
// The records built by the helpers below live in workspace 1. Tests that need something foreign to
// the board use workspace 2, which no helper fills in.
const base::WorkspaceId kWorkspace(1);
const base::GroupId kRoom(10);
const base::GroupId kOtherRoom(11);

// The smallest task the board can list. Without a title the id names it, so task 3 becomes "Task
// 3". Revision and attempt keep the struct's own defaults, which later checks count on: a parent
// made here is expected at revision 1, and an uncertain one shows "attempt 1". Links to agents,
// prerequisites and plans stay unset, so a test adds just those it is about.
ManagedTask task(std::uint64_t id, S state, std::string title = "") {
  ManagedTask t;
  t.id = base::ManagedTaskId(id);
  t.workspace_id = kWorkspace;
  t.group_id = kRoom;
  t.title = title.empty() ? fmt::format("Task {}", id) : std::move(title);
  t.description = "Do the thing";
  t.acceptance_criteria = "It is done";
  t.state = state;
  return t;
}

// An active agent with a session of its own. The room falls back to kRoom, so agents made without
// a second argument share a room and can be told apart by id or by the name "Agent N".
manager::AgentRecord agent(std::uint64_t id, base::GroupId room = kRoom) {
  manager::AgentRecord a;
  a.id = base::AgentId(id);
  a.workspace_id = kWorkspace;
  a.group_id = room;
  a.display_name = fmt::format("Agent {}", id);
  a.generation = 1;
  a.active = true;
  a.session_id = fmt::format("session-{}", id);
  return a;
}

manager::SharedList<ManagedTask> list(std::vector<ManagedTask> tasks) {
  return manager::SharedList<ManagedTask>(std::move(tasks));
}

// The grid lists positions in the task list, not ids, so `tasks` must be the very list the grid
// was built from. Turning positions into ids lets the tests state the expected order in a readable
// form.
std::vector<std::uint64_t> ids_in_order(const manager::SharedList<ManagedTask>& tasks, const manager_view::Grid& grid) {
  std::vector<std::uint64_t> out;
  for (std::size_t i : grid.listed) out.push_back(tasks[i].id.value);
  return out;
}

// Names, ids and seats of the rooms are parallel lists: index 0 is "Build" with kRoom and index 1
// is "Review" with kOtherRoom. A room added to one list has to be added to the others at the same
// place.
storage::Workspace workspace_record(const std::filesystem::path& folder) {
  storage::Workspace w;
  w.id = kWorkspace;
  w.name = "Loom";
  w.directory = folder.string();
  w.groups = {"Build", "Review"};
  w.group_ids = {kRoom, kOtherRoom};
  w.seats = {4, 4};
  return w;
}

TEST(ManagerBoardTables, StatesGroupRankAndCountAsTheBoardShowsThem) {
  // One task in every state, stored in state order.
  std::vector<ManagedTask> all;
  for (std::uint8_t s = 0; s < 11; ++s) all.push_back(task(100 + s, static_cast<S>(s)));
  const auto tasks = list(all);
  const manager_view::GridFilter everything{kWorkspace};
  // The last argument is the number of columns. It decides how the listed cards are cut into rows,
  // not their order.
  const manager_view::Grid grid = manager_view::build_grid(tasks, everything, 4);
  // running, cancelling, uncertain | queued, awaiting review, changes requested | failed, cancelled, blocked,
  // todo, done.
  EXPECT_EQ(ids_in_order(tasks, grid),
            (std::vector<std::uint64_t>{102, 109, 110, 101, 103, 104, 107, 108, 106, 100, 105}));
  EXPECT_EQ(grid.per_group[0], 3u);
  EXPECT_EQ(grid.per_group[1], 3u);
  EXPECT_EQ(grid.per_group[2], 5u);
  // A group starts on a fresh row even when the row before has space left. With four columns the
  // groups of 3, 3 and 5 take 1 + 1 + 2 rows, where packing the 11 cards without a break would
  // need just 3.
  ASSERT_EQ(grid.rows.size(), 4u) << "3 | 3 | 4 + 1 cards in rows of four";
  // Row 2 opens the third group and row 3 holds its fifth card. The flag is what later decides
  // whether a header stands above a row, so a continuation row must not carry it.
  EXPECT_TRUE(grid.rows[2].first_of_group);
  EXPECT_FALSE(grid.rows[3].first_of_group);

  // The three buckets split the tasks without overlap: 2 + 6 + 3 = 11. Attention cuts across them:
  // blocked comes from the first bucket, awaiting review, changes requested and uncertain from the
  // second, failed and cancelled from the third. Its 6 is therefore not a part of that sum.
  const manager_view::BoardCounts counts = manager_view::count_tasks(tasks, kWorkspace);
  EXPECT_EQ(counts.total, 11u);
  EXPECT_EQ(counts.buckets[0], 2u);  // todo, blocked
  EXPECT_EQ(counts.buckets[1], 6u);
  EXPECT_EQ(counts.buckets[2], 3u);
  EXPECT_EQ(counts.attention, 6u);
  EXPECT_EQ(manager_view::look(S::Cancelling).glyph, "⏳");
  EXPECT_EQ(manager_view::look(S::Done).glyph, "✔");
  EXPECT_EQ(manager_view::look(S::Failed).colour, theme::rgb(0xFF6A8A));

  struct Case {
    manager_view::TaskStateFilter filter;
    std::vector<std::uint64_t> listed;
  };
  using K = manager_view::TaskStateFilter::Kind;
  // The expected lists are in board order, not id order: a filter drops cards but leaves the rank
  // of those that remain. Uncertain (110) therefore still comes before awaiting review (103), and
  // done (105) comes last.
  const Case cases[] = {
      {{K::NeedsAttention, 0}, {110, 103, 104, 107, 108, 106}},  // failed and blocked, never running
      {manager_view::TaskStateFilter::bucket(2), {107, 108, 105}},  // finished: no chip, still a filter
      {manager_view::TaskStateFilter::state(S::Done), {105}},
  };
  for (const Case& c : cases) {
    manager_view::GridFilter filter{kWorkspace};
    filter.state = c.filter;
    EXPECT_TRUE(filter.active());
    EXPECT_EQ(ids_in_order(tasks, manager_view::build_grid(tasks, filter, 2)), c.listed);
  }
  // Running, todo, failed, queued in stored order are listed running, queued, failed, todo.
  const auto four = list({task(1, S::Running), task(2, S::Todo), task(3, S::Failed), task(4, S::Queued)});
  EXPECT_EQ(ids_in_order(four, manager_view::build_grid(four, everything, 1)),
            (std::vector<std::uint64_t>{1, 4, 3, 2}));
}

TEST(ManagerBoardTables, FiltersNarrowTheListByTitleRoomPeopleAndFocus) {
  ManagedTask fix = task(1, S::Todo, "Quick fix for login");
  fix.assignee_id = base::AgentId(7);
  ManagedTask retry = task(2, S::Todo, "Login retry");
  retry.group_id = kOtherRoom;
  retry.reviewer_id = base::AgentId(8);
  // This title matches the search "fix" as well, so the search case would list task 3 if the
  // workspace were not checked along with the other fields.
  ManagedTask elsewhere = task(3, S::Todo, "Fix elsewhere");
  elsewhere.workspace_id = base::WorkspaceId(2);
  const auto tasks = list({fix, retry, elsewhere});
  struct Case {
    std::string name;
    manager_view::GridFilter filter;
    std::vector<std::uint64_t> listed;
  };
  // Each filter starts from the workspace alone and gets one change, so a failing case points to a
  // single field.
  auto with = [](auto change) {
    manager_view::GridFilter f{kWorkspace};
    change(f);
    return f;
  };
  const Case cases[] = {
      {"nothing set", with([](auto&) {}), {1, 2}},
      {"search trimmed, any case", with([](auto& f) { f.search = "  Fix "; }), {1}},
      {"room", with([](auto& f) { f.room = kOtherRoom; }), {2}},
      {"owner", with([](auto& f) { f.owner = 7; }), {1}},
      {"reviewer", with([](auto& f) { f.reviewer = 8; }), {2}},
      {"focus", with([](auto& f) { f.plan_focus = base::ManagedTaskId(2); }), {2}},
      {"blank search is no filter", with([](auto& f) { f.search = "   "; }), {1, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_in_order(tasks, manager_view::build_grid(tasks, c.filter, 1)), c.listed) << c.name;
    // The names of two cases are part of the check: these are the ones whose filter must count as
    // inactive. Renaming either in the table without changing it here makes the comparison fail.
    EXPECT_EQ(c.filter.active(), c.name != "nothing set" && c.name != "blank search is no filter") << c.name;
  }
}

TEST(ManagerBoardTables, ColumnsFollowTheAvailableWidth) {
  struct Case {
    float width;
    int columns;
    float card;
  };
  // The expected widths follow from the available width less 10, less 14 for each gap, shared
  // among the columns: 708 gives (708 - 10 - 14) / 2 = 342 and 1100 gives (1100 - 10 - 28) / 3 =
  // 354. At 700 two cards would get just 338 points, so one column stays. A card keeps at least
  // 150 points, as the width of 100 shows, and the columns stop at four, so 9000 gives wide cards,
  // not more of them.
  const Case cases[] = {{100, 1, 150}, {300, 1, 290}, {700, 1, 690}, {708, 2, 342},
                        {1100, 3, 354}, {1500, 4, 362}, {2000, 4, 487}, {9000, 4, 2237}};
  for (const Case& c : cases) {
    const manager_view::GridGeometry g = manager_view::grid_geometry(c.width);
    EXPECT_EQ(g.columns, c.columns) << c.width;
    // Compared exactly, not within a tolerance, which works because the chosen widths come out as
    // whole numbers.
    EXPECT_EQ(g.card_width, c.card) << c.width;
  }
}

TEST(ManagerBoardTables, HeadersAboveRowsNameTheEmptyGroupsBeforeThem) {
  using H = manager_view::Header;
  using Rows = std::vector<std::pair<bool, std::uint8_t>>;
  // A row is a pair of "first of its group" and its group number, `empty` lists the groups without
  // tasks, and `k` is the row asked about. In an expected header the flag is true for an empty
  // group, which gets a note as well.
  struct Case {
    std::string name;
    Rows rows;
    std::vector<std::uint8_t> empty;
    std::size_t k;
    std::vector<H> headers;
  };
  // A header is due above the first row of a group, preceded by the empty groups that lie between
  // it and the row before. In "everything else after active" the rows belong to groups 0 and 2, so
  // row 1 first names empty group 1 and then group 2. An empty group behind the last row is not
  // named here: with group 2 empty, rows 0 and 1 name just their own groups. An index past the end
  // gives no headers.
  const Case cases[] = {
      {"only everything else", {{true, 2}, {true, 2}}, {0, 1}, 0, {{0, true}, {1, true}, {2, false}}},
      {"its second row has none", {{true, 2}, {true, 2}}, {0, 1}, 1, {}},
      {"active work first", {{true, 0}, {true, 1}}, {2}, 0, {{0, false}}},
      {"started after active", {{true, 0}, {true, 1}}, {2}, 1, {{1, false}}},
      {"active empty, started first", {{true, 1}, {true, 2}}, {0}, 0, {{0, true}, {1, false}}},
      {"everything else after active", {{true, 0}, {true, 2}}, {1}, 1, {{1, true}, {2, false}}},
      {"past the end", {{true, 0}}, {1, 2}, 3, {}},
      {"not a task row", {{false, 0}}, {}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager_view::headers_above_row(c.rows, c.empty, c.k), c.headers) << c.name;
  }
  // The estimate of a row carries its headers: 172 plus 34 per header and 22 more per note.
  const auto tasks = list({task(1, S::Todo), task(2, S::Done)});
  const manager_view::Grid grid = manager_view::build_grid(tasks, {kWorkspace}, 4);
  const auto rows = manager_view::describe_rows(grid, tasks, 300, false);
  ASSERT_EQ(rows.size(), 1u);
  // The two empty groups take 34 + 22 = 56 points each for header and note, and the group that has
  // tasks takes 34 for its header alone: 146 together.
  EXPECT_EQ(rows[0].header_height, 56.0f + 56.0f + 34.0f);
  EXPECT_EQ(rows[0].estimated_height, 172.0f + 146.0f);
  // The row is known by the id of its first card. The virtualiser uses this key to recognise a row
  // after the list has changed.
  EXPECT_EQ(rows[0].key, 1u);
  // Written out here so that the test does not lean on the code it checks. The exclusive ors give
  // 0 and 3, so the steps are 2 * 1000003 + 0 = 2000006, then 2000006 * 1000003 + 3 =
  // 2000012000021. The cards are folded in one after the other, so their order counts too.
  const std::uint64_t hash = (2ull * 1000003ull + (1 ^ 1)) * 1000003ull + (2 ^ 1);
  EXPECT_EQ(rows[0].content_hash, hash);
}

TEST(ManagerBoardTables, TheVirtualiserKeepsMeasurementsWhileARowIsUnchanged) {
  manager_view::TaskRowVirtualizer v;
  // Key and hash are what the test varies: the key says which row it is, the hash whether its
  // cards are still the same. The estimate of 172 stands in for the height until a measured one
  // arrives.
  auto row = [](std::uint64_t key, std::uint64_t hash) {
    manager_view::TaskRow r;
    r.key = key;
    r.content_hash = hash;
    r.card_width = 300;
    r.estimated_height = 172;
    return r;
  };
  v.sync({row(1, 11), row(5, 55)});
  // The prefix holds the top of each row and, as one more entry, the end of the last: two
  // unmeasured rows of 172 give 0, 172 and 344.
  EXPECT_EQ(v.prefix, (std::vector<float>{0, 172, 344}));
  // Measurements arrive as pairs of row index and height. This one lies just 0.4 from the
  // estimate, yet it counts, because the tolerance applies between two measurements and not
  // between a measurement and an estimate.
  const std::pair<std::size_t, float> first[] = {{0, 172.4f}};
  EXPECT_TRUE(v.update_exact(first)) << "an unmeasured row is recorded";
  // Once heights have changed, the rows below move. The flag asks for the scroll position to be
  // put back to the anchored row.
  EXPECT_TRUE(v.restore_anchor);
  const std::pair<std::size_t, float> jitter[] = {{0, 172.8f}, {7, 500.0f}};
  EXPECT_FALSE(v.update_exact(jitter)) << "0.4 points is no change; a row past the end is ignored";
  // The ignored value is not stored either, so the next measurement is still compared with 172.4.
  EXPECT_FLOAT_EQ(v.rows[0].exact_height, 172.4f);
  // The pairs need not come in row order. The zero height must not be stored as it is, since a row
  // without height would share its top with the next one.
  const std::pair<std::size_t, float> grown[] = {{1, 240.0f}, {0, 0.0f}};
  EXPECT_TRUE(v.update_exact(grown));
  EXPECT_EQ(v.rows[0].exact_height, 1.0f) << "a height is at least one point";
  // The same rows keep their heights; a row whose cards changed is measured again.
  v.anchor = manager_view::RowAnchor{5, 20};
  // Key 5 comes back with hash 56 instead of 55, so its measured 240 is dropped. Key 1 is
  // unchanged and keeps its height.
  v.sync({row(1, 11), row(5, 56)});
  EXPECT_TRUE(v.rows[0].measured);
  EXPECT_FALSE(v.rows[1].measured);
  // The measured 1 of the first row plus the estimate of the second, which has gone back from 240
  // to 172.
  EXPECT_EQ(v.total(), 1.0f + 172.0f);
  EXPECT_TRUE(v.anchor) << "the anchored row is still there";
  v.sync({row(1, 11)});
  EXPECT_FALSE(v.anchor) << "the anchored row left the list";
  // Positions outside the content are clamped to the nearest row, so a scroll offset above the top
  // or past the end still finds one. With a single row left both ends give index 0.
  EXPECT_EQ(v.row_at(-5), 0u);
  EXPECT_EQ(v.row_at(1e6f), 0u);

  // Card motion: one full step per 0.18 s; a difference of 0.001 or less counts as arrived.
  EXPECT_FLOAT_EQ(manager_view::animate(0.0f, 1.0f, 0.09f), 0.5f);
  // The step is the elapsed time divided by 0.18: the 0.09 s above move the value by 0.5. A whole
  // second would move it by more than 5, so it stops at the target instead of passing it.
  EXPECT_FLOAT_EQ(manager_view::animate(0.5f, 0.0f, 1.0f), 0.0f);
  // A negative elapsed time moves nothing, so a clock that steps back cannot push a card away from
  // its target.
  EXPECT_FLOAT_EQ(manager_view::animate(0.2f, 1.0f, -1.0f), 0.2f);
  // The first map holds the current values and the second the targets, both by card id.
  EXPECT_TRUE(manager_view::in_motion({{1, 0.5f}}, {{1, 1.0f}}));
  EXPECT_FALSE(manager_view::in_motion({{1, 0.9995f}}, {{1, 1.0f}}));
  // A card that has a target but no current value yet counts as moving, so the frames go on until
  // it has arrived.
  EXPECT_TRUE(manager_view::in_motion({}, {{1, 1.0f}}));
}

TEST(ManagerBoardTables, PrerequisitesAndDependentsFollowTheDependencyLinks) {
  ManagedTask root = task(1, S::Running);
  ManagedTask child = task(2, S::Todo);
  child.dependencies = {base::ManagedTaskId(1)};
  ManagedTask grandchild = task(3, S::Blocked);
  // Tasks 99 and, further down, 77 are not in the list. They stand for prerequisites that have
  // vanished.
  grandchild.dependencies = {base::ManagedTaskId(2), base::ManagedTaskId(99)};
  ManagedTask finished = task(4, S::Done);
  finished.dependencies = {base::ManagedTaskId(1)};
  ManagedTask failed = task(5, S::Failed);
  ManagedTask waiting = task(6, S::Todo);
  waiting.dependencies = {base::ManagedTaskId(2), base::ManagedTaskId(5), base::ManagedTaskId(77)};
  const auto tasks = list({root, child, grandchild, finished, failed, waiting});
  // prerequisites() finds tasks by id through this map of list positions, so the map has to be
  // built from the same list that is passed beside it.
  std::unordered_map<std::uint64_t, std::size_t> index;
  for (std::size_t i = 0; i < tasks.size(); ++i) index[tasks[i].id.value] = i;
  const auto dependents = manager_view::unfinished_dependents(tasks, kWorkspace, base::ManagedTaskId(1));
  // These are list positions, not ids: 1, 2 and 5 are tasks 2, 3 and 6. Task 2 depends on task 1
  // directly, tasks 3 and 6 by way of task 2.
  EXPECT_EQ(dependents, (std::vector<std::size_t>{1, 2, 5})) << "through the child; the done one is not unfinished";
  const auto pre = manager_view::prerequisites(tasks[5], tasks, index);
  EXPECT_EQ(pre.unfinished, 2u) << "the missing 77 is skipped";
  EXPECT_EQ(pre.ended, S::Failed);
  // Task 3 waits for task 2 alone once the missing 99 is skipped, and task 2 has not ended, so
  // `ended` stays unset.
  EXPECT_EQ(manager_view::prerequisites(tasks[2], tasks, index).unfinished, 1u);
  EXPECT_FALSE(manager_view::prerequisites(tasks[2], tasks, index).ended);
  EXPECT_EQ(manager_view::revision_prefix(""), "unknown");
  EXPECT_EQ(manager_view::revision_prefix("0123456789abcdef"), "01234567");
}

// Headless frames of the views. A real manager host over a real state file carries out what the
// user asks; drawing-only cases take a projection of a hand-built state.
class ManagerViews : public ::testing::Test {
 protected:
  // The theme goes into this host's own ImGui context before the first frame, since the tests
  // compare drawn colours with the theme's. The project folder must exist on disk because a test
  // puts plan files under it.
  void SetUp() override {
    theme::apply(gui.context().imgui());
    ws = workspace_record(folder.path() / "project");
    std::filesystem::create_directories(ws.directory);
  }

  // A host whose state file holds `state`, healthy and saved.
  // `observe`: the agents are seen again as the frame step sees them, and what that changed is saved.
  void open_host(manager::ManagerSnapshot state, bool observe = true) {
    ASSERT_TRUE(manager_store::write_snapshot(path, state));
    host = std::make_unique<Managers>(Managers::load_from(path, true, clock));
    ASSERT_TRUE(host->storage_healthy()) << host->storage_error();
    // Without observation the function stops before `actions` is made. draw_board() dereferences
    // that pointer, so a host opened this way cannot be drawn by it.
    if (!observe) return;
    // The observations are built from the same state that was just written. What they change makes
    // the host dirty, and it is saved here so that the first action of a test finds the host ready
    // for it.
    host->sync_with_retained(manager_host_test::idle_observations(state, clock.now_ms()), {});
    if (host->dirty()) settle();
    actions = std::make_unique<manager_view::LocalTaskActions>(*host);
  }

  // Two rooms and two agents, 200 and 201, both in kRoom, and no task. A test that adds tasks by
  // hand and opens a host over them also raises next_id above the ids it used.
  static manager::ManagerSnapshot base_state() {
    manager::ManagerSnapshot s = manager::ManagerSnapshot::new_document();
    s.groups.push_back(manager::GroupRecord{kRoom, kWorkspace, "Build"});
    s.groups.push_back(manager::GroupRecord{kOtherRoom, kWorkspace, "Review"});
    s.agents.push_back(agent(200));
    s.agents.push_back(agent(201));
    return s;
  }

  // Saves what the last action changed, so the host takes the next one.
  void settle() {
    // Saving runs on the writer's own thread, so a wait of up to 10 s stands between the two
    // ticks. Health is asked last, when the outcome of the save is in.
    host->tick(now);
    host->wait_for_saves(10s);
    host->tick(now);
    ASSERT_TRUE(host->storage_healthy()) << host->storage_error();
  }

  // Draws one board into a cleared record, so last_frame() tells of this frame alone. The gauge
  // and the orphans come from the fixture's members, which a test sets beforehand. `open_plan` is
  // overwritten at each call: a request from an earlier frame is gone after the next one.
  void draw_board(const manager_runtime::ManagerProjection& projection, bool writable = true) {
    last_frame().clear();
    manager_view::TaskDetails details{ui, *actions, std::nullopt, false};
    const manager_view::BoardInputs in{projection, ws, nullptr, false, writable, gauge, orphans};
    manager_view::board(details, in, status);
    open_plan = details.open_plan;
  }
  // Takes the gauge from the host and so overwrites one that a test has set. A test with a gauge
  // of its own has to call draw_board() directly.
  void draw_host_board() {
    gauge = host->snapshot_gauge();
    draw_board(*host->projection(), host->storage_healthy());
  }
  // Shows a hand-built state without putting it into the host. The buttons still act on the host,
  // which knows nothing of these tasks, so this suits checks of drawing and of the page's own
  // fields.
  void draw_snapshot(const manager::ManagerSnapshot& snapshot) {
    draw_board(*manager_runtime::ManagerProjection::build(1, snapshot));
  }
  void board_frame() { gui.frame([&] { draw_host_board(); }); }
  void board_frame(const manager::ManagerSnapshot& snapshot) { gui.frame([&] { draw_snapshot(snapshot); }); }
  // Clicks the control with that label in the frames `draw` draws.
  void click(std::string_view label, const std::function<void()>& draw) {
    // The first frame finds out where the control is now. Its centre is copied before the click,
    // because the click draws again and drawing empties the record that `c` points into. At the
    // end the mouse leaves the window, so that later frames are drawn without a hovered control.
    gui.frame(draw);
    const manager_view::DrawnControl* c = last_frame().control(label);
    ASSERT_TRUE(c) << "no control " << label;
    ASSERT_TRUE(c->enabled) << label << " is disabled";
    const ImVec2 at = c->rect.GetCenter();
    gui.click(at.x, at.y, draw);
    gui.move_mouse(-10, -10);
  }
  void click_board(std::string_view label) {
    click(label, [&] { draw_host_board(); });
  }
  // Looks the task up anew at each call, so a check sees what the latest action left in the host.
  const manager::ManagedTask* stored(std::uint64_t id) const { return host->state().find_task(base::ManagedTaskId(id)); }

  // Declared first because `path` is built from it. Members are destroyed in reverse order, so
  // `actions`, which was built on the host, goes before the host, and the host goes before the
  // clock and the folder that holds its state file.
  base::fs::TempFolder folder = base::fs::TempFolder::create("manager-views").value();
  std::filesystem::path path = folder.path() / "manager-state.json";
  base::TestClock clock{now * 1000};
  gui::HeadlessHost gui{1400, 1000};
  storage::Workspace ws;
  std::unique_ptr<Managers> host;
  std::unique_ptr<manager_view::LocalTaskActions> actions;
  // The page's state lives on between frames. Tests write to its fields in place of typing and
  // choosing.
  manager_view::ManagerUi ui;
  std::vector<manager_view::FieldMoveOrphan> orphans;
  manager_runtime::SnapshotGauge gauge;
  std::string status;
  std::optional<std::string> open_plan;
};

TEST_F(ManagerViews, ABoardOfEveryStateDrawsItsSectionsAndCardsInOrder) {
  // The host is here for the actions the board needs. The eleven tasks below are drawn from `s`
  // and never enter it.
  open_host(base_state());
  manager::ManagerSnapshot s = base_state();
  std::vector<ManagedTask> all;
  for (std::uint8_t k = 0; k < 11; ++k) all.push_back(task(100 + k, static_cast<S>(k)));
  // Index 9 is task 109, the one being cancelled. Its record supplies the "cancelled by user" on
  // the card.
  all[9].cancellation = manager::CancellationRecord{"user", "Stop", now, S::Running, std::nullopt, std::nullopt};
  s.tasks = list(all);
  // Several frames over the same state let the measured row heights replace the estimates before
  // positions are checked.
  for (int k = 0; k < 4; ++k) board_frame(s);
  EXPECT_EQ(last_frame().cards,
            (std::vector<std::uint64_t>{102, 109, 110, 101, 103, 104, 107, 108, 106, 100, 105}));
  ASSERT_TRUE(last_frame().control("all 11"));
  EXPECT_GT(last_frame().control("all 11")->rect.Min.y, 0.0f) << "measuring the rows leaves the board at its top";
  EXPECT_FALSE(ui.grid_rows.anchor) << "the viewport's top is above the grid";
  for (const char* text : {"Active work", "Started, not done", "Everything else", "✖ 1 failed", "⊘ 1 cancelled",
                           "■ 1 blocked", "○ 1 todo", "✔ 1 done", "cancelled by user",
                           "uncertain  ·  attempt 1", "✔ done 1", "needs me 6", "all 11", "not started 2"}) {
    EXPECT_TRUE(last_frame().text(text) || last_frame().control(text)) << text;
  }
  EXPECT_FALSE(last_frame().text("No task is being worked on right now."));
  // Four columns at this width: the rows are 172 points apart.
  const auto& rects = last_frame().card_rects;
  ASSERT_EQ(rects.size(), 11u);
  EXPECT_EQ(rects[1].Min.y, rects[0].Min.y);
  // The same gap of 14 points that the column widths are reckoned with, so cards and geometry
  // agree.
  EXPECT_FLOAT_EQ(rects[1].Min.x - rects[0].Min.x, rects[0].GetWidth() + 14);

  // The "needs me" chip narrows the grid and the notes take their filtered wording.
  click("needs me 6", [&] { draw_snapshot(s); });
  // The click changes the filter while a frame is being drawn. One more frame shows the grid that
  // follows from it.
  board_frame(s);
  EXPECT_EQ(last_frame().cards, (std::vector<std::uint64_t>{110, 103, 104, 107, 108, 106}));
  // The search is added to the chip, which is still set. Both must hold, and "Clear" below has to
  // undo both.
  ui.search = "nothing like this";
  board_frame(s);
  EXPECT_TRUE(last_frame().text("No task matches this filter. Cancelled and failed work lives under \"finished\"."));
  EXPECT_TRUE(last_frame().exact("No active task matches this filter."));
  EXPECT_TRUE(last_frame().exact("No started task matches this filter."));
  EXPECT_TRUE(last_frame().exact("Nothing else matches this filter."));
  click("Clear", [&] { draw_snapshot(s); });
  EXPECT_TRUE(ui.search.empty());
  EXPECT_EQ(ui.state_filter, manager_view::TaskStateFilter{});

  // An empty workspace: the sentence and three headers with their plain notes.
  board_frame(base_state());
  EXPECT_TRUE(last_frame().text("No managed tasks in this workspace yet."));
  for (const char* note : {"No task is being worked on right now.", "Nothing has been started and left unfinished.",
                           "No other tasks yet."}) {
    EXPECT_TRUE(last_frame().exact(note)) << note;
  }
  // Only "Everything else" has tasks: the other two headers come first with their notes.
  manager::ManagerSnapshot rest = base_state();
  rest.tasks = list({task(1, S::Todo)});
  board_frame(rest);
  EXPECT_TRUE(last_frame().exact("No task is being worked on right now."));
  EXPECT_TRUE(last_frame().exact("Nothing has been started and left unfinished."));
  EXPECT_FALSE(last_frame().exact("No other tasks yet."));
}

// The rail above the board: the snapshot's size against its limit, and a warning once more than
// three quarters of it is used and saved.
TEST_F(ManagerViews, TheSnapshotMeterTellsTheSavedSizeAndWarnsWhenHeadroomIsLow) {
  open_host(base_state());
  board_frame();
  const manager_runtime::SnapshotGauge saved = host->snapshot_gauge();
  // The gauge has a size without a pending update because open_host() has saved. The text below
  // depends on that.
  ASSERT_TRUE(saved.bytes && !saved.pending) << "the host saved its state";
  ASSERT_EQ(last_frame().meters.size(), 1u);
  EXPECT_EQ(last_frame().meters[0].text,
            fmt::format("snapshot · Manager snapshot: {} / 8388608 bytes", *saved.bytes));
  // The limit is 8 * 1024 * 1024 bytes. The small state of this test stays far below three
  // quarters of it, so no warning is drawn.
  EXPECT_FLOAT_EQ(last_frame().meters[0].fraction, static_cast<float>(*saved.bytes) / 8388608.0f);
  EXPECT_FALSE(last_frame().exact("headroom low"));

  struct Case {
    manager_runtime::SnapshotGauge gauge;
    const char* value;
    float fraction;
    bool warns;
  };
  // A gauge is the saved size, whether an update is pending, and the limit. The threshold is
  // strict: 751 of 1000 warns and 750 does not. While an update is pending the saved size is out
  // of date, so 900 of 1000 fills no bar and gives no warning. Without a size the text is the same
  // whether an update is pending or not.
  const Case cases[] = {
      {{751, false, 1000}, "Manager snapshot: 751 / 1000 bytes", 0.751f, true},
      {{750, false, 1000}, "Manager snapshot: 750 / 1000 bytes", 0.75f, false},
      {{1000, false, 1000}, "Manager snapshot: 1000 / 1000 bytes", 1.0f, true},
      {{900, true, 1000}, "Manager snapshot: last saved 900 / 1000 bytes; update pending", 0.0f, false},
      {{std::nullopt, false, 1000}, "Manager snapshot: size unavailable / 1000 bytes", 0.0f, false},
      {{std::nullopt, true, 1000}, "Manager snapshot: size unavailable / 1000 bytes", 0.0f, false},
  };
  for (const Case& c : cases) {
    gauge = c.gauge;
    // Drawn with draw_board() directly, since draw_host_board() would replace the case's gauge
    // with the host's.
    gui.frame([&] { draw_board(*host->projection()); });
    ASSERT_EQ(last_frame().meters.size(), 1u) << c.value;
    EXPECT_EQ(last_frame().meters[0].text, std::string("snapshot · ") + c.value);
    EXPECT_FLOAT_EQ(last_frame().meters[0].fraction, c.fraction) << c.value;
    const manager_view::DrawnText* warning = last_frame().exact("headroom low");
    EXPECT_EQ(warning != nullptr, c.warns) << c.value;
    if (warning) EXPECT_EQ(warning->colour, theme::rgb(0xFFFF00));
  }
}

TEST_F(ManagerViews, OnlyTheRowsAroundTheViewportAreDrawn) {
  open_host(base_state());
  manager::ManagerSnapshot s = base_state();
  std::vector<ManagedTask> many;
  for (std::uint64_t k = 1; k <= 1000; ++k) many.push_back(task(k, k % 2 ? S::Todo : S::Running));
  s.tasks = list(many);
  board_frame(s);
  board_frame(s);
  const std::size_t drawn = last_frame().cards.size();
  EXPECT_GT(drawn, 0u);
  EXPECT_LT(drawn, 40u) << "a thousand tasks, a few rows drawn";
  const auto& rects = last_frame().card_rects;
  // The column count is read from the frame, as the number of drawn cards level with the first.
  // The test then holds for whatever width the board is given inside the window.
  const std::size_t columns = static_cast<std::size_t>(
      std::count_if(rects.begin(), rects.end(), [&](const ImRect& r) { return r.Min.y == rects.front().Min.y; }));
  ASSERT_GE(columns, 1u);
  // The division rounds up, since a group's last row may be partly filled. With four columns a
  // group takes (500 + 3) / 4 = 125 rows, and both take 250.
  const std::size_t rows = 2 * ((500 + columns - 1) / columns);  // two groups of 500
  // The virtualiser knows the whole list although a few rows are drawn. That is what gives the
  // scroll area its full height.
  EXPECT_EQ(ui.grid_rows.rows.size(), rows);
  EXPECT_GE(ui.grid_rows.total(), static_cast<float>(rows) * 172.0f);
  EXPECT_FALSE(ui.grid_rows.anchor) << "at the top of the board";
  // Scrolled into the grid, the row at the viewport's top is the anchor, and rows far above are
  // no longer drawn.
  gui.move_mouse(700, 600);
  for (int k = 0; k < 6; ++k) {
    gui.wheel(0, -20);
    board_frame(s);
  }
  board_frame(s);
  ASSERT_TRUE(ui.grid_rows.anchor);
  const auto& cards = last_frame().cards;
  // An anchor's key is the id of its row's first card, so that card has to be among those drawn.
  EXPECT_NE(std::find(cards.begin(), cards.end(), ui.grid_rows.anchor->key), cards.end());
  EXPECT_EQ(std::find(cards.begin(), cards.end(), 2u), cards.end()) << "the first row is far above";
  gui.move_mouse(-10, -10);
  // Focusing a task far down scrolls its row into view once.
  ui.plan_focus = base::ManagedTaskId(999);
  ui.scroll_to_focus = true;
  board_frame(s);
  EXPECT_FALSE(ui.scroll_to_focus);
  EXPECT_TRUE(last_frame().text("Filtered to task 999 from Plans"));
  EXPECT_EQ(last_frame().cards, (std::vector<std::uint64_t>{999}));
  click("Show all tasks", [&] { draw_snapshot(s); });
  EXPECT_FALSE(ui.plan_focus);
}

TEST_F(ManagerViews, TheUserCreatesOpensAndCancelsTasksThroughTheHost) {
  open_host(base_state());
  // The form: a first task, then one that waits for it, with a reviewer.
  ui.new_task_room = base::GroupId(12345);  // a room that no longer exists falls back to the first
  ui.new_task_title = "Build the loom";
  ui.new_task_instructions = "Weave";
  ui.new_task_acceptance = "Cloth";
  // A section is closed at first, and its controls are drawn after it has been opened. "Create
  // task" could not be found before this click.
  click_board("section:New task");
  click_board("Create task");
  ASSERT_EQ(host->state().tasks.size(), 1u) << status;
  EXPECT_EQ(host->state().tasks[0].group_id, kRoom);
  EXPECT_TRUE(ui.new_task_title.empty()) << "only the title is emptied";
  EXPECT_EQ(ui.new_task_instructions, "Weave");
  // The host takes the next action after the last one is saved, so each step that changes it is
  // followed by settle().
  settle();
  // The host gives out the id, so the test reads it back instead of assuming a number.
  const std::uint64_t first = host->state().tasks[0].id.value;
  ui.new_task_title = "Test the loom";
  ui.new_task_prerequisites = {first};
  ui.new_task_reviewer = 201;
  // Blank text counts as empty and the host refuses the command. The rest of the form is valid, so
  // the refusal can come from this field alone.
  ui.new_task_acceptance = "   ";
  click_board("Create task");
  EXPECT_EQ(status, "Manager command contains an empty or oversized field");
  EXPECT_EQ(ui.new_task_title, "Test the loom") << "a refusal keeps every field";
  ui.new_task_acceptance = "Tested";
  // Cleared so that a message printed by the next check belongs to the second attempt.
  status.clear();
  click_board("Create task");
  ASSERT_EQ(host->state().tasks.size(), 2u) << status;
  // A copy, because the id is needed again after later actions have changed the host's state.
  const ManagedTask second = host->state().tasks[1];
  EXPECT_EQ(second.dependencies, (std::vector<base::ManagedTaskId>{base::ManagedTaskId(first)}));
  EXPECT_EQ(second.reviewer_id, base::AgentId(201));
  settle();

  // Its card shows the waiting prerequisite; a click opens the detail.
  board_frame();
  EXPECT_TRUE(last_frame().text("1 prerequisite(s) waiting"));
  const auto& cards = last_frame().cards;
  // Cards and their rectangles are recorded in the same order, so the position of the id leads to
  // the rectangle. The centre is taken before the click, which draws a new frame.
  const auto at = std::find(cards.begin(), cards.end(), second.id.value) - cards.begin();
  const ImVec2 centre = last_frame().card_rects[static_cast<std::size_t>(at)].GetCenter();
  gui.click(centre.x, centre.y, [&] { draw_host_board(); });
  gui.move_mouse(-10, -10);
  EXPECT_EQ(ui.selected_task, second.id);
  board_frame();
  EXPECT_TRUE(last_frame().text("Test the loom"));
  EXPECT_TRUE(last_frame().exact("○ todo"));
  EXPECT_TRUE(last_frame().text("not accepted yet"));
  EXPECT_EQ(last_frame().text("panel accent")->colour, theme::rgb(0xA0A0AA));
  ASSERT_TRUE(last_frame().control("Assign / new attempt"));
  EXPECT_TRUE(last_frame().control("Assign / new attempt")->enabled);
  EXPECT_FALSE(last_frame().control("Accept result")->enabled);
  EXPECT_FALSE(last_frame().control("Reopen task")) << "only a done task offers reopening";

  // Cancelling the first task from its detail, with its dependent.
  click_board("Open");
  // The detail of the second task lists its prerequisite with an "Open" button, which leads to the
  // first task.
  EXPECT_EQ(ui.selected_task, base::ManagedTaskId(first));
  click_board("Cancel task");
  // The button just opens the window for reason and dependents. The request remembers the task and
  // the revision it was made for, and nothing is sent to the host before it is confirmed.
  ASSERT_TRUE(ui.cancel_request);
  board_frame();
  EXPECT_FALSE(last_frame().control("Confirm cancellation")->enabled) << "no reason yet";
  ui.cancel_reason = "  ";
  board_frame();
  EXPECT_FALSE(last_frame().control("Confirm cancellation")->enabled) << "a blank reason";
  ui.cancel_reason = "Obsolete";
  // The count in the label is that of the unfinished dependents, here the second task.
  click_board("check:Also cancel 1 unfinished dependent tasks");
  EXPECT_TRUE(ui.cancel_dependents);
  click_board("Confirm cancellation");
  EXPECT_FALSE(ui.cancel_request);
  EXPECT_EQ(stored(first)->state, S::Cancelled) << status;
  EXPECT_EQ(stored(second.id.value)->state, S::Cancelled);
  ASSERT_TRUE(stored(first)->cancellation);
  EXPECT_EQ(stored(first)->cancellation->reason, "Obsolete");
  settle();
}

TEST_F(ManagerViews, ACancellationStopsAtTheFirstRefusal) {
  manager::ManagerSnapshot s = base_state();
  ManagedTask root = task(1, S::Todo);
  ManagedTask dependent = task(2, S::Todo);
  dependent.dependencies = {base::ManagedTaskId(1)};
  s.tasks = list({root, dependent});
  // Keeps ids that the host gives out clear of the two used above.
  s.next_id = 10;
  open_host(s);
  // The window was opened on an older revision of the task.
  ui.cancel_request = std::pair(base::ManagedTaskId(1), std::uint64_t{7});
  ui.cancel_reason = "Gone";
  ui.cancel_dependents = true;
  board_frame();
  click_board("Confirm cancellation");
  EXPECT_TRUE(status.starts_with("Cancellation stopped at task 1: ")) << status;
  EXPECT_TRUE(status.ends_with(". Earlier requests remain applied; refresh before retrying.")) << status;
  EXPECT_EQ(stored(1)->state, S::Todo);
  EXPECT_EQ(stored(2)->state, S::Todo) << "the dependent was never sent";
  EXPECT_FALSE(ui.cancel_request) << "the window closes either way";
  // A request for a task that vanished is dropped without a word.
  status.clear();
  // No task 42 exists, so the window has nothing to show. Drawing one frame is enough to drop the
  // request.
  ui.cancel_request = std::pair(base::ManagedTaskId(42), std::uint64_t{1});
  board_frame();
  EXPECT_FALSE(ui.cancel_request);
  EXPECT_TRUE(status.empty());
}

TEST_F(ManagerViews, TheDetailTellsProvenanceProgressAndMissingPrerequisites) {
  open_host(base_state());
  manager::ManagerSnapshot s = base_state();
  // The result is marked as taken from the agent's session and not handed in by the assignee,
  // which changes its caption and the label of the accept button. The prerequisite, task 12, is in
  // no list.
  ManagedTask review = task(5, S::AwaitingReview, "Review me");
  review.assignee_id = base::AgentId(200);
  review.result = manager::TaskResult{"It works", {}, false, manager::SessionHarvested{base::AgentId(200)}};
  review.dependencies = {base::ManagedTaskId(12)};
  ManagedTask done = task(6, S::Done, "Finished");
  ManagedTask unsure = task(7, S::Uncertain, "Unsure");
  // The attempt decides which of the two journals below is the current one: the one for attempt 2
  // is shown as progress and the one for attempt 1 as an earlier attempt.
  unsure.attempt = 2;
  unsure.plan_links = {plans_index::PlanLink{"loom-plan", plans_index::PlanLinkRole::ImplementationSpec,
                                             plans_index::PlanLinkRequirement::Required, "0123456789", 1}};
  ManagedTask cancelled = task(8, S::Cancelled, "Dropped");
  s.tasks = list({review, done, unsure, cancelled});
  manager::TaskStepJournal earlier{base::ManagedTaskId(7), 1, base::AgentId(200), 1, {{"Old step", manager::TaskStepState::Done, {}}}, false};
  // One step done, one in progress and one skipped. The skipped step counts towards the three but
  // not as done, hence "1 of 3 steps done". A step in progress on an uncertain task brings up the
  // note that its true state is unknown.
  manager::TaskStepJournal current{base::ManagedTaskId(7), 2, base::AgentId(200), 3,
                                   {{"Plan", manager::TaskStepState::Done, {}},
                                    {"Build", manager::TaskStepState::InProgress, {}},
                                    {"Ship", manager::TaskStepState::Skipped, {}}},
                                   false};
  s.task_step_journals = manager::SharedList<manager::TaskStepJournal>(std::vector{earlier, current});

  // With a task selected the board draws its detail in place of the cards.
  ui.selected_task = base::ManagedTaskId(5);
  board_frame(s);
  EXPECT_TRUE(last_frame().exact("session-harvested narration"));
  EXPECT_EQ(last_frame().exact("session-harvested narration")->colour, theme::rgb(0xFFB20A));
  EXPECT_TRUE(last_frame().exact("! not an assignee submission"));
  EXPECT_TRUE(last_frame().control("Accept harvested narration")->enabled);
  EXPECT_TRUE(last_frame().control("Request changes")->enabled);
  EXPECT_TRUE(last_frame().control("Cancel task")->enabled);
  // Work that awaits review must be settled before a new attempt. The button stays visible, and
  // its hint tells the user what to do first.
  EXPECT_FALSE(last_frame().control("Assign / new attempt")->enabled);
  EXPECT_EQ(last_frame().control("Assign / new attempt")->hint,
            "Cancel active work and wait for its outcome before reassigning; uncertain work needs explicit retry.");
  EXPECT_FALSE(last_frame().control("Reopen task"));
  EXPECT_TRUE(last_frame().exact("task 12 is no longer present in this workspace"));
  EXPECT_FALSE(last_frame().control("Open")) << "a vanished prerequisite offers no way there";
  EXPECT_TRUE(last_frame().exact("No step journal was declared for this attempt, so there is no step progress to "
                                 "report. This is not the same as no steps being done."));
  EXPECT_TRUE(last_frame().exact("harvested narration · not submitted") == nullptr) << "cards are not drawn";
  EXPECT_TRUE(last_frame().exact("No implementation plan is linked to this task."));
  // The link picker's role box shows the role's variant name; its entries are worded.
  ui.link_target = base::ManagedTaskId(5);
  ui.link_role = 2;
  click("Role: Evidence", [&] { draw_snapshot(s); });
  click("Implementation plan", [&] { draw_snapshot(s); });
  EXPECT_EQ(ui.link_role, 0);
  board_frame(s);
  EXPECT_TRUE(last_frame().control("Role: ImplementationSpec"));
  // Closes the picker, so its controls are not in the frames that follow.
  ui.link_target.reset();

  ui.selected_task = base::ManagedTaskId(6);
  board_frame(s);
  EXPECT_EQ(last_frame().text("panel accent")->colour, theme::rgb(0x00F5A0));
  ASSERT_TRUE(last_frame().control("Reopen task"));
  // Reopening needs a reason, and the hint says where to enter it. Once the rationale is filled
  // in, the next frame enables the button.
  EXPECT_FALSE(last_frame().control("Reopen task")->enabled);
  EXPECT_EQ(last_frame().control("Reopen task")->hint, "Enter a reason in the rationale field.");
  EXPECT_FALSE(last_frame().control("Cancel task")->enabled);
  ui.rationale = "Needs another look";
  board_frame(s);
  EXPECT_TRUE(last_frame().control("Reopen task")->enabled);

  ui.selected_task = base::ManagedTaskId(7);
  board_frame(s);
  EXPECT_TRUE(last_frame().exact("1 of 3 steps done"));
  EXPECT_TRUE(last_frame().exact("plan: loom-plan"));
  // The linked plan has the role ImplementationSpec, so the note about a missing implementation
  // plan goes away.
  EXPECT_FALSE(last_frame().text("No implementation plan is linked"));
  EXPECT_TRUE(last_frame().exact("1 skipped"));
  EXPECT_EQ(last_frame().exact("mark skipped")->colour, theme::rgb(0xB7B7C1)) << "the counts row's colour";
  EXPECT_TRUE(last_frame().exact("1."));
  EXPECT_TRUE(last_frame().exact("SKIPPED"));
  EXPECT_TRUE(last_frame().text("while a step was in progress. That step's true state is unknown"));
  EXPECT_TRUE(last_frame().control("section:Attempt 1 journal (earlier attempt)"));

  ui.selected_task = base::ManagedTaskId(8);
  // Task 8 is cancelled but has no cancellation record, so there is no reason to show and the
  // legacy note takes its place.
  board_frame(s);
  EXPECT_EQ(last_frame().text("panel accent")->colour, theme::rgb(0xFF6A8A));
  EXPECT_TRUE(last_frame().text("Legacy cancellation: this task was cancelled before a rationale was recorded"));

  // A selected task that left the workspace.
  ui.selected_task = base::ManagedTaskId(77);
  board_frame(s);
  ASSERT_TRUE(last_frame().exact("That task is no longer in this workspace."));
  EXPECT_EQ(last_frame().exact("That task is no longer in this workspace.")->colour, theme::rgb(0xFFB20A));
  click("Back to board", [&] { draw_snapshot(s); });
  EXPECT_FALSE(ui.selected_task);
}

TEST_F(ManagerViews, AStorageThatCannotSaveDisablesTheBoard) {
  open_host(base_state());
  // draw_host_board() passes storage_healthy() as `writable`, so the hold reaches the view in the
  // way a real storage failure would.
  host->hold_read_only("Manager state preserved, not overwritten: broken");
  ui.new_task_title = "Anything";
  board_frame();
  // The body is drawn but nothing in it reacts.
  const manager_view::DrawnControl* create = last_frame().control("section:New task");
  ASSERT_TRUE(create);
  const ImVec2 at = create->rect.GetCenter();
  gui.click(at.x, at.y, [&] { draw_host_board(); });
  EXPECT_FALSE(last_frame().control("Create task")) << "the section stayed closed";
  EXPECT_EQ(host->state().tasks.size(), 0u);
}

// Plan files left by moves that were never recorded, found as a restart finds them and offered
// above the board: one is re-linked to its task, after which the other (of the same task, now at a
// later revision) can only be removed.
TEST_F(ManagerViews, OrphanRowsRelinkOrRemoveTheirPlans) {
  manager::ManagerSnapshot s = base_state();
  s.tasks = list({task(1, S::Todo)});
  s.next_id = 100;
  open_host(s);
  // A copy from before any change. Both plan files must name the same revision, while re-linking
  // moves the stored task on to a later one.
  const ManagedTask before = *stored(1);
  // Writes a plan file as an interrupted move leaves it: a first line naming task, revision and
  // field, then the text of the field.
  const auto orphan_plan = [&](std::string_view name, manager::TaskField field, const std::string& body) {
    const std::filesystem::path plans = std::filesystem::path(ws.directory) / "plans";
    std::filesystem::create_directories(plans);
    ASSERT_TRUE(base::fs::write_atomic(
        plans / fmt::format("{}.md", name),
        manager_runtime::field_journal_line(before.id, before.revision, field, body) + "\n" + body));
  };
  orphan_plan("first-orphan", manager::TaskField::Description, before.description);
  orphan_plan("second-orphan", manager::TaskField::AcceptanceCriteria, before.acceptance_criteria);
  host->detect_field_move_orphans({{kWorkspace, ws.directory}});
  ASSERT_EQ(host->field_move_orphans().size(), 2u);
  // The board draws from this copy, not from the host, so the test fetches it again after each
  // change.
  orphans = host->field_move_orphans();
  board_frame();
  EXPECT_TRUE(last_frame().text("Orphan field-move plan first-orphan for task 1 (Description)"));
  EXPECT_TRUE(last_frame().text("Orphan field-move plan second-orphan for task 1 (AcceptanceCriteria)"));

  click_board("Re-link");
  EXPECT_TRUE(status.empty()) << status;
  ASSERT_TRUE(stored(1)->description_ref);
  // Both rows have a button with this label. The one clicked belonged to the first orphan, as the
  // linked name shows.
  EXPECT_EQ(stored(1)->description_ref->name, "first-orphan");
  settle();
  orphans = host->field_move_orphans();
  ASSERT_EQ(orphans.size(), 1u);
  board_frame();
  EXPECT_FALSE(last_frame().text("first-orphan"));
  ASSERT_TRUE(last_frame().control("Re-link"));
  // The second file still names the revision the task had before the first was linked, so its text
  // can no longer be matched to the task.
  EXPECT_FALSE(last_frame().control("Re-link")->enabled) << "the task moved past the orphan's revision";
  click_board("Remove orphan plan");
  EXPECT_TRUE(status.empty()) << status;
  EXPECT_TRUE(host->field_move_orphans().empty());
  // Removing deletes the file of that orphan. The first file has to stay, since the task's
  // description now refers to it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ws.directory) / "plans" / "second-orphan.md"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(ws.directory) / "plans" / "first-orphan.md"));
}

// The console over the real host.
class ManagerConsoleView : public ManagerViews {
 protected:
  // `open` and `message` are new in each frame and copied out when set. A message from a click
  // therefore survives the quiet frames after it, and a test clears `status` itself before
  // checking that an action left none.
  void draw_console() {
    auto projection = host->projection();
    std::vector<manager::AgentRecord> agents(projection->snapshot.agents.begin(), projection->snapshot.agents.end());
    last_frame().clear();
    manager_view::LocalManagerActions local(*host, {}, ws);
    std::optional<std::uint64_t> open;
    std::optional<std::string> message;
    manager_view::manager_console(ui, local, *projection, ws, "local:1", agents, open, message, true);
    if (open) opened = open;
    if (message) status = *message;
  }
  void console_frame() { gui.frame([&] { draw_console(); }); }
  void click_console(std::string_view label) {
    click(label, [&] { draw_console(); });
  }
  std::optional<std::uint64_t> opened;
};

TEST_F(ManagerConsoleView, RolesMessagesAndDeliveriesGoThroughTheHost) {
  open_host(base_state());
  console_frame();
  EXPECT_TRUE(last_frame().control("Pause all workspace dispatch"));
  EXPECT_TRUE(last_frame().control("section:Messages and queued deliveries"));
  // Assign the whole workspace's manager.
  ui.assign_agent = 200;
  click_console("Assign / replace manager");
  // No scope was chosen, so the agent becomes manager of the whole workspace. A new role starts
  // out paused, as the line below shows.
  ASSERT_EQ(host->state().managers.size(), 1u) << "status: " << status;
  settle();
  console_frame();
  EXPECT_TRUE(last_frame().exact("Whole workspace manager · Agent 200 · Paused"));
  // Configure and save a policy; a stale revision is refused and keeps the panel.
  click_console("Configure");
  EXPECT_EQ(ui.configuring_agent, 200u);
  ui.policy_edit.max_active_workers = 3;
  // Makes the panel's revision differ from the role's, as if the role had been changed elsewhere
  // meanwhile. The host refuses to save, and the edited policy stays open until the right revision
  // is put back.
  ui.configuring_revision += 5;
  click_console("Save policy");
  EXPECT_FALSE(status.empty());
  EXPECT_EQ(ui.configuring_agent, 200u) << "the panel stays after a refusal";
  ui.configuring_revision = host->state().managers[0].role_revision;
  status.clear();
  click_console("Save policy");
  EXPECT_TRUE(status.empty()) << "status: " << status;
  // Zero means that no agent is being configured: a successful save closes the panel.
  EXPECT_EQ(ui.configuring_agent, 0u);
  EXPECT_EQ(host->state().managers[0].policy.max_active_workers, 3u);
  settle();

  click_console("Start / resume");
  EXPECT_EQ(host->state().managers[0].state, manager::ManagerRunState::Running) << status;
  settle();
  console_frame();
  EXPECT_TRUE(last_frame().control("Pause dispatch"));
  click_console("Console");
  // "Console" does not act on the host. It hands the agent's id back to the caller, which is
  // expected to open that agent.
  EXPECT_EQ(opened, 200u);
  // A message to a worker: queued as a delivery and listed; the field empties.
  click_console("section:Messages and queued deliveries");
  ui.message_recipient = 201;
  ui.message_text = "Please report";
  click_console("Queue message");
  EXPECT_TRUE(ui.message_text.empty()) << status;
  settle();
  console_frame();
  EXPECT_TRUE(last_frame().exact("Agent 201 · UserInstruction · Queued"));
  ASSERT_TRUE(last_frame().control("Remove queued"));
  EXPECT_TRUE(last_frame().control("Remove queued")->enabled) << "a message needs no reason";
  click_console("Remove queued");
  // A removed delivery stays in the state, marked as cancelled, so it is still found at the end of
  // the list.
  EXPECT_EQ(host->state().deliveries.back().state, manager::DeliveryState::Cancelled) << status;
  settle();
  // A refused message keeps its text.
  ui.message_recipient = 999;
  ui.message_text = "Anyone?";
  click_console("Queue message");
  EXPECT_EQ(ui.message_text, "Anyone?");
  EXPECT_FALSE(status.empty());
  // Pausing the workspace sends every role with its revision.
  status.clear();
  click_console("Pause all workspace dispatch");
  EXPECT_TRUE(status.empty()) << status;
  EXPECT_EQ(host->state().managers[0].state, manager::ManagerRunState::Paused);
}

// The message box's microphone: a click records, the words land in the message and a finished
// dictation queues it as "Queue message" would.
// The page opened anew, as after a restart, over a workspace whose manager was assigned before:
// the "Manager agent" box names the manager of the scope it shows, a room without one "Choose
// agent"; what the user then chooses is what the box shows.
TEST_F(ManagerConsoleView, TheManagerAgentBoxNamesTheScopesManagerOnANewPage) {
  open_host(base_state());
  ui.assign_agent = 200;
  click_console("Assign / replace manager");
  ASSERT_EQ(host->state().managers.size(), 1u) << "status: " << status;
  settle();
  struct Case {
    std::optional<base::GroupId> scope;
    const char* shown;
  };
  for (const Case& c : {Case{std::nullopt, "Manager agent: Agent 200"}, Case{kRoom, "Manager agent: Choose agent"}}) {
    SCOPED_TRACE(c.shown);
    // A new page state with no agent chosen. The box then has to find its name from the managers
    // in the host. The room has no manager of its own, and the workspace's manager is not put in
    // its place.
    ui = manager_view::ManagerUi{};
    ui.assign_scope = c.scope;
    console_frame();
    EXPECT_TRUE(last_frame().control(c.shown));
    EXPECT_TRUE(last_frame().exact("Whole workspace manager · Agent 200 · Paused"));
  }
  ui = manager_view::ManagerUi{};
  // An agent the user has chosen goes before the scope's present manager, which is still Agent
  // 200.
  ui.assign_agent = 201;
  console_frame();
  EXPECT_TRUE(last_frame().control("Manager agent: Agent 201"));
}

TEST_F(ManagerConsoleView, TheMessageBoxMicrophoneDictatesAndQueuesTheMessage) {
  DICTATION_SKIP_WITHOUT_WHISPER();
  // The rig provides the recorded speech and has to live as long as the frames that use it.
  dictation_test::ButtonRig rig(dictation_test::speech_wav(1.5));
  open_host(base_state());
  // Each frame needs the dictation guard around the drawing. That is why this test passes its own
  // `frame` to click() and does not use click_console().
  const auto frame = [&] {
    dictation_ui::Frame guard(gui.context());
    draw_console();
  };
  click("section:Messages and queued deliveries", frame);
  ui.message_recipient = 201;
  gui.frame(frame);
  const manager_view::DrawnControl* box = last_frame().control("input:Message");
  ASSERT_TRUE(box);
  // The button stands beside the box's bottom-right corner.
  gui.click(box->rect.Max.x + 18, box->rect.Max.y - 10, frame);
  ASSERT_TRUE(dictation_ui::state(gui.context()).job) << dictation_ui::state(gui.context()).error;
  // rfind() with position 0 looks at the start alone, so this checks that the dictation is aimed
  // at the message box.
  EXPECT_EQ(dictation_ui::state(gui.context()).target->input.rfind("manager-message-", 0), 0u);
  // Nothing is clicked again. Frames are drawn until the delivery appears, with 10 ms between them
  // while the job works, and the deadline of 120 s ends the loop if none comes.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (host->state().deliveries.empty() && std::chrono::steady_clock::now() < until) {
    gui.frame(frame);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(host->state().deliveries.size(), 1u) << status;
  EXPECT_EQ(host->state().deliveries[0].target_agent_id.value, 201u);
  EXPECT_NE(host->state().deliveries[0].payload.find("Hello world."), std::string::npos);
  EXPECT_TRUE(ui.message_text.empty());
}

TEST_F(ManagerConsoleView, TheDeliveryListShowsTheNewestFiftyOpenOnes) {
  open_host(base_state());
  for (int k = 1; k <= 60; ++k) {
    // Queued through the host directly, to fill the list without going through the form sixty
    // times.
    ASSERT_TRUE(host->queue_user(base::AgentId(201), fmt::format("message {}", k)));
  }
  console_frame();
  click_console("section:Messages and queued deliveries");
  console_frame();
  std::size_t rows = 0, removals = 0;
  // Adds 1 for each text that matches. The messages all go to agent 201, so their rows share this
  // beginning, and 50 of the 60 open ones are drawn.
  for (const auto& t : last_frame().texts) rows += t.text.starts_with("Agent 201 · ");
  for (const auto& c : last_frame().controls) removals += c.label == "Remove queued" && c.enabled;
  EXPECT_EQ(rows, 50u);
  EXPECT_EQ(removals, 50u) << "a queued message needs no reason to be removed";
}

TEST_F(ManagerConsoleView, TheTemplatesPanelListsTemplatesAndLaunchesOnlyWithAName) {
  open_host(base_state());
  // Creates the template through the engine, not through the form. The result holds the new
  // template's id, which the page uses as its selection below.
  auto made = host->edit([](manager::ManagerEngine& engine) {
    return engine.create_template(kWorkspace, kRoom, "Builder", manager::ProviderKind::Codex, "", true);
  });
  ASSERT_TRUE(made) << made.error();
  settle();
  click_console("section:Worker templates");
  console_frame();
  EXPECT_TRUE(last_frame().exact("Builder · Codex · provider default"));
  EXPECT_TRUE(last_frame().control("Launch template: Select template"));
  EXPECT_FALSE(last_frame().control("Launch agent")) << "only while a template is chosen";
  ui.selected_template = *made;
  // A name of spaces counts as no name, and the button stays visible but disabled.
  ui.new_agent_name = "   ";
  console_frame();
  ASSERT_TRUE(last_frame().control("Launch agent"));
  EXPECT_FALSE(last_frame().control("Launch agent")->enabled) << "a name of spaces";
  ui.new_agent_name = "Weaver";
  console_frame();
  EXPECT_TRUE(last_frame().control("Launch agent")->enabled);
  // Saving a template from an agent that is not live is refused with its sentence.
  ui.message_recipient = 201;
  ui.template_name = "From a closed agent";
  click_console("Save template from agent");
  EXPECT_EQ(status, "Agent is no longer available");
  EXPECT_EQ(host->state().templates.size(), 1u);
}

TEST(ManagerViewPieces, ThePickerPolicyAndCommandFollowTheirFields) {
  manager_view::ManagerUi ui;
  manager::SharedList<ManagedTask> tasks = list({task(3, S::Todo), task(5, S::Done), task(7, S::Running)});
  manager::ManagerSnapshot s = manager::ManagerSnapshot::new_document();
  s.tasks = tasks;
  auto projection = manager_runtime::ManagerProjection::build(1, s);
  ui.new_task_title = "T";
  ui.new_task_instructions = "I";
  ui.new_task_acceptance = "A";
  ui.new_task_room = kRoom;
  // Given out of order on purpose: the command lists them by ascending id.
  ui.new_task_prerequisites = {7, 3, 5};
  // Task 5 is done already. The choice is kept, and the command carries the revision the
  // projection shows for it, so the host can notice a parent that has changed since.
  ui.new_task_parent = base::ManagedTaskId(5);
  ui.new_task_reviewer = 0;
  const auto command = manager_view::create_task_command(ui, *projection);
  const auto* op = command.get_if<manager::ManagerCommand::CreateTask>();
  ASSERT_TRUE(op);
  EXPECT_EQ(op->dependencies, (std::vector<base::ManagedTaskId>{base::ManagedTaskId(3), base::ManagedTaskId(5),
                                                                base::ManagedTaskId(7)}));
  EXPECT_EQ(op->parent_task_id, base::ManagedTaskId(5)) << "a parent chosen before it finished stays chosen";
  EXPECT_EQ(op->expected_parent_revision, 1u);
  EXPECT_FALSE(op->reviewer_id) << "the automatic reviewer";
  // No such task is in the projection, so there is no revision to expect and that field stays
  // unset.
  ui.new_task_parent = base::ManagedTaskId(99);
  const auto gone = manager_view::create_task_command(ui, *projection);
  EXPECT_FALSE(gone.get_if<manager::ManagerCommand::CreateTask>()->expected_parent_revision);
}

}  // namespace

#include "deskloom_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_board_test {

namespace {

// Adds nothing to the application fixture. It gives these tests a suite name of their own.
class ManagerPages : public deskloom_test::AppTest {};

// The manager fixture in the application: page 5 lists both roles under the fixture's read-only
// text, the board page shows its one task disabled, and nothing is written.
TEST_F(ManagerPages, TheManagerFixtureShowsBothPagesReadOnly) {
  write_settings(two_workspaces());
  // Read before the application starts and compared after it has closed, so a write made at start,
  // while running or on closing would show.
  const std::string settings_before = deskloom_test::read_file(settings_path);
  auto& app = open({"deskloom", "--manager-smoke"});
  frame();
  frame();
  EXPECT_EQ(app.shell_state.current_page, deskloom::page_managers);
  EXPECT_EQ(app.shell_state.shell_layout.main_view, "managers");
  EXPECT_TRUE(last_frame().exact("Read-only GUI fixture: no settings or manager-state writes, no model calls"));
  EXPECT_TRUE(last_frame().exact("Whole workspace manager · Workspace coordinator · Paused"));
  EXPECT_TRUE(last_frame().text("manager · Build coordinator · Paused"));
  const manager_view::DrawnControl* tab = last_frame().control("Task board");
  ASSERT_TRUE(tab);
  // The tab's recorded rectangle is converted to the type the application fixture clicks on. The
  // frame after it draws the page that the click switched to.
  click(gui::Rect{tab->rect.Min.x, tab->rect.Min.y, tab->rect.Max.x, tab->rect.Max.y});
  frame();
  EXPECT_EQ(app.shell_state.shell_layout.main_view, "manager tasks");
  ASSERT_EQ(last_frame().cards.size(), 1u);
  EXPECT_TRUE(last_frame().exact("Review the workspace changes"));
  EXPECT_TRUE(last_frame().exact("Everything else"));
  // Read-only: the form cannot create anything.
  app.manager_ui.new_task_title = "Another";
  EXPECT_EQ(app.managers.state().tasks.size(), 1u);
  close_app();
  EXPECT_EQ(deskloom_test::read_file(settings_path), settings_before);
  // Searches the whole tree under the test's root, so a state file would be found wherever it was
  // put.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    EXPECT_NE(entry.path().filename(), "manager-state.json") << entry.path();
  }
}

}  // namespace

namespace {

// The policy editor and the agent picker in headless frames.
class ManagerPieces : public ::testing::Test {
 protected:
  void SetUp() override { theme::apply(gui.context().imgui()); }
  // Like the click of the board fixture, but without asking whether the control is enabled.
  void click(std::string_view label, const std::function<void()>& draw) {
    gui.frame(draw);
    const manager_view::DrawnControl* c = last_frame().control(label);
    ASSERT_TRUE(c) << "no control " << label;
    const ImVec2 at = c->rect.GetCenter();
    gui.click(at.x, at.y, draw);
    gui.move_mouse(-10, -10);
  }
  gui::HeadlessHost gui{1200, 800};
};

TEST_F(ManagerPieces, PolicyFieldsKeepTheScheduleAndTemplateRules) {
  manager::ManagerPolicy policy;
  policy.schedule_minutes = 45;
  std::vector<manager::WorkerTemplate> made;
  // Out of order, and template 9 goes to workspace 2, so it must not be offered.
  for (std::uint64_t id : {5, 2, 9}) {
    manager::WorkerTemplate t;
    t.id = id;
    t.workspace_id = id == 9 ? base::WorkspaceId(2) : kWorkspace;
    t.group_id = kRoom;
    t.name = fmt::format("Template {}", id);
    made.push_back(t);
  }
  const manager::SharedList<manager::WorkerTemplate> templates(made);
  const auto tasks = list({task(1, S::Todo)});
  auto draw = [&] {
    last_frame().clear();
    manager_view::policy_fields(policy, tasks, templates, kWorkspace);
  };
  gui.frame(draw);
  EXPECT_FALSE(last_frame().control("check:Template 9")) << "another workspace's template";
  // Unticking and ticking the schedule starts again at 10 minutes.
  click("check:Scheduled checks while Loomhall is open", draw);
  EXPECT_FALSE(policy.schedule_minutes);
  click("check:Scheduled checks while Loomhall is open", draw);
  // The 45 minutes set at the start are not remembered: unticking drops the value, and ticking
  // begins with the default.
  EXPECT_EQ(policy.schedule_minutes, 10u);
  // Allowing 5, then 2, then disallowing 5 and allowing it again gives [2, 5].
  for (const char* name : {"check:Template 5", "check:Template 2", "check:Template 5", "check:Template 5"}) {
    click(name, draw);
  }
  EXPECT_EQ(policy.allowed_templates, (std::vector<std::uint64_t>{2, 5}));
  // An archived objective shows "None" and keeps its value.
  policy.objective_task_id = base::ManagedTaskId(77);
  gui.frame(draw);
  EXPECT_TRUE(last_frame().control("Objective task: None"));
  EXPECT_EQ(policy.objective_task_id, base::ManagedTaskId(77));
}

TEST_F(ManagerPieces, ThePickerNamesAnInactiveChoiceButOffersOnlyActiveAgentsOfTheRoom) {
  manager::AgentRecord gone = agent(300);
  gone.active = false;
  // One agent for each rule: 200 is active in the room, 201 is active in another room, and 300 is
  // in the room but inactive.
  std::vector<manager::AgentRecord> agents{agent(200), agent(201, kOtherRoom), gone};
  std::uint64_t selected = 300;
  auto draw = [&] {
    last_frame().clear();
    manager_view::agent_picker("Worker", selected, agents, kRoom);
  };
  gui.frame(draw);
  EXPECT_TRUE(last_frame().control("Worker: Agent 300")) << "the inactive agent is still named";
  // Zero means that no agent is chosen.
  selected = 0;
  gui.frame(draw);
  EXPECT_TRUE(last_frame().control("Worker: Choose agent"));
  // Opened, the list holds the one active agent of the room; choosing it selects it.
  const ImVec2 at = last_frame().control("Worker: Choose agent")->rect.GetCenter();
  gui.click(at.x, at.y, draw);
  // One more frame lets the list that the click opened take its place and size before it is looked
  // up.
  gui.frame(draw);
  // ImGui's own name for the window of an outermost combo list, since the list has no label of its
  // own to ask for.
  ImGuiWindow* popup = ImGui::FindWindowByName("##Combo_00");
  ASSERT_TRUE(popup && popup->Active);
  // Aims just inside the window's top padding, on the first entry. Had agent 201 or 300 been
  // listed before 200, the click would choose that one instead.
  gui.click(popup->Pos.x + 20, popup->Pos.y + popup->WindowPadding.y + 6, draw);
  EXPECT_EQ(selected, 200u);
}

}  // namespace

}  // namespace manager_board_test
