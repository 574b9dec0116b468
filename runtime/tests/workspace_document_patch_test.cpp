// The patch language and the JSON difference of replicated documents: applying, reading and
// writing patch lists, the bounded difference, the text measure and transcript row identity.

#include <gtest/gtest.h>

#include <limits>

#include "manager_state/snapshot.hpp"
#include "workspace_document_sync/difference.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_document_patch_test {

namespace {

using namespace workspace_replication::documents;

// A text that does not parse is recorded as a failure and gives a default value, so the caller
// goes on without reading an absent result.
Json parse(std::string_view text) {
  auto value = Json::parse(text);
  EXPECT_TRUE(value) << text << ": " << (value ? "" : value.error());
  return value ? *value : Json();
}

// Fails the way parse() does, with an empty list in place of the one that could not be read.
Patches patches(std::string_view text) {
  auto list = read_patches(text);
  EXPECT_TRUE(list) << text << ": " << (list ? "" : list.error());
  return list ? *list : Patches{};
}

std::string text_of(const Patches& list) {
  std::string out;
  EXPECT_TRUE(write_patches(out, list));
  return out;
}

// Applies to a copy and reports the text of the result or the failure.
std::string applied(std::string_view document, std::string_view list) {
  Json root = parse(document);
  // The list goes through the reader first, so each case also covers the patch's text form. A
  // refused patch leaves here, before the size check, with its sentence after "error: ".
  auto status = apply_patches(root, patches(list));
  if (!status) return "error: " + status.error();
  // The size is compared after every successful edit, because a change deep in the tree must also
  // correct the sizes of the values around it.
  EXPECT_EQ(root.encoded_size(), root.compact().size()) << "kept size drifted on " << list;
  return root.compact();
}

// Members end up in byte order whatever order they were given in, so equal objects have equal
// text. Bytes count as unsigned: "B" (0x42) comes before "b" (0x62), and "é", which starts with
// 0xC3, after both. When a name repeats, the value given last wins, even with another member
// between the two.
TEST(DocumentPatch, ObjectsSortTheirMembersAndKeepTheLastOfARepeatedName) {
  const auto n = [](std::uint64_t v) { return Json::unsigned_integer(v); };
  const std::pair<std::vector<Member>, std::string> cases[] = {
      {{}, "{}"},
      {{{"a", n(1)}, {"b", n(2)}, {"c", n(3)}}, R"({"a":1,"b":2,"c":3})"},
      {{{"c", n(3)}, {"a", n(1)}, {"b", n(2)}}, R"({"a":1,"b":2,"c":3})"},
      {{{"a", n(1)}, {"a", n(2)}}, R"({"a":2})"},
      {{{"a", n(1)}, {"b", n(2)}, {"a", n(3)}}, R"({"a":3,"b":2})"},
      {{{"b", n(1)}, {"\xc3\xa9", n(2)}, {"B", n(3)}}, "{\"B\":3,\"b\":1,\"\xc3\xa9\":2}"},
  };
  for (const auto& [members, text] : cases) {
    const Json v = Json::object(members);
    EXPECT_EQ(v.compact(), text);
    EXPECT_EQ(v.encoded_size(), text.size()) << text;
  }
}

// A set may add an object member or replace the whole root, but in an array it only replaces an
// element that exists: index 2 of [1,2] is refused. Arrays grow and shrink by splice alone.
// Segments keep their type as well, so the name "0" does not reach element 0, and the index 0 does
// not reach a member.
TEST(DocumentPatch, AppliesEachVariantAndRefusesWithItsSentence) {
  struct Case {
    const char* document;
    const char* list;
    const char* expected;
  };
  // A splice needs at plus delete to stay within the length: on three elements, at 3 with delete 0
  // appends, while at 1 with delete 3 would end at 4 and is refused. Text offsets count bytes and
  // must fall between characters. "aéz" is four bytes with é at 1 and 2, so offset 2 is refused,
  // at 1 with delete 2 removes é whole, and offset 4 is the end.
  const Case cases[] = {
      {R"({"a":1})", "[]", R"({"a":1})"},
      {R"({"a":1})", R"([{"op":"set","path":[],"value":"s"}])", R"("s")"},
      {R"({"a":1})", R"([{"op":"set","path":["b"],"value":[1]}])", R"({"a":1,"b":[1]})"},
      {R"({"b":1})", R"([{"op":"set","path":["a"],"value":2}])", R"({"a":2,"b":1})"},
      {"[1,2]", R"([{"op":"set","path":[2],"value":3}])", "error: Expected array member"},
      {"[1,2]", R"([{"op":"set","path":[1],"value":3}])", "[1,3]"},
      {"[1]", R"([{"op":"set","path":["x"],"value":3}])", "error: Expected object"},
      {R"({"a":[1]})", R"([{"op":"delete","path":["a",0]}])", "error: Use splice for array deletion"},
      {R"({"a":1})", R"([{"op":"delete","path":[]}])", "error: Cannot delete document root"},
      {R"({"a":{}})", R"([{"op":"delete","path":["a","x"]}])", "error: Missing document member"},
      {R"({"a":{}})", R"([{"op":"delete","path":["b","x"]}])", "error: Document patch base is missing"},
      {R"({"a":1,"b":2})", R"([{"op":"delete","path":["a"]}])", R"({"b":2})"},
      {R"({"a":[1]})", R"([{"op":"delete","path":["a","x"]}])", "error: Expected object"},
      {"[1,2,3]", R"([{"op":"splice","path":[],"at":4,"delete":0,"items":[]}])", "error: Array patch bounds"},
      {"[1,2,3]", R"([{"op":"splice","path":[],"at":1,"delete":3,"items":[]}])", "error: Array patch bounds"},
      {"[1,2,3]", R"([{"op":"splice","path":[],"at":0,"delete":3,"items":[]}])", "[]"},
      {"[1,2,3]", R"([{"op":"splice","path":[],"at":3,"delete":0,"items":[4,5]}])", "[1,2,3,4,5]"},
      {"[1,2,3]", R"([{"op":"splice","path":[],"at":1,"delete":1,"items":["x","y"]}])", R"([1,"x","y",3])"},
      {R"({"a":1})", R"([{"op":"splice","path":[],"at":0,"delete":0,"items":[]}])", "error: Expected array"},
      {"\"a\xC3\xA9z\"", R"([{"op":"text","path":[],"at":2,"delete":0,"text":"x"}])", "error: UTF-8 patch bounds"},
      {"\"a\xC3\xA9z\"", R"([{"op":"text","path":[],"at":1,"delete":2,"text":"e"}])", "\"aez\""},
      {"\"a\xC3\xA9z\"", R"([{"op":"text","path":[],"at":4,"delete":0,"text":"!"}])", "\"a\xC3\xA9z!\""},
      {"\"ab\"", R"([{"op":"text","path":[],"at":1,"delete":2,"text":""}])", "error: UTF-8 patch bounds"},
      {"\"ab\"", R"([{"op":"text","path":[],"at":1,"delete":0,"text":"\n"}])", R"("a\nb")"},
      {"1", R"([{"op":"text","path":[],"at":0,"delete":0,"text":""}])", "error: Expected text"},
      {R"({"a":[{"b":1}]})", R"([{"op":"set","path":["a","0","b"],"value":2}])", "error: Document patch base is missing"},
      {R"({"a":[{"b":1}]})", R"([{"op":"set","path":["a","0"],"value":2}])", "error: Expected object"},
      {R"({"a":[{"b":1}]})", R"([{"op":"set","path":[0,"b"],"value":2}])", "error: Document patch base is missing"},
      {R"({"a":[{"b":1}]})", R"([{"op":"set","path":["a",0,"b"],"value":{"c":"\u0001"}}])",
       R"({"a":[{"b":{"c":"\u0001"}}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(applied(c.document, c.list), c.expected) << c.document << " " << c.list;
}

// A list is not applied as a whole or not at all: b and c stay set although the third patch fails,
// and d is never reached. A caller that needs the old value after a failure has to apply to a
// copy.
TEST(DocumentPatch, AFailingPatchKeepsTheOnesBeforeItAndStopsTheRest) {
  Json root = parse(R"({"a":1})");
  auto status = apply_patches(root, patches(R"([{"op":"set","path":["b"],"value":2},{"op":"set","path":["c"],"value":3},
      {"op":"delete","path":["zz"]},{"op":"set","path":["d"],"value":4}])"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Missing document member");
  EXPECT_EQ(root.compact(), R"({"a":1,"b":2,"c":3})");
}

TEST(DocumentPatch, PatchCountAndWalkDepthAreBounded) {
  // All these patches set the same member, so the list reaches the permitted count while the
  // document stays small.
  Patches many(max_patches, patch::Set{{Segment::name("a")}, Json::unsigned_integer(1)});
  Json root = parse("{}");
  EXPECT_TRUE(apply_patches(root, many));
  many.push_back(patch::Set{{Segment::name("b")}, Json::unsigned_integer(1)});
  Json untouched = parse("{}");
  // The count is checked before the first patch is applied, so the document stays "{}"; a patch
  // that fails partway through a list would leave the earlier ones in place.
  auto refused = apply_patches(untouched, many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Document patch count");
  EXPECT_EQ(untouched.compact(), "{}");

  // A chain of 130 nested objects under "k", so that paths of 128 and more segments exist.
  std::string deep;
  for (int i = 0; i < 130; ++i) deep += R"({"k":)";
  deep += "\"\"";
  for (int i = 0; i < 130; ++i) deep += "}";
  base::json::ReadLimits limits;
  // The nesting of 130 needs a limit above it, hence the 200 given to the reader. The empty text
  // at the bottom lies behind 130 segments.
  auto parsed = base::json::parse(deep, {.max_depth = 200});
  ASSERT_TRUE(parsed);
  const Json document = *Json::from_value(*parsed);
  auto path = [](std::size_t n) { return Path(n, Segment::name("k")); };
  // Each call starts from a fresh copy, so one case cannot alter the nesting that the next one
  // walks.
  auto run = [&](Patch p) {
    Json copy = document;
    auto status = apply_patches(copy, std::vector<Patch>{std::move(p)});
    return status ? std::string("ok") : status.error();
  };
  EXPECT_EQ(run(patch::Text{path(128), 0, 0, "x"}), "Expected text");  // walked 128, reached an object
  EXPECT_EQ(run(patch::Text{path(129), 0, 0, "x"}), "Document path depth");
  // Set and delete walk only to the parent and use the last segment there, so 129 segments are a
  // walk of 128 and pass, and 130 are refused. Text and splice walk the whole path, which puts
  // their limit one segment lower.
  EXPECT_EQ(run(patch::Set{path(129), Json::unsigned_integer(1)}), "ok");
  EXPECT_EQ(run(patch::Delete{path(129)}), "ok");
  EXPECT_EQ(run(patch::Set{path(130), Json::unsigned_integer(1)}), "Document path depth");
  EXPECT_EQ(run(patch::Splice{path(129), 0, 0, {}}), "Document path depth");
}

TEST(DocumentPatch, ApplyingChangesOnlyThePathAndLeavesSharedCopiesAlone) {
  const Json original = parse(R"({"a":{"x":[1,2]},"b":{"y":"text"}})");
  // The copy shares its nodes with the original. Applying must therefore replace the nodes along
  // the path, here the root, "a" and "x", and must not write into them.
  Json working = original;
  ASSERT_TRUE(apply_patches(working, patches(R"([{"op":"splice","path":["a","x"],"at":2,"delete":0,"items":[3]}])")));
  EXPECT_EQ(original.compact(), R"({"a":{"x":[1,2]},"b":{"y":"text"}})");
  EXPECT_EQ(working.compact(), R"({"a":{"x":[1,2,3]},"b":{"y":"text"}})");
  // same_node tells a shared node from one that is merely equal: "b" lies off the path and must
  // not have been copied, which a comparison of values could not show.
  EXPECT_TRUE(working.find("b")->same_node(*original.find("b")));
  EXPECT_FALSE(working.find("a")->same_node(*original.find("a")));
}

// The order of members is free, so op may come last, but an unknown, missing or repeated member is
// refused. A path segment is a name or a whole number from 0. The largest 64-bit offset still
// reads, because an offset is held against the text only when the patch is applied.
TEST(DocumentPatch, ReadingIsStrictAboutMembersAndPaths) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"([{"path":["a"],"value":1,"op":"set"}])", ""},
      {R"([{"op":"set","path":["a"],"value":1,"extra":0}])", "unknown field `extra`"},
      {R"([{"op":"set","path":["a"]}])", "missing field `value`"},
      {R"([{"op":"move","path":["a"]}])", "unknown variant `move`"},
      {R"([{"path":["a"]}])", "missing field `op`"},
      {R"([{"op":"set","path":[-1],"value":1}])", "invalid type"},
      {R"([{"op":"set","path":[1.5],"value":1}])", "invalid type"},
      {R"([{"op":"set","path":[true],"value":1}])", "invalid type"},
      {R"([{"op":"splice","path":[],"at":-1,"delete":0,"items":[]}])", "invalid value"},
      {R"([{"op":"text","path":[],"at":0,"delete":0.5,"text":""}])", "invalid type"},
      {R"([{"op":"text","path":[],"at":18446744073709551615,"delete":0,"text":""}])", ""},
      {R"([{"op":"delete","path":[],"path":[]}])", "duplicate field `path`"},
  };
  for (const Case& c : cases) {
    auto list = read_patches(c.text);
    if (!*c.error) {
      EXPECT_TRUE(list) << c.text << ": " << list.error();
    } else {
      ASSERT_FALSE(list) << c.text;
      // Only a part of the message is looked for, so any words the reader puts around it do not
      // matter.
      EXPECT_NE(list.error().find(c.error), std::string::npos) << c.text << ": " << list.error();
    }
  }
}

