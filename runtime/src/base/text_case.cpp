/*
 * Changes the case of UTF-8 text one decoded character at a time: each pass decodes at a byte
 * offset, steps on by the decoded length, maps the character and appends the result as UTF-8.
 * Upper-casing searches a sorted table and may yield several characters, while lower-casing gets
 * exactly one from utf8proc.
 */
#include "base/text_case.hpp"

#include <algorithm>

#include <utf8proc.h>

#include "base/text.hpp"

namespace base::text {

std::u32string upper_of(char32_t character) {
  const detail::UpperMapping* begin = detail::upper_mappings;
  const detail::UpperMapping* end = begin + detail::upper_mapping_count;
  const auto* found = std::lower_bound(begin, end, character,
                                       [](const detail::UpperMapping& m, char32_t c) { return m.from < c; });
  // A miss lands on the first larger entry or on the end, so both must be ruled out before the
  // mapping is used.
  if (found == end || found->from != character) return std::u32string(1, character);
  return std::u32string(found->to, found->to + found->count);
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto [character, length] = decode_at(text, at);
    at += length;
    for (char32_t upper : upper_of(character)) append_utf8(out, upper);
  }
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto [character, length] = decode_at(text, at);
    at += length;
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(character))));
  }
  return out;
}

}  // namespace base::text
