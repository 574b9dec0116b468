// Strict reading and canonical writing against Boost.JSON's own parser and serializer, on a
// settings-sized document (~1 MiB, read on every settings change) and on agent frames (~1.2 KB
// lines, read for every event a provider streams).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json/codec.hpp"

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Returns at least n bytes of words picked by a 64-bit linear congruential generator, so the same
// n and seed give the same text on each run. The size is checked before a word is added, so the
// result may run past n by up to 16 bytes, and n of 0 gives an empty string.
std::string filler(std::size_t n, std::uint64_t seed) {
  // Quotes, a newline and a tab need escaping in JSON, and the accented word and the arrow are
  // multi-byte UTF-8, so the string paths of readers and writers can't stay on plain ASCII.
  static const char* words[] = {"agent", "review", "the", "patch", "ünïcödé", "tests", "pass", "\"quoted\"",
                                "path/to/file.cpp", "line\nbreak", "tab\there", "done", "→", "plan"};
  std::string s;
  while (s.size() < n) {
    // Unsigned arithmetic wraps modulo 2^64, which the generator relies on; a signed seed would
    // overflow.
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    // The low bits of such a generator repeat after short periods, so the pick uses the top 31
    // bits, taken modulo the 14 words.
    s += words[(seed >> 33) % (sizeof words / sizeof words[0])];
    s += ' ';
  }
  return s;
}

// Builds the settings tree in memory. Its bulk is filler: 24 workspaces of 6 plugins of 6 tools
// give 864 descriptions of 300 bytes, about 259 KB, and 300 task bodies of 1200 bytes add 360 KB.
// Keys, escapes and the indentation of the pretty form make up the rest of the size, so changing a
// loop count changes what the settings benchmarks measure.
Value settings_document() {
  Object doc;
  doc["remote_administration"] = false;
  doc["campus_reduced_motion"] = false;
  doc["campus_provider_colors"] = Object{{"Codex", Array{10, 200, 30}}};
  doc["accounts"] = Array{};
  doc["account_environments"] = Object{};
  doc["restore_agents"] = true;
  doc["release_notes_seen"] = "1.4.2";
  doc["version"] = 1;
  // Stays above the identities handed out below, the largest of which is 304.
  doc["next_identity"] = 5000;
  Array workspaces;
  // One counter numbers workspaces, groups, plugins and profiles. A workspace uses ten values:
  // workspace w is 10w + 1, its groups 10w + 2 to 10w + 4 and its plugins 10w + 5 to 10w + 10. The
  // 24 workspaces end at 240 and the 64 profiles take 241 to 304. Tasks are numbered separately
  // from 0.
  std::uint64_t id = 1;
  for (int w = 0; w < 24; ++w) {
    Object ws;
    ws["collaboration"] = Object{{"links", Array{}}, {"specialties", Object{}}, {"revision", w}};
    ws["id"] = id++;
    // These are doubles, some with a fraction and some whole, so the writers also meet
    // floating-point numbers.
    ws["room_frames"] = Object{{"0", Array{0.0, 0.0, 640.5, 480.25}}, {"1", Array{700.0, -20.0, 300.0, 250.0}}};
    ws["name"] = "Workspace " + std::to_string(w);
    ws["directory"] = "/home/user/projects/project-" + std::to_string(w);
    ws["groups"] = Array{"Build", "Review", "Research"};
    ws["group_ids"] = Array{id, id + 1, id + 2};
    // The array above read the counter without advancing it; without this step the first plugins
    // would share their identities with the groups.
    id += 3;
    ws["seats"] = Array{4, 4, 6};
    Array plugins;
    for (int p = 0; p < 6; ++p) {
      Array tools;
      // Plugin and tool indexes stay below 10, so each tool gets its own filler seed: workspace 2,
      // plugin 3, tool 4 uses 234.
      for (int t = 0; t < 6; ++t)
        tools.push_back(Object{{"name", "tool_" + std::to_string(t)},
                               {"description", filler(300, static_cast<std::uint64_t>(w * 100 + p * 10 + t))},
                               {"inputSchema", Object{{"type", "object"}, {"properties", Object{}}}}});
      plugins.push_back(Object{{"id", id++}, {"enabled", true}, {"panel", false}, {"url", ""}, {"manifest", ""},
                               {"private", p % 2 == 0}, {"tools", std::move(tools)}, {"name", "plugin" + std::to_string(p)},
                               {"command", "/usr/bin/node"}, {"args", Array{"server.js", "--stdio"}},
                               {"env", Object{{"TOKEN_FILE", "/run/user/1000/token"}}}});
    }
    ws["plugins"] = std::move(plugins);
    workspaces.push_back(std::move(ws));
  }
  doc["workspaces"] = std::move(workspaces);
  doc["remote_workspace_bindings"] = Object{};
  Array profiles;
  for (int p = 0; p < 64; ++p)
    profiles.push_back(Object{{"id", id++}, {"own_history", true}, {"account_id", nullptr},
                              {"name", "Terminal " + std::to_string(p)}, {"workspace", p % 24}, {"group", p % 3},
                              {"executable", "claude"}, {"args", Array{"--model", "opus"}}, {"startup", false}});
  doc["profiles"] = std::move(profiles);
  doc["conversations"] = Array{};
  doc["session_history"] = Array{};
  Array tasks;
  // The creation time doesn't fit in 32 bits, so the document also holds 64-bit integers.
  for (int t = 0; t < 300; ++t)
    tasks.push_back(Object{{"id", t},
                           {"title", "Task " + std::to_string(t)},
                           {"body", filler(1200, static_cast<std::uint64_t>(t))},
                           {"workspace", t % 24},
                           {"status", "todo"},
                           {"created_at_ms", 1765600000000 + t}});
  doc["tasks"] = std::move(tasks);
  return doc;
}

