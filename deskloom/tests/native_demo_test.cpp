// The offline demonstration in headless frames: its seed, the eighteen stages under a clock the
// test moves, the recording lines, and a step whose target the user removed. The agents are real
// processes; here they run the quick scripted providers, so that a gate waits only as long as a
// real reply takes. The promo provider itself is checked against the real conversations.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>

#include "base/clock.hpp"
#include "campus/camera_gestures.hpp"
#include "campus/campus.hpp"
#include "conversation_view/chat_agent.hpp"
#include "deskloom_test_support.hpp"
#include "native_demo/native_demo.hpp"
#include "screen_text.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace native_demo_test {

namespace {

using namespace deskloom_test;
using conversation_view::ChatAgent;
using native_demo::Specialty;

// Answers at once in either protocol: the application-server fixture, or with "--acp" the ACP one.
std::string quick_provider() {
  return "import os, sys\n"
         "args = sys.argv[1:]\n"
         "script = 'fixture_acp_server.py' if '--acp' in args else 'fixture_app_server.py'\n"
         "os.execv(sys.executable, [sys.executable, os.path.join('" +
         source("runtime/tests") + "', script)] + args)\n";
}

// The box of the first run of the frame's text that reads exactly `text`.
std::optional<gui::Rect> box(const std::string& screen, const std::string& text) {
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string run;
    std::getline(fields, run, '\t');
    if (run != text) continue;
    gui::Rect found;
    fields >> found.x0 >> found.y0 >> found.x1 >> found.y1;
    return found;
  }
  return std::nullopt;
}

class NativeDemo : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    unsetenv(native_demo::recording_variable);
    write_file(root / "quick_provider.py", quick_provider());
  }
  void TearDown() override {
    unsetenv(native_demo::recording_variable);
    AppTest::TearDown();
  }

  deskloom::Deskloom& open_demo() {
    deskloom::StartOptions options{{"deskloom", "--demo-smoke"}, settings_path, deskloom::offline_update_source(),
                                   deskloom::offline_provider_sources()};
    options.demo_clock = &clock;
    options.demo_provider = (root / "quick_provider.py").string();
    app = std::make_unique<deskloom::Deskloom>(host->context(), std::move(options));
    return *app;
  }

  // Moves the script's clock to `seconds` into the current stage.
  void at(double seconds) {
    const auto target = *app->demo().timers().stage_start + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    clock.advance(std::chrono::duration_cast<base::Millis>(target - clock.now_mono()));
    frame();
  }

  // Runs frames until the stage moved on to `stage` (a gate may wait for real replies).
  void reach(std::uint64_t stage) {
    ASSERT_TRUE(frames_until([&] { return app->demo().timers().stage == stage; }, 30s))
        << "stuck in stage " << app->demo().timers().stage << ": " << app->shell_state.status;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> list;
    for (const ChatAgent& agent : app->fleet.chat_agents) list.push_back(agent.name);
    return list;
  }

  const collaboration_graph::Graph& graph() const { return app->settings().workspaces[0].collaboration; }

  std::size_t placed() const { return graph().positions.size(); }

  base::TestClock clock;
};

