#include "base/text.hpp"
#include "base/text_case.hpp"

#include <gtest/gtest.h>

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace base_text_test {

namespace text = base::text;

TEST(BaseText, ValidationAndLossyConversion) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", true, "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {fffd, true, fffd},
      {"a\xFF" "b", false, "a" + fffd + "b"},
      {"\xC0\xAF", false, fffd + fffd},                // overlong: each byte is its own bad part
      {"\xED\xA0\x80", false, fffd + fffd + fffd},     // a surrogate
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xE2\x82", false, fffd},                       // truncated: one maximal subpart
      {"\xF0\x9F\x98" "x", false, fffd + "x"},
      {"\x80\x80", false, fffd + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(text::to_utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
  }
}

TEST(BaseText, TrimAndBlankUseUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0no-break\xC2\xA0", "no-break"},               // U+00A0
      {"\xE3\x80\x80ideographic\xE2\x80\xA8", "ideographic"},  // U+3000, U+2028
      {"\xC2\x85next-line", "next-line"},                      // U+0085
      {"\xE2\x80\x8Bzero-width", "\xE2\x80\x8Bzero-width"},    // U+200B is not white space
      {"\xE1\xA0\x8E" "x", "\xE1\xA0\x8E" "x"},                // U+180E stopped being white space
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.trimmed) << testing::PrintToString(c.in);
  EXPECT_EQ(text::trim_start("  a  "), "a  ");
  EXPECT_EQ(text::trim_end("  a  "), "  a");
  EXPECT_TRUE(text::is_blank(""));
  EXPECT_TRUE(text::is_blank(" \t\xE2\x80\x83\n"));
  EXPECT_FALSE(text::is_blank(" . "));
}

TEST(BaseText, CutNeverSplitsACharacter) {
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀: 1+2+3+4 bytes
  struct Case {
    std::size_t max;
    std::size_t kept;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (const auto& c : cases) EXPECT_EQ(text::cut_to_bytes(mixed, c.max).size(), c.kept) << c.max;
  // Stray continuation bytes count as characters of their own and may be cut between.
  EXPECT_EQ(text::cut_to_bytes("\x80\x80\x80\x80\x80", 3), "\x80\x80\x80");
}

TEST(BaseText, CharacterIndexesAndOffsets) {
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(text::char_count(mixed), 4u);
  EXPECT_EQ(text::char_count("a\xFF" "b"), 3u);
  EXPECT_EQ(text::byte_offset_of_char(mixed, 0), 0u);
  EXPECT_EQ(text::byte_offset_of_char(mixed, 2), 3u);
  EXPECT_EQ(text::byte_offset_of_char(mixed, 4), 10u);
  EXPECT_EQ(text::byte_offset_of_char(mixed, 5), std::nullopt);
  EXPECT_EQ(text::char_index_of_byte(mixed, 4), 2u);  // inside the euro sign
  EXPECT_EQ(text::char_index_of_byte(mixed, 10), 4u);
  EXPECT_EQ(text::first_chars(mixed, 2), "a\xC3\xA9");
  EXPECT_TRUE(text::is_char_boundary(mixed, 3));
  EXPECT_FALSE(text::is_char_boundary(mixed, 4));
}

TEST(BaseText, ControlCharactersAreC0DeleteAndC1) {
  for (char32_t c : {U'\0', U'\x1F', U'\x7F', U'\x80', U'\x9F'}) EXPECT_TRUE(text::is_control(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U' ', U'~', U'\xA0', U'\u2028'}) EXPECT_FALSE(text::is_control(c)) << static_cast<unsigned>(c);
  EXPECT_TRUE(text::has_control("tab\there"));
  EXPECT_TRUE(text::has_control("c1 \xC2\x9B"));
  EXPECT_FALSE(text::has_control("stray \x9B byte"));
  EXPECT_EQ(text::ascii_upper("npm_config_Prefix-é"), "NPM_CONFIG_PREFIX-é");
  EXPECT_TRUE(text::equals_ignore_ascii_case("Bash_Env", "BASH_ENV"));
}

// Full upper-casing follows Unicode's special casing, not only the one-to-one mappings.
// A failure from elsewhere, however it ends, and the sentence that follows it read as two
// sentences: one full stop between them, never none and never two.
TEST(BaseText, JoinedSentencesHaveOneFullStopBetweenThem) {
  const struct {
    std::string_view first, second, joined;
  } cases[] = {
      {"No such file or directory", "Fix it.", "No such file or directory. Fix it."},
      {"Version check stopped; retry.", "Fix it.", "Version check stopped; retry. Fix it."},
      {"Is it there?", "Fix it.", "Is it there? Fix it."},
      {"Stopped!", "Fix it.", "Stopped! Fix it."},
      {"Waiting\u2026", "Fix it.", "Waiting\u2026 Fix it."},
      {"It said \u201cno.\u201d", "Fix it.", "It said \u201cno.\u201d Fix it."},
      {"It said \u201cno\u201d", "Fix it.", "It said \u201cno\u201d. Fix it."},
      {"(see the log.)", "Fix it.", "(see the log.) Fix it."},
      {"Exited with status 1  \n", "  Fix it.", "Exited with status 1. Fix it."},
      {"", "Fix it.", "Fix it."},
      {"No such file or directory", "", "No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::join_sentences(c.first, c.second), c.joined) << c.first;
}

TEST(BaseTextCase, UpperCasingExpandsEveryUnconditionalSpecialCase) {
  struct Case {
    const char* text;
    const char* upper;
  };
  const Case cases[] = {
      {"Agents", "AGENTS"},
      {"Straße", "STRASSE"},
      {"ǆ ÿ ω ё", "Ǆ Ÿ Ω Ё"},
      {"ﬃ ﬅ", "FFI ST"},
      {"ŉ", "ʼN"},
      {"ΐ", "\u0399\u0308\u0301"},  // three characters
      {"ᾳ ᾀ ῷ", "ΑΙ ἈΙ Ω͂Ι"},  // Greek with ypogegrammeni
      {"ﬓ և", "ՄՆ ԵՒ"},       // Armenian ligatures
      {"ẞ İ ı", "ẞ İ I"},     // no language-bound mappings: dotless i has a plain one
      {"日本", "日本"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::to_upper(c.text), c.upper) << c.text;
  EXPECT_EQ(base::text::to_upper("a\xFF"), "A\xEF\xBF\xBD");
  EXPECT_EQ(base::text::upper_of(U'ﬃ'), U"FFI");
  EXPECT_EQ(base::text::upper_of(U'Z'), U"Z");
}

TEST(BaseTextCase, LowerCasingMapsEachCharacterOnce) {
  EXPECT_EQ(base::text::to_lower("ÄÖÜ GRÜN Agents"), "äöü grün agents");
  EXPECT_EQ(base::text::to_lower(""), "");
  EXPECT_EQ(base::text::to_lower("A\xC3"), "a\xEF\xBF\xBD");
}

}  // namespace base_text_test
