// The office: the new-room form, what each campus action does to the rooms and the selection,
// the workspace menu's arrangement reset, and the rooms as drawn and clicked in headless frames.
// Every refusal leaves the settings as they were; every save that fails (through the file seam)
// leaves them byte-identical in memory and on disk.

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "base/fs/fault.hpp"
#include "campus/campus.hpp"
#include "campus/drawn.hpp"
#include "campus_occupants/occupants.hpp"
#include "deskloom_test_support.hpp"
#include "frame_picture.hpp"
#include "screen_text.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace office_test {

namespace {

using deskloom_test::read_file;
using deskloom_test::write_file;
namespace fault = base::fs::fault;

// Fixture for most of the tests here. A test writes the settings file first and then calls open(),
// since the app takes its rooms from that file. The helpers work on the inherited app and host, so
// they are called after open(). Actions then go through app.office, and the outcome is read from
// the settings, shell_state and the file on disk.
class Office : public deskloom_test::AppTest {
 protected:
  // Serializes the settings held in memory, so two calls can be compared byte for byte around an
  // action. A serialization failure is recorded as a test failure and yields an empty string,
  // which lets the calling test run on to its other checks.
  std::string snapshot() const {
    auto bytes = app->settings().to_compact();
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  }
  // Describes a failure in the write step of a file whose path contains workspaces.json. The plan
  // does nothing by itself: it takes effect while a fault::Scoped built from it is alive.
  static fault::Plan failing_save() { return {.step = fault::Step::Write, .path_contains = "workspaces.json"}; }


