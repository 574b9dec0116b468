#pragma once
// UTF-8 text helpers: validation, lossy conversion, Unicode white space, character boundaries.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base::text {

inline constexpr char32_t replacement_character = 0xFFFD;

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string to_utf8_lossy(std::string_view bytes);

// Decodes one character at `offset`; returns the character and its length in bytes, or U+FFFD
// with the length of the ill-formed subpart (at least 1).
std::pair<char32_t, std::size_t> decode_at(std::string_view bytes, std::size_t offset);
// Appends the UTF-8 form of a scalar value (U+FFFD for surrogates and values past U+10FFFF).
void append_utf8(std::string& out, char32_t character);

// Unicode White_Space property.
bool is_white_space(char32_t character);
// U+0000–U+001F and U+007F–U+009F.
bool is_control(char32_t character);
// True when any character of the text is a control character.
bool has_control(std::string_view text);

// Removes Unicode white space from both ends / the start / the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// True when the text is empty or only white space.
bool is_blank(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);
// The longest suffix of at most `max_bytes` bytes that starts on a character boundary.
std::string_view last_bytes(std::string_view text, std::size_t max_bytes);
// True when `offset` is 0, the length, or the start of a character (not a continuation byte).
bool is_char_boundary(std::string_view text, std::size_t offset);
// Number of characters (ill-formed subparts count one each, as in to_utf8_lossy).
std::size_t char_count(std::string_view text);
// Byte offset of the character at `index`; the length for index == char_count; none past it.
std::optional<std::size_t> byte_offset_of_char(std::string_view text, std::size_t index);
// Index of the character that contains byte `offset` (char_count for offsets at or past the end).
std::size_t char_index_of_byte(std::string_view text, std::size_t offset);
// The first `count` characters.
std::string_view first_chars(std::string_view text, std::size_t count);

// The text between double quotes with backslash escapes for quotes, backslashes and control
// characters (\n \r \t, the others as \u{1b}); other bytes are kept as they are. This is how
// sentences show a value exactly as it was given, and how type errors name a found string.
std::string quoted(std::string_view text);

// Two sentences as one text: the first, a full stop where it ends without a mark that closes a
// sentence (".", "!", "?" or "…", also before a closing quote or bracket), a space and the
// second. The first is often a failure from elsewhere, which ends however its writer left it.
std::string join_sentences(std::string_view first, std::string_view second);

// ASCII case helpers (other bytes unchanged).
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace base::text
