// How Claude Code's stream frames end and begin turns, driven by the scripted fixture speaking the
// real stream-JSON wire: a prompt carries the frames the fixture plays back.

#include <gtest/gtest.h>

#include "acp_claude/claude.hpp"
#include "acp_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace acp_claude_frames_test {

namespace {

namespace json = boost::json;
using acp_test::poll_until;
using acp_test::ScriptedClaude;
using structured::TurnOutcome;

// Subtype and error flag are separate parameters because the cases combine them freely, for
// example "success" with is_error set, which counts as a failure.
json::object result_frame(std::string_view subtype, bool is_error, std::string_view text) {
  return json::object{{"type", "result"}, {"subtype", subtype}, {"is_error", is_error}, {"result", text}};
}

// A null parent_tool_use_id marks text of the main conversation; a subagent's frames carry the id
// of the tool call that started it. The index names the content block the text belongs to.
json::object delta_frame(std::uint64_t index, std::string_view text) {
  json::object delta{{"type", "text_delta"}, {"text", text}};
  return json::object{{"type", "stream_event"},
                      {"parent_tool_use_id", nullptr},
                      {"event", {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}}}};
}

// The result frame decides the outcome, the error text and, when nothing was streamed, the reply.
TEST(ClaudeFrames, TheResultFrameEndsTheTurnWithItsOutcome) {
  // An empty optional reply means the turn gave no text at all, which differs from an error, where
  // the empty string means none.
  struct Case {
    json::array frames;
    TurnOutcome outcome;
    std::optional<std::string> reply;
    std::string error;
  };
  // "  All done \n" is trimmed to "All done", and streamed text wins over the result's "other".
  // The budget case has is_error off and still ends as LimitReached, so there the subtype decides;
  // in the last case the flag turns "success" into Failed.
  const Case cases[] = {
      {{result_frame("success", false, "  All done \n")}, TurnOutcome::Completed, "All done", ""},
      {{delta_frame(0, "streamed"), result_frame("success", false, "other")}, TurnOutcome::Completed, "streamed", ""},
      {{result_frame("error_max_turns", true, "Reached the turn limit")}, TurnOutcome::LimitReached,
       "Reached the turn limit", "Reached the turn limit"},
      {{result_frame("error_max_budget_usd", false, "")}, TurnOutcome::LimitReached, std::nullopt, ""},
      {{result_frame("error_during_execution", false, "")}, TurnOutcome::Failed, std::nullopt, ""},
      {{result_frame("success", true, "API Error: overloaded")}, TurnOutcome::Failed, "API Error: overloaded",
       "API Error: overloaded"},
  };
  ScriptedClaude claude;
  // One conversation serves the whole table and its events pile up, so this counts the completions
  // expected so far. A case that ended its turn twice, or not at all, would break the count.
  std::size_t ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.frames));
    claude.play(c.frames, true);
    const auto completed = claude.events.of<structured::TurnCompleted>();
    ASSERT_EQ(completed.size(), ++ended);
    EXPECT_EQ(completed.back()->outcome, c.outcome);
    EXPECT_EQ(completed.back()->reply, c.reply);
    // The budget case expects an empty error right after a case that set one, so an old error must
    // not outlive its turn.
    EXPECT_EQ(claude.conversation.state().error, c.error);
    EXPECT_FALSE(claude.conversation.state().busy);
  }
}

// Frames after a turn's result begin a turn of Claude Code's own; a complete text block that was
// streamed under another index is recognised by its text and not added twice.
TEST(ClaudeFrames, FramesAfterTheResultBeginATurnOfClaudeCodesOwn) {
  ScriptedClaude claude;
  // The first result closes the user's turn and message_start opens the next. "Hi there" is
  // streamed as block 1, but in the complete message m2 it stands at position 2, behind a thinking
  // block, so matching by index would miss it.
  claude.play(
      json::array{
          result_frame("success", false, ""),
          json::object{{"type", "stream_event"},
                       {"parent_tool_use_id", nullptr},
                       {"event", {{"type", "message_start"}, {"message", {{"id", "m2"}}}}}},
          delta_frame(1, "Hi there"),
          json::object{{"type", "assistant"},
                       {"parent_tool_use_id", nullptr},
                       {"message",
                        {{"id", "m2"},
                         {"content", json::array{{{"type", "text"}, {"text", "Not streamed"}},
                                                 {{"type", "thinking"}, {"thinking", "hmm"}},
                                                 {{"type", "text"}, {"text", "Hi there"}}}}}}},
          result_frame("success", false, ""),
      },
      true);
  const auto& events = claude.events;
  const auto started = events.of<structured::TurnStarted>();
  const auto completed = events.of<structured::TurnCompleted>();
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0]->origin, structured::origin::user);
  EXPECT_EQ(started[1]->origin, structured::origin::continued);
  EXPECT_EQ(completed[1]->origin, structured::origin::continued);
  // The reply joins texts in order of arrival with no separator: the streamed text came first, the
  // block known only from the complete message second.
  EXPECT_EQ(completed[1]->reply, "Hi thereNot streamed");
  EXPECT_TRUE(claude.has_activity("Continued on its own · background work"));

  std::vector<std::pair<std::string, std::string>> messages;
  for (const auto* message : events.of<structured::Message>()) messages.emplace_back(message->item, message->text);
  // Message events follow the order of the complete message, and the thinking block produces none.
  // "Hi there" keeps the suffix 1 it was streamed under instead of taking 2 from its position, so
  // its earlier deltas and this event name the same item.
  const std::vector<std::pair<std::string, std::string>> expected = {{"claude:turn:2:m2:0", "Not streamed"},
                                                                     {"claude:turn:2:m2:1", "Hi there"}};
  EXPECT_EQ(messages, expected);
  const auto& transcript = claude.conversation.state().messages;
  // Guards the index below: with fewer than two entries the unsigned subtraction would wrap
  // around.
  ASSERT_GE(transcript.size(), 2u);
  // The transcript keeps the order of arrival, the reverse of the message events above.
  EXPECT_EQ(transcript[transcript.size() - 2].text, "Hi there");
  EXPECT_EQ(transcript.back().text, "Not streamed");
  EXPECT_FALSE(claude.conversation.state().busy);
}

