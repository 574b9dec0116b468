#pragma once
// The managed task and everything it holds: its state, its two texts or the plan references that
// replace them, its result with provenance, its latest review, its cancellation and amendment
// histories, and the step journals that workers declare for its attempts.
//
// JSON form, on every path (the state file, inspection answers, control payloads, remote
// documents): every key written in declaration order, an absent value as null and an empty list
// as []; the in-memory value form (base::json::to_sorted_value) lists keys in ascending byte
// order. Reading refuses unknown and repeated keys, takes the defaults named below for missing
// keys, reads the data-less enumerations also from {"spelling": null}, and accepts every record
// as an array of its values in declaration order. Limits are the snapshot validation's, never
// the reader's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "plans_index/records.hpp"

namespace manager {

using base::AgentId;
using base::GroupId;
using base::ManagedTaskId;
using base::WorkspaceId;

enum class ManagedTaskState : std::uint8_t {
  Todo,
  Queued,
  Running,
  AwaitingReview,
  ChangesRequested,
  Done,
  Blocked,
  Failed,
  Cancelled,
  Cancelling,
  Uncertain,
};

// Which of a task's two texts an operation concerns.
enum class TaskField : std::uint8_t { Description, AcceptanceCriteria };

enum class TaskStepState : std::uint8_t { NotStarted, InProgress, Done, Failed, Skipped };

// The value names, as audit details and printed states show them ("AwaitingReview").
std::string_view display_name(ManagedTaskState state);
std::string_view display_name(TaskField field);
std::string_view display_name(TaskStepState state);

// Who issues an operation: the user, or an agent.
struct Actor {
  std::optional<AgentId> agent;  // none: the user
  bool operator==(const Actor&) const = default;

  static Actor user() { return {}; }
  static Actor of(AgentId id) { return Actor{id}; }
  // The stored text: User, or Agent(AgentId(7)) for agent 7.
  std::string text() const;
};

// A task text moved into a plan file of the workspace.
struct PlanFieldReference {
  std::string name;
  std::string revision;                    // the plan's content revision, pinned
  std::uint64_t source_task_revision = 0;  // missing: 0
  std::uint64_t total_bytes = 0;           // the plan file's size as written, header included
  std::string excerpt;                     // the first 160 characters of the moved text
  bool operator==(const PlanFieldReference&) const = default;
};

struct EvidenceReference {
  std::string label;
  std::string reference;
  bool verified = false;
  bool operator==(const EvidenceReference&) const = default;
};

struct AssigneeSubmitted {
  AgentId agent_id;
  std::uint32_t attempt = 0;
  bool operator==(const AssigneeSubmitted&) const = default;
};
struct SessionHarvested {
  AgentId agent_id;
  std::uint32_t attempt = 0;
  std::uint64_t delivery_id = 0;
  bool operator==(const SessionHarvested&) const = default;
};
// Stored before provenance was recorded; reads with any other keys ignored, written bare.
struct LegacyUnknown {
  bool operator==(const LegacyUnknown&) const = default;
};
// Tagged by "kind", written first and accepted anywhere.
using TaskResultProvenance = std::variant<AssigneeSubmitted, SessionHarvested, LegacyUnknown>;

std::string_view display_name(const TaskResultProvenance& provenance);

struct TaskResult {
  std::string summary;
  std::vector<EvidenceReference> evidence;
  bool claims_verified = false;
  TaskResultProvenance provenance = LegacyUnknown{};  // missing: LegacyUnknown
  bool operator==(const TaskResult&) const = default;
};

struct ReviewRecord {
  AgentId reviewer_id;
  bool accepted = false;
  std::string rationale;
  std::uint64_t task_revision = 0;
  bool operator==(const ReviewRecord&) const = default;

