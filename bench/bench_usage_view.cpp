// CPU cost of the usage tracks, which run every frame for every visible agent and account card:
// reading a Codex limit report for the full bars and the compact tracks, reading a plan report,
// and one headless frame drawing the tracks of 64 agents. Budget: well under 1 ms for the frame.

#include <benchmark/benchmark.h>

#include "base/json/json.hpp"
#include "gui/headless.hpp"
#include "theme/palette.hpp"
#include "usage_view/usage_view.hpp"

namespace {

const base::json::Value& account_report() {
  static const base::json::Value report = *base::json::parse(
      R"({"primary":{"usedPercent":42.5,"windowDurationMins":300,"resetsAt":1900000000},)"
      R"("secondary":{"usedPercent":12,"windowDurationMins":10080,"resetsAt":1900300000},)"
      R"("credits":{"unlimited":false,"balance":"12.50"}})");
  return report;
}

const base::json::Value& plan_report() {
  static const base::json::Value report = *base::json::parse(
      R"({"five_hour":{"usedPercent":30,"windowDurationMins":300},)"
      R"("seven_day":{"usedPercent":61,"windowDurationMins":10080},)"
      R"("seven_day_opus":{"usedPercent":8,"windowDurationMins":10080,"scope":"opus"}})");
  return report;
}

void BM_AccountBarsRead(benchmark::State& state) {
  for (auto _ : state) {
    auto bars = usage_view::quota_rows(account_report(), 1'800'000'000);
    auto tracks = usage_view::compact_quota_rows(account_report());
    benchmark::DoNotOptimize(bars);
    benchmark::DoNotOptimize(tracks);
  }
}
BENCHMARK(BM_AccountBarsRead)->Unit(benchmark::kNanosecond);

void BM_PlanTracksRead(benchmark::State& state) {
  for (auto _ : state) {
    auto tracks = usage_view::compact_plan_rows(plan_report());
    benchmark::DoNotOptimize(tracks);
  }
}
BENCHMARK(BM_PlanTracksRead)->Unit(benchmark::kNanosecond);

// 64 agents, each with its four account tracks, its plan tracks and its context track.
void BM_TracksFrame64Agents(benchmark::State& state) {
  gui::HeadlessHost host(1380, 850);
  theme::apply(host.context().imgui());
  auto draw = [] {
    for (int agent = 0; agent < 64; ++agent) {
      usage_view::compact_quota_bars(account_report());
      usage_view::compact_quota_bars_present(plan_report());
      usage_view::compact_context_bar(52'000, 200'000);
    }
  };
  host.frame(draw);
  for (auto _ : state) {
    host.frame(draw);
    benchmark::DoNotOptimize(host.draw_data());
  }
}
BENCHMARK(BM_TracksFrame64Agents)->Unit(benchmark::kMicrosecond);

}  // namespace
