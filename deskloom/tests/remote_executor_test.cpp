// The one executor of workspace actions against real parts: a real settings file and manager
// store in a temporary profile, real pseudo-terminals, real plan files and the SDK's scripted ACP
// agent. Every refusal is its sentence and changes nothing; a failed save follows its saving way.

#include <algorithm>

#include "base/fs/fault.hpp"
#include "base/json/access.hpp"
#include "deskloom_test_support.hpp"
#include "plans/plans.hpp"
#include "python_script.hpp"
#include "remote_host/revision_tokens.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace remote_executor_test {

namespace {

namespace fault = base::fs::fault;
namespace wc = workspace_commands;
using conversation_view::ChatAgent;
using deskloom_test::read_file;
using wc::EffectFailure;
using wc::ExternalResult;

constexpr std::string_view no_dispatcher = "Operation does not have an external dispatcher";

class RemoteExecutor : public deskloom_test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    storage::Settings settings = two_workspaces();
    settings.next_identity = 5000;
    write_settings(settings);
    open();
    // The provider document as a viewer would read it: its revision follows the agent's model, so
    // a change of the model is a change of the document.
    app->remote_actions.set_provider_document(
        [this](base::WorkspaceId workspace, std::uint64_t agent) -> base::Result<std::string> {
          for (const ChatAgent& candidate : app->fleet.chat_agents) {
            if (candidate.id.value != agent) continue;
            if (app->settings().workspaces[candidate.workspace].id != workspace) break;
            return "{\"revision\":\"model-" + candidate.model + "\"}";
          }
          return base::fail("Agent is not in this workspace");
        });
    ASSERT_TRUE(frames_until([&] { return !app->managers.has_unsaved(); }));
  }

  const storage::Workspace& loom() { return app->settings().workspaces[0]; }
  std::string token() { return remote_host::workspace_configuration_revision(loom()); }
  std::uint64_t room(std::size_t position) { return loom().group_ids[position].value; }

  ExternalResult run(const wc::Action& action) { return app->execute_remote_effect(loom().id, action); }

  // A structured agent without a provider process, seated in room `position` of the first
  // workspace; `stopped` as asked.
  ChatAgent& add_structured(std::string name, std::uint64_t id, std::size_t position, bool stopped) {
    ChatAgent agent = ChatAgent::start_acp_with_env(std::move(name), 0, loom().group_ids[position],
                                                    structured::ProviderKind::Kiro,
                                                    providers::Command{"/nonexistent/provider", {}},
                                                    (root / "project").string(), {});
    agent.id = base::AgentId(id);
    agent.room = position;
    agent.stopped = stopped;
    agent.model = "m1";
    app->fleet.chat_agents.push_back(std::move(agent));
    return app->fleet.chat_agents.back();
  }

  // Refused with `sentence`; the settings, in memory and on disk, as they were.
  void expect_refused(const wc::Action& action, std::string_view sentence) {
    const std::string memory = base::json::to_compact(app->settings()).value();
    const std::string file = read_file(settings_path);
    const ExternalResult result = run(action);
    const auto* failure = std::get_if<EffectFailure>(&result);
    ASSERT_TRUE(failure) << "applied: " << std::get<std::string>(result) << "; expected " << sentence;
    EXPECT_EQ(failure->kind, EffectFailure::Kind::Refused) << sentence;
    EXPECT_EQ(failure->sentence, sentence);
    EXPECT_EQ(base::json::to_compact(app->settings()).value(), memory) << sentence;
    EXPECT_EQ(read_file(settings_path), file) << sentence;
  }

  static std::string text(const ExternalResult& result) {
    if (const auto* failure = std::get_if<EffectFailure>(&result))
      return std::string(failure->kind == EffectFailure::Kind::Refused ? "Refused: " : "Uncertain: ") + failure->sentence;
    return std::get<std::string>(result);
  }
};

