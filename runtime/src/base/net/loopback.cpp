/*
 * Runs stream sockets whose own calls do not block: the waiting operations try their system call
 * first and, when it cannot finish at once, go to wait_for, the one place that sleeps. It polls
 * the socket beside an optional stop descriptor and tells readiness, a stop and the deadline
 * apart, after which the caller retries or gives up. The eventfd signals supply descriptors that
 * such a poll can watch. Deadlines are absolute points in time, so retries do not extend them.
 */
#include "base/net/loopback.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace base::net {

namespace {

// Must run before any other call that could change errno.
std::string last_error() { return fs::os_error_text(errno); }

// Gives poll its timeout: -1 for no limit, 0 once the deadline has passed. With 2.7 ms left the
// cast yields 2 and the result is 3. The cap of 1 << 30 ms keeps the value within int; a wait cut
// short by it is polled again by wait_for.
int remaining_ms(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Round up so that a wait never ends just before its deadline and spins.
  return static_cast<int>(std::min<long long>(left + 1, 1LL << 30));
}

}  // namespace

std::string timed_out_text() { return fs::os_error_text(ETIMEDOUT); }

Result<StopSignal> StopSignal::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(last_error());
  return StopSignal(fs::UniqueFd(fd));
}

void StopSignal::raise() const {
  const std::uint64_t one = 1;
  // A counter that is already raised stays readable; nothing else can fail here.
  [[maybe_unused]] ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

bool StopSignal::raised() const {
  // A zero timeout only looks, and the counter is not read, so the signal stays raised for every
  // other waiter.
  pollfd entry{fd_.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

Result<WakeSignal> WakeSignal::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(last_error());
  return WakeSignal(fs::UniqueFd(fd));
}

void WakeSignal::ring() const {
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses, and that one is readable already.
  [[maybe_unused]] ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

// One read takes the whole count, so several rings collapse into one wake-up. Clear before looking
// at the channel: a ring that comes in between then leaves the descriptor readable, whereas
// clearing afterwards could swallow it.
void WakeSignal::clear() const {
  std::uint64_t count = 0;
  // Reading resets the counter; an empty one answers EAGAIN, which is the same outcome.
  [[maybe_unused]] ssize_t got = ::read(fd_.get(), &count, sizeof count);
}

Result<Wait> wait_for(int fd, short events, Deadline deadline, int stop_fd) {
  for (;;) {
    pollfd entries[2] = {{stop_fd, POLLIN, 0}, {fd, events, 0}};
    // Without a stop descriptor poll starts at the second entry, and entries[0].revents stays 0.
    pollfd* first = stop_fd >= 0 ? entries : entries + 1;
    nfds_t count = stop_fd >= 0 ? 2 : 1;
    int ready = ::poll(first, count, remaining_ms(deadline));
    if (ready < 0) {
      // The timeout is computed anew each round, so an interrupted wait goes on with only the time
      // left.
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (stop_fd >= 0 && entries[0].revents != 0) return Wait::Stopped;
    // poll also sets revents for errors and hang-ups, so Ready promises no success; the caller's
    // next call on the descriptor reports the error.
    if (entries[1].revents != 0) return Wait::Ready;
    if (ready == 0 && Clock::now() >= deadline) return Wait::TimedOut;
  }
}

bool Endpoint::loopback() const {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  // The last colon splits off the port, so the colons inside brackets stay with the host:
  // "[::1]:4711" gives "[::1]" and "4711".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must use up the whole text: "80x", "+80" and "65536" are refused, while port 0
  // passes.
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return std::nullopt;
  Endpoint endpoint;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    endpoint.length = sizeof(sockaddr_in6);
    return endpoint;
  }
  std::string inner(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
  // inet_pton takes only the dotted quad, never a host name or a short form.
  if (::inet_pton(AF_INET, inner.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  endpoint.length = sizeof(sockaddr_in);
  return endpoint;
}

Result<LineRead> Socket::read_line(std::size_t max_bytes, Deadline deadline, int stop_fd) {
  LineRead line;
  char buffer[16384];
  while (line.bytes.size() < max_bytes) {
    // Peeking no further than the remaining allowance keeps the line within max_bytes. When the
    // limit is reached without a line feed, the loop ends with both flags false.
    const std::size_t want = std::min(sizeof buffer, max_bytes - line.bytes.size());
    ssize_t got = ::recv(fd_.get(), buffer, want, MSG_PEEK);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_error());
      auto waited = wait_for(fd_.get(), POLLIN, deadline, stop_fd);
      if (!waited) return fail(waited.error());
      if (*waited == Wait::Stopped) {
        line.stopped = true;
        return line;
      }
      if (*waited == Wait::TimedOut) return fail(timed_out_text());
      continue;
    }
    // End of input returns what has arrived, possibly nothing, with ended_by_newline false; it is
    // not a failure.
    if (got == 0) return line;
    // Take bytes only up to the line feed, so that whatever follows stays unread.
    const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(got)));
    // With "ab\ncd" peeked the line feed is at index 2, so 3 bytes are taken and "cd" stays in the
    // socket for the next reader.
    const std::size_t take = newline ? static_cast<std::size_t>(newline - buffer) + 1 : static_cast<std::size_t>(got);
    ssize_t taken;
    do taken = ::recv(fd_.get(), buffer, take, 0);
    while (taken < 0 && errno == EINTR);
    if (taken < 0) return fail(last_error());
    line.bytes.append(buffer, static_cast<std::size_t>(taken));
    // A shorter read than asked for has not reached the line feed yet, so the loop peeks again.
    if (newline && static_cast<std::size_t>(taken) == take) {
      line.ended_by_newline = true;
      return line;
    }
  }
  return line;
}

Status Socket::write_all(std::string_view bytes, Deadline deadline, int stop_fd) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the process. A send may take only part, and the rest goes round again, so on
    // failure some bytes may already be out.
    ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_error());
      auto waited = wait_for(fd_.get(), POLLOUT, deadline, stop_fd);
      if (!waited) return fail(waited.error());
      if (*waited == Wait::Stopped) return fail("Stopped");
      if (*waited == Wait::TimedOut) return fail(timed_out_text());
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return ok();
}

