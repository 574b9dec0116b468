#pragma once
// What this computer believes the discovery service's time to be. Discovery observes the service's
// time in its presence answers and directory pages; the session transport stamps proofs and times
// grants with it, so a computer whose own clock is wrong still agrees with the service. One slot,
// shared by reference between the discovery client and every transport identity, filled once and
// then only replaced.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.hpp"

namespace remote_transport {

struct ServerClock {
  std::uint64_t server_time_ms = 0;  // the service's time at the moment of observation
  base::MonoTime observed_at{};      // when the observation was made

  // The observation of a response carrying the service's time `server_time_ms`, for a request whose
  // monotonic start was `request_started`. The whole round trip is added, not half of it: the
  // service's time is at least that late by the time the answer is read.
  static ServerClock observed(std::uint64_t server_time_ms, base::MonoTime request_started,
                              base::MonoTime now = base::mono_now());

  // The service's time now: the observation plus the monotonic milliseconds since, saturating.
  std::uint64_t now_ms(base::MonoTime now = base::mono_now()) const;
};

// The shared slot. Thread-safe; its mutex is held only to copy or replace the observation.
class ServerClockSlot {
 public:
  void store(const ServerClock& clock);
  std::optional<ServerClock> load() const;
  // The service's time now, or nothing before the first observation.
  std::optional<std::uint64_t> server_now_ms(base::MonoTime now = base::mono_now()) const;

 private:
  mutable std::mutex mutex_;
  std::optional<ServerClock> clock_;
};

using ServerClockRef = std::shared_ptr<ServerClockSlot>;

}  // namespace remote_transport