TEST(DocumentPatch, WritesPatchesAndDeltasInTheirFixedMemberOrder) {
  const std::string list =
      R"([{"op":"set","path":["a",0],"value":{"b":1.0}},{"op":"delete","path":["x"]},)"
      R"({"op":"splice","path":[],"at":1,"delete":2,"items":[null,-3]},{"op":"text","path":["t"],"at":0,"delete":1,"text":"\"é"}])";
  // Reading and writing back must give the same bytes: 1.0 keeps its fraction, é stays unescaped
  // and the quote keeps its backslash.
  EXPECT_EQ(text_of(patches(list)), list);
  // The order written is that of the format, op, path, value, and not the order in which the
  // members were read.
  EXPECT_EQ(text_of(patches(R"([{"value":5,"path":[],"op":"set"}])")), R"([{"op":"set","path":[],"value":5}])");
  // One delta of each kind, among them a row with no patches, which still writes its empty list.
  const Delta deltas[] = {delta::Root{patches(R"([{"op":"delete","path":["a"]}])")},
                          delta::Put{parse(R"({"id":"r"})")}, delta::Row{"r", {}}, delta::Remove{"r"}};
  std::string written;
  for (const Delta& d : deltas) written += *base::json::to_compact(d);
  EXPECT_EQ(written, R"({"change":"root","patches":[{"op":"delete","path":["a"]}]})"
                     R"({"change":"put","row":{"id":"r"}})"
                     R"({"change":"row","id":"r","patches":[]})"
                     R"({"change":"remove","id":"r"})");
}

