// A small window that hosts the managers' task board of one workspace, for tests under a real X
// server: a task in each of the eleven states (with a prerequisite, a result, a journal and a
// cancellation among them, one task's instructions in a plan file and a plan left by an unrecorded
// move), drawn from a projection over the manager host of a private folder.
// Usage: manager_board_window <out folder>
//
// After every frame whose controls moved it writes "<out>/controls", one line per control:
// label, x0, y0, x1, y1 (window pixels) and 1 or 0 for enabled, separated by tabs; each card is
// listed as "card:" and its task id. When a file "<out>/shoot-NAME" appears it removes it and
// writes the next rendered frame to "<out>/NAME.png". It exits when the window is closed or the
// process is asked to end.

#include <cstdio>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <imgui.h>

#include "manager_view/manager_view.hpp"
#include "theme/palette.hpp"
#include "window_program.hpp"

namespace {

namespace fs = std::filesystem;
using manager::ManagedTask;
using S = manager::ManagedTaskState;

manager::ManagerSnapshot seeded() {
  manager::ManagerSnapshot s = manager::ManagerSnapshot::new_document();
  const base::WorkspaceId ws(1);
  const base::GroupId room(10);
  s.groups.push_back(manager::GroupRecord{room, ws, "Build"});
  for (std::uint64_t id : {200, 201}) {
    manager::AgentRecord a;
    a.id = base::AgentId(id);
    a.workspace_id = ws;
    a.group_id = room;
    a.display_name = id == 200 ? "Weaver" : "Reviewer";
    a.active = true;
    s.agents.push_back(a);
  }
  const char* titles[11] = {"Sketch the loom frame",       "Order the warp threads",  "Weave the first panel",
                            "Check the selvedge",          "Re-tension the heddles",  "Card the wool",
                            "Wait for the dye delivery",   "Dye batch seven",         "Retire the old shuttle",
                            "Stop the overnight run",      "Recover the crashed run"};
  std::vector<ManagedTask> tasks;
  for (std::uint8_t k = 0; k < 11; ++k) {
    ManagedTask t;
    t.id = base::ManagedTaskId(100 + k);
    t.workspace_id = ws;
    t.group_id = room;
    t.title = titles[k];
    t.description = fmt::format("Instructions for {}: keep the tension even and note every change.", titles[k]);
    t.acceptance_criteria = "Reviewed by a person";
    t.state = static_cast<S>(k);
    tasks.push_back(std::move(t));
  }
  tasks[3].result = manager::TaskResult{"The selvedge is straight over the first two metres.",
                                        {{"photo", "plans/selvedge.md", false}},
                                        false,
                                        manager::AssigneeSubmitted{base::AgentId(200)}};
  tasks[6].dependencies = {base::ManagedTaskId(107)};
  tasks[8].cancellation = manager::CancellationRecord{"user", "Replaced by the new shuttle", 1700000000,
                                                      S::Todo, std::nullopt, std::nullopt};
  tasks[1].dependencies = {base::ManagedTaskId(100)};
  tasks[10].attempt = 2;
  // Its instructions live in a plan file; its acceptance criteria are inline.
  tasks[10].description.clear();
  tasks[10].description_ref = manager::PlanFieldReference{
      "recover-the-crashed-run-instructions", "0f1e2d3c4b5a6978", 1, 212,
      "Instructions for Recover the crashed run: keep the tension even and note every change."};
  s.tasks = manager::SharedList<ManagedTask>(tasks);
  manager::TaskStepJournal journal{base::ManagedTaskId(110), 2, base::AgentId(200), 1,
                                   {{"Read the crash log", manager::TaskStepState::Done, {}},
                                    {"Restart from the last checkpoint", manager::TaskStepState::InProgress, {}},
                                    {"Compare with the reference cloth", manager::TaskStepState::NotStarted, {}}},
                                   false};
  manager::TaskStepJournal first{base::ManagedTaskId(110), 1, base::AgentId(200), 1,
                                 {{"Start the run", manager::TaskStepState::Done, {}}}, false};
  s.task_step_journals = manager::SharedList<manager::TaskStepJournal>(std::vector{first, journal});
  return s;
}

class BoardWindow final : public gui::App {
 public:
  explicit BoardWindow(fs::path out) : out_(std::move(out)) {
    workspace_.id = base::WorkspaceId(1);
    workspace_.name = "Loom";
    workspace_.directory = out_.string();
    workspace_.groups = {"Build"};
    workspace_.group_ids = {base::GroupId(10)};
    projection_ = manager_runtime::ManagerProjection::build(1, seeded());
    // A move of task 103's acceptance criteria that was never recorded, found at start-up.
    orphans_.push_back(manager_view::FieldMoveOrphan{base::WorkspaceId(1), "check-the-selvedge-acceptance",
                                                     base::ManagedTaskId(103), 1,
                                                     manager::TaskField::AcceptanceCriteria, "89abcdef01234567", 150,
                                                     "Reviewed by a person", 20, "76543210fedcba98"});
  }

  void update(gui::Context& context) override {
    shots_.write_taken(context);
    shots_.look(context);
    context.request_repaint_after(0.1);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 16));
    ImGui::Begin("board", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    manager_view::last_frame().clear();
    manager_view::LocalTaskActions actions(host_);
    manager_view::TaskDetails details{ui_, actions, std::nullopt, false};
    const manager_view::BoardInputs in{*projection_, workspace_, nullptr, false, true, {1234, false}, orphans_};
    manager_view::board(details, in, status_);
    ImGui::End();
    write_controls();
  }

 private:
  void write_controls() {
    std::ostringstream lines;
    const auto& frame = manager_view::last_frame();
    auto line = [&](const std::string& label, const ImRect& r, bool enabled) {
      lines << label << '\t' << static_cast<int>(r.Min.x) << '\t' << static_cast<int>(r.Min.y) << '\t'
            << static_cast<int>(r.Max.x) << '\t' << static_cast<int>(r.Max.y) << '\t' << (enabled ? 1 : 0) << '\n';
    };
    for (const auto& c : frame.controls) line(c.label, c.rect, c.enabled);
    for (std::size_t i = 0; i < frame.cards.size(); ++i) line(fmt::format("card:{}", frame.cards[i]), frame.card_rects[i], true);
    if (lines.str() == written_) return;
    written_ = lines.str();
    window_program::publish(out_ / "controls", written_);
  }

  fs::path out_;
  storage::Workspace workspace_;
  manager_runtime::Managers host_;
  std::shared_ptr<const manager_runtime::ManagerProjection> projection_;
  std::vector<manager_view::FieldMoveOrphan> orphans_;
  manager_view::ManagerUi ui_;
  std::string status_;
  std::string written_;
  window_program::Shots shots_{out_};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: manager_board_window <out folder>\n");
    return 2;
  }
  gui::WindowOptions options;
  options.title = "Manager board test";
  options.width = 1400;
  options.height = 900;
  auto setup = [](gui::Context& context) { theme::apply(context.imgui()); };
  const fs::path out = argv[1];
  base::Status status = gui::run_native(options, setup, [&](gui::Context&) -> std::unique_ptr<gui::App> {
    return std::make_unique<BoardWindow>(out);
  });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
