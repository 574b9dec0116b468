// Plans on their hot paths: the whole-index check that every manager transaction runs (budget
// 5 ms at 20,000 entries), the index's load and save at its 2 MiB bound, the listings the plans
// page and the manager inspection run on the user-interface thread, and the catalogue's rescan
// of unchanged plans, which should cost one metadata call each.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "base/fs/temp_folder.hpp"
#include "plan_cache/plan_cache.hpp"
#include "plans/plans.hpp"
#include "plans_index/plans_index.hpp"

namespace {

plans_index::PlanIndex index_of(std::size_t entries, std::size_t title_bytes) {
  plans_index::PlanIndex index;
  for (std::size_t i = 0; i < entries; ++i) {
    plans_index::PlanMetadata m;
    m.workspace_id = base::WorkspaceId(1 + i % 50);
    m.name = "plan-" + std::to_string(i);
    m.metadata_revision = 1;
    m.last_seen_title = std::string(title_bytes, 't');
    m.last_seen_content_revision = "0123456789abcdef";
    index.plans.push_back(std::move(m));
  }
  return index;
}

// A workspace folder whose plans folder holds `count` plans of this content.
base::fs::TempFolder workspace_with(int count, const std::string& content) {
  auto folder = base::fs::TempFolder::create("bench-plans").value();
  std::filesystem::create_directory(folder / "plans");
  for (int i = 0; i < count; ++i) {
    std::ofstream out(folder / "plans" / ("plan-" + std::to_string(i) + ".md"), std::ios::binary | std::ios::trunc);
    out << content;
  }
  return folder;
}

void BM_PlanIndexValidate20000(benchmark::State& state) {
  const auto index = index_of(plans_index::max_entries, 20);
  for (auto _ : state) benchmark::DoNotOptimize(index.validate());
}
BENCHMARK(BM_PlanIndexValidate20000)->Unit(benchmark::kMillisecond);

// The largest index of this shape that `save` still accepts: just under the 2 MiB bound. It
// is left saved at `path`.
plans_index::PlanIndex two_mebibyte_index(const std::filesystem::path& path) {
  std::size_t fits = 1000, too_big = 20000;
  while (too_big - fits > 10) {
    const std::size_t middle = (fits + too_big) / 2;
    (plans_index::save(path, index_of(middle, 60)) ? fits : too_big) = middle;
  }
  auto index = index_of(fits, 60);
  // The search just saved this size; the file is left holding it.
  base::ignore(plans_index::save(path, index));
  return index;
}

void BM_PlanIndexSave2MiB(benchmark::State& state) {
  auto folder = base::fs::TempFolder::create("bench-plans-index").value();
  const auto path = folder / "plans-index.json";
  const auto index = two_mebibyte_index(path);
  for (auto _ : state) {
    auto saved = plans_index::save(path, index);
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_PlanIndexSave2MiB)->Unit(benchmark::kMillisecond);

void BM_PlanIndexLoad2MiB(benchmark::State& state) {
  auto folder = base::fs::TempFolder::create("bench-plans-index").value();
  const auto path = folder / "plans-index.json";
  (void)two_mebibyte_index(path);
  for (auto _ : state) {
    auto loaded = plans_index::load(path);
    if (!loaded) state.SkipWithError(loaded.error().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_PlanIndexLoad2MiB)->Unit(benchmark::kMillisecond);

void BM_ListMetadata10000Files(benchmark::State& state) {
  const auto folder = workspace_with(10000, "# Plan\n");
  const std::string ws = folder.path().string();
  for (auto _ : state) benchmark::DoNotOptimize(plans::list_metadata(ws));
}
BENCHMARK(BM_ListMetadata10000Files)->Unit(benchmark::kMillisecond);

void BM_ListHashed200Of256KiB(benchmark::State& state) {
  const auto folder = workspace_with(200, "# Plan\n" + std::string(plans::max_plan_bytes - 7, 'x'));
  const std::string ws = folder.path().string();
  for (auto _ : state) benchmark::DoNotOptimize(plans::list_hashed(ws));
}
BENCHMARK(BM_ListHashed200Of256KiB)->Unit(benchmark::kMillisecond);

void BM_CatalogueRescan200Unchanged(benchmark::State& state) {
  const auto folder = workspace_with(200, "# Plan\n" + std::string(16 * 1024, 'x'));
  const std::string ws = folder.path().string();
  const auto first = plan_cache::scan(ws, true, {});
  for (auto _ : state) benchmark::DoNotOptimize(plan_cache::scan(ws, false, first.entries));
}
BENCHMARK(BM_CatalogueRescan200Unchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
