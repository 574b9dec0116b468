#include "workspace_connection_trace/connection_trace.hpp"

#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"

namespace workspace_connection_trace {

namespace {

std::atomic<std::uint64_t> next_trace_id{1};

constexpr std::size_t kTagBytes = 8;
constexpr std::size_t kStunHeaderBytes = 20;
constexpr std::uint8_t kStunMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};

std::string hex_prefix(const std::array<std::uint8_t, 32>& digest) {
  return base::to_hex(std::span<const std::uint8_t>(digest.data(), kTagBytes));
}

using Salt = std::array<std::uint8_t, 32>;

const Salt& process_salt() {
  static const Salt salt = [] {
    Salt drawn{};
    if (base::fill_random(drawn)) return drawn;
    // Tracing never fails an operation. Without the random source, a digest of this moment and
    // process still differs from run to run, which is all an address tag needs to be unguessable
    // from a shared trace alone.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
    return base::sha256(fmt::format("{}:{}:{}:{}", now, wall, ::getpid(), static_cast<const void*>(&drawn)));
  }();
  return salt;
}

}  // namespace

std::shared_ptr<ConnectionTrace> ConnectionTrace::create() { return create(Options{}); }

std::shared_ptr<ConnectionTrace> ConnectionTrace::create(Options options) {
  return std::shared_ptr<ConnectionTrace>(new ConnectionTrace(std::move(options)));
}

ConnectionTrace::ConnectionTrace(Options options)
    : id_(next_trace_id.fetch_add(1)),
      sink_(std::move(options.sink)),
      clock_(options.clock ? *options.clock : base::system_clock()),
      started_(clock_.now_mono()) {}

ConnectionTrace::~ConnectionTrace() {
  // The end line ends at its events, as every reader of the trace expects; the data channel's
  // counts go on a line of their own just before it, for the peers whose channel carried any.
  const std::uint64_t channel_tx = channel_tx_.load();
  const std::uint64_t channel_rx = channel_rx_.load();
  if (channel_tx != 0 || channel_rx != 0)
    write(fmt::format("channel_counts channel_tx={} channel_rx={}", channel_tx, channel_rx));
  write(fmt::format("end elapsed_ms={} udp_tx={} udp_rx={} events={}", elapsed_ms(), udp_tx_.load(), udp_rx_.load(),
                    events_.load()));
}

std::uint64_t ConnectionTrace::elapsed_ms() const {
  const auto elapsed = clock_.now_mono() - started_;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void ConnectionTrace::write(std::string_view text) const {
  const std::string line = fmt::format("Workspace trace pid={} peer={} {}", ::getpid(), id_, text);
  if (sink_) sink_(line);
  else base::diag::emit(line);
}

void ConnectionTrace::event(std::string_view message) {
  const std::uint64_t n = events_.fetch_add(1);
  if (n < kEventLimit) {
    write(fmt::format("+{}ms {}", elapsed_ms(), base::text::cut_to_bytes(message, kMaxMessageBytes)));
  } else if (n == kEventLimit) {
    write(fmt::format("event_limit={}; counters continue", kEventLimit));
  }
}

void ConnectionTrace::packet(Direction direction, const workspace_ice::SocketAddress& local,
                             const workspace_ice::SocketAddress& remote, std::string_view bytes) {
  (direction == Direction::Tx ? udp_tx_ : udp_rx_).fetch_add(1);
  if (clock_.now_mono() - started_ > kPacketWindow) return;
  const PacketKind kind = classify_packet(bytes);
  event(fmt::format("udp_{} local={} remote={} family={} kind={} transaction={} bytes={}",
                    direction == Direction::Tx ? "tx" : "rx", address_tag(local), address_tag(remote),
                    remote.ip.v6 ? "v6" : "v4", kind.kind, kind.transaction, bytes.size()));
}

void ConnectionTrace::candidates(std::string_view side, std::string_view sdp) {
  std::size_t taken = 0;
  workspace_ice::for_each_candidate_line(sdp, [&](std::string_view line) {
    if (taken++ == kCandidateLimit) return false;
    auto fields = workspace_ice::candidate_fields(line);
    if (!fields || fields->typ() != "typ") return true;
    auto address = workspace_ice::IpAddress::parse(fields->address());
    auto port = workspace_ice::parse_port(fields->port());
    if (!address || !port) return true;
    const std::string_view type = fields->type();
    const std::string_view kind = type == "host"    ? "host"
                                  : type == "srflx" ? "reflexive"
                                  : type == "prflx" ? "peer_reflexive"
                                  : type == "relay" ? "relay"
                                                    : "unknown";
    const std::string_view transport = fields->transport();
    const std::string_view protocol = base::text::equals_ignore_ascii_case(transport, "udp")   ? "udp"
                                      : base::text::equals_ignore_ascii_case(transport, "tcp") ? "tcp"
                                                                                               : "unknown";
    event(fmt::format("candidate side={} endpoint={} kind={} protocol={} class={}", side,
                      address_tag(workspace_ice::SocketAddress{*address, *port}), kind, protocol,
                      address->address_class()));
    return true;
  });
}

void ConnectionTrace::channel_message(Direction direction) {
  (direction == Direction::Tx ? channel_tx_ : channel_rx_).fetch_add(1);
}

std::string ConnectionTrace::tag(std::string_view bytes) { return hex_prefix(base::sha256(bytes)); }

std::string ConnectionTrace::address_tag(const workspace_ice::SocketAddress& address) {
  const Salt& salt = process_salt();
  base::Sha256 digest;
  digest.update(std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
  digest.update(address.text());
  return hex_prefix(digest.finish());
}

PacketKind classify_packet(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  if (bytes.size() >= kStunHeaderBytes && byte(0) < 64 && byte(4) == kStunMagicCookie[0] &&
      byte(5) == kStunMagicCookie[1] && byte(6) == kStunMagicCookie[2] && byte(7) == kStunMagicCookie[3]) {
    const std::uint16_t type = static_cast<std::uint16_t>((byte(0) << 8) | byte(1));
    const std::string_view kind = type == 0x0001   ? "stun_binding_request"
                                  : type == 0x0101 ? "stun_binding_success"
                                  : type == 0x0111 ? "stun_binding_error"
                                                   : "stun_other";
    return PacketKind{kind, ConnectionTrace::tag(bytes.substr(8, 12))};
  }
  const bool dtls = !bytes.empty() && byte(0) >= 20 && byte(0) <= 63;
  return PacketKind{dtls ? "dtls" : "other", "-"};
}

}  // namespace workspace_connection_trace
