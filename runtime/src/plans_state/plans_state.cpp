/*
 * Applies each result of the page's reads, writes and clicks to one in-memory editing state. A
 * plan normally passes from `select`, which gives the name to load, to `opened`, then
 * `begin_edit`, which copies the document into a draft, and `save_base`, whose outcome comes back
 * through `saved` or `conflicted`. Drafts are keyed by plan name and outlive a change of
 * selection, so several can wait at once. Listings and failed loads mark drafts as missing instead
 * of removing them.
 */
#include "plans_state/plans_state.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace plans_state {

// Must see the old `folder` before overwriting it, since each orphan records where its text came
// from. Three drafts become three orphans, so `unsaved_count` stays the same and a switch frees no
// room under the limit. Binding the same pair again changes nothing, which keeps drafts and
// selection through a repeated call.
bool PlansState::bind(base::WorkspaceId id, std::string_view workspace_folder) {
  if (workspace == id && folder == workspace_folder) return false;
  if (folder) {
    // Drafts are never dropped by a workspace switch: they wait as orphans, in name order.
    for (auto& [name, draft] : drafts) orphans.push_back(Orphan{*folder, name, std::move(draft.text)});
  }
  drafts.clear();
  workspace = id;
  folder = std::string(workspace_folder);
  rows.clear();
  truncated = false;
  titles.clear();
  selected.reset();
  document.reset();
  conflict.reset();
  pending_delete.reset();
  error.clear();
  notice.clear();
  return true;
}

// The pointer refers into `rows` and is good only until the listing is replaced or a row is
// erased.
const plans::Row* PlansState::row(std::string_view name) const {
  auto found = std::find_if(rows.begin(), rows.end(), [&](const plans::Row& r) { return r.name == name; });
  return found == rows.end() ? nullptr : &*found;
}

bool PlansState::listed_name(std::string_view name) const { return row(name) != nullptr; }

void PlansState::listed(std::vector<plans::Row> listed_rows, bool cut_short) {
  rows = std::move(listed_rows);
  truncated = cut_short;
  // Titles go even after a cut-short listing; a plan that reappears later simply has its title
  // read again.
  std::erase_if(titles, [&](const auto& item) { return !listed_name(item.first); });
  // A cut-short listing says nothing about the plans it left out.
  if (cut_short) return;
  // Works in both directions: a file that reappears in a full listing clears the flag again.
  for (auto& [name, draft] : drafts) draft.missing = !listed_name(name);
  if (selected && !listed_name(*selected)) {
    // A selected plan with a draft stays selected so its text can still be reached through
    // `editing` and `save_base`; only the loaded document is dropped.
    if (has_draft(*selected)) {
      document.reset();
    } else {
      selected.reset();
      document.reset();
      pending_delete.reset();
    }
  }
}

std::vector<std::string> PlansState::titles_to_read() const {
  std::vector<std::string> names;
  for (const plans::Row& r : rows) {
    auto cached = titles.find(r.name);
    // A changed stat means the file may have a new title, so the cached one counts only while both
    // stats are equal.
    if (cached == titles.end() || !(cached->second.stat == r.stat())) names.push_back(r.name);
  }
  return names;
}

void PlansState::cache_title(std::string_view name, std::string title) {
  const plans::Row* listed = row(name);
  // Without a row there is no stat to store beside the title, so a late result for an unlisted
  // plan is ignored.
  if (!listed) return;
  titles.insert_or_assign(std::string(name), CachedTitle{listed->stat(), std::move(title)});
}

std::string PlansState::title_of(std::string_view name) const {
  auto cached = titles.find(name);
  return cached == titles.end() ? std::string(name) : cached->second.title;
}

std::optional<std::string> PlansState::select(std::string_view name) {
  // An empty `selected` equals no name, so the first selection always goes on to a load.
  if (selected == name) return std::nullopt;
  selected = std::string(name);
  document.reset();
  // The conflict and the pending deletion concern the plan being left; its draft stays in
  // `drafts`.
  conflict.reset();
  pending_delete.reset();
  notice.clear();
  return selected;
}

void PlansState::opened(plans::Document loaded) {
  // The user may have switched plans while this one loaded.
  if (!selected || loaded.name != *selected) return;
  // A completed load shows that the file exists.
  if (auto found = drafts.find(loaded.name); found != drafts.end()) found->second.missing = false;
  document = std::move(loaded);
}

void PlansState::open_failed(std::string_view name, std::string sentence) {
  error = std::move(sentence);
  // With a draft the selection survives and the draft is marked missing; without one, the
  // selection is cleared only if it is still this plan.
  if (auto found = drafts.find(name); found != drafts.end()) {
    document.reset();
    found->second.missing = true;
  } else if (selected == name) {
    selected.reset();
    document.reset();
  }
}

