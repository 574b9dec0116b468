// The local task board: its limits at the bound and one past, the identifiers it hands out, and a
// task sent to a real structured agent (the scripted Codex application server) by clicking the
// card in a headless frame, then marked done and removed.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <sstream>

#include "deskloom_test_support.hpp"
#include "frame_picture.hpp"
#include "screen_text.hpp"
#include "shell/shell.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace task_board_test {

namespace {

using deskloom_test::read_file;
using deskloom_test::source;
using namespace std::chrono_literals;

class TaskBoard : public deskloom_test::AppTest {
 protected:

  storage::Task task_in(std::uint64_t id, std::uint64_t workspace) {
    storage::Task task;
    task.id = id;
    task.workspace = workspace;
    task.title = "Task " + std::to_string(id);
    return task;
  }


  const office::TaskCardLayout* card(std::uint64_t task) const {
    for (const auto& drawn : app->shell_state.task_board_layout.cards) {
      if (drawn.task == task) return &drawn;
    }
    return nullptr;
  }

  static const gui::Rect* button(const office::TaskCardLayout& card, std::string_view label) {
    for (const auto& drawn : card.buttons) {
      if (drawn.label == label) return &drawn.rect;
    }
    return nullptr;
  }

  // The status line as the last frame shows it: the runs inside its place, row by row, joined by
  // spaces; empty when none is drawn.
  std::string status_shown() {
    const std::optional<gui::Rect> place = app->shell_state.strip_layout.status_rect;
    if (!place) return "";
    ImGui::SetCurrentContext(host->context().imgui());
    std::string shown;
    screen_text::each_run(reader.read(), [&](const std::string& run, const screen_text::Box& r) {
      if (r.x0 >= place->x0 && r.x1 <= place->x1 + 1 && r.y0 >= place->y0 - 1 && r.y1 <= place->y1 + 1) {
        shown += (shown.empty() ? "" : " ") + run;
      }
      return false;
    });
    return shown;
  }
  screen_text::ScreenText reader;
};

TEST_F(TaskBoard, AdditionsHoldTheirLimitsAtTheBoundAndOnePast) {
  write_settings(two_workspaces());
  auto& app = open();
  const std::string refusal = "Enter a title up to 200 bytes and instructions up to 16 KiB (500 tasks maximum).";
  struct Case {
    std::string title;
    std::size_t description;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(200, 't'), 16384, true},
      {std::string(201, 't'), 0, false},
      {" " + std::string(199, 't') + " ", 0, false},  // 201 bytes before trimming
      {"ok", 16385, false},
      {"   ", 0, false},
      {"  Padded  ", 3, true},
  };
  for (const Case& c : cases) {
    app.shell_state.status.clear();
    const std::size_t before = app.settings().tasks.size();
    app.forms.task.title = c.title;
    app.forms.task.description = std::string(c.description, 'd');
    EXPECT_EQ(app.tasks.add_task_from_inputs(), c.accepted) << c.title.size();
    EXPECT_EQ(app.shell_state.status, c.accepted ? "" : refusal) << c.title.size();
    EXPECT_EQ(app.settings().tasks.size(), before + (c.accepted ? 1 : 0));
    EXPECT_EQ(app.forms.task.title.empty(), c.accepted) << "a refused text stays for correcting";
  }
  ASSERT_EQ(app.settings().tasks.size(), 2u);
  EXPECT_EQ(app.settings().tasks[0].id, 1u) << "the first task of an empty board";
  EXPECT_EQ(app.settings().tasks[1].id, 2u);
  EXPECT_EQ(app.settings().tasks[1].title, "Padded");
  EXPECT_EQ(app.settings().tasks[1].state, storage::TaskState::Todo);
  EXPECT_FALSE(app.settings().tasks[1].assignee);
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(reread->settings.tasks.size(), 2u);
}

TEST_F(TaskBoard, FiveHundredTasksAnywhereFillTheBoard) {
  storage::Settings settings = two_workspaces();
  for (std::uint64_t id = 1; id < 500; ++id) settings.tasks.push_back(task_in(id, 1));
  settings.tasks.back().id = std::numeric_limits<std::uint64_t>::max();
  write_settings(settings);
  auto& app = open();
  app.forms.task.title = "The five hundredth";
  ASSERT_TRUE(app.tasks.add_task_from_inputs()) << app.shell_state.status;
  EXPECT_EQ(app.settings().tasks.back().id, std::numeric_limits<std::uint64_t>::max())
      << "one past the largest identifier would overflow";
  EXPECT_EQ(app.settings().tasks.back().workspace, 0u);
  app.forms.task.title = "One too many";
  EXPECT_FALSE(app.tasks.add_task_from_inputs()) << "the 500 tasks of other workspaces count";
  EXPECT_EQ(app.settings().tasks.size(), 500u);
}

