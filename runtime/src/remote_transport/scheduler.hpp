#pragma once
// The bounded outgoing queue of one session: whole messages on two lanes, each given its message
// identifier, handed out one at a time already cut into frames. Control is served first, but after
// every 8 Control messages a waiting BulkState message goes out, so neither lane starves the other.
//
// The scheduler has no lock of its own; `SessionSender` below is the send path that serialises it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "remote_transport/admission.hpp"
#include "remote_transport/errors.hpp"
#include "remote_transport/frame.hpp"

namespace remote_transport {

inline constexpr std::size_t kQueuedBytesMax = 524288;
inline constexpr std::size_t kControlQueueMax = 32;
inline constexpr std::size_t kBulkQueueMax = 16;
// Control messages handed out before a waiting BulkState message is served.
inline constexpr std::uint64_t kControlBurst = 8;

class BoundedScheduler {
 public:
  explicit BoundedScheduler(const AdmittedSession& session);

  // Queues a whole message after the gate check; returns its identifier. A refusal (MessageTooLarge,
  // QueueFull naming the lane, QueueByteLimit, or the gate's) changes nothing and uses no identifier.
  base::Expected<std::uint64_t, TransportError> enqueue(const ActiveSessionGate& gate, std::uint64_t now_ms, Lane lane,
                                                        Bytes payload);
  // The next message by the lane policy, as its frames in fragment order; an empty list when
  // nothing waits. A gate refusal changes nothing.
  base::Expected<std::vector<Frame>, TransportError> drain_next(const ActiveSessionGate& gate, std::uint64_t now_ms);

  std::size_t waiting(Lane lane) const { return queue(lane).size(); }
  std::uint64_t queued_bytes() const { return queued_bytes_; }
  std::uint64_t control_streak() const { return control_streak_; }
  std::uint64_t next_message_id() const { return next_message_id_; }

 private:
  struct QueuedMessage {
    Bytes payload;
    std::uint64_t message_id = 0;
    Lane lane = Lane::Control;
  };
  std::deque<QueuedMessage>& queue(Lane lane) { return lane == Lane::Control ? control_ : bulk_; }
  const std::deque<QueuedMessage>& queue(Lane lane) const { return lane == Lane::Control ? control_ : bulk_; }
  base::Expected<void, TransportError> gate_check(const ActiveSessionGate& gate, std::uint64_t now_ms) const;

  std::string session_id_;
  std::string workspace_text_;
  // None only for a session that did not come from admission with a valid workspace; such a
  // scheduler refuses every message.
  std::optional<RemoteWorkspaceId> workspace_id_;
  std::deque<QueuedMessage> control_;
  std::deque<QueuedMessage> bulk_;
  std::uint64_t connection_epoch_ = 0;
  std::uint64_t next_message_id_ = 1;
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t control_streak_ = 0;
  std::uint16_t protocol_version_ = kProtocolVersion;
};

// The gate of one channel behind its mutex, shared by the send path, the receive path, renewals
// and revocation. Every holder takes it last and for short sections, never across a write.
class SharedGate {
 public:
  explicit SharedGate(AdmittedSession session) : gate_(std::move(session)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(gate_);
  }

 private:
  std::mutex mutex_;
  ActiveSessionGate gate_;
};

// The send path of one channel, meant for one sending thread. The scheduler's lock is held for the
// whole of a send, writes included, so the frames of one message are never interleaved with
// another's; a send that finds another one in progress fails at once with QueueByteLimit and
// changes nothing.
class SessionSender {
 public:
  // Writes one encoded frame to the data channel; a failure is returned from `send` as it is.
  using FrameWriter = std::function<base::Expected<void, NativeError>(std::span<const std::uint8_t>)>;
  using SessionClock = std::function<std::uint64_t()>;

  // `clock` reads the session clock; `now_ms` unless a test gives its own.
  SessionSender(const AdmittedSession& session, SharedGate& gate, FrameWriter write, SessionClock clock = now_ms);

  // Queues the message, drains the next one by the lane policy and writes its frames, checking the
  // gate before each. Contract(QueueByteLimit) at once while another send of this channel is in
  // progress.
  base::Expected<void, NativeError> send(Lane lane, Bytes payload);

 private:
  SharedGate& gate_;
  FrameWriter write_;
  SessionClock clock_;
  std::mutex scheduler_mutex_;
  BoundedScheduler scheduler_;
};

}  // namespace remote_transport
