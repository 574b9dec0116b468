// The WebRTC peer and its workspace channel: the pure readings (path, failure lines, remote
// description split, server addresses, certificate fingerprint) against tables and an independent
// tool, and whole sessions between two real peer processes in network namespaces.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/build_paths.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/process/process.hpp"
#include "python_script.hpp"
#include "workspace_connection_trace/connection_trace.hpp"
#include "workspace_webrtc/native_peer.hpp"
#include "workspace_webrtc/path_observation.hpp"
#include "workspace_webrtc/stack_support.hpp"

namespace workspace_webrtc_test {

namespace {

using namespace workspace_webrtc;
using workspace_connection_trace::ConnectionTrace;

StatsEntry transport(std::string id, std::string pair) {
  StatsEntry entry;
  entry.id = std::move(id);
  entry.kind = StatsKind::Transport;
  entry.selected_candidate_pair_id = std::move(pair);
  return entry;
}

StatsEntry pair(std::string id, std::string local, std::string remote) {
  StatsEntry entry;
  entry.id = std::move(id);
  entry.kind = StatsKind::CandidatePair;
  entry.local_candidate_id = std::move(local);
  entry.remote_candidate_id = std::move(remote);
  return entry;
}

StatsEntry candidate(std::string id, StatsKind kind, std::string type) {
  StatsEntry entry;
  entry.id = std::move(id);
  entry.kind = kind;
  entry.candidate_type = std::move(type);
  return entry;
}

constexpr StatsKind kLocal = StatsKind::LocalCandidate;
constexpr StatsKind kRemote = StatsKind::RemoteCandidate;

TEST(WorkspacePathObservation, TheFirstTransportWithASelectedPairDecides) {
  struct Case {
    const char* name;
    StatsReport report;
    std::optional<PathObservation> expected;
  };
  const std::vector<Case> cases = {
      {"relay and srflx is relayed",
       {transport("t", "p"), pair("p", "l", "r"), candidate("l", kLocal, "relay"), candidate("r", kRemote, "srflx")},
       PathObservation{"relay", "srflx", true}},
      {"prflx and host is direct",
       {transport("t", "p"), pair("p", "l", "r"), candidate("l", kLocal, "prflx"), candidate("r", kRemote, "host")},
       PathObservation{"prflx", "host", false}},
      {"candidates under the prefixed identifiers",
       {transport("t", "p"), pair("p", "l", "r"), candidate("RTCLocalIceCandidate_l", kLocal, "host"),
        candidate("RTCRemoteIceCandidate_r", kRemote, "relay")},
       PathObservation{"host", "relay", true}},
      {"a transport without a pair is skipped",
       {transport("t1", ""), transport("t2", "p"), pair("p", "l", "r"), candidate("l", kLocal, "host"),
        candidate("r", kRemote, "host")},
       PathObservation{"host", "host", false}},
      {"a selected pair that is missing ends the reading",
       {transport("t1", "gone"), transport("t2", "p"), pair("p", "l", "r"), candidate("l", kLocal, "host"),
        candidate("r", kRemote, "host")},
       std::nullopt},
      {"an unknown candidate type",
       {transport("t", "p"), pair("p", "l", "r"), candidate("l", kLocal, "server-reflexive"),
        candidate("r", kRemote, "host")},
       std::nullopt},
      {"a local candidate filed as remote",
       {transport("t", "p"), pair("p", "l", "r"), candidate("l", kRemote, "host"), candidate("r", kRemote, "host")},
       std::nullopt},
      {"the selected identifier names a candidate, not a pair",
       {transport("t", "l"), candidate("l", kLocal, "host")},
       std::nullopt},
      {"no transport at all", {pair("p", "l", "r"), candidate("l", kLocal, "host")}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(observe_path(c.report), c.expected) << c.name;
}

TEST(WorkspacePathObservation, FailureLinesWriteCountersTheStackLacksAsAbsent) {
  StatsEntry t = transport("t", "");
  t.ice_state = "Failed";
  t.dtls_state = "New";
  StatsEntry counted = pair("p1", "l", "r");
  counted.pair_state = "InProgress";
  counted.requests_sent = 7;
  counted.requests_received = 0;
  counted.responses_received = 2;
  StatsEntry uncounted = pair("p2", "l", "r");
  uncounted.pair_state = "Unspecified";
  uncounted.nominated = true;
  EXPECT_EQ(failure_lines("Timeout", {t, counted, candidate("l", kLocal, "host"), uncounted}),
            (std::vector<std::string>{
                "Workspace WebRTC failure: Timeout, ICE=Failed, DTLS=New",
                "Workspace ICE check: state=InProgress nominated=false sent=7 received=0 responses=2",
                "Workspace ICE check: state=Unspecified nominated=true sent=absent received=absent responses=absent",
            }));
}

TEST(WorkspaceRemoteDescription, CandidatesLeaveTheTextAndEveryOtherLineEndsInCrLf) {
  const std::string sdp =
      "v=0\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=candidate:1 1 UDP 2015363327 10.0.0.1 5000 typ host\n"
      "\n"
      "a=candidate:2 1 UDP 1 10.0.0.2 5001 typ relay raddr 0.0.0.0 rport 0\r\n"
      "a=end-of-candidates\n"
      "a=candidate:\n"
      "a=mid:0";
  SplitDescription split = split_remote_description(sdp);
  EXPECT_EQ(split.sdp, "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n\r\na=mid:0\r\n");
  EXPECT_EQ(split.candidates, (std::vector<std::string>{"candidate:1 1 UDP 2015363327 10.0.0.1 5000 typ host",
                                                        "candidate:2 1 UDP 1 10.0.0.2 5001 typ relay raddr 0.0.0.0 rport 0",
                                                        "candidate:"}));
}

TEST(WorkspaceStackServers, OneStunServerAndEveryTurnAddressWithItsCredentialEncoded) {
  workspace_ice::NativeConfig config;
  config.ice_servers = {
      {{"stun:stun.one:3478", "stun:stun.two:3478"}, "", base::SecretText()},
      {{"turn:relay.test:3478?transport=udp", "turns:relay.test:5349", "stun:stun.three:19302"},
       "user@home",
       base::SecretText("p:ss/w@rd")},
  };
  StackServers servers = stack_servers(config);
  EXPECT_EQ(servers.stun, "stun://stun.one:3478");
  ASSERT_EQ(servers.turn.size(), 2u);
  EXPECT_EQ(servers.turn[0].str(), "turn://user%40home:p%3Ass%2Fw%40rd@relay.test:3478?transport=udp");
  EXPECT_EQ(servers.turn[1].str(), "turns://user%40home:p%3Ass%2Fw%40rd@relay.test:5349");
  EXPECT_EQ(servers.unused, (std::vector<std::string>{
                                "stun_server_unused server=" + ConnectionTrace::tag("stun:stun.two:3478"),
                                "stun_server_unused server=" + ConnectionTrace::tag("stun:stun.three:19302")}));

  for (auto [url, relay] : std::vector<std::pair<std::string, bool>>{
           {"turn:", true}, {"turns:x", true}, {"turns", false}, {"stun:turn:", false}, {"TURN:x", false}}) {
    EXPECT_EQ(is_relay_url(url), relay) << url;
  }
}

// webrtcbin takes one STUN server and no STUN credential; the trace of a real peer, made from the
// process's environment as the program makes it, says in order and by tag which configured STUN
// addresses and credentials it leaves out, never the credential itself.
TEST(WorkspaceStackServers, StunAddressesAndCredentialsTheStackCannotTakeAreTraced) {
  const std::string helper = std::string(build_paths::binary_dir()) + "/webrtc_peer";
  const std::string credential = "stun-credential-7Qx";
  const auto unused = [](const char* what, const char* url) {
    return std::string(what) + " server=" + ConnectionTrace::tag(url);
  };
  struct Case {
    const char* name;
    std::optional<std::string> servers;  // none: the default servers
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one plain server", R"([{"urls":["stun:127.0.0.1:3478"],"username":"","credential":""}])", {}},
      {"the default servers", std::nullopt,
       {unused("stun_server_unused", "stun:stun1.l.google.com:19302")}},
      {"later addresses and entries",
       R"([{"urls":["stun:127.0.0.1:3478","stun:127.0.0.2:3478"],"username":"","credential":""},)"
       R"({"urls":["stun:127.0.0.3:3478"],"username":"user","credential":")" + credential + R"("}])",
       {unused("stun_server_unused", "stun:127.0.0.2:3478"), unused("stun_server_unused", "stun:127.0.0.3:3478")}},
      {"the credential of the server in use",
       R"([{"urls":["stun:127.0.0.1:3478"],"username":"user","credential":")" + credential + R"("}])",
       {unused("stun_credential_unused", "stun:127.0.0.1:3478")}},
  };
  for (const Case& c : cases) {
    base::process::SpawnOptions options;
    options.program = helper;
    options.args = {"viewer"};
    if (c.servers) options.env.set = {{std::string(workspace_ice::kIceServersVariable), *c.servers}};
    else options.env.remove = {std::string(workspace_ice::kIceServersVariable)};
    auto child = base::process::spawn(options);
    ASSERT_TRUE(child) << c.name;
    // Both streams at once, so that neither fills its pipe while the other is read.
    auto err_read = std::async(std::launch::async, [&] { return base::fs::read_to_end(child->stderr_pipe().get(), 1 << 22); });
    auto out = base::fs::read_to_end(child->stdout_pipe().get(), 1 << 20);
    auto err = err_read.get();
    ASSERT_TRUE(out && err && child->wait()) << c.name;
    ASSERT_NE(err->find("peer_create relay_only=false"), std::string::npos) << c.name << "\n" << *out << *err;
    std::vector<std::string> traced;
    for (std::size_t at = err->find(" stun_"); at != std::string::npos; at = err->find(" stun_", at + 1)) {
      traced.push_back(err->substr(at + 1, err->find('\n', at) - at - 1));
    }
    EXPECT_EQ(traced, c.expected) << c.name << "\n" << *err;
    EXPECT_EQ(err->find(credential), std::string::npos) << c.name;
  }
}

TEST(WorkspaceStackServers, RelayOnlyWithoutATurnAddressMakesNothing) {
  workspace_ice::NativeConfig config;
  config.ice_servers = {{{"stun:stun.one:3478"}, "", base::SecretText()}};
  config.relay_only = true;
  auto peer = NativePeer::create(config, Side::Viewer);
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error(), remote_transport::NativeError(remote_transport::NativeErrorKind::RelayNotConfigured));
}

// The fingerprint we compute is the one OpenSSL's own tool prints for the same certificate.
TEST(WorkspaceCertificateFingerprint, AgreesWithOpenSsl) {
  auto folder = base::fs::TempFolder::create("webrtc-certificate");
  ASSERT_TRUE(folder);
  const std::string key = (folder->path() / "key.pem").string();
  const std::string cert = (folder->path() / "cert.pem").string();
  auto openssl = [](std::vector<std::string> args) {
    base::process::SpawnOptions options;
    options.program = "openssl";
    options.args = std::move(args);
    auto child = base::process::spawn(options);
    EXPECT_TRUE(child);
    auto out = base::fs::read_to_end(child->stdout_pipe().get(), 1 << 20);
    auto status = child->wait();
    EXPECT_TRUE(status && status->success());
    return out ? *out : std::string();
  };
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
           "-out", cert, "-days", "1", "-subj", "/CN=peer"});
  std::string printed = openssl({"x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
  printed = printed.substr(printed.find('=') + 1);
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  auto pem = base::fs::read_bounded(cert, 1 << 20);
  ASSERT_TRUE(pem);
  EXPECT_EQ(certificate_fingerprint(*pem), printed);
  EXPECT_EQ(certificate_fingerprint("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), std::nullopt);
  EXPECT_EQ(certificate_fingerprint(""), std::nullopt);
}

// The stack's library is opened from the program's own folder. A program whose folder holds no
// such library, or a file that is not one, starts no peer and says why once; it does not crash.
TEST(WorkspaceStackLibrary, MissingOrBrokenLibraryRefusesThePeer) {
  const std::filesystem::path helper = std::filesystem::path(build_paths::binary_dir()) / "webrtc_peer";
  for (const char* library : {"", "not a shared library\n"}) {
    auto folder = base::fs::TempFolder::create("webrtc-stack-library");
    ASSERT_TRUE(folder);
    const std::filesystem::path copy = folder->path() / "webrtc_peer";
    std::filesystem::copy_file(helper, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    if (*library) {
      std::FILE* out = std::fopen((folder->path() / "libloomhall-webrtc.so").c_str(), "w");
      ASSERT_NE(out, nullptr);
      std::fputs(library, out);
      std::fclose(out);
    }
    base::process::SpawnOptions options;
    options.program = copy.string();
    options.args = {"viewer"};
    auto child = base::process::spawn(options);
    ASSERT_TRUE(child);
    auto out = base::fs::read_to_end(child->stdout_pipe().get(), 1 << 20);
    auto err = base::fs::read_to_end(child->stderr_pipe().get(), 1 << 20);
    auto status = child->wait();
    ASSERT_TRUE(out && err && status);
    EXPECT_EQ(status->code, 1) << *err;
    EXPECT_NE(out->find("\"stage\":\"create\""), std::string::npos) << *out;
    EXPECT_NE(out->find(remote_transport::render(remote_transport::NativeError(remote_transport::NativeErrorKind::WebRtc))),
              std::string::npos)
        << *out;
    EXPECT_NE(err->find("WebRTC is unavailable"), std::string::npos) << *err;
  }
}

// Every scenario runs between two webrtc_peer processes, each in a namespace of its own and
// enrolled as a device of its own, negotiating through the loopback gateway; coturn and the gateway
// sit in a third namespace behind two NATs. The driver sets the namespaces up once for all of them.
TEST(WorkspaceWebrtcSessions, BetweenNamespacesThroughNatAndRelay) {
  test_support::PythonScript driver{"runtime/tests/webrtc_sessions.py", "webrtc-sessions"};
  const std::string helper = std::string(build_paths::binary_dir()) + "/webrtc_peer";
  const std::vector<std::string> lines = driver.lines({helper});
  ASSERT_FALSE(lines.empty());
  ASSERT_FALSE(lines.front().starts_with("unavailable")) << lines.front();
  std::vector<std::string> seen;
  for (const std::string& line : lines) {
    if (!line.starts_with("scenario ")) continue;
    const std::string rest = line.substr(9);
    const std::string name = rest.substr(0, rest.find(' '));
    seen.push_back(name);
    EXPECT_TRUE(rest.substr(name.size()).starts_with(" ok")) << line;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"direct", "two_nats", "relay", "relay_not_observed",
                                            "tampered_fingerprint", "expiry_and_renew", "revoke", "given_up_open",
                                            "misbehaving_peer"}));
}

// Two devices' whole workspace networks as processes of their own (network_peer), each in its own
// namespace, profile folder and NAT, through the loopback gateway, coturn and real WebRTC; four
// pairs side by side. A viewer follows a host (statuses up to connected, the host's record and
// document, a command's receipt); the host refuses its first offer handed again, at once and past
// that offer's grant, while the first session goes on renewing; the viewer notices the host
// process killed while the gateway still renews its session and resumes with the host started
// again; a host stopped (SIGSTOP) is noticed the same way and met again once it runs, a command
// sent as it froze done at most once; a host ends the sessions of a killed and of a stopped viewer
// on its own; and the gateway ending a host's sessions ends the session on both sides. Each
// program ends only after its network's threads, and no program's log holds a report of the
// address or undefined-behaviour checker.
TEST(WorkspaceNetworkProcesses, PeersThatDieFreezeOrAreEndedByTheGatewayAreNoticed) {
  test_support::PythonScript driver{"runtime/tests/webrtc_sessions.py", "webrtc-network"};
  const std::string helper = std::string(build_paths::binary_dir()) + "/webrtc_peer";
  const std::vector<std::string> scenarios = {"workspace_network", "host_frozen", "viewer_gone", "gateway_ends_sessions"};
  std::vector<std::string> args = {helper, "--together"};
  args.insert(args.end(), scenarios.begin(), scenarios.end());
  const std::vector<std::string> lines = driver.lines(args);
  ASSERT_FALSE(lines.empty());
  ASSERT_FALSE(lines.front().starts_with("unavailable")) << lines.front();
  ASSERT_EQ(lines.size(), scenarios.size());
  for (std::size_t i = 0; i < scenarios.size(); ++i)
    EXPECT_TRUE(lines[i].starts_with("scenario " + scenarios[i] + " ok")) << lines[i];
}

}  // namespace

}  // namespace workspace_webrtc_test
