// The Claude Code road: its command line, session identities and transcripts, and its control
// protocol against the real Claude Code, which answers "initialize" and setting changes offline.

#include <gtest/gtest.h>

#include <algorithm>

#include <regex>

#include "acp_claude/claude.hpp"
#include "acp_test_support.hpp"
#include "file_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace acp_claude_test {

namespace {

using namespace acp_test;
namespace fs = std::filesystem;

using file_test::read_file;

// The argument list has thirteen entries with the session argument last, and the second parameter
// chooses between a new identity (--session-id=) and an earlier one (--resume=). A server
// configuration adds two more at the end, which is why the later checks read indices 13 and 14 of
// fifteen.
TEST(AcpClaudeLaunch, CommandLineNamesTheSessionAndAPrivateServerConfiguration) {
  auto plain = acp::claude::protocol_args("abc", false, std::nullopt);
  ASSERT_EQ(plain.size(), 13u);
  EXPECT_EQ(plain.back(), "--session-id=abc");
  EXPECT_EQ(acp::claude::protocol_args("X", true, std::nullopt).back(), "--resume=X");
  // With neither an own server nor a plugin there is no configuration at all, rather than one with
  // an empty server list.
  EXPECT_FALSE(plugins::claude_mcp_config(std::nullopt, {}));

  acp::McpServer own{"/opt/deskloom", "127.0.0.1:1", "secret"};
  plugins::PluginServer plugin{"notes", "/bin/notes", {"-v"}, {{"K", "V"}}};
  auto text = plugins::claude_mcp_config(own, {plugin});
  ASSERT_TRUE(text);
  // The comparison is of exact text, so it also fixes the order of the keys. A change in how the
  // JSON is written out fails here even if its meaning stays the same.
  EXPECT_EQ(*text, R"({"mcpServers":{"deskloom":{"args":["--mcp-server"],"command":"/opt/deskloom","env":)"
                   R"({"MORVANE_DESKLOOM_ENDPOINT":"127.0.0.1:1","MORVANE_DESKLOOM_TOKEN":"secret"}},)"
                   R"("notes":{"args":["-v"],"command":"/bin/notes","env":{"K":"V"}}}})");
  // The text holds the token, so the file must be readable and writable by its owner alone (0600)
  // and its folder closed to everyone else (0700).
  auto folder = acp::claude::write_mcp_config(*text);
  ASSERT_TRUE(folder) << folder.error();
  const auto file = *folder / "mcp.json";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder->path()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto args = acp::claude::protocol_args("abc", false, file);
  ASSERT_EQ(args.size(), 15u);
  EXPECT_EQ(args[13], "--mcp-config");
  EXPECT_EQ(args[14], file.string());
  // Other processes can read a command line, so the arguments may carry the path of the file but
  // not the token inside it.
  for (const auto& arg : args) EXPECT_EQ(arg.find("secret"), std::string::npos);
  // The path is copied before the owner is moved away. The block below moves the folder into a
  // local that dies at the closing brace, so the folder must vanish from disk while the moved-from
  // variable is still in scope: deletion follows ownership.
  const fs::path kept = folder->path();
  { auto dropped = std::move(*folder); }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(AcpClaudeLaunch, FreshSessionIdentitiesAreVersionFourUuids) {
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
  // The match covers the whole string, so capitals or extra characters fail.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // One draw would prove little: if the variant digit were left random, it would still be right 4
  // times in 16. Thirty-two draws make such luck negligible.
  for (int i = 0; i < 32; ++i) {
    auto id = acp::claude::new_session_id();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, uuid)) << *id;
  }
}

TEST(AcpClaudeLaunch, TranscriptsLiveUnderTheEncodedProjectFolder) {
  TempDir config;
  struct Case {
    std::string folder;
    std::string encoded;
  };
  // In these cases each character that is no ASCII letter or digit becomes one dash. The final
  // slash of the first folder is dropped, but the root keeps its own. The é takes two bytes in
  // UTF-8 and still gives a single dash, so the encoding does not go byte by byte.
  const Case cases[] = {{"/home/user/my.project/", "-home-user-my-project"}, {"/", "-"}, {"C:\\", "C--"},
                        {"/srv/café", "-srv-caf-"}};
  for (const auto& c : cases) {
    auto path = config.path() / "projects" / c.encoded / "abc.jsonl";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "{}\n";
    EXPECT_EQ(acp::claude::transcript_path(config.path(), c.folder, "abc"), path) << c.folder;
  }
  // None of these yields a path: an identity with an underscore, one of 65 characters, and a
  // configuration folder that is relative.
  EXPECT_FALSE(acp::claude::transcript_path(config.path(), "/", "a_b"));
  EXPECT_FALSE(acp::claude::transcript_path(config.path(), "/", std::string(65, 'a')));
  EXPECT_FALSE(acp::claude::transcript_path(".claude", "/", "abc"));
  EXPECT_EQ(acp::claude::config_dir({{"CLAUDE_CONFIG_DIR", "/given"}}), "/given");
}

