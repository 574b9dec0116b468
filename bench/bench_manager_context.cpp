// Every deskloom_inspect call runs on a worker thread over its own copy of the workspace's state.
// Goals on the largest state a change may make (L): one page of its largest section, the overview
// and 64 cursors on distinct records each within 50 ms, and at the peak of one page no more heap
// than the state plus twice the section's text.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "base/json/access.hpp"
#include "manager_context/manager_context.hpp"
#include "manager_samples.hpp"
#include "manager_state/snapshot.hpp"

namespace {

// Heap bytes in use (as the allocator rounds them) and the highest count since the last reset.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void count(void* p) {
  const auto now = live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void uncount(void* p) {
  live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    count(p);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = std::aligned_alloc(static_cast<std::size_t>(align),
                                   (std::max<std::size_t>(size, 1) + static_cast<std::size_t>(align) - 1) /
                                       static_cast<std::size_t>(align) * static_cast<std::size_t>(align))) {
    count(p);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (!p) return;
  uncount(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

Value take(Value& document, std::string_view key) {
  auto* object = document.if_object();
  auto found = object->find(key);
  return found == object->end() ? Value(Array()) : std::move(found->value());
}

// The L snapshot as the inspect tool handler hands a workspace's state over: every record of the
// profile (the worst case of one workspace), under the inspection's section names.
Value inspection_state() {
  Value document = base::json::to_sorted_value(manager_samples::sized(manager_samples::Size::L));
  Value handoffs = take(document, "handoffs");
  Object state;
  state["agents"] = take(document, "agents");
  state["collaboration"] = Object{{"links", Array()}, {"revision", 0}};
  state["deliveries"] = take(document, "deliveries");
  state["events"] = take(document, "pending_events");
  state["handoffs"] = handoffs.is_object() ? take(handoffs, "receipts") : Value(Array());
  state["launches"] = take(document, "launches");
  state["managers"] = take(document, "managers");
  state["outcomes"] = take(document, "outcomes");
  state["payload_diagnostics"] = take(document, "payload_diagnostics");
  state["plans"] = Array();
  state["providerCapabilities"] = Object{{"codex", Object{{"native_tools", true}}}};
  state["receipt_namespaces"] = take(document, "receipt_namespaces");
  state["receipt_tombstones"] = take(document, "receipt_tombstones");
  state["receipts"] = take(document, "receipts");
  state["rooms"] = take(document, "groups");
  state["task_step_journals"] = take(document, "task_step_journals");
  state["tasks"] = take(document, "tasks");
  state["templates"] = take(document, "templates");
  state["workspace"] = "Large workspace";
  state["workspace_configuration_revision"] = "0000000000000001";
  Value value(std::move(state));
  base::json::sort_keys(value);
  return value;
}

struct Sample {
  Value state;
  std::int64_t state_heap = 0;  // heap bytes that one copy of the state holds
  std::string largest;
  std::size_t largest_bytes = 0;
};

const Sample& sample() {
  static const Sample built = [] {
    Sample s;
    s.state = inspection_state();
    const auto before = live_bytes.load();
    {
      Value copy = s.state;
      s.state_heap = live_bytes.load() - before;
    }
    for (const auto& member : s.state.as_object()) {
      const std::size_t bytes = base::json::compact_text(member.value()).size();
      if (bytes > s.largest_bytes) {
        s.largest_bytes = bytes;
        s.largest = member.key();
      }
    }
    return s;
  }();
  return built;
}

// One call over a fresh copy of the state (the copy is the handler's and is not timed).
template <class Arguments>
void run(benchmark::State& state, const Arguments& arguments) {
  const Sample& s = sample();
  std::int64_t growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto before = live_bytes.load();
    peak_bytes.store(before);
    Value copy = s.state;
    state.ResumeTiming();
    auto answer = manager_context::inspect(std::move(copy), arguments);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    growth = peak_bytes.load() - before;
    state.ResumeTiming();
  }
  state.counters["state_MB"] = static_cast<double>(s.state_heap) / 1e6;
  state.counters["section_MB"] = static_cast<double>(s.largest_bytes) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(growth) / 1e6;
  state.counters["peak_over_state_plus_2_sections"] =
      static_cast<double>(growth) / static_cast<double>(s.state_heap + 2 * static_cast<std::int64_t>(s.largest_bytes));
}

void BM_LargestSectionFirstPage(benchmark::State& state) {
  const Value arguments(Object{{"section", sample().largest}, {"limit", 32768}});
  state.SetLabel(sample().largest);
  run(state, arguments);
}

void BM_LargestSectionLastPage(benchmark::State& state) {
  const Sample& s = sample();
  auto first = manager_context::inspect(s.state, Value(Object{{"section", s.largest}}));
  const std::uint64_t total = first->at("total_bytes").to_number<std::uint64_t>();
  // A boundary near the end: the writer's text is read once to find it.
  const std::string text = base::json::compact_text(s.state.at(s.largest));
  std::uint64_t offset = total > 32768 ? total - 32768 : 0;
  while (offset < total && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
  const Value arguments(Object{{"section", s.largest}, {"limit", 32768}, {"offset", offset},
                               {"revision", first->at("revision")}});
  state.SetLabel(s.largest);
  run(state, arguments);
}

void BM_Overview(benchmark::State& state) { run(state, Value(Object{})); }

// 64 cursors on distinct records: tasks and deliveries, alternately.
void BM_SixtyFourCursors(benchmark::State& state) {
  const Sample& s = sample();
  Array cursors;
  const auto& tasks = s.state.at("tasks").as_array();
  const auto& deliveries = s.state.at("deliveries").as_array();
  for (std::size_t i = 0; cursors.size() < 64 && (i < tasks.size() || i < deliveries.size()); ++i) {
    if (i < tasks.size()) cursors.emplace_back(Object{{"id", tasks[i].at("id")}, {"section", "tasks"}});
    if (i < deliveries.size() && cursors.size() < 64)
      cursors.emplace_back(Object{{"id", deliveries[i].at("id")}, {"section", "deliveries"}});
  }
  state.SetLabel(std::to_string(cursors.size()) + " cursors");
  run(state, Value(Object{{"records", std::move(cursors)}}));
}

BENCHMARK(BM_LargestSectionFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargestSectionLastPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Overview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SixtyFourCursors)->Unit(benchmark::kMillisecond);

}  // namespace
