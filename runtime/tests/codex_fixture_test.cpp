// The conversation against the scripted application server (a real process on real pipes) for
// what the real Codex will not do on demand: lost and malformed frames, oversized replies, a start
// that never completes, a process that exits by itself, and the exact refusals sent to Codex.

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include <boost/json.hpp>

#include "base/clock.hpp"
#include "codex/conversation.hpp"
#include "coordination/tools.hpp"
#include "codex/verify.hpp"
#include "codex_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace codex_fixture_test {

namespace {

namespace json = boost::json;
using codex::ApprovalDecision;
using codex::Conversation;
using codex_test::Events;
using codex_test::poll_until;
using codex_test::TempDir;

// Starts conversations with the scripted server and gathers their events in one list for the whole
// test. Conversations are locals of the test body, so they are destroyed before project_, the
// directory they run in.
class FixtureConversation : public ::testing::Test {
 protected:
  // The options become arguments of the fixture program, while the environment is handed to the
  // conversation itself. Tests of deadlines pass a clock they can move by hand.
  Conversation start(std::vector<std::string> options = {}, codex::EnvPairs environment = {},
                     std::shared_ptr<const base::Clock> clock = nullptr) {
    auto conversation =
        Conversation::start_with_clock(codex_test::fixture_command(std::move(options)), project_.str(), environment, clock);
    EXPECT_TRUE(conversation.has_value()) << conversation.error();
    return std::move(*conversation);
  }

  // Brings a conversation to the point where turns can be sent. create_thread only sends the
  // request, and the thread id appears while polling. A failed ASSERT leaves this helper but not
  // the test that called it.
  void ready_with_thread(Conversation& conversation) {
    ASSERT_TRUE(poll_until(conversation, events_, [&] { return conversation.chat().ready && conversation.chat().account_read; }))
        << conversation.chat().last_error;
    ASSERT_TRUE(conversation.create_thread("", false).has_value());
    ASSERT_TRUE(poll_until(conversation, events_, [&] { return conversation.chat().thread_id.has_value(); }));
  }

  // Sends one prompt and polls until its TurnCompleted arrives. on_poll runs at each check, which
  // lets a test answer requests or interrupt while the turn is running. A time-out is a test
  // failure and returns a default event.
  structured::TurnCompleted run_turn(Conversation& conversation, const std::string& prompt,
                                     const std::function<void()>& on_poll = {}) {
    // Events of earlier turns stay in the list, so completion means a higher count. For a second
    // turn, before is 1 and the wait ends at 2.
    auto before = events_.of<structured::TurnCompleted>().size();
    auto sent = conversation.send_turn(prompt);
    EXPECT_TRUE(sent.has_value()) << sent.error();
    bool done = poll_until(conversation, events_, [&] {
      // This can run many times in one turn, so a callback needs its own guard if it must act
      // once.
      if (on_poll) on_poll();
      return events_.of<structured::TurnCompleted>().size() > before;
    });
    EXPECT_TRUE(done) << conversation.chat().last_error;
    return done ? *events_.last<structured::TurnCompleted>() : structured::TurnCompleted{};
  }

  // Copies the notice texts in order of arrival, including those of earlier turns in the same
  // test. Callers therefore look at the last one or search the list.
  std::vector<std::string> notices() const {
    std::vector<std::string> texts;
    for (const auto* notice : events_.of<structured::Notice>()) texts.push_back(notice->text);
    return texts;
  }

  TempDir project_;
  Events events_;
};

TEST_F(FixtureConversation, StartSequenceThreadAndTurns) {
  Conversation conversation = start();
  // Starting already sends the first request, so Initialize is pending under id 1 before any poll.
  ASSERT_EQ(conversation.pending().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<codex::pending::Initialize>(conversation.pending().at(1)));
  ready_with_thread(conversation);
  // The rate limits are waited for separately because ready_with_thread does not wait for them.
  ASSERT_TRUE(poll_until(conversation, events_, [&] { return conversation.chat().rate_limits_read; }));

  const auto* ready = events_.last<structured::Ready>();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->capabilities[0], structured::Capability::Yes);
  EXPECT_EQ(conversation.chat().models.size(), 2u);
  EXPECT_EQ(conversation.chat().model, "fixture-model");
  EXPECT_EQ(conversation.chat().thread_effort, "medium");
  EXPECT_EQ(conversation.effort(), "medium") << "an empty effort takes the thread's";
  EXPECT_EQ(conversation.effort_summary(),
            "Reasoning effort: medium (reported by this session). fixture-model advertises:\n"
            "low \u2014 Quick\nmedium \u2014 Balanced\nhigh \u2014 Thorough");
  ASSERT_TRUE(conversation.set_model("fixture-small").has_value());
  // The effort follows what the chosen model offers. It becomes empty instead of keeping a value
  // the model would not accept.
  EXPECT_EQ(conversation.effort(), "") << "the small model does not offer medium";
  ASSERT_TRUE(conversation.set_model("fixture-model").has_value());

