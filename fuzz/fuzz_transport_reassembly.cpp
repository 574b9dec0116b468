// Plays arbitrary sequences of frames into one session's reassembler, with the clock moving and
// frames of other sessions, epochs and versions among them. The bounds must always hold, and no
// message may be handed out twice.

#include <cstdint>
#include <cstdlib>
#include <set>

#include "remote_transport/reassembler.hpp"

namespace {

using namespace remote_transport;

void check(bool ok) {
  if (!ok) std::abort();
}

// Walks the fuzz bytes without owning them. Once they run out, next() keeps returning 0, so a
// frame cut short by the end of the input is still built, from zeros.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  // The first byte is the most significant: 01 02 and then the end of the input gives
  // 0x0102000000000000.
  std::uint64_t wide() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | next();
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AdmittedSession session{.principal = "p",
                          .session_id = "sess",
                          .source_device = "a",
                          .destination_device = "b",
                          .workspace_id = "ws",
                          .host_incarnation = "inc",
                          .grant_revision = 1,
                          .connection_epoch = 7,
                          .expires_at_ms = 10'000'000,
                          .protocol_version = 1,
                          .operations = 3};
  const ActiveSessionGate gate(session);
  Reassembler reassembler(session);
  std::set<std::uint64_t> delivered;
  const RemoteWorkspaceId ws = *RemoteWorkspaceId::parse("ws");
  const RemoteWorkspaceId other = *RemoteWorkspaceId::parse("other");
  Input in{data, size};
  std::uint64_t now = 1'000'000;
  while (in.size > 0) {
    const std::uint8_t op = in.next();
    // One step adds at most 255 * 500 = 127500 ms and time never runs backwards. From 1000000, 71
    // such steps pass the session's expiry at 10000000.
    now += (op & 0x80) ? static_cast<std::uint64_t>(in.next()) * 500 : 0;
    const std::uint8_t shape = in.next();
    // The initializers run in the order written, so the input supplies message id, index, then
    // count. The remainder by 18 gives 0 to 17, which includes a count of 0 and an index at or
    // past the count.
    Frame frame{.version = static_cast<std::uint16_t>((shape & 0x01) ? 2 : 1),
                .session_id = (shape & 0x02) ? "other" : "sess",
                .workspace_id = (shape & 0x04) ? other : ws,
                .connection_epoch = (shape & 0x08) ? 8u : 7u,
                .message_id = (op & 0x40) ? in.wide() : in.next(),
                .lane = (op & 0x20) ? Lane::BulkState : Lane::Control,
                .fragment_index = static_cast<std::uint16_t>(in.next() % 18),
                .fragment_count = static_cast<std::uint16_t>(in.next() % 18),
                .payload = {}};
    // Mostly well-formed frames, so that messages get opened and completed.
    if ((shape & 0xF0) != 0) frame.version = 1, frame.session_id = "sess", frame.workspace_id = ws, frame.connection_epoch = 7;
    // Bit 0x10 puts the payload at the edge: op 0x10 gives exactly kFramePayloadMax bytes, 0x11
    // one more.
    const std::size_t length = (op & 0x10) ? kFramePayloadMax + (op & 1) : in.next();
    frame.payload.assign(length, static_cast<std::uint8_t>(frame.fragment_index));
    const auto outcome = reassembler.push(gate, std::move(frame), now);
    if (outcome) {
      if (const auto* message = std::get_if<ReceivedMessage>(&*outcome)) {
        // insert reports false for an id already in the set, and the set is never trimmed, so a
        // second delivery aborts however many messages came between.
        check(delivered.insert(message->message_id).second);
        check(message->payload.size() <= kMessageMax);
      }
    }
    // Checked after refused frames as well, so a refusal may not push the totals over their bounds
    // either.
    check(reassembler.buffered_bytes() <= kBufferedBytesMax);
    check(reassembler.open_messages() <= kOpenMessagesMax);
    check(reassembler.completed().ids().size() <= kReplayWindow);
    // Bytes still counted here would belong to a message that is already completed or dropped.
    if (reassembler.open_messages() == 0) check(reassembler.buffered_bytes() == 0);
    const auto deadline = reassembler.next_deadline_ms();
    check(deadline.has_value() == (reassembler.open_messages() > 0));
  }
  return 0;
}
