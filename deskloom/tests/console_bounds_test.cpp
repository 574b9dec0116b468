// The transcript's bounds: 2000 rows and 2 MiB of row text, the oldest finished rows go first,
// the lookup maps stay small and anchors never outlive their rows.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "console_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace console_bounds_test {

namespace {

using namespace console_test;
using structured_console::Anchor;

constexpr std::size_t kRows = 2000;
constexpr std::size_t kBytes = 2'097'152;

// `count` finished note rows whose texts add up to `bytes`.
void fill(Console& console, std::size_t count, std::size_t bytes) {
  const std::size_t each = bytes / count;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = i + 1 == count ? bytes - each * (count - 1) : each;
    console.note_row("n", std::string(size, 'x'), structured_console::Author::Local,
                     structured_console::Severity::Neutral);
  }
}

TEST(ConsoleBounds, AConsoleExactlyAtItsLimitsIsNotTrimmed) {
  Console console;
  fill(console, kRows - 1, kBytes - 10);
  console.event(event(structured::MessageDelta{"m", std::string(10, 'm')}));
  ASSERT_EQ(console.rows().size(), kRows);
  EXPECT_EQ(console.text_bytes(), kBytes);
  EXPECT_FALSE(console.trimmed);
  // One more byte evicts the oldest finished row.
  console.event(event(structured::MessageDelta{"m", "!"}));
  EXPECT_EQ(console.rows().size(), kRows - 1);
  EXPECT_TRUE(console.trimmed);
  EXPECT_EQ(console.rows().front().id, "local-2");

  // One more row does the same.
  Console rows;
  fill(rows, kRows, kRows);
  EXPECT_FALSE(rows.trimmed);
  rows.note("n", "x");
  EXPECT_EQ(rows.rows().size(), kRows);
  EXPECT_EQ(rows.rows().front().id, "local-2");
  EXPECT_TRUE(rows.trimmed);
}

TEST(ConsoleBounds, RunningRowsSurviveWhileOlderFinishedRowsExist) {
  Console console;
  for (int i = 0; i < 3; ++i) console.event(event(structured::ItemStarted{fmt::format("t{}", i), "tool", "x"}));
  fill(console, kRows - 3, kRows - 3);
  console.note("n", "one too many");
  EXPECT_EQ(console.rows()[0].id, "row-1");
  EXPECT_EQ(console.rows()[3].id, "local-2");

  Console all_running;
  for (std::size_t i = 0; i < kRows + 1; ++i) {
    all_running.event(event(structured::ItemStarted{fmt::format("t{}", i), "tool", "x"}));
  }
  EXPECT_EQ(all_running.rows().size(), kRows);
  EXPECT_EQ(all_running.rows().front().id, "row-2");
}

