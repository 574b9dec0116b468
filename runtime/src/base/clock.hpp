#pragma once
// Wall-clock milliseconds and a monotonic clock, both behind an injectable Clock so that timers
// of seconds to hours are tested without waiting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace base {

using MonoTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// Milliseconds since the Unix epoch by the system clock; 0 before the epoch.
std::uint64_t wall_ms();
// The same count for a given instant: whole seconds times 1000 plus the whole milliseconds of the
// fraction; 0 before the epoch.
std::uint64_t wall_ms_at(std::chrono::system_clock::time_point instant);
// A monotonic instant.
inline MonoTime mono_now() { return std::chrono::steady_clock::now(); }

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch; 0 before the epoch.
  virtual std::uint64_t now_ms() const = 0;
  // A monotonic instant.
  virtual MonoTime now_mono() const = 0;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return wall_ms(); }
  MonoTime now_mono() const override { return mono_now(); }
};

// The process's real clock, for code that takes a Clock& with a default.
Clock& system_clock();
// The same clock for holders that keep a clock alive by sharing it (it is never destroyed).
std::shared_ptr<const Clock> shared_system_clock();

// A clock that only moves when told; thread-safe.
class TestClock final : public Clock {
 public:
  explicit TestClock(std::uint64_t start_ms = 1'700'000'000'000ULL) : wall_(start_ms) {}
  std::uint64_t now_ms() const override { return wall_.load(); }
  MonoTime now_mono() const override { return MonoTime(std::chrono::nanoseconds(mono_ns_.load())); }
  // Moves both clocks forward.
  void advance(Millis step) {
    wall_.fetch_add(static_cast<std::uint64_t>(step.count()));
    mono_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(step).count());
  }
  // Sets the wall clock only (the monotonic clock never goes back).
  void set_wall_ms(std::uint64_t ms) { wall_.store(ms); }

 private:
  std::atomic<std::uint64_t> wall_;
  std::atomic<std::int64_t> mono_ns_{1'000'000'000LL};
};

}  // namespace base