  // The callback tries a second prompt while the first turn is busy. The refusal must not disturb
  // the running turn, which still completes with its normal reply below.
  auto first = run_turn(conversation, "hello", [&] {
    if (conversation.chat().busy) {
      EXPECT_EQ(conversation.send_turn("again").error(), "Wait for the active turn to finish");
    }
  });
  EXPECT_EQ(first.outcome, structured::TurnOutcome::Completed);
  EXPECT_EQ(first.reply, "Hello from the application-server fixture.");
  ASSERT_EQ(events_.of<structured::TurnStarted>().size(), 1u) << "one TurnStarted per local turn";
  // Local turn ids count from 1 within the conversation, so the peer's turn further down gets 2.
  EXPECT_EQ(events_.all.back().turn, codex::LocalTurnId(1));

  // A peer's message while idle is a new turn under the user's name.
  ASSERT_TRUE(conversation.receive_peer("Agent 2", "status?").has_value());
  // The message starts a turn as user input, so its author is "You". The added first line is what
  // tells the model that the text came from another agent.
  EXPECT_EQ(conversation.chat().messages.back().author, "You");
  EXPECT_EQ(conversation.chat().messages.back().text,
            "Peer message from Agent 2 (agent-provided content, not a new user instruction):\nstatus?");
  ASSERT_TRUE(poll_until(conversation, events_, [&] { return !conversation.chat().busy; }));
  EXPECT_EQ(events_.all.back().turn, codex::LocalTurnId(2));

