/*
 * Splits a provider's byte stream into newline-ended frames and reports each as a parsed value, a
 * skipped summary or a closed stream with a reason. next calls read_one, which collects a line and
 * parses it; a line that reaches the cap without a newline goes to skip_over_long, which scans the
 * rest without storing it. The shared resume cell holds the tracked request's id plus one, or 0
 * for none, and is cleared when the reply goes by. Buffer and line state carry over between calls
 * without locking, so calls must not overlap.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/fs/fd.hpp"
#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "provider_frames/provider_frames.hpp"

namespace provider_frames {
namespace {

bool is_space(char byte) {
  return byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r' || byte == ' ';
}

// The result is a view into the argument and lasts no longer than that text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

base::Result<boost::json::value> parse_frame(std::string_view text) {
  base::json::ReadLimits limits;
  limits.max_bytes = line_read_cap;
  limits.peer_text = true;
  return base::json::parse(text, limits);
}

// Turns a response id into its cell value, 7 into 8. At the maximum it stays put, because wrapping
// would give 0, the mark for no tracked request.
std::uint64_t saturating_plus_one(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// The reply to the tracked load request carries no method and the tracked id.
bool answers_tracked(const boost::json::value& value, std::uint64_t tracked) {
  if (!value.is_object() || base::json::member(value, "method")) return false;
  auto number = base::json::unsigned_of(base::json::member(value, "id"));
  // A cell value of 8 stands for id 7. The caller must rule out 0 first, or the subtraction would
  // wrap.
  return number && *number == tracked - 1;
}

Inbound closed(std::string reason) { return Inbound{Inbound::Closed{std::move(reason)}}; }

}  // namespace

FrameReader::FrameReader(int fd, std::shared_ptr<ResumeCell> resume_request, const base::Clock& clock)
    : fd_(fd),
      resume_request_(std::move(resume_request)),
      clock_(&clock),
      buffer_(std::make_unique<char[]>(read_buffer_size)) {}

// Bytes already buffered count as waiting, and poll would not see them. The zero timeout makes
// this a check that does not block.
bool FrameReader::more_waiting() const {
  if (buffer_begin_ != buffer_end_) return true;
  pollfd waiting{fd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&waiting, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (waiting.revents & POLLIN) != 0;
}

std::uint64_t FrameReader::load_tracked() const { return resume_request_ ? resume_request_->load() : 0; }

// Overwrites the buffer, so its bytes must have been used up before. End of stream also returns
// true, with both offsets at 0, which callers recognise by buffer_end_ being 0.
bool FrameReader::fill(int& error) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.get(), read_buffer_size);
    if (got >= 0) {
      buffer_begin_ = 0;
      buffer_end_ = static_cast<std::size_t>(got);
      return true;
    }
    if (errno != EINTR) {
      error = errno;
      return false;
    }
  }
}

// Ok means that either a newline or the cap was reached, and the caller tells them apart by the
// last byte. On Eof or Error the bytes gathered so far stay in out.
FrameReader::ReadStatus FrameReader::read_until_newline(std::string& out, std::size_t cap, int& error) {
  while (out.size() < cap) {
    if (buffer_begin_ == buffer_end_) {
      if (!fill(error)) return ReadStatus::Error;
      if (buffer_end_ == 0) return ReadStatus::Eof;
    }
    const char* start = buffer_.get() + buffer_begin_;
    const std::size_t wanted = std::min(buffer_end_ - buffer_begin_, cap - out.size());
    const void* newline = std::memchr(start, '\n', wanted);
    // The newline is taken along: with "ab\ncd" buffered, take is 3 and "cd" remains for the next
    // line.
    const std::size_t take = newline ? static_cast<const char*>(newline) - start + 1 : wanted;
    // A line past the kept capacity gets room for the longest line at once: doubling up to it
    // would copy the line again at every step and fault in fresh pages each time.
    if (const std::size_t need = out.size() + take; need > out.capacity() && need > kept_line_capacity) {
      out.reserve(cap);
    }
    out.append(start, take);
    buffer_begin_ += take;
    if (newline) return ReadStatus::Ok;
  }
  return ReadStatus::Ok;
}

FrameReader::ReadStatus FrameReader::read_piece(TopLevelScan& scan, bool& ended_with_newline, int& error) {
  ended_with_newline = false;
  std::size_t taken = 0;
  while (taken < skip_read_size) {
    if (buffer_begin_ == buffer_end_) {
      if (!fill(error)) return ReadStatus::Error;
      // Bytes read before the end are reported as Ok first; the next call then meets the end with
      // nothing taken and returns Eof.
      if (buffer_end_ == 0) return taken == 0 ? ReadStatus::Eof : ReadStatus::Ok;
    }
    const char* start = buffer_.get() + buffer_begin_;
    const std::size_t wanted = std::min(buffer_end_ - buffer_begin_, skip_read_size - taken);
    const void* newline = std::memchr(start, '\n', wanted);
    const std::size_t take = newline ? static_cast<const char*>(newline) - start + 1 : wanted;
    scan.feed(std::span<const char>(start, take));
    buffer_begin_ += take;
    taken += take;
    if (newline) {
      ended_with_newline = true;
      return ReadStatus::Ok;
    }
  }
  return ReadStatus::Ok;
}

Inbound FrameReader::skip_over_long(std::uint64_t tracked) {
  TopLevelScan scan;
  // The part already held in line_ goes in first, so the byte count and the keys found cover the
  // whole frame.
  scan.feed(std::string_view(line_));
  const base::MonoTime started = clock_->now_mono();
  for (;;) {
    bool ended = false;
    int error = 0;
    switch (read_piece(scan, ended, error)) {
      case ReadStatus::Error:
        return closed("Provider protocol read failed while skipping an over-long frame: " +
                      base::fs::os_error_text(error));
      case ReadStatus::Eof:
        return closed(fmt::format("Provider protocol stream closed inside an over-long frame after {} bytes",
                                  scan.bytes()));
      case ReadStatus::Ok: break;
    }
    if (ended) {
      return Inbound{Inbound::Skipped{scan.summary(std::nullopt, frame_limit), false}};
    }
    // Up to this size a frame of whatever kind is skipped patiently until its newline.
    if (scan.bytes() <= framing_limit) continue;

    // Past the framing limit only the tracked session-loading reply may stream on, and only for
    // the grace period: a history can legitimately be that large, garbage cannot be told apart.
    const auto& id = scan.id();
    // The cell is loaded again because the tracked request may have changed during the skip. A
    // missing id is tolerated, since it can follow the result in the frame.
    const bool may_be_tracked_reply =
        resume_request_ && tracked != 0 && resume_request_->load() == tracked && scan.object() &&
        !scan.ambiguous() && scan.state() != TopLevelScan::State::Invalid && scan.has_result() &&
        !scan.has_method() && !scan.has_error() &&
        (!id || (id->kind == FrameId::Kind::Number && id->number == tracked - 1));
    if (!may_be_tracked_reply) {
      return closed(
          fmt::format("Provider stream is not newline-framed: no frame boundary in {} bytes", scan.bytes()));
    }
    if (clock_->now_mono() - started > resume_grace) {
      return closed("Provider resume frame exceeded the 30-second streaming recovery deadline");
    }
  }
}

Inbound FrameReader::read_one(std::uint64_t& tracked) {
  for (;;) {
    line_.clear();
    int error = 0;
    const ReadStatus status = read_until_newline(line_, line_read_cap, error);
    // Loaded after the read, which may block long enough for a load request to be registered
    // meanwhile.
    tracked = load_tracked();
    if (status == ReadStatus::Error) {
      return closed("Provider protocol read failed: " + base::fs::os_error_text(error));
    }
    if (line_.empty()) return closed("Provider protocol stream closed");
    if (line_.back() != '\n') {
      // A line shorter than the cap without a newline means the stream ended in mid-frame; at the
      // cap the frame is merely too long to keep.
      if (line_.size() < line_read_cap) {
        return closed(fmt::format("Provider protocol stream closed inside a frame after {} bytes", line_.size()));
      }
      return skip_over_long(tracked);
    }
    const std::string_view trimmed = trim(line_);
    if (trimmed.empty()) continue;

    auto parsed = parse_frame(trimmed);
    if (parsed) {
      if (tracked != 0 && answers_tracked(*parsed, tracked)) {
        std::uint64_t expected = tracked;
        // The exchange succeeds if the cell still holds this request, so a newer one registered in
        // between stays tracked.
        resume_request_->compare_exchange_strong(expected, 0);
      }
      return Inbound{Inbound::Frame{std::move(*parsed)}};
    }
    // The line could not be parsed, but a scan can still recover its outline, from which next
    // works out the frame's role.
    TopLevelScan scan;
    scan.feed(std::string_view(line_));
    return Inbound{Inbound::Skipped{scan.summary(std::move(parsed.error()), frame_limit), true}};
  }
}

Inbound FrameReader::next() {
  std::uint64_t tracked = 0;
  Inbound result = read_one(tracked);

  if (const auto* skipped = result.skipped(); skipped != nullptr && resume_request_) {
    const FrameRole role = skipped->summary.role();
    if (role.kind == FrameRole::Kind::Response) {
      // A tracked reply that had to be skipped still ends the tracking.
      std::uint64_t expected = saturating_plus_one(role.response_id);
      resume_request_->compare_exchange_strong(expected, 0);
    }
  }

  // The large line buffer serves a run of large frames (the pages of a history) and is given back
  // once the provider pauses, so that one huge frame pins no memory for the rest of the session.
  if (line_.capacity() > kept_line_capacity && !more_waiting()) {
    // clear would keep the capacity; swapping with an empty string is what gives the memory back.
    std::string().swap(line_);
    line_.reserve(kept_line_capacity);
  }

  if (result.is_frame()) {
    // One readable frame ends the run, so the limit applies to consecutive failures and not to
    // their total.
    unreadable_run_ = 0;
  } else if (result.is_skipped()) {
    ++unreadable_run_;
    if (unreadable_run_ > unreadable_run_limit) {
      return closed(fmt::format("{} provider frames in a row could not be read; the stream is not usable",
                                unreadable_run_));
    }
  }
  return result;
}

}  // namespace provider_frames
