// How Claude Code's stream frames end and begin turns, driven by the scripted fixture speaking the
// real stream-JSON wire: a prompt carries the frames the fixture plays back.

#include <gtest/gtest.h>

#include "acp_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace acp_claude_frames_test {

namespace {

namespace json = boost::json;
using acp_test::ScriptedClaude;
using structured::TurnOutcome;

json::object result_frame(std::string_view subtype, bool is_error, std::string_view text) {
  return json::object{{"type", "result"}, {"subtype", subtype}, {"is_error", is_error}, {"result", text}};
}

json::object delta_frame(std::uint64_t index, std::string_view text) {
  json::object delta{{"type", "text_delta"}, {"text", text}};
  return json::object{{"type", "stream_event"},
                      {"parent_tool_use_id", nullptr},
                      {"event", {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}}}};
}

// The result frame decides the outcome, the error text and, when nothing was streamed, the reply.
TEST(ClaudeFrames, TheResultFrameEndsTheTurnWithItsOutcome) {
  struct Case {
    json::array frames;
    TurnOutcome outcome;
    std::optional<std::string> reply;
    std::string error;
  };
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
  std::size_t ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.frames));
    claude.play(c.frames, true);
    const auto completed = claude.events.of<structured::TurnCompleted>();
    ASSERT_EQ(completed.size(), ++ended);
    EXPECT_EQ(completed.back()->outcome, c.outcome);
    EXPECT_EQ(completed.back()->reply, c.reply);
    EXPECT_EQ(claude.conversation.state().error, c.error);
    EXPECT_FALSE(claude.conversation.state().busy);
  }
}

// Frames after a turn's result begin a turn of Claude Code's own; a complete text block that was
// streamed under another index is recognised by its text and not added twice.
TEST(ClaudeFrames, FramesAfterTheResultBeginATurnOfClaudeCodesOwn) {
  ScriptedClaude claude;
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
  EXPECT_EQ(completed[1]->reply, "Hi thereNot streamed");
  EXPECT_TRUE(claude.has_activity("Continued on its own · background work"));

  std::vector<std::pair<std::string, std::string>> messages;
  for (const auto* message : events.of<structured::Message>()) messages.emplace_back(message->item, message->text);
  const std::vector<std::pair<std::string, std::string>> expected = {{"claude:turn:2:m2:0", "Not streamed"},
                                                                     {"claude:turn:2:m2:1", "Hi there"}};
  EXPECT_EQ(messages, expected);
  const auto& transcript = claude.conversation.state().messages;
  ASSERT_GE(transcript.size(), 2u);
  EXPECT_EQ(transcript[transcript.size() - 2].text, "Hi there");
  EXPECT_EQ(transcript.back().text, "Not streamed");
  EXPECT_FALSE(claude.conversation.state().busy);
}

}  // namespace

}  // namespace acp_claude_frames_test
