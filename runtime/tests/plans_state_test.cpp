// The plans page's editing model: binding, listings, titles, selection, drafts, conflicts,
// deletions and orphans, driven as the page drives it.

#include <gtest/gtest.h>

#include "plans_state/plans_state.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plans_state_test {

namespace {

using plans::Document;
using plans::Row;
using plans_state::PlansState;

// Only the identifiers differ by themselves; a binding is the pair of identifier and folder, so
// tests vary either one.
const base::WorkspaceId ws1(1);
const base::WorkspaceId ws2(2);

// Every row gets the same two numbers, so two listings built here differ only in their names until
// a test edits a row itself.
std::vector<Row> rows(std::initializer_list<const char*> names) {
  std::vector<Row> out;
  for (const char* n : names) out.push_back(Row{n, 10, 100});
  return out;
}

// The default revision is what later checks expect as a draft's `base_revision`, so changing it
// here breaks those literals.
Document doc(std::string name, std::string content = "# T\n", std::string revision = "1111111111111111") {
  return Document{name, "T", std::move(revision), std::move(content)};
}

// A state bound to workspace 1 with `a`, `b` and `c` listed and `a` open for editing.
PlansState editing_a() {
  // The order matters: `opened` ignores a document whose plan is not the selected one, and
  // `begin_edit` works on the open document.
  PlansState s;
  s.bind(ws1, "/w1");
  s.listed(rows({"a", "b", "c"}), false);
  s.select("a");
  s.opened(doc("a"));
  EXPECT_TRUE(s.begin_edit());
  return s;
}

TEST(PlansState, BindingTheSameWorkspaceKeepsEverythingAndAnotherTurnsDraftsIntoOrphans) {
  PlansState s = editing_a();
  s.select("b");
  s.opened(doc("b", "bee"));
  ASSERT_TRUE(s.begin_edit());
  // The conflict, the pending deletion, the messages and the cached title are set so that the
  // rebinding below has something to clear.
  s.conflicted("2222222222222222");
  s.request_delete("b");
  s.error = "e";
  s.notice = "n";
  s.new_title = "New";
  s.cache_title("c", "Cee");
  // False means the binding did not change, and then both drafts and the notice must still be
  // there.
  EXPECT_FALSE(s.bind(ws1, "/w1"));
  EXPECT_EQ(s.drafts.size(), 2u);
  EXPECT_EQ(s.notice, "n");

  // Each draft moves to `orphans` with the folder it came from, so its text can still be recovered
  // after the workspace is gone from view.
  EXPECT_TRUE(s.bind(ws2, "/w2"));
  ASSERT_EQ(s.orphans.size(), 2u);
  EXPECT_EQ(s.orphans[0], (plans_state::Orphan{"/w1", "a", "# T\n"}));
  EXPECT_EQ(s.orphans[1], (plans_state::Orphan{"/w1", "b", "bee"}));
  EXPECT_TRUE(s.drafts.empty());
  EXPECT_TRUE(s.rows.empty());
  EXPECT_TRUE(s.titles.empty());
  EXPECT_FALSE(s.selected || s.document || s.conflict || s.pending_delete);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.notice, "");
  // The title typed for a new plan is not reset by a rebinding, unlike the error and the notice.
  EXPECT_EQ(s.new_title, "New");
  // The same folder under another identifier is another binding.
  EXPECT_TRUE(s.bind(ws1, "/w2"));
}

