#include "workspace_network/session_link.hpp"

#include <iostream>

#include "workspace_webrtc/native_peer.hpp"
#include "workspace_webrtc/workspace_channel.hpp"

namespace workspace_network {

namespace ww = workspace_webrtc;

std::pair<StopWriter, StopReader> stop_watch() { return ww::latest_value(false); }

bool stop_requested(const StopReader& stop) { return stop.current() || !stop.writer_alive(); }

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

 private:
  std::unique_ptr<ww::WorkspaceChannel> channel_;
};

// The WebRTC peer of one session as the gateway client's negotiation drives it.
class LinkPeer final : public wsc::SessionPeer {
 public:
  LinkPeer(std::unique_ptr<ww::NativePeer> peer, ww::Side side) : peer_(std::move(peer)), side_(side) {}

  bool reads_description(std::string_view sdp, DescriptionType) const override {
    return sdp.starts_with("v=0\r\n") && sdp.find("\r\nm=") != std::string_view::npos;
  }
  base::Expected<std::string, rt::NativeError> local_description() override {
    auto made = side_ == ww::Side::Viewer ? peer_->offer() : peer_->answer();
    if (!made) return std::unexpected(made.error());
    return std::move(made->sdp);
  }
  base::Expected<void, rt::NativeError> admit_remote(std::string_view remote_sdp,
                                                     const rt::AdmissionExpectation& expected,
                                                     const rt::SessionGrant& grant, std::uint64_t now_ms) override {
    const ww::SdpType type = side_ == ww::Side::Viewer ? ww::SdpType::Answer : ww::SdpType::Offer;
    return peer_->admit_remote(ww::SessionDescription{type, std::string(remote_sdp)}, expected, grant, verifier_,
                               now_ms);
  }
  std::unique_ptr<wsc::SessionChannel> into_channel() override {
    if (!peer_) return nullptr;
    auto channel = ww::NativePeer::into_channel(std::move(peer_));
    if (!channel) return nullptr;
    return std::make_unique<WorkspaceLink>(std::move(*channel));
  }
  void close() override {
    if (peer_) peer_->close();
  }

 private:
  std::unique_ptr<ww::NativePeer> peer_;
  ww::Side side_;
  rt::AdmissionVerifier verifier_;
};

}  // namespace

std::unique_ptr<SessionLink> as_link(std::unique_ptr<wsc::SessionChannel> channel) {
  auto* link = dynamic_cast<SessionLink*>(channel.get());
  if (!link) return nullptr;
  channel.release();
  return std::unique_ptr<SessionLink>(link);
}

SessionSeams product_seams() {
  SessionSeams seams;
  seams.ice = [] { return workspace_ice::NativeConfig::configured(workspace_ice::process_environment()); };
  seams.peers = [](const workspace_ice::NativeConfig& config, ww::Side side) -> wsc::PeerFactory {
    return [config, side]() -> base::Expected<std::unique_ptr<wsc::SessionPeer>, rt::NativeError> {
      auto peer = ww::NativePeer::create(config, side);
      if (!peer) return std::unexpected(peer.error());
      return std::unique_ptr<wsc::SessionPeer>(std::make_unique<LinkPeer>(std::move(*peer), side));
    };
  };
  seams.pause = [](const StopReader& stop, std::chrono::milliseconds duration) { return wait_or_stop(stop, duration); };
  seams.line = [](std::string_view text) {
    std::string line(text);
    line += '\n';
    std::cerr << line << std::flush;
  };
  return seams;
}

SessionSeams completed(SessionSeams seams) {
  SessionSeams product = product_seams();
  if (!seams.ice) seams.ice = std::move(product.ice);
  if (!seams.peers) seams.peers = std::move(product.peers);
  if (!seams.pause) seams.pause = std::move(product.pause);
  if (!seams.line) seams.line = std::move(product.line);
  return seams;
}

wsc::GatewayIdentityRef gateway_identity(const workspace_discovery::WorkspaceDeviceAuthority& identity) {
  return std::make_shared<const wsc::GatewayIdentity>(
      wsc::GatewayIdentity{identity.device_key_material ? *identity.device_key_material
                                                        : workspace_discovery_persistence::DeviceIdentityMaterial{},
                           identity.device_id, identity.host_incarnation, identity.authority, identity.server_clock});
}

}  // namespace workspace_network