TEST_F(TaskBoard, SendingNeedsAnActiveConversationOfThisWorkspace) {
  storage::Settings settings = two_workspaces();
  settings.tasks.push_back(task_in(7, 0));
  write_settings(settings);
  auto& app = open();
  const std::string before = read_file(settings_path);
  for (std::optional<std::size_t> chosen : {std::optional<std::size_t>(), std::optional<std::size_t>(3)}) {
    app.shell_state.status.clear();
    app.forms.task.conversation = chosen;
    EXPECT_FALSE(app.tasks.send_task_to_agent(7));
    EXPECT_EQ(app.shell_state.status, "Select an active conversation in this workspace");
    EXPECT_EQ(app.settings().tasks[0].state, storage::TaskState::Todo);
  }
  EXPECT_EQ(read_file(settings_path), before);
}

TEST_F(TaskBoard, ATaskGoesToARealAgentAndMovesThroughTheColumns) {
  storage::Settings settings = two_workspaces();
  settings.tasks.push_back(task_in(4, 1));  // another workspace: stored, not shown
  write_settings(settings);
  auto& app = open();
  const std::filesystem::path log = root / "fixture.log";
  drop_discovery();
  app.discovery.providers = {{deskloom::Provider::Codex,
                    providers::Command{"/usr/bin/python3",
                                       {source("runtime/tests/fixture_app_server.py"), "--log", log.string()}}}};
  auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Codex, 0, 0, std::nullopt);
  ASSERT_TRUE(started.has_value()) << started.error();
  conversation_view::ChatAgent& agent = app.fleet.chat_agents.back();
  ASSERT_TRUE(frames_until([&] { return agent.codex() && agent.codex()->chat().thread_id.has_value(); }))
      << app.shell_state.status << " " << agent.error;

  app.shell_state.current_page = deskloom::page_tasks;
  app.forms.task.title = "Write notes";
  app.forms.task.description = "Keep them short";
  ASSERT_TRUE(app.tasks.add_task_from_inputs());
  const std::uint64_t id = app.settings().tasks.back().id;
  EXPECT_EQ(id, 5u);
  frame();
  EXPECT_EQ(app.shell_state.task_board_layout.conversation_preview, "Select a conversation");
  app.forms.task.conversation = app.fleet.chat_agents.size() - 1;
  frame();
  EXPECT_EQ(app.shell_state.task_board_layout.conversation_preview, agent.name);
  ASSERT_EQ(app.shell_state.task_board_layout.cards.size(), 1u) << "only this workspace's tasks";
  const office::TaskCardLayout todo = *card(id);
  EXPECT_EQ(todo.column, 0);
  ASSERT_EQ(todo.buttons.size(), 2u);
  EXPECT_EQ(todo.buttons[0].label, "Send to agent");
  EXPECT_EQ(todo.buttons[1].label, "Mark done");
  // The three columns share the width equally, the card fills its column.
  ASSERT_EQ(app.shell_state.task_board_layout.columns.size(), 3u);
  const float column_width =
      app.shell_state.task_board_layout.columns[0].x1 - app.shell_state.task_board_layout.columns[0].x0;
  EXPECT_FLOAT_EQ(app.shell_state.task_board_layout.columns[2].x1 - app.shell_state.task_board_layout.columns[2].x0,
                  column_width);
  EXPECT_FLOAT_EQ(todo.card.x1 - todo.card.x0, column_width);

  click(*button(todo, "Send to agent"));
  EXPECT_EQ(app.shell_state.status, "");
  EXPECT_EQ(app.settings().tasks.back().state, storage::TaskState::Queued);
  EXPECT_EQ(app.settings().tasks.back().assignee, agent.name);
  ASSERT_TRUE(frames_until([&] { return agent.latest_reply().has_value(); })) << agent.error;
  EXPECT_NE(read_file(log).find(R"(Task: Write notes\nKeep them short)"), std::string::npos)
      << "the agent was sent the title and the instructions";

  frame();
  const office::TaskCardLayout queued = *card(id);
  EXPECT_EQ(queued.column, 1);
  EXPECT_EQ(queued.assignee_line, "Assigned: " + agent.name);
  ASSERT_EQ(queued.buttons.size(), 1u);
  click(*button(queued, "Mark done"));
  EXPECT_EQ(app.settings().tasks.back().state, storage::TaskState::Done);
  frame();
  const office::TaskCardLayout done = *card(id);
  EXPECT_EQ(done.column, 2);
  click(*button(done, "Remove completed task"));
  EXPECT_EQ(app.settings().tasks.size(), 1u);
  frame();
  EXPECT_EQ(card(id), nullptr);
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(reread->settings.tasks.size(), 1u);
  EXPECT_EQ(reread->settings.tasks[0].id, 4u);

  // A stopped agent is no longer a conversation to send to.
  app.forms.task.title = "Later";
  ASSERT_TRUE(app.tasks.add_task_from_inputs());
  agent.stopped = true;
  EXPECT_FALSE(app.tasks.send_task_to_agent(app.settings().tasks.back().id));
  EXPECT_EQ(app.shell_state.status, "Select an active conversation in this workspace");
}

