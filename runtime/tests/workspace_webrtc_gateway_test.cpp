// What joins the gateway client to the real WebRTC peer: the gateway address and the identity a
// session thread starts from, and the peer's reading of the other side's description. Whole
// sessions through the gateway run between processes in WorkspaceWebrtcSessions: GStreamer keeps
// memory to the end of a process, which a leak check would hold against this one.

#include <gtest/gtest.h>

#include <map>

#include "gateway_test_support.hpp"
#include "workspace_discovery/worker.hpp"
#include "workspace_signaling_client/gateway_setup.hpp"
#include "workspace_webrtc/session_peer.hpp"

namespace webrtc_gateway_test {

namespace {

using namespace gateway_test;
using rt::SignalingError;
using rt::SignalingErrorKind;
using workspace_webrtc::Side;

constexpr std::string_view kToken = "token-webrtc-gateway-tests";

class TableEnvironment final : public workspace_ice::Environment {
 public:
  explicit TableEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto found = values_.find(std::string(name));
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

TEST(GatewaySetup, TheAddressIsTheVariableWhenItIsTextElseTheBuiltInOne) {
  const std::string variable(wsc::kGatewayAddressVariable);
  EXPECT_EQ(variable, "VERLITH_WORKSPACE_GATEWAY_URL");
  const std::string built_in(wsc::kDefaultGatewayAddress);
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unset", {}, built_in},
      {"set", {{variable, "wss://127.0.0.1:8443/v1/workspace-ws"}}, "wss://127.0.0.1:8443/v1/workspace-ws"},
      // Kept unchanged, even where the connection will refuse it.
      {"empty", {{variable, ""}}, ""},
      {"not an address", {{variable, " ws://x/other "}}, " ws://x/other "},
      {"not UTF-8", {{variable, "wss://h\xff/v1/workspace-ws"}}, built_in},
      {"another variable", {{"VERLITH_WORKSPACE_GATEWAY", "wss://x/v1/workspace-ws"}}, built_in},
  };
  for (const Case& c : cases) EXPECT_EQ(wsc::gateway_address(TableEnvironment(c.environment)), c.expected) << c.name;
  EXPECT_TRUE(built_in.starts_with("wss://"));
  EXPECT_TRUE(built_in.ends_with("/v1/workspace-ws"));
}

// The loopback gateway and one signed-in account whose devices enrol with it.
struct LoopbackSession {
  discovery_test::DiscoveryServer server;
  SignedInAccount account{std::string(kToken)};
  rt::ServerClockRef server_clock = std::make_shared<rt::ServerClockSlot>();

  LoopbackSession() { server_clock->store(rt::ServerClock{base::wall_ms(), base::mono_now()}); }

  // Discovery's transport identity of a fresh device, enrolled with the service.
  workspace_discovery::WorkspaceDeviceAuthority enrol(const std::string& id, const std::string& workspace = "") {
    auto key = workspace_discovery_persistence::generate_device_identity();
    if (!key) throw std::runtime_error("no device key");
    workspace_discovery::WorkspaceDeviceAuthority authority{
        std::make_shared<const workspace_discovery_persistence::DeviceIdentityMaterial>(std::move(*key)),
        id,
        "inc-" + id,
        {},
        account.authority(),
        server_clock};
    const TestDevice device{id, authority.host_incarnation, wsc::gateway_identity(authority)};
    const std::string workspaces =
        workspace.empty() ? "" : fmt::format(R"({{"id":"{}","hostDeviceId":"{}","displayName":"W"}})", workspace, id);
    server.test("seed", fmt::format(R"({{"devices":[{}],"workspaces":[{}]}})", seed_device_json(device), workspaces));
    return authority;
  }

  std::string address() const {
    const std::string https = server.address();
    return "wss://" + https.substr(8, https.size() - 9) + std::string(wsc::kGatewayPath);
  }

  std::unique_ptr<wsc::GatewayClient> connect(const workspace_discovery::WorkspaceDeviceAuthority& authority) {
    wsc::GatewayOptions options;
    options.trust_anchors = server.authority();
    options.trace_sink = [](std::string_view) {};
    auto client = wsc::GatewayClient::connect(address(), wsc::gateway_identity(authority), options);
    if (!client) throw std::runtime_error("connect failed: " + rt::render(client.error()));
    return std::move(*client);
  }
};

TEST(GatewaySetup, DiscoverysTransportIdentitySignsWhatTheGatewayAccepts) {
  LoopbackSession s;
  const auto host = s.enrol("dev-host", "ws-1");
  const auto viewer = s.enrol("dev-viewer");
  const wsc::GatewayIdentityRef identity = wsc::gateway_identity(viewer);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->device_id, "dev-viewer");
  EXPECT_EQ(identity->host_incarnation, "inc-dev-viewer");
  EXPECT_EQ(identity->device_key.public_key, viewer.device_key_material->public_key);
  EXPECT_EQ(identity->server_clock, viewer.server_clock);

  auto client = s.connect(viewer);
  auto looked_up = client->exchange(workspace_signaling::LookupRequest{"ws-1"});
  ASSERT_TRUE(looked_up) << rt::render(looked_up.error());
  const auto* target = std::get_if<workspace_signaling::TargetResponse>(&*looked_up);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->host_device_id, "dev-host");
  EXPECT_EQ(target->host_incarnation, host.host_incarnation);

  auto keyless = viewer;
  keyless.device_key_material.reset();
  EXPECT_EQ(wsc::gateway_identity(keyless), nullptr);
}

TEST(GatewayWebrtc, ThePeerReadsOnlyTheOtherSidesKindOfDescription) {
  using Type = wsc::SessionPeer::DescriptionType;
  const std::string offer = description("offer", fingerprint_of("a"));
  const std::string no_media = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    const char* name;
    Side side;
    std::string sdp;
    Type type;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"viewer reads an answer", Side::Viewer, offer, Type::Answer, true},
      {"host reads an offer", Side::Host, offer, Type::Offer, true},
      {"viewer is never handed an offer", Side::Viewer, offer, Type::Offer, false},
      {"host is never handed an answer", Side::Host, offer, Type::Answer, false},
      {"no media", Side::Host, no_media, Type::Offer, false},
      {"not a description", Side::Host, "hello", Type::Offer, false},
      {"empty", Side::Viewer, "", Type::Answer, false},
      {"a zero byte inside", Side::Host, std::string("v=0\r\n\0", 6) + offer.substr(5), Type::Offer, false},
  };
  // Reading needs no peer connection: the peer here has none.
  for (const Case& c : cases) {
    EXPECT_EQ(workspace_webrtc::WebrtcSessionPeer(nullptr, c.side, nullptr).reads_description(c.sdp, c.type), c.reads)
        << c.name;
  }
  // Without its peer connection it makes nothing and opens nothing.
  workspace_webrtc::WebrtcSessionPeer spent(nullptr, Side::Viewer, nullptr);
  auto description = spent.local_description();
  ASSERT_FALSE(description);
  EXPECT_EQ(description.error(), rt::NativeError(rt::NativeErrorKind::Closed));
  EXPECT_EQ(spent.into_channel(), nullptr);
}

}  // namespace

}  // namespace webrtc_gateway_test
