// The workspace windows: creating a workspace, its name and folder, and the confirmations of room
// and workspace deletion. Each refusal leaves the settings as they were; each save that fails
// (through the file seam) puts the settings back exactly, in memory and on disk.

#include <imgui.h>
#include <fmt/format.h>
#include "base/build_paths.hpp"
#include <imgui_internal.h>

#include "base/fs/fault.hpp"
#include "deskloom_test_support.hpp"
#include "screen_text.hpp"
#include "shell/dialogs.hpp"
#include "theme/fitted_window.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_dialogs_test {

namespace {

using deskloom_test::read_file;
using deskloom_test::write_file;
namespace fs = std::filesystem;
namespace fault = base::fs::fault;
using namespace std::chrono_literals;

class WorkspaceDialogs : public deskloom_test::ScreenTest {
 protected:
  std::string snapshot() const {
    auto bytes = app->settings().to_compact();
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  }
  fault::Plan failing_save() const { return {.step = fault::Step::Write, .path_contains = "workspaces.json"}; }

  bool says(const std::string_view text) { return screen().find(text) != std::string::npos; }
  // The boxes of the last frame's runs of exactly `text`.
  std::vector<gui::Rect> runs_of(const std::string_view text) {
    std::vector<gui::Rect> boxes;
    screen_text::each_run(screen(), [&](const std::string& run, const screen_text::Box& r) {
      if (run == text) boxes.push_back(gui::Rect{r.x0, r.y0, r.x1, r.y1});
      return false;
    });
    return boxes;
  }

  bool window_shown(const char* title) {
    ImGui::SetCurrentContext(host->context().imgui());
    ImGuiWindow* window = ImGui::FindWindowByName(title);
    return window && window->Active;
  }
};

TEST_F(WorkspaceDialogs, CreateRefusesBadInputsAndAddsThreeRoomsOtherwise) {
  write_settings(two_workspaces());
  auto& app = open();
  const std::string before = snapshot();
  struct Case {
    std::string name, folder, sentence;
  };
  const Case refusals[] = {
      {"   ", "/p", "Enter a workspace name up to 100 bytes"},
      {std::string(101, 'n'), "/p", "Enter a workspace name up to 100 bytes"},
      {"  lOOM ", "/p", "A workspace with that name already exists"},
      {"Fresh", "  ", "Choose a project folder"},
  };
  for (const Case& c : refusals) {
    app.forms.workspace.create_open = true;
    app.forms.workspace.new_name = c.name;
    app.forms.workspace.new_folder = c.folder;
    EXPECT_FALSE(app.rooms.create_workspace_from_inputs());
    EXPECT_EQ(app.shell_state.status, c.sentence) << c.name;
    EXPECT_TRUE(app.forms.workspace.create_open);
    EXPECT_EQ(app.forms.workspace.new_name, c.name) << "the user's text stays";
    EXPECT_EQ(snapshot(), before);
  }

  const std::string hundred(100, 'h');
  app.forms.workspace.new_name = "  " + hundred + "  ";
  app.forms.workspace.new_folder = " " + (root / "project-b").string() + " ";
  app.shell_state.selected_chat = 0;
  ASSERT_TRUE(app.rooms.create_workspace_from_inputs()) << app.shell_state.status;
  ASSERT_EQ(app.settings().workspaces.size(), 3u);
  const storage::Workspace& made = app.settings().workspaces[2];
  EXPECT_EQ(made.name, hundred);
  EXPECT_EQ(made.directory, (root / "project-b").string());
  EXPECT_EQ(made.groups, (std::vector<std::string>{"Build", "Review", "Research"}));
  EXPECT_EQ(made.seats, (std::vector<std::uint64_t>{4, 4, 6}));
  EXPECT_EQ(made.group_ids.size(), 3u);
  EXPECT_EQ(app.shell_state.selected_workspace, 2u);
  EXPECT_EQ(app.shell_state.selected_room, 0u);
  EXPECT_FALSE(app.shell_state.selected_chat);
  EXPECT_FALSE(app.forms.workspace.create_open);
  EXPECT_TRUE(app.forms.workspace.new_name.empty());
  EXPECT_FALSE(app.forms.workspace.new_folder.empty()) << "the folder keeps its text";
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(reread->settings.workspaces.size(), 3u);
}

// Both workspace dialogs say under the folder field, as it is typed, that the folder does not
// exist, by the test a launch makes: blanks around the path do not count, a file is no folder,
// and a folder made meanwhile is seen at the next frame. Creating the workspace stays allowed.
TEST_F(WorkspaceDialogs, TheFolderFieldsSayWhenTheFolderDoesNotExist) {
  write_settings(two_workspaces());
  auto& app = open();
  write_file(root / "notes.txt", "not a folder");
  struct Case {
    std::string folder;
    bool missing;
  };
  const Case cases[] = {
      {(root / "project").string(), false},
      {"  " + (root / "project").string() + "  ", false},
      {"", false},
      {(root / "nowhere").string(), true},
      {(root / "notes.txt").string(), true},
      {"~/project", true},  // a launch expands nothing either
  };
  const std::string_view note = shell::missing_folder_note;
  for (const bool create : {true, false}) {
    app.forms.workspace.create_open = create;
    app.forms.workspace.settings_open = !create;
    for (const Case& c : cases) {
      (create ? app.forms.workspace.new_folder : app.forms.workspace.folder_input) = c.folder;
      frame();
      frame();
      EXPECT_EQ(says(note), c.missing) << (create ? "create: " : "settings: ") << c.folder << "\n" << screen();
    }
  }
  app.forms.workspace.settings_open = false;

  app.forms.workspace.create_open = true;
  app.forms.workspace.new_name = "Later";
  app.forms.workspace.new_folder = (root / "later").string();
  frame();
  ASSERT_TRUE(says(note)) << screen();
  fs::create_directories(root / "later");
  frame();
  EXPECT_FALSE(says(note)) << "the folder is looked at again each frame";
  fs::remove_all(root / "later");
  app.forms.workspace.new_folder = (root / "later").string();
  ASSERT_TRUE(app.rooms.create_workspace_from_inputs()) << app.shell_state.status;
  EXPECT_EQ(app.settings().workspaces.back().directory, (root / "later").string());
}

// The note under the folder field comes and goes as a path is typed, and the buttons below it hold
// still meanwhile: a press aimed at "Create" before the note showed lands on "Create".
TEST_F(WorkspaceDialogs, TheButtonsUnderTheFolderFieldHoldStillAsThePathIsTyped) {
  write_settings(two_workspaces());
  auto& app = open();
  const std::string_view note = shell::missing_folder_note;
  for (const bool create : {true, false}) {
    app.forms.workspace.create_open = create;
    app.forms.workspace.settings_open = !create;
    std::string& folder = create ? app.forms.workspace.new_folder : app.forms.workspace.folder_input;
    folder = (root / "project").string();
    frame();
    frame();
    ASSERT_FALSE(says(note)) << screen();
    std::vector<std::vector<gui::Rect>> before;
    const auto labels = create ? std::vector<std::string>{"Browse folders\u2026", "Create", "Cancel"}
                               : std::vector<std::string>{"Browse folders\u2026", "Save", "Cancel"};
    for (const std::string& label : labels) before.push_back(runs_of(label));
    for (const std::string typed : {(root / "proj").string(), (root / "nowhere").string(), std::string()}) {
      folder = typed;
      frame();
      frame();
      EXPECT_EQ(says(note), !typed.empty()) << typed << "\n" << screen();
      for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::vector<gui::Rect> now = runs_of(labels[i]);
        ASSERT_EQ(now.size(), before[i].size()) << labels[i];
        for (std::size_t k = 0; k < now.size(); ++k) EXPECT_EQ(now[k].y0, before[i][k].y0) << labels[i] << " moved: " << typed;
      }
    }
  }
  app.forms.workspace.settings_open = false;
  app.forms.workspace.create_open = true;
  app.forms.workspace.new_name = "Typed";
  app.forms.workspace.new_folder.clear();
  frame();
  frame();
  const gui::Rect aimed = runs_of("Create").at(0);
  app.forms.workspace.new_folder = (root / "nowhere").string();
  frame();
  click(aimed);
  frame();
  EXPECT_FALSE(app.forms.folder_picker.path.has_value()) << "the press opened the folder chooser";
  ASSERT_EQ(app.settings().workspaces.size(), 3u) << app.shell_state.status;
  EXPECT_EQ(app.settings().workspaces.back().name, "Typed");
}

