// The application object: construction from a good, a broken and a migrated settings file, the
// teardown order, terminal launches and their refusals, restart and removal, renames and the
// deletion of rooms and workspaces, the close sequence and the repaint policy.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "base/clock.hpp"
#include "base/fs/fault.hpp"
#include "collaboration_view/local.hpp"
#include "deskloom_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace deskloom_app_test {

namespace {

using namespace deskloom_test;

// The text stops inside an open array, so parsing cannot succeed and the application falls back to
// a document with one workspace. The launch, the new room, the explicit save and the teardown are
// then tried in turn, and the file must still hold the broken text byte for byte.
TEST_F(AppTest, UnreadableSettingsOpenTheDefaultDocumentAndNothingIsEverWritten) {
  const std::string broken = "{\"version\": 1, \"workspaces\": [";
  write_file(settings_path, broken);
  auto& app = open();
  EXPECT_FALSE(app.persistent());
  // Only the two ends of the sentence are compared, because the middle carries the loader's own
  // message.
  EXPECT_TRUE(app.shell_state.status.starts_with("Settings were not loaded: ")) << app.shell_state.status;
  EXPECT_TRUE(app.shell_state.status.ends_with(". Saving and manager actions are disabled to preserve the original file."));
  EXPECT_EQ(app.settings().workspaces.size(), 1u);
  // A launch takes a new identity and would save it; nothing reaches the file.
  app.settings_for_tests().workspaces[0].directory = (root / "project").string();
  ASSERT_NO_FATAL_FAILURE(launch_and_wait("Shell", "/bin/sh", {"-c", "exit 0"}));
  EXPECT_TRUE(app.rooms.create_room_at(0, "Lab"));
  app.save();
  // Everything read through `app` comes before this call; afterwards only the file is looked at.
  close_app();
  EXPECT_EQ(read_file(settings_path), broken);
}

TEST_F(AppTest, AMigrationThatCannotBeWrittenBackTurnsSavingOff) {
  storage::Settings settings = two_workspaces();
  // The zero id is what makes opening a migration: the loader has to give this profile an
  // identity, and the new document then needs to be written back.
  settings.profiles.push_back(storage::LaunchProfile{.id = 0, .name = "Old", .executable = "/bin/sh"});
  write_settings(settings);
  const std::string before = read_file(settings_path);
  {
    // The fault lives only for this block. By the time save() and close_app() run, renames work
    // again, so an unchanged file at the end shows that saving was turned off, not that the disk
    // still refused.
    base::fs::fault::Scoped failing({.step = base::fs::fault::Step::Rename, .path_contains = "workspaces.json",
                                     .times = -1});
    open();
  }
  EXPECT_FALSE(app->persistent());
  EXPECT_TRUE(app->shell_state.status.starts_with("Identity migration could not be committed: ")) << app->shell_state.status;
  EXPECT_NE(app->settings().profiles[0].id, 0u) << "the migrated document is shown";
  EXPECT_TRUE(app->rooms.create_room_at(0, "Lab"));
  app->save();
  close_app();
  EXPECT_EQ(read_file(settings_path), before);
}

// Two launches are at different stages when the application closes: "Worker" has become an agent
// with a live process, while "Late" is still pending because no frame runs after it was requested.
// Teardown must end the first and drop the second without saving its settings.
TEST_F(AppTest, TeardownReleasesLaunchesBeforeSettingsAndAgentsAndKillsTheirProcesses) {
  write_settings(two_workspaces());
  auto& app = open();
  ASSERT_NO_FATAL_FAILURE(launch_and_wait("Worker", "/bin/cat", {}));
  // The process id is taken now because the agent that knows it is gone after teardown.
  const auto pid = app.fleet.agents[0].terminal.process_id();
  ASSERT_TRUE(pid.has_value());
  // Of the two flags, the first asks for the launch settings to be saved and the second marks the
  // saved profile for startup.
  ASSERT_TRUE(app.terminals.launch_terminal_at(0, 0, "Late", "/bin/cat", {}, true, false, std::nullopt, std::nullopt));
  // Read after the launch call, not before it: a launch with a new identity saves the identity
  // counter straight away, and that write must not count as a change made by teardown.
  const std::string before = read_file(settings_path);
  std::vector<std::string> order;
  // The observer writes into the local `order` by reference, so it has to be taken off again
  // before this test returns.
  deskloom::set_teardown_observer([&](std::string_view name) { order.emplace_back(name); });
  close_app();
  deskloom::set_teardown_observer(nullptr);
  // The whole sequence is compared, so adding or reordering a step in the teardown means changing
  // this list too. What matters most is that "pending_launches" comes before "settings" and
  // "agents".
  const std::vector<std::string> expected = {"login", "workspace_discovery", "workspace_network", "frame_marks", "session_api_keys",
                                             "terminal_adopt", "managers",
                                             "pending_launches", "settings", "agents", "chat_agents", "rescan_results",
                                             "pending_room_move"};
  EXPECT_EQ(order, expected);
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
  // nobody has waited for still counts as existing, so this also requires the process to have been
  // reaped.
  EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0) << "the terminal's process outlived the application";
  // The launch asked to be saved, but it was released unfinished: the file is as it was.
  EXPECT_EQ(read_file(settings_path), before);
}

