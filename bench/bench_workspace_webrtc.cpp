// A workspace session's data channel against plain TCP on loopback: one 256 KiB message each way
// (the round trip), a 32 MiB stream of 256 KiB messages one way (MB/s), and the time from the
// viewer's offer to both channels open on a direct and a relayed path. Both peers live in this
// process on webrtcbin with host candidates on 127.0.0.1; the descriptions and grants pass in
// memory, so the times are the stack's and the channel's, not the gateway's. The relayed case
// starts coturn on 127.0.0.1 (skipped when turnserver is not installed).

#include <benchmark/benchmark.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "base/net/loopback.hpp"
#include "base/process/process.hpp"
#include "bench_support.hpp"
#include "remote_transport/admission.hpp"
#include "remote_transport/grant.hpp"
#include "remote_transport/server_clock.hpp"
#include "workspace_signaling/sdp.hpp"
#include "workspace_webrtc/native_peer.hpp"
#include "workspace_webrtc/workspace_channel.hpp"

namespace {

namespace rt = remote_transport;
using workspace_webrtc::NativePeer;
using workspace_webrtc::Side;
using workspace_webrtc::WorkspaceChannel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessage = 256 * 1024;
// A whole number of messages: 32 MiB / 256 KiB = 128. The stream benchmarks divide by kMessage to
// count receives, so keep it a multiple.
constexpr std::size_t kStream = 32 * 1024 * 1024;

struct ChannelPair {
  std::unique_ptr<WorkspaceChannel> viewer;
  std::unique_ptr<WorkspaceChannel> host;
  // Stays 0 until open_pair has both channels; it then holds the time of the slower side.
  double offer_to_open_ms = 0;
};

// The grant one side receives: the session of the two devices, naming the other side's certificate.
rt::SessionGrantWire grant_wire(const std::string& session, const std::string& peer_fingerprint,
                                const std::string& nonce) {
  // One reading of the clock serves both ends of the grant's window, which therefore spans exactly
  // 55,000 ms. Each call takes a new reading, so a later session does not reuse an earlier window.
  const std::uint64_t now = rt::now_ms();
  return rt::SessionGrantWire{1,         session,  "principal-bench", "dev-viewer", "dev-host", "ws-bench",
                              "inc-host", 1,       nonce,             peer_fingerprint, 1,    now,
                              now + 55000};
}

// Lets `peer` accept the other side's description. Returns nothing on success, otherwise a short
// text naming the step that failed, which open_pair passes on to the benchmark's error message.
std::optional<std::string> admit(NativePeer& peer, const workspace_webrtc::SessionDescription& remote,
                                 const std::string& session, const std::string& nonce) {
  // The fingerprint comes from the very description being admitted, so the grant names the
  // certificate that the other peer will present.
  auto fingerprint = workspace_signaling::sdp_fingerprint(remote.sdp);
  if (!fingerprint) return "no fingerprint";
  rt::SessionGrantWire wire = grant_wire(session, *fingerprint, nonce);
  // The expectation must be taken before local_grant, since the wire grant is moved away there.
  auto expected = rt::expectation(wire);
  if (!expected) return "expectation";
  // The slot is filled from this machine's wall and monotonic clocks before local_grant reads it;
  // no server takes part.
  rt::ServerClockSlot slot;
  slot.store(rt::ServerClock{base::wall_ms(), base::mono_now()});
  auto grant = rt::local_grant(slot, std::move(wire));
  if (!grant) return "grant";
  // A new verifier for each admission, so nothing is carried over from one session or side to the
  // next.
  rt::SharedVerifier verifier;
  auto admitted = peer.admit_remote(remote, *expected, *grant, verifier, rt::now_ms());
  if (!admitted) return "admit: " + rt::render(admitted.error());
  return std::nullopt;
}

// Two peers in this process, negotiated in memory, until both channels are open.
std::variant<ChannelPair, std::string> open_pair(const workspace_ice::NativeConfig& config) {
  // Numbers the sessions across all benchmarks in the process, so the names and the nonces built
  // from them do not repeat: "session-bench-1", then "session-bench-2". The counter is not locked;
  // call open_pair from one thread at a time.
  static int sessions = 0;
  const std::string session = "session-bench-" + std::to_string(++sessions);
  auto viewer = NativePeer::create(config, Side::Viewer);
  auto host = NativePeer::create(config, Side::Host);
  if (!viewer || !host) return std::string("create");
  // Started after both peers exist, so creating them is not part of offer_to_open_ms.
  const auto started = Clock::now();
  auto offer = (*viewer)->offer();
  if (!offer) return "offer: " + rt::render(offer.error());
  // The order is fixed: the host must have admitted the offer before it can answer, and the viewer
  // then admits that answer. Each direction gets its own nonce.
  if (auto refused = admit(**host, *offer, session, "nonce-host-" + session)) return *refused;
  auto answer = (*host)->answer();
  if (!answer) return "answer: " + rt::render(answer.error());
  if (auto refused = admit(**viewer, *answer, session, "nonce-viewer-" + session)) return *refused;
  // Holds an error until the host's thread assigns the real result, because the type needs some
  // value from the start.
  base::Expected<std::unique_ptr<WorkspaceChannel>, rt::NativeError> host_channel = std::unexpected(
      rt::NativeError(rt::NativeErrorKind::Closed));
  // Both sides have to open at the same time, as each needs the other to make progress; one after
  // the other on a single thread, the first would wait for a peer that is not being driven. The
  // host's result may be read only after the join.
  std::thread host_open([&] { host_channel = NativePeer::into_channel(std::move(*host)); });
  auto viewer_channel = NativePeer::into_channel(std::move(*viewer));
  host_open.join();
  if (!viewer_channel || !host_channel) return std::string("the channel did not open");
  ChannelPair pair{std::move(*viewer_channel), std::move(*host_channel)};
  pair.offer_to_open_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  return pair;
}

workspace_ice::NativeConfig loopback_config() {
  workspace_ice::NativeConfig config;
  // Without STUN or TURN servers the peers have only their own host candidates to offer.
  config.ice_servers.clear();
  // Port 0 lets the system pick a free port, so both peers can use the same configuration in one
  // process.
  config.udp_bind_addresses = {"127.0.0.1:0"};
  return config;
}

rt::Bytes message_bytes() {
  rt::Bytes bytes(kMessage);
  // The fixed seed gives the same bytes on every run, so the TCP and channel figures are for equal
  // content, and random bytes leave nothing for compression to gain.
  std::mt19937 random(7);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// --- plain TCP on loopback: the same bytes, one socket each way ---

struct TcpPair {
  base::net::Socket a;
  base::net::Socket b;
};

std::optional<TcpPair> tcp_pair() {
  auto listener = base::net::Listener::bind_loopback();
  if (!listener) return std::nullopt;
  auto endpoint = base::net::parse_endpoint(listener->endpoint());
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Connecting before accepting works on one thread because the kernel completes the handshake in
  // the listener's backlog. Both calls share the one five-second deadline.
  auto a = base::net::connect(*endpoint, deadline);
  auto b = listener->accept(deadline);
  // Accept can fail outright or succeed without a socket, so both levels are checked before the
  // double dereference below.
  if (!a || !b || !*b) return std::nullopt;
  return TcpPair{std::move(*a), std::move(**b)};
}

bool read_exactly(base::net::Socket& socket, std::span<char> buffer) {
  std::size_t done = 0;
  // One deadline covers the whole buffer, not each read, so a slow trickle of bytes cannot extend
  // it.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (done < buffer.size()) {
    auto got = socket.read_now(buffer.subspan(done));
    if (!got) return false;
    // An empty result means that nothing has arrived yet: wait until the socket is readable, then
    // try again.
    if (!*got) {
      auto waited = base::net::wait_for(socket.fd(), POLLIN, deadline);
      if (!waited || *waited != base::net::Wait::Ready) return false;
      continue;
    }
    // Zero bytes means the other end closed the connection, so the buffer can no longer be filled.
    if (**got == 0) return false;
    done += **got;
  }
  return true;
}

void BM_TcpRoundTrip256K(benchmark::State& state) {
  auto pair = tcp_pair();
  if (!pair) return state.SkipWithError("no loopback TCP");
  const rt::Bytes bytes = message_bytes();
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<char> buffer(kMessage);
  std::thread echo([&] {
    std::vector<char> inbound(kMessage);
    // The echo thread answers exactly as many messages as the timed loop sends, then ends by
    // itself. If the loop stops early, the read deadline ends it instead.
    for (std::int64_t i = 0; i < state.max_iterations; ++i) {
      if (!read_exactly(pair->b, inbound)) return;
      if (!pair->b.write_all(std::string_view(inbound.data(), inbound.size()), Clock::now() + std::chrono::seconds(10)))
        return;
    }
  });
  std::vector<double> samples;
  for (auto _ : state) {
    const auto started = Clock::now();
    if (!pair->a.write_all(view, Clock::now() + std::chrono::seconds(10)) || !read_exactly(pair->a, buffer)) {
      state.SkipWithError("TCP write or read");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  // The thread uses `pair` by reference, so it must have ended before this function returns.
  echo.join();
  bench_support::report_percentiles(state, samples);
  // Each iteration carries the message there and back: 200 × 2 × 256 KiB = 100 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kMessage));
}
BENCHMARK(BM_TcpRoundTrip256K)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_ChannelRoundTrip256K(benchmark::State& state) {
  auto opened = open_pair(loopback_config());
  if (auto* error = std::get_if<std::string>(&opened)) return state.SkipWithError(error->c_str());
  auto& pair = std::get<ChannelPair>(opened);
  const rt::Bytes bytes = message_bytes();
  std::thread echo([&] {
    for (std::int64_t i = 0; i < state.max_iterations; ++i) {
      // Receives a whole message and moves its payload straight into the reply, so the benchmark's
      // own code adds no copy on the host side.
      auto received = pair.host->receive();
      if (!received || !pair.host->send(rt::Lane::Control, std::move(received->payload))) return;
    }
  });
  std::vector<double> samples;
  for (auto _ : state) {
    const auto started = Clock::now();
    // A failed send is turned into a Closed error, so that the one check below covers both
    // directions.
    auto received = pair.viewer->send(rt::Lane::Control, bytes) ? pair.viewer->receive()
                                                                 : std::unexpected(rt::NativeError(rt::NativeErrorKind::Closed));
    if (!received || received->payload.size() != kMessage) {
      state.SkipWithError("channel send or receive");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  // Joined before the channels are closed, so that a close cannot cut off an echo still being
  // sent.
  echo.join();
  pair.viewer->close();
  pair.host->close();
  bench_support::report_percentiles(state, samples);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kMessage));
}
// Real time is needed because much of the work happens on other threads, which the CPU time of
// this one would not show.
BENCHMARK(BM_ChannelRoundTrip256K)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TcpStream32M(benchmark::State& state) {
  auto pair = tcp_pair();
  if (!pair) return state.SkipWithError("no loopback TCP");
  const rt::Bytes bytes = message_bytes();
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::thread reader([&] {
    std::vector<char> inbound(kMessage);
    // Counts the messages of all iterations together: 3 × 128 = 384. The single byte sent
    // afterwards tells the writer that everything has been read.
    for (std::int64_t i = 0; i < state.max_iterations * static_cast<std::int64_t>(kStream / kMessage); ++i) {
      if (!read_exactly(pair->b, inbound)) return;
    }
    (void)pair->b.write_all("k", Clock::now() + std::chrono::seconds(10));
  });
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < kStream; sent += kMessage) {
      if (!pair->a.write_all(view, Clock::now() + std::chrono::seconds(10))) state.SkipWithError("TCP write");
    }
  }
  // Waits for the reader's final byte outside the timed loop, so the sockets stay open until the
  // whole stream has been taken.
  char done = 0;
  (void)read_exactly(pair->a, std::span<char>(&done, 1));
  reader.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStream));
}
BENCHMARK(BM_TcpStream32M)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChannelStream32M(benchmark::State& state) {
  auto opened = open_pair(loopback_config());
  if (auto* error = std::get_if<std::string>(&opened)) return state.SkipWithError(error->c_str());
  auto& pair = std::get<ChannelPair>(opened);
  const rt::Bytes bytes = message_bytes();
  const std::size_t per_stream = kStream / kMessage;
  for (auto _ : state) {
    // The stream counts as carried once the last message is in the receiver's hands.
    std::thread receiver([&] {
      for (std::size_t i = 0; i < per_stream; ++i) {
        if (!pair.host->receive()) return;
      }
    });
    for (std::size_t i = 0; i < per_stream; ++i) {
      // The stream goes over the bulk lane, while the round trip uses the control lane; the two
      // figures therefore describe different lanes.
      if (!pair.viewer->send(rt::Lane::BulkState, bytes)) {
        state.SkipWithError("channel send");
        break;
      }
    }
    // The join lies inside the loop, so each iteration's time includes the delivery of its last
    // message. It also keeps two receivers from running at once.
    receiver.join();
  }
  pair.viewer->close();
  pair.host->close();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStream));
}
BENCHMARK(BM_ChannelStream32M)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OfferToOpenDirect(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    auto opened = open_pair(loopback_config());
    if (auto* error = std::get_if<std::string>(&opened)) {
      state.SkipWithError(error->c_str());
      break;
    }
    auto& pair = std::get<ChannelPair>(opened);
    // The percentiles use the time measured inside open_pair. The benchmark's own iteration time
    // is longer, as it also includes creating and closing the peers.
    samples.push_back(pair.offer_to_open_ms);
    pair.viewer->close();
    pair.host->close();
  }
  bench_support::report_percentiles(state, samples, "ms");
}
BENCHMARK(BM_OfferToOpenDirect)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// coturn on 127.0.0.1 for as long as the benchmark runs.
struct LoopbackTurn {
  base::process::Child child;
  std::uint16_t port = 0;
  std::string password;
};

