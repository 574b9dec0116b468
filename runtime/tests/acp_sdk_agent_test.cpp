// The ACP road against a real agent built on the protocol's official SDK, which checks every
// message we send against the protocol's schema.

#include <signal.h>

#include <gtest/gtest.h>

#include "acp_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace acp_sdk_agent_test {

namespace {

using namespace acp_test;
namespace json = boost::json;

// Checks both ends of the road: what our side reports, through the state and events, and what the
// agent really received, through the requests it writes to `log` and logged() reads back by method
// name.
class AcpSdkAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers_installed()) GTEST_SKIP() << "npm test peers are not installed (scripts/install-peers)";
  }
  TempDir dir;
  // Built from `dir`, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::filesystem::path log = dir / "requests.jsonl";
  Events events;

  acp::Conversation open(acp::EnvPairs env = {}) {
    return open_session(sdk_agent(log), dir.str(), acp::provider_code::cursor, std::move(env), events);
  }
  void run_turn(acp::Conversation& conversation, std::string_view prompt) {
    ASSERT_TRUE(conversation.send_prompt(prompt)) << conversation.state().error;
    // Counted after sending but before polling, so it holds only the ends of earlier turns.
    // Waiting for one more lets the helper be used several times in a test, where waiting for any
    // end would return at once the second time.
    std::size_t before = events.of<structured::TurnCompleted>().size();
    ASSERT_TRUE(poll_until(conversation, events, [&] { return events.of<structured::TurnCompleted>().size() > before; }))
        << conversation.diagnostics();
  }
};

TEST_F(AcpSdkAgent, HandshakeAndNewSessionCarryOurIdentityAndServers) {
  // The first plugin lists B before A, to show that its environment is sorted. The second has
  // neither arguments nor environment, to show what stands in for them.
  const std::string plugins =
      R"([{"name":"notes","command":"/bin/notes","args":["--stdio"],"env":{"B":"2","A":"1"}},)"
      R"({"name":"search","command":"/bin/search"}])";
  // The executable is given twice on purpose. The command expected below is /opt/deskloom, so the
  // first entry wins.
  auto conversation = open({{"MORVANE_DESKLOOM_EXE", "/opt/deskloom"},
                            {"MORVANE_DESKLOOM_EXE", "/second/deskloom"},
                            {"MORVANE_DESKLOOM_ENDPOINT", "127.0.0.1:4100"},
                            {"MORVANE_DESKLOOM_TOKEN", "token-secret-value"},
                            {"MORVANE_DESKLOOM_MCP_PLUGINS", plugins}});

  auto initialize = logged(log, "initialize");
  ASSERT_TRUE(initialize);
  EXPECT_EQ(initialize->at("protocolVersion"), 1);
  // Compared as text, which fixes the order of the fields as well as their values.
  EXPECT_EQ(json::serialize(initialize->at("clientInfo")),
            R"({"name":"morvane_deskloom","title":"Morvane Deskloom","version":"0.1.4"})");
  EXPECT_EQ(initialize->at("clientCapabilities").at("terminal"), false);

  auto created = logged(log, "session/new");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->at("cwd").as_string(), dir.str());
  // Our own server comes first, then the plugins in the order given. The plugin environment
  // becomes a list of name and value pairs sorted by name, so B=2, A=1 arrives as A=1, B=2, and
  // left out arguments or environment are sent as empty arrays. The comparison is of parsed
  // values, so the order of keys within an object does not matter.
  EXPECT_EQ(created->at("mcpServers"),
            json::parse(R"([{"args":["--mcp-server"],"command":"/opt/deskloom","env":[{"name":"MORVANE_DESKLOOM_ENDPOINT","value":"127.0.0.1:4100"},)"
            R"({"name":"MORVANE_DESKLOOM_TOKEN","value":"token-secret-value"}],"name":"deskloom"},)"
            R"({"args":["--stdio"],"command":"/bin/notes","env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],"name":"notes"},)"
            R"({"args":[],"command":"/bin/search","env":[],"name":"search"}])"));

  const auto& state = conversation.state();
  EXPECT_EQ(state.session_id, "sdk-session-1");
  // Holds until the session is used; after a turn it is false.
  EXPECT_TRUE(conversation.fresh_session());
  EXPECT_TRUE(conversation.can_load_session());
  EXPECT_EQ(state.current_mode, "ask");
  ASSERT_EQ(state.modes.size(), 2u);
  ASSERT_EQ(state.config_options.size(), 1u);
  EXPECT_EQ(state.config_options[0].choices[1].description, "Thinks longer");
  const auto* ready = events.last<structured::Ready>();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->capabilities[0], structured::Capability::Yes);
  EXPECT_EQ(ready->capabilities[4], structured::Capability::Yes);
  // open() has already created the session, so a second request is refused on our side.
  EXPECT_EQ(conversation.new_session().error(), "Conversation is not ready for session creation");
}

