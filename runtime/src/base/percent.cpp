/*
 * Escapes text byte by byte, so a multi-byte UTF-8 character becomes several escapes.
 */
#include "base/percent.hpp"

namespace base {

std::string percent_encode(std::string_view text, std::string_view kept) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       (byte < 0x80 && kept.find(c) != std::string_view::npos);
    if (plain) {
      out += c;
    } else {
      out += '%';
      // High half first: a space, 0x20, picks digits[2] and digits[0] and becomes "%20" unless
      // kept.
      out += digits[byte >> 4];
      out += digits[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace base