// Applies the patches to a copy and compares it with the second value before giving their text, so
// each table row tests that the edit is right as well as how it is written.
std::string diff_text(std::string_view a, std::string_view b) {
  const Json before = parse(a);
  const Json after = parse(b);
  const Patches list = difference(before, after);
  Json check = before;
  EXPECT_TRUE(apply_patches(check, list));
  EXPECT_EQ(check, after) << a << " -> " << b;
  return text_of(list);
}

// A change of kind is a single set, and 1 against 1.0 counts as a change. Texts and arrays drop
// what they share at both ends: "abc" and "abXc" share "ab" and "c", which leaves an insertion at
// 2. The two ends never overlap, so "aXa" to "aa" deletes one byte at 1.
TEST(DocumentDifference, GivesTheSmallestEditOfEachKind) {
  struct Case {
    const char* before;
    const char* after;
    const char* patches;
  };
  // é and è share their first byte, yet the edit takes the whole character, at 0 with delete 2,
  // since a patch may not split one. Arrays of equal length are compared element by element, which
  // lets a text element get a text patch of its own. In objects the deletes come before the sets,
  // each group in name order.
  const Case cases[] = {
      {"{}", "{}", "[]"},
      {"[]", "[]", "[]"},
      {"null", "false", R"([{"op":"set","path":[],"value":false}])"},
      {"1", "\"1\"", R"([{"op":"set","path":[],"value":"1"}])"},
      {"[]", "{}", R"([{"op":"set","path":[],"value":{}}])"},
      {"1", "1.0", R"([{"op":"set","path":[],"value":1.0}])"},
      {"-1", "1", R"([{"op":"set","path":[],"value":1}])"},
      {R"("abc")", R"("abXc")", R"([{"op":"text","path":[],"at":2,"delete":0,"text":"X"}])"},
      {R"("aXa")", R"("aa")", R"([{"op":"text","path":[],"at":1,"delete":1,"text":""}])"},
      {R"("ab")", R"("abcd")", R"([{"op":"text","path":[],"at":2,"delete":0,"text":"cd"}])"},
      {"\"\xC3\xA9\"", "\"\xC3\xA8\"", "[{\"op\":\"text\",\"path\":[],\"at\":0,\"delete\":2,\"text\":\"\xC3\xA8\"}]"},
      {"[1,2,3]", "[1,3]", R"([{"op":"splice","path":[],"at":1,"delete":1,"items":[]}])"},
      {"[1,2]", "[1,2,3]", R"([{"op":"splice","path":[],"at":2,"delete":0,"items":[3]}])"},
      {"[]", "[{\"x\":1}]", R"([{"op":"splice","path":[],"at":0,"delete":0,"items":[{"x":1}]}])"},
      {R"([1,"a",2])", R"([0,"b",2])",
       R"([{"op":"set","path":[0],"value":0},{"op":"text","path":[1],"at":0,"delete":1,"text":"b"}])"},
      {R"({"a":1,"b":2,"c":3})", R"({"b":5,"d":4})",
       R"([{"op":"delete","path":["a"]},{"op":"delete","path":["c"]},{"op":"set","path":["b"],"value":5},)"
       R"({"op":"set","path":["d"],"value":4}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(diff_text(c.before, c.after), c.patches) << c.before << " -> " << c.after;
}

TEST(DocumentDifference, DegradesToSetsBeyondItsDepthAndCountThresholds) {
  std::string a, b;
  for (int i = 0; i < 97; ++i) a += "[", b += "[";
  a += "1", b += "2";
  for (int i = 0; i < 97; ++i) a += "]", b += "]";
  // The numbers differ 97 levels down, but the descent ends at 96 segments. The set found there
  // replaces the innermost array, [1] by [2], instead of the number in it.
  const Patches deep = difference(parse(a), parse(b));
  ASSERT_EQ(deep.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<patch::Set>(deep[0]));
  EXPECT_EQ(path_of(deep[0]).size(), 96u);

  std::vector<Member> before, after;
  for (int i = 0; i < 20000; ++i) {
    before.push_back({"m" + std::to_string(i), Json::unsigned_integer(1)});
    after.push_back({"m" + std::to_string(i), Json::unsigned_integer(2)});
  }
  const Json wide_after = Json::object(after);
  // Every one of the 20000 members differs, which would take as many sets. One set of the root
  // with the whole new value stands in for them.
  const Patches wide = difference(Json::object(before), wide_after);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_TRUE(path_of(wide[0]).empty());
  EXPECT_EQ(std::get<patch::Set>(wide[0]).value, wide_after);
}

// Values built in code can nest far beyond what the reader accepts; comparing, diffing, writing
// and dropping them must not recurse once per level.
TEST(DocumentDifference, ValuesFarDeeperThanTheReaderAcceptsStayWithinTheStack) {
  constexpr int levels = 100000;
  // Wraps the leaf in objects and arrays by turns, so that both kinds of container are gone
  // through at depth. The values differ only in the innermost number, and a comparison has to
  // reach the bottom to find it.
  const auto nested = [](std::uint64_t leaf) {
    Json v = Json::unsigned_integer(leaf);
    for (int i = 0; i < levels; ++i) v = i % 2 ? Json::array({v}) : Json::object({{"k", v}});
    return v;
  };
  const Json a = nested(1);
  const Json same = nested(1);  // built apart: no node is shared
  const Json other = nested(2);
  // Depth counts containers, and the bare number at the bottom adds none.
  EXPECT_EQ(a.depth(), static_cast<std::size_t>(levels));
  EXPECT_TRUE(a == same);
  EXPECT_FALSE(a == other);

  const std::string text = a.compact();
  EXPECT_EQ(text.size(), a.encoded_size());
  auto through_codec = base::json::to_compact(a);
  ASSERT_TRUE(through_codec);
  EXPECT_EQ(*through_codec, text);

  const Patches change = difference(a, other);
  ASSERT_EQ(change.size(), 1u);
  // The value this set carries is itself still 99904 levels deep, so writing, measuring and
  // applying the list below puts the same strain on the patch code.
  EXPECT_EQ(path_of(change[0]).size(), 96u);
  const std::string list = text_of(change);
  EXPECT_EQ(*encoded_size(change), list.size());
  Json patched = a;
  ASSERT_TRUE(apply_patches(patched, change));
  EXPECT_TRUE(patched == other);
  // The two are equal without sharing a node, so the difference has to compare them to the bottom
  // and still find nothing.
  EXPECT_TRUE(difference(a, same).empty());
}

TEST(DocumentDifference, MeasuresExactlyWhatTheWriterWrites) {
  // The measure is held against the written text and not the source text, since JSON can spell one
  // value in several ways, such as a slash with or without its backslash.
  for (const char* text : {"null", "-12", "1.5e-07", R"({"a\n":"\u001f","b":[true,false,1e300]})", "\"\\/\""}) {
    const Json value = parse(text);
    EXPECT_EQ(*encoded_size(value), value.compact().size()) << text;
    EXPECT_EQ(*encoded_size(value), base::json::to_compact(value.to_value())->size()) << text;
  }
  // Every kind, the values they carry measured without being written.
  for (const char* text :
       {R"([{"op":"set","path":["é"],"value":[1,{"x":null}]}])", R"([{"op":"set","path":[],"value":"\n\u0001"}])",
        R"([{"op":"splice","path":["s"],"at":2,"delete":1,"items":[255,{"k":"v"},[],-3,2.5]}])",
        R"([{"op":"splice","path":[0],"at":0,"delete":0,"items":[]},{"op":"delete","path":["a"]}])",
        R"([{"op":"text","path":["t",3],"at":1,"delete":2,"text":"\"x\""},{"op":"set","path":["n"],"value":null}])"}) {
    const Patches list = patches(text);
    // Offsets, path segments and carried values all add to the size, so an error in measuring any
    // one of them would show here.
    EXPECT_EQ(*encoded_size(list), text_of(list).size()) << text;
  }
}

