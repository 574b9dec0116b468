// The managers' pages per frame, in headless frames of the real views:
// - the task board of a workspace with 1000 managed tasks in every state (budget: under 2 ms a
//   frame): all tasks filtered, sorted and cut into rows, only the rows near the viewport drawn;
// - the same board's derivation alone (filter, sort, rows, descriptors, virtualiser sync);
// - the manager console with 4096 deliveries, its delivery list open (budget: under 2 ms a
//   frame; it lists the newest 50 open ones without sorting);
// - the projection the pages draw from, rebuilt from a snapshot of 1000 and of 10000 tasks, and
//   from the M and L sample states (within one 16 ms frame for L).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "gui/headless.hpp"
#include "manager_samples.hpp"
#include "manager_view/manager_view.hpp"
#include "theme/palette.hpp"

namespace {

using manager::ManagedTask;
using S = manager::ManagedTaskState;

// The generated state, the stored workspace and the grid filter must agree on these two
// identities, or the tasks wouldn't belong to the workspace being drawn.
const base::WorkspaceId workspace_id(1);
const base::GroupId room(10);

// Builds a state with one room, three agents and the requested numbers of tasks and deliveries.
// Everything follows from the index k, so runs are repeatable.
manager::ManagerSnapshot board_state(std::size_t tasks, std::size_t deliveries) {
  manager::ManagerSnapshot s = manager::ManagerSnapshot::new_document();
  s.groups.push_back(manager::GroupRecord{room, workspace_id, "Build"});
  // The deliveries below address these agents as 200 + k % 3, so the two ranges must change
  // together.
  for (std::uint64_t id : {200, 201, 202}) {
    manager::AgentRecord a;
    a.id = base::AgentId(id);
    a.workspace_id = workspace_id;
    a.group_id = room;
    a.display_name = fmt::format("Agent {}", id);
    a.active = true;
    s.agents.push_back(a);
  }
  std::vector<ManagedTask> list;
  list.reserve(tasks);
  for (std::size_t k = 0; k < tasks; ++k) {
    ManagedTask t;
    t.id = base::ManagedTaskId(1000 + k);
    t.workspace_id = workspace_id;
    t.group_id = room;
    t.title = fmt::format("Task {} of the benchmark board", k);
    t.description = "Keep the tension even and note every change in the journal of the attempt.";
    t.acceptance_criteria = "Reviewed";
    // Cycles through the state values 0 to 10. With 1000 tasks, values 0 to 9 get 91 tasks each
    // and value 10 gets 90. A state added to the enumeration needs a larger modulus to appear on
    // the board.
    t.state = static_cast<S>(k % 11);
    // Every seventh task depends on the one before it: task 1007 on 1006, task 1014 on 1013. Task
    // 0 is left out because 999 doesn't exist. Links point to lower identities, so no cycle can
    // form.
    if (k % 7 == 0 && k > 0) t.dependencies = {base::ManagedTaskId(1000 + k - 1)};
    list.push_back(std::move(t));
  }
  s.tasks = manager::SharedList<ManagedTask>(std::move(list));
  std::vector<manager::Delivery> sent;
  sent.reserve(deliveries);
  for (std::size_t k = 0; k < deliveries; ++k) {
    manager::Delivery d;
    d.id = 10 + k;
    d.workspace_id = workspace_id;
    d.target_agent_id = base::AgentId(200 + k % 3);
    d.kind = manager::DeliveryKind::Message;
    // Target and state both follow k % 3, so agent 200 gets the finished deliveries and agents 201
    // and 202 the queued ones. Of 4096 deliveries 1366 are finished and 2730 queued, far more than
    // the 50 rows the console lists.
    d.state = k % 3 == 0 ? manager::DeliveryState::Finished : manager::DeliveryState::Queued;
    d.payload = "A message";
    sent.push_back(std::move(d));
  }
  s.deliveries = manager::SharedList<manager::Delivery>(std::move(sent));
  return s;
}

// The stored counterpart of the generated state: the group name and identity sit at the same
// position in their two lists and match the state's group record.
storage::Workspace workspace() {
  storage::Workspace w;
  w.id = workspace_id;
  w.name = "Loom";
  w.directory = "/tmp";
  w.groups = {"Build"};
  w.group_ids = {room};
  return w;
}

// The projection is built once before timing, so the loop measures drawing from it and not its
// construction.
void BM_BoardFrame1000Tasks(benchmark::State& state) {
  gui::HeadlessHost gui(1600, 1000);
  theme::apply(gui.context().imgui());
  const auto projection = manager_runtime::ManagerProjection::build(1, board_state(1000, 0));
  const storage::Workspace ws = workspace();
  manager_runtime::Managers host;
  manager_view::LocalTaskActions actions(host);
  manager_view::ManagerUi ui;
  std::string status;
  auto draw = [&] {
    // The record of drawn items is shared between frames; clearing it first makes the card count
    // below that of a single frame.
    manager_view::last_frame().clear();
    manager_view::TaskDetails details{ui, actions, std::nullopt, false};
    const manager_view::BoardInputs in{*projection, ws, nullptr, false, true, {}, {}};
    manager_view::board(details, in, status);
  };
  // ImGui lays out partly from the sizes of the previous frame, so a few untimed frames let the
  // layout settle first.
  for (int k = 0; k < 4; ++k) gui.frame(draw);
  for (auto _ : state) gui.frame(draw);
  state.counters["cards_drawn"] = static_cast<double>(manager_view::last_frame().cards.size());
}
BENCHMARK(BM_BoardFrame1000Tasks)->Unit(benchmark::kMillisecond);

// Repeats the board's data work without a GUI, so its share of the frame time can be told apart
// from drawing.
void BM_BoardDerivation1000Tasks(benchmark::State& state) {
  const auto projection = manager_runtime::ManagerProjection::build(1, board_state(1000, 0));
  // Lives across iterations, so after the first one each sync meets rows it has already seen, as
  // in a board that doesn't change between frames.
  manager_view::TaskRowVirtualizer rows;
  const manager_view::GridFilter filter{workspace_id};
  for (auto _ : state) {
    const auto grid = manager_view::build_grid(projection->snapshot.tasks, filter, 4);
    rows.sync(manager_view::describe_rows(grid, projection->snapshot.tasks, 380, false));
    benchmark::DoNotOptimize(rows.total());
  }
}
BENCHMARK(BM_BoardDerivation1000Tasks)->Unit(benchmark::kMicrosecond);

// Uses few tasks and many deliveries so that the delivery list dominates. The list has to be
// opened by a simulated click before timing.
void BM_ConsoleFrame4096Deliveries(benchmark::State& state) {
  gui::HeadlessHost gui(1600, 1000);
  theme::apply(gui.context().imgui());
  const auto projection = manager_runtime::ManagerProjection::build(1, board_state(10, 4096));
  const storage::Workspace ws = workspace();
  std::vector<manager::AgentRecord> agents(projection->snapshot.agents.begin(), projection->snapshot.agents.end());
  manager_runtime::Managers host;
  manager_view::ManagerUi ui;
  auto draw = [&] {
    manager_view::last_frame().clear();
    manager_view::LocalManagerActions actions(host, {}, ws);
    std::optional<std::uint64_t> open;
    std::optional<std::string> message;
    ImGui::BeginChild("##console");
    manager_view::manager_console(ui, actions, *projection, ws, "local:1", agents, open, message, true);
    ImGui::EndChild();
  };
  // Draws once so that the section's header is recorded with its rectangle, which the click needs.
  gui.frame(draw);
  // Open the delivery list.
  if (const auto* section = manager_view::last_frame().control("section:Messages and queued deliveries")) {
    const ImVec2 at = section->rect.GetCenter();
    gui.click(at.x, at.y, draw);
    // Moves the pointer outside the window so that no hover effect enters the timed frames.
    gui.move_mouse(-10, -10);
  }
  // Draws again with the list open and the pointer gone, so the texts counted next come from that
  // state.
  gui.frame(draw);
  std::size_t rows = 0;
  // Rows are recognised by the agents' display names, such as "Agent 201"; each matching text adds
  // one.
  for (const auto& t : manager_view::last_frame().texts) rows += t.text.starts_with("Agent ");
  // If the section wasn't found or the click missed, this reports an error instead of timing a
  // closed list.
  if (rows != 50) state.SkipWithError("the delivery list did not open with 50 rows");
  for (auto _ : state) gui.frame(draw);
}
BENCHMARK(BM_ConsoleFrame4096Deliveries)->Unit(benchmark::kMillisecond);

// The argument sets the number of tasks while the deliveries stay at 4096, so the two results show
// how the cost grows with tasks. Generating the snapshot isn't timed.
void BM_ProjectionRebuild(benchmark::State& state) {
  const manager::ManagerSnapshot snapshot = board_state(static_cast<std::size_t>(state.range(0)), 4096);
  std::uint64_t revision = 1;
  for (auto _ : state) {
    // Each build gets a new revision, starting at 2, so no two builds are asked for under the same
    // number.
    auto built = manager_runtime::ManagerProjection::build(++revision, snapshot);
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_ProjectionRebuild)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// 0: the M sample, 1: the L sample.
void BM_ProjectionRebuildSample(benchmark::State& state) {
  const manager::ManagerSnapshot snapshot =
      manager_samples::sized(state.range(0) == 0 ? manager_samples::Size::M : manager_samples::Size::L);
  std::uint64_t revision = 1;
  for (auto _ : state) {
    auto built = manager_runtime::ManagerProjection::build(++revision, snapshot);
    benchmark::DoNotOptimize(built);
  }
  // Reports how many tasks the sample holds, since its size is set elsewhere and the argument is
  // just 0 or 1.
  state.counters["tasks"] = static_cast<double>(snapshot.tasks.size());
}
BENCHMARK(BM_ProjectionRebuildSample)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