// The rows share one application and nothing is undone between them, so their order matters. The
// second row, for instance, clears the provider set by the first; without that it would be refused
// with the installer's sentence again.
TEST_F(AppTest, LaunchRefusalsInTheirOrder) {
  write_settings(two_workspaces());
  auto& app = open();
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string name, command;
    std::size_t workspace;
    std::string sentence;
  };
  // " \t " shows that a name of blanks counts as empty, and " Builder " that surrounding blanks
  // are dropped before the name is compared with those in use. The last two rows use "Fresh" so
  // that the name passes and the later check is reached.
  const std::vector<Case> cases = {
      {"installer", [&] { app.installer.provider = deskloom::Provider::Codex; }, "A", "/bin/sh", 0,
       "Wait for the provider installation to finish before launching."},
      {"blank name", [&] { app.installer.provider.reset(); }, " \t ", "/bin/sh", 0, "Enter an agent name"},
      {"name in use", [&] { add_exited_agent("Builder"); }, " Builder ", "/bin/sh", 0,
       "That agent already has a desk. Select it to restart, or choose another name."},
      {"blank command", [] {}, "Fresh", "  ", 0, "Choose or install a provider first"},
      {"missing folder", [&] { app.settings_for_tests().workspaces[1].directory = (root / "gone").string(); }, "Fresh", "/bin/sh",
       1, "Choose an existing project folder"},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto launched = app.terminals.launch_terminal_at(c.workspace, 0, c.name, c.command, {}, false, false, std::nullopt,
                                           std::nullopt);
    // A launch that went through has no error to read, so the test must stop here in that case.
    ASSERT_FALSE(launched.has_value()) << c.what;
    EXPECT_EQ(launched.error(), c.sentence) << c.what;
  }
  EXPECT_TRUE(app.fleet.pending_launches.empty());
  // The same name is free in another workspace.
  app.settings_for_tests().workspaces[1].directory = (root / "project-b").string();
  // The last row left the second workspace pointing at a missing folder, so its directory is put
  // back first; otherwise the folder, not the name, would decide the result.
  EXPECT_TRUE(app.terminals.launch_terminal_at(1, 0, "Builder", "/bin/true", {}, false, false, std::nullopt, std::nullopt));
}

// The desk count is raised before the command is checked, so a refused launch still leaves a
// trace. The room starts with 1 desk, "Sitting" holds it, and the newcomer needs another: 1 + 1 =
// 2, although no newcomer arrives.
TEST_F(AppTest, ABlankCommandIsRefusedOnlyAfterTheRoomsDesksWereRaisedAndSaved) {
  storage::Settings settings = two_workspaces();
  settings.workspaces[0].seats[0] = 1;
  write_settings(settings);
  auto& app = open();
  add_exited_agent("Sitting");
  auto launched = app.terminals.launch_terminal_at(0, 0, "Next", "", {}, false, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), "Choose or install a provider first");
  EXPECT_EQ(app.settings().workspaces[0].seats[0], 2u);
  // Reading the file again separates a saved change from one made only in memory.
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->settings.workspaces[0].seats[0], 2u);
}

// There are two separate ceilings: 32 processes running at once, and 64 agents kept in the list
// whether they run or not. Each is filled exactly, so that the next launch is the first one over
// it.
TEST_F(AppTest, RetainedAndRunningLimits) {
  write_settings(two_workspaces());
  auto& app = open();
  // `1 + i % 2` alternates between rooms 1 and 2, 16 agents in each. Room 0, where the refused
  // launches aim, stays empty, so a full room cannot be the reason for the refusal.
  for (int i = 0; i < 32; ++i) add_running_agent("Running " + std::to_string(i), 0, 1 + i % 2);
  auto refused = app.terminals.launch_terminal_at(0, 0, "One more", "/bin/sh", {}, false, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "32 local processes are already running. Stop one before launching another.");
  // Stopping an agent does not take it off the list: these 32 and the 32 exited ones added next
  // make the 64 retained.
  for (auto& agent : app.fleet.agents) (void)agent.terminal.stop();
  for (int i = 32; i < 64; ++i) add_exited_agent("Exited " + std::to_string(i), 0, 1 + i % 2);
  refused = app.terminals.launch_terminal_at(0, 0, "One more", "/bin/sh", {}, false, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Remove exited agents before adding more (64 retained maximum).");
}

TEST_F(AppTest, ASavedProfileLendsItsIdentityAndAFreshOneIsSavedBeforeTheStart) {
  storage::Settings settings = two_workspaces();
  // The id 7 and the session "abc" are easy to recognise later: finding them in the pending launch
  // shows that they were taken over from this profile.
  settings.profiles.push_back(storage::LaunchProfile{.id = 7, .own_history = false, .name = "Known",
                                                     .executable = "/bin/sh", .last_session = "abc"});
  write_settings(settings);
  auto& app = open();
  // Read after opening, so that identities given out while loading are already counted.
  const std::uint64_t next = app.settings().next_identity;
  // The command differs from the profile's "/bin/sh", yet the identity is still lent: the profile
  // is found by its name in the workspace, not by what it runs. As no identity is used up, the
  // counter stays where it was.
  ASSERT_TRUE(app.terminals.launch_terminal_at(0, 0, "Known", "/bin/true", {}, false, false, std::nullopt, std::nullopt));
  EXPECT_EQ(app.fleet.pending_launches.back().profile.id, 7u);
  EXPECT_EQ(app.fleet.pending_launches.back().profile.last_session, std::optional<std::string>("abc"));
  EXPECT_FALSE(app.fleet.pending_launches.back().profile.own_history);
  EXPECT_EQ(app.settings().next_identity, next);

  ASSERT_TRUE(app.terminals.launch_terminal_at(0, 0, "New", "/bin/true", {}, false, false, std::nullopt, std::nullopt));
  // The unknown name takes the identity `next` and moves the counter to `next + 1`. The launch
  // does not ask for its settings to be saved, and no frame has run since, yet the counter is
  // already in the file. An identity handed to a process can therefore not be given out again
  // after a restart.
  EXPECT_EQ(app.fleet.pending_launches.back().profile.id, next);
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->settings.next_identity, next + 1) << "the new identity is saved before the process starts";
}

TEST_F(AppTest, TheFormParsesItsArgumentsAndNamesTheNextAgent) {
  write_settings(two_workspaces());
  auto& app = open();
  app.forms.terminal.open = true;
  app.forms.terminal.command = "/bin/sh";
  // This is valid JSON of the wrong element type, so it is the check for strings that refuses it
  // and not the parser.
  app.forms.terminal.args = "[1, 2]";
  app.launch();
  EXPECT_TRUE(app.shell_state.status.starts_with("Arguments must be a JSON array of strings: ")) << app.shell_state.status;
  // A refused form stays open with its contents, so that the user can correct the arguments, and
  // nothing is queued.
  EXPECT_TRUE(app.forms.terminal.open);
  EXPECT_TRUE(app.fleet.pending_launches.empty());

  add_exited_agent("One");
  add_exited_agent("Two");
  app.forms.terminal.args = R"(["-c","exit 0"])";
  app.forms.terminal.name = "  Builder  ";
  app.launch();
  EXPECT_FALSE(app.forms.terminal.open);
  // The suggested name counts the pending launch as well: two exited agents and "Builder" make 3,
  // so the next one is "Agent 4".
  EXPECT_EQ(app.forms.terminal.name, "Agent 4");
  ASSERT_EQ(app.fleet.pending_launches.size(), 1u);
  EXPECT_EQ(app.fleet.pending_launches[0].profile.name, "Builder");
}