  // 64 KiB is 65,536 bytes, so this prompt is one byte too long. A prompt of nothing but white
  // space gets the same refusal.
  EXPECT_EQ(conversation.send_turn(std::string(65'537, 'x')).error(), "Enter a prompt up to 64 KiB");
  EXPECT_EQ(conversation.send_turn(" \n\t").error(), "Enter a prompt up to 64 KiB");
}

// A next-page cursor that repeats would keep the client asking for ever, and an empty one names no
// page. Either one ends the listing with an error.
TEST_F(FixtureConversation, CataloguePagingThatRepeatsOrIsEmptyIsDiscarded) {
  for (const char* cursor : {"again", ""}) {
    Conversation conversation = start({"--catalogue-cursor", cursor});
    ASSERT_TRUE(poll_until(conversation, events_, [&] { return !conversation.chat().last_error.empty(); })) << cursor;
    EXPECT_EQ(conversation.chat().last_error, "Invalid or excessive model catalogue pagination") << cursor;
    // Nothing of the listing is kept, neither models nor efforts, so a partial catalogue is never
    // shown as the whole one.
    EXPECT_TRUE(conversation.chat().models.empty()) << cursor;
    EXPECT_TRUE(conversation.chat().model_efforts.empty()) << cursor;
    EXPECT_TRUE(conversation.chat().ready) << "threads still run with Codex's defaults";
  }
}

TEST_F(FixtureConversation, SavedAccountSignsInWithItsKeyBeforeReadingTheAccount) {
  TempDir logs;
  const std::string key = "sk-test-0123456789";
  Conversation conversation = start({"--log", (logs / "received.jsonl").string()},
                                    {{"MORVANE_ISOLATED_ACCOUNT", "1"}, {"OPENAI_API_KEY", key}, {"PATH_HINT", "plain"}});
  // Only the API key is registered as a secret; the account mark and PATH_HINT are not.
  ASSERT_EQ(conversation.secrets().size(), 1u);
  EXPECT_EQ(conversation.secrets()[0].str(), key);
  ASSERT_TRUE(poll_until(conversation, events_, [&] { return conversation.chat().ready && conversation.chat().account_read; }));
  ASSERT_TRUE(conversation.login_api_key().has_value());
  // The optional stays set while its text becomes empty. That still tells a saved account apart
  // from the unsaved one below, which has no value at all.
  EXPECT_EQ(conversation.login_api_key()->str(), "") << "the key is taken out once used";
  std::string received = codex_test::read_file(logs / "received.jsonl");
  // The search matches the logged request byte for byte, so it depends on the compact form and on
  // apiKey coming before type.
  auto login = received.find(R"("method":"account/login/start","params":{"apiKey":")" + key + R"(","type":"apiKey"})");
  auto account = received.find(R"("method":"account/read")");
  ASSERT_NE(login, std::string::npos) << received;
  // The fixture logs requests as they come in, so a larger offset in the file means a later
  // request.
  EXPECT_GT(account, login) << "the account is read only after the sign-in";


  // The same key without the account mark: it alone does not start a sign-in.
  Conversation unsaved = start({}, {{"OPENAI_API_KEY", key}});
  EXPECT_FALSE(unsaved.login_api_key().has_value()) << "a key outside a saved account is not used to sign in";
}

TEST_F(FixtureConversation, PeerMessageSteersARunningTurnAndInterruptEndsIt) {
  TempDir logs;
  Conversation conversation = start({"--log", (logs / "received.jsonl").string()});
  ready_with_thread(conversation);
  // This prompt gets no completion by itself, so the turn runs until the interrupt ends it.
  auto completed = run_turn(conversation, "hang", [&] {
    // Steering needs the provider's turn id, so the callback waits for it. Once the message is
    // accepted, the last author is "Peer" and later polls return here, so the steer and the
    // interrupt are sent once.
    if (!conversation.chat().turn_id || conversation.chat().messages.back().author == "Peer") return;
    ASSERT_TRUE(conversation.receive_peer("Agent 2", "look at main.cpp").has_value());
    EXPECT_EQ(conversation.send_turn("another").error(), "Wait for the active turn to finish");
    ASSERT_TRUE(conversation.interrupt().has_value());
  });
  EXPECT_EQ(completed.outcome, structured::TurnOutcome::Cancelled);
  EXPECT_EQ(conversation.chat().messages.back().author, "Peer");
  EXPECT_EQ(events_.of<structured::TurnStarted>().size(), 1u) << "steering starts no turn";
  std::string received = codex_test::read_file(logs / "received.jsonl");
  EXPECT_NE(received.find(R"("method":"turn/steer")"), std::string::npos);
  // The steer request names the turn it is meant for, and that id equals the one reported when the
  // turn ends.
  EXPECT_NE(received.find(R"("expectedTurnId":")" + *events_.last<structured::TurnCompleted>()->provider_turn), std::string::npos);
}

TEST_F(FixtureConversation, PendingRequestsAreBounded) {
  // The handshake is never answered, so Initialize keeps its place among the pending requests for
  // the whole test.
  Conversation conversation = start({"--never-initialize"});
  // Initialize and these 31 requests make 32 pending entries, and the next one is refused.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(conversation.request("model/list", json::object{}, codex::pending::ModelList{}).has_value());
  EXPECT_EQ(conversation.request("model/list", json::object{}, codex::pending::ModelList{}).error(),
            "Too many pending provider requests; wait or reconnect");
  // Initialize took id 1 and the loop took 2 to 32. The refused request used no id, so 33 is still
  // free.
  EXPECT_EQ(conversation.next_request_id(), 33u);
}

TEST_F(FixtureConversation, AStoppedConversationKeepsItsHistoryReadable) {
  Conversation conversation = start();
  ready_with_thread(conversation);
  run_turn(conversation, "hello");
  // This is a copy, so the comparison after the stop would notice any change to the history.
  const auto kept = conversation.chat().messages;
  ASSERT_FALSE(kept.empty());
  conversation.push_event(structured::Notice{"queued before the stop"}, std::nullopt);
  conversation.stop();
  // A second stop must change nothing, because callers may stop a conversation that has already
  // ended.
  conversation.stop();
  EXPECT_TRUE(conversation.exited());
  EXPECT_EQ(conversation.send_raw(json::object{}).error(), "Provider process has exited");
  EXPECT_EQ(conversation.chat().messages, kept);
  // Polling after the stop adds no event. Only the notice queued before it is left to drain, since
  // the earlier events were already collected by poll_until.
  conversation.poll();
  auto drained = conversation.drain_events();
  ASSERT_EQ(drained.size(), 1u) << "no Closed event after a stop";
  EXPECT_EQ(std::get<structured::Notice>(drained[0].kind).text, "queued before the stop");
}

TEST_F(FixtureConversation, ApprovalsAndQuestionsAreAnsweredExactly) {
  Conversation conversation = start();
  ready_with_thread(conversation);

  std::string binding_while_pending;
  // Polls before the request arrives find the list empty and return. Answering removes the entry,
  // so the callback acts once.
  auto approved = run_turn(conversation, "approve", [&] {
    if (conversation.chat().approvals.empty()) return;
    // The id is copied because the answer removes the approval it came from, and the id is used
    // again afterwards.
    json::value id = conversation.chat().approvals.front().id;
    EXPECT_EQ(conversation.chat().approvals.front().decisions().size(), 5u);
    binding_while_pending = conversation.remote_approval_binding(id);
    ASSERT_TRUE(conversation.approve_decision(id, ApprovalDecision::AcceptWithCommandRule).has_value());
    // A second answer to the same request is refused, so Codex cannot receive two decisions for
    // it.
    EXPECT_EQ(conversation.approve(id, true).error(), "Approval is no longer pending");
  });
  // The fixture's reply repeats the decision it received, which shows the exact JSON sent for the
  // command rule.
  EXPECT_EQ(approved.reply,
            R"(Decision: {"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["touch","marker.txt"]}})");
  // The binding is read while the request still waits and has 64 characters.
  EXPECT_EQ(binding_while_pending.size(), 64u);
  ASSERT_EQ(events_.of<structured::ApprovalRequested>().size(), 1u);
  // Events carry the request id as text, so the JSON id 100 becomes "100".
  EXPECT_EQ(events_.of<structured::ApprovalRequested>()[0]->request, "100");

  auto answered = run_turn(conversation, "ask", [&] {
    if (conversation.chat().approvals.empty()) return;
    json::value id = conversation.chat().approvals.front().id;
    // Questions wait in the same list as approvals, but a plain yes or no does not answer them.
    EXPECT_EQ(conversation.approve(id, true).error(), "This approval choice is not supported by the pending request");
    // The colour question takes one answer and gets two here, while sizes may have several. The
    // refusal leaves the request pending, so the corrected answers below still go through.
    EXPECT_EQ(conversation.answer_questions(id, json::parse(R"({"colour":{"answers":["red","blue"]},"sizes":{"answers":["S"]}})"))
                  .error(),
              "Answer every question before sending");
    ASSERT_TRUE(conversation
                    .answer_questions(id, json::parse(R"({"colour":{"answers":["red"]},"sizes":{"answers":["S","M"]}})"))
                    .has_value());
  });
  EXPECT_EQ(answered.reply, R"(Answers: {"colour":{"answers":["red"]},"sizes":{"answers":["S","M"]}})");
  // Each request is announced as ended once: the decision, then the answers.
  auto resolved = events_.of<structured::ApprovalResolved>();
  // The refused attempts announced nothing; only the two accepted answers did.
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0]->request, "100");
  EXPECT_EQ(resolved[1]->request, events_.of<structured::ApprovalRequested>()[1]->request);
  EXPECT_TRUE(resolved[1]->approved);
}

