// Program output against the terminal's screen, which runs it through libvterm (built with the
// same checkers as this target, so a read or write outside its memory stops the run). The first
// byte says how the rest is cut into writes: whole, one byte at a time, at places a small
// generator picks with resizes and scrolls in between, (from 0xA0 on) as phrases of the controls
// that move the cursor, keep tab stops and margins, save and restore, repeat and come apart, with
// resizes down to one row and column and back, each stretch of output cut into one to three
// writes, or (from 0xC0 on) as a list of operations, each a byte and its arguments, the first of
// which resizes the screen and then writes what follows. Whatever arrives and however it is cut,
// neither the emulator nor the screen may read or write outside their buffers, and the copies keep
// their bounds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "terminal/screen.hpp"

// What the target did with its input, write by write and resize by resize, while a replay asks
// for it: two builds of the target must read an input alike. Null while fuzzing.
std::string* fuzz_terminal_screen_record = nullptr;

namespace {

void feed(terminal::Screen& screen, std::string_view bytes) {
  if (std::string* record = fuzz_terminal_screen_record) {
    *record += "write ";
    for (const char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
        *record += c;
      } else {
        *record += "\\x";
        *record += "0123456789abcdef"[byte >> 4];
        *record += "0123456789abcdef"[byte & 15];
      }
    }
    *record += '\n';
  }
  screen.feed(bytes);
}

void resize(terminal::Screen& screen, std::uint16_t rows, std::uint16_t columns) {
  if (std::string* record = fuzz_terminal_screen_record) {
    *record += "size " + std::to_string(rows) + "x" + std::to_string(columns) + "\n";
  }
  screen.set_size(rows, columns);
}

void require(bool condition) {
  if (!condition) std::abort();
}

