#pragma once
// What the files of the terminal's screen share: the reading of printable ASCII, which both the
// scan of the output and the writing of plain text use, the bound on waiting replies, and the
// writing of a pen as a change from the defaults, which both the copies and the emulator are given.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "terminal/screen.hpp"

namespace terminal::screen_detail {

inline bool printable(char c) { return static_cast<unsigned char>(c) - 0x20u < 0x5fu; }

// Past the printable ASCII from `p` on, eight bytes at a time while all eight are.
inline const char* skip_printable(const char* p, const char* end) {
  constexpr std::uint64_t ones = ~std::uint64_t{0} / 255;
  constexpr std::uint64_t highs = ones * 0x80;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    // A byte below 0x20 borrows into its high bit; one above 0x7e, or past ASCII, has it set
    // once 1 is added.
    const std::uint64_t below = (w - ones * 0x20) & ~w & highs;
    const std::uint64_t above = (((w & ~highs) + ones) | w) & highs;
    if ((below | above) != 0) break;
    p += 8;
  }
  while (p < end && printable(*p)) ++p;
  return p;
}

// Replies pile up only when nobody takes them; a terminal answers a handful of bytes.
inline constexpr std::size_t max_pending_replies = 4096;

// The colours and attributes of `cell` as one change from the defaults. A curly underline is
// written as a single one unless `curly`; `font` is the font past the first that is selected.
void append_sgr(std::string& out, const Cell& cell, bool curly = false, int font = 0);

}  // namespace terminal::screen_detail
