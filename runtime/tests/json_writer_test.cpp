#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/json/access.hpp"
#include "base/json/codec.hpp"
#include "base/json/json.hpp"
#include "base/json/verbatim.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace json_writer_test {

namespace {

using base::json::parse;
using base::json::to_compact;
using base::json::to_pretty;
using base::json::Value;

std::string compact(const Value& v) { return to_compact(v).value(); }

TEST(JsonWriter, EscapesOnlyWhatTheCanonicalTableEscapes) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  EXPECT_EQ(compact(Value(all_controls)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\"");
  EXPECT_EQ(compact(Value("\" \\ / \x7f \xc2\x80 \xe2\x80\xa8 \xf0\x9f\x98\x80 <>&'")),
            "\"\\\" \\\\ / \x7f \xc2\x80 \xe2\x80\xa8 \xf0\x9f\x98\x80 <>&'\"");
  EXPECT_EQ(compact(Value("")), "\"\"");
  // Long runs of plain text around the characters that need attention.
  EXPECT_EQ(compact(Value("0123456789abcdef\"0123456789abcdef\x01\xc3\xa9" "0123456789abcdef\\")),
            "\"0123456789abcdef\\\"0123456789abcdef\\u0001\xc3\xa9" "0123456789abcdef\\\\\"");
  // Keys take the same escapes.
  Value keyed = {{"a\"\n", 1}};
  EXPECT_EQ(compact(keyed), "{\"a\\\"\\n\":1}");
}

TEST(JsonWriter, VerbatimRunEndsAtTheFirstByteThatNeedsAttention) {
  // Every place in a text longer than the scan's widest step, for each byte that ends a run and
  // for bytes that do not.
  struct Case {
    char byte;
    bool ends_run;        // for any text
    bool ends_ascii_run;  // when only ASCII may pass
  };
  const Case cases[] = {{'"', true, true},      {'\\', true, true},     {'\0', true, true},   {'\x1f', true, true},
                        {'\n', true, true},     {'\x80', false, true},   {'\xff', false, true}, {'\x7f', false, false},
                        {' ', false, false},    {'/', false, false}};
  for (const Case& c : cases) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(40, 'a');
      text[at] = c.byte;
      EXPECT_EQ(base::json::verbatim_prefix(text, false), c.ends_run ? at : 40) << int(c.byte) << " at " << at;
      EXPECT_EQ(base::json::verbatim_prefix(text, true), c.ends_ascii_run ? at : 40) << int(c.byte) << " at " << at;
      // A shorter view stops at its own end, whatever lies beyond it.
      EXPECT_EQ(base::json::verbatim_prefix(std::string_view(text).substr(0, at), true), at);
    }
  }
  EXPECT_EQ(base::json::verbatim_prefix("", true), 0u);
}

// A key of any length, plain or with a byte that needs attention anywhere in it, is written as the
// string of the same text, first in its object or after another member, compact and pretty.
TEST(JsonWriter, AKeyIsWrittenAsTheStringOfItsText) {
  const std::string specials[] = {"", "\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xff"};
  for (const std::string& special : specials) {
    for (std::size_t length = 0; length <= 70; ++length) {
      for (std::size_t at : {std::size_t{0}, length / 2, length}) {
        std::string key(length, 'k');
        key.insert(at, special);
        const Value doc = {{key, 1}, {"n", {{key, 2}}}};
        const auto as_string = to_compact(Value(key));
        const auto text = to_compact(doc);
        const auto pretty = to_pretty(doc);
        ASSERT_EQ(text.has_value(), as_string.has_value()) << key;
        ASSERT_EQ(pretty.has_value(), as_string.has_value()) << key;
        if (!as_string) continue;
        EXPECT_EQ(*text, "{" + *as_string + ":1,\"n\":{" + *as_string + ":2}}");
        EXPECT_EQ(*pretty, "{\n  " + *as_string + ": 1,\n  \"n\": {\n    " + *as_string + ": 2\n  }\n}");
      }
    }
  }
}

TEST(JsonWriter, RefusesTextThatIsNotUtf8) {
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xe2\x82",
                          "long plain prefix then \xff", "long plain prefix \xc3\xa9 then cut \xe2\x82"}) {
    auto text = to_compact(Value(bad));
    ASSERT_FALSE(text) << bad;
    EXPECT_EQ(text.error(), "Text that is not valid UTF-8 cannot be written as JSON");
  }
  Value bad_key = {{"\xff", 1}};
  EXPECT_FALSE(to_pretty(bad_key));
}

TEST(JsonWriter, WritesDoublesInShortestRoundTripForm) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.25, "-3.25"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {12345678.9, "12345678.9"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {2.5e20, "2.5e20"},
      {1e300, "1e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(compact(Value(d)), text) << text;
    auto back = parse(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::signbit(back->as_double()), std::signbit(d));
    EXPECT_EQ(back->as_double(), d) << text;
  }
}

TEST(JsonWriter, WritesFloatsInTheirOwnShortestForm) {
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},          {300.0f, "300.0"},      {-100000.0f, "-100000.0"},
      {1e12f, "1000000000000.0"}, {1e15f, "1000000000000000.0"}, {1e16f, "1e16"},    {3.4028235e38f, "3.4028235e38"},
      {1e-7f, "1e-7"},        {1.17549435e-38f, "1.1754944e-38"}, {0.0f, "0.0"},
  };
  for (const auto& [f, text] : cases) {
    std::string out;
    ASSERT_TRUE(base::json::append_float(out, f));
    EXPECT_EQ(out, text);
  }
}

