// The conversation state on its own: transcript and activity bounds, configuration options, the
// settings view's JSON form, session updates and tool output.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "acp/conversation.hpp"
#include "base/text.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace acp_state_test {

namespace {

namespace json = boost::json;

// Chunks are joined when they continue the last message with the same author and ID. After the
// "You" message, "m1" is no longer last, so "again" starts a third message instead of extending
// "Hello". An empty chunk creates nothing.
TEST(AcpState, TranscriptMergesChunksAndStaysBounded) {
  acp::State state;
  state.add_message("Kiro", "", std::string("m1"));
  EXPECT_TRUE(state.messages.empty());
  state.add_message("Kiro", "Hel", std::string("m1"));
  state.add_message("Kiro", "lo", std::string("m1"));
  ASSERT_EQ(state.messages.size(), 1u);
  EXPECT_EQ(state.messages[0].text, "Hello");
  state.add_message("You", "next", std::nullopt);
  state.add_message("Kiro", "again", std::string("m1"));
  EXPECT_EQ(state.messages.size(), 3u);

  // Three messages plus 500 make 503. The bound of 500 drops the three oldest and sets
  // `history_trimmed`.
  for (int i = 0; i < 500; ++i) state.add_message("You", "x", std::nullopt);
  EXPECT_EQ(state.messages.size(), 500u);
  EXPECT_TRUE(state.history_trimmed);

}

TEST(AcpState, OneReplyOverTheBoundKeepsItsTailAndTheMessagesBefore) {
  acp::State state;
  state.add_message("You", "question", std::nullopt);
  // A streamed reply that grows past the bound, ending in a two-byte character.
  const std::string reply = std::string(acp::max_message_bytes, 'a') + "b\u00e9";
  // The first chunk stays under the bound and the second carries the reply three bytes past it, so
  // the cut happens while an existing message grows.
  state.add_message("Kiro", reply.substr(0, 1000), std::string("m1"));
  state.add_message("Kiro", reply.substr(1000), std::string("m1"));
  ASSERT_EQ(state.messages.size(), 2u);
  EXPECT_EQ(state.messages[0].text, "question");
  const auto& cut = state.messages[1];
  // The front of the reply is dropped and its newest text kept, down to `max_cut_message_bytes`.
  // The earlier question survives, but `history_trimmed` is still set because text was lost.
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(cut.text.size(), acp::max_cut_message_bytes);
  EXPECT_TRUE(cut.text.ends_with("b\u00e9"));
  EXPECT_TRUE(state.history_trimmed);
  // Twenty earlier messages stay while a reply streams past the bound: only the reply is cut.
  acp::State earlier;
  // Twenty messages of 10,000 bytes plus their number, ten with one digit and ten with two, come
  // to 200,030 bytes. The reply then adds 600,000 in three chunks that share the ID "r1".
  for (int i = 0; i < 20; ++i) earlier.add_message(i % 2 ? "Kiro" : "You", std::to_string(i) + std::string(10'000, 'e'), std::nullopt);
  for (int i = 0; i < 3; ++i) earlier.add_message("Claude", std::string(200'000, 'r'), std::string("r1"));
  ASSERT_EQ(earlier.messages.size(), 21u);
  EXPECT_TRUE(earlier.messages[0].text.starts_with("0eee"));
  EXPECT_TRUE(earlier.messages[20].cut);
  std::size_t total = 0;
  for (const auto& message : earlier.messages) total += message.text.size();
  // The bound covers the transcript as a whole. The reply is cut to the room the others leave,
  // `max_message_bytes` minus 200,030, and not to the smaller fixed size seen above.
  EXPECT_EQ(total, acp::max_message_bytes);
  // A cut starting inside a character keeps whole characters only.
  acp::State wide;
  std::string euros;
  // The euro sign takes three bytes, and the count is chosen so that the text ends up just over
  // the bound.
  for (std::size_t i = 0; i < acp::max_message_bytes / 3 + 1; ++i) euros += "\u20ac";
  wide.add_message("Kiro", euros, std::nullopt);
  ASSERT_EQ(wide.messages.size(), 1u);
  EXPECT_TRUE(base::text::is_valid_utf8(wide.messages[0].text));
  // The text is a multiple of three bytes long, but the cut size is not, so the cut lands on the
  // last byte of a character. That byte is dropped as well, which leaves one byte less than the
  // cut size.
  EXPECT_EQ(wide.messages[0].text.size(), acp::max_cut_message_bytes - 1);
}

TEST(AcpState, ActivitiesKeepWholeCharactersAndTheNewestHundred) {
  acp::State state;
  std::string line;
  // Two bytes per character make 400 bytes. The line is cut to 320, which is 160 whole characters.
  for (int i = 0; i < 200; ++i) line += "é";
  state.add_activity(line);
  EXPECT_EQ(state.activities.front().size(), 320u);
  // These make 101 activities with the long line. The oldest, the long line, is dropped, so "0" is
  // now in front.
  for (int i = 0; i < 100; ++i) state.add_activity(std::to_string(i));
  EXPECT_EQ(state.activities.size(), 100u);
  EXPECT_EQ(state.activities.front(), "0");
}

TEST(AcpState, ConfigurationOptionsAreReadStrictlyAndKeepKirosEffort) {
  acp::State state;
  // This option did not come from a provider's list. It must outlive a new list unless that list
  // brings a `thought_level` option of its own.
  state.config_options.push_back({"kiro-effort", "Effort", "thought_level", "", {{"low", "low", ""}}});
  // Options "a" and "b" are kept. "c" has another type, "d" lacks its current value and "e" has an
  // object where the choices should be an array, so these three are skipped without failing the
  // list.
  state.set_config_options(json::parse(R"([
    {"type":"select","id":"a","name":"A","currentValue":"1","options":[{"value":"1","name":"One"},{"name":"no value"}]},
    {"type":"select","id":"b","name":"B","category":"","currentValue":"x","options":[]},
    {"type":"toggle","id":"c","name":"C","currentValue":"1","options":[]},
    {"type":"select","id":"d","name":"D","options":[]},
    {"type":"select","id":"e","name":"E","currentValue":"1","options":{}}
  ])"));
  ASSERT_EQ(state.config_options.size(), 3u);
  // A missing category becomes "other", while one that is present but empty stays empty. The
  // choice without a value is dropped and its option kept.
  EXPECT_EQ(state.config_options[0].category, "other");
  EXPECT_EQ(state.config_options[0].choices.size(), 1u);
  EXPECT_EQ(state.config_options[1].category, "");
  EXPECT_EQ(state.config_options[2].id, "kiro-effort");

  // This list has a `thought_level` option, so the kept effort option goes. "a" and "b" go too,
  // since a new list replaces the previous one.
  state.set_config_options(json::parse(R"([{"type":"select","id":"t","name":"T","category":"thought_level",
                                            "currentValue":"1","options":[]}])"));
  ASSERT_EQ(state.config_options.size(), 1u);
  EXPECT_EQ(state.config_options[0].id, "t");

  json::array many;
  for (int i = 0; i < 20; ++i)
    many.push_back(json::object{{"type", "select"}, {"id", std::to_string(i)}, {"name", "n"}, {"currentValue", "v"},
                                {"options", json::array{}}});
  // Twenty valid options are cut to the bound of 16.
  state.set_config_options(many);
  EXPECT_EQ(state.config_options.size(), 16u);
}

TEST(AcpState, SessionConfigurationReadsModesAndModels) {
  acp::State state;
  // The modes object below has no `availableModes`, so this list must survive while the current
  // mode changes.
  state.modes = {{"old", "Old"}};
  state.read_configuration(json::parse(R"({"modes":{"currentModeId":"ask"},
      "models":{"currentModelId":"x","availableModels":[{"modelId":7,"id":"x"},{"id":"x"},{"modelId":"y","name":"Y"}]}})"));
  EXPECT_EQ(state.current_mode, "ask");
  EXPECT_EQ(state.modes.size(), 1u);
  // Three entries give two models: "x" appears once although two entries carry it, and its ID
  // stands in for the missing name.
  ASSERT_EQ(state.models.size(), 2u);
  EXPECT_EQ(state.models[0], std::make_pair(std::string("x"), std::string("x")));
  EXPECT_EQ(state.models[1].second, "Y");
  // An empty list is different from a missing one: it clears the modes.
  state.read_configuration(json::parse(R"({"modes":{"availableModes":[]}})"));
  EXPECT_TRUE(state.modes.empty());
}

TEST(AcpState, SettingsViewJsonIsSortedAndEveryMemberIsRequired) {
  acp::State state;
  // The exact text pins the sorted member order, and also that empty lists, maps and strings are
  // written out instead of being left out.
  EXPECT_EQ(acp::SettingsView::from(state).to_json_text(),
            R"({"busy":false,"config_options":[],"current_mode":"","current_model":"","models":[],"modes":[],)"
            R"("pending_settings":{},"setting_error":""})");

  state.config_options.push_back({"e", "Effort", "thought_level", "low", {{"low", "Low", ""}}});
  state.models = {{"m", "Model"}};
  state.pending_settings = {{"model", "m"}};
  auto view = acp::SettingsView::from(state);
  EXPECT_EQ(json::serialize(view.to_json().at("config_options")),
            R"([{"category":"thought_level","choices":[{"description":"","name":"Low","value":"low"}],)"
            R"("current":"low","id":"e","name":"Effort"}])");
  // Reading back what was written must give an equal view, so a field added to one direction and
  // forgotten in the other fails here.
  auto again = acp::SettingsView::from_json(view.to_json());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, view);

  auto missing = view.to_json();
  missing.as_object().erase("pending_settings");
  // The value is put back under a near name, and the error must still name the missing field. An
  // unknown member alone does no harm, as `extra` shows.
  missing.as_object()["pending"] = json::object{};
  EXPECT_EQ(acp::SettingsView::from_json(missing).error(), "missing field `pending_settings`");
  auto extra = view.to_json();
  extra.as_object()["pending"] = 1;
  EXPECT_TRUE(acp::SettingsView::from_json(extra));
}

TEST(AcpState, SessionUpdatesChangeTheStateOfTheirOwnSessionOnly) {
  acp::State state;
  state.session_id = "s1";
  // Updates go in as parsed JSON with "OpenCode" as the provider's name, which becomes the author
  // of agent messages.
  const auto apply = [&](const char* text) { state.update(json::parse(text), "OpenCode"); };
  // The update kind is matched loosely: capitals and hyphens read the same as
  // `agent_message_chunk`.
  apply(R"({"sessionId":"s1","update":{"sessionUpdate":"Agent-Message-Chunk","type":"x","content":{"type":"text","text":"hi"}}})");
  // This one names another session and is dropped. The next has a number as its session ID, which
  // counts as naming none, so it is applied. That leaves two messages.
  apply(R"({"sessionId":"s2","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"other"}}})");
  apply(R"({"sessionId":7,"update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"me"}}})");
  ASSERT_EQ(state.messages.size(), 2u);
  EXPECT_EQ(state.messages[0].author, "OpenCode");
  EXPECT_EQ(state.messages[1].author, "You");

  apply(R"({"update":{"sessionUpdate":"tool_call","toolCallId":"t","title":"Run"}})");
  // `Completed` with a capital does not end the tool, so it stays in `turn_tools`. `failed` below
  // takes it out.
  apply(R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t","status":"Completed"}})");
  EXPECT_EQ(state.turn_tools.size(), 1u);
  apply(R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t","status":"failed"}})");
  EXPECT_TRUE(state.turn_tools.empty());
  // The failing update has no title. "Run" is remembered from the `tool_call` with the same ID.
  EXPECT_EQ(state.activities.back(), "failed · Run");
  // Entries that are not an array count as zero items, and the update is still reported.
  apply(R"({"update":{"sessionUpdate":"plan","entries":{}}})");
  EXPECT_EQ(state.activities.back(), "Plan updated · 0 items");
  // A fractional `used` is not taken and leaves the field unset, but the valid `size` beside it is
  // still read.
  apply(R"({"update":{"sessionUpdate":"usage_update","used":12.5,"size":100}})");
  EXPECT_FALSE(state.context_used);
  EXPECT_EQ(state.context_size, 100u);
  // A mode change waits here until the provider reports that mode, and the report clears it.
  state.pending_settings["mode"] = "code";
  apply(R"({"update":{"sessionUpdate":"current_mode_update","modeId":"code"}})");
  EXPECT_EQ(state.current_mode, "code");
  EXPECT_TRUE(state.pending_settings.empty());

  // `turn_tools` is empty at this point, so 65 new calls exceed the bound of 64 by one and the
  // oldest, "0", is dropped.
  for (int i = 0; i < 65; ++i)
    state.update(json::object{{"update", json::object{{"sessionUpdate", "tool_call"}, {"toolCallId", std::to_string(i)}}}},
                 "OpenCode");
  EXPECT_EQ(state.turn_tools.size(), 64u);
  EXPECT_EQ(state.turn_tools.front().first, "1");
}

