#include "base/result.hpp"

#include <gtest/gtest.h>

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace result_test {

TEST(Result, GateAndUncertainSentences) {
  EXPECT_EQ(base::refused_gate("request_bytes", 65536, 70000),
            "refused, no effect: request_bytes gate limit=65536 actual=70000");
  EXPECT_EQ(base::uncertain("the write may have landed"),
            "uncertain, effect may exist: the write may have landed");
  EXPECT_EQ(base::classify_failure(base::uncertain("x")), base::OutcomeClass::Uncertain);
  EXPECT_EQ(base::classify_failure("Invalid settings path"), base::OutcomeClass::Failed);
  EXPECT_EQ(base::outcome_class_name(base::OutcomeClass::Applied), "applied");
}

TEST(Result, FailCarriesTheSentence) {
  base::Result<int> r = base::failf("Each workspace supports up to {} rooms", 64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Each workspace supports up to 64 rooms");
}

}  // namespace result_test
