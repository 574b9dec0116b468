#pragma once
// The snapshots that the store's kill sweep commits, and its writer: generation k is a valid, recovery-stable
// snapshot whose "next_id" is k and whose task texts (about `bytes` in all) depend on k, so a
// loaded file tells which generation it holds and whether it is that generation whole.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/fs/fd.hpp"
#include "manager_state/snapshot.hpp"
#include "manager_store/store.hpp"
#include "plans_index/plans_index.hpp"

namespace store_generations {

inline manager::ManagerSnapshot generation(std::uint64_t k, std::size_t bytes) {
  constexpr std::size_t per_task = 60000;
  manager::ManagerSnapshot snapshot = manager::ManagerSnapshot::new_document();
  snapshot.next_id = k;
  const std::size_t count = bytes / per_task + 1;
  for (std::size_t i = 0; i < count; ++i) {
    manager::ManagedTask task;
    task.id = base::ManagedTaskId(i + 1);
    task.workspace_id = base::WorkspaceId(1);
    task.group_id = base::GroupId(1);
    task.title = fmt::format("Generation {} task {}", k, i + 1);
    task.description = fmt::format("generation {} ", k);
    task.description.append(per_task, static_cast<char>('a' + (k + i) % 26));
    task.acceptance_criteria = fmt::format("generation {} holds", k);
    snapshot.tasks.push_back(std::move(task));
  }
  return snapshot;
}

// Generation k with a plans index that changes with it as well: one plan whose title and content
// revision name k, so a loaded pair tells whether its two files are of one generation.
inline manager::ManagerSnapshot paired_generation(std::uint64_t k, std::size_t bytes) {
  manager::ManagerSnapshot snapshot = generation(k, bytes);
  plans_index::PlanIndex index;
  (void)index.observe(base::WorkspaceId(1), "design", fmt::format("Design of generation {}", k),
                      manager::ManagerSnapshot::fnv64(fmt::format("# Design {}", k)));
  snapshot.plans_index = std::move(index);
  return snapshot;
}

// The writer of the store's kill sweep, run in a child process until it is killed: loads the state
// of `folder`, then commits ever newer paired generations of about `bytes`. It writes "loaded K"
// to `out` once it has loaded generation K, and "acked K" for every acknowledged commit. Returns
// only on a failure: 3 when the state does not load, 4 when a write fails.
inline int commit_until_killed(const std::filesystem::path& folder, std::size_t bytes, int out) {
  const auto say = [&](std::string line) { return base::fs::write_all(out, line + "\n").has_value(); };
  const std::filesystem::path path = folder / manager_store::state_file_name;
  auto loaded = manager_store::load(path);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 3;
  }
  std::uint64_t k = loaded->next_id;
  auto store = manager_store::ManagerStore::start(path);
  if (!say(fmt::format("loaded {}", k))) return 4;
  for (;;) {
    auto committed = store.commit(paired_generation(k + 1, bytes));
    if (committed) {
      ++k;
      continue;
    }
    // The queue is full: wait for the writer to catch up.
    for (const auto& ack : store.wait_for_pending(std::chrono::seconds(10))) {
      if (!ack.outcome) {
        std::fprintf(stderr, "%s\n", ack.outcome.error().c_str());
        return 4;
      }
      if (!say(fmt::format("acked {}", ack.sequence))) return 4;
    }
  }
}

}  // namespace store_generations
