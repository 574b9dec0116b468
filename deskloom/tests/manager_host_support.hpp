#pragma once
// A small manager state for the tests of the manager host over a real state file: room 10 of
// workspace 1 with agents 200 and 201, and the observation the frame step makes of every agent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_status/agent_status.hpp"
#include "manager_state/snapshot.hpp"

namespace manager_host_test {

// An active agent of workspace 1 in `group`, named "Agent ID", in its session "session-ID".
inline manager::AgentRecord agent_record(std::uint64_t id, std::uint64_t group = 10) {
  manager::AgentRecord agent;
  agent.id = manager::AgentId(id);
  agent.workspace_id = manager::WorkspaceId(1);
  agent.group_id = manager::GroupId(group);
  agent.display_name = "Agent " + std::to_string(id);
  agent.generation = 1;
  agent.active = true;
  agent.session_id = "session-" + std::to_string(id);
  return agent;
}

inline manager::ManagerSnapshot one_room() {
  manager::ManagerSnapshot s = manager::ManagerSnapshot::new_document();
  s.groups.push_back(manager::GroupRecord{manager::GroupId(10), manager::WorkspaceId(1), "Room"});
  s.agents.push_back(agent_record(200));
  s.agents.push_back(agent_record(201));
  return s;
}

// Every agent of the state as the frame step observes it again: present and idle, in its recorded
// session, or with `session_prefix` in the session "PREFIX-ID" of this run.
inline std::vector<agent_status::AgentObservation> idle_observations(const manager::ManagerSnapshot& state,
                                                                      std::uint64_t observed_at_ms,
                                                                      std::string_view session_prefix = {}) {
  std::vector<agent_status::AgentObservation> seen;
  for (const manager::AgentRecord& agent : state.agents) {
    agent_status::AgentObservation& o = seen.emplace_back();
    o.display_name = agent.display_name;
    o.session_id =
        session_prefix.empty() ? agent.session_id : std::string(session_prefix) + "-" + std::to_string(agent.id.value);
    o.agent_id = agent.id;
    o.workspace_id = agent.workspace_id;
    o.group_id = agent.group_id;
    o.generation = agent.generation;
    o.observed_at_ms = observed_at_ms;
    o.busy = false;
  }
  return seen;
}

}  // namespace manager_host_test
