// The chat state's rules: which notifications concern the conversation, the history's bounds,
// item titles and command details.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "codex/conversation.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace codex_chat_state_test {

namespace {

namespace json = boost::json;
using codex::ChatState;

// Sets the ids directly, so a test can start in the middle of a turn without replaying the
// notifications that lead there. Passing no turn leaves the chat bound to a thread only.
ChatState bound_to(std::string thread, std::optional<std::string> turn) {
  ChatState chat;
  chat.thread_id = std::move(thread);
  chat.turn_id = std::move(turn);
  return chat;
}

// Each delta differs from the bound pair t1/u1 in one respect: another thread, no thread at all,
// then another turn. Rate limits that name a foreign thread are dropped as well.
TEST(CodexChatState, NotificationsForAnotherThreadOrTurnChangeNothing) {
  ChatState chat = bound_to("t1", "u1");
  chat.notification("item/agentMessage/delta", json::parse(R"({"threadId":"t2","turnId":"u1","itemId":"m","delta":"x"})"));
  chat.notification("item/agentMessage/delta", json::parse(R"({"turnId":"u1","itemId":"m","delta":"x"})"));
  chat.notification("item/agentMessage/delta", json::parse(R"({"threadId":"t1","turnId":"u2","itemId":"m","delta":"x"})"));
  chat.notification("account/rateLimits/updated", json::parse(R"({"threadId":"t9","rateLimits":{"a":1}})"));
  EXPECT_TRUE(chat.messages.empty());
  EXPECT_TRUE(chat.rate_limits.is_null());

  // "turn/completed" without a turn id is taken only while no turn is known.
  chat.notification("turn/completed", json::parse(R"({"threadId":"t1","turn":{}})"));
  // The thread matches, but u1 is still known, so an end that names no turn cannot be tied to it
  // and the turn stays open.
  EXPECT_EQ(chat.turn_id, "u1");
  // With the turn forgotten, the same notification is now accepted and clears busy.
  chat.turn_id.reset();
  chat.busy = true;
  chat.notification("turn/completed", json::parse(R"({"threadId":"t1","turn":{}})"));
  EXPECT_FALSE(chat.busy);
}

// Deltas are joined by item id: "Hel" and "lo" both carry m1 and become one message, while a delta
// with a different id opens a second one.
TEST(CodexChatState, DeltasBuildAMessageThatTheCompletedItemReplaces) {
  ChatState chat = bound_to("t1", "u1");
  auto delta = [&](const char* item, const char* text) {
    json::object params{{"threadId", "t1"}, {"turnId", "u1"}, {"itemId", item}, {"delta", text}};
    chat.notification("item/agentMessage/delta", params);
  };
  delta("m1", "Hel");
  delta("m1", "lo");
  delta("", "empty item");
  ASSERT_EQ(chat.messages.size(), 2u);
  EXPECT_EQ(chat.messages[0], (codex::Message{"Codex", "Hello", "m1"}));
  EXPECT_EQ(chat.messages[1].item_id, "");

  // The completed text replaces what was streamed. Appending it would give "HelloHello!".
  chat.notification("item/completed",
                    json::parse(R"({"threadId":"t1","turnId":"u1","item":{"type":"agentMessage","id":"m1","text":"Hello!"}})"));
  EXPECT_EQ(chat.messages[0].text, "Hello!");
  // An item that is not an agent message leaves an Activity line made of its type and status, with
  // no item id. Its id c1 is still remembered, which the late start below depends on.
  chat.notification("item/completed",
                    json::parse(R"({"threadId":"t1","turnId":"u1","item":{"type":"commandExecution","id":"c1","status":"failed"}})"));
  EXPECT_EQ(chat.messages.back(), (codex::Message{"Activity", "commandExecution \u00b7 failed", std::nullopt}));
  // A completed item does not come back with a late start.
  chat.notification("item/started", json::parse(R"({"threadId":"t1","turnId":"u1","item":{"type":"reasoning","id":"c1"}})"));
  EXPECT_TRUE(chat.active_items.empty());
}

// Two bounds apply together, one on the number of messages and one on their total bytes. The first
// parts reach each bound exactly and then go one past it; the later parts check which text gives
// way when a reply is streamed.
TEST(CodexChatState, HistoryKeepsItsBounds) {
  ChatState chat;
  // 500 messages fit without truncation. The next one pushes out an old message, so the count
  // stays at 500 and the flag is set.
  for (int i = 0; i < 500; ++i) chat.add("You", "x");
  EXPECT_FALSE(chat.history_truncated);
  chat.add("You", "newest");
  EXPECT_EQ(chat.messages.size(), 500u);
  EXPECT_TRUE(chat.history_truncated);
  EXPECT_EQ(chat.messages.back().text, "newest");

  ChatState big;
  // 524,287 bytes plus 1 is exactly 524,288, which must not count as over the bound.
  big.add("You", std::string(524'288 - 1, 'a'));
  big.add("You", "b");
  EXPECT_EQ(big.messages.size(), 2u) << "exactly 524288 bytes are allowed";
  EXPECT_FALSE(big.history_truncated);
  // This message alone is one byte over, so dropping older messages cannot make it fit. It is
  // shortened to max_cut_message_bytes and marked as cut instead of being removed.
  big.add("Codex", std::string(524'289, 'c'));
  ASSERT_FALSE(big.messages.empty()) << "a single message over the bound keeps its tail";
  EXPECT_TRUE(big.messages.back().cut);
  EXPECT_EQ(big.messages.back().text, std::string(codex::max_cut_message_bytes, 'c'));
  EXPECT_TRUE(big.history_truncated);

  // A reply streamed past the bound keeps its tail and the question before it.
  ChatState streamed = bound_to("t", "u");
  streamed.add("You", "question");
  // Three deltas of 200,000 bytes make 600,000, so the bound is passed while the reply is still
  // growing, not when a message is added.
  for (int i = 0; i < 3; ++i) {
    json::object params{{"threadId", "t"}, {"turnId", "u"}, {"itemId", "m"}, {"delta", std::string(200'000, 'd')}};
    streamed.notification("item/agentMessage/delta", params);
  }
  ASSERT_EQ(streamed.messages.size(), 2u);
  EXPECT_EQ(streamed.messages[0].text, "question");
  EXPECT_TRUE(streamed.messages[1].cut);

  // Twenty earlier messages stay while one reply streams past the bound: only the reply is cut.
  ChatState earlier = bound_to("t", "u");
  // The number in front of each text shows which message survived. The twenty texts take 200,030
  // bytes: ten of 10,001 and ten of 10,002.
  for (int i = 0; i < 20; ++i) earlier.add(i % 2 ? "Codex" : "You", std::to_string(i) + std::string(10'000, 'e'));
  for (int i = 0; i < 3; ++i) {
    json::object params{{"threadId", "t"}, {"turnId", "u"}, {"itemId", "r"}, {"delta", std::string(200'000, 'r')}};
    earlier.notification("item/agentMessage/delta", params);
  }
  ASSERT_EQ(earlier.messages.size(), 21u);
  EXPECT_TRUE(earlier.messages[0].text.starts_with("0eee"));
  EXPECT_TRUE(earlier.messages[20].cut);
  // The reply fills exactly what the earlier messages leave free. With a bound of 524,288 bytes
  // that is 324,258 bytes for the reply.
  std::size_t total = 0;
  for (const auto& message : earlier.messages) total += message.text.size();
  EXPECT_EQ(total, codex::max_message_bytes);
  // The final text is over the bound by itself, yet it replaces the cut reply in place: still 21
  // messages, and no streamed 'r' is left in the last one.
  earlier.notification("item/completed", json::parse(R"({"threadId":"t","turnId":"u","item":{"type":"agentMessage","id":"r","text":")" +
                                                     std::string(600'000, 'R') + R"("}})"));
  ASSERT_EQ(earlier.messages.size(), 21u);
  EXPECT_EQ(earlier.messages.back().text.find_first_not_of('R'), std::string::npos);

  ChatState active = bound_to("t", "u");
  // The list of running items holds 64 entries. The 65th start drops the oldest, id "0", so "1" is
  // now in front.
  for (int i = 0; i < 65; ++i) {
    json::object params{{"threadId", "t"}, {"turnId", "u"}, {"item", json::object{{"id", std::to_string(i)}}}};
    active.notification("item/started", params);
  }
  ASSERT_EQ(active.active_items.size(), 64u);
  EXPECT_EQ(active.active_items.front().first, "1");
}

// The failed end of the turn arrives after the error that explains it. It clears the turn id but
// must keep usage_limited, or the reason for the failure would be lost.
TEST(CodexChatState, UsageLimitOutlastsAFailedTurnEnd) {
  ChatState chat = bound_to("t", "u");
  chat.notification("error", json::parse(R"({"threadId":"t","turnId":"u","error":{"message":"limit","codexErrorInfo":"usagelimitexceeded"}})"));
  EXPECT_TRUE(chat.usage_limited);
  EXPECT_EQ(chat.last_error, "limit");
  chat.notification("turn/completed", json::parse(R"({"threadId":"t","turn":{"id":"u","status":"failed"}})"));
  EXPECT_TRUE(chat.usage_limited);
  EXPECT_FALSE(chat.turn_id.has_value());
}

TEST(CodexChatState, ItemTitlesAndDetails) {
  struct Case {
    const char* item;
    const char* title;
  };
  const Case cases[] = {
      {R"({"type":"commandExecution","command":"ls","commandActions":[{"type":"listFiles"}]})", "Listing: files"},
      {R"({"type":"commandExecution","command":"cat a","commandActions":[{"type":"read","path":"a"}]})", "Reading: a"},
      {R"({"type":"commandExecution","command":"make","commandActions":[{"type":"unknown"}]})", "Running: make"},
      {R"({"type":"commandExecution"})", "Running: command"},
      {R"({"type":"fileChange","changes":[]})", "Editing: files"},
      {R"({"type":"dynamicToolCall","tool":"echo"})", "Tool: echo"},
      {R"({"type":"webSearch"})", "Searching: web"},
      {R"({"id":"x"})", "Processing provider item"},
      {R"({"type":"commandExecution","command":"a\u0007b"})", "Running: ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(codex::item_activity(json::parse(c.item)), c.title) << c.item;
  // "Running: " and 300 letters would make 309 bytes; the title is cut to 160.
  EXPECT_EQ(codex::item_activity(json::value(json::object{{"type", "commandExecution"}, {"command", std::string(300, 'z')}})).size(),
            160u);

  // An exit code of -1 is kept as a real value, whereas a negative duration is treated as absent.
  // The line break in the command is removed, not turned into a space.
  auto detail = codex::item_detail(json::parse(R"({"type":"commandExecution","command":"ls\n-l","cwd":"/p","exitCode":-1,"durationMs":-1})"));
  EXPECT_EQ(detail.command, "ls-l");
  EXPECT_EQ(detail.cwd, "/p");
  EXPECT_EQ(detail.exit_code, -1);
  EXPECT_FALSE(detail.duration_ms.has_value());
  // Details are read only for command executions, so the command field of a file change is
  // ignored.
  EXPECT_TRUE(codex::item_detail(json::parse(R"({"type":"fileChange","command":"x"})")).empty());
}

TEST(CodexChatState, SecretsAreRedactedInEveryTextButNotInKeys) {
  // The secret stands as an object key, twice in one string and inside a nested object. Only the
  // string values change; the key and the number stay as they were.
  json::value frame = json::parse(R"({"sk-123":["sk-123 and sk-123",{"nested":"x sk-123"}],"n":5})");
  const std::vector<base::SecretText> first = {base::SecretText("sk-123"), base::SecretText("")};
  codex::redact_value(frame, first);
  EXPECT_EQ(frame, json::parse(R"({"sk-123":["[redacted] and [redacted]",{"nested":"x [redacted]"}],"n":5})"));
  // A token that holds an earlier secret of the environment shows no part of itself.
  json::value nested = json::parse(R"({"t":"Bearer ab-sk-123-cd"})");
  // The shorter secret is listed first on purpose. Replacing in list order would leave
  // "ab-[redacted]-cd" and show the ends of the longer one.
  const std::vector<base::SecretText> second = {base::SecretText("sk-123"), base::SecretText("ab-sk-123-cd")};
  codex::redact_value(nested, second);
  EXPECT_EQ(nested, json::parse(R"({"t":"Bearer [redacted]"})"));
}

}  // namespace

}  // namespace codex_chat_state_test
