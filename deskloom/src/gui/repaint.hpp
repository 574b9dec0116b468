#pragma once
// When the next frame is due. An idle window draws nothing: a frame happens only for input,
// for a wake-up from another thread, or when something asked for a deadline.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace gui {

class RepaintScheduler {
 public:
  // Times are seconds on the host's monotonic clock.
  void request_at(double when);
  void request_after(double now, double seconds) { request_at(now + seconds); }
  std::optional<double> deadline() const { return deadline_; }
  // Clears a deadline that has passed; true when a frame is due at `now`.
  bool due(double now);
  void clear() { deadline_.reset(); }

 private:
  std::optional<double> deadline_;
};

// Whether a window of the frame just ended is hidden while the toolkit measures it (a window or
// popup that appeared in it): it is drawn only in a later frame, so one more is due. Windows the
// toolkit merely refits (their size set to fit every frame) ask for nothing.
bool window_being_measured();

// What wakes the window's frame loop from other threads (gui/frame_wait.hpp).
class WakeSignals;

// Wakes the frame loop from any thread. Copies share the target; waking after the window
// has closed does nothing.
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<WakeSignals> signals) : signals_(std::move(signals)) {}
  void wake() const;
  // Asks for a frame within `soon_seconds`: what came changes nothing on screen by itself (a
  // conversation not shown, a poll's answer) and is taken by the next frame, which a frame already
  // due that soon is. What such wakes ask for costs no more frames than the working lights of a
  // desk draw.
  void wake_soon() const;
  static constexpr double soon_seconds = 0.1;
  // Asks for the application's work between frames (`App::serve`), which draws nothing.
  void serve() const;
  // Counts wake-ups for a headless host.
  std::uint64_t wakes() const { return wakes_ ? wakes_->load() : 0; }
  std::uint64_t soon_wakes() const { return soon_wakes_ ? soon_wakes_->load() : 0; }
  std::uint64_t serves() const { return serves_ ? serves_->load() : 0; }
  static Waker headless();

 private:
  std::shared_ptr<WakeSignals> signals_;
  std::shared_ptr<std::atomic<std::uint64_t>> wakes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> soon_wakes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> serves_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace gui
