#include "agent_fleet/fleet.hpp"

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

std::size_t running_processes(const Fleet& fleet) {
  std::size_t running = fleet.pending_launches.size();
  for (const Agent& agent : fleet.agents) running += agent.running() ? 1 : 0;
  for (const conversation_view::ChatAgent& agent : fleet.chat_agents) running += agent.stopped ? 0 : 1;
  return running;
}

}  // namespace agent_fleet
