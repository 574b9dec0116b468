// The signaling gateway client against the loopback discovery service's gateway over real TLS:
// opening the connection, the signed exchange with its request ids, limits and refusals, closing
// an abandoned session, and both sides of a session's negotiation with renewal.

#include <gtest/gtest.h>

#include <thread>

#include "base/net/loopback.hpp"
#include "base/random_fault.hpp"
#include "gateway_test_support.hpp"
#include "wait_until.hpp"
#include "workspace_signaling_client/envelope.hpp"
#include "workspace_signaling_client/gateway_roots.hpp"
#include "workspace_signaling_client/messages.hpp"

namespace {

using namespace gateway_test;
using rt::SignalingError;
using rt::SignalingErrorKind;
using workspace_signaling::ExchangeRequest;
using workspace_signaling::LookupRequest;

constexpr std::string_view kToken = "token-gateway-tests";

// The service, one account and three devices: a viewer, a host publishing "ws-1", and a third that
// hosts "ws-viewer" so a viewer can be made to look itself up.
struct GatewayFixture {
  discovery_test::DiscoveryServer server;
  SignedInAccount account{std::string(kToken)};
  rt::ServerClockRef server_clock = std::make_shared<rt::ServerClockSlot>();
  TestDevice viewer = make_device("dev-viewer", account, server_clock);
  TestDevice host = make_device("dev-host", account, server_clock);
  std::vector<std::string> lines;
  std::mutex lines_mutex;

  GatewayFixture() {
    server_clock->store(rt::ServerClock{base::wall_ms(), base::mono_now()});
    server.test("seed", fmt::format(R"({{"devices":[{},{}],"workspaces":[)"
                                    R"({{"id":"ws-1","hostDeviceId":"dev-host","displayName":"One"}},)"
                                    R"({{"id":"ws-viewer","hostDeviceId":"dev-viewer","displayName":"Own"}}]}})",
                                    seed_device_json(viewer), seed_device_json(host)));
  }

  std::string address() const {
    const std::string https = server.address();  // "https://127.0.0.1:PORT/"
    return "wss://" + https.substr(8, https.size() - 9) + std::string(wsc::kGatewayPath);
  }

  wsc::GatewayOptions options(const base::Clock* clock = nullptr) {
    wsc::GatewayOptions out;
    out.trust_anchors = server.authority();
    out.clock = clock;
    out.trace_sink = [this](std::string_view line) {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(line);
    };
    return out;
  }

  std::unique_ptr<wsc::GatewayClient> connect(const TestDevice& device, const base::Clock* clock = nullptr) {
    auto client = wsc::GatewayClient::connect(address(), device.identity, options(clock));
    if (!client) throw std::runtime_error("connect failed: " + rt::render(client.error()));
    return std::move(*client);
  }

  base::json::Array gateway_log() const { return server.state().as_object().at("gateway").as_array(); }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& entry : gateway_log()) out.emplace_back(entry.at("action").as_string());
    return out;
  }
  std::vector<std::string> trace_lines() {
    std::lock_guard lock(lines_mutex);
    return lines;
  }
};

bool any_line_has(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// ---------------------------------------------------------------------------------------------
// Opening the connection.

TEST(GatewayConnect, RefusesBadAddressesAndSignedOutAccountsBeforeAnyTraffic) {
  GatewayFixture f;
  const std::string good = f.address();
  const std::string authority = good.substr(6, good.find('/', 6) - 6);
  const std::vector<std::string> refused = {
      "ws://" + authority + "/v1/workspace-ws",       "wss://" + authority + "/v1/workspace-ws/",
      "wss://" + authority + "/v1/workspace-ws?",     "wss://" + authority + "/v1/workspace-ws#",
      "wss://user@" + authority + "/v1/workspace-ws", "wss://:pw@" + authority + "/v1/workspace-ws",
      "wss://" + authority + "/v1/other",             "not a url",
  };
  for (const auto& address : refused) {
    auto client = wsc::GatewayClient::connect(address, f.viewer.identity, f.options());
    ASSERT_FALSE(client) << address;
    EXPECT_EQ(client.error(), SignalingError(SignalingErrorKind::InvalidResponse)) << address;
  }
  // An empty user name without a password is no credential.
  EXPECT_TRUE(wsc::GatewayClient::connect("wss://@" + authority + "/v1/workspace-ws", f.viewer.identity, f.options()));

  f.account.sign_out();
  auto signed_out = wsc::GatewayClient::connect(good, f.viewer.identity, f.options());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), SignalingError(SignalingErrorKind::Unauthorized));
  const auto lines = f.trace_lines();
  // Only the one accepted connection above made a trace.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("gateway_connect_start") != std::string::npos; }),
            1);
}

