#pragma once
// Counters of the manager state that stop at their largest value instead of wrapping: revisions,
// attempts and sequence numbers.

#include <cstdint>
#include <limits>

namespace manager {

inline constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

template <class T>
T saturating_next(T value) {
  return value == std::numeric_limits<T>::max() ? value : value + 1;
}

inline std::uint64_t next_revision(std::uint64_t revision) { return saturating_next(revision); }

inline void bump(std::uint64_t& revision) { revision = saturating_next(revision); }

}  // namespace manager