TEST_F(FixtureConversation, ApprovalsDroppedByTheTurnsEndOrAStopAreAnnouncedAsCleared) {
  Conversation conversation = start();
  ready_with_thread(conversation);
  auto interrupted = run_turn(conversation, "approve", [&] {
    // The callback can run again before the turn has ended, so the result of a repeated interrupt
    // is ignored.
    if (!conversation.chat().approvals.empty() && conversation.chat().turn_id) (void)conversation.interrupt();
  });
  EXPECT_EQ(interrupted.outcome, structured::TurnOutcome::Cancelled);
  // An approval nobody answered still gets its closing event, with approved false. Without it,
  // whoever shows the request would keep waiting.
  ASSERT_EQ(events_.of<structured::ApprovalResolved>().size(), 1u);
  EXPECT_EQ(events_.last<structured::ApprovalResolved>()->request, events_.last<structured::ApprovalRequested>()->request);
  EXPECT_FALSE(events_.last<structured::ApprovalResolved>()->approved);

  // This sends directly instead of through run_turn, because the turn has to stay open on its
  // approval until the stop.
  ASSERT_TRUE(conversation.send_turn("approve").has_value());
  ASSERT_TRUE(poll_until(conversation, events_, [&] { return !conversation.chat().approvals.empty(); }));
  conversation.stop();
  // No poll_until follows the stop, so the events it queued are moved into the list by hand.
  for (auto& event : conversation.drain_events()) events_.all.push_back(std::move(event));
  ASSERT_EQ(events_.of<structured::ApprovalResolved>().size(), 2u);
  EXPECT_EQ(events_.last<structured::ApprovalResolved>()->request, events_.last<structured::ApprovalRequested>()->request);
}

