// One side of a workspace session as a process of its own, for the session tests: the real peer and
// channel over the real WebRTC stack.
//
//   webrtc_peer host|viewer
//       The signaling is carried by the test driver as JSON lines (below).
//   webrtc_peer gateway host|viewer AUTHORITY_PEM DEVICE_ID WORKSPACE_ID
//       The signaling goes through the gateway named by "VERLITH_WORKSPACE_GATEWAY_URL", trusted
//       through the PEM authority: the process makes its device key, prints
//       {"event":"device","device":{...}} (the seed record the driver enrols with the service) and
//       waits for any line on standard input; then the viewer looks the workspace up and offers,
//       the host picks the offer up and answers. Renewals go through the gateway too.
//
// The ICE configuration comes from the environment as in the program. Lines on standard output:
//   {"event":"offer"|"answer","sdp":...}          the local description to carry to the other side
//   {"event":"open","path":{...}|null}             the channel is open
//   {"event":"failed","stage":...,"error":...[,"native":...]}  the attempt failed; the process ends
//   {"event":"received","size":n,"digest":...,"lane":n} / {"event":"receive_failed","error":...}
//   {"event":"sent"|"renewed"|"path"...} / {"event":"send_failed"|"renew_failed","error":...}
// Lines on standard input:
//   the viewer's answer: {"sdp":...,"type":"answer","grant":{...},"server_now_ms":n}
//   the host's offer:    {"sdp":...,"type":"offer","grant":{...},"server_now_ms":n}
//   then commands: {"send":{"size":n,"lane":0|1,"seed":n}}, {"renew":{...},"server_now_ms":n}
//   ({"renew":true} through the gateway), {"revoke":true}, {"close":true}, {"path":true}
// The received payload's digest is the SHA-256 of its bytes, so the driver can compare ends.
// With "WEBRTC_PEER_OBSERVE_DIRECT=1" in the environment every path observation reads as a direct
// host-to-host path, whatever the stack reports (the path observation's fault seam).
// SIGUSR1 asks the peer to give up its waits (the candidates, the data channel), as a stopped
// session loop does; without it they run to their limits.

#include <boost/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "../gateway_test_support.hpp"
#include "base/hash.hpp"
#include "remote_transport/grant_json.hpp"
#include "workspace_discovery/worker.hpp"
#include "workspace_signaling_client/gateway_setup.hpp"
#include "workspace_webrtc/native_peer.hpp"
#include "workspace_webrtc/session_peer.hpp"
#include "workspace_webrtc/workspace_channel.hpp"

namespace {

namespace json = boost::json;
using namespace workspace_webrtc;
using remote_transport::render;

std::mutex output_mutex;

// Set by SIGUSR1.
std::atomic<bool> give_up{false};
static_assert(std::atomic<bool>::is_always_lock_free);
void on_give_up(int) { give_up.store(true); }

void say(const json::object& line) {
  std::lock_guard lock(output_mutex);
  std::string text = json::serialize(line);
  text.push_back('\n');
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void failed(std::string_view stage, const std::string& error) {
  say({{"event", "failed"}, {"stage", stage}, {"error", error}});
}

std::optional<json::object> read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  json::error_code ec;
  json::value value = json::parse(line, ec);
  if (ec || !value.is_object()) return json::object{};
  return value.as_object();
}

// A grant from the driver, moved to this process's session clock through the server time the
// driver stamped on it.
base::Expected<remote_transport::SessionGrant, remote_transport::SignalingError> grant_of(const json::object& line) {
  const std::string wire_text = json::serialize(line.at("grant"));
  auto wire = remote_transport::read_session_grant_wire(wire_text);
  if (!wire) return std::unexpected(remote_transport::SignalingError(remote_transport::SignalingErrorKind::InvalidResponse));
  remote_transport::ServerClockSlot slot;
  const auto now = base::mono_now();
  slot.store(remote_transport::ServerClock::observed(line.at("server_now_ms").to_number<std::uint64_t>(), now, now));
  return remote_transport::local_grant(slot, std::move(*wire));
}

json::value path_json(const std::optional<PathObservation>& path) {
  if (!path) return nullptr;
  return json::object{{"local", path->local_candidate_type},
                      {"remote", path->remote_candidate_type},
                      {"relayed", path->relayed}};
}

remote_transport::Bytes payload(std::size_t size, std::uint64_t seed) {
  remote_transport::Bytes bytes(size);
  std::uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  for (auto& byte : bytes) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<std::uint8_t>(state >> 56);
  }
  return bytes;
}

