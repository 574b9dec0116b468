#pragma once
// The WebRTC peer of one session attempt, host or viewer: one peer connection carrying exactly one
// pre-negotiated data channel, "verlith-workspace-v1". Descriptions are complete, never trickled:
// `offer` and `answer` wait for the candidates before they return.
//
// Calling order on the viewer: `create`, `offer`, (signaling), `admit_remote` with the host's
// answer and grant, `into_channel`. On the host: `create`, `admit_remote` with the viewer's offer
// and grant, `answer`, (signaling), `into_channel`. Any failure closes the peer; it is not used
// again. Every call blocks the session thread that owns the peer; the stack runs on its own thread
// (stack.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "remote_transport/admission.hpp"
#include "remote_transport/errors.hpp"
#include "remote_transport/grant.hpp"
#include "workspace_ice/config.hpp"
#include "workspace_webrtc/stack.hpp"

namespace workspace_webrtc {

class WorkspaceChannel;

inline constexpr std::string_view kChannelLabel = "verlith-workspace-v1";
// Candidates handed to the stack from one remote description at most.
inline constexpr std::size_t kRemoteCandidateMax = 128;

class NativePeer {
 public:
  using NativeError = remote_transport::NativeError;

  // RelayNotConfigured when relay-only mode has no TURN address (nothing is made or recorded);
  // WebRtc when the stack cannot be built.
  static base::Expected<std::unique_ptr<NativePeer>, NativeError> create(workspace_ice::NativeConfig config, Side side);
  // Leaves the peer connection as it is; `close` closes it.
  ~NativePeer();
  NativePeer(const NativePeer&) = delete;
  NativePeer& operator=(const NativePeer&) = delete;

  // The viewer's offer and the host's answer with their gathered candidates; the peer is closed on
  // failure (Timeout when no candidate in them could be used).
  base::Expected<SessionDescription, NativeError> offer();
  base::Expected<SessionDescription, NativeError> answer();
  // Sets the local description and waits, at most 10 s, for the candidates to be gathered.
  base::Expected<SessionDescription, NativeError> local_description(SessionDescription description);

  // Admits the session against its grant, comparing the grant's peer fingerprint with the one the
  // remote description announces, and only then gives the description and its candidates to the
  // stack. `verifier` is the loop's, so a nonce it admitted before is refused as a replay. Closes
  // the peer on any failure.
  base::Expected<void, NativeError> admit_remote(SessionDescription remote,
                                                 remote_transport::AdmissionExpectation expectation,
                                                 const remote_transport::SessionGrant& grant,
                                                 remote_transport::SharedVerifier& verifier, std::uint64_t now_ms);

  // Waits for the connection and the data channel to open, checks that the DTLS peer holds the
  // admitted certificate, and hands the session its channel. The peer is consumed either way.
  static base::Expected<std::unique_ptr<WorkspaceChannel>, NativeError> into_channel(std::unique_ptr<NativePeer> peer);

  void close();
  // From now on the waits for the candidates and for the data channel end early once `stop` says
  // so (Closed, the peer closed); `stop` is asked on the waiting thread, about every 50 ms.
  void give_up_when(std::function<bool()> stop) { give_up_ = std::move(stop); }

  bool relay_only() const { return relay_only_; }
  bool relay_configured() const { return relay_configured_; }
  const workspace_connection_trace::ConnectionTraceRef& trace() const { return trace_; }

 private:
  NativePeer() = default;
  base::Expected<SessionDescription, NativeError> local(bool offer);

  std::shared_ptr<detail::Stack> stack_;
  workspace_connection_trace::ConnectionTraceRef trace_;
  LatestReader<bool> gathering_complete_;
  LatestReader<PeerConnectionState> connection_state_;
  base::Receiver<ChannelEvent> events_;
  bool relay_only_ = false;
  bool relay_configured_ = false;
  std::string admitted_fingerprint_;
  std::optional<remote_transport::AdmittedSession> admitted_;
  std::function<bool()> give_up_;
};

// The "admitted remote" split of a remote description: candidate lines become candidates
// ("candidate:..."), "a=end-of-candidates" is dropped and every other line ends in "\r\n".
struct SplitDescription {
  std::string sdp;
  std::vector<std::string> candidates;
};
SplitDescription split_remote_description(std::string_view sdp);

}  // namespace workspace_webrtc
