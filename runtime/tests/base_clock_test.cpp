/*
 * Checks that wall time and monotonic time are kept apart, and that typed ids compare, hash and
 * print like numbers without converting into each other.
 */
#include "base/clock.hpp"
#include "base/ids.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace base_clock_test {

using namespace std::chrono_literals;

TEST(BaseClock, WallMillisecondsAreNowAndTheTestClockMovesOnlyWhenTold) {
  EXPECT_GT(base::wall_ms(), 1'600'000'000'000ULL);
  base::Clock& real = base::system_clock();
  auto first = real.now_mono();
  auto second = base::mono_now();
  EXPECT_LE(first, second);

  base::TestClock clock(5'000);
  auto start = clock.now_mono();
  EXPECT_EQ(clock.now_ms(), 5'000u);
  clock.advance(3600s);
  EXPECT_EQ(clock.now_ms(), 3'605'000u);
  EXPECT_EQ(clock.now_mono() - start, 3600s);
  // Wall time jumps back from 3'605'000 to 0 while the monotonic reading still shows 3600s since
  // the start, so durations must be taken from the latter.
  clock.set_wall_ms(0);
  EXPECT_EQ(clock.now_ms(), 0u);
  EXPECT_EQ(clock.now_mono() - start, 3600s);
}

TEST(BaseClock, WallMillisecondsTruncateTheFractionAndAreZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  EXPECT_EQ(base::wall_ms_at(epoch), 0u);
  // 1'999'999 microseconds are 1999.999 ms; the fraction is cut, not rounded up to 2000.
  EXPECT_EQ(base::wall_ms_at(epoch + 1999999us), 1999u);
  EXPECT_EQ(base::wall_ms_at(epoch - 1us), 0u);
  // The result is unsigned, so a negative count would wrap to a huge number; times before the
  // epoch give 0 instead.
  EXPECT_EQ(base::wall_ms_at(epoch - 24h * 365), 0u);
  EXPECT_EQ(base::wall_ms_at(system_clock::time_point::max()),
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           system_clock::time_point::max().time_since_epoch())
                                           .count()));
}

TEST(BaseIds, StrongIdsCompareHashAndFormatAsNumbers) {
  base::AgentId none;
  base::AgentId seven{7};
  EXPECT_TRUE(none.is_none());
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_LT(none, seven);
  EXPECT_EQ(seven, base::AgentId{7});
  EXPECT_EQ(fmt::format("agent {}", seven), "agent 7");
  EXPECT_EQ(fmt::format("{:>3}", base::GroupId{42}), " 42");
  std::unordered_set<base::WorkspaceId> set{base::WorkspaceId{1}, base::WorkspaceId{1}, base::WorkspaceId{2}};
  EXPECT_EQ(set.size(), 2u);
  // Checked at compile time: passing one kind of id where another is expected, or a bare integer,
  // must not build.
  static_assert(!std::is_convertible_v<base::AgentId, base::GroupId>);
  static_assert(!std::is_convertible_v<std::uint64_t, base::LocalTurnId>);
}

}  // namespace base_clock_test
