#pragma once
// The request records of the agent tools that carry one: the worker report and the launch,
// message and move requests. Each is read strictly from a call's arguments (an undeclared key,
// a missing required key, a wrong type and a repeated key are refused with a sentence naming the
// key) and then checked; a refusal is the call's answer and nothing changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "manager_state/task_records.hpp"

namespace manager {
struct ManagerSnapshot;
}

namespace coordination {

struct WorkerReportStep {
  std::string label;
};

struct WorkerReportEvidence {
  std::string label;
  std::string reference;
};

struct WorkerImplementationPlan {
  std::string name;
  // When not given the engine re-reads the plan file and pins its current revision.
  std::optional<std::string> expected_revision;
};

struct DeclareSteps {
  std::uint64_t task_id = 0;
  std::uint32_t attempt = 0;
  std::uint64_t expected_task_revision = 0;
  std::vector<WorkerReportStep> steps;
  std::optional<WorkerImplementationPlan> implementation_plan;
};

// Task, attempt and revision not given: the engine resolves the worker's sole assignment.
struct UpdateStep {
  std::optional<std::uint64_t> task_id;
  std::optional<std::uint32_t> attempt;
  std::optional<std::uint64_t> expected_task_revision;
  std::uint64_t step_index = 0;
  manager::TaskStepState state = manager::TaskStepState::NotStarted;
};

struct Submit {
  std::uint64_t task_id = 0;
  std::uint32_t attempt = 0;
  std::uint64_t expected_task_revision = 0;
  std::string summary;
  std::vector<WorkerReportEvidence> evidence;
};

struct ReadFeedback {
  std::uint64_t task_id = 0;
  std::uint64_t review_task_revision = 0;
  std::string expected_feedback_revision;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;
};

// The request of `deskloom_report`, tagged by "operation". Only the shape is read here; lengths,
// counts and revisions are checked when the report is applied.
using WorkerReport = std::variant<DeclareSteps, UpdateStep, Submit, ReadFeedback>;

base::Result<WorkerReport> read_worker_report(const base::json::Value& arguments);

std::string_view default_name();
std::string_view default_provider();

// The request of `deskloom_launch`. "room" and "prompt", the names agents are shown, read as
// "group" and "task"; giving both names of one key is refused as a repeated key.
struct Launch {
  std::string provider{default_provider()};
  std::string name{default_name()};
  std::string group;
  std::string model;
  std::uint64_t count = 1;
  std::string task;
  bool room_manager = false;
  std::uint64_t expected_manager_revision = 0;
  std::string reasoning_effort;

  static base::Result<Launch> read(const base::json::Value& arguments);
  base::Status validate() const;
};

// The request of `deskloom_message`.
struct Message {
  std::string agent;
  std::string text;
  std::optional<std::string> correlation_id;
  std::optional<std::uint64_t> reply_to_delivery_id;

  static base::Result<Message> read(const base::json::Value& arguments);
  base::Status validate() const;
};

// The worker to move and both rooms, as a move resolves them.
struct MoveTarget {
  base::AgentId agent;
  base::GroupId from_room;
  base::GroupId to_room;
  bool operator==(const MoveTarget&) const = default;
};

// The request of `deskloom_move_agent`.
struct MoveAgent {
  std::string agent;
  std::string from_room;
  std::string room;
  std::string reason;

  static base::Result<MoveAgent> read(const base::json::Value& arguments);
  // Checks the texts, the caller's running manager role, the one live worker, its freedom from
  // manager roles and both rooms, in that order; only reads the snapshot.
  base::Result<MoveTarget> resolve(const manager::ManagerSnapshot& snapshot, base::AgentId caller,
                                   base::WorkspaceId workspace) const;
};

}  // namespace coordination

BASE_JSON_DECLARED_CODEC(coordination::WorkerReport);
BASE_JSON_DECLARED_CODEC(coordination::Launch);
BASE_JSON_DECLARED_CODEC(coordination::Message);
BASE_JSON_DECLARED_CODEC(coordination::MoveAgent);