TEST_F(AcpSdkAgent, PromptStreamsReplyAndToolIntoEventsAndTranscript) {
  auto conversation = open();
  run_turn(conversation, "hello there");

  const auto* started = events.last<structured::TurnStarted>();
  ASSERT_TRUE(started);
  auto deltas = events.of<structured::MessageDelta>();
  ASSERT_EQ(deltas.size(), 2u);
  // Item names are built from the turn, so the first message of turn 1 is acp:turn:1:m1 and cannot
  // clash with that of a later turn.
  EXPECT_EQ(deltas[0]->item, "acp:turn:1:m1");
  EXPECT_EQ(deltas[1]->text, "world");
  const auto* item = events.last<structured::ItemStarted>();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->item, "t1");
  EXPECT_EQ(item->title, "Read notes.txt");
  EXPECT_EQ(item->item_type, "read");
  const auto* updated = events.last<structured::ItemUpdated>();
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, structured::ItemStatus::Completed);
  EXPECT_EQ(updated->output, "line one");
  const auto* completed = events.last<structured::TurnCompleted>();
  EXPECT_EQ(completed->outcome, structured::TurnOutcome::Completed);
  EXPECT_EQ(completed->reply, "Hello world");
  // The end must carry the number of the turn it belongs to, which is 1 for the first prompt of a
  // conversation.
  for (const auto& event : events.all) {
    if (std::holds_alternative<structured::TurnCompleted>(event.kind)) {
      EXPECT_EQ(event.turn->value, 1u);
    }
  }

  const auto& state = conversation.state();
  ASSERT_EQ(state.messages.size(), 2u);
  EXPECT_EQ(state.messages[0].author, "You");
  EXPECT_EQ(state.messages[1].author, "Cursor");
  EXPECT_EQ(state.messages[1].text, "Hello world");
  ASSERT_EQ(state.activities.size(), 2u);
  EXPECT_EQ(state.activities[0], "Started · Read notes.txt");
  EXPECT_EQ(state.activities[1], "completed · Read notes.txt");
  EXPECT_FALSE(state.busy);
  EXPECT_FALSE(conversation.active_turn());
  EXPECT_FALSE(conversation.fresh_session());
}

TEST_F(AcpSdkAgent, PermissionRequestIsAnsweredWithTheChosenOption) {
  auto conversation = open();
  ASSERT_TRUE(conversation.send_prompt("permission please"));
  ASSERT_TRUE(poll_until(conversation, events, [&] { return !conversation.state().permissions.empty(); }));
  const auto& permission = conversation.state().permissions.front();
  EXPECT_EQ(permission.title, "Write answer.txt");
  ASSERT_EQ(permission.options.size(), 2u);
  // Copied, because `permission` refers to an entry that goes away once the request is answered,
  // while the id is still needed for the calls after that.
  const json::value id = permission.id;
  const auto* requested = events.last<structured::ApprovalRequested>();
  ASSERT_TRUE(requested);
  // Copied for the same reason: collecting further events may move the stored ones and leave
  // `requested` dangling.
  const std::string request_text = requested->request;
  EXPECT_EQ(request_text, json::serialize(id));

  const std::string binding = conversation.remote_approval_binding(id);
  EXPECT_EQ(binding.size(), 64u);
  // An option that was not offered is refused without using up the request, so the valid answer on
  // the next line still goes through.
  EXPECT_EQ(conversation.respond_permission(id, "maybe").error(), "Permission option is not valid for this request");
  ASSERT_TRUE(conversation.respond_permission(id, "yes"));
  EXPECT_EQ(conversation.respond_permission(id, "yes").error(), "Permission request is no longer pending");
  // The binding depends on the request still waiting: once it is answered, the same id no longer
  // gives the same value.
  EXPECT_NE(conversation.remote_approval_binding(id), binding);
  // The condition holds at once, so this is only there to collect the events that the answer
  // produced.
  poll_until(conversation, events, [] { return true; });
  const auto* cleared = events.last<structured::ApprovalResolved>();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->approved);
  EXPECT_EQ(cleared->request, request_text);

  ASSERT_TRUE(poll_until(conversation, events, [&] { return events.last<structured::TurnCompleted>() != nullptr; }));
  EXPECT_EQ(events.last<structured::TurnCompleted>()->reply, "selected yes");
}

