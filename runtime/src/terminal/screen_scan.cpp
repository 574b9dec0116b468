// The scan of the output ahead of the emulator: the modes it follows, the strings and overlong
// sequences it keeps from libvterm, and where the output splits for what the screen does itself.

#include "terminal/screen.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "terminal/screen_detail.hpp"

namespace terminal {

using screen_detail::printable;
using screen_detail::skip_printable;

std::size_t Screen::scan_modes(std::string_view bytes, Split& split, std::size_t& plain_from) {
  using State = ModeScanner::State;
  ModeScanner& s = scanner_;
  const char* const begin = bytes.data();
  const char* p = begin;
  const char* const end = p + bytes.size();
  split = Split::None;
  auto enter_escape = [&] {
    s.state = State::Escape;
    s.intermediates = 0;
    s.text = ModeScanner::Text::None;
    s.open_escape();
  };
  auto keep = [&](char c) { s.keep(c); };
  while (p < end) {
    if (s.state == State::Ground) {
      const void* found = std::memchr(p, 0x1b, static_cast<std::size_t>(end - p));
      const char* const esc = found != nullptr ? static_cast<const char*>(found) : end;
      // Text and controls up to the next escape: the shifts take effect, and a long enough
      // stretch of printable ASCII shown as itself splits the output.
      while (p < esc) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7f) {
          if (s.text == ModeScanner::Text::None) s.text = ModeScanner::Text::Ascii;
          const char* const from = p;
          p = skip_printable(p + 1, esc);
          if (s.text != ModeScanner::Text::Ascii || !text_.plain()) continue;
          // Changes of the pen between runs of it, whole in this write, belong to the stretch.
          std::size_t characters = static_cast<std::size_t>(p - from);
          const char* stretch_end = p;
          stretch_pens_.clear();
          for (const char* at = p; at == esc || (at < end && *at == '\x1b');) {
            PenChange change;
            const char* const after = read_pen_change(at, end, change);
            if (after == nullptr || after == end || !printable(*after)) break;
            stretch_pens_.push_back(
                {static_cast<std::size_t>(at - from), static_cast<std::size_t>(after - from), change});
            at = skip_printable(after + 1, end);
            characters += static_cast<std::size_t>(at - after);
            stretch_end = at;
          }
          // Its first and last characters go through the emulator.
          if (characters >= min_plain_text + 2) {
            split = Split::PlainText;
            plain_from = static_cast<std::size_t>(from - begin);
            return static_cast<std::size_t>(stretch_end - begin);
          }
          stretch_pens_.clear();
          continue;
        }
        if (c < 0x20 || c == 0x7f) {
          control(c);
          s.text = ModeScanner::Text::None;
        } else if (s.text == ModeScanner::Text::None) {
          s.text = ModeScanner::Text::Other;
        }
        ++p;
      }
      if (esc == end) return bytes.size();
      // A change of the pen whole in this write is made here (see `read_pen_change`).
      if (const char* after = read_pen_change(esc, end, pen_change_)) {
        s.text = ModeScanner::Text::None;
        split = Split::Pen;
        plain_from = static_cast<std::size_t>(esc - begin);
        return static_cast<std::size_t>(after - begin);
      }
      p = esc + 1;
      enter_escape();
      continue;
    }
    if (s.state == State::Escape) {
      // As libvterm 0.1.4 reads an escape: "[", "]" and "P" open their sequence whatever
      // intermediates came before; a byte past ASCII is ignored and the escape goes on.
      const auto c = static_cast<unsigned char>(*p++);
      if (c == 0x1b) {
        enter_escape();
      } else if (c == 0x18 || c == 0x1a) {  // CAN and SUB abandon a sequence
        s.state = State::Ground;
      } else if (c < 0x20 || c == 0x7f) {
        // controls inside a sequence take effect and do not end it
        control(c);
      } else if (c <= 0x2f) {
        if (s.intermediates == 0) s.intermediate = static_cast<char>(c);
        if (s.intermediates < 2) ++s.intermediates;
        keep(static_cast<char>(c));
      } else if (c > 0x7f) {
      } else if (c == '[') {
        s.state = State::Csi;
        s.part = ModeScanner::CsiPart::Leader;
        s.leader = 0;
        s.leaders = 0;
        s.intermediates = 0;
        s.count = 0;
        s.past_params = false;
        keep(static_cast<char>(c));
      } else if (c == ']' || c == 'P') {
        s.state = State::String;
        s.device_control = c == 'P';
        s.content.clear();
        s.content_cut = false;
        split = Split::StringOpens;
        return static_cast<std::size_t>(p - begin);
      } else {
        escape_final(static_cast<char>(c));
        s.state = State::Ground;
        if (c == '8' && s.intermediates == 1 && s.intermediate == '#') {
          split = Split::Alignment;
          return static_cast<std::size_t>(p - begin);
        }
      }
      continue;
    }
    // Inside a control sequence: only private mode switches, the soft reset, the erasure of the
    // saved lines, the cursor's saves and restores and the repeat matter here.
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p++);
      if (c >= 0x40 && c <= 0x7e) {
        s.state = State::Ground;
        split = finish_csi(static_cast<char>(c));
        if (split != Split::None) return static_cast<std::size_t>(p - begin);
        break;
      }
      if (c >= 0x30 && c <= 0x3f) {
        const bool leader = c >= 0x3c;
        if (s.part == ModeScanner::CsiPart::Intermediates ||
            (leader && s.part == ModeScanner::CsiPart::Parameters)) {
          // An invalid sequence: the parser drops it with this byte and reads on as text.
          s.state = State::Ground;
          break;
        }
        keep(static_cast<char>(c));
        if (leader) {
          if (s.leaders == 0) s.leader = static_cast<char>(c);
          if (s.leaders < 2) ++s.leaders;
          continue;
        }
        s.part = ModeScanner::CsiPart::Parameters;
        // Digits and separators past the last parameter kept are ignored.
        if (s.past_params) continue;
        if (c <= '9') {
          if (s.count == 0) {
            s.count = 1;
            s.params[0] = 0;
          }
          std::uint32_t& v = s.params[s.count - 1];
          v = std::min<std::uint32_t>(v * 10 + (c - '0'), 100000);
        } else if (c == ';' || c == ':') {
          if (s.count == 0) {
            s.count = 1;
            s.params[0] = 0;
          }
          if (s.count < std::size(s.params)) {
            s.params[s.count++] = 0;
          } else {
            s.past_params = true;
          }
        }
        continue;
      }
      if (c >= 0x20 && c <= 0x2f) {
        keep(static_cast<char>(c));
        s.part = ModeScanner::CsiPart::Intermediates;
        if (s.intermediates == 0) s.intermediate = static_cast<char>(c);
        if (s.intermediates < 2) ++s.intermediates;
        continue;
      }
      if (c == 0x1b) {
        enter_escape();
        break;
      }
      if (c == 0x18 || c == 0x1a || c > 0x7f) {
        s.state = State::Ground;
        break;
      }
      // other controls inside a sequence take effect and do not end it
      control(c);
    }
  }
  return bytes.size();
}

