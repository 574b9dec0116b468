/*
 * Turns a channel opened by the gateway client into the link that the session loops use, and
 * supplies the defaults those loops run with. A channel that already is a link passes through
 * unchanged; another is converted to a WebRTC workspace channel and wrapped in a forwarding
 * adapter. The stop helpers treat a raised flag and a vanished writer alike, and the default pause
 * is built on them.
 */
#include "workspace_network/session_link.hpp"

#include <iostream>

#include "workspace_webrtc/native_peer.hpp"
#include "workspace_webrtc/session_peer.hpp"
#include "workspace_webrtc/workspace_channel.hpp"

namespace workspace_network {

namespace ww = workspace_webrtc;

// The flag starts false. Whoever holds the writer must keep it for as long as the thread should
// run, since dropping it reads as a stop.
std::pair<StopWriter, StopReader> stop_watch() { return ww::latest_value(false); }

bool stop_requested(const StopReader& stop) { return stop.current() || !stop.writer_alive(); }

// Every outcome except a timeout is reported as a stop, so the caller may end its thread on true
// without asking for the cause.
bool wait_or_stop(const StopReader& stop, std::chrono::milliseconds duration) {
  const auto outcome = stop.wait_until([](bool stopped) { return stopped; }, std::chrono::steady_clock::now() + duration);
  return outcome != ww::WaitOutcome::Timeout;
}

namespace {

// The product's link: the session's WebRTC data channel.
class WorkspaceLink final : public SessionLink {
 public:
  explicit WorkspaceLink(std::unique_ptr<ww::WorkspaceChannel> channel) : channel_(std::move(channel)) {}
  base::Expected<void, rt::NativeError> renew(const rt::SessionGrant& grant) override { return channel_->renew(grant); }
  base::Expected<void, rt::NativeError> send(rt::Lane lane, rt::Bytes payload) override {
    return channel_->send(lane, std::move(payload));
  }
  base::Expected<rt::ReceivedMessage, rt::NativeError> receive() override { return channel_->receive(); }
  void close() override { channel_->close(); }
  void revoke() override { channel_->revoke(); }
  std::optional<ww::PathObservation> path_observation() override { return channel_->path_observation(); }
  const rt::AdmittedSession& session() const override { return channel_->session(); }
  std::uint64_t expiry_ms() const override { return channel_->expiry_ms(); }
  base::MonoTime heard_at() const override { return channel_->heard_at(); }

 private:
  // Owned alone and not null, since `as_link` checks before it wraps. The reference that `session`
  // returns must not outlive this link.
  std::unique_ptr<ww::WorkspaceChannel> channel_;
};

}  // namespace

// Takes ownership in every case. A null result means that the channel could not become a link,
// which `viewer_attempt` shows as a failed peer connection.
std::unique_ptr<SessionLink> as_link(std::unique_ptr<wsc::SessionChannel> channel) {
  if (auto* link = dynamic_cast<SessionLink*>(channel.get())) {
    // Ownership moves to the link pointer, which names the same object; without the release both
    // pointers would delete it.
    channel.release();
    return std::unique_ptr<SessionLink>(link);
  }
  auto workspace = ww::workspace_channel(std::move(channel));
  if (!workspace) return nullptr;
  return std::make_unique<WorkspaceLink>(std::move(workspace));
}

SessionSeams product_seams() {
  SessionSeams seams;
  // Evaluated at each call, so every connection attempt builds its configuration anew.
  seams.ice = [] { return workspace_ice::NativeConfig::configured(workspace_ice::process_environment()); };
  seams.peers = [](const workspace_ice::NativeConfig& config, ww::Side side,
                   const rt::VerifierRef& verifier) -> wsc::PeerFactory {
    return ww::webrtc_peers(config, side, verifier);
  };
  seams.pause = [](const StopReader& stop, std::chrono::milliseconds duration) { return wait_or_stop(stop, duration); };
  seams.line = [](std::string_view text) {
    // Text and line feed go out in one insertion; written separately, another thread's line could
    // come between them.
    std::string line(text);
    line += '\n';
    std::cerr << line << std::flush;
  };
  return seams;
}

// Needed before the seams are called, because calling an empty `std::function` throws. What the
// caller set is kept, and `gateway` is passed on as it came.
SessionSeams completed(SessionSeams seams) {
  SessionSeams product = product_seams();
  if (!seams.ice) seams.ice = std::move(product.ice);
  if (!seams.peers) seams.peers = std::move(product.peers);
  if (!seams.pause) seams.pause = std::move(product.pause);
  if (!seams.line) seams.line = std::move(product.line);
  return seams;
}

}  // namespace workspace_network
