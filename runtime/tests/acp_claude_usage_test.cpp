// Claude Code's usage figures: the context window and the plan's rate-limit windows, as asked for
// after the handshake and after each turn and as reported by rate-limit events.

#include <gtest/gtest.h>

#include <cmath>

#include "acp/conversation.hpp"
#include "acp_claude/claude.hpp"
#include "acp_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace acp_claude_usage_test {

namespace {

using namespace acp_test;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace claude = acp::claude;

constexpr std::uint64_t new_year_2025_five = 1735707600;  // 2025-01-01T05:00:00Z

// Each text must give either the exact second or nothing. The refused ones lack the T, the zone or
// the seconds, have month 13, hour 24 or a broken offset, or fall before 1970. A year too long for
// the number gives nothing instead of wrapping round.
TEST(AcpClaudeUsageWindows, EpochSecondsReadsZonedDateTimes) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> seconds;
  };
  // The offset is taken off the clock time: 07:00+02:00 is 05:00 UTC, and 04:30-00:30 is also
  // 05:00. Outer spaces and fractions are dropped, and the offset may be hours alone. Second 60
  // runs on into midnight, five hours (18000 seconds) before the constant. Half past midnight at
  // +01:00 on the first day of 1970 would be -1800, so it gives nothing.
  const Case cases[] = {
      {"2025-01-01T05:00:00Z", new_year_2025_five},
      {"  2025-01-01T07:00:00+02:00 ", new_year_2025_five},
      {"2025-01-01T05:00:00.250Z", new_year_2025_five},
      {"2025-01-01T04:30:00-00:30", new_year_2025_five},
      {"2025-01-01T07:00:00+02", new_year_2025_five},
      {"1970-01-01T00:00:00z", 0},
      {"2024-12-31T23:59:60Z", new_year_2025_five - 5 * 3600},
      {"2025-02-31T00:00:00Z", 1740960000},  // counted as 3 March
      {"2025-01-01 05:00:00Z", std::nullopt},
      {"2025-01-01T05:00:00", std::nullopt},
      {"2025-13-01T05:00:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T05:00Z", std::nullopt},
      {"2025-01-01T05:00:00+xx", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:30:00+01:00", std::nullopt},
      {"99999999999999999999-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& entry : cases) EXPECT_EQ(claude::epoch_seconds(entry.text), entry.seconds) << entry.text;
}

TEST(AcpClaudeUsageWindows, PlanWindowsFromTheFixedTableAndFromTheLimitsList) {
  // Percentages are held between 0 and 100, so -3 becomes 0 and 140 becomes 100. An unreadable
  // reset time drops only that field, while a percentage given as a string drops the whole window.
  // The lengths are in minutes: 5 hours are 300 and 7 days 10080.
  auto fixed = claude::plan_windows(json::parse(R"({
    "five_hour": {"utilization": 35.5, "resets_at": "2025-01-01T05:00:00Z"},
    "seven_day": {"utilization": -3, "resets_at": "soon"},
    "seven_day_opus": {"utilization": 140},
    "seven_day_sonnet": {"utilization": "12"}})"));
  EXPECT_EQ(fixed, json::parse(R"({
    "primary": {"usedPercent": 35.5, "windowDurationMins": 300, "resetsAt": 1735707600},
    "secondary": {"usedPercent": 0.0, "windowDurationMins": 10080},
    "weekly:Opus": {"usedPercent": 100.0, "windowDurationMins": 10080, "scope": "Opus"}})"));

  // When the list is present the fixed table is not used, so the 99 is ignored. A later entry
  // replaces an earlier one whole: the second session entry gives 20 and loses the first one's
  // reset time. A blank model name counts as no scope, and " Opus " is trimmed. The unknown group
  // and the string percentage are skipped; otherwise 60 would have replaced 30.
  auto listed = claude::plan_windows(json::parse(R"({"limits": [
    {"group": "session", "percent": 10, "resets_at": "2025-01-01T05:00:00Z"},
    {"group": "session", "percent": 20},
    {"group": "weekly", "percent": 30, "scope": {"model": {"display_name": "  "}}},
    {"group": "weekly", "percent": 40.5, "scope": {"model": {"display_name": " Opus "}}},
    {"group": "monthly", "percent": 50},
    {"group": "weekly", "percent": "60"}],
    "five_hour": {"utilization": 99}})"));
  // Percentages come out as doubles even from whole numbers. Boost.JSON does not treat 20 and 20.0
  // as equal, so the decimal point matters here.
  EXPECT_EQ(listed, json::parse(R"({
    "primary": {"usedPercent": 20.0, "windowDurationMins": 300},
    "secondary": {"usedPercent": 30.0, "windowDurationMins": 10080},
    "weekly:Opus": {"usedPercent": 40.5, "windowDurationMins": 10080, "scope": "Opus"}})"));

  // No windows gives null, not an empty object; the tests below use null to tell that no plan
  // limits are known.
  EXPECT_TRUE(claude::plan_windows(json::parse(R"({"limits": []})")).is_null());
  EXPECT_TRUE(claude::plan_windows(json::value(nullptr)).is_null());
}

// The scripted Claude Code answers the usage requests from a fixed list and reports rate limits
// during each turn.
TEST(AcpClaudeUsageScripted, AnswersAndRateLimitEventsUpdateTheFigures) {
  TempDir folder;
  Events events;
  auto started =
      acp::Conversation::start_with_env(fixture("claude-usage"), folder.str(), acp::provider_code::claude, {});
  ASSERT_TRUE(started) << started.error();
  auto& conversation = *started;
  const auto& state = conversation.state();
  // Plan usage and context usage are answered separately, so each has its own wait. No session
  // exists yet: both are asked for straight after the handshake.
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.initialized && state.usage.is_object(); }))
      << conversation.diagnostics();
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.context_size.has_value(); }));
  EXPECT_EQ(state.context_used, 50000u);
  EXPECT_EQ(state.context_size, 200000u);
  // 50000 of 200000 tokens is 25 percent.
  EXPECT_EQ(state.context_percent, 25.0);
  ASSERT_EQ(events.of<structured::ContextUsage>().size(), 1u);
  EXPECT_EQ(*events.last<structured::ContextUsage>(), (structured::ContextUsage{50000, 200000}));
  EXPECT_EQ(state.usage, json::parse(R"({
    "primary": {"usedPercent": 35.5, "windowDurationMins": 300, "resetsAt": 1735707600},
    "secondary": {"usedPercent": 10.0, "windowDurationMins": 10080}})"));

  ASSERT_TRUE(conversation.new_session());
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.session_id.has_value() && !state.busy; }));
  EXPECT_EQ(state.context_used, 50000u) << "the session keeps what its process reported before it began";
  EXPECT_EQ(state.context_size, 200000u);
  // The events are not cleared in this test, so the count runs over both turns and the caller
  // passes the total expected so far.
  const auto turn_done = [&](std::size_t turns) {
    return poll_until(conversation, events,
                      [&] { return events.of<structured::TurnCompleted>().size() == turns; });
  };
  const auto activity_seen = [&](std::string_view text) {
    return std::any_of(state.activities.begin(), state.activities.end(),
                       [&](const auto& line) { return line == text; });
  };

  // After the turn: tokens with an impossible percentage, and no plan limits available.
  ASSERT_TRUE(conversation.send_prompt("hello"));
  ASSERT_TRUE(turn_done(1));
  EXPECT_TRUE(activity_seen("Usage seven_day · allowed_warning · 80%"));
  EXPECT_TRUE(activity_seen("Usage overage · allowed · 100%"));
  // The answers come after the turn has ended, so its completion alone is not enough to wait for.
  // Null plan usage also shows that the earlier windows are removed, not kept as stale figures.
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.usage.is_null() && state.context_used == 70000u; }));
  EXPECT_EQ(state.context_size, 200000u);
  // The percentage is left empty, neither kept at 25 nor worked out from the tokens, which would
  // give 35.
  EXPECT_FALSE(state.context_percent.has_value());

  // A rate-limit event on no windows makes the one window; a zero window size changes nothing.
  ASSERT_TRUE(conversation.send_prompt("again"));
  ASSERT_TRUE(turn_done(2));
  // The list holds requests still waiting for an answer. One stays unanswered this time, so the
  // wait ends when it is the only one left and the other answer has been taken in.
  ASSERT_TRUE(poll_until(conversation, events, [&] { return conversation.claude_wire()->controls.size() == 1; }));
  EXPECT_EQ(state.usage,
            json::parse(R"({"secondary": {"usedPercent": 80.0, "windowDurationMins": 10080, "resetsAt": 1767225600}})"));
  EXPECT_EQ(state.context_used, 70000u);
  EXPECT_EQ(state.context_size, 200000u);
  // The two events are those for 50000 and 70000 tokens; the answer with the zero window size adds
  // none.
  EXPECT_EQ(events.of<structured::ContextUsage>().size(), 2u);
}

