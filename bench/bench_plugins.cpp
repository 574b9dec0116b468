// The plugin runtime's hot paths: a worst-case panel reply parsed, bounded and expanded (it
// arrives on every refresh of a shown tab), its published form written, a tool call's round trip
// to a plugin that answers at once, and a flood of notifications during one call.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/build_paths.hpp"
#include "bench_support.hpp"
#include "base/json/access.hpp"
#include "plugin_client/plugin_client.hpp"
#include "plugin_panel/files.hpp"
#include "plugin_panel/view.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Close to 4 MiB of the most expensive members: long texts to shorten, full tables, charts and
// canvases at their limits, and files to read.
std::string worst_case_reply() {
  std::string reply = R"({"title":")" + std::string(40000, 't') + R"(","blocks":[)";
  auto add = [&](const std::string& block) {
    if (reply.back() != '[') reply += ',';
    reply += block;
  };
  std::string row = R"({"cells":[)";
  for (int i = 0; i < 16; ++i) row += std::string(i ? "," : "") + R"("cell value )" + std::to_string(i) + "\"";
  row += "]}";
  std::string rows;
  for (int i = 0; i < 500; ++i) rows += std::string(i ? "," : "") + row;
  add(R"({"type":"table","columns":["a","b","c"],"rows":[)" + rows + "]}");
  std::string values;
  for (int i = 0; i < 4096; ++i) values += std::string(i ? "," : "") + std::to_string(i * 0.5);
  for (int i = 0; i < 8; ++i) add(R"({"type":"chart","series":[{"values":[)" + values + "]}]}");
  std::string shapes;
  for (int i = 0; i < 2000; ++i) shapes += std::string(i ? "," : "") + R"({"type":"rect","x":1.5,"y":2.5,"w":3,"h":4})";
  add(R"({"type":"canvas","width":800,"height":600,"shapes":[)" + shapes + "]}");
  for (int i = 0; i < 20; ++i) add(R"({"type":"file","path":"notes.md","title":"Notes"})");
  while (reply.size() < plugin_panel::max_reply_bytes - 50000)
    add(R"({"type":"text","text":")" + std::string(40000, 'x') + R"("})");
  reply += "]}";
  return reply;
}

fs::path workspace() {
  static const fs::path folder = [] {
    fs::path path = fs::temp_directory_path() / "bench-plugins-workspace";
    fs::create_directories(path);
    std::ofstream(path / "notes.md") << std::string(64 * 1024, 'n');
    return path;
  }();
  return folder;
}

void BM_PanelParseBoundExpand(benchmark::State& state) {
  const std::string reply = worst_case_reply();
  for (auto _ : state) {
    auto view = plugin_panel::View::parse(reply);
    plugin_panel::expand_files(*view, workspace());
    plugin_panel::embed_images(*view, workspace());
    benchmark::DoNotOptimize(view);
  }
  state.counters["reply_MiB"] = static_cast<double>(reply.size()) / (1 << 20);
}
BENCHMARK(BM_PanelParseBoundExpand)->Unit(benchmark::kMillisecond);

void BM_PanelWritePublished(benchmark::State& state) {
  auto view = plugin_panel::View::parse(worst_case_reply());
  plugin_panel::expand_files(*view, workspace());
  for (auto _ : state) {
    std::string text = base::json::access::compact_text(view->to_value());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PanelWritePublished)->Unit(benchmark::kMillisecond);

plugins::PluginServer fixture() {
  return {"fixture", "/usr/bin/python3", {std::string(build_paths::source_dir()) + "/runtime/tests/fixture_mcp_plugin.py"}, {}};
}

void BM_ToolCallRoundTrip(benchmark::State& state) {
  auto client = plugin_client::McpClient::start_with_env(fixture(), workspace(), {}, 20s);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = client->call_tool("echo", boost::json::object{{"message", "ping"}}, 5s);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(answer);
  }
  bench_support::report_percentiles(state, std::move(micros));
}
BENCHMARK(BM_ToolCallRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

using bench_support::resident_kib;

void BM_NotificationFlood(benchmark::State& state) {
  auto client = plugin_client::McpClient::start_with_env(fixture(), workspace(), {}, 20s);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  long growth = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    const long before = resident_kib();
    auto answer = client->call_tool("notify", boost::json::object{{"count", 100000}}, 120s);
    growth = std::max(growth, resident_kib() - before);
    kept = client->take_notifications().size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["rss_growth_KiB"] = static_cast<double>(growth);
}
BENCHMARK(BM_NotificationFlood)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