// With an agent's inspector open, at every size the window allows, the board's cards keep their
// words whole and their buttons inside them, and the work area keeps room beside the inspector:
// the inspector narrows to its least before the campus and the board are squeezed, and where even
// then a column would be narrower than a card's widest button, the columns stack over the whole
// width. Where everything fits, the inspector keeps its width and the columns stand side by side.
TEST_F(TaskBoard, CardsKeepTheirWordsWholeAndTheirButtonsInsideAtEverySize) {
  storage::Settings settings = two_workspaces();
  const std::string title = "Review the changed files since yesterday";
  const std::string description = "Check that every changed module still builds and that the release notes say so";
  for (const storage::TaskState state : {storage::TaskState::Todo, storage::TaskState::Queued, storage::TaskState::Done}) {
    storage::Task task = task_in(10 + static_cast<std::uint64_t>(state), 0);
    task.title = title;
    task.description = description;
    task.state = state;
    if (state != storage::TaskState::Todo) task.assignee = "Scout";
    settings.tasks.push_back(task);
  }
  write_settings(settings);
  std::set<std::string> words;
  for (const std::string& text : {title, description, std::string("Assigned: Scout")}) {
    std::istringstream split(text);
    for (std::string word; split >> word;) words.insert(word);
  }
  struct Case {
    float width, height;
    bool side_by_side;
    float inspector;  // the inspector's width as drawn
  };
  const Case cases[] = {
      {960, 600, false, shell::inspector_narrowed_width}, {1024, 640, false, shell::inspector_narrowed_width},
      {1280, 720, false, 510}, {1380, 850, true, 510}, {1920, 1080, true, 510}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    close_app();
    host = std::make_unique<gui::HeadlessHost>(c.width, c.height);
    reader = {};  // the glyphs it knows were the last host's
    auto& app = open();
    ASSERT_NO_FATAL_FAILURE(add_running_agent("Scout"));
    app.shell_state.selected_terminal = 0;
    app.shell_state.current_page = deskloom::page_tasks;
    for (int i = 0; i < 3; ++i) frame();
    const gui::Rect main = app.shell_state.shell_layout.main_area;
    EXPECT_FLOAT_EQ(c.width - main.x1, c.inspector);
    EXPECT_GE(main.x1 - main.x0, std::min(shell::main_area_least_width, c.width - shell::sidebar_width - c.inspector));
    const office::TaskBoardLayout& board = app.shell_state.task_board_layout;
    ASSERT_EQ(board.columns.size(), 3u);
    ASSERT_EQ(board.cards.size(), 3u);
    const bool side_by_side = board.columns[1].y0 == board.columns[0].y0;
    EXPECT_EQ(side_by_side, c.side_by_side);
    ImGui::SetCurrentContext(host->context().imgui());
    const std::string screen = reader.read();
    for (const office::TaskCardLayout& drawn : board.cards) {
      SCOPED_TRACE(drawn.column);
      const gui::Rect card = drawn.card;
      EXPECT_LE(card.x1, main.x1);
      for (const auto& button : drawn.buttons) {
        EXPECT_TRUE(button.rect.x0 >= card.x0 && button.rect.x1 <= card.x1 && button.rect.y1 <= card.y1)
            << button.label << " lies outside its card";
      }
      screen_text::each_run(screen, [&](const std::string& run, const screen_text::Box& r) {
        const float x = (r.x0 + r.x1) / 2, y = (r.y0 + r.y1) / 2;
        if (x < card.x0 || x > card.x1 || y < card.y0 || y > std::min(card.y1, main.y1)) return false;
        bool button = false;
        for (const auto& drawn_button : drawn.buttons) button = button || run == drawn_button.label;
        if (button) return false;
        std::istringstream split(run);
        for (std::string word; split >> word;) EXPECT_TRUE(words.contains(word)) << "a word broke: " << run;
        return false;
      });
    }
  }
}


// The frame as a picture, to be looked at, where LOOMHALL_SWEEP_SHOTS names a folder.
void board_shot(gui::HeadlessHost& host, const std::string& name) {
  if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) frame_picture::write(host, std::string(shots) + "/" + name + ".png");
}

