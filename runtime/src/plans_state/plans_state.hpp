#pragma once
// The editing model behind a plans page: which workspace it shows, the listing with cached
// titles, the selected plan and its loaded document, every unsaved draft, a detected conflict,
// a deletion awaiting confirmation and drafts left over from a workspace shown before.
//
// It does no input or output: the page reads the plan files and hands each result to one
// operation here. Unsaved text lives only in memory and is dropped only by `cancel_edit`,
// `saved`, `deleted` and `discard_orphan`; a ninth unsaved piece is refused, never made room
// for. Used on the user-interface thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.hpp"
#include "base/result.hpp"
#include "plans/plans.hpp"

namespace plans_state {

inline constexpr std::size_t max_unsaved = 8;

struct Draft {
  std::string text;
  // The revision the text was started from; saving expects the file to still have it.
  std::string base_revision;
  // The plan's file was found gone while the draft exists.
  bool missing = false;
  // The text it was started from: a draft that still reads so holds nothing unsaved.
  std::string base_text;
  bool operator==(const Draft&) const = default;
};

// Unsaved text of a workspace the page showed before.
struct Orphan {
  std::string folder;
  std::string name;
  std::string text;
  bool operator==(const Orphan&) const = default;
};

struct CachedTitle {
  plans::Stat stat;
  std::string title;
};

// What the save of the selected draft writes.
struct SaveBase {
  std::string name;
  std::string text;
  std::string base_revision;
};

class PlansState {
 public:
  std::optional<base::WorkspaceId> workspace;
  std::optional<std::string> folder;
  std::vector<plans::Row> rows;
  bool truncated = false;
  std::map<std::string, CachedTitle, std::less<>> titles;
  std::optional<std::string> selected;
  std::optional<plans::Document> document;
  std::map<std::string, Draft, std::less<>> drafts;
  std::optional<std::string> conflict;
  std::optional<std::string> pending_delete;
  std::vector<Orphan> orphans;
  std::string new_title;
  std::string error;
  std::string notice;

  // True when the binding changed; the drafts of the former workspace become orphans.
  bool bind(base::WorkspaceId id, std::string_view workspace_folder);
  void listed(std::vector<plans::Row> listed_rows, bool cut_short);

  std::vector<std::string> titles_to_read() const;
  void cache_title(std::string_view name, std::string title);
  void forget_titles() { titles.clear(); }
  std::string title_of(std::string_view name) const;

  // The name to load, or none when it is already selected.
  std::optional<std::string> select(std::string_view name);
  void opened(plans::Document loaded);
  void open_failed(std::string_view name, std::string sentence);

  base::Status begin_edit();
  base::Status begin_edit_new(std::string_view name, std::string text, std::string base_revision);
  const Draft* draft(std::string_view name) const;
  std::string* draft_text_mut(std::string_view name);
  bool has_draft(std::string_view name) const { return draft(name) != nullptr; }
  std::optional<std::string> editing() const;
  bool missing_on_disk() const;
  std::optional<SaveBase> save_base() const;
  void saved(plans::Document written, std::string notice_text);
  void conflicted(std::string revision);
  void cancel_edit();

  void request_delete(std::string_view name) { pending_delete = std::string(name); }
  void cancel_delete() { pending_delete.reset(); }
  void deleted(std::string_view name);

  void discard_orphan(std::size_t position);
  // The plans whose drafts differ from the text they were started from, in name order.
  std::vector<std::string> dirty_names() const;
  std::vector<std::string> offlist_drafts() const;
  std::size_t unsaved_count() const { return drafts.size() + orphans.size(); }

  // Refuses every save, creation and deletion when the workspace settings did not load.
  static base::Status gate(bool settings_loaded);

 private:
  bool listed_name(std::string_view name) const;
  const plans::Row* row(std::string_view name) const;
  base::Status limit() const;
};

}  // namespace plans_state