std::string digest(const remote_transport::Bytes& bytes) {
  return base::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Renews the session through the gateway; the error as it renders, or none.
using GatewayRenewal = std::function<std::optional<std::string>()>;

void serve(WorkspaceChannel& channel, const GatewayRenewal& gateway_renewal = {}) {
  std::thread receiver([&channel] {
    while (true) {
      auto message = channel.receive();
      if (!message) {
        say({{"event", "receive_failed"}, {"error", render(message.error())}});
        return;
      }
      say({{"event", "received"},
           {"size", message->payload.size()},
           {"digest", digest(message->payload)},
           {"lane", static_cast<int>(message->lane)}});
    }
  });
  while (auto line = read_line()) {
    if (auto* send = line->if_contains("send")) {
      const auto& request = send->as_object();
      const auto lane = request.at("lane").to_number<int>() == 0 ? remote_transport::Lane::Control
                                                                 : remote_transport::Lane::BulkState;
      auto bytes = payload(request.at("size").to_number<std::size_t>(), request.at("seed").to_number<std::uint64_t>());
      const std::string sent_digest = digest(bytes);
      auto sent = channel.send(lane, std::move(bytes));
      if (sent) {
        say({{"event", "sent"}, {"digest", sent_digest}});
      } else {
        say({{"event", "send_failed"}, {"error", render(sent.error())}});
      }
    } else if (line->contains("renew") && line->at("renew").is_bool() && gateway_renewal) {
      if (auto refused = gateway_renewal()) {
        say({{"event", "renew_failed"}, {"error", *refused}});
      } else {
        say({{"event", "renewed"}, {"expiry_ms", channel.expiry_ms()}});
      }
    } else if (line->contains("renew")) {
      json::object renewal{{"grant", line->at("renew")}, {"server_now_ms", line->at("server_now_ms")}};
      auto grant = grant_of(renewal);
      if (!grant) {
        say({{"event", "renew_failed"}, {"error", render(grant.error())}});
        continue;
      }
      auto renewed = channel.renew(*grant);
      if (renewed) {
        say({{"event", "renewed"}, {"expiry_ms", channel.expiry_ms()}});
      } else {
        say({{"event", "renew_failed"}, {"error", render(renewed.error())}});
      }
    } else if (line->contains("revoke")) {
      channel.revoke();
      say({{"event", "revoked"}});
    } else if (line->contains("close")) {
      channel.close();
      say({{"event", "closed"}});
    } else if (line->contains("path")) {
      say({{"event", "path"}, {"path", path_json(channel.path_observation())}});
    }
  }
  channel.close();
  receiver.join();
}

int run(Side side) {
  auto config = workspace_ice::NativeConfig::configured(workspace_ice::process_environment());
  if (!config) {
    failed("config", render(config.error()));
    return 1;
  }
  auto peer = NativePeer::create(std::move(*config), side);
  if (!peer) {
    failed("create", render(peer.error()));
    return 1;
  }
  (*peer)->give_up_when([] { return give_up.load(); });
  if (side == Side::Viewer) {
    auto offer = (*peer)->offer();
    if (!offer) {
      failed("offer", render(offer.error()));
      return 1;
    }
    say({{"event", "offer"}, {"sdp", offer->sdp}});
  }
  auto remote = read_line();
  if (!remote || !remote->contains("grant")) {
    failed("signaling", "no remote description");
    return 1;
  }
  auto grant = grant_of(*remote);
  if (!grant) {
    failed("grant", render(grant.error()));
    return 1;
  }
  auto expectation = remote_transport::expectation(grant->wire());
  if (!expectation) {
    failed("grant", render(expectation.error()));
    return 1;
  }
  const std::string_view type = remote->at("type").as_string();
  SessionDescription description{type == "offer" ? SdpType::Offer : type == "answer" ? SdpType::Answer
                                                                                      : SdpType::Pranswer,
                                 std::string(remote->at("sdp").as_string())};
  remote_transport::SharedVerifier verifier;
  if (auto admitted = (*peer)->admit_remote(std::move(description), std::move(*expectation), *grant, verifier,
                                            remote_transport::now_ms());
      !admitted) {
    failed("admit", render(admitted.error()));
    return 1;
  }
  if (side == Side::Host) {
    auto answer = (*peer)->answer();
    if (!answer) {
      failed("answer", render(answer.error()));
      return 1;
    }
    say({{"event", "answer"}, {"sdp", answer->sdp}});
  }
  auto channel = NativePeer::into_channel(std::move(*peer));
  if (!channel) {
    failed("open", render(channel.error()));
    return 1;
  }
  say({{"event", "open"}, {"path", path_json((*channel)->path_observation())}});
  serve(**channel);
  return 0;
}

constexpr std::string_view kAccountToken = "token-webrtc-sessions";
constexpr std::chrono::seconds kHostWaitLimit{60};
constexpr std::chrono::milliseconds kHostPollPace{300};

// One side through the loopback gateway, with a device identity of its own.
int run_through_gateway(Side side, const std::string& authority_pem, const std::string& device_id,
                        const std::string& workspace_id) {
  auto config = workspace_ice::NativeConfig::configured(workspace_ice::process_environment());
  if (!config) {
    failed("config", render(config.error()));
    return 1;
  }
  auto key = workspace_discovery_persistence::generate_device_identity();
  if (!key) {
    failed("device", "no device key");
    return 1;
  }
  auto server_clock = std::make_shared<remote_transport::ServerClockSlot>();
  server_clock->store(remote_transport::ServerClock{base::wall_ms(), base::mono_now()});
  gateway_test::SignedInAccount account{std::string(kAccountToken)};
  // The identity as discovery hands it to the sessions, converted as they convert it.
  workspace_discovery::WorkspaceDeviceAuthority transport_identity{
      std::make_shared<const workspace_discovery_persistence::DeviceIdentityMaterial>(std::move(*key)),
      device_id,
      "inc-" + device_id,
      {},
      account.authority(),
      server_clock};
  auto identity = workspace_signaling_client::gateway_identity(transport_identity);
  const auto& public_key = identity->device_key.public_key;
  say({{"event", "device"},
       {"device",
        {{"id", device_id},
         {"displayName", device_id},
         {"publicKey", base::base64url_encode(std::string_view(reinterpret_cast<const char*>(public_key.data()),
                                                               public_key.size()))},
         {"incarnation", identity->host_incarnation}}}});
  if (!read_line()) {
    failed("signaling", "no go-ahead");
    return 1;
  }

  workspace_signaling_client::GatewayOptions options;
  options.trust_anchors = authority_pem;
  options.trace_sink = [](std::string_view line) { std::cerr << std::string(line) + "\n" << std::flush; };
  const std::string address = workspace_signaling_client::gateway_address(workspace_ice::process_environment());
  auto client = workspace_signaling_client::GatewayClient::connect(address, identity, options);
  if (!client) {
    failed("connect", render(client.error()));
    return 1;
  }
  std::optional<remote_transport::NativeError> open_failure;
  auto peers = webrtc_peers(std::move(*config), side, std::make_shared<remote_transport::SharedVerifier>(),
                            [&open_failure](const remote_transport::NativeError& error) { open_failure = error; });
  const auto fail_session = [&](const remote_transport::SignalingError& error) {
    json::object line{{"event", "failed"}, {"stage", "negotiation"}, {"error", render(error)}};
    if (open_failure) line["native"] = render(*open_failure);
    say(line);
    return 1;
  };

  std::unique_ptr<workspace_signaling_client::SessionChannel> session;
  if (side == Side::Viewer) {
    auto opened = (*client)->viewer(workspace_id, peers);
    if (!opened) return fail_session(opened.error());
    session = std::move(*opened);
  } else {
    const auto deadline = std::chrono::steady_clock::now() + kHostWaitLimit;
    while (!session) {
      auto accepted = (*client)->accept_any({workspace_id}, peers);
      if (!accepted) return fail_session(accepted.error());
      if (*accepted) {
        session = std::move(**accepted);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        failed("negotiation", "no offer");
        return 1;
      } else {
        std::this_thread::sleep_for(kHostPollPace);
      }
    }
  }
  std::unique_ptr<WorkspaceChannel> channel = workspace_channel(std::move(session));
  if (!channel) {
    failed("negotiation", "not a workspace channel");
    return 1;
  }
  say({{"event", "open"}, {"path", path_json(channel->path_observation())}});
  const std::string session_id = channel->session().session_id;
  serve(*channel, [&]() -> std::optional<std::string> {
    auto renewed = (*client)->renew(session_id, *channel);
    if (!renewed) return render(renewed.error());
    return std::nullopt;
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGUSR1, on_give_up);
  if (const char* direct = std::getenv("WEBRTC_PEER_OBSERVE_DIRECT"); direct && std::string_view(direct) == "1") {
    path_fault::inject(PathObservation{"host", "host", false});
  }
  if (argc == 6 && std::string_view(argv[1]) == "gateway" &&
      (std::string_view(argv[2]) == "host" || std::string_view(argv[2]) == "viewer")) {
    return run_through_gateway(std::string_view(argv[2]) == "host" ? Side::Host : Side::Viewer, argv[3], argv[4],
                               argv[5]);
  }
  if (argc != 2 || (std::string_view(argv[1]) != "host" && std::string_view(argv[1]) != "viewer")) {
    std::fputs(
        "usage: webrtc_peer host|viewer\n"
        "       webrtc_peer gateway host|viewer AUTHORITY_PEM DEVICE_ID WORKSPACE_ID\n",
        stderr);
    return 2;
  }
  return run(std::string_view(argv[1]) == "host" ? Side::Host : Side::Viewer);
}