TEST(GatewayConnect, OpensWithTheTestAuthorityOnlyAndTracesTheConnection) {
  GatewayFixture f;
  {
    auto client = f.connect(f.viewer);
    EXPECT_EQ(client->next_request_id(), 1u);
    EXPECT_FALSE(client->pending_session());
  }
  const auto lines = f.trace_lines();
  EXPECT_TRUE(any_line_has(lines, "gateway_connect_start"));
  EXPECT_TRUE(any_line_has(lines, "gateway_connected"));
  EXPECT_TRUE(any_line_has(lines, " end elapsed_ms="));

  // The built-in roots do not hold the test authority: the handshake fails.
  EXPECT_GT(wsc::built_in_root_count(), 10u);
  auto options = f.options();
  options.trust_anchors.reset();
  auto untrusted = wsc::GatewayClient::connect(f.address(), f.viewer.identity, options);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), SignalingError(SignalingErrorKind::GatewayUnavailable));
}

TEST(GatewayConnect, AnUpgradeThatNeverCompletesIsUnavailableAtTheLimit) {
  GatewayFixture f;
  // A listener that never accepts: the TCP handshake completes in the kernel, the TLS one never.
  auto listener = base::net::Listener::bind_loopback().value();
  SteppingClock clock;
  clock.arm(std::chrono::milliseconds(1000));
  const std::string address = "wss://127.0.0.1:" + std::to_string(listener.port()) + "/v1/workspace-ws";
  auto client = wsc::GatewayClient::connect(address, f.viewer.identity, f.options(&clock));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), SignalingError(SignalingErrorKind::GatewayUnavailable));
  EXPECT_TRUE(any_line_has(f.trace_lines(), " end elapsed_ms="));

  // The service's own stalled upgrade ends the same way.
  f.server.control(R"({"gateway_stall_upgrade":true})");
  SteppingClock again;
  again.arm(std::chrono::milliseconds(1000));
  auto stalled = wsc::GatewayClient::connect(f.address(), f.viewer.identity, f.options(&again));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), SignalingError(SignalingErrorKind::GatewayUnavailable));
}

// ---------------------------------------------------------------------------------------------
// The signed exchange.

