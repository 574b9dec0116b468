// The dependency check of the task list.
//
// Its sentences are defined by a walk from every task over everything the task depends on, which
// costs seconds at the limits (1000 tasks of 128 dependencies each) and runs on every change.
// Whether a task fails that walk does not depend on the order of the walk: it fails exactly when a
// missing identifier or the task itself is reachable from its dependencies, or its parent is
// invalid. So one linear pass (strongly connected components, then reachability of a missing
// identifier over their condensation) finds the first failing task, and the walk runs for that
// task alone, to choose which sentence it meets first.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "manager_state/snapshot.hpp"

namespace manager {

namespace {

constexpr std::string_view cycle_sentence = "Managed task dependency cycle detected";
constexpr std::string_view missing_sentence = "Managed task references a missing dependency";
constexpr std::string_view parent_sentence = "Managed task has an invalid parent";

using TaskMap = std::unordered_map<std::uint64_t, std::size_t>;

// Identifier to position; a repeated identifier names its last task, as a map built in order would.
TaskMap index_tasks(const SharedList<ManagedTask>& tasks, bool& unique) {
  TaskMap by_id;
  by_id.reserve(tasks.size());
  unique = true;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto [at, inserted] = by_id.insert_or_assign(tasks[i].id.value, i);
    unique = unique && inserted;
  }
  return by_id;
}

base::Status walk_one(const SharedList<ManagedTask>& tasks, const TaskMap& by_id, const ManagedTask& task) {
  std::vector<std::uint64_t> stack;
  for (ManagedTaskId dependency : task.dependencies) stack.push_back(dependency.value);
  std::unordered_set<std::uint64_t> visited;
  while (!stack.empty()) {
    const std::uint64_t id = stack.back();
    stack.pop_back();
    if (id == task.id.value) return base::fail(std::string(cycle_sentence));
    if (!visited.insert(id).second) continue;
    auto found = by_id.find(id);
    if (found == by_id.end()) return base::fail(std::string(missing_sentence));
    for (ManagedTaskId dependency : tasks[found->second].dependencies) stack.push_back(dependency.value);
  }
  if (task.parent_task_id && (*task.parent_task_id == task.id || !by_id.contains(task.parent_task_id->value)))
    return base::fail(std::string(parent_sentence));
  return base::ok();
}

constexpr std::size_t missing_node = static_cast<std::size_t>(-1);

// Per task: whether it lies on a dependency cycle (itself included) or reaches a missing identifier.
std::vector<bool> reach_faults(const SharedList<ManagedTask>& tasks, const TaskMap& by_id) {
  const std::size_t n = tasks.size();
  std::vector<std::vector<std::size_t>> edges(n);
  std::vector<bool> self_loop(n, false);
  std::vector<bool> direct_missing(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    edges[i].reserve(tasks[i].dependencies.size());
    for (ManagedTaskId dependency : tasks[i].dependencies) {
      auto found = by_id.find(dependency.value);
      if (found == by_id.end()) {
        direct_missing[i] = true;
        continue;
      }
      if (found->second == i) self_loop[i] = true;
      edges[i].push_back(found->second);
    }
  }

  // Tarjan's components, without recursion. A component is numbered only after every component it
  // reaches, so the components can be settled in the order of their numbers.
  std::vector<std::size_t> index(n, missing_node), low(n, 0), component(n, missing_node);
  std::vector<bool> on_stack(n, false);
  std::vector<std::size_t> stack;
  std::vector<std::pair<std::size_t, std::size_t>> calls;  // node, next edge
  std::vector<std::size_t> component_size;
  std::size_t counter = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != missing_node) continue;
    calls.emplace_back(root, 0);
    while (!calls.empty()) {
      auto& [node, next] = calls.back();
      if (next == 0 && index[node] == missing_node) {
        index[node] = low[node] = counter++;
        stack.push_back(node);
        on_stack[node] = true;
      }
      if (next < edges[node].size()) {
        const std::size_t target = edges[node][next++];
        if (index[target] == missing_node) {
          calls.emplace_back(target, 0);
        } else if (on_stack[target]) {
          low[node] = std::min(low[node], index[target]);
        }
        continue;
      }
      if (low[node] == index[node]) {
        const std::size_t id = component_size.size();
        std::size_t size = 0;
        std::size_t member = 0;
        do {
          member = stack.back();
          stack.pop_back();
          on_stack[member] = false;
          component[member] = id;
          ++size;
        } while (member != node);
        component_size.push_back(size);
      }
      const std::size_t finished = node;
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[finished]);
    }
  }

  // Reachability of a missing identifier, successor components first.
  std::vector<bool> component_missing(component_size.size(), false);
  std::vector<std::vector<std::size_t>> members(component_size.size());
  for (std::size_t i = 0; i < n; ++i) members[component[i]].push_back(i);
  for (std::size_t c = 0; c < members.size(); ++c) {
    bool missing = false;
    for (std::size_t i : members[c]) {
      if (direct_missing[i]) missing = true;
      for (std::size_t target : edges[i])
        if (component[target] != c && component_missing[component[target]]) missing = true;
      if (missing) break;
    }
    component_missing[c] = missing;
  }

  std::vector<bool> faulty(n, false);
  for (std::size_t i = 0; i < n; ++i)
    faulty[i] = self_loop[i] || component_size[component[i]] > 1 || component_missing[component[i]];
  return faulty;
}

}  // namespace

