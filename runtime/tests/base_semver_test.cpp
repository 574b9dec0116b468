/*
 * Runs version texts through parse, then checks the result with to_string or compare. One test
 * takes accepted texts through a full round trip and checks the error text of refused ones. The
 * other walks a list sorted from lowest to highest and compares its entries in both directions.
 * The tests share no state, so a new case is just another entry in a list, but in the sorted list
 * its position matters.
 */
#include <gtest/gtest.h>

#include "base/semver.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace base_semver_test {

namespace {

using base::semver::compare;
using base::semver::parse;

TEST(SemanticVersion, ReadsCanonicalFormsAndRefusesEverythingElse) {
  // Leading zeros are refused only in numbers: "build.01" is build metadata and "0A" contains a
  // letter, so both pass. 18446744073709551615 is the largest unsigned 64-bit value.
  for (std::string text : {"0.0.0", "1.2.3", "10.20.30", "1.2.4-beta.1", "1.0.0-alpha-a.b-c", "1.0.0+build.01",
                           "1.0.0-rc.1+sha.5114f85", "18446744073709551615.0.0", "1.0.0-0A.is.legal"}) {
    auto version = parse(text);
    ASSERT_TRUE(version) << text << ": " << version.error();
    EXPECT_EQ(base::semver::to_string(*version), text);
  }
  // The number here ending in 616 is one past the 64-bit range and must fail rather than wrap to
  // 0.
  for (std::string text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ",
                           "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-01", "1.2.3-a_b", "1.2.3+a..b", "a.b.c",
                           "18446744073709551616.0.0", "1.-2.3", "1.2.3-beta\xc3\xa9"}) {
    auto version = parse(text);
    ASSERT_FALSE(version) << text;
    EXPECT_TRUE(version.error().starts_with("Invalid semantic version \"")) << version.error();
  }
  EXPECT_EQ(parse("1.2").error(), "Invalid semantic version \"1.2\": the patch number is missing");
}

TEST(SemanticVersion, OrdersByPrecedenceIgnoringBuildMetadata) {
  // Each version is lower than the next one.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.2.4-beta.1", "1.2.4",
                             "2.0.0", "10.0.0", "18446744073709551615.0.0"};
  // Comparing all 105 pairs, not just neighbours, also catches an order that is not transitive.
  for (std::size_t low = 0; low < std::size(ascending); ++low) {
    for (std::size_t high = low + 1; high < std::size(ascending); ++high) {
      EXPECT_LT(compare(*parse(ascending[low]), *parse(ascending[high])), 0) << ascending[low] << " < " << ascending[high];
      EXPECT_GT(compare(*parse(ascending[high]), *parse(ascending[low])), 0) << ascending[high] << " > " << ascending[low];
    }
  }
  EXPECT_EQ(compare(*parse("1.0.0+a"), *parse("1.0.0+b")), 0);
  EXPECT_EQ(compare(*parse("1.0.0-x.7+1"), *parse("1.0.0-x.7")), 0);
  // Numeric identifiers compare by value; as text, "10" would come before "9".
  EXPECT_LT(compare(*parse("1.0.0-9"), *parse("1.0.0-10")), 0);
}

}  // namespace

}  // namespace base_semver_test
