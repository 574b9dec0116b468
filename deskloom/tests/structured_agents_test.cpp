// Structured agents in the application: fresh starts and their refusals, the attach of saved
// conversations, the start-up restore queue, the kept-conversation sync with its two mended
// faults, the managers' feeding of consoles, and retiring. Providers are the scripted fixtures,
// run as real processes in a private profile.

#include <sys/stat.h>

#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "deskloom_test_support.hpp"
#include "layout_probe.hpp"
#include "wait_until.hpp"
#include "conversation_view/panel.hpp"
#include "profile/profile.hpp"
#include "screen_text.hpp"
#include "theme/room_combo.hpp"
#include "agent_fleet/kept_conversation.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace structured_agents_test {

namespace {

using conversation_view::ChatAgent;
using deskloom::Provider;
using deskloom_test::read_file;
using deskloom_test::source;
using structured::ProviderKind;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

providers::Command acp_fixture(const std::string& mode = "kiro") {
  return {"/usr/bin/python3", {source("runtime/tests/fixture_acp_server.py"), "--mode", mode}};
}

class StructuredAgents : public deskloom_test::AppTest {
 protected:
  // Discovery is over and the fixtures are the located tools; Claude Code is not located.
  void use_fixtures() {
    drop_discovery();
    app->discovery.providers = {{Provider::Codex, providers::Command{"/usr/bin/python3",
                                                            {source("runtime/tests/fixture_app_server.py")}}},
                      {Provider::Claude, std::nullopt},
                      {Provider::Kiro, acp_fixture()},
                      {Provider::Cursor, std::nullopt},
                      {Provider::OpenCode, acp_fixture()}};
  }

  static storage::ConversationProfile saved(const storage::Settings& settings, const std::string& name,
                                            std::uint64_t id, std::size_t room = 0,
                                            storage::StructuredProvider provider = storage::StructuredProvider::Kiro) {
    storage::ConversationProfile profile;
    profile.runtime.restore = true;
    profile.agent_id = base::AgentId(id);
    profile.workspace = 0;
    profile.workspace_id = settings.workspaces[0].id;
    profile.group = room;
    profile.group_id = settings.workspaces[0].group_ids[room];
    profile.provider = provider;
    profile.name = name;
    return profile;
  }

  // A structured agent with no provider process, placed by hand.
  static ChatAgent bare_agent(const std::string& name, std::uint64_t id, std::size_t room = 0) {
    ChatAgent agent = ChatAgent::start_acp_with_env(name, 0, base::GroupId(1), ProviderKind::OpenCode,
                                                    {"/nonexistent/opencode", {}}, "/", {});
    agent.stopped = false;
    agent.error.clear();
    agent.id = base::AgentId(id);
    agent.room = room;
    return agent;
  }

  screen_text::ScreenText reader;