TEST(AcpState, ToolOutputCollectsReadableTextWithinItsBounds) {
  struct Case {
    const char* update;
    std::optional<std::string> output;
  };
  // Equal texts appear once, and parts without text, such as the image, are skipped. A failed tool
  // without text gets a fixed sentence, while a completed one with blanks alone gives no output.
  // Different texts are joined by a line break, error first.
  const Case cases[] = {
      {R"({"status":"failed","rawOutput":{"error":"boom","message":"boom"}})", "boom"},
      {R"({"content":[{"type":"content","content":{"type":"text","text":"shown"}},{"type":"image","data":"x"}]})", "shown"},
      {R"({"status":"failed"})", "The provider reported that this tool failed without supplying an error message."},
      {R"({"status":"completed","content":["  "]})", std::nullopt},
      {R"({"error":"a","output":"b"})", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(acp::tool_output::joined(json::parse(c.update)), c.output) << c.update;

  json::object big;
  const char* keys[] = {"error", "rawOutput", "raw_output", "output", "content"};
  // Five texts of 40,000 bytes, with a different letter for each key, make it visible which key a
  // part of the output came from.
  for (int i = 0; i < 5; ++i) big[keys[i]] = std::string(40'000, static_cast<char>('a' + i));
  auto output = acp::tool_output::joined(big);
  ASSERT_TRUE(output);
  // The bound of 32,768 bytes applies to the text alone. The truncation note is added on top of
  // it.
  EXPECT_EQ(output->size(), 32'768u + std::string("\n[Tool output truncated]").size());
  EXPECT_TRUE(output->ends_with("\n[Tool output truncated]"));
  // The error comes first, so it is still there when the rest is cut.
  EXPECT_EQ(output->substr(0, 8192), std::string(8192, 'a'));
}

TEST(AcpState, ClaudeSessionEnvironmentMarksWslProjects) {
  const acp::EnvPairs env{{"A", "1"}};
  // A project path outside WSL leaves the environment unchanged.
  EXPECT_EQ(acp::claude_session_environment("/home/me/project", env), env);
  auto wsl = acp::claude_session_environment(R"(\\wsl$\Ubuntu\home\me)", env);
  ASSERT_EQ(wsl.size(), 2u);
  // The variable is appended after the pairs that were passed in.
  EXPECT_EQ(wsl[1], std::make_pair(std::string("CLAUDE_CODE_DISABLE_GIT_INSTRUCTIONS"), std::string("1")));
  // A value the caller already set wins, even "0", and no second entry is added.
  const acp::EnvPairs given{{"CLAUDE_CODE_DISABLE_GIT_INSTRUCTIONS", "0"}};
  EXPECT_EQ(acp::claude_session_environment(R"(\\wsl$\Ubuntu\home\me)", given), given);
}

}  // namespace

}  // namespace acp_state_test
