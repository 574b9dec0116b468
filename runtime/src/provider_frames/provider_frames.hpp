#pragma once
// A provider's standard output is newline-delimited JSON, one message per line (a frame). The
// reader turns that byte stream into items in bounded memory: parsed frames, frames that had to be
// skipped (with what a streaming scan could learn about them), and one closing sentence.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/clock.hpp"

namespace provider_frames {

// Longest frame read whole. A line is read with one byte more, so that a frame of exactly this
// size plus its newline still counts as whole.
inline constexpr std::uint64_t frame_limit = 33'554'432;
inline constexpr std::size_t line_read_cap = frame_limit + 1;
// Most bytes an over-long frame may run without a newline.
inline constexpr std::uint64_t framing_limit = 67'108'864;
inline constexpr std::size_t skip_read_size = 65'536;
// How long a tracked session-loading reply may keep streaming past the framing limit.
inline constexpr std::chrono::seconds resume_grace{30};
// Most unusable frames in a row reported as skipped; one more ends the stream.
inline constexpr std::uint32_t unreadable_run_limit = 16;
inline constexpr std::size_t kept_line_capacity = 1'048'577;
inline constexpr std::size_t token_limit = 96;
inline constexpr std::size_t nesting_limit = 64;
inline constexpr std::size_t text_limit = 64;
// Size of the buffer between the pipe and the reader.
inline constexpr std::size_t read_buffer_size = 8192;

// The shared cell of a tracked session-loading request: 0 when none, else its id plus 1
// (saturating). The transport stores into it; the reader clears it only by compare-and-swap.
using ResumeCell = std::atomic<std::uint64_t>;

// The top-level "id" of an unusable frame.
struct FrameId {
  enum class Kind : std::uint8_t { Number, Text, Unreadable };
  Kind kind = Kind::Unreadable;
  std::uint64_t number = 0;  // Kind::Number
  std::string text;          // Kind::Text

  static FrameId of_number(std::uint64_t value) { return FrameId{Kind::Number, value, {}}; }
  static FrameId of_text(std::string value) { return FrameId{Kind::Text, 0, std::move(value)}; }
  static FrameId unreadable() { return FrameId{}; }
  bool operator==(const FrameId&) const = default;
};

// What an unusable frame was.
struct FrameRole {
  enum class Kind : std::uint8_t { Request, Notification, Response, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<std::string> method;  // Request, Notification
  FrameId id;                         // Request
  std::uint64_t response_id = 0;      // Response
  bool operator==(const FrameRole&) const = default;
};

struct FrameSummary {
  std::optional<std::string> method;
  std::optional<std::string> error;  // the JSON parser's message; absent for an over-long frame
  std::optional<FrameId> id;
  std::uint64_t limit = frame_limit;  // 0 reads as frame_limit
  std::uint64_t bytes = 0;            // scanned bytes, newline included
  bool complete = false;
  bool ambiguous = false;
  bool object = false;
  bool has_method = false;
  bool has_result = false;
  bool has_error = false;

  FrameRole role() const;
  // One line for the user; `unparsable` is the flag of the Skipped item.
  std::string describe(bool unparsable) const;
  // The same for a summary made by the reader, where only a frame that is not JSON has an error.
  std::string describe() const { return describe(error.has_value()); }
  bool operator==(const FrameSummary&) const = default;
};

// One item of the reader: a parsed frame, a skipped frame, or the end of the stream.
struct Inbound {
  struct Frame {
    boost::json::value value;
  };
  struct Skipped {
    FrameSummary summary;
    bool unparsable = false;  // true: not JSON; false: over the frame limit
  };
  struct Closed {
    std::string reason;
  };

  std::variant<Frame, Skipped, Closed> item;

