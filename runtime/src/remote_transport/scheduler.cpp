/*
 * Holds a session's outgoing messages in two lane queues under count and byte limits, and turns
 * one message at a time into frames carrying the session's identity. Queueing and draining both
 * begin with the gate check, and the caller supplies the time. The send path does both under one
 * hold of the gate, then encodes and writes the frames with the gate released between them. The
 * streak counter carries lane fairness from one drain to the next.
 */
#include "remote_transport/scheduler.hpp"

#include <algorithm>
#include <limits>

#include "remote_transport/checks.hpp"

namespace remote_transport {

BoundedScheduler::BoundedScheduler(const AdmittedSession& session)
    : session_id_(session.session_id),
      workspace_text_(session.workspace_id),
      connection_epoch_(session.connection_epoch),
      protocol_version_(session.protocol_version) {
  if (auto workspace = RemoteWorkspaceId::parse(session.workspace_id)) workspace_id_ = std::move(*workspace);
}

// Compares the workspace as the text the session came with, not the parsed identifier, so the gate
// can judge a session whose workspace did not parse. Both callers run this first, so a gate
// refusal is reported ahead of any other.
base::Expected<void, TransportError> BoundedScheduler::gate_check(const ActiveSessionGate& gate,
                                                                  std::uint64_t now_ms) const {
  return gate.check(now_ms, session_id_, workspace_text_, connection_epoch_);
}

base::Expected<std::uint64_t, TransportError> BoundedScheduler::enqueue(const ActiveSessionGate& gate,
                                                                        std::uint64_t now_ms, Lane lane, Bytes payload) {
  // Every refusal comes before the first change below, which is what keeps a refused message from
  // using an identifier or bytes.
  if (auto ok = gate_check(gate, now_ms); !ok) return std::unexpected(ok.error());
  if (!workspace_id_) return std::unexpected(TransportError::invalid_identifier(field::workspace));
  if (payload.size() > kMessageMax) return std::unexpected(TransportError::message_too_large(payload.size(), kMessageMax));
  const std::size_t lane_max = lane == Lane::Control ? kControlQueueMax : kBulkQueueMax;
  if (queue(lane).size() >= lane_max) return std::unexpected(TransportError::queue_full(lane));
  // The limit itself is allowed: with 524000 bytes queued, a payload of 288 fits and one of 289 is
  // refused. The saturating sum cannot wrap round to a small number and pass.
  if (saturating_add(queued_bytes_, payload.size()) > kQueuedBytesMax) {
    return std::unexpected(TransportError::plain(TransportErrorKind::QueueByteLimit));
  }
  const std::uint64_t id = next_message_id_;
  // Stops at the largest value instead of wrapping to 0.
  if (next_message_id_ != std::numeric_limits<std::uint64_t>::max()) ++next_message_id_;
  queued_bytes_ += payload.size();
  queue(lane).push_back(QueuedMessage{std::move(payload), id, lane});
  return id;
}

base::Expected<std::vector<Frame>, TransportError> BoundedScheduler::drain_next(const ActiveSessionGate& gate,
                                                                               std::uint64_t now_ms) {
  if (auto ok = gate_check(gate, now_ms); !ok) return std::unexpected(ok.error());
  Lane lane = Lane::Control;
  if (control_.empty()) {
    // A streak ends when Control runs dry, so Control starts its next burst fresh.
    control_streak_ = 0;
    if (bulk_.empty()) return std::vector<Frame>{};
    lane = Lane::BulkState;
  } else if (bulk_.empty() || control_streak_ < kControlBurst) {
    ++control_streak_;
  } else {
    control_streak_ = 0;
    lane = Lane::BulkState;
  }

  QueuedMessage message = std::move(queue(lane).front());
  queue(lane).pop_front();
  // The clamp keeps the unsigned total from wrapping below zero.
  queued_bytes_ -= std::min<std::uint64_t>(queued_bytes_, message.payload.size());
  // The message has already left its queue and the byte total, so a refusal from here on drops it
  // instead of leaving it at the front.
  if (protocol_version_ != kProtocolVersion) return std::unexpected(TransportError::unsupported_protocol(protocol_version_));
  if (message.payload.size() > kMessageMax) {
    return std::unexpected(TransportError::message_too_large(message.payload.size(), kMessageMax));
  }

  const std::size_t size = message.payload.size();
  // Rounds up, with at least one frame so that an empty message is still sent. A payload one byte
  // over `kFramePayloadMax` gives two frames, the second holding one byte.
  const std::size_t count = std::max<std::size_t>(1, (size + kFramePayloadMax - 1) / kFramePayloadMax);
  std::vector<Frame> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * kFramePayloadMax;
    const std::size_t end = std::min(size, begin + kFramePayloadMax);
    // `workspace_id_` holds a value here, since `enqueue` lets nothing into a queue without one.
    frames.push_back(Frame{
        .version = protocol_version_,
        .session_id = session_id_,
        .workspace_id = *workspace_id_,
        .connection_epoch = connection_epoch_,
        .message_id = message.message_id,
        .lane = message.lane,
        .fragment_index = static_cast<std::uint16_t>(i),
        .fragment_count = static_cast<std::uint16_t>(count),
        .payload = Bytes(message.payload.begin() + static_cast<std::ptrdiff_t>(begin),
                         message.payload.begin() + static_cast<std::ptrdiff_t>(end)),
    });
  }
  return frames;
}

SessionSender::SessionSender(const AdmittedSession& session, SharedGate& gate, FrameWriter write, SessionClock clock)
    : gate_(gate), write_(std::move(write)), clock_(std::move(clock)), scheduler_(session) {}

base::Expected<void, NativeError> SessionSender::send(Lane lane, Bytes payload) {
  // Tried, never waited for: a send started while another is writing would otherwise wait behind
  // that one's writes, up to their limit each, with its caller none the wiser.
  std::unique_lock scheduler_lock(scheduler_mutex_, std::try_to_lock);
  if (!scheduler_lock.owns_lock()) return std::unexpected(NativeError(TransportError::plain(TransportErrorKind::QueueByteLimit)));
  // One gate hold and one clock reading cover both steps, so no renewal or revocation through the
  // shared gate falls between queueing and draining.
  auto frames = gate_.with([&](ActiveSessionGate& gate) -> base::Expected<std::vector<Frame>, NativeError> {
    const std::uint64_t now = clock_();
    if (auto id = scheduler_.enqueue(gate, now, lane, std::move(payload)); !id) return std::unexpected(id.error());
    auto drained = scheduler_.drain_next(gate, now);
    if (!drained) return std::unexpected(drained.error());
    if (drained->empty()) return std::unexpected(NativeError(NativeErrorKind::InvalidFrame));
    return std::move(*drained);
  });
  if (!frames) return std::unexpected(frames.error());

  // A failure partway leaves the earlier frames written and the rest discarded; nothing is put
  // back in the queue.
  for (const Frame& frame : *frames) {
    // The session may expire or be revoked between two frames of one message.
    auto alive = gate_.with([&](ActiveSessionGate& gate) { return gate.check_lifetime(clock_()); });
    if (!alive) return std::unexpected(alive.error());
    auto bytes = encode_frame(frame);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto written = write_(*bytes); !written) return written;
  }
  return {};
}

}  // namespace remote_transport
