/*
 * Pins down the event queue and the small vocabulary helpers of the structured module with
 * GoogleTest. The queue tests bring an EventQueue to a known content, push or drain, and look at
 * which events remain and in what order; most of them fix the rule for what gives way when there
 * is no room. The vocabulary tests call the conversion, merge and counter helpers directly and
 * compare exact results, including full error texts. The tests share no state, since each one
 * builds its own queue or counter.
 */
#include <gtest/gtest.h>

#include <limits>

#include "structured/structured.hpp"

namespace structured {
namespace {

// The item text serves as the event's tag: the tests read it back to tell which delta survived.
ProviderEvent delta(std::string item) { return make_event(MessageDelta{std::move(item), "x"}, std::nullopt); }
ProviderEvent turn_completed() { return make_event(TurnCompleted{}, LocalTurnId{1}); }

// make is called with 0 to count - 1 in that order. While count stays within the capacity nothing
// gives way, so event i sits at position i.
EventQueue filled(std::size_t count, auto make) {
  EventQueue queue;
  for (std::size_t i = 0; i < count; ++i) queue.push(make(i), std::nullopt);
  return queue;
}

TEST(StructuredEventQueue, FullQueueGivesWayOldestDroppableFirst) {
  // 2048 deltas: a protected newcomer pushes out the oldest delta.
  auto deltas = filled(EventQueue::capacity, [](std::size_t i) { return delta(std::to_string(i)); });
  deltas.push(turn_completed(), std::string("thread-1"));
  ASSERT_EQ(deltas.size(), EventQueue::capacity);
  // Delta "0" was the oldest, so the queue now starts at "1" and its size has not grown.
  EXPECT_EQ(std::get<MessageDelta>(deltas.events().front().kind).item, "1");
  EXPECT_TRUE(std::holds_alternative<TurnCompleted>(deltas.events().back().kind));
  EXPECT_EQ(deltas.events().back().session, std::optional<std::string>("thread-1"));

  // Only the newest queued event is droppable: that one gives way, whatever arrives.
  auto mostly_protected = filled(EventQueue::capacity, [](std::size_t i) {
    // Index capacity - 1 alone yields a delta; the turn ids of the others run from 1 upwards.
    return i + 1 == EventQueue::capacity ? delta("last") : make_event(TurnStarted{}, LocalTurnId{i + 1});
  });
  mostly_protected.push(delta("new"), std::nullopt);
  ASSERT_EQ(mostly_protected.size(), EventQueue::capacity);
  EXPECT_EQ(std::get<MessageDelta>(mostly_protected.events().back().kind).item, "new");
  // The protected neighbour still stands right before the newcomer, so the old delta was the event
  // that left.
  EXPECT_TRUE(std::holds_alternative<TurnStarted>(mostly_protected.events()[EventQueue::capacity - 2].kind));

  // All protected: even a Closed newcomer is dropped and the queue is unchanged.
  auto all_protected = filled(EventQueue::capacity, [](std::size_t i) {
    // Odd indexes are requests and even ones resolutions. With 2048 places the last index is 2047,
    // so a request at the back shows that the Closed event did not get in.
    return make_event(i % 2 ? StructuredEventKind(ApprovalRequested{std::to_string(i), "Run a command"})
                            : StructuredEventKind(ApprovalResolved{true, std::to_string(i)}),
                      std::nullopt);
  });
  all_protected.push(make_event(Closed{"gone"}, std::nullopt), std::nullopt);
  ASSERT_EQ(all_protected.size(), EventQueue::capacity);
  EXPECT_TRUE(std::holds_alternative<ApprovalRequested>(all_protected.events().back().kind));
  EXPECT_TRUE(std::holds_alternative<ApprovalResolved>(all_protected.events().front().kind));
}

TEST(StructuredEventQueue, ProtectedKindsAreExactlyTurnApprovalAndClose) {
  // The rows stand in the order of the kind numbers, because the loop compares each row's index
  // with kind_number. A new kind needs its row at the matching place.
  const std::vector<std::pair<StructuredEventKind, bool>> cases = {
      {Ready{}, false},          {TurnStarted{}, true},        {MessageDelta{}, false},
      {Message{}, false},        {ItemStarted{}, false},       {ItemUpdated{}, false},
      {ItemCompleted{}, false},  {CommandOutputDelta{}, false}, {ApprovalRequested{}, true},
      {ApprovalResolved{}, true}, {ContextUsage{}, false},      {TurnCompleted{}, true},
      {Notice{}, false},         {Closed{}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(kind_number(cases[i].first), i);
    EXPECT_EQ(is_protected(cases[i].first), cases[i].second) << "kind " << i;
  }
}

TEST(StructuredEventQueue, DrainEmptiesInOrder) {
  EventQueue queue;
  EXPECT_TRUE(queue.drain().empty());
  queue.push(delta("a"), std::nullopt);
  queue.push(delta("b"), std::string("s"));
  auto drained = queue.drain();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(std::get<MessageDelta>(drained[0].kind).item, "a");
  EXPECT_FALSE(drained[0].session.has_value());
  EXPECT_EQ(drained[1].session, std::optional<std::string>("s"));
  // The second drain finds nothing, which shows that the first one removed the events and did not
  // just copy them.
  EXPECT_TRUE(queue.drain().empty());
}

TEST(StructuredVocabulary, ItemDetailMergeKeepsWhatTheUpdateLacks) {
  ItemDetail detail{"ls -la", "/tmp", std::nullopt, 12};
  // This update has a value in its third field alone, so -3 is filled in and the other three
  // fields stay as they were.
  ItemDetail::merge(detail, ItemDetail{std::nullopt, std::nullopt, -3, std::nullopt});
  EXPECT_EQ(detail, (ItemDetail{"ls -la", "/tmp", -3, 12}));
  ItemDetail::merge(detail, ItemDetail{"pwd", std::nullopt, std::nullopt, 40});
  EXPECT_EQ(detail, (ItemDetail{"pwd", "/tmp", -3, 40}));
}

TEST(StructuredVocabulary, ProviderKindJsonAcceptsOnlyTheLowerCaseNames) {
  for (ProviderKind kind : all_provider_kinds) {
    auto read = provider_kind_from_json(provider_kind_to_json(kind));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, kind);
  }
  EXPECT_EQ(provider_kind_json(ProviderKind::OpenCode), "opencode");
  EXPECT_EQ(provider_kind_debug(ProviderKind::OpenCode), "OpenCode");
  // The text quotes the refused word and lists the accepted names in a fixed order. Both the plain
  // text reader and the JSON reader must give exactly this message.
  const std::string expected = "unknown variant `Codex`, expected one of `codex`, `kiro`, `cursor`, `opencode`, `claude`";
  auto refused = provider_kind_from_json_text("Codex");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), expected);
  auto refused_value = provider_kind_from_json(boost::json::value("Codex"));
  ASSERT_FALSE(refused_value.has_value());
  EXPECT_EQ(refused_value.error(), expected);
  // A JSON value that is not a string is refused as well; its message is left open here.
  EXPECT_FALSE(provider_kind_from_json(boost::json::value(3)).has_value());
}

