#pragma once
// A latest-value channel: one writer replaces a single value and wakes every waiting reader; a
// reader looks at the current value or waits for the next change, and learns when the writer is
// gone. The WebRTC stack's callbacks write the gathering and connection states through it; the
// session thread waits on them. Unlike `base::Sender`, nothing queues: a reader that looks late
// sees only the last value, which is all a state needs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace workspace_webrtc {

namespace detail {
template <class T>
struct LatestState {
  std::mutex mutex;
  std::condition_variable changed;
  T value;
  std::uint64_t version = 0;
  bool writer_alive = true;
};
}  // namespace detail

enum class WaitOutcome { Ready, Timeout, WriterGone };

template <class T>
class LatestWriter {
 public:
  LatestWriter() = default;
  explicit LatestWriter(std::shared_ptr<detail::LatestState<T>> state) : state_(std::move(state)) {}
  LatestWriter(LatestWriter&&) noexcept = default;
  LatestWriter& operator=(LatestWriter&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  LatestWriter(const LatestWriter&) = delete;
  LatestWriter& operator=(const LatestWriter&) = delete;
  ~LatestWriter() { release(); }

  void set(T value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->changed.notify_all();
  }
  T current() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->writer_alive = false;
    }
    state_->changed.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::LatestState<T>> state_;
};

template <class T>
class LatestReader {
 public:
  LatestReader() = default;
  explicit LatestReader(std::shared_ptr<detail::LatestState<T>> state) : state_(std::move(state)) {}

  T current() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool writer_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->writer_alive;
  }

  // Waits until `accept(value)` holds (the current value counts), the deadline passes or the
  // writer goes away; a value that satisfies `accept` wins over a gone writer.
  template <class Accept>
  WaitOutcome wait_until(Accept&& accept, std::chrono::steady_clock::time_point deadline, T* seen = nullptr) const {
    std::unique_lock lock(state_->mutex);
    const bool woke = state_->changed.wait_until(lock, deadline, [&] {
      return accept(state_->value) || !state_->writer_alive;
    });
    if (seen) *seen = state_->value;
    if (accept(state_->value)) return WaitOutcome::Ready;
    if (!state_->writer_alive) return WaitOutcome::WriterGone;
    return woke ? WaitOutcome::Ready : WaitOutcome::Timeout;
  }

  // Waits until the value changes after `version` was read, the deadline passes or the writer goes.
  WaitOutcome wait_change(std::uint64_t version, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, deadline, [&] { return state_->version != version || !state_->writer_alive; });
    if (state_->version != version) return WaitOutcome::Ready;
    if (!state_->writer_alive) return WaitOutcome::WriterGone;
    return WaitOutcome::Timeout;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

 private:
  std::shared_ptr<detail::LatestState<T>> state_;
};

template <class T>
std::pair<LatestWriter<T>, LatestReader<T>> latest_value(T initial) {
  auto state = std::make_shared<detail::LatestState<T>>();
  state->value = std::move(initial);
  return {LatestWriter<T>(state), LatestReader<T>(state)};
}

}  // namespace workspace_webrtc
