// Requests that wait, on both roads: answers that must really reach the provider, requests the
// provider never answers, approvals dropped with their turn, updates of another session, and a
// Claude Code turn that outlives a lost frame.

#include <gtest/gtest.h>

#include "acp_claude/claude.hpp"
#include "acp_test_support.hpp"
#include "rpc_process/rpc_process.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace acp_requests_test {

namespace {

namespace json = boost::json;
using namespace acp_test;
using structured::TurnOutcome;

// The events of one kind, in order, as (kind, request) pairs of the approval events and turn ends.
std::vector<std::string> approval_story(const Events& events) {
  // A string id keeps its JSON quotes, because the request text is the serialised id: "perm-1"
  // gives the entry asked "perm-1", quotes included.
  std::vector<std::string> story;
  for (const auto& event : events.all) {
    if (std::holds_alternative<structured::TurnStarted>(event.kind)) story.push_back("started");
    if (const auto* asked = std::get_if<structured::ApprovalRequested>(&event.kind)) story.push_back("asked " + asked->request);
    // Anything not approved reads as "cleared", whether it was denied or dropped with its turn.
    if (const auto* cleared = std::get_if<structured::ApprovalResolved>(&event.kind))
      story.push_back(std::string(cleared->approved ? "allowed " : "cleared ") + cleared->request);
    if (const auto* ended = std::get_if<structured::TurnCompleted>(&event.kind))
      story.push_back("ended " + std::string(structured::turn_outcome_debug(ended->outcome)));
  }
  return story;
}

// Each test picks the behaviour of the scripted provider through the mode given to fixture().
// Events gather in `events` across all conversations of one test, so a test that opens several has
// to empty it itself.
class AcpRequests : public ::testing::Test {
 protected:
  TempDir dir;
  Events events;