TEST_F(AppTest, AStartedLaunchIsSavedAndSelectedAndTheSixtyFifthProfileIsReported) {
  storage::Settings settings = two_workspaces();
  // The 64 profiles fill the list, and all of them belong to the second workspace.
  for (int i = 0; i < 64; ++i) {
    settings.profiles.push_back(storage::LaunchProfile{.id = 0, .name = "Saved " + std::to_string(i),
                                                       .workspace = 1, .executable = "/bin/sh"});
  }
  write_settings(settings);
  auto& app = open();
  // "Saved 3" exists, but in the other workspace. It is therefore no replacement and would be the
  // 65th entry.
  ASSERT_TRUE(app.terminals.launch_terminal_at(0, 1, "Saved 3", "/bin/sh", {"-c", "exit 0"}, true, false, std::nullopt,
                                     std::nullopt));
  ASSERT_TRUE(frames_until([&] { return app.fleet.agents.size() == 1; })) << app.shell_state.status;
  EXPECT_EQ(app.shell_state.selected_terminal, std::optional<std::size_t>(0));
  // The refusal concerns the saved settings only: the agent has started and is selected, and the
  // list keeps its 64 entries.
  EXPECT_EQ(app.settings().profiles.size(), 64u);
  EXPECT_TRUE(app.shell_state.status.starts_with("Launch settings were not saved: 64 terminals are saved already."))
      << app.shell_state.status;

  // A profile of the same workspace and name is replaced in place.
  app.settings_for_tests().profiles[5].workspace = 0;
  // With workspace 0 and this name, entry 5 matches the next launch, which can then be saved
  // although the list is full.
  app.settings_for_tests().profiles[5].name = "Again";
  // Cleared so that an empty status afterwards proves that saving had nothing to report.
  app.shell_state.status.clear();
  ASSERT_TRUE(app.terminals.launch_terminal_at(0, 2, "Again", "/bin/sh", {"-c", "exit 0"}, true, true, std::nullopt,
                                     std::nullopt));
  ASSERT_TRUE(frames_until([&] { return app.fleet.agents.size() == 2; })) << app.shell_state.status;
  EXPECT_EQ(app.shell_state.status, "");
  // The room of the launch, 2, and its startup flag have been written over the old values at the
  // same index.
  EXPECT_EQ(app.settings().profiles[5].group, 2u);
  EXPECT_TRUE(app.settings().profiles[5].startup);
}

TEST_F(AppTest, AWorkerErrorBecomesTheStatusLine) {
  write_settings(two_workspaces());
  auto& app = open();
  // The call itself succeeds: a program that cannot be started is only discovered by the worker,
  // and its error arrives with a later frame.
  ASSERT_TRUE(app.terminals.launch_terminal_at(0, 0, "Ghost", "/no/such/program", {}, false, false, std::nullopt,
                                     std::nullopt));
  // The wait is for the queue to empty, since no agent will ever appear for this launch.
  ASSERT_TRUE(frames_until([&] { return app.fleet.pending_launches.empty(); }));
  EXPECT_TRUE(app.shell_state.status.starts_with("Ghost failed to start: ")) << app.shell_state.status;
  EXPECT_TRUE(app.fleet.agents.empty());
}

// Selections and edits refer to agents by index, so every removal must shift those behind it. The
// list starts as A, B, C, D at 0 to 3, with only C running.
TEST_F(AppTest, RestartAndRemovalKeepSelectionsOnTheSameAgents) {
  write_settings(two_workspaces());
  auto& app = open();
  add_exited_agent("A");
  add_exited_agent("B");
  add_running_agent("C");
  add_exited_agent("D");

  // Index 2 is the running C, which may be neither removed nor restarted; index 9 is past the end
  // of the list.
  EXPECT_EQ(app.remove_terminal_at(2).error(), "Stop the terminal before removing its desk");
  EXPECT_EQ(app.terminals.restart_terminal_at(2).error(), "Stop the terminal before restarting");
  EXPECT_EQ(app.remove_terminal_at(9).error(), "Terminal no longer exists");

  // Both the selection and the open rename point at D. Removing A moves D from 3 to 2, and both
  // indices have to follow or they would point past the end.
  app.shell_state.selected_terminal = 3;
  app.shell_state.rename = deskloom::RenameEdit{false, 3, "D"};
  ASSERT_TRUE(app.remove_terminal_at(0));
  EXPECT_EQ(app.shell_state.selected_terminal, std::optional<std::size_t>(2));
  EXPECT_EQ(app.fleet.agents[2].name, "D");
  ASSERT_TRUE(app.shell_state.rename.has_value());
  EXPECT_EQ(app.shell_state.rename->index, 2u);

  app.shell_state.terminal_captured = true;
  // This time the selected agent itself goes, so there is nothing to follow: the selection, the
  // edit and the keyboard capture are all dropped.
  ASSERT_TRUE(app.remove_terminal_at(2));
  EXPECT_FALSE(app.shell_state.selected_terminal.has_value());
  EXPECT_FALSE(app.shell_state.rename.has_value());
  EXPECT_FALSE(app.shell_state.terminal_captured);

  // A restart keeps the agent's place and starts a new process.
  app.shell_state.selected_terminal = 0;
  // The list is now B, C, so index 0 is B.
  ASSERT_TRUE(app.terminals.restart_terminal_at(0));
  EXPECT_TRUE(app.fleet.agents[0].running());
  EXPECT_EQ(app.fleet.agents[0].name, "B");
  EXPECT_EQ(app.shell_state.selected_terminal, std::optional<std::size_t>(0));
}

