/*
 * Runs the discovery client against a test service and checks the result or error kind that each
 * answer produces. Most tests start the service, create a client that trusts its authority, and
 * then either let the service answer by itself or script answers through its control call. The
 * small builders at the top write the JSON for those scripts, and failure() turns a result into
 * something that can be compared with an expected kind. The client also keeps a server clock that
 * answers update, so several tests check what a success or a refusal leaves in it. Order matters
 * within a test, because the service remembers devices, revisions, connection identifiers and
 * requests between calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/hash.hpp"
#include "base/signature.hpp"
#include "discovery_service_support.hpp"
#include "workspace_discovery_client/discovery_client.hpp"
#include "workspace_discovery_protocol/workspace_discovery_protocol.hpp"

namespace discovery_client_test {

namespace wdc = workspace_discovery_client;
namespace discovery_records = workspace_discovery_persistence;
using wdc::DiscoveryServiceError;
using enum DiscoveryServiceError;

namespace {

// The service's own authority is passed as the trust anchor, which lets the client accept its
// certificate.
std::unique_ptr<wdc::DiscoveryServiceClient> client_for(const discovery_test::DiscoveryServer& server) {
  return wdc::DiscoveryServiceClient::create({server.address(), "linux", "0.1.4", 1, server.authority()});
}

// Gives nullopt for a success, so comparing with a kind fails both when the call succeeded and
// when it failed in another way. Comparing with an empty optional asserts success.
template <class T>
std::optional<DiscoveryServiceError> failure(const wdc::ServiceResult<T>& result) {
  return result ? std::nullopt : std::optional<DiscoveryServiceError>(result.error());
}

// Counts over the whole log of requests, so a test needs a prefix that is unique to its step or
// must compare counts taken before and after.
std::size_t requests_matching(const discovery_test::DiscoveryServer& server, const std::string& prefix) {
  std::size_t n = 0;
  // Kept in a local so that the array the loop walks through stays alive; a temporary in the loop
  // header could be gone before the first pass.
  const auto state = server.state();
  for (const auto& line : state.at("requests").as_array())
    n += std::string_view(line.as_string()).starts_with(prefix);
  return n;
}

// The service's answer to the next request whose path begins with `path`, in place of its own.
std::string scripted(const std::string& method, const std::string& path, const std::string& answer,
                     long status = 200) {
  // The answer goes in as raw JSON and the other texts are not escaped, so method and path must
  // not contain quotes or backslashes.
  return R"({"method":")" + method + R"(","path":")" + path + R"(","status":)" + std::to_string(status) +
         R"(,"answer":)" + answer + "}";
}

// Joins ready-made fault objects into one control message. An empty list gives {"faults":[]},
// which the tests send when they want the service's own answers again.
std::string faults(const std::vector<std::string>& list) {
  std::string out = R"({"faults":[)";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]}";
}

// A device as the service lists it. The defaults describe one that is online and not revoked, so a
// case names only what it changes.
std::string device_row(const std::string& id, bool online = true, bool revoked = false) {
  return R"({"id":")" + id + R"(","displayName":"Desk )" + id +
         R"(","platform":"linux","clientVersion":"0.1.4","revision":1,"revoked":)" + (revoked ? "true" : "false") +
         R"(,"online":)" + (online ? "true" : "false") + R"(,"availabilityEnabled":true,"policyRevision":1})";
}

// A workspace as the service lists it. The defaults pass the directory's checks; each of the last
// two flags, when false, makes the client refuse the directory.
std::string workspace_row(const std::string& id, const std::string& host, bool host_online = true,
                          bool published = true, bool remote_access = true) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  return R"({"id":")" + id + R"(","hostDeviceId":")" + host + R"(","displayName":"Notes )" + id +
         R"(","protocolVersion":1,"revision":1,"grantRevision":1,"published":)" + flag(published) +
         R"(,"remoteAccessEnabled":)" + flag(remote_access) + R"(,"hostOnline":)" + flag(host_online) +
         R"(,"serverTimeMs":1})";
}

// One page of a list. Without nextOffset the page is the last one; with it the client asks again
// from that offset.
std::string page(const std::vector<std::string>& items, std::uint64_t time,
                 std::optional<std::uint64_t> next = std::nullopt) {
  std::string out = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  out += R"(],"serverTimeMs":)" + std::to_string(time);
  if (next) out += R"(,"nextOffset":)" + std::to_string(*next);
  return out + "}";
}

// Scripted service times are in January 1970; the service's own clock is decades later.
bool clock_from_script(wdc::DiscoveryServiceClient& client) {
  auto clock = client.server_clock()->load();
  // The bound is about eleven and a half days after the epoch: a scripted 5000 lies far below it,
  // and today's time far above. An empty clock counts as not scripted.
  return clock && clock->server_time_ms < 1'000'000'000;
}

}  // namespace

TEST(WorkspaceDiscoveryClient, RefusedStatusesMapToTheirKinds) {
  struct Case {
    long status;
    const char* body;
    DiscoveryServiceError kind;
  };
  // A 403 is split by its body. "revoked" counts only when a message comes with it; without one,
  // or with a body that is not JSON, the answer is PermissionDenied. The range from 500 to 599 is
  // Unavailable, as is 429, while 600 is already Invalid. An unexpected success such as 201 is
  // Invalid too.
  const std::vector<Case> cases = {
      {401, "", AuthenticationRequired},
      {403, R"({"error":"missing_scope","message":"m"})", MissingScope},
      {403, R"({"error":"revoked","message":"x"})", DeviceRevoked},
      {403, R"({"error":"revoked"})", PermissionDenied},
      {403, R"({"error":"other","message":"m","extra":[1]})", PermissionDenied},
      {403, "<html>forbidden</html>", PermissionDenied},
      {409, "", Conflict},
      {429, "", Unavailable},
      {500, "", Unavailable},
      {503, "", Unavailable},
      {599, "", Unavailable},
      {600, "", Invalid},
      {302, "", Invalid},
      {400, "", Invalid},
      {404, "", Invalid},
      {201, "", Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(wdc::map_error_response(c.status, c.body), c.kind) << c.status << " " << c.body;

  // The limit is 256 KiB and includes its last byte: 262144 bytes pass, one more is refused.
  EXPECT_EQ(wdc::bounded_response({200, std::string(262144, ' ')})->size(), 262144u);
  EXPECT_EQ(failure(wdc::bounded_response({200, std::string(262145, ' ')})), Invalid);
}

TEST(WorkspaceDiscoveryClient, ConfigurationAndTokensAreCheckedBeforeAnythingIsSent) {
  struct AddressCase {
    const char* address;
    bool accepted;
  };
  // Only an https address with a host and nothing beyond the root path is accepted. A path, a
  // query, a fragment or a user name is refused, since request paths are appended to this address.
  const std::vector<AddressCase> addresses = {
      {"https://127.0.0.1:8443/", true},  {"https://discovery.example/", true},
      {"https://127.0.0.1:8443/v1/", false}, {"https://127.0.0.1:8443/?q=1", false},
      {"https://127.0.0.1:8443/#f", false}, {"https://user@127.0.0.1:8443/", false},
      {"http://127.0.0.1:8443/", false},   {"https:///", false}, {"not a url", false},
  };
  for (const auto& c : addresses)
    EXPECT_EQ(wdc::DiscoveryServiceClient::create({c.address, "linux", "0.1.4", 1, std::nullopt}) != nullptr, c.accepted)
        << c.address;
  // An empty platform, a version of 65 characters and a zero in the fourth field are each enough
  // to get no client.
  EXPECT_FALSE(wdc::DiscoveryServiceClient::create({"https://h/", "", "0.1.4", 1, std::nullopt}));
  EXPECT_FALSE(wdc::DiscoveryServiceClient::create({"https://h/", "linux", std::string(65, 'v'), 1, std::nullopt}));
  EXPECT_FALSE(wdc::DiscoveryServiceClient::create({"https://h/", "linux", "0.1.4", 0, std::nullopt}));

  // Port 1 of the loopback address has no listener: a request that went out would fail otherwise.
  auto client = wdc::DiscoveryServiceClient::create({"https://127.0.0.1:1/", "linux", "0.1.4", 1, std::nullopt});
  ASSERT_TRUE(client);
  auto identity = discovery_records::generate_device_identity();
  ASSERT_TRUE(identity);
  // An empty token, or one with a space or control character, is refused locally. A line break
  // inside a token would otherwise end the Authorization header early.
  for (const char* token : {"", "token\n", "tok en", "token\t", "\rtoken"})
    EXPECT_EQ(failure(client->signed_request("POST", "/v1/presence/start", token, *identity, "dev", "{}")),
              AuthenticationRequired);
  auto mismatched = *identity;
  // One flipped bit makes the public key disagree with the rest of the identity. The token in the
  // next call is empty as well, yet the kind is Invalid, so the identity is checked before the
  // token.
  mismatched.public_key[3] ^= 1;
  EXPECT_EQ(failure(client->signed_request("POST", "/v1/presence/start", "", mismatched, "dev", "{}")), Invalid);
  // With good arguments the request does go out and fails at the closed port. This different kind
  // is what proves that the calls above were stopped before sending.
  EXPECT_EQ(failure(client->signed_request("POST", "/v1/presence/start", "token", *identity, "dev", "{}")),
            TransportAmbiguous);
  // The address ends in a slash and the path begins with two, but the resulting URL has a single
  // one.
  auto request = client->bearer_request("GET", "//v1/devices?offset=0&limit=100", "token");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request.url, "https://127.0.0.1:1/v1/devices?offset=0&limit=100");
  EXPECT_EQ(request->headers.at(0), "Authorization: Bearer token");
  // The same dead port gives Unavailable here, not TransportAmbiguous: a read changes nothing at
  // the service, so there is no doubt about whether it took effect.
  EXPECT_EQ(failure(client->directory("token", "dev")), Unavailable);
  // A withdrawal that names its registration but carries no expected revision. It is refused as
  // Conflict before sending, or the closed port would have given TransportAmbiguous.
  wdc::ReconcileRequest withdrawal{"workspace-1", "dev", "installation-1", 7, "Main",
                                   discovery_records::WorkspaceDesiredState::Absent, 1, std::string("ws-1"), std::nullopt};
  EXPECT_EQ(failure(client->reconcile_workspace("token", *identity, withdrawal)), Conflict);
}

TEST(WorkspaceDiscoveryClient, TheServiceAcceptsSignedRequestsAndRefusesAnyTamperedField) {
  discovery_test::DiscoveryServer server;
  auto client = client_for(server);
  ASSERT_TRUE(client);
  auto identity = client->generate_device_identity();
  ASSERT_TRUE(identity);
  // The device must exist first, because the service checks the signatures below against the key
  // enrolled here.
  auto enrolled = client->enroll("token-a", *identity, {"enroll-1", "installation-1", "inc-1", "Desk"});
  ASSERT_TRUE(enrolled) << wdc::discovery_service_error_name(enrolled.error());
  const std::string device = enrolled->device_id;

  // One request signed by hand, then sent with each signed field changed after signing.
  const auto key = discovery_records::signing_key(*identity);
  ASSERT_TRUE(key);
  // The parts of a request as they will be sent. A tamper changes one of them after the proof was
  // made, so the proof still covers the old value.
  struct Signed {
    std::string method = "POST";
    std::string path = "/v1/presence/start";
    std::string body;
    std::string token = "token-a";
    std::string device;
    std::string timestamp;
    std::string nonce;
    std::string proof;
  };
  // Signs with the current time and a nonce taken from the seed. The seed must have at least 16
  // characters, and only the first 16 count, so two seeds must differ within them.
  auto sign = [&](std::string nonce_seed) {
    Signed s;
    s.device = device;
    s.body = R"({"deviceId":")" + device + R"(","incarnation":"inc-1","connectionId":"connection-1"})";
    s.timestamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
    s.nonce = base::base64url_encode(nonce_seed.substr(0, 16));
    // The signed text covers the method, path, device, timestamp and nonce directly, and the body
    // and token through their SHA-256 digests. Signer and service must build the same text, or the
    // proof fails.
    const std::string text =
        workspace_discovery_protocol::canonical_proof(s.method, s.path, base::sha256(s.body), base::sha256(s.token),
                                                      s.device, std::stoull(s.timestamp), s.nonce);
    auto signature = base::ed25519_sign(*key, text);
    s.proof = base::base64url_encode(std::string(signature->begin(), signature->end()));
    return s;
  };
  auto send = [&](const Signed& s) {
    base::http::Exchange exchange;
    // The service's address already ends in a slash, so the one that begins the path is left out.
    exchange.request.url = server.address() + s.path.substr(1);
    exchange.request.trust_anchors = server.authority();
    exchange.method = s.method;
    exchange.headers = {"Authorization: Bearer " + s.token, "Content-Type: application/json",
                        "X-Verlith-Device: " + s.device, "X-Verlith-Proof-Timestamp: " + s.timestamp,
                        "X-Verlith-Proof-Nonce: " + s.nonce, "X-Verlith-Proof: " + s.proof};
    exchange.body = s.body;
    auto answer = base::http::exchange(exchange);
    // Gives -1 when no answer arrived, which matches neither 200 nor 401 and so cannot pass as a
    // refusal.
    return answer ? answer->status : -1;
  };
  struct Tamper {
    const char* name;
    std::function<void(Signed&)> change;
  };
  // Each change leaves the request readable, so the proof is what fails and not the parsing. The
  // extra space before the closing brace keeps the JSON's meaning, and swapping the first
  // character for A or B stays within base64url.
  const std::vector<Tamper> tampers = {
      {"method", [](Signed& s) { s.method = "PUT"; }},
      {"path", [](Signed& s) { s.path = "/v1/presence/heartbeat"; }},
      {"body", [](Signed& s) { s.body.insert(s.body.size() - 1, " "); }},
      {"token", [](Signed& s) { s.token = "token-b"; }},
      {"device", [](Signed& s) { s.device = "enroll:" + s.device; }},
      {"timestamp", [](Signed& s) { s.timestamp = std::to_string(std::stoull(s.timestamp) - 1); }},
      {"nonce", [](Signed& s) { s.nonce[0] = s.nonce[0] == 'A' ? 'B' : 'A'; }},
      {"signature", [](Signed& s) { s.proof[0] = s.proof[0] == 'A' ? 'B' : 'A'; }},
  };
  int seed = 0;
  for (const auto& t : tampers) {
    // Each request gets a fresh nonce, so a 401 cannot come from a replay. "nonce-number-1-x" is
    // exactly 16 characters, which keeps the counter inside the part that is used.
    Signed s = sign("nonce-number-" + std::to_string(++seed) + "-xxxxxxxx");
    t.change(s);
    EXPECT_EQ(send(s), 401) << t.name;
  }
  // The same recipe without a change is accepted, which shows that the refusals above came from
  // the changes. Sending it again then fails on nothing but its used nonce.
  const Signed good = sign("nonce-untouched-xxxxxxxxxx");
  EXPECT_EQ(send(good), 200);
  EXPECT_EQ(send(good), 401) << "a replayed nonce";

  // The client's own signing is accepted for every signed operation.
  EXPECT_TRUE(client->presence_start("token-a", *identity, {device, "inc-1", "connection-2"}));
}

TEST(WorkspaceDiscoveryClient, EveryOperationAgainstTheService) {
  discovery_test::DiscoveryServer server;
  auto client = client_for(server);
  ASSERT_TRUE(client);
  auto identity = client->generate_device_identity();
  ASSERT_TRUE(identity);
  const std::string token = "token-a";

  // A lost enrolment reply: the retry with the same operation identifier gets the same device.
  server.control(R"({"faults":[{"method":"POST","path":"/v1/devices","lose":true}]})");
  const wdc::EnrollmentRequest enrollment{"enroll-1", "installation-1", "inc-1", "Desk"};
  // The client cannot tell whether a request with a lost reply took effect, so the kind says just
  // that and leaves the retry to the caller.
  EXPECT_EQ(failure(client->enroll(token, *identity, enrollment)), TransportAmbiguous);
  auto enrolled = client->enroll(token, *identity, enrollment);
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(server.state().at("devices").as_array().size(), 1u);
  // Two enrolment requests reached the service, though it holds one device: the operation
  // identifier made the second a repeat.
  EXPECT_EQ(requests_matching(server, "POST /v1/devices enroll:"), 2u);
  const std::string device = enrolled->device_id;
  std::uint64_t policy = enrolled->policy_revision;

  // Disable and enable availability.
  auto disabled = client->set_availability(token, *identity, {device, "availability-1", policy, false});
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->enabled);
  EXPECT_GT(disabled->policy_revision, policy);
  // The first change raised the policy revision, so a request that still names the old one is
  // refused.
  EXPECT_EQ(failure(client->set_availability(token, *identity, {device, "availability-2", policy, true})), Conflict);
  auto enabled = client->set_availability(token, *identity, {device, "availability-3", disabled->policy_revision, true});
  ASSERT_TRUE(enabled);
  policy = enabled->policy_revision;

  // Publish, ask for the registration, rename twice, withdraw.
  wdc::ReconcileRequest publish{"workspace-1", device, "installation-1", 7, "Main",
                                discovery_records::WorkspaceDesiredState::Present, policy, std::nullopt, std::nullopt};
  auto none = client->recover_withdrawn_registration(token, *identity, publish);
  ASSERT_TRUE(none);
  // The outer result says the question was answered; the empty inner value says there is no
  // registration.
  EXPECT_FALSE(*none);
  auto published = client->reconcile_workspace(token, *identity, publish);
  ASSERT_TRUE(published);
  auto held = client->recover_withdrawn_registration(token, *identity, publish);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(**held, *published);
  auto rename = publish;
  // A new change needs its own operation identifier, or it would look like a retry of the
  // publication.
  rename.operation_id = "workspace-2";
  rename.display_name = "Renamed";
  // Names the revision the rename starts from. The service moves on once the rename succeeds,
  // which makes the same value stale in the request after it.
  rename.expected_revision = published->revision;
  auto renamed = client->reconcile_workspace(token, *identity, rename);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->id, published->id);
  EXPECT_EQ(failure(client->reconcile_workspace(token, *identity, [&] {
              auto stale = rename;
              stale.operation_id = "workspace-3";
              return stale;
            }())),
            Conflict);

  // Presence: start, heartbeat, and a reconnect with a connection identifier used before.
  auto started = client->presence_start(token, *identity, {device, "inc-1", "connection-1"});
  ASSERT_TRUE(started);
  // The interval is in seconds, whereas the service states it in milliseconds.
  EXPECT_EQ(*started, 30u);
  EXPECT_TRUE(client->server_clock()->load().has_value());
  EXPECT_TRUE(client->presence_heartbeat(token, *identity, {device, "inc-1", "connection-1"}));
  // This connection was never started, so it has no lease to extend.
  EXPECT_EQ(failure(client->presence_heartbeat(token, *identity, {device, "inc-1", "connection-9"})), Conflict);
  EXPECT_TRUE(client->presence_reconnect(token, *identity, {device, "inc-2", "connection-2"}));
  // Even under the new incarnation, an identifier used earlier cannot come back; otherwise a late
  // request from an old connection could pass for the current one.
  EXPECT_EQ(failure(client->presence_reconnect(token, *identity, {device, "inc-2", "connection-1"})), Conflict);

  // The directory: this computer and one other device with its workspace.
  server.test("seed", R"({"devices":[{"id":"dev-other","displayName":"Laptop","online":true}],)"
                      R"("workspaces":[{"id":"ws-other","hostDeviceId":"dev-other","displayName":"Notes"}]})");
  auto directory = client->directory(token, device);
  ASSERT_TRUE(directory) << wdc::discovery_service_error_name(directory.error());
  ASSERT_EQ(directory->devices.size(), 2u);
  // The service does not mark the caller's own device; the client does, by comparing with the
  // identifier given to directory().
  EXPECT_TRUE(directory->devices[0].this_computer);
  EXPECT_EQ(directory->devices[0].workspaces.at(0).display_name, "Renamed");
  EXPECT_EQ(directory->devices[1].display_name, "Laptop");
  EXPECT_EQ(directory->devices[1].presence, discovery_records::CachedPresence::Online);
  EXPECT_EQ(directory->devices[1].workspaces.at(0).presence, discovery_records::CachedPresence::Online);
  EXPECT_GT(directory->confirmed_at_epoch_seconds, 0u);

  // Withdraw, and the withdrawn registration is gone from the directory.
  auto withdraw = publish;
  withdraw.operation_id = "workspace-4";
  withdraw.desired_state = discovery_records::WorkspaceDesiredState::Absent;
  // A withdrawal must name the registration and its latest revision, which is the one after the
  // rename and not the one from publishing.
  withdraw.remote_workspace_id = renamed->id;
  withdraw.expected_revision = renamed->revision;
  ASSERT_TRUE(client->reconcile_workspace(token, *identity, withdraw));
  directory = client->directory(token, device);
  ASSERT_TRUE(directory);
  EXPECT_TRUE(directory->devices[0].workspaces.empty());

  // Paging, and 129 devices refused.
  server.control(R"({"page_size":50})");
  std::string seed = R"({"devices":[)";
  // With the two devices already there, 126 more make 128, the most a directory may hold.
  for (int i = 0; i < 126; ++i) seed += (i ? "," : "") + std::string(R"({"id":"dev-)") + std::to_string(i) + R"(","displayName":"D"})";
  server.test("seed", seed + "]}");
  directory = client->directory(token, device);
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->devices.size(), 128u);
  // The pages start at 0, 50 and 100. The limit in the address stays 100 whatever the service
  // returns.
  EXPECT_EQ(requests_matching(server, "GET /v1/devices?offset=100&limit=100"), 1u);
  server.test("seed", R"({"devices":[{"id":"dev-129","displayName":"One too many"}]})");
  // The 129th device gets the whole directory refused instead of a list cut at 128.
  EXPECT_EQ(failure(client->directory(token, device)), Invalid);
}

TEST(WorkspaceDiscoveryClient, ScriptedFaultsReachTheirKinds) {
  discovery_test::DiscoveryServer server;
  auto client = client_for(server);
  ASSERT_TRUE(client);
  auto identity = client->generate_device_identity();
  ASSERT_TRUE(identity);
  auto enrolled = client->enroll("token-a", *identity, {"enroll-1", "installation-1", "inc-1", "Desk"});
  ASSERT_TRUE(enrolled);
  const wdc::PresenceMutation mutation{enrolled->device_id, "inc-1", "connection-1"};
  struct Case {
    std::string fault;
    DiscoveryServiceError kind;
  };
  // Each fault is a piece of a JSON object that the loop completes with the path. A redirect is
  // not followed but refused, an unknown key makes the answer Invalid, and 262145 bytes are one
  // over the size limit. Only the lost reply leaves the outcome unknown.
  const std::vector<Case> cases = {
      {R"("status":401)", AuthenticationRequired},
      {R"("status":403,"error":"missing_scope")", MissingScope},
      {R"("status":403,"error":"revoked")", DeviceRevoked},
      {R"("status":403,"error":"not_yours")", PermissionDenied},
      {R"("status":409)", Conflict},
      {R"("status":429)", Unavailable},
      {R"("status":503)", Unavailable},
      {R"("status":400)", Invalid},
      {R"("redirect":true)", Invalid},
      {R"("extra_key":true)", Invalid},
      {R"("oversized":262145)", Invalid},
      {R"("lose":true)", TransportAmbiguous},
  };
  for (const auto& c : cases) {
    server.control(R"({"faults":[{"path":"/v1/presence/start",)" + c.fault + "}]}");
    const auto before = client->server_clock()->load();
    EXPECT_EQ(failure(client->presence_start("token-a", *identity, mutation)), c.kind) << c.fault;
    // A refused or lost answer must neither fill an empty clock nor clear one that holds a time.
    EXPECT_EQ(client->server_clock()->load().has_value(), before.has_value()) << c.fault;
  }
  // A late answer within the time-outs is still an answer.
  server.control(R"({"faults":[{"path":"/v1/presence/start","late":1}]})");
  EXPECT_TRUE(client->presence_start("token-a", *identity, mutation));

  // The lease rule: the heartbeat must come before the lease ends.
  server.control(R"({"heartbeat_after_ms":90000,"lease_ms":90000})");
  // A heartbeat due at the very moment the lease ends is too late, so equal values are refused.
  EXPECT_EQ(failure(client->presence_start("token-a", *identity, mutation)), Invalid);
  server.control(R"({"heartbeat_after_ms":1001,"lease_ms":90000})");
  // 1001 ms is rounded up to 2 s. Rounding down would make the client beat earlier than asked, and
  // would turn a value below one second into 0.
  EXPECT_EQ(*client->presence_start("token-a", *identity, mutation), 2u);

  // A directory page that does not answer 200, or a revoked device.
  server.control(R"({"faults":[{"method":"GET","path":"/v1/workspaces","status":500}]})");
  // The devices arrive normally and only the workspaces fail, yet no partial directory is
  // returned.
  EXPECT_EQ(failure(client->directory("token-a", enrolled->device_id)), Unavailable);
  server.test("revoke", R"({"deviceId":")" + enrolled->device_id + R"("})");
  // This time no fault is scripted: the service refuses the revoked device by itself, and the kind
  // is the same as for the scripted 403.
  EXPECT_EQ(failure(client->presence_heartbeat("token-a", *identity, mutation)), DeviceRevoked);
}

TEST(WorkspaceDiscoveryClient, TheDirectoryIsJoinedFromItsPagesOrRefusedWhole) {
  discovery_test::DiscoveryServer server;
  auto client = client_for(server);
  ASSERT_TRUE(client);
  using discovery_records::CachedPresence;
  const std::string devices = "/v1/devices?offset=0&limit=100";
  const std::string workspaces = "/v1/workspaces?offset=0&limit=100";
  std::vector<std::string> crowd;
  // 101 devices are fewer than the 128 a directory may hold, so in the case that uses them it is
  // the limit of 100 per page that refuses.
  for (int i = 0; i < 101; ++i) crowd.push_back(device_row("dev-" + std::to_string(i)));
  // With a kind set, the directory must be refused and check stays null. Without one, check looks
  // at the joined result.
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::optional<DiscoveryServiceError> kind;
    std::function<void(const wdc::Directory&)> check;
  };
  const std::vector<Case> cases = {
      {"an account with nothing",
       {scripted("GET", devices, page({}, 9000)), scripted("GET", workspaces, page({}, 7000))},
       std::nullopt,
       [](const wdc::Directory& d) {
         EXPECT_TRUE(d.devices.empty());
         // The earlier of the two page times, 9000 and 7000 ms, turned into seconds. A directory
         // is only as fresh as its oldest page.
         EXPECT_EQ(d.confirmed_at_epoch_seconds, 7u);
       }},
      {"the smallest page time, the second page at the offset the first one named",
       {scripted("GET", devices, page({device_row("dev-a")}, 7000, 40)),
        scripted("GET", "/v1/devices?offset=40&limit=100", page({device_row("dev-b")}, 5000)),
        scripted("GET", workspaces, page({}, 6500))},
       std::nullopt,
       [](const wdc::Directory& d) {
         ASSERT_EQ(d.devices.size(), 2u);
         EXPECT_EQ(d.devices[1].id, "dev-b");
         // The smallest of 7000, 5000 and 6500 ms comes from the second device page, so neither
         // the first page nor the last one can simply be taken.
         EXPECT_EQ(d.confirmed_at_epoch_seconds, 5u);
       }},
      {"revoked before online, a workspace's own host flag, this computer by its id",
       {scripted("GET", devices, page({device_row("dev-a", true, true), device_row("this-computer")}, 5000)),
        scripted("GET", workspaces, page({workspace_row("ws-1", "this-computer", false)}, 5000))},
       std::nullopt,
       [](const wdc::Directory& d) {
         ASSERT_EQ(d.devices.size(), 2u);
         // The row says both online and revoked, and revoked wins.
         EXPECT_EQ(d.devices[0].presence, CachedPresence::Revoked);
         EXPECT_FALSE(d.devices[0].this_computer);
         EXPECT_TRUE(d.devices[1].this_computer);
         EXPECT_EQ(d.devices[1].presence, CachedPresence::Online);
         ASSERT_EQ(d.devices[1].workspaces.size(), 1u);
         // The device is online, but the workspace's own row says its host is not. The workspace
         // follows its own row.
         EXPECT_EQ(d.devices[1].workspaces[0].presence, CachedPresence::Offline);
       }},
      {"two devices with one id: the first takes the workspaces",
       {scripted("GET", devices, page({device_row("dev-a"), device_row("dev-a")}, 5000)),
        scripted("GET", workspaces, page({workspace_row("ws-1", "dev-a"), workspace_row("ws-2", "dev-a")}, 5000))},
       std::nullopt,
       [](const wdc::Directory& d) {
         ASSERT_EQ(d.devices.size(), 2u);
         ASSERT_EQ(d.devices[0].workspaces.size(), 2u);
         EXPECT_EQ(d.devices[0].workspaces[1].id, "ws-2");
         // The second device with the same id stays in the list, but gets no workspaces.
         EXPECT_TRUE(d.devices[1].workspaces.empty());
       }},
      {"a workspace of a host that is not listed",
       {scripted("GET", devices, page({device_row("dev-a")}, 5000)),
        scripted("GET", workspaces, page({workspace_row("ws-1", "dev-gone")}, 5000))},
       Invalid, nullptr},
      {"an unpublished workspace",
       {scripted("GET", devices, page({device_row("dev-a")}, 5000)),
        scripted("GET", workspaces, page({workspace_row("ws-1", "dev-a", true, false)}, 5000))},
       Invalid, nullptr},
      {"a workspace without remote access",
       {scripted("GET", devices, page({device_row("dev-a")}, 5000)),
        scripted("GET", workspaces, page({workspace_row("ws-1", "dev-a", true, true, false)}, 5000))},
       Invalid, nullptr},
      {"101 items on one page", {scripted("GET", devices, page(crowd, 5000))}, Invalid, nullptr},
      {"a next offset that does not advance", {scripted("GET", devices, page({device_row("dev-a")}, 5000, 0))},
       Invalid, nullptr},
      {"a page time of 0", {scripted("GET", devices, page({}, 0))}, Invalid, nullptr},
  };
  for (const auto& c : cases) {
    // Sets the scripts for this case just before the one call that uses them. The refused cases
    // about device pages script no workspaces page, since the client has to stop before asking for
    // it.
    server.control(faults(c.answers));
    auto directory = client->directory("token-a", "this-computer");
    if (c.kind) {
      EXPECT_EQ(failure(directory), c.kind) << c.name;
    } else {
      ASSERT_TRUE(directory) << c.name << ": " << wdc::discovery_service_error_name(directory.error());
      c.check(*directory);
    }
  }

  // The second device page fails: the first page's time stays in the clock, the workspaces are not asked for.
  server.control(faults({}));
  ASSERT_TRUE(client->directory("token-a", "this-computer"));
  // Starts from a clock set by the service's own time, so that a scripted time found later can
  // only come from the failing call.
  ASSERT_FALSE(clock_from_script(*client));
  // The log keeps growing, so the count is taken now and compared after the failure.
  const std::size_t workspace_pages = requests_matching(server, "GET /v1/workspaces");
  server.control(faults({scripted("GET", devices, page({device_row("dev-a")}, 5000, 1)),
                         R"({"method":"GET","path":"/v1/devices?offset=1","status":503})"}));
  EXPECT_EQ(failure(client->directory("token-a", "this-computer")), Unavailable);
  EXPECT_TRUE(clock_from_script(*client));
  EXPECT_EQ(requests_matching(server, "GET /v1/workspaces"), workspace_pages);

  // Thirty-two pages are the most a list may take: the thirty-second must be the last.
  std::string seed = R"({"devices":[)";
  // At one device a page, 32 devices take exactly 32 pages.
  for (int i = 0; i < 32; ++i) seed += (i ? "," : "") + std::string(R"({"id":"dev-)") + std::to_string(i) + R"(","displayName":"D"})";
  server.test("seed", seed + "]}");
  server.control(R"({"page_size":1})");
  auto full = client->directory("token-a", "this-computer");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->devices.size(), 32u);
  server.test("seed", R"({"devices":[{"id":"dev-32","displayName":"D"}]})");
  // The 33rd device needs a 33rd page. The list is far below 128 devices, so it is the number of
  // pages that refuses it.
  EXPECT_EQ(failure(client->directory("token-a", "this-computer")), Invalid);
}

TEST(WorkspaceDiscoveryClient, SignedAnswersOutsideTheirRulesAreRefused) {
  discovery_test::DiscoveryServer server;
  auto client = client_for(server);
  ASSERT_TRUE(client);
  auto identity = client->generate_device_identity();
  ASSERT_TRUE(identity);
  const std::string token = "token-a";

  // Availability: the reply must name this device exactly, the asked value and a newer revision.
  const wdc::AvailabilityChangeRequest change{"dev-1", "availability-1", 4, true};
  const std::string availability = "/v1/devices/dev-1/availability";
  const auto policy_result = [](const char* device, bool enabled, int revision) {
    return R"({"deviceId":")" + std::string(device) + R"(","enabled":)" + (enabled ? "true" : "false") +
           R"(,"policyRevision":)" + std::to_string(revision) + R"(,"withdrawnWorkspaceCount":0,"serverTimeMs":1})";
  };
  struct AvailabilityCase {
    std::string answer;
    std::optional<DiscoveryServiceError> kind;
  };
  // Only the first reply is accepted. The others differ in the letter case of the identifier, the
  // value that was set, or a revision that is still 4.
  for (const auto& c : std::vector<AvailabilityCase>{{policy_result("dev-1", true, 5), std::nullopt},
                                                     {policy_result("DEV-1", true, 5), Invalid},
                                                     {policy_result("dev-1", false, 5), Invalid},
                                                     {policy_result("dev-1", true, 4), Invalid}}) {
    server.control(faults({scripted("PUT", availability, c.answer)}));
    auto changed = client->set_availability(token, *identity, change);
    EXPECT_EQ(failure(changed), c.kind) << c.answer;
    if (changed) {
      EXPECT_EQ(changed->policy_revision, 5u);
    }
  }

  // The registration-state question: a service without it, echoes that must match, a usable registration.
  const wdc::ReconcileRequest question{"workspace-1", "dev-1", "installation-1", 7, "Main",
                                       discovery_records::WorkspaceDesiredState::Present, 4, std::nullopt,
                                       std::nullopt};
  const std::string state_path = "/v1/workspaces/registration-state";
  // The last argument is pasted in after the policy revision, so it must be empty or begin with a
  // comma.
  const auto state_answer = [](const char* device, const char* reference, const std::string& workspace) {
    return R"({"deviceId":")" + std::string(device) + R"(","localWorkspaceRef":")" + reference +
           R"(","policyRevision":4)" + workspace + "}";
  };
  struct StateCase {
    std::string fault;
    // Either an error kind or a successful answer, and the answer may be empty: having no
    // registration is not an error.
    std::variant<DiscoveryServiceError, std::optional<wdc::Registration>> expected;
  };
  // A 404 or 405 means Unavailable here, though map_error_response gives Invalid for a 404. The
  // first case adds 300000 bytes, more than the size limit, so the status must be judged before
  // the size. A null workspace and an absent one both mean no registration. An id of 129
  // characters or a revision of 0 makes the registration unusable.
  const std::vector<StateCase> states = {
      {R"({"path":"/v1/workspaces/registration-state","status":404,"oversized":300000})", Unavailable},
      {R"({"path":"/v1/workspaces/registration-state","status":405})", Unavailable},
      {scripted("POST", state_path, state_answer("dev-1", "installation-1:7", R"(,"workspace":null)")),
       std::optional<wdc::Registration>{}},
      {scripted("POST", state_path, state_answer("dev-1", "installation-1:7", "")), std::optional<wdc::Registration>{}},
      {scripted("POST", state_path, state_answer("dev-1", "installation-1:7", R"(,"workspace":{"id":"ws-1","revision":3})")),
       std::optional<wdc::Registration>(wdc::Registration{"ws-1", 3})},
      {scripted("POST", state_path, state_answer("dev-2", "installation-1:7", "")), Invalid},
      {scripted("POST", state_path, state_answer("dev-1", "installation-1:8", "")), Invalid},
      {scripted("POST", state_path,
                state_answer("dev-1", "installation-1:7", R"(,"workspace":{"id":")" + std::string(129, 'w') + R"(","revision":3})")),
       Invalid},
      {scripted("POST", state_path, state_answer("dev-1", "installation-1:7", R"(,"workspace":{"id":"ws-1","revision":0})")),
       Invalid},
  };
  for (const auto& c : states) {
    server.control(faults({c.fault}));
    auto found = client->recover_withdrawn_registration(token, *identity, question);
    // Tells the refused cases from those with an answer; the other branch may then take the
    // optional out of the variant.
    if (const auto* kind = std::get_if<DiscoveryServiceError>(&c.expected)) {
      EXPECT_EQ(failure(found), *kind) << c.fault;
    } else {
      ASSERT_TRUE(found) << c.fault;
      EXPECT_EQ(*found, std::get<std::optional<wdc::Registration>>(c.expected)) << c.fault;
    }
  }

  // The lease rule, the rounding of the heartbeat, and what each answer leaves in the clock.
  const wdc::PresenceMutation mutation{"dev-1", "inc-1", "connection-1"};
  // Takes the numbers as text, so that values up to the largest 64-bit one go into the JSON
  // unchanged.
  const auto lease = [](const std::string& now, const std::string& expires, const std::string& after) {
    return R"({"serverTimeMs":)" + now + R"(,"leaseExpiresAtMs":)" + expires + R"(,"heartbeatAfterMs":)" + after + "}";
  };
  struct LeaseCase {
    std::string answer;
    long status;
    std::variant<DiscoveryServiceError, std::uint64_t> expected;
    // Whether the clock must hold this answer's time afterwards. It can be true for a refused
    // answer, as the last case shows.
    bool clock_stored;
  };
  // The lease runs for 31000 - 1000 = 30000 ms, so a heartbeat after 30000 is refused, while 29999
  // passes and rounds up to 30 s. A lease of no length, a heartbeat after 0 and a status of 201
  // are refused without touching the clock. In the last case the heartbeat comes 998 ms before the
  // largest 64-bit value: it keeps the lease rule and the time is stored, but adding 999 to round
  // up would wrap to 0, so the interval is refused.
  const std::vector<LeaseCase> leases = {
      {lease("1000", "31000", "30000"), 200, Invalid, false},
      {lease("1000", "1000", "1"), 200, Invalid, false},
      {lease("1000", "31000", "0"), 200, Invalid, false},
      {lease("1000", "31000", "29999"), 201, Invalid, false},
      {lease("1000", "31000", "29999"), 200, std::uint64_t{30}, true},
      {lease("1000", "31000", "1"), 200, std::uint64_t{1}, true},
      {lease("0", "18446744073709551615", "18446744073709550617"), 200, Invalid, true},
  };
  for (const auto& c : leases) {
    // A directory page of the service's own first, so that a scripted time in the clock shows that
    // this answer stored it.
    server.control(faults({}));
    // Has to succeed, or the clock could still hold the scripted time of the case before.
    ASSERT_TRUE(client->directory(token, "dev-1"));
    server.control(faults({scripted("POST", "/v1/presence/start", c.answer, c.status)}));
    auto interval = client->presence_start(token, *identity, mutation);
    if (const auto* kind = std::get_if<DiscoveryServiceError>(&c.expected)) {
      EXPECT_EQ(failure(interval), *kind) << c.answer << " " << c.status;
    } else {
      ASSERT_TRUE(interval) << c.answer;
      EXPECT_EQ(*interval, std::get<std::uint64_t>(c.expected)) << c.answer;
    }
    // Checked after refusals too, because storing the time and accepting the interval are separate
    // outcomes.
    EXPECT_EQ(clock_from_script(*client), c.clock_stored) << c.answer << " " << c.status;
  }
}

}  // namespace discovery_client_test