TEST(GatewayExchange, SignsEveryRequestAndNumbersThemFromOne) {
  GatewayFixture f;
  auto client = f.connect(f.viewer);
  auto target = client->exchange(LookupRequest{"ws-1"});
  ASSERT_TRUE(target) << rt::render(target.error());
  const auto& found = std::get<workspace_signaling::TargetResponse>(*target);
  EXPECT_EQ(found.host_device_id, "dev-host");
  EXPECT_EQ(found.host_incarnation, "inc-dev-host");
  auto missing = client->exchange(LookupRequest{"ws-none"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SignalingError(SignalingErrorKind::WorkspaceGone));

  const auto log = f.gateway_log();
  ASSERT_EQ(log.size(), 2u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].at("request_id").as_int64(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(log[i].at("device").as_string(), "dev-viewer");
    // The service verified the proof (a refused one is 401) and found the envelope canonical.
    EXPECT_TRUE(log[i].at("canonical").as_bool());
  }
  EXPECT_EQ(log[0].at("status").as_int64(), 200);
  EXPECT_EQ(client->next_request_id(), 3u);
  const auto lines = f.trace_lines();
  EXPECT_TRUE(any_line_has(lines, "gateway operation=lookup elapsed_ms="));
  EXPECT_TRUE(any_line_has(lines, "outcome=ok session="));
  EXPECT_TRUE(any_line_has(lines, "error=WorkspaceGone"));
}

TEST(GatewayExchange, BodyLimitAndLocalFailuresUseOrKeepTheRequestId) {
  GatewayFixture f;
  auto client = f.connect(f.viewer);
  const std::size_t frame = std::string_view(R"({"action":"lookup","workspace_id":""})").size();
  // One byte over the limit: refused before an id is taken, nothing sent.
  auto over = client->exchange(LookupRequest{std::string(wsc::kMaxRequestBodyBytes - frame + 1, 'w')});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SignalingError(SignalingErrorKind::InvalidResponse));
  EXPECT_EQ(client->next_request_id(), 1u);
  // Exactly the limit is sent (the gateway knows no such workspace).
  auto at_limit = client->exchange(LookupRequest{std::string(wsc::kMaxRequestBodyBytes - frame, 'w')});
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error(), SignalingError(SignalingErrorKind::WorkspaceGone));
  EXPECT_EQ(client->next_request_id(), 2u);

  // A body within its limit whose envelope is not: every quote is escaped twice over.
  auto quoted = client->exchange(LookupRequest{std::string(20000, '"')});
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error(), SignalingError(SignalingErrorKind::InvalidResponse));
  EXPECT_EQ(client->next_request_id(), 3u);

  // Failures after the id was taken use it up: no random bytes, no server time, a signed-out account.
  base::random_fault::inject(1);
  auto no_random = client->exchange(LookupRequest{"ws-1"});
  base::random_fault::clear();
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error(), SignalingError(SignalingErrorKind::Unavailable));

  auto unobserved = make_device("dev-viewer", f.account, std::make_shared<rt::ServerClockSlot>());
  auto unobserved_client = wsc::GatewayClient::connect(f.address(), unobserved.identity, f.options());
  ASSERT_TRUE(unobserved_client);
  auto no_time = (*unobserved_client)->exchange(LookupRequest{"ws-1"});
  ASSERT_FALSE(no_time);
  EXPECT_EQ(no_time.error(), SignalingError(SignalingErrorKind::ServerTimingUnavailable));
  EXPECT_EQ((*unobserved_client)->next_request_id(), 2u);

  client->set_next_request_id_for_testing(std::numeric_limits<std::uint64_t>::max());
  auto exhausted = client->exchange(LookupRequest{"ws-1"});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), SignalingError(SignalingErrorKind::InvalidResponse));
  EXPECT_EQ(client->next_request_id(), std::numeric_limits<std::uint64_t>::max());
  client->set_next_request_id_for_testing(4);

  f.account.sign_out();
  auto signed_out = client->exchange(LookupRequest{"ws-1"});
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), SignalingError(SignalingErrorKind::Unauthorized));
  EXPECT_EQ(client->next_request_id(), 5u);
  // Only the request at the limit reached the gateway.
  EXPECT_EQ(f.gateway_log().size(), 1u);
}

TEST(GatewayExchange, TheTimestampIsTheServerClockInWholeSeconds) {
  GatewayFixture f;
  base::TestClock clock;
  auto slot = std::make_shared<rt::ServerClockSlot>();
  // Server time 5500 ms observed 1.7 s ago: 7200 ms now, the timestamp "7".
  slot->store(rt::ServerClock{5500, clock.now_mono() - std::chrono::milliseconds(1700)});
  const TestDevice device{"dev-viewer", "inc-dev-viewer",
                          std::make_shared<wsc::GatewayIdentity>(wsc::GatewayIdentity{
                              f.viewer.identity->device_key, "dev-viewer", "inc-dev-viewer", f.account.authority(), slot})};
  auto client = f.connect(device, &clock);
  auto stale = client->exchange(LookupRequest{"ws-1"});
  ASSERT_FALSE(stale);
  // The service's clock is today's: a proof from 1970 is refused as stale.
  EXPECT_EQ(stale.error(), SignalingError::refused(401));
  const auto log = f.gateway_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("timestamp").as_string(), "7");
}

