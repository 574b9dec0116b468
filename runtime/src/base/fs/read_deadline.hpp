#pragma once
// Reading a pipe from a process that may never close it: the read stops at end of input, after a
// number of bytes, or at a deadline, whichever comes first, on the caller's own thread. Nothing is
// left behind when it returns, so a descendant that keeps the pipe open cannot hold up the caller.

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace base::fs {

struct DeadlineRead {
  std::string bytes;
  // The input ended (end of file) or `max_bytes` were read before the deadline.
  bool complete = false;
};

// Reads `fd` (a pipe or another pollable descriptor) until end of input, until `max_bytes` bytes
// arrived, or until `deadline`; what arrived by then is kept. A failure of poll or read is the
// operating system's sentence.
Result<DeadlineRead> read_until_deadline(int fd, std::size_t max_bytes,
                                         std::chrono::steady_clock::time_point deadline);

}  // namespace base::fs