// A record can become a document directly or by way of the codec's value. Both ways must give the
// same value, text and size, because the results are compared with each other as documents. The
// title brings in a two-byte character, quotes and a newline to escape, and the description a long
// plain text.
TEST(DocumentJson, ARecordBuiltStraightIsTheConversionOfItsValue) {
  manager::ManagedTask task;
  task.id = base::ManagedTaskId(12);
  task.title = "Caf\u00e9 \"quoted\"\n";
  task.description = std::string(3000, 'x');
  const auto straight = to_json(task);
  const auto converted = Json::from_value(base::json::to_value(task));
  ASSERT_TRUE(straight && converted);
  EXPECT_TRUE(*straight == *converted);
  EXPECT_EQ(straight->compact(), converted->compact());
  EXPECT_EQ(straight->encoded_size(), straight->compact().size());

  // Both refuse what has no text in this form.
  task.title = "\xff";
  // A lone 0xff byte is not UTF-8, and JSON has no number for infinity.
  EXPECT_EQ(to_json(task).error(), "Document encoding failed");
  EXPECT_EQ(to_json(std::vector<double>{1.5, std::numeric_limits<double>::infinity()}).error(), "Document encoding failed");
  const auto floats = to_json(std::vector<float>{0.1f, -2.5f});
  ASSERT_TRUE(floats);
  // A float keeps its own shortest text. Widened to a double first, 0.1f would be written as
  // 0.10000000149011612.
  EXPECT_EQ(floats->compact(), "[0.1,-2.5]");
}

