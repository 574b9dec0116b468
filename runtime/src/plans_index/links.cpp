// Task links to plans: their checks, the list operations of one task, and how a link stands
// against the index and the plan's file.

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "plans/names.hpp"
#include "plans_index/plans_index.hpp"

namespace plans_index {
namespace {

// Shared by adding and validating, so both refuse with the same sentence.
base::Status too_many_links() { return base::failf("A task may link at most {} plans", max_task_links); }

}  // namespace

// A pinned metadata revision starts at 1. Zero is refused here, which leaves it free to mean "not
// in the index" in a drifted state.
base::Status PlanLink::validate() const {
  if (auto valid = plans::validate_name(name); !valid) return base::fail(std::move(valid.error()));
  if (!is_content_revision(pinned_content_revision) || pinned_metadata_revision == 0)
    return base::fail("Plan link requires valid pinned content and metadata revisions");
  return base::ok();
}

// Returns true when the list changed and false when the same link was already there. The list is
// touched only after every check has passed, so an error leaves it as it was.
base::Result<bool> add_task_link(std::vector<PlanLink>& links, const PlanLink& link) {
  if (auto valid = link.validate(); !valid) return base::fail(std::move(valid.error()));
  for (const PlanLink& existing : links) {
    // The key is name and role together: one plan may be linked twice under different roles.
    if (existing.name != link.name || existing.role != link.role) continue;
    // The existing link keeps its own "linked_at": linking again is not a change.
    if (existing.requirement == link.requirement && existing.pinned_content_revision == link.pinned_content_revision &&
        existing.pinned_metadata_revision == link.pinned_metadata_revision)
      return false;
    return base::fail("That plan and role are already linked with different settings");
  }
  // Checked after the search for duplicates, so repeating an existing link on a full list still
  // returns false rather than an error.
  if (links.size() >= max_task_links) return base::fail(too_many_links().error());
  links.push_back(link);
  return true;
}

// Success is always true; a link that is not in the list is an error, not false.
base::Result<bool> remove_task_link(std::vector<PlanLink>& links, std::string_view name, PlanLinkRole role) {
  if (auto valid = plans::validate_name(name); !valid) return base::fail(std::move(valid.error()));
  const auto removed = std::erase_if(links, [&](const PlanLink& l) { return l.name == name && l.role == role; });
  if (removed == 0) return base::fail("Task plan link not found");
  return true;
}

base::Status validate_task_links(std::span<const PlanLink> links) {
  // The limit comes first and so bounds the pairwise comparison below.
  if (links.size() > max_task_links) return too_many_links();
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (auto valid = links[i].validate(); !valid) return valid;
    // Comparing only with earlier links visits each pair once and never a link with itself.
    for (std::size_t j = 0; j < i; ++j) {
      if (links[j].name == links[i].name && links[j].role == links[i].role)
        return base::fail("Task plan links must be unique by plan name and role");
    }
  }
  return base::ok();
}

// An absent content revision means missing, whatever the index holds; the index then only supplies
// the last seen title and revision, if it has them. With a content revision the link is current or
// drifted.
PlanLinkState resolve_link(const PlanIndex& index, WorkspaceId workspace, const PlanLink& link,
                           const std::optional<std::string>& current_content_revision) {
  const PlanMetadata* entry = index.get(workspace, link.name);
  if (!current_content_revision) {
    if (!entry) return LinkMissing{};
    return LinkMissing{entry->last_seen_title, entry->last_seen_content_revision};
  }
  // Only the content revision is compared: a lifecycle change alone never makes a link drift.
  if (entry && *current_content_revision == link.pinned_content_revision) return LinkCurrent{};
  // Also reached when the content matches the pin but the index has no entry; the metadata
  // revision is then 0.
  return LinkDrifted{*current_content_revision, entry ? entry->metadata_revision : 0};
}

// Doubled braces print as single ones, so a drift to metadata revision 3 ends in
// "current_metadata_revision: 3 }". A state that is neither drifted nor missing prints as current,
// so a new state would need its own branch.
std::string display(const PlanLinkState& state) {
  if (const auto* drifted = std::get_if<LinkDrifted>(&state))
    return fmt::format("Drifted {{ current_content_revision: {}, current_metadata_revision: {} }}",
                       base::text::quoted(drifted->current_content_revision), drifted->current_metadata_revision);
  if (const auto* missing = std::get_if<LinkMissing>(&state))
    return fmt::format("Missing {{ last_seen_title: {}, last_seen_content_revision: {} }}",
                       base::text::quoted(missing->last_seen_title), base::text::quoted(missing->last_seen_content_revision));
  return "Current";
}

}  // namespace plans_index