// A name is held in several places: the agent, its saved profile and a room move still waiting. A
// rename must change them together, and a failed save must put them all back.
TEST_F(AppTest, RenamesAreCheckedSavedAndRestoredOnAFailedSave) {
  storage::Settings settings = two_workspaces();
  settings.profiles.push_back(storage::LaunchProfile{.id = 9, .name = "Alpha", .executable = "/bin/sh"});
  write_settings(settings);
  auto& app = open();
  add_exited_agent("Alpha");
  add_exited_agent("Beta");
  add_exited_agent("Gamma", 1);
  // The waiting move finds its agent by name, so it would lose it if the rename did not reach it.
  app.shell_state.pending_room_move = deskloom::PendingRoomMove{"Alpha", 0, 2};

  struct Case {
    std::string new_name;
    std::string sentence;  // empty: accepted
  };
  // The rows act on the same agent one after another. The first three leave it "Alpha", the fourth
  // confirms that name, and the last makes it "Gamma", which is what the checks after the loop
  // expect. The string of 101 bytes is one over the limit.
  const std::vector<Case> cases = {
      {"", "Agent names must contain 1–100 bytes."},
      {std::string(101, 'x'), "Agent names must contain 1–100 bytes."},
      {"Beta", "Another agent in this workspace already uses that name."},
      {"Alpha", ""},  // its own name: no uniqueness check
      {"Gamma", ""},  // used in another workspace only
  };
  for (const Case& c : cases) {
    // The old name is read from the agent on each pass, because an accepted row may have changed
    // it.
    auto applied = app.rooms.apply_agent_name(false, 0, 0, app.fleet.agents[0].name, c.new_name);
    if (c.sentence.empty()) {
      EXPECT_TRUE(applied.has_value()) << c.new_name << ": " << applied.error();
    } else {
      ASSERT_FALSE(applied.has_value()) << c.new_name;
      EXPECT_EQ(applied.error(), c.sentence);
    }
  }
  EXPECT_EQ(app.settings().profiles[0].name, "Gamma");
  EXPECT_EQ(app.shell_state.pending_room_move->name, "Gamma");
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  EXPECT_EQ(reread->settings.profiles[0].name, "Gamma");

  {
    // The name "Delta" is valid and free, so the failing write is the only thing that can refuse
    // this rename.
    base::fs::fault::Scoped failing({.step = base::fs::fault::Step::Write, .path_contains = "workspaces.json"});
    auto applied = app.rooms.apply_agent_name(false, 0, 0, "Gamma", "Delta");
    ASSERT_FALSE(applied.has_value());
    EXPECT_TRUE(applied.error().starts_with("Could not save workspace: ")) << applied.error();
  }
  // All three holders of the name are checked, since restoring only some of them would leave the
  // agent apart from its profile or its move.
  EXPECT_EQ(app.fleet.agents[0].name, "Gamma");
  EXPECT_EQ(app.settings().profiles[0].name, "Gamma");
  EXPECT_EQ(app.shell_state.pending_room_move->name, "Gamma");

  // An in-place edit committed with only blanks is refused and the old name comes back.
  app.shell_state.rename = deskloom::RenameEdit{false, 1, "Beta"};
  // Editing in place changes the agent's name directly, so the blanks are already there when the
  // edit is finished. The old name can only be recovered from the RenameEdit.
  app.fleet.agents[1].name = "   ";
  app.rooms.finish_rename({true, false, 1});
  EXPECT_EQ(app.fleet.agents[1].name, "Beta");
  EXPECT_EQ(app.shell_state.status, "Agent names must contain 1–100 bytes.");
  // A request for another agent leaves the edit open.
  app.shell_state.rename = deskloom::RenameEdit{false, 1, "Beta"};
  // The edit belongs to agent 1 and the request names agent 0.
  app.rooms.finish_rename({true, false, 0});
  EXPECT_TRUE(app.shell_state.rename.has_value());
}

TEST_F(AppTest, RoomDeletion) {
  storage::Settings settings = two_workspaces();
  storage::ConversationProfile kept;
  // The saved conversation sits in room 1, the one to be deleted, and is recorded both by place
  // and by identity.
  kept.agent_id = base::AgentId(settings.allocate_agent_id());
  kept.workspace = 0;
  kept.group = 1;
  kept.workspace_id = settings.workspaces[0].id;
  kept.group_id = settings.workspaces[0].group_ids[1];
  kept.name = "Saved";
  kept.thread_id = "thread-1";
  settings.conversations.push_back(kept);
  // The task names its assignee twice, by text and by identity, and the two fare differently when
  // the conversation goes.
  settings.tasks.push_back(storage::Task{.id = 1, .workspace = 0, .title = "Do it", .assignee = "Saved",
                                         .assignee_id = kept.agent_id.value});
  write_settings(settings);
  auto& app = open();
  add_exited_agent("Sitter", 0, 1);
  add_exited_agent("Upstairs", 0, 2);
  app.shell_state.selected_room = 2;

  // "Sitter" has exited, but its desk still counts as occupied and blocks the deletion.
  app.rooms.remove_room(0, 1);
  EXPECT_EQ(app.shell_state.status, "Move or stop every occupied or reserved agent before deleting this room.");
  EXPECT_EQ(app.settings().workspaces[0].groups.size(), 3u);

  // The workspace has three rooms, so 7 is out of range and must be refused without touching
  // anything.
  app.rooms.remove_room(0, 7);
  EXPECT_EQ(app.shell_state.status, "Room no longer exists");

  // Putting "Sitter" in room 0 leaves room 1 without an occupied desk.
  app.fleet.agents[0].room = 0;
  app.shell_state.status.clear();
  // With room 1 gone, the old room 2 becomes room 1. The index held by "Upstairs" and the selected
  // room must both drop from 2 to 1.
  app.rooms.remove_room(0, 1);
  EXPECT_EQ(app.shell_state.status, "");
  EXPECT_EQ(app.settings().workspaces[0].groups.size(), 2u);
  EXPECT_EQ(app.fleet.agents[1].room, 1u) << "agents of a later room move down";
  EXPECT_EQ(app.shell_state.selected_room, 1u);
  // The room's saved conversation went with it; its task keeps the assignee's name only.
  EXPECT_TRUE(app.settings().conversations.empty());
  // The task itself survives. Its identity link is cleared because the conversation it pointed at
  // no longer exists, while the name remains readable.
  ASSERT_EQ(app.settings().tasks.size(), 1u);
  EXPECT_EQ(app.settings().tasks[0].assignee, std::optional<std::string>("Saved"));
  EXPECT_FALSE(app.settings().tasks[0].assignee_id.has_value());
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(reread->settings.workspaces[0].groups.size(), 2u);
}