TEST(AcpClaudeLaunch, SmallHelpersOfTheWire) {
  const std::vector<std::pair<std::string, std::string>> models{{"default", "Default"}, {"sonnet", "Sonnet"},
                                                                {"opus", "Opus"}, {"opusplan", "Opus plan"}};
  // A user who chose "default" keeps it, even though the report names the concrete model behind
  // it.
  EXPECT_EQ(acp::claude::reported_model_choice(models, "default", "claude-sonnet-4"), "default");
  // Any other choice follows the report: "claude-opus-4" contains "opus", so the choice moves
  // there from "sonnet".
  EXPECT_EQ(acp::claude::reported_model_choice(models, "sonnet", "claude-opus-4"), "opus");
  // Case does not matter, and "opusplan" is chosen although the shorter "opus" also occurs in the
  // name and stands earlier in the list.
  EXPECT_EQ(acp::claude::reported_model_choice(models, "sonnet", "claude-OPUSPLAN"), "opusplan");
  // A reported name that fits no entry is returned as it came.
  EXPECT_EQ(acp::claude::reported_model_choice(models, "sonnet", "haiku"), "haiku");
  // The é takes two bytes in UTF-8 and is left out whole, so the shortened text never ends in half
  // a character. Text exactly at the limit passes unchanged, without an ellipsis.
  EXPECT_EQ(acp::claude::bounded("héllo", 2), "h…");
  EXPECT_EQ(acp::claude::bounded("hello", 5), "hello");
  EXPECT_EQ(acp::claude::confirmed_effort_value("auto"), "");

  acp::claude::Wire wire;
  // A model without an entry gets the levels of both models, each once, after the default. Model a
  // comes first although it is written second, giving default, medium, low, high: four choices, as
  // low is shared. Model b alone gives the default and its own two.
  wire.effort_levels = {{"b", {"low", "high"}}, {"a", {"medium", "low"}}};
  auto choices = wire.effort_choices("unknown");
  ASSERT_EQ(choices.size(), 4u);
  EXPECT_EQ(choices[0].name, "Model default");
  EXPECT_EQ(choices[1].value, "medium");
  EXPECT_EQ(choices[3].value, "high");
  EXPECT_EQ(wire.effort_choices("b").size(), 3u);
}

// Shared ground for tests that start the installed Claude Code. HOME and the configuration folder
// lie in temporary folders, so a run keeps apart from the settings of whoever runs it. The tests
// drive the conversation through poll_until, which gathers what it reports into the events member,
// and then check both those events and the conversation's state.
class AcpClaudeReal : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (!fs::exists(program)) GTEST_SKIP() << "npm test peers are not installed (scripts/install-peers)";
    fs::create_directories(config);
  }
  fs::path program = node_modules() / ".bin/claude";
  TempDir home;
  TempDir project;
  // Built from the home member, so it must stay declared after it: members are initialised in the
  // order of declaration.
  fs::path config = home.path() / "claude-config";
  Events events;
};