TEST(ConsoleBounds, CommandAndFolderTextCountTowardsTheBound) {
  Console console;
  std::string huge(600'000, 'c');
  for (int i = 0; i < 4; ++i) {
    console.event(with_detail(event(structured::ItemStarted{fmt::format("c{}", i), "Running", "commandExecution"}),
                              structured::ItemDetail{huge, huge, std::nullopt, std::nullopt}));
    console.event(event(structured::ItemCompleted{structured::ItemStatus::Completed, std::nullopt,
                                                 fmt::format("c{}", i), "Running"}));
  }
  EXPECT_LE(console.text_bytes(), kBytes);
  EXPECT_EQ(console.rows().size(), 1u);
  EXPECT_TRUE(console.trimmed);
}

TEST(ConsoleBounds, EvictionForgetsTheRowEverywhere) {
  Console console;
  EXPECT_TRUE(console.remote_queued("remote-1", "waiting prompt"));
  console.sent("waiting prompt");
  console.event(event(structured::Message{"m", "message"}));
  console.expanded.insert("remote-1");
  console.selection = std::pair{Anchor{"remote-1", 1}, Anchor{"row-2", 3}};
  console.scroll_anchor = std::pair{Anchor{"row-2", std::nullopt}, 4.0f};
  fill(console, kRows, kRows);  // evicts remote-1, then row-2
  EXPECT_FALSE(console.find_row("remote-1"));
  EXPECT_FALSE(console.selection.has_value());
  EXPECT_FALSE(console.expanded.contains("remote-1"));
  EXPECT_TRUE(console.pending_prompts.empty());
  EXPECT_FALSE(console.scroll_anchor.has_value());
  EXPECT_TRUE(console.sources.empty());
  // The next turn claims no vanished prompt; a message for the evicted item makes a new row.
  console.event(turn_started(1));
  console.event(event(structured::Message{"m", "again"}));
  EXPECT_EQ(console.rows().back().output, "again");
}

TEST(ConsoleBounds, AQueuedPromptThatWasEvictedAtOnceBindsNothing) {
  Console console;
  for (std::size_t i = 0; i < kRows; ++i) {
    console.event(event(structured::ItemStarted{fmt::format("t{}", i), "tool", "x"}));
  }
  console.queued_bound("event-1", "prompt");
  EXPECT_FALSE(console.find_row("row-2001"));
  EXPECT_FALSE(console.bindings.contains("event-1"));
  // The outcome finds no row; no running row shows a prompt status.
  console.failed_bound("event-1", false);
  for (const auto& row : console.rows()) EXPECT_EQ(row.status, "running");
  // A storage failure still gives the text back.
  console.storage_failed();
  EXPECT_EQ(console.draft, "prompt");
}

TEST(ConsoleBounds, TurnEntriesGoOnlyWhenNoRowRefersToThem) {
  Console console;
  for (std::uint64_t turn = 1; turn <= 300; ++turn) {
    console.event(turn_started(turn));
    console.event(event(structured::Message{fmt::format("m{}", turn), "x"}, turn));
  }
  EXPECT_EQ(console.turns.size(), 300u);
  // Evicting the rows of the oldest turns frees their entries, smallest ordinal first.
  fill(console, kRows - 100, kRows - 100);
  EXPECT_EQ(console.turns.size(), 256u);
  EXPECT_FALSE(console.turns.contains({0, 1}));
  EXPECT_TRUE(console.turns.contains({0, 300}));

  Console ids;
  for (int i = 0; i < 300; ++i) {
    ids.event(with_provider_turn(event(structured::ItemStarted{fmt::format("i{}", i), "tool", "x"}),
                                 fmt::format("p{}", i)));
  }
  EXPECT_EQ(ids.turn_ids.size(), 256u);
  EXPECT_FALSE(ids.turn_ids.contains({0, "p0"}));
  EXPECT_TRUE(ids.turn_ids.contains({0, "p299"}));
}

TEST(ConsoleBounds, ATurnThatJustStartedKeepsItsRecordWhenEveryOtherTurnHasRows) {
  Console console;
  for (std::uint64_t turn = 1; turn <= 256; ++turn) {
    console.event(turn_started(turn));
    console.event(event(structured::Message{fmt::format("m{}", turn), "x"}, turn));
  }
  // A manager control turn: its record hides its messages, so it must not go at once.
  console.event(turn_started(257, structured::origin::manager_control));
  EXPECT_TRUE(console.turns.contains({0, 257}));
  const auto rows = console.rows().size();
  console.event(event(structured::Message{"decision", "{\"events\":[]}"}, 257));
  EXPECT_EQ(console.rows().size(), rows);
  // An ordinary turn's rows share its group and its end note closes it.
  console.event(turn_started(258));
  console.event(event(structured::ItemStarted{"t", "Read", "x"}, 258));
  console.event(event(structured::Message{"answer", "done"}, 258));
  console.event(turn_completed(258));
  const auto& tail = console.rows();
  const auto n = tail.size();
  EXPECT_EQ(tail[n - 3].key.ordinal, tail[n - 1].key.ordinal);
  EXPECT_EQ(tail[n - 2].key.ordinal, tail[n - 1].key.ordinal);
  EXPECT_TRUE(tail[n - 1].output.starts_with("Worked for"));
}

TEST(ConsoleBounds, OffsetsAreClampedInTheNamedRowOnly) {
  Console console;
  console.selection = std::pair{Anchor{"a", 25}, Anchor{"b", 25}};
  console.scroll_anchor = std::pair{Anchor{"a", 30}, 2.0f};
  console.clamp_offsets("a", 10);
  EXPECT_EQ(console.selection->first.character, 10u);
  EXPECT_EQ(console.selection->second.character, 25u);
  EXPECT_EQ(console.scroll_anchor->first.character, 10u);
  EXPECT_EQ(console.scroll_anchor->second, 2.0f);
  console.selection->first.character.reset();
  console.clamp_offsets("a", 5);
  EXPECT_FALSE(console.selection->first.character.has_value());
}

}  // namespace

}  // namespace console_bounds_test
