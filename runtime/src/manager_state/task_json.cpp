// The JSON form of the task records, instantiated here once (see task_records.hpp).

#include "base/json/ids_codec.hpp"
#include "manager_state/task_records.hpp"

namespace manager {

using base::json::field;

// The order of the fields is part of the format: it sets the order of the written keys and the
// meaning of each place when the record is read from an array. A field added in the middle would
// shift every later value of an array.
inline auto json_record(base::json::tag<PlanFieldReference>) {
  // Only "source_task_revision" may be missing. The initializer 0 of total_bytes is no default for
  // reading, so a reference without "total_bytes" is refused.
  return base::json::record<PlanFieldReference>(
             field("name", &PlanFieldReference::name), field("revision", &PlanFieldReference::revision),
             field("source_task_revision", &PlanFieldReference::source_task_revision).or_default(),
             field("total_bytes", &PlanFieldReference::total_bytes), field("excerpt", &PlanFieldReference::excerpt))
      .named("PlanFieldReference")
      .deny_unknown()
      .positional();
}

// All three keys are required: evidence without "verified" is refused, not read as unverified.
inline auto json_record(base::json::tag<EvidenceReference>) {
  return base::json::record<EvidenceReference>(field("label", &EvidenceReference::label),
                                               field("reference", &EvidenceReference::reference),
                                               field("verified", &EvidenceReference::verified))
      .named("EvidenceReference")
      .deny_unknown()
      .positional();
}

// An alternative of TaskResultProvenance, which handles the "kind" key; that is why "kind" is not
// a field here although unknown keys are refused. It has no positional form, since an array has no
// place for a named tag.
inline auto json_record(base::json::tag<AssigneeSubmitted>) {
  return base::json::record<AssigneeSubmitted>(field("agent_id", &AssigneeSubmitted::agent_id),
                                               field("attempt", &AssigneeSubmitted::attempt))
      .named("AssigneeSubmitted")
      .deny_unknown();
}

// Differs from AssigneeSubmitted by "delivery_id" alone. As both refuse unknown keys, an object of
// kind "assignee_submitted" that carries a "delivery_id" fails to read, and so does a
// "session_harvested" one without it.
inline auto json_record(base::json::tag<SessionHarvested>) {
  return base::json::record<SessionHarvested>(field("agent_id", &SessionHarvested::agent_id),
                                              field("attempt", &SessionHarvested::attempt),
                                              field("delivery_id", &SessionHarvested::delivery_id))
      .named("SessionHarvested")
      .deny_unknown();
}

// Keys beside "kind" are ignored: results stored before provenance existed carry what they carry.
inline auto json_record(base::json::tag<LegacyUnknown>) {
  // Leaving out deny_unknown is what makes this work: {"kind":"legacy_unknown","attempt":3} reads
  // as LegacyUnknown, and writing it again keeps only the kind, so the attempt is gone after one
  // round trip.
  return base::json::record<LegacyUnknown>().named("LegacyUnknown");
}

inline auto json_variant(base::json::tag<TaskResultProvenance>) {
  // The spellings pair with the alternatives of the variant by position, so both lists must change
  // together. Swapping the first two spellings here would still compile, but would store a
  // submitted result as "session_harvested".
  return base::json::tagged<TaskResultProvenance>("kind", {"assignee_submitted", "session_harvested", "legacy_unknown"})
      .named("TaskResultProvenance");
}

// A result without "provenance" takes the member's initializer, LegacyUnknown. The initializer
// matters, because a default-constructed variant would hold its first alternative,
// AssigneeSubmitted, and credit the result to an agent.
inline auto json_record(base::json::tag<TaskResult>) {
  return base::json::record<TaskResult>(field("summary", &TaskResult::summary),
                                        field("evidence", &TaskResult::evidence),
                                        field("claims_verified", &TaskResult::claims_verified),
                                        field("provenance", &TaskResult::provenance).or_default())
      .named("TaskResult")
      .deny_unknown()
      .positional();
}

// The digest that feedback_revision() gives is not stored; it depends on the rationale alone and
// can be computed again after reading.
inline auto json_record(base::json::tag<ReviewRecord>) {
  return base::json::record<ReviewRecord>(field("reviewer_id", &ReviewRecord::reviewer_id),
                                          field("accepted", &ReviewRecord::accepted),
                                          field("rationale", &ReviewRecord::rationale),
                                          field("task_revision", &ReviewRecord::task_revision))
      .named("ReviewRecord")
      .deny_unknown()
      .positional();
}

// The same form serves a task's current cancellation and each entry of its prior ones. One without
// a delivery or a completion time writes null for these keys.
inline auto json_record(base::json::tag<CancellationRecord>) {
  return base::json::record<CancellationRecord>(
             field("actor", &CancellationRecord::actor), field("reason", &CancellationRecord::reason),
             field("recorded_at", &CancellationRecord::recorded_at),
             field("prior_state", &CancellationRecord::prior_state),
             field("delivery_id", &CancellationRecord::delivery_id),
             field("completed_at", &CancellationRecord::completed_at))
      .named("CancellationRecord")
      .deny_unknown()
      .positional();
}

inline auto json_record(base::json::tag<TaskAmendmentRecord>) {
  using R = TaskAmendmentRecord;
  // Prior and new digests have the same type, as do the two revisions, so exchanging two of these
  // fields would raise no error: an amendment stored as an array would just read with old and new
  // mixed up.
  return base::json::record<R>(field("actor", &R::actor), field("reason", &R::reason),
                               field("recorded_at", &R::recorded_at), field("prior_revision", &R::prior_revision),
                               field("new_revision", &R::new_revision),
                               field("description_changed", &R::description_changed),
                               field("acceptance_criteria_changed", &R::acceptance_criteria_changed),
                               field("prior_description_digest", &R::prior_description_digest),
                               field("new_description_digest", &R::new_description_digest),
                               field("prior_acceptance_criteria_digest", &R::prior_acceptance_criteria_digest),
                               field("new_acceptance_criteria_digest", &R::new_acceptance_criteria_digest))
      .named("TaskAmendmentRecord")
      .deny_unknown()
      .positional();
}

// As an array, a step without a change time is ["build","not_started",null].
inline auto json_record(base::json::tag<TaskStep>) {
  return base::json::record<TaskStep>(field("label", &TaskStep::label), field("state", &TaskStep::state),
                                      field("changed_at_ms", &TaskStep::changed_at_ms))
      .named("TaskStep")
      .deny_unknown()
      .positional();
}

inline auto json_record(base::json::tag<TaskStepJournal>) {
  using R = TaskStepJournal;
  // Reading accepts true for "claims_verified" as well; the rule that a stored journal holds false
  // is not applied here.
  return base::json::record<R>(field("task_id", &R::task_id), field("attempt", &R::attempt),
                               field("reported_by", &R::reported_by),
                               field("declared_task_revision", &R::declared_task_revision),
                               field("steps", &R::steps), field("claims_verified", &R::claims_verified).or_default())
      .named("TaskStepJournal")
      .deny_unknown()
      .positional();
}

// Neither a task nor the snapshot holds this record, so a change to its keys alters answers but
// not the state file. Steps not yet started have no key of their own.
inline auto json_record(base::json::tag<TaskStepProgress>) {
  using R = TaskStepProgress;
  return base::json::record<R>(field("attempt", &R::attempt), field("done", &R::done), field("total", &R::total),
                               field("in_progress", &R::in_progress), field("failed", &R::failed),
                               field("skipped", &R::skipped), field("claims_verified", &R::claims_verified),
                               field("first_change_at_ms", &R::first_change_at_ms),
                               field("last_change_at_ms", &R::last_change_at_ms),
                               field("reported_changes", &R::reported_changes))
      .named("TaskStepProgress")
      .deny_unknown()
      .positional();
}

inline auto json_record(base::json::tag<ManagedTask>) {
  using R = ManagedTask;
  // Three lists may be missing. "attempt" and "revision" may not, although their members start at
  // 1: a task without them is refused, not taken as new.
  return base::json::record<R>(
             field("id", &R::id), field("workspace_id", &R::workspace_id), field("group_id", &R::group_id),
             field("title", &R::title), field("description", &R::description),
             field("acceptance_criteria", &R::acceptance_criteria), field("description_ref", &R::description_ref),
             field("acceptance_criteria_ref", &R::acceptance_criteria_ref),
             field("plan_links", &R::plan_links).or_default(), field("state", &R::state),
             field("assignee_id", &R::assignee_id), field("reviewer_id", &R::reviewer_id),
             field("parent_task_id", &R::parent_task_id), field("dependencies", &R::dependencies),
             field("attempt", &R::attempt), field("revision", &R::revision), field("result", &R::result),
             field("last_review", &R::last_review), field("cancellation", &R::cancellation),
             field("prior_cancellations", &R::prior_cancellations).or_default(),
             field("amendment_history", &R::amendment_history).or_default())
      .named("ManagedTask")
      .deny_unknown()
      .positional();
}

// "kind" is free text and "id" a bare number, so a reference reads back whatever sort of record it
// named.
inline auto json_record(base::json::tag<QuarantinedReference>) {
  return base::json::record<QuarantinedReference>(field("kind", &QuarantinedReference::kind),
                                                  field("id", &QuarantinedReference::id),
                                                  field("reason", &QuarantinedReference::reason))
      .named("QuarantinedReference")
      .deny_unknown()
      .positional();
}

}  // namespace manager

// One line for each codec declared in task_records.hpp; a type added there needs its line here,
// because the field lists above are visible only in this file. The three provenance alternatives
// have none, as they are read and written through TaskResultProvenance.
BASE_JSON_DEFINE_CODEC(manager::PlanFieldReference)
BASE_JSON_DEFINE_CODEC(manager::EvidenceReference)
BASE_JSON_DEFINE_CODEC(manager::TaskResultProvenance)
BASE_JSON_DEFINE_CODEC(manager::TaskResult)
BASE_JSON_DEFINE_CODEC(manager::ReviewRecord)
BASE_JSON_DEFINE_CODEC(manager::CancellationRecord)
BASE_JSON_DEFINE_CODEC(manager::TaskAmendmentRecord)
BASE_JSON_DEFINE_CODEC(manager::TaskStep)
BASE_JSON_DEFINE_CODEC(manager::TaskStepJournal)
BASE_JSON_DEFINE_CODEC(manager::TaskStepProgress)
BASE_JSON_DEFINE_CODEC(manager::ManagedTask)
BASE_JSON_DEFINE_CODEC(manager::QuarantinedReference)
