#pragma once
// The open data channel of one admitted session as the session loops on both sides use it, the
// stop watch that ends every remote thread, and what a session thread is given to reach the
// gateway and make its WebRTC peer. The product's link is the `WorkspaceChannel`; tests of the
// session logic pair two links in one process, speaking the same messages.
//
// Threads: a link is used by one sending thread, one receiving thread and the renewal at once,
// as `WorkspaceChannel` allows; `close` and `revoke` end a waiting `receive` from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "remote_transport/admission.hpp"
#include "remote_transport/errors.hpp"
#include "remote_transport/frame.hpp"
#include "remote_transport/reassembler.hpp"
#include "workspace_discovery/worker.hpp"
#include "workspace_ice/config.hpp"
#include "workspace_signaling_client/gateway_client.hpp"
#include "workspace_signaling_client/gateway_setup.hpp"
#include "workspace_webrtc/latest_value.hpp"
#include "workspace_webrtc/path_observation.hpp"
#include "workspace_webrtc/stack.hpp"

namespace workspace_network {

namespace rt = remote_transport;
namespace wsc = workspace_signaling_client;

// --- stop watches ---

// True asks the thread (and every task of it) to end; a writer that is gone asks the same.
using StopWriter = workspace_webrtc::LatestWriter<bool>;
using StopReader = workspace_webrtc::LatestReader<bool>;
std::pair<StopWriter, StopReader> stop_watch();
bool stop_requested(const StopReader& stop);
// Waits up to `duration`; true when the stop came first (or had come already).
bool wait_or_stop(const StopReader& stop, std::chrono::milliseconds duration);

// --- the session's channel ---

class SessionLink : public wsc::SessionChannel {
 public:
  // Completes once the channel took the message; fails when the session is closed, revoked or
  // past its grant.
  virtual base::Expected<void, rt::NativeError> send(rt::Lane lane, rt::Bytes payload) = 0;
  // The next whole message, or a failure once the channel ended.
  virtual base::Expected<rt::ReceivedMessage, rt::NativeError> receive() = 0;
  // Ends the channel without a message; errors are ignored.
  virtual void close() = 0;
  // Marks the session revoked at its grant revision, then closes as `close` does.
  virtual void revoke() = 0;
  // The route the channel took; none when it cannot be read.
  virtual std::optional<workspace_webrtc::PathObservation> path_observation() = 0;
  virtual const rt::AdmittedSession& session() const = 0;
  // The session's expiry on the session clock; renewals only raise it.
  virtual std::uint64_t expiry_ms() const = 0;
  // When the peer was last heard from: the arrival of its latest frame, or the channel's opening
  // before any. A message cut into frames counts from each frame, so a large one arriving slowly
  // over a narrow path is heard all along.
  virtual base::MonoTime heard_at() const = 0;
};

// What a channel that the gateway client opened is, when our own peers made it.
std::unique_ptr<SessionLink> as_link(std::unique_ptr<wsc::SessionChannel> channel);

// --- what the session threads are given ---

using IceSource = std::function<base::Expected<workspace_ice::NativeConfig, rt::NativeError>()>;
// The peers of one side's sessions under one ICE configuration, admitting through the loop's
// verifier; their channels are SessionLinks.
using PeerSource = std::function<wsc::PeerFactory(const workspace_ice::NativeConfig&, workspace_webrtc::Side,
                                                  const rt::VerifierRef&)>;
// Waits up to a duration unless the stop comes first (then true). The product waits for real;
// tests of the timing rules move a test clock instead.
using Pause = std::function<bool(const StopReader&, std::chrono::milliseconds)>;

struct SessionSeams {
  // Trust anchors, clock and trace of every gateway connection.
  wsc::GatewayOptions gateway;
  // The ICE configuration, read before each attempt; default: the process environment.
  IceSource ice;
  // Default: the WebRTC peers.
  PeerSource peers;
  Pause pause;
  // Where the diagnostic lines go ("Workspace host connection: ...", "Workspace session renewal:
  // ..."), one whole line each without its line feed; default: standard error.
  std::function<void(std::string_view)> line;
};
// The product's seams: the process environment, real peers, real waits, standard error.
SessionSeams product_seams();
// Fills whatever a caller left empty with the product's seams.
SessionSeams completed(SessionSeams seams);

// The gateway client's view of a transport identity.
using workspace_signaling_client::gateway_identity;

}  // namespace workspace_network