// Returns nothing when the program is missing, no port can be had or the process does not start;
// the relayed benchmark is then skipped.
std::optional<LoopbackTurn> start_turn() {
  if (!std::filesystem::exists("/usr/bin/turnserver")) return std::nullopt;
  // A free port: the system's choice for a moment, then coturn's.
  std::uint16_t port = 0;
  {
    // The inner block closes the listener at its end, which frees the port for coturn to bind.
    auto listener = base::net::Listener::bind_loopback();
    if (!listener) return std::nullopt;
    port = listener->port();
  }
  LoopbackTurn turn;
  turn.port = port;
  // A new password for each run, given both to coturn's user entry and to the peers' ICE
  // configuration; the two must match for an allocation to succeed.
  turn.password = "bench-" + std::to_string(std::random_device{}());
  base::process::SpawnOptions options;
  options.program = "/usr/bin/turnserver";
  // coturn refuses loopback peers by default, so --allow-loopback-peers is what lets it relay
  // between two peers on 127.0.0.1. The port in the pid file's name keeps runs on different ports
  // apart.
  options.args = {"-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string(port),
                  "--min-port=49152", "--max-port=65535", "--lt-cred-mech", "--realm=loomhall.bench",
                  "--user=bench:" + turn.password, "--no-tls", "--no-dtls", "--no-cli", "--fingerprint",
                  "--allow-loopback-peers", "--log-file=stdout", "--simple-log",
                  "--pidfile=/tmp/loomhall-bench-turn-" + std::to_string(port) + ".pid"};
  // The log is discarded, so it neither mixes with the benchmark's output nor fills a pipe that
  // nobody reads.
  options.stdout_mode = base::process::Stdio::Null;
  options.stderr_mode = base::process::Stdio::Null;
  auto child = base::process::spawn(options);
  if (!child) return std::nullopt;
  turn.child = std::move(*child);
  // coturn answers within a moment of starting; the first allocation retries if it is not yet up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return turn;
}