// Every one of the forty actions, aimed at a workspace that is gone, an agent incarnation that
// never existed or a domain action: each answers its own first refusal and nothing changes.
TEST_F(RemoteExecutor, EveryActionHasOneHandlerWhoseFirstRefusalChangesNothing) {
  using namespace wc;
  application_desktop::ConnectionConfig elsewhere =
      application_desktop::ConnectionConfig::make(loom().id.value, "c1", "Mail", "runner");
  SortedJson config{base::json::to_value(elsewhere)};
  manager::ManagerCommand create = manager::ManagerCommand::CreateTask{};

  struct Case {
    Action action;
    std::string_view sentence;
  };
  const std::string gone = "Workspace no longer exists";
  const Case cases[] = {
      {AgentSpecialties{1, {}, token()}, gone},
      {AgentPlacement{1, room(0), 1, 1, token()}, gone},
      {Collaboration{token(), {}}, gone},
      {AccountPolicy{1, 1, "model-m1", false, false, {}, false}, "Agent is not in this workspace"},
      {AgentStartup{1, "x", true}, "Saved agent changed; refresh before toggling startup"},
      {SavedAgent{1, "x", false}, "Saved agent changed or is outside this workspace"},
      {ForgetTerminalProfile{"t", "x"}, gone},
      {ProviderSession{1, 1, "model-m1", SessionAcpRetry{}}, "Agent is not in this workspace"},
      {DeleteWorkspace{token()}, gone},
      {AgentPresentation{1, 1, "a", "b", room(0), room(0)}, "Agent incarnation changed"},
      {ArchiveCompleted{}, no_dispatcher},
      {RecoverFieldPlan{"p.md", "r", true}, gone},
      {LinkExistingPlan{1, 1, "p.md", {}, {}}, gone},
      {TaskField{1, 1, {}, std::nullopt}, gone},
      {PauseWorkspace{}, no_dispatcher},
      {TemplateFromAgent{1, 1, "tpl", "model-m1"}, "Agent is not in this workspace"},
      {RegisterConnection{config}, "Connection metadata is outside this workspace"},
      {SwitchAccount{1, 1, 1}, "Agent incarnation changed"},
      {ProviderMaintenance{1, 1, true}, "Agent incarnation changed"},
      {EnableQueuedWork{1, 1}, "Agent incarnation changed"},
      {RetireAgent{1, 1}, "Agent incarnation changed"},
      {WorkspaceSettings{"n", "d", token()}, gone},
      {StartTerminal{room(0), "t", "/bin/cat", {}, false, token()}, gone},
      {Delivery{}, no_dispatcher},
      {CancelLaunch{}, no_dispatcher},
      {ResumeHistory{"x"}, "Saved session changed or is outside this workspace"},
      {StartAgent{room(0), structured::ProviderKind::Codex, std::nullopt, token()}, gone},
      {Connection{"c1", "r", ConnectionReconnect{}}, no_dispatcher},
      {Room{token(), RoomCreate{"New"}}, "Workspace is no longer available"},
      {Plan{"p.md", std::nullopt, PlanWrite{"x"}}, "Workspace is no longer available"},
      {PluginPanel{1, "", {}}, "Workspace is no longer available"},
      {ProviderSetting{1, 1, "model-m1", "model", "m2"}, "Agent is not in this workspace"},
      {Terminal{1, TerminalInput{{'x'}}}, "Terminal is outside this workspace or no longer active"},
      {Message{base::AgentId(1), 1, "hello"}, no_dispatcher},
      {Manager{create}, gone},
      {Role{}, no_dispatcher},
      {RoleRunning{}, no_dispatcher},
      {AgentControl{1, 1, true}, "Agent incarnation is no longer active"},
      {TaskControl{1, 1, "", true}, "Agent incarnation is no longer active"},
      {Approval{1, 1, "1", "b", "accept"}, "Agent incarnation changed"},
  };
  // One row per variant of the vocabulary, in its order.
  ASSERT_EQ(std::size(cases), std::variant_size_v<Action>);
  for (std::size_t i = 0; i < std::size(cases); ++i) ASSERT_EQ(cases[i].action.index(), i);

  const std::string memory = base::json::to_compact(app->settings()).value();
  const std::string file = read_file(settings_path);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(operation(c.action)));
    const ExternalResult result = app->execute_remote_effect(base::WorkspaceId(4242), c.action);
    EXPECT_EQ(text(result), "Refused: " + std::string(c.sentence));
  }
  EXPECT_EQ(base::json::to_compact(app->settings()).value(), memory);
  EXPECT_EQ(read_file(settings_path), file);
}

