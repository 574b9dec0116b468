// A user runs a workspace's manager and its tasks from the manager pages of the application, in
// headless frames, with the scripted Codex application server as both structured agents: makes
// one the workspace's manager, messages it, creates a task and a second that waits for it with a
// reviewer, moves the first one's instructions to a plan file and back, assigns it to the other
// agent, and cancels it with its dependent.

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "deskloom_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_journey_test {

namespace {

using namespace std::chrono_literals;
using manager::ManagedTaskState;
using manager_view::last_frame;

class ManagerJourney : public deskloom_test::AppTest {
 protected:
  std::filesystem::path log_path() const { return root / "fixture.log"; }
  bool fixture_saw(std::string_view text) const {
    auto logged = base::fs::read_bounded(log_path(), 1 << 24);
    return logged && logged->find(text) != std::string::npos;
  }
  // Clicks the control of the current page with that label. While the managers save (their own
  // turns save too) the page is disabled: the click waits for it.
  // A save that starts between the press and the release takes the click: with `done`, the
  // press is repeated until it holds.
  void press(std::string_view label, const std::function<bool()>& done = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const manager_view::DrawnControl* c = nullptr;
      ASSERT_TRUE(frames_until([&] {
        c = last_frame().control(label);
        return c && c->enabled;
      })) << label << (c ? " stayed disabled" : " is not drawn");
      // Below the page's visible part: scroll it into view as a user would.
      for (int turn = 0; turn < 20 && c->rect.Max.y > 700; ++turn) {
        host->move_mouse(800, 400);
        host->wheel(0, -5);
        frame();
        c = last_frame().control(label);
        ASSERT_TRUE(c);
      }
      click(gui::Rect{c->rect.Min.x, c->rect.Min.y, c->rect.Max.x, c->rect.Max.y});
      if (!done || done()) return;
    }
    FAIL() << "pressing " << label << " never took effect; " << app->shell_state.status;
  }
  bool saved() {
    return frames_until([&] { return !app->managers.has_unsaved() && app->managers.storage_healthy(); });
  }
};

