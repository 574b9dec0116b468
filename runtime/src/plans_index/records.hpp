#pragma once
// The plan index records: the lifecycle of every plan of every workspace of the profile, and
// the links that manager tasks keep to plans. Each record is declared once here; its JSON form
// writes every key in table order (null for an absent value) and reads strictly: unknown and
// repeated keys are refused, null only where a field says so.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "base/json/codec.hpp"
#include "base/json/ids_codec.hpp"
#include "base/result.hpp"

namespace plans_index {

using base::GroupId;
using base::ManagedTaskId;
using base::WorkspaceId;

enum class PlanStatus : std::uint8_t { Active = 1, Complete = 2 };
enum class PlanLinkRole : std::uint8_t { ImplementationSpec = 1, Deliverable = 2, Evidence = 3 };
enum class PlanLinkRequirement : std::uint8_t { Required = 1, Supporting = 2 };

// The names shown in labels and written into stored reasons ("ImplementationSpec", "Required").
std::string_view display_name(PlanLinkRole role);
std::string_view display_name(PlanLinkRequirement requirement);

struct CompletionInvalidation {
  std::string reason;
  std::uint64_t recorded_at = 0;
  bool operator==(const CompletionInvalidation&) const = default;
};

struct PlanWaiver {
  ManagedTaskId task_id;
  PlanLinkRole role = PlanLinkRole::ImplementationSpec;
  std::string reason;
  std::string actor;
  std::uint64_t recorded_at = 0;
  bool operator==(const PlanWaiver&) const = default;
};

struct PlanCompletion {
  std::string actor;
  std::uint64_t completed_at = 0;
  std::string content_revision;
  std::string note;
  std::vector<PlanWaiver> waivers;
  std::optional<CompletionInvalidation> invalidated;
  bool operator==(const PlanCompletion&) const = default;
};

struct PlanReopenRecord {
  std::string actor;
  std::uint64_t reopened_at = 0;
  std::string reason;
  // The reopened completion's content revision; empty when the plan had no completion record.
  std::string prior_content_revision;
  bool operator==(const PlanReopenRecord&) const = default;
};

// The state of a plan's completion against its file's current content revision.
enum class PlanCompletionState : std::uint8_t { Active, Complete, Stale, Invalidated };
std::string_view display_name(PlanCompletionState state);

struct PlanMetadata {
  WorkspaceId workspace_id;
  std::string name;
  PlanStatus status = PlanStatus::Active;
  std::uint64_t metadata_revision = 1;
  std::optional<PlanCompletion> completion;
  std::optional<GroupId> owner_group_id;
  std::vector<PlanReopenRecord> reopen_history;
  std::string last_seen_title;
  std::string last_seen_content_revision;
  bool orphaned = false;
  bool operator==(const PlanMetadata&) const = default;

  PlanCompletionState completion_state(std::string_view current_content_revision) const;
};

// One task's link to one plan of the task's workspace. Two links are equal when all six fields
// are, "linked_at" included.
struct PlanLink {
  std::string name;
  PlanLinkRole role = PlanLinkRole::ImplementationSpec;
  PlanLinkRequirement requirement = PlanLinkRequirement::Required;
  std::string pinned_content_revision;
  std::uint64_t pinned_metadata_revision = 0;
  std::uint64_t linked_at = 0;
  bool operator==(const PlanLink&) const = default;

