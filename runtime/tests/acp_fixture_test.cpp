// The ACP road against the scripted fixture provider: Kiro's extensions, and the failures no real
// agent plays on demand (lost frames, an oversized request, the stream ending mid-turn, a provider
// that never answers).

#include <gtest/gtest.h>

#include "acp_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace acp_fixture_test {

namespace {

using namespace acp_test;

// GoogleTest builds a new fixture object for each test, so folder and recorded events start out
// empty. Opening and waiting are both handed the same `events`, which makes event counts run over
// the whole conversation and not from the last wait.
class AcpFixture : public ::testing::Test {
 protected:
  TempDir dir;
  Events events;

  // The mode chooses the script the fixture plays and the code chooses how the conversation treats
  // the provider. The two are independent: the handshake test below runs the "kiro" script under
  // three provider codes.
  acp::Conversation open(const std::string& mode, std::uint8_t provider = acp::provider_code::cursor) {
    return open_session(fixture(mode), dir.str(), provider, {}, events);
  }
  // `count` is the total number of finished turns since opening, so a caller waiting for its
  // second turn must pass 2, or the first turn's event would satisfy the wait at once. Comparing
  // with `>=` still succeeds when one poll delivers several events.
  bool turn_ends(acp::Conversation& conversation, std::size_t count = 1) {
    return poll_until(conversation, events,
                      [&] { return events.of<structured::TurnCompleted>().size() >= count; });
  }
};

TEST_F(AcpFixture, KiroEffortLevelsAreProbedAndChangedThroughItsExtension) {
  auto conversation = open("kiro", acp::provider_code::kiro);
  // The reference is taken once and read again after each poll, so the test depends on `state()`
  // giving access to the conversation's own live state.
  const auto& state = conversation.state();
  // No prompt is sent before this wait: the effort levels arrive by themselves after opening. The
  // option list is examined only once the notice is there.
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.effort_notice.has_value(); }));
  EXPECT_EQ(state.effort_notice, "Available effort levels: low, medium, high. Use /effort <level>.");
  ASSERT_EQ(state.config_options.size(), 1u);
  EXPECT_EQ(state.config_options[0].id, "kiro-effort");
  EXPECT_EQ(state.config_options[0].category, "thought_level");
  EXPECT_EQ(state.config_options[0].choices.size(), 3u);

  // Success here means only that the request was accepted. The level counts as confirmed once the
  // provider's answer has emptied `pending_settings`.
  ASSERT_TRUE(conversation.set_config_option("kiro-effort", "high"));
  // This refusal comes straight back from the call, even with the effort change still pending, and
  // must not disturb that change.
  EXPECT_EQ(conversation.set_mode("any").error(), "Mode is not advertised by this provider");
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.pending_settings.empty(); }));
  EXPECT_EQ(state.confirmed_effort, "high");
  EXPECT_EQ(state.effort_notice, "Effort set to high.");
  EXPECT_EQ(state.config_options[0].current, "high");

  // A level outside the three offered is still accepted by the call. The refusal arrives later in
  // `setting_error`, so checking the returned result alone would miss it.
  ASSERT_TRUE(conversation.set_config_option("kiro-effort", "extreme"));
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.pending_settings.empty(); }));
  EXPECT_EQ(state.setting_error, "Effort extreme is unavailable for the active model. Available: low, medium, high");

  // A model change drops the effort option until Kiro has been asked again.
  ASSERT_TRUE(conversation.set_model("fixture-large"));
  // Checked before any poll, so the option has to be dropped inside `set_model` itself and not
  // when the provider answers.
  EXPECT_TRUE(state.config_options.empty());
  ASSERT_TRUE(poll_until(conversation, events, [&] { return !state.config_options.empty(); }));
  EXPECT_EQ(state.current_model, "fixture-large");
}