TEST(GatewayExchange, EachKindOfReplyEndsTheExchangeAsItShould) {
  struct Case {
    std::string fault;
    std::optional<SignalingError> error;  // none: success
  };
  const std::vector<Case> cases = {
      {R"({"action":"lookup","status":403,"error":"missing_scope"})", SignalingErrorKind::MissingScope},
      {R"({"action":"lookup","status":403,"error":"forbidden"})", SignalingError::refused(403)},
      {R"({"action":"lookup","status":429,"error":"capacity"})", SignalingErrorKind::Capacity},
      {R"({"action":"lookup","status":429})", SignalingError::refused(429)},
      {R"({"action":"lookup","status":500,"body":"oops"})", SignalingError::refused(500)},
      {R"({"action":"lookup","status":200,"body":{"status":"closed","anything":1}})", std::nullopt},
      {R"({"action":"lookup","status":200,"body":{"status":"finished"}})", SignalingErrorKind::InvalidResponse},
      {R"({"action":"lookup","pings":2})", std::nullopt},
      {R"({"action":"lookup","extra_key":true})", SignalingErrorKind::InvalidResponse},
      {R"({"action":"lookup","binary":true})", SignalingErrorKind::InvalidResponse},
      {R"({"action":"lookup","request_id_offset":1})", SignalingErrorKind::Unauthorized},
      {R"({"action":"lookup","close":true})", SignalingErrorKind::SocketClosed},
      // A message within the 65536 bytes reads; a longer one is a read error.
      {R"({"action":"lookup","pad":65000})", std::nullopt},
      {R"({"action":"lookup","pad":66000})", SignalingErrorKind::SocketClosed},
  };
  GatewayFixture f;
  for (const auto& c : cases) {
    auto client = f.connect(f.viewer);
    f.server.control(R"({"gateway_faults":[)" + c.fault + "]}");
    auto result = client->exchange(LookupRequest{"ws-1"});
    if (c.error) {
      ASSERT_FALSE(result) << c.fault;
      EXPECT_EQ(result.error(), *c.error) << c.fault << " gave " << rt::render(result.error());
    } else {
      EXPECT_TRUE(result) << c.fault << " gave " << rt::render(result.error());
    }
  }
  // A poll of a session the gateway does not know is a gone session; the same for renew is a
  // refusal of its own.
  auto client = f.connect(f.viewer);
  auto poll = client->exchange(workspace_signaling::PollRequest{"sess-unknown"});
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error(), SignalingError(SignalingErrorKind::SessionGone));
  auto renew = client->exchange(workspace_signaling::RenewRequest{"sess-unknown"});
  ASSERT_FALSE(renew);
  EXPECT_EQ(renew.error(), SignalingError::refused(404));
}

TEST(GatewayExchange, ALateReplyIsReadByTheNextExchangeWhichFails) {
  GatewayFixture f;
  SteppingClock clock;
  auto client = f.connect(f.viewer, &clock);
  f.server.control(R"({"gateway_faults":[{"action":"lookup","late":true}]})");
  clock.arm(std::chrono::milliseconds(1000));
  auto first = client->exchange(LookupRequest{"ws-1"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), SignalingError(SignalingErrorKind::ReplyTimeout));
  // Slowly enough that the gateway's answers come well within the limit, but never waiting for good.
  clock.arm(std::chrono::milliseconds(10));
  // The gateway sends the held reply of request 1 before answering request 2.
  auto second = client->exchange(LookupRequest{"ws-1"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), SignalingError(SignalingErrorKind::Unauthorized));
  EXPECT_EQ(client->next_request_id(), 3u);
}

