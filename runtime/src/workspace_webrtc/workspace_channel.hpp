#pragma once
// One open session between a viewing and a hosting device: the data channel and everything that
// keeps it honest. Messages go out through the send scheduler as frames and come back through
// reassembly; the session gate is asked before each step; renewals extend the session, a watchdog
// closes the peer connection when it runs out, and the host can revoke it. Nothing a peer sends
// can keep a channel open past its grant: the gate refuses, the receive wait ends at the expiry and
// the watchdog closes an idle one.
//
// Threads: one sending thread, one receiving thread and the renewing loop may use a channel at
// once; the watchdog is a joined worker of its own. Sends are serialised (a second send waits for
// the first); a second receive fails at once with Closed. Lock order: the send or receive lock
// first, then the gate's; `close` takes none, so it can end a waiting send or receive.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/worker.hpp"
#include "remote_transport/reassembler.hpp"
#include "remote_transport/scheduler.hpp"
#include "workspace_webrtc/native_peer.hpp"
#include "workspace_signaling_client/gateway_client.hpp"
#include "workspace_webrtc/path_observation.hpp"

namespace workspace_webrtc {

// A refusal of the peer or its channel, in the form their operations return.
inline std::unexpected<remote_transport::NativeError> native_failure(remote_transport::NativeError error) {
  return std::unexpected(error);
}

// A frame write not accepted by the data channel in this time ends the channel.
inline constexpr std::chrono::seconds kFrameWriteLimit{10};

// It is the session channel the gateway client hands out and renews (gateway_client.hpp).
class WorkspaceChannel final : public workspace_signaling_client::SessionChannel {
 public:
  using NativeError = remote_transport::NativeError;

  WorkspaceChannel(std::shared_ptr<detail::Stack> stack, base::Receiver<ChannelEvent> events,
                   LatestReader<PeerConnectionState> connection_state, remote_transport::AdmittedSession session,
                   std::string admitted_fingerprint);
  // Stops the watchdog; the peer connection stays as it is.
  ~WorkspaceChannel() override;
  WorkspaceChannel(const WorkspaceChannel&) = delete;
  WorkspaceChannel& operator=(const WorkspaceChannel&) = delete;

  base::Expected<void, NativeError> send(remote_transport::Lane lane, remote_transport::Bytes payload);
  base::Expected<remote_transport::ReceivedMessage, NativeError> receive();
  void close();
  // InvalidDescription for a grant naming another peer certificate; the gate's refusal as Contract.
  base::Expected<void, NativeError> renew(const remote_transport::SessionGrant& grant) override;
  // Ends the session for good: every later check fails with GrantRevoked; the connection closes.
  void revoke();
  std::optional<PathObservation> path_observation();

  const remote_transport::AdmittedSession& session() const { return session_; }
  const std::string& admitted_fingerprint() const { return admitted_fingerprint_; }
  std::uint64_t expiry_ms() const;
  // When `receive` last took a frame from the data channel; the channel's creation before any.
  base::MonoTime heard_at() const { return base::MonoTime(base::MonoTime::duration(heard_at_.load())); }

 private:
  base::Expected<void, NativeError> write_frame(std::span<const std::uint8_t> bytes);
  base::Expected<void, remote_transport::TransportError> check_lifetime();
  void watch_expiry();
  void stop_watchdog();

  std::shared_ptr<detail::Stack> stack_;
  base::Receiver<ChannelEvent> events_;
  LatestReader<PeerConnectionState> connection_state_;
  const remote_transport::AdmittedSession session_;
  const std::string admitted_fingerprint_;
  remote_transport::SharedGate gate_;
  remote_transport::SessionSender sender_;
  std::mutex reassembler_mutex_;
  remote_transport::Reassembler reassembler_;
  std::atomic<base::MonoTime::rep> heard_at_;

  // The expiry the watchdog keeps: raised by renewals, never lowered.
  mutable std::mutex expiry_mutex_;
  std::condition_variable expiry_changed_;
  std::uint64_t expiry_ms_ = 0;
  bool watchdog_stopped_ = false;
  base::Worker watchdog_;
};

}  // namespace workspace_webrtc
