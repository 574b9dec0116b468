/*
 * Renews a session's grant in a loop on the calling thread: pause, check that sign-in and grant
 * still hold, connect if no connection is kept, renew. A failure drops the connection, then either
 * ends the loop or shortens the next pause, as the error's kind and, for a refusal, its status
 * decide.
 */
#include "workspace_network/renewal.hpp"

#include "remote_transport/server_clock.hpp"

namespace workspace_network {

using rt::SignalingErrorKind;

bool renewal_final(const rt::SignalingError& error) {
  switch (error.kind) {
    case SignalingErrorKind::InvalidResponse:
    case SignalingErrorKind::Unauthorized:
    case SignalingErrorKind::MissingScope:
    case SignalingErrorKind::SessionGone:
    case SignalingErrorKind::WorkspaceGone:
    case SignalingErrorKind::Native:
      return true;
    case SignalingErrorKind::Refused:
      // Other refusals are retried: a 503, say, gives false and is tried again after 2 s.
      return error.status == 401 || error.status == 403 || error.status == 404 || error.status == 409;
    default:
      return false;
  }
}

void maintain_session(std::string_view gateway_address, SessionLink& channel, const IdentityRef& identity,
                      const SessionSeams& seams, const StopReader& stop) {
  const wsc::GatewayIdentityRef gateway = gateway_identity(*identity);
  const std::string session_id = channel.session().session_id;
  std::unique_ptr<wsc::GatewayClient> client;
  std::chrono::milliseconds delay = renewal_interval;
  const auto session_now = [&] {
    // The seams' clock wins when set, so expiry is judged by the clock the gateway connection is
    // given.
    return seams.gateway.clock ? seams.gateway.clock->now_ms() : rt::now_ms();
  };
  for (;;) {
    // Pausing first puts the first renewal 15 s after the start.
    if (seams.pause(stop, delay)) return;
    if (!identity->authority.is_current()) return;
    // A grant that has run out is not renewed: the session ends with it.
    if (session_now() >= channel.expiry_ms()) return;

    std::optional<rt::SignalingError> failure;
    if (!client) {
      auto connected = wsc::GatewayClient::connect(gateway_address, gateway, seams.gateway);
      if (connected) client = std::move(*connected);
      else failure = connected.error();
    }
    // Skipped when connecting failed, which leaves that error in `failure`.
    if (client) {
      auto renewed = client->renew(session_id, channel);
      if (!renewed) failure = renewed.error();
    }
    if (!failure) {
      delay = renewal_interval;
      continue;
    }
    seams.line("Workspace session renewal: " + rt::render(*failure));
    client.reset();
    if (renewal_final(*failure)) return;
    delay = renewal_retry;
  }
}

}  // namespace workspace_network
