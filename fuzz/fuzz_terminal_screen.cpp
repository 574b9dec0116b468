// Program output against the terminal's screen, which runs it through libvterm. The first byte
// says how the rest is cut into writes: whole, one byte at a time, or at places a small generator
// picks, with resizes and scrolls in between. Whatever arrives and however it is cut, neither the
// emulator nor the screen may read or write outside their buffers, and the copies keep their
// bounds.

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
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