TEST_F(AcpSdkAgent, CancelEndsTheRunningTurnAndAnswersWaitingPermissions) {
  auto conversation = open();
  ASSERT_TRUE(conversation.send_prompt("wait for me"));
  // Waits until the agent has logged the prompt, so that the cancellation meets a turn which is
  // really running there.
  ASSERT_TRUE(poll_until(conversation, events, [&] { return logged(log, "session/prompt").has_value(); }));
  EXPECT_EQ(conversation.send_prompt("again").error(), "Wait for the active turn to finish");
  EXPECT_EQ(conversation.steer("more").error(), "This provider cannot take a message during a turn; wait or interrupt");
  ASSERT_TRUE(conversation.cancel());
  ASSERT_TRUE(poll_until(conversation, events, [&] { return events.last<structured::TurnCompleted>() != nullptr; }));
  EXPECT_EQ(events.last<structured::TurnCompleted>()->outcome, structured::TurnOutcome::Cancelled);
  EXPECT_EQ(logged(log, "session/cancel")->at("sessionId"), "sdk-session-1");
  // A cancellation with no running turn is still sent.
  EXPECT_TRUE(conversation.cancel());
}

TEST_F(AcpSdkAgent, ModeAndOptionChangesWaitForTheProvidersAcknowledgement) {
  auto conversation = open();
  // These four are refused on our side before anything is sent. None may leave a pending entry,
  // which the count of two further down would reveal.
  EXPECT_EQ(conversation.set_mode("debug").error(), "Mode is not advertised by this provider");
  EXPECT_EQ(conversation.set_model("any").error(), "Model is not advertised by this provider");
  EXPECT_EQ(conversation.set_config_option("effort", "extreme").error(),
            "Configuration value is not advertised by this provider");
  EXPECT_EQ(conversation.request_effort("high").error(), "This provider does not expose Kiro's effort command");

  ASSERT_TRUE(conversation.set_mode("code"));
  // Nothing has been polled since the first change, so its acknowledgement cannot have been
  // handled yet and the refusal does not depend on timing.
  EXPECT_EQ(conversation.set_mode("ask").error(), "A mode change is already awaiting provider acknowledgement");
  // Only a second change of the same setting is blocked; mode and option wait side by side, hence
  // two pending entries.
  ASSERT_TRUE(conversation.set_config_option("effort", "high"));
  EXPECT_EQ(acp::SettingsView::from(conversation.state()).pending_settings.size(), 2u);
  ASSERT_TRUE(poll_until(conversation, events, [&] { return conversation.state().pending_settings.empty(); }));
  EXPECT_EQ(conversation.state().current_mode, "code");
  EXPECT_EQ(conversation.state().config_options[0].current, "high");
  EXPECT_EQ(logged(log, "session/set_config_option")->at("configId"), "effort");
  EXPECT_TRUE(conversation.state().setting_error.empty());
}

TEST_F(AcpSdkAgent, ClientMethodsWeDoNotOfferAreRefused) {
  auto conversation = open();
  run_turn(conversation, "foreign request");
  // -32601 is JSON-RPC's "method not found". The agent gets a proper refusal and can finish its
  // turn instead of waiting, while our state records an error for the user.
  EXPECT_EQ(events.last<structured::TurnCompleted>()->reply, "refused -32601");
  EXPECT_EQ(conversation.state().error,
            "Unsupported provider request: fs/read_text_file. Use terminal mode for this workflow.");
}

TEST_F(AcpSdkAgent, DroppingTheConversationEndsTheProvider) {
  pid_t pid = -1;
  {
    auto conversation = open();
    pid = conversation.pid();
    // A pid of 0 or -1 would make the kill() below address a process group or every process
    // instead of the provider.
    ASSERT_GT(pid, 0);
  }
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child that has
  // not been waited for still exists, so this also requires the destructor to have reaped it.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(AcpSdkAgent, StoppedConversationRefusesWorkAndKeepsItsTranscript) {
  auto conversation = open();
  run_turn(conversation, "hello");
  conversation.stop();
  EXPECT_FALSE(conversation.state().initialized);
  // The prompt and its reply, still readable after the stop.
  EXPECT_EQ(conversation.state().messages.size(), 2u);
  // A stopped conversation refuses prompts with the same text as one whose turn is running.
  EXPECT_EQ(conversation.send_prompt("hello").error(), "Wait for the active turn to finish");
  conversation.poll();
  EXPECT_TRUE(events.of<structured::Closed>().empty());
}

}  // namespace

}  // namespace acp_sdk_agent_test
