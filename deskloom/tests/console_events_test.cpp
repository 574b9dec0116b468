// Provider events and notes become rows: turns open and close with their notes, messages stream,
// tool and command rows are placed even when their start arrives late.

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "console_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace console_events_test {

namespace {

using namespace console_test;
using structured::ItemStatus;
using structured::TurnOutcome;
using structured_console::Author;
using structured_console::Panel;
using structured_console::Severity;

TEST(ConsoleEvents, EveryEventCountsAsAChangeAndApprovalsAndUsageAddNothing) {
  Console console;
  console.event(event(structured::ContextUsage{10, 100}));
  console.event(event(structured::ApprovalRequested{"1", "Run a command"}));
  console.event(event(structured::ApprovalResolved{true, "1"}));
  EXPECT_EQ(console.changes, 3u);
  EXPECT_TRUE(console.rows().empty());
  console.event(event(structured::Notice{"frame skipped"}));
  console.event(event(structured::Closed{"provider exited"}));
  ASSERT_EQ(console.rows().size(), 2u);
  EXPECT_EQ(console.rows()[0].name, "error");
  EXPECT_EQ(console.rows()[1].name, "closed");
  for (const auto& row : console.rows()) {
    EXPECT_EQ(row.author, Author::Local);
    EXPECT_EQ(row.severity, Severity::Bad);
    EXPECT_EQ(row.id.substr(0, 6), "local-");
  }
}

TEST(ConsoleEvents, MessagesStreamIntoOneRowThatTheWholeMessageReplaces) {
  Console console;
  console.set_name("Ada");
  console.event(event(structured::MessageDelta{"m1", "Hel"}, 1));
  // Deltas with the same message id append to one row, which stays active until the whole message
  // arrives. That message replaces the text, so "Hello" becomes "Hello, world" and not the two
  // joined.
  console.event(event(structured::MessageDelta{"m1", "lo"}, 1));
  ASSERT_EQ(console.rows().size(), 1u);
  EXPECT_TRUE(console.rows()[0].active);
  EXPECT_EQ(console.rows()[0].output, "Hello");
  console.event(event(structured::Message{"m1", "Hello, world"}, 1));
  ASSERT_EQ(console.rows().size(), 1u);
  EXPECT_FALSE(console.rows()[0].active);
  EXPECT_EQ(console.rows()[0].output, "Hello, world");
  EXPECT_EQ(console.rows()[0].name, "Ada");
  console.event(event(structured::Message{"m2", "Second"}, 1));
  EXPECT_FALSE(console.rows()[1].active);
}

TEST(ConsoleEvents, OutputBeforeItsStartMakesAProvisionalRowThatMovesIntoItsTurn) {
  Console console;
  console.event(turn_started(1));
  console.event(event(structured::MessageDelta{"m", "thinking"}, 1));
  // A row's ordinal puts it with its turn, so this is the value the command row must take over
  // later. Row ids are not positions: this first row is `row-2`.
  const std::uint64_t turn_ordinal = console.rows()[0].key.ordinal;
  console.note("Deskloom", "a note between");
  console.event(event(structured::CommandOutputDelta{"c1", "out\n"}));
  const Row& early = row_by_id(console, "row-4");
  EXPECT_EQ(early.panel, Panel::Command);
  EXPECT_EQ(early.status, "running");
  EXPECT_TRUE(early.start_missing);
  EXPECT_EQ(early.key.ordinal, early.key.seq);  // placed by arrival
  EXPECT_EQ(console.rows().back().id, "row-4");

  console.event(with_detail(event(structured::ItemStarted{"c1", "Running: ls", "commandExecution"}, 1),
                            structured::ItemDetail{"ls", "/tmp", std::nullopt, std::nullopt}));
  // Looked up again because the start moves the row. It now shares the message's ordinal and so
  // sorts before the note that arrived ahead of it. The output received early is kept, with the
  // command and directory put in front of it in `body`.
  const Row& placed = row_by_id(console, "row-4");
  EXPECT_EQ(placed.title, "Running: ls");
  EXPECT_FALSE(placed.start_missing);
  EXPECT_TRUE(placed.placement_fixed);
  EXPECT_EQ(placed.key.ordinal, turn_ordinal);
  EXPECT_EQ(placed.body, "$ ls\ncwd: /tmp\nout\n");
  EXPECT_EQ(ids(console), (std::vector<std::string>{"row-2", "row-4", "local-1"}));
  EXPECT_EQ(console.activity, "Running: ls");

  // A second start of the same item changes nothing but still counts.
  const auto changes = console.changes;
  const auto revision = placed.revision;
  console.event(event(structured::ItemStarted{"c1", "other", "commandExecution"}, 1));
  EXPECT_EQ(row_by_id(console, "row-4").title, "Running: ls");
  EXPECT_EQ(row_by_id(console, "row-4").revision, revision);
  EXPECT_EQ(console.changes, changes + 2);  // the event and its bump
}

TEST(ConsoleEvents, ItemSeverityFollowsStatusExitCodeAndLateOutput) {
  struct Case {
    ItemStatus status;
    std::optional<std::int64_t> exit_code;
    bool late_output;
    Severity severity;
    std::string word;
  };
  // A non-zero exit code gives Bad over the status: Completed with 1 and Running with 3 both do.
  // Late output turns a success with code 0 into Warn, and a missing exit code isn't held against
  // an item, so Completed without one is Ok.
  const std::vector<Case> cases = {
      {ItemStatus::Completed, 0, false, Severity::Ok, "completed"},
      {ItemStatus::Completed, 1, false, Severity::Bad, "completed"},
      {ItemStatus::Completed, 0, true, Severity::Warn, "completed"},
      {ItemStatus::Completed, std::nullopt, false, Severity::Ok, "completed"},
      {ItemStatus::Failed, std::nullopt, false, Severity::Bad, "failed"},
      {ItemStatus::Cancelled, std::nullopt, false, Severity::Warn, "cancelled"},
      {ItemStatus::Running, 3, false, Severity::Bad, "running"},
      {ItemStatus::Pending, std::nullopt, false, Severity::Neutral, "pending"},
  };
  for (const auto& c : cases) {
    Console console;
    console.event(event(structured::ItemStarted{"i", "tool", "mcpToolCall"}, 1));
    if (c.late_output) {
      // Output counts as late once the item has completed, so this first completion has to come
      // before the delta. The Warn must then outlast the second completion below, which reports
      // exit code 0.
      console.event(event(structured::ItemCompleted{ItemStatus::Completed, std::nullopt, "i", "tool"}, 1));
      console.event(event(structured::CommandOutputDelta{"i", "late"}, 1));
      EXPECT_EQ(console.rows()[0].severity, Severity::Warn);
    }
    console.event(with_detail(event(structured::ItemCompleted{c.status, std::string("done"), "i", "tool"}, 1),
                              structured::ItemDetail{std::nullopt, std::nullopt, c.exit_code, std::nullopt}));
    ASSERT_EQ(console.rows().size(), 1u);
    const Row& row = console.rows()[0];
    EXPECT_EQ(row.severity, c.severity) << c.word << " exit " << c.exit_code.value_or(-1);
    EXPECT_EQ(row.status, c.word);
    // Activity follows the status alone: the Running case with exit code 3 is Bad and still
    // active. The output is the completion's "done", which also replaces the "late" text of the
    // late case.
    EXPECT_EQ(row.active, c.status == ItemStatus::Running || c.status == ItemStatus::Pending);
    EXPECT_EQ(row.output, "done");
  }
}

TEST(ConsoleEvents, UnknownItemsAndTurnsMakeProvisionalRowsNeverACrash) {
  Console console;
  // Completion of an item never started, with and without a provider turn id.
  console.event(event(structured::ItemCompleted{ItemStatus::Failed, std::nullopt, "x", "Ghost"}, 7));
  console.event(with_provider_turn(event(structured::ItemUpdated{ItemStatus::Running, std::nullopt, "out", "y"}, 8),
                                   "turn-b"));
  console.event(with_provider_turn(event(structured::CommandOutputDelta{"z", "zz"}, 8), "turn-b"));
  console.event(turn_completed(42, TurnOutcome::Failed));
  ASSERT_EQ(console.rows().size(), 4u);
  const Row& ghost = row_by_id(console, "row-1");
  EXPECT_TRUE(ghost.start_missing);
  // Local turn 7 was never started and comes without a provider turn id, so the row isn't tied to
  // it. The next two events carry "turn-b", which is enough to give their rows a common ordinal
  // and a local turn without a start.
  EXPECT_FALSE(ghost.turn.has_value());
  EXPECT_EQ(ghost.title, "Ghost");
  EXPECT_EQ(ghost.severity, Severity::Bad);
  // Both items of provider turn "turn-b" share its ordinal and local turn.
  const Row& y = row_by_id(console, "row-2");
  const Row& z = row_by_id(console, "row-3");
  EXPECT_EQ(y.key.ordinal, z.key.ordinal);
  EXPECT_EQ(y.turn, 8u);
  EXPECT_EQ(z.panel, Panel::Command);
  EXPECT_EQ(console.rows().back().output, "Failed");
}

TEST(ConsoleEvents, ManagerControlTurnsHideTheirMessagesButNotTheirTools) {
  Console console;
  console.event(turn_started(1, structured::origin::manager_control));
  // The control turn doesn't become the current one, and its message text is withheld both from
  // the rows and from `sources`.
  EXPECT_FALSE(console.current_turn.has_value());
  console.event(event(structured::MessageDelta{"m", "{\"decision\":1}"}, 1));
  console.event(event(structured::Message{"m", "{\"decision\":1}"}, 1));
  EXPECT_TRUE(console.rows().empty());
  EXPECT_TRUE(console.sources.empty());
  console.event(event(structured::ItemStarted{"t", "deskloom_inspect", "dynamicToolCall"}, 1));
  ASSERT_EQ(console.rows().size(), 1u);
  EXPECT_FALSE(console.activity.has_value());
  console.event(turn_completed(1, TurnOutcome::Failed, structured::origin::manager_control));
  EXPECT_EQ(console.rows().back().name, "manager");
  // A control turn that fails gets its own `manager` note; the completed one below ends with the
  // ordinary `turn` note.
  EXPECT_EQ(console.rows().back().output, "Manager turn ended Failed; no completed decision to apply.");
  EXPECT_EQ(console.rows().back().severity, Severity::Bad);

  console.event(turn_started(2, structured::origin::manager_control));
  console.event(turn_completed(2, TurnOutcome::Completed, structured::origin::manager_control));
  EXPECT_EQ(console.rows().back().name, "turn");
  EXPECT_EQ(console.rows().back().severity, Severity::Ok);
}

TEST(ConsoleEvents, TurnNotesTellHowLongTheTurnWorked) {
  struct Case {
    std::optional<std::uint64_t> started_ms, completed_ms;
    std::chrono::milliseconds elapsed;
    bool has_turn;
    std::string note;
  };
  // Event times win when both are there: 76000 - 1000 is 75000 ms, or 1m 15s, though the clock
  // stood still. Seconds are cut and not rounded, so 59900 ms gives 59s, and an end before its
  // start gives 0s. With the start time missing, the end time alone is no use and the console's
  // clock decides: 125000 ms is 2m 5s. Without a turn id no duration is given.
  const std::vector<Case> cases = {
      {1000, 76000, std::chrono::milliseconds(0), true, "Worked for 1m 15s"},
      {1000, 60900, std::chrono::milliseconds(0), true, "Worked for 59s"},
      {5000, 1000, std::chrono::milliseconds(0), true, "Worked for 0s"},
      {std::nullopt, std::nullopt, std::chrono::milliseconds(59900), true, "Worked for 59s"},
      {std::nullopt, 5000, std::chrono::milliseconds(125000), true, "Worked for 2m 5s"},
      {std::nullopt, std::nullopt, std::chrono::milliseconds(0), false, "Work completed"},
  };
  for (const auto& c : cases) {
    base::TestClock clock;
    Console console(clock);
    const std::optional<std::uint64_t> turn = c.has_turn ? std::optional<std::uint64_t>(3) : std::nullopt;
    auto start = turn_started(turn);
    if (c.started_ms) start = with_time(start, *c.started_ms);
    console.event(start);
    // The clock moves between the two events only, so its elapsed time is exactly the case's
    // value. Moving it before the start would measure nothing.
    clock.advance(c.elapsed);
    auto end = turn_completed(turn);
    if (c.completed_ms) end = with_time(end, *c.completed_ms);
    console.event(end);
    EXPECT_EQ(console.rows().back().output, c.note);
    EXPECT_EQ(console.last_turn_summary, c.note);
    EXPECT_EQ(console.last_outcome, TurnOutcome::Completed);
    EXPECT_FALSE(console.current_turn.has_value());
  }
}

TEST(ConsoleEvents, TheTurnEndNoteClosesItsGroupAndRunningRowsEnd) {
  Console console;
  console.event(turn_started(1));
  // No completion arrives for this item, so the turn's end has to close it: its status becomes
  // `ended`, not a result it never reported.
  console.event(event(structured::ItemStarted{"c", "Running: sleep", "commandExecution"}, 1));
  console.note("Deskloom", "unrelated");
  console.event(turn_completed(1, TurnOutcome::Cancelled));
  // "unrelated" arrived before the end note, yet "Cancelled" comes second: the note takes a place
  // in the turn's group. The empty string is the command row, which had no output.
  EXPECT_EQ(outputs(console), (std::vector<std::string>{"", "Cancelled", "unrelated"}));
  EXPECT_EQ(console.rows()[0].status, "ended");
  EXPECT_FALSE(console.rows()[0].active);
  EXPECT_EQ(console.rows()[1].severity, Severity::Warn);
  EXPECT_EQ(console.rows()[1].turn, 1u);
  EXPECT_FALSE(console.activity.has_value());
}

TEST(ConsoleEvents, ATurnStartedByCorrelationClaimsItsPromptsAndNotTheQueue) {
  Console console;
  console.queued_bound("event-1", "first");
  console.queued_bound("event-2", "second");
  console.queued_bound("event-3", "plain");
  console.sent_bound("event-1", 77);
  console.sent_bound("event-2", 77);
  console.sent("plain");  // bound rows wait for their own outcome
  EXPECT_EQ(row_by_id(console, "row-3").status, "queued");
  console.sent_bound("event-3", 0);
  // Puts `row-3` in the queue by hand, so that the correlated turn below has a waiting prompt it
  // must leave alone.
  console.pending_prompts.push_back("row-3");

  console.event(turn_started(5, 0, 77));
  EXPECT_EQ(row_by_id(console, "row-1").turn, 5u);
  EXPECT_EQ(row_by_id(console, "row-2").turn, 5u);
  EXPECT_FALSE(console.correlated_prompts.contains(77));
  EXPECT_EQ(console.pending_prompts.size(), 1u);  // not consulted
  // The agent's answer sorts right after the first prompt of the turn.
  console.event(event(structured::Message{"m", "answer"}, 5));
  // The answer takes its place from the turn's first prompt, so it lands between "first" and
  // "second" although both prompts were queued before it.
  EXPECT_EQ(outputs(console), (std::vector<std::string>{"first", "answer", "second", "plain"}));

  // Without a correlation the oldest pending prompt is claimed.
  console.event(turn_started(6));
  EXPECT_EQ(row_by_id(console, "row-3").turn, 6u);
  EXPECT_TRUE(console.pending_prompts.empty());
  console.event(event(structured::Message{"m2", "reply"}, 6));
  EXPECT_EQ(console.rows().back().output, "reply");
  // A correlation number with no list claims nothing, not even a waiting unbound prompt.
  ASSERT_TRUE(console.remote_queued("remote-late", "late").has_value());
  console.sent("late");
  ASSERT_EQ(console.pending_prompts.size(), 1u);
  // 999 was never handed to `sent_bound`. A turn that carries a number doesn't fall back to the
  // queue, so "late" stays pending.
  console.event(turn_started(7, 0, 999));
  EXPECT_FALSE(row_by_id(console, "remote-late").turn.has_value());
  EXPECT_EQ(console.pending_prompts.size(), 1u);
}

TEST(ConsoleEvents, ContinuedWorkIsAnnounced) {
  Console console;
  console.event(turn_started(2, structured::origin::continued));
  ASSERT_EQ(console.rows().size(), 1u);
  EXPECT_EQ(console.rows()[0].name, "Deskloom");
  EXPECT_EQ(console.rows()[0].severity, Severity::Ok);
  EXPECT_TRUE(console.rows()[0].output.starts_with("Continued on its own"));
  EXPECT_TRUE(console.current_turn.has_value());
}

TEST(ConsoleEvents, NotesTakeTheirAuthorAndSeverityFromTheName) {
  struct Case {
    std::string name;
    Author author;
    Severity severity;
  };
  // The match ignores case and outer spaces for "You", also accepts it with a suffix such as "·
  // phone", and finds "error" inside a longer name. The agent's own name is compared with its
  // case, so "ada" isn't Ada and falls to Local.
  const std::vector<Case> cases = {
      {"  You  ", Author::User, Severity::Neutral},      {"you · phone", Author::User, Severity::Neutral},
      {"Provider ERROR", Author::Local, Severity::Bad},  {"Not sent · draft", Author::Local, Severity::Bad},
      {"Ada", Author::Agent, Severity::Neutral},         {"ada", Author::Local, Severity::Neutral},
      {"Effort", Author::Local, Severity::Neutral},
  };
  for (const auto& c : cases) {
    Console console;
    console.set_name("Ada");
    const std::string id = console.note(c.name, "text");
    const Row& row = row_by_id(console, id);
    EXPECT_EQ(row.name, c.name);
    EXPECT_EQ(row.author, c.author) << c.name;
    EXPECT_EQ(row.severity, c.severity) << c.name;
  }
}

TEST(ConsoleEvents, SavedHistoryIsOfferedOnceAndOnlyToATranscriptWithoutLiveRows) {
  Console console;
  // A live agent message doesn't block the restore; the history is put in front of it.
  console.event(event(structured::Message{"m", "live agent text"}, 1));
  console.restore_history({{"You", "old question"}, {"Codex", "old answer"}});
  EXPECT_EQ(outputs(console), (std::vector<std::string>{"old question", "old answer", "live agent text"}));
  EXPECT_EQ(console.rows()[0].author, Author::User);
  // The console was never named "Codex", yet a history line under that name counts as the agent's.
  EXPECT_EQ(console.rows()[1].author, Author::Agent);
  console.restore_history({{"YOU", "again"}});
  EXPECT_EQ(console.rows().size(), 3u);

  Console prompted;
  prompted.queued_bound("k", "a prompt");
  prompted.restore_history({{"you", "old"}});
  EXPECT_EQ(prompted.rows().size(), 1u);
}

TEST(ConsoleEvents, AFailedPromptComesBackToAnEmptyComposer) {
  Console console;
  console.queued_bound("k", "bound text");
  EXPECT_TRUE(console.remote_queued("remote-1", "unbound text"));
  // The row is found by its text, which works for prompts queued without an event key. The draft
  // is empty, so the text can go back into it.
  console.failed("unbound text");
  EXPECT_EQ(console.draft, "unbound text");
  EXPECT_EQ(row_by_id(console, "remote-1").status, "not sent · draft retained");
  EXPECT_EQ(row_by_id(console, "remote-1").severity, Severity::Bad);
  // A bound row is not taken; a note is added instead, and a typed draft is kept.
  console.draft = "typing";
  console.failed("bound text");
  EXPECT_EQ(console.draft, "typing");
  // The text equals this row's, but the row has an event key and `failed` is given only text, so
  // the row stays queued.
  EXPECT_EQ(row_by_id(console, "row-1").status, "queued");
  EXPECT_EQ(console.rows().back().name, "not sent · draft retained");
  // By the name rule for notes, a "Not sent" name would make the author Local; this one holds the
  // user's own text and is marked User.
  EXPECT_EQ(console.rows().back().author, Author::User);
}

TEST(ConsoleEvents, AStorageFailureRollsBackTheRetainedPrompt) {
  Console console;
  console.draft = "hello";
  console.queued_bound("event-4", "hello");
  // Queuing takes the text out of the composer. The console holds on to it, so a storage failure
  // can mark the row as not sent and refill the draft, after which the retained copy is dropped.
  EXPECT_EQ(console.draft, "");
  console.storage_failed();
  EXPECT_EQ(console.rows()[0].status, "not sent · draft retained");
  EXPECT_EQ(console.draft, "hello");
  EXPECT_FALSE(console.retained_text.has_value());

  // Without a binding the retained text goes back through `failed`.
  Console unbound;
  unbound.retained_text = "lost";
  unbound.storage_failed();
  EXPECT_EQ(unbound.draft, "lost");
  EXPECT_EQ(unbound.rows().back().name, "not sent · draft retained");
}

TEST(ConsoleEvents, NameAndProviderCountOnlyWhenTheyChange) {
  Console console;
  console.set_name("agent");
  console.set_provider("Codex");
  // These are the values a new console already holds, so setting them is no change; the two calls
  // below change one field each and bring the count to 2.
  EXPECT_EQ(console.changes, 0u);
  console.set_name("Ada");
  console.set_provider("Claude");
  EXPECT_EQ(console.changes, 2u);
}

}  // namespace

}  // namespace console_events_test
