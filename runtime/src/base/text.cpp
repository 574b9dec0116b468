/*
 * Reads UTF-8 one character at a time and builds trimming, cutting, counting and checking on that.
 * decode_at is the core: for_each_char calls it repeatedly, and most helpers are a short visitor
 * over that walk, so they agree on what counts as one character even in ill-formed text. Functions
 * that return a string_view point into the caller's bytes, which must outlive the result. The
 * ASCII case helpers and quoted work on single bytes instead, leaving multi-byte characters
 * untouched.
 */
#include "base/text.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

namespace base::text {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The range the second byte must lie in after a given lead byte (Unicode Table 3-7); the
// third and fourth bytes are always 80..BF.
struct Lead {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

// The narrowed second-byte ranges keep out overlong forms (E0, F0), surrogates (ED) and values
// past U+10FFFF (F4). Length 0 marks a byte that cannot start a multi-byte character: a
// continuation byte, C0, C1 or F5 and above.
Lead lead_of(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte >= 0xE1 && byte <= 0xEC) return {3, 0x80, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xEE && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Calls visit(offset, character, length) for each character until it returns false. Inside the
// text decode_at returns a length of at least 1, so the walk always moves on.
template <class Visit>
void for_each_char(std::string_view text, Visit&& visit) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto [character, length] = decode_at(text, offset);
    if (!visit(offset, character, length)) return;
    offset += length;
  }
}

}  // namespace

std::pair<char32_t, std::size_t> decode_at(std::string_view bytes, std::size_t offset) {
  // Length 0 occurs only here, at or past the end; a loop that advances by the length must check
  // the offset first.
  if (offset >= bytes.size()) return {replacement_character, 0};
  auto byte = static_cast<unsigned char>(bytes[offset]);
  if (byte < 0x80) return {byte, 1};
  Lead lead = lead_of(byte);
  if (lead.length == 0) return {replacement_character, 1};
  // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4. For E2 82
  // AC the value goes 0x2, 0x82, 0x20AC.
  char32_t value = byte & (0xFF >> (lead.length + 1));
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (offset + i >= bytes.size()) return {replacement_character, i};
    auto next = static_cast<unsigned char>(bytes[offset + i]);
    bool fits = i == 1 ? (next >= lead.second_low && next <= lead.second_high) : is_continuation(next);
    // The offending byte is not consumed: E2 82 41 gives U+FFFD with length 2, and the next call
    // reads 41 as "A".
    if (!fits) return {replacement_character, i};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, lead.length};
}

