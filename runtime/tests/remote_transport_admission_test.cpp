// Admission of a session against its grant, the nonce record kept across attempts, revocations, and
// the gate of a running session with its renewals and revocation.

#include <gtest/gtest.h>

#include "remote_transport/admission.hpp"
#include "remote_transport_test_support.hpp"

namespace remote_transport_admission_test {

using namespace remote_transport;
using namespace remote_transport_test;

// Dereferences the result of `issue` without looking at it, so the wire and operation byte passed
// in must be ones that `issue` accepts. The default set gives the sample grant the operation that
// the sample expectation asks for.
SessionGrant grant_of(SessionGrantWire wire, std::uint8_t operations = kGatewayOperations) {
  return *SessionGrant::issue(std::move(wire), operations);
}

// Builds a new expectation on each call, so a case can change one field without touching the next
// case.
AdmissionExpectation sample_expectation() { return *expectation(sample_wire()); }

// Folds success and failure into one string, so a table needs a single result column. The error is
// a bare TransportError, which is why the names appear without the Native(Contract(...)) wrapping
// that a SignalingError renders.
std::string outcome(const base::Expected<AdmittedSession, TransportError>& admitted) {
  return admitted ? "ok" : render(admitted.error());
}

TEST(RemoteTransportAdmission, ExpectationCopiesTheWireAndChecksItsTextsInOrder) {
  const AdmissionExpectation e = sample_expectation();
  EXPECT_EQ(e.principal, "user:42");
  EXPECT_EQ(e.destination_device, "dev-host");
  EXPECT_EQ(e.peer_fingerprint, "sha-256:AB:CD");
  EXPECT_EQ(e.connection_epoch, 11u);
  EXPECT_EQ(e.operation, 1);
  SessionGrantWire wire = sample_wire();
  wire.peer_fingerprint = "";
  // Two texts are now wrong at once: an empty fingerprint and a device with a space. The device is
  // reported first, and the fingerprint shows only once the device is repaired, which pins the
  // order of the checks.
  wire.source_device = "a b";
  EXPECT_EQ(expectation(wire).error(), TransportError::invalid_identifier(field::device));
  wire.source_device = "ok";
  EXPECT_EQ(expectation(wire).error(), TransportError::invalid_identifier(field::peer_fingerprint));
}

TEST(RemoteTransportAdmission, AdmitChecksInOrderAndReportsTheFirstDifference) {
  struct Case {
    const char* name;
    void (*grant)(SessionGrantWire&);
    void (*expected)(AdmissionExpectation&);
    // The lifetime includes its start and excludes its end: the sample grant runs from 1000 to
    // 61000, so 999 is NotYetValid, 1000 is admitted and 61000 is already Expired.
    std::uint64_t now;
    // A bit set in which bit n allows operation n. The sample expectation asks for operation 1, so
    // the value 1 (operation 0 alone) is refused, while 2 and 3 pass.
    std::uint8_t operations;
    std::string result;
  };
  const auto same = [](SessionGrantWire&) {};
  const auto expect = [](AdmissionExpectation&) {};
  const Case cases[] = {
      {"at exactly its issue time", same, expect, 1000, 3, "ok"},
      {"1 ms before its issue time", same, expect, 999, 3, "NotYetValid"},
      {"at exactly its expiry", same, expect, 61000, 3, "Expired"},
      {"a wrong principal and workspace", same,
       [](AdmissionExpectation& e) {
         // Principal and workspace both differ here, and the principal is the one reported, so it
         // is compared before the workspace.
         e.principal = "user:43";
         e.workspace_id = "ws-2";
       },
       5000, 3, "PrincipalMismatch"},
      {"another viewer", same, [](AdmissionExpectation& e) { e.source_device = "x"; }, 5000, 3, "SourceDeviceMismatch"},
      {"another host", same, [](AdmissionExpectation& e) { e.destination_device = "x"; }, 5000, 3,
       "DestinationDeviceMismatch"},
      {"another workspace", same, [](AdmissionExpectation& e) { e.workspace_id = "ws-2"; }, 5000, 3, "WorkspaceMismatch"},
      {"another incarnation", same, [](AdmissionExpectation& e) { e.host_incarnation = "inc-8"; }, 5000, 3,
       "HostIncarnationMismatch"},
      {"the certificate of a different peer", same,
       [](AdmissionExpectation& e) { e.peer_fingerprint = "sha-256:EE:FF"; }, 5000, 3, "PeerFingerprintMismatch"},
      {"another epoch", same, [](AdmissionExpectation& e) { e.connection_epoch = 12; }, 5000, 3,
       "ConnectionEpochMismatch"},
      {"operation set {0}", same, expect, 5000, 1, "OperationNotAllowed"},
      {"operation set {1}", same, expect, 5000, 2, "ok"},
      {"byte comparison, not case", same, [](AdmissionExpectation& e) { e.principal = "USER:42"; }, 5000, 3,
       "PrincipalMismatch"},
  };
  for (const Case& c : cases) {
    SessionGrantWire wire = sample_wire();
    c.grant(wire);
    AdmissionExpectation expected = sample_expectation();
    c.expected(expected);
    // Each case needs its own verifier: an admission records the nonce and every row uses the
    // sample one, so with a shared verifier the second row expecting "ok" would come back as
    // "Replay".
    AdmissionVerifier verifier;
    const auto admitted = verifier.admit(grant_of(wire, c.operations), expected, c.now);
    EXPECT_EQ(outcome(admitted), c.result) << c.name;
    // Only an admission records a nonce. A refused grant leaves the record empty, so the refusal
    // does not use the grant up.
    EXPECT_EQ(verifier.admitted_nonce_count(), admitted ? 1u : 0u) << c.name;
  }

  AdmissionVerifier verifier;
  const auto admitted = verifier.admit(grant_of(sample_wire()), sample_expectation(), 1000);
  AdmittedSession expected = sample_session();
  // The grant was issued with kGatewayOperations, and the admitted session is expected to carry
  // that set as 3, operations 0 and 1 together.
  expected.operations = 3;
  EXPECT_EQ(*admitted, expected);
}

// A replayed grant is told as a replay only when nothing else is wrong with it: a grant that fails
// another check as well is refused for that one, and a nonce past its grant's expiry is forgotten.
TEST(RemoteTransportAdmission, AReplayIsToldOnlyAfterEveryOtherCheck) {
  struct Case {
    const char* name;
    std::uint64_t now;
    // Takes the verifier as well as the expectation because revocations are made on the verifier.
    // It runs between the two admissions, so a revocation meets a nonce that is already recorded.
    void (*change)(AdmissionVerifier&, AdmissionExpectation&);
    std::uint8_t operations;
    std::string result;
    // Expired nonces are dropped even when the grant on offer is refused: at 61000 the record goes
    // from 1 to 0 although the answer is "Expired". At 500, with the clock set back, the nonce
    // stays.
    std::size_t nonces_after;
  };
  const auto same = [](AdmissionVerifier&, AdmissionExpectation&) {};
  const Case cases[] = {
      {"within its lifetime", 30000, same, 3, "Replay", 1},
      {"before its issue time, the clock set back", 500, same, 3, "NotYetValid", 1},
      {"at its expiry", 61000, same, 3, "Expired", 0},
      {"an hour past its expiry", 3661000, same, 3, "Expired", 0},
      {"for another principal", 30000, [](AdmissionVerifier&, AdmissionExpectation& e) { e.principal = "user:43"; },
       3, "PrincipalMismatch", 1},
      {"offered by the certificate of another peer", 30000,
       [](AdmissionVerifier&, AdmissionExpectation& e) { e.peer_fingerprint = "sha-256:EE:FF"; }, 3,
       "PeerFingerprintMismatch", 1},
      {"without the operation", 30000, same, 1, "OperationNotAllowed", 1},
      {"its viewer revoked since", 30000,
       [](AdmissionVerifier& v, AdmissionExpectation&) { v.revoke_device("dev-viewer", 90000); }, 3, "DeviceRevoked",
       1},
      {"its revision revoked since", 30000,
       [](AdmissionVerifier& v, AdmissionExpectation&) { v.revoke_grants("ws-1", 5, 90000); }, 3, "GrantRevoked", 1},
  };
  for (const Case& c : cases) {
    AdmissionVerifier verifier;
    // This first admission puts the nonce in the record. Without it no later row could tell a
    // replay, hence the ASSERT.
    ASSERT_TRUE(verifier.admit(grant_of(sample_wire()), sample_expectation(), 1000)) << c.name;
    AdmissionExpectation expected = sample_expectation();
    c.change(verifier, expected);
    // The second grant comes from the same sample wire and so has the same nonce, even where its
    // operation set differs.
    EXPECT_EQ(outcome(verifier.admit(grant_of(sample_wire(), c.operations), expected, c.now)), c.result) << c.name;
    EXPECT_EQ(verifier.admitted_nonce_count(), c.nonces_after) << c.name;
  }
}

// The record holds at most 4096 nonces and forgets every nonce whose grant has expired before it
// looks at a grant; full of unexpired ones, it refuses a new nonce, a replay still told as such.
TEST(RemoteTransportAdmission, TheNonceRecordIsBoundedAndForgetsExpiredNoncesFirst) {
  // Only the nonce differs from the sample wire, so these grants last until 61000 and stay
  // unexpired at all the times used below.
  const auto grant_n = [](std::string nonce) {
    SessionGrantWire wire = sample_wire();
    wire.nonce = std::move(nonce);
    return grant_of(wire);
  };
  AdmissionVerifier verifier;
  // Grant i expires at 2000 + i. At 1500 all of them are still live and the record is full; from
  // 2000 on, exactly one more falls out with each millisecond.
  for (std::size_t i = 0; i < kAdmittedNonceMax; ++i) {
    SessionGrantWire wire = sample_wire(1000, 2000 + i);
    wire.nonce = "n-" + std::to_string(i);
    ASSERT_TRUE(verifier.admit(grant_of(wire), sample_expectation(), 1000));
  }
  EXPECT_EQ(outcome(verifier.admit(grant_n("n-new"), sample_expectation(), 1500)), "ReplayCapacity");
  // The replay check comes before the capacity check, and it goes by the nonce: this grant expires
  // at 61000, not at 2005 like the first n-5, and is still a replay.
  EXPECT_EQ(outcome(verifier.admit(grant_n("n-5"), sample_expectation(), 1500)), "Replay");
  // n-0's grant expired at 2000: forgotten, it leaves room for a new one.
  EXPECT_EQ(outcome(verifier.admit(grant_n("n-new"), sample_expectation(), 2000)), "ok");
  // One nonce left and one came in, so the record is full again.
  EXPECT_EQ(verifier.admitted_nonce_count(), kAdmittedNonceMax);
  SessionGrantWire forgotten = sample_wire(1000, 2000);
  forgotten.nonce = "n-0";
  // With n-0 forgotten, the replay check no longer knows this grant, but its expiry still keeps it
  // out. That is why a nonce may be dropped once its grant has expired, and not sooner.
  EXPECT_EQ(outcome(verifier.admit(grant_of(forgotten), sample_expectation(), 2001)), "Expired");
  // n-1's expired at 2001: the refusal of its grant has already forgotten it.
  SessionGrantWire expired = sample_wire(1000, 2001);
  expired.nonce = "n-1";
  EXPECT_EQ(outcome(verifier.admit(grant_of(expired), sample_expectation(), 2001)), "Expired");
  // The record was full at 2000; at 2001 n-1 falls out and neither of the two refused grants takes
  // its place, which leaves one free slot.
  EXPECT_EQ(verifier.admitted_nonce_count(), kAdmittedNonceMax - 1);
  EXPECT_EQ(outcome(verifier.admit(grant_n("n-newer"), sample_expectation(), 2001)), "ok");
  // n-newer took the only free slot, and n-2 lives until 2002, so nothing more can be dropped at
  // 2001.
  EXPECT_EQ(outcome(verifier.admit(grant_n("n-newest"), sample_expectation(), 2001)), "ReplayCapacity");
  EXPECT_EQ(verifier.admitted_nonce_count(), kAdmittedNonceMax);
}

TEST(RemoteTransportAdmission, RevocationsRefuseUntilTheirTimeThenAreForgotten) {
  struct Case {
    const char* name;
    std::uint64_t revision;
    std::uint64_t now;
    std::string result;
  };
  const Case cases[] = {
      {"revoked device, future until", 3, 5000, "DeviceRevoked"},
      {"revoked device, until passed", 3, 9000, "ok"},
      {"revision 5 of a workspace revoked through 5", 5, 5000, "GrantRevoked"},
      {"revision 6", 6, 5000, "ok"},
  };
  for (const Case& c : cases) {
    AdmissionVerifier verifier;
    // The revision also selects the setup: 3 revokes the host device, any other value revokes the
    // workspace's grants. A new row with revision 3 therefore gets the device revocation.
    if (c.revision == 3) {
      // The revocation holds while the time is below 9000 and is over at 9000 itself. This one
      // names the destination device; the replay test revokes the viewer, so both ends of a
      // session are checked.
      verifier.revoke_device("dev-host", 9000);
    } else {
      verifier.revoke_grants("ws-1", 5, 50000);
      // The earlier time does not shorten the revocation either: revision 5 is still refused at
      // 5000, long after 10.
      verifier.revoke_grants("ws-1", 2, 10);  // never lowers the revoked revision
    }
    SessionGrantWire wire = sample_wire();
    wire.grant_revision = c.revision;
    EXPECT_EQ(outcome(verifier.admit(grant_of(wire), sample_expectation(), c.now)), c.result) << c.name;
  }
}

TEST(RemoteTransportGate, TheCheckReportsTheFirstFailingStep) {
  struct Case {
    const char* name;
    void (*change)(ActiveSessionGate&);
    std::uint64_t now;
    // Several rows are wrong in later steps too, so the result shows which step comes first. At
    // 61000 the session, workspace and epoch all differ and the answer is "Expired"; with a wrong
    // session, workspace and epoch before expiry it is "Replay", the name used for a foreign
    // session.
    std::string session, workspace;
    std::uint64_t epoch;
    std::string result;
  };
  const auto none = [](ActiveSessionGate&) {};
  const Case cases[] = {
      {"running", none, 60999, "sess-1", "ws-1", 11, "ok"},
      {"at its expiry", none, 61000, "x", "x", 0, "Expired"},
      {"revoked before a mismatch", [](ActiveSessionGate& g) { g.mark_revoked(); }, 5000, "x", "ws-1", 11, "DeviceRevoked"},
      {"revision revoked", [](ActiveSessionGate& g) { g.revoke("ws-1", 3); }, 5000, "x", "ws-1", 11, "GrantRevoked"},
      {"revocation of another workspace", [](ActiveSessionGate& g) { g.revoke("ws-2", 9); }, 5000, "sess-1", "ws-1", 11, "ok"},
      {"revocation below the revision", [](ActiveSessionGate& g) { g.revoke("ws-1", 2); }, 5000, "sess-1", "ws-1", 11, "ok"},
      {"another session", none, 5000, "sess-2", "ws-2", 12, "Replay"},
      {"another workspace", none, 5000, "sess-1", "ws-2", 12, "WorkspaceMismatch"},
      {"another epoch", none, 5000, "sess-1", "ws-1", 12, "ConnectionEpochMismatch"},
  };
  for (const Case& c : cases) {
    // Revocations stay with a gate, so each case starts from a new one. The sample session has
    // revision 3: revoking through 3 stops it, revoking through 2 does not.
    ActiveSessionGate gate(sample_session());
    c.change(gate);
    const auto checked = gate.check(c.now, c.session, c.workspace, c.epoch);
    EXPECT_EQ(checked ? "ok" : render(checked.error()), c.result) << c.name;
  }

  // A later revocation at a lower revision does not lower the revoked revision.
  ActiveSessionGate gate(sample_session());
  gate.revoke("ws-1", 7);
  gate.revoke("ws-1", 3);
  EXPECT_EQ(gate.revoked_through_revision(), 7u);
}

TEST(RemoteTransportGate, RenewalsExtendTheSameSessionAndNeverShortenIt) {
  struct Case {
    const char* name;
    void (*change)(SessionGrantWire&);
    std::uint8_t operations;
    std::uint64_t now;
    std::string result;
    // The session's expiry after the call, whatever the result. A refused renewal must leave 61000
    // in place.
    std::uint64_t expiry;
  };
  const Case cases[] = {
      {"later expiry and a new nonce and fingerprint",
       [](SessionGrantWire& w) {
         // A renewal need not match the session's nonce or peer fingerprint, whereas a different
         // epoch, revision or operation set is answered with "Replay".
         w.issued_at_ms = 20000;
         w.expires_at_ms = 80000;
         w.nonce = "nonce-2";
         w.peer_fingerprint = "other";
       },
       3, 30000, "ok", 80000},
      {"earlier expiry",
       [](SessionGrantWire& w) {
         // This grant is valid at 30000, so the renewal succeeds, but the session keeps the later
         // of the two expiries: 61000, not 40000.
         w.issued_at_ms = 0;
         w.expires_at_ms = 40000;
       },
       3, 30000, "ok", 61000},
      {"another epoch", [](SessionGrantWire& w) { w.connection_epoch = 12; }, 3, 30000, "Replay", 61000},
      {"another revision", [](SessionGrantWire& w) { w.grant_revision = 4; }, 3, 30000, "Replay", 61000},
      {"another operation set", [](SessionGrantWire&) {}, 2, 30000, "Replay", 61000},
      {"at the session's expiry, however valid the grant",
       [](SessionGrantWire& w) {
         // The session's own expiry is checked as well as the grant's. At 61000 the session is
         // over, and a grant valid until 90000 cannot bring it back.
         w.issued_at_ms = 60000;
         w.expires_at_ms = 90000;
       },
       3, 61000, "Expired", 61000},
      {"before the new grant's issue time",
       [](SessionGrantWire& w) {
         // Here a grant used before its issue time is told as "Expired", not as "NotYetValid" as
         // in `admit`.
         w.issued_at_ms = 40000;
         w.expires_at_ms = 90000;
       },
       3, 30000, "Expired", 61000},
  };
  for (const Case& c : cases) {
    ActiveSessionGate gate(sample_session());
    SessionGrantWire wire = sample_wire();
    c.change(wire);
    const auto renewed = gate.renew_verified(grant_of(wire, c.operations), c.now);
    EXPECT_EQ(renewed ? "ok" : render(renewed.error()), c.result) << c.name;
    EXPECT_EQ(gate.session().expires_at_ms, c.expiry) << c.name;
  }

  ActiveSessionGate revoked(sample_session());
  // Revoking through 7 covers the session's revision 3, so a grant for the same session is refused
  // although 5000 lies within its lifetime.
  revoked.revoke("ws-1", 7);
  EXPECT_EQ(revoked.renew_verified(grant_of(sample_wire()), 5000).error().kind, TransportErrorKind::GrantRevoked);
}

TEST(RemoteTransportAdmission, ReconnectedPresenceIdIsTheDigestOfTheIdentifier) {
  const std::string id = reconnected_presence_id("installation-00ff");
  // 10 characters of "reconnect-" and the 64 hex digits of a SHA-256 digest.
  EXPECT_EQ(id.size(), 74u);
  EXPECT_TRUE(id.starts_with("reconnect-"));
  // The same identifier must give the same id on every call, so nothing random or time-based may
  // enter it.
  EXPECT_EQ(id, reconnected_presence_id("installation-00ff"));
  EXPECT_EQ(reconnected_presence_id("abc"), "reconnect-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace remote_transport_admission_test