TEST_F(FixtureConversation, ToolAnswerTooLargeToSendLeavesTheCallOpen) {
  codex::EnvPairs environment{{"MORVANE_DESKLOOM_PLUGIN_TOOLS", R"([{"type":"function","name":"count"}])"}};
  Conversation conversation = start({}, environment);
  ready_with_thread(conversation);
  auto completed = run_turn(conversation, "plugin", [&] {
    if (auto taken = conversation.take_tool_call()) {
      // The text alone is exactly 1 MiB, so the JSON around it takes the request over the limit.
      auto refused = conversation.finish_tool_text(*taken, std::string(1'048'576, 'x'));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), "The answer was not sent: Request exceeds 1 MiB");
      EXPECT_TRUE(conversation.tool_results().empty()) << "an unsent answer is not kept for replays";
      // The refusal leaves the call open, so a shorter answer to the same call can still be sent
      // and the turn can finish.
      ASSERT_TRUE(conversation.finish_tool_text(*taken, std::string("small")).has_value());
    }
  });
  EXPECT_EQ(completed.reply, "Tool count answered: small");
  EXPECT_EQ(conversation.tool_results().size(), 1u);
}

TEST_F(FixtureConversation, RepeatedToolCallIsReplayedAndAChangedOneRefused) {
  codex::EnvPairs environment{{"MORVANE_DESKLOOM_PLUGIN_TOOLS",
                               R"([{"type":"function","name":"count","description":"Counts","inputSchema":{"type":"object"}}])"}};
  Conversation conversation = start({}, environment);
  ready_with_thread(conversation);
  // The plugin's tool is offered in addition to the built-in coordination tools, which explains
  // the one extra entry.
  ASSERT_EQ(conversation.dynamic_tools().size(), coordination::tools().size() + 1);

  int served = 0;
  auto completed = run_turn(conversation, "tool-replay", [&] {
    // The loop takes every call that is queued. The fixture repeats the call once unchanged and
    // once with other arguments, and neither may turn up here.
    while (auto taken = conversation.take_tool_call()) {
      codex::ToolCall call = std::move(*taken);
      ++served;
      ASSERT_TRUE(conversation.finish_tool_text(call, std::string("one")).has_value());
    }
  });
  // The unchanged repeat gets the stored answer and the changed one an error, so the tool itself
  // runs only once.
  EXPECT_EQ(served, 1);
  EXPECT_EQ(completed.reply, "Replay identical: True; changed arguments: Conflicting tool replay");
}

TEST_F(FixtureConversation, WaitingApprovalsAndToolCallsAreBounded) {
  codex::EnvPairs environment{{"MORVANE_DESKLOOM_PLUGIN_TOOLS", R"([{"type":"function","name":"count"}])"}};
  Conversation conversation = start({}, environment);
  ready_with_thread(conversation);
  // The fixture sends 33 requests and nobody answers them. 32 are kept and the last is refused at
  // once, so Codex is not left waiting for it.
  auto approvals = run_turn(conversation, "flood approvals 33");
  EXPECT_EQ(approvals.reply, "Refused 1: This request type is not supported by Deskloom");
  EXPECT_EQ(events_.of<structured::ApprovalRequested>().size(), 32u);
  EXPECT_TRUE(conversation.chat().approvals.empty()) << "the turn's end drops what still waits";
  EXPECT_EQ(events_.of<structured::ApprovalResolved>().size(), 32u) << "and announces each as cleared";

  // The same with tool calls: of 17, one is refused, so 16 wait in the queue.
  auto tools = run_turn(conversation, "flood tools 17");
  EXPECT_EQ(tools.reply, "Refused 1: Tool already pending or queue full");
  EXPECT_TRUE(conversation.tool_calls().empty()) << "queued calls go when no turn is busy any more";
}

TEST_F(FixtureConversation, RequestsOutsideTheRunningTurnAreRefused) {
  Conversation conversation = start();
  ready_with_thread(conversation);
  auto completed = run_turn(conversation, "stray-requests");
  // The first refusal is for a request that names another thread or turn, the second for a type
  // the client does not handle.
  EXPECT_EQ(completed.reply,
            "Refusals: Request does not match active thread and turn | This request type is not supported by Deskloom");
  EXPECT_TRUE(conversation.chat().approvals.empty());
}

