#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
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

std::unique_ptr<wdc::DiscoveryServiceClient> client_for(const discovery_test::DiscoveryServer& server) {
  return wdc::DiscoveryServiceClient::create({server.address(), "linux", "0.1.4", 1, server.authority()});
}

template <class T>
std::optional<DiscoveryServiceError> failure(const wdc::ServiceResult<T>& result) {
  return result ? std::nullopt : std::optional<DiscoveryServiceError>(result.error());
}

std::size_t requests_matching(const discovery_test::DiscoveryServer& server, const std::string& prefix) {
  std::size_t n = 0;
  const auto state = server.state();
  for (const auto& line : state.at("requests").as_array())
    n += std::string_view(line.as_string()).starts_with(prefix);
  return n;
}

}  // namespace

TEST(WorkspaceDiscoveryClient, RefusedStatusesMapToTheirKinds) {
  struct Case {
    long status;
    const char* body;
    DiscoveryServiceError kind;
  };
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

  EXPECT_EQ(wdc::bounded_response({200, std::string(262144, ' ')})->size(), 262144u);
  EXPECT_EQ(failure(wdc::bounded_response({200, std::string(262145, ' ')})), Invalid);
}

TEST(WorkspaceDiscoveryClient, ConfigurationAndTokensAreCheckedBeforeAnythingIsSent) {
  struct AddressCase {
    const char* address;
    bool accepted;
  };
  const std::vector<AddressCase> addresses = {
      {"https://127.0.0.1:8443/", true},  {"https://discovery.example/", true},
      {"https://127.0.0.1:8443/v1/", false}, {"https://127.0.0.1:8443/?q=1", false},
      {"https://127.0.0.1:8443/#f", false}, {"https://user@127.0.0.1:8443/", false},
      {"http://127.0.0.1:8443/", false},   {"https:///", false}, {"not a url", false},
  };
  for (const auto& c : addresses)
    EXPECT_EQ(wdc::DiscoveryServiceClient::create({c.address, "linux", "0.1.4", 1, std::nullopt}) != nullptr, c.accepted)
        << c.address;
  EXPECT_FALSE(wdc::DiscoveryServiceClient::create({"https://h/", "", "0.1.4", 1, std::nullopt}));
  EXPECT_FALSE(wdc::DiscoveryServiceClient::create({"https://h/", "linux", std::string(65, 'v'), 1, std::nullopt}));
  EXPECT_FALSE(wdc::DiscoveryServiceClient::create({"https://h/", "linux", "0.1.4", 0, std::nullopt}));

  // Port 1 of the loopback address has no listener: a request that went out would fail otherwise.
  auto client = wdc::DiscoveryServiceClient::create({"https://127.0.0.1:1/", "linux", "0.1.4", 1, std::nullopt});
  ASSERT_TRUE(client);
  auto identity = discovery_records::generate_device_identity();
  ASSERT_TRUE(identity);
  for (const char* token : {"", "token\n", "tok en", "token\t", "\rtoken"})
    EXPECT_EQ(failure(client->signed_request("POST", "/v1/presence/start", token, *identity, "dev", "{}")),
              AuthenticationRequired);
  auto mismatched = *identity;
  mismatched.public_key[3] ^= 1;
  EXPECT_EQ(failure(client->signed_request("POST", "/v1/presence/start", "", mismatched, "dev", "{}")), Invalid);
  EXPECT_EQ(failure(client->signed_request("POST", "/v1/presence/start", "token", *identity, "dev", "{}")),
            TransportAmbiguous);
  auto request = client->bearer_request("GET", "//v1/devices?offset=0&limit=100", "token");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request.url, "https://127.0.0.1:1/v1/devices?offset=0&limit=100");
  EXPECT_EQ(request->headers.at(0), "Authorization: Bearer token");
  EXPECT_EQ(failure(client->directory("token", "dev")), Unavailable);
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
  auto enrolled = client->enroll("token-a", *identity, {"enroll-1", "installation-1", "inc-1", "Desk"});
  ASSERT_TRUE(enrolled) << wdc::discovery_service_error_name(enrolled.error());
  const std::string device = enrolled->device_id;

  // One request signed by hand, then sent with each signed field changed after signing.
  const auto key = discovery_records::signing_key(*identity);
  ASSERT_TRUE(key);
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
  auto sign = [&](std::string nonce_seed) {
    Signed s;
    s.device = device;
    s.body = R"({"deviceId":")" + device + R"(","incarnation":"inc-1","connectionId":"connection-1"})";
    s.timestamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
    s.nonce = base::base64url_encode(nonce_seed.substr(0, 16));
    const std::string text =
        workspace_discovery_protocol::canonical_proof(s.method, s.path, base::sha256(s.body), base::sha256(s.token),
                                                      s.device, std::stoull(s.timestamp), s.nonce);
    auto signature = base::ed25519_sign(*key, text);
    s.proof = base::base64url_encode(std::string(signature->begin(), signature->end()));
    return s;
  };
  auto send = [&](const Signed& s) {
    base::http::Exchange exchange;
    exchange.request.url = server.address() + s.path.substr(1);
    exchange.request.trust_anchors = server.authority();
    exchange.method = s.method;
    exchange.headers = {"Authorization: Bearer " + s.token, "Content-Type: application/json",
                        "X-Verlith-Device: " + s.device, "X-Verlith-Proof-Timestamp: " + s.timestamp,
                        "X-Verlith-Proof-Nonce: " + s.nonce, "X-Verlith-Proof: " + s.proof};
    exchange.body = s.body;
    auto answer = base::http::exchange(exchange);
    return answer ? answer->status : -1;
  };
  struct Tamper {
    const char* name;
    std::function<void(Signed&)> change;
  };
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
    Signed s = sign("nonce-number-" + std::to_string(++seed) + "-xxxxxxxx");
    t.change(s);
    EXPECT_EQ(send(s), 401) << t.name;
  }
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
  EXPECT_EQ(failure(client->enroll(token, *identity, enrollment)), TransportAmbiguous);
  auto enrolled = client->enroll(token, *identity, enrollment);
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(server.state().at("devices").as_array().size(), 1u);
  EXPECT_EQ(requests_matching(server, "POST /v1/devices enroll:"), 2u);
  const std::string device = enrolled->device_id;
  std::uint64_t policy = enrolled->policy_revision;

  // Disable and enable availability.
  auto disabled = client->set_availability(token, *identity, {device, "availability-1", policy, false});
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->enabled);
  EXPECT_GT(disabled->policy_revision, policy);
  EXPECT_EQ(failure(client->set_availability(token, *identity, {device, "availability-2", policy, true})), Conflict);
  auto enabled = client->set_availability(token, *identity, {device, "availability-3", disabled->policy_revision, true});
  ASSERT_TRUE(enabled);
  policy = enabled->policy_revision;

  // Publish, ask for the registration, rename twice, withdraw.
  wdc::ReconcileRequest publish{"workspace-1", device, "installation-1", 7, "Main",
                                discovery_records::WorkspaceDesiredState::Present, policy, std::nullopt, std::nullopt};
  auto none = client->recover_withdrawn_registration(token, *identity, publish);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto published = client->reconcile_workspace(token, *identity, publish);
  ASSERT_TRUE(published);
  auto held = client->recover_withdrawn_registration(token, *identity, publish);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(**held, *published);
  auto rename = publish;
  rename.operation_id = "workspace-2";
  rename.display_name = "Renamed";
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
  EXPECT_EQ(*started, 30u);
  EXPECT_TRUE(client->server_clock()->load().has_value());
  EXPECT_TRUE(client->presence_heartbeat(token, *identity, {device, "inc-1", "connection-1"}));
  EXPECT_EQ(failure(client->presence_heartbeat(token, *identity, {device, "inc-1", "connection-9"})), Conflict);
  EXPECT_TRUE(client->presence_reconnect(token, *identity, {device, "inc-2", "connection-2"}));
  EXPECT_EQ(failure(client->presence_reconnect(token, *identity, {device, "inc-2", "connection-1"})), Conflict);

  // The directory: this computer and one other device with its workspace.
  server.test("seed", R"({"devices":[{"id":"dev-other","displayName":"Laptop","online":true}],)"
                      R"("workspaces":[{"id":"ws-other","hostDeviceId":"dev-other","displayName":"Notes"}]})");
  auto directory = client->directory(token, device);
  ASSERT_TRUE(directory) << wdc::discovery_service_error_name(directory.error());
  ASSERT_EQ(directory->devices.size(), 2u);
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
  withdraw.remote_workspace_id = renamed->id;
  withdraw.expected_revision = renamed->revision;
  ASSERT_TRUE(client->reconcile_workspace(token, *identity, withdraw));
  directory = client->directory(token, device);
  ASSERT_TRUE(directory);
  EXPECT_TRUE(directory->devices[0].workspaces.empty());

  // Paging, and 129 devices refused.
  server.control(R"({"page_size":50})");
  std::string seed = R"({"devices":[)";
  for (int i = 0; i < 126; ++i) seed += (i ? "," : "") + std::string(R"({"id":"dev-)") + std::to_string(i) + R"(","displayName":"D"})";
  server.test("seed", seed + "]}");
  directory = client->directory(token, device);
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->devices.size(), 128u);
  EXPECT_EQ(requests_matching(server, "GET /v1/devices?offset=100&limit=100"), 1u);
  server.test("seed", R"({"devices":[{"id":"dev-129","displayName":"One too many"}]})");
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
    EXPECT_EQ(client->server_clock()->load().has_value(), before.has_value()) << c.fault;
  }
  // A late answer within the time-outs is still an answer.
  server.control(R"({"faults":[{"path":"/v1/presence/start","late":1}]})");
  EXPECT_TRUE(client->presence_start("token-a", *identity, mutation));

  // The lease rule: the heartbeat must come before the lease ends.
  server.control(R"({"heartbeat_after_ms":90000,"lease_ms":90000})");
  EXPECT_EQ(failure(client->presence_start("token-a", *identity, mutation)), Invalid);
  server.control(R"({"heartbeat_after_ms":1001,"lease_ms":90000})");
  EXPECT_EQ(*client->presence_start("token-a", *identity, mutation), 2u);

  // A directory page that does not answer 200, or a revoked device.
  server.control(R"({"faults":[{"method":"GET","path":"/v1/workspaces","status":500}]})");
  EXPECT_EQ(failure(client->directory("token-a", enrolled->device_id)), Unavailable);
  server.test("revoke", R"({"deviceId":")" + enrolled->device_id + R"("})");
  EXPECT_EQ(failure(client->presence_heartbeat("token-a", *identity, mutation)), DeviceRevoked);
}

}  // namespace discovery_client_test
