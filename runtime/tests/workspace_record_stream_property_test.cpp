// Seeded runs of the record stream: random manager states are captured on the owner, and a viewer
// follows through catch-ups and snapshots across broken connections and replays; after every
// delivery its records equal the owner's. A failure names the seed and step. Longer runs:
// LOOMHALL_PROPERTY_SEEDS=500.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "manager_state/snapshot.hpp"
#include "workspace_replication/records.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_record_stream_property_test {

namespace {

using namespace workspace_replication;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

manager::ManagerSnapshot random_state(std::mt19937_64& rng, std::uint64_t round) {
  auto below = [&](std::uint64_t n) { return rng() % n; };
  manager::ManagerSnapshot s;
  for (std::uint64_t i = 1; i <= 24; ++i) {
    if (below(3) == 0) continue;
    s.groups.push_back(manager::GroupRecord{base::GroupId(i), base::WorkspaceId(1 + below(5) / 4), "room " + std::to_string(below(3))});
    manager::AgentRecord a;
    a.id = base::AgentId(i);
    a.workspace_id = base::WorkspaceId(1);
    a.group_id = base::GroupId(i);
    a.display_name = "agent";
    a.generation = round;  // never goes back, as the owner's engine guarantees
    a.busy = below(2) == 0;
    s.agents.push_back(a);
    manager::ManagedTask t;
    t.id = base::ManagedTaskId(i);
    t.workspace_id = base::WorkspaceId(1);
    t.title = "task " + std::to_string(below(4));
    t.revision = round;
    if (below(2)) t.assignee_id = base::AgentId(i);
    s.tasks.push_back(t);
  }
  return s;
}

TEST(RecordStreamProperty, ViewersFollowTheOwnerAcrossBreaksAndReplays) {
  const std::uint64_t seeds = setting("LOOMHALL_PROPERTY_SEEDS", 2);
  const std::uint64_t first = setting("LOOMHALL_PROPERTY_FIRST_SEED", 1);
  const StreamBinding binding{"ws", "inc"};
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    std::mt19937_64 rng(seed);
    HostStream host(binding);
    ViewerStream viewer(binding);
    std::vector<StreamMessage> delivered;
    auto connect = [&]() {
      viewer.drop_staging();
      auto answer = host.catchup(binding, viewer.cursor().value_or(UINT64_MAX));
      if (answer.size() == 1 && std::holds_alternative<message::ResyncRequired>(answer[0])) answer = *host.snapshot();
      return answer;
    };
    std::vector<StreamMessage> pending = connect();
    for (std::uint64_t step = 1; step <= 30; ++step) {
      ASSERT_TRUE(host.capture(random_state(rng, step), 1)) << "seed " << seed << " step " << step;
      // New events reach a connected viewer in order; sometimes the connection breaks first.
      if (rng() % 5 == 0) {
        pending = connect();
      } else {
        for (const auto& item : host.journal().items())
          if (item.sequence == host.sequence() || item.sequence > viewer.cursor().value_or(0)) pending.push_back(item.item);
      }
      const std::size_t cut = rng() % 4 == 0 ? rng() % (pending.size() + 1) : pending.size();
      bool failed = false;
      for (std::size_t i = 0; i < cut && !failed; ++i) {
        const auto before = viewer.records();
        if (!viewer.apply(pending[i])) failed = true;
        else if (std::holds_alternative<message::Event>(pending[i])) delivered.push_back(pending[i]);
        if (failed) {
          ASSERT_EQ(viewer.records(), before) << "seed " << seed << " step " << step;
        }
      }
      pending.clear();
      // A replay of an applied event changes nothing.
      if (!delivered.empty() && rng() % 3 == 0) {
        const auto before = viewer.records();
        const auto cursor = viewer.cursor();
        (void)viewer.apply(delivered[rng() % delivered.size()]);
        ASSERT_EQ(viewer.records(), before) << "seed " << seed << " step " << step;
        ASSERT_EQ(viewer.cursor(), cursor) << "seed " << seed << " step " << step;
      }
      // Whatever was cut off or refused, the next connection catches up or resends a snapshot.
      pending = connect();
      for (auto& m : pending) ASSERT_TRUE(viewer.apply(m)) << "seed " << seed << " step " << step;
      pending.clear();
      ASSERT_EQ(viewer.cursor(), host.sequence()) << "seed " << seed << " step " << step;
      ASSERT_EQ(viewer.records(), host.records()) << "seed " << seed << " step " << step;
    }
  }
}

}  // namespace

}  // namespace workspace_record_stream_property_test