void BM_OfferToOpenRelayed(benchmark::State& state) {
  auto turn = start_turn();
  if (!turn) return state.SkipWithError("turnserver is not installed or did not start");
  workspace_ice::NativeConfig config = loopback_config();
  // Both peers share this configuration, so neither may use a direct path, although they could
  // reach each other on loopback.
  config.relay_only = true;
  config.ice_servers = {{{"turn:127.0.0.1:" + std::to_string(turn->port) + "?transport=udp"},
                         "bench",
                         base::SecretText(turn->password)}};
  std::vector<double> samples;
  for (auto _ : state) {
    auto opened = open_pair(config);
    if (auto* error = std::get_if<std::string>(&opened)) {
      state.SkipWithError(error->c_str());
      break;
    }
    auto& pair = std::get<ChannelPair>(opened);
    auto path = pair.viewer->path_observation();
    // Checks the path actually in use, so that a direct connection is not reported as a relayed
    // time.
    if (!path || !path->relayed) state.SkipWithError("the path was not relayed");
    samples.push_back(pair.offer_to_open_ms);
    pair.viewer->close();
    pair.host->close();
  }
  // Reached also when the loop breaks off on an error, so coturn is stopped and reaped in that
  // case too.
  turn->child.kill_and_reap();
  bench_support::report_percentiles(state, samples, "ms");
}
BENCHMARK(BM_OfferToOpenRelayed)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
