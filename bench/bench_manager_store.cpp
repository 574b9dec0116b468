// The manager state store. Goals: `commit` on the user-interface thread (validate and copy) while
// the writer is busy within 4 ms at p99 for a busy profile (M) and within one 16 ms frame for the
// largest document a change may make (L); the size gate, the whole write with and without the disk
// flush, the memory that 8 pending commits at L hold, and the two bounded journals at capacity.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/temp_folder.hpp"
#include "bench_support.hpp"
#include "manager_samples.hpp"
#include "manager_state/snapshot.hpp"
#include "manager_store/store.hpp"

namespace {

using manager::ManagerSnapshot;
using manager_samples::Size;
using Clock = std::chrono::steady_clock;

const ManagerSnapshot& sample(Size size) {
  static const ManagerSnapshot samples[] = {manager_samples::sized(Size::S), manager_samples::sized(Size::M),
                                            manager_samples::sized(Size::L)};
  return samples[static_cast<int>(size)];
}

const char* const size_names[] = {"S", "M", "L"};

// A folder on the disk, or in memory (where a flush costs nothing) for `in_memory`.
base::fs::TempFolder folder(bool in_memory) {
  if (in_memory && std::filesystem::is_directory("/dev/shm")) {
    auto made = base::fs::TempFolder::create("/dev/shm/bench-manager-store");
    if (made) return std::move(*made);
  }
  return *base::fs::TempFolder::create("bench-manager-store");
}

// Kilobytes of the process's resident memory ("VmRSS") or its peak ("VmHWM").
long status_kb(std::string_view key) { return static_cast<long>(bench_support::status_field("/proc/self/status", key)); }

// 1000 commits, each of a snapshot with one change more than the last, while the writer works
// through the queue; the queue is let drain (outside the measurement) whenever it is full.
void BM_CommitWhileWriterBusy(benchmark::State& state) {
  const Size size = static_cast<Size>(state.range(0));
  auto place = folder(true);
  std::vector<double> micros;
  for (auto _ : state) {
    auto store = manager_store::ManagerStore::start(place / "manager-state.json");
    ManagerSnapshot snapshot = sample(size);
    micros.clear();
    for (int i = 0; i < 1000; ++i) {
      snapshot.record_audit("bench", "commit", std::to_string(i));
      while (store.pending() >= manager_store::max_pending_commits) {
        store.poll();
        if (store.pending() >= manager_store::max_pending_commits) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      const auto start = Clock::now();
      auto committed = store.commit(snapshot);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!committed) state.SkipWithError(committed.error().c_str());
      store.poll();
    }
    store.wait_for_pending(std::chrono::minutes(5));
  }
  bench_support::report_percentiles(state, micros, "ms", 1000);
  state.counters["max_ms"] = *std::max_element(micros.begin(), micros.end()) / 1000;
  state.SetLabel(size_names[state.range(0)]);
}

void BM_ValidateCandidate(benchmark::State& state) {
  const ManagerSnapshot& s = sample(static_cast<Size>(state.range(0)));
  for (auto _ : state) {
    auto valid = manager_store::validate_candidate(s);
    if (!valid) state.SkipWithError(valid.error().c_str());
  }
  state.SetLabel(size_names[state.range(0)]);
}

// The whole write: validation, gate, both files with their flushes. On the disk and in memory; the
// difference is what the flushes cost.
void BM_WriteSnapshot(benchmark::State& state) {
  const ManagerSnapshot& s = sample(static_cast<Size>(state.range(0)));
  const bool in_memory = state.range(1) != 0;
  auto place = folder(in_memory);
  for (auto _ : state) {
    auto written = manager_store::write_snapshot(place / "manager-state.json", s);
    if (!written) state.SkipWithError(written.error().c_str());
  }
  state.SetLabel(std::string(size_names[state.range(0)]) + (in_memory ? " in memory (no flush cost)" : " on disk"));
}

// Resident memory while 8 commits of L, each with one change more, are pending (the writer holds
// its copy and its text as well).
void BM_EightPendingAtL(benchmark::State& state) {
  auto place = folder(true);
  long before = 0;
  long peak = 0;
  for (auto _ : state) {
    ManagerSnapshot snapshot = sample(Size::L);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    before = status_kb("VmRSS");
    auto store = manager_store::ManagerStore::start(place / "manager-state.json");
    for (int i = 0; i < 8; ++i) {
      snapshot.record_audit("bench", "pending", std::to_string(i));
      snapshot.tasks.edit(static_cast<std::size_t>(i)).title = "changed " + std::to_string(i);
      auto committed = store.commit(snapshot);
      if (!committed) state.SkipWithError(committed.error().c_str());
    }
    store.wait_for_pending(std::chrono::minutes(5));
    peak = status_kb("VmHWM");
  }
  state.counters["rss_before_MB"] = before / 1024.0;
  state.counters["peak_MB"] = peak / 1024.0;
  state.counters["peak_growth_MB"] = (peak - before) / 1024.0;
}

// One receipt into a journal at capacity: 256 receipts with 2 MiB of bodies, 4096 tombstones and
// 4096 namespaces (every store retires a namespace).
void BM_StoreReceiptAtCapacity(benchmark::State& state) {
  const ManagerSnapshot full = manager_samples::receipts();
  const manager::ToolReceipt sample = full.receipts.back();
  std::uint64_t n = 0;
  for (auto _ : state) {
    ManagerSnapshot s = full;
    manager::ToolReceipt receipt = sample;
    receipt.call_id = "bench-" + std::to_string(n++);
    s.store_receipt(std::move(receipt));
    benchmark::DoNotOptimize(s);
  }
}

// Compaction of 4096 deliveries on a fresh copy each time: the first compaction of the sample
// (which evicts payloads), the steady state of an already compacted history (what every change
// pays), and that history with one closed delivery more than the bound.
void BM_CompactDeliveryHistory(benchmark::State& state) {
  ManagerSnapshot base = manager_samples::deliveries();
  const char* what = "first compaction";
  if (state.range(0) >= 1) {
    base.compact_delivery_history();
    what = "compacted";
  }
  if (state.range(0) == 2) {
    manager::Delivery extra = base.deliveries.back();
    extra.id = 999999999;
    extra.state = manager::DeliveryState::Finished;
    extra.payload = "x";
    base.deliveries.push_back(extra);
    what = "compacted, one over the bound";
  }
  for (auto _ : state) {
    ManagerSnapshot s = base;
    s.compact_delivery_history();
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(std::to_string(base.deliveries.size()) + " deliveries, " + what);
}

}  // namespace

BENCHMARK(BM_CommitWhileWriterBusy)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ValidateCandidate)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSnapshot)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EightPendingAtL)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreReceiptAtCapacity)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompactDeliveryHistory)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
