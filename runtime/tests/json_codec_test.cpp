/*
 * Drives the JSON codec through sample records, an enumeration, a tagged variant and one
 * hand-written codec, comparing whole output texts and whole error sentences. Each sample type is
 * described by a function next to it that takes a tag of the type, and the tests then call read,
 * from_value or one of the writers on it. Syntax and type errors from read end in a line and
 * column; those from from_value carry no position. Field order in a declaration fixes both the
 * order of written keys and which missing key is named first, so reordering a sample's fields
 * changes the expected texts.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"

namespace codec_sample {

enum class Color { Red, Green, Blue };

// The tag carries Color as its template argument, which makes codec_sample an associated
// namespace: an unqualified call with this tag finds the function by argument-dependent lookup.
// Moving it to another namespace would hide it from such a call. The name given here is the one in
// "expected enum Color".
inline auto json_enum(base::json::tag<Color>) {
  return base::json::enumeration<Color>({{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}})
      .named("Color");
}

// Flattened into Everything, so its keys stand beside that record's own keys and must not collide
// with them.
struct Launch {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// Only `command` must be present. The other two read as empty when missing, yet are still written
// as `[]` and `{}`.
inline auto json_record(base::json::tag<Launch>) {
  using base::json::field;
  return base::json::record<Launch>(field("command", &Launch::command),
                                    field("args", &Launch::args).or_default(),
                                    field("env", &Launch::env).or_default());
}

struct Inner {
  std::uint32_t x = 0;
  std::string label;
  bool operator==(const Inner&) const = default;
};

inline auto json_record(base::json::tag<Inner>) {
  using base::json::field;
  return base::json::record<Inner>(field("x", &Inner::x), field("label", &Inner::label).or_default()).named("Inner");
}

// Every kind of field the codec offers, in one record.
struct Everything {
  std::uint64_t id = 0;
  // Starts as true so that a missing key shows whether or_default() keeps the member's initialiser
  // or falls back to the type's zero value; the smoke test expects true.
  bool flag = true;
  // Declared below without a modifier: a missing key reads as empty, and an empty value is written
  // as null. Compare last_session, which is left out instead.
  std::optional<std::uint64_t> account;
  std::string name;
  std::int8_t small = 0;
  std::int64_t signed_big = 0;
  std::uint16_t port = 0;
  double ratio = 0.5;
  float frame_x = 0;
  std::vector<std::string> tags;
  // JSON keys are text, so the numbers are written as decimal strings, in the numeric order of the
  // map.
  std::map<std::uint64_t, std::string> agents;
  std::map<std::string, std::uint8_t> hops;
  std::array<float, 4> frame{};
  // Written as an array with one element per tuple member, `[0,""]` when untouched.
  std::tuple<std::uint64_t, std::string> chain;
  Inner inner;
  std::vector<Inner> inners;
  Color color = Color::Red;
  std::optional<std::string> last_session;
  std::vector<std::string> tools;
  // Holds arbitrary JSON, and is null until set.
  base::json::Value extra;
  Launch launch;
  // Differs on purpose from the 11 in the declaration: a record read without this key must hold
  // 11, while a record built in memory holds 7.
  std::uint32_t defaulted = 7;
  base::json::Object schema;
};

inline auto json_record(base::json::tag<Everything>) {
  using base::json::field;
  using E = Everything;
  // The flattened keys `command`, `args` and `env` come out at the place of the flatten entry,
  // between `extra` and `tag_count`. The computed entries have no member behind them: they are
  // worked out from the record on writing, and text containing them can still be read back because
  // this record does not refuse unknown keys. The key_sentence text replaces the general complaint
  // about a bad map key.
  return base::json::record<E>(
             field("id", &E::id).or_default(), field("flag", &E::flag).or_default(), field("account", &E::account),
             field("name", &E::name), field("small", &E::small).or_default(),
             field("signed_big", &E::signed_big).or_default(), field("port", &E::port).or_default(),
             field("ratio", &E::ratio).or_default(), field("frame_x", &E::frame_x).or_default(),
             field("tags", &E::tags).or_default(),
             field("agents", &E::agents).or_default().key_sentence("Noncanonical agent map key"),
             field("hops", &E::hops).or_default(), field("frame", &E::frame).or_default(),
             field("chain", &E::chain).or_default(), field("inner", &E::inner).or_default(),
             field("inners", &E::inners).or_default(), field("color", &E::color).or_default(),
             field("last_session", &E::last_session).skip_if_none(), field("tools", &E::tools).skip_if_empty(),
             field("extra", &E::extra).or_default(), base::json::flatten(&E::launch),
             base::json::computed<E>("tag_count", [](const E& e) { return static_cast<std::uint64_t>(e.tags.size()); }),
             base::json::computed<E>("kind", [](const E&) { return std::string_view("everything"); }),
             field("defaulted", &E::defaulted).or_default(11), field("schema", &E::schema).skip_if_empty())
      .named("Everything");
}

}  // namespace codec_sample

namespace {

using base::json::from_value;
using base::json::read;
using base::json::to_compact;
using base::json::to_pretty;
using codec_sample::Everything;

TEST(JsonCodec, SmokeDeclaresAndReads) {
  // These are the two required keys, one from the record itself and one from the flattened Launch.
  // Leaving out either would make the read fail.
  auto e = read<Everything>(R"({"name":"a","command":"ls"})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->name, "a");
  EXPECT_EQ(e->defaulted, 11u);
  auto text = to_compact(*e);
  ASSERT_TRUE(text) << text.error();
  // `last_session`, `tools` and `schema` are absent because they are empty and skipped, whereas
  // `account` appears as null. Floating-point zeros keep their fraction, `0.0`, which tells them
  // apart from the integer zeros.
  EXPECT_EQ(*text,
            R"({"id":0,"flag":true,"account":null,"name":"a","small":0,"signed_big":0,"port":0,"ratio":0.5,)"
            R"("frame_x":0.0,"tags":[],"agents":{},"hops":{},"frame":[0.0,0.0,0.0,0.0],"chain":[0,""],)"
            R"("inner":{"x":0,"label":""},"inners":[],"color":"red","extra":null,"command":"ls","args":[],)"
            R"("env":{},"tag_count":0,"kind":"everything","defaulted":11})");
}

}  // namespace

// A launch-profile-like record: defaults, an always-written optional, required keys, a key
// written only when set, unknown keys ignored.
namespace codec_sample {

// Comparable as a whole, so a test can check in one step that fields missing from the text kept
// their initial values.
struct Profile {
  std::uint64_t id = 0;
  bool own_history = false;
  std::optional<std::uint64_t> account_id;
  std::string name;
  std::uint64_t workspace = 0;
  std::uint64_t group = 0;
  std::string executable;
  std::vector<std::string> args;
  bool startup = false;
  std::optional<std::string> last_session;
  bool operator==(const Profile&) const = default;
};

inline auto json_record(base::json::tag<Profile>) {
  using base::json::field;
  // An initialiser in the struct does not make a key optional: `workspace`, `group` and `args`
  // have usable initial values but are refused when missing, since they lack or_default().
  // `account_id` may be missing because its type is an optional.
  return base::json::record<Profile>(
             field("id", &Profile::id).or_default(), field("own_history", &Profile::own_history).or_default(),
             field("account_id", &Profile::account_id), field("name", &Profile::name),
             field("workspace", &Profile::workspace), field("group", &Profile::group),
             field("executable", &Profile::executable), field("args", &Profile::args),
             field("startup", &Profile::startup).or_default(),
             field("last_session", &Profile::last_session).skip_if_none())
      .named("Profile");
}

// The same keys, refusing unknown ones, with a check after reading.
struct Strict {
  std::uint8_t level = 0;
  std::int8_t delta = 0;
  std::string label;
  std::array<float, 4> frame{};
  // Shares its key rules with plain_keys but has its own error sentence, so the two maps show the
  // custom and the general wording.
  std::map<std::uint64_t, std::uint8_t> agents;
  std::map<std::uint32_t, bool> plain_keys;
  Color color = Color::Red;
};

inline auto json_record(base::json::tag<Strict>) {
  using base::json::field;
  // The check given to after_read sees the filled record, so it can judge values that are valid
  // JSON of the right type. Its failure fails the whole read and is placed at the object's closing
  // brace: `{"label":"forbidden"}` is reported at column 21.
  return base::json::record<Strict>(
             field("level", &Strict::level).or_default(), field("delta", &Strict::delta).or_default(),
             field("label", &Strict::label).or_default(), field("frame", &Strict::frame).or_default(),
             field("agents", &Strict::agents).or_default().key_sentence("Noncanonical agent map key"),
             field("plain_keys", &Strict::plain_keys).or_default(), field("color", &Strict::color).or_default())
      .named("Strict")
      .deny_unknown()
      .after_read([](Strict& s) -> base::Status {
        if (s.label == "forbidden") return base::fail("The label is reserved");
        return base::ok();
      });
}

struct CreateTask {
  std::string title;
  std::optional<std::uint64_t> assignee;
  bool operator==(const CreateTask&) const = default;
};
// Refuses unknown keys and does not list `op`, yet reads from objects that hold it: the tag
// belongs to the variant and is not counted as an unknown key of the alternative.
inline auto json_record(base::json::tag<CreateTask>) {
  using base::json::field;
  return base::json::record<CreateTask>(field("title", &CreateTask::title),
                                        field("assignee", &CreateTask::assignee))
      .deny_unknown();
}

struct CancelTask {
  std::uint64_t task_id = 0;
  bool operator==(const CancelTask&) const = default;
};
inline auto json_record(base::json::tag<CancelTask>) {
  return base::json::record<CancelTask>(base::json::field("task_id", &CancelTask::task_id)).deny_unknown();
}

// Carries no data, so its whole written form is the tag, `{"op":"pause"}`.
struct Pause {
  bool operator==(const Pause&) const = default;
};
inline auto json_record(base::json::tag<Pause>) { return base::json::record<Pause>().deny_unknown(); }

using Command = std::variant<CreateTask, CancelTask, Pause>;
// Names match alternatives by position: the first name belongs to CreateTask, the second to
// CancelTask, the third to Pause. Reordering the variant without reordering this list would write
// one command under another's name.
inline auto json_variant(base::json::tag<Command>) {
  return base::json::tagged<Command>("op", {"create_task", "cancel_task", "pause"});
}

struct Envelope {
  std::vector<Command> commands;
};
inline auto json_record(base::json::tag<Envelope>) {
  return base::json::record<Envelope>(base::json::field("commands", &Envelope::commands));
}

}  // namespace codec_sample

namespace {

using codec_sample::Color;
using codec_sample::Command;
using codec_sample::Profile;
using codec_sample::Strict;

// Exactly the keys Profile requires, without braces. The expected columns in several tests rest on
// its length, so a changed byte here shifts them.
constexpr std::string_view kProfileKeys = R"("name":"n","workspace":0,"group":0,"executable":"e","args":[])";

// Puts the members last, which keeps their starting column the same for each caller. They must not
// be empty, or the object would end in a trailing comma.
std::string profile_with(std::string_view members) {
  return "{" + std::string(kProfileKeys) + "," + std::string(members) + "}";
}

// The sentence is compared in full, position included. In the number limits test an empty sentence
// marks a text that must be read without error.
struct ErrorCase {
  std::string text;
  std::string sentence;
};

// Positions follow the kind of fault. A wrong scalar is placed at its last byte: `"id":"abc"`
// starts at column 64, so its value covers 69 to 73 and 73 is reported. A wrong object or array is
// placed at its opening bracket, a repeated key at its closing quote, and a missing key at the
// closing brace, where its absence is first certain. The integer one above the 64-bit maximum is
// reported as a floating point because that is how the parser holds it.
TEST(JsonCodec, ProfileReadsDefaultsAndRefusesWithPlacedSentences) {
  auto minimal = read<Profile>("{" + std::string(kProfileKeys) + "}");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, (Profile{.name = "n", .executable = "e"}));

  // kProfileKeys is 61 bytes; with the opening brace and the comma, added members start at column 64.
  const ErrorCase cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"args":[],"group":1})", "missing field `name` at line 1 column 21"},
      {R"({"name":"n","workspace":0,"group":0,"executable":"e"})", "missing field `args` at line 1 column 53"},
      {profile_with(R"("id":"abc")"), "invalid type: string \"abc\", expected u64 at line 1 column 73"},
      {profile_with(R"("id":1.5)"), "invalid type: floating point `1.5`, expected u64 at line 1 column 71"},
      {profile_with(R"("id":1.0)"), "invalid type: floating point `1.0`, expected u64 at line 1 column 71"},
      {profile_with(R"("id":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 70"},
      {profile_with(R"("id":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 88"},
      {profile_with(R"("own_history":1)"), "invalid type: integer `1`, expected a boolean at line 1 column 78"},
      {profile_with(R"("account_id":"7")"), "invalid type: string \"7\", expected u64 at line 1 column 79"},
      {profile_with(R"("startup":null)"), "invalid type: null, expected a boolean at line 1 column 77"},
      {profile_with(R"("last_session":5)"), "invalid type: integer `5`, expected a string at line 1 column 79"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"args":{"a":1}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"args":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {profile_with(R"("name":"m")"), "duplicate field `name` at line 1 column 69"},
      {"[]", "invalid type: sequence, expected struct Profile at line 1 column 1"},
      {"\n\n  \"x\"", "invalid type: string \"x\", expected struct Profile at line 3 column 5"},
      {"{\n  \"name\": \"n\",\n  \"args\": [\n    \"a\",\n    false\n  ]\n}",
       "invalid type: boolean `false`, expected a string at line 5 column 9"},
  };
  for (const auto& c : cases) {
    auto p = read<Profile>(c.text);
    // Ends the test on an unexpected success, since a result that holds a value has no error to
    // compare.
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error(), c.sentence) << c.text;
  }
}

// Checks both ends of the integer ranges, because a detour through double would round
// 18446744073709551615 up to 18446744073709551616. The last case shows that narrowing is checked
// for floats too: 1e39 is a fine double but lies beyond the largest float, about 3.4e38. `1e2` is
// refused for an integer field even though its value is whole.
TEST(JsonCodec, UnsignedLimitsAreExact) {
  auto max = read<Profile>(profile_with(R"("id":18446744073709551615,"account_id":18446744073709551615)"));
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(max->id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(max->account_id, std::numeric_limits<std::uint64_t>::max());

  const ErrorCase cases[] = {
      {R"({"level":255,"delta":-128})", ""},
      {R"({"level":256})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"level":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {R"({"delta":-129})", "invalid value: integer `-129`, expected i8 at line 1 column 13"},
      {R"({"delta":128})", "invalid value: integer `128`, expected i8 at line 1 column 12"},
      {R"({"delta":1e2})", "invalid type: floating point `100.0`, expected i8 at line 1 column 12"},
      {R"({"frame":[0,0,300,1e39]})", "invalid value: floating point `1e39`, expected f32 at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto s = read<Strict>(c.text);
    if (c.sentence.empty()) {
      EXPECT_TRUE(s) << c.text << ": " << s.error();
      continue;
    }
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), c.sentence) << c.text;
  }
}

// Map keys must be the canonical decimal form. Otherwise `1` and `01`, which differ as text and so
// pass the check for repeated keys, would land on the same entry and one value would vanish. A bad
// key is placed at its closing quote, a wrong array length at the closing bracket, where the count
// is known.
TEST(JsonCodec, StrictRecordRefusesUnknownKeysBadMapKeysAndVariants) {
  const ErrorCase cases[] = {
      {R"({"level":1,"zzz":2})",
       "unknown field `zzz`, expected one of `level`, `delta`, `label`, `frame`, `agents`, `plain_keys`, "
       "`color` at line 1 column 16"},
      {R"({"agents":{"1":1,"01":2}})", "Noncanonical agent map key at line 1 column 21"},
      {R"({"agents":{"+1":1}})", "Noncanonical agent map key at line 1 column 15"},
      {R"({"agents":{"18446744073709551616":1}})", "Noncanonical agent map key at line 1 column 33"},
      {R"({"agents":{"1":256}})", "invalid value: integer `256`, expected u8 at line 1 column 18"},
      {R"({"plain_keys":{"x":true}})", "invalid map key `x`, expected u32 in canonical decimal at line 1 column 18"},
      {R"({"frame":[1,2,3]})", "invalid length 3, expected an array of length 4 at line 1 column 16"},
      {R"({"color":"purple"})", "unknown variant `purple`, expected one of `red`, `green`, `blue` at line 1 column 17"},
      {R"({"color":5})", "invalid type: integer `5`, expected enum Color at line 1 column 10"},
      // The object form only where the enumeration asks for it.
      {R"({"color":{"blue":null}})", "invalid type: map, expected enum Color at line 1 column 10"},
      {R"({"label":"forbidden"})", "The label is reserved at line 1 column 21"},
  };
  for (const auto& c : cases) {
    auto s = read<Strict>(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), c.sentence) << c.text;
  }
  // Zero and the 64-bit maximum are the outermost keys that pass; one more than the maximum is
  // refused above.
  auto good = read<Strict>(R"({"agents":{"0":1,"18446744073709551615":2},"color":"blue"})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->agents.at(18446744073709551615u), 2);
  EXPECT_EQ(good->color, Color::Blue);
}

TEST(JsonCodec, ValuesReadWithoutPositions) {
  auto doc = base::json::parse(R"({"level":1,"zzz":2})");
  ASSERT_TRUE(doc);
  // A parsed Value no longer knows where its parts stood in the text, so the sentence is the one
  // read gives, minus the position.
  auto s = from_value<Strict>(*doc);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "unknown field `zzz`, expected one of `level`, `delta`, `label`, `frame`, `agents`, `plain_keys`, `color`");

  // `id` and `own_history` have defaults and `account_id` is an optional, so `workspace` is the
  // first key in declaration order that is truly missing.
  auto p = from_value<Profile>(base::json::Value{{"name", "n"}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "missing field `workspace`");

  // Values built in memory are not known to be UTF-8.
  base::json::Value bad = base::json::parse(profile_with(R"("last_session":"x")")).value();
  // The byte 0xff occurs in no valid UTF-8. The text parser refuses it while reading, but here it
  // is set after parsing, so from_value has to check strings itself.
  bad.as_object()["last_session"] = "\xff";
  auto q = from_value<Profile>(bad);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "invalid unicode code point");
}

// Covers both rules for an empty optional, null for `account_id` and no key for `last_session`,
// and then the same record with both set.
TEST(JsonCodec, ProfileWritesOptionalKeysByTheirRule) {
  Profile p{.name = "n", .executable = "e"};
  EXPECT_EQ(to_compact(p).value(),
            R"({"id":0,"own_history":false,"account_id":null,"name":"n","workspace":0,"group":0,)"
            R"("executable":"e","args":[],"startup":false})");
  // The sorted value form of the same record.
  EXPECT_EQ(base::json::to_compact(base::json::to_sorted_value(p)).value(),
            R"({"account_id":null,"args":[],"executable":"e","group":0,"id":0,"name":"n","own_history":false,)"
            R"("startup":false,"workspace":0})");
  p.account_id = 7;
  p.last_session = "s-1";
  p.args = {"--flag", "a/b"};
  EXPECT_EQ(to_compact(p).value(),
            R"({"id":0,"own_history":false,"account_id":7,"name":"n","workspace":0,"group":0,)"
            R"("executable":"e","args":["--flag","a/b"],"startup":false,"last_session":"s-1"})");
  EXPECT_EQ(to_pretty(p).value(),
            "{\n  \"id\": 0,\n  \"own_history\": false,\n  \"account_id\": 7,\n  \"name\": \"n\",\n"
            "  \"workspace\": 0,\n  \"group\": 0,\n  \"executable\": \"e\",\n  \"args\": [\n    \"--flag\",\n"
            "    \"a/b\"\n  ],\n  \"startup\": false,\n  \"last_session\": \"s-1\"\n}");
  // A null and a missing key read alike; keys the record does not know are dropped.
  auto back = read<Profile>(profile_with(R"("last_session":null,"account_id":null,"future":[1,2])"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->last_session);
  EXPECT_FALSE(back->account_id);
  // Written out again, the record has no trace of `future`: ignored keys are not kept for a later
  // write.
  EXPECT_EQ(to_compact(*back).value().find("future"), std::string::npos);
}

// The tag decides which alternative's fields apply, so when `op` comes last the reader has to find
// it before it can judge the other members. The faults are still placed where they stand: in
// `{"task_id":1,"op":"pause"}` the unknown key is reported at its own column, ahead of the tag
// that makes it unknown.
TEST(JsonCodec, TaggedVariantsWriteTheTagFirstAndReadItAnywhere) {
  std::vector<Command> commands{codec_sample::CreateTask{"Fix it", 3}, codec_sample::CancelTask{9},
                                codec_sample::Pause{}};
  codec_sample::Envelope envelope{commands};
  const std::string expected =
      R"({"commands":[{"op":"create_task","title":"Fix it","assignee":3},{"op":"cancel_task","task_id":9},)"
      R"({"op":"pause"}]})";
  EXPECT_EQ(to_compact(envelope).value(), expected);

  auto back = read<codec_sample::Envelope>(
      R"({"commands":[{"title":"Fix it","assignee":3,"op":"create_task"},{"task_id":9,"op":"cancel_task"},)"
      R"({"op":"pause"}]})");
  ASSERT_TRUE(back) << back.error();
  // Comparing the variants also compares the chosen alternative, which is why the command types
  // each define equality.
  EXPECT_EQ(back->commands, commands);

  const ErrorCase cases[] = {
      {R"({"commands":[{"title":"x"}]})", "missing field `op` at line 1 column 26"},
      {R"({"commands":[{"op":"launch"}]})", "unknown variant `launch`, expected one of `create_task`, "
                                            "`cancel_task`, `pause` at line 1 column 27"},
      {R"({"commands":[{"op":7}]})", "invalid type: integer `7`, expected a variant name at line 1 column 20"},
      {R"({"commands":[{"task_id":1,"op":"pause"}]})",
       "unknown field `task_id`, there are no fields at line 1 column 23"},
      {R"({"commands":[{"op":"cancel_task"}]})", "missing field `task_id` at line 1 column 33"},
      {R"({"commands":[1]})", "invalid type: integer `1`, expected an internally tagged object at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto e = read<codec_sample::Envelope>(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error(), c.sentence) << c.text;
  }
}

// Gives each field a value that differs from its default, so that a field lost in writing or
// reading cannot pass unnoticed. A field added to Everything should get such a value here as well.
Everything full_record() {
  Everything e;
  e.id = std::numeric_limits<std::uint64_t>::max();
  e.flag = false;
  // An optional holding zero is not an empty one, and has to be written as 0 rather than null.
  e.account = 0;
  // Mixes characters that need a short escape, a control character without one (0x07), characters
  // that may stand as they are (solidus, 0x7f), and UTF-8 sequences of two and four bytes.
  e.name = "quote \" backslash \\ solidus / tab \t nl \n bell \x07 del \x7f \xc3\xa9 \xf0\x9f\x98\x80";
  e.small = -128;
  e.signed_big = std::numeric_limits<std::int64_t>::min();
  e.port = 65535;
  // The sum is not the double nearest to 0.3 but the next one up, 0.30000000000000004. A writer
  // that rounds to fewer digits would fail the exact comparison after reading.
  e.ratio = 0.1 + 0.2;
  e.frame_x = 0.1f;
  e.tags = {"", "b"};
  // Ten is listed before nine to show the order: by number 9 comes first, by text "10" would.
  e.agents = {{10, "ten"}, {9, "nine"}, {std::numeric_limits<std::uint64_t>::max(), "max"}};
  // The keys look like JSON themselves, so their inner quotes must be escaped on writing and
  // restored on reading.
  e.hops = {{"[1,\"b\"]", 255}, {"[1,\"a\"]", 0}};
  // The values straddle the switch in notation: 1e15 is written out as `1000000000000000.0`, while
  // the largest finite float keeps its exponent, `3.4028235e38`.
  e.frame = {-100000.0f, 1e15f, 300.0f, 3.4028235e38f};
  e.chain = {42, "chain"};
  e.inner = {7, "in"};
  e.inners = {{1, "a"}, {2, ""}};
  e.color = Color::Blue;
  e.last_session = "last";
  e.tools = {"t"};
  // The members are deliberately out of alphabetical order, since a Value keeps the order in which
  // it was read.
  e.extra = base::json::parse(R"({"z":[1,-2,3.5e-7,null,true,{"y":{}}],"a":"\u0001"})").value();
  e.launch = {"cmd", {"-x"}, {{"B", "2"}, {"A", "1"}}};
  // Zero equals neither 7 nor 11, so a default that overrides a key present in the text would
  // show.
  e.defaulted = 0;
  e.schema = {{"type", "object"}, {"required", base::json::Array{"a"}}};
  return e;
}

// Everything has no equality operator, so the round trip is judged by writing twice and comparing
// the texts. That alone would miss an error that both writes share, hence the direct checks of a
// float, a double and a flattened map entry, and the fixed fragments further down.
TEST(JsonCodec, EveryFieldKindSurvivesWriteReadWrite) {
  const Everything e = full_record();
  for (const bool pretty : {false, true}) {
    auto first = pretty ? to_pretty(e) : to_compact(e);
    ASSERT_TRUE(first) << first.error();
    auto back = read<Everything>(*first);
    ASSERT_TRUE(back) << back.error() << "\n" << *first;
    auto second = pretty ? to_pretty(*back) : to_compact(*back);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(back->frame_x, 0.1f);
    EXPECT_EQ(back->ratio, 0.1 + 0.2);
    EXPECT_EQ(back->launch.env.at("A"), "1");
  }
  const std::string compact = to_compact(e).value();
  // Integer map keys in numeric order, text keys in byte order, flattened keys inline.
  EXPECT_NE(compact.find(R"("agents":{"9":"nine","10":"ten","18446744073709551615":"max"})"), std::string::npos);
  EXPECT_NE(compact.find(R"("hops":{"[1,\"a\"]":0,"[1,\"b\"]":255})"), std::string::npos);
  EXPECT_NE(compact.find(R"("frame":[-100000.0,1000000000000000.0,300.0,3.4028235e38],"chain":[42,"chain"])"), std::string::npos);
  EXPECT_NE(compact.find(R"("command":"cmd","args":["-x"],"env":{"A":"1","B":"2"},"tag_count":2,"kind":"everything","defaulted":0,)"
                         R"("schema":{"type":"object","required":["a"]}})"),
            std::string::npos);

  // The in-memory value carries the same keys in the same order.
  EXPECT_EQ(base::json::to_compact(base::json::to_value(e)).value(), compact);
}

// Each fault is put right before the next one is set, so that the sentence can only come from the
// fault being tested.
TEST(JsonCodec, WritingRefusesWhatJsonCannotHold) {
  Everything e = full_record();
  e.ratio = std::numeric_limits<double>::quiet_NaN();
  auto nan = to_compact(e);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error(), "NaN cannot be written as JSON");
  e.ratio = 1;
  e.frame[0] = std::numeric_limits<float>::infinity();
  auto inf = to_pretty(e);
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error(), "An infinite number cannot be written as JSON");
  e.frame[0] = 0;
  // The two bytes begin a three-byte UTF-8 sequence whose last byte is missing.
  e.name = "cut \xe2\x82";
  std::string out = "kept";
  auto status = base::json::append_compact(out, e);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Text that is not valid UTF-8 cannot be written as JSON");
  // The fault lies in a field that comes after others, yet nothing of the failed write remains:
  // append_compact either adds the whole record or leaves the string as it was.
  EXPECT_EQ(out, "kept");
}

}  // namespace

// A type whose JSON form fits no declaration: a colour written as "#rrggbb".
namespace codec_sample {
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
struct Theme {
  std::map<std::string, Rgb> colors;
};
inline auto json_record(base::json::tag<Theme>) {
  return base::json::record<Theme>(base::json::field("colors", &Theme::colors));
}
}  // namespace codec_sample

// A full specialisation has to be declared before the first use that would instantiate the general
// template for Rgb, so it stands ahead of the test that reads and writes a Theme.
template <>
struct base::json::Codec<codec_sample::Rgb> {
  // Fills `out` and returns true on success. On a refusal it returns the result of the context's
  // call and leaves `out` untouched; the codec names no position, and the reader adds it to the
  // sentence.
  static bool read(const Value& v, codec_sample::Rgb& out, ReadContext& cx) {
    if (!v.is_string()) return cx.invalid_type(v, "a colour such as \"#a0b1c2\"");
    const auto& s = v.get_string();
    unsigned value = 0;
    // Starts after the `#`. For an empty string the offset is 0, because stepping one further
    // would put the start beyond the end of the text.
    auto [ptr, ec] = std::from_chars(s.data() + (s.empty() ? 0 : 1), s.data() + s.size(), value, 16);
    // The length is tested first, so s[0] is looked at only when seven characters exist. The end
    // pointer catches digits that stop early: `#12345g` has the right length, but the conversion
    // halts at the `g`. Capital digits pass, though they are written back in lower case.
    if (s.size() != 7 || s[0] != '#' || ec != std::errc() || ptr != s.data() + s.size())
      return cx.invalid_value(v, "a colour such as \"#a0b1c2\"");
    // The casts keep the low eight bits. For `#a0b1c2` the shifts give a0, a0b1 and a0b1c2 in hex,
    // which are cut to a0, b1 and c2, or 160, 177 and 194.
    out = {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
           static_cast<std::uint8_t>(value)};
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const codec_sample::Rgb& c) {
    // Padding to two digits matters: without it a zero channel would give a single `0`, and read
    // would refuse the shorter text.
    s.string(fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b));
  }
};

namespace {

TEST(JsonCodec, HandWrittenCodecJoinsDeclaredRecords) {
  codec_sample::Theme theme{{{"accent", {160, 177, 194}}, {"base", {0, 0, 0}}}};
  EXPECT_EQ(to_compact(theme).value(), R"({"colors":{"accent":"#a0b1c2","base":"#000000"}})");
  auto back = read<codec_sample::Theme>(R"({"colors":{"base":"#000000","accent":"#a0b1c2"}})");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->colors, theme.colors);
  // `#a0b1` converts cleanly as a hex number and is refused for its length alone.
  auto bad = read<codec_sample::Theme>(R"({"colors":{"accent":"#a0b1"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            R"(invalid value: string "#a0b1", expected a colour such as "#a0b1c2" at line 1 column 27)");
}

// The size is checked against the whole text: 61 bytes of required keys, two braces, a comma and
// the six bytes of `"id":1` make the 70 in the sentence.
TEST(JsonCodec, ReadingTextHonoursTheLimits) {
  base::json::ReadLimits limits;
  limits.max_bytes = 10;
  auto big = read<Profile>(profile_with(R"("id":1)"), limits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "refused, no effect: json_text_bytes gate limit=10 actual=70");
  // Clears the byte limit as well, since the next text has 11 bytes and would be refused for its
  // size before its depth mattered. With a depth of 1 the object is allowed and the array inside
  // it, opening at column 9, is one level too deep.
  limits = {};
  limits.max_depth = 1;
  auto deep = read<Profile>(R"({"args":[]})", limits);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 9");
}

}  // namespace

// Records that contain themselves (panel blocks with child blocks).
namespace codec_sample {
// A vector member may name the struct while it is still incomplete; a plain Block member could
// not.
struct Block {
  std::string text;
  std::vector<Block> children;
  std::optional<std::string> tone;
};
inline auto json_record(base::json::tag<Block>) {
  using base::json::field;
  return base::json::record<Block>(field("text", &Block::text).or_default(),
                                   field("children", &Block::children).skip_if_empty(),
                                   field("tone", &Block::tone).skip_if_none());
}
}  // namespace codec_sample

namespace {

// The last child, `{}`, comes back as `{"text":""}`: `text` is written even when empty, while
// empty `children` and `tone` are left out. The faulty text checks that the column is right from
// inside two levels of children.
TEST(JsonCodec, RecursiveRecordsReadAndWrite) {
  const std::string text = R"({"text":"root","children":[{"text":"a","children":[{"text":"b","tone":"warn"}]},{}]})";
  auto block = read<codec_sample::Block>(text);
  ASSERT_TRUE(block) << block.error();
  ASSERT_EQ(block->children.size(), 2u);
  EXPECT_EQ(block->children[0].children[0].tone, "warn");
  EXPECT_EQ(to_compact(*block).value(),
            R"({"text":"root","children":[{"text":"a","children":[{"text":"b","tone":"warn"}]},{"text":""}]})");
  auto bad = read<codec_sample::Block>(R"({"children":[{"children":[{"text":3}]}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: integer `3`, expected a string at line 1 column 35");
}

}  // namespace

// A record that also reads from the array of its values.
namespace codec_sample {
struct Pin {
  std::string name;
  std::uint32_t level = 0;
  std::optional<std::string> note;
  bool on = false;
  bool operator==(const Pin&) const = default;
};
inline auto json_record(base::json::tag<Pin>) {
  using base::json::field;
  // With positional() the order of the fields is part of the input format: swapping two of them
  // changes the meaning of existing arrays. `name` and `level` are required and the other two may
  // be left off the end, hence "2 to 4 elements" in the sentences.
  return base::json::record<Pin>(field("name", &Pin::name), field("level", &Pin::level), field("note", &Pin::note),
                                 field("on", &Pin::on).or_default())
      .named("Pin")
      .deny_unknown()
      .positional();
}
struct Board {
  std::vector<Pin> pins;
};
// Not positional itself, though the pins inside it may be given as arrays.
inline auto json_record(base::json::tag<Board>) {
  return base::json::record<Board>(base::json::field("pins", &Board::pins)).named("Board").deny_unknown();
}
}  // namespace codec_sample

namespace {

// Leaving an element off and writing null are different things. `note` is an optional and accepts
// null, but `on` is a plain boolean with a default: it may be absent, while a null in its place is
// a type error.
TEST(JsonCodec, PositionalRecordsReadTheirValuesInDeclarationOrder) {
  using codec_sample::Pin;
  EXPECT_EQ(read<Pin>(R"(["a",3])").value(), (Pin{"a", 3, std::nullopt, false}));
  EXPECT_EQ(read<Pin>(R"(["a",3,"n",true])").value(), (Pin{"a", 3, "n", true}));
  EXPECT_EQ(read<Pin>(R"(["a",3,null])").value(), (Pin{"a", 3, std::nullopt, false}));
  // Written forms stay objects.
  EXPECT_EQ(to_compact(Pin{"a", 3, std::nullopt, false}).value(), R"({"name":"a","level":3,"note":null,"on":false})");

  const ErrorCase cases[] = {
      {R"(["a"])", "invalid length 1, expected struct Pin with 2 to 4 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Pin with 2 to 4 elements at line 1 column 2"},
      {R"(["a",3,null,true,1])", "invalid length 5, expected fewer elements in array at line 1 column 19"},
      {R"(["a","x"])", "invalid type: string \"x\", expected u32 at line 1 column 8"},
      {R"(["a",3,null,null])", "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"pins":[["a",1],["b",2,7]]})", "invalid type: integer `7`, expected a string at line 1 column 25"},
  };
  for (const auto& c : cases) {
    // Generic because the two reads return different result types. A success becomes "(read)",
    // which equals none of the expected sentences, so a text read by mistake shows up as a
    // mismatch and the remaining cases still run.
    const auto sentence = [](const auto& result) { return result ? std::string("(read)") : result.error(); };
    EXPECT_EQ(c.text.starts_with("{") ? sentence(read<codec_sample::Board>(c.text)) : sentence(read<Pin>(c.text)),
              c.sentence)
        << c.text;
  }
  // Without the option an array is a type error, as before.
  EXPECT_EQ(read<codec_sample::Board>("[[]]").error(), "invalid type: sequence, expected struct Board at line 1 column 1");
}

}  // namespace
