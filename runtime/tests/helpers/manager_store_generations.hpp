#pragma once
// The snapshots that the store's kill sweep commits: generation k is a valid, recovery-stable
// snapshot whose "next_id" is k and whose task texts (about `bytes` in all) depend on k, so a
// loaded file tells which generation it holds and whether it is that generation whole.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "manager_state/snapshot.hpp"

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

}  // namespace store_generations