TEST(NativeDemoArguments, OnlyTheWholeArgumentStartsTheDemonstration) {
  const struct {
    std::vector<std::string> args;
    bool on;
  } cases[] = {
      {{"deskloom", "--demo-smoke"}, true},
      {{"deskloom", "--candidate-profile-root", "/tmp/x", "--demo-smoke"}, true},
      {{"deskloom", "--demo-smoke=1"}, false},
      {{"deskloom", "--demo-smoke "}, false},
      {{"deskloom"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(native_demo::enabled(c.args), c.on) << c.args.back();
  // The script moves first in every frame, right after the dictation frame opens.
  EXPECT_EQ(deskloom::Deskloom::frame_steps()[1].name, "demonstration: script");
}

TEST_F(NativeDemo, SetupSeedsOneWorkspaceTheAccountsAndAReadOnlyManagerStateAndWritesNothing) {
  storage::Settings settings = two_workspaces();
  settings.workspaces.push_back(settings.workspaces[1]);
  settings.workspaces[2].id = base::WorkspaceId(settings.allocate_workspace_id());
  settings.workspaces[2].name = "Third";
  settings.workspaces[2].group_ids = {base::GroupId(settings.allocate_group_id())};
  settings.accounts.push_back(
      accounts::ProviderAccount{false, settings.allocate_agent_id(), "Mine", storage::StructuredProvider::Kiro});
  write_settings(settings);
  const std::string saved = read_file(settings_path);
  const base::GroupId first_room = settings.workspaces[0].group_ids[0];

  testing::internal::CaptureStderr();
  deskloom::Deskloom& demo = open_demo();
  frame();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("NATIVE_DEMO_STAGE"), std::string::npos) << err;

  ASSERT_EQ(demo.settings().workspaces.size(), 1u);
  const storage::Workspace& shown = demo.settings().workspaces[0];
  EXPECT_EQ(shown.id, settings.workspaces[0].id);
  EXPECT_EQ(shown.name, "Launch workspace · DEMO");
  EXPECT_EQ(shown.groups, std::vector<std::string>{"Build"});
  EXPECT_EQ(shown.group_ids, std::vector<base::GroupId>{first_room});
  EXPECT_EQ(shown.seats, std::vector<std::uint64_t>{4});
  EXPECT_EQ(shown.room_frames, (std::map<std::uint64_t, storage::RoomFrame>{{0, {20, 20, 820, 820}}}));
  EXPECT_TRUE(shown.collaboration.links.empty());
  EXPECT_TRUE(shown.collaboration.positions.empty());
  ASSERT_EQ(demo.settings().accounts.size(), 3u);
  const char* account_names[] = {"Personal · Demo", "Studio · Demo", "Research · Demo"};
  for (std::size_t i = 0; i < 3; ++i) {
    const accounts::ProviderAccount& account = demo.settings().accounts[i];
    EXPECT_EQ(account.id, 900 + i);
    EXPECT_EQ(account.name, account_names[i]);
    EXPECT_EQ(account.provider, storage::StructuredProvider::Codex);
    EXPECT_FALSE(account.api_key);
  }

  // Astra alone, the workspace's manager, selected; nothing located, no discovery taken.
  EXPECT_EQ(names(), std::vector<std::string>{"Astra"});
  EXPECT_EQ(demo.shell_state.selected_chat, std::optional<std::size_t>(0));
  EXPECT_EQ(demo.shell_state.current_page, deskloom::page_office);
  EXPECT_TRUE(demo.in_self_test());
  EXPECT_TRUE(demo.discovery.providers.empty());
  EXPECT_FALSE(demo.discovery.rescan_results.has_value());
  EXPECT_EQ(shown.collaboration.specialties.at(demo.fleet.chat_agents[0].id), std::set<Specialty>{Specialty::Orchestrator});
  EXPECT_EQ(demo.managers.storage_error(), "Offline demonstration; orchestration execution disabled");
  const manager::ManagerSnapshot& state = demo.managers.state();
  ASSERT_EQ(state.groups.size(), 1u);
  EXPECT_EQ(state.groups[0].id, first_room);
  EXPECT_EQ(state.groups[0].display_name, "Build");
  ASSERT_EQ(state.agents.size(), 1u);
  EXPECT_EQ(state.agents[0].display_name, "Astra");
  EXPECT_TRUE(demo.managers.is_workspace_manager(demo.fleet.chat_agents[0].id.value, shown.id));
  EXPECT_FALSE(demo.managers.persistent());
  // The manager board knows the size of the seeded state: nothing of it waits for a save.
  EXPECT_TRUE(demo.managers.snapshot_gauge().bytes.has_value());
  EXPECT_FALSE(demo.managers.snapshot_gauge().pending);
  // The agents run the local script: no provider version is checked, and the card says why.
  const inspector_card::ProviderControls controls = demo.maintenance.provider_controls(0);
  EXPECT_EQ(controls.status, provider_maintenance::demonstration_status);
  EXPECT_FALSE(controls.can_update);
  EXPECT_TRUE(demo.maintenance.checks.empty());

  // Switching an agent's account is refused while the manager store cannot settle.
  auto switched = demo.switcher.switch_agent_account(0, 901);
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error(), "Wait for current state to finish saving before switching.");

  // The application's own writers keep their changes in memory: the profile's file is untouched.
  demo.save();
  auto created = demo.rooms.create_room_at(0, "Extra");
  EXPECT_TRUE(created.has_value()) << (created ? "" : created.error());
  auto recorded = demo.commit([](storage::Settings& next) -> base::Result<bool> {
    next.release_notes_seen = "9.9.9";
    return true;
  }, deskloom::Deskloom::saved_when_loaded("Could not save: "));
  EXPECT_TRUE(recorded.has_value());
  frame();
  close_app();
  EXPECT_EQ(read_file(settings_path), saved);
}

TEST_F(NativeDemo, TheStagesFollowTheirGatesActionsAndSelections) {
  write_settings(two_workspaces());
  // The workspace's folder is a repository with one changed file, for the stage that shows them.
  write_file(root / "project" / "notes.txt", "first\n");
  const std::string git = "cd '" + (root / "project").string() + "' && git -c user.name=t -c user.email=t@t ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm c").c_str()), 0);
  write_file(root / "project" / "notes.txt", "second\n");
  testing::internal::CaptureStderr();
  deskloom::Deskloom& demo = open_demo();
  const base::GroupId build = demo.settings().workspaces[0].group_ids[0];
  auto selected = [&] { return demo.shell_state.selected_chat ? demo.fleet.chat_agents[*demo.shell_state.selected_chat].name : std::string("none"); };
  auto composer = [&] { return demo.fleet.chat_agents[0].console.draft; };

  // Stage 0: the opening text appears in Astra's composer at 2 s, not before.
  at(1.99);
  EXPECT_EQ(demo.demo().timers().stage, 0u);
  EXPECT_EQ(composer(), "");
  // A camera the user zoomed into is fitted again by the advance, in the frame that makes it.
  gui::Memory& memory = host->context().memory();
  const std::uint32_t camera = campus::memory_id("campus-camera", 0);
  ASSERT_NE(memory.find<campus::CampusCamera>(camera), nullptr);
  memory.put(camera, campus::CampusCamera{ImVec2(300, 200), memory.find<campus::CampusCamera>(camera)->world, 3});
  at(1.995);
  ASSERT_FLOAT_EQ(memory.find<campus::CampusCamera>(camera)->zoom, 3);
  at(2.0);
  EXPECT_EQ(demo.demo().timers().stage, 1u);
  EXPECT_EQ(composer(), native_demo::opening_text);
  EXPECT_FALSE(demo.demo().timers().stage_changed) << "the office takes the flag";
  EXPECT_FLOAT_EQ(memory.find<campus::CampusCamera>(camera)->zoom, 1);
  EXPECT_EQ(memory.find<campus::CampusCamera>(camera)->pan.x, 0);
  EXPECT_FALSE(demo.demo().timers().screenshot_taken);

  // Stage 1: at 3 s the text is taken from the composer and sent to Astra.
  at(2.99);
  EXPECT_EQ(demo.demo().timers().stage, 1u);
  at(3.0);
  EXPECT_EQ(demo.demo().timers().stage, 2u);
  EXPECT_EQ(composer(), "");

  // Stage 2 waits for Astra's reply however long past its 2 s; then Atlas manages Build.
  at(2.0);
  EXPECT_EQ(demo.demo().timers().stage, 2u);
  reach(3);
  EXPECT_EQ(names(), (std::vector<std::string>{"Astra", "Atlas"}));
  EXPECT_EQ(selected(), "Atlas");
  EXPECT_EQ(demo.managers.manager_role(demo.fleet.chat_agents[1].id.value, demo.settings().workspaces[0].id, build), 1);
  // Astra's desk stands in the middle of Build, clear of the corners the others will take.
  EXPECT_EQ(graph().positions.at(demo.fleet.chat_agents[0].id), (collaboration_graph::Placement{build, 32768, 34000}));
  EXPECT_EQ(placed(), 1u);

  // Stage 3: Forge and Prism, the planner's handoff to the builder, position 2 selected; the two
  // are placed from here on.
  at(2.0);
  reach(4);
  EXPECT_EQ(names(), (std::vector<std::string>{"Astra", "Atlas", "Forge", "Prism"}));
  EXPECT_EQ(demo.fleet.chat_agents[2].provider, structured::ProviderKind::Cursor);
  EXPECT_EQ(demo.fleet.chat_agents[3].provider, structured::ProviderKind::Kiro);
  EXPECT_EQ(selected(), "Forge");
  ASSERT_EQ(graph().links.size(), 1u);
  EXPECT_EQ(graph().links[0].kind, collaboration_graph::LinkKind::Handoff);
  EXPECT_EQ(graph().links[0].from, demo.fleet.chat_agents[1].id);
  EXPECT_EQ(graph().links[0].to, demo.fleet.chat_agents[2].id);
  EXPECT_EQ(graph().links[0].from_role, Specialty::Planner);
  EXPECT_EQ(graph().links[0].to_role, Specialty::Builder);
  EXPECT_EQ(graph().positions.at(demo.fleet.chat_agents[2].id), (collaboration_graph::Placement{build, 9000, 12000}));
  EXPECT_EQ(graph().positions.at(demo.fleet.chat_agents[3].id), (collaboration_graph::Placement{build, 56000, 12000}));
  EXPECT_EQ(placed(), 3u);

  // Stage 4 has no agent gate: Forge is prompted at 2 s.
  at(2.0);
  EXPECT_EQ(demo.demo().timers().stage, 5u);
  EXPECT_EQ(selected(), "Forge");
  // Stage 5 waits for Forge, then hands over to Prism.
  at(2.0);
  reach(6);
  EXPECT_EQ(selected(), "Prism");
  EXPECT_EQ(graph().links.size(), 2u);

  // Stage 6: Scout and Lens, two collaborations, Lens prompted last and selected.
  at(2.0);
  reach(7);
  EXPECT_EQ(names().size(), 6u);
  EXPECT_EQ(selected(), "Lens");
  EXPECT_EQ(graph().links.size(), 4u);
  EXPECT_EQ(graph().links[2].kind, collaboration_graph::LinkKind::Collaborate);
  EXPECT_EQ(graph().positions.at(demo.fleet.chat_agents[4].id), (collaboration_graph::Placement{build, 9000, 56000}));
  EXPECT_EQ(graph().positions.at(demo.fleet.chat_agents[5].id), (collaboration_graph::Placement{build, 56000, 56000}));
  EXPECT_EQ(placed(), 5u);
  // Build's four desks are all taken (Atlas, Forge, Prism, Scout) when Lens comes: it gets a fifth.
  EXPECT_EQ(demo.settings().workspaces[0].seats[0], 5u);
  EXPECT_EQ(demo.rooms.occupied_desks(0, 0), 5u);

  // Stage 7: Forge keeps its builder role and becomes an advisor as well.
  at(2.0);
  reach(8);
  EXPECT_EQ(graph().specialties.at(demo.fleet.chat_agents[2].id), (std::set<Specialty>{Specialty::Builder, Specialty::Advisor}));
  // On the floor the six agents of Build sit at six desks, none over another.
  frame();
  const auto& desks = demo.shell_state.office_layout.occupants;
  ASSERT_EQ(desks.size(), 6u);
  for (std::size_t i = 0; i < desks.size(); ++i) {
    for (std::size_t j = i + 1; j < desks.size(); ++j) {
      const gui::Rect& a = desks[i].rect;
      const gui::Rect& b = desks[j].rect;
      EXPECT_FALSE(a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1)
          << names()[desks[i].key - office::structured_key_base] << " lies on "
          << names()[desks[j].key - office::structured_key_base];
    }
  }

  // Stage 8: room Build II with Lyra as its manager and Nova prompted.
  at(2.0);
  reach(9);
  const storage::Workspace& shown = demo.settings().workspaces[0];
  EXPECT_EQ(shown.groups, (std::vector<std::string>{"Build", "Build II"}));
  EXPECT_EQ(shown.room_frames.at(1), (storage::RoomFrame{910, 20, 820, 820}));
  EXPECT_EQ(demo.fleet.chat_agents[6].name, "Lyra");
  EXPECT_EQ(demo.fleet.chat_agents[6].group, shown.group_ids[1]);
  EXPECT_EQ(demo.managers.manager_role(demo.fleet.chat_agents[6].id.value, shown.id, shown.group_ids[1]), 1);
  EXPECT_EQ(selected(), "Nova");

  // Stage 9 waits 4 s and for Nova: Research and Review with their managers, twelve agents.
  at(3.99);
  EXPECT_EQ(demo.demo().timers().stage, 9u);
  at(4.0);
  reach(10);
  EXPECT_EQ(names(), (std::vector<std::string>{"Astra", "Atlas", "Forge", "Prism", "Scout", "Lens", "Lyra", "Nova",
                                               "Sage", "Iris", "Vega", "Orbit"}));
  EXPECT_EQ(demo.settings().workspaces[0].groups,
            (std::vector<std::string>{"Build", "Build II", "Research", "Review"}));
  EXPECT_EQ(demo.settings().workspaces[0].room_frames.at(2), (storage::RoomFrame{20, 910, 820, 820}));
  EXPECT_EQ(demo.settings().workspaces[0].room_frames.at(3), (storage::RoomFrame{910, 910, 820, 820}));
  EXPECT_EQ(demo.managers.state().groups.size(), 4u);
  EXPECT_EQ(demo.managers.state().agents.size(), 12u);
  EXPECT_EQ(selected(), "Astra");
  EXPECT_EQ(placed(), 5u);
  for (std::size_t room = 0; room < 4; ++room) {
    EXPECT_LE(demo.rooms.occupied_desks(0, room), demo.settings().workspaces[0].seats[room]) << "room " << room;
  }

  // Stages 10 to 13 and their selections.
  at(3.0);
  reach(11);
  const struct {
    double seconds;
    std::uint64_t next;
    const char* selected;
  } timed[] = {{4, 12, "Astra"}, {8, 13, "Forge"}, {8, 14, "Astra"}};
  for (const auto& step : timed) {
    at(step.seconds - 0.01);
    EXPECT_EQ(demo.demo().timers().stage, step.next - 1);
    at(step.seconds);
    EXPECT_EQ(demo.demo().timers().stage, step.next);
    EXPECT_EQ(selected(), step.selected);
  }

  // Stage 14: the composer types twelve characters a second after the first second.
  const struct {
    double t;
    std::size_t chars;
  } typing[] = {{1.0, 0}, {1.5, 6}, {2.0, 12}, {6.83, 69}, {6.834, 70}, {8.99, 70}};
  for (const auto& typed : typing) {
    at(typed.t);
    EXPECT_EQ(composer(), native_demo::typed_text.substr(0, typed.chars)) << "t=" << typed.t;
  }
  at(9.0);
  EXPECT_EQ(demo.demo().timers().stage, 15u);
  EXPECT_EQ(composer(), "");
  EXPECT_EQ(demo.shell_state.current_page, deskloom::page_manager_tasks);
  EXPECT_FALSE(demo.shell_state.selected_chat.has_value());
  EXPECT_EQ(demo.manager_ui.selected_task, std::optional<base::ManagedTaskId>(base::ManagedTaskId(7001)));
  const manager::ManagerSnapshot& state = demo.managers.state();
  ASSERT_EQ(state.tasks.size(), 1u);
  EXPECT_EQ(state.tasks[0].title, "Build the launch experience");
  EXPECT_EQ(state.tasks[0].state, manager::ManagedTaskState::Running);
  EXPECT_EQ(state.tasks[0].assignee_id, std::optional<base::AgentId>(demo.fleet.chat_agents[2].id));
  EXPECT_EQ(state.tasks[0].reviewer_id, std::optional<base::AgentId>(demo.fleet.chat_agents[3].id));
  ASSERT_EQ(state.task_step_journals.size(), 1u);
  const manager::TaskStepJournal& journal = state.task_step_journals[0];
  ASSERT_EQ(journal.steps.size(), 5u);
  EXPECT_EQ(journal.steps[3].label, "Run focused checks");
  EXPECT_EQ(journal.steps[3].state, manager::TaskStepState::InProgress);
  EXPECT_EQ(journal.steps[4].changed_at_ms, std::optional<std::uint64_t>(5000));
  EXPECT_EQ(journal.reported_by, demo.fleet.chat_agents[2].id);
  EXPECT_TRUE(demo.managers.snapshot_gauge().bytes.has_value());
  EXPECT_FALSE(demo.managers.snapshot_gauge().pending);
  EXPECT_EQ(native_demo::id(demo.fleet.chat_agents), demo.fleet.chat_agents[2].id.value);
  // The manager page draws the task the script selected.
  frame();

  // Stage 15 shows the floor with the file changes; stage 16 ends that request.
  at(10.0);
  EXPECT_EQ(demo.demo().timers().stage, 16u);
  EXPECT_EQ(demo.shell_state.current_page, deskloom::page_office);
  EXPECT_TRUE(demo.demo().timers().sidebar_flag);
  EXPECT_EQ(selected(), "Forge");
  // The sidebar shows them without a click: the switch is on "File changes" with the listing.
  screen_text::ScreenText reader;
  EXPECT_TRUE(frames_until([&] { return screen_text::shows(reader.read(), "M notes.txt"); })) << reader.read();
  at(10.0);
  EXPECT_EQ(demo.demo().timers().stage, 17u);
  EXPECT_FALSE(demo.demo().timers().sidebar_flag);
  EXPECT_EQ(selected(), "Astra");
  // With the flag cleared the switch is the user's again: "History" stays chosen.
  frame();
  const auto history = box(reader.read(), "History");
  ASSERT_TRUE(history) << reader.read();
  click(*history);
  frame();
  EXPECT_TRUE(screen_text::shows(reader.read(), "CONVERSATION HISTORY")) << reader.read();
  EXPECT_FALSE(screen_text::shows(reader.read(), "M notes.txt")) << reader.read();
  at(21.99);
  EXPECT_EQ(demo.demo().timers().stage, 17u);
  at(22.0);
  EXPECT_EQ(demo.demo().timers().stage, 18u);
  // Stage 18 is final.
  at(600.0);
  EXPECT_EQ(demo.demo().timers().stage, 18u);
  EXPECT_EQ(placed(), 5u);

  const std::string err = testing::internal::GetCapturedStderr();
  std::string expected;
  for (int stage = 1; stage <= 18; ++stage) expected += "NATIVE_DEMO_STAGE " + std::to_string(stage) + "\n";
  std::string stages;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("NATIVE_DEMO_")) stages += line + "\n";
  }
  EXPECT_EQ(stages, expected) << err;
}

