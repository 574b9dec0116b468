/*
 * Alternates poll and a single bounded read, looking at the clock before each wait, so a silent
 * writer costs no more than the time left.
 */
#include "base/fs/read_deadline.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/fs/fd.hpp"

namespace base::fs {

Result<DeadlineRead> read_until_deadline(int fd, std::size_t max_bytes,
                                         std::chrono::steady_clock::time_point deadline) {
  DeadlineRead out;
  char chunk[8192];
  while (out.bytes.size() < max_bytes) {
    // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd ready{fd, POLLIN, 0};
    // The cap keeps the value within int; a later deadline simply takes more rounds.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (polled < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (polled == 0) continue;
    const std::size_t wanted = std::min(sizeof chunk, max_bytes - out.bytes.size());
    auto got = read_some(fd, std::span<char>(chunk, wanted));
    if (!got) return std::unexpected(got.error());
    // A closed pipe also wakes poll, and the empty read then marks the end of input.
    if (*got == 0) {
      out.complete = true;
      return out;
    }
    out.bytes.append(chunk, *got);
  }
  out.complete = true;
  return out;
}

}  // namespace base::fs