// The limit counts orphans and drafts together: three orphans plus five drafts make eight, so an
// edit of `p5` would be the ninth piece.
TEST(PlansState, TheUnsavedLimitRefusesTheNinthPieceAndDropsNothing) {
  PlansState s;
  s.bind(ws1, "/w1");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(s.begin_edit_new("o" + std::to_string(i), "x", "r"));
  }
  // Rebinding empties the drafts, which leaves their names free but keeps their texts in the
  // count.
  s.bind(ws2, "/w2");  // three orphans
  std::vector<Row> listed;
  for (int i = 0; i < 6; ++i) listed.push_back(Row{"p" + std::to_string(i), 1, 1});
  s.listed(listed, false);
  for (int i = 0; i < 5; ++i) {
    s.select("p" + std::to_string(i));
    s.opened(doc("p" + std::to_string(i)));
    ASSERT_TRUE(s.begin_edit());
  }
  s.select("p5");
  s.opened(doc("p5"));
  const std::string limit =
      "You already have 8 pieces of unsaved plan text, which is the limit. Save, copy or discard one before starting "
      "another edit, so nothing is dropped silently.";
  EXPECT_EQ(s.begin_edit().error(), limit);
  EXPECT_EQ(s.begin_edit_new("fresh", "x", "r").error(), limit);
  EXPECT_EQ(s.unsaved_count(), 8u);
  // An index beyond the list is ignored rather than treated as an error; with three orphans, 7
  // removes nothing.
  s.discard_orphan(7);  // past the end
  EXPECT_EQ(s.orphans.size(), 3u);
  // Removing index 1 takes out `o1`, so `o2` moves down to that index. The count falls to seven
  // and `p5` fits as the eighth piece.
  s.discard_orphan(1);
  ASSERT_EQ(s.orphans.size(), 2u);
  EXPECT_EQ(s.orphans[1].name, "o2");
  EXPECT_TRUE(s.begin_edit());
  EXPECT_EQ(s.editing(), "p5");
}

TEST(PlansState, DraftsSurviveChangedFilesAndMissingFiles) {
  PlansState s = editing_a();
  *s.draft_text_mut("a") = "mine";
  // Editing again keeps the draft's text even though the file changed meanwhile.
  s.opened(doc("a", "theirs", "3333333333333333"));
  // A second `begin_edit` succeeds without touching the draft. It keeps the old base revision too,
  // so a later save can still notice that the file changed.
  EXPECT_TRUE(s.begin_edit());
  EXPECT_EQ(s.draft("a")->text, "mine");
  EXPECT_EQ(s.draft("a")->base_revision, "1111111111111111");

  // A cut-short listing without the plan changes nothing.
  s.listed(rows({"b"}), true);
  EXPECT_EQ(s.selected, "a");
  EXPECT_TRUE(s.document);
  EXPECT_FALSE(s.draft("a")->missing);
  // A complete one closes the document and flags the draft.
  s.listed(rows({"b"}), false);
  EXPECT_EQ(s.selected, "a");
  EXPECT_FALSE(s.document);
  EXPECT_TRUE(s.missing_on_disk());
  EXPECT_EQ(s.offlist_drafts(), std::vector<std::string>{"a"});
  EXPECT_EQ(s.begin_edit_new("a", "x", "r").error(),
            "You have unsaved text for a whose file is missing. Recover or discard it before writing that name again.");
  // The file is listed again, so the missing flag clears, but the draft still blocks a new edit
  // under its name, now with the shorter refusal.
  s.listed(rows({"a", "b"}), false);
  EXPECT_FALSE(s.missing_on_disk());
  EXPECT_TRUE(s.offlist_drafts().empty());
  EXPECT_EQ(s.begin_edit_new("a", "x", "r").error(),
            "You have unsaved text for a. Recover or discard it before writing that name again.");

  // Without a draft, a complete listing that lacks the plan clears the selection.
  PlansState viewing;
  viewing.bind(ws1, "/w1");
  viewing.listed(rows({"a"}), false);
  viewing.select("a");
  viewing.request_delete("a");
  // With no draft to protect, the selection goes, and the deletion waiting for confirmation goes
  // with it.
  viewing.listed({}, false);
  EXPECT_FALSE(viewing.selected);
  EXPECT_FALSE(viewing.pending_delete);
}

