#pragma once
// Full Unicode upper-casing: one character may become several (U+00DF becomes "SS", the
// ligature U+FB03 becomes "FFI"). The table is generated at build time from the Unicode
// Character Database that Debian ships (scripts/make-upper-case-table).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::text {

// The upper-case form of one character: one to three characters, the character itself when
// it has none.
std::u32string upper_of(char32_t character);

// The text upper-cased character by character; ill-formed bytes become U+FFFD.
std::string to_upper(std::string_view text);

// The text lower-cased character by character (Unicode's one-to-one mappings, as find in a
// transcript compares); ill-formed bytes become U+FFFD.
std::string to_lower(std::string_view text);

namespace detail {
struct UpperMapping {
  char32_t from;
  std::uint8_t count;
  char32_t to[3];
};
// Sorted by `from`.
extern const UpperMapping upper_mappings[];
extern const std::size_t upper_mapping_count;
}  // namespace detail

}  // namespace base::text
