// The plan catalogue: its poller under the injectable clock, its rescan, and the real worker
// thread over a real folder.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/fs/fault.hpp"
#include "base/fs/temp_folder.hpp"
#include "plan_cache/plan_cache.hpp"
#include "../../runtime/tests/plans_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plan_cache_test {

namespace {

using namespace std::chrono_literals;
using plan_cache::PlanCatalog;
using plan_cache::Reply;
using plan_cache::Request;

using plans_test::put;

// The worker's two channel ends, held by the test so that it decides when a request is
// answered; the answers come from the real scan.
struct HeldWorker {
  std::optional<base::Receiver<Request>> requests;
  std::optional<base::Sender<Reply>> replies;
  int starts = 0;

  plan_cache::WorkerStart start() {
    return [this](base::Receiver<Request> rq, base::Sender<Reply> rp) {
      requests = std::move(rq);
      replies = std::move(rp);
      ++starts;
      return base::Worker{};
    };
  }
  std::optional<Request> take() {
    auto request = requests->try_recv();
    if (!request) return std::nullopt;
    return std::move(*request);
  }
  void answer(const Request& request) {
    auto scanned = plan_cache::scan(request.folder, true, {});
    ASSERT_TRUE(replies->send(Reply{request.folder, scanned.entries, scanned.truncated, scanned.error}));
  }
};

struct Folders {
  base::fs::TempFolder a = base::fs::TempFolder::create("catalog-a").value();
  base::fs::TempFolder b = base::fs::TempFolder::create("catalog-b").value();
  Folders() {
    std::filesystem::create_directory(a / "plans");
    put(a / "plans" / "one.md", "# One\n");
  }
};

TEST(PlanCatalog, OneRequestAtATimeAtMostOnceASecond) {
  Folders f;
  const std::string a = f.a.path().string();
  base::TestClock clock;
  HeldWorker worker;
  PlanCatalog catalog(clock, worker.start());
  EXPECT_TRUE(catalog.loading);

  catalog.poll(a);
  EXPECT_EQ(worker.starts, 1);
  auto first = worker.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->folder, a);
  EXPECT_FALSE(first->refresh);
  EXPECT_TRUE(catalog.in_flight);
  EXPECT_EQ(catalog.catalog->generation, 0u);

  clock.advance(5s);
  catalog.poll(a);  // in flight: nothing more is sent
  EXPECT_FALSE(worker.take());
  worker.answer(*first);
  catalog.poll(a);
  EXPECT_FALSE(catalog.loading);
  EXPECT_EQ(catalog.catalog->generation, 1u);
  EXPECT_EQ(catalog.catalog->folder, a);
  EXPECT_EQ(catalog.catalog->revision("one"), plans::revision("# One\n"));
  EXPECT_FALSE(catalog.catalog->revision("two"));
  // The reply arrived in the poll that sent the next request: five seconds had passed.
  auto second = worker.take();
  ASSERT_TRUE(second);

  // An identical reply keeps the shared catalogue.
  worker.answer(*second);
  const auto shared = catalog.catalog;
  catalog.poll(a);
  EXPECT_EQ(catalog.catalog, shared);
  EXPECT_FALSE(worker.take());  // sent less than a second ago
  clock.advance(999ms);
  catalog.poll(a);
  EXPECT_FALSE(worker.take());
  clock.advance(1ms);
  catalog.poll(a);
  auto third = worker.take();
  ASSERT_TRUE(third);
  worker.answer(*third);
  catalog.poll(a);

  // A refresh goes out at once, as a full rescan.
  catalog.refresh = true;
  catalog.last_request.reset();
  catalog.poll(a);
  auto full = worker.take();
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->refresh);
  EXPECT_FALSE(catalog.refresh);
}

