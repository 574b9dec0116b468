// Program output against the terminal's screen, which runs it through libvterm. The first byte
// says how the rest is cut into writes: whole, one byte at a time, at places a small generator
// picks with resizes and scrolls in between, or (from 0xC0 on) as a list of operations, each a
// byte and its arguments, the first of which resizes the screen and then writes what follows.
// Whatever arrives and however it is cut, neither the emulator nor the screen may read or write
// outside their buffers, and the copies keep their bounds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal/screen.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check(terminal::Screen& screen) {
  const terminal::Snapshot snap = screen.snapshot();
  require(snap.cells.size() == static_cast<std::size_t>(snap.rows) * snap.columns);
  require(snap.cursor.row < snap.rows && snap.cursor.column < snap.columns);
  require(snap.scrollback <= screen.scrollback_lines());
  require(screen.take_replies().size() <= 4096);
}

// The operations, on a screen of 24 rows and 80 columns with 100 lines of scrollback:
//   op % 4 == 0  rows, columns, length, bytes: resize to 1 + rows % 48 by 1 + columns % 160, then write
//   op % 4 == 1  length, bytes: write
//   op % 4 == 2  offset, flooding: scroll back by offset % 120 lines, and flood while its low bit is set
//   op % 4 == 3  look at the copies
// An argument past the end reads as 0, and a length past the end takes what is left.
void run_operations(std::string_view rest) {
  terminal::Screen screen(24, 80, 100);
  auto take = [&]() -> std::uint8_t {
    if (rest.empty()) return 0;
    const auto byte = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return byte;
  };
  auto write = [&] {
    const std::size_t length = std::min<std::size_t>(take(), rest.size());
    screen.feed(rest.substr(0, length));
    rest.remove_prefix(length);
  };
  while (!rest.empty()) {
    switch (take() % 4) {
      case 0: {
        const auto rows = static_cast<std::uint16_t>(1 + take() % 48);
        const auto columns = static_cast<std::uint16_t>(1 + take() % 160);
        screen.set_size(rows, columns);
        write();
        break;
      }
      case 1: write(); break;
      case 2:
        screen.set_scrollback(take() % 120);
        screen.set_flooding((take() & 1) != 0);
        break;
      default: check(screen); break;
    }
  }
  check(screen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode >= 0xC0) {
    run_operations(rest);
    return 0;
  }
  terminal::Screen screen(12, 40, 64);
  switch (mode % 3) {
    case 0: screen.feed(rest); break;
    case 1:
      for (char byte : rest) screen.feed(std::string_view(&byte, 1));
      break;
    default: {
      std::uint32_t seed = mode;
      auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
      while (!rest.empty()) {
        const std::size_t length = std::min<std::size_t>(rest.size(), 1 + (next() >> 16) % 23);
        screen.feed(rest.substr(0, length));
        rest.remove_prefix(length);
        switch ((next() >> 16) % 48) {
          case 0: screen.set_size(static_cast<std::uint16_t>(1 + (next() >> 16) % 30), static_cast<std::uint16_t>(1 + (next() >> 16) % 90)); break;
          case 1: screen.set_scrollback((next() >> 16) % 80); break;
          case 2: check(screen); break;
          default: break;
        }
      }
    }
  }
  check(screen);
  return 0;
}