TEST(AcpClaudeUsageReal, ClaudeCodeAnswersBothUsageRequestsOffline) {
  const fs::path program = node_modules() / ".bin/claude";
  if (!fs::exists(program)) GTEST_SKIP() << "npm test peers are not installed (scripts/install-peers)";
  TempDir home;
  TempDir project;
  const fs::path config = home.path() / "claude-config";
  fs::create_directories(config);
  Events events;
  // No API key or login is given, so the context figures must come without a model and the plan
  // limits are expected to be missing.
  acp::EnvPairs env{{"HOME", home.str()},
                    {"CLAUDE_CONFIG_DIR", config.string()},
                    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                    {"DISABLE_AUTOUPDATER", "1"}};
  auto started = acp::Conversation::start_with_env({program.string(), {}}, project.str(), acp::provider_code::claude, env);
  ASSERT_TRUE(started) << started.error();
  auto& conversation = *started;
  const auto& state = conversation.state();
  // The handshake comes first because the usage requests follow it; an empty list seen earlier
  // could simply mean that nothing had been asked.
  ASSERT_TRUE(poll_until(conversation, events, [&] { return state.initialized; })) << conversation.diagnostics();
  // Both usage requests were sent and are answered; none is left waiting.
  ASSERT_TRUE(poll_until(conversation, events, [&] { return conversation.claude_wire()->controls.empty(); }))
      << conversation.diagnostics();
  // An empty list shows only that answers came. A request that went wrong would leave one of these
  // lines among the activities.
  EXPECT_FALSE(std::any_of(state.activities.begin(), state.activities.end(), [](const auto& line) {
    return line.starts_with("Context usage unknown") || line.starts_with("Plan usage unknown");
  }));
  ASSERT_TRUE(state.context_size.has_value());
  EXPECT_GT(*state.context_size, 0u);
  EXPECT_GT(state.context_used.value_or(0), 0u);
  ASSERT_TRUE(events.last<structured::ContextUsage>());
  // The event and the state must agree on the size, as a listener may follow either.
  EXPECT_EQ(events.last<structured::ContextUsage>()->size, state.context_size);
  // Logged out, no plan limits are available.
  EXPECT_TRUE(state.usage.is_null());
}

}  // namespace

}  // namespace acp_claude_usage_test