  acp::Conversation open(const std::string& mode) {
    return open_session(fixture(mode), dir.str(), acp::provider_code::cursor, {}, events);
  }
  // A conversation on a test clock, polled until the handshake is done.
  acp::Conversation open_on(const std::string& mode, const std::shared_ptr<base::TestClock>& clock) {
    // The handshake is polled while the test clock stands still, so however long it really takes,
    // none of the answer limit is used up.
    auto started = acp::Conversation::start_with_env(fixture(mode), dir.str(), acp::provider_code::cursor, {}, clock);
    // Throws because gtest's ASSERT macros need a function returning void, and this one returns
    // the conversation.
    if (!started) throw std::runtime_error(started.error());
    auto conversation = std::move(*started);
    if (!poll_until(conversation, events, [&] { return conversation.state().initialized; }))
      throw std::runtime_error("no handshake");
    return conversation;
  }
  // Moves the clock to just before and just past the answer limit, polling at each.
  void cross_answer_limit(acp::Conversation& conversation, base::TestClock& clock,
                          const std::function<bool()>& still_waiting) {
    // The limit itself still counts as waiting; only going past it fails the request. With the 20
    // seconds named in the error texts, the request must survive the poll at 20.000 s and fail at
    // 20.001 s. The request has to be sent at the clock's present time, as any earlier advance
    // would use up part of the limit.
    clock.advance(acp::answer_limit);
    conversation.poll();
    EXPECT_TRUE(still_waiting()) << "gave up before the limit";
    clock.advance(std::chrono::milliseconds(1));
    conversation.poll();
  }
};

TEST_F(AcpRequests, EveryDroppedApprovalIsAnnouncedAsClearedAfterItsTurnStarted) {
  struct Case {
    std::string ending;  // what the fixture does after the request, or "stop" for our own stop
    std::vector<std::string> story;
  };
  // In every row the clearing comes after the start and before any end, so a listener never sees a
  // turn end with an approval still open. A provider that exits leaves the outcome Unknown, and
  // our own stop() yields no turn end at all.
  const std::vector<Case> cases = {
      {"wait", {"started", "asked \"perm-1\"", "cleared \"perm-1\"", "ended Cancelled"}},
      {"answer", {"started", "asked \"perm-1\"", "cleared \"perm-1\"", "ended Completed"}},
      {"turn-end", {"started", "asked \"perm-1\"", "cleared \"perm-1\"", "ended Completed"}},
      {"exit", {"started", "asked \"perm-1\"", "cleared \"perm-1\"", "ended Unknown"}},
      {"stop", {"started", "asked \"perm-1\"", "cleared \"perm-1\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    events.all.clear();
    auto conversation = open("permission");
    // Emptied a second time to drop what opening the session produced, so that each story begins
    // with "started".
    events.all.clear();
    // The fixture knows no "stop"; that case sends "wait" as well and differs only in what our
    // side does next.
    ASSERT_TRUE(conversation.send_prompt(c.ending == "stop" ? "wait" : c.ending));
    if (c.ending == "wait" || c.ending == "stop") {
      ASSERT_TRUE(poll_until(conversation, events, [&] { return !conversation.state().permissions.empty(); }));
      if (c.ending == "wait") ASSERT_TRUE(conversation.cancel());
      else conversation.stop();
    }
    const std::size_t expected_end = c.ending == "stop" ? 0 : 1;
    // Permissions are also empty before the request arrives, and in the "stop" case the expected
    // number of ends is zero from the outset. Waiting for an ApprovalResolved as well makes sure
    // the clearing has been collected before the stories are compared.
    ASSERT_TRUE(poll_until(conversation, events, [&] {
      return events.of<structured::TurnCompleted>().size() == expected_end && conversation.state().permissions.empty() &&
             !events.of<structured::ApprovalResolved>().empty();
    }));
    EXPECT_EQ(approval_story(events), c.story);
  }
}

TEST_F(AcpRequests, UpdatesOfAnotherSessionNeverReachTheTurn) {
  auto conversation = open("foreign-update");
  ASSERT_TRUE(conversation.send_prompt("hello"));
  ASSERT_TRUE(poll_until(conversation, events, [&] { return !events.of<structured::TurnCompleted>().empty(); }));
  // A foreign update could leak in by several ways, so the reply, the streamed text, the tool
  // items and the transcript are each checked.
  EXPECT_EQ(events.last<structured::TurnCompleted>()->reply, "own text");
  for (const auto* delta : events.of<structured::MessageDelta>()) EXPECT_EQ(delta->text, "own text");
  EXPECT_TRUE(events.of<structured::ItemStarted>().empty());
  EXPECT_EQ(conversation.state().messages.back().text, "own text");
}

TEST_F(AcpRequests, UnansweredSessionRequestsFailAfterTheAnswerLimit) {
  auto clock = std::make_shared<base::TestClock>();
  auto conversation = open_on("handshake-only", clock);
  const auto& state = conversation.state();

  // The fixture answers the handshake and nothing after it, so this request stays open until the
  // clock passes the limit.
  ASSERT_TRUE(conversation.new_session());
  cross_answer_limit(conversation, *clock, [&] { return state.busy; });
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.error, "The provider did not answer within 20 seconds");
  // The request must be forgotten as well as reported. Were it still pending, it would go on
  // waiting for an answer that has already been given up.
  EXPECT_TRUE(conversation.pending().empty());

  // Loading fails with a longer text than creating does, wrapping the same cause, and the saved id
  // must not be left behind as if the session were open.
  ASSERT_TRUE(conversation.load_session_at("saved-1", std::nullopt));
  cross_answer_limit(conversation, *clock, [&] { return state.busy; });
  EXPECT_FALSE(state.busy);
  EXPECT_FALSE(state.session_id);
  EXPECT_EQ(state.error,
            "Original session could not be loaded: The provider did not answer within 20 seconds. No new session or "
            "handoff was created.");
  // Still usable: the next request goes out.
  EXPECT_TRUE(conversation.new_session());
  // Running past the limit fails the request, not the provider: the process goes on.
  EXPECT_FALSE(conversation.process_exited());
}

TEST_F(AcpRequests, UnansweredSettingChangesFailAfterTheAnswerLimit) {
  auto clock = std::make_shared<base::TestClock>();
  auto conversation = open_on("deaf-after-session", clock);
  const auto& state = conversation.state();
  ASSERT_TRUE(conversation.new_session());
  // The session must be answered before the model is changed, since the fixture falls silent only
  // after that. The clock does not move during this wait.
  ASSERT_TRUE(poll_until(conversation, events, [&] { return !state.busy; }));
  ASSERT_TRUE(conversation.set_model("fixture-large"));
  // Pending changes are keyed by the setting, here "model". The key must still be there at the
  // limit and gone one millisecond later.
  cross_answer_limit(conversation, *clock, [&] { return state.pending_settings.contains("model"); });
  EXPECT_TRUE(state.pending_settings.empty());
  EXPECT_EQ(state.setting_error, "The provider did not answer within 20 seconds");
  // Accepted only because the failed change no longer counts as pending; a second change of a
  // setting that still awaits its acknowledgement is refused.
  EXPECT_TRUE(conversation.set_model("fixture-large"));
}

// Holds only static helpers. Each test makes its own ScriptedClaude, so that those about the
// answer limit can hand it a test clock.
class ClaudeRequests : public ::testing::Test {
 protected:
  // Plays frames that leave the turn open; waits for `done`.
  static void play_open(ScriptedClaude& claude, json::array frames, const std::function<bool()>& done) {
    // The prompt text is itself the script: a JSON object with the frames to play, where "open"
    // keeps the turn running afterwards. A bare array, as other tests send, plays its frames and
    // lets the turn end.
    auto sent = claude.conversation.send_prompt(json::serialize(json::object{{"frames", frames}, {"open", true}}));
    ASSERT_TRUE(sent) << sent.error();
    // A failed ASSERT in here returns from this helper only; the calling test carries on with its
    // next line.
    ASSERT_TRUE(poll_until(claude.conversation, claude.events, done));
  }
  static json::object permission_request(std::string id, json::value input) {
    return json::object{{"type", "control_request"},
                        {"request_id", std::move(id)},
                        {"request", json::object{{"subtype", "can_use_tool"},
                                                 {"tool_name", "Write"},
                                                 {"input", std::move(input)},
                                                 {"permission_suggestions", json::array{}}}}};
  }
};

TEST_F(ClaudeRequests, AllowJustUnderTheLimitIsSentWithoutItsInputInsteadOfBeingLost) {
  ScriptedClaude claude;
  // The body alone is under 1 MiB; wrapped as a control response it is over.
  json::object request = permission_request("perm-big", json::object{});
  // The padding is given as a number, not as text, so the prompt carrying the script stays small.
  // With the limit at 1 MiB, or 1048576 bytes, this is 1048476, which leaves 100 bytes for
  // whatever is wrapped around it.
  request["pad_input"] = rpc_process::send_limit - 100;
  play_open(claude, json::array{std::move(request)}, [&] { return !claude.conversation.state().permissions.empty(); });
  ASSERT_TRUE(claude.conversation.respond_permission(json::string("perm-big"), "allow_once"));
  ASSERT_TRUE(poll_until(claude.conversation, claude.events,
                         [&] { return claude.events.last<structured::TurnCompleted>() != nullptr; }));
  // The reply tells what the fixture received: an allow without the input. It proves the answer
  // arrived, which the success of respond_permission alone would not.
  EXPECT_EQ(claude.events.last<structured::TurnCompleted>()->reply, "answer allow bare");
}

TEST_F(ClaudeRequests, AnswersThatCannotBeSentLeaveTheQuestionPending) {
  ScriptedClaude claude;
  json::object input{{"questions", json::array{json::object{{"question", "Which colour?"},
                                                            {"options", json::array{json::object{{"label", "Red"}}}}}}}};
  json::object request = permission_request("perm-ask", std::move(input));
  // Turns the request from a tool permission into a question, which answer_questions can then
  // answer.
  request["request"].as_object()["tool_name"] = "AskUserQuestion";
  // For a 1 MiB limit this is 1048376, so 200 bytes are left, too few once the answers and the
  // wrapping are added.
  request["pad_input"] = rpc_process::send_limit - 200;
  play_open(claude, json::array{std::move(request)}, [&] { return !claude.conversation.state().permissions.empty(); });
  auto answered =
      claude.conversation.answer_questions(json::string("perm-ask"), json::parse(R"({"Which colour?":{"answers":["Red"]}})"));
  // Unlike the oversized allow, which is sent without its input, answers that do not fit are
  // refused. The question must then stay pending and no clearing may be announced, because Claude
  // Code has heard nothing and still waits.
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), "The answers are too long to send");
  EXPECT_EQ(claude.conversation.state().permissions.size(), 1u);
  EXPECT_TRUE(claude.events.of<structured::ApprovalResolved>().empty());
}

