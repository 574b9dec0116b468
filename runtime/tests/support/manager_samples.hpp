#pragma once
// Deterministic manager snapshots for tests and benchmarks. Every snapshot here passes
// `ManagerSnapshot::validate`, and the same call always builds the same snapshot (byte for byte
// when written), so golden files, timings and sizes can be compared across runs and machines.

#include <cstddef>
#include <cstdint>

#include "agent_status/agent_status.hpp"
#include "manager_state/snapshot.hpp"

namespace manager_samples {

enum class Size : std::uint8_t {
  S,  // a small profile: about 100 KB of pretty text
  M,  // a busy profile: about 2 MB
  L,  // as large as a change may make it: pretty text just under 8,323,072 bytes
  // Between the two: about 4 MiB of pretty text. Last, so that the others keep their seeds.
  ML,
};

// A busy profile of the given size: rooms, agents with canonical statuses, managers with
// policies, templates, tasks with results, reviews, cancellations, amendments, plan links, field
// references and step journals, deliveries with message chains, outcomes, pending events, a full
// audit trail, receipts, tombstones, namespaces, launches, peer hops, a peer inbox batch, handoff
// receipts, remote command receipts and a plan index.
manager::ManagerSnapshot sized(Size size);

// A settled receipt of the command "cmd-{index}" (a task-field move of task 1 + index), whose
// digest matches its command.
workspace_commands::Receipt remote_receipt(std::size_t index, std::uint64_t workspace);

// What the desktop observes of an active agent record at `observed_at_ms`: the record itself,
// unchanged.
agent_status::AgentObservation observation_of(const manager::AgentRecord& agent, std::uint64_t observed_at_ms);

// Adversarial snapshots, each at the limits of one part of the validation:
// 1000 tasks with 128 dependencies each (an acyclic graph of maximal depth and fan-out);
manager::ManagerSnapshot dependency_graph();
// 4096 deliveries: 256 pending in each of eight workspaces with correlated message chains
// (128-byte correlation identifiers, replies, eight hops), the rest settled, with payloads up to
// the 65536-byte limit as far as the document's size gate allows;
manager::ManagerSnapshot deliveries();
// 256 receipts holding 2 MiB of bodies, 4096 tombstones and 4096 namespaces.
manager::ManagerSnapshot receipts();

// One record of every kind with every optional value present (for golden files).
manager::ManagerSnapshot maximal();

// A task list for the dependency check: `count` tasks numbered from 1, each with up to
// `max_dependencies` dependencies; `flaws` in [0, 1] makes missing identifiers, self-dependencies,
// back edges (cycles) and invalid parents that likely.
manager::SharedList<manager::ManagedTask> random_dependency_tasks(std::uint64_t seed, std::size_t count,
                                                                  std::size_t max_dependencies, double flaws);

// The pretty text of a snapshot (what the store writes and the size gate measures).
std::string pretty(const manager::ManagerSnapshot& snapshot);

}  // namespace manager_samples
