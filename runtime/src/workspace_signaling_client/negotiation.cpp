// The session operations of the gateway client: a viewer's offer and its wait for the answer, a
// host's pick-up and answer of an offer, and the renewal of a running session's grant.

#include <iostream>

#include "remote_transport/grant_json.hpp"
#include "workspace_signaling_client/gateway_client.hpp"

namespace workspace_signaling_client {

using remote_transport::SignalingError;
using remote_transport::SignalingErrorKind;
using workspace_signaling::AnswerRequest;
using workspace_signaling::AnswerResponse;
using workspace_signaling::LookupRequest;
using workspace_signaling::OfferRequest;
using workspace_signaling::OfferResponse;
using workspace_signaling::PendingDeviceRequest;
using workspace_signaling::PollRequest;
using workspace_signaling::RenewedResponse;
using workspace_signaling::RenewRequest;
using workspace_signaling::TargetResponse;
using workspace_signaling::WaitingResponse;

namespace {

std::unexpected<SignalingError> refusal(SignalingErrorKind kind) { return std::unexpected(SignalingError(kind)); }

SignalingResult<remote_transport::SessionGrantWire> grant_wire(const base::json::Object& grant) {
  auto wire = base::json::from_value<remote_transport::SessionGrantWire>(base::json::Value(grant));
  if (!wire) return refusal(SignalingErrorKind::InvalidResponse);
  return std::move(*wire);
}

// One whole line on standard error.
void host_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::cerr << line << std::flush;
}

}  // namespace

SignalingResult<std::unique_ptr<SessionChannel>> GatewayClient::viewer(std::string_view workspace_id,
                                                                       const PeerFactory& make_peer) {
  auto looked_up = exchange(LookupRequest{std::string(workspace_id)});
  if (!looked_up) return std::unexpected(looked_up.error());
  const auto* target = std::get_if<TargetResponse>(&*looked_up);
  // A device never opens a session to itself, whatever the gateway says.
  if (!target || target->workspace_id != workspace_id || target->host_device_id == identity_->device_id)
    return refusal(SignalingErrorKind::InvalidResponse);

  auto made = make_peer();
  if (!made) return std::unexpected(SignalingError(made.error()));
  std::unique_ptr<SessionPeer> peer = std::move(*made);
  if (options_.cancelled) peer->give_up_when(options_.cancelled);

  // Steps after the offer end in one way: the peer closed, the offered session closed.
  const auto abandon = [&](SignalingError error) -> std::unexpected<SignalingError> {
    peer->close();
    close_pending();
    return std::unexpected(error);
  };

  auto offer_sdp = peer->local_description();
  if (!offer_sdp) return abandon(SignalingErrorKind::GatheringFailed);
  auto offered = exchange(OfferRequest{target->workspace_id, target->host_incarnation, std::move(*offer_sdp)});
  if (!offered) return abandon(offered.error());
  const auto* waiting = std::get_if<WaitingResponse>(&*offered);
  if (!waiting || !waiting->session_id) return abandon(SignalingErrorKind::InvalidResponse);
  pending_session_ = waiting->session_id;
  const base::MonoTime answer_deadline = clock().now_mono() + options_.limits.answer;

  std::optional<AnswerResponse> answer;
  while (!answer) {
    if (cancelled()) {
      peer->close();
      return refusal(SignalingErrorKind::HostAnswerTimeout);
    }
    if (clock().now_mono() >= answer_deadline) return abandon(SignalingErrorKind::HostAnswerTimeout);
    auto polled = exchange(PollRequest{*pending_session_});
    if (!polled) return abandon(polled.error());
    if (auto* answered = std::get_if<AnswerResponse>(&*polled)) {
      answer = std::move(*answered);
    } else if (std::holds_alternative<WaitingResponse>(*polled)) {
      pause(options_.limits.poll_pace);
    } else {
      return abandon(SignalingErrorKind::InvalidResponse);
    }
  }

  auto wire = grant_wire(answer->grant);
  if (!wire) return abandon(wire.error());
  if (wire->session_id != *pending_session_ || wire->workspace_id != target->workspace_id ||
      wire->source_device != identity_->device_id || wire->destination_device != target->host_device_id ||
      wire->host_incarnation != target->host_incarnation)
    return abandon(SignalingErrorKind::Unauthorized);
  auto expected = remote_transport::expectation(*wire);
  if (!expected) return abandon(SignalingError(expected.error()));
  auto grant = local_grant(std::move(*wire));
  if (!grant) return abandon(grant.error());
  if (!peer->reads_description(answer->sdp, SessionPeer::DescriptionType::Answer))
    return abandon(SignalingErrorKind::InvalidResponse);
  auto admitted = peer->admit_remote(answer->sdp, *expected, *grant, remote_transport::now_ms());
  if (!admitted) return abandon(SignalingError(admitted.error()));

  auto channel = peer->into_channel();
  if (!channel) {
    close_pending();
    return refusal(SignalingErrorKind::PeerConnectionFailed);
  }
  return channel;
}

