/*
 * Drains a stream on a worker thread into a bounded buffer that can be copied out at any time.
 * Worker and StderrTail hold the same state through a shared_ptr, so the tail may be destroyed
 * while the reader still runs. The ring's lock guards the bytes, the state's own lock the done
 * flag.
 */
#include "base/process/stderr_tail.hpp"

#include "base/worker.hpp"

namespace base::process {

void ByteTail::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (bytes.size() >= capacity_) {
    bytes_.assign(bytes.substr(bytes.size() - capacity_));
    return;
  }
  bytes_.append(bytes);
  // With capacity 4 and "abc" held, adding "de" makes 5 bytes, so one is erased and "bcde"
  // remains.
  if (bytes_.size() > capacity_) bytes_.erase(0, bytes_.size() - capacity_);
}

std::string ByteTail::snapshot() const {
  std::lock_guard lock(mutex_);
  return std::string(bytes_.data(), bytes_.size());
}

StderrTail::StderrTail(fs::UniqueFd fd, std::size_t capacity) : shared_(std::make_shared<Shared>()) {
  shared_->ring = std::make_shared<ByteTail>(capacity);
  auto mark_done = [](const std::shared_ptr<Shared>& shared) {
    {
      std::lock_guard lock(shared->mutex);
      shared->done = true;
    }
    shared->done_cv.notify_all();
  };
  auto started = start_worker("stderr-tail", [shared = shared_, fd = std::move(fd), mark_done]() mutable {
    char chunk[4096];
    for (;;) {
      auto got = fs::read_some(fd.get(), chunk);
      if (!got || *got == 0) break;
      shared->ring->append(std::string_view(chunk, *got));
    }
    wipe(chunk, sizeof chunk);
    fd.reset();
    // Set after the last append, so a snapshot taken once the reader has finished holds the final
    // bytes.
    mark_done(shared);
  });
  // Without a reader the tail stays empty; the child then blocks once its pipe is full, which its
  // owner sees as a stalled process rather than as a crash here.
  if (!started) mark_done(shared_);
}

std::string StderrTail::snapshot() const { return shared_ ? shared_->ring->snapshot() : std::string(); }

bool StderrTail::finished() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return shared_->done;
}

bool StderrTail::wait_finished(std::chrono::milliseconds timeout) const {
  if (!shared_) return true;
  std::unique_lock lock(shared_->mutex);
  return shared_->done_cv.wait_for(lock, timeout, [&] { return shared_->done; });
}

}  // namespace base::process