// Makes 20,000 compact frames, one per string and without a line end. At roughly 1.2 KB each they
// come to some 24 MB, so a pass over them doesn't keep rereading a few cached lines.
std::vector<std::string> agent_lines() {
  std::vector<std::string> lines;
  lines.reserve(20000);
  for (int i = 0; i < 20000; ++i) {
    // One frame in five carries the other method name, but the params have the same shape in both
    // cases, which lets a single record type read each line. Fifty consecutive frames share a
    // turn: frames 0 to 49 are turn-0, frame 50 starts turn-1.
    Value frame = Object{
        {"jsonrpc", "2.0"},
        {"method", i % 5 == 0 ? "item/completed" : "item/agentMessage/delta"},
        {"params",
         Object{{"threadId", "0199a3b2-6c1e-7f00-9b1a-" + std::to_string(100000000000 + i)},
                {"turnId", "turn-" + std::to_string(i / 50)},
                {"itemId", "msg_" + std::to_string(i)},
                {"delta", filler(900, static_cast<std::uint64_t>(i))},
                {"usage", Object{{"input_tokens", 12000 + i}, {"output_tokens", 300}, {"cost", 0.0125 * i}}},
                {"flags", Array{true, false, nullptr}}}}};
    lines.push_back(base::json::to_compact(frame).value());
  }
  return lines;
}

// Built on the first call and kept for the whole run. The benchmarks call it before their timed
// loops, so generating the document is never measured, even though the library may enter a
// benchmark several times to choose its iteration count. The pretty form means that the readers
// also skip indentation.
const std::string& settings_text() {
  static const std::string text = base::json::to_pretty(settings_document()).value();
  return text;
}

// Kept for the whole run like the settings text, so the readers and writers of lines work from the
// same frames.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = agent_lines();
  return all;
}

// Counts the payload of one pass over the lines; it is called after the timed loop.
std::int64_t total_bytes(const std::vector<std::string>& all) {
  std::int64_t n = 0;
  for (const auto& l : all) n += static_cast<std::int64_t>(l.size());
  return n;
}

// Allows 16 MiB, ample for the settings document even if it grows; the other limits keep their
// defaults. Agent lines are read with the defaults alone.
base::json::ReadLimits big_limits() {
  base::json::ReadLimits limits;
  limits.max_bytes = std::size_t{16} << 20;
  return limits;
}