// Cursor alone signs in, and only when its methods name "cursor_login" ("id" decides when present);
// an answer that is not protocol version 1 as an integer stops the provider.
TEST_F(AcpFixture, HandshakeSignsInToCursorOnlyWhenAskedAndRefusesOtherProtocolVersions) {
  const std::string login = R"("authMethods": [{"methodId": "cursor_login"}])";
  // `signs_in` and `refused` are never both set: a provider refused for its version is not asked
  // to authenticate.
  struct Case {
    std::uint8_t provider;
    std::string initialize;
    bool signs_in;
    bool refused;
  };
  // `1.0` parses as a double and `"1"` as a string, so both are refused although their value looks
  // right. The last row offers the login method together with version 2 and expects no sign-in,
  // which fixes the order: version first, then authentication.
  const Case cases[] = {
      {acp::provider_code::cursor, R"({"protocolVersion": 1, )" + login + "}", true, false},
      {acp::provider_code::cursor,
       R"({"protocolVersion": 1, "authMethods": [{"id": "other", "methodId": "cursor_login"}]})", false, false},
      {acp::provider_code::cursor, R"({"protocolVersion": 1, "authMethods": []})", false, false},
      {acp::provider_code::kiro, R"({"protocolVersion": 1, )" + login + "}", false, false},
      {acp::provider_code::opencode, R"({"protocolVersion": 1, )" + login + "}", false, false},
      {acp::provider_code::cursor, R"({"protocolVersion": 1.0})", false, true},
      {acp::provider_code::cursor, R"({"protocolVersion": "1"})", false, true},
      {acp::provider_code::cursor, R"({"protocolVersion": 2, )" + login + "}", false, true},
  };
  // All cases share one folder, so each needs its own log name; otherwise methods recorded for one
  // case could be read as those of another.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initialize + " provider " + std::to_string(c.provider));
    const auto log = dir.path() / ("methods-" + std::to_string(index++));
    auto command = fixture("kiro");
    // The fixture is given the exact answer to `initialize` and a file in which it records the
    // methods it receives, one on each line.
    command.args.insert(command.args.end(), {"--initialize", c.initialize, "--log", log.string()});
    auto started = acp::Conversation::start_with_env(command, dir.str(), c.provider, {});
    ASSERT_TRUE(started) << started.error();
    auto& conversation = *started;
    Events seen;
    // Either outcome ends the wait. Without the check for process exit, the refused cases would
    // never meet the condition, because they never become initialized.
    ASSERT_TRUE(poll_until(conversation, seen,
                           [&] { return conversation.state().initialized || conversation.process_exited(); }));
    const auto& state = conversation.state();
    EXPECT_EQ(state.initialized, !c.refused);
    EXPECT_EQ(seen.of<structured::Ready>().size(), c.refused ? 0u : 1u);
    EXPECT_EQ(state.error, c.refused ? "Provider did not negotiate ACP protocol version 1" : "");
    std::ifstream in(log);
    std::vector<std::string> methods;
    for (std::string line; std::getline(in, line);) methods.push_back(line);
    const std::vector<std::string> expected =
        c.signs_in ? std::vector<std::string>{"initialize", "authenticate"} : std::vector<std::string>{"initialize"};
    // The complete list is compared, so an extra request, a missing one or a changed order fails
    // the case.
    EXPECT_EQ(methods, expected);
  }
}

// The answer to a prompt decides how its turn ended: the stop reason, exactly as written, or an
// error answer, which fails the turn without a reply.
TEST_F(AcpFixture, PromptAnswersEndTheTurnByTheirStopReasonOrTheirError) {
  using structured::TurnOutcome;
  struct Case {
    std::string answer;
    TurnOutcome outcome;
    std::optional<std::string> reply;
    std::string error;
  };
  // `stopReason` takes precedence over `stop_reason` even when its value is unusable: the row with
  // the number 1 ends as Unknown despite the valid "end_turn" beside it. Likewise an `error`
  // member outweighs a `result` in the same answer, and an error without a message gets the
  // general text. Only the error rows lose the "partial" text already received.
  const Case cases[] = {
      {R"({"result": {"stopReason": "end_turn"}})", TurnOutcome::Completed, "partial", ""},
      {R"({"result": {"stop_reason": "completed"}})", TurnOutcome::Completed, "partial", ""},
      {R"({"result": {"stopReason": "cancelled"}})", TurnOutcome::Cancelled, "partial", ""},
      {R"({"result": {"stopReason": "refusal"}})", TurnOutcome::Failed, "partial", ""},
      {R"({"result": {"stopReason": "error"}})", TurnOutcome::Failed, "partial", ""},
      {R"({"result": {"stopReason": "max_tokens"}})", TurnOutcome::LimitReached, "partial", ""},
      {R"({"result": {"stopReason": "max_turn_requests"}})", TurnOutcome::LimitReached, "partial", ""},
      {R"({"result": {"stopReason": "END_TURN"}})", TurnOutcome::Unknown, "partial", ""},
      {R"({"result": {"stopReason": 1, "stop_reason": "end_turn"}})", TurnOutcome::Unknown, "partial", ""},
      {R"({"result": {}})", TurnOutcome::Unknown, "partial", ""},
      {R"({"error": {"code": -32000, "message": "Model overloaded"}})", TurnOutcome::Failed, std::nullopt,
       "Model overloaded"},
      {R"({"error": {"code": -32000}, "result": {"stopReason": "end_turn"}})", TurnOutcome::Failed, std::nullopt,
       "Provider request failed"},
  };
  // One conversation serves all rows, so each row after the first also shows that the previous
  // outcome left it able to take another prompt.
  auto conversation = open("answer");
  // Events pile up across the rows, so the wait needs a running total: the first row waits for one
  // finished turn, the twelfth for twelve.
  std::size_t ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The prompt text is itself the answer that the fixture sends back in this mode.
    ASSERT_TRUE(conversation.send_prompt(c.answer));
    ASSERT_TRUE(turn_ends(conversation, ++ended));
    const auto* completed = events.last<structured::TurnCompleted>();
    EXPECT_EQ(completed->outcome, c.outcome);
    EXPECT_EQ(completed->reply, c.reply);
    EXPECT_EQ(conversation.state().error, c.error);
    EXPECT_FALSE(conversation.state().busy);
    EXPECT_FALSE(conversation.active_turn());
  }
}

