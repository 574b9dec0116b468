/*
 * Gives the page its tab labels and agent keys, creates consoles at their first use, and drops the
 * page records when the network's stop count changes.
 */
#include "remote_workspace_ui/state.hpp"

#include <fmt/format.h>

namespace remote_workspace_ui {

std::string_view tab_name(RemoteTab tab) {
  switch (tab) {
    case RemoteTab::Team: return "Team";
    case RemoteTab::Tasks: return "Tasks";
    case RemoteTab::Managers: return "Managers";
    case RemoteTab::Plans: return "Plans";
    case RemoteTab::Conversation: return "Conversation";
    case RemoteTab::Connections: return "Connections";
    case RemoteTab::Settings: return "Settings";
    case RemoteTab::Terminal: return "Terminal";
    case RemoteTab::Plugin: return "Plugin";
  }
  return "Team";
}

// View key "ab" and agent 7 give "ab:7".
std::string agent_key(std::string_view view_key, std::uint64_t agent) { return fmt::format("{}:{}", view_key, agent); }

RemoteConsole& WorkspaceState::console(const std::string& key) {
  // Adds an empty slot for an unknown key; the next line fills it, so the returned reference is
  // never to a null pointer.
  auto& slot = consoles[key];
  if (!slot) slot = std::make_unique<RemoteConsole>();
  return *slot;
}

void Pages::observe_stop_count(std::uint64_t stops) {
  if (stops == stops_) return;
  stops_ = stops;
  states_.clear();
}

}  // namespace remote_workspace_ui
