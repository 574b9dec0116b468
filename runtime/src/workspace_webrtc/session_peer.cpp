#include "workspace_webrtc/session_peer.hpp"

namespace workspace_webrtc {

using remote_transport::NativeError;
using remote_transport::NativeErrorKind;
using workspace_signaling_client::SessionChannel;

WebrtcSessionPeer::WebrtcSessionPeer(std::unique_ptr<NativePeer> peer, Side side, remote_transport::VerifierRef verifier,
                                     OpenFailureObserver on_open_failure)
    : peer_(std::move(peer)), side_(side), verifier_(std::move(verifier)), on_open_failure_(std::move(on_open_failure)) {}

WebrtcSessionPeer::~WebrtcSessionPeer() = default;

bool WebrtcSessionPeer::reads_description(std::string_view sdp, DescriptionType type) const {
  const DescriptionType expected = side_ == Side::Viewer ? DescriptionType::Answer : DescriptionType::Offer;
  return type == expected && stack_reads_description(sdp);
}

base::Expected<std::string, NativeError> WebrtcSessionPeer::local_description() {
  if (!peer_) return native_failure(NativeErrorKind::Closed);
  auto description = side_ == Side::Viewer ? peer_->offer() : peer_->answer();
  if (!description) return native_failure(description.error());
  return std::move(description->sdp);
}

base::Expected<void, NativeError> WebrtcSessionPeer::admit_remote(std::string_view remote_sdp,
                                                                  const remote_transport::AdmissionExpectation& expected,
                                                                  const remote_transport::SessionGrant& grant,
                                                                  std::uint64_t now_ms) {
  if (!peer_) return native_failure(NativeErrorKind::Closed);
  const SdpType type = side_ == Side::Viewer ? SdpType::Answer : SdpType::Offer;
  return peer_->admit_remote(SessionDescription{type, std::string(remote_sdp)}, expected, grant, *verifier_, now_ms);
}

std::unique_ptr<SessionChannel> WebrtcSessionPeer::into_channel() {
  if (!peer_) return nullptr;
  auto channel = NativePeer::into_channel(std::move(peer_));
  if (!channel) {
    if (on_open_failure_) on_open_failure_(channel.error());
    return nullptr;
  }
  return std::move(*channel);
}

void WebrtcSessionPeer::close() {
  if (peer_) peer_->close();
}

void WebrtcSessionPeer::give_up_when(std::function<bool()> stop) {
  if (peer_) peer_->give_up_when(std::move(stop));
}

workspace_signaling_client::PeerFactory webrtc_peers(workspace_ice::NativeConfig config, Side side,
                                                     remote_transport::VerifierRef verifier,
                                                     OpenFailureObserver on_open_failure) {
  return [config = std::move(config), side, verifier = std::move(verifier),
          on_open_failure = std::move(on_open_failure)]()
             -> base::Expected<std::unique_ptr<workspace_signaling_client::SessionPeer>, NativeError> {
    auto peer = NativePeer::create(config, side);
    if (!peer) return native_failure(peer.error());
    return std::make_unique<WebrtcSessionPeer>(std::move(*peer), side, verifier, on_open_failure);
  };
}

std::unique_ptr<WorkspaceChannel> workspace_channel(std::unique_ptr<SessionChannel> channel) {
  auto* workspace = dynamic_cast<WorkspaceChannel*>(channel.get());
  if (!workspace) return nullptr;
  channel.release();
  return std::unique_ptr<WorkspaceChannel>(workspace);
}

}  // namespace workspace_webrtc