TEST(GatewayClosePending, SendsCloseOnceWithinItsLimitAndForgetsTheSession) {
  GatewayFixture f;
  SteppingClock clock;
  auto client = f.connect(f.viewer, &clock);
  client->close_pending();
  EXPECT_TRUE(f.gateway_log().empty());

  client->set_pending_session("sess-abandoned");
  f.server.control(R"({"gateway_faults":[{"action":"close","silent":true}]})");
  clock.arm(std::chrono::milliseconds(500));
  client->close_pending();
  EXPECT_FALSE(client->pending_session());
  EXPECT_EQ(f.actions(), std::vector<std::string>{"close"});
  client->close_pending();
  EXPECT_EQ(f.actions().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Negotiation.

// A host that picks up offers until one came, an error ended it or a minute passed.
struct HostLoop {
  HostLoop(GatewayFixture& f, std::shared_ptr<PeerRecord> record) : client(f.connect(f.host)) {
    worker = std::thread([this, record] {
      test_support::wait_until(
          [&] {
            if (done) return true;
            auto accepted = client->accept_any({"ws-1"}, description_peers("host", record));
            if (!accepted) error = accepted.error();
            else if (*accepted) channel = std::move(**accepted);
            else return false;
            done = true;
            return true;
          },
          std::chrono::seconds(60), std::chrono::milliseconds(25));
    });
  }
  ~HostLoop() {
    done = true;
    if (worker.joinable()) worker.join();
  }
  void join() { worker.join(); }

  std::unique_ptr<wsc::GatewayClient> client;
  std::unique_ptr<wsc::SessionChannel> channel;
  std::optional<SignalingError> error;
  std::atomic<bool> done{false};
  std::thread worker;
};

TEST(GatewayNegotiation, ViewerAndHostOpenOneSessionAndRenewIt) {
  GatewayFixture f;
  auto host_record = std::make_shared<PeerRecord>();
  auto viewer_record = std::make_shared<PeerRecord>();
  HostLoop host(f, host_record);
  auto viewer = f.connect(f.viewer);
  auto channel = viewer->viewer("ws-1", description_peers("viewer", viewer_record));
  host.join();
  ASSERT_TRUE(channel) << rt::render(channel.error());
  ASSERT_TRUE(host.channel) << (host.error ? rt::render(*host.error) : "no offer");

  auto& viewer_gate = static_cast<GateChannel&>(**channel);
  auto& host_gate = static_cast<GateChannel&>(*host.channel);
  const auto session = viewer_gate.session();
  // Each side's grant was issued when it collected it; everything but the expiry is the same.
  auto host_session = host_gate.session();
  host_session.expires_at_ms = session.expires_at_ms;
  EXPECT_EQ(session, host_session);
  EXPECT_EQ(session.source_device, "dev-viewer");
  EXPECT_EQ(session.destination_device, "dev-host");
  EXPECT_EQ(session.workspace_id, "ws-1");
  EXPECT_EQ(session.host_incarnation, "inc-dev-host");
  // The viewer keeps naming the live session; the host forgets it once connected.
  EXPECT_EQ(viewer->pending_session(), session.session_id);
  EXPECT_FALSE(host.client->pending_session());
  EXPECT_EQ(viewer_record->calls, (std::vector<std::string>{"local_description", "admit_remote", "into_channel"}));
  // The offer's waiting reply is traced with the tag of the session it opened.
  EXPECT_TRUE(any_line_has(f.trace_lines(), "operation=offer elapsed_ms="));
  EXPECT_TRUE(any_line_has(f.trace_lines(),
                           "outcome=ok session=" + workspace_connection_trace::ConnectionTrace::tag(session.session_id)));
  EXPECT_EQ(host_record->calls, (std::vector<std::string>{"admit_remote", "local_description", "into_channel"}));

  ASSERT_TRUE(viewer->renew(session.session_id, viewer_gate));
  EXPECT_GE(viewer_gate.session().expires_at_ms, session.expires_at_ms);
  ASSERT_TRUE(host.client->renew(session.session_id, host_gate));

  // A renewal answered "closed" is not a renewal; a gone session is refused as such.
  f.server.control(R"({"gateway_faults":[{"action":"renew","status":200,"body":{"status":"closed"}}]})");
  auto closed = viewer->renew(session.session_id, viewer_gate);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), SignalingError(SignalingErrorKind::InvalidResponse));
  f.server.control(R"({"gateway_faults":[{"action":"renew","status":404,"error":"not_found"}]})");
  auto gone = viewer->renew(session.session_id, viewer_gate);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), SignalingError::refused(404));
  // A renewed grant that names another certificate is refused by the channel.
  f.server.control(R"({"gateway_faults":[{"action":"renew","grant":{"peer_fingerprint":"AA:BB"}}]})");
  auto other_peer = viewer->renew(session.session_id, viewer_gate);
  ASSERT_FALSE(other_peer);
  EXPECT_EQ(other_peer.error().kind, SignalingErrorKind::Native);
}