TEST_F(AcpClaudeReal, InitializeAnswerFillsModelsModesAndEffortAndSettingsChange) {
  // No API key or model server is given, since the handshake and setting changes do without a
  // model. The endpoint and token entries are what should end up in the private server
  // configuration.
  acp::EnvPairs env{{"HOME", home.str()},
                    {"CLAUDE_CONFIG_DIR", config.string()},
                    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                    {"DISABLE_AUTOUPDATER", "1"},
                    {"MORVANE_DESKLOOM_EXE", "/bin/true"},
                    {"MORVANE_DESKLOOM_ENDPOINT", "127.0.0.1:9"},
                    {"MORVANE_DESKLOOM_TOKEN", "bridge-token-value"}};
  auto started = acp::Conversation::start_with_env({program.string(), {}}, project.str(), acp::provider_code::claude, env);
  ASSERT_TRUE(started) << started.error();
  auto& conversation = *started;
  // Both references point into the started result, so polling shows through them, and neither may
  // be used once that result is replaced at the end of the test.
  const auto& state = conversation.state();
  // A session cannot be created before the handshake has been answered.
  EXPECT_EQ(conversation.new_session().error(), "Conversation is not ready for session creation");
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.initialized; })) << conversation.diagnostics();
  // The bridge token reaches Claude Code in a private file, never on its command line.
  const std::string command_line = read_file("/proc/" + std::to_string(conversation.pid()) + "/cmdline");
  // Finding the flag first proves that the command line was really read; an empty read would pass
  // the token check below for the wrong reason.
  EXPECT_NE(command_line.find("--mcp-config"), std::string::npos);
  EXPECT_EQ(command_line.find("bridge-token-value"), std::string::npos);
  ASSERT_TRUE(conversation.claude_wire()->mcp_config_folder);
  // Copied, because the path is needed again after the conversation and its folder are gone.
  const fs::path folder = conversation.claude_wire()->mcp_config_folder->path();
  EXPECT_NE(read_file(folder / "mcp.json").find("bridge-token-value"), std::string::npos);
  ASSERT_TRUE(events.last<structured::Ready>());
  EXPECT_EQ(state.modes.size(), 4u);
  ASSERT_FALSE(state.models.empty()) << conversation.diagnostics();
  ASSERT_FALSE(state.config_options.empty());
  // Effort comes last among the options and "auto" first among its choices; the effort change
  // further down relies on both positions.
  EXPECT_EQ(state.config_options.back().id, "effort");
  EXPECT_EQ(state.config_options.back().choices.front().value, "auto");

  EXPECT_EQ(conversation.set_mode("plan").error(), "No active session");
  ASSERT_TRUE(conversation.new_session());
  // The identity is known as soon as the session is created, with no poll in between.
  EXPECT_EQ(state.session_id, conversation.claude_wire()->session_id);
  EXPECT_TRUE(conversation.fresh_session());
  // Model and mode have calls of their own, so the general option call turns "model" down even
  // with a session open.
  EXPECT_EQ(conversation.set_config_option("model", "x").error(),
            "Claude Code exposes model, permission mode and effort here, not other configuration options");

  // Success here is not yet the new mode. The change stays in the pending settings until it is
  // settled, so the state is checked only once that list is empty; the error text is printed in
  // case the change was refused.
  ASSERT_TRUE(conversation.set_mode("plan"));
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.pending_settings.empty(); }));
  EXPECT_EQ(state.current_mode, "plan") << state.setting_error;

  const auto& effort = state.config_options.back();
  // With "auto" alone there is no level to switch to, and this part is passed over.
  if (effort.choices.size() > 1) {
    // Copied, so that the comparison after the poll does not depend on the option list staying as
    // it was.
    const std::string level = effort.choices[1].value;
    ASSERT_TRUE(conversation.set_config_option("effort", level));
    ASSERT_TRUE(poll_until(conversation, events, [&] { return state.pending_settings.empty(); }));
    EXPECT_EQ(state.confirmed_effort, level) << state.setting_error;
  }
  const std::string model = state.models.back().first;
  ASSERT_TRUE(conversation.set_model(model));
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.pending_settings.empty(); }));
  EXPECT_EQ(state.current_model, model) << state.setting_error;
  // The private configuration goes with the conversation.
  started = base::fail(std::string("dropped"));
  // Assigning a failure to the result destroyed the conversation it held, and the folder with the
  // token had to go with it.
  EXPECT_FALSE(fs::exists(folder));
}

