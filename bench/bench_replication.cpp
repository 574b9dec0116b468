// Document replication hot paths at the sizes its limits allow: a 16384-patch batch applied by a
// replica near the 32 MiB bound (beside nlohmann::json::patch on the same RFC 6902 operations), a
// one-patch batch there (beside a deep copy), the difference and measure of manager documents
// (beside nlohmann::json::diff), a publisher's whole-value publish, VLD1 out and in of a 32 MiB
// batch (beside SHA-256 of its bytes), a record-stream capture, and the memory a replica holds.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <nlohmann/json.hpp>
#include <map>
#include <memory>
#include <random>

#include "base/hash.hpp"
#include "manager_state/snapshot.hpp"
#include "workspace_document_sync/publisher.hpp"
#include "workspace_document_sync/replica.hpp"
#include "workspace_document_wire/document_wire.hpp"
#include "workspace_replication/records.hpp"
#include "workspace_sync_owner/sources.hpp"

namespace {

using namespace workspace_replication;
using namespace workspace_replication::documents;

const StreamBinding binding{"ws", "inc"};
const Document manager_doc = *workspace_document::read_document(R"({"surface":"manager"})");

Json text(std::string s) { return *Json::string(std::move(s)); }

// A manager-like document of `tasks` tasks, each a nested record with an output text.
Json manager_document(std::size_t tasks, std::size_t output) {
  std::vector<Member> list;
  for (std::size_t i = 0; i < tasks; ++i) {
    std::vector<Member> deep = {{"level", Json::unsigned_integer(i)}};
    Json nested = Json::object(deep);
    for (int d = 0; d < 6; ++d) nested = Json::object({{"n", nested}, {"d", Json::unsigned_integer(d)}});
    list.push_back({"task" + std::to_string(100000 + i),
                    Json::object({{"title", text("Task " + std::to_string(i))},
                                  {"state", text("running")},
                                  {"revision", Json::unsigned_integer(1)},
                                  {"output", text(std::string(output, 'o'))},
                                  {"items", Json::array({Json::unsigned_integer(1), Json::unsigned_integer(2)})},
                                  {"nested", nested},
                                  {"spare", Json::boolean(true)}})});
  }
  return Json::object({{"tasks", Json::object(std::move(list))}, {"gauge", Json::unsigned_integer(0)}});
}

std::string task_name(std::size_t i) { return "task" + std::to_string(100000 + i); }

// 16384 patches: sets up to 8 deep, text appends to outputs, array appends and deletes.
Patches mixed_patches(std::size_t tasks, std::size_t output) {
  Patches p;
  std::mt19937_64 rng(7);
  std::map<std::string, std::size_t> lengths;  // each output's length as the list has left it
  for (std::size_t i = 0; p.size() < max_patches; ++i) {
    const std::string t = task_name(rng() % tasks);
    switch (i % 4) {
      case 0: {
        Path path{Segment::name("tasks"), Segment::name(t), Segment::name("nested")};
        for (int d = 0; d < 4; ++d) path.push_back(Segment::name("n"));
        path.push_back(Segment::name("d"));
        p.push_back(patch::Set{path, Json::unsigned_integer(i)});
        break;
      }
      case 1:
        p.push_back(patch::Splice{{Segment::name("tasks"), Segment::name(t), Segment::name("items")}, 2, 0,
                                  {Json::unsigned_integer(i)}});
        break;
      case 2: {
        auto [length, fresh] = lengths.try_emplace(t, output);
        p.push_back(patch::Text{{Segment::name("tasks"), Segment::name(t), Segment::name("output")}, length->second, 0, "line\n"});
        length->second += 5;
        break;
      }
      default:
        p.push_back(patch::Set{{Segment::name("tasks"), Segment::name(t), Segment::name("spare")}, Json::boolean(false)});
        p.push_back(patch::Delete{{Segment::name("tasks"), Segment::name(t), Segment::name("spare")}});
        break;
    }
  }
  p.resize(max_patches);
  return p;
}

nlohmann::json to_nlohmann(const Json& v) { return nlohmann::json::parse(v.compact()); }

nlohmann::json rfc6902(const Patches& patches) {
  nlohmann::json ops = nlohmann::json::array();
  for (const Patch& p : patches) {
    std::string pointer;
    for (const Segment& s : path_of(p)) pointer += "/" + (s.is_index() ? std::to_string(s.as_index()) : s.as_name());
    if (const auto* set = std::get_if<patch::Set>(&p)) {
      ops.push_back({{"op", "add"}, {"path", pointer}, {"value", to_nlohmann(set->value)}});
    } else if (std::holds_alternative<patch::Delete>(p)) {
      ops.push_back({{"op", "remove"}, {"path", pointer}});
    } else if (const auto* splice = std::get_if<patch::Splice>(&p)) {
      for (const Json& item : splice->items) ops.push_back({{"op", "add"}, {"path", pointer + "/-"}, {"value", to_nlohmann(item)}});
    } else {
      // A text edit has no RFC 6902 form: it replaces the whole string.
      ops.push_back({{"op", "replace"}, {"path", pointer}, {"value", std::string(4000, 'o') + "line\n"}});
    }
  }
  return ops;
}

constexpr std::size_t big_tasks = 2000;
constexpr std::size_t big_output = 15500;  // about 32 MiB in all

struct Big {
  Replica replica{binding, manager_doc};
  Json root = manager_document(big_tasks, big_output);
  Big() {
    Batch b;
    b.binding = binding;
    b.document = manager_doc;
    b.reset = true;
    b.cursor = {"e", 1};
    b.changes.push_back(delta::Root{{patch::Set{{}, root}}});
    auto applied = replica.apply(std::move(b), 1, "d");
    if (!applied) std::abort();
  }
};

Big& big() {
  static Big instance;
  return instance;
}

Batch increment(const Replica& r, Patches patches, std::uint64_t sequence) {
  Batch b;
  b.binding = binding;
  b.document = manager_doc;
  b.base = r.cursor();
  b.cursor = {"e", sequence};
  b.changes.push_back(delta::Root{std::move(patches)});
  return b;
}

Batch big_batch();

// A replica that alone holds its state, as one does that read its reset batch from text.
std::unique_ptr<Replica> owned_replica() {
  static const std::string text = *batch_text(big_batch());
  auto r = std::make_unique<Replica>(binding, manager_doc);
  auto b = read_batch(text);
  if (!b || !r->apply(std::move(*b), 1, "d")) std::abort();
  return r;
}

void BM_ReplicaApply16384Patches(benchmark::State& state) {
  const Patches patches = mixed_patches(big_tasks, big_output);
  std::uint64_t state_bytes = 0;
  for (auto _ : state) {
    // The batch arrives read from its text: building it is not the replica's work, nor is
    // building the replica and dropping it afterwards.
    state.PauseTiming();
    auto replica = owned_replica();
    Batch batch = increment(*replica, patches, 2);
    state.ResumeTiming();
    auto applied = replica->apply(std::move(batch), 2, "x");
    if (!applied) state.SkipWithError(applied.error().c_str());
    benchmark::DoNotOptimize(replica);
    state.PauseTiming();
    state_bytes = replica->state_bytes();
    replica.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_op"] = benchmark::Counter(static_cast<double>(max_patches),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["state_MiB"] = static_cast<double>(state_bytes) / (1 << 20);
}
BENCHMARK(BM_ReplicaApply16384Patches)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same while every node of the state is shared with a value a view still holds: the batch
// then copies each node on the paths it changes, the outputs it appends to among them.
void BM_ReplicaApply16384PatchesBesideAHeldValue(benchmark::State& state) {
  Big& b = big();
  const Patches patches = mixed_patches(big_tasks, big_output);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<Replica>(b.replica);  // shares every node
    Batch batch = increment(*copy, patches, 2);
    state.ResumeTiming();
    auto applied = copy->apply(std::move(batch), 2, "x");
    if (!applied) state.SkipWithError(applied.error().c_str());
    benchmark::DoNotOptimize(copy);
    copy.reset();  // the copied paths are freed, as a view frees the value it held
  }
  state.counters["ns_per_op"] = benchmark::Counter(static_cast<double>(max_patches),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReplicaApply16384PatchesBesideAHeldValue)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_NlohmannPatch16384Ops(benchmark::State& state) {
  const nlohmann::json doc = to_nlohmann(big().root);
  const nlohmann::json ops = rfc6902(mixed_patches(big_tasks, big_output));
  for (auto _ : state) benchmark::DoNotOptimize(doc.patch(ops));
  state.counters["ns_per_op"] = benchmark::Counter(static_cast<double>(max_patches),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NlohmannPatch16384Ops)->Unit(benchmark::kMillisecond)->Iterations(3);

const Path five_output{Segment::name("tasks"), Segment::name(task_name(5)), Segment::name("output")};

void BM_ReplicaApplyOnePatch(benchmark::State& state) {
  auto replica = owned_replica();
  // Batches alternately put a byte in front of an output and take it away, so that the state
  // stays the same size however long the run. Building each batch stays inside the timing.
  const Patches put{patch::Text{five_output, 0, 0, "x"}};
  const Patches take{patch::Text{five_output, 0, 1, ""}};
  std::uint64_t sequence = 1;
  for (auto _ : state) {
    ++sequence;
    auto applied = replica->apply(increment(*replica, sequence % 2 == 0 ? put : take, sequence), sequence, "x");
    if (!applied) state.SkipWithError(applied.error().c_str());
    benchmark::DoNotOptimize(applied);
  }
}
BENCHMARK(BM_ReplicaApplyOnePatch)->Unit(benchmark::kMicrosecond);

// The same batch while a view holds the replica's value: the path to the output is copied,
// the 2000-member task object with it. The copy of the replica's bookkeeping stays inside.
void BM_ReplicaApplyOnePatchBesideAHeldValue(benchmark::State& state) {
  Big& b = big();
  const Patches one{patch::Text{five_output, 0, 0, "x"}};
  for (auto _ : state) {
    Replica copy = b.replica;
    auto applied = copy.apply(increment(copy, one, 2), 2, "x");
    benchmark::DoNotOptimize(applied);
  }
}
BENCHMARK(BM_ReplicaApplyOnePatchBesideAHeldValue)->Unit(benchmark::kMicrosecond);

void BM_DeepCopyOf32MiBDocument(benchmark::State& state) {
  const nlohmann::json doc = to_nlohmann(big().root);
  for (auto _ : state) {
    nlohmann::json copy = doc;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopyOf32MiBDocument)->Unit(benchmark::kMillisecond);

// Manager documents of 1 and 8 MiB with one task changed.
std::pair<Json, Json> one_task_changed(std::size_t mib) {
  const std::size_t tasks = mib * 1024 * 1024 / 1100;
  Json before = manager_document(tasks, 800);
  Json after = before;
  std::vector<Json*> chain;
  Json* task = at_mut(after, Path{Segment::name("tasks"), Segment::name(task_name(tasks / 2))}, &chain).value();
  const std::int64_t change = task->set_member("state", text("done"));
  for (Json* container : chain) container->grow(change);
  return {before, after};
}

void BM_DifferenceOneTaskChanged(benchmark::State& state) {
  auto [before, after] = one_task_changed(static_cast<std::size_t>(state.range(0)));
  // Built from text, so that no node is shared and equality must look inside.
  before = *Json::parse(before.compact());
  after = *Json::parse(after.compact());
  std::size_t bytes = 0;
  for (auto _ : state) {
    Patches p = difference(before, after);
    bytes = *encoded_size(p) + *encoded_size(after);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["patch_bytes"] = static_cast<double>(*encoded_size(difference(before, after)));
  state.counters["MiB"] = static_cast<double>(after.encoded_size()) / (1 << 20);
}
BENCHMARK(BM_DifferenceOneTaskChanged)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_NlohmannDiffOneTaskChanged(benchmark::State& state) {
  auto [before, after] = one_task_changed(static_cast<std::size_t>(state.range(0)));
  const nlohmann::json a = to_nlohmann(before), b = to_nlohmann(after);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::diff(a, b));
  state.counters["patch_bytes"] = static_cast<double>(nlohmann::json::diff(a, b).dump().size());
}
BENCHMARK(BM_NlohmannDiffOneTaskChanged)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_DifferenceOutputGrownByALine(benchmark::State& state) {
  const Json before = text(std::string(1 << 20, 'o'));
  const Json after = text(std::string(1 << 20, 'o') + "one more line\n");
  for (auto _ : state) benchmark::DoNotOptimize(difference(before, after));
  state.counters["patch_bytes"] = static_cast<double>(*encoded_size(difference(before, after)));
  const nlohmann::json a = to_nlohmann(before), b = to_nlohmann(after);
  state.counters["nlohmann_patch_bytes"] = static_cast<double>(nlohmann::json::diff(a, b).dump().size());
}
BENCHMARK(BM_DifferenceOutputGrownByALine)->Unit(benchmark::kMicrosecond);

void BM_DifferenceTerminalScreen(benchmark::State& state) {
  std::vector<Json> cells, changed;
  for (int i = 0; i < 200 * 60; ++i) cells.push_back(Json::unsigned_integer(static_cast<std::uint64_t>(32 + i % 90)));
  changed = cells;
  for (int i = 0; i < 80; ++i) changed[static_cast<std::size_t>(30 * 200 + i)] = Json::unsigned_integer(35);
  const Json before = Json::array(cells), after = Json::array(changed);
  for (auto _ : state) benchmark::DoNotOptimize(difference(before, after));
  state.counters["patch_bytes"] = static_cast<double>(*encoded_size(difference(before, after)));
  const nlohmann::json a = to_nlohmann(before), b = to_nlohmann(after);
  state.counters["nlohmann_patch_bytes"] = static_cast<double>(nlohmann::json::diff(a, b).dump().size());
}
BENCHMARK(BM_DifferenceTerminalScreen)->Unit(benchmark::kMicrosecond);

void BM_PublisherValue8MiB(benchmark::State& state) {
  auto [before, after] = one_task_changed(8);
  before = *Json::parse(before.compact());
  after = *Json::parse(after.compact());
  bool flip = false;
  Publisher p(binding, "e", manager_doc);
  if (!p.value(before)) std::abort();
  for (auto _ : state) {
    flip = !flip;
    auto status = p.value(flip ? after : before);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_PublisherValue8MiB)->Unit(benchmark::kMillisecond);

Batch big_batch() {
  Batch b;
  b.binding = binding;
  b.document = manager_doc;
  b.reset = true;
  b.cursor = {"e", 1};
  b.changes.push_back(delta::Root{{patch::Set{{}, big().root}}});
  return b;
}

void BM_Vld1OutAndIn32MiB(benchmark::State& state) {
  const Batch batch = big_batch();
  std::size_t bytes = 0;
  auto round = [&] {
    auto out = document_wire::Outgoing::make("sub", 1, batch);
    document_wire::Assembly in;
    bytes = out->bytes().size();
    const auto now = document_wire::Clock::now();
    while (auto p = out->next_packet()) {
      auto r = in.accept(*p, now);
      benchmark::DoNotOptimize(r);
    }
  };
  // Untimed rounds first: the first rounds of a fresh process take each 30 MiB buffer as fresh
  // pages from the kernel (about 30,000 page faults a round, until the allocator keeps its freed
  // memory), a cost of the process's start rather than of a transfer, and the digest it is
  // compared with is measured on warm memory too.
  for (int i = 0; i < 3; ++i) round();
  for (auto _ : state) round();
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_Vld1OutAndIn32MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sha256Of32MiBBatch(benchmark::State& state) {
  const std::string bytes = *batch_text(big_batch());
  for (auto _ : state) benchmark::DoNotOptimize(base::sha256(bytes));
}
BENCHMARK(BM_Sha256Of32MiBBatch)->Unit(benchmark::kMillisecond);

void BM_HostStreamCapture8192Records(benchmark::State& state) {
  manager::ManagerSnapshot s;
  for (std::uint64_t i = 1; i <= 2048; ++i) {
    s.groups.push_back(manager::GroupRecord{base::GroupId(i), base::WorkspaceId(1), "room"});
    manager::AgentRecord a;
    a.id = base::AgentId(i);
    a.workspace_id = base::WorkspaceId(1);
    a.display_name = "agent";
    s.agents.push_back(a);
    manager::ManagedTask t;
    t.id = base::ManagedTaskId(i);
    t.workspace_id = base::WorkspaceId(1);
    t.title = "task";
    s.tasks.push_back(t);
    manager::ManagerRecord m;
    m.agent_id = base::AgentId(i);
    m.scope = manager::WorkspaceScope{base::WorkspaceId(1)};
    s.managers.push_back(m);
  }
  HostStream host(binding);
  if (!host.capture(s, 1)) std::abort();
  std::uint64_t revision = 1;
  for (auto _ : state) {
    manager::ManagedTask t = s.tasks[0];
    t.revision = ++revision;
    s.tasks.replace(0, t);
    auto status = host.capture(s, 1);
    benchmark::DoNotOptimize(status);
  }
  state.counters["records"] = static_cast<double>(host.records().size());
}
BENCHMARK(BM_HostStreamCapture8192Records)->Unit(benchmark::kMillisecond);

// Bytes in use, the large blocks glibc maps on their own included.
std::size_t in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_MemoryReplicaOf32MiBAnd2000Rows(benchmark::State& state) {
  for (auto _ : state) {
    const std::size_t start = in_use();
    auto r = std::make_unique<Replica>(binding, *workspace_document::read_document(R"({"surface":"conversation","agent":1})"));
    Batch b;
    b.binding = binding;
    b.document = r->document();
    b.reset = true;
    b.cursor = {"e", 1};
    b.total = 2000;
    b.changes.push_back(delta::Root{{patch::Set{{}, *Json::parse(R"({"display_name":"A","provider":"p","trimmed":false})")}}});
    for (int i = 0; i < 2000; ++i)
      b.changes.push_back(delta::Put{*Json::parse(R"({"id":"row)" + std::to_string(i) + R"(","key":[)" +
                                                  std::to_string(i) + R"(,0,0,0],"output":")" +
                                                  std::string(16700, 'o') + "\"}")});
    // Measured after the batch's own copy is gone: what the replica keeps.
    if (!r->apply(std::move(b), 1, "d")) std::abort();
    const std::size_t held = in_use() - start;
    state.counters["bytes_per_encoded_byte"] = static_cast<double>(held) / static_cast<double>(r->state_bytes());
    state.counters["state_MiB"] = static_cast<double>(r->state_bytes()) / (1 << 20);
    const std::size_t before_one = in_use();
    Batch one;
    one.binding = binding;
    one.document = r->document();
    one.base = r->cursor();
    one.cursor = {"e", 2};
    one.total = 2000;
    one.changes.push_back(delta::Row{"row7", {patch::Text{{Segment::name("output")}, 0, 0, "x"}}});
    if (!r->apply(std::move(one), 2, "e")) std::abort();
    state.counters["one_patch_added_KiB"] = static_cast<double>(in_use() - before_one) / 1024;
  }
}
BENCHMARK(BM_MemoryReplicaOf32MiBAnd2000Rows)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// What the owner's and the viewer's bounded holders keep in memory when filled to their bounds, as
// glibc counts bytes in use; "ratio" is that over the bound's own figure.
void report_held(benchmark::State& state, std::size_t held, std::uint64_t bound) {
  state.counters["held_MiB"] = static_cast<double>(held) / (1 << 20);
  state.counters["bound_MiB"] = static_cast<double>(bound) / (1 << 20);
  state.counters["ratio"] = static_cast<double>(held) / static_cast<double>(bound);
}

// Two transfers of a 32 MiB batch each, every chunk but the last received: 64 MiB reserved.
void BM_MemoryPacketAssemblyAtItsBound(benchmark::State& state) {
  const Batch batch = big_batch();
  for (auto _ : state) {
    auto first = document_wire::Outgoing::make("one", 1, batch);
    auto second = document_wire::Outgoing::make("two", 1, batch);
    std::vector<std::string> packets;
    for (auto* out : {&*first, &*second}) {
      const std::size_t count = (out->bytes().size() + document_wire::chunk_limit - 1) / document_wire::chunk_limit;
      for (std::size_t i = 0; i + 1 < count; ++i) packets.push_back(*out->next_packet());
    }
    const std::size_t start = in_use();
    auto in = std::make_unique<document_wire::Assembly>();
    for (const std::string& p : packets)
      if (!in->accept(p, document_wire::Clock::now())) std::abort();
    report_held(state, in_use() - start, in->reserved());
    state.counters["reserved_MiB"] = static_cast<double>(in->reserved()) / (1 << 20);
  }
}
BENCHMARK(BM_MemoryPacketAssemblyAtItsBound)->Iterations(1)->Unit(benchmark::kMillisecond);

// Four manager documents of about 16 MiB, each published by its own source.
void BM_MemoryDocumentSourcesAtTheirBound(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 4; ++i) texts.push_back(manager_document(1000 + i, 15000).compact());
    const std::size_t start = in_use();
    auto sources = std::make_unique<workspace_sync_owner::Sources>();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto document = *workspace_document::read_document(R"({"surface":"conversation","agent":)" +
                                                               std::to_string(i + 1) + "}");
      auto source = sources->fresh(binding, document);
      if (!source) std::abort();
      // A plain document under each key: the manager surface is one per workspace.
      Publisher publisher(binding, "e" + std::to_string(i), manager_doc);
      if (!publisher.value(*Json::parse(texts[i]))) std::abort();
      sources->sources().emplace(document.key() + std::to_string(i),
                                 workspace_sync_owner::Source{std::move(publisher), source->last_use, source->hold_until});
    }
    const std::size_t held = in_use() - start;
    report_held(state, held, workspace_sync_owner::Sources::max_bytes);
    state.counters["retained_MiB"] = static_cast<double>(sources->retained_bytes()) / (1 << 20);
  }
}
BENCHMARK(BM_MemoryDocumentSourcesAtTheirBound)->Iterations(1)->Unit(benchmark::kMillisecond);

// Eight snapshots of 8 MiB each.
void BM_MemorySnapshotCacheAtItsBound(benchmark::State& state) {
  for (auto _ : state) {
    const std::size_t start = in_use();
    auto cache = std::make_unique<workspace_document::SnapshotCache>();
    const workspace_document::Renderer render = [](const workspace_document::Document& d) -> base::Result<std::string> {
      return std::string(8u << 20, static_cast<char>('a' + d.key().size() % 20));
    };
    for (int i = 0; i < 8; ++i) {
      workspace_document::Request request{*workspace_document::read_document(R"({"surface":"plan","name":"p)" +
                                                                              std::to_string(i) + "\"}"),
                                          std::nullopt, 0, workspace_document::page_limit};
      if (!cache->read("view" + std::to_string(i), request, 1000, render)) std::abort();
    }
    report_held(state, in_use() - start, workspace_document::SnapshotCache::max_bytes);
    state.counters["cached_MiB"] = static_cast<double>(cache->held_bytes()) / (1 << 20);
  }
}
BENCHMARK(BM_MemorySnapshotCacheAtItsBound)->Iterations(1)->Unit(benchmark::kMillisecond);

// A host stream whose record set is just under its 4 MiB bound (rooms with long names), with the
// journal its capture filled.
void BM_MemoryRecordSetAtItsBound(benchmark::State& state) {
  for (auto _ : state) {
    manager::ManagerSnapshot s;
    for (std::uint64_t i = 1; i <= 7600; ++i)
      s.groups.push_back(manager::GroupRecord{base::GroupId(i), base::WorkspaceId(1), std::string(490, 'r')});
    const std::size_t start = in_use();
    auto host = std::make_unique<HostStream>(binding);
    auto captured = host->capture(s, 1);
    if (!captured) state.SkipWithError("the record set is over its bound");
    std::uint64_t total = 2;
    for (const auto& [key, record] : host->records()) total += key.size() + base::json::to_compact(record)->size() + 4;
    report_held(state, in_use() - start, 4194304);
    state.counters["set_MiB"] = static_cast<double>(total) / (1 << 20);
  }
}
BENCHMARK(BM_MemoryRecordSetAtItsBound)->Iterations(1)->Unit(benchmark::kMillisecond);
