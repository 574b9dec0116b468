// Seeded property runs of the JSON difference: for random pairs of values, the difference applied
// to the old value gives the new one, stays within its bounds and survives its own text. A failure
// names the seed. Longer runs: LOOMHALL_PROPERTY_SEEDS=2000 (LOOMHALL_PROPERTY_FIRST_SEED to start
// elsewhere).

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "workspace_document_sync/difference.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_document_property_test {

namespace {

using namespace workspace_replication::documents;

// An unset or empty variable gives the fallback. Text that does not begin with a number reads as
// 0, which as a seed count means the loop runs no pair.
std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

class Values {
 public:
  explicit Values(std::uint64_t seed) : rng_(seed) {}

  // The distribution includes both ends, hence n - 1. Zero is handled first because 0 - 1 would
  // wrap to the largest size_t.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  // Strings drawn from characters that share lead bytes, so that edits meet inside characters.
  std::string text() {
    static const char* pieces[] = {"a", "b", "\xC3\xA9", "\xC3\xA8", "\xC3\xA0", "\xE2\x82\xAC", "\xE2\x82\xA4",
                                   "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", "\n", "\"", "\x01"};
    std::string s;
    // The count is drawn once, before the loop, so a string has 0 to 7 pieces. The quote and the
    // control characters among them need escapes in JSON, which makes the encoded length differ
    // from the byte length.
    for (std::size_t n = below(8); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  }

  // Cases 6 and 7 both fall to the default, so strings come up twice in eight draws. Unsigned 1
  // and floating 1.0 are both here so that a pair can differ in number kind alone.
  Json scalar() {
    switch (below(8)) {
      case 0: return Json();
      case 1: return Json::boolean(chance(50));
      case 2: return Json::unsigned_integer(1);
      case 3: return *Json::floating(1.0);
      case 4: return Json::signed_integer(-1);
      case 5: return Json::unsigned_integer(below(1000));
      default: return *Json::string(text());
    }
  }

  // Depth 0 gives a scalar, which ends the recursion and keeps depth - 1 from wrapping.
  Json value(std::size_t depth) {
    if (depth == 0 || chance(30)) return scalar();
    if (chance(50)) {
      std::vector<Json> items;
      for (std::size_t n = below(5); n > 0; --n) items.push_back(value(depth - 1));
      return Json::array(std::move(items));
    }
    std::vector<Member> members;
    // Up to four members share seven possible names, so Json::object can be handed the same name
    // twice.
    for (std::size_t n = below(5); n > 0; --n) members.push_back({name(), value(depth - 1)});
    return Json::object(std::move(members));
  }

  std::string name() {
    static const char* names[] = {"a", "ab", "b", "", "\xC3\xA9", "a\xC3\xA9", "z"};
    return names[below(std::size(names))];
  }

  // A variation of `v`: most of it kept, some places changed, inserted or dropped.
  Json vary(const Json& v, std::size_t depth) {
    // Replaces the whole value in 15 of 100 calls, often with another kind, before any variation
    // by kind is tried.
    if (chance(15)) return chance(50) ? scalar() : value(depth);
    switch (v.kind()) {
      case Kind::string: {
        // The old text survives as a suffix or a prefix of the new one, so the two strings have a
        // long part in common.
        std::string s(v.text());
        if (chance(50)) s += text();
        else s = text() + s;
        return *Json::string(s);
      }
      case Kind::array: {
        std::vector<Json> items = v.items();
        // The depth stops at 0 instead of wrapping; from there a replacement drawn by value(depth)
        // is a scalar.
        for (auto& item : items)
          if (chance(30)) item = vary(item, depth > 0 ? depth - 1 : 0);
        // The + 1 allows insertion after the last item. The removal below comes second and may
        // take out the item just inserted.
        if (chance(30)) items.insert(items.begin() + static_cast<std::ptrdiff_t>(below(items.size() + 1)), value(2));
        if (!items.empty() && chance(30)) items.erase(items.begin() + static_cast<std::ptrdiff_t>(below(items.size())));
        return Json::array(std::move(items));
      }
      case Kind::object: {
        std::vector<Member> members = v.members();
        for (auto& m : members)
          if (chance(30)) m.value = vary(m.value, depth > 0 ? depth - 1 : 0);
        // No name in names[] ends in "n", so the added member cannot collide with one already
        // there: "a" gives "an" and "" gives "n".
        if (chance(30)) members.push_back({name() + "n", value(2)});
        if (!members.empty() && chance(30)) members.erase(members.begin() + static_cast<std::ptrdiff_t>(below(members.size())));
        return Json::object(std::move(members));
      }
      default: return chance(50) ? v : scalar();
    }
  }

  // A single chain deeper than the difference walks, with a change at its bottom.
  std::pair<Json, Json> deep_pair() {
    // None of the pieces contains an "x", so the two strings differ even when both draws give the
    // same text.
    Json a = *Json::string(text()), b = *Json::string(text() + "x");
    // Between 96 and 125 wrappers, the same ones on both sides. Reaching the string takes one path
    // segment for each, so for chains longer than the 96 segments check_pair allows, the patch has
    // to replace something higher up.
    const std::size_t depth = 96 + below(30);
    for (std::size_t i = 0; i < depth; ++i) {
      if (chance(50)) {
        a = Json::array({a});
        b = Json::array({b});
      } else {
        a = Json::object({{"k", a}});
        b = Json::object({{"k", b}});
      }
    }
    return {a, b};
  }

  // About half of the 20000 members change from an integer to the floating value of the same
  // number, such as m7 from 7 to 7.0. That makes some ten thousand small changes to hold against
  // max_patches.
  std::pair<Json, Json> wide_pair() {
    std::vector<Member> a, b;
    const std::size_t n = 20000;
    for (std::size_t i = 0; i < n; ++i) {
      a.push_back({"m" + std::to_string(i), Json::unsigned_integer(i)});
      b.push_back({"m" + std::to_string(i), chance(50) ? Json::unsigned_integer(i) : *Json::floating(double(i))});
    }
    return {Json::object(std::move(a)), Json::object(std::move(b))};
  }

 private:
  // Each draw advances this one generator, so adding, removing or reordering a draw changes the
  // values a given seed produces from there on.
  std::mt19937_64 rng_;
};

// A failed ASSERT returns only from this function, so the caller has to look at HasFatalFailure()
// before going on.
void check_pair(const Json& before, const Json& after, std::uint64_t seed) {
  const Patches list = difference(before, after);
  ASSERT_LE(list.size(), max_patches) << "seed " << seed;
  for (const Patch& p : list) ASSERT_LE(path_of(p).size(), 96u) << "seed " << seed;
  Json applied = before;
  auto status = apply_patches(applied, list);
  ASSERT_TRUE(status) << "seed " << seed << ": " << status.error();
  ASSERT_EQ(applied, after) << "seed " << seed << "\n" << before.compact() << "\n" << after.compact();
  // The size the value reports after being patched must equal the length of its real text.
  ASSERT_EQ(applied.encoded_size(), applied.compact().size()) << "seed " << seed;
  ASSERT_EQ(applied.compact(), after.compact()) << "seed " << seed;

  // Applied in place with an undo log and taken back, the value is the one it was.
  base::json::ReadLimits deep;
  deep.max_depth = 512;
  // Parsed from text rather than copied from `before`: if the two shared parts, a change left
  // behind by the undo could show in both and the comparison would still pass. The raised depth
  // leaves room for the chains of deep_pair.
  auto unshared = base::json::parse(before.compact(), deep);
  ASSERT_TRUE(unshared) << "seed " << seed;
  Json undone = *Json::from_value(*unshared);
  PatchUndo undo;
  ASSERT_TRUE(apply_patches(undone, list, &undo)) << "seed " << seed;
  undo.roll_back(undone);
  ASSERT_EQ(undone, before) << "seed " << seed;
  ASSERT_EQ(undone.encoded_size(), undone.compact().size()) << "seed " << seed;

  std::string text;
  ASSERT_TRUE(write_patches(text, list));
  base::json::ReadLimits limits;
  limits.max_depth = 512;
  auto read = base::json::parse(text, limits);
  ASSERT_TRUE(read) << "seed " << seed;
  base::json::ReadContext cx;
  Patches again;
  ASSERT_TRUE(base::json::Codec<Patches>::read(*read, again, cx)) << "seed " << seed << ": " << cx.message();
  // The patches read back are compared through their text: writing them again must give the same
  // bytes.
  std::string text_again;
  ASSERT_TRUE(write_patches(text_again, again));
  ASSERT_EQ(text_again, text) << "seed " << seed;
  ASSERT_EQ(*encoded_size(list), text.size()) << "seed " << seed;
}

TEST(DocumentDifferenceProperty, RandomPairsRoundTripWithinBounds) {
  const std::uint64_t seeds = setting("LOOMHALL_PROPERTY_SEEDS", 200);
  const std::uint64_t first = setting("LOOMHALL_PROPERTY_FIRST_SEED", 1);
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    Values values(seed);
    Json before, after;
    // Tested before the multiples of 7, so a seed divisible by both, such as 679, runs the wide
    // pair. With the default settings, 97 and 194 are wide.
    if (seed % 97 == 0) {
      std::tie(before, after) = values.wide_pair();
    } else if (seed % 7 == 0) {
      std::tie(before, after) = values.deep_pair();
    } else {
      before = values.value(5);
      after = values.vary(before, 5);
    }
    check_pair(before, after, seed);
    if (HasFatalFailure()) return;
    // The same pair backwards turns insertions into removals and growth into shrinking.
    check_pair(after, before, seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace

}  // namespace workspace_document_property_test