TEST(JsonWriter, RefusesNonFiniteNumbers) {
  const std::pair<double, const char*> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN cannot be written as JSON"},
      {std::numeric_limits<double>::infinity(), "An infinite number cannot be written as JSON"},
      {-std::numeric_limits<double>::infinity(), "An infinite number cannot be written as JSON"},
  };
  for (const auto& [d, sentence] : cases) {
    Value doc = {{"a", 1}, {"b", base::json::Array{Value(d)}}};
    auto text = to_compact(doc);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), sentence);
    EXPECT_FALSE(to_pretty(doc));
  }
}

TEST(JsonWriter, KeepsInsertionOrderAndIntegersExact) {
  auto doc = parse(R"({"z":1,"a":[18446744073709551615,-9223372036854775808,0,-1],"m":{"y":null,"b":true}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(compact(*doc), R"({"z":1,"a":[18446744073709551615,-9223372036854775808,0,-1],"m":{"y":null,"b":true}})");
  base::json::sort_keys(*doc);
  EXPECT_EQ(compact(*doc), R"({"a":[18446744073709551615,-9223372036854775808,0,-1],"m":{"b":true,"y":null},"z":1})");
  // Byte order, not locale order: upper case before lower case, and UTF-8 after ASCII.
  Value mixed = {{"\xc3\xa9", 1}, {"b", 2}, {"B", 3}, {"a", 4}};
  base::json::sort_keys(mixed);
  EXPECT_EQ(compact(mixed), "{\"B\":3,\"a\":4,\"b\":2,\"\xc3\xa9\":1}");
}

// A reader of the text on another thread follows the writer through these calls: every report is
// a prefix of the final text, reports come every `step` bytes or more, and the buffer never moves
// without the watcher hearing of it first. The bytes are those of the unwatched writer.
TEST(JsonWriter, AWatcherFollowsTheTextAndHearsBeforeTheBufferMoves) {
  base::json::Array items;
  for (int i = 0; i < 3000; ++i) {
    std::string item(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
    if (i % 5 == 0) item += "\n\"q\"\x01";
    items.emplace_back(item);
    items.emplace_back(i);
  }
  const Value doc = {{"items", items}, {"end", true}};
  struct Watch final : base::json::TextWriter::Watcher {
    std::string expected;
    std::vector<std::size_t> reports;
    const char* seen = nullptr;
    bool heard = false;
    int moves = 0;
    int unannounced = 0;
    void written(std::string_view text) override {
      EXPECT_EQ(std::string_view(expected).substr(0, text.size()), text);
      if (seen && text.data() != seen && !heard) ++unannounced;
      seen = text.data();
      heard = false;
      reports.push_back(text.size());
    }
    void moving() override {
      heard = true;
      ++moves;
    }
  } watch;
  watch.expected = compact(doc);
  std::string out;
  ASSERT_TRUE(base::json::append_compact(out, doc, &watch, 4096));
  EXPECT_EQ(out, watch.expected);
  EXPECT_GT(watch.moves, 3);
  EXPECT_EQ(watch.unannounced, 0);
  ASSERT_GT(watch.reports.size(), 10u);
  for (std::size_t i = 1; i < watch.reports.size(); ++i) EXPECT_GE(watch.reports[i] - watch.reports[i - 1], 4096u);
}

TEST(JsonWriter, PrettyLayout) {
  auto doc = parse(R"({"a":1,"b":[],"c":{},"d":[1,{"e":null,"f":[[]]}],"g":"x"})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(to_pretty(*doc).value(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    1,\n"
            "    {\n"
            "      \"e\": null,\n"
            "      \"f\": [\n"
            "        []\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"g\": \"x\"\n"
            "}");
  EXPECT_EQ(to_pretty(Value(base::json::Object{})).value(), "{}");
  EXPECT_EQ(to_pretty(Value(base::json::Array{})).value(), "[]");
  EXPECT_EQ(to_pretty(Value(1.5)).value(), "1.5");
  // Pretty and compact texts read back to the same document.
  EXPECT_EQ(compact(parse(to_pretty(*doc).value()).value()), compact(*doc));
}

}  // namespace

namespace {

// Hashed and compared texts come from the canonical writer on every path, also for values the
// strict writer refuses: one text per value, never another serializer's bytes.
TEST(JsonWriter, CompactTextIsCanonicalForEveryValue) {
  const Value plain = {{"b", "\xc3\xa9/\x7f"}, {"a", {1, 2.5, nullptr}}};
  EXPECT_EQ(base::json::compact_text(plain), compact(plain));
  EXPECT_EQ(base::json::compact_text(Value("ok\xff\xe2\x82")), "\"ok\xef\xbf\xbd\xef\xbf\xbd\"");
  EXPECT_EQ(base::json::compact_text(Value(std::nan(""))), "null");
  Value bad_key = {{"z", 1}, {"k\xff", {{"y", std::numeric_limits<double>::infinity()}}}};
  EXPECT_EQ(base::json::compact_text(bad_key), "{\"z\":1,\"k\xef\xbf\xbd\":{\"y\":null}}");
  EXPECT_EQ(base::json::sorted_compact_text(bad_key), "{\"k\xef\xbf\xbd\":{\"y\":null},\"z\":1}");
}

}  // namespace

}  // namespace json_writer_test
