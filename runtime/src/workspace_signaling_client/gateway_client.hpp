#pragma once
// This device's connection to the signaling gateway: one WebSocket over TLS on which it sends
// signed exchange requests and reads their replies, and the session negotiations built on them.
//
// Threads: a client belongs to the one thread that runs the host or viewer sessions and is used by
// one operation at a time. Every operation blocks that thread until it is done, and every wait in
// it is bounded (10 s to open, 10 s to send, 12 s for a reply, 3 s for a close, 25 s for a host's
// answer, which the options' cancellation cuts short). The client drives its own Asio context only while an operation runs; nothing reads the
// socket between operations, so a reply that comes after its exchange gave up is the first
// message the next exchange reads, and that exchange fails on the request id.
//
// The TLS certificate of the gateway is verified against the public roots compiled into the
// program (gateway_roots.hpp), or against a test authority given in their place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "product_login/product_login.hpp"
#include "remote_transport/admission.hpp"
#include "remote_transport/errors.hpp"
#include "remote_transport/grant.hpp"
#include "remote_transport/server_clock.hpp"
#include "workspace_connection_trace/connection_trace.hpp"
#include "workspace_discovery_persistence/device_identity.hpp"
#include "workspace_signaling/exchange.hpp"

namespace workspace_signaling_client {

inline constexpr std::string_view kGatewayPath = "/v1/workspace-ws";
inline constexpr std::size_t kMaxIncomingMessageBytes = 65536;
inline constexpr std::size_t kWriteBufferBytes = 131072;
// The remaining life asked of the bearer token for one exchange, in seconds.
inline constexpr std::uint64_t kBearerMarginSeconds = 30;

// What the gateway client reads of this device's transport identity: who signs, for which account,
// and the discovery service's clock that stamps proofs and times grants. Shared read-only.
struct GatewayIdentity {
  workspace_discovery_persistence::DeviceIdentityMaterial device_key;
  std::string device_id;
  std::string host_incarnation;
  product_login::ProductDiscoveryAuthority authority;
  remote_transport::ServerClockRef server_clock;
};
using GatewayIdentityRef = std::shared_ptr<const GatewayIdentity>;

// The time limits of the connection and its operations.
struct GatewayLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds send{10000};
  std::chrono::milliseconds reply{12000};
  std::chrono::milliseconds close{3000};
  std::chrono::milliseconds answer{25000};
  std::chrono::milliseconds poll_pace{500};
};

struct GatewayOptions {
  // PEM authorities trusted in place of the built-in roots (a test gateway); none: the built-in.
  std::optional<std::filesystem::path> trust_anchors;
  // Measures every limit and reads the server clock; null: the system clock. Must outlive the client.
  const base::Clock* clock = nullptr;
  // Where the connection trace writes; empty: standard error.
  workspace_connection_trace::LineSink trace_sink;
  GatewayLimits limits;
  // Asked, from the client's thread, while the connection is made, while an exchange waits for
  // its reply, before each poll for the host's answer and during the pauses between them; true
  // gives the wait up at once (the exchange fails as ReplyTimeout). The close of a pending session
  // is never given up this way. None: every wait runs to its limit.
  std::function<bool()> cancelled;
};

// The open data channel of a session, as renewal uses it.
class SessionChannel {
 public:
  virtual ~SessionChannel() = default;
  // Checks the renewed grant against the channel's session and extends the session with it.
  virtual base::Expected<void, remote_transport::NativeError> renew(const remote_transport::SessionGrant& grant) = 0;
};

// The WebRTC peer of one session, as the negotiation drives it. The negotiation carries the
// descriptions and the grant between the two devices; the peer makes and checks them.
class SessionPeer {
 public:
  enum class DescriptionType : std::uint8_t { Offer, Answer };

  virtual ~SessionPeer() = default;
  // Whether the other side's description reads as a session description of that type; one that
  // does not is the gateway's fault (InvalidResponse), not the peer's.
  virtual bool reads_description(std::string_view sdp, DescriptionType type) const = 0;
  // The complete local description (candidates gathered): on the viewer the offer, asked before
  // admission; on the host the answer, asked after the viewer's offer was admitted.
  virtual base::Expected<std::string, remote_transport::NativeError> local_description() = 0;
  // Admits the other side: the grant, checked against the expectation whose peer fingerprint the
  // peer takes from `remote_sdp`, at `now_ms` of the session clock. The viewer also applies the
  // host's answer here; the host applies the viewer's offer.
  virtual base::Expected<void, remote_transport::NativeError> admit_remote(
      std::string_view remote_sdp, const remote_transport::AdmissionExpectation& expected,
      const remote_transport::SessionGrant& grant, std::uint64_t now_ms) = 0;
  // Waits for the session's data channel to open; none on failure. The peer is spent afterwards.
  virtual std::unique_ptr<SessionChannel> into_channel() = 0;
  // Closes the peer connection; errors are ignored.
  virtual void close() = 0;
  // From now on the peer's own waits (its candidates, its data channel) end early, as failures,
  // once `stop` says so; asked on the thread that waits. A peer that does not wait ignores it.
  virtual void give_up_when(std::function<bool()> stop) { (void)stop; }
};