TEST_F(ManagerJourney, AUserRunsAManagerAndItsTasksFromThePages) {
  write_settings(two_workspaces());
  auto& app = open();
  drop_discovery();
  app.discovery.providers = {{deskloom::Provider::Codex,
                    providers::Command{"/usr/bin/python3", {deskloom_test::source("runtime/tests/fixture_app_server.py"),
                                                            "--log", log_path().string()}}}};
  for (int k = 0; k < 2; ++k) {
    auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Codex, 0, 0, std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  ASSERT_TRUE(frames_until([&] {
    for (const auto& agent : app.fleet.chat_agents) {
      const manager::AgentRecord* record = app.managers.state().find_agent(agent.id);
      if (!agent.codex() || !agent.codex()->chat().thread_id || !record || !record->session_id) return false;
    }
    return !app.managers.has_unsaved();
  })) << app.shell_state.status << " " << app.managers.storage_error();
  const base::AgentId manager_id = app.fleet.chat_agents[0].id;
  const base::AgentId worker_id = app.fleet.chat_agents[1].id;

  // The console: the first agent becomes the workspace's manager.
  app.shell_state.current_page = deskloom::page_managers;
  frame();
  app.manager_ui.assign_agent = manager_id.value;
  press("Assign / replace manager", [&] { return !app.managers.state().managers.empty(); });
  ASSERT_TRUE(saved());
  ASSERT_EQ(app.managers.state().managers.size(), 1u) << app.shell_state.status;
  EXPECT_EQ(app.managers.state().managers[0].agent_id, manager_id);
  frame();
  EXPECT_TRUE(last_frame().text("Whole workspace manager · ")) << "the role is listed";

  // A message to the manager goes out as its next instruction.
  press("section:Messages and queued deliveries");
  app.manager_ui.message_recipient = manager_id.value;
  app.manager_ui.message_text = "What is the plan for the loom?";
  press("Queue message", [&] { return app.manager_ui.message_text.empty(); });
  EXPECT_TRUE(app.manager_ui.message_text.empty()) << app.shell_state.status;
  ASSERT_TRUE(saved());
  EXPECT_TRUE(frames_until([&] { return fixture_saw("What is the plan for the loom?"); }))
      << "the manager's turn carries the message";
  EXPECT_TRUE(frames_until([&] { return app.fleet.chat_agents[0].latest_reply().has_value(); }))
      << "the manager's reply reaches its console";

  // The board: a task, and a second that waits for it with the other agent as reviewer.
  app.shell_state.current_page = deskloom::page_manager_tasks;
  press("section:New task");
  app.manager_ui.new_task_title = "Lay the warp";
  app.manager_ui.new_task_instructions = "Lay two hundred warp threads.";
  app.manager_ui.new_task_acceptance = "The threads are even.";
  press("Create task", [&] { return app.managers.state().tasks.size() == 1; });
  ASSERT_TRUE(saved());
  ASSERT_EQ(app.managers.state().tasks.size(), 1u) << app.shell_state.status;
  const base::ManagedTaskId first = app.managers.state().tasks[0].id;
  app.manager_ui.new_task_title = "Weave the cloth";
  app.manager_ui.new_task_prerequisites = {first.value};
  app.manager_ui.new_task_reviewer = worker_id.value;
  // A task the host refuses stays said through later frames, until a command of the board is
  // carried out.
  app.manager_ui.new_task_acceptance = "   ";
  press("Create task", [&] { return !app.shell_state.status.empty(); });
  const std::string refused = "Manager command contains an empty or oversized field";
  EXPECT_EQ(app.shell_state.status, refused);
  frame();
  EXPECT_EQ(app.shell_state.status, refused);
  app.manager_ui.new_task_acceptance = "The cloth is even.";
  press("Create task", [&] { return app.managers.state().tasks.size() == 2; });
  EXPECT_EQ(app.shell_state.status, "");
  ASSERT_TRUE(saved());
  ASSERT_EQ(app.managers.state().tasks.size(), 2u) << app.shell_state.status;
  const manager::ManagedTask second = app.managers.state().tasks[1];
  EXPECT_EQ(second.reviewer_id, worker_id);
  frame();
  EXPECT_EQ(last_frame().cards.size(), 2u);
  EXPECT_TRUE(last_frame().text("1 prerequisite(s) waiting"));

  // The first task's instructions go into a plan file of the workspace and come back, from its
  // detail; each time the status says what happened.
  app.manager_ui.selected_task = first;
  press("Move instructions to plan", [&] { return app.managers.state().find_task(first)->description_ref.has_value(); });
  const std::optional<manager::PlanFieldReference> moved = app.managers.state().find_task(first)->description_ref;
  ASSERT_TRUE(moved) << app.shell_state.status;
  EXPECT_EQ(app.shell_state.status, fmt::format("Moved task field to plans/{}.md at revision {}", moved->name, moved->revision));
  const auto plan = base::fs::read_bounded(root / "project" / "plans" / (moved->name + ".md"), 1 << 20);
  ASSERT_TRUE(plan);
  EXPECT_NE(plan->find("\nLay two hundred warp threads."), std::string::npos) << *plan;
  ASSERT_TRUE(saved());
  press("Re-inline instructions", [&] { return !app.managers.state().find_task(first)->description_ref; });
  EXPECT_EQ(app.shell_state.status, "Re-inlined Description from pinned plan " + moved->name);
  EXPECT_EQ(app.managers.state().find_task(first)->description, "Lay two hundred warp threads.");
  ASSERT_TRUE(saved());

  // The first task goes to the other agent from its detail.
  app.manager_ui.worker_choice[first.value] = worker_id.value;
  press("Assign / new attempt", [&] { return app.managers.state().find_task(first)->assignee_id.has_value(); });
  const manager::ManagedTask* assigned = app.managers.state().find_task(first);
  ASSERT_TRUE(assigned);
  EXPECT_NE(assigned->state, ManagedTaskState::Todo) << app.shell_state.status;
  EXPECT_EQ(assigned->assignee_id, worker_id);
  ASSERT_TRUE(saved());
  // Dispatch in the workspace follows its manager: started, it lets the assignment go.
  app.shell_state.current_page = deskloom::page_managers;
  press("Start / resume", [&] {
    return app.managers.state().managers[0].state == manager::ManagerRunState::Running ||
           fixture_saw("Lay two hundred warp threads.");
  });
  EXPECT_TRUE(frames_until([&] { return fixture_saw("Lay two hundred warp threads."); }))
      << "the assignment reaches the worker; " << app.shell_state.status << " " << [&] {
           std::string out;
           for (const auto& d : app.managers.state().deliveries) {
             out += fmt::format("[{} kind {} state {} target {} err {}] ", d.id, static_cast<int>(d.kind),
                                static_cast<int>(d.state), d.target_agent_id.value, d.last_error.value_or(""));
           }
           return out;
         }();

  // Cancelled with its dependent, from the task's detail on the board.
  ASSERT_TRUE(saved());
  app.shell_state.current_page = deskloom::page_manager_tasks;
  press("Cancel task", [&] { return app.manager_ui.cancel_request.has_value(); });
  ASSERT_TRUE(app.manager_ui.cancel_request);
  app.manager_ui.cancel_reason = "The loom is being replaced";
  frame();
  press("check:Also cancel 1 unfinished dependent tasks", [&] { return app.manager_ui.cancel_dependents; });
  press("Confirm cancellation", [&] { return !app.manager_ui.cancel_request; });
  EXPECT_FALSE(app.manager_ui.cancel_request);
  const auto cancelling = app.managers.state().find_task(first)->state;
  EXPECT_TRUE(cancelling == ManagedTaskState::Cancelling || cancelling == ManagedTaskState::Cancelled)
      << static_cast<int>(cancelling) << " " << app.shell_state.status;
  EXPECT_EQ(app.managers.state().find_task(second.id)->state, ManagedTaskState::Cancelled) << app.shell_state.status;
  EXPECT_TRUE(saved());
}

}  // namespace

}  // namespace manager_journey_test