  bool has_row(const ChatAgent& agent, const std::string& text) {
    for (const auto& row : agent.console.rows()) {
      if (row.body.find(text) != std::string::npos || row.output.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(StructuredAgents, FreshStartsRefuseInOrderAndNameAgentsByTheirIdentity) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  const std::uint64_t next = app->settings().next_identity;
  app->installer.provider = Provider::Codex;
  EXPECT_EQ(app->structured_agents.start_structured_at(ProviderKind::Codex, 0, 0, std::nullopt).error(),
            "Wait for installation to finish.");
  app->installer.provider.reset();
  EXPECT_EQ(app->structured_agents.start_structured_at(ProviderKind::Claude, 0, 0, std::nullopt).error(),
            "Install or locate Claude Code first.");
  EXPECT_EQ(app->settings().next_identity, next);

  accounts::ProviderAccount other;
  other.id = 900;
  other.name = "Kiro account";
  other.provider = storage::StructuredProvider::Kiro;
  app->settings_for_tests().accounts.push_back(other);
  auto first = app->structured_agents.start_structured_at(ProviderKind::Codex, 0, 1, 900);
  auto second = app->structured_agents.start_structured_at(ProviderKind::Codex, 0, 1, std::nullopt);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(app->fleet.chat_agents.size(), 2u);
  EXPECT_EQ(app->fleet.chat_agents[0].name, fmt::format("Codex {}", *first));
  EXPECT_EQ(app->fleet.chat_agents[1].name, fmt::format("Codex {}", *second));
  EXPECT_FALSE(app->fleet.chat_agents[0].account) << "an account of another provider is not used";
  EXPECT_TRUE(app->fleet.chat_agents[0].open_session);
  EXPECT_EQ(app->rooms.occupied_desks(0, 1), 2u);
  // The identity was saved before the launch.
  EXPECT_NE(read_file(settings_path).find(fmt::format("\"next_identity\": {}", *second + 1)), std::string::npos);

  app->start_structured(ProviderKind::Claude);
  EXPECT_EQ(app->shell_state.status, "Install or locate Claude Code first.");
  app->start_structured(ProviderKind::Kiro);
  EXPECT_EQ(app->shell_state.selected_chat, 2u);
  EXPECT_FALSE(app->shell_state.selected_terminal);
}

TEST_F(StructuredAgents, AttachRefusesGoneRoomsAndReturnsALiveAgentEvenAtCapacity) {
  storage::Settings settings = two_workspaces();
  write_settings(settings);
  open();
  use_fixtures();
  storage::ConversationProfile keeper = saved(app->settings(), "Keeper", 500, 1);
  keeper.thread_id = "thread-9";
  keeper.runtime.model = "fixture-large";
  keeper.runtime.reasoning_effort = "high";
  keeper.coordination = true;
  keeper.allow_edits = true;

  storage::ConversationProfile gone = keeper;
  gone.group_id = base::GroupId(123456);
  EXPECT_EQ(app->structured_agents.attach_conversation_at(gone, true).error(), "Cannot restore Keeper: its saved room is unavailable.");
  app->installer.provider = Provider::Kiro;
  EXPECT_EQ(app->structured_agents.attach_conversation_at(keeper, true).error(),
            "Wait for the provider installation to finish before resuming.");
  app->installer.provider.reset();
  storage::ConversationProfile cursor = keeper;
  cursor.provider = storage::StructuredProvider::Cursor;
  EXPECT_EQ(app->structured_agents.attach_conversation_at(cursor, true).error(), "Locate Cursor before resuming.");
  EXPECT_TRUE(app->fleet.chat_agents.empty());

  ASSERT_EQ(app->structured_agents.attach_conversation_at(keeper, true), 500u);
  ChatAgent& agent = app->fleet.chat_agents.front();
  EXPECT_EQ(agent.name, "Keeper");
  EXPECT_EQ(agent.saved_session, "thread-9");
  EXPECT_EQ(agent.pending_model, "fixture-large");
  EXPECT_EQ(agent.effort, "high");
  EXPECT_FALSE(agent.coordination) << "coordination is Codex's only";
  EXPECT_TRUE(agent.paused && agent.kept && agent.open_session && agent.session_recorded);
  EXPECT_EQ(agent.generation, 1u);
  EXPECT_EQ(agent.room, 1u);

  for (int i = 0; i < 31; ++i) add_running_agent(fmt::format("cat {}", i), 1, 0);
  ASSERT_EQ(app->terminals.running_processes(), 32u);
  EXPECT_EQ(app->structured_agents.attach_conversation_at(keeper, false), 500u);
  EXPECT_EQ(app->fleet.chat_agents.size(), 1u);
  EXPECT_EQ(app->structured_agents.attach_conversation_at(saved(app->settings(), "Other", 501), true).error(),
            "Agent capacity reached; stop an agent first.");
}

// The managers' records decide who sits at a desk, which role the inspector names and which
// generation a resumed agent continues from.
TEST_F(StructuredAgents, TheManagersRecordsSeatTheAgentNameItsRoleAndCarryItsGeneration) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  app->settings_for_tests().workspaces[0].seats[1] = 1;
  app->fleet.chat_agents.push_back(bare_agent("Lead", 600, 1));
  app->fleet.chat_agents.push_back(bare_agent("Helper", 601, 1));
  const base::WorkspaceId here = app->settings().workspaces[0].id;
  EXPECT_EQ(app->rooms.occupied_desks(0, 1), 2u);
  conversation_view::RoomChoice rooms = app->rooms.room_choice(0);
  EXPECT_EQ(rooms.rooms, app->settings().workspaces[0].groups);
  EXPECT_EQ(rooms.free_desks, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(rooms.workspace_manager);
  EXPECT_EQ(app->rooms.manager_role(0), conversation_view::ManagerRole::None);

  const auto record = [](std::uint64_t agent, manager::ManagerScope scope) {
    manager::ManagerRecord made;
    made.agent_id = base::AgentId(agent);
    made.scope = scope;
    return made;
  };
  manager::ManagerSnapshot state = manager::ManagerSnapshot::new_document();
  state.managers.push_back(record(600, manager::WorkspaceScope{here}));
  state.managers.push_back(record(601, manager::GroupScope{here, app->settings().workspaces[0].group_ids[1]}));
  app->managers.adopt(state);
  // The workspace's manager takes no desk of its room; a room's manager does.
  EXPECT_EQ(app->rooms.occupied_desks(0, 1), 1u);
  rooms = app->rooms.room_choice(0);
  EXPECT_TRUE(rooms.workspace_manager);
  EXPECT_EQ(rooms.free_desks, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(app->rooms.manager_role(0), conversation_view::ManagerRole::Workspace);
  EXPECT_EQ(app->rooms.manager_role(1), conversation_view::ManagerRole::Room);
  EXPECT_FALSE(app->rooms.room_choice(1).workspace_manager);
  EXPECT_EQ(conversation_view::manager_role_text(app->rooms.manager_role(1), &rooms, 1), "Room manager · " + app->settings().workspaces[0].groups[1]);
  EXPECT_EQ(conversation_view::manager_role_text(app->rooms.manager_role(0), &rooms, 1), "Workspace manager");
  EXPECT_EQ(conversation_view::manager_role_text(conversation_view::ManagerRole::None, &rooms, 1), "");
  // A role over another room, or in another workspace, is no role where the agent sits.
  state.managers.clear();
  state.managers.push_back(record(601, manager::GroupScope{here, app->settings().workspaces[0].group_ids[2]}));
  state.managers.push_back(record(600, manager::WorkspaceScope{app->settings().workspaces[1].id}));
  app->managers.adopt(state);
  EXPECT_EQ(app->rooms.manager_role(0), conversation_view::ManagerRole::None);
  EXPECT_EQ(app->rooms.manager_role(1), conversation_view::ManagerRole::None);
  EXPECT_EQ(app->rooms.occupied_desks(0, 1), 2u);
  app->fleet.chat_agents.clear();

  // A resumed agent continues from the managers' last generation, held at the largest value.
  manager::AgentRecord seen;
  seen.id = base::AgentId(500);
  seen.generation = 7;
  state.agents.push_back(seen);
  seen.id = base::AgentId(501);
  seen.generation = std::numeric_limits<std::uint64_t>::max();
  state.agents.push_back(seen);
  app->managers.adopt(state);
  ASSERT_TRUE(app->structured_agents.attach_conversation_at(saved(app->settings(), "Keeper", 500, 1), true));
  ASSERT_TRUE(app->structured_agents.attach_conversation_at(saved(app->settings(), "Oldest", 501, 1), true));
  EXPECT_EQ(app->fleet.chat_agents[0].generation, 8u);
  EXPECT_EQ(app->fleet.chat_agents[1].generation, std::numeric_limits<std::uint64_t>::max());
}

// A manager whose role runs carries on by itself, so the frame clears its attention mark; a paused
// manager and an agent without a role keep theirs until the user answers them.
// A structured agent that still runs keeps its workspace; once stopped it goes with the workspace,
// and the agents of later workspaces move down with their selection.
TEST_F(StructuredAgents, DeletingAWorkspaceWaitsForItsStructuredAgentsAndThenRemovesThem) {
  write_settings(two_workspaces());
  open();
  app->fleet.chat_agents.push_back(bare_agent("Here", 700));
  ChatAgent later = bare_agent("Later", 701);
  later.workspace = 1;
  app->fleet.chat_agents.push_back(std::move(later));
  app->shell_state.selected_workspace = 1;
  app->shell_state.selected_chat = 1;
  EXPECT_EQ(app->rooms.delete_workspace_at(0).error(), "Stop every process in this workspace before deleting it.");
  EXPECT_EQ(app->settings().workspaces.size(), 2u);

  app->fleet.chat_agents[0].stopped = true;
  ASSERT_TRUE(app->rooms.delete_workspace_at(0));
  EXPECT_EQ(app->settings().workspaces.size(), 1u);
  ASSERT_EQ(app->fleet.chat_agents.size(), 1u);
  EXPECT_EQ(app->fleet.chat_agents[0].name, "Later");
  EXPECT_EQ(app->fleet.chat_agents[0].workspace, 0u);
  EXPECT_EQ(app->shell_state.selected_chat, std::optional<std::size_t>(0));
  EXPECT_EQ(app->shell_state.selected_workspace, 0u);
}

TEST_F(StructuredAgents, TheFrameClearsTheAttentionMarkOfRunningManagersOnly) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  const base::WorkspaceId here = app->settings().workspaces[0].id;
  manager::ManagerSnapshot state = manager::ManagerSnapshot::new_document();
  const auto role = [&](std::uint64_t agent, std::size_t room, manager::ManagerRunState run) {
    manager::ManagerRecord made;
    made.agent_id = base::AgentId(agent);
    made.scope = manager::GroupScope{here, app->settings().workspaces[0].group_ids[room]};
    made.state = run;
    state.managers.push_back(made);
  };
  role(610, 1, manager::ManagerRunState::Running);
  role(611, 2, manager::ManagerRunState::Paused);
  app->managers.adopt(state);
  for (auto [name, id, room] :
       {std::tuple{"Running", 610, 1}, std::tuple{"Paused", 611, 2}, std::tuple{"Worker", 612, 0}}) {
    app->fleet.chat_agents.push_back(bare_agent(name, id, room));
    app->fleet.chat_agents.back().paused = true;
  }
  frame();
  EXPECT_FALSE(app->fleet.chat_agents[0].paused) << "a running manager needs no answer";
  EXPECT_TRUE(app->fleet.chat_agents[1].paused);
  EXPECT_TRUE(app->fleet.chat_agents[2].paused);
  app->fleet.chat_agents.clear();
}

// An agent of another provider than Codex offers this program's tools natively once its
// conversation finished the handshake with the tool server its bridge gave it; until its provider
// answers, the managers keep telling it to use the command bridge.
TEST_F(StructuredAgents, AnAcpAgentOffersNativeToolsOnceItsConversationReportsThem) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  struct Case {
    const char* name;
    std::uint64_t id;
    providers::Command command;
    bool native;
  };
  const std::vector<Case> cases{{"Answering", 620, acp_fixture(), true},
                                {"Silent", 621, providers::Command{"/bin/sleep", {"60"}}, false}};
  for (const Case& c : cases) {
    app->fleet.chat_agents.push_back(ChatAgent::start_acp_with_env(c.name, 0, base::GroupId(1), ProviderKind::Kiro,
                                                                   c.command, (root / "project").string(), {}));
    app->fleet.chat_agents.back().id = base::AgentId(c.id);
  }
  ASSERT_TRUE(frames_until([&] {
    for (const Case& c : cases) {
      const manager::AgentRecord* record = app->managers.state().find_agent(base::AgentId(c.id));
      if (!record || (c.native && !record->status.native_tools)) return false;
    }
    return !app->managers.has_unsaved();
  })) << app->shell_state.status;
  for (const Case& c : cases) {
    EXPECT_EQ(app->managers.state().agent_offers_native_tools(base::AgentId(c.id)), c.native) << c.name;
  }
  app->fleet.chat_agents.clear();
}

TEST_F(StructuredAgents, AConversationWaitingForANewSessionDoesNotResumeItsThread) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  storage::ConversationProfile switched = saved(app->settings(), "Switched", 600);
  switched.thread_id = "old-thread";
  switched.runtime.switch_.new_session_pending = true;
  ASSERT_TRUE(app->structured_agents.attach_conversation_at(switched, false));
  ChatAgent& agent = app->fleet.chat_agents.front();
  EXPECT_FALSE(agent.saved_session);
  ASSERT_TRUE(frames_until([&] { return agent.session_id() == "fixture-session-1"; })) << agent.error;
  // A stopped agent of the same identity is replaced in place.
  agent.retire();
  agent.retired = false;
  ASSERT_TRUE(app->structured_agents.attach_conversation_at(switched, false));
  EXPECT_EQ(app->fleet.chat_agents.size(), 1u);
  EXPECT_FALSE(app->fleet.chat_agents.front().stopped);
}

TEST_F(StructuredAgents, StartUpRestoresOneConversationAFrameAndForgetsThoseNotMarked) {
  storage::Settings settings = two_workspaces();
  settings.next_identity = 1'000'000;
  settings.conversations.push_back(saved(settings, "First", 700));
  settings.conversations.push_back(saved(settings, "Forgotten", 701));
  settings.conversations.back().runtime.restore = false;
  settings.conversations.push_back(saved(settings, "Held", 702));
  settings.conversations.back().runtime.startup_disabled = true;
  settings.conversations.push_back(saved(settings, "Second", 703, 2));
  write_settings(settings);
  open();
  use_fixtures();
  app->shell_state.selected_chat.reset();
  frame();
  ASSERT_EQ(app->fleet.chat_agents.size(), 1u);
  EXPECT_EQ(app->fleet.chat_agents[0].name, "First");
  EXPECT_TRUE(app->fleet.chat_agents[0].paused);
  EXPECT_FALSE(app->shell_state.selected_chat) << "the selection stays as it was";
  EXPECT_EQ(read_file(settings_path).find("Forgotten"), std::string::npos);
  EXPECT_NE(read_file(settings_path).find("Held"), std::string::npos);
  // The next one waits until the first has opened its provider session.
  frame();
  if (app->fleet.chat_agents[0].open_session) {
    EXPECT_EQ(app->fleet.chat_agents.size(), 1u);
  }
  ASSERT_TRUE(frames_until([&] { return app->fleet.chat_agents.size() == 2; })) << app->shell_state.status;
  EXPECT_EQ(app->fleet.chat_agents[1].name, "Second");
  EXPECT_EQ(app->fleet.chat_agents[1].room, 2u);
  for (int i = 0; i < 10; ++i) frame();
  EXPECT_EQ(app->fleet.chat_agents.size(), 2u) << "the held conversation is not restored";
  ASSERT_TRUE(app->fleet.restore_queue);
  EXPECT_TRUE(app->fleet.restore_queue->empty());
}

TEST_F(StructuredAgents, AFixtureAgentTalksIsKeptAndResumesAfterARestart) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  app->start_structured(ProviderKind::OpenCode);
  ASSERT_EQ(app->fleet.chat_agents.size(), 1u) << app->shell_state.status;
  const std::uint64_t id = app->fleet.chat_agents[0].id.value;
  ASSERT_TRUE(frames_until([&] { return app->fleet.chat_agents[0].session_id().has_value(); }));
  app->fleet.chat_agents[0].outgoing_message = "hello";
  ASSERT_TRUE(frames_until([&] { return has_row(app->fleet.chat_agents[0], "Fixture reply"); }));
  const ChatAgent& agent = app->fleet.chat_agents[0];
  EXPECT_FALSE(agent.outgoing_message);
  bool sent = false;
  for (const auto& row : agent.console.rows()) sent = sent || (row.body == "hello" && row.status == "sent");
  EXPECT_TRUE(sent) << "the prompt row is bound to its dispatch";
  EXPECT_EQ(agent.console.display_name, agent.name);
  EXPECT_EQ(agent.console.provider, "OpenCode");

