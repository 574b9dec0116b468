#include "remote_transport/admission.hpp"

#include <algorithm>

#include "base/hash.hpp"
#include "remote_transport/checks.hpp"
#include "remote_transport/identifiers.hpp"

namespace remote_transport {

namespace {

template <class Map>
void forget_until(Map& map, std::uint64_t now_ms, auto until_of) {
  std::erase_if(map, [&](const auto& entry) { return until_of(entry.second) <= now_ms; });
}

}  // namespace

base::Expected<AdmissionExpectation, TransportError> expectation(const SessionGrantWire& wire) {
  struct Check {
    const std::string& text;
    std::size_t max;
    std::string_view field;
  };
  const Check checks[] = {
      {wire.principal, kPrincipalMax, field::principal},
      {wire.source_device, kIdentifierMax, field::device},
      {wire.destination_device, kIdentifierMax, field::device},
      {wire.workspace_id, kIdentifierMax, field::workspace},
      {wire.host_incarnation, kIdentifierMax, field::host_incarnation},
      {wire.peer_fingerprint, kPeerFingerprintMax, field::peer_fingerprint},
  };
  for (const Check& check : checks) {
    if (auto ok = check_identifier(check.text, check.max, check.field); !ok) return std::unexpected(ok.error());
  }
  return AdmissionExpectation{wire.principal,        wire.source_device,    wire.destination_device,
                              wire.workspace_id,     wire.host_incarnation, wire.peer_fingerprint,
                              wire.connection_epoch, kSessionOperation};
}

void Revocations::prune(std::uint64_t now_ms) {
  forget_until(grants_, now_ms, [](const auto& value) { return value.second; });
  forget_until(devices_, now_ms, [](std::uint64_t until) { return until; });
}

void Revocations::revoke_grants(const std::string& workspace_id, std::uint64_t revision, std::uint64_t until_ms) {
  auto [entry, fresh] = grants_.try_emplace(workspace_id, revision, until_ms);
  if (!fresh) entry->second = {std::max(entry->second.first, revision), std::max(entry->second.second, until_ms)};
}

void Revocations::revoke_device(const std::string& device_id, std::uint64_t until_ms) {
  auto [entry, fresh] = devices_.try_emplace(device_id, until_ms);
  if (!fresh) entry->second = std::max(entry->second, until_ms);
}

base::Expected<void, TransportError> Revocations::check(const SessionGrantWire& g) const {
  if (devices_.contains(g.source_device) || devices_.contains(g.destination_device)) {
    return refuse(TransportErrorKind::DeviceRevoked);
  }
  if (auto revoked = grants_.find(g.workspace_id); revoked != grants_.end() && revoked->second.first >= g.grant_revision) {
    return refuse(TransportErrorKind::GrantRevoked);
  }
  return {};
}

base::Expected<AdmittedSession, TransportError> AdmissionVerifier::admit(const SessionGrant& grant,
                                                                         const AdmissionExpectation& expected,
                                                                         Revocations& revocations,
                                                                         std::uint64_t now_ms) {
  // A nonce is kept as long as its grant could be admitted; past that the grant is refused as
  // expired whatever its nonce.
  std::erase_if(admitted_nonces_, [&](const auto& entry) { return entry.second <= now_ms; });
  revocations.prune(now_ms);

  const SessionGrantWire& g = grant.wire();
  if (g.protocol_version != kProtocolVersion) return std::unexpected(TransportError::unsupported_protocol(g.protocol_version));
  if (now_ms < g.issued_at_ms) return refuse(TransportErrorKind::NotYetValid);
  if (now_ms >= g.expires_at_ms) return refuse(TransportErrorKind::Expired);

  struct Match {
    bool same;
    TransportErrorKind otherwise;
  };
  const Match matches[] = {
      {g.principal == expected.principal, TransportErrorKind::PrincipalMismatch},
      {g.source_device == expected.source_device, TransportErrorKind::SourceDeviceMismatch},
      {g.destination_device == expected.destination_device, TransportErrorKind::DestinationDeviceMismatch},
      {g.workspace_id == expected.workspace_id, TransportErrorKind::WorkspaceMismatch},
      {g.host_incarnation == expected.host_incarnation, TransportErrorKind::HostIncarnationMismatch},
      {g.peer_fingerprint == expected.peer_fingerprint, TransportErrorKind::PeerFingerprintMismatch},
      {g.connection_epoch == expected.connection_epoch, TransportErrorKind::ConnectionEpochMismatch},
      {expected.operation < 8 && ((grant.operations() >> expected.operation) & 1) != 0,
       TransportErrorKind::OperationNotAllowed},
  };
  for (const Match& match : matches) {
    if (!match.same) return refuse(match.otherwise);
  }

  if (auto allowed = revocations.check(g); !allowed) return std::unexpected(allowed.error());
  if (admitted_nonces_.contains(g.nonce)) return refuse(TransportErrorKind::Replay);
  if (admitted_nonces_.size() >= kAdmittedNonceMax) return refuse(TransportErrorKind::ReplayCapacity);

  admitted_nonces_.emplace(g.nonce, g.expires_at_ms);
  return AdmittedSession{g.principal,        g.session_id,       g.source_device,     g.destination_device,
                         g.workspace_id,     g.host_incarnation, g.grant_revision,    g.connection_epoch,
                         g.expires_at_ms,    g.protocol_version, grant.operations()};
}

base::Expected<void, TransportError> ActiveSessionGate::check_lifetime(std::uint64_t now_ms) const {
  if (now_ms >= session_.expires_at_ms) return refuse(TransportErrorKind::Expired);
  if (revoked_) return refuse(TransportErrorKind::DeviceRevoked);
  if (revoked_through_revision_ && session_.grant_revision <= *revoked_through_revision_) {
    return refuse(TransportErrorKind::GrantRevoked);
  }
  return {};
}

base::Expected<void, TransportError> ActiveSessionGate::check(std::uint64_t now_ms, std::string_view session_id,
                                                              std::string_view workspace_id,
                                                              std::uint64_t connection_epoch) const {
  if (auto alive = check_lifetime(now_ms); !alive) return alive;
  if (session_id != session_.session_id) return refuse(TransportErrorKind::Replay);
  if (workspace_id != session_.workspace_id) return refuse(TransportErrorKind::WorkspaceMismatch);
  if (connection_epoch != session_.connection_epoch) return refuse(TransportErrorKind::ConnectionEpochMismatch);
  return {};
}

base::Expected<void, TransportError> ActiveSessionGate::renew_verified(const SessionGrant& grant, std::uint64_t now_ms) {
  if (auto alive = check_lifetime(now_ms); !alive) return alive;
  const SessionGrantWire& g = grant.wire();
  const AdmittedSession& s = session_;
  // The nonce and the peer fingerprint are the only fields a renewal may change.
  const bool same_session = g.protocol_version == s.protocol_version && g.session_id == s.session_id &&
                            g.principal == s.principal && g.source_device == s.source_device &&
                            g.destination_device == s.destination_device && g.workspace_id == s.workspace_id &&
                            g.host_incarnation == s.host_incarnation && g.connection_epoch == s.connection_epoch &&
                            g.grant_revision == s.grant_revision && grant.operations() == s.operations;
  if (!same_session) return refuse(TransportErrorKind::Replay);
  if (now_ms < g.issued_at_ms || now_ms >= g.expires_at_ms) return refuse(TransportErrorKind::Expired);
  session_.expires_at_ms = std::max(session_.expires_at_ms, g.expires_at_ms);
  return {};
}

void ActiveSessionGate::revoke(std::string_view workspace_id, std::uint64_t revision) {
  if (workspace_id != session_.workspace_id) return;
  revoked_through_revision_ = std::max(revoked_through_revision_.value_or(0), revision);
}

std::string reconnected_presence_id(std::string_view identifier) {
  return "reconnect-" + base::sha256_hex(identifier);
}

}  // namespace remote_transport