  // FNV-1a 64 of the rationale's bytes, 16 lower-case hexadecimal digits.
  std::string feedback_revision() const;
};

struct CancellationRecord {
  std::string actor;
  std::string reason;
  std::uint64_t recorded_at = 0;  // seconds, as the command gave it
  ManagedTaskState prior_state = ManagedTaskState::Todo;
  std::optional<std::uint64_t> delivery_id;
  std::optional<std::uint64_t> completed_at;  // seconds
  bool operator==(const CancellationRecord&) const = default;
};

struct TaskAmendmentRecord {
  std::string actor;
  std::string reason;
  std::uint64_t recorded_at = 0;
  std::uint64_t prior_revision = 0;
  std::uint64_t new_revision = 0;
  bool description_changed = false;
  bool acceptance_criteria_changed = false;
  std::string prior_description_digest;
  std::string new_description_digest;
  std::string prior_acceptance_criteria_digest;
  std::string new_acceptance_criteria_digest;
  bool operator==(const TaskAmendmentRecord&) const = default;
};

struct TaskStep {
  std::string label;
  TaskStepState state = TaskStepState::NotStarted;
  std::optional<std::uint64_t> changed_at_ms;
  bool operator==(const TaskStep&) const = default;
};

// The steps one worker declared for one attempt of one task.
struct TaskStepJournal {
  ManagedTaskId task_id;
  std::uint32_t attempt = 0;
  AgentId reported_by;
  std::uint64_t declared_task_revision = 0;
  std::vector<TaskStep> steps;
  bool claims_verified = false;  // missing: false; a stored journal must hold false
  bool operator==(const TaskStepJournal&) const = default;
};

// The summary of the journal of a task's current attempt; only ever written.
struct TaskStepProgress {
  std::uint32_t attempt = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t in_progress = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  bool claims_verified = false;
  std::optional<std::uint64_t> first_change_at_ms;
  std::optional<std::uint64_t> last_change_at_ms;
  std::uint64_t reported_changes = 0;
  bool operator==(const TaskStepProgress&) const = default;
};

struct ManagedTask {
  ManagedTaskId id;
  WorkspaceId workspace_id;
  GroupId group_id;
  std::string title;
  std::string description;
  std::string acceptance_criteria;
  std::optional<PlanFieldReference> description_ref;
  std::optional<PlanFieldReference> acceptance_criteria_ref;
  std::vector<plans_index::PlanLink> plan_links;  // missing: empty
  ManagedTaskState state = ManagedTaskState::Todo;
  std::optional<AgentId> assignee_id;
  std::optional<AgentId> reviewer_id;
  std::optional<ManagedTaskId> parent_task_id;
  std::vector<ManagedTaskId> dependencies;  // required
  std::uint32_t attempt = 1;
  std::uint64_t revision = 1;
  std::optional<TaskResult> result;
  std::optional<ReviewRecord> last_review;
  std::optional<CancellationRecord> cancellation;
  std::vector<CancellationRecord> prior_cancellations;  // missing: empty
  std::vector<TaskAmendmentRecord> amendment_history;   // missing: empty
  bool operator==(const ManagedTask&) const = default;

  // The worker's assignment prompt for `attempt`, naming `expected_revision` as the revision to
  // report against and quoting `prior_journal`, the journal of an earlier attempt, when given.
  std::string assignment_payload(std::uint32_t attempt, std::uint64_t expected_revision,
                                 const TaskStepJournal* prior_journal) const;
  // A task made by the older launch path with fixed texts.
  bool is_legacy_launch_prompt() const;
};

// A reference set aside; carried unchanged.
struct QuarantinedReference {
  std::string kind;
  std::uint64_t id = 0;
  std::string reason;
  bool operator==(const QuarantinedReference&) const = default;
};

inline auto json_enum(base::json::tag<ManagedTaskState>) {
  return base::json::enumeration<ManagedTaskState>({{ManagedTaskState::Todo, "todo"},
                                                    {ManagedTaskState::Queued, "queued"},
                                                    {ManagedTaskState::Running, "running"},
                                                    {ManagedTaskState::AwaitingReview, "awaiting_review"},
                                                    {ManagedTaskState::ChangesRequested, "changes_requested"},
                                                    {ManagedTaskState::Done, "done"},
                                                    {ManagedTaskState::Blocked, "blocked"},
                                                    {ManagedTaskState::Failed, "failed"},
                                                    {ManagedTaskState::Cancelled, "cancelled"},
                                                    {ManagedTaskState::Cancelling, "cancelling"},
                                                    {ManagedTaskState::Uncertain, "uncertain"}})
      .named("ManagedTaskState")
      .object_form();
}

inline auto json_enum(base::json::tag<TaskField>) {
  return base::json::enumeration<TaskField>(
             {{TaskField::Description, "description"}, {TaskField::AcceptanceCriteria, "acceptance_criteria"}})
      .named("TaskField")
      .object_form();
}

inline auto json_enum(base::json::tag<TaskStepState>) {
  return base::json::enumeration<TaskStepState>({{TaskStepState::NotStarted, "not_started"},
                                                 {TaskStepState::InProgress, "in_progress"},
                                                 {TaskStepState::Done, "done"},
                                                 {TaskStepState::Failed, "failed"},
                                                 {TaskStepState::Skipped, "skipped"}})
      .named("TaskStepState")
      .object_form();
}

}  // namespace manager

BASE_JSON_DECLARED_CODEC(manager::PlanFieldReference);
BASE_JSON_DECLARED_CODEC(manager::EvidenceReference);
BASE_JSON_DECLARED_CODEC(manager::TaskResultProvenance);
BASE_JSON_DECLARED_CODEC(manager::TaskResult);
BASE_JSON_DECLARED_CODEC(manager::ReviewRecord);
BASE_JSON_DECLARED_CODEC(manager::CancellationRecord);
BASE_JSON_DECLARED_CODEC(manager::TaskAmendmentRecord);
BASE_JSON_DECLARED_CODEC(manager::TaskStep);
BASE_JSON_DECLARED_CODEC(manager::TaskStepJournal);
BASE_JSON_DECLARED_CODEC(manager::TaskStepProgress);
BASE_JSON_DECLARED_CODEC(manager::ManagedTask);
BASE_JSON_DECLARED_CODEC(manager::QuarantinedReference);