  const std::string saved_file = read_file(settings_path);
  EXPECT_NE(saved_file.find("\"thread_id\": \"fixture-session-1\""), std::string::npos);
  EXPECT_NE(saved_file.find("\"session_id\": \"fixture-session-1\""), std::string::npos);

  close_app();
  open();
  use_fixtures();
  ASSERT_TRUE(frames_until([&] { return !app->fleet.chat_agents.empty(); }));
  ChatAgent& back = app->fleet.chat_agents[0];
  EXPECT_EQ(back.id.value, id);
  EXPECT_TRUE(back.kept);
  ASSERT_TRUE(frames_until([&] { return back.latest_reply() == "saved answer"; })) << back.error;
  EXPECT_EQ(back.session_id(), "fixture-session-1");
}

TEST_F(StructuredAgents, RetiringRemovesTheSelectedAgentInTheSameFrame) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  app->settings_for_tests().next_identity = 1'000'000;
  for (std::uint64_t id : {801, 802, 803}) app->fleet.chat_agents.push_back(bare_agent("Bare", id));
  app->shell_state.selected_chat = 1;
  app->fleet.chat_agents[1].retire();
  frame();
  EXPECT_EQ(app->fleet.chat_agents.size(), 2u);
  EXPECT_FALSE(app->shell_state.selected_chat);
  app->shell_state.selected_chat = 1;
  app->fleet.chat_agents[0].retire();
  frame();
  ASSERT_EQ(app->fleet.chat_agents.size(), 1u);
  EXPECT_EQ(app->shell_state.selected_chat, 0u);
  EXPECT_EQ(app->fleet.chat_agents[0].id.value, 803u);
}

