// The send scheduler: identifiers, the limits of each lane and of the queued bytes, the interleave
// of the two lanes, the cut into frames; and the send path of a channel with several real threads
// sending at once.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "remote_transport/reassembler.hpp"
#include "remote_transport/scheduler.hpp"
#include "remote_transport_test_support.hpp"

namespace remote_transport_scheduler_test {

using namespace remote_transport;
using namespace remote_transport_test;

constexpr std::uint64_t kNow = 5000;

struct Fixture {
  AdmittedSession session = sample_session();
  ActiveSessionGate gate{session};
  BoundedScheduler scheduler{session};

  std::string enqueue(Lane lane, std::size_t size) {
    const auto id = scheduler.enqueue(gate, kNow, lane, Bytes(size, 0x5A));
    return id ? std::to_string(*id) : render(id.error());
  }
  // The lane of the next message handed out, as "C" or "B", or "-" when nothing waits.
  std::string drain_lane() {
    const auto frames = scheduler.drain_next(gate, kNow);
    if (!frames) return render(frames.error());
    if (frames->empty()) return "-";
    return frames->front().lane == Lane::Control ? "C" : "B";
  }
};

TEST(RemoteTransportScheduler, IdentifiersRiseOnlyForAcceptedMessages) {
  Fixture f;
  EXPECT_EQ(f.enqueue(Lane::Control, 10), "1");
  EXPECT_EQ(f.enqueue(Lane::Control, kMessageMax + 1), "MessageTooLarge { actual: 262145, maximum: 262144 }");
  EXPECT_EQ(f.enqueue(Lane::BulkState, 0), "2");
  EXPECT_EQ(f.scheduler.queued_bytes(), 10u);
}

TEST(RemoteTransportScheduler, LanesAndQueuedBytesAreBounded) {
  Fixture f;
  for (std::size_t i = 0; i < kControlQueueMax; ++i) ASSERT_NE(f.enqueue(Lane::Control, 1), "QueueFull(Control)");
  EXPECT_EQ(f.enqueue(Lane::Control, 1), "QueueFull(Control)");
  EXPECT_EQ(f.enqueue(Lane::BulkState, 1), "33");
  for (std::size_t i = 1; i < kBulkQueueMax; ++i) ASSERT_TRUE(f.scheduler.enqueue(f.gate, kNow, Lane::BulkState, {}));
  EXPECT_EQ(f.enqueue(Lane::BulkState, 0), "QueueFull(BulkState)");
  EXPECT_EQ(f.scheduler.next_message_id(), 49u);

  Fixture bytes;
  EXPECT_EQ(bytes.enqueue(Lane::BulkState, kMessageMax), "1");
  EXPECT_EQ(bytes.enqueue(Lane::Control, kMessageMax), "2");
  EXPECT_EQ(bytes.enqueue(Lane::Control, 1), "QueueByteLimit");
  EXPECT_EQ(bytes.enqueue(Lane::Control, 0), "3");
  EXPECT_EQ(bytes.scheduler.queued_bytes(), kQueuedBytesMax);
  // Draining gives the bytes back.
  EXPECT_EQ(bytes.drain_lane(), "C");
  EXPECT_EQ(bytes.enqueue(Lane::Control, 1), "4");
}

// With 10 Control and 2 BulkState messages waiting, the drain order is 8 Control, 1 BulkState,
// 2 Control, 1 BulkState, then nothing.
TEST(RemoteTransportScheduler, DrainOrderInterleavesEightControlToOneBulk) {
  struct Case {
    const char* name;
    int control, bulk;
    std::string order;
  };
  const Case cases[] = {
      {"10 control and 2 bulk", 10, 2, "CCCCCCCCBCCB-"},
      {"bulk alone", 0, 3, "BBB-"},
      {"control alone", 3, 0, "CCC-"},
      {"20 control and 3 bulk", 20, 3, "CCCCCCCCBCCCCCCCCBCCCCB-"},
      {"8 control and 1 bulk", 8, 1, "CCCCCCCCB-"},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (int i = 0; i < c.control; ++i) ASSERT_TRUE(f.scheduler.enqueue(f.gate, kNow, Lane::Control, {}));
    for (int i = 0; i < c.bulk; ++i) ASSERT_TRUE(f.scheduler.enqueue(f.gate, kNow, Lane::BulkState, {}));
    std::string order;
    for (std::size_t i = 0; i < c.order.size(); ++i) order += f.drain_lane();
    EXPECT_EQ(order, c.order) << c.name;
  }

  // The streak keeps counting while BulkState is empty: a bulk message queued after nine Control
  // messages is served next.
  Fixture f;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(f.scheduler.enqueue(f.gate, kNow, Lane::Control, {}));
  std::string order;
  for (int i = 0; i < 9; ++i) order += f.drain_lane();
  EXPECT_EQ(f.scheduler.control_streak(), 9u);
  ASSERT_TRUE(f.scheduler.enqueue(f.gate, kNow, Lane::BulkState, {}));
  for (int i = 0; i < 5; ++i) order += f.drain_lane();
  EXPECT_EQ(order, "CCCCCCCCCBCCC-");
}

TEST(RemoteTransportScheduler, MessagesAreCutIntoFramesOfAtMost16384Bytes) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> frames;
  };
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {16384, {16384}},
      {16385, {16384, 1}},
      {262144, std::vector<std::size_t>(16, 16384)},
  };
  for (const Case& c : cases) {
    Fixture f;
    const Bytes payload = pattern(c.size);
    const std::uint64_t id = *f.scheduler.enqueue(f.gate, kNow, Lane::BulkState, payload);
    const auto frames = *f.scheduler.drain_next(f.gate, kNow);
    ASSERT_EQ(frames.size(), c.frames.size()) << c.size;
    Bytes joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].payload.size(), c.frames[i]);
      EXPECT_EQ(frames[i].fragment_index, i);
      EXPECT_EQ(frames[i].fragment_count, frames.size());
      EXPECT_EQ(frames[i].message_id, id);
      EXPECT_EQ(frames[i].lane, Lane::BulkState);
      EXPECT_EQ(frames[i].session_id, "sess-1");
      EXPECT_EQ(frames[i].connection_epoch, 11u);
      joined.insert(joined.end(), frames[i].payload.begin(), frames[i].payload.end());
    }
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(f.scheduler.queued_bytes(), 0u);
  }
}

