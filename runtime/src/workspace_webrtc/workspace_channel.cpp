#include "workspace_webrtc/workspace_channel.hpp"

#include <algorithm>

namespace workspace_webrtc {

using remote_transport::NativeError;
using remote_transport::NativeErrorKind;
using remote_transport::TransportError;
using Clock = std::chrono::steady_clock;

namespace {

inline constexpr std::chrono::milliseconds kStatsLimit{2000};


bool ended(PeerConnectionState state) {
  return state == PeerConnectionState::Failed || state == PeerConnectionState::Closed;
}

}  // namespace

WorkspaceChannel::WorkspaceChannel(std::shared_ptr<detail::Stack> stack, base::Receiver<ChannelEvent> events,
                                   LatestReader<PeerConnectionState> connection_state,
                                   remote_transport::AdmittedSession session, std::string admitted_fingerprint)
    : stack_(std::move(stack)),
      events_(std::move(events)),
      connection_state_(std::move(connection_state)),
      session_(std::move(session)),
      admitted_fingerprint_(std::move(admitted_fingerprint)),
      gate_(session_),
      sender_(session_, gate_, [this](std::span<const std::uint8_t> bytes) { return write_frame(bytes); }),
      reassembler_(session_),
      heard_at_(base::mono_now().time_since_epoch().count()),
      expiry_ms_(session_.expires_at_ms) {
  auto worker = base::start_joined_worker("workspace-expiry", [this] { watch_expiry(); });
  // Without its watchdog a channel could outlive its grant while idle, so it is not handed out.
  if (worker) {
    watchdog_ = std::move(*worker);
  } else {
    stack_->close();
  }
}

WorkspaceChannel::~WorkspaceChannel() { stop_watchdog(); }

std::uint64_t WorkspaceChannel::expiry_ms() const {
  std::lock_guard lock(expiry_mutex_);
  return expiry_ms_;
}

base::Expected<void, NativeError> WorkspaceChannel::write_frame(std::span<const std::uint8_t> bytes) {
  if (!stack_->send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), Clock::now() + kFrameWriteLimit)) {
    close();
    return native_failure(NativeErrorKind::Closed);
  }
  return {};
}

base::Expected<void, NativeError> WorkspaceChannel::send(remote_transport::Lane lane, remote_transport::Bytes payload) {
  return sender_.send(lane, std::move(payload));
}

base::Expected<void, TransportError> WorkspaceChannel::check_lifetime() {
  return gate_.with([](remote_transport::ActiveSessionGate& gate) {
    return gate.check_lifetime(remote_transport::now_ms());
  });
}

base::Expected<remote_transport::ReceivedMessage, NativeError> WorkspaceChannel::receive() {
  std::unique_lock receiving(reassembler_mutex_, std::try_to_lock);
  if (!receiving.owns_lock()) return native_failure(NativeErrorKind::Closed);
  while (true) {
    if (auto alive = check_lifetime(); !alive) {
      close();
      return native_failure(alive.error());
    }
    const std::optional<std::uint64_t> deadline = reassembler_.next_deadline_ms();
    const std::uint64_t expiry = expiry_ms();
    const std::uint64_t wake = deadline ? std::min(expiry, *deadline) : expiry;
    const std::uint64_t now = remote_transport::now_ms();
    if (now >= wake) {
      close();
      return native_failure(NativeErrorKind::Timeout);
    }
    if (ended(connection_state_.current()) || !connection_state_.writer_alive()) {
      close();
      return native_failure(NativeErrorKind::Closed);
    }
    auto event = events_.recv_for(std::chrono::milliseconds(wake - now));
    if (deadline && remote_transport::now_ms() >= *deadline) {
      close();
      return native_failure(NativeErrorKind::Timeout);
    }
    if (!event) {
      if (event.error() == base::RecvTimeoutError::Closed) return native_failure(NativeErrorKind::Closed);
      if (deadline) {
        close();
        return native_failure(NativeErrorKind::Timeout);
      }
      // A renewal may have moved the expiry while this wait ran; the loop reads it again.
      continue;
    }
    switch (event->kind) {
      case ChannelEvent::Kind::Opened: continue;
      case ChannelEvent::Kind::ConnectionEnded: continue;  // the state check above decides
      case ChannelEvent::Kind::Closed: return native_failure(NativeErrorKind::Closed);
      case ChannelEvent::Kind::Message: break;
    }
    heard_at_.store(base::mono_now().time_since_epoch().count());
    auto frame = remote_transport::decode_frame(event->bytes);
    if (!frame) {
      close();
      return native_failure(frame.error());
    }
    auto outcome = gate_.with([&](remote_transport::ActiveSessionGate& gate) {
      return reassembler_.push(gate, std::move(*frame), remote_transport::now_ms());
    });
    if (!outcome) {
      close();
      return native_failure(outcome.error());
    }
    if (auto* message = std::get_if<remote_transport::ReceivedMessage>(&*outcome)) return std::move(*message);
  }
}

void WorkspaceChannel::close() {
  stop_watchdog();
  stack_->close();
}

void WorkspaceChannel::stop_watchdog() {
  {
    std::lock_guard lock(expiry_mutex_);
    watchdog_stopped_ = true;
  }
  expiry_changed_.notify_all();
  // The watchdog closes only the stack, never the channel, so this never runs on its thread.
  if (watchdog_.joinable()) watchdog_.join();
}

base::Expected<void, NativeError> WorkspaceChannel::renew(const remote_transport::SessionGrant& grant) {
  if (grant.wire().peer_fingerprint != admitted_fingerprint_) return native_failure(NativeErrorKind::InvalidDescription);
  auto renewed = gate_.with([&](remote_transport::ActiveSessionGate& gate) {
    return gate.renew_verified(grant, remote_transport::now_ms());
  });
  if (!renewed) return native_failure(renewed.error());
  {
    std::lock_guard lock(expiry_mutex_);
    expiry_ms_ = std::max(expiry_ms_, grant.wire().expires_at_ms);
  }
  expiry_changed_.notify_all();
  return {};
}

void WorkspaceChannel::revoke() {
  gate_.with([&](remote_transport::ActiveSessionGate& gate) {
    gate.revoke(session_.workspace_id, session_.grant_revision);
  });
  close();
}

std::optional<PathObservation> WorkspaceChannel::path_observation() {
  if (auto injected = path_fault::armed()) return injected;
  auto report = stack_->stats(kStatsLimit);
  if (!report) return std::nullopt;
  return observe_path(*report);
}

void WorkspaceChannel::watch_expiry() {
  std::unique_lock lock(expiry_mutex_);
  while (!watchdog_stopped_) {
    const std::uint64_t seen = expiry_ms_;
    const std::uint64_t now = remote_transport::now_ms();
    if (now >= seen) break;
    expiry_changed_.wait_for(lock, std::chrono::milliseconds(seen - now),
                             [&] { return watchdog_stopped_ || expiry_ms_ != seen; });
  }
  if (watchdog_stopped_) return;
  lock.unlock();
  // The session ran out without a renewal: nothing may be carried any more.
  stack_->close();
}

}  // namespace workspace_webrtc
