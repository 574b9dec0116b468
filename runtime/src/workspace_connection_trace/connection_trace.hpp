#pragma once
// The diagnostic record of one gateway connection or one WebRTC peer: time-stamped lines on
// standard error that show what the connection did and which candidates it offered and received.
// Tracing is always on, so its cost is bounded: at most 512 event lines per trace, candidates at
// most 128 per description, packets described only in the first 45 seconds; past the limits only
// counters move. One end line with the totals is written when the last share is released: "end
// elapsed_ms= udp_tx= udp_rx= events=", nothing after the events. A trace whose data channel
// carried messages writes their counts just before it, "channel_counts channel_tx= channel_rx=".
//
// Network addresses never appear in the clear. An address becomes a 16-character tag salted with a
// random value drawn once per process: lines of one run can be matched with each other, but a
// shared trace cannot be turned back into addresses by hashing every likely address and port.
// Other tagged bytes (session ids, descriptions, STUN transaction ids) are random or large, so
// their tags stay unsalted and the two sides of one session can be matched across processes.
//
// The WebRTC stack in use hands over no datagrams, so a peer's trace holds events, candidates and
// message counts of its data channel; `packet` describes datagrams for a caller that has them.
//
// Thread-safe: lines come from any thread, each written whole with one call; the counters are
// atomic, so exactly one event writes the limit line.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "workspace_ice/candidates.hpp"

namespace workspace_connection_trace {

inline constexpr std::uint64_t kEventLimit = 512;
inline constexpr std::size_t kCandidateLimit = 128;
inline constexpr std::chrono::seconds kPacketWindow{45};
// A caller's message longer than this is cut, so one line stays readable whatever it carries.
inline constexpr std::size_t kMaxMessageBytes = 1024;

enum class Direction : std::uint8_t { Tx, Rx };

// Where finished lines go, without their line feed. The default is standard error.
using LineSink = std::function<void(std::string_view line)>;

class ConnectionTrace {
 public:
  struct Options {
    LineSink sink;                         // empty: standard error
    const base::Clock* clock = nullptr;    // null: the system clock; must outlive the trace
  };

  // A trace with the next process-wide id (the first is 1), zero counters and the current instant.
  static std::shared_ptr<ConnectionTrace> create();
  static std::shared_ptr<ConnectionTrace> create(Options options);

  ConnectionTrace(const ConnectionTrace&) = delete;
  ConnectionTrace& operator=(const ConnectionTrace&) = delete;
  // Writes the channel's counts, when it carried any, then the end line.
  ~ConnectionTrace();

  std::uint64_t id() const { return id_; }

  // "+{ms}ms {message}" for the first 512 events; the 513th writes the limit line; later ones only
  // count.
  void event(std::string_view message);
  // Counts one datagram segment and, within the first 45 seconds, describes it as an event.
  void packet(Direction direction, const workspace_ice::SocketAddress& local,
              const workspace_ice::SocketAddress& remote, std::string_view bytes);
  // One event per usable candidate line of the description, at most 128 lines looked at.
  void candidates(std::string_view side, std::string_view sdp);
  // Counts one whole message sent or received on the session's data channel.
  void channel_message(Direction direction);

  std::uint64_t events() const { return events_.load(); }
  std::uint64_t udp_tx() const { return udp_tx_.load(); }
  std::uint64_t udp_rx() const { return udp_rx_.load(); }

  // The first 8 bytes of the SHA-256 of the bytes in lower-case hex: 16 characters.
  static std::string tag(std::string_view bytes);
  // The tag of an address's text form under this process's salt.
  static std::string address_tag(const workspace_ice::SocketAddress& address);

 private:
  explicit ConnectionTrace(Options options);
  std::uint64_t elapsed_ms() const;
  void write(std::string_view text) const;

  const std::uint64_t id_;
  LineSink sink_;
  const base::Clock& clock_;
  const base::MonoTime started_;
  std::atomic<std::uint64_t> events_{0};
  std::atomic<std::uint64_t> udp_tx_{0};
  std::atomic<std::uint64_t> udp_rx_{0};
  std::atomic<std::uint64_t> channel_tx_{0};
  std::atomic<std::uint64_t> channel_rx_{0};
};

using ConnectionTraceRef = std::shared_ptr<ConnectionTrace>;

// The kind of a datagram as the trace names it, and its transaction tag ("-" unless STUN).
struct PacketKind {
  std::string_view kind;  // "stun_binding_request", "stun_binding_success", "stun_binding_error",
                          // "stun_other", "dtls" or "other"
  std::string transaction;
};
PacketKind classify_packet(std::string_view bytes);

}  // namespace workspace_connection_trace