void check(terminal::Screen& screen) {
  const terminal::Snapshot snap = screen.snapshot();
  require(snap.cells.size() == static_cast<std::size_t>(snap.rows) * snap.columns);
  // The emulator's own cursor: the snapshot's is held to the screen.
  const terminal::Screen::EmulatorCursor cursor = screen.emulator_cursor();
  require(cursor.row >= 0 && cursor.row < snap.rows && cursor.column >= 0 && cursor.column < snap.columns);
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
    // The length byte is taken before what is left is measured: in one expression, the order
    // of the two is the compiler's.
    const std::size_t asked = take();
    const std::size_t length = std::min(asked, rest.size());
    feed(screen, rest.substr(0, length));
    rest.remove_prefix(length);
  };
  while (!rest.empty()) {
    switch (take() % 4) {
      case 0: {
        const auto rows = static_cast<std::uint16_t>(1 + take() % 48);
        const auto columns = static_cast<std::uint16_t>(1 + take() % 160);
        resize(screen, rows, columns);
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

// The phrases: each op byte picks one (op % 48), its argument bytes fill in its numbers. A resize
// (op % 48 == 0) first writes the output gathered since the last one, cut into one to three writes
// at places the next two bytes pick, then sizes the screen to 1 + rows % 30 by 1 + columns % 90.
void run_phrases(std::string_view rest) {
  terminal::Screen screen(6, 20, 20);
  auto take = [&]() -> unsigned {
    if (rest.empty()) return 0;
    const auto byte = static_cast<unsigned char>(rest.front());
    rest.remove_prefix(1);
    return byte;
  };
  std::string out;
  auto flush = [&] {
    const std::size_t first = out.empty() ? 0 : take() % (out.size() + 1);
    const std::size_t second = first + (out.empty() ? 0 : take() % (out.size() - first + 1));
    const std::string_view all = out;
    feed(screen, all.substr(0, first));
    feed(screen, all.substr(first, second - first));
    feed(screen, all.substr(second));
    out.clear();
    check(screen);
  };
  // Each read is a statement of its own, in the order the inputs found so far were read: within
  // one expression the order of two reads is the compiler's, and a replay built by another
  // compiler would run other phrases.
  auto number = [&] { return std::to_string(take() % 100); };
  // A sequence of one number and one of the finals given.
  auto counted = [&](std::string_view finals) {
    const std::string count = number();
    const char last = finals[take() % finals.size()];
    return "\x1b[" + count + last;
  };
  while (!rest.empty()) {
    const unsigned op = take() % 48;
    switch (op) {
      case 0: {
        flush();
        const auto rows = static_cast<std::uint16_t>(1 + take() % 30);
        const auto columns = static_cast<std::uint16_t>(1 + take() % 90);
        resize(screen, rows, columns);
        break;
      }
      case 1: out += "\x1b" "7"; break;
      case 2: out += "\x1b" "8"; break;
      case 3: out += "\x1b[s"; break;
      case 4: out += "\x1b[u"; break;
      case 5: out += "\x1bH"; break;
      case 6: out += "\x1b[" + number() + "g"; break;
      case 7: out += "\t"; break;
      case 8: out += "\x1b[" + number() + "I"; break;
      case 9: out += "\x1b[" + number() + "Z"; break;
      case 10: out += (take() & 1) != 0 ? "\x1b[?69h" : "\x1b[?69l"; break;
      case 11:
      case 12: {
        const std::string top = number();
        const std::string bottom = number();
        out += "\x1b[" + top + ";" + bottom + (op == 11 ? "s" : "r");
        break;
      }
      case 13: out += (take() & 1) != 0 ? "\x1b[?6h" : "\x1b[?6l"; break;
      case 14: out += std::string("\x1b#") + "3456"[take() % 4]; break;
      case 15: out += "\x1b#8"; break;
      case 16: out += "\x1b[" + number() + "b"; break;
      // A C1 control written as a character, whole, or its lead byte or its second byte alone.
      case 17: out += "\xc2"; out += static_cast<char>(0x80 + take() % 32); break;
      case 18: out += "\xc2"; break;
      case 19: out += static_cast<char>(0x80 + take() % 32); break;
      case 20: out += "\a\r\n\x0e\x0f\b\x0b"[take() % 7]; break;
      case 21: out += std::string("\x1b") + "|}~nolNODME"[take() % 11]; break;
      case 22: out += "\x1b[" + number() + "m"; break;
      case 23: out += (take() & 1) != 0 ? "\x1b]0;t\a" : "\x1b]0;t\x1b\\"; break;
      case 24: {
        const std::string row = number();
        const std::string column = number();
        out += "\x1b[" + row + ";" + column + "H";
        break;
      }
      case 25: out += counted("ABCDEFG"); break;
      case 26: out += "x"; break;
      case 27: out += "\xc3\xa9"; break;
      case 28: out += "\xe4\xb8\x96"; break;
      case 29: out += "\xcc\x81"; break;
      case 30: out += "\xe2\x80\x8b"; break;
      case 31: out += "\x1b[" + std::string(take() % 40, ';') + "m"; break;
      case 32: {
        out += "\x1b[";
        for (unsigned i = take() % 24; i > 0; --i) out += number() + ";";
        out += "HfrsmtbgJK"[take() % 10];
        break;
      }
      case 33: out += (take() & 1) != 0 ? "\x1b[?1049h" : "\x1b[?1049l"; break;
      case 34: out += (take() & 1) != 0 ? "\x1b[?1047h" : "\x1b[?1047l"; break;
      case 35: out += (take() & 1) != 0 ? "\x1b[4h" : "\x1b[4l"; break;
      case 36: out += (take() & 1) != 0 ? "\x1b[?7h" : "\x1b[?7l"; break;
      case 37: out += counted("JK"); break;
      case 38: out += counted("ST"); break;
      case 39: out += counted("@PXLM"); break;
      case 40: out += (take() & 1) != 0 ? "\x1b" "c" : "\x1b[!p"; break;
      case 41: out += "\x1b[" + number() + "d"; break;
      case 42: out += "\x1b[" + number() + "`"; break;
      case 43: out += "\x1bP$q" + std::string("mrs q"[take() % 4], 1) + "\x1b\\"; break;
      case 44: out += "\x1b[" + number() + " q"; break;
      case 45: out += "\x1b[?" + number() + "h"; break;
      case 46: out += std::string(1 + take() % 16, 'w'); break;
      default: out += "\x1b[6n"; break;
    }
  }
  flush();
  // Down to one cell and back: what the output left must hold on any size.
  resize(screen, 1, 1);
  check(screen);
  resize(screen, 24, 80);
  feed(screen, "\x1b" "8\x1bH\tz");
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
  if (mode >= 0xA0) {
    run_phrases(rest);
    return 0;
  }
  terminal::Screen screen(12, 40, 64);
  switch (mode % 3) {
    case 0: feed(screen, rest); break;
    case 1:
      for (char byte : rest) feed(screen, std::string_view(&byte, 1));
      break;
    default: {
      std::uint32_t seed = mode;
      auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
      while (!rest.empty()) {
        const std::size_t length = std::min<std::size_t>(rest.size(), 1 + (next() >> 16) % 23);
        feed(screen, rest.substr(0, length));
        rest.remove_prefix(length);
        switch ((next() >> 16) % 48) {
          case 0: {
            const auto rows = static_cast<std::uint16_t>(1 + (next() >> 16) % 30);
            const auto columns = static_cast<std::uint16_t>(1 + (next() >> 16) % 90);
            resize(screen, rows, columns);
            break;
          }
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