  // FindWindowByName searches the current ImGui context, so the host's context is made current
  // first. ImGui keeps a window's record after the window stops being submitted, so a non-null
  // pointer is not enough; Active tells whether it is being shown now.
  bool window_shown(const char* title) {
    ImGui::SetCurrentContext(host->context().imgui());
    ImGuiWindow* window = ImGui::FindWindowByName(title);
    return window && window->Active;
  }
};

TEST_F(Office, RoomRenamesNeedAUniqueNameOfOneToOneHundredBytes) {
  write_settings(two_workspaces());
  auto& app = open();
  const std::string before = snapshot();
  const std::string refusal = "Choose a unique room name (1–100 bytes).";
  // The refused names below depend on these rooms. "Review" repeats room 1 exactly, "  rESEARCH "
  // repeats room 2 once spaces are trimmed and case is ignored, the blanks trim to nothing, and
  // 101 letters are one byte over the limit.
  ASSERT_EQ(app.settings().workspaces[0].groups, (std::vector<std::string>{"Build", "Review", "Research"}));
  for (const std::string& text : {std::string("Review"), std::string("  rESEARCH "), std::string("   "),
                                  std::string(101, 'r')}) {
    // Cleared before each attempt, so that the message left by the previous refusal cannot satisfy
    // the check for this one.
    app.shell_state.status.clear();
    app.office.action(office::RenameRoom{0, text});
    EXPECT_EQ(app.shell_state.status, refusal) << text;
    EXPECT_EQ(snapshot(), before) << text;
  }
  app.shell_state.status.clear();
  // The uniqueness check has to skip the room being renamed, or a room could not change the letter
  // case of its own name. The name is stored trimmed, as "BUILD".
  app.office.action(office::RenameRoom{0, "  BUILD  "});
  EXPECT_EQ(app.shell_state.status, "") << "its own name in other letter case is accepted";
  EXPECT_EQ(app.settings().workspaces[0].groups[0], "BUILD");
  // Exactly 100 bytes is accepted; together with the refused 101 this pins the upper bound from
  // both sides.
  app.office.action(office::RenameRoom{1, std::string(100, 'x')});
  EXPECT_EQ(app.settings().workspaces[0].groups[1], std::string(100, 'x'));
  // Loads the file afresh, which shows that the rename reached the disk and not just the settings
  // in memory.
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(reread->settings.workspaces[0].groups[0], "BUILD");
}

TEST_F(Office, FailedSavesPutEveryRoomChangeBack) {
  storage::Settings settings = two_workspaces();
  // Gives the reset case a frame to lose. It belongs to room 1, while the frame case moves room 2,
  // so the two cases touch different entries.
  settings.workspaces[0].room_frames[1] = {10, 20, 400, 300};
  write_settings(settings);
  auto& app = open();
  // SetRoomFrame names a room by its group id, whereas room_frames is keyed by the room's index.
  // The id taken from position 2 therefore shows up later as room_frames.at(2).
  const base::GroupId room_two = app.settings().workspaces[0].group_ids[2];
  struct Case {
    const char* name;
    office::CampusAction action;
    // An empty prefix matches every string, so for those cases the only demand on the status is
    // that it is not empty.
    std::string status_prefix;
  };
  const Case cases[] = {
      {"rename", office::RenameRoom{0, "Renamed"}, ""},
      {"desks", office::SetDeskCount{0, 9}, "Could not save desk count: "},
      {"frame", office::SetRoomFrame{room_two, {0, 0, 500, 400}}, ""},
      {"reset", office::ResetArrangement{}, ""},
  };
  for (const Case& c : cases) {
    const std::string before = snapshot();
    const std::string on_disk = read_file(settings_path);
    app.shell_state.status.clear();
    {
      // The failure covers just the one action. It ends with the block, before the checks read the
      // file and before the next case starts.
      fault::Scoped failing(failing_save());
      app.office.action(c.action);
    }
    EXPECT_FALSE(app.shell_state.status.empty()) << c.name;
    EXPECT_TRUE(app.shell_state.status.starts_with(c.status_prefix)) << c.name << ": " << app.shell_state.status;
    EXPECT_EQ(snapshot(), before) << c.name;
    EXPECT_EQ(read_file(settings_path), on_disk) << c.name;
  }

  // The same actions without a failure change the file.
  app.office.action(office::SetRoomFrame{room_two, {0, 0, 500, 400}});
  EXPECT_EQ(app.settings().workspaces[0].room_frames.at(2), (storage::RoomFrame{0, 0, 500, 400}));
  // Two frames exist by now, the one seeded for room 1 and the one just set for room 2. The reset
  // has to drop both for the map to be empty.
  app.office.action(office::ResetArrangement{});
  EXPECT_TRUE(app.settings().workspaces[0].room_frames.empty());
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_TRUE(reread->settings.workspaces[0].room_frames.empty());
}

TEST_F(Office, DeskCountsKeepADeskForEveryAgentInTheRoom) {
  write_settings(two_workspaces());
  auto& app = open();
  // One running and one exited agent share room 1. The exited one still holds its desk, which is
  // why the smallest count accepted below is 2 and not 1.
  add_running_agent("cat one", 0, 1);
  add_exited_agent("done one", 0, 1);
  struct Case {
    std::uint64_t count;
    std::string status;
    std::uint64_t seats;
  };
  // The order matters, because the cases share one app. The three refusals come first and must
  // leave the original 4 seats; then 2, the exact need of the room, and 128, the upper limit, are
  // accepted. A count of 0 breaks both rules and is answered with the range message, not with the
  // one about agents.
  for (const Case& c : {Case{1, "This room needs at least 2 desks for occupied or reserved agents", 4},
                        Case{0, "Each room keeps 1–128 desks", 4}, Case{129, "Each room keeps 1–128 desks", 4},
                        Case{2, "", 2}, Case{128, "", 128}}) {
    app.shell_state.status.clear();
    app.office.action(office::SetDeskCount{1, c.count});
    EXPECT_EQ(app.shell_state.status, c.status) << c.count;
    EXPECT_EQ(app.settings().workspaces[0].seats[1], c.seats) << c.count;
  }
}

TEST_F(Office, WithSettingsThatFailedToLoadRoomsStayPutButDeskCountsChangeForTheSession) {
  // Text that is not valid JSON makes the load fail. The app still opens with usable rooms, but
  // persistent() is false, and that state drives the rest of the test.
  write_file(settings_path, "{ not json");
  auto& app = open();
  ASSERT_FALSE(app.persistent());
  const base::GroupId first = app.settings().workspaces[0].group_ids[0];
  const std::string before = snapshot();
  for (const office::CampusAction& action :
       {office::CampusAction(office::SetRoomFrame{first, {0, 0, 400, 300}}), office::CampusAction(office::RenameRoom{0, "New"}),
        office::CampusAction(office::ResetArrangement{})}) {
    app.shell_state.status.clear();
    // Set before every action so that the check below can tell a refusal that leaves the keyboard
    // with the terminal from an action that releases it.
    app.shell_state.terminal_captured = true;
    app.office.action(action);
    EXPECT_EQ(app.shell_state.status, "Room changes unavailable: local settings storage needs repair.");
    EXPECT_TRUE(app.shell_state.terminal_captured) << "a refusal for repair keeps the terminal's keyboard";
    EXPECT_EQ(snapshot(), before);
  }
  // The capture flag is still true from the last refusal, so finding it false afterwards shows
  // that the accepted action released the keyboard. The count changes in memory, while the
  // unreadable file keeps its exact content.
  app.office.action(office::SetDeskCount{0, 7});
  EXPECT_EQ(app.settings().workspaces[0].seats[0], 7u);
  EXPECT_FALSE(app.shell_state.terminal_captured);
  EXPECT_EQ(read_file(settings_path), "{ not json");
}

TEST_F(Office, KeysSelectTheirAgentsAndPagesFollowTheManagerActions) {
  write_settings(two_workspaces());
  auto& app = open();
  add_running_agent("first", 0, 0);
  add_running_agent("second", 0, 1);
  // For these agents the key is the index in the fleet's list: key 1 is "second". Key 5 lies past
  // the two agents and leaves the selection alone.
  app.office.action(office::SelectOccupant{1});
  EXPECT_EQ(app.shell_state.selected_terminal, 1u);
  app.office.action(office::SelectOccupant{5});
  EXPECT_EQ(app.shell_state.selected_terminal, 1u) << "a key naming no agent changes nothing";
  // Keys of structured agents start at 64, so this one asks for structured agent 0, and none has
  // been added.
  app.office.action(office::SwitchAccount{64});
  EXPECT_EQ(app.shell_state.selected_terminal, 1u) << "no structured agent 0";

  app.office.action(office::OpenRoomManager{1});
  EXPECT_EQ(app.shell_state.current_page, deskloom::page_manager_tasks);
  // Opening a room's manager narrows the task board to that room's group id. The workspace manager
  // clears the scope again, and an empty scope stands for the whole workspace.
  EXPECT_EQ(app.shell_state.task_board_scope, app.settings().workspaces[0].group_ids[1]);
  app.office.action(office::OpenWorkspaceManager{});
  EXPECT_FALSE(app.shell_state.task_board_scope) << "the whole workspace again";

  app.office.action(office::AddTerminal{2});
  EXPECT_EQ(app.shell_state.selected_room, 2u);
  EXPECT_TRUE(app.forms.terminal.open);
  // Closes the form that the previous action opened, so that it does not stay open during the
  // steps that follow.
  app.forms.terminal.open = false;

  // No provider is located: the start fails and the selection stays.
  drop_discovery();
  app.discovery.providers.clear();
  // The room is selected even though the start fails. What must not change is the list of chat
  // agents and the selected terminal, and the status has to say something about the failure.
  app.office.action(office::AddStructuredAgent{1, 0});
  EXPECT_EQ(app.shell_state.selected_room, 1u);
  EXPECT_TRUE(app.fleet.chat_agents.empty());
  EXPECT_EQ(app.shell_state.selected_terminal, 1u);
  EXPECT_FALSE(app.shell_state.status.empty());

  app.office.action(office::DeleteRoom{2});
  // The request is held as a pair of workspace index and room index, here workspace 0 and room 2,
  // which the confirmation window works from.
  EXPECT_EQ(app.forms.pending.room_deletion, (std::pair<std::size_t, std::size_t>(0, 2)));
}

TEST_F(Office, TheNewRoomFormCreatesOnEnterAndKeepsItsTextOnRefusal) {
  write_settings(two_workspaces());
  auto& app = open();
  app.forms.room.open = true;
  frame();
  // Differs from the existing "Review" only in case, so creation is refused. The form stays open
  // with its text, and the user can correct the name instead of typing it again.
  app.forms.room.name = "review";
  EXPECT_FALSE(app.office.create_room_from_form());
  EXPECT_EQ(app.shell_state.status, "A room with that name already exists");
  EXPECT_TRUE(app.forms.room.open);
  EXPECT_EQ(app.forms.room.name, "review");

  // Typed into the field and ended with Enter.
  app.forms.room.name.clear();
  // Draws the form with the emptied name. The click below takes its target from office_layout,
  // which is filled by drawing, so a frame has to come first.
  frame();
  click(app.shell_state.office_layout.new_room_field);
  host->type_text("Planning");
  frame();
  EXPECT_EQ(app.forms.room.name, "Planning");
  // Press and release are fed in separate frames, so the form gets one whole frame in which Enter
  // is down.
  host->key(gui::Key::Enter, true);
  frame();
  host->key(gui::Key::Enter, false);
  frame();
  EXPECT_EQ(app.settings().workspaces[0].groups.back(), "Planning");
  // The new room is appended after the three existing ones, so it has index 3 and becomes the
  // selection. Unlike after a refusal, the form closes and its text is cleared.
  EXPECT_EQ(app.shell_state.selected_room, 3u);
  EXPECT_FALSE(app.forms.room.open);
  EXPECT_TRUE(app.forms.room.name.empty());
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->settings.workspaces[0].groups.size(), 4u);
}