TEST_F(AcpFixture, KiroContextMetadataAndRepliesReachTheState) {
  auto conversation = open("kiro", acp::provider_code::kiro);
  ASSERT_TRUE(conversation.send_prompt("hello"));
  ASSERT_TRUE(turn_ends(conversation));
  const auto& state = conversation.state();
  // Both numbers are exact in binary, so comparing them for equality is sound. The percentage must
  // not be turned into a value for `context_used`, which stays unset.
  EXPECT_EQ(state.context_percent, 37.5);
  EXPECT_EQ(state.metering, 0.75);
  EXPECT_FALSE(state.context_used);
  EXPECT_EQ(events.last<structured::TurnCompleted>()->reply, "Fixture reply");
  EXPECT_EQ(state.messages.back().author, "Kiro");
}

TEST_F(AcpFixture, UnreadableAnswerToAPromptEndsTheTurnAsUnknown) {
  auto conversation = open("lost-answer");
  ASSERT_TRUE(conversation.send_prompt("hello"));
  ASSERT_TRUE(turn_ends(conversation));
  // The turn did get an answer, but one that cannot be read, so neither success nor failure may be
  // claimed. Because nothing more is awaited for this turn, no block is set and the next prompt is
  // accepted, unlike after a lost update.
  EXPECT_EQ(events.last<structured::TurnCompleted>()->outcome, structured::TurnOutcome::Unknown);
  EXPECT_FALSE(events.of<structured::Notice>().empty());
  const auto& state = conversation.state();
  EXPECT_FALSE(state.error.empty());
  EXPECT_TRUE(state.turn_block.empty());
  EXPECT_FALSE(state.busy);
  EXPECT_TRUE(conversation.send_prompt("again"));
}

TEST_F(AcpFixture, UnreadableUpdateBlocksPromptsUntilTheProviderAnswersTheGivenUpTurn) {
  auto conversation = open("lost-update");
  ASSERT_TRUE(conversation.send_prompt("hello"));
  const auto& state = conversation.state();
  // Here the provider has not answered yet. The turn is reported as finished for the user, while
  // the block remembers that a late answer is still due.
  ASSERT_TRUE(poll_until(conversation, events, [&] { return !state.turn_block.empty(); }));
  EXPECT_EQ(events.last<structured::TurnCompleted>()->outcome, structured::TurnOutcome::Unknown);
  // Prompts and new sessions are held back with the same text, but a model change is let through
  // while the block stands.
  EXPECT_EQ(conversation.send_prompt("again").error(), std::string(acp::turn_block_text));
  EXPECT_EQ(conversation.new_session().error(), std::string(acp::turn_block_text));
  ASSERT_TRUE(conversation.set_model("fixture-large"));  // the fixture answers the given-up prompt first
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.turn_block.empty(); }));
  EXPECT_EQ(events.last<structured::Notice>()->text,
            "The provider answered the turn Deskloom had given up on; this conversation is available again");
  // The model change is answered after the given-up turn, on a busy machine in a later poll.
  EXPECT_TRUE(poll_until(conversation, events, [&] { return conversation.pending().empty(); }));
  EXPECT_TRUE(conversation.send_prompt("again"));
}

TEST_F(AcpFixture, OversizedPermissionRequestIsAnsweredCancelled) {
  auto conversation = open("oversized");
  ASSERT_TRUE(conversation.send_prompt("hello"));
  ASSERT_TRUE(turn_ends(conversation));
  // The fixture's reply tells which answer it received, so this checks what was actually sent back
  // to it. The notice tells the user, and no permission is left waiting for a decision.
  EXPECT_EQ(events.last<structured::TurnCompleted>()->reply, "permission cancelled");
  EXPECT_FALSE(events.of<structured::Notice>().empty());
  EXPECT_TRUE(conversation.state().permissions.empty());
}