// The identity card's rename signals applied to the agent: Escape restores, a commit trims, and a
// name the saved document could not hold is refused with its sentence.
TEST_F(StructuredAgents, RenamingInTheCardRestoresOnEscapeAndRefusesEmptyOrLongNames) {
  struct Case {
    std::string typed;
    bool cancel;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"  Reviewer  ", false, "Reviewer", ""},
      {"Reviewer", true, "Codex 9", ""},
      {"   ", false, "Codex 9", "Agent names must contain 1–100 bytes."},
      {std::string(101, 'n'), false, "Codex 9", "Agent names must contain 1–100 bytes."},
      {std::string(100, 'n'), false, std::string(100, 'n'), ""},
  };
  for (const Case& c : cases) {
    ChatAgent agent = bare_agent("Codex 9", 9);
    conversation_view::apply_rename(agent, inspector_card::CardOutcome{.rename_started = true});
    agent.name = c.typed;
    inspector_card::CardOutcome end;
    (c.cancel ? end.rename_cancelled : end.rename_committed) = true;
    conversation_view::apply_rename(agent, end);
    EXPECT_EQ(agent.name, c.name) << c.typed;
    EXPECT_EQ(agent.error, c.error) << c.typed;
    EXPECT_FALSE(agent.rename_before);
  }
}

// A name committed in the inspector's identity card is the application's checked rename: the agent
// and the workspace's local tasks sent to it take the new name, and the tasks are saved; a name
// another agent of the workspace uses is refused in the status line and the old name comes back.
TEST_F(StructuredAgents, ARenameCommittedInTheCardIsCheckedAndFollowedByTheAgentsTasks) {
  storage::Settings settings = two_workspaces();
  settings.tasks.push_back(storage::Task{
      .id = 1, .workspace = 0, .title = "Sent here", .state = storage::TaskState::Queued, .assignee = "Alpha"});
  settings.tasks.push_back(storage::Task{
      .id = 2, .workspace = 1, .title = "Sent elsewhere", .state = storage::TaskState::Queued, .assignee = "Alpha"});
  const base::AgentId alpha(settings.allocate_agent_id()), beta(settings.allocate_agent_id());
  write_settings(settings);
  open();
  add_silent_agent(0, alpha, "Alpha");
  add_silent_agent(0, beta, "Beta");
  app->shell_state.selected_chat = 0;
  // Types over the name in the card's field and ends the edit with Enter.
  const auto rename = [&](const std::string& typed) {
    layout_probe::start();
    frame();
    const layout_probe::Recording drawn = layout_probe::stop();
    const auto field = std::find_if(drawn.items.begin(), drawn.items.end(),
                                    [](const layout_probe::Item& item) { return item.label == "##agent-name"; });
    ASSERT_NE(field, drawn.items.end()) << "the identity card's name field";
    click(gui::Rect{field->rect.Min.x, field->rect.Min.y, field->rect.Max.x, field->rect.Max.y});
    host->key(gui::Key::A, true, gui::kCtrl);
    frame();
    host->key(gui::Key::A, false);
    frame();
    host->type_text(typed);
    frame();
    host->key(gui::Key::Enter, true);
    frame();
    host->key(gui::Key::Enter, false);
    frame();
    frame();
  };

  ASSERT_NO_FATAL_FAILURE(rename("  Reviewer  "));
  EXPECT_EQ(app->fleet.chat_agents[0].name, "Reviewer");
  EXPECT_EQ(app->shell_state.status, "");
  EXPECT_EQ(app->settings().tasks[0].assignee, std::optional<std::string>("Reviewer"));
  EXPECT_EQ(app->settings().tasks[1].assignee, std::optional<std::string>("Alpha")) << "another workspace's task";
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(reread->settings.tasks[0].assignee, std::optional<std::string>("Reviewer"));

  ASSERT_NO_FATAL_FAILURE(rename("Beta"));
  EXPECT_EQ(app->shell_state.status, "Another agent in this workspace already uses that name.");
  EXPECT_EQ(app->fleet.chat_agents[0].name, "Reviewer");
  EXPECT_EQ(app->settings().tasks[0].assignee, std::optional<std::string>("Reviewer"));
}

