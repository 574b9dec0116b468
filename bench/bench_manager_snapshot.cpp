// The manager snapshot is copied, changed and validated on the user-interface thread several
// times per decision and written whole after every change. Goals: copy + validate within 2 ms for
// a busy profile (M) and 8 ms for the largest document a change may make (L); validation of the
// adversarial dependency graph within 5 ms.

#include <benchmark/benchmark.h>

#include "manager_samples.hpp"
#include "manager_state/snapshot.hpp"

namespace {

using manager::ManagerSnapshot;
using manager_samples::Size;

const ManagerSnapshot& sample(int which) {
  static const ManagerSnapshot samples[] = {
      manager_samples::sized(Size::S), manager_samples::sized(Size::M), manager_samples::sized(Size::L),
      manager_samples::dependency_graph(), manager_samples::deliveries(), manager_samples::receipts()};
  return samples[which];
}

const char* const names[] = {"S", "M", "L", "dependency_graph", "deliveries", "receipts"};

void label(benchmark::State& state, std::size_t bytes) {
  state.SetLabel(std::string(names[state.range(0)]) + " " + std::to_string(bytes / 1000) + " KB");
}

void BM_ReadFromBytes(benchmark::State& state) {
  const std::string text = manager_samples::pretty(sample(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto snapshot = manager::read_snapshot(text);
    if (!snapshot) state.SkipWithError(snapshot.error().c_str());
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  label(state, text.size());
}

void BM_WritePretty(benchmark::State& state) {
  const ManagerSnapshot& s = sample(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = base::json::to_pretty(s);
    size = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  label(state, size);
}

void BM_WriteCompact(benchmark::State& state) {
  const ManagerSnapshot& s = sample(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = base::json::to_compact(s);
    size = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  label(state, size);
}

// What a transaction pays to take its backup.
void BM_Copy(benchmark::State& state) {
  const ManagerSnapshot& s = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ManagerSnapshot copy = s;
    benchmark::DoNotOptimize(copy);
  }
}

// A copy, then one changed task: the copy of the task list and of that task.
void BM_CopyAndChangeOneTask(benchmark::State& state) {
  const ManagerSnapshot& s = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ManagerSnapshot copy = s;
    copy.tasks.edit(copy.tasks.size() / 2).revision += 1;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_Validate(benchmark::State& state) {
  const ManagerSnapshot& s = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto valid = s.validate();
    if (!valid) state.SkipWithError(valid.error().c_str());
    benchmark::DoNotOptimize(valid);
  }
}

// What every transaction pays on the user-interface thread.
void BM_CopyAndValidate(benchmark::State& state) {
  const ManagerSnapshot& s = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ManagerSnapshot copy = s;
    auto valid = copy.validate();
    benchmark::DoNotOptimize(valid);
  }
}

// The walk that defines the dependency check, at the limits: what every change would pay without
// the linear check (a single run).
void BM_DependencyWalkAtTheLimits(benchmark::State& state) {
  const ManagerSnapshot& s = sample(3);
  for (auto _ : state) {
    auto valid = manager::detail::validate_dependency_graph_by_walk(s.tasks);
    benchmark::DoNotOptimize(valid);
  }
}

void BM_DependencyCheckAtTheLimits(benchmark::State& state) {
  const ManagerSnapshot& s = sample(3);
  for (auto _ : state) {
    auto valid = ManagerSnapshot::validate_dependency_graph(s.tasks);
    benchmark::DoNotOptimize(valid);
  }
}

BENCHMARK(BM_ReadFromBytes)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePretty)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyAndChangeOneTask)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Validate)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyAndValidate)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DependencyCheckAtTheLimits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DependencyWalkAtTheLimits)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
