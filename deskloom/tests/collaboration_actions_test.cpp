// The host's three collaboration-graph actions against a real settings file: a stale workspace
// revision, a graph over its limits, an agent outside its room and a failed save are refused with
// their sentences and leave the settings as they were, in memory and on disk.

#include "base/fs/fault.hpp"
#include "deskloom_test_support.hpp"
#include "manager_tools/collaboration.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace collaboration_actions_test {

namespace {

namespace fault = base::fs::fault;
namespace graph = collaboration_graph;
using deskloom_test::read_file;
using workspace_commands::EffectFailure;
using workspace_commands::ExternalResult;

class CollaborationActions : public deskloom_test::AppTest {
 protected:
  // Two agents the manager host knows: Ada in the first room, Bo in the second.
  void SetUp() override {
    AppTest::SetUp();
    write_settings(two_workspaces());
    open();
    for (int i = 0; i < 2; ++i) {
      conversation_view::ChatAgent agent = conversation_view::ChatAgent::start_acp_with_env(
          i == 0 ? "Ada" : "Bo", 0, app->settings().workspaces[0].group_ids[i], structured::ProviderKind::Kiro,
          providers::Command{"/nonexistent/provider", {}}, (root / "project").string(), {});
      agent.id = base::AgentId(900 + i);
      agent.room = static_cast<std::size_t>(i);
      app->fleet.chat_agents.push_back(std::move(agent));
    }
    ASSERT_TRUE(frames_until([&] { return known(ada) && known(bo); }));
  }

  bool known(base::AgentId agent) {
    for (const manager::AgentRecord& r : app->managers.state().agents)
      if (r.id == agent) return true;
    return false;
  }

  const storage::Workspace& loom() { return app->settings().workspaces[0]; }
  std::string revision() { return manager_tools::workspace_configuration_revision(loom()); }
  std::string on_disk() { return read_file(settings_path); }

  ExternalResult run(const workspace_commands::Action& action) {
    return app->execute_remote_effect(loom().id, action);
  }

  // Refused with `sentence`, nothing changed in memory or on disk.
  void expect_refused(const workspace_commands::Action& action, std::string_view sentence) {
    const graph::Graph before = loom().collaboration;
    const std::string file = on_disk();
    const ExternalResult result = run(action);
    const auto* failure = std::get_if<EffectFailure>(&result);
    ASSERT_TRUE(failure) << sentence;
    EXPECT_EQ(failure->kind, EffectFailure::Kind::Refused);
    EXPECT_EQ(failure->sentence, sentence);
    EXPECT_EQ(loom().collaboration, before) << sentence;
    EXPECT_EQ(on_disk(), file) << sentence;
  }

