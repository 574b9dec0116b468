#pragma once
// Who manages what: manager roles with their scope, run state, policy and turn budgets, the
// agents and rooms that managers know, and the worker templates managers may launch.
//
// JSON form as in task_records.hpp. Unknown keys are refused in ManagerRecord, ManagerPolicy and
// WorkerTemplate and skipped in AgentRecord, GroupRecord and inside a ManagerScope object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_status/agent_status.hpp"
#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "structured/structured.hpp"

namespace manager {

using base::AgentId;
using base::GroupId;
using base::ManagedTaskId;
using base::WorkspaceId;
using structured::ProviderKind;

enum class ManagerRunState : std::uint8_t { Paused, Running, NeedsAttention };
enum class ManagerMode : std::uint8_t { OnDemand, UntilComplete, AlwaysAvailable };

std::string_view display_name(ManagerRunState state);
std::string_view display_name(ManagerMode mode);

struct WorkspaceScope {
  WorkspaceId workspace_id;
  bool operator==(const WorkspaceScope&) const = default;
};
struct GroupScope {
  WorkspaceId workspace_id;
  GroupId group_id;
  bool operator==(const GroupScope&) const = default;
};
// What a role covers, tagged by "scope" (written first, accepted anywhere).
using ManagerScope = std::variant<WorkspaceScope, GroupScope>;

// Workspace { workspace_id: WorkspaceId(3) }, Group { workspace_id: WorkspaceId(3), group_id: GroupId(5) }.
std::string display(const ManagerScope& scope);

inline constexpr std::size_t max_policy_instructions = 65536;
inline constexpr std::size_t max_allowed_templates = 64;

struct ManagerPolicy {
  std::string instructions;
  ManagerMode mode = ManagerMode::OnDemand;
  std::optional<ManagedTaskId> objective_task_id;
  std::vector<std::uint64_t> allowed_templates;
  std::uint32_t max_active_workers = 32;
  std::uint32_t max_turns_per_run = 50;
  std::uint32_t max_turns_per_minute = 10;
  std::uint32_t retry_attempts = 2;
  std::uint32_t daily_turn_allowance = 10000;
  std::optional<std::uint32_t> schedule_minutes;
  bool require_review = true;
  std::uint8_t max_peer_hops = 8;  // missing: 8
  bool operator==(const ManagerPolicy&) const = default;

  // Every field within its bound, or "Manager policy exceeds instructions, concurrency, turn,
  // retry, schedule, or template limits". The default policy passes.
  base::Status validate() const;
};

struct ManagerRecord {
  AgentId agent_id;
  ManagerScope scope = WorkspaceScope{};
  std::uint64_t role_revision = 0;
  ManagerRunState state = ManagerRunState::Paused;
  bool wake_on_report = false;  // missing: false
  ManagerPolicy policy;
  std::uint32_t turns_this_run = 0;
  std::uint64_t minute_bucket = 0;
  std::uint32_t turns_this_minute = 0;
  std::int64_t utc_day = 0;
  std::uint32_t turns_today = 0;
  std::optional<std::string> active_decision_id;
  bool repair_used = false;
  std::uint8_t no_progress_count = 0;
  std::vector<ManagedTaskId> run_task_ids;  // missing: empty
  bool operator==(const ManagerRecord&) const = default;
};

struct AgentRecord {
  AgentId id;
  WorkspaceId workspace_id;
  GroupId group_id;
  std::string display_name;
  ProviderKind provider = ProviderKind::Codex;
  std::uint64_t generation = 0;
  bool active = false;
  bool busy = false;
  std::optional<std::string> session_id;
  agent_status::AgentStatus status = agent_status::AgentStatus::default_status();  // missing: the default
  bool operator==(const AgentRecord&) const = default;

  // The liveness rule: a status never reduced (revision 0) is answered by the record's flags,
  // any other by its phase.
  bool is_active() const;
  bool is_busy() const;
};

struct GroupRecord {
  GroupId id;
  WorkspaceId workspace_id;
  std::string display_name;
  bool operator==(const GroupRecord&) const = default;
};

struct WorkerTemplate {
  std::uint64_t id = 0;
  WorkspaceId workspace_id;
  GroupId group_id;
  std::string name;
  ProviderKind provider = ProviderKind::Codex;
  std::string model;
  bool allow_edits = false;
  bool operator==(const WorkerTemplate&) const = default;
};

inline auto json_enum(base::json::tag<ManagerRunState>) {
  return base::json::enumeration<ManagerRunState>({{ManagerRunState::Paused, "paused"},
                                                   {ManagerRunState::Running, "running"},
                                                   {ManagerRunState::NeedsAttention, "needs_attention"}})
      .named("ManagerRunState")
      .object_form();
}

inline auto json_enum(base::json::tag<ManagerMode>) {
  return base::json::enumeration<ManagerMode>({{ManagerMode::OnDemand, "on_demand"},
                                               {ManagerMode::UntilComplete, "until_complete"},
                                               {ManagerMode::AlwaysAvailable, "always_available"}})
      .named("ManagerMode")
      .object_form();
}

}  // namespace manager

BASE_JSON_DECLARED_CODEC(manager::ManagerScope);
BASE_JSON_DECLARED_CODEC(manager::ManagerPolicy);
BASE_JSON_DECLARED_CODEC(manager::ManagerRecord);
BASE_JSON_DECLARED_CODEC(manager::AgentRecord);
BASE_JSON_DECLARED_CODEC(manager::GroupRecord);
BASE_JSON_DECLARED_CODEC(manager::WorkerTemplate);