// A launch refused says why inside the launch dialog, beside "Launch", as well as in the status
// line; the next accepted launch takes the refusal off both, but not a later sentence of
// something else. A dialog opened again starts without the old refusal.
TEST_F(WorkspaceDialogs, ALaunchRefusedForItsFolderSaysSoBesideLaunchUntilALaunchIsAccepted) {
  storage::Settings settings = two_workspaces();
  settings.workspaces[1].directory = (root / "missing").string();
  write_settings(settings);
  auto& app = open();
  app.shell_state.selected_workspace = 1;
  app.forms.terminal.open = true;
  app.forms.terminal.command = "/bin/cat";
  // The dialog fits its height to what it shows a frame after it changed: "Launch" is pressed
  // where it stands once it holds still.
  const auto settle = [&] {
    for (int i = 0; i < 3; ++i) frame();
  };
  settle();
  EXPECT_TRUE(says(shell::missing_launch_folder_note)) << screen();
  const std::string refusal = "Choose an existing project folder";
  // The refusal's run lies right of "Launch" and level with it, inside the window.
  auto beside_launch = [&] {
    const gui::Rect button = app.shell_state.shell_layout.launch_button;
    const gui::Rect window = app.shell_state.shell_layout.launch_window;
    for (const gui::Rect& r : runs_of(refusal)) {
      if (r.x0 > button.x1 && r.y0 < button.y1 && r.y1 > button.y0 && r.x1 <= window.x1) return true;
    }
    return false;
  };
  click(app.shell_state.shell_layout.launch_button);
  settle();
  EXPECT_EQ(app.shell_state.status, refusal);
  EXPECT_TRUE(app.forms.terminal.open);
  EXPECT_TRUE(app.fleet.pending_launches.empty());
  EXPECT_TRUE(beside_launch()) << screen();

  // Cancelled and opened again, the dialog starts clean; the status line still tells.
  app.forms.terminal.open = false;
  frame();
  app.forms.terminal.open = true;
  settle();
  EXPECT_FALSE(beside_launch()) << screen();
  EXPECT_EQ(app.shell_state.status, refusal);

  // Refused again, then accepted in a workspace whose folder exists: both places are cleared.
  click(app.shell_state.shell_layout.launch_button);
  settle();
  ASSERT_TRUE(beside_launch()) << screen();
  app.shell_state.selected_workspace = 0;
  settle();
  click(app.shell_state.shell_layout.launch_button);
  EXPECT_EQ(app.fleet.pending_launches.size() + app.fleet.agents.size(), 1u) << app.shell_state.status;
  EXPECT_EQ(app.shell_state.status, "");
  EXPECT_TRUE(app.forms.terminal.refusal.empty());

  // A refusal followed by another sentence: the accepted launch leaves that sentence alone.
  app.shell_state.selected_workspace = 1;
  app.forms.terminal.open = true;
  settle();
  click(app.shell_state.shell_layout.launch_button);
  ASSERT_EQ(app.shell_state.status, refusal);
  app.shell_state.status = "Could not save workspace: disk full";
  app.shell_state.selected_workspace = 0;
  settle();
  click(app.shell_state.shell_layout.launch_button);
  EXPECT_EQ(app.fleet.pending_launches.size() + app.fleet.agents.size(), 2u) << app.shell_state.status;
  EXPECT_EQ(app.shell_state.status, "Could not save workspace: disk full");
}

