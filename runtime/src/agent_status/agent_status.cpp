/*
 * Maps agent statuses to and from JSON, checks their invariants and applies updates to them. An
 * update passes through `reduce`, which builds a changed copy, runs `validate` on it and only then
 * replaces the status. Reading from JSON skips that check, so a stored status can hold values that
 * `reduce` would refuse. The text limits count bytes, not characters.
 */
#include "agent_status/agent_status.hpp"

#include <limits>

#include "base/json/ids_codec.hpp"

namespace agent_status {

// Every key is written, null for an absent value; unknown keys are skipped when read.
inline auto json_record(base::json::tag<WorkProgress>) {
  using base::json::field;
  return base::json::record<WorkProgress>(field("knowledge", &WorkProgress::knowledge),
                                          field("last_reported_step", &WorkProgress::last_reported_step),
                                          field("reported_at_ms", &WorkProgress::reported_at_ms),
                                          field("detail", &WorkProgress::detail))
      .named("WorkProgress")
      .positional();
}

inline auto json_record(base::json::tag<AgentWorkRef>) {
  using base::json::field;
  return base::json::record<AgentWorkRef>(
             field("kind", &AgentWorkRef::kind), field("task_id", &AgentWorkRef::task_id),
             field("attempt", &AgentWorkRef::attempt), field("delivery_id", &AgentWorkRef::delivery_id),
             field("provider_turn_id", &AgentWorkRef::provider_turn_id), field("label", &AgentWorkRef::label),
             field("started_at_ms", &AgentWorkRef::started_at_ms),
             field("progress", &AgentWorkRef::progress).or_default())
      .named("AgentWorkRef")
      .positional();
}

inline auto json_record(base::json::tag<AgentStatus>) {
  using base::json::field;
  return base::json::record<AgentStatus>(
             field("phase", &AgentStatus::phase).or_default(), field("quality", &AgentStatus::quality).or_default(),
             field("current_work", &AgentStatus::current_work),
             field("interrupted_work", &AgentStatus::interrupted_work),
             field("queued_count", &AgentStatus::queued_count).or_default(),
             field("next_work", &AgentStatus::next_work),
             field("dispatch_paused", &AgentStatus::dispatch_paused).or_default(),
             field("last_seen_at_ms", &AgentStatus::last_seen_at_ms),
             field("changed_at_ms", &AgentStatus::changed_at_ms),
             field("status_revision", &AgentStatus::status_revision).or_default(),
             field("reason", &AgentStatus::reason), field("native_tools", &AgentStatus::native_tools))
      .named("AgentStatus")
      .positional();
}

WorkProgress WorkProgress::default_progress() {
  WorkProgress progress;
  progress.detail = default_progress_detail;
  return progress;
}

AgentStatus AgentStatus::default_status() {
  AgentStatus status;
  // The result passes `validate` as it stands: Stopped, no work and an empty queue. Its revision
  // stays 0, so `liveness` goes by the agent record's stored flags until a first update is
  // applied.
  status.reason = std::string(default_status_reason);
  return status;
}

namespace {

bool work_within_bounds(const std::optional<AgentWorkRef>& work) {
  if (!work) return true;
  // The limits are inclusive: a label of 256 bytes passes and one of 257 fails. An absent work or
  // step has nothing to measure.
  return work->label.size() <= max_label_bytes &&
         (!work->progress.last_reported_step || work->progress.last_reported_step->size() <= max_step_bytes) &&
         work->progress.detail.size() <= max_detail_bytes;
}

}  // namespace

base::Status AgentStatus::validate() const {
  // Text limits come first and hold in every phase; the switch then checks how the phase fits the
  // work, the queue and the dispatch hold.
  if (reason && reason->size() > max_reason_bytes) return base::fail("Agent status reason exceeds bounded text limit");
  if (!work_within_bounds(current_work) || !work_within_bounds(interrupted_work) || !work_within_bounds(next_work))
    return base::fail("Agent work status exceeds bounded text limits");
  switch (phase) {
    // Starting puts no condition on work, queue or hold.
    case AgentPhase::Starting: break;
    case AgentPhase::Ready:
      if (current_work || queued_count != 0 || dispatch_paused)
        return base::fail("Ready agent status cannot carry work, queue, or pause");
      break;
    case AgentPhase::Queued:
      // A dispatch hold is allowed here, so queued work under a hold may be reported as Queued or
      // as Paused.
      if (current_work || queued_count == 0)
        return base::fail("Queued agent status requires queued work and no current work");
      break;
    case AgentPhase::Busy:
      // Only the current work is required; a busy agent may also have a queue and a dispatch hold.
      if (!current_work) return base::fail("Busy agent status requires current_work");
      break;
    case AgentPhase::Paused:
      // The queue count is left open: an agent can be paused with or without waiting work.
      if (current_work || !dispatch_paused)
        return base::fail("Paused agent status requires a dispatch hold and no current work");
      break;
    case AgentPhase::Stopped:
    case AgentPhase::SessionLost:
      if (current_work || queued_count != 0)
        return base::fail("Stopped/lost agent status cannot carry active or queued work");
      break;
  }
  return base::ok();
}

base::Result<bool> AgentStatus::reduce(StatusUpdate update) {
  // Tested before the comparison, so an overlong reason is refused even when the stored status
  // already holds the same text.
  if (update.reason && update.reason->size() > max_reason_bytes)
    return base::fail("Agent status reason exceeds bounded text limit");
  // The observation time is left out of the comparison, so a repeated report with a newer time
  // still returns false and does not move "last_seen_at_ms".
  if (update.phase == phase && update.quality == quality && update.current_work == current_work &&
      update.interrupted_work == interrupted_work && update.queued_count == queued_count &&
      update.next_work == next_work && update.dispatch_paused == dispatch_paused && update.reason == reason)
    return false;
  // Changes go into a copy, so a refusal further down leaves the status untouched. The copy also
  // carries over the native-tools value, which an update does not have.
  AgentStatus candidate = *this;
  candidate.phase = update.phase;
  candidate.quality = update.quality;
  candidate.current_work = std::move(update.current_work);
  candidate.interrupted_work = std::move(update.interrupted_work);
  candidate.queued_count = update.queued_count;
  candidate.next_work = std::move(update.next_work);
  candidate.dispatch_paused = update.dispatch_paused;
  candidate.reason = std::move(update.reason);
  if (update.observed_at_ms) {
    const std::uint64_t at = *update.observed_at_ms;
    // A late report cannot move the last sighting back: with 500 stored and an update at 400,
    // "last_seen_at_ms" stays 500 while "changed_at_ms" becomes 400.
    if (!candidate.last_seen_at_ms || *candidate.last_seen_at_ms < at) candidate.last_seen_at_ms = at;
    candidate.changed_at_ms = at;
  }
  // Stopping at the maximum keeps the revision from wrapping to 0, which `liveness` would read as
  // a status that was never reduced.
  if (candidate.status_revision != std::numeric_limits<std::uint64_t>::max()) ++candidate.status_revision;
  if (auto valid = candidate.validate(); !valid) return base::fail(std::move(valid.error()));
  *this = std::move(candidate);
  return true;
}

}  // namespace agent_status

BASE_JSON_DEFINE_CODEC(agent_status::WorkProgress)
BASE_JSON_DEFINE_CODEC(agent_status::AgentWorkRef)
BASE_JSON_DEFINE_CODEC(agent_status::AgentStatus)
