/*
 * Pins down how the channels in base/channel.hpp behave by driving both halves directly and, where
 * blocking matters, from a second thread. Values enter through a sender and leave through the
 * receiver in the same order, and the end of the channel shows as an error value rather than as
 * lost data. When the last sender goes, queued values can still be drained; when the receiver
 * goes, sends fail at once. The tests that start threads join them before the atomics those
 * threads write go out of scope.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace base_channel_test {

using namespace std::chrono_literals;

TEST(BaseChannel, TryRecvTellsEmptyFromClosedAndDrainsFirst) {
  auto [tx, rx] = base::unbounded<int>();
  // An open channel with nothing queued answers Empty, which tells a poller to come back later;
  // Closed would tell it to stop.
  EXPECT_EQ(rx.try_recv().error(), base::TryRecvError::Empty);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  tx.close();
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), base::TryRecvError::Closed);
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(BaseChannel, ClosedOnlyWhenEveryCopiedSenderIsGone) {
  auto [tx, rx] = base::unbounded<int>();
  auto copy = tx;
  // A default-built sender belongs to no channel. Assigning to it must count as one more live
  // sender, so here three handles keep the channel open and closing two of them still gives Empty.
  base::Sender<int> assigned;
  assigned = copy;
  tx.close();
  copy.close();
  EXPECT_EQ(rx.try_recv().error(), base::TryRecvError::Empty);
  ASSERT_TRUE(assigned.try_send(7));
  { auto moved = std::move(assigned); }
  // The last sender went by destruction of the moved-to object, not by close(). The 7 was queued
  // before that, so it comes out ahead of Closed.
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), base::TryRecvError::Closed);
}

TEST(BaseChannel, BoundedTellsFullFromClosedWithTheCallersTexts) {
  auto [tx, rx] = base::bounded<std::string>(2);
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.try_send("b"));
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), base::TrySendError::Full);
  EXPECT_EQ(base::to_text(full.error()), "sending on a full channel");
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_TRUE(tx.try_send("c"));
  // "b" and "c" fill both places when the receiver closes, so the next send also shows that Closed
  // is reported in preference to Full.
  rx.close();
  auto closed = tx.try_send("d");
  EXPECT_EQ(closed.error(), base::TrySendError::Closed);
  EXPECT_EQ(base::to_text(closed.error()), "sending on a closed channel");
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("e"));
}

TEST(BaseChannel, DroppingTheReceiverReleasesQueuedValuesAndWakesBlockedSender) {
  auto [tx, rx] = base::bounded<std::shared_ptr<int>>(1);
  auto value = std::make_shared<int>(5);
  // Watches the value without owning it. Once the only shared pointer is moved into the channel,
  // the queue is the sole owner, and expired() tells whether the queue has let go.
  std::weak_ptr<int> watch = value;
  ASSERT_TRUE(tx.try_send(std::move(value)));
  std::atomic<bool> send_failed{false};
  std::thread blocked([&, tx = tx]() mutable { send_failed = !tx.send(std::make_shared<int>(6)); });
  std::this_thread::sleep_for(20ms);  // lets the sender reach its wait; the result holds either way
  { auto gone = std::move(rx); }
  blocked.join();
  EXPECT_TRUE(send_failed);
  EXPECT_TRUE(watch.expired());
}

TEST(BaseChannel, BlockingSendWaitsForRoom) {
  auto [tx, rx] = base::bounded<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The 1 already fills the single place, so this send can finish only after the receive below has
  // taken it.
  std::thread producer([tx = tx]() mutable { EXPECT_TRUE(tx.send(2)); });
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv_for(10s).value(), 2);
  producer.join();
  EXPECT_TRUE(tx.send_for(3, 10ms));
  // The 3 took the only place. A timed send that runs out of time has no error of its own; it
  // reports Full.
  EXPECT_EQ(tx.send_for(4, 10ms).error(), base::TrySendError::Full);
}

TEST(BaseChannel, RecvForTimesOutThenSeesClose) {
  auto [tx, rx] = base::unbounded<int>();
  EXPECT_EQ(rx.recv_for(10ms).error(), base::RecvTimeoutError::Timeout);
  // The sender is moved, not copied, so the thread holds the only one and its close() closes the
  // channel while the receiver waits.
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.close();
  });
  EXPECT_EQ(rx.recv_for(30s).error(), base::RecvTimeoutError::Closed);
  closer.join();
}

TEST(BaseChannel, OneshotDeliversOneValueThenCloses) {
  auto [tx, rx] = base::oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), base::TryRecvError::Empty);
  ASSERT_TRUE(tx.send(42));
  // The second send is refused even though 42 is still unread, and it does not overwrite it.
  EXPECT_FALSE(tx.send(43));
  EXPECT_EQ(rx.try_recv().value(), 42);
  EXPECT_EQ(rx.try_recv().error(), base::TryRecvError::Closed);

  auto [unused_tx, dropped_rx] = base::oneshot<int>();
  { auto gone = std::move(dropped_rx); }
  EXPECT_TRUE(unused_tx.is_closed());
  EXPECT_FALSE(unused_tx.send(1));

  // Halves that were never connected answer Closed, not Empty or Full, so a loop polling them ends
  // instead of retrying.
  base::Receiver<int> never;
  EXPECT_EQ(never.try_recv().error(), base::TryRecvError::Closed);
  base::Sender<int> nowhere;
  EXPECT_EQ(nowhere.try_send(1).error(), base::TrySendError::Closed);
}

TEST(BaseChannel, WakeCallbackRunsOncePerSend) {
  auto [tx, rx] = base::bounded<int>(4);
  std::atomic<int> wakes{0};
  // Nothing is received between the sends, so a count of 3 means the callback runs for sends onto
  // a non-empty queue too.
  rx.set_on_send([&] { ++wakes; });
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.send(2));
  ASSERT_TRUE(tx.try_send(3));
  EXPECT_EQ(wakes, 3);
}

// A send that leaves the receiver asleep still queues its value; and a receiver that says it
// stops looking on its own schedule before it waits is never left asleep with a value queued,
// however the two threads interleave (each value here waits for its answer, so a stranded one
// would hang the round until the answer's time-out).
TEST(BaseChannel, SendWakingIfWakesOnlyWhenAskedAndStrandsNothing) {
  {
    auto [tx, rx] = base::bounded<int>(4);
    std::atomic<int> wakes{0};
    rx.set_on_send([&] { ++wakes; });
    std::vector<std::size_t> asked;
    auto ask = [&](bool answer) {
      // The answer is captured by value because the parameter is gone by the time the inner lambda
      // runs; the shared record is captured by reference.
      return [&asked, answer](std::size_t queued) {
        asked.push_back(queued);
        return answer;
      };
    };
    ASSERT_TRUE(tx.send_waking_if(1, ask(false)));
    ASSERT_TRUE(tx.send_waking_if(2, ask(false)));
    EXPECT_EQ(wakes, 0);
    ASSERT_TRUE(tx.send_waking_if(3, ask(true)));
    EXPECT_EQ(wakes, 1);
    // The length handed to the predicate includes the value just queued: 1, 2, 3 rather than 0, 1,
    // 2.
    EXPECT_EQ(asked, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.recv().value(), 2);
    EXPECT_EQ(rx.recv().value(), 3);
    rx.close();
    EXPECT_EQ(tx.send_waking_if(4, ask(true)).error(), base::SendError::Closed);
  }

  auto [tx, rx] = base::bounded<int>(4);
  auto [answers, answered] = base::unbounded<int>();
  std::atomic<bool> looking{false};
  std::thread receiver([rx = std::move(rx), answers = std::move(answers), &looking]() mutable {
    for (;;) {
      std::optional<int> value;
      if (looking.load(std::memory_order_relaxed)) {
        // On a time-out the receiver first clears the flag and then enters the blocking recv(). A
        // sender that still saw the flag set skipped the wake, so recv() has to find a value
        // queued in that gap before it sleeps.
        auto next = rx.recv_for(50us);
        if (!next && next.error() == base::RecvTimeoutError::Timeout) {
          looking.store(false, std::memory_order_relaxed);
          continue;
        }
        if (next) value = *next;
      } else {
        value = rx.recv();
      }
      if (!value) return;
      // Set before the answer goes out: the main thread sends the next value only after that
      // answer, so it can find the receiver looking and skip the wake.
      looking.store(true, std::memory_order_relaxed);
      ASSERT_TRUE(answers.try_send(*value));
    }
  });
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(tx.send_waking_if(i, [&](std::size_t) { return !looking.load(std::memory_order_relaxed); }));
    auto answer = answered.recv_for(10s);
    ASSERT_TRUE(answer) << "value " << i << " was left queued with the receiver asleep";
    EXPECT_EQ(*answer, i);
    // Now and then the receiver's schedule runs out between two values.
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 100));
  }
  // Closing is what ends the receiver: it gets no value, returns, and the join can finish.
  tx.close();
  receiver.join();
}

// An offer never waits: on a full channel the value stays with the sender, whole, to be offered
// again; the wake is asked as for a send.
TEST(BaseChannel, AnOfferOnAFullChannelLeavesTheValueWithTheSender) {
  auto [tx, rx] = base::bounded<std::string>(1);
  int asked = 0;
  const auto wake = [&](std::size_t) {
    ++asked;
    return true;
  };
  std::string first = "first";
  // An offer has three results: true when queued, false when the channel is full, and an error
  // when it is closed.
  ASSERT_EQ(tx.offer_waking_if(first, wake).value(), true);
  std::string second = "second";
  ASSERT_EQ(tx.offer_waking_if(second, wake).value(), false);
  EXPECT_EQ(second, "second");
  // Still 1, because the refused offer did not consult the predicate.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(rx.try_recv().value(), "first");
  second += " and more";
  ASSERT_EQ(tx.offer_waking_if(second, wake).value(), true);
  EXPECT_EQ(rx.try_recv().value(), "second and more");
  rx.close();
  std::string third = "third";
  EXPECT_EQ(tx.offer_waking_if(third, wake).error(), base::SendError::Closed);
}

TEST(BaseChannel, ManyProducersDeliverEveryValueExactlyOnce) {
  constexpr int producers = 4;
  constexpr int per_producer = 2000;
  auto [tx, rx] = base::bounded<int>(8);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // Each thread owns a sender copy and a separate block of numbers; producer 3, for example,
    // sends 6000 to 7999, so any repeat is a real duplicate.
    threads.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(tx.send(p * per_producer + i));
    });
  }
  // Without this close the loop below would never end, since this sender would keep the channel
  // open after the producers finish.
  tx.close();
  std::set<int> seen;
  while (auto value = rx.recv()) EXPECT_TRUE(seen.insert(*value).second);
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(producers * per_producer));
}

}  // namespace base_channel_test