TEST_F(NativeDemo, ScreenshotsComeOnePerStageUnlessRecordingAndGapsFromTheSecondFrame) {
  write_settings(two_workspaces());
  deskloom::Deskloom& demo = open_demo();
  gui::Context& ui = host->context();

  // Not recording: one screenshot 1.5 s into the stage.
  at(1.49);
  EXPECT_FALSE(ui.screenshot_requested());
  at(1.5);
  EXPECT_TRUE(ui.screenshot_requested());
  EXPECT_TRUE(demo.demo().timers().screenshot_taken);
  ui.deliver_screenshot(gui::Image{});
  ASSERT_TRUE(ui.take_screenshot().has_value());
  at(1.9);
  EXPECT_FALSE(ui.screenshot_requested());
  // The advance clears the flag, so the next stage gets its own.
  at(2.0);
  EXPECT_EQ(demo.demo().timers().stage, 1u);
  EXPECT_FALSE(demo.demo().timers().screenshot_taken);

  // Recording, with the variable present but empty: gap lines from the second recorded frame
  // on, at 151 ms and not at 150 ms, and no screenshot.
  setenv(native_demo::recording_variable, "", 1);
  testing::internal::CaptureStderr();
  frame();
  clock.advance(base::Millis(150));
  frame();
  clock.advance(base::Millis(151));
  frame();
  clock.advance(base::Millis(2000));
  frame();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "NATIVE_DEMO_FRAME_GAP_MS 151 stage=1\nNATIVE_DEMO_FRAME_GAP_MS 2000 stage=1\n");
  EXPECT_GE(std::chrono::duration<double>(clock.now_mono() - *demo.demo().timers().stage_start).count(), 1.5);
  EXPECT_FALSE(ui.screenshot_requested());
  EXPECT_FALSE(demo.demo().timers().screenshot_taken);
}