// A null request leaves the member out of the frame altogether, which is how the second refusal
// below gets a request without a subtype.
json::object control_request(std::string_view id, json::value request) {
  json::object frame{{"type", "control_request"}, {"request_id", id}};
  if (!request.is_null()) frame["request"] = std::move(request);
  return frame;
}

json::object tool_permission(std::string_view id) {
  return control_request(id, json::object{{"subtype", "can_use_tool"}, {"tool_name", "Bash"},
                                          {"input", {{"command", "ls"}}}});
}

// Claude Code may withdraw a permission request it made, and asks nothing else of us: every other
// request is answered as unsupported.
TEST(ClaudeFrames, WithdrawnPermissionsGoAndOtherRequestsAreRefused) {
  ScriptedClaude claude;
  const auto& state = claude.conversation.state();
  // Two permissions are asked for; withdrawing the unknown id "ghost" has no effect, and
  // withdrawing p1 leaves p2. That is why exactly one resolution and one activity are expected
  // further down.
  claude.play(json::array{tool_permission("p1"), tool_permission("p2"),
                          json::object{{"type", "control_cancel_request"}, {"request_id", "ghost"}},
                          json::object{{"type", "control_cancel_request"}, {"request_id", "p1"}}},
              true);
  ASSERT_EQ(state.permissions.size(), 1u);
  EXPECT_EQ(state.permissions[0].id, json::value("p2"));
  // The input kept on the wire for a later answer has to go together with the permission, or it
  // would linger under an id nobody can answer.
  EXPECT_FALSE(claude.conversation.claude_wire()->permission_inputs.contains("p1"));
  const auto resolved = claude.events.of<structured::ApprovalResolved>();
  ASSERT_EQ(resolved.size(), 1u);
  // The id is reported as serialized JSON, so the string p1 appears with its quotes.
  EXPECT_EQ(*resolved[0], (structured::ApprovalResolved{false, "\"p1\""}));
  EXPECT_EQ(std::count(state.activities.begin(), state.activities.end(), "Provider withdrew a permission request"), 1);

  // The fixture answers each control response with a text and a result: the refusals reach it.
  ASSERT_TRUE(claude.conversation.respond_permission(json::value("p2"), "reject_once"));
  ASSERT_TRUE(poll_until(claude.conversation, claude.events, [&] { return !state.busy; }));
  claude.play(json::array{control_request("c1", json::object{{"subtype", "hook_callback"}}),
                          control_request("c2", nullptr)},
              true);
  EXPECT_TRUE(claude.has_activity("Unsupported provider request · hook_callback"));
  EXPECT_TRUE(claude.has_activity("Unsupported provider request · unknown"));
  // The activities show that the requests were noticed; this delta shows that an answer travelled
  // back to the fixture, which takes a round trip and so needs polling.
  ASSERT_TRUE(poll_until(claude.conversation, claude.events, [&] {
    for (const auto* delta : claude.events.of<structured::MessageDelta>())
      if (delta->text == "answer None bare") return true;
    return false;
  }));
}