TEST(PlansState, LoadingSelectingAndSaving) {
  PlansState s = editing_a();
  s.notice = "kept";
  // `select` returns the name that must be loaded. Selecting the open plan again returns nothing
  // and keeps its document and the notice.
  EXPECT_EQ(s.select("a"), std::nullopt);
  EXPECT_TRUE(s.document);
  EXPECT_EQ(s.notice, "kept");

  EXPECT_EQ(s.select("b"), "b");
  EXPECT_EQ(s.notice, "");
  s.opened(doc("a"));  // a late load of the plan left behind
  EXPECT_FALSE(s.document);
  // Plan `b` has no draft, so a failed load drops the selection; for `a` below, the draft keeps it
  // selected and is marked missing instead.
  s.open_failed("b", "No such file or directory");
  EXPECT_EQ(s.error, "No such file or directory");
  EXPECT_FALSE(s.selected);

  s.select("a");
  s.open_failed("a", "gone");
  EXPECT_EQ(s.selected, "a");
  EXPECT_TRUE(s.missing_on_disk());
  s.opened(doc("a"));
  EXPECT_FALSE(s.missing_on_disk());
  ASSERT_TRUE(s.save_base());
  EXPECT_EQ(s.save_base()->base_revision, "1111111111111111");

  s.conflicted("4444444444444444");
  // A save ends the edit: the draft, the conflict and the error all go, and the saved document
  // becomes the open one.
  s.saved(doc("a", "saved", "5555555555555555"), "Saved a.md at revision 55555555");
  EXPECT_FALSE(s.has_draft("a"));
  EXPECT_FALSE(s.conflict);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.document->content, "saved");
  EXPECT_FALSE(s.editing());
  EXPECT_FALSE(s.save_base());

  ASSERT_TRUE(s.begin_edit());
  s.conflicted("6666666666666666");
  // Cancelling drops the draft with its conflict but leaves the document open for viewing.
  s.cancel_edit();
  EXPECT_FALSE(s.has_draft("a"));
  EXPECT_FALSE(s.conflict);
  EXPECT_TRUE(s.document);
}

TEST(PlansState, TitlesAreReadAgainOnlyForChangedRows) {
  PlansState s;
  s.bind(ws1, "/w1");
  s.listed(rows({"a", "b"}), false);
  EXPECT_EQ(s.titles_to_read(), (std::vector<std::string>{"a", "b"}));
  s.cache_title("a", "Alpha");
  s.cache_title("b", "Beta");
  // A title for a name outside the listing is not kept, so `title_of` falls back to the name.
  s.cache_title("zzz", "Not listed");
  EXPECT_TRUE(s.titles_to_read().empty());
  EXPECT_EQ(s.title_of("a"), "Alpha");
  EXPECT_EQ(s.title_of("zzz"), "zzz");
  auto changed = rows({"a", "b"});
  // Only the row of `b` changes, so `b` alone must be read again while the title of `a` stays
  // cached.
  changed[1].modified = 101;
  s.listed(changed, false);
  EXPECT_EQ(s.titles_to_read(), std::vector<std::string>{"b"});
  s.listed(rows({"a"}), false);
  EXPECT_EQ(s.titles.count("b"), 0u);
  s.forget_titles();
  EXPECT_EQ(s.titles_to_read(), std::vector<std::string>{"a"});
}

TEST(PlansState, DeletingAndTheGate) {
  PlansState s = editing_a();
  s.cache_title("a", "A");
  s.request_delete("a");
  // Deleting clears whatever was held for the plan, its unsaved draft included, and takes its row
  // out without waiting for a new listing.
  s.deleted("a");
  EXPECT_FALSE(s.selected || s.document || s.pending_delete);
  EXPECT_FALSE(s.has_draft("a"));
  EXPECT_EQ(s.titles.count("a"), 0u);
  EXPECT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(s.notice, "Deleted plans/a.md");
  EXPECT_EQ(s.dirty_names(), std::vector<std::string>{});

  EXPECT_TRUE(PlansState::gate(true));
  EXPECT_EQ(PlansState::gate(false).error(),
            "Plans are read-only in this session because workspace settings did not load.");
}

}  // namespace

}  // namespace plans_state_test
