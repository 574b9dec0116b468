#pragma once
// The canonical status of one agent that the managers know: its lifecycle phase, the work it is
// doing, the work that was cut short, what waits for it, and whether the application's tools are
// native to it. A status lives inside each agent record of the manager state.
//
// Reading never validates: a stored status that breaks an invariant reads as stored and is
// refused by `AgentStatus::validate`, which the whole-state check runs on every agent record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "structured/structured.hpp"

namespace agent_status {

// Declaration order matters: the phases before Stopped are the live ones.
enum class AgentPhase : std::uint8_t { Starting, Ready, Queued, Busy, Paused, Stopped, SessionLost };

// The phase as the engine's messages name it.
constexpr std::string_view phase_name(AgentPhase phase) {
  switch (phase) {
    case AgentPhase::Starting: return "Starting";
    case AgentPhase::Ready: return "Ready";
    case AgentPhase::Queued: return "Queued";
    case AgentPhase::Busy: return "Busy";
    case AgentPhase::Paused: return "Paused";
    case AgentPhase::Stopped: return "Stopped";
    case AgentPhase::SessionLost: return "SessionLost";
  }
  return "Stopped";
}
enum class AgentWorkKind : std::uint8_t {
  TaskAttempt,
  Message,
  ManagerControlTurn,
  UserTurn,
  ProviderOperation,
  UnknownLegacyTurn,
};
enum class StatusQuality : std::uint8_t { Canonical, Legacy };
enum class ProgressKnowledge : std::uint8_t { WorkerReported, Unknown };

inline constexpr std::size_t max_reason_bytes = 2000;
inline constexpr std::size_t max_label_bytes = 256;
inline constexpr std::size_t max_step_bytes = 256;
inline constexpr std::size_t max_detail_bytes = 2000;

inline constexpr std::string_view default_progress_detail =
    "No durable step checkpoint was reported; re-verify effects before resuming.";
inline constexpr std::string_view default_status_reason =
    "Existing snapshot has no canonical lifecycle observation; stopped versus lost is unknown.";

struct WorkProgress {
  ProgressKnowledge knowledge = ProgressKnowledge::Unknown;
  std::optional<std::string> last_reported_step;
  std::optional<std::uint64_t> reported_at_ms;
  std::string detail;
  bool operator==(const WorkProgress&) const = default;

  // Knowledge unknown, no step, no time, and the fixed detail.
  static WorkProgress default_progress();
};

struct AgentWorkRef {
  AgentWorkKind kind = AgentWorkKind::UnknownLegacyTurn;
  std::optional<base::ManagedTaskId> task_id;
  std::optional<std::uint32_t> attempt;
  std::optional<std::uint64_t> delivery_id;
  std::optional<std::string> provider_turn_id;
  std::string label;
  std::optional<std::uint64_t> started_at_ms;
  WorkProgress progress = WorkProgress::default_progress();
  bool operator==(const AgentWorkRef&) const = default;
};

// One requested change of a status. It states all eight lifecycle fields in full: an absent work
// or reason means the status has none, not that it keeps its own. The reduction sets the times
// and the revision; the native-tools value is not the update's.
struct StatusUpdate {
  std::optional<std::uint64_t> observed_at_ms;
  AgentPhase phase = AgentPhase::Stopped;
  StatusQuality quality = StatusQuality::Legacy;
  std::optional<AgentWorkRef> current_work;
  std::optional<AgentWorkRef> interrupted_work;
  std::uint32_t queued_count = 0;
  std::optional<AgentWorkRef> next_work;
  bool dispatch_paused = false;
  std::optional<std::string> reason;
};

struct AgentStatus {
  AgentPhase phase = AgentPhase::Stopped;
  StatusQuality quality = StatusQuality::Legacy;
  std::optional<AgentWorkRef> current_work;
  std::optional<AgentWorkRef> interrupted_work;
  std::uint32_t queued_count = 0;
  std::optional<AgentWorkRef> next_work;
  bool dispatch_paused = false;
  std::optional<std::uint64_t> last_seen_at_ms;
  std::optional<std::uint64_t> changed_at_ms;
  std::uint64_t status_revision = 0;
  std::optional<std::string> reason;
  std::optional<bool> native_tools;
  bool operator==(const AgentStatus&) const = default;

