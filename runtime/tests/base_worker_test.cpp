#include "base/worker.hpp"

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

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