TEST(RemoteTransportScheduler, TheGateRefusesBothOperationsAndNothingChanges) {
  Fixture f;
  ASSERT_TRUE(f.scheduler.enqueue(f.gate, kNow, Lane::Control, Bytes(5)));
  EXPECT_EQ(f.scheduler.enqueue(f.gate, 61000, Lane::Control, {}).error().kind, TransportErrorKind::Expired);
  EXPECT_EQ(f.scheduler.drain_next(f.gate, 61000).error().kind, TransportErrorKind::Expired);
  f.gate.revoke("ws-1", 3);
  EXPECT_EQ(f.scheduler.enqueue(f.gate, kNow, Lane::Control, {}).error().kind, TransportErrorKind::GrantRevoked);
  EXPECT_EQ(f.scheduler.waiting(Lane::Control), 1u);
  EXPECT_EQ(f.scheduler.queued_bytes(), 5u);
  EXPECT_EQ(f.scheduler.next_message_id(), 2u);

  // A scheduler of a session other than the gate's.
  AdmittedSession other = sample_session();
  other.connection_epoch = 12;
  BoundedScheduler foreign(other);
  EXPECT_EQ(foreign.enqueue(ActiveSessionGate(sample_session()), kNow, Lane::Control, {}).error().kind,
            TransportErrorKind::ConnectionEpochMismatch);
}

// A send started while another one is writing fails at once with QueueByteLimit and changes
// nothing; once the first is done, sends go through again.
TEST(RemoteTransportSend, ASendStartedWhileAnotherWritesIsRefusedAtOnce) {
  const AdmittedSession session = sample_session(~std::uint64_t{0});
  SharedGate gate(session);
  std::mutex mutex;
  std::condition_variable changed;
  bool writing = false;
  bool release = false;
  std::vector<Bytes> wire;
  SessionSender sender(
      session, gate,
      [&](std::span<const std::uint8_t> frame) -> base::Expected<void, NativeError> {
        std::unique_lock lock(mutex);
        wire.emplace_back(frame.begin(), frame.end());
        writing = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return {};
      },
      [] { return kNow; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

  std::thread first([&] { EXPECT_TRUE(sender.send(Lane::Control, pattern(20000))); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_until(lock, deadline, [&] { return writing; }));
  }
  // The second send runs on a thread of its own so that one that waited would show as a missed
  // deadline here rather than a test that never ends.
  auto second = std::async(std::launch::async, [&] { return sender.send(Lane::BulkState, pattern(100)); });
  const bool refused_at_once = second.wait_until(deadline) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  first.join();
  ASSERT_TRUE(refused_at_once);
  const auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NativeError(TransportError::plain(TransportErrorKind::QueueByteLimit)));

  // A true limit still refuses as itself; neither refused message took an identifier.
  EXPECT_EQ(sender.send(Lane::Control, Bytes(kMessageMax + 1)).error(),
            NativeError(TransportError::message_too_large(kMessageMax + 1, kMessageMax)));
  EXPECT_TRUE(sender.send(Lane::BulkState, pattern(100)));
  ASSERT_EQ(wire.size(), 3u);
  ActiveSessionGate receiving_gate(session);
  Reassembler reassembler(session);
  std::vector<ReceivedMessage> received;
  for (const Bytes& bytes : wire) {
    auto frame = decode_frame(bytes);
    ASSERT_TRUE(frame);
    auto outcome = reassembler.push(receiving_gate, std::move(*frame), kNow);
    ASSERT_TRUE(outcome) << render(outcome.error());
    if (auto* message = std::get_if<ReceivedMessage>(&*outcome)) received.push_back(std::move(*message));
  }
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].lane, Lane::Control);
  EXPECT_EQ(received[0].payload, pattern(20000));
  EXPECT_EQ(received[1].lane, Lane::BulkState);
  EXPECT_EQ(received[1].message_id, received[0].message_id + 1);
}