// The room chosen in a structured agent's inspector goes through the application's checked move,
// the one the agents' move tool uses: a room without a free desk is offered disabled with its
// sentence, and a move there is refused with it and changes nothing; a free room moves the live
// agent and its saved conversation.
TEST_F(StructuredAgents, TheInspectorsRoomChoiceMovesTheAgentThroughTheCheckedMove) {
  storage::Settings settings = two_workspaces();
  settings.workspaces[0].groups = {"Forge", "Vault", "Annex"};
  settings.workspaces[0].seats = {4, 1, 4};
  write_settings(settings);
  open();
  use_fixtures();
  add_running_agent("Keeper", 0, 1);  // Vault's one desk is taken
  auto started = app->structured_agents.start_structured_at(ProviderKind::Kiro, 0, 0, std::nullopt);
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::uint64_t id = *started;
  auto agent = [&]() -> ChatAgent& { return app->fleet.chat_agents[*app->structured_agents.chat_index(id)]; };
  auto saved = [](const storage::Settings& from, std::uint64_t agent_id) -> const storage::ConversationProfile* {
    for (const auto& conversation : from.conversations)
      if (conversation.agent_id.value == agent_id) return &conversation;
    return nullptr;
  };
  app->shell_state.selected_chat = app->structured_agents.chat_index(id);
  ASSERT_TRUE(frames_until([&] { return agent().acp() && saved(app->settings(), id); })) << app->shell_state.status;
  const std::vector<base::GroupId> rooms = app->settings().workspaces[0].group_ids;

  screen_text::ScreenText reader;
  auto screen = [&] {
    frame();
    ImGui::SetCurrentContext(host->context().imgui());
    return reader.read();
  };
  // The box of the text `text`: the rightmost (the inspector is the right panel), or the last
  // drawn (an open list is drawn over everything).
  auto box = [&](const std::string& text, bool last_drawn) -> std::optional<gui::Rect> {
    std::istringstream lines(screen());
    std::optional<gui::Rect> found;
    for (std::string line; std::getline(lines, line);) {
      const std::size_t tab = line.find('\t');
      if (line.substr(0, tab) != text) continue;
      std::istringstream fields(line.substr(tab + 1));
      gui::Rect r{};
      fields >> r.x0 >> r.y0 >> r.x1 >> r.y1;
      if (!found || last_drawn || r.x0 > found->x0) found = r;
    }
    return found;
  };
  // The inspector's room combo sits left of its label "Room".
  auto open_list = [&] {
    auto label = box("Room", false);
    ASSERT_TRUE(label) << screen();
    click({label->x0 - 30, label->y0, label->x0 - 20, label->y1});
  };

  // Vault is full: its entry is disabled and a click on it changes nothing.
  open_list();
  auto vault = box("Vault", true);
  ASSERT_TRUE(vault) << screen();
  click(*vault);
  EXPECT_EQ(agent().room, 0u);
  // The same move asked for directly (the inspector's choice) is refused with the sentence.
  const std::string before = read_file(settings_path);
  app->move_structured_agent(*app->structured_agents.chat_index(id), 1);
  EXPECT_EQ(app->shell_state.status, "Agent cannot move to this room under current room capacity or manager role");
  EXPECT_EQ(agent().room, 0u);
  EXPECT_EQ(agent().group, rooms[0]);
  EXPECT_EQ(read_file(settings_path), before);

  // Annex has free desks (the list is still open): the agent moves and its saved conversation
  // follows, on disk too.
  app->shell_state.status.clear();
  auto annex = box("Annex", true);
  ASSERT_TRUE(annex) << screen();
  click(*annex);
  EXPECT_EQ(agent().room, 2u) << app->shell_state.status;
  EXPECT_EQ(agent().group, rooms[2]);
  EXPECT_TRUE(app->shell_state.status.empty()) << app->shell_state.status;
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  const storage::ConversationProfile* kept = saved(reread->settings, id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->group, 2u);
  EXPECT_EQ(kept->group_id, rooms[2]);
}

class KeptSync : public StructuredAgents {};

TEST_F(KeptSync, KeepsAgentsAndForgetsStoppedOnes) {
  storage::Settings settings = two_workspaces();
  settings.next_identity = 1'000'000;
  ChatAgent agent = bare_agent("Keeper", 42, 1);
  agent.saved_session = "session-1";
  agent.effort = "high";
  agent.model = "m";
  EXPECT_TRUE(deskloom::sync_kept_conversation(agent, settings).changed);
  ASSERT_EQ(settings.conversations.size(), 1u);
  const storage::ConversationProfile& kept = settings.conversations[0];
  EXPECT_EQ(kept.thread_id, "session-1");
  EXPECT_EQ(kept.group, 1u);
  EXPECT_EQ(kept.group_id, settings.workspaces[0].group_ids[1]);
  EXPECT_TRUE(kept.runtime.restore);
  EXPECT_EQ(kept.runtime.model, "m");
  ASSERT_EQ(settings.session_history.size(), 1u);
  EXPECT_EQ(settings.session_history[0].label, "Keeper");
  EXPECT_FALSE(deskloom::sync_kept_conversation(agent, settings).changed);

  // A start-up hold the user chose is not undone.
  settings.conversations[0].runtime.startup_disabled = true;
  EXPECT_FALSE(deskloom::sync_kept_conversation(agent, settings).changed);
  agent.name = "Renamed";
  EXPECT_TRUE(deskloom::sync_kept_conversation(agent, settings).changed);
  EXPECT_TRUE(settings.conversations[0].runtime.startup_disabled);

  // Without a session it is still kept, with no record.
  ChatAgent fresh = bare_agent("Fresh", 43);
  EXPECT_TRUE(deskloom::sync_kept_conversation(fresh, settings).changed);
  EXPECT_EQ(settings.conversations.back().thread_id, "");
  ASSERT_EQ(settings.session_history.size(), 1u);
  EXPECT_EQ(settings.session_history[0].label, "Renamed") << "the same session's record follows the rename";

  // A stopped agent's conversation goes; a task assigned to it keeps its name only.
  storage::Task task;
  task.title = "Review";
  task.assignee = "Keeper";
  task.assignee_id = 42;
  settings.tasks.push_back(task);
  ASSERT_TRUE(settings.validate().has_value());
  agent.stopped = true;
  EXPECT_TRUE(deskloom::sync_kept_conversation(agent, settings).changed);
  EXPECT_EQ(settings.conversations.size(), 1u);
  EXPECT_FALSE(settings.tasks[0].assignee_id);
  EXPECT_EQ(settings.tasks[0].assignee, "Keeper");
  EXPECT_TRUE(settings.validate().has_value()) << settings.validate().error();
  EXPECT_FALSE(deskloom::sync_kept_conversation(agent, settings).changed);
}

TEST_F(KeptSync, NeverWritesADocumentThatValidationRefuses) {
  struct Case {
    std::string name;
    std::function<void(ChatAgent&)> change;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"long session", [](ChatAgent& a) { a.saved_session = std::string(201, 's'); },
       "Agent could not be kept: its provider session id is longer than 200 bytes."},
      {"long model", [](ChatAgent& a) { a.model = std::string(513, 'm'); },
       "Agent could not be kept: its model name is longer than 512 bytes."},
      {"long effort", [](ChatAgent& a) { a.effort = std::string(129, 'e'); },
       "Agent could not be kept: its reasoning effort is longer than 128 bytes."},
  };
  for (const Case& c : cases) {
    storage::Settings settings = two_workspaces();
    settings.next_identity = 1'000'000;
    ChatAgent agent = bare_agent("Agent", 50);
    agent.saved_session = "s-1";
    ASSERT_TRUE(deskloom::sync_kept_conversation(agent, settings).changed);
    const storage::Settings before = settings;
    c.change(agent);
    const deskloom::KeptSync synced = deskloom::sync_kept_conversation(agent, settings);
    EXPECT_FALSE(synced.changed) << c.name;
    EXPECT_EQ(synced.refusal, c.refusal);
    EXPECT_EQ(settings.to_compact(), before.to_compact()) << c.name;
    EXPECT_TRUE(settings.validate().has_value()) << c.name;
  }

  // A long name is kept whole on the conversation and cut at a character boundary on the record.
  storage::Settings settings = two_workspaces();
  settings.next_identity = 1'000'000;
  std::string name;
  for (int i = 0; i < 125; ++i) name += "é";
  name = "x" + name;
  ChatAgent agent = bare_agent(name, 51);
  agent.saved_session = "s-2";
  EXPECT_TRUE(deskloom::sync_kept_conversation(agent, settings).changed);
  EXPECT_EQ(settings.conversations[0].name, name);
  EXPECT_EQ(settings.session_history[0].label.size(), 199u);
  EXPECT_TRUE(settings.validate().has_value()) << settings.validate().error();
}

