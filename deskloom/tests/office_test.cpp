// The office: the new-room form, what each campus action does to the rooms and the selection,
// the workspace menu's arrangement reset, and the rooms as drawn and clicked in headless frames.
// Every refusal leaves the settings as they were; every save that fails (through the file seam)
// leaves them byte-identical in memory and on disk.

#include <imgui.h>
#include <imgui_internal.h>

#include "base/fs/fault.hpp"
#include "deskloom_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace office_test {

namespace {

using deskloom_test::read_file;
using deskloom_test::write_file;
namespace fault = base::fs::fault;

class Office : public deskloom_test::AppTest {
 protected:
  std::string snapshot() const {
    auto bytes = app->settings().to_compact();
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  }
  static fault::Plan failing_save() { return {.step = fault::Step::Write, .path_contains = "workspaces.json"}; }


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
  ASSERT_EQ(app.settings().workspaces[0].groups, (std::vector<std::string>{"Build", "Review", "Research"}));
  for (const std::string& text : {std::string("Review"), std::string("  rESEARCH "), std::string("   "),
                                  std::string(101, 'r')}) {
    app.shell_state.status.clear();
    app.office.action(office::RenameRoom{0, text});
    EXPECT_EQ(app.shell_state.status, refusal) << text;
    EXPECT_EQ(snapshot(), before) << text;
  }
  app.shell_state.status.clear();
  app.office.action(office::RenameRoom{0, "  BUILD  "});
  EXPECT_EQ(app.shell_state.status, "") << "its own name in other letter case is accepted";
  EXPECT_EQ(app.settings().workspaces[0].groups[0], "BUILD");
  app.office.action(office::RenameRoom{1, std::string(100, 'x')});
  EXPECT_EQ(app.settings().workspaces[0].groups[1], std::string(100, 'x'));
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(reread->settings.workspaces[0].groups[0], "BUILD");
}

TEST_F(Office, FailedSavesPutEveryRoomChangeBack) {
  storage::Settings settings = two_workspaces();
  settings.workspaces[0].room_frames[1] = {10, 20, 400, 300};
  write_settings(settings);
  auto& app = open();
  const base::GroupId room_two = app.settings().workspaces[0].group_ids[2];
  struct Case {
    const char* name;
    office::CampusAction action;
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
  app.office.action(office::ResetArrangement{});
  EXPECT_TRUE(app.settings().workspaces[0].room_frames.empty());
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_TRUE(reread->settings.workspaces[0].room_frames.empty());
}

TEST_F(Office, DeskCountsKeepADeskForEveryAgentInTheRoom) {
  write_settings(two_workspaces());
  auto& app = open();
  add_running_agent("cat one", 0, 1);
  add_exited_agent("done one", 0, 1);
  struct Case {
    std::uint64_t count;
    std::string status;
    std::uint64_t seats;
  };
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
  write_file(settings_path, "{ not json");
  auto& app = open();
  ASSERT_FALSE(app.persistent());
  const base::GroupId first = app.settings().workspaces[0].group_ids[0];
  const std::string before = snapshot();
  for (const office::CampusAction& action :
       {office::CampusAction(office::SetRoomFrame{first, {0, 0, 400, 300}}), office::CampusAction(office::RenameRoom{0, "New"}),
        office::CampusAction(office::ResetArrangement{})}) {
    app.shell_state.status.clear();
    app.shell_state.terminal_captured = true;
    app.office.action(action);
    EXPECT_EQ(app.shell_state.status, "Room changes unavailable: local settings storage needs repair.");
    EXPECT_TRUE(app.shell_state.terminal_captured) << "a refusal for repair keeps the terminal's keyboard";
    EXPECT_EQ(snapshot(), before);
  }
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
  app.office.action(office::SelectOccupant{1});
  EXPECT_EQ(app.shell_state.selected_terminal, 1u);
  app.office.action(office::SelectOccupant{5});
  EXPECT_EQ(app.shell_state.selected_terminal, 1u) << "a key naming no agent changes nothing";
  app.office.action(office::SwitchAccount{64});
  EXPECT_EQ(app.shell_state.selected_terminal, 1u) << "no structured agent 0";

  app.office.action(office::OpenRoomManager{1});
  EXPECT_EQ(app.shell_state.current_page, deskloom::page_manager_tasks);
  EXPECT_EQ(app.shell_state.task_board_scope, app.settings().workspaces[0].group_ids[1]);
  app.office.action(office::OpenWorkspaceManager{});
  EXPECT_FALSE(app.shell_state.task_board_scope) << "the whole workspace again";

  app.office.action(office::AddTerminal{2});
  EXPECT_EQ(app.shell_state.selected_room, 2u);
  EXPECT_TRUE(app.forms.terminal.open);
  app.forms.terminal.open = false;

  // No provider is located: the start fails and the selection stays.
  drop_discovery();
  app.discovery.providers.clear();
  app.office.action(office::AddStructuredAgent{1, 0});
  EXPECT_EQ(app.shell_state.selected_room, 1u);
  EXPECT_TRUE(app.fleet.chat_agents.empty());
  EXPECT_EQ(app.shell_state.selected_terminal, 1u);
  EXPECT_FALSE(app.shell_state.status.empty());

  app.office.action(office::DeleteRoom{2});
  EXPECT_EQ(app.forms.pending.room_deletion, (std::pair<std::size_t, std::size_t>(0, 2)));
}

TEST_F(Office, TheNewRoomFormCreatesOnEnterAndKeepsItsTextOnRefusal) {
  write_settings(two_workspaces());
  auto& app = open();
  app.forms.room.open = true;
  frame();
  app.forms.room.name = "review";
  EXPECT_FALSE(app.office.create_room_from_form());
  EXPECT_EQ(app.shell_state.status, "A room with that name already exists");
  EXPECT_TRUE(app.forms.room.open);
  EXPECT_EQ(app.forms.room.name, "review");

  // Typed into the field and ended with Enter.
  app.forms.room.name.clear();
  frame();
  click(app.shell_state.office_layout.new_room_field);
  host->type_text("Planning");
  frame();
  EXPECT_EQ(app.forms.room.name, "Planning");
  host->key(gui::Key::Enter, true);
  frame();
  host->key(gui::Key::Enter, false);
  frame();
  EXPECT_EQ(app.settings().workspaces[0].groups.back(), "Planning");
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

  click(app.shell_state.office_layout.occupants[1].rect);
  EXPECT_EQ(app.shell_state.selected_terminal, 1u);

  // The current room's desk count, above the campus.
  app.shell_state.selected_room = 1;
  frame();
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
  app.rooms.remove_room(0, 2);
  EXPECT_EQ(app.settings().workspaces[0].groups.size(), 2u);
}

TEST_F(Office, EachRoomsManagerLeadsItsDesksWhereverItWasStarted) {
  write_settings(two_workspaces());
  auto& app = open();
  // Two workers and, started between them, the room's manager.
  for (const auto& [name, id] : {std::pair("Worker A", 700), std::pair("Lead", 701), std::pair("Worker B", 702)}) {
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
  lead.agent_id = base::AgentId(701);
  lead.scope = manager::GroupScope{app.settings().workspaces[0].id, app.settings().workspaces[0].group_ids[0]};
  state.managers.push_back(lead);
  app.managers.adopt(state);
  frame();
  frame();
  std::map<std::uint64_t, gui::Rect> desks;
  for (const auto& occupant : app.shell_state.office_layout.occupants) desks[occupant.key] = occupant.rect;
  ASSERT_EQ(desks.size(), 3u);
  const gui::Rect room = app.shell_state.office_layout.rooms[0].card;
  const gui::Rect manager = desks[65], first = desks[64], second = desks[66];
  EXPECT_NEAR((manager.x0 + manager.x1) / 2, (room.x0 + room.x1) / 2, 1) << "the manager sits in its slot";
  EXPECT_LT(manager.y1, first.y0);
  EXPECT_FLOAT_EQ(first.y0, second.y0) << "the workers share the first desk row";
  EXPECT_GT(second.x0, first.x1) << "each worker has its own desk";
  click(manager);
  EXPECT_EQ(app.shell_state.selected_chat, 1u);
}

TEST_F(Office, ResetArrangementForgetsTheFramesAndAsksTheCampusToRefit) {
  storage::Settings settings = two_workspaces();
  settings.workspaces[0].room_frames[0] = {0, 0, 400, 300};
  write_settings(settings);
  auto& app = open();
  frame();
  const std::uint64_t index = 0;
  const ImGuiID request = ImHashStr("campus-view-request", 0, ImHashData(&index, sizeof index));
  {
    fault::Scoped failing(failing_save());
    app.office.reset_arrangement();
  }
  EXPECT_TRUE(app.shell_state.status.starts_with("Could not reset arrangement: ")) << app.shell_state.status;
  EXPECT_EQ(app.settings().workspaces[0].room_frames.size(), 1u);
  ASSERT_NE(host->context().memory().find<bool>(request), nullptr) << "the campus refits in every case";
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
  EXPECT_TRUE(app.shell_state.status.empty());
}

}  // namespace

}  // namespace office_test