// Each kind of action's refusal stays in the status line until an action of the same kind
// succeeds; the success of another kind leaves it. Each row's refusal is followed by the next row's
// success, then by its own.
TEST_F(WorkspaceDialogs, ARefusalStaysUntilAnActionOfItsOwnKindSucceeds) {
  // Saved terminals are full: a new terminal's launch settings are not kept, a saved one's are.
  storage::Settings settings = two_workspaces();
  for (std::size_t i = 0; i < agent_fleet::saved_profile_limit; ++i) {
    storage::LaunchProfile profile;
    profile.name = "Kept " + std::to_string(i);
    profile.group = 2;
    profile.executable = "/bin/cat";
    settings.profiles.push_back(profile);
  }
  write_settings(settings);
  auto& app = open();
  fs::create_directories(root / "third");
  struct Kind {
    const char* what;
    std::function<void()> refused;
    std::function<void()> succeeds;
  };
  // A success may come twice (after the row before it, then its own): each makes a new name.
  int made = 0;
  const auto fresh = [&](const char* name) { return std::string(name) + " " + std::to_string(++made); };
  // A name typed into the first terminal's name field and committed, as its inspector does.
  add_running_agent("Alpha");
  add_running_agent("Beta");
  const auto rename_terminal = [&](const std::string& name) {
    app.shell_state.rename = shell::RenameEdit{false, 0, app.fleet.agents[0].name};
    app.fleet.agents[0].name = name;
    app.rooms.finish_rename(agent_fleet::RenameRequest{true, false, 0});
  };
  // A terminal launched into the last room with its settings to be saved, once it has started.
  int kept = 0;
  const auto launch_saved = [&](const std::string& name) {
    const std::size_t before = app.fleet.agents.size();
    ASSERT_TRUE(app.terminals.launch_terminal_at(0, 2, name, "/bin/cat", {}, true, false, std::nullopt, std::nullopt));
    ASSERT_TRUE(frames_until([&] { return app.fleet.agents.size() == before + 1; }, 45s)) << app.shell_state.status;
  };
  const std::vector<Kind> kinds = {
      {"add a task",
       [&] {
         app.forms.task.title = "  ";
         app.tasks.add_task_from_inputs();
       },
       [&] {
         app.forms.task.title = "A task";
         app.tasks.add_task_from_inputs();
       }},
      {"create a workspace",
       [&] {
         app.forms.workspace.new_name = "Third";
         app.forms.workspace.new_folder = " ";
         app.rooms.create_workspace_from_inputs();
       },
       [&] {
         app.forms.workspace.new_name = fresh("Third");
         app.forms.workspace.new_folder = (root / "third").string();
         app.rooms.create_workspace_from_inputs();
         app.shell_state.selected_workspace = 0;
       }},
      {"save the workspace settings",
       [&] {
         app.forms.workspace.name_input = "other";
         app.forms.workspace.folder_input = (root / "project").string();
         app.rooms.save_workspace_settings();
       },
       [&] {
         app.forms.workspace.name_input = "Loom again";
         app.forms.workspace.folder_input = (root / "project").string();
         app.rooms.save_workspace_settings();
       }},
      {"create a room",
       [&] {
         app.forms.room.name = "review";
         app.office.create_room_from_form();
       },
       [&] {
         app.forms.room.name = fresh("Lab");
         app.office.create_room_from_form();
         app.shell_state.selected_room = 0;
       }},
      {"rename a room", [&] { app.office.action(office::RenameRoom{0, "REVIEW"}); },
       [&] { app.office.action(office::RenameRoom{0, fresh("Build")}); }},
      {"set a room's desks", [&] { app.office.action(office::SetDeskCount{0, 0}); },
       [&] { app.office.action(office::SetDeskCount{0, 6}); }},
      {"rename a terminal", [&] { rename_terminal("Beta"); }, [&] { rename_terminal(fresh("Alpha")); }},
      {"keep a launch's settings", [&] { launch_saved("Unsaved"); },
       [&] { launch_saved("Kept " + std::to_string(kept++)); }},
      {"reset the campus arrangement",
       [&] {
         fault::Scoped failing(failing_save());
         app.office.action(office::ResetArrangement{});
       },
       [&] { app.office.action(office::ResetArrangement{}); }},
      {"move a room's frame",
       [&] {
         fault::Scoped failing(failing_save());
         app.office.action(office::SetRoomFrame{app.settings().workspaces[0].group_ids[0], {10, 10, 400, 300}});
       },
       [&] {
         app.office.action(office::SetRoomFrame{app.settings().workspaces[0].group_ids[0],
                                                {20, 20, 400.0f + static_cast<float>(++made), 300}});
       }},
  };
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const Kind& kind = kinds[i];
    const Kind& other = kinds[(i + 1) % kinds.size()];
    SCOPED_TRACE(kind.what);
    app.shell_state.status.clear();
    kind.refused();
    const std::string refusal = app.shell_state.status;
    ASSERT_FALSE(refusal.empty());
    other.succeeds();
    EXPECT_EQ(app.shell_state.status, refusal) << "after: " << other.what;
    kind.succeeds();
    EXPECT_EQ(app.shell_state.status, "");
  }
  EXPECT_EQ(app.settings().workspaces[0].name, "Loom again");
  EXPECT_TRUE(app.settings().workspaces[0].groups[0].starts_with("Build ")) << app.settings().workspaces[0].groups[0];
  EXPECT_EQ(app.settings().workspaces[0].seats[0], 6u);
}

