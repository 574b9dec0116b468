// The session transport's hot path and its fairness: a 256 KiB message through enqueue, drain,
// encode, decode and reassembly (beside one memcpy of 256 KiB, the floor of any copy of it), and
// the scheduler draining with both lanes full, reporting the interleave it keeps.

#include <benchmark/benchmark.h>

#include <cstring>

#include "remote_transport/reassembler.hpp"
#include "remote_transport/scheduler.hpp"

namespace {

using namespace remote_transport;

AdmittedSession bench_session() {
  return AdmittedSession{.principal = "user:42",
                         .session_id = "sess-1",
                         .source_device = "dev-viewer",
                         .destination_device = "dev-host",
                         .workspace_id = "ws-1",
                         .host_incarnation = "inc-7",
                         .grant_revision = 3,
                         .connection_epoch = 11,
                         .expires_at_ms = ~std::uint64_t{0},
                         .protocol_version = 1,
                         .operations = 3};
}

void BM_Memcpy256K(benchmark::State& state) {
  const Bytes source(kMessageMax, 0x5A);
  Bytes target(kMessageMax);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageMax));
}
BENCHMARK(BM_Memcpy256K);

// One whole message of 256 KiB from the sender's queue to the receiver's hands, as 16 frames.
void BM_MessageThroughTheTransport(benchmark::State& state) {
  const AdmittedSession session = bench_session();
  const ActiveSessionGate gate(session);
  BoundedScheduler scheduler(session);
  Reassembler reassembler(session);
  const Bytes message(kMessageMax, 0x5A);
  for (auto _ : state) {
    if (!scheduler.enqueue(gate, 1000, Lane::BulkState, message)) state.SkipWithError("enqueue");
    auto frames = scheduler.drain_next(gate, 1000);
    for (Frame& frame : *frames) {
      auto bytes = encode_frame(frame);
      auto decoded = decode_frame(*bytes);
      auto outcome = reassembler.push(gate, std::move(*decoded), 1000);
      if (!outcome) state.SkipWithError("push");
      benchmark::DoNotOptimize(outcome);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageMax));
}
BENCHMARK(BM_MessageThroughTheTransport);

// Both lanes full, drained and refilled: "control_per_bulk" is the Control messages handed out per
// BulkState message while both lanes had work (8 by the lane policy).
void BM_SchedulerBothLanesFull(benchmark::State& state) {
  const AdmittedSession session = bench_session();
  const ActiveSessionGate gate(session);
  BoundedScheduler scheduler(session);
  const Bytes small(64, 1);
  double control = 0, bulk = 0;
  for (auto _ : state) {
    while (scheduler.waiting(Lane::Control) < kControlQueueMax) (void)scheduler.enqueue(gate, 1, Lane::Control, small);
    while (scheduler.waiting(Lane::BulkState) < kBulkQueueMax) (void)scheduler.enqueue(gate, 1, Lane::BulkState, small);
    for (int i = 0; i < 9; ++i) {
      auto frames = scheduler.drain_next(gate, 1);
      (frames->front().lane == Lane::Control ? control : bulk) += 1;
    }
  }
  state.counters["control_per_bulk"] = bulk > 0 ? control / bulk : 0;
}
BENCHMARK(BM_SchedulerBothLanesFull);

}  // namespace