SignalingResult<std::optional<std::unique_ptr<SessionChannel>>> GatewayClient::accept_any(
    const std::vector<std::string>& published_workspaces, const PeerFactory& make_peer, const HeldSessions& held) {
  auto pending = exchange(PendingDeviceRequest{});
  if (!pending) return std::unexpected(pending.error());
  if (std::holds_alternative<WaitingResponse>(*pending)) return std::optional<std::unique_ptr<SessionChannel>>();
  const auto* offer = std::get_if<OfferResponse>(&*pending);
  if (!offer) return refusal(SignalingErrorKind::InvalidResponse);
  auto channel = accept_response(*offer, published_workspaces, make_peer, held);
  if (!channel) return std::unexpected(channel.error());
  return std::optional<std::unique_ptr<SessionChannel>>(std::move(*channel));
}

SignalingResult<std::unique_ptr<SessionChannel>> GatewayClient::accept_response(
    const OfferResponse& offer, const std::vector<std::string>& published_workspaces, const PeerFactory& make_peer,
    const HeldSessions& held) {
  auto wire = grant_wire(offer.grant);
  if (!wire) return std::unexpected(wire.error());
  const GatewayIdentity& self = *identity_;
  const bool published =
      std::find(published_workspaces.begin(), published_workspaces.end(), wire->workspace_id) != published_workspaces.end();
  if (!published || wire->destination_device != self.device_id || wire->source_device == self.device_id ||
      wire->host_incarnation != self.host_incarnation)
    return refusal(SignalingErrorKind::Unauthorized);
  host_line("Workspace host connection: authenticated offer received");
  // The gateway names each offer's session anew, so an offer naming a session that runs here is
  // one taken before, handed again, however old its grant: it is refused as the replay it is, and
  // never becomes the pending session that a refusal would close at the gateway under the running
  // session's feet.
  if (held && held(wire->session_id))
    return std::unexpected(
        SignalingError(remote_transport::TransportError::plain(remote_transport::TransportErrorKind::Replay)));
  pending_session_ = wire->session_id;

  auto expected = remote_transport::expectation(*wire);
  if (!expected) return std::unexpected(SignalingError(expected.error()));
  auto grant = local_grant(std::move(*wire));
  if (!grant) return std::unexpected(grant.error());

  auto made = make_peer();
  if (!made) return std::unexpected(SignalingError(made.error()));
  std::unique_ptr<SessionPeer> peer = std::move(*made);
  if (options_.cancelled) peer->give_up_when(options_.cancelled);
  // The offer is read with the peer's own reader, so the peer comes first; an unreadable offer is
  // still refused before anything is admitted or answered, and its session stays pending.
  if (!peer->reads_description(offer.sdp, SessionPeer::DescriptionType::Offer)) {
    peer->close();
    return refusal(SignalingErrorKind::InvalidResponse);
  }
  const auto abandon = [&](SignalingError error) -> std::unexpected<SignalingError> {
    peer->close();
    close_pending();
    return std::unexpected(error);
  };

  auto admitted = peer->admit_remote(offer.sdp, *expected, *grant, remote_transport::now_ms());
  if (!admitted) {
    // A replayed offer names a session admitted before, which may still be running: the replay
    // must not get it closed at the gateway.
    if (admitted.error().kind == remote_transport::NativeErrorKind::Contract &&
        admitted.error().contract.kind == remote_transport::TransportErrorKind::Replay)
      pending_session_.reset();
    return abandon(SignalingError(admitted.error()));
  }
  auto answer_sdp = peer->local_description();
  if (!answer_sdp) return abandon(SignalingErrorKind::GatheringFailed);
  auto answered = exchange(AnswerRequest{*pending_session_, std::move(*answer_sdp)});
  if (!answered) return abandon(answered.error());
  host_line("Workspace host connection: answer sent; waiting for WebRTC");

  auto channel = peer->into_channel();
  if (!channel) {
    close_pending();
    return refusal(SignalingErrorKind::PeerConnectionFailed);
  }
  host_line("Workspace host connection: data channel connected");
  pending_session_.reset();
  return channel;
}

SignalingResult<void> GatewayClient::renew(std::string_view session_id, SessionChannel& channel) {
  auto renewed = exchange(RenewRequest{std::string(session_id)});
  if (!renewed) return std::unexpected(renewed.error());
  const auto* response = std::get_if<RenewedResponse>(&*renewed);
  if (!response) return refusal(SignalingErrorKind::InvalidResponse);
  auto wire = grant_wire(response->grant);
  if (!wire) return std::unexpected(wire.error());
  auto grant = local_grant(std::move(*wire));
  if (!grant) return std::unexpected(grant.error());
  auto applied = channel.renew(*grant);
  if (!applied) return std::unexpected(SignalingError(applied.error()));
  return {};
}

}  // namespace workspace_signaling_client