class AcpClaudeTurns : public AcpClaudeReal {
 protected:
  // A Claude Code conversation pointed at the scripted model server, with a new session.
  acp::Conversation open(const acp::EnvPairs& extra = {}) {
    // The server must run before Claude Code starts, because its port goes into the environment.
    // Each call replaces the server, so an earlier conversation should be finished before open is
    // called again.
    server.emplace(home.path() / "model.log");
    acp::EnvPairs env{{"HOME", home.str()},
                      {"CLAUDE_CONFIG_DIR", config.string()},
                      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(server->port())},
                      {"ANTHROPIC_API_KEY", "sk-test-not-a-real-key"},
                      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                      {"DISABLE_AUTOUPDATER", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    auto started =
        acp::Conversation::start_with_env({program.string(), {}}, project.str(), acp::provider_code::claude, env);
    // Failures are thrown because the ASSERT macros only work in functions that return void;
    // GoogleTest reports the exception as a failed test.
    if (!started) throw std::runtime_error(started.error());
    auto conversation = std::move(*started);
    if (!poll_until(conversation, events, [&] { return conversation.state().initialized; }))
      throw std::runtime_error("no initialize answer: " + conversation.diagnostics());
    // The session is new and unused when open returns, which is why the resume tests can still
    // load a saved one in its place.
    auto created = conversation.new_session();
    if (!created) throw std::runtime_error(created.error());
    return conversation;
  }
  // Any completed turn among the gathered events satisfies this, so a test with a second turn must
  // clear the events first or count them.
  bool turn_ends(acp::Conversation& conversation) {
    return poll_until(conversation, events, [&] { return events.last<structured::TurnCompleted>() != nullptr; });
  }
  // Questions from the model arrive in the same list, so this serves for them as well as for tool
  // permissions.
  bool permission_arrives(acp::Conversation& conversation) {
    return poll_until(conversation, events, [&] { return !conversation.state().permissions.empty(); });
  }
  // Empty until open fills it. As a member of the derived class it is destroyed before the home
  // folder that holds its log.
  std::optional<MessagesServer> server;
};

TEST_F(AcpClaudeTurns, PromptStreamsATurnFromTheScriptedModel) {
  auto conversation = open();
  const auto& state = conversation.state();
  // Steering needs a running turn, and none has begun yet.
  EXPECT_EQ(conversation.steer("early").error(), "No turn is running; send it as a prompt");
  ASSERT_TRUE(conversation.send_prompt("Say hello"));
  ASSERT_TRUE(poll_until(conversation, events, [&] { return events.last<structured::TurnCompleted>() != nullptr; }))
      << conversation.diagnostics();

  const auto* completed = events.last<structured::TurnCompleted>();
  EXPECT_EQ(completed->outcome, structured::TurnOutcome::Completed);
  EXPECT_EQ(completed->reply, "Hello from the scripted model");
  EXPECT_EQ(events.of<structured::TurnStarted>().size(), 1u);
  auto deltas = events.of<structured::MessageDelta>();
  ASSERT_EQ(deltas.size(), 3u);
  // The item name carries the turn number and the model's message id. The finished message must
  // bear the same name as its pieces, so that a reader can join the three deltas to it.
  EXPECT_EQ(deltas[0]->item, "claude:turn:1:msg_scripted_1:0");
  ASSERT_EQ(events.of<structured::Message>().size(), 1u);
  EXPECT_EQ(events.last<structured::Message>()->item, deltas[0]->item);
  // The prompt is recorded too, so the reply is the second message.
  ASSERT_EQ(state.messages.size(), 2u);
  EXPECT_EQ(state.messages[1].author, "Claude");
  EXPECT_EQ(state.messages[1].text, "Hello from the scripted model");
  EXPECT_EQ(state.session_id, conversation.claude_wire()->session_id);
  // The turn's own usage is reported; Claude Code's answer about the whole context, which may come
  // before or after it, is reported too, so the figure shown is whichever came last.
  const auto usages = events.of<structured::ContextUsage>();
  EXPECT_TRUE(std::any_of(usages.begin(), usages.end(), [](const auto* usage) { return usage->used == 12u; }));
  ASSERT_TRUE(state.context_used.has_value());
  EXPECT_EQ(state.context_used, usages.back()->used);
  EXPECT_FALSE(state.busy);
  // The key given to Claude Code is a secret of its process.
  EXPECT_EQ(conversation.diagnostics().find("sk-test-not-a-real-key"), std::string::npos);
}

TEST_F(AcpClaudeTurns, APrivatePluginHandedOverInTheEnvironmentAnswersACall) {
  plugins::PluginServer plugin{"fixture", "/usr/bin/python3", {source_dir() + "/runtime/tests/fixture_mcp_plugin.py", "tidy"}, {}};
  auto conversation = open({*plugins::env_entry({plugin})});
  // The scripted model turns this prompt into a call of the named tool, whose name joins the
  // server name "fixture" with the tool name "echo".
  ASSERT_TRUE(conversation.send_prompt(R"(CALL-TOOL mcp__fixture__echo {"message":"echoed-by-the-plugin"})"));
  ASSERT_TRUE(poll_until(conversation, events, [&] {
    for (const auto& permission : conversation.state().permissions)
      base::ignore(conversation.respond_permission(permission.id, "allow_once"));  // a refusal shows in the log
    return events.last<structured::TurnCompleted>() != nullptr;
  })) << conversation.diagnostics();
  // The model's answer quotes the tool result it received: the plugin's own echo.
  EXPECT_EQ(events.last<structured::TurnCompleted>()->reply, "Tool finished: echoed-by-the-plugin")
      << read_file(home.path() / "model.log").substr(0, 4000);
}

TEST_F(AcpClaudeTurns, AllowedWritingCommandRunsAsAToolItem) {
  auto conversation = open();
  ASSERT_TRUE(conversation.send_prompt("please TOUCH-FILE now"));
  ASSERT_TRUE(permission_arrives(conversation)) << conversation.diagnostics();
  // Copied, because the request leaves the list once it is answered and its id is still needed
  // below.
  const auto permission = conversation.state().permissions.front();
  EXPECT_TRUE(permission.title.starts_with("Tool: Bash · touch made.txt")) << permission.title;
  EXPECT_EQ(permission.options.front().option_id, "allow_once");
  EXPECT_EQ(permission.options.back().option_id, "reject_once");
  // A plain tool permission takes no answers. The refusal leaves the request waiting, so it can
  // still be allowed on the next step.
  EXPECT_EQ(conversation.answer_questions(permission.id, boost::json::object{}).error(),
            "This request has no questions to answer");
  ASSERT_TRUE(conversation.respond_permission(permission.id, "allow_once"));
  ASSERT_TRUE(turn_ends(conversation)) << conversation.diagnostics();

  // The file appears in the project folder, which shows that the command really ran, and ran
  // there.
  EXPECT_TRUE(fs::exists(project.path() / "made.txt"));
  // The event carries the request id as JSON text, so a string id appears with its quotation
  // marks.
  EXPECT_EQ(events.last<structured::ApprovalRequested>()->request, "\"" + std::string(permission.id.as_string()) + "\"");
  EXPECT_TRUE(events.last<structured::ApprovalResolved>()->approved);
  const auto* item = events.last<structured::ItemStarted>();
  ASSERT_TRUE(item);
  // The item takes the id of the model's tool call, and its completion repeats the title it
  // started with.
  EXPECT_EQ(item->item, "toolu_scripted_1");
  EXPECT_EQ(item->item_type, "tool");
  const auto* done = events.last<structured::ItemCompleted>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, structured::ItemStatus::Completed);
  EXPECT_EQ(done->title, item->title);
  EXPECT_EQ(events.last<structured::TurnCompleted>()->outcome, structured::TurnOutcome::Completed);
  EXPECT_TRUE(events.last<structured::TurnCompleted>()->reply->starts_with("Tool finished"));
}