// Stale tokens, generations and provider revisions, and a run whose settings cannot be written:
// each refused with its family's sentence before anything changes.
TEST_F(RemoteExecutor, StaleRevisionsGenerationsAndStorageAreRefusedFirst) {
  using namespace wc;
  const std::uint64_t generation = add_structured("Ada", 901, 0, false).generation;
  add_structured("Bo", 902, 1, true);
  const std::string stale = token();
  ASSERT_EQ(text(run(Room{token(), RoomRename{room(2), "Archive"}})), "Host room configuration saved");
  ASSERT_NE(stale, token());

  struct Case {
    Action action;
    std::string_view sentence;
  };
  const Case stale_cases[] = {
      {AgentSpecialties{901, {}, stale}, "Workspace changed; refresh before changing roles"},
      {AgentPlacement{901, room(0), 1, 1, stale}, "Workspace changed; refresh before placing the agent"},
      {Collaboration{stale, {}}, "Workspace changed; reload the collaboration graph before saving"},
      {WorkspaceSettings{"Loom", "/tmp", stale}, "Workspace settings changed; refresh before saving"},
      {DeleteWorkspace{stale}, "Workspace changed; refresh before deleting it"},
      {Room{stale, RoomTidy{}}, "Workspace configuration changed; refresh before changing rooms"},
      {StartAgent{room(0), structured::ProviderKind::Codex, std::nullopt, stale}, "Workspace configuration changed"},
      {StartTerminal{room(0), "t", "/bin/cat", {}, false, stale}, "Workspace configuration changed"},
      // A provider document read before the model changed.
      {AccountPolicy{901, generation, "model-m0", false, false, {}, false},
       "Account state changed; refresh before updating its policy"},
      {ProviderSession{901, generation, "model-m0", SessionAcpRetry{}}, "Provider session changed; refresh before acting"},
      {ProviderSetting{901, generation, "model-m0", "model", "m2"},
       "Provider configuration changed; refresh before changing it"},
      {TemplateFromAgent{901, generation, "tpl", "model-m0"},
       "Provider configuration changed; refresh before saving its template"},
      // An agent restarted since (a new generation), and a stopped one where a running one is needed.
      {AgentPresentation{901, generation + 1, "Ada", "Ada", room(0), room(0)}, "Agent incarnation changed"},
      {RetireAgent{901, generation + 1}, "Agent incarnation changed"},
      {ProviderSetting{902, 1, "model-m1", "model", "m2"}, "Provider incarnation changed"},
      {AgentControl{902, 1, false}, "Agent incarnation is no longer active"},
      {Approval{902, 1, "1", "b", "accept"}, "Agent incarnation changed"},
      {EnableQueuedWork{902, 1}, "Agent incarnation changed"},
      // A live agent without a provider conversation yet.
      {AgentControl{901, generation, false}, "Provider is not ready"},
      {Approval{901, generation, "1", "b", "accept"}, "Provider is not ready"},
      {TaskControl{901, generation, "", true}, "This provider does not expose its tasks"},
      // The name or room the sender read, and saved records read before a change.
      {AgentPresentation{901, generation, "Eve", "Ada", room(0), room(0)},
       "Agent name or room changed; refresh before editing"},
      {AgentPresentation{901, generation, "Ada", "Ada", room(1), room(0)},
       "Agent name or room changed; refresh before editing"},
      {ForgetTerminalProfile{"nobody", "x"}, "Saved terminal settings changed"},
  };
  for (const Case& c : stale_cases) {
    SCOPED_TRACE(std::string(operation(c.action)) + ": " + std::string(c.sentence));
    expect_refused(c.action, c.sentence);
  }
  EXPECT_FALSE(app->fleet.chat_agents[0].stopped);

  // Without settings storage every settings change is refused with its family's sentence.
  app->set_persistent_for_tests(false);
  const Case storage_cases[] = {
      {AgentSpecialties{901, {}, token()}, "Host settings storage is unavailable"},
      {WorkspaceSettings{"Loom", "/tmp", token()}, "Host settings storage is unavailable"},
      {Room{token(), RoomTidy{}}, "Host settings storage is not writable"},
      {StartAgent{room(0), structured::ProviderKind::Codex, std::nullopt, token()}, "Host storage is unavailable"},
      {StartTerminal{room(0), "t", "/bin/cat", {}, false, token()}, "Host storage is unavailable"},
      {AgentPresentation{901, generation, "Ada", "Ada", room(0), room(1)}, "Host settings are not writable"},
      {AccountPolicy{901, generation, "model-m1", false, false, {}, false}, "Host settings storage is unavailable"},
      {Plan{"p.md", std::nullopt, PlanWrite{"x"}}, "Host workspace storage is not writable"},
      {LinkExistingPlan{1, 1, "p.md", {}, {}}, "Host storage is not writable"},
      {Terminal{1, TerminalActivity{"", "x"}}, "Terminal is outside this workspace or no longer active"},
  };
  for (const Case& c : storage_cases) {
    SCOPED_TRACE(std::string(operation(c.action)));
    expect_refused(c.action, c.sentence);
  }
  // A live change whose persistence is refused stays in memory, as its saving way says.
  app->fleet.chat_agents[1].stopped = true;
  const ExternalResult retired = run(RetireAgent{902, 1});
  EXPECT_EQ(text(retired), "Refused: Host settings persistence is unavailable");
  EXPECT_TRUE(app->fleet.chat_agents[1].retired);
  app->set_persistent_for_tests(true);
}