// Orphans take up places too: 5 drafts and 3 orphans make 8, and the next edit is refused until
// one is saved or discarded.
base::Status PlansState::limit() const {
  if (unsaved_count() < max_unsaved) return base::ok();
  return base::failf(
      "You already have {} pieces of unsaved plan text, which is the limit. Save, copy or discard one before starting "
      "another edit, so nothing is dropped silently.",
      unsaved_count());
}

base::Status PlansState::begin_edit() {
  // This test comes before the limit so that going back to an existing draft works even at 8 of 8,
  // and so that its text is not replaced by the file's content.
  if (!document || has_draft(document->name)) return base::ok();
  if (auto allowed = limit(); !allowed) return allowed;
  // `text` and `base_text` start equal, so `dirty_names` leaves the draft out until it is edited.
  drafts.insert_or_assign(document->name, Draft{document->content, document->revision, false, document->content});
  conflict.reset();
  notice.clear();
  return base::ok();
}

base::Status PlansState::begin_edit_new(std::string_view name, std::string text, std::string base_revision) {
  if (const Draft* existing = draft(name))
    return base::failf("You have unsaved text for {}{}. Recover or discard it before writing that name again.", name,
                       existing->missing ? " whose file is missing" : "");
  if (auto allowed = limit(); !allowed) return allowed;
  selected = std::string(name);
  drafts.insert_or_assign(std::string(name), Draft{text, std::move(base_revision), false, text});
  return base::ok();
}

const Draft* PlansState::draft(std::string_view name) const {
  auto found = drafts.find(name);
  return found == drafts.end() ? nullptr : &found->second;
}

// Map nodes do not move, so the pointer survives changes to other drafts but not the erasure of
// this one.
std::string* PlansState::draft_text_mut(std::string_view name) {
  auto found = drafts.find(name);
  return found == drafts.end() ? nullptr : &found->second.text;
}

std::optional<std::string> PlansState::editing() const {
  if (selected && has_draft(*selected)) return selected;
  return std::nullopt;
}

bool PlansState::missing_on_disk() const {
  if (!selected) return false;
  const Draft* d = draft(*selected);
  return d && d->missing;
}

// Hands out copies, with the revision the draft began from and not that of the loaded document, so
// a file changed since then can be noticed.
std::optional<SaveBase> PlansState::save_base() const {
  if (!selected) return std::nullopt;
  const Draft* d = draft(*selected);
  if (!d) return std::nullopt;
  return SaveBase{*selected, d->text, d->base_revision};
}

void PlansState::saved(plans::Document written, std::string notice_text) {
  drafts.erase(written.name);
  conflict.reset();
  error.clear();
  notice = std::move(notice_text);
  selected = written.name;
  // Moved last, because the lines above still read `written.name`.
  document = std::move(written);
}

void PlansState::conflicted(std::string revision) { conflict = std::move(revision); }

// Selection and document stay, so the page can show the loaded content again.
void PlansState::cancel_edit() {
  if (selected) drafts.erase(*selected);
  conflict.reset();
}

void PlansState::deleted(std::string_view name) {
  pending_delete.reset();
  if (auto found = drafts.find(name); found != drafts.end()) drafts.erase(found);
  if (auto found = titles.find(name); found != titles.end()) titles.erase(found);
  std::erase_if(rows, [&](const plans::Row& r) { return r.name == name; });
  if (selected == name) {
    selected.reset();
    document.reset();
  }
  notice = fmt::format("Deleted {}/{}.md", plans::folder_name, name);
}

void PlansState::discard_orphan(std::size_t position) {
  // Later orphans shift down by one: after removing position 1 of 3, the former position 2 is 1.
  if (position < orphans.size()) orphans.erase(orphans.begin() + static_cast<std::ptrdiff_t>(position));
}

std::vector<std::string> PlansState::dirty_names() const {
  std::vector<std::string> names;
  for (const auto& [name, draft] : drafts) {
    if (draft.text != draft.base_text) names.push_back(name);
  }
  return names;
}

// Goes by the current rows and not the `missing` flag, so after a cut-short listing it can name
// plans whose files still exist.
std::vector<std::string> PlansState::offlist_drafts() const {
  std::vector<std::string> names;
  for (const auto& item : drafts)
    if (!listed_name(item.first)) names.push_back(item.first);
  return names;
}

base::Status PlansState::gate(bool settings_loaded) {
  if (settings_loaded) return base::ok();
  return base::fail("Plans are read-only in this session because workspace settings did not load.");
}

}  // namespace plans_state
