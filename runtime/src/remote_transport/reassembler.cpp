/*
 * Collects frames into whole messages, with one map of open assemblies and one window of completed
 * identifiers. Each push checks the gate, expires old assemblies, checks the frame, then stores
 * its payload; the last missing fragment yields the message, records its identifier and may drop
 * assemblies that have fallen behind the window. `buffered_bytes_` must equal the sum of the
 * assemblies' totals, so removals go through drop_assembly.
 */
#include "remote_transport/reassembler.hpp"

#include <algorithm>
#include <limits>

#include "remote_transport/checks.hpp"

namespace remote_transport {

std::optional<std::uint64_t> CompletedMessageWindow::floor() const {
  if (!highest_) return std::nullopt;
  // A highest of 300 gives 45, and 256 or less gives 1, the lowest identifier a frame may carry.
  return *highest_ > kReplayWindow ? *highest_ - (kReplayWindow - 1) : 1;
}

void CompletedMessageWindow::record(std::uint64_t message_id) {
  // Raised first, because floor() is derived from it and is dereferenced on the next line.
  highest_ = std::max(highest_.value_or(message_id), message_id);
  ids_.erase(ids_.begin(), ids_.lower_bound(*floor()));
  ids_.insert(message_id);
}

bool CompletedMessageWindow::rejects(std::uint64_t message_id) const {
  if (ids_.contains(message_id)) return true;
  if (!highest_) return false;
  // Covers the identifiers that record() has erased. With a highest of 300, 44 is refused, while
  // 45 to 299 pass unless they are in the set, so messages may complete out of order.
  const std::uint64_t below = *highest_ >= kReplayWindow - 1 ? *highest_ - (kReplayWindow - 1) : 0;
  return message_id < below;
}

Reassembler::Reassembler(const AdmittedSession& session) : session_(session) {}

Reassembler::Assemblies::iterator Reassembler::drop_assembly(Assemblies::iterator it) {
  buffered_bytes_ -= std::min(buffered_bytes_, it->second.total_bytes);
  return assemblies_.erase(it);
}

void Reassembler::drop_assemblies_below_replay_floor() {
  const std::optional<std::uint64_t> floor = completed_.floor();
  if (!floor) return;
  // The map is sorted by identifier, so the walk can stop at the first one in the window. Frames
  // for the dropped ones would be refused as Replay, so those messages could never complete.
  for (auto it = assemblies_.begin(); it != assemblies_.end() && it->first < *floor;) it = drop_assembly(it);
}

std::optional<std::uint64_t> Reassembler::next_deadline_ms() const {
  std::optional<std::uint64_t> deadline;
  for (const auto& [id, assembly] : assemblies_) {
    const std::uint64_t at = saturating_add(assembly.first_seen_ms, kAssemblyAgeMax);
    deadline = std::min(deadline.value_or(at), at);
  }
  return deadline;
}

base::Expected<ReassemblyOutcome, TransportError> Reassembler::push(const ActiveSessionGate& gate, Frame frame,
                                                                    std::uint64_t now_ms) {
  if (auto ok = gate.check(now_ms, session_.session_id, session_.workspace_id, session_.connection_epoch); !ok) {
    return std::unexpected(ok.error());
  }
  // Runs before the capacity check so that expired messages free their places. Expiry is not
  // recorded as completion: a later frame with that identifier starts a new assembly.
  for (auto it = assemblies_.begin(); it != assemblies_.end();) {
    const std::uint64_t age = now_ms > it->second.first_seen_ms ? now_ms - it->second.first_seen_ms : 0;
    it = age >= kAssemblyAgeMax ? drop_assembly(it) : std::next(it);
  }

  if (frame.version != session_.protocol_version) return std::unexpected(TransportError::unsupported_protocol(frame.version));
  if (frame.session_id != session_.session_id) return refuse(TransportErrorKind::Replay);
  if (frame.workspace_id.str() != session_.workspace_id) return refuse(TransportErrorKind::WorkspaceMismatch);
  if (frame.connection_epoch != session_.connection_epoch) return refuse(TransportErrorKind::ConnectionEpochMismatch);
  if (frame.payload.size() > kFramePayloadMax) {
    return std::unexpected(TransportError::fragment_too_large(frame.payload.size(), kFramePayloadMax));
  }
  // Sixteen fragments of 16384 bytes make exactly kMessageMax, so a message of full fragments just
  // fits.
  if (frame.fragment_index >= frame.fragment_count || frame.fragment_count == 0 ||
      frame.fragment_count > kFragmentCountMax || frame.message_id == 0) {
    return refuse(TransportErrorKind::InvalidFragment);
  }
  if (completed_.rejects(frame.message_id)) return refuse(TransportErrorKind::Replay);

  auto it = assemblies_.find(frame.message_id);
  if (it == assemblies_.end()) {
    if (assemblies_.size() >= kOpenMessagesMax) return refuse(TransportErrorKind::ReassemblyCapacity);
    Assembly fresh;
    fresh.workspace_id = frame.workspace_id.str();
    fresh.fragments.resize(frame.fragment_count);
    fresh.first_seen_ms = now_ms;
    fresh.lane = frame.lane;
    it = assemblies_.emplace(frame.message_id, std::move(fresh)).first;
  }
  Assembly& assembly = it->second;
  // The first frame to arrive fixes the lane and the fragment count for the rest.
  if (assembly.workspace_id != frame.workspace_id.str() || assembly.lane != frame.lane ||
      assembly.fragments.size() != frame.fragment_count) {
    drop_assembly(it);
    return refuse(TransportErrorKind::ConflictingFragment);
  }

  // An optional tells a missing fragment from one that arrived with an empty payload.
  std::optional<Bytes>& slot = assembly.fragments[frame.fragment_index];
  if (slot) {
    // Returns before the byte counts change, so a repeat is not counted twice.
    if (*slot == frame.payload) return Duplicate{};
    drop_assembly(it);
    return refuse(TransportErrorKind::ConflictingFragment);
  }
  const std::uint64_t size = frame.payload.size();
  // Tested before storing: with 520000 bytes buffered, a full fragment would make 536384, over the
  // 524288 limit.
  if (saturating_add(assembly.total_bytes, size) > kMessageMax ||
      saturating_add(buffered_bytes_, size) > kBufferedBytesMax) {
    drop_assembly(it);
    return refuse(TransportErrorKind::ReassemblyCapacity);
  }
  slot = std::move(frame.payload);
  assembly.total_bytes += size;
  buffered_bytes_ += size;
  if (std::any_of(assembly.fragments.begin(), assembly.fragments.end(), [](const auto& f) { return !f; })) {
    return Incomplete{};
  }

  ReceivedMessage message;
  message.message_id = it->first;
  message.lane = assembly.lane;
  message.payload.reserve(assembly.total_bytes);
  // Joins by fragment index, whatever order the frames arrived in.
  for (const auto& fragment : assembly.fragments) message.payload.insert(message.payload.end(), fragment->begin(), fragment->end());
  drop_assembly(it);
  completed_.record(message.message_id);
  // Must follow record(), which can raise the floor: completing 300 after a highest of 40 lifts it
  // from 1 to 45 and drops an open message 44.
  drop_assemblies_below_replay_floor();
  return message;
}

}  // namespace remote_transport
