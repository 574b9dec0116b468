#include "base/worker.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <string>

#include <gtest/gtest.h>

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace base_worker_test {

TEST(BaseWorker, RunsDetachedUnderItsNameWithMoveOnlyArguments) {
  std::promise<std::pair<std::string, int>> seen;
  auto result = seen.get_future();
  auto owned = std::make_unique<int>(42);
  auto started = base::start_worker(
      "a-worker-with-a-long-name",
      [](std::promise<std::pair<std::string, int>> out, std::unique_ptr<int> value) {
        out.set_value({base::this_thread_name(), *value});
      },
      std::move(seen), std::move(owned));
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [name, value] = result.get();
  // Linux keeps 15 bytes of a thread's name.
  EXPECT_EQ(name, "a-worker-with-a");
  EXPECT_EQ(value, 42);
}

// A joined worker is waited for by its owner: once the Worker (or its group) is gone, the thread
// has returned, so nothing it captured can be touched afterwards.
TEST(BaseWorker, JoinedWorkersEndBeforeTheirOwnerAndFinishedOnesAreReaped) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    auto worker = base::start_joined_worker(
        "joined",
        [](std::shared_ptr<std::atomic<int>> count, std::unique_ptr<int> value) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          count->fetch_add(*value);
        },
        ran, std::make_unique<int>(1));
    ASSERT_TRUE(worker) << worker.error();
    EXPECT_TRUE(worker->joinable());
  }
  EXPECT_EQ(ran->load(), 1) << "dropping the worker waited for it";

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  base::WorkerGroup group;
  ASSERT_TRUE(group.start("quick", [](std::shared_ptr<std::atomic<int>> count) { count->fetch_add(1); }, ran));
  ASSERT_TRUE(group.start("held", [](std::shared_future<void> wait, std::shared_ptr<std::atomic<int>> count) {
    wait.wait();
    count->fetch_add(1);
  }, gate, ran));
  // The quick one finishes by itself; reaping joins it and keeps the held one.
  for (int i = 0; i < 6000 && group.size() > 1; ++i) {
    group.reap();
    if (group.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(group.size(), 1u);
  EXPECT_EQ(ran->load(), 2);
  release.set_value();
  group.join_all();
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(ran->load(), 3);
}

}  // namespace base_worker_test
