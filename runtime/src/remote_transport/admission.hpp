#pragma once
// Admission of a session against its verified grant, and the gate that every send, receive and
// renewal of a running session passes.
//
// The verifier holds the record of admitted nonces. A grant's nonce is single-use for the whole of
// its life, so the record must outlive one attempt: the host keeps one verifier per serving loop and
// the viewer one per session loop, and every attempt of that loop admits through it. A verifier
// made afresh for each attempt would let a grant replayed within its minute be admitted again.
// The record keeps a nonce past its grant's expiry while it has room, so that a replay that comes
// late is still told as one: the session it names may have been renewed and still be running.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "remote_transport/errors.hpp"
#include "remote_transport/grant.hpp"
#include "remote_transport/identifiers.hpp"

namespace remote_transport {

// Admitted nonces kept at once. A full record makes room by forgetting the nonce whose grant
// expired first; with every grant in it unexpired, admission refuses rather than forget one.
inline constexpr std::size_t kAdmittedNonceMax = 4096;
// The operation a device asks a session for.
inline constexpr std::uint8_t kSessionOperation = 1;

// What a device expects of the session it admits. The peer layer replaces `peer_fingerprint` with
// the fingerprint of the remote description it actually received before it admits.
struct AdmissionExpectation {
  std::string principal;
  std::string source_device;
  std::string destination_device;
  std::string workspace_id;
  std::string host_incarnation;
  std::string peer_fingerprint;
  std::uint64_t connection_epoch = 0;
  std::uint8_t operation = kSessionOperation;
};

// The expectation a grant's wire form describes, with operation 1; InvalidIdentifier naming the
// first field that breaks the rule.
base::Expected<AdmissionExpectation, TransportError> expectation(const SessionGrantWire& wire);

struct AdmittedSession {
  std::string principal;
  std::string session_id;
  std::string source_device;
  std::string destination_device;
  std::string workspace_id;
  std::string host_incarnation;
  std::uint64_t grant_revision = 0;
  std::uint64_t connection_epoch = 0;
  std::uint64_t expires_at_ms = 0;  // session clock
  std::uint16_t protocol_version = kProtocolVersion;
  std::uint8_t operations = 0;

  bool operator==(const AdmittedSession&) const = default;
};

// Revocations from a source that knows of them. Grants of `workspace_id` at or below `revision`
// are revoked until `until_ms` (session clock); a second entry for the workspace keeps the larger
// revision and the later until time.
class Revocations {
 public:
  void revoke_grants(const std::string& workspace_id, std::uint64_t revision, std::uint64_t until_ms);
  void revoke_device(const std::string& device_id, std::uint64_t until_ms);
  // Forgets the revocations whose until time is at or before `now_ms`.
  void prune(std::uint64_t now_ms);
  // DeviceRevoked when either device of the grant is revoked, else GrantRevoked when its revision is.
  base::Expected<void, TransportError> check(const SessionGrantWire& grant) const;

 private:
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> grants_;  // revision, until
  std::map<std::string, std::uint64_t, std::less<>> devices_;                           // until
};

class AdmissionVerifier {
 public:
  // Checks the grant against the expectation, `revocations` and the nonce record at `now_ms`
  // (session clock), first forgetting the nonces and revocations that have run out. A nonce in the
  // record is a Replay only once every other check has passed, so a grant failing one of those is
  // told why. On success the nonce is recorded with the grant's expiry. A refusal records nothing.
  base::Expected<AdmittedSession, TransportError> admit(const SessionGrant& grant, const AdmissionExpectation& expected,
                                                        Revocations& revocations, std::uint64_t now_ms);
  // The same against the verifier's own revocations, for a verifier that is the only one.
  base::Expected<AdmittedSession, TransportError> admit(const SessionGrant& grant, const AdmissionExpectation& expected,
                                                        std::uint64_t now_ms) {
    return admit(grant, expected, revocations_, now_ms);
  }
  // Forgets the own revocations whose until time is at or before `now_ms`.
  void prune_authority(std::uint64_t now_ms) { revocations_.prune(now_ms); }