// A message written into a running turn is followed by Claude Code's reports: read, then gone
// from the queue once the turn's result no longer lists it as waiting.
TEST(ClaudeFrames, SteeringMessagesFollowClaudeCodesProgressReports) {
  ScriptedClaude claude;
  const auto& state = claude.conversation.state();
  // With no frames and the flag set the turn stays running, which the steering below depends on.
  claude.play(json::array{}, true);
  const auto steer = [&](const std::function<json::array(const std::string&)>& frames) {
    // The id is worked out from the counter before the message is sent, because the frames inside
    // the message must already name it. The check of queued[0].uuid confirms the prediction.
    const std::string uuid = "deskloom-steer-" + std::to_string(claude.conversation.claude_wire()->message_counter);
    const std::string text = json::serialize(json::object{{"frames", frames(uuid)}, {"open", true}});
    auto steered = claude.conversation.steer(text);
    // EXPECT is used because ASSERT needs a function returning void, and this lambda returns a
    // pair.
    EXPECT_TRUE(steered) << steered.error();
    return std::pair{uuid, text};
  };
  const auto [read, read_text] = steer([](const std::string& uuid) {
    return json::array{{{"type", "command_lifecycle"}, {"command_uuid", uuid}, {"state", "started"}}};
  });
  ASSERT_TRUE(poll_until(claude.conversation, claude.events, [&] {
    return !state.queued.empty() && state.queued[0].state == acp::QueuedState::Started;
  }));
  EXPECT_EQ(state.queued[0].uuid, read);
  // The steered text is a long script, so the activity shows it cut by bounded with a limit of 80;
  // the test calls the same function to build its expectation.
  EXPECT_TRUE(claude.has_activity("Reading your message · " + acp::claude::bounded(read_text, 80)));
  EXPECT_TRUE(claude.has_activity("Message queued for the running turn"));

  const auto [waiting, waiting_text] = steer([](const std::string&) {
    return json::array{{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", ""},
                        {"user_message_uuids", json::array{}}}};
  });
  ASSERT_TRUE(poll_until(claude.conversation, claude.events, [&] { return !state.busy; }));
  // The result removes the message that was read and keeps the one never reported as started,
  // still in its Queued state.
  ASSERT_EQ(state.queued.size(), 1u);
  EXPECT_EQ(state.queued[0].uuid, waiting);
  EXPECT_EQ(state.queued[0].state, acp::QueuedState::Queued);

  // A further turn that runs to its end clears the message left waiting.
  claude.play(json::array{});
  EXPECT_TRUE(state.queued.empty());
}

// Claude Code's report of its start: its session, model and mode, and the servers and plugins
// that did not come up.
TEST(ClaudeFrames, TheInitReportSetsSessionModelAndModeAndNamesWhatDidNotLoad) {
  ScriptedClaude claude;
  const auto& state = claude.conversation.state();
  // Taken as a copy, since state is a live reference and the point is to compare with the value
  // from before the report.
  const std::string session = *state.session_id;
  json::array plugins;
  json::array errors;
  for (int i = 1; i <= 12; ++i) {
    json::object plugin;
    // Plugin 2 has no name. It counts towards the 12 loaded but is left out of the names, so the
    // eight names shown run from p1 over p3 to p9.
    if (i != 2) plugin["name"] = "p" + std::to_string(i);
    plugins.push_back(std::move(plugin));
  }
  // Ten errors are sent and eight are reported: e8 appears and e9 does not.
  for (int i = 1; i <= 10; ++i) errors.push_back(json::object{{"plugin", "e" + std::to_string(i)}});
  const auto init = [](json::value session_id) {
    return json::object{{"type", "system"}, {"subtype", "init"}, {"session_id", std::move(session_id)}};
  };
  json::object report = init("fresh-session-7");
  report["model"] = "claude-test-model";
  report["permissionMode"] = "plan";
  report["mcp_servers"] = json::array{{{"name", "deskloom"}, {"status", "connected"}},
                                      {{"name", "notes"}, {"status", "failed"}},
                                      {{"status", "pending"}}};
  report["plugins"] = std::move(plugins);
  report["plugin_errors"] = std::move(errors);
  // The two later reports carry session ids that must be ignored, one with a slash and one of 65
  // characters. They come after the good one, so accepting either would overwrite it.
  claude.play(json::array{std::move(report), init(json::value("a/b")), init(json::value(std::string(65, 'a')))});

  EXPECT_EQ(claude.conversation.claude_wire()->session_id, "fresh-session-7");
  // The reported id goes to the wire alone; the conversation's own session id stays what it was
  // when it opened.
  EXPECT_EQ(state.session_id, session);
  EXPECT_EQ(state.current_model, "claude-test-model");
  EXPECT_EQ(state.current_mode, "plan");
  EXPECT_TRUE(claude.has_activity("MCP server notes · failed"));
  // A server without a name is shown as "?". Connected servers are not mentioned, so the activity
  // list names just those that need attention.
  EXPECT_TRUE(claude.has_activity("MCP server ? · pending"));
  EXPECT_FALSE(claude.has_activity("MCP server deskloom · connected"));
  EXPECT_TRUE(claude.has_activity("Plugins · 12 loaded · p1, p3, p4, p5, p6, p7, p8, p9"));
  EXPECT_TRUE(claude.has_activity("Plugin error · e8 · failed to load"));
  EXPECT_FALSE(claude.has_activity("Plugin error · e9 · failed to load"));
}

}  // namespace

}  // namespace acp_claude_frames_test
