/*
 * Takes a gateway grant from JSON to a checked SessionGrant. Data runs from
 * read_session_grant_wire to local_grant, which moves the two times onto the session clock, then
 * through from_verified_wire, which checks the texts, to issue, which checks the numbers. Entering
 * further down the chain skips the earlier checks. The one piece of state kept here is the clock
 * origin inside now_ms.
 */
#include "remote_transport/grant.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "remote_transport/checks.hpp"
#include "remote_transport/grant_json.hpp"
#include "remote_transport/identifiers.hpp"

namespace remote_transport {

// Pairs each JSON key with its member. Unknown keys are refused, so a key the gateway adds must be
// listed here before grants that carry it can be read.
inline auto json_record(base::json::tag<SessionGrantWire>) {
  using base::json::field;
  using W = SessionGrantWire;
  return base::json::record<W>(
             field("protocol_version", &W::protocol_version), field("session_id", &W::session_id),
             field("principal", &W::principal), field("source_device", &W::source_device),
             field("destination_device", &W::destination_device), field("workspace_id", &W::workspace_id),
             field("host_incarnation", &W::host_incarnation), field("grant_revision", &W::grant_revision),
             field("nonce", &W::nonce), field("peer_fingerprint", &W::peer_fingerprint),
             field("connection_epoch", &W::connection_epoch), field("issued_at_ms", &W::issued_at_ms),
             field("expires_at_ms", &W::expires_at_ms))
      .named("SessionGrantWire")
      .deny_unknown();
}

}  // namespace remote_transport

BASE_JSON_DEFINE_CODEC(remote_transport::SessionGrantWire)

namespace remote_transport {

namespace {

// The first comparison also keeps the unsigned subtraction from wrapping. Issued at 1000, a grant
// may expire at 61000 but not at 61001, and not at 1000 either.
bool lifetime_ok(std::uint64_t issued, std::uint64_t expires) {
  return issued < expires && expires - issued <= kGrantLifetimeMax;
}

}  // namespace

// Settles only shape and types; a zero epoch or an overlong identifier passes here and is refused
// later by SessionGrant.
base::Result<SessionGrantWire> read_session_grant_wire(std::string_view json) {
  return base::json::read<SessionGrantWire>(json);
}

std::string session_grant_wire_json(const SessionGrantWire& wire) {
  // Every member is an integer or a string; a string that is not UTF-8 cannot be written, and the
  // texts a grant can hold have all passed the ASCII identifier rule or come from the strict reader.
  auto text = base::json::to_compact(wire);
  // A failed write gives an empty string rather than an error.
  return text ? std::move(*text) : std::string();
}

base::Expected<SessionGrant, TransportError> SessionGrant::issue(SessionGrantWire fields, std::uint8_t operations) {
  if (fields.protocol_version != kProtocolVersion) {
    return std::unexpected(TransportError::unsupported_protocol(fields.protocol_version));
  }
  // Zero operations, epoch or revision are reported as InvalidLifetime too, so that kind alone
  // does not prove that the times were wrong.
  if (operations == 0 || fields.connection_epoch == 0 || fields.grant_revision == 0 ||
      !lifetime_ok(fields.issued_at_ms, fields.expires_at_ms)) {
    return std::unexpected(TransportError::plain(TransportErrorKind::InvalidLifetime));
  }
  return SessionGrant(std::move(fields), operations);
}

base::Expected<SessionGrant, TransportError> SessionGrant::from_verified_wire(SessionGrantWire wire) {
  // Holds references into `wire`, so the wire may be moved from only after the loop has finished.
  struct Check {
    const std::string& text;
    std::size_t max;
    std::string_view field;
  };
  // The first failure in table order is the one reported. Both devices share the name "device", so
  // the error does not tell source from destination.
  const Check checks[] = {
      {wire.session_id, kIdentifierMax, field::session},
      {wire.principal, kPrincipalMax, field::principal},
      {wire.source_device, kIdentifierMax, field::device},
      {wire.destination_device, kIdentifierMax, field::device},
      {wire.workspace_id, kIdentifierMax, field::workspace},
      {wire.host_incarnation, kIdentifierMax, field::host_incarnation},
      {wire.nonce, kPrincipalMax, field::admission_nonce},
      {wire.peer_fingerprint, kPeerFingerprintMax, field::peer_fingerprint},
  };
  for (const Check& check : checks) {
    if (auto ok = check_identifier(check.text, check.max, check.field); !ok) return std::unexpected(ok.error());
  }
  return issue(std::move(wire), kGatewayOperations);
}

std::uint64_t now_ms() {
  struct Base {
    std::uint64_t wall_ms;
    base::MonoTime mono;
  };
  // Both readings are taken together once; a function-local static is initialised exactly once
  // even when several threads make the first call.
  static const Base origin{base::wall_ms(), base::mono_now()};
  // With an origin of 1000000 ms, a call 2500 ms later returns 1002500, whatever was done to the
  // wall clock in between.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(base::mono_now() - origin.mono).count();
  return saturating_add(origin.wall_ms, elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0);
}

base::Expected<SessionGrant, SignalingError> local_grant(const ServerClockSlot& server_clock, SessionGrantWire wire) {
  return local_grant(server_clock, std::move(wire), now_ms(), base::mono_now());
}

base::Expected<SessionGrant, SignalingError> local_grant(const ServerClockSlot& server_clock, SessionGrantWire wire,
                                                         std::uint64_t local_now_ms, base::MonoTime mono_now) {
  const std::optional<std::uint64_t> server_now = server_clock.server_now_ms(mono_now);
  if (!server_now) return std::unexpected(SignalingError(SignalingErrorKind::ServerTimingUnavailable));
  const std::uint64_t issued = wire.issued_at_ms;
  const std::uint64_t expires = wire.expires_at_ms;
  // Checked on the gateway's times before any arithmetic: together with the expiry test below it
  // guarantees that `expires - moment` is above zero and cannot wrap.
  if (!lifetime_ok(issued, expires)) return std::unexpected(TransportError::plain(TransportErrorKind::InvalidLifetime));
  if (*server_now >= expires) return std::unexpected(TransportError::plain(TransportErrorKind::Expired));

  // A server time before the issue time counts as no time elapsed.
  const std::uint64_t moment = std::max(*server_now, issued);
  const std::uint64_t elapsed = moment - issued;
  // Issued 100000, expiring 160000, with the server at 110000 and the local clock at 500000: 10000
  // ms have run and 50000 are left, so the local times become 490000 and 550000. The lifetime
  // stays 60000, which issue checks again. If less local time exists than has elapsed, the issue
  // time stops at 0 and the lifetime only gets shorter.
  wire.issued_at_ms = local_now_ms > elapsed ? local_now_ms - elapsed : 0;
  wire.expires_at_ms = saturating_add(local_now_ms, expires - moment);
  auto grant = SessionGrant::from_verified_wire(std::move(wire));
  if (!grant) return std::unexpected(SignalingError(grant.error()));
  return std::move(*grant);
}

}  // namespace remote_transport
