#pragma once
// A small manager state for the role, agent and report operations: workspace 1 with rooms 10
// ("Build") and 11 ("Review"), workspace 2 with room 20; agents are added per test. Every check of
// a changed state goes through `expect_sound`, every refusal through `expect_untouched`.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "agent_status/agent_status.hpp"
#include "base/json/json.hpp"
#include "manager_engine_support.hpp"
#include "manager_state/snapshot.hpp"

namespace ops_support {

using namespace manager;

// An agent with a canonical status in `phase` (live phases set "active", Busy sets "busy").
inline AgentRecord agent(std::uint64_t id, std::uint64_t workspace, std::uint64_t group, std::string name,
                         agent_status::AgentPhase phase = agent_status::AgentPhase::Ready) {
  AgentRecord a = engine_support::live_agent(id, workspace, group, std::move(name));
  a.active = agent_status::is_live(phase);
  a.busy = phase == agent_status::AgentPhase::Busy;
  a.status.phase = phase;
  if (a.busy) {
    agent_status::AgentWorkRef work;
    work.kind = agent_status::AgentWorkKind::ProviderOperation;
    work.label = "Provider reports unattributed active work";
    a.status.current_work = work;
  }
  return a;
}

inline ManagerRecord role(std::uint64_t agent, ManagerScope scope, ManagerRunState state = ManagerRunState::Running,
                          std::uint64_t revision = 1) {
  ManagerRecord r;
  r.agent_id = AgentId(agent);
  r.scope = scope;
  r.role_revision = revision;
  r.state = state;
  return r;
}

inline ManagedTask task(std::uint64_t id, std::uint64_t workspace, std::uint64_t group, ManagedTaskState state,
                        std::optional<std::uint64_t> assignee = std::nullopt,
                        std::optional<std::uint64_t> reviewer = std::nullopt) {
  ManagedTask t;
  t.id = ManagedTaskId(id);
  t.workspace_id = WorkspaceId(workspace);
  t.group_id = GroupId(group);
  t.title = "Task " + std::to_string(id);
  t.description = "Do the work of task " + std::to_string(id) + ".";
  t.acceptance_criteria = "The work is checked.";
  t.state = state;
  if (assignee) t.assignee_id = AgentId(*assignee);
  if (reviewer) t.reviewer_id = AgentId(*reviewer);
  return t;
}

inline ManagerSnapshot rooms() {
  ManagerSnapshot s = ManagerSnapshot::new_document();
  s.groups.push_back(GroupRecord{GroupId(10), WorkspaceId(1), "Build"});
  s.groups.push_back(GroupRecord{GroupId(11), WorkspaceId(1), "Review"});
  s.groups.push_back(GroupRecord{GroupId(20), WorkspaceId(2), "Elsewhere"});
  s.next_id = 1000;
  return s;
}

// The rooms staffed: Lead (1, the workspace manager) and Foreman (2, Build's running manager at
// revision 5), Builder (3) and Tester (4) in Build, Critic (5) in Review, Sleeper (6, stopped) in
// Build, Stranger (7) in workspace 2.
inline ManagerSnapshot staffed() {
  ManagerSnapshot s = rooms();
  s.agents.push_back(agent(1, 1, 10, "Lead"));
  s.agents.push_back(agent(2, 1, 10, "Foreman"));
  s.agents.push_back(agent(3, 1, 10, "Builder"));
  s.agents.push_back(agent(4, 1, 10, "Tester"));
  s.agents.push_back(agent(5, 1, 11, "Critic"));
  s.agents.push_back(agent(6, 1, 10, "Sleeper", agent_status::AgentPhase::Stopped));
  s.agents.push_back(agent(7, 2, 20, "Stranger"));
  s.managers.push_back(role(1, WorkspaceScope{WorkspaceId(1)}));
  s.managers.push_back(role(2, GroupScope{WorkspaceId(1), GroupId(10)}, ManagerRunState::Running, 5));
  return s;
}

inline std::string compact(const ManagerSnapshot& s) {
  auto text = base::json::to_compact(s);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The state passes the whole-state check and reads back to the same bytes.
inline void expect_sound(const ManagerSnapshot& s) {
  auto valid = s.validate();
  EXPECT_TRUE(valid.has_value()) << valid.error();
  const std::string text = compact(s);
  auto back = read_snapshot(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(compact(*back), text);
}

inline std::vector<std::string> audit_lines(const ManagerSnapshot& s) {
  std::vector<std::string> lines;
  for (const AuditRecord& record : s.audit) lines.push_back(record.actor + " | " + record.action + " | " + record.detail);
  return lines;
}

}  // namespace ops_support
