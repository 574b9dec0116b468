/*
 * Applies lifecycle changes to the plan entries of one vector, and reads and writes that vector as
 * size-limited JSON. An entry is normally created by an observation of its file, then owned,
 * completed, reopened or invalidated. Owner changes, completion and reopening need the caller's
 * expected revisions to match, while observing, marking missing and invalidating do not ask for
 * them. The metadata revision moves on when ownership or completion changes, but not when only the
 * last seen title, content or orphan flag does. Loading and saving both run the whole-index check,
 * so an invalid index is refused in either direction.
 */
#include "plans_index/plans_index.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/text.hpp"
#include "plans/names.hpp"

namespace plans_index {
namespace {

constexpr std::string_view not_found_sentence = "Plan metadata not found; refresh the plan list first";
// The size is spelled out by hand here, so this sentence must change together with
// max_index_bytes. Both the load and the save refusal use it.
constexpr std::string_view too_large_sentence = "Plans index exceeds 2 MiB";

// The limit counts bytes, not characters: an actor of 200 bytes passes and one of 201 fails,
// however few characters they show. Blank text fails at any length.
bool bounded_text(std::string_view text, std::size_t max_bytes) {
  return !base::text::is_blank(text) && text.size() <= max_bytes;
}

// Stops at the largest value instead of wrapping to 0, which validate() refuses and which
// LinkDrifted uses for "no entry".
void advance(std::uint64_t& revision) {
  if (revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
}

// Identity of an entry for the duplicate check; views into the index being checked.
struct EntryKey {
  std::uint64_t workspace;
  // The key does not own these characters, so the plans vector must stay unchanged while a set of
  // keys is in use.
  std::string_view name;
  bool operator==(const EntryKey&) const = default;
};

// Mixes both parts so that one name used in many workspaces does not pile up in one bucket. A
// collision costs only time, because EntryKey equality decides whether two entries are the same.
struct EntryKeyHash {
  std::size_t operator()(const EntryKey& key) const noexcept {
    return std::hash<std::string_view>{}(key.name) ^ (std::hash<std::uint64_t>{}(key.workspace) * 0x9e3779b97f4a7c15ULL);
  }
};

// A completion is checked whenever it is present, whatever the status; only a complete plan is
// obliged to have one.
base::Status validate_entry_bounds(const PlanMetadata& entry) {
  if (entry.status == PlanStatus::Complete && !entry.completion)
    return base::fail("A complete plan must retain its completion metadata");
  if (!entry.completion) return base::ok();
  const PlanCompletion& completion = *entry.completion;
  // The note may be empty, but a blank actor is refused.
  if (!bounded_text(completion.actor, max_actor_bytes) || completion.note.size() > max_note_bytes ||
      completion.content_revision.size() != 16 || completion.waivers.size() > max_waivers)
    return base::fail("Plan completion metadata exceeds bounds");
  for (const PlanWaiver& waiver : completion.waivers) {
    if (!bounded_text(waiver.reason, max_reason_bytes) || !bounded_text(waiver.actor, max_actor_bytes))
      return base::fail("A waiver requires a bounded reason and actor");
  }
  return base::ok();
}

}  // namespace

std::string_view display_name(PlanLinkRole role) {
  switch (role) {
    case PlanLinkRole::ImplementationSpec: return "ImplementationSpec";
    case PlanLinkRole::Deliverable: return "Deliverable";
    case PlanLinkRole::Evidence: return "Evidence";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new role lacks its case.
  return "ImplementationSpec";
}

std::string_view display_name(PlanLinkRequirement requirement) {
  return requirement == PlanLinkRequirement::Required ? "Required" : "Supporting";
}

std::string_view display_name(PlanCompletionState state) {
  switch (state) {
    case PlanCompletionState::Active: return "Active";
    case PlanCompletionState::Complete: return "Complete";
    case PlanCompletionState::Stale: return "Stale";
    case PlanCompletionState::Invalidated: return "Invalidated";
  }
  return "Active";
}

// Compares character ranges directly, so the result does not depend on the locale. Case is
// accepted but not normalised: the same digits in upper and lower case both pass here, yet count
// as different revisions wherever revisions are compared as text.
bool is_content_revision(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The order of the tests sets the precedence: an invalidated completion stays Invalidated even if
// the content has changed too. Stale is computed and never stored. A plan completed at
// 00000000000000aa reads Stale while its file is at 00000000000000bb, and Complete again once the
// file returns to the first revision.
PlanCompletionState PlanMetadata::completion_state(std::string_view current_content_revision) const {
  if (status != PlanStatus::Complete) return PlanCompletionState::Active;
  if (!completion || completion->invalidated) return PlanCompletionState::Invalidated;
  if (completion->content_revision != current_content_revision) return PlanCompletionState::Stale;
  return PlanCompletionState::Complete;
}

base::Status PlanIndex::validate() const {
  // The entry count is tested before the set below reserves room for it, which bounds that
  // allocation: 20000 entries pass, 20001 do not.
  if (version != index_version || plans.size() > max_entries) return base::fail("Unsupported or oversized plans index");
  // Every manager transaction runs this check, so the duplicate test must not grow with the
  // square of the index.
  std::unordered_set<EntryKey, EntryKeyHash> seen;
  seen.reserve(plans.size());
  for (const PlanMetadata& entry : plans) {
    if (auto name = plans::validate_name(entry.name); !name) return base::fail(std::move(name.error()));
    // The insertion reports false when the pair is already in the set. The same name in two
    // workspaces gives two different keys and is allowed.
    const bool fresh = seen.insert(EntryKey{entry.workspace_id.value, entry.name}).second;
    // The last seen content revision may be shorter than 16 bytes, even empty, because its JSON
    // field may be left out and then takes the default.
    if (entry.workspace_id.is_none() || entry.metadata_revision == 0 || !fresh ||
        entry.reopen_history.size() > max_reopen_history || entry.last_seen_title.size() > max_title_bytes ||
        entry.last_seen_content_revision.size() > 16)
      return base::fail("Plans index contains invalid or duplicate metadata");
    if (auto bounds = validate_entry_bounds(entry); !bounds) return bounds;
  }
  return base::ok();
}

// Scans the entries in order, so the cost grows with the index. The pointer leads into the plans
// vector and must not be kept across a call that may add an entry, such as observe().
const PlanMetadata* PlanIndex::get(WorkspaceId workspace, std::string_view name) const {
  for (const PlanMetadata& entry : plans)
    if (entry.workspace_id == workspace && entry.name == name) return &entry;
  return nullptr;
}

// Shares the lookup of get(). Casting const away is allowed because this method runs on a
// non-const index. Callers must leave the workspace and name of the entry alone, since they form
// its identity.
PlanMetadata* PlanIndex::find(WorkspaceId workspace, std::string_view name) {
  return const_cast<PlanMetadata*>(std::as_const(*this).get(workspace, name));
}

// Leaves the metadata revision of an existing entry as it is, so a mere re-read of the file does
// not cause a conflict for a caller holding that revision. Status and completion stay too; changed
// content shows up through completion_state() instead. The result is a copy, so changing it does
// not touch the index.
base::Result<PlanMetadata> PlanIndex::observe(WorkspaceId workspace, std::string_view name, std::string_view title,
                                              std::string_view content_revision) {
  if (auto valid = plans::validate_name(name); !valid) return base::fail(std::move(valid.error()));
  if (title.size() > max_title_bytes || workspace.is_none() || !is_content_revision(content_revision))
    return base::fail("Observed plan metadata is invalid");
  if (PlanMetadata* entry = find(workspace, name)) {
    entry->last_seen_title = title;
    entry->last_seen_content_revision = content_revision;
    entry->orphaned = false;
    return *entry;
  }
  PlanMetadata entry;
  entry.workspace_id = workspace;
  entry.name = name;
  entry.status = PlanStatus::Active;
  entry.metadata_revision = 1;
  entry.last_seen_title = title;
  entry.last_seen_content_revision = content_revision;
  // May reallocate the vector and so invalidate pointers obtained earlier from get() or find().
  // The limit on the number of entries is left to validate().
  plans.push_back(entry);
  return entry;
}

void PlanIndex::mark_missing(WorkspaceId workspace, std::string_view name) {
  if (PlanMetadata* entry = find(workspace, name)) entry->orphaned = true;
}

// The gate for changes based on what a caller saw earlier. With the entry at metadata revision 4,
// a caller expecting 3 is refused and has to look at the plan again. On success the pointer leads
// into the plans vector and holds only until that vector changes.
base::Result<PlanMetadata*> PlanIndex::checked_mut(WorkspaceId workspace, std::string_view name,
                                                   std::uint64_t expected_metadata_revision,
                                                   std::string_view expected_content_revision,
                                                   std::string_view current_content_revision) {
  if (auto valid = plans::validate_name(name); !valid) return base::fail(std::move(valid.error()));
  PlanMetadata* entry = find(workspace, name);
  if (!entry) return base::fail(std::string(not_found_sentence));
  // Both content revisions come from the caller; the entry's last seen one is not consulted, so
  // the caller must pass the file's present revision as the current one.
  if (entry->metadata_revision != expected_metadata_revision || expected_content_revision != current_content_revision)
    return base::failf("Plan revision conflict: current metadata={} content={}; expected metadata={} content={}",
                       entry->metadata_revision, current_content_revision, expected_metadata_revision,
                       expected_content_revision);
  return entry;
}

base::Result<std::uint64_t> PlanIndex::set_owner(WorkspaceId workspace, std::string_view name,
                                                 std::uint64_t expected_metadata_revision,
                                                 std::string_view expected_content_revision,
                                                 std::string_view current_content_revision,
                                                 std::optional<GroupId> owner) {
  auto entry = checked_mut(workspace, name, expected_metadata_revision, expected_content_revision,
                           current_content_revision);
  if (!entry) return base::fail(std::move(entry.error()));
  PlanMetadata& plan = **entry;
  // Setting the same owner again keeps the revision, so a repeated request with the same expected
  // value still succeeds. An absent owner clears the field.
  if (plan.owner_group_id != owner) {
    plan.owner_group_id = owner;
    advance(plan.metadata_revision);
  }
  return plan.metadata_revision;
}

// Finishes every check before the first write to the entry. Say A is required and done, B is
// required as Deliverable and not done, and C is supporting and not done: completion is refused
// with B in the sentence, unless a waiver names B with the role Deliverable. C does not block it.
base::Result<std::uint64_t> PlanIndex::complete(WorkspaceId workspace, std::string_view name,
                                                std::uint64_t expected_metadata_revision,
                                                std::string_view expected_content_revision,
                                                std::string_view current_content_revision, std::string_view actor,
                                                std::uint64_t completed_at, std::string_view note,
                                                std::span<const LinkedTaskStatus> linked_tasks,
                                                std::span<const PlanWaiver> waivers) {
  if (!bounded_text(actor, max_actor_bytes) || note.size() > max_note_bytes)
    return base::fail("Plan completion actor or note exceeds bounds");
  // Looks the entry up read-only first, so that a missing plan or a revision conflict is reported
  // ahead of problems with waivers or tasks.
  const PlanMetadata* entry = get(workspace, name);
  if (!entry) return base::fail(std::string(not_found_sentence));
  if (entry->metadata_revision != expected_metadata_revision || expected_content_revision != current_content_revision)
    return base::failf("Plan revision conflict: current metadata={} content={}; expected metadata={} content={}",
                       entry->metadata_revision, current_content_revision, expected_metadata_revision,
                       expected_content_revision);
  for (const PlanWaiver& waiver : waivers) {
    if (!bounded_text(waiver.reason, max_reason_bytes) || !bounded_text(waiver.actor, max_actor_bytes))
      return base::fail("A waiver requires a bounded reason and actor");
  }
  // Searches only the first `before` waivers: the duplicate check passes its own position, the
  // unfinished check passes the full count. Task and role must both match, so a task linked in two
  // roles needs a waiver for each unfinished required link.
  const auto waived = [&](ManagedTaskId task, PlanLinkRole role, std::size_t before) {
    return std::any_of(waivers.begin(), waivers.begin() + static_cast<std::ptrdiff_t>(before),
                       [&](const PlanWaiver& w) { return w.task_id == task && w.role == role; });
  };
  for (std::size_t i = 0; i < waivers.size(); ++i) {
    const PlanWaiver& waiver = waivers[i];
    // For the list (T, Evidence), (T, Deliverable), (T, Evidence), the third waiver finds the
    // first among the two before it and is refused; the second passes because its role differs.
    if (waived(waiver.task_id, waiver.role, i)) return base::fail("Duplicate plan completion waiver");
    // Whether the link is done does not matter here, so a waiver for an already finished required
    // link is accepted.
    const bool names_required_link = std::any_of(linked_tasks.begin(), linked_tasks.end(), [&](const LinkedTaskStatus& s) {
      return s.requirement == PlanLinkRequirement::Required && s.task_id == waiver.task_id && s.role == waiver.role;
    });
    if (!names_required_link) return base::fail("A waiver must name an existing required link");
  }
  // Gathers every blocking link before failing, so that one refusal names them all.
  std::string unfinished;
  for (const LinkedTaskStatus& status : linked_tasks) {
    if (status.requirement != PlanLinkRequirement::Required || status.done) continue;
    if (waived(status.task_id, status.role, waivers.size())) continue;
    if (!unfinished.empty()) unfinished += ", ";
    unfinished += fmt::format("{} ({})", status.title, status.task_id);
  }
  if (!unfinished.empty()) return base::failf("Required linked tasks are unfinished: {}", unfinished);

  auto checked = checked_mut(workspace, name, expected_metadata_revision, expected_content_revision,
                             current_content_revision);
  if (!checked) return base::fail(std::move(checked.error()));
  PlanMetadata& plan = **checked;
  // The earlier status is not consulted. Completing a plan that is already complete replaces its
  // record, which renews a stale completion and drops an earlier invalidation without adding to
  // the reopen history.
  plan.status = PlanStatus::Complete;
  advance(plan.metadata_revision);
  plan.completion = PlanCompletion{std::string(actor),
                                   completed_at,
                                   std::string(current_content_revision),
                                   std::string(note),
                                   std::vector<PlanWaiver>(waivers.begin(), waivers.end()),
                                   std::nullopt};
  return plan.metadata_revision;
}

base::Result<std::uint64_t> PlanIndex::reopen(WorkspaceId workspace, std::string_view name,
                                              std::uint64_t expected_metadata_revision,
                                              std::string_view expected_content_revision,
                                              std::string_view current_content_revision, std::string_view actor,
                                              std::uint64_t reopened_at, std::string_view reason) {
  if (!bounded_text(actor, max_actor_bytes) || !bounded_text(reason, max_reason_bytes))
    return base::fail("Plan reopen requires a bounded actor and reason");
  auto checked = checked_mut(workspace, name, expected_metadata_revision, expected_content_revision,
                             current_content_revision);
  if (!checked) return base::fail(std::move(checked.error()));
  PlanMetadata& plan = **checked;
  // Tested after the revisions, so a caller with an outdated view gets the conflict sentence
  // rather than this one.
  if (plan.status != PlanStatus::Complete) return base::fail("Only a complete plan can be reopened");
  // Must be copied before the completion is reset below, because the history record is then the
  // only place in the entry that keeps this completion's revision.
  std::string prior = plan.completion ? plan.completion->content_revision : std::string();
  plan.status = PlanStatus::Active;
  advance(plan.metadata_revision);
  plan.completion.reset();
  plan.reopen_history.push_back(PlanReopenRecord{std::string(actor), reopened_at, std::string(reason), std::move(prior)});
  // Drops the oldest records from the front. With 16 kept and one added, the size is 17 and the
  // erased range is the single first record.
  if (plan.reopen_history.size() > max_reopen_history)
    plan.reopen_history.erase(plan.reopen_history.begin(),
                              plan.reopen_history.end() - static_cast<std::ptrdiff_t>(max_reopen_history));
  return plan.metadata_revision;
}

// Takes no expected revisions, so it applies to whatever state the entry is in. Advancing the
// metadata revision then makes callers that hold the older one fail with a conflict.
base::Result<bool> PlanIndex::invalidate_completion(WorkspaceId workspace, std::string_view name,
                                                    std::string_view reason, std::uint64_t recorded_at) {
  PlanMetadata* plan = find(workspace, name);
  if (!plan) return base::fail("Plan metadata not found");
  if (plan->status != PlanStatus::Complete) return false;
  if (!plan->completion) return base::fail("Complete plan is missing completion metadata");
  // The first invalidation stands: a later call keeps its reason and time and leaves the revision
  // alone.
  if (plan->completion->invalidated) return false;
  // Checked only once there is something to record, so a blank reason for an active plan returns
  // false and not an error.
  if (!bounded_text(reason, max_reason_bytes)) return base::fail("Completion invalidation requires a bounded reason");
  plan->completion->invalidated = CompletionInvalidation{std::string(reason), recorded_at};
  advance(plan->metadata_revision);
  return true;
}

base::Result<PlanIndex> load(const std::filesystem::path& path) {
  // The bounded read refuses a file over the limit even when it grows after its size was seen.
  auto bytes = base::fs::read_bounded(path, max_index_bytes);
  if (!bytes) {
    switch (bytes.error().kind) {
      // The default index carries the current version and no entries, so it passes validate() and
      // can be saved as it is.
      case base::fs::ReadFailureKind::NotFound: return PlanIndex{};
      case base::fs::ReadFailureKind::TooLarge: return base::fail(std::string(too_large_sentence));
      case base::fs::ReadFailureKind::Other: return base::fail(std::move(bytes.error().sentence));
    }
  }
  auto index = base::json::read<PlanIndex>(*bytes);
  if (!index) return base::fail(std::move(index.error()));
  // Parsing settles only the shape of the JSON; limits, duplicates and the version are settled
  // here.
  if (auto valid = index->validate(); !valid) return base::fail(std::move(valid.error()));
  return std::move(*index);
}

base::Status save(const std::filesystem::path& path, const PlanIndex& index) {
  if (auto valid = index.validate(); !valid) return valid;
  auto text = base::json::to_pretty(index);
  if (!text) return base::fail(std::move(text.error()));
  // Measures the indented text, which is exactly what gets written, so indentation counts towards
  // the limit.
  if (text->size() > max_index_bytes) return base::fail(std::string(too_large_sentence));
  // A bare file name without a directory part is refused before anything is written.
  if (path.parent_path().empty()) return base::fail("Invalid plans index path");
  return base::fs::write_atomic(path, *text);
}

// A null entry means the index does not know the plan, and editing is allowed. Only the stored
// status counts: a plan whose completion is stale or invalidated still has to be reopened first.
base::Status require_content_editable(const PlanMetadata* entry) {
  if (entry && entry->status == PlanStatus::Complete)
    return base::fail("This plan is complete; reopen it before editing content");
  return base::ok();
}

}  // namespace plans_index
