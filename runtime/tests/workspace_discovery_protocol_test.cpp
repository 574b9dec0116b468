/*
 * Pins down the wire format of the discovery protocol by handing literal texts straight to its
 * readers and writers, with no service or connection involved. Incoming replies and error bodies
 * are checked for what the readers accept or refuse, outgoing request bodies for their exact
 * bytes, and the text a device signs for its exact lines. Most checks are rows of a table run by
 * one loop, so a new rule usually means a new row. The tests share only constant fixtures, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "workspace_discovery_protocol/workspace_discovery_protocol.hpp"

namespace discovery_protocol_test {

namespace discovery_wire = workspace_discovery_protocol;

namespace {

// Has to end in its closing brace with nothing after it. One case cuts off the last character to
// slip in an extra key, and with trailing white space it would build broken JSON and be refused
// for the wrong reason.
const std::string device_json =
    R"({"id":"dev-1","displayName":"Desk","platform":"linux","clientVersion":"1.0","revision":3,)"
    R"("revoked":false,"online":true,"availabilityEnabled":true,"policyRevision":2})";
const std::string workspace_json =
    R"({"id":"ws-1","hostDeviceId":"dev-1","displayName":"Main","protocolVersion":1,"revision":4,)"
    R"("grantRevision":1,"published":true,"remoteAccessEnabled":true,"hostOnline":false,"serverTimeMs":5})";

// Which reader a case runs, as accept-or-refuse.
using Reader = std::function<bool(std::string_view)>;
// Each reader returns its own result type, so this reduces them to one signature that a single
// table can hold. The parsed value is thrown away: a passing row proves that a body was accepted,
// not that its fields landed in the right members.
template <class F>
Reader accepts(F f) {
  return [f](std::string_view body) { return f(body).has_value(); };
}

struct ReplyCase {
  const char* name;
  Reader reader;
  // Owned text, because many rows are joined at run time from the fixtures above.
  std::string body;
  bool accepted;
};

}  // namespace

// Refused rows mostly differ from an accepted one in a single detail, which ties the refusal to
// that detail. Keep this when adding rows, since a body with two faults would still pass after one
// of the two checks was lost.
TEST(WorkspaceDiscoveryProtocol, RepliesAreReadStrictly) {
  // The status may be a bare word or an object with that word as key and null as value. Its case
  // matters, and strictness reaches into the nested device: one unknown key there refuses the
  // whole reply.
  const Reader enrollment = accepts(discovery_wire::read_enrollment_result);
  const Reader availability = accepts(discovery_wire::read_availability_policy_result);
  const Reader workspace = accepts(discovery_wire::read_workspace_projection);
  const Reader withdrawal = accepts(discovery_wire::read_withdrawal_result);
  // In object form the workspace may be left out or null. In array form fields go by position, so
  // the fourth place must be there even when it only holds null.
  const Reader state = accepts(discovery_wire::read_registration_state_response);
  // Times must be plain unsigned digits that fit 64 bits: 18446744073709551615 passes, one more is
  // refused, and so are 1.0 and 1e3 although both are whole numbers. The row with the largest time
  // also passes with an expiry of 2, so the reader does not compare the times with each other.
  const Reader lease = accepts(discovery_wire::read_presence_lease);
  // The next offset may be absent, null or a number, and an empty item list is fine. One item of
  // the wrong kind refuses the whole page.
  const Reader devices = accepts(discovery_wire::read_device_page);
  const Reader workspaces = accepts(discovery_wire::read_workspace_page);
  const std::vector<ReplyCase> cases = {
      {"enrolment", enrollment, R"({"device":)" + device_json + R"(,"enrollmentStatus":"created","serverTimeMs":9})", true},
      {"enrolment existing in object form", enrollment,
       R"({"device":)" + device_json + R"(,"enrollmentStatus":{"existing":null},"serverTimeMs":9})", true},
      {"enrolment status with a capital", enrollment,
       R"({"device":)" + device_json + R"(,"enrollmentStatus":"Created","serverTimeMs":9})", false},
      {"extra key in the nested device", enrollment,
       R"({"device":)" + device_json.substr(0, device_json.size() - 1) +
           R"(,"x":1},"enrollmentStatus":"created","serverTimeMs":9})",
       false},
      {"extra key at the top", lease, R"({"serverTimeMs":1,"leaseExpiresAtMs":2,"heartbeatAfterMs":1,"x":0})", false},
      {"repeated key", lease, R"({"serverTimeMs":1,"serverTimeMs":1,"leaseExpiresAtMs":2,"heartbeatAfterMs":1})", false},
      {"missing key", lease, R"({"serverTimeMs":1,"leaseExpiresAtMs":2})", false},
      {"lease", lease, R"({"serverTimeMs":1,"leaseExpiresAtMs":2,"heartbeatAfterMs":1})", true},
      {"time as 1.0", lease, R"({"serverTimeMs":1.0,"leaseExpiresAtMs":2,"heartbeatAfterMs":1})", false},
      {"time as 1e3", lease, R"({"serverTimeMs":1e3,"leaseExpiresAtMs":2,"heartbeatAfterMs":1})", false},
      {"time as -1", lease, R"({"serverTimeMs":-1,"leaseExpiresAtMs":2,"heartbeatAfterMs":1})", false},
      {"time of 2^64", lease, R"({"serverTimeMs":18446744073709551616,"leaseExpiresAtMs":2,"heartbeatAfterMs":1})", false},
      {"time of 2^64-1", lease, R"({"serverTimeMs":18446744073709551615,"leaseExpiresAtMs":2,"heartbeatAfterMs":1})", true},
      {"lease as an array", lease, "[1,2,1]", true},
      {"lease array one short", lease, "[1,2]", false},
      {"lease array one long", lease, "[1,2,1,0]", false},
      {"trailing text", lease, R"({"serverTimeMs":1,"leaseExpiresAtMs":2,"heartbeatAfterMs":1} x)", false},
      {"trailing white space", lease, "{\"serverTimeMs\":1,\"leaseExpiresAtMs\":2,\"heartbeatAfterMs\":1}\n ", true},
      {"workspace", workspace, workspace_json, true},
      {"protocol version 65536", workspace,
       R"({"id":"ws-1","hostDeviceId":"dev-1","displayName":"Main","protocolVersion":65536,"revision":4,)"
       R"("grantRevision":1,"published":true,"remoteAccessEnabled":true,"hostOnline":false,"serverTimeMs":5})",
       false},
      {"boolean as a number", availability,
       R"({"deviceId":"d","enabled":1,"policyRevision":2,"withdrawnWorkspaceCount":0,"serverTimeMs":1})", false},
      {"availability", availability,
       R"({"deviceId":"d","enabled":true,"policyRevision":2,"withdrawnWorkspaceCount":0,"serverTimeMs":1})", true},
      {"withdrawal", withdrawal,
       R"({"workspaceId":"w","registrationRevision":2,"revokedThroughRevision":2,"serverTimeMs":1})", true},
      {"state without workspace", state, R"({"deviceId":"d","localWorkspaceRef":"i:7","policyRevision":2})", true},
      {"state with null workspace", state,
       R"({"deviceId":"d","localWorkspaceRef":"i:7","policyRevision":2,"workspace":null})", true},
      {"state with workspace", state,
       R"({"deviceId":"d","localWorkspaceRef":"i:7","policyRevision":2,"workspace":{"id":"w","revision":1}})", true},
      {"state as array needs its null", state, R"(["d","i:7",2])", false},
      {"state as array with null", state, R"(["d","i:7",2,null])", true},
      {"state with an extra key in the workspace", state,
       R"({"deviceId":"d","localWorkspaceRef":"i:7","policyRevision":2,"workspace":{"id":"w","revision":1,"x":2}})",
       false},
      {"device page, last", devices, R"({"items":[)" + device_json + R"(],"serverTimeMs":7})", true},
      {"device page, null next", devices, R"({"items":[],"nextOffset":null,"serverTimeMs":7})", true},
      {"device page, next", devices, R"({"items":[],"nextOffset":100,"serverTimeMs":7})", true},
      {"device page holding a workspace", devices, R"({"items":[)" + workspace_json + R"(],"serverTimeMs":7})", false},
      {"workspace page", workspaces, R"({"items":[)" + workspace_json + R"(],"serverTimeMs":7})", true},
      {"not an object", workspaces, R"("items")", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.body), c.accepted) << c.name << ": " << c.body;
}

// Looser than the replies above: unknown keys are passed over, so a body with additional fields
// still yields its code. Known keys stay checked, and a revision of -1 refuses the whole body
// instead of being ignored.
TEST(WorkspaceDiscoveryProtocol, ErrorBodiesSkipUnknownKeysButNeedTheirTexts) {
  struct Case {
    const char* body;
    // Empty when the reader must refuse the body.
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {R"({"error":"revoked","message":"gone"})", "revoked"},
      {R"({"error":"missing_scope","message":"m","currentRevision":3,"extra":{"a":[1]}})", "missing_scope"},
      {R"({"error":"revoked"})", std::nullopt},
      {R"({"error":"revoked","message":"m","currentRevision":-1})", std::nullopt},
      {R"(not json)", std::nullopt},
      {R"(["conflict","m",null])", "conflict"},
  };
  for (const auto& c : cases) {
    auto read = discovery_wire::read_error_wire(c.body);
    EXPECT_EQ(read ? std::optional<std::string>(read->error) : std::nullopt, c.code) << c.body;
  }
}

// Bodies are compared as whole strings, not as parsed JSON. The proof text carries a digest of the
// body, and the same keys in another order would give another digest.
TEST(WorkspaceDiscoveryProtocol, RequestBodiesKeepTheirKeyOrder) {
  struct Case {
    base::Result<std::string> written;
    std::string expected;
  };
  // An absent expected revision is left out entirely, not written as null, as the two reconcile
  // rows show. The initialisers are positional, so swapping two neighbouring members of the same
  // type would still compile and show up here only as a wrong body.
  const std::vector<Case> cases = {
      {discovery_wire::enrollment_unsigned_body("enroll-1", "PK", "My \"desk\"", "linux", "1.2"),
       R"({"operationId":"enroll-1","publicKey":"PK","displayName":"My \"desk\"","platform":"linux","clientVersion":"1.2"})"},
      {discovery_wire::write_body(discovery_wire::AvailabilityPolicyMutation{"availability-1", 4, false}),
       R"({"operationId":"availability-1","expectedPolicyRevision":4,"enabled":false})"},
      {discovery_wire::write_body(discovery_wire::ReconcileWorkspace{"workspace-1", "dev", "inst:7", "Main", 1, true, 2, std::nullopt}),
       R"({"operationId":"workspace-1","hostDeviceId":"dev","localWorkspaceRef":"inst:7","displayName":"Main","protocolVersion":1,"remoteAccessEnabled":true,"policyRevision":2})"},
      {discovery_wire::write_body(discovery_wire::ReconcileWorkspace{"workspace-1", "dev", "inst:7", "Main", 1, true, 2, 5}),
       R"({"operationId":"workspace-1","hostDeviceId":"dev","localWorkspaceRef":"inst:7","displayName":"Main","protocolVersion":1,"remoteAccessEnabled":true,"policyRevision":2,"expectedRevision":5})"},
      {discovery_wire::write_body(discovery_wire::WithdrawWorkspace{6, "workspace-2"}), R"({"expectedRevision":6,"operationId":"workspace-2"})"},
      {discovery_wire::write_body(discovery_wire::RegistrationStateRequest{"dev", "inst:7", 2}),
       R"({"deviceId":"dev","localWorkspaceRef":"inst:7","policyRevision":2})"},
      {discovery_wire::write_body(discovery_wire::PresenceMutation{"dev", "inc-1", "connection-1"}),
       R"({"deviceId":"dev","incarnation":"inc-1","connectionId":"connection-1"})"},
  };
  for (const auto& c : cases) {
    // Must be ASSERT, because the next line dereferences the result, which holds no text after a
    // failure.
    ASSERT_TRUE(c.written) << c.written.error();
    EXPECT_EQ(*c.written, c.expected);
  }
  EXPECT_EQ(discovery_wire::local_workspace_ref("installation-ab", 7), "installation-ab:7");
}

// The signed text is eight lines: a version label, then the seven arguments in the order they are
// passed. Signer and checker must build it byte for byte alike.
TEST(WorkspaceDiscoveryProtocol, TheProofTextBindsEverySignedField) {
  const std::string body = R"({"expectedRevision":6,"operationId":"workspace-2"})";
  const auto body_digest = base::sha256(body);
  const auto token_digest = base::sha256("token");
  const std::string text = discovery_wire::canonical_proof("DELETE", "/v1/workspaces/ws-9", body_digest, token_digest, "dev-1",
                                                1700000000, "AAAAAAAAAAAAAAAAAAAAAA");
  // Built by hand from the digests' raw 32 bytes, not from a hexadecimal form, so it does not lean
  // on the function being tested.
  const std::string expected = "verlith-device-proof-v1\nDELETE\n/v1/workspaces/ws-9\n" +
                               base::base64url_encode(std::string(body_digest.begin(), body_digest.end())) + "\n" +
                               base::base64url_encode(std::string(token_digest.begin(), token_digest.end())) +
                               "\ndev-1\n1700000000\nAAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_EQ(text, expected);
  // The empty body is the digest of nothing, 43 characters like every digest.
  const auto empty = base::sha256("");
  const std::string empty_text = discovery_wire::canonical_proof("POST", "/p", empty, token_digest, "d", 0, "n");
  // The line breaks on both sides show that the digest fills a line of its own, so an empty body
  // does not leave that line blank or drop it.
  EXPECT_NE(empty_text.find("\n47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU\n"), std::string::npos);
  EXPECT_EQ(empty_text.find('\r'), std::string::npos);
  // Line breaks only separate the fields; none follows the last one.
  EXPECT_NE(empty_text.back(), '\n');

  // Any one signed field changed changes the text.
  const auto other_body = base::sha256(body + " ");
  const auto other_token = base::sha256("token2");
  // Each row changes one argument, in argument order, so a field dropped from the text would leave
  // its row equal to the original. The changed body differs by a single trailing space, which JSON
  // would ignore but the digest does not.
  const std::vector<std::string> changed = {
      discovery_wire::canonical_proof("POST", "/v1/workspaces/ws-9", body_digest, token_digest, "dev-1", 1700000000, "AAAAAAAAAAAAAAAAAAAAAA"),
      discovery_wire::canonical_proof("DELETE", "/v1/workspaces/ws-8", body_digest, token_digest, "dev-1", 1700000000, "AAAAAAAAAAAAAAAAAAAAAA"),
      discovery_wire::canonical_proof("DELETE", "/v1/workspaces/ws-9", other_body, token_digest, "dev-1", 1700000000, "AAAAAAAAAAAAAAAAAAAAAA"),
      discovery_wire::canonical_proof("DELETE", "/v1/workspaces/ws-9", body_digest, other_token, "dev-1", 1700000000, "AAAAAAAAAAAAAAAAAAAAAA"),
      discovery_wire::canonical_proof("DELETE", "/v1/workspaces/ws-9", body_digest, token_digest, "dev-2", 1700000000, "AAAAAAAAAAAAAAAAAAAAAA"),
      discovery_wire::canonical_proof("DELETE", "/v1/workspaces/ws-9", body_digest, token_digest, "dev-1", 1700000001, "AAAAAAAAAAAAAAAAAAAAAA"),
      discovery_wire::canonical_proof("DELETE", "/v1/workspaces/ws-9", body_digest, token_digest, "dev-1", 1700000000, "AAAAAAAAAAAAAAAAAAAAAB"),
  };
  for (const auto& c : changed) EXPECT_NE(c, text);

  // The 29 bytes not listed are zero.
  const std::array<std::uint8_t, 32> key{1, 2, 3};
  const std::string enroll = discovery_wire::enrollment_device_id(key);
  // Seven characters for the prefix and 43 for 32 bytes in unpadded base64url: 256 bits at 6 per
  // character need 42.7, rounded up. This checks the shape only, not which bytes were encoded.
  EXPECT_EQ(enroll.size(), 7u + 43u);
  EXPECT_TRUE(enroll.starts_with("enroll:"));
}

}  // namespace discovery_protocol_test