// All three endings run in one conversation and its events are never emptied, so the waits count
// turn ends upwards, first one and then two, and the story at the end covers all three turns.
TEST_F(ClaudeRequests, DenyAllTurnEndAndStopAnnounceTheirApprovalsAsCleared) {
  ScriptedClaude claude;
  auto& conversation = claude.conversation;
  auto& events = claude.events;
  // Stopping the turn denies what waits in it; the fixture then ends the turn.
  play_open(claude, json::array{permission_request("perm-1", nullptr)},
            [&] { return !conversation.state().permissions.empty(); });
  ASSERT_TRUE(conversation.cancel());
  ASSERT_TRUE(poll_until(conversation, events, [&] { return events.of<structured::TurnCompleted>().size() == 1; }));
  // Claude Code ends a turn while a request waits.
  ASSERT_TRUE(conversation.send_prompt(json::serialize(json::array{permission_request("perm-2", nullptr)})));
  ASSERT_TRUE(poll_until(conversation, events, [&] { return events.of<structured::TurnCompleted>().size() == 2; }));
  // The conversation stops while a request waits.
  play_open(claude, json::array{permission_request("perm-3", nullptr)},
            [&] { return conversation.state().permissions.size() == 1; });
  conversation.stop();
  // No turn end follows stop(), so there is nothing to poll for; the events it left behind are
  // moved over by hand.
  for (auto& event : conversation.drain_events()) events.all.push_back(std::move(event));
  // Stopping the turn gives Cancelled and Claude Code's own ending gives Completed, while the
  // third turn has no "ended" entry because the whole conversation was stopped.
  EXPECT_EQ(approval_story(events),
            (std::vector<std::string>{"started", "asked \"perm-1\"", "cleared \"perm-1\"", "ended Cancelled",
                                      "started", "asked \"perm-2\"", "cleared \"perm-2\"", "ended Completed",
                                      "started", "asked \"perm-3\"", "cleared \"perm-3\""}));
  EXPECT_TRUE(conversation.state().permissions.empty());
}