// The same bytes as an array of number nodes.
Json numbers(std::string_view bytes) {
  std::vector<Json> items;
  // The loop variable is unsigned because plain char may be signed: 0xff would then be -1 and turn
  // into a huge number instead of 255.
  for (unsigned char byte : bytes) items.push_back(Json::unsigned_integer(byte));
  return Json::array(std::move(items));
}

const std::string every_byte = [] {
  std::string all;
  // b is an int so that the loop can end: a variable of one byte would never reach 256.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all;
}();

TEST(DocumentJson, AByteArrayIsTheArrayOfItsNumbersToEveryReaderAndWriter) {
  // The third sample is 9, 10, 99, 100 and 255, the values on either side of each change in digit
  // count; its text [9,10,99,100,255] measures 17 bytes. The single zero byte is built by count,
  // since a literal would end at it.
  for (const std::string& bytes : {std::string(), std::string(1, '\0'), std::string("\x09\x0a\x63\x64\xff"), every_byte}) {
    const Json packed = Json::byte_array(bytes);
    const Json plain = numbers(bytes);
    ASSERT_TRUE(packed.is_array() && packed.is_byte_array());
    EXPECT_EQ(packed.bytes(), bytes);
    EXPECT_EQ(packed.compact(), plain.compact());
    EXPECT_EQ(packed.encoded_size(), plain.compact().size());
    EXPECT_EQ(*base::json::to_compact(packed), plain.compact());
    EXPECT_EQ(*base::json::to_compact(packed.to_value()), plain.compact());
    EXPECT_EQ(packed.depth(), 1u);
    // Compared in both orders, since the two sides are held in different forms and either may be
    // on the left.
    EXPECT_TRUE(packed == plain);
    EXPECT_TRUE(plain == packed);
    EXPECT_TRUE(packed == Json::byte_array(bytes));
    EXPECT_EQ(packed.items().size(), bytes.size());
    EXPECT_TRUE(Json::array(packed.items()) == plain);
    EXPECT_TRUE(difference(packed, plain).empty());
  }
  // Unequal content must differ in every pairing of forms, and so must unequal lengths. An empty
  // byte array equals an ordinary empty array, while byte 1 does not equal 1.0, just as the
  // numbers 1 and 1.0 differ elsewhere.
  EXPECT_FALSE(Json::byte_array("ab") == Json::byte_array("ac"));
  EXPECT_FALSE(Json::byte_array("ab") == numbers("ac"));
  EXPECT_FALSE(Json::byte_array("\x01") == Json::byte_array("\x02\x03"));
  EXPECT_TRUE(Json::byte_array("") == Json::array());
  EXPECT_FALSE(Json::byte_array("\x01") == parse("[1.0]"));

  // Inside a document the member reads and writes as any array would, and an edit of the array
  // leaves a copy that shares its node untouched.
  const Json document = Json::object({{"screen", Json::byte_array("\x1b[1m")}, {"size", parse("[1,2]")}});
  EXPECT_EQ(document.compact(), R"({"screen":[27,91,49,109],"size":[1,2]})");
  Json edited = document;
  // The text "x" is no byte, so the edited copy can no longer be held as bytes, and the splice
  // that follows has to work on the array as the set left it.
  ASSERT_TRUE(apply_patches(edited, patches(R"([{"op":"set","path":["screen",1],"value":"x"},)"
                                            R"({"op":"splice","path":["screen"],"at":4,"delete":0,"items":[7]}])")));
  EXPECT_EQ(edited.compact(), R"({"screen":[27,"x",49,109,7],"size":[1,2]})");
  EXPECT_EQ(edited.encoded_size(), edited.compact().size());
  EXPECT_EQ(document.compact(), R"({"screen":[27,91,49,109],"size":[1,2]})");
  // The original keeps its byte form too, not only its text: the change of form happened in the
  // copy alone.
  EXPECT_TRUE(document.find("screen")->is_byte_array());
}

