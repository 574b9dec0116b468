#pragma once
// Engine operations over a snapshot, changed in place: manager roles, policies and worker templates;
// agent records and their canonical status; worker step reports and task field references.
//
// `ManagerEngine` runs these on the snapshot it owns; restart recovery runs the reclaim on a
// snapshot before any engine exists. None of them is transactional by itself: an operation that
// refuses after a partial change leaves that change in place (each says where it can), and a caller
// that needs all or nothing runs it on a copy. The report and field operations are the exception:
// their checks all come before their first change.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent_status/agent_status.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "manager/recovery.hpp"
#include "manager_state/snapshot.hpp"

namespace manager {

// --- Manager roles, policies and templates (engine_roles.cpp) ---

// Whether `agent` holds a manager role.
bool holds_role(const ManagerSnapshot& s, AgentId agent);

// Gives the scope's role to `agent` (a new, paused record with the default policy and a role
// revision from "next_id"), or takes it away when no agent is given; the old manager's open reviews
// pass to `replacement_reviewer`, and its pending events are dropped. Giving a scope to the agent
// that already holds it, or removing a role that does not exist, changes nothing. May refuse after
// it has moved the reviewers of earlier tasks.
base::Status set_manager(ManagerSnapshot& s, const ManagerScope& scope, std::optional<AgentId> agent,
                         std::optional<AgentId> replacement_reviewer);
// Starts (a new run over the objective and its descendants, or the scope's live tasks) or pauses
// the manager; pausing releases the active decision.
base::Status set_manager_running(ManagerSnapshot& s, AgentId manager, bool running);
// Replaces the policy as a whole, raises the role revision, releases the active decision and drops
// the manager's unacknowledged events.
base::Status update_policy(ManagerSnapshot& s, AgentId manager, ManagerPolicy policy);
// Pauses every manager of the room, or of the workspace including its room managers.
void pause_scope(ManagerSnapshot& s, const ManagerScope& scope);
// The new template's identifier, from "next_id".
base::Result<std::uint64_t> create_template(ManagerSnapshot& s, WorkspaceId workspace, GroupId group,
                                            std::string name, ProviderKind provider, std::string model,
                                            bool allow_edits);
// The room's manager, else its workspace's manager, whatever their run state.
std::optional<AgentId> manager_for_group(const SharedList<ManagerRecord>& managers, WorkspaceId workspace,
                                         GroupId group);
// The managers whose scope covers the agent, then the reviewers of its tasks; only active agents of
// its workspace, each once, and none for an agent that is not active itself.
std::vector<AgentId> reportable_managers(const ManagerSnapshot& s, AgentId agent);

// --- Agent records and status (engine_agents.cpp) ---
// Each returns whether anything changed; the caller that is told of a change compacts the delivery
// history and saves.

// Registers or updates the observed agent (at most 64 active records) and its status; a stale
// generation changes nothing. A new generation, or a stopped process, first takes back the work of
// the old process through `engine`.
base::Result<bool> observe_agent(ManagerSnapshot& s, const agent_status::AgentObservation& observation,
                                 RecoveryEngine& engine);
// Derives the canonical status of a live agent from its open deliveries. Without a busy signal a
// stopped or lost agent stays as it is.
base::Result<bool> refresh_live_agent_status(ManagerSnapshot& s, AgentId agent, std::optional<bool> busy,
                                             std::optional<bool> dispatch_paused, std::uint64_t at_ms,
                                             std::optional<std::string> reason);

// What taking back an agent's assignments leaves for the manager events: the notices for started
// assignments and the deliveries that became uncertain, in the order they are to be raised.
struct ReclaimNotice {
  AgentId manager;
  ManagedTaskId task;
  std::uint64_t task_revision = 0;
  std::string summary;
  bool operator==(const ReclaimNotice&) const = default;
};
struct Reclaimed {
  std::optional<agent_status::AgentWorkRef> interrupted;  // the first accepted assignment's work
  std::vector<ReclaimNotice> notices;
  std::vector<std::uint64_t> uncertain_deliveries;
};
// Takes back the open assignments of the agent's process `generation`, which is gone: an assignment
// whose delivery never reached Accepted is reopened quietly (its deliveries cancelled); one whose
// turn had started is reopened with its deliveries uncertain and a notice for whoever must check
// its partial effects (its reviewer when that reviewer holds a role, else the room's manager).
// Inbox batches riding on a turn of that process end uncertain. The engine's
// `reclaim_agent_assignments` raises the notices and the delivery-failure events afterwards.
Reclaimed take_back_assignments(ManagerSnapshot& s, AgentId agent, std::uint64_t generation, std::string_view reason);

// Drops the records that are not active and that no live agent, manager role, open task or
// unsettled delivery needs; whether any went.
bool prune_inactive_agents(ManagerSnapshot& s, std::span<const AgentId> live_agents);

// The label of the work a provider reports that no accepted delivery explains.
inline constexpr std::string_view unattributed_work_label = "Provider reports unattributed active work";

// --- Worker reports, task steps and task field references (engine_reports.cpp) ---

// The position of the task that a report of `caller` names, when the caller is its assignee for
// that attempt, the task is queued or running, and the revision is its current one (or, while it
// runs, the one before).
base::Result<std::size_t> task_report_index(const SharedList<ManagedTask>& tasks, AgentId caller,
                                            ManagedTaskId task, std::uint32_t attempt, std::uint64_t revision);
base::Result<std::uint64_t> task_report_current_revision(const ManagerSnapshot& s, AgentId caller,
                                                         ManagedTaskId task, std::uint32_t attempt,
                                                         std::uint64_t revision);

struct ReportableAssignment {
  ManagedTaskId task_id;
  std::uint32_t attempt = 0;
  std::uint64_t revision = 0;
  bool operator==(const ReportableAssignment&) const = default;
};
// The agent's one queued or running assignment, for a report that names no task.
base::Result<ReportableAssignment> sole_reportable_assignment(const ManagerSnapshot& s, AgentId agent);

// Declares the attempt's 1 to 16 steps (labels trimmed, unique, 1 to 120 bytes), once per attempt,
// for a task with an implementation_spec plan; journals older than the previous attempt go.
base::Result<TaskStepProgress> declare_task_steps(ManagerSnapshot& s, AgentId caller, ManagedTaskId task,
                                                  std::uint32_t attempt, std::uint64_t revision,
                                                  const std::vector<std::string>& labels);
// Moves one declared step to `state`, stamping the time; the same state again changes nothing.
base::Result<TaskStepProgress> update_task_step(ManagerSnapshot& s, AgentId caller, ManagedTaskId task,
                                                std::uint32_t attempt, std::uint64_t revision,
                                                std::uint64_t step_index, TaskStepState state,
                                                const base::Clock& clock = base::system_clock());

// The largest task text that a field reference may bring back inline.
inline constexpr std::size_t max_task_field_bytes = 65536;

// Brings a field that the host read back from its plan file inline again.
base::Status reinline_task_field(ManagerSnapshot& s, const Actor& actor, ManagedTaskId task,
                                 std::uint64_t expected_revision, TaskField field, std::string content);
// Replaces a field's text with the reference to the plan file the host wrote it into; on any
// refusal, including the whole-state check, nothing changes.
base::Status set_task_field_reference(ManagerSnapshot& s, const Actor& actor, ManagedTaskId task,
                                      std::uint64_t expected_revision, TaskField field,
                                      PlanFieldReference reference);

// --- Peer-message chains (peer_hops.cpp) ---

// The "peer_hops" key of a chain in a workspace: the compact JSON text [workspace, "chain"]. Fails
// only for a chain that is not UTF-8.
base::Result<std::string> peer_chain_key(WorkspaceId workspace, std::string_view chain);
// Drops the chains on which no pending message delivery of their workspace travels (their counts
// start over); how many went.
std::size_t drop_idle_peer_chains(ManagerSnapshot& s);
// Stores `hop` as the chain's count. A chain not stored yet, when 1000 are, first makes room by
// dropping the idle chains, so that finished conversations never block new ones for good.
void record_peer_hop(ManagerSnapshot& s, const std::string& key, std::uint8_t hop);

}  // namespace manager