// The workspace manager takes no desk, so the room it sits in can go: its saved conversation and
// the live agent move to the first room, the live agent by its room's identity as well as by its
// place, so that the campus's collaboration still counts it there; an agent of a later room keeps
// its room.
TEST_F(AppTest, DeletingTheRoomOfTheWorkspaceManagerSeatsItInTheFirstRoom) {
  storage::Settings settings = two_workspaces();
  const base::AgentId coordinator(settings.allocate_agent_id()), upstairs(settings.allocate_agent_id());
  storage::ConversationProfile kept;
  kept.agent_id = coordinator;
  kept.workspace = 0;
  kept.group = 1;
  kept.workspace_id = settings.workspaces[0].id;
  kept.group_id = settings.workspaces[0].group_ids[1];
  kept.name = "Coordinator";
  kept.runtime.restore = true;
  kept.runtime.startup_disabled = true;
  settings.conversations.push_back(kept);
  write_settings(settings);
  auto& app = open();
  // A copy, not a reference: the deletion shortens the list in the settings, and the checks below
  // still need the identities at their old positions.
  const std::vector<base::GroupId> rooms = app.settings().workspaces[0].group_ids;
  add_silent_agent(0, coordinator, "Coordinator");
  add_silent_agent(0, upstairs, "Upstairs");
  // The coordinator goes to room 1 and the other agent to room 2. Place and identity are set
  // together, as the two have to agree.
  for (auto [index, room] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 2}}) {
    app.fleet.chat_agents[index].room = room;
    app.fleet.chat_agents[index].group = rooms[room];
  }
  manager::ManagerSnapshot state = manager::ManagerSnapshot::new_document();
  manager::ManagerRecord role;
  role.agent_id = coordinator;
  // The scope is the whole workspace. A role scoped to the room itself would refuse the deletion
  // instead of letting the manager move.
  role.scope = manager::WorkspaceScope{app.settings().workspaces[0].id};
  state.managers.push_back(role);
  app.managers.adopt(state);

  app.rooms.remove_room(0, 1);
  ASSERT_EQ(app.shell_state.status, "");
  ASSERT_EQ(app.settings().workspaces[0].group_ids, (std::vector<base::GroupId>{rooms[0], rooms[2]}));
  EXPECT_EQ(app.fleet.chat_agents[0].room, 0u);
  EXPECT_EQ(app.fleet.chat_agents[0].group, rooms[0]);
  // The place of "Upstairs" drops from 2 to 1 while its identity stays `rooms[2]`: it is the same
  // room at a new index.
  EXPECT_EQ(app.fleet.chat_agents[1].room, 1u);
  EXPECT_EQ(app.fleet.chat_agents[1].group, rooms[2]);
  // An ordinary agent's saved conversation is deleted with its room; the manager's is kept and
  // moved.
  ASSERT_EQ(app.settings().conversations.size(), 1u);
  EXPECT_EQ(app.settings().conversations[0].group_id, rooms[0]);
  const std::string first_room = app.settings().workspaces[0].groups[0];
  // This is the list from which the campus is drawn, so it shows whether the moved place and
  // identity agree for a reader outside the application object.
  const auto people = collaboration_view::local_participants(app.settings(), app.fleet.chat_agents, 0);
  const auto manager_seat = std::find_if(people.begin(), people.end(), [&](const collaboration_view::Participant& p) {
    return p.agent == coordinator;
  });
  // Checked before the iterator is used, as the end of the list must not be dereferenced.
  ASSERT_NE(manager_seat, people.end()) << "the manager is still on the campus";
  EXPECT_EQ(manager_seat->room, first_room);
  EXPECT_EQ(manager_seat->group, rooms[0]);
}

TEST_F(AppTest, WorkspaceDeletion) {
  write_settings(two_workspaces());
  auto& app = open();
  add_running_agent("Busy", 1);
  add_exited_agent("Here", 0);
  EXPECT_EQ(app.rooms.delete_workspace_at(1).error(), "Stop every process in this workspace before deleting it.");
  (void)app.fleet.agents[0].terminal.stop();
  // Stopping takes effect over time, so frames are run until the agent no longer counts as
  // running.
  ASSERT_TRUE(frames_until([&] { return !app.fleet.agents[0].running(); }));
  // The selected workspace is the one about to go, while the selected terminal, "Here" at index 1,
  // belongs to the one that stays. "Busy" at index 0 is removed, so the selection has to follow
  // "Here" down to 0.
  app.shell_state.selected_workspace = 1;
  app.shell_state.selected_room = 0;
  app.shell_state.selected_terminal = 1;
  app.forms.terminal.open = true;
  app.forms.folder_picker.path = "/";
  ASSERT_TRUE(app.rooms.delete_workspace_at(1));
  EXPECT_EQ(app.settings().workspaces.size(), 1u);
  ASSERT_EQ(app.fleet.agents.size(), 1u);
  EXPECT_EQ(app.fleet.agents[0].name, "Here");
  EXPECT_EQ(app.shell_state.selected_terminal, std::optional<std::size_t>(0));
  EXPECT_EQ(app.shell_state.selected_workspace, 0u);
  EXPECT_FALSE(app.forms.terminal.open);
  EXPECT_FALSE(app.forms.folder_picker.path) << "the folder chooser closes with the workspace";
  // One workspace is left, and the last one may not be deleted.
  EXPECT_EQ(app.rooms.delete_workspace_at(0).error(), "Keep at least one workspace");
}