void append_utf8(std::string& out, char32_t character) {
  // The replacement comes before the length is chosen, so such values are written as the three
  // bytes of U+FFFD.
  if ((character >= 0xD800 && character <= 0xDFFF) || character > 0x10FFFF) character = replacement_character;
  if (character < 0x80) {
    out.push_back(static_cast<char>(character));
  } else if (character < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (character >> 6)));
    out.push_back(static_cast<char>(0x80 | (character & 0x3F)));
  } else if (character < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (character >> 12)));
    out.push_back(static_cast<char>(0x80 | ((character >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (character & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (character >> 18)));
    out.push_back(static_cast<char>(0x80 | ((character >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((character >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (character & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  bool valid = true;
  for_each_char(bytes, [&](std::size_t offset, char32_t character, std::size_t length) {
    // A real U+FFFD in the text is valid, so its own bytes are compared. Length 3 alone would not
    // do: a cut-off four-byte sequence such as F0 90 80 has it too.
    if (character == replacement_character && !(length == 3 && bytes.substr(offset, 3) == "\xEF\xBF\xBD")) {
      valid = false;
    }
    return valid;
  });
  return valid;
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for_each_char(bytes, [&](std::size_t offset, char32_t character, std::size_t length) {
    // A real U+FFFD also takes this branch and comes out unchanged.
    if (character == replacement_character) {
      append_utf8(out, replacement_character);
    } else {
      out.append(bytes.substr(offset, length));
    }
    return true;
  });
  return out;
}

bool is_white_space(char32_t character) {
  // Tab to carriage return and U+0085 have the control category in Unicode, not a separator one,
  // so they are listed by hand.
  if (character == 0x20 || (character >= 0x09 && character <= 0x0D) || character == 0x85) return true;
  // The upper bound also keeps values out of range away from the signed cast below.
  if (character < 0xA0 || character > 0x10FFFF) return false;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(character));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

bool is_control(char32_t character) { return character <= 0x1F || (character >= 0x7F && character <= 0x9F); }

bool has_control(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](std::size_t, char32_t character, std::size_t length) {
    // Ill-formed bytes decode as U+FFFD, so a stray 0x85 byte is not taken for U+0085.
    found = is_control(character);
    return !found;
  });
  return found;
}

std::string_view trim_start(std::string_view text) {
  // Stays at the end when no visible character is found, so blank text gives an empty view.
  std::size_t start = text.size();
  for_each_char(text, [&](std::size_t offset, char32_t character, std::size_t length) {
    if (is_white_space(character)) return true;
    start = offset;
    return false;
  });
  return text.substr(start);
}

// Walks forward over the whole text, since characters are decoded from their lead byte; end stays
// just past the last character that is not white space.
std::string_view trim_end(std::string_view text) {
  std::size_t end = 0;
  for_each_char(text, [&](std::size_t offset, char32_t character, std::size_t length) {
    if (!is_white_space(character)) end = offset + length;
    return true;
  });
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

bool is_char_boundary(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset == text.size()) return true;
  if (offset > text.size()) return false;
  return !is_continuation(static_cast<unsigned char>(text[offset]));
}

// Steps back from the cut to the nearest byte that can start a character. With "a€" (61 E2 82 AC)
// and a limit of 3, it finds E2 at 1; 1 + 3 is past 3, so the cut moves to 1 and "a" remains.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A character is at most four bytes: its lead byte, if it straddles the cut, is at most three
  // bytes back. Stray continuation bytes count as characters of their own.
  for (std::size_t back = 0; back <= 3 && back <= max_bytes; ++back) {
    std::size_t start = max_bytes - back;
    if (is_continuation(static_cast<unsigned char>(text[start])) && start != 0) continue;
    std::size_t length = decode_at(text, start).second;
    // A character that ends at or before the cut does not straddle it, so the bytes after it are
    // stray and the full limit is kept.
    return text.substr(0, start + length <= max_bytes ? max_bytes : start);
  }
  // Reached after four continuation bytes in a row, so no character can span the cut.
  return text.substr(0, max_bytes);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for_each_char(text, [&](std::size_t, char32_t, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

// For "€a" the indexes 0, 1 and 2 give the offsets 0, 3 and 4, and 3 gives none.
std::optional<std::size_t> byte_offset_of_char(std::string_view text, std::size_t index) {
  std::size_t count = 0;
  std::optional<std::size_t> found;
  for_each_char(text, [&](std::size_t offset, char32_t, std::size_t) {
    if (count == index) {
      found = offset;
      return false;
    }
    ++count;
    return true;
  });
  // After a full walk count is the number of characters, so the index just past the last one maps
  // to the end.
  if (!found && count == index) found = text.size();
  return found;
}

// The first character that ends after the offset contains it: in "€a" the offsets 0 to 2 give 0,
// offset 3 gives 1, and 4 or more gives 2.
std::size_t char_index_of_byte(std::string_view text, std::size_t offset) {
  std::size_t index = 0;
  std::size_t result = 0;
  bool found = false;
  for_each_char(text, [&](std::size_t start, char32_t, std::size_t length) {
    if (offset < start + length) {
      result = index;
      found = true;
      return false;
    }
    ++index;
    return true;
  });
  return found ? result : index;
}

std::string_view last_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A suffix starting inside a character skips that character's continuation bytes (at most three).
  std::size_t start = text.size() - max_bytes;
  // Moves forward, so the result can be shorter than the limit: the last 2 bytes of "a€" give an
  // empty view.
  for (std::size_t skipped = 0; skipped < 3 && start < text.size() && !is_char_boundary(text, start); ++skipped)
    ++start;
  return text.substr(start);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  auto end = byte_offset_of_char(text, count);
  // No offset means the text has fewer than count characters, so all of it is returned.
  return end ? text.substr(0, *end) : text;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // ASCII case changes keep the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Either part may be blank; the other then comes back trimmed, with no full stop or space added.
std::string join_sentences(std::string_view first, std::string_view second) {
  first = trim_end(first);
  second = trim_start(second);
  if (first.empty()) return std::string(second);
  std::string out(first);
  if (second.empty()) return out;
  // The last character that is no closing quote or bracket decides.
  std::string_view rest = first;
  for (const std::string_view closing : {"\"", "'", ")", "]", "\u201D", "\u2019"}) {
    if (rest.ends_with(closing)) {
      rest.remove_suffix(closing.size());
      break;
    }
  }
  const bool closed = rest.ends_with('.') || rest.ends_with('!') || rest.ends_with('?') || rest.ends_with("\u2026");
  if (!closed) out += '.';
  out += ' ';
  out += second;
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test, so
    // UTF-8 text would be escaped byte by byte.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace base::text