  bool is_frame() const { return std::holds_alternative<Frame>(item); }
  bool is_skipped() const { return std::holds_alternative<Skipped>(item); }
  bool is_closed() const { return std::holds_alternative<Closed>(item); }
  Frame* frame() { return std::get_if<Frame>(&item); }
  const Frame* frame() const { return std::get_if<Frame>(&item); }
  const Skipped* skipped() const { return std::get_if<Skipped>(&item); }
  const Closed* closed() const { return std::get_if<Closed>(&item); }
};

// Streaming scanner of the top level of one JSON object in fixed memory, whatever its size.
class TopLevelScan {
 public:
  enum class State : std::uint8_t {
    Start,
    ExpectKey,
    InKey,
    AfterKey,
    ExpectValue,
    InString,
    InScalar,
    InNested,
    AfterValue,
    End,
    Invalid,
  };
  enum class Key : std::uint8_t { Method, Id, Result, Error, Other };

  TopLevelScan();

  void feed(std::span<const char> bytes);
  void feed(std::string_view bytes) { feed(std::span<const char>(bytes.data(), bytes.size())); }
  // The current token, unless an escape could not be kept, it overflowed, a unicode escape is
  // pending, or it is not valid UTF-8.
  std::optional<std::string> token_text() const;
  // One step of an escape: the byte after a backslash, or a digit of a unicode escape.
  void push_escape(char byte);
  // The scalar just finished belongs to the current key.
  void record_scalar_value();

  // The summary of what was fed; `error` and `limit` are the caller's.
  FrameSummary summary(std::optional<std::string> error, std::uint64_t limit) const;

  State state() const { return state_; }
  std::uint64_t bytes() const { return bytes_; }
  bool object() const { return object_; }
  bool ambiguous() const { return ambiguous_; }
  bool has_method() const { return has_method_; }
  bool has_result() const { return has_result_; }
  bool has_error() const { return has_error_; }
  const std::optional<std::string>& method() const { return method_; }
  const std::optional<FrameId>& id() const { return id_; }

 private:
  void step(unsigned char byte);
  std::size_t skippable_run(const unsigned char* from, const unsigned char* to) const;
  void reset_token();
  void append_token(unsigned char byte);
  void classify_key();
  void finish_string_value();

  std::vector<unsigned char> stack_;
  std::string token_;
  std::optional<std::string> method_;
  std::optional<FrameId> id_;
  std::uint64_t bytes_ = 0;
  std::uint32_t hex_value_ = 0;
  std::uint8_t hex_digits_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool bad_escape_ = false;
  bool overflow_ = false;
  bool object_ = false;
  bool ambiguous_ = false;
  bool has_method_ = false;
  bool has_result_ = false;
  bool has_error_ = false;
  Key key_ = Key::Other;
  State state_ = State::Start;
};

// The reader of one stream, owned by the transport's reader thread. `next` blocks until it has an
// item and never fails: the item that ends the stream says why.
class FrameReader {
 public:
  // `fd` is read, not owned. `resume_request` may be null (no tracking). The clock measures the
  // resume grace; tests inject their own to cross it without waiting. It must outlive the reader.
  explicit FrameReader(int fd, std::shared_ptr<ResumeCell> resume_request = nullptr,
                       const base::Clock& clock = base::system_clock());

  Inbound next();

  std::uint32_t unreadable_run() const { return unreadable_run_; }
  std::size_t line_capacity() const { return line_.capacity(); }

 private:
  enum class ReadStatus : std::uint8_t { Ok, Eof, Error };
  // Appends to `out` up to and including the next newline, at most `cap` bytes.
  ReadStatus read_until_newline(std::string& out, std::size_t cap, int& error);
  ReadStatus read_piece(TopLevelScan& scan, bool& ended_with_newline, int& error);
  bool fill(int& error);
  // True when bytes of a next frame are already buffered or waiting in the stream.
  bool more_waiting() const;
  Inbound read_one(std::uint64_t& tracked);
  Inbound skip_over_long(std::uint64_t tracked);
  std::uint64_t load_tracked() const;

  int fd_;
  std::shared_ptr<ResumeCell> resume_request_;
  const base::Clock* clock_;
  std::string line_;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffer_begin_ = 0;
  std::size_t buffer_end_ = 0;
  std::uint32_t unreadable_run_ = 0;
};

}  // namespace provider_frames