TEST_F(AcpClaudeTurns, QuestionsAreAnsweredThroughTheQuestionTool) {
  auto conversation = open();
  ASSERT_TRUE(conversation.send_prompt("ASK-QUESTION now"));
  ASSERT_TRUE(permission_arrives(conversation)) << conversation.diagnostics();
  const auto permission = conversation.state().permissions.front();
  ASSERT_TRUE(permission.details);
  EXPECT_EQ(permission.title, "Question · Which colour?");
  // Two answers to this question are refused, and the request stays open for the corrected answer
  // that follows.
  EXPECT_EQ(conversation.answer_questions(permission.id, boost::json::parse(R"({"Which colour?":{"answers":["Red","Blue"]}})"))
                .error(),
            "Answer every question before sending");
  ASSERT_TRUE(conversation.answer_questions(permission.id,
                                            boost::json::parse(R"({"Which colour?":{"answers":[" Blue "]}})")));
  // Once answered, the request is gone. That is reported ahead of the missing answers in this
  // empty object.
  EXPECT_EQ(conversation.answer_questions(permission.id, boost::json::object{}).error(), "Questions are no longer pending");
  ASSERT_TRUE(turn_ends(conversation)) << conversation.diagnostics();
  // A turn may end without a reply; the empty default then fails the search below instead of
  // reading an empty optional.
  const auto reply = events.last<structured::TurnCompleted>()->reply.value_or("");
  EXPECT_NE(reply.find("Blue"), std::string::npos) << reply;
}

