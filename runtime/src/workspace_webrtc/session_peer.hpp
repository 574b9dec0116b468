#pragma once
// The real WebRTC peer as the gateway client's negotiation drives it: `GatewayClient::viewer` and
// `accept_response` take a factory of these and hand out the open `WorkspaceChannel` as their
// session channel.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "workspace_signaling_client/gateway_client.hpp"
#include "workspace_webrtc/native_peer.hpp"
#include "workspace_webrtc/workspace_channel.hpp"

namespace workspace_webrtc {

// Told the peer's own error when the channel did not open. The negotiation reports every such
// failure as PeerConnectionFailed; the caller may want to know it was, say, RelayNotObserved.
using OpenFailureObserver = std::function<void(const remote_transport::NativeError&)>;

class WebrtcSessionPeer final : public workspace_signaling_client::SessionPeer {
 public:
  using NativeError = remote_transport::NativeError;

  WebrtcSessionPeer(std::unique_ptr<NativePeer> peer, Side side, remote_transport::VerifierRef verifier,
                    OpenFailureObserver on_open_failure = {});
  ~WebrtcSessionPeer() override;

  // Read by the stack's own parser; the viewer reads answers, the host offers.
  bool reads_description(std::string_view sdp, DescriptionType type) const override;
  // The viewer's offer or the host's answer, candidates gathered.
  base::Expected<std::string, NativeError> local_description() override;
  // Admits through the loop's verifier; the remote description is the host's answer on the viewer
  // and the viewer's offer on the host.
  base::Expected<void, NativeError> admit_remote(std::string_view remote_sdp,
                                                 const remote_transport::AdmissionExpectation& expected,
                                                 const remote_transport::SessionGrant& grant,
                                                 std::uint64_t now_ms) override;
  // The open `WorkspaceChannel`, or null (the peer closed, the observer told why).
  std::unique_ptr<workspace_signaling_client::SessionChannel> into_channel() override;
  void close() override;
  void give_up_when(std::function<bool()> stop) override;

 private:
  std::unique_ptr<NativePeer> peer_;
  Side side_;
  remote_transport::VerifierRef verifier_;
  OpenFailureObserver on_open_failure_;
};

// Makes one fresh peer of `side` from `config` for every session attempt; every one admits through
// `verifier`, the loop's.
workspace_signaling_client::PeerFactory webrtc_peers(workspace_ice::NativeConfig config, Side side,
                                                     remote_transport::VerifierRef verifier,
                                                     OpenFailureObserver on_open_failure = {});

// The workspace channel a negotiation with `webrtc_peers` handed out, ownership and all; null for
// any other kind of session channel (which is then released).
std::unique_ptr<WorkspaceChannel> workspace_channel(std::unique_ptr<workspace_signaling_client::SessionChannel> channel);

}  // namespace workspace_webrtc
