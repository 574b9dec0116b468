// Session grants: the wire form's strict reader against an independent writer, the checks of a
// verified grant in their order, and the move from the gateway's clock to the session clock.

#include <gtest/gtest.h>

#include <limits>

#include "remote_transport/grant.hpp"
#include "remote_transport_test_support.hpp"

namespace remote_transport_grant_test {

using namespace remote_transport;
using namespace remote_transport_test;
using namespace std::chrono_literals;

// Folds a result into one string, so the table below can hold success and each refusal in the same
// column.
std::string outcome(const base::Expected<SessionGrant, TransportError>& grant) {
  return grant ? "ok" : render(grant.error());
}

TEST(RemoteTransportGrant, WireBodiesOfAnIndependentWriterReadStrictlyAndWriteBackTheSameBytes) {
  WireScript script;
  const auto lines = script.run({"grants"});
  // The count is pinned and stops the test when it differs, so a script that printed nothing could
  // not pass by skipping the loop.
  ASSERT_EQ(lines.size(), 13u);
  std::size_t accepted = 0;
  for (const std::string& line : lines) {
    // A line is a verdict, a tab and the body. Without a tab, find gives npos and tab + 1 wraps to
    // 0, so the whole line would serve as both verdict and body.
    const auto tab = line.find('\t');
    const std::string verdict = line.substr(0, tab);
    const std::string body = line.substr(tab + 1);
    const auto wire = read_session_grant_wire(body);
    // Any verdict other than "refuse" counts as one the reader must accept.
    if (verdict == "refuse") {
      EXPECT_FALSE(wire) << body;
      continue;
    }
    ASSERT_TRUE(wire) << wire.error();
    // The comparison is byte for byte, so field order, spacing and escaping must match the other
    // writer, not just the values.
    EXPECT_EQ(session_grant_wire_json(*wire), body);
    ++accepted;
  }
  // Three of the 13 lines are accepted and the other ten refused. A reader or script change that
  // shifts this balance shows here.
  EXPECT_EQ(accepted, 3u);
  // The opposite direction: a struct written and read back must equal itself.
  EXPECT_EQ(*read_session_grant_wire(session_grant_wire_json(sample_wire())), sample_wire());
}

TEST(RemoteTransportGrant, TheReaderNamesWhatItRefuses) {
  std::string body = session_grant_wire_json(sample_wire());
  std::string missing = body;
  // The leading comma goes with the field, so what remains is still well-formed and only the
  // absence of the field can be at fault. The erased length comes from the literal, so it must
  // match the nonce in sample_wire().
  missing.erase(missing.find(",\"nonce\""), std::string_view(",\"nonce\":\"nonce_AbC-09\"").size());
  EXPECT_NE(read_session_grant_wire(missing).error().find("missing field `nonce`"), std::string::npos);
  // Dropping the last character removes the closing brace; the new field and a fresh brace then
  // follow.
  EXPECT_NE(read_session_grant_wire(body.substr(0, body.size() - 1) + ",\"extra\":1}").error().find("unknown field `extra`"),
            std::string::npos);
  EXPECT_NE(read_session_grant_wire(body.substr(0, body.size() - 1) + ",\"session_id\":\"x\"}")
                .error()
                .find("duplicate field `session_id`"),
            std::string::npos);
}

TEST(RemoteTransportGrant, VerifiedWireChecksTextsThenVersionThenLifetime) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas in the table captures
    // anything.
    void (*change)(SessionGrantWire&);
    std::string result;
  };
  // The first row shows that the unchanged sample passes, so in the rows with one change that
  // change alone decides the result. Limits come in pairs, such as 96 and 97 characters for the
  // principal, to fix the exact edge.
  const Case cases[] = {
      {"the sample", [](SessionGrantWire&) {}, "ok"},
      {"lifetime of exactly 60000 ms", [](SessionGrantWire& w) { w.expires_at_ms = w.issued_at_ms + 60000; }, "ok"},
      {"lifetime of 60001 ms", [](SessionGrantWire& w) { w.expires_at_ms = w.issued_at_ms + 60001; }, "InvalidLifetime"},
      {"equal times", [](SessionGrantWire& w) { w.expires_at_ms = w.issued_at_ms; }, "InvalidLifetime"},
      {"expiry before issue", [](SessionGrantWire& w) { w.expires_at_ms = w.issued_at_ms - 1; }, "InvalidLifetime"},
      {"principal of 96", [](SessionGrantWire& w) { w.principal = std::string(96, 'p'); }, "ok"},
      {"principal of 97", [](SessionGrantWire& w) { w.principal = std::string(97, 'p'); },
       "InvalidIdentifier(\"principal\")"},
      {"device with a space", [](SessionGrantWire& w) { w.destination_device = "dev host"; },
       "InvalidIdentifier(\"device\")"},
      {"fingerprint of 128", [](SessionGrantWire& w) { w.peer_fingerprint = std::string(128, 'F'); }, "ok"},
      {"fingerprint of 129", [](SessionGrantWire& w) { w.peer_fingerprint = std::string(129, 'F'); },
       "InvalidIdentifier(\"peer fingerprint\")"},
      {"nonce of 97", [](SessionGrantWire& w) { w.nonce = std::string(97, 'n'); }, "InvalidIdentifier(\"admission nonce\")"},
      {"session of 65", [](SessionGrantWire& w) { w.session_id = std::string(65, 's'); }, "InvalidIdentifier(\"session\")"},
      {"incarnation with a slash", [](SessionGrantWire& w) { w.host_incarnation = "a/b"; },
       "InvalidIdentifier(\"host incarnation\")"},
      {"the session is checked before the principal",
       [](SessionGrantWire& w) {
         // Both texts are invalid at once, so the error shows which check runs first.
         w.session_id = "";
         w.principal = "";
       },
       "InvalidIdentifier(\"session\")"},
      {"version 2", [](SessionGrantWire& w) { w.protocol_version = 2; }, "UnsupportedProtocol(2)"},
      {"version 2 after every text has passed",
       [](SessionGrantWire& w) {
         // Version 2 alone gives UnsupportedProtocol(2), as the row above shows. Getting the
         // workspace error here proves that the texts are judged earlier.
         w.protocol_version = 2;
         w.workspace_id = "";
       },
       "InvalidIdentifier(\"workspace\")"},
      {"version before lifetime",
       [](SessionGrantWire& w) {
         // Revision 0 alone gives InvalidLifetime, so with both faults present the version error
         // must win.
         w.protocol_version = 2;
         w.grant_revision = 0;
       },
       "UnsupportedProtocol(2)"},
      {"revision 0", [](SessionGrantWire& w) { w.grant_revision = 0; }, "InvalidLifetime"},
      {"epoch 0", [](SessionGrantWire& w) { w.connection_epoch = 0; }, "InvalidLifetime"},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh sample, so no change carries over into the next.
    SessionGrantWire wire = sample_wire();
    c.change(wire);
    const auto grant = SessionGrant::from_verified_wire(wire);
    EXPECT_EQ(outcome(grant), c.result) << c.name;
    if (grant) {
      // The grant must carry the checked wire unaltered, including values that sit exactly on a
      // limit.
      EXPECT_EQ(grant->wire(), wire);
      EXPECT_EQ(grant->operations(), 3);
    }
  }
  // The same wire passes in the first row above, so the second argument of 0 is what is refused
  // here.
  EXPECT_EQ(outcome(SessionGrant::issue(sample_wire(), 0)), "InvalidLifetime");
}

