#pragma once
// The manager command: the one vocabulary in which work is handed to the manager engine. A command
// is one of twelve operations, each a plain record that names what it touches by identifier and
// the revisions it expects; it carries no actor.
//
// JSON form: one object whose "op" names the operation, followed by every field of the operation
// in the order of its declaration; an optional field that is none is written as null. The compact
// writer (base::json::to_compact) gives the canonical payload that stored decisions are compared
// with byte for byte; base::json::to_pretty gives the same members indented.
//
// Reading checks form only (the operation, the closed key table, JSON types and widths, required
// keys); bounds and emptiness are validate_shape's, existence and revisions the engine's. A
// command is read in one of three entry forms:
//
//   read_command_value(v)         a value of its own (a tool's argument): keys in ascending byte
//                                 order, "op" only by name, also the array form
//   read_command_nested(v)        a value inside a larger document read from text: document order,
//                                 "op" also by its position 0 to 11, also the array form
//   read_command_entries(entries) the entries an enclosing reader left (a decision entry less its
//                                 "id"): document order, "op" also by position
//
// The array form holds the operation first and then every field by position in declaration order,
// an optional one given as null. Data-less enumerations read from "spelling", {"spelling": null}
// and {"spelling": {}}; evidence items and waivers from an object or an array of their values.
// Every failure is one sentence in the JSON reader's wording, and no partial command is returned.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "manager_state/engine_records.hpp"
#include "manager_state/task_records.hpp"
#include "plans_index/records.hpp"

namespace manager {

enum class TaskLifecycleAction : std::uint8_t { Reopen };
enum class PlanLinkAction : std::uint8_t { Add, Remove, SetRequirement };
using plans_index::PlanStatusAction;

// The names the engine prints in audit texts ("Add", "SetRequirement", "SetOwner").
std::string_view display_name(PlanLinkAction action);
std::string_view display_name(PlanStatusAction action);

inline auto json_enum(base::json::tag<TaskLifecycleAction>) {
  return base::json::enumeration<TaskLifecycleAction>({{TaskLifecycleAction::Reopen, "reopen"}})
      .named("TaskLifecycleAction");
}
inline auto json_enum(base::json::tag<PlanLinkAction>) {
  return base::json::enumeration<PlanLinkAction>({{PlanLinkAction::Add, "add"},
                                                  {PlanLinkAction::Remove, "remove"},
                                                  {PlanLinkAction::SetRequirement, "set_requirement"}})
      .named("PlanLinkAction");
}

struct ManagerCommand {
  struct CreateTask {
    std::string title;
    std::string description;
    std::string acceptance_criteria;
    GroupId group_id;
    std::optional<AgentId> reviewer_id;
    std::optional<ManagedTaskId> parent_task_id;
    std::optional<std::uint64_t> expected_parent_revision;
    std::vector<ManagedTaskId> dependencies;
    bool operator==(const CreateTask&) const = default;
  };
  struct AssignTask {
    ManagedTaskId task_id;
    std::uint64_t expected_task_revision = 0;
    AgentId agent_id;
    bool operator==(const AssignTask&) const = default;
  };
  // The effect of an applied launch carries the same request.
  using LaunchWorker = manager::LaunchWorker;
  struct SendMessage {
    AgentId target_agent_id;
    std::optional<ManagedTaskId> related_task_id;
    std::string text;
    std::string causal_chain_id;
    std::uint8_t hop_count = 0;
    std::optional<std::uint64_t> reply_to_delivery_id;
    bool operator==(const SendMessage&) const = default;
  };
  struct SubmitResult {
    ManagedTaskId task_id;
    std::uint32_t attempt = 0;
    std::uint64_t expected_task_revision = 0;
    std::string summary;
    std::vector<EvidenceReference> evidence;
    bool operator==(const SubmitResult&) const = default;
  };
  struct ReviewResult {
    ManagedTaskId task_id;
    std::uint64_t expected_task_revision = 0;
    bool accept = false;
    std::string rationale;
    bool operator==(const ReviewResult&) const = default;
  };
  struct RequestHelp {
    ManagedTaskId task_id;
    std::string reason;
    bool operator==(const RequestHelp&) const = default;
  };
  struct CancelTask {
    ManagedTaskId task_id;
    std::uint64_t expected_task_revision = 0;
    std::string reason;
    std::uint64_t recorded_at = 0;
    bool operator==(const CancelTask&) const = default;
  };
  struct AmendTask {
    ManagedTaskId task_id;
    std::uint64_t expected_task_revision = 0;
    std::optional<std::string> description;
    std::optional<std::string> acceptance_criteria;
    std::string reason;
    std::uint64_t recorded_at = 0;
    bool operator==(const AmendTask&) const = default;
  };
  struct TaskLifecycle {
    TaskLifecycleAction action = TaskLifecycleAction::Reopen;
    ManagedTaskId task_id;
    std::uint64_t expected_task_revision = 0;
    std::string reason;
    std::uint64_t recorded_at = 0;
    bool operator==(const TaskLifecycle&) const = default;
  };
  struct PlanLink {
    PlanLinkAction action = PlanLinkAction::Add;
    ManagedTaskId task_id;
    std::uint64_t expected_task_revision = 0;
    std::string name;
    plans_index::PlanLinkRole role = plans_index::PlanLinkRole::ImplementationSpec;
    std::optional<plans_index::PlanLinkRequirement> requirement;
    std::string expected_content_revision;
    std::uint64_t expected_metadata_revision = 0;
    std::uint64_t recorded_at = 0;
    bool operator==(const PlanLink&) const = default;
  };
  // The plan views build this command themselves.
  using PlanStatus = plans_index::PlanStatusCommand;