std::size_t Screen::take_string(std::string_view bytes) {
  using State = ModeScanner::State;
  ModeScanner& s = scanner_;
  auto escape_of_its_own = [&] {
    write_to_vterm("\x1b");
    s.state = State::Escape;
    s.intermediates = 0;
    s.text = ModeScanner::Text::None;
    s.open_escape();
  };
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[taken]);
    if (c == 0x18 || c == 0x1a) {  // CAN and SUB abandon the string
      s.state = State::Ground;
      return taken + 1;
    }
    if (s.state == State::StringEscape) {
      if (c == '\\') {
        finish_string();
        return taken + 1;
      }
      if (c >= 0x20 && c != 0x7f) {
        // Not the terminator: the string is dropped and the escape is one of its own, which the
        // parser reads from this byte on.
        escape_of_its_own();
        return taken;
      }
      if (c == 0x1b) {
        // A second escape begins a fresh one; the first has left nothing behind.
        escape_of_its_own();
        return taken + 1;
      }
    } else if (c == 0x07) {
      finish_string();
      return taken + 1;
    } else if (c == 0x1b) {
      s.state = State::StringEscape;
      ++taken;
      continue;
    } else if (c >= 0x20 && c != 0x7f) {
      if (s.content.size() < max_string_content) s.content += static_cast<char>(c);
      else s.content_cut = true;
      ++taken;
      continue;
    }
    // A control inside the string takes effect where it stands, as in the parser; NUL and DEL do
    // nothing.
    if (c != 0 && c != 0x7f) {
      control(c);
      write_to_vterm(bytes.substr(taken, 1));
    }
    ++taken;
  }
  return taken;
}

