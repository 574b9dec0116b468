#pragma once
// Loopback TCP for local peers: a listener on 127.0.0.1 with a port the system chooses, accepts
// and connects with deadlines, and bounded line reads and whole writes with deadlines. Every
// descriptor is close-on-exec and non-blocking; every wait is one poll that also watches an
// optional stop descriptor, so a thread blocked here ends as soon as its owner raises the stop,
// and an idle listener costs no wake-ups at all.
//
//   auto stop = base::net::StopSignal::create();
//   auto listener = base::net::Listener::bind_loopback();      // "127.0.0.1:<port>"
//   auto accepted = listener->accept(deadline, stop->fd());    // Socket, or none when stopped
//   auto line = accepted->value().read_line(65537, deadline, stop->fd());
//
// A deadline bounds the whole operation, not each read: a peer that trickles one byte at a time
// cannot hold the caller past it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "base/fs/fd.hpp"
#include "base/result.hpp"

namespace base::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The sentence a deadline gives: the system's text for a timed-out connection.
std::string timed_out_text();

// A descriptor that becomes readable, once and for good, when raised (an eventfd). Raising is
// safe from any thread and never blocks.
class StopSignal {
 public:
  static Result<StopSignal> create();
  void raise() const;
  bool raised() const;
  int fd() const { return fd_.get(); }

 private:
  explicit StopSignal(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  fs::UniqueFd fd_;
};

// A descriptor that becomes readable when rung, from any thread and without blocking, and stays
// readable until the waiting thread clears it (an eventfd): how a thread that waits in poll learns
// that a channel it cannot poll has something for it.
class WakeSignal {
 public:
  static Result<WakeSignal> create();
  void ring() const;
  void clear() const;
  int fd() const { return fd_.get(); }

 private:
  explicit WakeSignal(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  fs::UniqueFd fd_;
};

// What a wait ended with.
enum class Wait { Ready, TimedOut, Stopped };

// Waits until `fd` has any of `events` (poll flags), the deadline passes or `stop_fd` (when not
// -1) becomes readable. A stop wins over readiness.
Result<Wait> wait_for(int fd, short events, Deadline deadline, int stop_fd = -1);

// A socket address given as text: an IPv4 address or a bracketed IPv6 address, ":" and a port.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool loopback() const;
};
// Parses "127.0.0.1:4711" or "[::1]:4711"; host names are not looked up. Failure: empty.
std::optional<Endpoint> parse_endpoint(std::string_view text);

struct LineRead {
  std::string bytes;         // up to and including the first line feed, at most the limit
  bool ended_by_newline = false;
  bool stopped = false;      // the stop descriptor was raised first; `bytes` holds what arrived
};

// One connected stream socket.
class Socket {
 public:
  Socket() = default;
  explicit Socket(fs::UniqueFd fd) : fd_(std::move(fd)) {}

  // Reads until the first line feed (kept), the end of input or `max_bytes` bytes, whichever is
  // first; never more than `max_bytes`. The deadline fails the read with timed_out_text().
  Result<LineRead> read_line(std::size_t max_bytes, Deadline deadline, int stop_fd = -1);
  // Writes every byte by the deadline. A raised stop fails it with "Stopped".
  Status write_all(std::string_view bytes, Deadline deadline, int stop_fd = -1);
  // What has arrived, without waiting: the number of bytes read (0 at the end of input), or none
  // when nothing is waiting. For a thread that serves many sockets from its own poll.
  Result<std::optional<std::size_t>> read_now(std::span<char> buffer);
  // As many bytes as the socket takes now, without waiting: the number taken (0 when it is full).
  Result<std::size_t> write_now(std::string_view bytes);
  // Ends this side's writing (the peer reads end of input); reading stays possible.
  void shutdown_write();
  // Whether the other end is on this machine (127.0.0.0/8 or ::1); false when it cannot be told.
  bool peer_is_loopback() const;

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

 private:
  fs::UniqueFd fd_;
};

// Connects to `endpoint` by the deadline; failures are the system's text.
Result<Socket> connect(const Endpoint& endpoint, Deadline deadline);

class Listener {
 public:
  // Listens on 127.0.0.1 with a port the system chooses.
  static Result<Listener> bind_loopback(int backlog = 16);

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string endpoint() const;
  int fd() const { return fd_.get(); }

  // One waiting connection, or none when none is waiting; never waits.
  Result<std::optional<Socket>> accept_now();
  // Waits for one connection by the deadline (Deadline::max() waits for good). None when the
  // stop descriptor was raised or the deadline passed first; a failed accept is the system's text.
  Result<std::optional<Socket>> accept(Deadline deadline, int stop_fd = -1);

 private:
  Listener(fs::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  fs::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace base::net
