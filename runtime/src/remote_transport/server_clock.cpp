/*
 * Estimates the service's time by adding elapsed monotonic time to its last observed time, so
 * changes to the computer's wall clock have no effect.
 */
#include "remote_transport/server_clock.hpp"

#include <chrono>
#include <limits>

#include "remote_transport/checks.hpp"

namespace remote_transport {

namespace {
std::uint64_t elapsed_ms(base::MonoTime from, base::MonoTime to) {
  // A negative difference cast to unsigned would become an enormous time.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

ServerClock ServerClock::observed(std::uint64_t server_time_ms, base::MonoTime request_started, base::MonoTime now) {
  // Service time 1000 for a request lasting 80 ms is stored as 1080; 70 ms later `now_ms` gives
  // 1150.
  return ServerClock{saturating_add(server_time_ms, elapsed_ms(request_started, now)), now};
}

std::uint64_t ServerClock::now_ms(base::MonoTime now) const {
  return saturating_add(server_time_ms, elapsed_ms(observed_at, now));
}

void ServerClockSlot::store(const ServerClock& clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock;
}

std::optional<ServerClock> ServerClockSlot::load() const {
  std::lock_guard lock(mutex_);
  return clock_;
}

std::optional<std::uint64_t> ServerClockSlot::server_now_ms(base::MonoTime now) const {
  // Works on a copy, so both fields belong to one observation even if `store` runs meanwhile.
  const std::optional<ServerClock> clock = load();
  if (!clock) return std::nullopt;
  return clock->now_ms(now);
}

}  // namespace remote_transport