// A viewer holds what it read of the text, an array of numbers, and applies the patches as they
// travel; the host may hold either form. Each ends at the text of the host's new value, and the
// patches are those the same arrays of numbers give.
TEST(DocumentDifference, AByteArrayGivesTheArraysPatchesAndAViewerReachesItsText) {
  std::string screen;
  // The literal has ten characters, and i % 11 also reaches the zero byte that ends it, so the
  // screen holds zero bytes among its text. The modulus must follow the literal's length if that
  // changes.
  for (int i = 0; i < 3000; ++i) screen += static_cast<char>("\x1b[31mabc\r\n"[i % 11]);
  std::string many_changed = screen;
  // Changes every second byte, 1500 of 3000, so hardly anything is shared at the ends and the
  // changes are scattered.
  for (std::size_t i = 0; i < many_changed.size(); i += 2) many_changed[i] = 'z';
  struct Case {
    std::string before, after;
  };
  // Besides the empty cases, these cover one insertion or removal between shared ends, repeated
  // bytes where the start and end could claim the same ones ("aaaa" to "aa"), an insertion in the
  // middle that shifts the rest, and long arrays with half or all of their bytes changed.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"", "\x1b[H"},
      {"\x1b[H", ""},
      {"abcd", "aXcY"},
      {"abc", "abXYc"},
      {"abXYc", "abc"},
      {"aaaa", "aa"},
      {"abc", "xyz"},
      {screen, screen.substr(0, 1500) + "line 10" + screen.substr(1500)},
      {screen, screen.substr(0, 2990) + "\x1b[32mline 9"},
      {screen, many_changed},
      {std::string(40000, 'a'), std::string(40000, 'b')},
  };
  for (const Case& c : cases) {
    const Json before = Json::byte_array(c.before);
    const Json after = Json::byte_array(c.after);
    const Patches list = difference(before, after);
    const std::string travelled = text_of(list);
    // The patches must not depend on the form the host holds, so the same contents as plain
    // numbers have to give the very same text.
    EXPECT_EQ(travelled, text_of(difference(numbers(c.before), numbers(c.after)))) << c.after.size();
    EXPECT_EQ(*encoded_size(list), travelled.size());

    // The viewer's side starts from text alone and applies patches read back from text, so it
    // never has the byte form.
    Json viewer = parse(before.compact());
    ASSERT_TRUE(apply_patches(viewer, patches(travelled)));
    EXPECT_EQ(viewer.compact(), after.compact());
    EXPECT_EQ(viewer.encoded_size(), after.encoded_size());

    // The host applies the list as it was made to a copy in byte form. The last check of this case
    // shows that the value it was copied from kept its bytes.
    Json host = before;
    ASSERT_TRUE(apply_patches(host, list));
    EXPECT_EQ(host.compact(), after.compact());
    EXPECT_EQ(host.encoded_size(), after.encoded_size());
    EXPECT_EQ(before.bytes(), c.before);
  }
}

