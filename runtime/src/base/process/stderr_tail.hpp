#pragma once
// Keeps the last bytes a child wrote to a stream, read by a detached thread until end of file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/fs/fd.hpp"
#include "base/secret_bytes.hpp"

namespace base::process {

// A byte ring of fixed capacity under one lock: appending keeps only the newest bytes. A child may
// print a key it was given, so the ring's memory is overwritten before it is let go.
class ByteTail {
 public:
  explicit ByteTail(std::size_t capacity) : capacity_(capacity) {}
  // Appends and trims from the front down to the capacity.
  void append(std::string_view bytes);
  // A copy of the kept bytes, oldest first.
  std::string snapshot() const;
  std::size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mutex_;
  SecretText::Buffer bytes_;
  std::size_t capacity_;
};

// Starts a detached thread that reads `fd` in chunks of 4096 bytes into a shared ByteTail of
// `capacity` bytes until end of file or a read error. The thread owns the descriptor.
class StderrTail {
 public:
  static constexpr std::size_t default_capacity = 16384;

  StderrTail() = default;
  explicit StderrTail(fs::UniqueFd fd, std::size_t capacity = default_capacity);

  // The last bytes read so far, oldest first (empty when nothing was started).
  std::string snapshot() const;
  // True once the reader reached end of file or a read error.
  bool finished() const;
  // Waits until the reader has finished, up to the time-out; returns finished().
  bool wait_finished(std::chrono::milliseconds timeout) const;
  // The shared ring, for owners that hand it to others.
  std::shared_ptr<ByteTail> ring() const { return shared_ ? shared_->ring : nullptr; }

 private:
  struct Shared {
    std::shared_ptr<ByteTail> ring;
    mutable std::mutex mutex;
    mutable std::condition_variable done_cv;
    bool done = false;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace base::process