TEST_F(AcpFixture, StreamEndingMidTurnClosesTheConversation) {
  auto conversation = open("stream-end");
  ASSERT_TRUE(conversation.send_prompt("hello"));
  ASSERT_TRUE(poll_until(conversation, events, [&] { return !events.of<structured::Closed>().empty(); }));
  const auto& state = conversation.state();
  // The reason is given twice, in the event and in the state, and both must agree.
  EXPECT_EQ(state.error, events.last<structured::Closed>()->reason);
  EXPECT_FALSE(state.initialized);
  EXPECT_TRUE(conversation.process_exited());
  // Polling a closed conversation must be harmless and must not announce the end a second time.
  conversation.poll();
  EXPECT_TRUE(conversation.drain_events().empty());
}

TEST_F(AcpFixture, ProviderThatNeverAnswersTimesOutAfterTwentySeconds) {
  // This clock moves only when advanced, so the limit is tested without waiting for it.
  auto clock = std::make_shared<base::TestClock>();
  auto started = acp::Conversation::start_with_env(fixture("silent"), dir.str(), acp::provider_code::cursor, {}, clock);
  ASSERT_TRUE(started) << started.error();
  auto& conversation = *started;
  // Exactly 20 seconds is still within the limit; the further millisecond, 20.001 seconds in all,
  // is what ends the provider.
  clock->advance(std::chrono::seconds(20));
  conversation.poll();
  EXPECT_TRUE(conversation.state().error.empty());
  clock->advance(std::chrono::milliseconds(1));
  conversation.poll();
  EXPECT_EQ(conversation.state().error, "Provider initialization timed out");
  EXPECT_TRUE(conversation.process_exited());
}

TEST_F(AcpFixture, RequestTableHoldsThirtyTwoRequests) {
  auto started = acp::Conversation::start_with_env(fixture("silent"), dir.str(), acp::provider_code::cursor, {});
  ASSERT_TRUE(started) << started.error();
  auto& conversation = *started;
  // The handshake request sent at the start has number 1 and already occupies a place, so 31 more
  // requests fill the 32 places.
  EXPECT_EQ(conversation.pending().begin()->first, 1u);
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(conversation.request("x/probe", boost::json::object{}, acp::pending::Initialize{}));
  EXPECT_EQ(conversation.request("x/probe", boost::json::object{}, acp::pending::Initialize{}).error(),
            "Too many pending provider requests; wait or reconnect");
  // The refused request used up no number: 32 were given out, so the next is 33.
  EXPECT_EQ(conversation.next_request_id(), 33u);
  // Each call tests its own condition, so the same unfinished handshake produces three different
  // refusals.
  EXPECT_EQ(conversation.send_prompt("hello").error(), "Wait for the active turn to finish");
  EXPECT_EQ(conversation.new_session().error(), "Conversation is not ready for session creation");
  EXPECT_EQ(conversation.cancel().error(), "No active session");
}

TEST_F(AcpFixture, NeverEndingPromptIsCancelledAndStoppingSettlesTheSettings) {
  auto conversation = open("never-ending");
  ASSERT_TRUE(conversation.send_prompt("hello"));
  // Cancelling only asks the provider to stop. The conversation stays busy until an answer comes,
  // which is why the model change is still refused.
  ASSERT_TRUE(conversation.cancel());
  EXPECT_TRUE(conversation.state().busy);
  EXPECT_EQ(conversation.set_model("fixture-large").error(), "Wait for the active turn to finish before changing model");
  // The settings are written into the state by hand, since the running turn has just refused a
  // model change. Two entries give the "2" in the message below.
  conversation.state().pending_settings = {{"model", "fixture-large"}, {"mode", "code"}};
  conversation.stop();
  EXPECT_EQ(conversation.state().setting_error,
            "2 pending provider setting request(s) were cancelled because the session stopped");
  EXPECT_FALSE(conversation.state().busy);
  EXPECT_EQ(conversation.pending().size(), 1u);  // the prompt stays recorded
}

TEST_F(AcpFixture, RefusedPermissionRequestsAreAnnouncedAsCleared) {
  auto conversation = open("bad-permission");
  ASSERT_TRUE(conversation.send_prompt("hello"));
  ASSERT_TRUE(turn_ends(conversation));
  auto requested = events.of<structured::ApprovalRequested>();
  auto cleared = events.of<structured::ApprovalResolved>();
  ASSERT_EQ(requested.size(), 2u);
  ASSERT_EQ(cleared.size(), 2u);
  // Request identifiers are kept as JSON text: a string keeps its quotes while a number stands
  // bare, so `"77"` and `77` would remain different requests.
  EXPECT_EQ(requested[0]->request, "\"p-1\"");
  EXPECT_EQ(cleared[0]->request, "\"p-1\"");
  EXPECT_FALSE(cleared[0]->approved);
  EXPECT_EQ(cleared[1]->request, "77");
  EXPECT_TRUE(conversation.state().permissions.empty());
  EXPECT_EQ(conversation.state().error, "Provider requested permission without valid options");
}

}  // namespace

}  // namespace acp_fixture_test