TEST_F(RemoteExecutor, RoomActionsValidateThenSaveAndAFailedSaveIsUncertain) {
  using namespace wc;
  // Names compare without regard to ASCII case; a room may take its own name in another case.
  expect_refused(Room{token(), RoomRename{room(0), "review"}}, "Choose a unique room name (1–100 bytes)");
  expect_refused(Room{token(), RoomRename{room(0), "   "}}, "Choose a unique room name (1–100 bytes)");
  expect_refused(Room{token(), RoomRename{999, "X"}}, "Room no longer exists");
  EXPECT_EQ(text(run(Room{token(), RoomRename{room(1), "  REVIEW "}})), "Host room configuration saved");
  EXPECT_EQ(loom().groups[1], "REVIEW");

  struct Frame {
    std::array<float, 4> frame;
    bool accepted;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Frame frames[] = {
      {{0, 0, 0, 400}, false},      {{0, 0, 400, -1}, false},     {{inf, 0, 400, 400}, false},
      {{std::nanf(""), 0, 400, 400}, false}, {{100001, 0, 400, 400}, false}, {{100000, -100000, 400, 400}, true},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.frame[0]);
    if (f.accepted) {
      EXPECT_EQ(text(run(Room{token(), RoomPlace{room(0), f.frame}})), "Host room configuration saved");
      EXPECT_EQ(loom().room_frames.at(0), f.frame);
    } else {
      expect_refused(Room{token(), RoomPlace{room(0), f.frame}}, "Invalid room frame");
    }
  }

  // A save that fails after the rename: uncertain, and the room keeps its old name in memory.
  {
    fault::Scoped failing({.step = fault::Step::Write, .path_contains = "workspaces.json"});
    const ExternalResult result = run(Room{token(), RoomRename{room(1), "Lab"}});
    ASSERT_TRUE(std::holds_alternative<EffectFailure>(result));
    EXPECT_EQ(std::get<EffectFailure>(result).kind, EffectFailure::Kind::Uncertain);
  }
  EXPECT_EQ(loom().groups[1], "REVIEW");

  // A room with an occupied desk cannot go; an empty one can, and a new one is created.
  add_running_agent("Worker", 0, 2);
  expect_refused(Room{token(), RoomDelete{room(2)}}, "Move or stop occupied and reserved agents before deleting the room");
  EXPECT_EQ(text(run(Room{token(), RoomCreate{"Annex"}})), "Host room created");
  const std::uint64_t annex = loom().group_ids.back().value;
  EXPECT_EQ(text(run(Room{token(), RoomDelete{annex}})), "Host room deleted");
  EXPECT_EQ(std::count(loom().group_ids.begin(), loom().group_ids.end(), base::GroupId(annex)), 0);
}