TEST(DocumentRows, IdentityAndChronologyFollowTheirBounds) {
  const std::string long_id(193, 'a');
  const std::string out_ok(262400, 'o');
  const std::string out_long(262401, 'o');
  // The arguments are pieces of JSON and not plain text, so callers bring their own quotes. An
  // empty output leaves the member out, whereas a quoted empty one writes it with no content.
  auto row = [](std::string id, std::string key, std::string output) {
    return R"({"id":)" + id + R"(,"key":)" + key + (output.empty() ? "" : R"(,"output":)" + output) + "}";
  };
  struct Case {
    std::string row;
    const char* error;
  };
  // Limits are tried on both sides: an id of 192 bytes passes and 193 fails, the third number of
  // the key may be 255 but not 256, and an output of 262400 bytes passes where one more fails. A
  // key is four whole numbers from 0 up, and the output must be present even if empty.
  const Case cases[] = {
      {row(R"("")", "[1,2,3,4]", R"("")"), "Invalid row identity"},
      {row("\"" + long_id + "\"", "[1,2,3,4]", R"("")"), "Invalid row identity"},
      {row("\"\xC3\xA9\"", "[1,2,3,4]", R"("")"), "Invalid row identity"},
      {R"({"key":[1,2,3,4],"output":""})", "Invalid row identity"},
      {row(R"("r")", "[1,2,3]", R"("")"), "Invalid row chronology"},
      {row(R"("r")", "[1,-1,3,4]", R"("")"), "Invalid row chronology integer"},
      {row(R"("r")", "[1,2.5,3,4]", R"("")"), "Invalid row chronology integer"},
      {row(R"("r")", "[1,2,256,3]", R"("")"), "Invalid transcript row bounds"},
      {row(R"("r")", "[1,2,3,4]", ""), "Invalid transcript row bounds"},
      {row(R"("r")", "[1,2,3,4]", "\"" + out_long + "\""), "Invalid transcript row bounds"},
      {row("\"" + std::string(192, 'a') + "\"", "[1,2,255,4]", "\"" + out_ok + "\""), ""},
  };
  for (const Case& c : cases) {
    auto identity = row_identity(parse(c.row));
    if (!*c.error) EXPECT_TRUE(identity) << c.row.substr(0, 60);
    else EXPECT_EQ(identity ? std::string("ok") : identity.error(), c.error) << c.row.substr(0, 60);
  }
  // Keys compare from the left, so a with [1,0,0,5] comes after [0,9,9,9] in spite of its smaller
  // later numbers. The keys of b and c are equal, and they come out as b, c, which is both their
  // order here and the order of their ids.
  std::vector<Json> rows = {parse(row(R"("a")", "[1,0,0,5]", R"("")")), parse(row(R"("b")", "[0,9,9,9]", R"("")")),
                            parse(row(R"("c")", "[0,9,9,9]", R"("")"))};
  sort_rows(rows);
  EXPECT_EQ(rows[0].find("id")->text(), "b");
  EXPECT_EQ(rows[1].find("id")->text(), "c");
  EXPECT_EQ(rows[2].find("id")->text(), "a");
}

}  // namespace

