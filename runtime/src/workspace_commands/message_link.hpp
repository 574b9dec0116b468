#pragma once
// The seam through which a viewer's session and the workspace owner's session exchange whole
// messages: send one message on lane 0 or 1, wait for the next one, close. The workspace data
// channel carries it between devices; two links are built here for running both halves on one
// machine: a loopback pair inside one process, and a link over two real pipes (between threads,
// or with another process on its standard streams).
//
// On a pipe every message is one frame: its lane (one byte, 0 or 1), its length (four bytes,
// big-endian) and its bytes. A frame with another lane or a length above the message limit breaks
// the link, which then reads as closed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.hpp"
#include "base/fs/fd.hpp"
#include "base/result.hpp"

namespace workspace_commands {

// Lane 0 carries everything a viewer sends and every reply of the owner; lane 1 the owner's
// document streams.
enum class Lane : std::uint8_t { Control = 0, BulkState = 1 };

struct LinkMessage {
  Lane lane = Lane::Control;
  std::string bytes;
  bool operator==(const LinkMessage&) const = default;
};

// The largest message a link carries, as the data channel does.
inline constexpr std::size_t max_link_message_bytes = 262144;

class MessageLink {
 public:
  virtual ~MessageLink() = default;

  // Sends one whole message. Fails, sending nothing, once either side has closed the link or when
  // the message is longer than the limit.
  virtual base::Status send(Lane lane, std::string message) = 0;
  // Waits up to `timeout` for the next whole message. Closed once this side closed the link, or
  // once the other side closed it and everything it sent before has been received.
  virtual base::Expected<LinkMessage, base::RecvTimeoutError> receive(std::chrono::milliseconds timeout) = 0;
  // Ends the link for both sides; a receive waiting on another thread returns Closed. Idempotent.
  virtual void close() = 0;
};

using LinkPair = std::pair<std::unique_ptr<MessageLink>, std::unique_ptr<MessageLink>>;

// Two ends joined inside this process: what one sends, the other receives.
LinkPair loopback_links();

// A link that reads frames from `read_end` and writes them to `write_end` (for example a child's
// standard output and standard input). Both descriptors become non-blocking.
base::Result<std::unique_ptr<MessageLink>> pipe_link(base::fs::UniqueFd read_end, base::fs::UniqueFd write_end);

// Two ends joined by two real pipes.
base::Result<LinkPair> pipe_links();

// The frame of one message on a pipe.
std::string encode_link_frame(Lane lane, std::string_view message);

// Cuts a byte stream into messages. Once the stream is broken it stays broken.
class LinkFrameReader {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole message, none while it is incomplete, or the sentence of a broken stream.
  base::Result<std::optional<LinkMessage>> next();
  // Bytes received but not yet handed out as a message.
  std::size_t pending() const { return buffer_.size() - at_; }

 private:
  std::string buffer_;
  std::size_t at_ = 0;
  std::optional<std::string> broken_;
};

}  // namespace workspace_commands
