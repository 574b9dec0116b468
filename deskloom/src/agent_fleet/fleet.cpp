/*
 * Answers questions about saved launch profiles, project folders and the number of live processes,
 * and removes structured agents from the fleet. The functions keep no state and work on the
 * settings or fleet they are handed; lookups return pointers into the settings' own list, which a
 * change to that list can invalidate.
 */
#include "agent_fleet/fleet.hpp"

#include <filesystem>

namespace agent_fleet {

storage::LaunchProfile* find_profile(storage::Settings& settings, std::size_t workspace, std::string_view name) {
  for (storage::LaunchProfile& profile : settings.profiles) {
    if (profile.workspace == workspace && profile.name == name) return &profile;
  }
  return nullptr;
}

const storage::LaunchProfile* find_profile(const storage::Settings& settings, std::size_t workspace,
                                           std::string_view name) {
  for (const storage::LaunchProfile& profile : settings.profiles) {
    if (profile.workspace == workspace && profile.name == name) return &profile;
  }
  return nullptr;
}

bool project_folder_exists(std::string_view folder) {
  // The error-code form does not throw for a path that cannot be examined; it counts as no folder.
  std::error_code error;
  return !folder.empty() && std::filesystem::is_directory(std::filesystem::path(folder), error);
}

std::size_t running_processes(const Fleet& fleet) {
  std::size_t running = fleet.pending_launches.size();
  for (const Agent& agent : fleet.agents) running += agent.running() ? 1 : 0;
  for (const conversation_view::ChatAgent& agent : fleet.chat_agents) running += agent.stopped ? 0 : 1;
  return running;
}

void remove_structured_agents(Fleet& fleet, const std::function<bool(const conversation_view::ChatAgent&)>& gone,
                              const std::function<void(std::size_t)>& removed) {
  // Going backwards, an erase shifts just the agents already visited. With positions 1 and 3
  // picked, the callback hears 3, then 1, each after its erase.
  for (std::size_t i = fleet.chat_agents.size(); i-- > 0;) {
    if (!gone(fleet.chat_agents[i])) continue;
    fleet.chat_agents.erase(fleet.chat_agents.begin() + static_cast<std::ptrdiff_t>(i));
    removed(i);
  }
}

}  // namespace agent_fleet
