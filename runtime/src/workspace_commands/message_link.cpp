/*
 * Carries messages, each tagged with a lane, between two ends that are joined by queues inside the
 * process or by two pipes. Over pipes, send turns a message into a frame of header and body, and
 * the other side's receive feeds raw bytes to a LinkFrameReader until a whole frame comes out.
 * Closing an end wakes its own waiting receive, through an empty queue item or a stop signal, and
 * from then on that end reports Closed.
 */
#include "workspace_commands/message_link.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/net/loopback.hpp"
#include "base/process/process.hpp"

namespace workspace_commands {

namespace {

// One byte for the lane and four for the length of the body.
constexpr std::size_t frame_header_bytes = 5;

// A message of exactly the limit still passes, which agrees with the test in
// LinkFrameReader::next().
base::Status check_sendable(bool closed, std::string_view message) {
  if (closed) return base::fail("Message link is closed");
  if (message.size() > max_link_message_bytes) return base::fail("Message exceeds the 256 KiB link limit");
  return base::ok();
}

// One end of a pair inside the process. Each end keeps a sender into its own queue as well, so
// that its own close can wake a receive waiting on another thread; an empty item marks the end.
class LoopbackLink final : public MessageLink {
 public:
  using Item = std::optional<LinkMessage>;

  LoopbackLink(base::Sender<Item> to_peer, base::Sender<Item> to_self, base::Receiver<Item> incoming,
               std::shared_ptr<std::atomic<bool>> ended)
      : to_peer_(std::move(to_peer)), to_self_(std::move(to_self)), incoming_(std::move(incoming)),
        ended_(std::move(ended)) {}
  ~LoopbackLink() override { close(); }

  base::Status send(Lane lane, std::string message) override {
    // Shared with close(), so no message from this end can be queued behind its end marker.
    std::lock_guard lock(send_mutex_);
    if (auto ok = check_sendable(ended_->load(), message); !ok) return ok;
    if (!to_peer_.try_send(LinkMessage{lane, std::move(message)})) return base::fail("Message link is closed");
    return base::ok();
  }

  base::Expected<LinkMessage, base::RecvTimeoutError> receive(std::chrono::milliseconds timeout) override {
    // After its own close an end drops what is still queued. After the peer's close it does not:
    // the queue keeps its order, so earlier messages are delivered before the empty item is
    // reached.
    if (closed_here_.load() || peer_gone_) return std::unexpected(base::RecvTimeoutError::Closed);
    auto item = incoming_.recv_for(timeout);
    if (!item) return std::unexpected(item.error());
    if (!*item || closed_here_.load()) {
      peer_gone_ = true;
      return std::unexpected(base::RecvTimeoutError::Closed);
    }
    return std::move(**item);
  }

  void close() override {
    std::lock_guard lock(send_mutex_);
    // The destructor calls close() again; the exchange lets only the first call go on.
    if (closed_here_.exchange(true)) return;
    // Set before the markers are sent; the flag is common to both ends, so from here on a send
    // from either one is refused.
    ended_->store(true);
    // Both sends may fail when an end is already gone; nothing is left to wake then.
    base::ignore(to_peer_.try_send(Item()));
    // Wakes a receive of this same end that waits on another thread.
    base::ignore(to_self_.try_send(Item()));
    to_peer_.close();
    to_self_.close();
  }

 private:
  std::mutex send_mutex_;
  base::Sender<Item> to_peer_;
  base::Sender<Item> to_self_;
  base::Receiver<Item> incoming_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::atomic<bool> closed_here_{false};
  bool peer_gone_ = false;  // used by the receiving thread only
};

// Sending and receiving have separate locks, so one thread may send while another waits in
// receive. The lock of a direction is held for the whole call, including its waits.
class PipeLink final : public MessageLink {
 public:
  PipeLink(base::fs::UniqueFd read_end, base::fs::UniqueFd write_end, base::net::StopSignal stop)
      : read_(std::move(read_end)), write_(std::move(write_end)), stop_(std::move(stop)) {}
  ~PipeLink() override { close(); }

