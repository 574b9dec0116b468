// Prompt rows follow their dispatch: queued, then sent, not sent, draft retained or uncertain,
// exactly once; steering rows join the running turn; viewer submissions keep their id.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "console_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace console_prompts_test {

namespace {

using namespace console_test;
using structured_console::Anchor;
using structured_console::Author;
using structured_console::Severity;

// Each queued prompt takes a fresh number for the second and last fields of its key while the
// third stays 0, so prompts sort in the order they were queued. The first field is the epoch, 3
// after binding generation 3.
TEST(ConsolePrompts, QueuedPromptsOpenTheirOwnGroupsAndAreBound) {
  Console console;
  console.bind_generation(3);
  console.queued_bound("event-1", "one");
  console.queued_bound("event-2", "two");
  EXPECT_EQ(ids(console), (std::vector<std::string>{"row-1", "row-2"}));
  EXPECT_EQ(console.rows()[0].key, (RowKey{3, 1, 0, 1}));
  EXPECT_EQ(console.rows()[1].key, (RowKey{3, 2, 0, 2}));
  EXPECT_EQ(console.bindings.at("event-1"), "row-1");
  EXPECT_EQ(console.bindings.at("event-2"), "row-2");
  EXPECT_EQ(console.rows()[0].author, Author::User);
  EXPECT_EQ(console.rows()[0].name, "You");
  EXPECT_EQ(console.rows()[0].status, "queued");
  // There is a single retained slot, and queuing a second prompt replaces the first in it.
  EXPECT_EQ(console.retained_row, "row-2");
  EXPECT_EQ(console.retained_text, "two");
}

// An outcome is applied only while the prompt is still waiting for one. In "sent after failed" the
// failure settles the row, so the later "sent" changes neither status nor draft.
TEST(ConsolePrompts, TheFirstOutcomeOfABoundPromptWins) {
  struct Case {
    std::string name;
    bool from_composer;     // the prompt is the retained one
    std::string draft;      // the composer's text when the outcome arrives
    std::vector<std::string> outcomes;  // "sent", "failed", "uncertain"
    std::string status;
    std::string draft_after;
  };
  // A failed prompt returns to the composer only if it is the retained one and the composer is
  // empty, so text typed in the meantime is never overwritten. An uncertain outcome leaves the
  // composer alone, whichever prompt it concerns.
  const std::vector<Case> cases = {
      {"sent", true, "", {"sent"}, "sent", ""},
      {"not sent, empty composer", true, "", {"failed"}, "not sent · draft retained", "prompt"},
      {"not sent, typed composer", true, "typed", {"failed"}, "not sent · draft retained", "typed"},
      {"not sent, another prompt", false, "", {"failed"}, "not sent", ""},
      {"uncertain from composer", true, "", {"uncertain"}, "send outcome uncertain", ""},
      {"uncertain elsewhere", false, "", {"uncertain"}, "send outcome uncertain", ""},
      {"sent after failed", true, "x", {"failed", "sent"}, "not sent · draft retained", "x"},
      {"sent twice", true, "", {"sent", "sent"}, "sent", ""},
      {"failed after sent", true, "", {"sent", "uncertain"}, "sent", ""},
  };
  for (const auto& c : cases) {
    Console console;
    console.queued_bound("event-1", "prompt");
    // The second prompt takes over the retained slot, so the failure of the first no longer
    // concerns the composer.
    if (!c.from_composer) console.queued_bound("event-2", "other");
    console.draft = c.draft;
    for (const auto& outcome : c.outcomes) {
      if (outcome == "sent") console.sent_bound("event-1", 9);
      else console.failed_bound("event-1", outcome == "uncertain");
    }
    const Row& row = row_by_id(console, "row-1");
    EXPECT_EQ(row.status, c.status) << c.name;
    EXPECT_EQ(row.severity, c.status == "sent" ? Severity::Neutral : Severity::Bad) << c.name;
    EXPECT_EQ(console.draft, c.draft_after) << c.name;
  }
  // Unknown keys do nothing.
  Console console;
  const auto changes = console.changes;
  console.sent_bound("nope", 1);
  console.failed_bound("nope", true);
  EXPECT_EQ(console.changes, changes);
}

// All three prompts have the same text, so text alone cannot tell them apart. The bound row-1 is
// passed over, because its outcome comes through its key, and remote-a is taken as the first
// unbound one.
TEST(ConsolePrompts, SentRowsWaitForTheirTurnAndTheRecallListGrows) {
  Console console;
  console.queued_bound("event-1", "same");
  EXPECT_TRUE(console.remote_queued("remote-a", "same"));
  EXPECT_TRUE(console.remote_queued("remote-b", "same"));
  // Only the first queued, unbound row with that text is marked.
  console.sent("same");
  EXPECT_EQ(row_by_id(console, "row-1").status, "queued");
  EXPECT_EQ(row_by_id(console, "remote-a").status, "sent");
  EXPECT_EQ(row_by_id(console, "remote-b").status, "queued");
  // A prompt sent by text has no turn number, so it waits in this queue; one sent through its
  // binding is filed under its turn in correlated_prompts instead.
  EXPECT_EQ(console.pending_prompts, (std::deque<std::string>{"remote-a"}));
  // Three prompts were queued but one was sent: the recall list grows on sending, not on queuing.
  EXPECT_EQ(console.history, (std::deque<std::string>{"same"}));
  // A sent prompt leaves the retained fields.
  console.sent_bound("event-1", 4);
  EXPECT_FALSE(console.retained_row.has_value());
  EXPECT_FALSE(console.retained_text.has_value());
  EXPECT_EQ(console.correlated_prompts.at(4), std::vector<std::string>{"row-1"});
}

// Each limit is passed on purpose, and the oldest entry is the one that goes. The texts are all
// different, so every call to sent marks the row queued just before it.
TEST(ConsolePrompts, UnclaimedPromptsAndTheRecallListAreBounded) {
  Console console;
  for (int i = 1; i <= 33; ++i) {
    EXPECT_TRUE(console.remote_queued(fmt::format("remote-{}", i), fmt::format("p{}", i)));
    console.sent(fmt::format("p{}", i));
  }
  EXPECT_EQ(console.pending_prompts.size(), 32u);
  EXPECT_EQ(console.pending_prompts.front(), "remote-2");
  for (int i = 1; i <= 33; ++i) {
    console.queued_bound(fmt::format("event-{}", i), fmt::format("b{}", i));
    console.sent_bound(fmt::format("event-{}", i), static_cast<std::uint64_t>(100 + i));
  }
  EXPECT_EQ(console.correlated_prompts.size(), 32u);
  // The turns run from 101 to 133, one more than the 32 kept, so 101 is dropped.
  EXPECT_FALSE(console.correlated_prompts.contains(101));
  for (int i = 0; i < 40; ++i) console.remote_submitted(fmt::format("s{}", i));
  EXPECT_EQ(console.history.size(), 100u);
  EXPECT_EQ(console.history.back(), "s39");
  // Both ways of sending and the viewer submissions feed the recall list: 33 + 33 + 40 = 106
  // entries, of which the first six, p1 to p6, are gone.
  EXPECT_EQ(console.history.front(), "p7");
}

TEST(ConsolePrompts, ControlTurnsMarkTheInstructionsTheyCarry) {
  struct Case {
    std::string name;
    std::string payload;
    std::string row_1;  // status of the row bound to event-7
    std::string row_2;  // status of the unbound row "do that"
  };
  // The last line that opens with a brace is the one parsed, after any trailing blank lines. In
  // the fourth case that is "{not json", and the valid line above it is not tried. The prefix
  // "User instruction: " must match with its blank, even when the id is right.
  const std::vector<Case> cases = {
      {"bound by id", "Decide.\n{\"events\":[{\"id\":7,\"summary\":\"User instruction: do this\"}]}\r\n\n", "sent",
       "queued"},
      {"by text without id", "{\"events\":[{\"summary\":\"User instruction: do that\"}]}", "queued", "sent"},
      {"no blank after the colon", "{\"events\":[{\"id\":7,\"summary\":\"User instruction:do this\"}]}", "queued",
       "queued"},
      {"a later brace line that does not parse",
       "{\"events\":[{\"id\":7,\"summary\":\"User instruction: do this\"}]}\n{not json", "queued", "queued"},
      {"no brace line", "just text", "queued", "queued"},
      {"events not an array", "{\"events\":{}}", "queued", "queued"},
      {"negative id falls back to the text", "{\"events\":[{\"id\":-1,\"summary\":\"User instruction: do that\"}]}",
       "queued", "sent"},
  };
  for (const auto& c : cases) {
    Console console;
    // An event's id 7 is looked up as the key "event-7". The row queued below has no key, so only
    // its text can find it.
    console.queued_bound("event-7", "do this");
    EXPECT_TRUE(console.remote_queued("remote-x", "do that"));
    console.control_sent_bound(c.payload, true, 12);
    EXPECT_EQ(row_by_id(console, "row-1").status, c.row_1) << c.name;
    EXPECT_EQ(row_by_id(console, "remote-x").status, c.row_2) << c.name;
  }
}

TEST(ConsolePrompts, SteeringJoinsTheRunningTurnOrFormsItsOwnGroup) {
  Console console;
  console.queued_bound("event-1", "question");
  console.sent_bound("event-1", 1);
  console.event(turn_started(1, 0, 1));
  console.event(event(structured::Message{"m", "working"}, 1));
  console.queued_bound("event-2", "next prompt");
  console.draft = "steer me";
  const std::string id = console.steered("steer me");
  EXPECT_EQ(id, "local-1");
  // The steering row sorts with the running turn, ahead of "next prompt", although that was queued
  // earlier.
  EXPECT_EQ(outputs(console), (std::vector<std::string>{"question", "working", "steer me", "next prompt"}));
  EXPECT_EQ(row_by_id(console, id).status, "queued · read after the current tool call");
  EXPECT_EQ(console.draft, "");
  EXPECT_EQ(console.history.back(), "steer me");
  // No outcome operation takes a steering row.
  console.bind_prompt("event-9", id);
  console.sent_bound("event-9", 3);
  EXPECT_EQ(row_by_id(console, id).status, "queued · read after the current tool call");
  // Once read, the mark goes.
  console.follow = false;
  const auto revision = row_by_id(console, id).revision;
  console.clear_steered_status(id);
  EXPECT_FALSE(row_by_id(console, id).status.has_value());
  EXPECT_GT(row_by_id(console, id).revision, revision);
  EXPECT_EQ(console.unseen, 1u);

  Console idle;
  const std::string own = idle.steered("alone");
  const Row& row = row_by_id(idle, own);
  // With no running turn to join, the row's own sequence number serves as its ordinal, which gives
  // it a group of its own.
  EXPECT_EQ(row.key.ordinal, row.key.seq);
  EXPECT_EQ(row.key.lane, 1);
}

// Output arrives before its item has started, so row-1 first sorts ahead of the note. The start
// then assigns it to the turn, whose ordinal 3 lies behind the note. Moving it at once would
// reorder rows under the selection, so the new key waits in pending_key.
TEST(ConsolePrompts, ARowBeingSelectedKeepsItsPlaceUntilTheSelectionEnds) {
  Console console;
  console.event(event(structured::CommandOutputDelta{"c", "early"}));
  console.note("Deskloom", "after");
  console.event(turn_started(1));
  console.selection = std::pair{Anchor{"row-1", 2}, Anchor{"local-1", 0}};
  console.event(event(structured::ItemStarted{"c", "Running: x", "commandExecution"}, 1));
  EXPECT_EQ(console.rows()[0].id, "row-1");
  // This must stop the test on failure, since the next line reads through the optional.
  ASSERT_TRUE(console.rows()[0].pending_key.has_value());
  EXPECT_EQ(console.rows()[0].pending_key->ordinal, 3u);
  // The selection still holds the row, so this call must leave the order as it is; the same call
  // after the reset moves it.
  console.apply_pending_keys();
  EXPECT_EQ(console.rows()[0].id, "row-1");
  console.selection.reset();
  console.apply_pending_keys();
  EXPECT_EQ(ids(console), (std::vector<std::string>{"local-1", "row-1"}));
  EXPECT_FALSE(console.rows()[1].pending_key.has_value());
}

TEST(ConsolePrompts, AViewerSubmissionKeepsItsIdOnlyWhenEveryViewerCanReadIt) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // An id may have up to 192 characters, must not be empty and must be plain ASCII. "row-" or
  // "local-" followed by digits alone is refused because the console names its own rows that way;
  // "row-" without digits and "row-1a" cannot collide with those.
  const std::vector<Case> cases = {
      {"remote-3f2a", true},          {std::string(192, 'a'), true}, {std::string(193, 'a'), false},
      {"", false},                    {"remote-é", false},           {"row-12", false},
      {"local-3", false},             {"row-", true},                {"row-1a", true},
      {"rows-1", true},
  };
  for (const auto& c : cases) {
    Console console;
    auto made = console.remote_queued(c.id, "hi");
    EXPECT_EQ(made.has_value(), c.accepted) << c.id;
    EXPECT_EQ(console.rows().size(), c.accepted ? 1u : 0u) << c.id;
    if (!c.accepted) {
      EXPECT_EQ(made.error(), "Invalid row identity");
    }
  }
  Console console;
  console.draft = "mine";
  EXPECT_TRUE(console.remote_queued("remote-1", "theirs"));
  // Submitting the same id again succeeds without adding a row, so a repeated submission does no
  // harm.
  EXPECT_TRUE(console.remote_queued("remote-1", "theirs"));
  EXPECT_EQ(console.rows().size(), 1u);
  EXPECT_EQ(console.draft, "mine");
  EXPECT_TRUE(console.history.empty());
  console.draft = "sent from here";
  // This clears the composer and extends the recall list but adds no row; the count below is still
  // the one from remote-1.
  console.remote_submitted("sent from here");
  EXPECT_EQ(console.draft, "");
  EXPECT_EQ(console.history.back(), "sent from here");
  EXPECT_EQ(console.rows().size(), 1u);
}

}  // namespace

}  // namespace console_prompts_test