// Manager work that still names a room or a workspace keeps it: each kind of record alone, with
// its sentence, and settled work that does not. A refused room deletion opens the board that
// holds what keeps the room.
TEST_F(AppTest, ManagerWorkKeepsItsRoomAndWorkspace) {
  write_settings(two_workspaces());
  auto& app = open();
  // The identities below are copied out of this reference, which is not used again once the
  // deletions begin.
  const storage::Workspace& loom = app.settings().workspaces[0];
  const base::WorkspaceId here = loom.id;
  const base::GroupId room = loom.group_ids[1];
  const base::GroupId other_room = loom.group_ids[2];
  const base::WorkspaceId elsewhere = app.settings().workspaces[1].id;
  using manager::DeliveryState;
  using manager::ManagedTaskState;
  using State = manager::ManagerSnapshot;

  const auto role = [](base::WorkspaceId workspace, std::optional<base::GroupId> group) {
    manager::ManagerRecord record;
    record.agent_id = base::AgentId(90);
    // With a room the role is tied to that room; without one it covers the whole workspace and
    // holds no single room.
    if (group) record.scope = manager::GroupScope{workspace, *group};
    else record.scope = manager::WorkspaceScope{workspace};
    return record;
  };
  const auto worker_template = [](base::WorkspaceId workspace, base::GroupId group) {
    manager::WorkerTemplate made;
    // Launches made by the `launch` helper below refer to the template by this id.
    made.id = 5;
    made.workspace_id = workspace;
    made.group_id = group;
    return made;
  };
  const auto task = [](base::WorkspaceId workspace, base::GroupId group, ManagedTaskState state) {
    manager::ManagedTask made;
    made.id = base::ManagedTaskId(3);
    made.workspace_id = workspace;
    made.group_id = group;
    made.state = state;
    return made;
  };
  // A delivery to agent 91, whom the managers seat in `group`.
  const auto delivery = [](State& state, base::WorkspaceId workspace, base::GroupId group, DeliveryState at) {
    // A delivery carries its workspace but no room. The room is found through the record of its
    // target agent, so both records are needed for a row to mean anything.
    manager::AgentRecord agent;
    agent.id = base::AgentId(91);
    agent.workspace_id = workspace;
    agent.group_id = group;
    state.agents.push_back(agent);
    manager::Delivery sent;
    sent.id = 8;
    sent.workspace_id = workspace;
    sent.target_agent_id = agent.id;
    sent.state = at;
    state.deliveries.push_back(sent);
  };
  // A worker launch reserved into `group` from a template that now lives in `template_group`.
  const auto launch = [&](State& state, base::GroupId group, base::GroupId template_group, DeliveryState at) {
    // The template is itself a record that holds its room and its workspace. Placing it in another
    // room keeps the template rule from answering for the room under test, but it still keeps the
    // workspace, which is why even the "finished launch" row expects `true` there.
    state.templates.push_back(worker_template(here, template_group));
    manager::LaunchIntent intent;
    intent.id = 9;
    intent.effect = manager::LaunchWorker{5, group, "Worker", std::nullopt};
    intent.state = at;
    state.launches.push_back(intent);
  };

  struct Case {
    std::string what;
    std::function<void(State&)> fill;
    // No value means that nothing holds the room.
    std::optional<std::string> room_sentence;  // for room 1 of the first workspace
    bool keeps_workspace;                      // the first workspace
  };
  const std::string role_first = "Remove or reassign this room's manager role first";
  const std::string templates_first = "Remove or move this room's worker templates in Manager first";
  const std::string tasks_first = "Resolve or reassign this room's managed tasks first";
  const std::string deliveries_first = "Wait for this room's pending or uncertain manager deliveries";
  // The rows vary one thing at a time: the kind of record, its state, or where it belongs. Done
  // and Cancelled tasks hold nothing, while an Uncertain task does; an Uncertain delivery holds
  // nothing, while Queued, Sent and Cancelling ones do. Work in another room of the same workspace
  // frees the room but still keeps the workspace.
  const std::vector<Case> cases = {
      {"nothing", [](State&) {}, std::nullopt, false},
      {"room role", [&](State& s) { s.managers.push_back(role(here, room)); }, role_first, true},
      {"role of another room", [&](State& s) { s.managers.push_back(role(here, other_room)); }, std::nullopt, true},
      {"workspace role", [&](State& s) { s.managers.push_back(role(here, std::nullopt)); }, std::nullopt, true},
      {"role elsewhere", [&](State& s) { s.managers.push_back(role(elsewhere, std::nullopt)); }, std::nullopt, false},
      {"template", [&](State& s) { s.templates.push_back(worker_template(here, room)); }, templates_first, true},
      {"running task", [&](State& s) { s.tasks.push_back(task(here, room, ManagedTaskState::Running)); }, tasks_first,
       true},
      {"uncertain task", [&](State& s) { s.tasks.push_back(task(here, room, ManagedTaskState::Uncertain)); },
       tasks_first, true},
      {"done task", [&](State& s) { s.tasks.push_back(task(here, room, ManagedTaskState::Done)); }, std::nullopt,
       false},
      {"cancelled task", [&](State& s) { s.tasks.push_back(task(here, room, ManagedTaskState::Cancelled)); },
       std::nullopt, false},
      {"queued delivery", [&](State& s) { delivery(s, here, room, DeliveryState::Queued); }, deliveries_first, true},
      {"cancelling delivery", [&](State& s) { delivery(s, here, room, DeliveryState::Cancelling); }, deliveries_first,
       true},
      {"uncertain delivery", [&](State& s) { delivery(s, here, room, DeliveryState::Uncertain); }, std::nullopt,
       false},
      {"delivery to another room", [&](State& s) { delivery(s, here, other_room, DeliveryState::Sent); },
       std::nullopt, true},
      {"delivery elsewhere", [&](State& s) { delivery(s, elsewhere, room, DeliveryState::Sent); }, std::nullopt,
       false},
      {"launch into the room", [&](State& s) { launch(s, room, other_room, DeliveryState::Dispatching); },
       "Wait for this room's reserved managed launch", true},
      {"launch into another room", [&](State& s) { launch(s, other_room, other_room, DeliveryState::Sent); },
       std::nullopt, true},
      {"finished launch", [&](State& s) { launch(s, room, other_room, DeliveryState::Finished); }, std::nullopt, true},
      // Rules in order: the role names the room before anything else does.
      {"everything",
       [&](State& s) {
         s.managers.push_back(role(here, room));
         s.tasks.push_back(task(here, room, ManagedTaskState::Todo));
         delivery(s, here, room, DeliveryState::Sent);
       },
       role_first, true},
      {"task and delivery",
       [&](State& s) {
         // Without a role, the task answers before the delivery.
         s.tasks.push_back(task(here, room, ManagedTaskState::Blocked));
         delivery(s, here, room, DeliveryState::Sent);
       },
       tasks_first, true},
  };
  for (const Case& c : cases) {
    // A new document for each row, adopted in place of the last one, keeps the rows independent of
    // each other.
    State state = State::new_document();
    c.fill(state);
    app.managers.adopt(state);
    // The two questions are asked directly rather than by deleting, so the room and the workspace
    // are still there for the next row.
    EXPECT_EQ(app.rooms.room_manager_blocker(0, 1), c.room_sentence) << c.what;
    EXPECT_EQ(app.managers.blocks_workspace(here), c.keeps_workspace) << c.what;
  }
  // Any unsettled launch keeps every workspace, this one too.
  State launching = State::new_document();
  // No effect is filled in, so nothing here ties the launch to one workspace; being unsettled is
  // enough to hold both.
  manager::LaunchIntent intent;
  intent.id = 9;
  intent.state = DeliveryState::Accepted;
  launching.launches.push_back(intent);
  app.managers.adopt(launching);
  EXPECT_TRUE(app.managers.blocks_workspace(here));
  EXPECT_TRUE(app.managers.blocks_workspace(elsewhere));

  // Through the deletions: nothing changes, the sentence is reported and the board opens.
  State kept = State::new_document();
  kept.managers.push_back(role(here, room));
  app.managers.adopt(kept);
  // Starting from another page makes the switch to the board visible.
  app.shell_state.current_page = deskloom::page_office;
  app.rooms.remove_room(0, 1);
  EXPECT_EQ(app.shell_state.status, role_first);
  EXPECT_EQ(app.shell_state.current_page, deskloom::page_manager_tasks);
  EXPECT_EQ(app.settings().workspaces[0].groups.size(), 3u);
  // The refusal comes back as the result here, whereas remove_room() reports through the status
  // line.
  EXPECT_EQ(app.rooms.delete_workspace_at(0).error(),
            "Remove manager roles/templates and resolve pending tasks, deliveries, or launches before deleting this "
            "workspace.");
  EXPECT_EQ(app.settings().workspaces.size(), 2u);
  // With the manager records gone, the same room deletion goes through, which shows that the role
  // alone had held it.
  app.managers.adopt({});
  app.shell_state.status.clear();
  app.rooms.remove_room(0, 1);
  EXPECT_EQ(app.shell_state.status, "");
  EXPECT_EQ(app.settings().workspaces[0].groups.size(), 2u);
}

