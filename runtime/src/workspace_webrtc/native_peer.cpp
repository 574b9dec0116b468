#include "workspace_webrtc/native_peer.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "workspace_ice/candidates.hpp"
#include "workspace_signaling/sdp.hpp"
#include "workspace_webrtc/stack_support.hpp"
#include "workspace_webrtc/workspace_channel.hpp"

namespace workspace_webrtc {

using remote_transport::NativeError;
using remote_transport::NativeErrorKind;
using remote_transport::TransportError;
using remote_transport::TransportErrorKind;
using Clock = std::chrono::steady_clock;

namespace {

inline constexpr std::chrono::seconds kGatheringLimit{10};
inline constexpr std::chrono::milliseconds kGatheringCheck{50};
inline constexpr std::uint64_t kOpenWaitMaxMs = 30000;
inline constexpr std::chrono::milliseconds kFailureStatsLimit{500};
// Data-channel events waiting for the session thread; a full queue slows the sender (stack.hpp).
inline constexpr std::size_t kEventQueue = 64;


std::string outcome_text(const base::Expected<void, NativeError>& outcome) {
  return outcome ? std::string("Ok(())") : "Err(" + remote_transport::render(outcome.error()) + ")";
}

}  // namespace

std::string_view sdp_type_name(SdpType type) {
  switch (type) {
    case SdpType::Offer: return "Offer";
    case SdpType::Pranswer: return "Pranswer";
    case SdpType::Answer: return "Answer";
    case SdpType::Rollback: return "Rollback";
    case SdpType::Unspecified: break;
  }
  return "Unspecified";
}

std::string_view peer_connection_state_name(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "New";
    case PeerConnectionState::Connecting: return "Connecting";
    case PeerConnectionState::Connected: return "Connected";
    case PeerConnectionState::Disconnected: return "Disconnected";
    case PeerConnectionState::Failed: return "Failed";
    case PeerConnectionState::Closed: return "Closed";
    case PeerConnectionState::Unspecified: break;
  }
  return "Unspecified";
}

SplitDescription split_remote_description(std::string_view sdp) {
  SplitDescription split;
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(workspace_ice::kCandidatePrefix)) {
      split.candidates.push_back("candidate:" + std::string(line.substr(workspace_ice::kCandidatePrefix.size())));
    } else if (line != "a=end-of-candidates") {
      split.sdp.append(line);
      split.sdp.append("\r\n");
    }
  }
  return split;
}

base::Expected<std::unique_ptr<NativePeer>, NativeError> NativePeer::create(workspace_ice::NativeConfig config,
                                                                            Side side) {
  bool relay_configured = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) relay_configured = relay_configured || is_relay_url(url);
  }
  if (config.relay_only && !relay_configured) return native_failure(NativeErrorKind::RelayNotConfigured);

  auto [gathering_writer, gathering_reader] = latest_value(false);
  auto [state_writer, state_reader] = latest_value(PeerConnectionState::New);
  auto [event_sender, event_receiver] = base::bounded<ChannelEvent>(kEventQueue);
  auto trace = workspace_connection_trace::ConnectionTrace::create();
  trace->event(fmt::format("peer_create relay_only={}", config.relay_only ? "true" : "false"));

  auto handler = std::make_shared<detail::Handler>(
      detail::Handler{trace, std::move(gathering_writer), std::move(state_writer), std::move(event_sender)});
  auto stack = detail::Stack::create(config, side, std::move(handler));
  if (!stack) return native_failure(stack.error());

  std::unique_ptr<NativePeer> peer(new NativePeer());
  peer->stack_ = std::move(*stack);
  peer->trace_ = std::move(trace);
  peer->gathering_complete_ = std::move(gathering_reader);
  peer->connection_state_ = std::move(state_reader);
  peer->events_ = std::move(event_receiver);
  peer->relay_only_ = config.relay_only;
  peer->relay_configured_ = relay_configured;
  return peer;
}

NativePeer::~NativePeer() = default;

void NativePeer::close() {
  if (stack_) stack_->close();
}

base::Expected<SessionDescription, NativeError> NativePeer::offer() { return local(true); }
base::Expected<SessionDescription, NativeError> NativePeer::answer() { return local(false); }

base::Expected<SessionDescription, NativeError> NativePeer::local(bool offer) {
  auto created = offer ? stack_->create_offer() : stack_->create_answer();
  base::Expected<SessionDescription, NativeError> result =
      created ? local_description(std::move(*created)) : native_failure(created.error());
  if (!result) close();
  return result;
}