// A launch accepted whose program then fails to start, and a restart that a refused launch
// pointed to, are refusals of their kind too: the status line keeps each until an action of that
// kind succeeds, and the frame stops showing it then. Launches accepted together with the failed
// one do not hide it when they start.
TEST_F(WorkspaceDialogs, AFailedStartAndARestartTheRefusalAskedForClearTheStatusLine) {
  write_settings(two_workspaces());
  auto& app = open();
  const auto launch = [&](const std::string& name, const std::string& command, const std::string& args) {
    app.forms.terminal.open = true;
    app.forms.terminal.name = name;
    app.forms.terminal.command = command;
    app.forms.terminal.args = args;
    for (int i = 0; i < 3; ++i) frame();
    click(app.shell_state.shell_layout.launch_button);
    frame();
  };
  const std::string missing = (root / "no-such-tool").string();
  const std::string failed = "Agent 1 failed to start: No such file or directory";

  // The dialog's launch of a missing program is accepted, then fails in the worker.
  launch("Agent 1", missing, "[]");
  ASSERT_TRUE(frames_until([&] { return app.shell_state.status == failed; })) << app.shell_state.status;
  EXPECT_TRUE(says(failed)) << screen();
  // A success of another kind leaves it.
  app.forms.room.name = "Lab";
  ASSERT_TRUE(app.office.create_room_from_form());
  EXPECT_EQ(app.shell_state.status, failed);
  // A start of a launch accepted later takes it away, whoever launched it.
  ASSERT_NO_FATAL_FAILURE(launch_and_wait("Worker", "/bin/cat", {}));
  EXPECT_EQ(app.shell_state.status, "");
  frame();
  EXPECT_FALSE(says(failed)) << screen();

  // Two launches accepted together: the one that starts does not answer the other's failure.
  ASSERT_TRUE(app.terminals.launch_terminal_at(0, 0, "Agent 1", missing, {}, false, false, std::nullopt, std::nullopt));
  ASSERT_TRUE(app.terminals.launch_terminal_at(0, 0, "Second", "/bin/cat", {}, false, false, std::nullopt, std::nullopt));
  ASSERT_TRUE(frames_until([&] { return app.fleet.pending_launches.empty(); }));
  EXPECT_EQ(app.shell_state.status, failed);
  // The next launch of the dialog that is accepted answers it.
  launch("Third", "/bin/cat", "[]");
  EXPECT_EQ(app.shell_state.status, "");

  // A terminal that has ended, and a restart refused while the other still runs: the restart of
  // the ended one answers it.
  launch("Ended", "/bin/sh", R"(["-c", "exit 0"])");
  const auto index_of = [&](const std::string& name) {
    std::size_t i = 0;
    while (i < app.fleet.agents.size() && app.fleet.agents[i].name != name) ++i;
    return i;
  };
  const auto has_ended = [&] {
    const std::size_t i = index_of("Ended");
    return i < app.fleet.agents.size() && (app.fleet.agents[i].terminal.poll(), !app.fleet.agents[i].running());
  };
  ASSERT_TRUE(frames_until(has_ended));
  app.forms.terminal.open = false;
  app.forms.pending.restart = index_of("Worker");
  frame();
  EXPECT_EQ(app.shell_state.status, "Stop the terminal before restarting");
  app.forms.pending.restart = index_of("Ended");
  frame();
  EXPECT_EQ(app.shell_state.status, "");

  // Launching its name again is refused and points to its restart, which answers the refusal.
  ASSERT_TRUE(frames_until(has_ended));
  const std::string taken = "That agent already has a desk. Select it to restart, or choose another name.";
  launch("Ended", "/bin/sh", R"(["-c", "exit 0"])");
  ASSERT_EQ(app.shell_state.status, taken);
  // The status line breaks the sentence over its lines.
  const std::string taken_start = "That agent already has a desk.";
  EXPECT_TRUE(says(taken_start)) << screen();
  app.forms.terminal.open = false;
  app.forms.pending.restart = index_of("Ended");
  frame();
  EXPECT_EQ(app.shell_state.status, "");
  frame();
  EXPECT_FALSE(says(taken_start)) << screen();
}