TEST_F(ClaudeRequests, LostFrameKeepsTheTurnBoundUntilClaudeCodesOwnResultEndsIt) {
  ScriptedClaude claude;
  auto& conversation = claude.conversation;
  // Arrives whole before the broken frame, so the test can check that text already streamed
  // survives the loss.
  const auto delta = json::object{{"type", "stream_event"},
                                  {"event", json::object{{"type", "content_block_delta"},
                                                         {"index", 0},
                                                         {"delta", json::object{{"type", "text_delta"}, {"text", "partial"}}}}}};
  // The "raw" text is JSON cut off in the middle, which cannot be parsed. The Notice is the sign
  // that the loss was seen, and it must not end the turn by itself.
  play_open(claude, json::array{delta, json::object{{"raw", "{\"type\":\"assistant\",\"message\":"}}},
            [&] { return !claude.events.of<structured::Notice>().empty(); });
  // The turn waits for Claude Code: it is still running and takes a further message.
  EXPECT_TRUE(claude.events.of<structured::TurnCompleted>().empty());
  EXPECT_TRUE(conversation.state().busy);
  ASSERT_TRUE(conversation.steer("are you there?"));
  ASSERT_TRUE(poll_until(conversation, claude.events, [&] { return !claude.events.of<structured::TurnCompleted>().empty(); }));
  // Claude Code's result ends the turn, yet the outcome stays Unknown because a frame of it was
  // lost. The reply is what had been streamed up to then.
  EXPECT_EQ(claude.events.last<structured::TurnCompleted>()->outcome, TurnOutcome::Unknown);
  EXPECT_EQ(claude.events.last<structured::TurnCompleted>()->reply, "partial");

  // The next prompt gets its own outcome.
  ASSERT_TRUE(conversation.send_prompt("[]"));
  ASSERT_TRUE(poll_until(conversation, claude.events, [&] { return claude.events.of<structured::TurnCompleted>().size() == 2; }));
  EXPECT_EQ(claude.events.last<structured::TurnCompleted>()->outcome, TurnOutcome::Completed);
}