// The parsed tree is destroyed at the end of each iteration, so the time covers freeing it as well
// as reading. A refused document marks the benchmark as failed, so that a quick error isn't
// reported as a fast read.
void BM_SettingsStrictRead(benchmark::State& state) {
  const auto& text = settings_text();
  const auto limits = big_limits();
  for (auto _ : state) {
    auto v = base::json::parse(text, limits);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The baseline for the strict read, over the same bytes. This overload throws on malformed input,
// hence no result to check.
void BM_SettingsBoostParse(benchmark::State& state) {
  const auto& text = settings_text();
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Throughput here counts bytes written, not the size of the pretty text the tree came from.
// Compact and pretty output differ in length, so compare the writers by time rather than by bytes
// per second.
void BM_SettingsCompactWrite(benchmark::State& state) {
  const Value doc = base::json::parse(settings_text(), big_limits()).value();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto text = base::json::to_compact(doc);
    bytes += static_cast<std::int64_t>(text->size());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(bytes);
}

void BM_SettingsPrettyWrite(benchmark::State& state) {
  const Value doc = base::json::parse(settings_text(), big_limits()).value();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto text = base::json::to_pretty(doc);
    bytes += static_cast<std::int64_t>(text->size());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(bytes);
}

// Serializes the same parsed tree as the two writers above, so the difference lies in the writing
// alone.
void BM_SettingsBoostSerialize(benchmark::State& state) {
  const Value doc = base::json::parse(settings_text(), big_limits()).value();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto text = boost::json::serialize(doc);
    bytes += static_cast<std::int64_t>(text.size());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(bytes);
}

// One iteration reads all 20,000 lines, so a reported 20 ms means 1 microsecond per line. The same
// holds for the other line benchmarks.
void BM_LinesStrictRead(benchmark::State& state) {
  const auto& all = lines();
  for (auto _ : state) {
    for (const auto& line : all) {
      auto v = base::json::parse(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(all));
}

void BM_LinesBoostParse(benchmark::State& state) {
  const auto& all = lines();
  for (auto _ : state) {
    for (const auto& line : all) {
      auto v = boost::json::parse(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(all));
}

// The trees are parsed before timing starts, and one output string serves all frames.
void BM_LinesCompactWrite(benchmark::State& state) {
  std::vector<Value> docs;
  for (const auto& line : lines()) docs.push_back(base::json::parse(line).value());
  std::string out;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& doc : docs) {
      // Clearing keeps the string's capacity, so once it has grown to the longest frame, later
      // frames need no new allocation for it.
      out.clear();
      base::json::TextWriter w(out, false);
      w.value(doc);
      bytes += static_cast<std::int64_t>(out.size());
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(bytes);
}

// Unlike the compact writer above, this returns a new string for each frame, so allocating and
// freeing it is part of the measured time.
void BM_LinesBoostSerialize(benchmark::State& state) {
  std::vector<Value> docs;
  for (const auto& line : lines()) docs.push_back(base::json::parse(line).value());
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& doc : docs) {
      auto text = boost::json::serialize(doc);
      bytes += static_cast<std::int64_t>(text.size());
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(bytes);
}

// A typed frame read through the record codec, as a provider reader would.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost = 0;
};
// Pairs each JSON key with a member. The tag carries only the type, so each struct can have its
// own overload, and it makes the struct's namespace visible to argument-dependent lookup; keep the
// overload beside its struct.
inline auto json_record(base::json::tag<Usage>) {
  using base::json::field;
  return base::json::record<Usage>(field("input_tokens", &Usage::input_tokens), field("output_tokens", &Usage::output_tokens),
                                   field("cost", &Usage::cost));
}
struct Params {
  std::string thread_id;
  std::string turn_id;
  std::string item_id;
  std::string delta;
  Usage usage;
  // The generated frames hold true, false and null here, so the elements must be optional; the
  // null becomes an empty one.
  std::vector<std::optional<bool>> flags;
};
// The keys are spelled as in the frames, threadId for thread_id, and must match what agent_lines
// writes. The usage field relies on the overload for Usage above.
inline auto json_record(base::json::tag<Params>) {
  using base::json::field;
  return base::json::record<Params>(field("threadId", &Params::thread_id), field("turnId", &Params::turn_id),
                                    field("itemId", &Params::item_id), field("delta", &Params::delta),
                                    field("usage", &Params::usage), field("flags", &Params::flags));
}
struct Frame {
  std::string jsonrpc;
  std::string method;
  Params params;
};
inline auto json_record(base::json::tag<Frame>) {
  using base::json::field;
  return base::json::record<Frame>(field("jsonrpc", &Frame::jsonrpc), field("method", &Frame::method),
                                   field("params", &Frame::params));
}

// Reads the same lines as the strict and Boost readers, but into typed structs, so the three times
// compare directly.
void BM_LinesRecordRead(benchmark::State& state) {
  const auto& all = lines();
  for (auto _ : state) {
    for (const auto& line : all) {
      auto frame = base::json::read<Frame>(line);
      if (!frame) state.SkipWithError(frame.error().c_str());
      benchmark::DoNotOptimize(frame);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(all));
}

// The typed counterpart of the compact line writer: the frames are decoded beforehand and the
// output string is reused in the same way.
void BM_LinesRecordWrite(benchmark::State& state) {
  std::vector<Frame> frames;
  for (const auto& line : lines()) frames.push_back(base::json::read<Frame>(line).value());
  std::string out;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& frame : frames) {
      out.clear();
      if (!base::json::append_compact(out, frame)) state.SkipWithError("write failed");
      bytes += static_cast<std::int64_t>(out.size());
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(bytes);
}

// Registration order is the order of the report: settings before lines, reading before writing,
// with the variants of one task next to each other.
BENCHMARK(BM_SettingsStrictRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsBoostParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsCompactWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsPrettyWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsBoostSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesStrictRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesBoostParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesRecordRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesCompactWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesRecordWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesBoostSerialize)->Unit(benchmark::kMillisecond);

}  // namespace