TEST(StructuredVocabulary, LocalTurnNumbersSkipZeroAndSaturate) {
  // A counter of 0 is taken as 1, so the first call returns 1 and leaves 2 behind, and the second
  // returns 2 and leaves 3.
  std::uint64_t counter = 0;
  EXPECT_EQ(next_local_turn(counter).value, 1u);
  EXPECT_EQ(next_local_turn(counter).value, 2u);
  EXPECT_EQ(counter, 3u);
  // At the top of the range the counter stays where it is. Wrapping round would hand out 0 next,
  // the number that is skipped above.
  counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(next_local_turn(counter).value, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(next_local_turn(counter).value, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(display(LocalTurnId{42}), "42");
  EXPECT_EQ(debug_text(WorkspaceId{7}), "WorkspaceId(7)");
}

TEST(StructuredVocabulary, ItemStatusWords) {
  EXPECT_EQ(item_status_from_word("in_progress"), ItemStatus::Running);
  EXPECT_EQ(item_status_from_word("running"), ItemStatus::Running);
  EXPECT_EQ(item_status_from_word("completed"), ItemStatus::Completed);
  EXPECT_EQ(item_status_from_word("failed"), ItemStatus::Failed);
  EXPECT_EQ(item_status_from_word("cancelled"), ItemStatus::Cancelled);
  // Words are matched with their case, and one that is not recognised becomes Pending rather than
  // an error.
  EXPECT_EQ(item_status_from_word("Completed"), ItemStatus::Pending);
}

}  // namespace
}  // namespace structured
