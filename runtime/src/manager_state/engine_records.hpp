#pragma once
// The manager engine's own records inside the manager state: deliveries (items queued for one
// agent), pending manager events (reasons to wake a manager), launch records (reserved worker
// starts), the follow-up a command asks of its caller, and the stored outcomes of decision
// commands.
//
// JSON form as in task_records.hpp, except that these enumerations are read from their strings
// only. Unknown keys are refused in deliveries, events, effects and outcomes and skipped in launch
// records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/ids.hpp"
#include "base/json/codec.hpp"

namespace manager {

using base::AgentId;
using base::GroupId;
using base::ManagedTaskId;
using base::WorkspaceId;

enum class DeliveryKind : std::uint8_t { UserInstruction, Assignment, Message, Control, Review };

enum class DeliveryState : std::uint8_t {
  Queued,
  Dispatching,
  Sent,
  Accepted,
  Finished,
  Failed,
  Cancelled,
  Uncertain,
  Cancelling,
};

enum class ManagerTriggerKind : std::uint8_t { MessageReceived, WorkerReport, TaskStateChanged, DeliveryFailed };

// Text forms as messages and labels print them ("UserInstruction", "Cancelling").
std::string_view display_name(DeliveryKind kind);
std::string_view display_name(DeliveryState state);

// Queued, dispatching, sent, accepted and cancelling: counted against a workspace's queue.
constexpr bool is_pending(DeliveryState state) {
  return state != DeliveryState::Finished && state != DeliveryState::Failed && state != DeliveryState::Cancelled &&
         state != DeliveryState::Uncertain;
}

struct Delivery {
  std::uint64_t id = 0;
  WorkspaceId workspace_id;
  AgentId target_agent_id;
  std::uint64_t process_generation = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> request_id;
  std::optional<std::string> provider_turn_id;
  std::optional<ManagedTaskId> task_id;
  std::uint32_t task_attempt = 0;
  DeliveryKind kind = DeliveryKind::UserInstruction;
  DeliveryState state = DeliveryState::Queued;
  std::string payload;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> retry_of;
  std::optional<AgentId> sender_agent_id;
  std::optional<std::string> correlation_id;
  std::uint8_t correlation_hop = 0;  // missing: 0
  std::optional<std::uint64_t> reply_to_delivery_id;
  std::optional<std::uint64_t> context_included_at_ms;
  std::uint8_t unsent_retries = 0;  // missing: 0
  std::uint64_t retry_after = 0;    // missing: 0
  bool operator==(const Delivery&) const = default;
};

struct PendingManagerEvent {
  std::uint64_t id = 0;
  AgentId manager_id;
  std::string summary;
  bool acknowledged = false;
  std::optional<ManagerTriggerKind> trigger_kind;
  std::optional<std::uint64_t> subject_id;
  std::optional<std::uint64_t> subject_revision;
  std::uint32_t occurrence_count = 0;  // missing: 0
  std::optional<std::uint64_t> first_triggered_at_ms;
  std::optional<std::uint64_t> last_triggered_at_ms;
  std::optional<std::string> wake_blocked_reason;
  std::optional<std::uint64_t> delivery_id;
  std::optional<std::uint64_t> control_delivery_id;
  bool operator==(const PendingManagerEvent&) const = default;
};

// What the caller performs after an applied command. Tagged externally, by one key holding the
// case name: {"Dispatch": 12}, {"LaunchWorker": {...}}, {"NeedsAttention": {...}}.
struct Dispatch {
  std::uint64_t delivery_id = 0;
  bool operator==(const Dispatch&) const = default;
};
struct LaunchWorker {
  std::uint64_t template_id = 0;
  GroupId group_id;
  std::string display_name;
  std::optional<ManagedTaskId> task_id;
  bool operator==(const LaunchWorker&) const = default;
};
struct NeedsAttention {
  std::optional<AgentId> manager_id;  // none: the user is concerned
  std::string message;
  bool operator==(const NeedsAttention&) const = default;
};
using CommandEffect = std::variant<Dispatch, LaunchWorker, NeedsAttention>;

struct LaunchIntent {
  std::optional<std::string> initial_prompt;
  std::uint64_t id = 0;
  CommandEffect effect = LaunchWorker{};
  DeliveryState state = DeliveryState::Queued;
  std::optional<std::string> error;
  std::optional<AgentId> agent_id;
  bool assignment_complete = false;             // missing: false
  bool room_manager = false;                    // missing: false
  std::optional<AgentId> requested_by;
  std::uint64_t expected_manager_revision = 0;  // missing: 0
  std::string reasoning_effort;                 // missing: empty
  bool operator==(const LaunchIntent&) const = default;
};

// The stored result of one command of a manager's control decision.
struct CommandOutcome {
  AgentId manager_id;
  std::string decision_id;
  std::string command_id;
  std::string canonical_payload;
  bool success = false;
  std::string message;
  bool operator==(const CommandOutcome&) const = default;
};

inline auto json_enum(base::json::tag<DeliveryKind>) {
  return base::json::enumeration<DeliveryKind>({{DeliveryKind::UserInstruction, "user_instruction"},
                                                {DeliveryKind::Assignment, "assignment"},
                                                {DeliveryKind::Message, "message"},
                                                {DeliveryKind::Control, "control"},
                                                {DeliveryKind::Review, "review"}})
      .named("DeliveryKind");
}

inline auto json_enum(base::json::tag<DeliveryState>) {
  return base::json::enumeration<DeliveryState>({{DeliveryState::Queued, "queued"},
                                                 {DeliveryState::Dispatching, "dispatching"},
                                                 {DeliveryState::Sent, "sent"},
                                                 {DeliveryState::Accepted, "accepted"},
                                                 {DeliveryState::Finished, "finished"},
                                                 {DeliveryState::Failed, "failed"},
                                                 {DeliveryState::Cancelled, "cancelled"},
                                                 {DeliveryState::Uncertain, "uncertain"},
                                                 {DeliveryState::Cancelling, "cancelling"}})
      .named("DeliveryState");
}

inline auto json_enum(base::json::tag<ManagerTriggerKind>) {
  return base::json::enumeration<ManagerTriggerKind>({{ManagerTriggerKind::MessageReceived, "message_received"},
                                                      {ManagerTriggerKind::WorkerReport, "worker_report"},
                                                      {ManagerTriggerKind::TaskStateChanged, "task_state_changed"},
                                                      {ManagerTriggerKind::DeliveryFailed, "delivery_failed"}})
      .named("ManagerTriggerKind");
}

}  // namespace manager

BASE_JSON_DECLARED_CODEC(manager::Delivery);
BASE_JSON_DECLARED_CODEC(manager::PendingManagerEvent);
BASE_JSON_DECLARED_CODEC(manager::CommandEffect);
BASE_JSON_DECLARED_CODEC(manager::LaunchIntent);
BASE_JSON_DECLARED_CODEC(manager::CommandOutcome);