base::Expected<SessionDescription, NativeError> NativePeer::local_description(SessionDescription description) {
  if (auto set = stack_->set_local(description); !set) return native_failure(NativeErrorKind::WebRtc);
  const auto deadline = Clock::now() + kGatheringLimit;
  while (true) {
    const std::uint64_t seen = gathering_complete_.version();
    if (gathering_complete_.current()) break;
    // Without a TURN server the first server-reflexive candidate is as good as it gets.
    if (!relay_configured_) {
      auto current = stack_->local_description();
      if (current && workspace_ice::has_server_reflexive_candidate(current->sdp)) break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (give_up_ && give_up_()) return native_failure(NativeErrorKind::Closed);
    if (gathering_complete_.wait_change(seen, std::min(deadline, now + kGatheringCheck)) == WaitOutcome::WriterGone) {
      return native_failure(NativeErrorKind::Closed);
    }
  }
  auto final_description = stack_->local_description();
  if (!final_description) return native_failure(NativeErrorKind::InvalidDescription);
  if (!workspace_signaling::sdp_fingerprint(final_description->sdp)) return native_failure(NativeErrorKind::InvalidDescription);
  trace_->event(fmt::format("local_sdp type={} tag={}", sdp_type_name(final_description->type),
                            workspace_connection_trace::ConnectionTrace::tag(final_description->sdp)));
  trace_->candidates("local", final_description->sdp);
  workspace_ice::log_candidate_summary("local", final_description->sdp);
  if (!workspace_ice::has_usable_candidate(final_description->sdp, relay_only_)) return native_failure(NativeErrorKind::Timeout);
  return std::move(*final_description);
}

base::Expected<void, NativeError> NativePeer::admit_remote(SessionDescription remote,
                                                           remote_transport::AdmissionExpectation expectation,
                                                           const remote_transport::SessionGrant& grant,
                                                           remote_transport::SharedVerifier& verifier,
                                                           std::uint64_t now_ms) {
  auto admitted = [&]() -> base::Expected<remote_transport::AdmittedSession, NativeError> {
    if (admitted_) return native_failure(NativeErrorKind::Closed);
    auto fingerprint = workspace_signaling::sdp_fingerprint(remote.sdp);
    if (!fingerprint) return native_failure(NativeErrorKind::InvalidDescription);
    // The grant is compared with the certificate the description actually announces.
    expectation.peer_fingerprint = std::move(*fingerprint);
    auto session = verifier.admit(grant, expectation, now_ms);
    if (!session) return native_failure(session.error());
    return std::move(*session);
  }();
  if (!admitted) {
    close();
    return native_failure(admitted.error());
  }

  using workspace_connection_trace::ConnectionTrace;
  trace_->event(fmt::format("admitted session={} remote_sdp={} type={}", ConnectionTrace::tag(grant.wire().session_id),
                            ConnectionTrace::tag(remote.sdp), sdp_type_name(remote.type)));
  trace_->candidates("remote", remote.sdp);
  workspace_ice::log_candidate_summary("admitted remote", remote.sdp);

  auto applied = [&]() -> base::Expected<void, NativeError> {
    SplitDescription split = split_remote_description(remote.sdp);
    if (split.candidates.size() > kRemoteCandidateMax) return native_failure(NativeErrorKind::InvalidDescription);
    if (remote.type != SdpType::Offer && remote.type != SdpType::Answer) {
      return native_failure(NativeErrorKind::InvalidDescription);
    }
    if (auto set = stack_->set_remote(SessionDescription{remote.type, std::move(split.sdp)}); !set) return set;
    for (const std::string& candidate : split.candidates) {
      if (auto added = stack_->add_candidate(candidate); !added) return native_failure(NativeErrorKind::WebRtc);
    }
    return {};
  }();
  if (!applied) {
    close();
    return applied;
  }
  admitted_fingerprint_ = grant.wire().peer_fingerprint;
  admitted_ = std::move(*admitted);
  return {};
}

namespace {

constexpr std::chrono::milliseconds kGiveUpCheck{50};

// The open wait: connected, then the channel's open event, by `deadline`; given up (Closed) as
// soon as `give_up` says so.
base::Expected<void, NativeError> wait_open(LatestReader<PeerConnectionState>& state,
                                            base::Receiver<ChannelEvent>& events, Clock::time_point deadline,
                                            const std::function<bool()>& give_up) {
  // The end of the next stretch of waiting: the deadline, or a look at `give_up` before it.
  const auto until = [&] { return give_up ? std::min(deadline, Clock::now() + kGiveUpCheck) : deadline; };
  PeerConnectionState reached = PeerConnectionState::New;
  WaitOutcome outcome = WaitOutcome::Timeout;
  while (true) {
    outcome = state.wait_until(
        [](PeerConnectionState s) {
          return s == PeerConnectionState::Connected || s == PeerConnectionState::Failed ||
                 s == PeerConnectionState::Closed;
        },
        until(), &reached);
    if (outcome != WaitOutcome::Timeout || Clock::now() >= deadline) break;
    if (give_up()) return native_failure(NativeErrorKind::Closed);
  }
  if (outcome == WaitOutcome::Timeout) return native_failure(NativeErrorKind::Timeout);
  if (outcome == WaitOutcome::WriterGone || reached != PeerConnectionState::Connected) {
    return native_failure(NativeErrorKind::Closed);
  }
  while (true) {
    auto event = events.recv_until(until());
    if (!event && event.error() == base::RecvTimeoutError::Timeout && Clock::now() < deadline) {
      if (give_up()) return native_failure(NativeErrorKind::Closed);
      continue;
    }
    if (!event) {
      return native_failure(event.error() == base::RecvTimeoutError::Timeout ? NativeErrorKind::Timeout : NativeErrorKind::Closed);
    }
    switch (event->kind) {
      case ChannelEvent::Kind::Opened: return {};
      case ChannelEvent::Kind::Closed: return native_failure(NativeErrorKind::Closed);
      // Nothing may arrive before the channel is open.
      case ChannelEvent::Kind::Message: return native_failure(NativeErrorKind::InvalidFrame);
      case ChannelEvent::Kind::ConnectionEnded: {
        const PeerConnectionState now = state.current();
        if (now == PeerConnectionState::Failed || now == PeerConnectionState::Closed) {
          return native_failure(NativeErrorKind::Closed);
        }
        break;
      }
    }
  }
}

base::Expected<void, TransportError> lifetime(const remote_transport::AdmittedSession& session) {
  remote_transport::ActiveSessionGate gate(session);
  return gate.check_lifetime(remote_transport::now_ms());
}

}  // namespace

base::Expected<std::unique_ptr<WorkspaceChannel>, NativeError> NativePeer::into_channel(
    std::unique_ptr<NativePeer> peer) {
  if (!peer->admitted_) {
    peer->close();
    return native_failure(NativeErrorKind::Closed);
  }
  remote_transport::AdmittedSession session = std::move(*peer->admitted_);
  peer->admitted_.reset();
  if (auto alive = lifetime(session); !alive) {
    peer->close();
    return native_failure(alive.error());
  }

  const std::uint64_t now = remote_transport::now_ms();
  const std::uint64_t left = session.expires_at_ms > now ? session.expires_at_ms - now : 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::min(left, kOpenWaitMaxMs));
  auto opened = wait_open(peer->connection_state_, peer->events_, deadline, peer->give_up_);
  peer->trace_->event("negotiation_result=" + outcome_text(opened));
  if (!opened) {
    // A wait given up on purpose is no failure of the connection to report.
    const bool given_up = peer->give_up_ && peer->give_up_();
    if (auto report = given_up ? std::nullopt : peer->stack_->stats(kFailureStatsLimit)) {
      for (const std::string& line : failure_lines(remote_transport::render(opened.error()), *report)) {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
    }
    peer->close();
    return native_failure(opened.error());
  }
  if (auto alive = lifetime(session); !alive) {
    peer->close();
    return native_failure(alive.error());
  }

  peer->stack_->widen_path_buffers();

  // webrtcbin completes the DTLS handshake with any certificate; the grant binds only the one the
  // admitted description announced, so the peer's actual certificate is compared here.
  auto pem = peer->stack_->remote_certificate_pem();
  auto actual = pem ? certificate_fingerprint(*pem) : std::nullopt;
  if (!actual || *actual != peer->admitted_fingerprint_) {
    peer->trace_->event("peer_certificate_mismatch");
    peer->close();
    return native_failure(TransportError::plain(TransportErrorKind::PeerFingerprintMismatch));
  }

  const bool relay_only = peer->relay_only_;
  auto channel = std::make_unique<WorkspaceChannel>(peer->stack_, std::move(peer->events_),
                                                    std::move(peer->connection_state_), std::move(session),
                                                    std::move(peer->admitted_fingerprint_));
  if (relay_only) {
    auto path = channel->path_observation();
    if (!path || !path->relayed) {
      channel->close();
      return native_failure(NativeErrorKind::RelayNotObserved);
    }
  }
  return channel;
}

}  // namespace workspace_webrtc