TEST_F(NativeDemo, AStepWhoseTargetIsGoneIsSkippedAndAGateWaitsForItsAgent) {
  write_settings(two_workspaces());
  deskloom::Deskloom& demo = open_demo();
  // The user removes Astra before the script sends her the opening text.
  at(2.0);
  demo.fleet.chat_agents[0].retire();
  frame();
  ASSERT_TRUE(demo.fleet.chat_agents.empty());
  testing::internal::CaptureStderr();
  at(3.0);
  EXPECT_EQ(demo.demo().timers().stage, 2u);
  // Stage 2 waits for Astra, without a time-out.
  at(3600.0);
  EXPECT_EQ(demo.demo().timers().stage, 2u);
  // Direct uses of the operations on what is gone.
  deskloom::ApplicationDemoHost host(demo);
  native_demo::prompt(host, "Nobody", "Hello");
  native_demo::link(host, "Nobody", "Astra", native_demo::LinkKind::Handoff, Specialty::Builder, Specialty::Reviewer);
  native_demo::set_room_manager(host, 1, 7);
  EXPECT_FALSE(native_demo::room(host, "Build").has_value());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "NATIVE_DEMO_STEP_SKIPPED stage=1: no agent named Astra\n"
            "NATIVE_DEMO_STAGE 2\n"
            "NATIVE_DEMO_STEP_SKIPPED stage=2: no agent named Nobody\n"
            "NATIVE_DEMO_STEP_SKIPPED stage=2: no agent named Nobody\n"
            "NATIVE_DEMO_STEP_SKIPPED stage=2: room 7 no longer exists\n"
            "NATIVE_DEMO_STEP_SKIPPED stage=2: Could not add room Build: A room with that name already exists\n");
  EXPECT_TRUE(graph().links.empty());
}