TEST(GatewayNegotiation, AnUnansweredOfferTimesOutClosesThePeerAndTheSession) {
  GatewayFixture f;
  f.server.control(R"({"gateway_hold_offers":true})");
  SteppingClock clock;
  auto viewer = f.connect(f.viewer, &clock);
  auto record = std::make_shared<PeerRecord>();
  clock.arm(std::chrono::milliseconds(250));
  auto channel = viewer->viewer("ws-1", description_peers("viewer", record));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error(), SignalingError(SignalingErrorKind::HostAnswerTimeout));
  EXPECT_EQ(record->calls.back(), "close");
  const auto actions = f.actions();
  EXPECT_EQ(actions.front(), "lookup");
  EXPECT_EQ(actions[1], "offer");
  EXPECT_EQ(actions.back(), "close");
  EXPECT_GE(std::count(actions.begin(), actions.end(), "poll"), 1);
  EXPECT_FALSE(viewer->pending_session());
  // Polls that only wait leave no line in the trace.
  EXPECT_FALSE(any_line_has(f.trace_lines(), "operation=poll"));
}

TEST(GatewayNegotiation, RefusalsBeforeTheChannelCloseWhatWasOpened) {
  GatewayFixture f;
  // A lookup naming this device as host: nothing offered, no peer made.
  {
    auto viewer = f.connect(f.viewer);
    auto record = std::make_shared<PeerRecord>();
    auto self = viewer->viewer("ws-viewer", description_peers("viewer", record));
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error(), SignalingError(SignalingErrorKind::InvalidResponse));
    EXPECT_TRUE(record->calls.empty());
    EXPECT_EQ(f.actions(), std::vector<std::string>{"lookup"});
  }
  // No slot at the gateway.
  {
    f.server.control(R"({"gateway_capacity":0})");
    auto viewer = f.connect(f.viewer);
    auto record = std::make_shared<PeerRecord>();
    auto full = viewer->viewer("ws-1", description_peers("viewer", record));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), SignalingError(SignalingErrorKind::Capacity));
    EXPECT_EQ(record->calls.back(), "close");
    f.server.control(R"({"gateway_capacity":100})");
  }
  // The answer's grant names another session: refused, the peer closed, the offered session closed.
  {
    f.server.control(R"({"gateway_faults":[{"action":"poll","grant":{"session_id":"sess-other"}}]})");
    auto record = std::make_shared<PeerRecord>();
    HostLoop host(f, std::make_shared<PeerRecord>());
    auto viewer = f.connect(f.viewer);
    auto wrong = viewer->viewer("ws-1", description_peers("viewer", record));
    host.join();
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), SignalingError(SignalingErrorKind::Unauthorized));
    EXPECT_EQ(record->calls, (std::vector<std::string>{"local_description", "close"}));
    EXPECT_EQ(f.actions().back(), "close");
    EXPECT_FALSE(viewer->pending_session());
  }
  // An answer that is no description at all is the gateway's fault: refused, both closed.
  {
    f.server.control(R"({"gateway_faults":[{"action":"poll","sdp":"not a description"}]})");
    auto record = std::make_shared<PeerRecord>();
    HostLoop host(f, std::make_shared<PeerRecord>());
    auto viewer = f.connect(f.viewer);
    auto unreadable = viewer->viewer("ws-1", description_peers("viewer", record));
    host.join();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), SignalingError(SignalingErrorKind::InvalidResponse));
    EXPECT_EQ(record->calls, (std::vector<std::string>{"local_description", "close"}));
    EXPECT_EQ(f.actions().back(), "close");
  }
  // Admitted, but the channel never opens: the offered session is closed.
  {
    auto record = std::make_shared<PeerRecord>();
    HostLoop host(f, std::make_shared<PeerRecord>());
    auto viewer = f.connect(f.viewer);
    auto unopened = viewer->viewer("ws-1", description_peers("viewer", record, /*opens=*/false));
    host.join();
    ASSERT_FALSE(unopened);
    EXPECT_EQ(unopened.error(), SignalingError(SignalingErrorKind::PeerConnectionFailed));
    EXPECT_EQ(record->calls, (std::vector<std::string>{"local_description", "admit_remote", "into_channel"}));
    EXPECT_EQ(f.actions().back(), "close");
    EXPECT_FALSE(viewer->pending_session());
  }
  // A host without a pending offer gets nothing and keeps what it had pending.
  {
    auto host = f.connect(f.host);
    host->set_pending_session("sess-kept");
    auto nothing = host->accept_any({"ws-1"}, description_peers("host", std::make_shared<PeerRecord>()));
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_EQ(host->pending_session(), "sess-kept");
  }
  // An offer for a workspace this host does not publish: nothing answered, no pending session.
  {
    auto record = std::make_shared<PeerRecord>();
    auto host = f.connect(f.host);
    auto viewer = f.connect(f.viewer);
    std::thread offering([&] {
      auto ignored = viewer->viewer("ws-1", description_peers("viewer", std::make_shared<PeerRecord>()));
      (void)ignored;
    });
    std::optional<SignalingError> refused;
    test_support::wait_until(
        [&] {
          auto accepted = host->accept_any({"ws-elsewhere"}, description_peers("host", record));
          if (!accepted) refused = accepted.error();
          return refused.has_value();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(25));
    f.server.control(R"({"gateway_faults":[{"action":"poll","status":404,"error":"not_found"}]})");
    offering.join();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, SignalingError(SignalingErrorKind::Unauthorized));
    EXPECT_TRUE(record->calls.empty());
    EXPECT_FALSE(host->pending_session());
  }
}