  base::Status send(Lane lane, std::string message) override {
    std::lock_guard lock(send_mutex_);
    if (auto ok = check_sendable(closed_.load() || !write_.valid(), message); !ok) return ok;
    const std::string frame = encode_link_frame(lane, message);
    std::string_view rest = frame;
    while (!rest.empty()) {
      const ssize_t written = ::write(write_.get(), rest.data(), rest.size());
      if (written >= 0) {
        // A pipe may take part of a frame: of 10 bytes with 4 written, the last 6 go in the next
        // round. The lock keeps another sender's frame from landing in between.
        rest.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return give_up_sending(base::fs::os_error_text(errno));
      // Without a time limit: a full pipe holds the sender until the other side reads, the pipe
      // fails or close() raises the stop signal.
      auto waited = base::net::wait_for(write_.get(), POLLOUT, base::net::Deadline::max(), stop_.fd());
      if (!waited) return give_up_sending(waited.error());
      if (*waited == base::net::Wait::Stopped) return base::fail("Message link is closed");
    }
    return base::ok();
  }

  base::Expected<LinkMessage, base::RecvTimeoutError> receive(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(receive_mutex_);
    // Fixed once as a point in time, so bytes that trickle in do not extend the wait: after 60 of
    // 100 ms, 40 are left.
    const auto deadline = base::net::Clock::now() + timeout;
    char buffer[65536];
    while (true) {
      if (closed_.load() || !read_.valid()) return std::unexpected(base::RecvTimeoutError::Closed);
      // Asked before each read, since one read may have brought several frames and the rest would
      // otherwise wait for new input.
      auto message = frames_.next();
      if (!message) return end_of_input();
      if (*message) return std::move(**message);
      const ssize_t got = ::read(read_.get(), buffer, sizeof buffer);
      if (got > 0) {
        frames_.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
        continue;
      }
      // Zero means that the other side's write end is closed; a frame only partly received is
      // lost.
      if (got == 0) return end_of_input();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return end_of_input();
      auto waited = base::net::wait_for(read_.get(), POLLIN, deadline, stop_.fd());
      if (!waited || *waited == base::net::Wait::Stopped) return end_of_input();
      if (*waited == base::net::Wait::TimedOut) return std::unexpected(base::RecvTimeoutError::Timeout);
    }
  }

  void close() override {
    if (closed_.exchange(true)) return;
    // Must come before the locks: a send or receive blocked in wait_for holds its lock, and only
    // the stop signal makes it let go.
    stop_.raise();
    {
      // The descriptor is closed under the lock, so no write can be using its number at that time.
      // The block frees this lock before the other is taken.
      std::lock_guard lock(send_mutex_);
      write_.reset();
    }
    std::lock_guard lock(receive_mutex_);
    read_.reset();
  }

 private:
  // The other side is gone or sent what cannot be read: this side stops reading for good.
  std::unexpected<base::RecvTimeoutError> end_of_input() {
    // Called with receive_mutex_ held. The invalid descriptor makes later calls to receive report
    // Closed.
    read_.reset();
    return std::unexpected(base::RecvTimeoutError::Closed);
  }
  // Called with send_mutex_ held. The frame may be half written, so nothing can follow it and the
  // write end goes; receiving is not affected.
  base::Status give_up_sending(std::string sentence) {
    write_.reset();
    return base::fail("Message link is closed: " + sentence);
  }

  std::mutex send_mutex_;
  std::mutex receive_mutex_;
  base::fs::UniqueFd read_;
  base::fs::UniqueFd write_;
  base::net::StopSignal stop_;
  LinkFrameReader frames_;
  std::atomic<bool> closed_{false};
};

}  // namespace

LinkPair loopback_links() {
  auto [to_a, a_incoming] = base::unbounded<LoopbackLink::Item>();
  auto [to_b, b_incoming] = base::unbounded<LoopbackLink::Item>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // This end gets copies of both senders, so the originals are still whole when the next line
  // moves them into the other end.
  auto a = std::make_unique<LoopbackLink>(to_b, to_a, std::move(a_incoming), ended);
  auto b = std::make_unique<LoopbackLink>(std::move(to_a), std::move(to_b), std::move(b_incoming), ended);
  return {std::move(a), std::move(b)};
}

base::Result<std::unique_ptr<MessageLink>> pipe_link(base::fs::UniqueFd read_end, base::fs::UniqueFd write_end) {
  if (!read_end.valid() || !write_end.valid()) return base::fail("Message link needs both pipe ends");
  // A write after the other side went away is an error value, never a signal.
  base::process::ignore_sigpipe();
  // Both ends must be nonblocking, or a thread would block inside read or write, where the stop
  // signal cannot reach it.
  if (auto ok = base::fs::set_nonblocking(read_end.get(), true); !ok) return base::fail(std::move(ok.error()));
  if (auto ok = base::fs::set_nonblocking(write_end.get(), true); !ok) return base::fail(std::move(ok.error()));
  auto stop = base::net::StopSignal::create();
  if (!stop) return base::fail(std::move(stop.error()));
  return std::unique_ptr<MessageLink>(new PipeLink(std::move(read_end), std::move(write_end), std::move(*stop)));
}

base::Result<LinkPair> pipe_links() {
  auto forth = base::fs::make_pipe();
  if (!forth) return base::fail(std::move(forth.error()));
  auto back = base::fs::make_pipe();
  if (!back) return base::fail(std::move(back.error()));
  // The pipes are crossed: this end reads from "back" and writes to "forth", the other the
  // reverse.
  auto a = pipe_link(std::move(back->first), std::move(forth->second));
  if (!a) return base::fail(std::move(a.error()));
  auto b = pipe_link(std::move(forth->first), std::move(back->second));
  if (!b) return base::fail(std::move(b.error()));
  return LinkPair(std::move(*a), std::move(*b));
}

// The length goes out with its highest byte first: 300 bytes give 0, 0, 1, 44. The size is not
// checked here, so a caller must keep to the limit as send does.
std::string encode_link_frame(Lane lane, std::string_view message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  std::string frame;
  frame.reserve(frame_header_bytes + message.size());
  frame.push_back(static_cast<char>(lane));
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  frame.append(message);
  return frame;
}

// An empty optional asks for more bytes. An error is final, since after a bad header the start of
// the next frame cannot be found.
base::Result<std::optional<LinkMessage>> LinkFrameReader::next() {
  if (broken_) return base::fail(*broken_);
  if (pending() < frame_header_bytes) return std::optional<LinkMessage>();
  // Read as unsigned, because a plain char above 127 could be negative and spoil the length.
  const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + at_);
  if (header[0] > static_cast<unsigned char>(Lane::BulkState)) {
    broken_ = "Message link frame has an unknown lane";
    return base::fail(*broken_);
  }
  const std::size_t n = (std::size_t(header[1]) << 24) | (std::size_t(header[2]) << 16) |
                        (std::size_t(header[3]) << 8) | std::size_t(header[4]);
  // Tested before the body has arrived, so a huge length is refused instead of being waited for.
  if (n > max_link_message_bytes) {
    broken_ = "Message exceeds the 256 KiB link limit";
    return base::fail(*broken_);
  }
  if (pending() < frame_header_bytes + n) return std::optional<LinkMessage>();
  LinkMessage message{static_cast<Lane>(header[0]), buffer_.substr(at_ + frame_header_bytes, n)};
  at_ += frame_header_bytes + n;
  // Drop what was handed out once it is most of the buffer, so the buffer never grows without end.
  if (at_ >= buffer_.size() / 2) {
    buffer_.erase(0, at_);
    at_ = 0;
  }
  return std::optional<LinkMessage>(std::move(message));
}

}  // namespace workspace_commands