// The promo provider through our own conversations: Codex's application server and the ACP
// conversation as Cursor, Kiro and OpenCode speak it. Every agent answers in its role, with the
// tool its role calls for; the same agent and prompt give the same reply.
TEST(PromoProvider, EachConversationGetsItsRolesReplyWithItsTool) {
  using structured::ProviderKind;
  const struct {
    ProviderKind provider;
    const char* name;
    const char* tool;    // the title of the tool item the reply shows
    const char* output;  // part of the tool's output, when it runs a command
  } cases[] = {
      {ProviderKind::Codex, "Forge", "Editing: src/launch/LaunchPage.tsx", ""},
      {ProviderKind::Codex, "Orbit", "Running: git diff --stat", "2 files changed"},
      {ProviderKind::Codex, "Orbit", "Running: git diff --stat", "2 files changed"},
      {ProviderKind::Cursor, "Nova", "Edit src/launch/LaunchPage.tsx", ""},
      {ProviderKind::Kiro, "Prism", "git diff --stat", "2 files changed"},
      {ProviderKind::OpenCode, "Scout", "rg -n \"requestAccess\" src docs", "src/api/access.ts"},
      {ProviderKind::OpenCode, "Atlas", "", ""},
  };
  char pattern[] = "/tmp/loomhall-promo-XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  std::vector<ChatAgent> agents;
  std::vector<std::vector<structured::ProviderEvent>> events(std::size(cases));
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {native_demo::promo_script(), c.name};
    if (c.provider != ProviderKind::Codex) arguments.emplace_back("--acp");
    ChatAgent agent = ChatAgent::start(c.provider, c.name, 0, base::GroupId{}, {deskloom::script_interpreter(), arguments},
                                       folder.string(), {});
    agent.open_session = true;
    agent.queued_prompt = "Take the next step on the launch page.";
    agents.push_back(std::move(agent));
  }
  auto all_finished = [&] {
    for (const ChatAgent& agent : agents) {
      if (!native_demo::finished(std::span<const ChatAgent>(&agent, 1), agent.name)) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (!all_finished() && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < agents.size(); ++i) {
      agents[i].poll();
      if (agents[i].conversation) {
        for (auto& event : agents[i].conversation->drain_events()) events[i].push_back(std::move(event));
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.name) + " over " + std::string(conversation_view::provider_label(c.provider)));
    ASSERT_TRUE(native_demo::finished(std::span<const ChatAgent>(&agents[i], 1), c.name)) << agents[i].error;
    const std::string reply = agents[i].latest_reply().value_or("");
    EXPECT_TRUE(reply.starts_with(std::string(c.name) + ", ") || reply.starts_with(std::string(c.name) + " here"))
        << reply;
    std::string titles;
    std::string outputs;
    for (const structured::ProviderEvent& event : events[i]) {
      if (const auto* started = std::get_if<structured::ItemStarted>(&event.kind)) titles += started->title + "\n";
      if (const auto* updated = std::get_if<structured::ItemUpdated>(&event.kind)) outputs += updated->output.value_or("");
      if (const auto* done = std::get_if<structured::ItemCompleted>(&event.kind)) outputs += done->output.value_or("");
    }
    if (*c.tool) EXPECT_NE(titles.find(c.tool), std::string::npos) << titles;
    else EXPECT_EQ(titles, "");
    EXPECT_NE(outputs.find(c.output), std::string::npos) << outputs;
  }
  // A planner's reply carries its plan.
  EXPECT_NE(agents[6].latest_reply().value_or("").find("1. Hero"), std::string::npos);
  EXPECT_EQ(agents[1].latest_reply(), agents[2].latest_reply());
  agents.clear();
  fs::remove_all(folder);
}

}  // namespace

}  // namespace native_demo_test
