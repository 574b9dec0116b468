#include "base/clock.hpp"

namespace base {

std::uint64_t wall_ms() { return wall_ms_at(std::chrono::system_clock::now()); }

std::uint64_t wall_ms_at(std::chrono::system_clock::time_point instant) {
  const auto since_epoch = instant.time_since_epoch();
  if (since_epoch < decltype(since_epoch)::zero()) return 0;
  // Truncation keeps the whole milliseconds of the fraction. The clock counts in a signed 64-bit
  // representation, so a non-negative count of milliseconds always fits in 64 unsigned bits.
  static_assert(sizeof(std::chrono::system_clock::rep) <= sizeof(std::uint64_t));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

Clock& system_clock() {
  // Never destroyed: a conversation still starting on a worker while the program exits reads it
  // after static destruction would have run.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

std::shared_ptr<const Clock> shared_system_clock() { return {std::shared_ptr<void>(), &system_clock()}; }

}  // namespace base
