#pragma once
// The plan index: one lifecycle entry per plan of every workspace of the profile, kept inside
// the manager state and stored by itself as "plans-index.json" beside "manager-state.json".
//
// Every operation either makes its whole change or returns one sentence and changes nothing.
// Entries are never removed: a deleted file only marks its entry orphaned. The index runs on the
// user-interface thread inside the manager host's transactions; `save` runs on the manager
// store's writer thread on the commit's own copy. Nothing here reads a clock: callers pass times
// in whole seconds since the Unix epoch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "plans_index/records.hpp"

namespace plans_index {

inline constexpr std::uint32_t index_version = 1;
inline constexpr std::size_t max_entries = 20000;
inline constexpr std::size_t max_index_bytes = 2 * 1024 * 1024;
inline constexpr std::size_t max_title_bytes = 500;
inline constexpr std::size_t max_reopen_history = 16;
inline constexpr std::size_t max_actor_bytes = 200;
inline constexpr std::size_t max_note_bytes = 4000;
inline constexpr std::size_t max_waivers = 1000;
inline constexpr std::size_t max_reason_bytes = 2000;
inline constexpr std::size_t max_task_links = 8;

// What the caller of `PlanIndex::complete` knows of one task that links the plan: one status
// per pair of a task and one of its links naming the plan.
struct LinkedTaskStatus {
  std::string title;
  ManagedTaskId task_id;
  PlanLinkRequirement requirement = PlanLinkRequirement::Required;
  bool done = false;
  PlanLinkRole role = PlanLinkRole::ImplementationSpec;
};

struct PlanIndex {
  std::uint32_t version = index_version;
  std::vector<PlanMetadata> plans;
  bool operator==(const PlanIndex&) const = default;

  // The whole-index check that every manager transaction and every save runs.
  base::Status validate() const;

  // The first entry of this workspace with exactly this name; the name is not checked.
  const PlanMetadata* get(WorkspaceId workspace, std::string_view name) const;

  // Records what was just read from the plan's file: a new entry starts active at metadata
  // revision 1; an existing one takes the title and revision and stops being orphaned.
  base::Result<PlanMetadata> observe(WorkspaceId workspace, std::string_view name, std::string_view title,
                                     std::string_view content_revision);

  // The plan's file is gone; the entry stays with its history. No entry: nothing happens.
  void mark_missing(WorkspaceId workspace, std::string_view name);

  // Each returns the metadata revision after the call.
  base::Result<std::uint64_t> set_owner(WorkspaceId workspace, std::string_view name,
                                        std::uint64_t expected_metadata_revision,
                                        std::string_view expected_content_revision,
                                        std::string_view current_content_revision, std::optional<GroupId> owner);
  base::Result<std::uint64_t> complete(WorkspaceId workspace, std::string_view name,
                                       std::uint64_t expected_metadata_revision,
                                       std::string_view expected_content_revision,
                                       std::string_view current_content_revision, std::string_view actor,
                                       std::uint64_t completed_at, std::string_view note,
                                       std::span<const LinkedTaskStatus> linked_tasks,
                                       std::span<const PlanWaiver> waivers);
  base::Result<std::uint64_t> reopen(WorkspaceId workspace, std::string_view name,
                                     std::uint64_t expected_metadata_revision,
                                     std::string_view expected_content_revision,
                                     std::string_view current_content_revision, std::string_view actor,
                                     std::uint64_t reopened_at, std::string_view reason);

  // True when an invalidation was recorded; false when the plan is not complete or its
  // completion was already invalidated.
  base::Result<bool> invalidate_completion(WorkspaceId workspace, std::string_view name, std::string_view reason,
                                           std::uint64_t recorded_at);

 private:
  PlanMetadata* find(WorkspaceId workspace, std::string_view name);
  base::Result<PlanMetadata*> checked_mut(WorkspaceId workspace, std::string_view name,
                                          std::uint64_t expected_metadata_revision,
                                          std::string_view expected_content_revision,
                                          std::string_view current_content_revision);
};

inline auto json_record(base::json::tag<PlanIndex>) {
  using base::json::field;
  return base::json::record<PlanIndex>(field("version", &PlanIndex::version),
                                       field("plans", &PlanIndex::plans).or_default())
      .named("PlanIndex")
      .deny_unknown();
}

// Reads "plans-index.json": a missing file is the empty index; any other failure (too large,
// unreadable, malformed, invalid) is refused, never replaced by an empty index.
base::Result<PlanIndex> load(const std::filesystem::path& path);
// Checks and writes the index in the indented form with the atomic replacement (0600).
base::Status save(const std::filesystem::path& path, const PlanIndex& index);

// The guard before any write or append of a plan's content: a complete plan is refused.
base::Status require_content_editable(const PlanMetadata* entry);

// How a link stands against the index and the file's current content revision.
struct LinkCurrent {
  bool operator==(const LinkCurrent&) const = default;
};
struct LinkDrifted {
  std::string current_content_revision;
  std::uint64_t current_metadata_revision = 0;  // 0 when the index has no entry
  bool operator==(const LinkDrifted&) const = default;
};
struct LinkMissing {
  std::string last_seen_title;
  std::string last_seen_content_revision;
  bool operator==(const LinkMissing&) const = default;
};
using PlanLinkState = std::variant<LinkCurrent, LinkDrifted, LinkMissing>;

// `current_content_revision` is none when the file is absent.
PlanLinkState resolve_link(const PlanIndex& index, WorkspaceId workspace, const PlanLink& link,
                           const std::optional<std::string>& current_content_revision);
// "Current", "Drifted { current_content_revision: \"…\", current_metadata_revision: 4 }", …
std::string display(const PlanLinkState& state);

// Whether the list changed; an identical link (but for "linked_at") leaves it as it is.
base::Result<bool> add_task_link(std::vector<PlanLink>& links, const PlanLink& link);
base::Result<bool> remove_task_link(std::vector<PlanLink>& links, std::string_view name, PlanLinkRole role);
base::Status validate_task_links(std::span<const PlanLink> links);

// Exactly 16 ASCII hexadecimal digits, either case.
bool is_content_revision(std::string_view text);

}  // namespace plans_index