// What a viewer's room menus send, about a room that changed since the viewer read the workspace:
// the workspace changed under its revision, or the room itself is gone. Each is refused with its
// sentence and nothing of the settings changes.
TEST_F(RemoteExecutor, ARoomActionOnARoomThatChangedIsRefusedAndChangesNothing) {
  using namespace wc;
  const std::string stale = token();
  ASSERT_EQ(text(run(Room{token(), RoomRename{room(2), "Archive"}})), "Host room configuration saved");
  ASSERT_EQ(text(run(Room{token(), RoomCreate{"Annex"}})), "Host room created");
  const std::uint64_t annex = loom().group_ids.back().value;
  ASSERT_EQ(text(run(Room{token(), RoomDelete{annex}})), "Host room deleted");

  const std::string_view changed = "Workspace configuration changed; refresh before changing rooms";
  const std::string_view gone = "Room no longer exists";
  struct Case {
    Room action;
    std::string_view sentence;
  };
  const Case cases[] = {
      {{stale, RoomCreate{"Lab"}}, changed},
      {{stale, RoomRename{room(0), "Lab"}}, changed},
      {{stale, RoomSeats{room(0), 6}}, changed},
      {{stale, RoomPlace{room(0), {0, 0, 400, 400}}}, changed},
      {{stale, RoomTidy{}}, changed},
      {{stale, RoomDelete{room(1)}}, changed},
      {{token(), RoomRename{annex, "Lab"}}, gone},
      {{token(), RoomSeats{annex, 6}}, gone},
      {{token(), RoomPlace{annex, {0, 0, 400, 400}}}, gone},
      {{token(), RoomDelete{annex}}, gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    expect_refused(c.action, c.sentence);
  }
}

// A viewer's terminal input is bounded as the host's own paste is: a write beyond 16 KiB is refused
// before it reaches the terminal, so none of it is written; at the bound it is written.
TEST_F(RemoteExecutor, TerminalInputBeyondItsBoundIsRefusedAndNothingReachesThePty) {
  using namespace wc;
  add_running_agent("Cat", 0, 0);
  const std::uint64_t id = app->fleet.agents.back().terminal.id();
  auto input = [&](std::size_t bytes, char c) {
    std::vector<std::uint8_t> line(bytes - 1, static_cast<std::uint8_t>(c));
    line.push_back('\n');
    return Terminal{id, TerminalInput{std::move(line)}};
  };
  struct Case {
    std::size_t bytes;
    char c;
    std::string answer;
  };
  const Case cases[] = {
      {terminal::max_input_bytes + 1, 'x', "Refused: Input exceeds 16 KiB; split the paste"},
      {terminal::max_input_bytes + 4096, 'y', "Refused: Input exceeds 16 KiB; split the paste"},
      {terminal::max_input_bytes, 'z', "Terminal operation accepted by the host; process output is observed separately"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(text(run(input(c.bytes, c.c))), c.answer);
  }
  // The accepted line comes back through cat; nothing of the refused ones ever arrived before it.
  const terminal::Terminal& cat = app->fleet.agents.back().terminal;
  ASSERT_TRUE(frames_until([&] { return cat.screen().find("zzzz") != std::string::npos; }));
  EXPECT_EQ(cat.screen().find('x'), std::string::npos) << cat.screen();
  EXPECT_EQ(cat.screen().find('y'), std::string::npos);
}

TEST_F(RemoteExecutor, SavedRecordsFollowTheirSavingWays) {
  using namespace wc;
  // A saved terminal and a saved agent, both of the first workspace.
  storage::Settings changed = app->settings();
  storage::LaunchProfile shell;
  shell.name = "shell";
  shell.workspace = 0;
  shell.executable = "/bin/sh";
  changed.profiles.push_back(shell);
  storage::ConversationProfile kept;
  kept.agent_id = base::AgentId(903);
  kept.workspace_id = loom().id;
  kept.group_id = loom().group_ids[0];
  kept.name = "Cleo";
  changed.conversations.push_back(kept);
  app->settings_for_tests() = changed;
  app->save();
  app->settle_saves();
  const std::string profile_token = remote_host::workspace_profile_revision(app->settings().profiles.back());
  auto conversation_token = [&] { return remote_host::workspace_profile_revision(app->settings().conversations.back()); };

  // Copied back: a failed save refuses and leaves the record as it was.
  {
    fault::Scoped failing({.step = fault::Step::Rename, .path_contains = "workspaces.json"});
    const ExternalResult result = run(ForgetTerminalProfile{"shell", profile_token});
    EXPECT_EQ(std::get<EffectFailure>(result).kind, EffectFailure::Kind::Refused);
  }
  ASSERT_EQ(app->settings().profiles.size(), 1u);
  {
    fault::Scoped failing({.step = fault::Step::Write, .path_contains = "workspaces.json"});
    const ExternalResult result = run(AgentStartup{903, conversation_token(), false});
    EXPECT_EQ(std::get<EffectFailure>(result).kind, EffectFailure::Kind::Refused);
  }
  EXPECT_FALSE(app->settings().conversations.back().runtime.startup_disabled);

  // The startup preference leaves a restore still waiting out of this run.
  app->fleet.restore_queue = std::deque<storage::ConversationProfile>{kept};
  EXPECT_EQ(text(run(AgentStartup{903, conversation_token(), false})),
            "Startup preference saved; the current session is unchanged");
  EXPECT_TRUE(app->settings().conversations.back().runtime.startup_disabled);
  EXPECT_TRUE(app->fleet.restore_queue->empty());

  // A live, unretired agent keeps its startup entry; once retired, a failed removal is uncertain.
  ChatAgent& cleo = add_structured("Cleo", 903, 0, true);
  expect_refused(SavedAgent{903, conversation_token(), true}, "Retire this agent before removing its startup entry");
  cleo.retired = true;
  cleo.kept = true;
  {
    fault::Scoped failing({.step = fault::Step::Write, .path_contains = "workspaces.json"});
    const ExternalResult result = run(SavedAgent{903, conversation_token(), true});
    EXPECT_EQ(std::get<EffectFailure>(result).kind, EffectFailure::Kind::Uncertain) << text(result);
  }
  EXPECT_FALSE(app->fleet.chat_agents.back().kept);
  EXPECT_EQ(text(run(SavedAgent{903, conversation_token(), true})),
            "Host removed the inactive startup entry; provider history remains");
  EXPECT_TRUE(app->settings().conversations.empty());
  EXPECT_EQ(text(run(ForgetTerminalProfile{"shell", profile_token})),
            "Host forgot saved terminal settings; running processes are unchanged");
  EXPECT_TRUE(app->settings().profiles.empty());
  EXPECT_EQ(read_file(settings_path).find("\"shell\""), std::string::npos);
}

TEST_F(RemoteExecutor, TerminalActionsReachARealPtyOfTheAdmittedWorkspaceOnly) {
  using namespace wc;
  add_running_agent("Cat", 0, 0);
  deskloom::Agent& cat = app->fleet.agents.back();
  const std::uint64_t id = cat.terminal.id();

  EXPECT_EQ(text(run(Terminal{id, TerminalInput{{'p', 'i', 'n', 'g', '\n'}}})),
            "Terminal operation accepted by the host; process output is observed separately");
  ASSERT_TRUE(frames_until([&] { return app->fleet.agents.back().terminal.screen().find("ping") != std::string::npos; }));
  EXPECT_EQ(text(run(Terminal{id, TerminalResize{30, 100}})),
            "Terminal operation accepted by the host; process output is observed separately");
  EXPECT_TRUE(app->fleet.agents.back().terminal.remote_size_held());

  // Activity: compare-and-set, at most 120 characters, never saved.
  const std::string file = read_file(settings_path);
  EXPECT_EQ(text(run(Terminal{id, TerminalActivity{"", "building"}})),
            "Terminal operation accepted by the host; process output is observed separately");
  expect_refused(Terminal{id, TerminalActivity{"", "other"}}, "Terminal activity changed; reload before editing");
  expect_refused(Terminal{id, TerminalActivity{"building", std::string(121, 'x')}},
                 "Terminal activity is limited to 120 characters");
  EXPECT_EQ(app->fleet.agents.back().activity, "building");
  EXPECT_EQ(read_file(settings_path), file);

  // The same terminal seen from the other workspace is not there.
  const ExternalResult other = app->execute_remote_effect(app->settings().workspaces[1].id, Terminal{id, TerminalStop{}});
  EXPECT_EQ(text(other), "Refused: Terminal is outside this workspace or no longer active");
  EXPECT_TRUE(app->fleet.agents.back().running());

  // Rename and move: the name the sender read, a free desk, then the saved room.
  expect_refused(Terminal{id, TerminalMetadata{"Dog", "Cat2", room(0), room(1)}},
                 "Terminal name or room changed; refresh before editing");
  expect_refused(Terminal{id, TerminalMetadata{"Cat", "Cat2", room(0), 777}}, "Destination room no longer exists");
  EXPECT_EQ(text(run(Terminal{id, TerminalMetadata{"Cat", " Cat2 ", room(0), room(1)}})),
            "Host updated terminal name and room");
  EXPECT_EQ(app->fleet.agents.back().name, "Cat2");
  EXPECT_EQ(app->fleet.agents.back().room, 1u);

  EXPECT_EQ(text(run(Terminal{id, TerminalStop{}})),
            "Terminal operation accepted by the host; process output is observed separately");
  ASSERT_TRUE(frames_until([&] {
    app->fleet.agents.back().terminal.poll();
    return !app->fleet.agents.back().running();
  }));
}

// A plugin tab's terminal is found by its identifier, but only within the admitted workspace: its
// input must never reach another workspace's tab.
TEST_F(RemoteExecutor, PluginTerminalsTakeInputOnlyAndOnlyFromTheirWorkspace) {
  using namespace wc;
  auto& terminals = app->plugins.terminals();
  const plugin_terminals::Key key{loom().id.value, 7, "log"};
  auto started = terminals.ensure(key, "/bin/cat", {}, (root / "project").string(), {});
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::uint64_t id = *started;

  EXPECT_EQ(text(run(Terminal{id, TerminalInput{{'h', 'i', '\n'}}})), "Input delivered to the plugin terminal");
  // No frame runs here: the plugins' frame step would end a tab that no settings entry declares.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (terminals.get(key)->terminal.screen().find("hi") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(terminals.get(key)->terminal.screen().find("hi"), std::string::npos);
  expect_refused(Terminal{id, TerminalStop{}}, "Plugin terminals accept input only; the plugin's view decides when they run");
  expect_refused(Terminal{id, TerminalResize{20, 80}},
                 "Plugin terminals accept input only; the plugin's view decides when they run");
  const ExternalResult other =
      app->execute_remote_effect(app->settings().workspaces[1].id, Terminal{id, TerminalInput{{'x', '\n'}}});
  EXPECT_EQ(text(other), "Refused: Terminal is outside this workspace or no longer active");
}

TEST_F(RemoteExecutor, PlanFilesAreWrittenAgainstTheirRevisions) {
  using namespace wc;
  const std::string folder = loom().directory;
  EXPECT_EQ(text(run(Plan{"launch.md", std::nullopt, PlanAppend{"more"}})), "Refused: Append requires a revision");
  const std::string created = text(run(Plan{"launch.md", std::nullopt, PlanWrite{"# Launch\n\nfirst\n"}}));
  auto loaded = plans::load(folder, "launch.md");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(created, "Host plan saved at revision " + loaded->revision);
  ASSERT_TRUE(frames_until([&] { return !app->managers.has_unsaved(); }));
  // The index knows the plan by its checked name, as it was just read back.
  EXPECT_NE(app->managers.state().plans_index->get(loom().id, loaded->name), nullptr) << loaded->name;

  // Without a revision an existing plan is not replaced; a stale one names the current revision.
  const std::string first = loaded->revision;
  EXPECT_TRUE(text(run(Plan{"launch.md", std::nullopt, PlanWrite{"# Other\n"}})).starts_with("Refused: "));
  ASSERT_TRUE(frames_until([&] { return !app->managers.has_unsaved(); }));
  const std::string appended = text(run(Plan{"launch.md", first, PlanAppend{"second"}}));
  ASSERT_TRUE(appended.starts_with("Host plan saved at revision ")) << appended;
  ASSERT_TRUE(frames_until([&] { return !app->managers.has_unsaved(); }));
  const std::string current = plans::load(folder, "launch.md")->revision;
  EXPECT_EQ(text(run(Plan{"launch.md", first, PlanWrite{"# Late\n"}})), "Refused: Plan changed; current revision " + current);

  // Deleting needs the revision the sender read.
  EXPECT_EQ(text(run(Plan{"launch.md", std::nullopt, PlanDelete{}})), "Refused: Plan changed; refresh before deleting");
  EXPECT_EQ(text(run(Plan{"launch.md", first, PlanDelete{}})), "Refused: Plan changed; refresh before deleting");
  EXPECT_TRUE(plans::load(folder, "launch.md").has_value());
  EXPECT_EQ(text(run(Plan{"launch.md", current, PlanDelete{}})), "Host plan deleted");
  EXPECT_FALSE(plans::load(folder, "launch.md").has_value());
  ASSERT_TRUE(frames_until([&] { return !app->managers.has_unsaved(); }));

  // Commands that need no plan file are the command pipeline's.
  manager::ManagerCommand create = manager::ManagerCommand::CreateTask{};
  EXPECT_EQ(text(run(Manager{create})), "Refused: This command does not need an external plan operation");
  EXPECT_EQ(text(run(TaskField{123456, 1, manager::TaskField::Description, std::nullopt})),
            "Refused: Task is outside the admitted workspace");
}

// The campus's move, the agents' room-move tool and a viewer's command meet the same checks and
// sentences: all three go through the executor.
TEST_F(RemoteExecutor, TheCampusTheMoveToolAndAViewerMoveAnAgentThroughOneExecutor) {
  using namespace wc;
  ChatAgent& ada = add_structured("Ada", 901, 0, false);
  ada.kept = true;
  const std::uint64_t generation = ada.generation;
  // Room 1's one desk is taken.
  storage::Settings full = app->settings();
  full.workspaces[0].seats[1] = 1;
  app->settings_for_tests() = full;
  add_running_agent("Busy", 0, 1);
  const std::string refusal = "Agent cannot move to this room under current room capacity or manager role";

  app->move_structured_agent(0, 1);
  EXPECT_EQ(app->shell_state.status, refusal);
  EXPECT_EQ(text(app->present_agent(AgentPresentation{901, generation, "Ada", "Ada", room(0), room(1)})),
            "Refused: " + refusal);
  EXPECT_EQ(text(run(AgentPresentation{901, generation, "Ada", "Ada", room(0), room(1)})), "Refused: " + refusal);

  // Room 2 has desks: the campus moves the agent, then a viewer moves and renames it back; the
  // saved conversation follows each time.
  app->shell_state.status.clear();
  app->move_structured_agent(0, 2);
  EXPECT_TRUE(app->shell_state.status.empty()) << app->shell_state.status;
  EXPECT_EQ(app->fleet.chat_agents[0].room, 2u);
  EXPECT_EQ(text(run(AgentPresentation{901, generation, "Ada", "Ada Two", room(2), room(0)})),
            "Host updated agent name and room");
  EXPECT_EQ(app->fleet.chat_agents[0].room, 0u);
  EXPECT_EQ(app->fleet.chat_agents[0].name, "Ada Two");
  const auto saved = std::find_if(app->settings().conversations.begin(), app->settings().conversations.end(),
                                  [](const storage::ConversationProfile& p) { return p.agent_id.value == 901; });
  ASSERT_NE(saved, app->settings().conversations.end());
  EXPECT_EQ(saved->group_id, loom().group_ids[0]);
  EXPECT_EQ(saved->name, "Ada Two");
}

// The SDK's scripted ACP agent asks for permission; a viewer's choice reaches it once, and the same
// decision sent from a second device finds nothing pending.
TEST_F(RemoteExecutor, AnApprovalRacedFromTwoDevicesReachesTheProviderOnce) {
  using namespace wc;
  const std::filesystem::path modules = deskloom_test::source("tests/peers/node_modules");
  if (!std::filesystem::exists(modules / "@agentclientprotocol/sdk")) GTEST_SKIP() << "npm peers are not installed";
  const std::filesystem::path log = root / "acp.log";
  ChatAgent agent = ChatAgent::start_acp_with_env(
      "Ada", 0, loom().group_ids[0], structured::ProviderKind::Kiro,
      providers::Command{"/usr/bin/node",
                         {deskloom_test::source("runtime/tests/fixtures/acp/sdk_agent.mjs"), modules.string(), log.string()}},
      (root / "project").string(), {});
  agent.id = base::AgentId(950);
  app->fleet.chat_agents.push_back(std::move(agent));
  auto ada = [&]() -> ChatAgent& { return app->fleet.chat_agents.back(); };
  ASSERT_TRUE(frames_until([&] { return ada().acp() && ada().acp()->state().session_id; })) << ada().error;
  ASSERT_TRUE(ada().send_task("permission please").has_value());
  ASSERT_TRUE(frames_until([&] { return ada().acp() && !ada().acp()->state().permissions.empty(); }));

  const acp::Permission& asked = ada().acp()->state().permissions.front();
  const std::string request = base::json::compact_text(asked.id);
  const std::string binding = ada().acp()->remote_approval_binding(asked.id);
  ASSERT_EQ(binding.size(), 64u);
  const std::uint64_t generation = ada().generation;

  expect_refused(Approval{950, generation, request, std::string(64, '0'), "yes"},
                 "Permission is no longer pending for this turn");
  expect_refused(Approval{950, generation, request, binding, "maybe"}, "Permission option is not advertised");
  EXPECT_EQ(text(run(Approval{950, generation, request, binding, "yes"})),
            "Decision sent for the still-pending provider request");
  // The second device saw the same request.
  EXPECT_EQ(text(run(Approval{950, generation, request, binding, "no"})),
            "Refused: Permission is no longer pending for this turn");
  ASSERT_TRUE(frames_until([&] {
    for (const auto& [author, message] : ada().messages())
      if (message.find("selected") != std::string::npos) return true;
    return false;
  }));
  std::size_t selected = 0;
  for (const auto& [author, message] : ada().messages()) {
    if (message.find("selected yes") != std::string::npos) ++selected;
    EXPECT_EQ(message.find("selected no"), std::string::npos);
  }
  EXPECT_EQ(selected, 1u);
  // The choice is nowhere in what the window shows.
  EXPECT_EQ(app->shell_state.status.find("yes"), std::string::npos);

  // An advertised mode is sent once, when the turn has ended; the same setting again waits for its
  // acknowledgement.
  ASSERT_TRUE(frames_until([&] { return ada().acp() && !ada().acp()->state().busy; }));
  const std::string revision = "model-" + ada().model;
  const std::string sent = text(run(ProviderSetting{950, generation, revision, "mode", "code"}));
  EXPECT_EQ(sent, "Provider setting request sent; inspect pending settings and acknowledgement for its outcome");
  expect_refused(ProviderSetting{950, generation, revision, "mode", "code"},
                 "Provider setting is not advertised or is awaiting acknowledgement");
  expect_refused(ProviderSetting{950, generation, revision, "config:nothing", "x"},
                 "Provider setting is not advertised or is awaiting acknowledgement");
}

// The administration switch guards only what other devices ask for: the command road checks it
// just before a host operation runs, while the local views reach the same executor without it.
TEST_F(RemoteExecutor, TheLocalViewsAreNotHeldBackByTheSwitchForOtherDevices) {
  using namespace wc;
  const wc::Action tidy = Room{token(), RoomTidy{}};
  ASSERT_FALSE(app->settings().remote_administration);
  EXPECT_EQ(text(run(tidy)), "Host room configuration saved");
}

}  // namespace

}  // namespace remote_executor_test

namespace remote_executor_token_test {

namespace {

// A saved terminal's token against an independent reading of the settings' key order; the one
// without a last session has no "last_session" key at all, so the two tokens differ.
TEST(RevisionTokens, ASavedTerminalsTokenFollowsTheSettingsFileForm) {
  test_support::PythonScript python("deskloom/tests/revision_token_check.py", "revision-tokens");
  storage::LaunchProfile profile;
  profile.id = 7;
  profile.own_history = true;
  profile.name = "shell é";
  profile.workspace = 1;
  profile.group = 2;
  profile.executable = "/bin/sh";
  profile.args = {"-c \"echo\""};
  const std::string without = remote_host::workspace_profile_revision(profile);
  EXPECT_EQ(without + "\n", python.run({profile.name, profile.executable, profile.args[0]}));
  profile.last_session = "s-1";
  const std::string with = remote_host::workspace_profile_revision(profile);
  EXPECT_EQ(with + "\n", python.run({profile.name, profile.executable, profile.args[0], "s-1"}));
  EXPECT_NE(with, without);
  EXPECT_EQ(with.size(), 64u);
  EXPECT_TRUE(std::all_of(with.begin(), with.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
}

}  // namespace

}  // namespace remote_executor_token_test
