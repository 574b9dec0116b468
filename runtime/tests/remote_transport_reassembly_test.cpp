// Reassembly: fragments in any order, duplicates and contradictions, the bounds on open messages
// and held bytes, the age of a partly received message on a test clock, and the replay window.

#include <gtest/gtest.h>

#include "remote_transport/reassembler.hpp"
#include "remote_transport_test_support.hpp"

namespace remote_transport_reassembly_test {

using namespace remote_transport;
using namespace remote_transport_test;

// The default time of every push. Tests that do not concern age leave it alone, so nothing expires
// in them.
constexpr std::uint64_t kT = 100000;

// The receiving side of one session. The session is declared first because the gate and the
// reassembler are initialized from it. The struct can be copied, which lets a test try several
// frames against the same state.
struct Receiver {
  // The argument is the expiry time; the largest value keeps the gate from refusing for age.
  AdmittedSession session = sample_session(~std::uint64_t{0});
  ActiveSessionGate gate{session};
  Reassembler reassembler{session};

  // "Incomplete", "Duplicate", "Complete N" or the error's rendering.
  std::string push(Frame frame, std::uint64_t now = kT) {
    // The gate goes in with each push, so its checks apply to every frame and not just to the
    // first of a message.
    const auto outcome = reassembler.push(gate, std::move(frame), now);
    if (!outcome) return render(outcome.error());
    if (std::holds_alternative<Incomplete>(*outcome)) return "Incomplete";
    if (std::holds_alternative<Duplicate>(*outcome)) return "Duplicate";
    return "Complete " + std::to_string(std::get<ReceivedMessage>(*outcome).message_id);
  }
  void complete(std::uint64_t first, std::uint64_t last) {
    // A failed ASSERT leaves only this helper, not the test that called it. Each message is a
    // single empty fragment, so it completes at once and adds no held bytes.
    for (std::uint64_t id = first; id <= last; ++id) ASSERT_EQ(push(frame_of(id, 0, 1, {})), "Complete " + std::to_string(id));
  }
};

TEST(RemoteTransportReassembly, FragmentsCompleteInIndexOrderWhateverTheirArrival) {
  Receiver r;
  EXPECT_EQ(r.push(frame_of(1, 0, 1, bytes_of("one"))), "Complete 1");
  EXPECT_TRUE(r.reassembler.completed().ids().contains(1));

  // The last fragment arriving first opens the message with its count and lane.
  EXPECT_EQ(r.push(frame_of(2, 2, 3, bytes_of("C"), Lane::BulkState)), "Incomplete");
  EXPECT_EQ(r.push(frame_of(2, 0, 3, bytes_of("AA"), Lane::BulkState)), "Incomplete");
  // One byte of "C" and two of "AA" are held.
  EXPECT_EQ(r.reassembler.buffered_bytes(), 3u);
  // This calls the reassembler directly because the helper returns only the message number, and
  // the joined payload is needed here.
  const auto done = r.reassembler.push(r.gate, frame_of(2, 1, 3, bytes_of("B"), Lane::BulkState), kT);
  ASSERT_TRUE(done);
  // Arrival was C, AA, B, yet the payload is AABC: the fragment index sets the order.
  EXPECT_EQ(std::get<ReceivedMessage>(*done), (ReceivedMessage{bytes_of("AABC"), 2, Lane::BulkState}));
  EXPECT_EQ(r.reassembler.buffered_bytes(), 0u);
  EXPECT_EQ(r.reassembler.open_messages(), 0u);
  // A frame of a completed message is a replay.
  EXPECT_EQ(r.push(frame_of(2, 1, 3, bytes_of("B"), Lane::BulkState)), "Replay");
}

TEST(RemoteTransportReassembly, RefusalsInTheirOrder) {
  // Starts from fragment 0 of 2 of message 5 and applies one change, so a refusal can be traced to
  // that change.
  const auto with = [](auto change) {
    Frame f = frame_of(5, 0, 2, bytes_of("x"));
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    Frame frame;
    std::string result;
  };
  // The array is not const because the frames are moved out of it. Its last row is the highest
  // index and count accepted, next to the refused count of 17.
  Case cases[] = {
      {"version 2", with([](Frame& f) { f.version = 2; }), "UnsupportedProtocol(2)"},
      {"another session", with([](Frame& f) { f.session_id = "sess-2"; }), "Replay"},
      {"another workspace", with([](Frame& f) { f.workspace_id = *RemoteWorkspaceId::parse("ws-2"); }), "WorkspaceMismatch"},
      {"another epoch", with([](Frame& f) { f.connection_epoch = 12; }), "ConnectionEpochMismatch"},
      {"session checked before the payload",
       with([](Frame& f) {
         // Either fault alone is refused with its own error, so Replay here shows that the session
         // is compared before the size.
         f.session_id = "sess-2";
         f.payload = Bytes(16385);
       }),
       "Replay"},
      {"payload of 16385", with([](Frame& f) { f.payload = Bytes(16385); }),
       "FragmentTooLarge { actual: 16385, maximum: 16384 }"},
      {"message 0", with([](Frame& f) { f.message_id = 0; }), "InvalidFragment"},
      {"count 0", with([](Frame& f) { f.fragment_count = 0; }), "InvalidFragment"},
      {"count 17", with([](Frame& f) { f.fragment_count = 17; }), "InvalidFragment"},
      {"index 3 of 3", with([](Frame& f) { f.fragment_index = 3, f.fragment_count = 3; }), "InvalidFragment"},
      {"index 15 of 16", with([](Frame& f) { f.fragment_index = 15, f.fragment_count = 16; }), "Incomplete"},
  };
  for (Case& c : cases) {
    // Most rows use message 5, so a shared receiver would let one row's leftovers affect the next.
    Receiver r;
    EXPECT_EQ(r.push(std::move(c.frame)), c.result) << c.name;
  }
}

TEST(RemoteTransportReassembly, DuplicatesAndContradictions) {
  Receiver r;
  EXPECT_EQ(r.push(frame_of(3, 0, 2, bytes_of("abc"))), "Incomplete");
  EXPECT_EQ(r.push(frame_of(3, 0, 2, bytes_of("abc"))), "Duplicate");
  // The repeated fragment must not be counted again: 3 bytes are held, not 6.
  EXPECT_EQ(r.reassembler.buffered_bytes(), 3u);
  // The same index with other bytes leaves no way to tell which is right, so the whole message
  // goes, including the fragment already held.
  EXPECT_EQ(r.push(frame_of(3, 0, 2, bytes_of("abd"))), "ConflictingFragment");
  EXPECT_EQ(r.reassembler.open_messages(), 0u);
  EXPECT_EQ(r.reassembler.buffered_bytes(), 0u);

  struct Case {
    const char* name;
    Frame second;
  };
  // The first frame fixes a count of 2 and a lane; each row contradicts one of them and keeps the
  // other.
  Case cases[] = {
      {"another count", frame_of(4, 1, 3, bytes_of("b"))},
      {"another lane", frame_of(4, 1, 2, bytes_of("b"), Lane::BulkState)},
  };
  for (Case& c : cases) {
    Receiver fresh;
    ASSERT_EQ(fresh.push(frame_of(4, 0, 2, bytes_of("a"))), "Incomplete");
    EXPECT_EQ(fresh.push(std::move(c.second)), "ConflictingFragment") << c.name;
    EXPECT_EQ(fresh.reassembler.open_messages(), 0u) << c.name;
    // The dropped message starts afresh with its next frame.
    EXPECT_EQ(fresh.push(frame_of(4, 1, 2, bytes_of("b"))), "Incomplete") << c.name;
  }
}

TEST(RemoteTransportReassembly, OpenMessagesAndHeldBytesAreBounded) {
  Receiver r;
  // Empty payloads keep the byte limit out of play, and one fragment of two keeps each message
  // open.
  for (std::uint64_t id = 1; id <= kOpenMessagesMax; ++id) ASSERT_EQ(r.push(frame_of(id, 0, 2, {})), "Incomplete");
  EXPECT_EQ(r.push(frame_of(9, 0, 2, {})), "ReassemblyCapacity");
  EXPECT_EQ(r.reassembler.open_messages(), kOpenMessagesMax);
  // The limit stops new messages from opening; a fragment of one already open is still taken, and
  // completing it frees a place.
  EXPECT_EQ(r.push(frame_of(8, 1, 2, {})), "Complete 8");

  // Two messages at 15 of 16 full fragments, and a third that reaches the 524288 bytes exactly and
  // then would pass them: that message alone is dropped.
  Receiver bytes;
  // Two messages of 15 fragments hold 2 * 15 * 16384 = 491520 bytes. The two fragments of message
  // 3 add 32768, which makes 524288.
  for (std::uint64_t id = 1; id <= 2; ++id) {
    for (std::uint16_t i = 0; i < 15; ++i) ASSERT_EQ(bytes.push(frame_of(id, i, 16, Bytes(kFramePayloadMax))), "Incomplete");
  }
  ASSERT_EQ(bytes.push(frame_of(3, 0, 16, Bytes(kFramePayloadMax))), "Incomplete");
  ASSERT_EQ(bytes.push(frame_of(3, 1, 16, Bytes(kFramePayloadMax))), "Incomplete");
  EXPECT_EQ(bytes.reassembler.buffered_bytes(), kBufferedBytesMax);
  // A single byte over the limit is refused and message 3 loses its 32768 held bytes as well.
  EXPECT_EQ(bytes.push(frame_of(3, 2, 16, Bytes(1))), "ReassemblyCapacity");
  EXPECT_EQ(bytes.reassembler.open_messages(), 2u);
  EXPECT_EQ(bytes.reassembler.buffered_bytes(), 2 * 15 * kFramePayloadMax);
  // The other two messages are intact, and the room given back is enough for the last fragment of
  // message 1.
  EXPECT_EQ(bytes.push(frame_of(1, 15, 16, Bytes(kFramePayloadMax))), "Complete 1");
}

TEST(RemoteTransportReassembly, APartlyReceivedMessageExpires30SecondsAfterItsFirstFrame) {
  Receiver r;
  // With no open message there is no deadline to wait for.
  EXPECT_FALSE(r.reassembler.next_deadline_ms());
  ASSERT_EQ(r.push(frame_of(1, 0, 2, bytes_of("old")), kT), "Incomplete");
  ASSERT_EQ(r.push(frame_of(2, 0, 2, bytes_of("newer")), kT + 10000), "Incomplete");
  // The earliest deadline is reported: message 1 is due at kT + 30000, message 2 not before kT +
  // 40000.
  EXPECT_EQ(r.reassembler.next_deadline_ms(), kT + 30000);
  // One millisecond before the deadline both messages remain. Message 3 completes at once and so
  // never counts as open.
  EXPECT_EQ(r.push(frame_of(3, 0, 1, {}), kT + 29999), "Complete 3");
  EXPECT_EQ(r.reassembler.open_messages(), 2u);
  // The first push at the deadline or later drops it and gives its bytes back.
  EXPECT_EQ(r.push(frame_of(4, 0, 1, {}), kT + 30000), "Complete 4");
  EXPECT_EQ(r.reassembler.open_messages(), 1u);
  // Only the 5 bytes of "newer" remain.
  EXPECT_EQ(r.reassembler.buffered_bytes(), 5u);
  EXPECT_EQ(r.reassembler.next_deadline_ms(), kT + 40000);
  // A later fragment of the dropped message starts it afresh.
  EXPECT_EQ(r.push(frame_of(1, 1, 2, bytes_of("late")), kT + 30001), "Incomplete");

  // A refused gate check comes first: nothing expires then.
  Receiver gated;
  // The new gate expires at the very moment message 1 falls due, so the next push meets both
  // conditions and shows which is handled first.
  gated.gate = ActiveSessionGate(sample_session(kT + 30000));
  ASSERT_EQ(gated.push(frame_of(1, 0, 2, {}), kT), "Incomplete");
  EXPECT_EQ(gated.push(frame_of(2, 0, 1, {}), kT + 30000), "Expired");
  EXPECT_EQ(gated.reassembler.open_messages(), 1u);
}

// After messages 1 to 300 the window holds 45 to 300.
TEST(RemoteTransportReassembly, TheReplayWindowHoldsTheHighestAndThe255BelowIt) {
  Receiver r;
  r.complete(1, 300);
  // From 45 to 300 inclusive is 300 - 45 + 1 = 256 identifiers.
  EXPECT_EQ(r.reassembler.completed().ids().size(), 256u);
  EXPECT_EQ(*r.reassembler.completed().ids().begin(), 45u);
  EXPECT_EQ(*r.reassembler.completed().ids().rbegin(), 300u);
  struct Case {
    std::uint64_t id;
    std::string result;
  };
  // Messages 1 and 44 are no longer in the set but lie below its lowest entry, so they are refused
  // without being remembered. A jump ahead to 10000 is accepted; numbers need not follow one
  // another.
  const Case after_300[] = {{44, "Replay"}, {45, "Replay"}, {300, "Replay"}, {1, "Replay"},
                            {301, "Complete 301"}, {10000, "Complete 10000"}};
  for (const Case& c : after_300) {
    // Each row works on a copy, since completing 301 would move the window and change what the
    // next row meets.
    Receiver copy = r;
    EXPECT_EQ(copy.push(frame_of(c.id, 0, 1, {})), c.result) << c.id;
  }

  Receiver far;
  far.complete(1000, 1000);
  // The floor is 1000 - 255 = 745 although only message 1000 has completed. So 744 is refused
  // without ever having arrived, while 745 and 999 are still new.
  const Case after_1000[] = {{600, "Replay"}, {744, "Replay"}, {745, "Complete 745"}, {999, "Complete 999"}};
  for (const Case& c : after_1000) {
    Receiver copy = far;
    EXPECT_EQ(copy.push(frame_of(c.id, 0, 1, {})), c.result) << c.id;
  }

  // Message 600 half received when 1000 completes falls below the floor: dropped, bytes given back.
  Receiver half;
  ASSERT_EQ(half.push(frame_of(600, 0, 2, bytes_of("half"))), "Incomplete");
  // Completing 1000 raises the floor to 745, past the open message 600.
  half.complete(1000, 1000);
  EXPECT_EQ(half.reassembler.open_messages(), 0u);
  EXPECT_EQ(half.reassembler.buffered_bytes(), 0u);
  // Unlike a message dropped for its age, this one cannot start afresh, because its number is now
  // below the window.
  EXPECT_EQ(half.push(frame_of(600, 1, 2, bytes_of("rest"))), "Replay");
}

}  // namespace remote_transport_reassembly_test