// "Send to agent" refused says why on its card, right under the button that was pressed, and the
// sentence goes, there and from the status line, once another workspace is shown: it says nothing
// of that one, nor, when the user comes back, of a choice that may have been made since.
TEST_F(TaskBoard, ARefusedSendSaysWhyByItsButtonAndGoesWithTheWorkspace) {
  storage::Settings settings = two_workspaces();
  settings.tasks.push_back(task_in(7, 0));
  settings.tasks.push_back(task_in(8, 0));
  write_settings(settings);
  auto& app = open();
  ImGui::SetCurrentContext(host->context().imgui());
  ImGui::GetIO().DisplaySize = ImVec2(960, 600);
  app.shell_state.current_page = deskloom::page_tasks;
  ASSERT_TRUE(frames_until([&] { return card(7) != nullptr; }));
  const std::string refusal = "Select an active conversation in this workspace";
  const gui::Rect send = *button(*card(7), "Send to agent");
  click(send);
  ASSERT_EQ(app.shell_state.status, refusal);
  frame();
  board_shot(*host, "8b-960x600");
  const office::TaskCardLayout& refused = *card(7);
  EXPECT_EQ(refused.refusal, refusal);
  EXPECT_GE(refused.refusal_rect.y0, send.y1 - 1);
  EXPECT_LE(refused.refusal_rect.y0 - send.y1, 16) << "right under the button";
  EXPECT_GE(refused.refusal_rect.x0, refused.card.x0);
  EXPECT_LE(refused.refusal_rect.x1, refused.card.x1) << "inside its card";
  EXPECT_LE(refused.refusal_rect.y1, refused.card.y1);
  EXPECT_EQ(card(8)->refusal, "") << "only the card whose button was pressed";

  app.shell_state.selected_workspace = 1;
  frame();
  board_shot(*host, "8b-960x600-other-workspace");
  EXPECT_EQ(app.shell_state.status, "") << "another workspace is shown";
  app.shell_state.selected_workspace = 0;
  frame();
  frame();
  ASSERT_TRUE(card(7));
  EXPECT_EQ(card(7)->refusal, "");
  EXPECT_EQ(app.shell_state.status, "");
}

// A refusal reads whole in the strip's summary column, narrow while an inspector takes the right of
// the window, and stays until the next action of its own kind succeeds: adding a task does not
// answer "Send to agent", a task sent does.
TEST_F(TaskBoard, ARefusalReadsWholeBesideTheInspectorUntilItsOwnKindSucceeds) {
  write_settings(two_workspaces());
  auto& app = open();
  drop_discovery();
  app.discovery.providers = {{deskloom::Provider::Codex,
                              providers::Command{"/usr/bin/python3", {source("runtime/tests/fixture_app_server.py")}}}};
  auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Codex, 0, 0, std::nullopt);
  ASSERT_TRUE(started.has_value()) << started.error();
  conversation_view::ChatAgent& agent = app.fleet.chat_agents.back();
  ASSERT_TRUE(frames_until([&] { return agent.codex() && agent.codex()->chat().thread_id.has_value(); }))
      << app.shell_state.status << " " << agent.error;
  app.shell_state.selected_chat = app.fleet.chat_agents.size() - 1;
  app.shell_state.current_page = deskloom::page_tasks;
  app.forms.task.title = "Write notes";
  ASSERT_TRUE(app.tasks.add_task_from_inputs());
  const std::uint64_t id = app.settings().tasks.back().id;
  ASSERT_TRUE(frames_until([&] { return card(id) != nullptr; }));

  const std::string refusal = "Select an active conversation in this workspace";
  click(*button(*card(id), "Send to agent"));
  ASSERT_EQ(app.shell_state.status, refusal);
  frame();
  const notification_strip::StripLayout& strip = app.shell_state.strip_layout;
  EXPECT_LT(strip.geometry.summary, 200) << "the inspector is open";
  EXPECT_NE(strip.status_line.find('\n'), std::string::npos) << "the sentence needs more than one row here";
  EXPECT_EQ(status_shown(), refusal) << strip.status_line;

  app.forms.task.title = "Later";
  ASSERT_TRUE(app.tasks.add_task_from_inputs());
  frame();
  EXPECT_EQ(app.shell_state.status, refusal) << "another kind of action answers nothing";
  EXPECT_EQ(status_shown(), refusal);

  app.forms.task.conversation = app.fleet.chat_agents.size() - 1;
  frame();
  click(*button(*card(id), "Send to agent"));
  EXPECT_EQ(app.settings().tasks[0].state, storage::TaskState::Queued);
  EXPECT_EQ(app.shell_state.status, "");
  frame();
  EXPECT_FALSE(strip.status_rect);
}

}  // namespace

}  // namespace task_board_test