  // A source of revocations fills these (see `Revocations`).
  void revoke_grants(const std::string& workspace_id, std::uint64_t revision, std::uint64_t until_ms) {
    revocations_.revoke_grants(workspace_id, revision, until_ms);
  }
  void revoke_device(const std::string& device_id, std::uint64_t until_ms) {
    revocations_.revoke_device(device_id, until_ms);
  }

  std::size_t admitted_nonce_count() const { return admitted_nonces_.size(); }

 private:
  std::map<std::string, std::uint64_t, std::less<>> admitted_nonces_;  // nonce -> grant expiry
  Revocations revocations_;
};

// The revocations that every verifier given them consults, however late it was made: a source of
// revocations fills them from another thread at any time, and a verifier made after a revocation
// refuses as one made before it does.
class SharedRevocations {
 public:
  void revoke_grants(const std::string& workspace_id, std::uint64_t revision, std::uint64_t until_ms) {
    std::lock_guard lock(mutex_);
    revocations_.revoke_grants(workspace_id, revision, until_ms);
  }
  void revoke_device(const std::string& device_id, std::uint64_t until_ms) {
    std::lock_guard lock(mutex_);
    revocations_.revoke_device(device_id, until_ms);
  }

 private:
  friend class SharedVerifier;
  std::mutex mutex_;
  Revocations revocations_;
};
using RevocationsRef = std::shared_ptr<SharedRevocations>;

// The verifier of one host or viewer loop, kept for the loop's life: every attempt of the loop
// admits through it, against the revocations it was given (by default its own, which nobody else
// fills).
class SharedVerifier {
 public:
  explicit SharedVerifier(RevocationsRef revocations = std::make_shared<SharedRevocations>())
      : revocations_(std::move(revocations)) {}
  base::Expected<AdmittedSession, TransportError> admit(const SessionGrant& grant, const AdmissionExpectation& expected,
                                                        std::uint64_t now_ms) {
    // The verifier's lock, then the revocations': nothing takes them the other way round, and a
    // revocation waits at most for one admission, a few map look-ups.
    std::lock_guard lock(mutex_);
    std::lock_guard revocations_lock(revocations_->mutex_);
    return verifier_.admit(grant, expected, revocations_->revocations_, now_ms);
  }

 private:
  std::mutex mutex_;
  AdmissionVerifier verifier_;
  RevocationsRef revocations_;
};
using VerifierRef = std::shared_ptr<SharedVerifier>;

// The running session's gate, shared by the sending side, the receiving side and the renewals of
// one channel; its owner keeps it behind a mutex, locked after the scheduler's or reassembler's.
class ActiveSessionGate {
 public:
  explicit ActiveSessionGate(AdmittedSession session) : session_(std::move(session)) {}

  // Expired, DeviceRevoked or GrantRevoked: whether the session may still carry anything.
  base::Expected<void, TransportError> check_lifetime(std::uint64_t now_ms) const;
  // The whole check, also refusing a caller of another session (Replay), workspace or epoch.
  base::Expected<void, TransportError> check(std::uint64_t now_ms, std::string_view session_id,
                                             std::string_view workspace_id, std::uint64_t connection_epoch) const;
  // Extends the session with a renewed grant of the same session; never shortens it. A refusal
  // leaves the gate unchanged.
  base::Expected<void, TransportError> renew_verified(const SessionGrant& grant, std::uint64_t now_ms);
  // A revocation of grants of `workspace_id` at or below `revision`; the revoked revision only rises.
  void revoke(std::string_view workspace_id, std::uint64_t revision);
  // Ends the session for good: every later check fails with DeviceRevoked.
  void mark_revoked() { revoked_ = true; }

  const AdmittedSession& session() const { return session_; }
  std::optional<std::uint64_t> revoked_through_revision() const { return revoked_through_revision_; }
  bool revoked() const { return revoked_; }

 private:
  std::optional<std::uint64_t> revoked_through_revision_;
  AdmittedSession session_;
  bool revoked_ = false;
};

// "reconnect-" and the lower-case hexadecimal SHA-256 of the identifier's bytes.
std::string reconnected_presence_id(std::string_view identifier);

}  // namespace remote_transport
