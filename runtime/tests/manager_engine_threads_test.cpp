// The store's writer holds copies of the engine's state on its own thread while the engine goes on
// changing the state on the owner's thread: the copies share records with the engine, so this runs
// under ThreadSanitizer too. Every copy must still write the bytes it had when it was taken.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "manager/engine.hpp"
#include "manager_engine_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_engine_threads_test {

namespace {

using namespace manager;
using namespace engine_support;

TEST(ManagerEngineThreads, StoreWriterWritesItsCopiesWhileTheEngineChangesTheState) {
  ManagerEngine engine = engine_over(small_state());
  auto [to_writer, from_owner] = base::bounded<std::pair<ManagerSnapshot, std::string>>(4);
  std::vector<std::string> mismatches;
  std::size_t written = 0;
  std::thread writer([&, from_owner = std::move(from_owner)]() mutable {
    while (auto commit = from_owner.recv()) {
      auto bytes = base::json::to_pretty(commit->first);
      const std::string compact_bytes = compact(commit->first);
      if (!bytes || compact_bytes != commit->second) mismatches.push_back(commit->second.substr(0, 80));
      ++written;
    }
  });

  std::size_t sent = 0;
  for (int round = 0; round < 60; ++round) {
    ManagerCommand::CreateTask create;
    create.title = "Task " + std::to_string(round);
    create.description = "Do part " + std::to_string(round);
    create.acceptance_criteria = "It works.";
    create.group_id = GroupId(10);
    auto created = engine.apply(Actor::user(), ManagerCommand(create));
    ASSERT_TRUE(created) << created.error();
    const ManagedTask task = engine.snapshot().tasks.back();
    ManagerCommand::CancelTask cancel;
    cancel.task_id = task.id;
    cancel.expected_task_revision = task.revision;
    cancel.reason = "Round " + std::to_string(round);
    cancel.recorded_at = 1700000000 + round;
    if (round % 2) {
      ASSERT_TRUE(engine.apply(Actor::of(AgentId(100)), ManagerCommand(cancel)));
    }
    ASSERT_TRUE(engine.transaction([&] {
      return engine.enqueue_manager_trigger(AgentId(100), ManagerTriggerKind::WorkerReport, task.id.value, round,
                                            "report " + std::to_string(round));
    }));
    auto queued = engine.transaction([&] {
      return engine.queue_delivery(WorkspaceId(1), AgentId(200), std::nullopt, 0, DeliveryKind::Message, "hello");
    });
    ASSERT_TRUE(queued) << queued.error();
    if (auto next = engine.next_dispatch(AgentId(200))) {
      ASSERT_TRUE(engine.mark_sent(next->id, "turn"));
    }

    // A commit: the writer gets its own copy, and the bytes it must find in it.
    ManagerSnapshot copy = engine.snapshot();
    std::string expected = compact(copy);
    ASSERT_TRUE(to_writer.send({std::move(copy), std::move(expected)}));
    ++sent;
  }
  { auto closing = std::move(to_writer); }
  writer.join();
  EXPECT_EQ(written, sent);
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
}

}  // namespace

}  // namespace manager_engine_threads_test