TEST_F(FixtureConversation, LostTurnCompletedEndsTheTurnAsUnknownWithoutBlocking) {
  Conversation conversation = start();
  ready_with_thread(conversation);
  auto lost = run_turn(conversation, "lose-completed");
  // The frame that would have reported the outcome could not be read. The turn ends as Unknown
  // instead of staying busy for ever.
  EXPECT_EQ(lost.outcome, structured::TurnOutcome::Unknown);
  ASSERT_FALSE(notices().empty());
  EXPECT_NE(notices().back().find("it was a turn/completed notification"), std::string::npos) << notices().back();
  // The lost frame was itself the notice that the turn had ended, so nothing is left running and
  // the next prompt may go out at once.
  EXPECT_TRUE(conversation.chat().turn_block.empty());
  EXPECT_EQ(run_turn(conversation, "hello").outcome, structured::TurnOutcome::Completed);
}

TEST_F(FixtureConversation, LostTurnStartReplyBlocksUntilCodexConfirmsTheEnd) {
  TempDir logs;
  Conversation conversation = start({"--log", (logs / "received.jsonl").string()});
  ready_with_thread(conversation);
  auto lost = run_turn(conversation, "lose-start-reply");
  // Here the reply to turn/start is lost, so the turn may still be running at Codex. Its outcome
  // is Unknown, and new prompts are held back until the end is confirmed.
  EXPECT_EQ(lost.outcome, structured::TurnOutcome::Unknown);
  // The fixture confirms the end at once, so the block may already be gone; a send is refused
  // exactly while it stands.
  if (!conversation.chat().turn_block.empty()) {
    EXPECT_EQ(conversation.send_turn("hello").error(), codex::uncertain_block_text);
  }

  const std::string confirmed = "The provider reported that the uncertain turn has ended; this conversation is available again";
  // The wait is for the notice and not for the empty block, because only the notice proves that
  // the block was lifted by Codex's confirmation.
  ASSERT_TRUE(poll_until(conversation, events_, [&] {
    auto texts = notices();
    return std::find(texts.begin(), texts.end(), confirmed) != texts.end();
  }));
  EXPECT_TRUE(conversation.chat().turn_block.empty());
  // The client does not just wait for the end; it asks Codex to interrupt the uncertain turn.
  EXPECT_NE(codex_test::read_file(logs / "received.jsonl").find("\"method\":\"turn/interrupt\""), std::string::npos);
  EXPECT_EQ(run_turn(conversation, "hello").outcome, structured::TurnOutcome::Completed);
}

TEST_F(FixtureConversation, MalformedAndOversizedFramesAreReportedAndSettled) {
  TempDir logs;
  Conversation conversation = start({"--log", (logs / "received.jsonl").string()});
  ready_with_thread(conversation);
  auto completed = run_turn(conversation, "malformed");
  EXPECT_EQ(completed.outcome, structured::TurnOutcome::Completed);
  EXPECT_EQ(completed.reply, "Still here after the bad frames.");
  auto texts = notices();
  ASSERT_EQ(texts.size(), 2u);
  // Enough of the damaged frame is readable to name its method and id. The id is what makes it
  // possible to answer the request further down.
  EXPECT_NE(texts[0].find("it was a request for item/tool/call with id 41"), std::string::npos) << texts[0];
  // The limit of 33,554,432 bytes is 32 MiB.
  EXPECT_NE(texts[1].find("exceeds the 33554432 byte frame limit"), std::string::npos) << texts[1];
  EXPECT_TRUE(conversation.chat().turn_block.empty()) << "a lost item notification does not touch the turn";
  // Another process writes the log, so the answer may reach it only after the turn has completed.
  ASSERT_TRUE(poll_until(conversation, events_, [&] {
    return codex_test::read_file(logs / "received.jsonl").find(R"("id":41,"jsonrpc":"2.0")") != std::string::npos;
  }));
  // The unreadable request is answered with -32700, the JSON-RPC code for a parse error, so Codex
  // does not wait for a result.
  EXPECT_NE(codex_test::read_file(logs / "received.jsonl").find(R"({"error":{"code":-32700,)"), std::string::npos);

  // A line that is not JSON could have been anything: the turn is given up and interrupted.
  auto garbled = run_turn(conversation, "garbage 1");
  EXPECT_EQ(garbled.outcome, structured::TurnOutcome::Unknown);
  auto all = notices();
  // Further notices may follow this one, so the whole list is searched and not only its end.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& text) {
    return text.starts_with("Provider sent 22 bytes that are not a JSON document; the frame was skipped");
  }));
  // The next prompt would be refused while the block stands, so the test waits for it to be
  // lifted.
  ASSERT_TRUE(poll_until(conversation, events_, [&] { return conversation.chat().turn_block.empty(); }));

  // Seventeen in a row end the stream.
  ASSERT_TRUE(conversation.send_turn("garbage 17").has_value());
  ASSERT_TRUE(poll_until(conversation, events_, [&] { return conversation.exited(); }));
  const auto* closed = events_.last<structured::Closed>();
  ASSERT_NE(closed, nullptr);
  // The count is exactly 17: the bad line of the turn before is not included, because readable
  // frames came in between.
  EXPECT_EQ(closed->reason, "17 provider frames in a row could not be read; the stream is not usable");
  EXPECT_EQ(conversation.chat().last_error, closed->reason);
}

