// The plugin runtime's hot paths: a worst-case panel reply parsed, bounded and expanded (it
// arrives on every refresh of a shown tab), its published form written, a tool call's round trip
// to a plugin that answers at once, echo calls on the reference server beside the MCP SDK's own
// client doing the same, and a flood of notifications during one call.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/build_paths.hpp"
#include "base/fs/fd.hpp"
#include "bench_support.hpp"
#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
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

fs::path peers() { return fs::path(build_paths::source_dir()) / "tests/peers"; }

// The SDK's Client in its own process (tests/peers/bench/echo_client.mjs) with its own instance
// of server-everything, asked for rounds of echo calls over its standard streams.
class SdkEchoClient {
 public:
  base::Status start() {
    base::process::SpawnOptions options;
    options.program = "node";
    options.args = {(peers() / "bench/echo_client.mjs").string()};
    options.stdin_mode = base::process::Stdio::Pipe;
    options.stderr_mode = base::process::Stdio::Inherit;
    auto child = base::process::spawn(options);
    if (!child) return base::fail(child.error());
    child_ = std::move(*child);
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
    auto ready = line();
    if (!ready) return base::fail(ready.error());
    if (*ready != "ready") return base::fail("the SDK client said " + *ready);
    return base::ok();
  }

  // The seconds the SDK's client took for `calls` sequential echo calls.
  base::Result<double> run(std::size_t calls) {
    if (auto sent = base::fs::write_all(in_.get(), std::to_string(calls) + "\n"); !sent) return base::fail(sent.error());
    auto answer = line();
    if (!answer) return base::fail(answer.error());
    auto report = base::json::parse(*answer);
    if (!report || !report->is_object() || !report->as_object().contains("seconds"))
      return base::fail("the SDK client printed " + *answer);
    return report->at("seconds").to_number<double>();
  }

  ~SdkEchoClient() {
    in_.reset();
    child_.kill_and_reap();
  }

 private:
  base::Result<std::string> line() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      char chunk[4096];
      auto got = base::fs::read_some(out_.get(), chunk);
      if (!got) return base::fail(got.error());
      if (*got == 0) return base::fail("the SDK client ended");
      buffer_.append(chunk, *got);
    }
  }

  base::process::Child child_;
  base::fs::UniqueFd in_;
  base::fs::UniqueFd out_;
  std::string buffer_;
};

// Echo calls on server-everything, side by side with the SDK's Client: each iteration is a round
// of this client's calls followed by a round of the SDK's (not timed here), so that both meet the
// same load of the machine. Counters: "calls_per_second" (this client), "sdk_calls_per_second"
// and "ratio" (this client's over the SDK's).
void BM_EverythingEchoBesideTheSdk(benchmark::State& state) {
  constexpr std::size_t round_calls = 200;
  const fs::path everything = peers() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!fs::exists(everything)) {
    state.SkipWithError("npm test peers are not installed (make peers)");
    return;
  }
  plugins::PluginServer server{"everything", "node", {everything.string(), "stdio"}, {}};
  auto client = plugin_client::McpClient::start_with_env(server, workspace(), {}, 20s);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  SdkEchoClient sdk;
  if (auto started = sdk.start(); !started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  const boost::json::value arguments = boost::json::object{{"message", "ping"}};
  bool answered = true;
  auto echo = [&] {
    auto answer = client->call_tool("echo", arguments, 5s);
    answered = answered && answer && *answer == "Echo: ping";
  };
  for (int i = 0; i < 50; ++i) echo();
  double ours = 0, theirs = 0;
  std::size_t calls = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < round_calls; ++i) echo();
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    auto took = sdk.run(round_calls);
    state.ResumeTiming();
    if (!took) {
      state.SkipWithError(took.error().c_str());
      return;
    }
    theirs += *took;
    calls += round_calls;
  }
  if (!answered) {
    state.SkipWithError("an echo call did not answer \"Echo: ping\"");
    return;
  }
  state.counters["calls_per_second"] = static_cast<double>(calls) / ours;
  state.counters["sdk_calls_per_second"] = static_cast<double>(calls) / theirs;
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_EverythingEchoBesideTheSdk)->Iterations(20)->Unit(benchmark::kMillisecond);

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