// The name the launch dialog offers next is one no agent has: it starts from the count of launches
// in flight and terminal agents, and steps past a name in flight, in use or saved. Each name
// offered is launched as it stands and accepted.
TEST_F(WorkspaceDialogs, TheNameOfferedNextIsFreeAndLaunchAcceptsIt) {
  storage::Settings settings = two_workspaces();
  settings.profiles.push_back(storage::LaunchProfile{.id = 0, .name = "Agent 4", .executable = "/bin/sh"});
  write_settings(settings);
  auto& app = open();
  const auto launch = [&](const std::string& command) {
    app.forms.terminal.open = true;
    app.forms.terminal.command = command;
    for (int i = 0; i < 3; ++i) frame();
    click(app.shell_state.shell_layout.launch_button);
    frame();
    EXPECT_FALSE(app.forms.terminal.open) << app.forms.terminal.refusal;
    EXPECT_EQ(app.forms.terminal.refusal, "");
  };
  const auto started = [&](std::size_t agents) {
    return frames_until([&] { return app.fleet.pending_launches.empty() && app.fleet.agents.size() == agents; }, 45s);
  };

  // "Agent 1" fails to start and leaves nothing behind.
  EXPECT_EQ(app.forms.terminal.name, "Agent 1");
  launch((root / "nosuchprog-xyz").string());
  ASSERT_TRUE(started(0)) << app.shell_state.status;
  ASSERT_TRUE(app.shell_state.status.starts_with("Agent 1 failed to start")) << app.shell_state.status;

  // "Agent 2", while its launch is in flight, is counted and stepped past.
  EXPECT_EQ(app.forms.terminal.name, "Agent 2");
  launch("/bin/cat");
  EXPECT_EQ(app.forms.terminal.name, "Agent 3");
  ASSERT_TRUE(started(1)) << app.shell_state.status;
  EXPECT_EQ(app.fleet.agents[0].name, "Agent 2");

  // Past "Agent 3" in flight and the saved "Agent 4".
  launch("/bin/cat");
  EXPECT_EQ(app.forms.terminal.name, "Agent 5");
  ASSERT_TRUE(started(2)) << app.shell_state.status;
  EXPECT_EQ(app.fleet.agents[1].name, "Agent 3");
  launch("/bin/cat");
  ASSERT_TRUE(started(3)) << app.shell_state.status;
  EXPECT_EQ(app.fleet.agents[2].name, "Agent 5");
}