  // The status of a newly registered agent and of a record stored without one: a value-initialised
  // status (what an empty JSON object reads as) plus the fixed reason.
  static AgentStatus default_status();

  // The first broken invariant as one sentence.
  base::Status validate() const;

  // Folds one update into the status: false when it matches the status on all eight lifecycle
  // fields (nothing changes, not even the times), true when the whole update was applied (the
  // revision rises by one, saturating; with a time, "last_seen_at_ms" moves forward only and
  // "changed_at_ms" takes it), or the sentence of a refused update, leaving the status exactly as
  // it was.
  base::Result<bool> reduce(StatusUpdate update);
};

// A phase before Stopped.
constexpr bool is_live(AgentPhase phase) { return phase < AgentPhase::Stopped; }

// Whether an agent counts as active and as busy.
struct Liveness {
  bool active = false;
  bool busy = false;
  bool operator==(const Liveness&) const = default;
};

// The one rule every reader of an agent's liveness follows: a status that was never reduced
// (revision 0) says nothing, and the agent record's stored "active" and "busy" flags answer; any
// other status answers by its phase alone (active before Stopped, busy in Busy).
constexpr Liveness liveness(const AgentStatus& status, bool stored_active, bool stored_busy) {
  if (status.status_revision == 0) return {stored_active, stored_busy};
  return {is_live(status.phase), status.phase == AgentPhase::Busy};
}

// What the desktop reports of one live structured agent once per frame; never stored. The busy and
// dispatch-hold signals are absent when the conversation does not know them, so an observation
// without a busy signal never revives a stopped agent.
struct AgentObservation {
  std::string display_name;
  std::optional<std::string> session_id;
  base::AgentId agent_id;
  base::WorkspaceId workspace_id;
  base::GroupId group_id;
  std::uint64_t generation = 0;  // grows each time the agent's provider process starts again
  std::uint64_t observed_at_ms = 0;
  bool stopped = false;
  std::optional<bool> busy;
  std::optional<bool> dispatch_paused;
  std::optional<bool> native_tools;
  structured::ProviderKind provider = structured::ProviderKind::Codex;
};

// The managers' millisecond clock: milliseconds since the Unix epoch, 0 before it.
inline std::uint64_t now_ms(const base::Clock& clock = base::system_clock()) { return clock.now_ms(); }

inline auto json_enum(base::json::tag<AgentPhase>) {
  return base::json::enumeration<AgentPhase>({{AgentPhase::Starting, "starting"},
                                              {AgentPhase::Ready, "ready"},
                                              {AgentPhase::Queued, "queued"},
                                              {AgentPhase::Busy, "busy"},
                                              {AgentPhase::Paused, "paused"},
                                              {AgentPhase::Stopped, "stopped"},
                                              {AgentPhase::SessionLost, "session_lost"}})
      .named("AgentPhase");
}

inline auto json_enum(base::json::tag<AgentWorkKind>) {
  return base::json::enumeration<AgentWorkKind>({{AgentWorkKind::TaskAttempt, "task_attempt"},
                                                 {AgentWorkKind::Message, "message"},
                                                 {AgentWorkKind::ManagerControlTurn, "manager_control_turn"},
                                                 {AgentWorkKind::UserTurn, "user_turn"},
                                                 {AgentWorkKind::ProviderOperation, "provider_operation"},
                                                 {AgentWorkKind::UnknownLegacyTurn, "unknown_legacy_turn"}})
      .named("AgentWorkKind");
}

inline auto json_enum(base::json::tag<StatusQuality>) {
  return base::json::enumeration<StatusQuality>({{StatusQuality::Canonical, "canonical"},
                                                 {StatusQuality::Legacy, "legacy"}})
      .named("StatusQuality");
}

inline auto json_enum(base::json::tag<ProgressKnowledge>) {
  return base::json::enumeration<ProgressKnowledge>({{ProgressKnowledge::WorkerReported, "worker_reported"},
                                                     {ProgressKnowledge::Unknown, "unknown"}})
      .named("ProgressKnowledge");
}

}  // namespace agent_status

BASE_JSON_DECLARED_CODEC(agent_status::WorkProgress);
BASE_JSON_DECLARED_CODEC(agent_status::AgentWorkRef);
BASE_JSON_DECLARED_CODEC(agent_status::AgentStatus);
