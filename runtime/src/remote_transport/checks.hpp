#pragma once
// Small pieces every check of the transport core uses: time and byte sums that stop at the largest
// value instead of wrapping, and a refusal without data.

#include <cstdint>
#include <expected>
#include <limits>

#include "remote_transport/errors.hpp"

namespace remote_transport {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

inline std::unexpected<TransportError> refuse(TransportErrorKind kind) {
  return std::unexpected(TransportError::plain(kind));
}

}  // namespace remote_transport