  // In the order of the operation table: an operation's position is its index here.
  using Operation = std::variant<CreateTask, AssignTask, LaunchWorker, SendMessage, SubmitResult, ReviewResult,
                                 RequestHelp, CancelTask, AmendTask, TaskLifecycle, PlanLink, PlanStatus>;

  Operation operation;

  ManagerCommand() = default;
  template <class A>
    requires std::is_constructible_v<Operation, A&&> && (!std::is_same_v<std::decay_t<A>, ManagerCommand>)
  ManagerCommand(A&& alternative) : operation(std::forward<A>(alternative)) {}  // NOLINT: implicit by design

  // The "op" spelling of the operation ("create_task", ...).
  std::string_view op() const;
  template <class A>
  const A* get_if() const {
    return std::get_if<A>(&operation);
  }

  bool operator==(const ManagerCommand&) const = default;

  // Whether the command is well-formed enough for the engine to look at: texts that must say
  // something do, texts and lists keep their sizes, a message chain has not run too long, an
  // amendment changes something, plan commands name a valid plan and the revisions they expect.
  // Looks at the command alone; the refusal is one fixed sentence (or the plan name rule's).
  base::Status validate_shape() const;
};

// The twelve "op" spellings in table order.
std::span<const std::string_view> manager_command_ops();

// One entry of an object that an enclosing reader has already walked, in the order met.
struct CommandEntry {
  std::string_view key;
  const base::json::Value* value = nullptr;
};

base::Result<ManagerCommand> read_command_value(const base::json::Value& command);
base::Result<ManagerCommand> read_command_nested(const base::json::Value& command);
base::Result<ManagerCommand> read_command_entries(std::span<const CommandEntry> entries);
// The same, for an enclosing reader of text: a failure is recorded in `cx` (with the path below the
// entries' object), so that the enclosing reader can add its own path and the position.
bool read_command_entries(std::span<const CommandEntry> entries, ManagerCommand& out, base::json::ReadContext& cx);
// The entries of `entry` in document order, less the key the enclosing reader took (e.g. "id").
base::Result<ManagerCommand> read_command_flattened(const base::json::Object& entry, std::string_view taken_key);

// The canonical compact payload. Fails only for text that is not UTF-8.
base::Result<std::string> write_command_compact(const ManagerCommand& command);

}  // namespace manager

// Inside records (workspace actions, receipts) a command is written canonically and read in the
// nested form.
BASE_JSON_DECLARED_CODEC(manager::ManagerCommand);