Result<std::optional<std::size_t>> Socket::read_now(std::span<char> buffer) {
  for (;;) {
    ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    // A count of 0 means end of input only if the buffer has room, so callers must not pass an
    // empty one.
    if (got >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(got));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return fail(last_error());
  }
}

Result<std::size_t> Socket::write_now(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    ssize_t sent = ::send(fd_.get(), bytes.data() + taken, bytes.size() - taken, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return fail(last_error());
    }
    taken += static_cast<std::size_t>(sent);
  }
  return taken;
}

void Socket::shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

bool Socket::peer_is_loopback() const {
  Endpoint peer;
  peer.length = sizeof(peer.address);
  // The length goes in as the room available and comes back as the size of the address.
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer.address), &peer.length) != 0) return false;
  return peer.loopback();
}

Result<Socket> connect(const Endpoint& endpoint, Deadline deadline) {
  int fd = ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(last_error());
  fs::UniqueFd owned(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0)
    return Socket(std::move(owned));
  // After EINTR the connection attempt carries on in the background, so it is awaited just like
  // one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return fail(last_error());
  auto waited = wait_for(fd, POLLOUT, deadline);
  if (!waited) return fail(waited.error());
  if (*waited != Wait::Ready) return fail(timed_out_text());
  // A socket turns writable when the attempt fails as well as when it succeeds; SO_ERROR tells
  // which.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail(last_error());
  if (error != 0) return fail(fs::os_error_text(error));
  return Socket(std::move(owned));
}

Result<Listener> Listener::bind_loopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(last_error());
  fs::UniqueFd owned(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail(last_error());
  if (::listen(fd, backlog) != 0) return fail(last_error());
  // Binding to port 0 let the kernel choose, so the real port has to be read back, in network byte
  // order.
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return fail(last_error());
  return Listener(std::move(owned), ntohs(address.sin_port));
}

std::string Listener::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

Result<std::optional<Socket>> Listener::accept_now() {
  for (;;) {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again here.
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return std::optional<Socket>(Socket(fs::UniqueFd(fd)));
    // A connection that was reset while it waited in the backlog is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Socket>();
    return fail(last_error());
  }
}

// Tries before it waits, so a connection already queued is returned even if the deadline has
// passed or the stop is raised. Readiness is only a hint: the connection may be gone by the next
// try, and then the wait starts over.
Result<std::optional<Socket>> Listener::accept(Deadline deadline, int stop_fd) {
  for (;;) {
    auto accepted = accept_now();
    if (!accepted || *accepted) return accepted;
    auto waited = wait_for(fd_.get(), POLLIN, deadline, stop_fd);
    if (!waited) return fail(waited.error());
    if (*waited != Wait::Ready) return std::optional<Socket>();
  }
}

}  // namespace base::net
