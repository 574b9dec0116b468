// One side of a workspace session as a process of its own, for the session tests: the real peer and
// channel over the real WebRTC stack, with the signaling carried by the test driver as JSON lines.
//
//   webrtc_peer host|viewer
//
// The ICE configuration comes from the environment as in the program. Lines on standard output:
//   {"event":"offer"|"answer","sdp":...}          the local description to carry to the other side
//   {"event":"open","path":{...}|null}             the channel is open
//   {"event":"failed","stage":...,"error":...}     the attempt failed; the process ends
//   {"event":"received","size":n,"digest":...,"lane":n} / {"event":"receive_failed","error":...}
//   {"event":"sent"|"renewed"|"path"...} / {"event":"send_failed"|"renew_failed","error":...}
// Lines on standard input:
//   the viewer's answer: {"sdp":...,"type":"answer","grant":{...},"server_now_ms":n}
//   the host's offer:    {"sdp":...,"type":"offer","grant":{...},"server_now_ms":n}
//   then commands: {"send":{"size":n,"lane":0|1,"seed":n}}, {"renew":{...},"server_now_ms":n},
//   {"revoke":true}, {"close":true}, {"path":true}
// The received payload's digest is the SHA-256 of its bytes, so the driver can compare ends.

#include <boost/json.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/hash.hpp"
#include "remote_transport/grant_json.hpp"
#include "workspace_webrtc/native_peer.hpp"
#include "workspace_webrtc/workspace_channel.hpp"

namespace {

namespace json = boost::json;
using namespace workspace_webrtc;
using remote_transport::render;

std::mutex output_mutex;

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

void serve(WorkspaceChannel& channel) {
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
    } else if (line->contains("renew")) {
      json::object renewal{{"grant", line->at("renew")}, {"server_now_ms", line->at("server_now_ms")}};
      auto grant = grant_of(renewal);
      if (!grant) {
        say({{"event", "renew_failed"}, {"error", render(grant.error())}});
        continue;
      }
      auto renewed = channel.renew(std::move(*grant));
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
  remote_transport::AdmissionVerifier verifier;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::string_view(argv[1]) != "host" && std::string_view(argv[1]) != "viewer")) {
    std::fputs("usage: webrtc_peer host|viewer\n", stderr);
    return 2;
  }
  return run(std::string_view(argv[1]) == "host" ? Side::Host : Side::Viewer);
}
