/*
 * Checks the JSON text parser on its own: which texts it refuses and with what sentence, and which
 * values it yields for accepted ones. Most tests run a table of texts through parse and compare
 * the full sentence, so the wording and the position are both fixed. ReadLimits, passed as the
 * second argument, changes the rules for one call: size, depth and the handling of repeated keys
 * or lone surrogates. Columns count bytes from 1, and a newline already consumed leaves the
 * position at column 0 of the next line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace json_reader_test {

namespace {

using base::json::parse;
using base::json::ReadLimits;

// The text is a std::string rather than a character pointer so that a case can contain a NUL byte,
// as `[1]` followed by one does.
struct SyntaxCase {
  std::string text;
  std::string sentence;
};

TEST(JsonReader, RefusesMalformedTextWithPlacedSentence) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,2\n", "EOF while parsing a list at line 2 column 0"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[x]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"NaN", "expected value at line 1 column 1"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12x4")", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83dx")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\n")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1e-99999999999999999999", "number out of range at line 1 column 13"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"1.0e+", "EOF while parsing a value at line 1 column 5"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {std::string("[1]\0", 4), "trailing characters at line 1 column 4"},
      {"// c\n1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.sentence) << c.text;
  }
}

// The column is that of the first byte of the faulty sequence, not of the byte that breaks it: in
// `ab` followed by c3 28 the lead byte c3 stands at column 4, and 4 is reported.
TEST(JsonReader, RefusesInvalidUtf8InStringsAndKeys) {
  const SyntaxCase cases[] = {
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xc3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},           // overlong solidus
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},       // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},   // above U+10FFFF
      {"{\"k\xe2\x82\":1}", "invalid unicode code point at line 1 column 4"},      // cut sequence in a key
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.sentence) << c.text;
  }
  auto good = parse("\"h\xc3\xa9llo \xf0\x9f\x98\x80\"");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->get_string(), "h\xc3\xa9llo \xf0\x9f\x98\x80");
}

TEST(JsonReader, RefusesRepeatedKeysAtAnyDepthNamingTheKey) {
  const SyntaxCase cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"x":{"b":1,"b":2}})", "duplicate field `b` at line 1 column 15"},
      {R"([{"k":1},{"k":1,"k":1}])", "duplicate field `k` at line 1 column 19"},
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"},
      {R"({"a":1,"\u0061":2})", "duplicate field `a` at line 1 column 15"},
      // The first problem in reading order is the one reported.
      {R"({"a":1,"a":2,"b":x})", "duplicate field `a` at line 1 column 10"},
      {R"({"b":x,"a":1,"a":2})", "expected value at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.sentence) << c.text;
  }
  // Equal keys in different objects are no repetition.
  EXPECT_TRUE(parse(R"({"a":{"a":1},"b":{"a":2}})"));
}

// Frames from peers: what their own serializers legally write reads, everything else is refused
// as strictly as our own files.
TEST(JsonReader, PeerTextReadsLoneSurrogatesAsReplacementAndKeepsTheLastOfRepeatedKeys) {
  ReadLimits peer;
  peer.peer_text = true;
  struct PeerCase {
    std::string text;
    std::string compact;
  };
  const PeerCase cases[] = {
      // An emoji cut in two by the sender, each half alone, at the end and in a key.
      {R"({"t":"ab\ud83d","u":"\ude00z"})", "{\"t\":\"ab\xef\xbf\xbd\",\"u\":\"\xef\xbf\xbdz\"}"},
      {R"(["\ud83d\ud83d\ude00","\ud83d\u0041","\\ud83d"])",
       "[\"\xef\xbf\xbd\xf0\x9f\x98\x80\",\"\xef\xbf\xbd" "A\",\"\\\\ud83d\"]"},
      {R"({"k\udc00":1})", "{\"k\xef\xbf\xbd\":1}"},
      // A repeated key: the last value in the place of the first.
      {R"({"a":1,"b":2,"a":{"c":3,"c":4}})", R"({"a":{"c":4},"b":2})"},
  };
  for (const auto& c : cases) {
    // The same text must fail under the default limits, which proves that the option is what lets
    // it through.
    auto strict = parse(c.text);
    EXPECT_FALSE(strict) << c.text;
    auto v = parse(c.text, peer);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(base::json::to_compact(*v).value(), c.compact) << c.text;
  }
  // Other faults keep their sentences and positions.
  const SyntaxCase refused[] = {
      {R"({"a":1,"a":"\ud83d",})", "trailing comma at line 1 column 21"},
      {R"(["\ud83d" x])", "expected `,` or `]` at line 1 column 11"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : refused) {
    auto v = parse(c.text, peer);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.sentence) << c.text;
  }
}

TEST(JsonReader, OneNamedMemberMayRepeatItsKeysKeepingTheLaterValue) {
  base::json::ReadLimits limits;
  // Names a member of the outermost object. Inside its value a repeated key replaces the earlier
  // one; elsewhere the strict rule stands.
  limits.last_key_wins_in = "hops";
  auto v = parse(R"({"a":1,"hops":{"x":1,"y":5,"x":2},"b":{"c":3}})", limits);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->at("hops").at("x"), 2);
  EXPECT_EQ(v->at("hops").at("y"), 5);
  // These mark the borders of the exception: keys beside the named member, keys one level deeper
  // inside it, another member, a member of the same name inside an array, and the named key itself
  // repeated.
  const SyntaxCase cases[] = {
      {R"({"hops":{"x":1,"x":2},"a":1,"a":2})", "duplicate field `a` at line 1 column 31"},
      {R"({"hops":{"x":{"z":1,"z":2}}})", "duplicate field `z` at line 1 column 23"},
      {R"({"other":{"x":1,"x":2}})", "duplicate field `x` at line 1 column 19"},
      {R"([{"hops":{"x":1,"x":2}}])", "duplicate field `x` at line 1 column 19"},
      {R"({"hops":1,"hops":{"x":1}})", "duplicate field `hops` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto refused = parse(c.text, limits);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error(), c.sentence) << c.text;
  }
}

// The default limit admits 128 levels and refuses the bracket that opens level 129. The texts with
// 100000 openings are never closed, yet the depth is what gets reported, so parsing stopped there
// instead of descending further.
TEST(JsonReader, LimitsNestingDepthWithoutExhaustingTheStack) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)));
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");

  auto very_deep = parse(std::string(100000, '['));
  ASSERT_FALSE(very_deep);
  EXPECT_EQ(very_deep.error(), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  auto deep_objects = parse(objects);
  ASSERT_FALSE(deep_objects);
  // Each `{"a":` takes 5 bytes, so the brace of level 129 stands at 128 * 5 + 1 = 641.
  EXPECT_EQ(deep_objects.error(), "recursion limit exceeded at line 1 column 641");

  ReadLimits shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(parse("[[1]]", shallow));
  // Objects and arrays count towards the same depth: the object is level 1, and the second array,
  // at column 7, is level 3.
  auto refused = parse(R"({"a":[[1]]})", shallow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 7");
}

TEST(JsonReader, RefusesOverLongTextBeforeParsing) {
  ReadLimits limits;
  limits.max_bytes = 8;
  // Trailing space counts towards the size: this text has exactly 8 bytes and passes, one more
  // space is refused.
  EXPECT_TRUE(parse("[1,2,3] ", limits));
  auto refused = parse("[1,2,3]  ", limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused, no effect: json_text_bytes gate limit=8 actual=9");
  // Refused by size even though the text is not JSON at all: nothing was parsed.
  auto garbage = parse("#########", limits);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "refused, no effect: json_text_bytes gate limit=8 actual=9");
}

// An integer that fits neither the signed nor the unsigned 64-bit range becomes a double instead
// of failing, as one step beyond either end shows.
TEST(JsonReader, KeepsIntegersAndDoublesExact) {
  auto v = parse(R"([18446744073709551615, 18446744073709551616, -9223372036854775808,
                     9223372036854775807, 9223372036854775808, -9223372036854775809, 0, -0,
                     0.1, 1e300, 2.2250738585072014e-308, 4.9e-324, 1.7976931348623157e308,
                     0.30000000000000004, 9007199254740993.0, 1e-400, 123456789012345678901234567890])");
  ASSERT_TRUE(v) << v.error();
  const auto& a = v->get_array();
  EXPECT_EQ(a[0].as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(a[1].is_double());
  EXPECT_EQ(a[2].as_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(a[3].as_int64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(a[4].as_uint64(), 9223372036854775808u);
  EXPECT_TRUE(a[5].is_double());
  EXPECT_EQ(a[8].as_double(), 0.1);
  EXPECT_EQ(a[9].as_double(), 1e300);
  EXPECT_EQ(a[10].as_double(), 2.2250738585072014e-308);
  EXPECT_EQ(a[11].as_double(), 4.9e-324);
  EXPECT_EQ(a[12].as_double(), 1.7976931348623157e308);
  EXPECT_EQ(a[13].as_double(), 0.30000000000000004);
  // The text gives 2^53 + 1, which no double can hold; it lies midway between two neighbours and
  // rounds to the even one.
  EXPECT_EQ(a[14].as_double(), 9007199254740992.0);
  // Too small a number reads as zero, whereas one too large, such as `1e400`, is refused.
  EXPECT_EQ(a[15].as_double(), 0.0);
  EXPECT_EQ(a[16].as_double(), 123456789012345678901234567890.0);
}

TEST(JsonReader, ReadsEscapesAndKeepsMemberOrder) {
  auto v = parse(" {\"z\":1, \"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\\u0000\", \"m\":[true,false,null]}\n");
  ASSERT_TRUE(v) << v.error();
  const auto& o = v->get_object();
  ASSERT_EQ(o.size(), 3u);
  // Members stay in the order of the text; sorted keys would put `a` first.
  EXPECT_EQ(o.begin()->key(), "z");
  // The length is given because the expected text ends in a NUL byte, at which a view made from a
  // bare literal would stop.
  EXPECT_EQ(std::string_view(o.at("a").get_string()),
            std::string_view("\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\0", 15));
}

}  // namespace

}  // namespace json_reader_test