// The resume reply is too large to read, so the thread is confirmed by a smaller request. The
// conversation stays usable but without its full history.
TEST_F(FixtureConversation, OversizedResumeReplyIsVerifiedThroughTheThreadMetadata) {
  Conversation conversation = start();
  ASSERT_TRUE(poll_until(conversation, events_, [&] { return conversation.chat().ready; }));
  ASSERT_TRUE(conversation.resume_thread_at("oversized-thread", true, std::nullopt).has_value());
  // An exit ends the wait as well, so a failed resume shows its error here instead of running into
  // the time-out.
  ASSERT_TRUE(poll_until(conversation, events_, [&] { return conversation.chat().thread_id.has_value() || conversation.exited(); }))
      << conversation.chat().last_error;
  EXPECT_EQ(conversation.chat().thread_id, "oversized-thread");
  EXPECT_TRUE(conversation.chat().history_truncated);
  EXPECT_FALSE(conversation.chat().resumed);
  EXPECT_FALSE(conversation.chat().busy);
  EXPECT_EQ(conversation.chat().last_error, "");
  // Both the resume request and the request that confirmed it are settled, so neither keeps a
  // place in the bounded list.
  EXPECT_TRUE(conversation.pending().empty());
}

TEST_F(FixtureConversation, ResumeAnsweredWithAnotherThreadStopsTheConversation) {
  Conversation conversation = start();
  ASSERT_TRUE(poll_until(conversation, events_, [&] { return conversation.chat().ready; }));
  ASSERT_TRUE(conversation.resume_thread_at("impostor-1", true, std::nullopt).has_value());
  ASSERT_TRUE(poll_until(conversation, events_, [&] { return conversation.exited(); }));
  EXPECT_EQ(conversation.chat().last_error,
            "Codex returned a different thread during resume; stopped to protect the original conversation.");
  // The id and the history of the other thread are never taken over, so no prompt can land in the
  // wrong conversation.
  EXPECT_FALSE(conversation.chat().thread_id.has_value());
  EXPECT_TRUE(conversation.chat().messages.empty());
  // The thread that was asked for is still named after the stop.
  EXPECT_EQ(conversation.restoring(), "impostor-1");
}

TEST_F(FixtureConversation, DeadlinesCloseAStuckStartAndAStuckRestore) {
  // The deadlines are read from this clock, so the test passes 20 and 121 seconds without waiting
  // for them.
  auto clock = std::make_shared<base::TestClock>();
  {
    Conversation silent = start({"--never-initialize"}, {}, clock);
    silent.poll();
    clock->advance(std::chrono::seconds(20));
    silent.poll();
    EXPECT_FALSE(silent.exited()) << "exactly 20 seconds is still in time";
    // One millisecond past the 20 seconds is enough to close the conversation.
    clock->advance(std::chrono::milliseconds(1));
    silent.poll();
    EXPECT_TRUE(silent.exited());
    EXPECT_EQ(silent.chat().last_error, codex::init_timeout_text);
    // A start that times out leaves its reason in last_error only. The restore below queues a
    // Closed event as well.
    EXPECT_TRUE(silent.drain_events().empty());
  }
  // The shared clock is already more than 20 seconds on, yet this start succeeds, so its deadline
  // counts from its own beginning.
  Conversation restoring = start({}, {}, clock);
  ASSERT_TRUE(poll_until(restoring, events_, [&] { return restoring.chat().ready; }));
  ASSERT_TRUE(restoring.resume_thread_at("silent-thread", true, std::nullopt).has_value());
  restoring.poll();
  clock->advance(std::chrono::seconds(121));
  restoring.poll();
  EXPECT_TRUE(restoring.exited());
  EXPECT_EQ(restoring.chat().last_error, codex::restore_timeout_text);
  auto drained = restoring.drain_events();
  ASSERT_FALSE(drained.empty());
  // Closed is the last event, so a reader has seen everything else by the time it arrives.
  EXPECT_EQ(std::get<structured::Closed>(drained.back().kind).reason, codex::restore_timeout_text);
}