// Makes the peer of one session (from the session's ICE configuration).
using PeerFactory = std::function<base::Expected<std::unique_ptr<SessionPeer>, remote_transport::NativeError>()>;

// Whether a session of this host runs under the identifier; none: no session runs. Asked on the
// client's thread.
using HeldSessions = std::function<bool(std::string_view session_id)>;

template <class T>
using SignalingResult = base::Expected<T, remote_transport::SignalingError>;

class GatewayClient {
 public:
  // Opens the connection: the address must be "wss://host[:port]/v1/workspace-ws" with no query,
  // fragment or credentials (InvalidResponse, nothing sent), the sign-in must be current
  // (Unauthorized), and the TLS and WebSocket handshakes must complete within the connect limit
  // (GatewayUnavailable).
  static SignalingResult<std::unique_ptr<GatewayClient>> connect(std::string_view address, GatewayIdentityRef identity,
                                                                 GatewayOptions options = {});
  ~GatewayClient();
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  // One signed request and its reply; writes the connection trace's line for it.
  SignalingResult<workspace_signaling::ExchangeResponse> exchange(workspace_signaling::ExchangeRequest request);
  // Sends "close" for the pending session, if any, and forgets it; bounded by the close limit.
  // The reply and every error are ignored.
  void close_pending();
  // The grant of a reply moved onto the session clock through the identity's server clock.
  SignalingResult<remote_transport::SessionGrant> local_grant(remote_transport::SessionGrantWire wire) const;

  // --- negotiation (negotiation.cpp) ---
  // Viewer: looks the workspace up, offers the peer's description, polls for the host's answer,
  // admits it and returns the open channel. The pending session names the live session after.
  // A cancelled wait for the answer closes the peer and ends as HostAnswerTimeout with the offered
  // session still pending, for the caller's `close_pending`.
  SignalingResult<std::unique_ptr<SessionChannel>> viewer(std::string_view workspace_id, const PeerFactory& make_peer);
  // Host: asks for an offer addressed to this device; none when nothing is pending.
  SignalingResult<std::optional<std::unique_ptr<SessionChannel>>> accept_any(
      const std::vector<std::string>& published_workspaces, const PeerFactory& make_peer,
      const HeldSessions& held = {});
  // Host: accepts one offer reply, answers it and returns the open channel. An offer naming a
  // session in `held` is refused as a Replay before anything is made of it, and no refusal of an
  // offer closes a session in `held` or one whose grant was admitted already (Replay) at the gateway.
  SignalingResult<std::unique_ptr<SessionChannel>> accept_response(
      const workspace_signaling::OfferResponse& offer, const std::vector<std::string>& published_workspaces,
      const PeerFactory& make_peer, const HeldSessions& held = {});
  // Both: renews the session's grant through the gateway and hands it to the channel.
  SignalingResult<void> renew(std::string_view session_id, SessionChannel& channel);

  const std::optional<std::string>& pending_session() const { return pending_session_; }
  void set_pending_session(std::optional<std::string> session) { pending_session_ = std::move(session); }
  std::uint64_t next_request_id() const { return next_request_id_; }
  const GatewayIdentity& identity() const { return *identity_; }
  const workspace_connection_trace::ConnectionTraceRef& trace() const { return trace_; }

  // For tests: the request id counter at its largest value.
  void set_next_request_id_for_testing(std::uint64_t id) { next_request_id_ = id; }

 private:
  struct Connection;
  GatewayClient(std::unique_ptr<Connection> connection, GatewayIdentityRef identity, GatewayOptions options,
                workspace_connection_trace::ConnectionTraceRef trace);

  // The exchange without its trace line; every wait also ends at `outer_deadline`, and the wait
  // for the reply when `cancellable` and the options' `cancelled` says so.
  SignalingResult<workspace_signaling::ExchangeResponse> exchange_inner(
      const workspace_signaling::ExchangeRequest& request, base::MonoTime outer_deadline, bool cancellable);
  SignalingResult<workspace_signaling::ExchangeResponse> exchange_until(workspace_signaling::ExchangeRequest request,
                                                                         base::MonoTime outer_deadline,
                                                                         bool cancellable);
  // The signed envelope of one request (the work the exchange hands to its signing step).
  SignalingResult<std::string> sign_envelope(std::string_view body, std::uint64_t request_id) const;
  const base::Clock& clock() const;
  // Waits on the session clock, for the poll pace, unless the wait is cancelled first.
  void pause(std::chrono::milliseconds duration);
  bool cancelled() const { return options_.cancelled && options_.cancelled(); }

  std::unique_ptr<Connection> connection_;
  std::optional<std::string> pending_session_;
  workspace_connection_trace::ConnectionTraceRef trace_;
  GatewayIdentityRef identity_;
  std::uint64_t next_request_id_ = 1;
  GatewayOptions options_;
};

}  // namespace workspace_signaling_client