// A close request is answered by the next frame, and `closes` counts how often the window was
// really told to close. It has to reach 1 for the idle request and 2 only after the second one is
// confirmed.
TEST_F(AppTest, ClosingAsksWhileWorkRunsAndClosesAtOnceOtherwise) {
  write_settings(two_workspaces());
  auto& app = open();
  frame();
  app.close_requested(host->context());
  frame();
  EXPECT_EQ(host->shell().closes, 1) << "nothing runs: the window closes at once";
  EXPECT_FALSE(app.forms.exit.confirmation);

  add_running_agent("Worker");
  app.close_requested(host->context());
  frame();
  EXPECT_EQ(host->shell().closes, 1);
  EXPECT_TRUE(app.forms.exit.confirmation);
  // Keys are not routed while the confirmation is open.
  app.shell_state.selected_terminal = 0;
  // A selected and captured terminal is the one that would receive typing, so only the open
  // confirmation stands between the text and the process.
  app.shell_state.terminal_captured = true;
  host->context().events().push(gui::InputEvent{gui::EventKind::Text, 0, 0, true, false, "typed-while-asking"});
  frame();
  // A terminal's echo arrives some time after the write. Without the pause, text that had slipped
  // through might not be on the screen yet and the check would pass wrongly.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app.fleet.agents[0].terminal.screen().find("typed-while-asking"), std::string::npos);

  // Setting the flag stands in for the button of the dialog.
  app.forms.exit.confirmation = false;  // "Keep working"
  frame();
  EXPECT_TRUE(app.fleet.agents[0].running());
  EXPECT_EQ(host->shell().closes, 1);

  app.close_requested(host->context());
  frame();
  ASSERT_TRUE(app.forms.exit.confirmation);
  app.forms.exit.shutting_down = true;  // "Stop and exit"
  // Stopping the worker may take several frames, so the close is awaited rather than expected at
  // once.
  ASSERT_TRUE(frames_until([&] { return host->shell().closes == 2; }, 2s));
  EXPECT_TRUE(app.forms.exit.approved);
}