namespace detail {

base::Status validate_dependency_graph_by_walk(const SharedList<ManagedTask>& tasks) {
  bool unique = true;
  const TaskMap by_id = index_tasks(tasks, unique);
  for (const ManagedTask& task : tasks)
    if (auto walked = walk_one(tasks, by_id, task); !walked) return walked;
  return base::ok();
}

}  // namespace detail

namespace {

// Whether the list is in the order tasks are created in: identifiers strictly ascending.
bool ascending_ids(const SharedList<ManagedTask>& tasks) {
  for (std::size_t i = 1; i < tasks.size(); ++i)
    if (tasks[i - 1].id.value >= tasks[i].id.value) return false;
  return true;
}

bool contains_id(const SharedList<ManagedTask>& ascending, std::uint64_t id) {
  const auto at = std::lower_bound(ascending.begin(), ascending.end(), id,
                                   [](const ManagedTask& task, std::uint64_t value) { return task.id.value < value; });
  return at != ascending.end() && at->id.value == id;
}

// The usual list passes without building anything: identifiers ascend, and every dependency names
// an existing task created before its dependent, so no dependency can lead back to the task.
// False when any of that does not hold (the full check then decides).
bool passes_in_creation_order(const SharedList<ManagedTask>& tasks) {
  if (!ascending_ids(tasks)) return false;
  for (const ManagedTask& task : tasks) {
    for (ManagedTaskId dependency : task.dependencies)
      if (dependency.value >= task.id.value || !contains_id(tasks, dependency.value)) return false;
    if (task.parent_task_id &&
        (*task.parent_task_id == task.id || !contains_id(tasks, task.parent_task_id->value)))
      return false;
  }
  return true;
}

}  // namespace

base::Status ManagerSnapshot::validate_dependency_graph(const SharedList<ManagedTask>& tasks) {
  if (passes_in_creation_order(tasks)) return base::ok();
  bool unique = true;
  const TaskMap by_id = index_tasks(tasks, unique);
  // A repeated identifier makes "the task itself" differ from the task its identifier names;
  // validation refuses such lists earlier, so they may take the slow road.
  if (!unique) return detail::validate_dependency_graph_by_walk(tasks);
  const std::vector<bool> faulty = reach_faults(tasks, by_id);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const ManagedTask& task = tasks[i];
    const bool bad_parent =
        task.parent_task_id && (*task.parent_task_id == task.id || !by_id.contains(task.parent_task_id->value));
    if (faulty[i] || bad_parent) return walk_one(tasks, by_id, task);
  }
  return base::ok();
}

}  // namespace manager
