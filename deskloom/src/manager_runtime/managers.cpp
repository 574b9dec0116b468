#include "manager_runtime/managers.hpp"

namespace manager_runtime {

Managers Managers::load(bool persistent) {
  Managers managers;
  managers.persistent_ = persistent;
  return managers;
}

std::vector<std::uint64_t> Managers::workspace_managers(base::WorkspaceId) const { return {}; }

bool Managers::is_workspace_manager(std::uint64_t, base::WorkspaceId) const { return false; }

std::optional<std::string> Managers::room_blocker(base::WorkspaceId, base::GroupId) const { return std::nullopt; }

bool Managers::blocks_workspace(base::WorkspaceId) const { return false; }

}  // namespace manager_runtime
