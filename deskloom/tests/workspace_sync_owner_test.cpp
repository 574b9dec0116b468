// The owner's bounded registry of document sources: idle drops, eviction order, the refusal when
// nothing can go, and never-reused epochs.

#include <gtest/gtest.h>

#include "workspace_sync_owner/sources.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_sync_owner_test {

namespace {

using namespace std::chrono_literals;
using workspace_sync_owner::Sources;

const workspace_replication::StreamBinding binding{"ws", "inc"};
const auto document = *workspace_document::read_document(R"({"surface":"manager"})");

void add(Sources& sources, const std::string& key) {
  auto source = sources.fresh(binding, document);
  ASSERT_TRUE(source);
  sources.sources().insert_or_assign(key, std::move(*source));
}

TEST(WorkspaceSyncOwner, EvictsOnlySourcesIdleLongEnough) {
  base::TestClock clock;
  Sources sources(clock);
  for (int i = 0; i < 31; ++i) add(sources, "k" + std::to_string(i));
  EXPECT_TRUE(sources.room(0));
  EXPECT_EQ(sources.sources().size(), 31u);
  add(sources, "k31");
  EXPECT_EQ(sources.room(0).error(), "Host document source limit; close inactive views and retry");
  EXPECT_EQ(sources.sources().size(), 32u);
  clock.advance(4000ms);
  EXPECT_FALSE(sources.room(0));  // exactly four seconds is not enough
  clock.advance(1ms);
  EXPECT_TRUE(sources.room(0));
  EXPECT_EQ(sources.sources().size(), 31u);
  EXPECT_FALSE(sources.sources().contains("k0"));  // equal times: the first key goes

  // Asking for more than 64 MiB evicts whatever may go, then refuses.
  EXPECT_FALSE(sources.room(Sources::max_bytes + 1));
  EXPECT_TRUE(sources.sources().empty());
}

TEST(WorkspaceSyncOwner, DropsSourcesIdleForTwoMinutes) {
  base::TestClock clock;
  Sources sources(clock);
  add(sources, "old");
  clock.advance(1ms);
  add(sources, "new");
  clock.advance(119999ms);
  EXPECT_TRUE(sources.room(0));
  EXPECT_FALSE(sources.sources().contains("old"));
  EXPECT_TRUE(sources.sources().contains("new"));
}

TEST(WorkspaceSyncOwner, GenerationsAndEpochsAreNeverReused) {
  base::TestClock clock;
  Sources sources(clock);
  auto first = sources.fresh(binding, document);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->publisher.cursor().epoch, "inc:1");
  EXPECT_EQ(first->publisher.accounted_bytes(), 4u);
  sources.clear();
  auto again = sources.fresh(binding, document);
  EXPECT_EQ(again->publisher.cursor().epoch, "inc:2");
}

}  // namespace

}  // namespace workspace_sync_owner_test
