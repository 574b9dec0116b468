#pragma once
// A small manager state for the tests of the manager host over a real state file: room 10 of
// workspace 1 with agents 200 and 201, the observation the frame step makes of every agent, and a
// temporary profile whose state file a real writer thread saves.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent_status/agent_status.hpp"
#include "base/clock.hpp"
#include "base/fs/file.hpp"
#include "base/fs/temp_folder.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_state/snapshot.hpp"
#include "manager_store/store.hpp"

namespace manager_host_test {

inline constexpr std::uint64_t now = 1'700'000'000;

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

struct Profile {
  base::fs::TempFolder folder = base::fs::TempFolder::create("manager-host").value();
  std::filesystem::path path = folder.path() / "manager-state.json";

  // A host over a state file holding `state`, its agents observed again as the frame step does.
  manager_runtime::Managers host(const manager::ManagerSnapshot& state, bool persistent = true) {
    EXPECT_TRUE(manager_store::write_snapshot(path, state));
    manager_runtime::Managers managers = manager_runtime::Managers::load_from(path, persistent, clock);
    managers.sync_with_retained(idle_observations(state, clock.now_ms()), {});
    if (managers.dirty()) {
      managers.tick(now);
      managers.wait_for_saves(std::chrono::seconds(10));
      managers.tick(now);
    }
    return managers;
  }
  std::string on_disk() const { return base::fs::read_bounded(path, 1 << 24).value_or(""); }
  base::TestClock clock{now * 1000};
};

// Saves whatever the tick committed and takes its acknowledgement.
inline void settle_saves(manager_runtime::Managers& managers) {
  managers.wait_for_saves(std::chrono::seconds(10));
  managers.tick(now);
}

inline manager::ManagerSnapshot read_disk(const Profile& profile) {
  auto read = manager::read_snapshot(profile.on_disk());
  EXPECT_TRUE(read) << (read ? "" : read.error());
  return read ? *read : manager::ManagerSnapshot{};
}

}  // namespace manager_host_test