// A terminal that starts while the launch dialog is open (the one launched before, one started
// with the app or by a manager) opens the terminal inspector beside the main area. The inspector
// takes no focus as it appears: the field the user types in keeps the keyboard, and a press on
// "Launch" in the frame it appears still launches.
TEST_F(WorkspaceDialogs, ATerminalStartingMeanwhileLeavesTheLaunchDialogTheKeyboard) {
  write_settings(two_workspaces());
  auto& app = open();
  app.forms.terminal.name = "Scout";
  app.forms.terminal.command = "/bin/cat";
  app.forms.terminal.open = true;
  for (int i = 0; i < 3; ++i) frame();
  const std::vector<gui::Rect> fields = runs_of("Scout");
  ASSERT_EQ(fields.size(), 1u) << screen();
  const gui::Rect field = fields[0];
  ASSERT_GT(field.x1, field.x0) << screen();
  click(field);
  host->key(gui::Key::End, true);
  frame();
  host->key(gui::Key::End, false);
  frame();

  auto started = app.terminals.launch_terminal_at(0, 0, "Started meanwhile", "/bin/cat", {}, false, false,
                                                  std::nullopt, std::nullopt);
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(frames_until([&] { return app.fleet.agents.size() == 1; }, 45s)) << app.shell_state.status;
  frame();
  ASSERT_EQ(app.shell_state.selected_terminal, 0u) << "the terminal that started is shown in the inspector";
  host->type_text("s");
  frame();
  frame();
  EXPECT_EQ(app.forms.terminal.name, "Scouts") << "the letter typed after the terminal started was lost";

  // With the inspector closed, the press lands in the frame before the next terminal starts and
  // the release in the frame it starts in: the launch still happens.
  app.shell_state.selected_terminal.reset();
  frame();
  auto again = app.terminals.launch_terminal_at(0, 0, "Started meanwhile 2", "/bin/cat", {}, false, false,
                                                std::nullopt, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error();
  const gui::Rect button = app.shell_state.shell_layout.launch_button;
  host->move_mouse((button.x0 + button.x1) / 2, (button.y0 + button.y1) / 2);
  frame();
  host->mouse_down(true);
  frame();
  ASSERT_EQ(app.fleet.pending_launches.size(), 1u) << "the second terminal started before the press";
  // Its start reaches the window at the next frame: the release's.
  const auto deadline = std::chrono::steady_clock::now() + 45s;
  while (app.fleet.pending_launches[0].result.size() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(app.fleet.pending_launches[0].result.size(), 1u) << "the second terminal did not start";
  host->mouse_down(false);
  frame();
  host->move_mouse(-10, -10);
  EXPECT_EQ(app.fleet.agents.size(), 2u);
  EXPECT_FALSE(app.forms.terminal.open) << "the press on Launch was lost";
  EXPECT_EQ(app.fleet.pending_launches.size() + app.fleet.agents.size(), 3u) << app.shell_state.status;
}

// The launch dialog opens in one place each time and grows and shrinks about its centre, and all of
// it, "Launch" and "Cancel" included, lies inside the window less the margin of the fitted windows:
// closed and with "CLI arguments / model settings" open, at its first opening and when it is opened
// again with the section still open. A window manager's resize border along the window's edge
// takes no press meant for it.
TEST_F(WorkspaceDialogs, TheLaunchDialogOpensInOnePlaceAndStaysInsideTheWindow) {
  const float width = 1280, height = 720;
  host = std::make_unique<gui::HeadlessHost>(width, height);
  write_settings(two_workspaces());
  auto& app = open();
  app.forms.terminal.args = R"(["--model","a-model","--one","--two","--three","--four"])";
  const auto settle = [&] {
    for (int i = 0; i < 4; ++i) frame();
  };
  // The dialog's rectangle once it holds still, after each part of it was checked.
  const auto placed = [&](const char* when) {
    SCOPED_TRACE(when);
    const gui::Rect window = app.shell_state.shell_layout.launch_window;
    const float margin = theme::fitted_margin;
    EXPECT_GE(window.x0, margin);
    EXPECT_GE(window.y0, margin);
    EXPECT_LE(window.x1, width - margin);
    EXPECT_LE(window.y1, height - margin);
    const std::vector<gui::Rect> cancels = runs_of("Cancel");
    EXPECT_EQ(cancels.size(), 1u) << screen();
    for (const gui::Rect& button : {app.shell_state.shell_layout.launch_button, cancels.empty() ? gui::Rect{} : cancels[0]}) {
      EXPECT_GE(button.x0, window.x0);
      EXPECT_GE(button.y0, window.y0);
      EXPECT_LE(button.x1, window.x1);
      EXPECT_LE(button.y1, window.y1 - 8) << "a button lies on the dialog's edge or below it";
    }
    return window;
  };
  const auto same_place = [](const gui::Rect& a, const gui::Rect& b) {
    return std::abs(a.x0 - b.x0) < 1 && std::abs(a.y0 - b.y0) < 1 && std::abs(a.x1 - b.x1) < 1 &&
           std::abs(a.y1 - b.y1) < 1;
  };
  const auto same_centre = [](const gui::Rect& a, const gui::Rect& b) {
    return std::abs(a.x0 + a.x1 - b.x0 - b.x1) < 2 && std::abs(a.y0 + a.y1 - b.y0 - b.y1) < 2;
  };
  const auto reopen = [&] {
    app.forms.terminal.open = false;
    frame();
    app.forms.terminal.open = true;
    settle();
  };

  app.forms.terminal.open = true;
  settle();
  const gui::Rect closed = placed("first opening");
  click(app.shell_state.shell_layout.launch_arguments);
  settle();
  const gui::Rect opened = placed("the arguments opened");
  ASSERT_GT(opened.y1 - opened.y0, closed.y1 - closed.y0) << "the arguments section did not open";
  EXPECT_TRUE(same_centre(opened, closed));
  reopen();
  EXPECT_TRUE(same_place(placed("opened again with the arguments open"), opened));
  reopen();
  EXPECT_TRUE(same_place(placed("a third opening"), opened));
  click(app.shell_state.shell_layout.launch_arguments);
  settle();
  EXPECT_TRUE(same_place(placed("the arguments closed"), closed));
  reopen();
  EXPECT_TRUE(same_place(placed("opened again with the arguments closed"), closed));
  click(app.shell_state.shell_layout.launch_arguments);
  settle();
  EXPECT_TRUE(same_place(placed("the arguments opened in a later opening"), opened));
}

// "Browse folders…" opens "Choose project folder" with room for several folders, whatever the
// folder it starts in holds (a fresh home has one or two), and the list scrolls in its own place:
// "Parent folder" and "Use this folder" stay in view however far a long list is scrolled. At the
// window's smallest size the chooser still fits with its buttons.
TEST_F(WorkspaceDialogs, TheFolderChooserShowsSeveralFoldersAndKeepsItsButtonsInView) {
  write_settings(two_workspaces());
  const fs::path start = root / "start";
  for (int i = 0; i < 60; ++i) fs::create_directories(start / "long" / fmt::format("folder-{:02}", i));
  struct Size {
    float width, height;
  };
  for (const Size size : {Size{1920, 1080}, Size{960, 600}}) {
    SCOPED_TRACE(size.height);
    close_app();
    host = std::make_unique<gui::HeadlessHost>(size.width, size.height);
    reader = {};  // the glyphs it knows were the last host's
    auto& app = open();
    // The folder rows shown whole inside the chooser, and whether both buttons are.
    struct Shown {
      int rows = 0;
      bool buttons = false;
    };
    const auto shown = [&] {
      ImGui::SetCurrentContext(host->context().imgui());
      const ImGuiWindow* chooser = ImGui::FindWindowByName("Choose project folder");
      Shown result;
      if (!chooser || !chooser->Active) return result;
      const ImRect inside = chooser->Rect();
      EXPECT_GE(inside.Min.y, 0);
      EXPECT_LE(inside.Max.y, size.height);
      int buttons = 0;
      screen_text::each_run(screen(), [&](const std::string& run, const screen_text::Box& r) {
        const bool within =
            r.y0 >= inside.Min.y && r.y1 <= inside.Max.y && r.x0 >= inside.Min.x && r.x1 <= inside.Max.x;
        if (within && run.starts_with("\u25B8 folder-")) ++result.rows;
        if (within && (run == "Parent folder" || run == "Use this folder")) ++buttons;
        return false;
      });
      result.buttons = buttons == 2;
      return result;
    };
    app.forms.workspace.create_open = true;
    app.forms.workspace.new_folder = start.string();
    for (int i = 0; i < 3; ++i) frame();
    click(runs_of("Browse folders…").at(0));
    for (int i = 0; i < 3; ++i) frame();
    ASSERT_TRUE(window_shown("Choose project folder"));
    EXPECT_TRUE(shown().buttons) << screen();
    click(runs_of("\u25B8 long").at(0));
    for (int i = 0; i < 3; ++i) frame();
    ASSERT_EQ(app.forms.folder_picker.path, (start / "long").string());
    EXPECT_GE(shown().rows, 6) << screen();
    EXPECT_TRUE(shown().buttons) << screen();
    // The wheel over the list scrolls the list, far past its first rows.
    const std::vector<gui::Rect> rows = runs_of("\u25B8 folder-01");
    ASSERT_EQ(rows.size(), 1u) << screen();
    host->move_mouse((rows[0].x0 + rows[0].x1) / 2, (rows[0].y0 + rows[0].y1) / 2);
    for (int i = 0; i < 20; ++i) {
      host->wheel(0, -3);
      frame();
    }
    frame();
    EXPECT_TRUE(runs_of("\u25B8 folder-01").empty()) << "the list did not scroll\n" << screen();
    EXPECT_GE(shown().rows, 6) << screen();
    EXPECT_TRUE(shown().buttons) << "a button was scrolled away\n" << screen();
    host->move_mouse(-10, -10);
    // The path, then the row of buttons, then the list; the list at most 350 points high however
    // tall the window is made.
    const std::vector<gui::Rect> parent = runs_of("Parent folder");
    const std::vector<gui::Rect> path = runs_of((start / "long").string());
    ASSERT_EQ(parent.size(), 1u) << screen();
    ASSERT_EQ(path.size(), 1u) << screen();
    ImGui::SetCurrentContext(host->context().imgui());
    ImGuiWindow* chooser = ImGui::FindWindowByName("Choose project folder");
    ASSERT_NE(chooser, nullptr);
    const auto list = [&]() -> const ImGuiWindow* {
      for (const ImGuiWindow* w : GImGui->Windows)
        if (w->Active && w->ParentWindow == chooser) return w;
      return nullptr;
    };
    ASSERT_NE(list(), nullptr);
    EXPECT_LT(path[0].y1, parent[0].y0);
    EXPECT_LT(parent[0].y1, list()->Pos.y);
    ImGui::SetWindowSize(chooser, ImVec2(chooser->Size.x, size.height - 20));
    for (int i = 0; i < 3; ++i) frame();
    ASSERT_NE(list(), nullptr);
    EXPECT_LE(list()->Size.y, 350) << "the window is " << chooser->Size.y << " high";
  }
}

TEST_F(WorkspaceDialogs, ACreationWhoseSaveFailsLeavesEverythingAsBefore) {
  write_settings(two_workspaces());
  auto& app = open();
  const std::string before = snapshot();
  const std::string on_disk = read_file(settings_path);
  app.forms.workspace.create_open = true;
  app.forms.workspace.new_name = "Fresh";
  app.forms.workspace.new_folder = (root / "project").string();
  {
    fault::Scoped failing(failing_save());
    EXPECT_FALSE(app.rooms.create_workspace_from_inputs());
  }
  EXPECT_TRUE(app.shell_state.status.starts_with("Could not create workspace: ")) << app.shell_state.status;
  EXPECT_EQ(snapshot(), before) << "the workspace and the identifiers it took are gone again";
  EXPECT_EQ(read_file(settings_path), on_disk);
  EXPECT_TRUE(app.forms.workspace.create_open);
  EXPECT_EQ(app.shell_state.selected_workspace, 0u);
}

TEST_F(WorkspaceDialogs, ACreationWithSavingOffStaysInMemory) {
  write_file(settings_path, "{ not json");
  auto& app = open();
  ASSERT_FALSE(app.persistent());
  app.forms.workspace.new_name = "Scratch";
  app.forms.workspace.new_folder = (root / "project").string();
  ASSERT_TRUE(app.rooms.create_workspace_from_inputs()) << app.shell_state.status;
  EXPECT_EQ(app.settings().workspaces.back().name, "Scratch");
  EXPECT_EQ(app.shell_state.selected_workspace, app.settings().workspaces.size() - 1);
  EXPECT_EQ(read_file(settings_path), "{ not json");
}

TEST_F(WorkspaceDialogs, SettingsSaveChecksTheNameAndPutsAFailedSaveBack) {
  write_settings(two_workspaces());
  auto& app = open();
  app.shell_state.selected_workspace = 1;
  app.forms.workspace.settings_open = true;
  frame();
  EXPECT_TRUE(window_shown("Workspace settings"));
  EXPECT_EQ(app.forms.workspace.name_input, "Other") << "the inputs are filled from the selected workspace";
  EXPECT_EQ(app.forms.workspace.folder_input, (root / "project-b").string());

  const std::string before = snapshot();
  const std::string refusal = "Choose a unique workspace name (1–100 bytes) and project folder";
  struct Case {
    std::string name, folder;
  };
  for (const Case& c : {Case{"loom", "/p"}, Case{std::string(101, 'x'), "/p"}, Case{"Ok", " "}, Case{" ", "/p"}}) {
    app.shell_state.status.clear();
    app.forms.workspace.name_input = c.name;
    app.forms.workspace.folder_input = c.folder;
    EXPECT_FALSE(app.rooms.save_workspace_settings());
    EXPECT_EQ(app.shell_state.status, refusal) << c.name;
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(app.forms.workspace.settings_open);
  }

  app.forms.workspace.name_input = "Renamed";
  app.forms.workspace.folder_input = (root / "project").string();
  const std::string on_disk = read_file(settings_path);
  {
    fault::Scoped failing(failing_save());
    EXPECT_FALSE(app.rooms.save_workspace_settings());
  }
  EXPECT_TRUE(app.shell_state.status.starts_with("Could not save workspace: ")) << app.shell_state.status;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(read_file(settings_path), on_disk);
  EXPECT_TRUE(app.forms.workspace.settings_open);
  EXPECT_EQ(app.forms.workspace.name_input, "Renamed") << "the user's text stays";

  // Its own name in another case, 100 bytes with spaces around it.
  app.forms.workspace.name_input = "OTHER";
  ASSERT_TRUE(app.rooms.save_workspace_settings()) << app.shell_state.status;
  EXPECT_EQ(app.settings().workspaces[1].name, "OTHER");
  EXPECT_EQ(app.settings().workspaces[1].directory, (root / "project").string());
  EXPECT_FALSE(app.forms.workspace.settings_open);
  app.forms.workspace.settings_open = true;
  app.forms.workspace.name_input = "  " + std::string(100, 'y') + " ";
  ASSERT_TRUE(app.rooms.save_workspace_settings()) << app.shell_state.status;
  EXPECT_EQ(app.settings().workspaces[1].name, std::string(100, 'y'));
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->settings.workspaces[1].name, std::string(100, 'y'));
}

TEST_F(WorkspaceDialogs, SelectingAnotherWorkspaceRefillsTheOpenSettings) {
  write_settings(two_workspaces());
  auto& app = open();
  app.forms.workspace.settings_open = true;
  frame();
  EXPECT_EQ(app.forms.workspace.name_input, "Loom");
  app.forms.workspace.name_input = "typed";
  frame();
  EXPECT_EQ(app.forms.workspace.name_input, "typed") << "the same workspace keeps what was typed";
  app.shell_state.selected_workspace = 1;
  frame();
  EXPECT_EQ(app.forms.workspace.name_input, "Other");
}

TEST_F(WorkspaceDialogs, BusyWorkspacesAndRoomOccupantsAreCounted) {
  storage::Settings settings = two_workspaces();
  settings.profiles.push_back(storage::LaunchProfile{.id = 0, .name = "Saved", .executable = "/bin/sh"});
  settings.profiles.back().workspace = 0;
  settings.profiles.back().group = 1;
  write_settings(settings);
  auto& app = open();
  add_running_agent("Busy", 0, 1);
  add_exited_agent("Done", 0, 2);
  EXPECT_TRUE(app.rooms.workspace_busy(0));
  EXPECT_FALSE(app.rooms.workspace_busy(1));
  EXPECT_EQ(app.rooms.room_occupants(0, 1), 1u);
  EXPECT_EQ(app.rooms.room_occupants(0, 2), 1u) << "an exited terminal still holds its desk";
  EXPECT_EQ(app.rooms.room_occupants(0, 0), 0u);
  EXPECT_EQ(app.rooms.room_references(0, 1), 1u);

  // The confirmations are shown while their pending values name something that exists.
  app.forms.pending.room_deletion = std::pair<std::size_t, std::size_t>(0, 1);
  app.forms.pending.workspace_deletion = 1;
  frame();
  EXPECT_TRUE(window_shown("Delete room?"));
  EXPECT_TRUE(window_shown("Delete workspace?"));
  app.forms.pending.room_deletion = std::pair<std::size_t, std::size_t>(0, 9);
  frame();
  EXPECT_FALSE(app.forms.pending.room_deletion) << "a room that no longer exists ends the confirmation";
}

TEST_F(WorkspaceDialogs, DeletionsWhoseSaveFailsLeaveEverythingAsBefore) {
  write_settings(two_workspaces());
  auto& app = open();
  const std::string before = snapshot();
  const std::string on_disk = read_file(settings_path);
  {
    fault::Scoped failing(failing_save());
    app.rooms.remove_room(0, 2);
  }
  EXPECT_TRUE(app.shell_state.status.starts_with("Could not delete room: ")) << app.shell_state.status;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(read_file(settings_path), on_disk);

  app.forms.pending.workspace_deletion = 1;
  {
    fault::Scoped failing(failing_save());
    auto deleted = app.rooms.delete_workspace_at(1);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().starts_with("Could not delete workspace: ")) << deleted.error();
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(read_file(settings_path), on_disk);
  EXPECT_EQ(app.forms.pending.workspace_deletion, std::optional<std::size_t>(1)) << "the confirmation stays open";
}

// Deleting a room moves every live agent of the rooms after it one room down, structured agents as
// well as terminals, so that each stays in the room it was in.
TEST_F(WorkspaceDialogs, DeletingARoomKeepsTheAgentsAfterItInTheirRooms) {
  write_settings(two_workspaces());
  auto& app = open();
  ASSERT_GE(app.settings().workspaces[0].groups.size(), 3u);
  const std::string later_room = app.settings().workspaces[0].groups[2];
  add_running_agent("Terminal", 0, 2);
  const providers::Command codex{"/usr/bin/python3",
                                 {std::string(build_paths::source_dir()) + "/runtime/tests/fixture_app_server.py"}};
  for (const std::size_t room : {std::size_t(0), std::size_t(2)}) {
    app.fleet.chat_agents.push_back(conversation_view::ChatAgent::start_with_env(
        "Codex " + std::to_string(room), 0, app.settings().workspaces[0].group_ids[room], codex, root.string(), {}));
    app.fleet.chat_agents.back().room = room;
  }
  EXPECT_EQ(app.rooms.room_occupants(0, 2), 2u);
  EXPECT_EQ(app.rooms.room_occupants(0, 1), 0u);
  app.rooms.remove_room(0, 1);
  ASSERT_TRUE(app.shell_state.status.empty()) << app.shell_state.status;
  ASSERT_EQ(app.settings().workspaces[0].groups[1], later_room);
  EXPECT_EQ(app.fleet.agents.back().room, 1u);
  EXPECT_EQ(app.fleet.chat_agents[0].room, 0u);
  EXPECT_EQ(app.fleet.chat_agents[1].room, 1u);
  EXPECT_EQ(app.rooms.room_occupants(0, 1), 2u);
}

}  // namespace

}  // namespace workspace_dialogs_test