TEST_F(AppTest, RepaintsFollowTheWorkInFlight) {
  write_settings(two_workspaces());
  auto& app = open();
  // The scan begun at startup is work in flight too and has to end before the window can be called
  // idle.
  ASSERT_TRUE(frames_until([&] { return !app.discovery.rescan_results.has_value(); }));
  // The one frame an idle window asks for is the one at which its next update check is due.
  const auto idle = [&] {
    const auto deadline = host->context().repaint().deadline();
    // No deadline means that no frame was asked for at all.
    if (!deadline) return true;
    const double due = std::chrono::duration<double>(app.updates.next_check() - base::mono_now()).count();
    // Both sides are spans in seconds, so the two clocks need not share a starting point. With a
    // check due in 60 s, the next frame must be at least 59.999 s away; with one due in 0.2 s or
    // overdue, the bound is 0.999 s. The millisecond allows for the time between the two readings.
    return *deadline - host->context().now() >= std::max(due, 1.0) - 1e-3;
  };
  // Cleared first, so that the deadline read afterwards was set by this one frame and not left by
  // an earlier one.
  host->context().repaint().clear();
  frame();
  EXPECT_TRUE(idle()) << "an idle window asks for no frame";

  ASSERT_TRUE(app.terminals.launch_terminal_at(0, 0, "Cat", "/bin/cat", {}, false, false, std::nullopt, std::nullopt));
  frame();
  auto deadline = host->context().repaint().deadline();
  ASSERT_TRUE(deadline.has_value());
  // A pending launch has to be looked at again within 50 ms, or its result would wait for some
  // unrelated event; the tiny addition absorbs rounding.
  EXPECT_LE(*deadline - host->context().now(), 0.050 + 1e-9);

  ASSERT_TRUE(frames_until([&] { return app.fleet.agents.size() == 1; }));
  // A running terminal wakes the window when it has something to show, not on a clock: once the
  // launch's own work has settled (its saved settings, the shell's first screen), a frame asks for
  // no other.
  EXPECT_TRUE(frames_until([&] {
    // Each attempt clears the old request and judges only its own frame, so the loop ends at the
    // first frame that asks for nothing soon.
    host->context().repaint().clear();
    frame();
    return idle();
  })) << "an idle running terminal asks for no frame";
  // The window is also woken by other work (the application connections' polls answer the frames
  // that sent them), so the terminal's own wakes are counted on the way to the window's.
  auto terminal_wakes = std::make_shared<std::atomic<std::uint64_t>>(0);
  app.fleet.agents[0].terminal.set_wake([terminal_wakes, waker = host->context().waker()] {
    terminal_wakes->fetch_add(1);
    waker.wake();
  });
  ASSERT_TRUE(app.fleet.agents[0].terminal.write("shown\n"));
  const auto until = std::chrono::steady_clock::now() + 60s;
  // No frame runs in this loop: the wake has to come from the terminal's output alone. The minute
  // is only an upper limit for a slow machine.
  while (terminal_wakes->load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(terminal_wakes->load(), 0u) << "the terminal's output woke nobody";
  const auto count = [&](const std::string& text) {
    const std::string screen = app.fleet.agents[0].terminal.screen();
    std::size_t found = 0;
    // The search resumes one character after each hit, so every occurrence on the screen is
    // counted.
    for (std::size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++found;
    return found;
  };
  // The echo of the line and cat's copy of it may come in two reads, each woken while shown: both
  // are on the screen before the terminal goes out of view.
  ASSERT_TRUE(frames_until([&] { return count("shown") == 2; }));

  // Out of view, its output changes nothing on screen and wakes nobody; back in view, the frame
  // that draws it asks for one more, which shows what came meanwhile.
  app.shell_state.selected_terminal.reset();
  // This frame puts the deselection into effect before the count is taken and anything is written.
  frame();
  const std::uint64_t hidden_wakes = terminal_wakes->load();
  ASSERT_TRUE(app.fleet.agents[0].terminal.write("unseen\n"));
  // The echo of the line and cat's copy of it.
  ASSERT_TRUE(frames_until([&] { return count("unseen") == 2; }));
  // The wait above watches the screen's text and not the wakes, so it can end even though none
  // came. The count must be exactly the same as before.
  EXPECT_EQ(terminal_wakes->load(), hidden_wakes) << "a hidden terminal's output woke the window";
  app.shell_state.selected_terminal = 0;
  host->context().repaint().clear();
  frame();
  deadline = host->context().repaint().deadline();
  ASSERT_TRUE(deadline.has_value()) << "the terminal came into view with output it had not woken for";
  // A deadline that is not later than the present asks for a frame at once.
  EXPECT_LE(*deadline, host->context().now());

  (void)app.fleet.agents[0].terminal.stop();
  ASSERT_TRUE(frames_until([&] { return !app.fleet.agents[0].running(); }));
  host->context().repaint().clear();
  frame();
  // An exited terminal must not keep the window repainting.
  EXPECT_TRUE(idle());
}

}  // namespace

// On a short display the launch dialog's body scrolls once "CLI arguments / model settings" opens,
// and Launch stays inside the dialog and on the display.
TEST_F(AppTest, TheLaunchButtonsStayInViewWhenTheArgumentsOpenOnAShortDisplay) {
  // The host is replaced before open(), so that the application starts on a display only 520 high.
  host = std::make_unique<gui::HeadlessHost>(1380, 520);
  write_settings(two_workspaces());
  auto& app = open();
  app.forms.terminal.open = true;
  app.forms.terminal.args = R"(["--model","a-model","--one","--two","--three","--four"])";
  // The layout's rectangles are recorded while drawing, so frames have to run before they can be
  // read or clicked.
  for (int i = 0; i < 3; ++i) frame();
  const float closed_body = app.shell_state.shell_layout.launch_body;
  click(app.shell_state.shell_layout.launch_arguments);
  for (int i = 0; i < 4; ++i) frame();
  EXPECT_GT(app.shell_state.shell_layout.launch_body, closed_body) << "the arguments section did not open";
  const gui::Rect window = app.shell_state.shell_layout.launch_window,
                  button = app.shell_state.shell_layout.launch_button;
  // The dialog must end on the display, and the button must end at least 8 above the dialog's
  // lower edge.
  EXPECT_LE(window.y1, 520.0f);
  EXPECT_GE(button.y0, window.y0);
  EXPECT_LE(button.y1, window.y1 - 8) << "Launch was pushed out of the dialog";
  // A click on it launches.
  app.forms.terminal.command = "/bin/true";
  // The long arguments were there only to fill the section; an empty array goes with "/bin/true"
  // for the real launch.
  app.forms.terminal.args = "[]";
  click(button);
  // An accepted launch closes the form; if it stayed open, the status line printed here tells why.
  EXPECT_FALSE(app.forms.terminal.open) << app.shell_state.status;
}

}  // namespace deskloom_app_test