  static constexpr base::AgentId ada{900}, bo{901};
};

TEST_F(CollaborationActions, EachActionSavesTheGraphAgainstTheCurrentRevision) {
  using namespace workspace_commands;
  auto roles = run(AgentSpecialties{ada.value, {graph::Specialty::Builder}, revision()});
  EXPECT_EQ(std::get<std::string>(roles), "Agent roles saved; permissions unchanged");
  EXPECT_EQ(loom().collaboration.summary(ada), "Builder");

  auto placed = run(AgentPlacement{bo.value, loom().group_ids[1].value, 300, 65535, revision()});
  EXPECT_EQ(std::get<std::string>(placed), "Agent position saved");
  EXPECT_EQ(loom().collaboration.positions.at(bo), (graph::Placement{loom().group_ids[1], 300, 65535}));

  graph::Graph next = loom().collaboration;
  next.links.push_back(graph::Link{ada, bo, "review", graph::LinkKind::Handoff, graph::Specialty::Builder, {}});
  auto whole = run(Collaboration{revision(), next});
  EXPECT_EQ(std::get<std::string>(whole), "Specialties and collaboration links saved; permissions unchanged");
  EXPECT_EQ(loom().collaboration, next);

  // What was saved is what the next start reads.
  close_app();
  open();
  EXPECT_EQ(loom().collaboration, next);
}

TEST_F(CollaborationActions, BadInputIsRefusedWithItsSentenceAndChangesNothing) {
  using namespace workspace_commands;
  const std::string stale = revision();
  ASSERT_TRUE(std::holds_alternative<std::string>(run(AgentSpecialties{bo.value, {graph::Specialty::Writer}, stale})));

  // One link past the limit; the limit is checked before anything else.
  graph::Graph full;
  for (std::uint64_t i = 0; i <= graph::max_graph_links; ++i)
    full.links.push_back(graph::Link{base::AgentId(1000 + i), base::AgentId(5000 + i), "", graph::LinkKind::Handoff, {}, {}});
  graph::Graph moved;
  moved.positions = {{ada, graph::Placement{loom().group_ids[1], 1, 1}}};

  struct Case {
    const char* name;
    workspace_commands::Action action;
    const char* sentence;
  };
  const Case cases[] = {
      {"stale roles", AgentSpecialties{ada.value, {}, stale}, "Workspace changed; refresh before changing roles"},
      {"stale placement", AgentPlacement{ada.value, loom().group_ids[0].value, 1, 1, stale},
       "Workspace changed; refresh before placing the agent"},
      {"stale graph", Collaboration{stale, graph::Graph{}},
       "Workspace changed; reload the collaboration graph before saving"},
      {"graph over its limits", Collaboration{revision(), full},
       "Limit: 512 agents and 1024 collaboration links per workspace"},
      {"placement in another room", Collaboration{revision(), moved},
       "Agent moved to another room; refresh before placing it"},
      {"desk in another room", AgentPlacement{ada.value, loom().group_ids[1].value, 1, 1, revision()},
       "Placement target is not in this workspace room"},
      {"unknown agent", AgentSpecialties{77, {graph::Specialty::Writer}, revision()},
       "Selected agent is not in this workspace"},
      {"domain action", Message{ada, 1, "hello"}, "Operation does not have an external dispatcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.action, c.sentence);
  }

  // A workspace that is gone.
  const ExternalResult gone = app->execute_remote_effect(base::WorkspaceId(4242), AgentSpecialties{ada.value, {}, ""});
  EXPECT_EQ(std::get<EffectFailure>(gone).sentence, "Workspace no longer exists");

  // The local views show a refusal in the status line.
  app->collaboration.run_workspace_action(0, AgentSpecialties{ada.value, {}, stale});
  EXPECT_EQ(app->shell_state.status, "Refused(\"Workspace changed; refresh before changing roles\")");

  // Without settings storage nothing is changed.
  app->set_persistent_for_tests(false);
  expect_refused(AgentSpecialties{ada.value, {}, revision()}, "Host settings storage is unavailable");
  app->set_persistent_for_tests(true);
}

TEST_F(CollaborationActions, AFailedSaveRestoresTheGraph) {
  using namespace workspace_commands;
  const graph::Graph before = loom().collaboration;
  graph::Graph next;
  next.specialties = {{ada, {graph::Specialty::Reviewer}}};
  const std::string file = on_disk();
  ExternalResult result;
  {
    fault::Scoped failing({.step = fault::Step::Write, .path_contains = "workspaces.json"});
    result = run(Collaboration{revision(), next});
  }
  const auto* failure = std::get_if<EffectFailure>(&result);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, EffectFailure::Kind::Refused);
  EXPECT_FALSE(failure->sentence.empty());
  EXPECT_EQ(loom().collaboration, before);
  EXPECT_EQ(on_disk(), file);

  // Through the local views, the save's sentence reaches the status line.
  {
    fault::Scoped failing({.step = fault::Step::Rename, .path_contains = "workspaces.json"});
    app->collaboration.run_workspace_action(0, Collaboration{revision(), next});
  }
  EXPECT_TRUE(app->shell_state.status.starts_with("Refused(\"") && app->shell_state.status.ends_with("\")")) << app->shell_state.status;
  EXPECT_EQ(loom().collaboration, before);
  EXPECT_EQ(on_disk(), file);
}

}  // namespace

}  // namespace collaboration_actions_test