TEST(GatewayNegotiation, ATamperedFingerprintReachesThePeerConsistently) {
  // The gateway replaces the host's fingerprint in the relayed answer and in the viewer's grant
  // alike: the grant check passes and only the peer's own certificate check can catch it.
  GatewayFixture f;
  f.server.control(R"({"gateway_faults":[{"action":"offer","tamper_fingerprint":true}]})");
  auto host_record = std::make_shared<PeerRecord>();
  HostLoop host(f, host_record);
  auto viewer = f.connect(f.viewer);
  auto channel = viewer->viewer("ws-1", description_peers("viewer", std::make_shared<PeerRecord>()));
  host.join();
  ASSERT_TRUE(channel) << rt::render(channel.error());
  const auto sessions = f.server.state().as_object().at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].at("tamper").as_bool());
  EXPECT_EQ(sessions[0].at("host_fp").as_string(), host_record->local_fingerprint);
}

// ---------------------------------------------------------------------------------------------
// The envelope's reader, which reads what the gateway sends.

TEST(GatewayReply, ReadsExactlyThreeKeysInAnyOrder) {
  auto reply = wsc::read_reply(R"({"body":{"status":"closed"},"status":200,"request_id":7})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->request_id, 7u);
  EXPECT_EQ(reply->status, 200);
  for (const char* refused : {R"({"request_id":7,"status":200,"body":{},"extra":1})",
                              R"({"request_id":7,"status":200})", R"({"request_id":7,"status":70000,"body":1})",
                              R"({"request_id":-1,"status":200,"body":1})",
                              R"({"request_id":7,"request_id":7,"status":200,"body":1})", "[7,200,{}]"}) {
    EXPECT_FALSE(wsc::read_reply(refused)) << refused;
  }
}

}  // namespace
