#pragma once
// A small manager state for engine tests: workspace 1 with rooms 10 and 11, a workspace manager
// (agent 100), a room manager of room 11 (agent 101), and workers 200 (room 10) and 201 (room
// 11), all live with canonical ready statuses; workspace 2 with room 20 and worker 300.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "agent_status/agent_status.hpp"
#include "manager/engine.hpp"
#include "manager_state/snapshot.hpp"

namespace engine_support {

using namespace manager;

// A live agent with a canonical Ready status, named "agent ID" unless `name` is given.
inline AgentRecord live_agent(std::uint64_t id, std::uint64_t workspace, std::uint64_t group, std::string name = "") {
  AgentRecord agent;
  agent.id = AgentId(id);
  agent.workspace_id = WorkspaceId(workspace);
  agent.group_id = GroupId(group);
  agent.display_name = name.empty() ? "agent " + std::to_string(id) : std::move(name);
  agent.generation = 1;
  agent.active = true;
  agent.session_id = "session-" + std::to_string(id);
  agent.status.phase = agent_status::AgentPhase::Ready;
  agent.status.quality = agent_status::StatusQuality::Canonical;
  agent.status.status_revision = 1;
  agent.status.reason.reset();
  return agent;
}

inline ManagerRecord role(std::uint64_t agent, ManagerScope scope, ManagerRunState state = ManagerRunState::Running) {
  ManagerRecord record;
  record.agent_id = AgentId(agent);
  record.scope = scope;
  record.role_revision = 1;
  record.state = state;
  return record;
}

// The "Parser" task of workspace 1 in `group`, at revision 2.
inline ManagedTask parser_task(std::uint64_t id, std::uint64_t group = 10,
                               ManagedTaskState state = ManagedTaskState::Todo) {
  ManagedTask t;
  t.id = ManagedTaskId(id);
  t.workspace_id = WorkspaceId(1);
  t.group_id = GroupId(group);
  t.title = "Parser";
  t.description = "Write the parser.";
  t.acceptance_criteria = "Tests pass.";
  t.state = state;
  t.revision = 2;
  return t;
}

// Fills the event queue of manager 100 to its capacity: identifiers from `first_id` on, each
// summary `summary` followed by the event's place in the queue.
inline void fill_event_queue(ManagerSnapshot& s, std::uint64_t first_id, const std::string& summary) {
  for (std::uint64_t i = 0; i < max_pending_events; ++i) {
    PendingManagerEvent event;
    event.id = first_id + i;
    event.manager_id = AgentId(100);
    event.summary = summary + " " + std::to_string(i);
    s.pending_events.push_back(event);
  }
}

inline ManagerSnapshot small_state() {
  ManagerSnapshot s = ManagerSnapshot::new_document();
  s.groups.push_back(GroupRecord{GroupId(10), WorkspaceId(1), "room ten"});
  s.groups.push_back(GroupRecord{GroupId(11), WorkspaceId(1), "room eleven"});
  s.groups.push_back(GroupRecord{GroupId(20), WorkspaceId(2), "room twenty"});
  s.agents.push_back(live_agent(100, 1, 10));
  s.agents.push_back(live_agent(101, 1, 11));
  s.agents.push_back(live_agent(200, 1, 10));
  s.agents.push_back(live_agent(201, 1, 11));
  s.agents.push_back(live_agent(300, 2, 20));
  s.managers.push_back(role(100, WorkspaceScope{WorkspaceId(1)}));
  s.managers.push_back(role(101, GroupScope{WorkspaceId(1), GroupId(11)}));
  s.next_id = 1000;
  return s;
}

inline ManagerEngine engine_over(ManagerSnapshot s, const base::Clock& clock = base::system_clock()) {
  auto engine = ManagerEngine::create(std::move(s), clock);
  if (!engine) throw std::runtime_error(engine.error());
  return std::move(*engine);
}

inline std::string compact(const ManagerSnapshot& s) {
  auto text = base::json::to_compact(s);
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

}  // namespace engine_support