TEST_F(KeptSync, TheFrameSavesOthersAndSaysOnceWhichAgentCouldNotBeKept) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  app->settings_for_tests().next_identity = 1'000'000;
  app->fleet.chat_agents.push_back(bare_agent("Good", 60));
  app->fleet.chat_agents.push_back(bare_agent("Huge", 61));
  app->fleet.chat_agents.back().effort = std::string(200, 'e');
  frame();
  EXPECT_EQ(app->shell_state.status, "Huge could not be kept: its reasoning effort is longer than 128 bytes.");
  EXPECT_NE(read_file(settings_path).find("\"Good\""), std::string::npos);
  app->shell_state.status.clear();
  frame();
  EXPECT_EQ(app->shell_state.status, "") << "said once";
}

// Two live agents on one provider session: one of them owns the session's record, so the record
// stays as it is and the document is not written again frame after frame.
TEST_F(KeptSync, TwoAgentsOnOneSessionKeepOneRecordAndStopSaving) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  app->settings_for_tests().next_identity = 1'000'000;
  for (auto [name, id, model] : {std::tuple{"Later", 71, "model-b"}, std::tuple{"Earlier", 70, "model-a"}}) {
    app->fleet.chat_agents.push_back(bare_agent(name, id));
    app->fleet.chat_agents.back().saved_session = "shared-thread";
    app->fleet.chat_agents.back().model = model;
  }
  frame();
  frame();
  ASSERT_EQ(app->settings().session_history.size(), 1u);
  EXPECT_EQ(app->settings().session_history[0].label, "Earlier") << "the lowest identity owns the record";
  EXPECT_EQ(app->settings().session_history[0].model, "model-a");
  EXPECT_EQ(app->settings().conversations.size(), 2u) << "both agents are still kept";
  const auto inode = [&] {
    struct stat info {};
    ::stat(settings_path.c_str(), &info);
    return info.st_ino;
  };
  const auto written = inode();
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(inode(), written) << "an atomic save replaces the file: nothing was saved";

  // A running agent owns the record before a stopped one with a lower identity.
  app->fleet.chat_agents[1].stopped = true;
  EXPECT_TRUE(deskloom::owns_session_record(app->fleet.chat_agents, 0));
  EXPECT_FALSE(deskloom::owns_session_record(app->fleet.chat_agents, 1));
  // Another account's session of the same id is a session of its own.
  app->fleet.chat_agents[1].stopped = false;
  app->fleet.chat_agents[1].account = 5;
  EXPECT_TRUE(deskloom::owns_session_record(app->fleet.chat_agents, 0));
  EXPECT_TRUE(deskloom::owns_session_record(app->fleet.chat_agents, 1));
}

TEST_F(KeptSync, AKiroSessionFileIsFoundOnlyInExactlyOneTriedAccount) {
  auto dirs = profile::project_dirs();
  ASSERT_TRUE(dirs);
  auto place = [&](std::uint64_t account, const std::string& session) {
    deskloom_test::write_file(dirs->data_local_dir / "accounts" / fmt::format("kiro-{}", account) / "sessions" /
                                  "cli" / (session + ".json"),
                              "{}");
  };
  place(1, "abc-1");
  place(2, "abc-1");
  place(2, "only-2");
  place(1, "dot.ted");
  struct Case {
    std::string session;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"abc-1", false}, {"only-2", true}, {"dot.ted", false}}) {
    storage::Settings settings = two_workspaces();
    ChatAgent agent = bare_agent("Kiro", 70);
    agent.provider = ProviderKind::Kiro;
    agent.saved_session = c.session;
    agent.account_switch.attempted = {1, 2, 2};
    deskloom::sync_kept_conversation(agent, settings);
    EXPECT_EQ(agent.session_file.has_value(), c.found) << c.session;
    if (c.found) {
      EXPECT_EQ(settings.session_history.back().rollout_path, agent.session_file);
    }
  }
}

}  // namespace