TEST_F(AcpClaudeTurns, InterruptDeniesWaitingPermissionsAndEndsTheTurnCancelled) {
  auto conversation = open();
  ASSERT_TRUE(conversation.send_prompt("please TOUCH-FILE now"));
  ASSERT_TRUE(permission_arrives(conversation)) << conversation.diagnostics();
  ASSERT_TRUE(conversation.cancel());
  // Checked without polling: cancel itself clears the waiting permissions, before the turn has
  // ended.
  EXPECT_TRUE(conversation.state().permissions.empty());
  ASSERT_TRUE(turn_ends(conversation)) << conversation.diagnostics();
  EXPECT_EQ(events.last<structured::TurnCompleted>()->outcome, structured::TurnOutcome::Cancelled);
  // The command was still waiting for permission, so it must not have run.
  EXPECT_FALSE(fs::exists(project.path() / "made.txt"));
  EXPECT_FALSE(conversation.state().busy);
}

TEST_F(AcpClaudeTurns, SavedSessionResumesWithItsTranscript) {
  std::string saved;
  {
    // The inner block ends the first conversation before the second opens, as open replaces the
    // model server. Only the saved identity outlives it.
    auto first = open();
    ASSERT_TRUE(first.send_prompt("Say hello"));
    ASSERT_TRUE(turn_ends(first)) << first.diagnostics();
    saved = *first.state().session_id;
    ASSERT_TRUE(first.session_file(saved)) << "no transcript for " << saved;
  }
  // Otherwise events of the first conversation would count for the second.
  events.all.clear();
  auto second = open();
  const auto& state = second.state();
  // An underscore is not allowed in an identity. The refusal changes nothing, so the valid load
  // that follows still goes through.
  EXPECT_EQ(second.load_session_at("bad_id", std::nullopt).error(), "Saved Claude session identity is not valid");
  ASSERT_TRUE(second.load_session_at(saved, std::nullopt));
  ASSERT_TRUE(poll_until(second, events, [&] { return !state.busy; })) << second.diagnostics();
  EXPECT_TRUE(state.session_established);
  EXPECT_EQ(state.session_id, saved);
  ASSERT_GE(state.messages.size(), 2u);
  EXPECT_EQ(state.messages.front().text, "Say hello");
  EXPECT_EQ(state.messages.back().text, "Hello from the scripted model");
  EXPECT_EQ(state.activities.back(), "Saved transcript restored");
  // A fresh session could be exchanged for a saved one, but a restored session cannot be loaded
  // over.
  EXPECT_EQ(second.load_session_at(saved, std::nullopt).error(), "This conversation already has a session");
}

TEST_F(AcpClaudeTurns, FailedResumeStartsFreshUnderAUsableIdentity) {
  auto conversation = open();
  const auto& state = conversation.state();
  // Letters and dashes pass the identity check, unlike "bad_id" above, so the load begins and
  // fails only later. The wait below ends when nothing is busy, a session stands and no resume is
  // pending.
  ASSERT_TRUE(conversation.load_session_at("not-a-saved-session", std::nullopt));
  ASSERT_TRUE(poll_until(conversation, events, [&] {
    return !state.busy && state.session_established && !conversation.claude_wire()->resume_pending;
  })) << conversation.diagnostics();
  const std::string fresh = *state.session_id;
  EXPECT_NE(fresh, "not-a-saved-session");
  EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << fresh;
  // A new identity was chosen (the saved one is no UUID), and the activity says so.
  bool reported = false;
  // No line may claim that the identity was kept, and at least one must announce the new one.
  for (const auto& activity : state.activities) {
    EXPECT_FALSE(activity.starts_with("Started fresh with the same identity")) << activity;
    reported = reported || activity.starts_with("Started fresh with a new identity · saved session not resumed · ");
  }
  EXPECT_TRUE(reported);
  // A full turn proves that the new identity works, beyond having the right shape.
  ASSERT_TRUE(conversation.send_prompt("Say hello"));
  ASSERT_TRUE(turn_ends(conversation)) << conversation.diagnostics();
  EXPECT_EQ(events.last<structured::TurnCompleted>()->reply, "Hello from the scripted model");
}

}  // namespace

}  // namespace acp_claude_test