  // A valid plan name, a 16-hexadecimal-digit pinned content revision and a non-zero pinned
  // metadata revision.
  base::Status validate() const;
};

inline auto json_enum(base::json::tag<PlanStatus>) {
  return base::json::enumeration<PlanStatus>({{PlanStatus::Active, "active"}, {PlanStatus::Complete, "complete"}})
      .named("PlanStatus");
}

inline auto json_enum(base::json::tag<PlanLinkRole>) {
  return base::json::enumeration<PlanLinkRole>({{PlanLinkRole::ImplementationSpec, "implementation_spec"},
                                                {PlanLinkRole::Deliverable, "deliverable"},
                                                {PlanLinkRole::Evidence, "evidence"}})
      .named("PlanLinkRole");
}

inline auto json_enum(base::json::tag<PlanLinkRequirement>) {
  return base::json::enumeration<PlanLinkRequirement>(
             {{PlanLinkRequirement::Required, "required"}, {PlanLinkRequirement::Supporting, "supporting"}})
      .named("PlanLinkRequirement");
}

inline auto json_record(base::json::tag<CompletionInvalidation>) {
  using base::json::field;
  return base::json::record<CompletionInvalidation>(field("reason", &CompletionInvalidation::reason),
                                                    field("recorded_at", &CompletionInvalidation::recorded_at))
      .named("CompletionInvalidation")
      .deny_unknown();
}

inline auto json_record(base::json::tag<PlanWaiver>) {
  using base::json::field;
  return base::json::record<PlanWaiver>(field("task_id", &PlanWaiver::task_id), field("role", &PlanWaiver::role),
                                        field("reason", &PlanWaiver::reason), field("actor", &PlanWaiver::actor),
                                        field("recorded_at", &PlanWaiver::recorded_at))
      .named("PlanWaiver")
      .deny_unknown();
}

inline auto json_record(base::json::tag<PlanCompletion>) {
  using base::json::field;
  return base::json::record<PlanCompletion>(
             field("actor", &PlanCompletion::actor), field("completed_at", &PlanCompletion::completed_at),
             field("content_revision", &PlanCompletion::content_revision), field("note", &PlanCompletion::note),
             field("waivers", &PlanCompletion::waivers).or_default(),
             field("invalidated", &PlanCompletion::invalidated))
      .named("PlanCompletion")
      .deny_unknown();
}

inline auto json_record(base::json::tag<PlanReopenRecord>) {
  using base::json::field;
  return base::json::record<PlanReopenRecord>(field("actor", &PlanReopenRecord::actor),
                                              field("reopened_at", &PlanReopenRecord::reopened_at),
                                              field("reason", &PlanReopenRecord::reason),
                                              field("prior_content_revision", &PlanReopenRecord::prior_content_revision))
      .named("PlanReopenRecord")
      .deny_unknown();
}

inline auto json_record(base::json::tag<PlanMetadata>) {
  using base::json::field;
  return base::json::record<PlanMetadata>(
             field("workspace_id", &PlanMetadata::workspace_id), field("name", &PlanMetadata::name),
             field("status", &PlanMetadata::status), field("metadata_revision", &PlanMetadata::metadata_revision),
             field("completion", &PlanMetadata::completion), field("owner_group_id", &PlanMetadata::owner_group_id),
             field("reopen_history", &PlanMetadata::reopen_history).or_default(),
             field("last_seen_title", &PlanMetadata::last_seen_title).or_default(),
             field("last_seen_content_revision", &PlanMetadata::last_seen_content_revision).or_default(),
             field("orphaned", &PlanMetadata::orphaned).or_default())
      .named("PlanMetadata")
      .deny_unknown();
}

inline auto json_record(base::json::tag<PlanLink>) {
  using base::json::field;
  return base::json::record<PlanLink>(field("name", &PlanLink::name), field("role", &PlanLink::role),
                                      field("requirement", &PlanLink::requirement),
                                      field("pinned_content_revision", &PlanLink::pinned_content_revision),
                                      field("pinned_metadata_revision", &PlanLink::pinned_metadata_revision),
                                      field("linked_at", &PlanLink::linked_at))
      .named("PlanLink")
      .deny_unknown();
}

// The "plan_status" manager command as the plan views build it. Its JSON form belongs to the
// manager command language.
enum class PlanStatusAction : std::uint8_t { Complete, Reopen, SetOwner };

inline auto json_enum(base::json::tag<PlanStatusAction>) {
  return base::json::enumeration<PlanStatusAction>({{PlanStatusAction::Complete, "complete"},
                                                    {PlanStatusAction::Reopen, "reopen"},
                                                    {PlanStatusAction::SetOwner, "set_owner"}})
      .named("PlanStatusAction");
}

struct PlanStatusCommand {
  PlanStatusAction action = PlanStatusAction::Complete;
  WorkspaceId workspace_id;
  std::string name;
  std::string expected_content_revision;
  std::uint64_t expected_metadata_revision = 0;
  std::string note;
  std::string reason;
  std::vector<PlanWaiver> waivers;
  std::optional<GroupId> owner_group_id;
  std::uint64_t recorded_at = 0;
  bool operator==(const PlanStatusCommand&) const = default;
};

}  // namespace plans_index