namespace {

// An approval is what the user came to answer: at every size the window allows, with the answers
// of Codex's own offer (once, with the rule, cancel) and with all five, the inspector shows the
// approval's heading and every answer whole, above its composer, which shows whole too; the
// transcript and then the panel's top give up their room, never the answers. The notification
// strip's answers are whole inside its area: where two do not fit the first stands with "Open".
// The Retire confirmation that follows a press of "Retire" shows whole with the composer still
// in view. At 1380×850 everything shows as it did: the top block down to the rail, the whole
// request, and both answers in the strip.
TEST_F(StructuredAgents, AnApprovalsAnswersShowWholeInTheInspectorAtEverySize) {
  using codex::ApprovalDecision;
  struct Size {
    float width, height;
  };
  struct Offer {
    const char* prompt;
    std::vector<ApprovalDecision> answers;
  };
  const Offer offers[] = {
      {"approve-offered",
       {ApprovalDecision::Accept, ApprovalDecision::AcceptWithCommandRule, ApprovalDecision::Cancel}},
      {"approve",
       {ApprovalDecision::Accept, ApprovalDecision::AcceptForSession, ApprovalDecision::AcceptWithCommandRule,
        ApprovalDecision::Decline, ApprovalDecision::Cancel}},
  };
  for (const Size size : {Size{960, 600}, Size{1024, 640}, Size{1280, 720}, Size{1380, 850}}) {
    for (const Offer& offer : offers) {
      SCOPED_TRACE(fmt::format("{}×{}, {}", size.width, size.height, offer.prompt));
      close_app();
      host = std::make_unique<gui::HeadlessHost>(size.width, size.height);
      reader = {};  // the glyphs it knows were the last host's
      write_settings(two_workspaces());
      auto& app = open();
      use_fixtures();
      ASSERT_TRUE(app.structured_agents.start_structured_at(ProviderKind::Codex, 0, 0, std::nullopt).has_value());
      ChatAgent& agent = app.fleet.chat_agents.back();
      ASSERT_TRUE(frames_until([&] { return agent.codex() && agent.codex()->chat().thread_id.has_value(); }))
          << agent.error;
      app.shell_state.selected_chat = app.fleet.chat_agents.size() - 1;
      agent.outgoing_message = offer.prompt;
      ASSERT_TRUE(frames_until([&] { return !agent.codex()->chat().approvals.empty(); })) << agent.error;
      ASSERT_EQ(agent.codex()->chat().approvals.front().decisions(), offer.answers);
      for (int i = 0; i < 4; ++i) frame();
      const float left = size.width - app.shell_state.structured_inspector_width;
      // The box of the first run that reads `text` whole, every glyph in view, inside the box.
      const auto whole_in = [&](std::string_view text, float x0, float y0, float x1, float y1, bool prefix = false) {
        ImGui::SetCurrentContext(host->context().imgui());
        std::optional<screen_text::Box> found;
        screen_text::each_run(reader.read_whole(), [&](const std::string& run, const screen_text::Box& r) {
          if ((prefix ? run.starts_with(text) : run == text) && r.x0 >= x0 && r.x1 <= x1 && r.y0 >= y0 && r.y1 <= y1) {
            found = r;
          }
          return found.has_value();
        });
        return found;
      };
      const auto inside = [&](std::string_view text, bool prefix = false) {
        return whole_in(text, left, 0, size.width, size.height, prefix);
      };
      const auto composer_whole = [&] {
        const auto field = inside("Message…");
        const auto hint = inside("Enter ", true);
        return field && hint && hint->y0 > field->y1;
      };
      EXPECT_TRUE(composer_whole()) << reader.read_whole();
      EXPECT_TRUE(inside("Approval required")) << reader.read_whole();
      for (const ApprovalDecision answer : offer.answers) {
        const std::string label(conversation_view::decision_text(answer).button);
        const auto button = inside(label);
        EXPECT_TRUE(button) << label << " is not whole in the inspector\n" << reader.read_whole();
        const auto field = inside("Message…");
        if (button && field) EXPECT_LT(button->y1, field->y0) << label;
      }
      // The strip's card answers with whole labels inside its scrolling area.
      const notification_strip::StripLayout& strip = app.shell_state.strip_layout;
      ASSERT_EQ(strip.cards.size(), 1u);
      const notification_strip::DrawnCard& card = strip.cards.front();
      ASSERT_FALSE(card.buttons.empty());
      std::vector<std::string> strip_labels;
      for (const notification_strip::DrawnButton& button : card.buttons) {
        strip_labels.push_back(button.label);
        EXPECT_TRUE(whole_in(button.label, strip.scroll_area.x0, strip.scroll_area.y0, strip.scroll_area.x1,
                             strip.scroll_area.y1))
            << button.label << " is not whole in the strip\n" << reader.read_whole();
      }
      const std::string first(conversation_view::decision_text(offer.answers[0]).button);
      const std::string second(conversation_view::decision_text(offer.answers[1]).button);
      EXPECT_TRUE(strip_labels == std::vector<std::string>({first, second}) ||
                  strip_labels == std::vector<std::string>({first, "Open"}))
          << testing::PrintToString(strip_labels);
      if (size.height == 850) {
        for (const char* shown :
             {"Links · 0", "Awaiting command approval", "touch marker.txt", "Full request details"}) {
          EXPECT_TRUE(inside(shown)) << shown << "\n" << reader.read_whole();
        }
        EXPECT_EQ(strip_labels, std::vector<std::string>({first, second}));
      }
      // "Retire" asks first; its answers and the composer show whole.
      const auto retire = inside("Retire");
      ASSERT_TRUE(retire) << reader.read_whole();
      click(gui::Rect{retire->x0, retire->y0, retire->x1, retire->y1});
      for (int i = 0; i < 4; ++i) frame();
      ASSERT_TRUE(agent.confirm_retire);
      EXPECT_TRUE(inside("Retire agent") && inside("Keep running")) << reader.read_whole();
      EXPECT_TRUE(composer_whole()) << reader.read_whole();
    }
  }
  close_app();
}

TEST_F(StructuredAgents, BothConversationFixturesAnswerInHeadlessFrames) {
  write_settings(two_workspaces());
  open({"deskloom", "--conversation-smoke", "--acp-conversation-smoke"});
  ASSERT_EQ(app->fleet.chat_agents.size(), 2u);
  EXPECT_EQ(app->shell_state.selected_chat, 0u);
  EXPECT_EQ(app->fleet.chat_agents[0].provider, ProviderKind::Codex);
  const bool answered = frames_until([&] {
    return app->fleet.chat_agents[0].latest_reply().has_value() && app->fleet.chat_agents[1].latest_reply().has_value();
  });
  EXPECT_TRUE(answered) << app->fleet.chat_agents[0].activity_label() << " " << app->fleet.chat_agents[0].error << " / "
                        << app->fleet.chat_agents[1].activity_label() << " " << app->fleet.chat_agents[1].error;
  // The fixture's prompt is the user's row, sent, ahead of the reply it asked for.
  for (const conversation_view::ChatAgent& agent : app->fleet.chat_agents) {
    const auto& rows = agent.console.rows();
    auto prompt = std::find_if(rows.begin(), rows.end(), [](const auto& row) {
      return row.author == structured_console::Author::User;
    });
    ASSERT_NE(prompt, rows.end()) << agent.name;
    EXPECT_EQ(prompt->output, "hello");
    EXPECT_EQ(prompt->status, "sent");
    auto reply = std::find_if(rows.begin(), rows.end(), [](const auto& row) {
      return row.author == structured_console::Author::Agent;
    });
    EXPECT_LT(prompt - rows.begin(), reply - rows.begin()) << agent.name;
  }
}

// A Codex turn streaming its message while its conversation is not shown asks for no frame of its
// own: what it sends asks only for a frame soon, which the frames its working lights ask for (a
// deadline a tenth of a second ahead) are, and they take it in. Shown, what comes wakes the window
// as it comes.
TEST_F(StructuredAgents, AConversationStreamingUnseenWakesNothingAndShownWakesTheWindow) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  app->start_structured(ProviderKind::Codex);
  ASSERT_EQ(app->fleet.chat_agents.size(), 1u) << app->shell_state.status;
  app->shell_state.selected_chat.reset();
  ASSERT_TRUE(frames_until([&] { return app->fleet.chat_agents[0].session_id().has_value(); }))
      << app->fleet.chat_agents[0].error;
  gui::Context& context = host->context();
  const auto wakes = [&] { return context.waker().wakes(); };
  // The window's loop: a frame when a deadline has come (the clock moved on to it) or a wake came.
  // Until `done`, or once nothing asks for a frame.
  const auto loop = [&](auto&& done) {
    std::uint64_t seen = wakes();
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      const std::optional<double> due = context.repaint().deadline();
      if (!due && wakes() == seen) return;
      seen = wakes();
      std::this_thread::sleep_for(20ms);
      if (due) host->advance_time(std::max(*due - context.now(), 0.02));
      frame();
    }
  };
  const auto for_a_while = [](std::chrono::milliseconds span) {
    return [until = std::chrono::steady_clock::now() + span] { return std::chrono::steady_clock::now() >= until; };
  };
  // The start's own work (the first saves) is over.
  loop(for_a_while(2000ms));
  const auto streamed = [&] {
    std::size_t found = 0;
    for (const auto& row : app->fleet.chat_agents[0].console.rows())
      if (row.author == structured_console::Author::Agent) found += row.body.size();
    return found;
  };
  app->fleet.chat_agents[0].outgoing_message = "stream-forever 50";
  ASSERT_TRUE(frames_until([&] { return streamed() > 0; }));
  // The save of the sent prompt is acknowledged.
  loop(for_a_while(500ms));

  const std::uint64_t seen = wakes(), soon = context.waker().soon_wakes();
  const std::size_t before = streamed();
  // How soon after each frame the next was asked for.
  double least_ahead = 1.0;
  const auto measured = for_a_while(1500ms);
  loop([&] {
    if (const std::optional<double> due = context.repaint().deadline())
      least_ahead = std::min(least_ahead, *due - context.now());
    return measured();
  });
  EXPECT_GE(least_ahead, 0.1 - 1e-6) << "a frame was asked for at once for what an unseen conversation received";
  EXPECT_EQ(wakes(), seen) << "the unseen conversation woke the window";
  EXPECT_GT(context.waker().soon_wakes(), soon) << "what came asked for no frame at all";
  EXPECT_GT(streamed(), before) << "the frames its working lights ask for took in what came";
  const std::optional<double> due = context.repaint().deadline();
  ASSERT_TRUE(due) << "a working agent asks for its lights' frames";
  EXPECT_LE(*due - context.now(), 0.1 + 1e-6);

  app->shell_state.selected_chat = 0;
  frame();
  frame();
  const std::uint64_t shown = wakes();
  EXPECT_TRUE(test_support::wait_until([&] { return wakes() != shown; }, 20s, 5ms))
      << "what came for the shown conversation never woke the window";
}