TEST_F(ClaudeRequests, LostFrameWaitsForClaudeCodeOnlyUpToTheAnswerLimit) {
  auto clock = std::make_shared<base::TestClock>();
  ScriptedClaude claude(clock);
  auto& conversation = claude.conversation;
  play_open(claude, json::array{json::object{{"raw", "{\"type\":"}}},
            [&] { return !claude.events.of<structured::Notice>().empty(); });
  // The same two steps as in cross_answer_limit: at the limit the turn still runs, one millisecond
  // later it is given up and ends as Unknown.
  clock->advance(acp::answer_limit);
  conversation.poll();
  EXPECT_TRUE(conversation.state().busy);
  clock->advance(std::chrono::milliseconds(1));
  conversation.poll();
  // A bare poll() leaves its events in the conversation, so they are moved over before being
  // counted.
  for (auto& event : conversation.drain_events()) claude.events.all.push_back(std::move(event));
  ASSERT_EQ(claude.events.of<structured::TurnCompleted>().size(), 1u);
  EXPECT_EQ(claude.events.last<structured::TurnCompleted>()->outcome, TurnOutcome::Unknown);
  EXPECT_FALSE(conversation.state().busy);
}

TEST_F(ClaudeRequests, UnansweredControlsFailAfterTheAnswerLimit) {
  auto clock = std::make_shared<base::TestClock>();
  TempDir dir;
  Events events;
  // Started directly rather than through ScriptedClaude, because this needs the fixture that
  // leaves controls unanswered.
  auto started =
      acp::Conversation::start_with_env(fixture("claude-deaf"), dir.str(), acp::provider_code::claude, {}, clock);
  ASSERT_TRUE(started) << started.error();
  auto& conversation = *started;
  const auto& state = conversation.state();
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.initialized; }));
  ASSERT_TRUE(conversation.new_session());
  ASSERT_TRUE(conversation.set_mode("plan"));
  clock->advance(acp::answer_limit);
  conversation.poll();
  EXPECT_TRUE(state.pending_settings.contains("mode"));
  clock->advance(std::chrono::milliseconds(1));
  conversation.poll();
  EXPECT_TRUE(state.pending_settings.empty());
  EXPECT_EQ(state.setting_error, "Claude Code did not answer within 20 seconds");
  // The control must be dropped from the wire state along with the pending setting; the two are
  // kept apart, and both have to be empty for the next change to start afresh.
  EXPECT_TRUE(conversation.claude_wire()->controls.empty());
  EXPECT_TRUE(conversation.set_mode("plan"));
}

TEST_F(ClaudeRequests, ResumedClaudeCodeThatNeverAnswersIsReplacedByAFreshStart) {
  auto clock = std::make_shared<base::TestClock>();
  ScriptedClaude claude(clock);
  auto& conversation = claude.conversation;
  const auto& state = conversation.state();
  // Resuming keeps the conversation busy until Claude Code answers. When the limit passes, the
  // failure is not final: a new start follows, which is why the test goes on polling instead of
  // expecting an error.
  ASSERT_TRUE(conversation.load_session_at("saved-session", std::nullopt));
  EXPECT_TRUE(state.busy);
  clock->advance(acp::answer_limit);
  conversation.poll();
  EXPECT_TRUE(state.busy);
  clock->advance(std::chrono::milliseconds(1));
  conversation.poll();
  // The fresh start answers; the conversation is usable again.
  ASSERT_TRUE(poll_until(conversation, claude.events, [&] { return !state.busy; }));
  // Were this still set, the fresh session would go on being treated as a resume that awaits its
  // answer.
  EXPECT_FALSE(conversation.claude_wire()->resume_pending);
  EXPECT_NE(state.session_id, "saved-session");
  // The user learns of the replacement from an activity line. Only its ending is compared, so the
  // text before it may vary.
  EXPECT_TRUE(std::any_of(state.activities.begin(), state.activities.end(), [](const std::string& line) {
    return line.ends_with("saved session not resumed · Claude Code did not answer within 20 seconds");
  }));
  ASSERT_TRUE(conversation.send_prompt("[]"));
  ASSERT_TRUE(poll_until(conversation, claude.events, [&] { return !claude.events.of<structured::TurnCompleted>().empty(); }));
}

}  // namespace

}  // namespace acp_requests_test
