#include "storage/settings.hpp"

#include <limits>

#include "base/text.hpp"
#include "profile/profile.hpp"

namespace storage {

Settings Settings::default_settings() {
  Settings settings;
  settings.restore_agents = true;
  settings.version = 1;
  settings.next_identity = 5;
  Workspace workspace;
  workspace.id = base::WorkspaceId(1);
  workspace.name = "DESKFORGE";
  workspace.directory = base::text::to_utf8_lossy(profile::initial_workspace().native());
  workspace.groups = {"Build", "Review", "Research"};
  workspace.group_ids = {base::GroupId(2), base::GroupId(3), base::GroupId(4)};
  workspace.seats = {4, 4, 6};
  settings.workspaces.push_back(std::move(workspace));
  return settings;
}

std::uint64_t Settings::allocate_agent_id() {
  std::uint64_t identity = next_identity == 0 ? 1 : next_identity;
  // Saturates: at the largest value every allocation returns it, and the validation refuses the
  // commits that would then repeat an identity.
  next_identity = identity == std::numeric_limits<std::uint64_t>::max() ? identity : identity + 1;
  return identity;
}

bool Settings::remember_provider_session(ProviderSessionRecord record) {
  for (ProviderSessionRecord& existing : session_history) {
    if (!existing.same_session(record)) continue;
    if (existing == record) return false;
    existing = std::move(record);
    return true;
  }
  session_history.push_back(std::move(record));
  if (session_history.size() > max_session_history) session_history.erase(session_history.begin());
  return true;
}

base::Result<std::string> Settings::to_pretty() const { return base::json::to_pretty(*this); }

base::Result<std::string> Settings::to_compact() const { return base::json::to_compact(*this); }

}  // namespace storage

// The settings document's codec is compiled here only; its parts live with their own records.
BASE_JSON_DEFINE_CODEC(storage::Settings)
