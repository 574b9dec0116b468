#pragma once
// The product wordmark built into the program (PNG bytes).

#include <cstdint>
#include <span>

namespace theme {
std::span<const std::uint8_t> wordmark_png();
}