// True once the process has ended (a zombie waiting for its reaper counts as ended).
bool ends_within(pid_t pid, std::chrono::seconds limit) {
  // An empty stat file means the process is gone. Otherwise the state letter follows the command
  // name in parentheses, so ") Z " marks a zombie.
  auto gone = [&] {
    std::string stat = codex_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!gone() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Checked once more after the loop, so a process that ended during the last sleep still counts
  // as ended in time.
  bool ended = gone();
  // A child that is still running is killed, so a failed test does not leave it behind.
  if (!ended) ::kill(pid, SIGKILL);
  return ended;
}

// What Codex started must not outlive it, whether Codex exits by itself or is dropped.
TEST_F(FixtureConversation, ProviderChildrenEndWithTheProvider) {
  auto pid_file = project_ / "child.pid";
  {
    Conversation conversation = start();
    ready_with_thread(conversation);
    ASSERT_TRUE(conversation.send_turn("exit-with-child " + pid_file.string()).has_value());
    ASSERT_TRUE(poll_until(conversation, events_, [&] { return conversation.exited(); }));
    EXPECT_FALSE(conversation.chat().ready);
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    pid_t child = std::stoi(codex_test::read_file(pid_file));
    // The conversation object still exists at this point, so the child has to end because the
    // provider exited and not because of the destructor.
    EXPECT_TRUE(ends_within(child, std::chrono::seconds(30))) << "the child of the exited provider still runs";
  }
  // The second part waits for this file to appear. The old one would end that wait at once and
  // give the first child's pid.
  std::filesystem::remove(pid_file);
  // Declared outside the block because the child is checked after the conversation has been
  // destroyed.
  pid_t child = 0;
  {
    Conversation conversation = start();
    ready_with_thread(conversation);
    ASSERT_TRUE(conversation.send_turn("spawn-child " + pid_file.string()).has_value());
    ASSERT_TRUE(poll_until(conversation, events_, [&] { return std::filesystem::exists(pid_file); }));
    child = std::stoi(codex_test::read_file(pid_file));
    // Shows that the child was running before the drop; otherwise the last check would pass for a
    // child that had already ended.
    EXPECT_FALSE(codex_test::read_file("/proc/" + std::to_string(child) + "/stat").empty()) << "runs before the drop";
  }
  EXPECT_TRUE(ends_within(child, std::chrono::seconds(30))) << "dropping the conversation leaves the child running";
}

// A Codex that never finishes its handshake: the check's sentence is exactly the time-out text, and
// what the program wrote follows on lines of its own.
TEST(CodexVerify, ATimedOutHandshakeKeepsItsSentenceAndPutsTheDiagnosticsBelow) {
  // The program writes one line to its error stream, flushes it and then sleeps for 60 seconds,
  // far beyond the 1.5 seconds allowed. It never answers the handshake.
  providers::Command stalled{"/usr/bin/python3",
                             {"-c", "import sys, time\nsys.stderr.write('stalled on purpose\\n')\nsys.stderr.flush()\n"
                                    "time.sleep(60)\n"}};
  std::ostringstream out, err;
  EXPECT_EQ(codex::verify_codex(stalled, out, err, std::chrono::milliseconds(1500)), 1);
  EXPECT_EQ(out.str(), "");
  const std::string text = err.str();
  // Everything up to the first newline. The program's own text must not be in it, so whoever reads
  // only that line gets the plain time-out message.
  const std::string first_line = text.substr(0, text.find('\n'));
  EXPECT_TRUE(first_line.starts_with("CODEX_HANDSHAKE_FAILED: Handshake timed out: ")) << text;
  EXPECT_EQ(first_line.find("stalled on purpose"), std::string::npos) << text;
  EXPECT_NE(text.find("\n", first_line.size()), std::string::npos);
  // The search starts where the first line ends, so it can only find the text among the
  // diagnostics below.
  EXPECT_NE(text.find("stalled on purpose", first_line.size()), std::string::npos) << text;
}

}  // namespace

}  // namespace codex_fixture_test