TEST(PlanCatalog, RepliesForAFolderLeftBehindAreDropped) {
  Folders f;
  const std::string a = f.a.path().string();
  const std::string b = f.b.path().string();
  base::TestClock clock;
  HeldWorker worker;
  PlanCatalog catalog(clock, worker.start());
  catalog.poll(a);
  auto for_a = worker.take();
  catalog.poll(b);
  EXPECT_EQ(catalog.catalog->generation, 0u);
  EXPECT_TRUE(catalog.loading);
  auto for_b = worker.take();
  ASSERT_TRUE(for_a && for_b);
  worker.answer(*for_a);
  catalog.poll(b);
  EXPECT_EQ(catalog.catalog->folder, "");
  EXPECT_TRUE(catalog.loading);

  catalog.poll(a);  // back to A: it starts again from generation 0
  auto again = worker.take();
  ASSERT_TRUE(again);
  worker.answer(*for_b);
  worker.answer(*again);
  catalog.poll(a);
  EXPECT_EQ(catalog.catalog->generation, 1u);
  EXPECT_EQ(catalog.catalog->folder, a);
  EXPECT_EQ(catalog.catalog->entries.size(), 1u);

  // A worker that is gone is replaced at the next poll.
  worker.requests.reset();
  clock.advance(2s);
  catalog.poll(a);
  EXPECT_FALSE(catalog.channel);
  catalog.poll(a);
  EXPECT_EQ(worker.starts, 2);
  EXPECT_FALSE(worker.take());  // the failed attempt counts as the last request
  clock.advance(1s);
  catalog.poll(a);
  EXPECT_TRUE(worker.take());
}

TEST(PlanCatalog, ARescanReadsOnlyNewOrChangedFiles) {
  Folders f;
  const std::string a = f.a.path().string();
  for (int i = 0; i < 5; ++i) put(f.a / "plans" / ("p" + std::to_string(i) + ".md"), "# P" + std::to_string(i) + "\n");
  auto first = plan_cache::scan(a, true, {});
  ASSERT_EQ(first.entries.size(), 6u);
  EXPECT_EQ(first.error, "");

  // Any read now fails: an unchanged file must not be read at all.
  base::fs::fault::Scoped no_reads({base::fs::fault::Step::Read, 5, "", 0, -1});
  auto rescan = plan_cache::scan(a, false, first.entries);
  EXPECT_EQ(rescan.entries, first.entries);

  // Same size and time: the old revision stays until a full rescan.
  const auto one = f.a / "plans" / "one.md";
  struct stat before {};
  ASSERT_EQ(::stat(one.c_str(), &before), 0);
  put(one, "# Two\n");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, one.c_str(), times, 0), 0);
  EXPECT_EQ(plan_cache::scan(a, false, first.entries).entries, first.entries);
  auto full = plan_cache::scan(a, true, first.entries);
  // The full rescan reads, which fails here: the entry stays listed without a revision.
  const auto& entry = full.entries[0];
  EXPECT_EQ(entry.name, "one");
  EXPECT_FALSE(entry.revision);
  base::fs::fault::clear();
  EXPECT_EQ(plan_cache::scan(a, true, first.entries).entries[0].revision, plans::revision("# Two\n"));

  EXPECT_TRUE(plan_cache::scan(f.b.path().string(), true, {}).entries.empty());
  auto refused = plan_cache::scan((f.b / "nowhere").string(), false, first.entries);
  EXPECT_EQ(refused.entries, first.entries);
  EXPECT_FALSE(refused.truncated);
  EXPECT_TRUE(refused.error.ends_with("is not an existing directory")) << refused.error;
}

// The real worker thread: the catalogue follows files added and removed.
TEST(PlanCatalog, TheWorkerFollowsTheFolder) {
  Folders f;
  const std::string a = f.a.path().string();
  base::TestClock clock;
  std::atomic<int> wakes = 0;
  PlanCatalog catalog(clock);
  catalog.set_wake([&] { ++wakes; });
  const auto until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the catalogue did not follow";
      std::this_thread::sleep_for(2ms);
      catalog.poll(a);
    }
  };
  catalog.poll(a);
  // The wake runs on the worker just after the reply is queued, so a poll may take the reply first.
  until([&] { return catalog.catalog->generation == 1 && wakes.load() >= 1; });
  EXPECT_EQ(catalog.catalog->revision("one"), plans::revision("# One\n"));

  std::filesystem::remove(f.a / "plans" / "one.md");
  put(f.a / "plans" / "two.md", "# Two\n");
  clock.advance(1s);
  until([&] { return catalog.catalog->generation == 2; });
  EXPECT_FALSE(catalog.catalog->revision("one"));
  EXPECT_EQ(catalog.catalog->revision("two"), plans::revision("# Two\n"));
  EXPECT_FALSE(catalog.catalog->truncated);
}

}  // namespace

}  // namespace plan_cache_test