TEST_F(Office, TheCampusShowsEveryRoomAndItsAgentsAndAnswersTheirClicks) {
  write_settings(two_workspaces());
  auto& app = open();
  add_running_agent("worker", 0, 1);
  add_exited_agent("finished", 0, 1);
  frame();
  frame();
  const auto& rooms = app.shell_state.office_layout.rooms;
  ASSERT_EQ(rooms.size(), 3u);
  // The main area is wide: the three rooms stand side by side, all inside it.
  EXPECT_FLOAT_EQ(rooms[0].card.y0, rooms[1].card.y0);
  EXPECT_FLOAT_EQ(rooms[1].card.y0, rooms[2].card.y0);
  // Equal top edges alone would also hold for cards lying on top of each other. Each card must
  // begin to the right of where the one before it ends.
  EXPECT_GT(rooms[1].card.x0, rooms[0].card.x1);
  EXPECT_GT(rooms[2].card.x0, rooms[1].card.x1);
  for (const auto& room : rooms) {
    EXPECT_GE(room.card.x0, 232);
    EXPECT_LE(room.card.x1, 1380);
  }
  ASSERT_EQ(app.shell_state.office_layout.occupants.size(), 2u);
  EXPECT_EQ(app.shell_state.office_layout.occupants[0].key, 0u);
  EXPECT_EQ(app.shell_state.office_layout.occupants[1].key, 1u);
  EXPECT_GT(app.shell_state.office_layout.occupants[0].rect.x0, rooms[1].card.x0) << "their desks are in room 1";

  // The second occupant is the exited agent: its desk can still be clicked and selects it like a
  // running one.
  click(app.shell_state.office_layout.occupants[1].rect);
  EXPECT_EQ(app.shell_state.selected_terminal, 1u);

  // The current room's desk count, above the campus.
  app.shell_state.selected_room = 1;
  frame();
  // The room starts with 4 desks. Two clicks bring it to 3 and then 2; the third would leave 1
  // desk for two agents and is refused with the message checked below.
  click(app.shell_state.office_layout.rooms[1].fewer_desks);
  click(app.shell_state.office_layout.rooms[1].fewer_desks);
  click(app.shell_state.office_layout.rooms[1].fewer_desks);
  EXPECT_EQ(app.settings().workspaces[0].seats[1], 2u) << "a desk stays for each worker";
  EXPECT_EQ(app.shell_state.status, "This room needs at least 2 desks for occupied or reserved agents");

  // Deleting the occupied room: the confirmation names the blocker and cannot delete.
  app.office.action(office::DeleteRoom{1});
  ASSERT_EQ(app.forms.pending.room_deletion, (std::pair<std::size_t, std::size_t>(0, 1)));
  frame();
  EXPECT_TRUE(window_shown("Delete room?"));
  app.forms.pending.room_deletion.reset();
  frame();
  // Room 2 holds no agents, so it can be removed, leaving two of the three rooms. The call goes
  // straight to the room code, without the confirmation window.
  app.rooms.remove_room(0, 2);
  EXPECT_EQ(app.settings().workspaces[0].groups.size(), 2u);
}