// An idle Codex agent shown with its inspector, its composer clicked, asks the window for nothing:
// the frames the window would run (those a deadline or a wake asks for) come to an end and stay
// ended while the provider is silent, and what the provider sends next wakes the window.
TEST_F(StructuredAgents, AnIdleCodexAgentShownWithItsComposerClickedAsksForNoFrame) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  app->start_structured(ProviderKind::Codex);
  ASSERT_EQ(app->fleet.chat_agents.size(), 1u) << app->shell_state.status;
  app->shell_state.selected_chat = 0;
  ASSERT_TRUE(frames_until([&] { return app->fleet.chat_agents[0].session_id().has_value(); }))
      << app->fleet.chat_agents[0].error;
  const auto answered = [&](std::size_t replies) {
    const ChatAgent& agent = app->fleet.chat_agents[0];
    std::size_t found = 0;
    for (const auto& row : agent.console.rows()) found += row.author == structured_console::Author::Agent;
    return found >= replies && !agent.conversation->working() && agent.conversation->quiet(agent);
  };
  app->fleet.chat_agents[0].outgoing_message = "hello";
  ASSERT_TRUE(frames_until([&] { return answered(1); }));
  const std::optional<screen_text::Box> field = screen_text::box_of(reader.read_whole(), "Message…");
  ASSERT_TRUE(field) << reader.read_whole();
  click(gui::Rect{field->x0, field->y0, field->x1, field->y1});
  frame();
  ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the click gave the composer the keyboard";

  gui::Context& context = host->context();
  const auto wakes = [&] { return context.waker().wakes(); };
  // The window's loop: a frame when a deadline has come (the clock moved on to it) or a wake came.
  std::uint64_t seen = wakes();
  std::size_t frames_run = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const std::optional<double> due = context.repaint().deadline();
    const bool woken = wakes() != seen;
    if (!due && !woken) break;
    ASSERT_TRUE(std::chrono::steady_clock::now() < give_up)
        << "still asking for frames after " << frames_run << " of them; the next deadline is "
        << (due ? *due - context.now() : -1) << " s ahead";
    seen = wakes();
    if (due) host->advance_time(std::max(*due - context.now(), 1.0 / 60));
    frame();
    ++frames_run;
  }
  // Settled: no deadline and no wake, for as long as the provider says nothing.
  const auto quiet_until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < quiet_until) {
    ASSERT_EQ(wakes(), seen) << "a wake came from a silent provider";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(context.repaint().deadline());
  EXPECT_TRUE(ImGui::GetIO().WantTextInput);

  // The provider's next word wakes the window by itself.
  app->fleet.chat_agents[0].outgoing_message = "hello";
  frame();
  const auto wake_by = std::chrono::steady_clock::now() + 20s;
  while (wakes() == seen && std::chrono::steady_clock::now() < wake_by) std::this_thread::sleep_for(5ms);
  EXPECT_NE(wakes(), seen) << "the answer never woke the window";
  EXPECT_TRUE(frames_until([&] { return answered(2); }));
}

}  // namespace

namespace {

class ProcessesPage : public StructuredAgents {};

// The Diagnostics page lists the shown workspace's terminals first, then its structured agents
// with their provider and state; positions count agents of every workspace, so a row selects the
// agent it names, and a click gives the keyboard back.
TEST_F(ProcessesPage, TerminalsThenConversationsOfTheShownWorkspaceAndAClickSelectsThatAgent) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  add_running_agent("Elsewhere", 1);
  add_running_agent("Shell");
  add_exited_agent("Done");
  ChatAgent other = bare_agent("Other", 901);
  other.workspace = 1;
  app->fleet.chat_agents.push_back(std::move(other));
  app->fleet.chat_agents.push_back(
      ChatAgent::start_acp_with_env("Kiro 1", 0, base::GroupId(1), ProviderKind::Kiro, acp_fixture(), (root / "project").string(), {}));
  ChatAgent stopped = bare_agent("Gone", 902);
  stopped.stopped = true;  // still holding its conversation object
  app->fleet.chat_agents.push_back(std::move(stopped));

  app->shell_state.current_page = deskloom::page_diagnostics;
  frame();
  std::vector<std::string> labels;
  for (const auto& row : app->shell_state.shell_layout.process_rows) labels.push_back(row.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Shell · terminal · running", "Done · terminal · exited",
                                              "Kiro 1 · Kiro conversation · connected",
                                              "Gone · OpenCode conversation · stopped"}));
  ASSERT_EQ(labels.size(), 4u);

  app->shell_state.selected_terminal = 1;
  app->shell_state.terminal_captured = true;
  click(app->shell_state.shell_layout.process_rows[2].rect);
  EXPECT_EQ(app->shell_state.selected_chat, 1u);
  EXPECT_FALSE(app->shell_state.selected_terminal);
  EXPECT_FALSE(app->shell_state.terminal_captured);

  frame();
  ASSERT_EQ(app->shell_state.shell_layout.process_rows.size(), 4u);
  click(app->shell_state.shell_layout.process_rows[0].rect);
  EXPECT_EQ(app->shell_state.selected_terminal, 1u);
  EXPECT_FALSE(app->shell_state.selected_chat);
  EXPECT_EQ(app->shell_state.shell_layout.main_view, "diagnostics");
}

}  // namespace

}  // namespace structured_agents_test