void Screen::finish_string() {
  ModeScanner& s = scanner_;
  s.state = ModeScanner::State::Ground;
  if (!s.device_control || !s.content.starts_with("$q")) return;
  const std::string_view request = std::string_view(s.content).substr(2);
  if (!s.content_cut && (request == "m" || request == "r" || request == "s" || request == " q" || request == "\"q")) {
    const std::string whole = "\x1bP" + s.content + "\x1b\\";
    write_to_vterm(whole);
    return;
  }
  // "Not recognised", as libvterm answers, without the request: nothing the program sent comes
  // back to it as input.
  const std::string_view answer = eight_bit_replies_ ? std::string_view("\x90" "0$r\x9c") : std::string_view("\x1bP0$r\x1b\\");
  if (replies_.size() + answer.size() <= screen_detail::max_pending_replies) replies_ += answer;
}

Screen::Split Screen::finish_csi(char final) {
  ModeScanner& s = scanner_;
  Split split = Split::None;
  // As libvterm acts on a sequence: one leader byte at most and one intermediate at most.
  const bool plain = s.leaders == 0 && s.intermediates == 0;
  const bool is_private = s.leaders == 1 && s.leader == '?' && s.intermediates == 0;
  if (is_private && (final == 'h' || final == 'l')) {
    for (std::uint8_t i = 0; i < s.count; ++i) {
      set_private_mode(s.params[i], final == 'h');
      if (s.params[i] == 1047 || s.params[i] == 1049) {
        split = Split::ScreenSwitch;
        s.switch_keeps_cursor = s.params[i] == 1049;
      }
    }
  } else if (s.leaders == 0 && s.intermediates == 1 && s.intermediate == '!' && final == 'p') {
    // A soft reset returns cursor keys to normal, and the character sets, cursor modes and the
    // replies' controls too.
    modes_.application_cursor = false;
    text_ = TextModes{};
    eight_bit_replies_ = false;
  } else if (plain && final == 'J' && s.count > 0 && s.params[0] == 3) {
    split = Split::EraseSavedLines;
  } else if (plain && final == 's' && !text_.margins) {
    split = Split::SaveCursor;
  } else if (plain && final == 'u') {
    split = Split::RestoreCursor;
  } else if (plain && final == 'b') {
    split = Split::Repeat;
  }
  return split;
}

void Screen::control(unsigned char c) {
  if (c == 0x0e) text_.shift = 1;  // shift out
  if (c == 0x0f) text_.shift = 0;  // shift in
}

void Screen::escape_final(char final) {
  const ModeScanner& s = scanner_;
  if (s.intermediates == 0) {
    switch (final) {
      case 'c':  // full reset
        modes_ = Modes{};
        text_ = TextModes{};
        eight_bit_replies_ = false;
        break;
      case 'n': text_.shift = 2; break;
      case 'o': text_.shift = 3; break;
      default: break;
    }
    return;
  }
  if (s.intermediates == 1 && s.intermediate == ' ' && (final == 'F' || final == 'G')) {
    eight_bit_replies_ = final == 'G';
    return;
  }
  // A set designated for one of the four slots: the line-drawing and British sets show some
  // ASCII as other characters, ASCII as itself; the emulator knows no other sets.
  if (s.intermediates == 1 && s.intermediate >= '(' && s.intermediate <= '+') {
    const auto bit = static_cast<std::uint8_t>(1u << (s.intermediate - '('));
    if (final == '0' || final == 'A') text_.translated |= bit;
    if (final == 'B') text_.translated &= static_cast<std::uint8_t>(~bit);
  }
}

void Screen::set_private_mode(std::uint32_t mode, bool on) {
  auto mouse = [&](MouseMode m) {
    if (on) {
      modes_.mouse_mode = m;
    } else if (modes_.mouse_mode == m) {
      modes_.mouse_mode = MouseMode::None;
    }
  };
  auto encoding = [&](MouseEncoding e) {
    if (on) {
      modes_.mouse_encoding = e;
    } else if (modes_.mouse_encoding == e) {
      modes_.mouse_encoding = MouseEncoding::Default;
    }
  };
  switch (mode) {
    case 1: modes_.application_cursor = on; break;
    case 6: text_.origin = on; break;
    case 69: text_.margins = on; break;
    case 2004: modes_.bracketed_paste = on; break;
    case 9: mouse(MouseMode::Press); break;
    case 1000: mouse(MouseMode::PressRelease); break;
    case 1002: mouse(MouseMode::ButtonMotion); break;
    case 1003: mouse(MouseMode::AnyMotion); break;
    case 1005: encoding(MouseEncoding::Utf8); break;
    case 1006: encoding(MouseEncoding::Sgr); break;
    default: break;
  }
}

}  // namespace terminal
