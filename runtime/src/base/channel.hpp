#pragma once
// The one channel kind between threads: unbounded, bounded(n) and one-shot.
// A channel closes when either side goes away: once every sender is dropped the receiver
// drains what is queued and then sees "closed"; once the receiver is dropped every send fails
// and the queued values are released at once (they may own processes or sockets).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace base {

enum class TrySendError { Full, Closed };
enum class SendError { Closed };
enum class TryRecvError { Empty, Closed };
enum class RecvTimeoutError { Timeout, Closed };

// The texts that callers put into their own sentences ("... not queued: {}").
constexpr std::string_view to_text(TrySendError error) {
  return error == TrySendError::Full ? "sending on a full channel" : "sending on a closed channel";
}
constexpr std::string_view to_text(SendError) { return "sending on a closed channel"; }
constexpr std::string_view to_text(TryRecvError error) {
  return error == TryRecvError::Empty ? "receiving on an empty channel" : "receiving on a closed channel";
}
constexpr std::string_view to_text(RecvTimeoutError error) {
  return error == RecvTimeoutError::Timeout ? "timed out waiting on channel" : "receiving on a closed channel";
}

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable readable;  // a value arrived or the last sender left
  std::condition_variable writable;  // room appeared or the receiver left
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0 means unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<const std::function<void()>> on_send;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  // Queues the value and wakes a waiting receiver only when `wake(queued)` says so.
  template <class Wake>
  void push_locked_waking_if(std::unique_lock<std::mutex>& lock, T value, Wake& wake) {
    queue.push_back(std::move(value));
    if (!wake(queue.size())) return;
    auto callback = on_send;
    lock.unlock();
    readable.notify_one();
    if (callback && *callback) (*callback)();
  }

  void push_locked_and_wake(std::unique_lock<std::mutex>& lock, T value) {
    queue.push_back(std::move(value));
    auto wake = on_send;
    lock.unlock();
    readable.notify_one();
    // The wake callback runs outside the lock so that it may post to another loop freely.
    if (wake && *wake) (*wake)();
  }
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end; copies share the channel (multi-producer). A default-constructed sender is
// closed.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues without waiting; the value is consumed on every path.
  Expected<void, TrySendError> try_send(T value) {
    if (!state_) return std::unexpected(TrySendError::Closed);
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return std::unexpected(TrySendError::Closed);
    if (state_->full()) return std::unexpected(TrySendError::Full);
    state_->push_locked_and_wake(lock, std::move(value));
    return {};
  }

  // Waits for room as long as it takes; fails only when the receiver is gone.
  Expected<void, SendError> send(T value) {
    if (!state_) return std::unexpected(SendError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
    if (!state_->receiver_alive) return std::unexpected(SendError::Closed);
    state_->push_locked_and_wake(lock, std::move(value));
    return {};
  }

  // Like `send`, but a receiver that waits is woken only when `wake(queued)` says so, asked under
  // the channel's lock with the number of values queued now (the new one too). For a receiver
  // that, while values keep coming, looks for them on a schedule of its own (a timed receive): a
  // stream of small values then costs one wake-up per batch instead of one each. What `wake` reads
  // may be changed by the receiver outside the lock, as long as it changes it before it waits:
  // waiting takes the lock, so either the receiver sees the value or `wake` sees the change.
  template <class Wake>
  Expected<void, SendError> send_waking_if(T value, Wake&& wake) {
    if (!state_) return std::unexpected(SendError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
    if (!state_->receiver_alive) return std::unexpected(SendError::Closed);
    state_->push_locked_waking_if(lock, std::move(value), wake);
    return {};
  }

  // Like `send_waking_if`, but never waits: with the channel full it answers false and leaves
  // `value` with the caller, who may add to it and offer it again.
  template <class Wake>
  Expected<bool, SendError> offer_waking_if(T& value, Wake&& wake) {
    if (!state_) return std::unexpected(SendError::Closed);
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return std::unexpected(SendError::Closed);
    if (state_->full()) return false;
    state_->push_locked_waking_if(lock, std::move(value), wake);
    return true;
  }

  // Waits for room up to the time-out.
  template <class Rep, class Period>
  Expected<void, TrySendError> send_for(T value, std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::unexpected(TrySendError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->writable.wait_for(lock, timeout, [&] { return !state_->receiver_alive || !state_->full(); });
    if (!state_->receiver_alive) return std::unexpected(TrySendError::Closed);
    if (state_->full()) return std::unexpected(TrySendError::Full);
    state_->push_locked_and_wake(lock, std::move(value));
    return {};
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Drops this end early, as the destructor would.
  void close() {
    detach();
    state_.reset();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The sending end of a one-shot channel: move-only, sends at most one value.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  // Delivers the value and closes this end; a second call fails as closed.
  Expected<void, SendError> send(T value) {
    auto result = inner_.try_send(std::move(value));
    inner_.close();
    if (!result) return std::unexpected(SendError::Closed);
    return {};
  }
  // True once the receiver is gone or the value was sent.
  bool is_closed() const { return inner_.is_closed(); }

 private:
  Sender<T> inner_;
};

// The receiving end: single consumer, move-only. A default-constructed receiver is closed.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the next value without waiting; tells an empty channel from a closed one.
  Expected<T, TryRecvError> try_recv() {
    if (!state_) return std::unexpected(TryRecvError::Closed);
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
    }
    return pop_locked(lock);
  }

  // Waits for the next value; empty once the channel is closed and drained.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    return pop_locked(lock);
  }

  // Waits for the next value up to the time-out.
  template <class Rep, class Period>
  Expected<T, RecvTimeoutError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Waits for the next value up to the deadline.
  Expected<T, RecvTimeoutError> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return std::unexpected(RecvTimeoutError::Closed);
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? RecvTimeoutError::Closed : RecvTimeoutError::Timeout);
    }
    return pop_locked(lock);
  }

  // Number of values waiting now.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Called after each successful send, on the sending thread, outside the channel's lock
  // (the frame loop uses it to wake itself).
  void set_on_send(std::function<void()> wake) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->on_send = std::make_shared<const std::function<void()>>(std::move(wake));
  }

  // Closes the channel from this side: later sends fail and queued values are released.
  void close() {
    if (!state_) return;
    std::deque<T> released;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->on_send = nullptr;
      released.swap(state_->queue);
    }
    state_->writable.notify_all();
    state_.reset();
    // `released` is destroyed here, outside the lock: a value's destructor may block or send.
  }

 private:
  T pop_locked(std::unique_lock<std::mutex>& lock) {
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a bound: try_send fails only when the receiver is gone.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(0);
}

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

// A channel for exactly one value, such as a reply.
template <class T>
std::pair<OneshotSender<T>, Receiver<T>> oneshot() {
  auto [sender, receiver] = make_channel<T>(1);
  return {OneshotSender<T>(std::move(sender)), std::move(receiver)};
}

}  // namespace base