// Several threads send on one channel at once. A send either goes through whole or is refused
// with QueueByteLimit because another was in progress; the frames of one message are written
// together, and every message that went through arrives whole, once.
TEST(RemoteTransportSend, ConcurrentSendsNeverInterleaveTheirFrames) {
  const AdmittedSession session = sample_session(~std::uint64_t{0});
  SharedGate gate(session);
  std::mutex wire_mutex;
  std::vector<Bytes> wire;
  std::atomic<int> writing{0};
  std::atomic<bool> overlapped{false};
  SessionSender sender(
      session, gate,
      [&](std::span<const std::uint8_t> frame) -> base::Expected<void, NativeError> {
        if (writing.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        {
          std::lock_guard lock(wire_mutex);
          wire.emplace_back(frame.begin(), frame.end());
        }
        writing.fetch_sub(1);
        return {};
      },
      [] { return kNow; });

  constexpr int kThreads = 6;
  constexpr int kSends = 40;
  std::atomic<int> unexpected{0};
  std::mutex sent_mutex;
  std::set<std::pair<int, int>> sent;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSends; ++i) {
        // Sizes of one to three frames, both lanes, each message telling its sender and number.
        Bytes payload = pattern(static_cast<std::size_t>(100 + (t * 7919 + i * 104729) % 40000));
        payload[0] = static_cast<std::uint8_t>(t);
        payload[1] = static_cast<std::uint8_t>(i);
        const Lane lane = (i % 3 == 0) ? Lane::BulkState : Lane::Control;
        const auto result = sender.send(lane, std::move(payload));
        if (result) {
          std::lock_guard lock(sent_mutex);
          sent.emplace(t, i);
        } else if (result.error() != NativeError(TransportError::plain(TransportErrorKind::QueueByteLimit))) {
          unexpected.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_FALSE(overlapped.load());

  // A message interleaved with another would open more than one assembly at a time.
  ActiveSessionGate receiving_gate(session);
  Reassembler reassembler(session);
  std::set<std::pair<int, int>> received;
  for (const Bytes& bytes : wire) {
    auto frame = decode_frame(bytes);
    ASSERT_TRUE(frame);
    auto outcome = reassembler.push(receiving_gate, std::move(*frame), kNow);
    ASSERT_TRUE(outcome) << render(outcome.error());
    EXPECT_LE(reassembler.open_messages(), 1u);
    if (const auto* message = std::get_if<ReceivedMessage>(&*outcome)) {
      EXPECT_TRUE(received.emplace(message->payload[0], message->payload[1]).second);
    }
  }
  EXPECT_EQ(received, sent);
}

TEST(RemoteTransportSend, TheGateIsCheckedBeforeEachFrameAndAWriteFailureIsReturned) {
  const AdmittedSession session = sample_session();
  SharedGate gate(session);
  int written = 0;
  SessionSender sender(
      session, gate,
      [&](std::span<const std::uint8_t>) -> base::Expected<void, NativeError> {
        // The host revokes the session while the first frame is on its way.
        if (++written == 1) gate.with([](ActiveSessionGate& g) { g.revoke("ws-1", 3); });
        return {};
      },
      [] { return kNow; });
  EXPECT_EQ(sender.send(Lane::Control, Bytes(40000)).error(),
            NativeError(TransportError::plain(TransportErrorKind::GrantRevoked)));
  EXPECT_EQ(written, 1);
  EXPECT_EQ(sender.send(Lane::Control, {}).error(), NativeError(TransportError::plain(TransportErrorKind::GrantRevoked)));

  SharedGate open_gate(session);
  SessionSender closing(
      session, open_gate,
      [](std::span<const std::uint8_t>) -> base::Expected<void, NativeError> {
        return std::unexpected(NativeError(NativeErrorKind::Closed));
      },
      [] { return kNow; });
  EXPECT_EQ(closing.send(Lane::BulkState, Bytes(3)).error(), NativeError(NativeErrorKind::Closed));
}

}  // namespace remote_transport_scheduler_test