TEST_F(Office, EachRoomsManagerLeadsItsDesksWhereverItWasStarted) {
  write_settings(two_workspaces());
  auto& app = open();
  // Two workers and, started between them, the room's manager.
  for (const auto& [name, id] : {std::pair("Worker A", 700), std::pair("Lead", 701), std::pair("Worker B", 702)}) {
    // The command path does not exist, so no real provider runs behind the agent. The stopped flag
    // and the error are then overwritten by hand, which lets it take a desk as a live agent would.
    conversation_view::ChatAgent agent = conversation_view::ChatAgent::start_acp_with_env(
        name, 0, app.settings().workspaces[0].group_ids[0], structured::ProviderKind::OpenCode,
        {"/nonexistent/opencode", {}}, "/", {});
    agent.stopped = false;
    agent.error.clear();
    agent.id = base::AgentId(static_cast<std::uint64_t>(id));
    agent.room = 0;
    app.fleet.chat_agents.push_back(std::move(agent));
  }
  manager::ManagerSnapshot state = manager::ManagerSnapshot::new_document();
  manager::ManagerRecord lead;
  // A manager is tied to its agent by id alone. Id 701 is "Lead", second in the list, so its desk
  // key is 64 + 1 = 65, between the two workers' keys 64 and 66.
  lead.agent_id = base::AgentId(701);
  lead.scope = manager::GroupScope{app.settings().workspaces[0].id, app.settings().workspaces[0].group_ids[0]};
  state.managers.push_back(lead);
  app.managers.adopt(state);
  frame();
  frame();
  // Collected by key, so the checks do not depend on the order in which the layout lists the
  // desks.
  std::map<std::uint64_t, gui::Rect> desks;
  for (const auto& occupant : app.shell_state.office_layout.occupants) desks[occupant.key] = occupant.rect;
  ASSERT_EQ(desks.size(), 3u);
  const gui::Rect room = app.shell_state.office_layout.rooms[0].card;
  const gui::Rect manager = desks[65], first = desks[64], second = desks[66];
  EXPECT_NEAR((manager.x0 + manager.x1) / 2, (room.x0 + room.x1) / 2, 1) << "the manager sits in its slot";
  // Screen y grows downwards: the manager's bottom edge lies above the top of the workers' desks.
  EXPECT_LT(manager.y1, first.y0);
  EXPECT_FLOAT_EQ(first.y0, second.y0) << "the workers share the first desk row";
  EXPECT_GT(second.x0, first.x1) << "each worker has its own desk";
  click(manager);
  // Key 65 translates back to chat index 65 - 64 = 1.
  EXPECT_EQ(app.shell_state.selected_chat, 1u);
}