TEST(RemoteTransportGrant, LocalGrantKeepsTheTimeRunAndTheTimeLeftAnchoredAtLocalNow) {
  // One reading serves both as the time of the observation and as the current time, so no time
  // passes between them and the server clock reads exactly server_now.
  const base::MonoTime observed = base::mono_now();
  struct Case {
    std::uint64_t issued, expires, server_now, local_now;
    std::string result;
    // Rows that expect a refusal leave these at 0; the loop moves on before reading them.
    std::uint64_t local_issued = 0, local_expires = 0;
  };
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // In the first row 11000 - 1000 = 10000 ms have run and 61000 - 11000 = 50000 ms are left.
  // Around a local now of 500000 that gives 490000 and 550000. The rows at 60999 and 61000 show
  // that a grant is already expired at its expiry time itself.
  const Case cases[] = {
      {1000, 61000, 11000, 500000, "ok", 490000, 550000},
      // A server time before the issue time counts as no time elapsed.
      {1000, 61000, 500, 500000, "ok", 500000, 560000},
      // A local now smaller than the time run gives an issue time of 0.
      {1000, 61000, 11000, 4000, "ok", 0, 54000},
      {1000, 61000, 60999, 500000, "ok", 440001, 500001},
      {1000, 61000, 61000, 500000, "Native(Contract(Expired))"},
      {1000, 61001, 11000, 500000, "Native(Contract(InvalidLifetime))"},
      {1000, 1000, 11000, 500000, "Native(Contract(InvalidLifetime))"},
      // Saturating at the end of the local clock; the lifetime is then too short to be empty.
      {1000, 61000, 11000, max - 10, "ok", max - 10 - 10000, max},
  };
  for (const Case& c : cases) {
    ServerClockSlot slot;
    slot.store(ServerClock{c.server_now, observed});
    const auto grant = local_grant(slot, sample_wire(c.issued, c.expires), c.local_now, observed);
    ASSERT_EQ(grant ? "ok" : render(grant.error()), c.result) << c.issued << " " << c.server_now;
    if (!grant) continue;
    EXPECT_EQ(grant->wire().issued_at_ms, c.local_issued);
    // In the last row max - 10 + 50000 would wrap around, so the expiry stops at max and the local
    // lifetime is 10010 ms.
    EXPECT_EQ(grant->wire().expires_at_ms, c.local_expires);
  }

  // The server clock advances with the monotonic clock from its observation.
  ServerClockSlot slot;
  // Ten seconds after the observation the server clock reads 11000, so again 10000 ms have run and
  // the issue time is 500000 - 10000.
  slot.store(ServerClock{1000, observed});
  EXPECT_EQ(local_grant(slot, sample_wire(), 500000, observed + 10s)->wire().issued_at_ms, 490000u);

  // The lifetime and expiry are judged before any text, and no observation is no time to guess.
  SessionGrantWire bad_texts = sample_wire();
  // At server time 61000 the sample has expired and its principal is invalid too; the Expired
  // result shows which is judged first.
  bad_texts.principal = "";
  slot.store(ServerClock{61000, observed});
  EXPECT_EQ(render(local_grant(slot, bad_texts, 500000, observed).error()), "Native(Contract(Expired))");
  // An empty slot holds no server time, so the conversion fails instead of falling back on the
  // local clock.
  EXPECT_EQ(local_grant(ServerClockSlot{}, sample_wire()).error(), SignalingError(SignalingErrorKind::ServerTimingUnavailable));
}

TEST(RemoteTransportGrant, TheSessionClockNeverGoesBackAndFollowsTheWallClock) {
  std::uint64_t last = now_ms();
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t next = now_ms();
    // Readings within the same millisecond are equal, so the test asks for no decrease rather than
    // a rise.
    EXPECT_GE(next, last);
    last = next;
  }
  // Based on the wall clock, read once: within a minute of it while the wall clock is not moved.
  const std::uint64_t wall = base::wall_ms();
  // The smaller value is taken from the larger because an unsigned difference the other way would
  // wrap to a huge number.
  EXPECT_LT(wall > last ? wall - last : last - wall, 60000u);
}

}  // namespace remote_transport_grant_test
