// Peer inboxes are checked when a busy agent's tool call arrives, on the user-interface thread,
// over the whole snapshot. Goal: the readiness check and the binding together within 1 ms for the
// largest document a change may make (L).

#include <benchmark/benchmark.h>

#include "manager_inbox/inbox.hpp"
#include "manager_samples.hpp"
#include "manager_state/snapshot.hpp"

namespace {

using manager::ManagerSnapshot;
using manager_samples::Size;

// The sample with `waiting` queued messages for the agent of its peer inbox batch, placed at the
// end of the deliveries (the far end of the scan).
struct Busy {
  ManagerSnapshot s;
  base::AgentId agent;
  std::string session;
};

Busy busy(Size size, int waiting) {
  Busy b{manager_samples::sized(size), {}, {}};
  const manager::PeerInboxBatch batch = b.s.peer_inboxes[0];
  b.agent = batch.actor;
  b.session = batch.session;
  const manager::Delivery turn = [&] {
    for (const manager::Delivery& d : b.s.deliveries)
      if (d.id == batch.turn) return d;
    return manager::Delivery{};
  }();
  for (int i = 0; i < waiting; ++i) {
    manager::Delivery m;
    m.id = b.s.take_next_id();
    m.workspace_id = turn.workspace_id;
    m.target_agent_id = turn.target_agent_id;
    m.process_generation = turn.process_generation;
    m.session_id = turn.session_id;
    m.kind = manager::DeliveryKind::Message;
    m.payload = std::string(2000, 'm');
    m.sender_agent_id = b.s.agents[0].id;
    b.s.deliveries.push_back(std::move(m));
  }
  return b;
}

const char* const names[] = {"S", "M", "L"};

// range(0): size; range(1): queued messages waiting for the agent (0: the idle case, a full scan).
void BM_PeerInboxReady(benchmark::State& state) {
  const Busy b = busy(static_cast<Size>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    bool ready = manager_inbox::peer_inbox_ready(b.s, b.agent, b.session, "call-2");
    benchmark::DoNotOptimize(ready);
  }
  state.SetLabel(std::string(names[state.range(0)]) + ", " + std::to_string(b.s.deliveries.size()) + " deliveries");
}

// The host's tool-call path: copy, check and bind 8 waiting messages of 2 KB.
void BM_CopyReadyAndPrepare(benchmark::State& state) {
  const Busy b = busy(static_cast<Size>(state.range(0)), 8);
  for (auto _ : state) {
    ManagerSnapshot copy = b.s;
    bool ready = manager_inbox::peer_inbox_ready(copy, b.agent, b.session, "call-2");
    auto prepared = manager_inbox::prepare_peer_inbox(copy, b.agent, b.session, "call-2");
    if (!ready || !prepared || !*prepared) state.SkipWithError("nothing was bound");
    benchmark::DoNotOptimize(copy);
  }
  state.SetLabel(names[state.range(0)]);
}

}  // namespace

BENCHMARK(BM_PeerInboxReady)->ArgsProduct({{1, 2}, {0, 8}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyReadyAndPrepare)->DenseRange(1, 2)->Unit(benchmark::kMicrosecond);