class OfficeRoutes : public deskloom_test::ScreenTest {};

// A route's hover text on the office floor names the rule saved for it, as a viewer's Team floor
// does; a route that follows its default rule names none.
TEST_F(OfficeRoutes, ARoutesHoverTextNamesTheRuleSavedForIt) {
  write_settings(two_workspaces());
  auto& app = open();
  for (const auto& [name, id, room] : {std::tuple("Ada", 700, 0), std::tuple("Bo", 701, 2), std::tuple("Cy", 702, 1)}) {
    conversation_view::ChatAgent agent = conversation_view::ChatAgent::start_acp_with_env(
        name, 0, app.settings().workspaces[0].group_ids[room], structured::ProviderKind::OpenCode,
        {"/nonexistent/opencode", {}}, "/", {});
    agent.id = base::AgentId(static_cast<std::uint64_t>(id));
    agent.room = static_cast<std::size_t>(room);
    app.fleet.chat_agents.push_back(std::move(agent));
  }
  namespace graph = collaboration_graph;
  const graph::Link ruled{base::AgentId(700), base::AgentId(701), "review", graph::LinkKind::Handoff, {}, {}};
  const graph::Link plain{base::AgentId(700), base::AgentId(702), "", graph::LinkKind::Handoff, {}, {}};
  graph::Graph& collaboration = app.settings_for_tests().workspaces[0].collaboration;
  // The order of the links gives the route numbers used below: route 0 is the one with a saved
  // rule, route 1 the one without.
  collaboration.links = {ruled, plain};
  collaboration.rules = {graph::LinkRule{ruled, "Pass it on.", graph::RuleTrigger::Approved, 2}};
  frame();
  frame();
  const auto* cache =
      host->context().memory().find<campus::RouteGeometryCache>(campus::memory_id("route-geometry", 0));
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(cache->polylines.size(), 2u);
  // The cache is replaced frame by frame: the paths are taken as they are now.
  const std::map<std::size_t, campus::Polyline> paths = cache->polylines;
  // The helper below dereferences this result without a check of its own, so the test stops here
  // if the campus was not drawn.
  ASSERT_NE(campus::drawn(host->context(), 0), nullptr);
  // The hover text of route `index`: the pointer on the middle of each stretch of its path in turn,
  // until one lies clear of the robots it passes.
  auto hover_text = [&](std::size_t index) {
    // Walks the path stretch by stretch. The points are in campus coordinates, so the drawn origin
    // is added to reach the screen, and it is read again for each stretch. The " / " between two
    // agents' names marks a route's text. If no stretch shows it, the result is empty and the
    // searches for expected text fail.
    const campus::Polyline path = paths.at(index);
    std::string shown;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      const ImVec2 origin = campus::drawn(host->context(), 0)->transform.origin;
      host->move_mouse((path[i].x + path[i + 1].x) / 2 + origin.x, (path[i].y + path[i + 1].y) / 2 + origin.y);
      frame();
      frame();
      const std::string shown = screen();
      if (shown.find(" / ") != std::string::npos) return shown;
    }
    return shown;
  };
  const std::string saved = hover_text(0);
  EXPECT_NE(saved.find("Any role \u2192 Any role \u00b7 review"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Approved \u00b7 max 2"), std::string::npos) << saved;
  const std::string standing = hover_text(1);
  // Checked before the absence below: it proves that the text of route 1 was really on screen,
  // without which a missing "max 3" would mean nothing.
  EXPECT_NE(standing.find("Ada / Cy"), std::string::npos) << standing;
  EXPECT_EQ(standing.find("max 3"), std::string::npos) << "the default rule is not named:\n" << standing;
}

// The occupants the office draws and the host publishes come from one builder: a structured
// agent's task and review lines, its instruction when it has no task, its role and state words and
// its colour.
TEST_F(Office, EveryDeskCarriesItsAgentsTasksRoleAndColour) {
  storage::Settings settings = two_workspaces();
  // Only one of these two entries is expected on a desk. The OpenCode agent gets {4, 5, 6}, while
  // the Kiro agent is expected to carry provider_color("Kiro CLI") although a colour is stored
  // under "Kiro".
  settings.campus_provider_colors["Kiro"] = {1, 2, 3};
  settings.campus_provider_colors["OpenCode"] = {4, 5, 6};
  write_settings(settings);
  auto& app = open();
  const storage::Workspace& loom = app.settings().workspaces[0];
  struct Agent {
    const char* name;
    std::uint64_t id;
    structured::ProviderKind provider;
    std::size_t room;
  };
  const Agent agents[] = {{"Parser", 700, structured::ProviderKind::Kiro, 0},
                          {"Delegate", 701, structured::ProviderKind::Cursor, 0},
                          {"Lead", 702, structured::ProviderKind::OpenCode, 1},
                          {"Chief", 703, structured::ProviderKind::Claude, 2}};
  for (const Agent& a : agents) {
    conversation_view::ChatAgent agent = conversation_view::ChatAgent::start_acp_with_env(
        a.name, 0, loom.group_ids[a.room], a.provider, {"/nonexistent/provider", {}}, "/", {});
    agent.stopped = false;
    agent.error.clear();
    agent.id = base::AgentId(a.id);
    agent.room = a.room;
    app.fleet.chat_agents.push_back(std::move(agent));
  }
  app.fleet.chat_agents[1].initial_instruction = "Task delegated by Chief (agent-provided task):\nSweep the logs";

  manager::ManagerSnapshot state = manager::ManagerSnapshot::new_document();
  std::uint64_t next = 1;
  // Ids are handed out from 1 in call order, and the expected lines quote them, so inserting or
  // moving a call changes the numbers in the cases. Every task is filed under room 0's group, yet
  // agent 702 in room 1 is expected to show its tasks: the assignee decides, not the group.
  const auto task = [&](std::string title, manager::ManagedTaskState at, std::optional<std::uint64_t> assignee,
                        std::optional<std::uint64_t> reviewer, base::WorkspaceId workspace) {
    manager::ManagedTask t;
    t.id = base::ManagedTaskId(next++);
    t.workspace_id = workspace;
    t.group_id = loom.group_ids[0];
    t.title = std::move(title);
    t.state = at;
    if (assignee) t.assignee_id = base::AgentId(*assignee);
    if (reviewer) t.reviewer_id = base::AgentId(*reviewer);
    state.tasks.push_back(std::move(t));
  };
  using S = manager::ManagedTaskState;
  // Of these five tasks agent 700 shows two: #1, which it works on, and #4, which it reviews. #2
  // is done, #3 is cancelled and #5 belongs to the other workspace. Task #4 also appears at its
  // assignee's desk, 702, as a task instead of a review.
  task("Write the parser", S::Running, 700, std::nullopt, loom.id);
  task("Old work", S::Done, 700, std::nullopt, loom.id);
  task("Dropped", S::Cancelled, 700, std::nullopt, loom.id);
  task("Check the docs", S::AwaitingReview, 702, 700, loom.id);
  task("Elsewhere", S::Queued, 700, std::nullopt, app.settings().workspaces[1].id);
  // These become tasks #6 to #18. With #4, agent 702 has 14 open tasks; the expected remainder of
  // 2 follows from a limit of 12 lines.
  for (int i = 0; i < 13; ++i) task("Chore " + std::to_string(i), S::Queued, 702, std::nullopt, loom.id);
  manager::ManagerRecord lead;
  lead.agent_id = base::AgentId(702);
  lead.scope = manager::GroupScope{loom.id, loom.group_ids[1]};
  lead.state = manager::ManagerRunState::NeedsAttention;
  manager::ManagerRecord chief;
  chief.agent_id = base::AgentId(703);
  chief.scope = manager::WorkspaceScope{loom.id};
  state.managers.push_back(lead);
  state.managers.push_back(chief);
  app.managers.adopt(state);

  const campus_occupants::Sources sources{app.settings(), app.fleet.agents, app.fleet.chat_agents,
                                          app.managers.state()};
  struct Case {
    std::size_t room;
    std::uint64_t key;
    std::uint64_t agent;
    std::vector<std::string> tasks;  // every line, or the first ones when more are counted
    std::uint64_t additional;
    std::string status_text;
    campus_visuals::Role role;
    campus_visuals::Status status;
    theme::Color accent;
    std::string model_provider;
  };
  // Each key is 64 plus the agent's position in chat_agents, whatever its room. Lead's
  // NeedsAttention state outranks the connecting state that the other three show, and Chief, with
  // neither a task nor an instruction, has no lines at all.
  const Case cases[] = {
      {0, 64, 700, {"Task #1 \u00b7 Running\nWrite the parser", "Review #4 \u00b7 AwaitingReview\nCheck the docs"}, 0,
       "Worker \u00b7 Connecting", campus_visuals::Role::Worker, campus_visuals::Status::Connecting,
       campus_visuals::provider_color("Kiro CLI"), "Kiro"},
      {0, 65, 701, {"Initial instruction\nTask delegated by Chief (agent-provided task):\nSweep the logs"}, 0,
       "Worker \u00b7 Connecting", campus_visuals::Role::Worker, campus_visuals::Status::Connecting,
       campus_visuals::provider_color("Cursor"), "Cursor"},
      {1, 66, 702, {"Task #4 \u00b7 AwaitingReview\nCheck the docs", "Task #6 \u00b7 Queued\nChore 0"}, 2,
       "Group manager \u00b7 Needs attention", campus_visuals::Role::GroupManager, campus_visuals::Status::Error,
       theme::Color{4, 5, 6, 255}, "OpenCode"},
      {2, 67, 703, {}, 0, "Workspace manager \u00b7 Connecting", campus_visuals::Role::WorkspaceManager,
       campus_visuals::Status::Connecting, campus_visuals::provider_color("Claude Code"), "Claude"},
  };
  for (const Case& c : cases) {
    const std::vector<campus_occupants::Seat> seats = campus_occupants::room_occupants(sources, 0, c.room);
    const auto seat = std::find_if(seats.begin(), seats.end(), [&](const auto& s) { return s.occupant.key == c.key; });
    ASSERT_NE(seat, seats.end()) << c.key;
    const campus::Occupant& o = seat->occupant;
    if (c.additional == 0) {
      EXPECT_EQ(o.summary.tasks, c.tasks) << c.key;
    } else {
      // The size is asserted first because the comparison after it walks as many drawn lines as
      // the case lists; a shorter list would be read past its end.
      ASSERT_EQ(o.summary.tasks.size(), campus_occupants::max_task_lines) << c.key;
      EXPECT_TRUE(std::equal(c.tasks.begin(), c.tasks.end(), o.summary.tasks.begin())) << o.summary.tasks[0];
    }
    EXPECT_EQ(o.summary.additional_tasks, c.additional) << c.key;
    EXPECT_EQ(o.status_text, c.status_text) << c.key;
    EXPECT_EQ(o.role, c.role) << c.key;
    EXPECT_EQ(o.status, c.status) << c.key;
    // The accent is compared with full opacity, whatever alpha the expected colour carries.
    EXPECT_EQ(o.accent, (theme::Color{c.accent.r, c.accent.g, c.accent.b, 255})) << c.key;
    EXPECT_EQ(o.model_provider, c.model_provider) << c.key;
    EXPECT_EQ(seat->agent, base::AgentId(c.agent)) << c.key;
    EXPECT_FALSE(seat->terminal);
  }
}

// The hover card of a desk on this computer shows what the agent works on, as a viewer's does.
TEST_F(Office, AWorkingAgentsHoverCardShowsItsTask) {
  write_settings(two_workspaces());
  auto& app = open();
  drop_discovery();
  // Stands a scripted server in for the provider, in a mode that does not finish its turn, so the
  // agent stays at work while the card is inspected.
  app.discovery.providers = {{deskloom::Provider::Kiro,
                              providers::Command{"/usr/bin/python3",
                                                 {deskloom_test::source("runtime/tests/fixture_acp_server.py"), "--mode",
                                                  "never-ending"}}}};
  auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Kiro, 0, 0, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  app.fleet.chat_agents[0].queued_prompt = "go";
  const base::AgentId id = app.fleet.chat_agents[0].id;
  // Waits for three things at once: the agent is working on the queued prompt, the manager state
  // has a record of it, and nothing is left to save. The assignment below names the agent by id,
  // so that record has to exist first. The record is looked up anew in each frame.
  ASSERT_TRUE(frames_until([&] {
    const manager::AgentRecord* record = app.managers.state().find_agent(id);
    return app.fleet.chat_agents[0].state() == conversation_view::AgentState::Working && record &&
           !app.managers.has_unsaved();
  })) << app.fleet.chat_agents[0].activity_label() << " " << (app.managers.state().find_agent(id) != nullptr) << " "
         << app.managers.has_unsaved() << " " << app.managers.storage_error();
  const storage::Workspace& loom = app.settings().workspaces[0];
  // Creates and assigns the task within one edit. An error from either command is passed out as
  // the result of the edit, and success returns the task's id for use in the expected text.
  auto made = app.managers.edit([&](manager::ManagerEngine& engine) -> base::Result<std::uint64_t> {
    manager::ManagerCommand::CreateTask create;
    create.title = "Tune the lexer";
    create.description = "Faster";
    create.acceptance_criteria = "Bench";
    create.group_id = loom.group_ids[0];
    auto created = engine.apply(manager::Actor{}, manager::ManagerCommand(std::move(create)));
    if (!created) return base::fail(created.error());
    const manager::ManagedTask& task = engine.snapshot().tasks.back();
    manager::ManagerCommand::AssignTask assign;
    assign.task_id = task.id;
    // The assignment states which revision of the task it is based on, so it is taken from the
    // task just created.
    assign.expected_task_revision = task.revision;
    assign.agent_id = id;
    // Copied before the next command runs, since task is a reference into the engine's snapshot
    // and that command changes the task.
    const std::uint64_t task_id = task.id.value;
    auto assigned = engine.apply(manager::Actor{}, manager::ManagerCommand(std::move(assign)));
    if (!assigned) return base::fail(assigned.error());
    return task_id;
  });
  ASSERT_TRUE(made) << made.error();
  frame();
  frame();
  const office::OccupantLayout* desk = nullptr;
  for (const auto& occupant : app.shell_state.office_layout.occupants)
    if (occupant.key == office::structured_key_base) desk = &occupant;
  ASSERT_TRUE(desk);
  host->move_mouse((desk->rect.x0 + desk->rect.x1) / 2, (desk->rect.y0 + desk->rect.y1) / 2);
  screen_text::ScreenText reader;
  // Declared outside the wait, so that a timeout can print the last text that was on screen.
  std::string text;
  const std::string line = fmt::format("Task #{} \u00b7 ", *made);
  ASSERT_TRUE(frames_until([&] {
    ImGui::SetCurrentContext(host->context().imgui());
    text = reader.read();
    return text.find(line) != std::string::npos;
  })) << text;
  EXPECT_NE(text.find("\nTune the lexer\t"), std::string::npos) << text;
  EXPECT_EQ(text.find("No current managed assignment"), std::string::npos) << text;
  // Writes a picture only if the variable names a folder. The checks are done by then, so the
  // picture does not affect them.
  if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS"))
    frame_picture::write(*host, std::string(shots) + "/office-hover-task.png");
}

TEST_F(Office, ResetArrangementForgetsTheFramesAndAsksTheCampusToRefit) {
  storage::Settings settings = two_workspaces();
  settings.workspaces[0].room_frames[0] = {0, 0, 400, 300};
  write_settings(settings);
  auto& app = open();
  frame();
  const std::uint64_t index = 0;
  // Rebuilds the id under which the refit request is stored: the name hashed with a seed made from
  // the workspace index. All eight bytes of the index enter the hash, so a narrower integer type
  // would give another id and the lookups would miss.
  const ImGuiID request = ImHashStr("campus-view-request", 0, ImHashData(&index, sizeof index));
  {
    fault::Scoped failing(failing_save());
    app.office.reset_arrangement();
  }
  EXPECT_TRUE(app.shell_state.status.starts_with("Could not reset arrangement: ")) << app.shell_state.status;
  EXPECT_EQ(app.settings().workspaces[0].room_frames.size(), 1u);
  ASSERT_NE(host->context().memory().find<bool>(request), nullptr) << "the campus refits in every case";
  // Removes the request left by the failed reset. Otherwise the lookup after the next reset would
  // find the old entry and pass without a new request.
  host->context().memory().erase(request);

  app.shell_state.status.clear();
  app.office.reset_arrangement();
  EXPECT_TRUE(app.settings().workspaces[0].room_frames.empty());
  EXPECT_NE(host->context().memory().find<bool>(request), nullptr);
  // Without frames left the reset saves unchanged settings and still refits.
  host->context().memory().erase(request);
  const std::string on_disk = read_file(settings_path);
  app.office.reset_arrangement();
  EXPECT_EQ(read_file(settings_path), on_disk);
  EXPECT_NE(host->context().memory().find<bool>(request), nullptr);
  // The status was last cleared before the first successful reset, so this covers both that one
  // and the reset with nothing to forget.
  EXPECT_TRUE(app.shell_state.status.empty());
}

}  // namespace

}  // namespace office_test