TEST(DocumentPatch, KeptTextSizeMatchesTheWrittenTextWhereverAnEscapeFalls) {
  // Long texts are measured eight bytes at a time: put each kind of byte at every place of three
  // such words, among plain and among multibyte neighbours, and compare with the written text.
  const std::vector<std::string> specials = {"\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", " ", "\xc3\xa9"};
  // Both fills are 24 bytes, three words of eight: the first is plain letters, the second six
  // characters of two bytes and four of three.
  const std::vector<std::string> fills = {"abcdefghijklmnopqrstuvwx", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                                                      "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"};
  for (const std::string& fill : fills)
    for (const std::string& special : specials)
      for (std::size_t at = 0; at <= fill.size(); ++at) {
        std::string s = fill;
        s.insert(at, special);
        // Some places fall inside a multibyte character, where the insertion breaks the UTF-8.
        // Those texts give no value and are passed over.
        if (auto v = Json::string(s)) {
          EXPECT_EQ(v->encoded_size(), v->compact().size()) << "at " << at << " of a text of " << s.size() << " bytes";
          auto parsed = Json::parse(v->compact());
          ASSERT_TRUE(parsed);
          // A value read from text gets its size by way of the reader, so it is checked apart from
          // the one built in code.
          EXPECT_EQ(parsed->encoded_size(), v->compact().size()) << "at " << at;
        }
      }
}

}  // namespace workspace_document_patch_test
