#pragma once
// Room-manager administration: the running workspace manager of a workspace makes an agent of a
// room that room's manager, takes the role away, pauses or resumes it, or replaces its policy. Each
// request names the room's current role revision (0 for a room without a manager), so that two
// managers acting on an old view cannot undo each other's change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "manager_state/role_records.hpp"

namespace manager {
class ManagerEngine;
struct ManagerSnapshot;
}  // namespace manager

namespace manager_admin {

using base::AgentId;

enum class Operation : std::uint8_t { Assign, Remove, Pause, Resume, Configure };

// One request, read strictly: an unknown or repeated member or a missing required one is refused
// with the reader's sentence; an absent optional member and null mean the same.
struct Request {
  Operation operation = Operation::Assign;
  std::string room;                      // a room's display name in the caller's workspace
  std::uint64_t expected_revision = 0;   // the room manager's "role_revision", 0 without one
  std::optional<std::string> agent;      // assign only: the new room manager's display name
  std::optional<manager::ManagerPolicy> policy;  // configure only: the complete new policy
  bool operator==(const Request&) const = default;
};

base::Result<Request> read_request(const base::json::Value& arguments);
base::Result<Request> read_request(std::string_view text);

inline constexpr std::string_view updated = "Room manager updated; inspect for current role, state and revision";

// What a request resolves to before anything changes: the caller's workspace, the room, its current
// manager and, for assign, the agent. Refused with the sentence of the first failing check, in the
// order the checks are documented in apply.cpp.
struct Target {
  manager::GroupScope room;
  std::optional<AgentId> current_manager;
  std::optional<AgentId> new_manager;  // assign only
};
base::Result<Target> resolve(const manager::ManagerSnapshot& snapshot, AgentId caller, const Request& request);

// Carries out the request as the caller with the engine's role operations: `updated`, or the
// refusal sentence with the engine's snapshot exactly as it was.
std::string apply(manager::ManagerEngine& engine, AgentId caller, Request request);

// The same on a snapshot that the caller holds; on success the snapshot passes the whole-state check.
base::Result<std::string_view> apply(manager::ManagerSnapshot& snapshot, AgentId caller, Request request);

inline auto json_enum(base::json::tag<Operation>) {
  return base::json::enumeration<Operation>({{Operation::Assign, "assign"},
                                             {Operation::Remove, "remove"},
                                             {Operation::Pause, "pause"},
                                             {Operation::Resume, "resume"},
                                             {Operation::Configure, "configure"}})
      .named("Operation");
}

}  // namespace manager_admin

BASE_JSON_DECLARED_CODEC(manager_admin::Request);
