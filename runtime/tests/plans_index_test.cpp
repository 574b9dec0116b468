// The plan index: its strict JSON form, "plans-index.json" on disk, the whole-index check and
// the lifecycle and link rules.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "base/fs/fault.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/json/codec.hpp"
#include "plans_index/plans_index.hpp"
#include "plans_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plans_index_test {

namespace {

using namespace plans_index;
using base::GroupId;
using base::ManagedTaskId;
using base::WorkspaceId;

// Content revisions in these tests are sixteen hexadecimal characters; a fifteen-character one is
// refused by observe. The four differ from one another so that a conflict message shows which
// argument landed in which place.
const std::string zeros(16, '0');
const std::string fs16(16, 'f');
const std::string rev_a = "0123456789abcdef";
const std::string rev_b = "fedcba9876543210";

using plans_test::entries;
using plans_test::put;
using plans_test::slurp;

// Splices `extra` directly behind the metadata revision and then closes the entry, the list and
// the index. A non-empty `extra` must therefore bring its own leading comma. Because the entry
// already carries a status, passing `,"status":"x"` yields an object with that key twice.
std::string entry_json(const std::string& extra) {
  return R"({"version":1,"plans":[{"workspace_id":7,"name":"release","status":"active","metadata_revision":1)" + extra +
         "}]}";
}

// An entry that passes validate() as long as the workspace is not 0, the name is well formed and
// the revision is not 0. The status is left at the type's default, which the lifecycle tests rely
// on: reopening such an entry is refused because it is not complete.
PlanMetadata active(std::uint64_t workspace, std::string name, std::uint64_t revision = 1) {
  PlanMetadata m;
  m.workspace_id = WorkspaceId(workspace);
  m.name = std::move(name);
  m.metadata_revision = revision;
  m.last_seen_content_revision = rev_a;
  return m;
}

// A completion within bounds when `revision` is a full sixteen characters. Note, waivers and
// invalidation keep their defaults, so a caller adds just the part it wants to examine.
PlanCompletion completion_at(std::string revision) {
  PlanCompletion c;
  c.actor = "user";
  c.completed_at = 1700000000;
  c.content_revision = std::move(revision);
  return c;
}

// Members are filled by position: task, role, reason, actor, time. The default reason is
// acceptable, and a case that wants a refusal passes an empty or blank one.
PlanWaiver waiver(std::uint64_t task, PlanLinkRole role, std::string reason = "covered elsewhere") {
  return PlanWaiver{ManagedTaskId(task), role, std::move(reason), "user", 5};
}

// The defaults give a link that add_task_link accepts. The pinned metadata revision is fixed at 1
// and the time at 1700000000, so two calls with the same arguments compare equal.
PlanLink link(std::string name, PlanLinkRole role = PlanLinkRole::ImplementationSpec,
              PlanLinkRequirement requirement = PlanLinkRequirement::Required, std::string pinned = rev_a) {
  return PlanLink{std::move(name), role, requirement, std::move(pinned), 1, 1700000000};
}

// The wording of these errors is part of what is tested, so renaming a field, or adding one to an
// entry, changes the expected lists of names here as well.
TEST(PlanIndexRecords, ReadingRefusesWithTheReadersOwnSentencesAndPositions) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // In the third case the column is that of the brace closing the entry: 13 characters up to the
  // first comma, 9 for the plans key and bracket, 18 for the workspace, 11 for the name and 17 for
  // the status make 68, and the brace is 69. The fourth lacks both name and status and reports
  // name. A repeated status is refused as a duplicate even when its value `x` is no known variant.
  // 4294967296 is one more than a u32 can hold.
  const Case cases[] = {
      {R"({"version":1})", ""},
      {entry_json(R"(,"completion":null,"owner_group_id":null)"), ""},
      {R"({"version":1,"plans":[{"workspace_id":7,"name":"a","status":"active"}]})",
       "missing field `metadata_revision` at line 1 column 69"},
      {R"({"version":1,"plans":[{"workspace_id":7,"metadata_revision":1}]})", "missing field `name`"},
      {entry_json(R"(,"status":"x")"), "duplicate field `status`"},
      {R"({"version":1,"plans":[{"workspace_id":7,"name":"a","status":"Complete","metadata_revision":1}]})",
       "unknown variant `Complete`, expected `active` or `complete`"},
      {entry_json(R"(,"title":"T")"),
       "unknown field `title`, expected one of `workspace_id`, `name`, `status`, `metadata_revision`, `completion`, "
       "`owner_group_id`, `reopen_history`, `last_seen_title`, `last_seen_content_revision`, `orphaned`"},
      {R"({"version":1,"extra":[]})", "unknown field `extra`, expected `version` or `plans`"},
      {entry_json(R"(,"last_seen_title":null)"), "invalid type: null, expected a string"},
      {R"({"version":1,"plans":[{"workspace_id":7,"name":"a","status":"active","metadata_revision":"3"}]})",
       "invalid type: string \"3\", expected u64"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {entry_json(R"(,"completion":{"actor":"u","completed_at":1,"content_revision":"0123456789abcdef"})"),
       "missing field `note`"},
      {entry_json(R"(,"completion":{"actor":"u","completed_at":1,"content_revision":"0123456789abcdef","note":""})"), ""},
      {entry_json(R"(,"completion":{"actor":"u","completed_at":1,"content_revision":"r","note":"","waivers":[)"
                  R"({"task_id":3,"role":"evidence","reason":"r","actor":"a"}]})"),
       "missing field `recorded_at`"},
      {entry_json(R"(,"status":"active")"), "duplicate field `status`"},
  };
  // Messages are compared by their beginning, so a case may leave out the position; the second
  // check then requires that some position follows. The line is 1 throughout because none of the
  // texts contains a line break.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = base::json::read<PlanIndex>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      ASSERT_FALSE(read.has_value());
      // Only the case that spells out a column pins it down; for the others a changed column goes
      // unnoticed.
      EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
      EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
    }
  }

  // Links are read here as documents of their own, outside any index, to cover the enumerations
  // and number types that an entry does not have.
  struct LinkCase {
    std::string text;
    std::string error;
  };
  const LinkCase links[] = {
      {R"({"name":"a","role":"evidence","requirement":"optional","pinned_content_revision":"x",)"
       R"("pinned_metadata_revision":1,"linked_at":0})",
       "unknown variant `optional`, expected `required` or `supporting`"},
      {R"({"name":"a","role":"design","requirement":"required","pinned_content_revision":"x",)"
       R"("pinned_metadata_revision":1,"linked_at":0})",
       "unknown variant `design`, expected one of `implementation_spec`, `deliverable`, `evidence`"},
      {R"({"name":"a","role":"evidence","requirement":"required","pinned_content_revision":"x",)"
       R"("pinned_metadata_revision":-1,"linked_at":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","role":"evidence","requirement":"required","pinned_content_revision":123,)"
       R"("pinned_metadata_revision":1,"linked_at":0})",
       "invalid type: integer `123`, expected a string"},
  };
  for (const auto& c : links) {
    auto read = base::json::read<PlanLink>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
  }
  // Read from a parsed value (as replicated documents are), the same rule gives no position.
  auto value = base::json::parse(R"({"version":1,"plans":{}})");
  ASSERT_TRUE(value);
  // The comparison is for the whole message, not its beginning, so a position appended by mistake
  // would fail it.
  EXPECT_EQ(base::json::from_value<PlanIndex>(*value).error(), "invalid type: map, expected a sequence");
}

TEST(PlanIndexRecords, AMinimalEntryWritesAllTenKeysAndRoundTripsInTableOrder) {
  // The keys arrive in reverse order and the optional ones are absent: the reader accepts any
  // order, and the defaults checked below come from the absent fields.
  auto read = base::json::read<PlanIndex>(
      R"({"plans":[{"metadata_revision":3,"status":"active","name":"release","workspace_id":7}],"version":1})");
  ASSERT_TRUE(read) << read.error();
  const PlanMetadata& entry = read->plans.at(0);
  EXPECT_FALSE(entry.completion);
  EXPECT_FALSE(entry.owner_group_id);
  EXPECT_TRUE(entry.reopen_history.empty());
  EXPECT_EQ(entry.last_seen_title, "");
  EXPECT_FALSE(entry.orphaned);
  // Output follows the declared order whatever the input's was, and absent values are written out:
  // null for the two optional ones, an empty list, empty strings and false. Changing the order of
  // the fields changes the bytes on disk.
  EXPECT_EQ(base::json::to_compact(*read).value(),
            R"({"version":1,"plans":[{"workspace_id":7,"name":"release","status":"active","metadata_revision":3,)"
            R"("completion":null,"owner_group_id":null,"reopen_history":[],"last_seen_title":"",)"
            R"("last_seen_content_revision":"","orphaned":false}]})");

  // Fills the nested records that the minimal entry leaves empty, so that a field forgotten by
  // either the reader or the writer shows up as an inequality. The quotes and the accented letter
  // in the title exercise string escaping.
  PlanIndex full;
  PlanMetadata m = active(9, "design", 4);
  m.status = PlanStatus::Complete;
  m.completion = completion_at(rev_b);
  m.completion->waivers.push_back(waiver(12, PlanLinkRole::Deliverable));
  m.completion->invalidated = CompletionInvalidation{"Required task reopened", 1700000100};
  m.owner_group_id = GroupId(3);
  m.reopen_history.push_back(PlanReopenRecord{"user", 1700000001, "more work", ""});
  m.last_seen_title = "Design \"quoted\" é";
  full.plans.push_back(m);
  // Both layouts must read back to an equal index, since the indented one goes to disk and the
  // compact one is used elsewhere in these tests.
  for (auto text : {base::json::to_compact(full), base::json::to_pretty(full)}) {
    ASSERT_TRUE(text);
    auto again = base::json::read<PlanIndex>(*text);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, full);
  }
  auto link_text = base::json::to_compact(link("design"));
  EXPECT_EQ(*link_text,
            R"({"name":"design","role":"implementation_spec","requirement":"required",)"
            R"("pinned_content_revision":"0123456789abcdef","pinned_metadata_revision":1,"linked_at":1700000000})");
}

// Absence is the one condition that load turns into an empty index. Were another failure treated
// the same way, a later save would overwrite plans that merely could not be read.
TEST(PlanIndexFile, LoadsTheMissingFileAsEmptyAndRefusesEverythingElseUnreadable) {
  auto folder = base::fs::TempFolder::create("plans-index").value();
  const auto path = folder / "plans-index.json";
  auto missing = load(path);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, PlanIndex{});

  // The size gate: exactly 2 MiB reads, one byte more is refused before parsing.
  std::string padded = R"({"version":1})";
  // Trailing blanks are legal after a JSON value, so the padded text stays a valid index and its
  // size alone decides between the two results.
  padded.resize(max_index_bytes, ' ');
  put(path, padded);
  EXPECT_TRUE(load(path)) << load(path).error();
  put(path, padded + " ");
  EXPECT_EQ(load(path).error(), "Plans index exceeds 2 MiB");

  struct Case {
    std::string text;
    std::string error;
  };
  // The first text fails in the parser: on its second line the key takes 7 characters, the colon
  // and bracket make 9, and the stray brace is column 10. The other two are well-formed JSON that
  // fails the whole-index check, which shows that load validates what it has read.
  const Case cases[] = {
      {"{\"version\":1,\n\"plans\":[}", "expected value at line 2 column 10"},
      {R"({"version":2})", "Unsupported or oversized plans index"},
      {R"({"version":1,"plans":[{"workspace_id":7,"name":"Plan.md","status":"active","metadata_revision":1}]})",
       "Plan names use lowercase letters, digits and hyphens, start with a letter or digit, and are at most 64 "
       "characters: got \"Plan.md\""},
  };
  for (const auto& c : cases) {
    put(path, c.text);
    auto loaded = load(path);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error(), c.error);
    // An unreadable index is never replaced: the file is as it was.
    EXPECT_EQ(slurp(path), c.text);
  }
  std::filesystem::remove(path);
  // A folder in the file's place is neither missing nor an index, and must come back as an error
  // instead of an empty index.
  std::filesystem::create_directory(path);
  EXPECT_EQ(load(path).error(), "Is a directory");
}

TEST(PlanIndexFile, SavesTheIndentedFormAtomicallyAndAFailedStepKeepsThePreviousFile) {
  auto folder = base::fs::TempFolder::create("plans-index").value();
  // The `state` folder does not exist yet, so the first save has to create it.
  const auto path = folder / "state" / "plans-index.json";
  PlanIndex index;
  index.plans.push_back(active(7, "release"));
  ASSERT_TRUE(save(path, index));
  const std::string written = slurp(path);
  // Version comes first, the indent is two spaces, and the text ends at the closing brace with no
  // line break after it.
  EXPECT_TRUE(written.starts_with("{\n  \"version\": 1,\n  \"plans\": [\n    {\n      \"workspace_id\": 7,")) << written;
  EXPECT_TRUE(written.ends_with("\n}"));
  EXPECT_NE(written.find("\"reopen_history\": [],"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file; the mask drops the file-type bits that stat returns
  // beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load(path).value(), index);

  PlanIndex changed = index;
  changed.plans.push_back(active(7, "second"));
  using base::fs::fault::Step;
  // The steps up to and including the rename. A failure in any of them must leave the old bytes
  // under the final name, because the new content is written to a temporary file first and becomes
  // visible only through the rename.
  for (Step step : {Step::CreateFolder, Step::CreateTemp, Step::Write, Step::Flush, Step::Rename}) {
    SCOPED_TRACE(std::string(base::fs::fault::step_name(step)));
    // The injected 5 comes back as the text "Input/output error". The failure holds for this scope
    // only, so each round meets exactly one failing step.
    base::fs::fault::Scoped failure({step, 5, path.string(), 0, -1});
    auto saved = save(path, changed);
    ASSERT_FALSE(saved);
    // The rename is the one step whose error gets a sentence in front of it.
    if (step == Step::Rename) EXPECT_EQ(saved.error(), "failed to persist temporary file: Input/output error");
    else EXPECT_EQ(saved.error(), "Input/output error");
    EXPECT_EQ(slurp(path), written);
    // The listing must hold nothing but the index: a failed save also removes its temporary file.
    EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"plans-index.json"});
  }
  {
    // A failed folder flush is reported although the new file is in place.
    base::fs::fault::Scoped failure({Step::FlushFolder, 5, path.string(), 0, -1});
    EXPECT_FALSE(save(path, changed));
    // From here on the file holds `changed`, so a caller that gets an error from save cannot
    // conclude that the old content is still there. The last check of this test compares against
    // the same value.
    EXPECT_EQ(load(path).value(), changed);
  }

  PlanIndex invalid = index;
  invalid.version = 2;
  // The index is validated before it is written, so save cannot produce a file that load would
  // refuse for its version.
  EXPECT_EQ(save(path, invalid).error(), "Unsupported or oversized plans index");
  // A bare file name has no parent folder to create or to place a temporary file in, and is
  // refused.
  EXPECT_EQ(save("plans-index.json", index).error(), "Invalid plans index path");

  // Stays inside the other limits so that the encoded size alone is at fault: 5000 entries are
  // fewer than 20000 and 400 bytes of title fewer than 500. The titles make 2,000,000 bytes, and
  // the names, keys and indentation carry the text past the 2,097,152 bytes of 2 MiB.
  PlanIndex huge;
  for (int i = 0; i < 5000; ++i) {
    PlanMetadata m = active(1, "p" + std::to_string(i));
    m.last_seen_title = std::string(400, 't');
    huge.plans.push_back(std::move(m));
  }
  EXPECT_EQ(save(path, huge).error(), "Plans index exceeds 2 MiB");
  EXPECT_EQ(load(path).value(), changed);
}

// Much of the check shares one message for several faults, so each case breaks a single rule;
// otherwise a passing comparison would not tell which rule had caught it.
TEST(PlanIndexValidate, TheWholeIndexCheckReturnsTheFirstFailure) {
  struct Case {
    std::string what;
    std::function<void(PlanIndex&)> change;
    std::string error;  // empty: valid
  };
  // Each change is applied to an index that already holds a valid active plan `release` in
  // workspace 7. Names need to be unique only within a workspace, which is why the first case is
  // valid. The sizes used are one past the limit: 17 reopen records where 16 are kept, and a title
  // of 501 bytes.
  const std::vector<Case> cases = {
      {"the same name in two workspaces", [](PlanIndex& i) { i.plans.push_back(active(8, "release")); }, ""},
      {"version 2", [](PlanIndex& i) { i.version = 2; }, "Unsupported or oversized plans index"},
      {"20001 entries",
       [](PlanIndex& i) {
         // The loop counts the entry that is already there, so it stops at max_entries + 1 in
         // total, not at that many added. The distinct names in another workspace keep duplicates
         // out of the case.
         for (int n = 0; i.plans.size() <= max_entries; ++n) i.plans.push_back(active(9, "p" + std::to_string(n)));
       },
       "Unsupported or oversized plans index"},
      {"a name twice in one workspace", [](PlanIndex& i) { i.plans.push_back(active(7, "release", 5)); },
       "Plans index contains invalid or duplicate metadata"},
      {"workspace 0", [](PlanIndex& i) { i.plans.push_back(active(0, "zero")); },
       "Plans index contains invalid or duplicate metadata"},
      {"metadata revision 0", [](PlanIndex& i) { i.plans[0].metadata_revision = 0; },
       "Plans index contains invalid or duplicate metadata"},
      {"17 reopen records",
       [](PlanIndex& i) { i.plans[0].reopen_history.resize(17, PlanReopenRecord{"u", 1, "r", ""}); },
       "Plans index contains invalid or duplicate metadata"},
      {"a 501-byte title", [](PlanIndex& i) { i.plans[0].last_seen_title.assign(501, 'x'); },
       "Plans index contains invalid or duplicate metadata"},
      {"a bad name before the duplicate",
       [](PlanIndex& i) {
         // Two faults in one index: the reserved name stands before the duplicate in the list, and
         // its message is the one returned. Swapping these two lines would change the expected
         // error.
         i.plans.push_back(active(7, "nul"));
         i.plans.push_back(active(7, "release"));
       },
       "nul is a reserved device name on Windows"},
      {"complete without completion", [](PlanIndex& i) { i.plans[0].status = PlanStatus::Complete; },
       "A complete plan must retain its completion metadata"},
      {"active with a completion", [](PlanIndex& i) { i.plans[0].completion = completion_at(rev_a); }, ""},
      {"a blank completion actor",
       [](PlanIndex& i) {
         i.plans[0].completion = completion_at(rev_a);
         // U+3000 is the ideographic space. Blankness is judged by Unicode white space, so an
         // actor made of it counts as empty although it has bytes beyond ASCII.
         i.plans[0].completion->actor = " \u3000";
       },
       "Plan completion metadata exceeds bounds"},
      {"a 15-byte completion revision", [](PlanIndex& i) { i.plans[0].completion = completion_at("abc"); },
       "Plan completion metadata exceeds bounds"},
      {"a waiver without a reason",
       [](PlanIndex& i) {
         // Waivers live inside the completion, so one within bounds is needed first; without it
         // there would be nothing to hold the faulty waiver.
         i.plans[0].completion = completion_at(rev_a);
         i.plans[0].completion->waivers.push_back(waiver(1, PlanLinkRole::Evidence, ""));
       },
       "A waiver requires a bounded reason and actor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh index for each case, so that no change carries over to the next.
    PlanIndex index;
    index.plans.push_back(active(7, "release"));
    c.change(index);
    auto valid = index.validate();
    if (c.error.empty()) EXPECT_TRUE(valid) << valid.error();
    else EXPECT_EQ(valid.error(), c.error);
  }
}

// Observing records what was seen on disk and is not an edit. The metadata revision therefore
// stays put, and someone who holds revision 1 does not run into a conflict just because the list
// was refreshed.
TEST(PlanIndexLifecycle, ObservingCreatesOnceAndUpdatesWithoutAdvancing) {
  PlanIndex index;
  auto first = index.observe(WorkspaceId(7), "release", "Release", rev_a);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, PlanStatus::Active);
  EXPECT_EQ(first->metadata_revision, 1u);
  // Marking a plan missing sets its orphaned flag and keeps the entry, so its history survives.
  // For a name that is not in the index it does nothing, and in particular creates no entry.
  index.mark_missing(WorkspaceId(7), "release");
  index.mark_missing(WorkspaceId(7), "unknown");
  EXPECT_TRUE(index.get(WorkspaceId(7), "release")->orphaned);
  EXPECT_EQ(index.plans.size(), 1u);

  // Seeing the plan again clears the orphaned flag. Upper-case hexadecimal digits are accepted and
  // stored as given, not folded to lower case.
  auto again = index.observe(WorkspaceId(7), "release", "Release 2", "ABCDEF0123456789");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->last_seen_title, "Release 2");
  EXPECT_EQ(again->last_seen_content_revision, "ABCDEF0123456789");
  EXPECT_FALSE(again->orphaned);
  EXPECT_EQ(again->metadata_revision, 1u);
  EXPECT_EQ(index.plans.size(), 1u);

  // Taken before the refused calls and compared after them: a rejected observation must not leave
  // a half-updated title or a new entry behind.
  const PlanIndex before = index;
  EXPECT_EQ(index.observe(WorkspaceId(7), "release", std::string(501, 't'), rev_a).error(),
            "Observed plan metadata is invalid");
  EXPECT_EQ(index.observe(WorkspaceId(7), "release", "T", rev_a.substr(1)).error(), "Observed plan metadata is invalid");
  EXPECT_EQ(index.observe(WorkspaceId(0), "release", "T", rev_a).error(), "Observed plan metadata is invalid");
  EXPECT_TRUE(index.observe(WorkspaceId(7), "Bad", "T", rev_a).error().starts_with("Plan names use"));
  EXPECT_EQ(index, before);
}

TEST(PlanIndexLifecycle, RevisionConflictsAndOwnership) {
  PlanIndex index;
  index.plans.push_back(active(7, "release", 4));
  // The arguments run expected metadata revision, expected content revision, current content
  // revision. Two of them are strings of the same shape, so the message is checked in full to
  // catch an exchange of the two.
  EXPECT_EQ(index.set_owner(WorkspaceId(7), "release", 3, fs16, zeros, GroupId(2)).error(),
            "Plan revision conflict: current metadata=4 content=" + zeros + "; expected metadata=3 content=" + fs16);
  EXPECT_EQ(index.set_owner(WorkspaceId(7), "missing", 4, zeros, zeros, GroupId(2)).error(),
            "Plan metadata not found; refresh the plan list first");
  // A real change goes from 4 to 5. Setting the same owner again succeeds but returns 5 unchanged,
  // and clearing the owner is a change again and gives 6.
  EXPECT_EQ(index.set_owner(WorkspaceId(7), "release", 4, zeros, zeros, GroupId(2)).value(), 5u);
  EXPECT_EQ(index.set_owner(WorkspaceId(7), "release", 5, zeros, zeros, GroupId(2)).value(), 5u);
  EXPECT_EQ(index.set_owner(WorkspaceId(7), "release", 5, zeros, zeros, std::nullopt).value(), 6u);
  EXPECT_FALSE(index.plans[0].owner_group_id);

  // Every advance saturates at the largest value.
  index.plans[0].metadata_revision = std::numeric_limits<std::uint64_t>::max();
  // The owner was cleared above, so naming group 1 is a change that would normally advance the
  // number. Adding one to the largest unsigned value would wrap to 0, which validate() refuses as
  // a metadata revision.
  EXPECT_EQ(index.set_owner(WorkspaceId(7), "release", std::numeric_limits<std::uint64_t>::max(), zeros, zeros,
                            GroupId(1)),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(index.complete(WorkspaceId(7), "release", std::numeric_limits<std::uint64_t>::max(), zeros, zeros, "user", 1,
                           "", {}, {}),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(PlanIndexLifecycle, CompletionNeedsFinishedOrWaivedRequiredLinks) {
  PlanIndex index;
  index.plans.push_back(active(7, "release", 2));
  // Tasks 12 and 14 stand in the way of completion. Task 13 is unfinished but only supporting, and
  // 15 is required but already finished.
  const std::vector<LinkedTaskStatus> linked = {
      {"Parser", ManagedTaskId(12), PlanLinkRequirement::Required, false, PlanLinkRole::ImplementationSpec},
      {"Notes", ManagedTaskId(13), PlanLinkRequirement::Supporting, false, PlanLinkRole::Evidence},
      {"Docs", ManagedTaskId(14), PlanLinkRequirement::Required, false, PlanLinkRole::Deliverable},
      {"Shipped", ManagedTaskId(15), PlanLinkRequirement::Required, true, PlanLinkRole::Deliverable},
  };
  struct Case {
    std::vector<PlanWaiver> waivers;
    std::string error;
  };
  // A waiver counts when task and role both match a required link: 13 is supporting, 99 is not
  // linked, and 12 is linked under another role. The faults in the waivers are reported ahead of
  // unfinished tasks, as the cases that waive just 14 show, where 12 is still open.
  const Case refused[] = {
      {{}, "Required linked tasks are unfinished: Parser (12), Docs (14)"},
      {{waiver(12, PlanLinkRole::ImplementationSpec)}, "Required linked tasks are unfinished: Docs (14)"},
      {{waiver(13, PlanLinkRole::Evidence)}, "A waiver must name an existing required link"},
      {{waiver(99, PlanLinkRole::Deliverable)}, "A waiver must name an existing required link"},
      {{waiver(12, PlanLinkRole::Deliverable)}, "A waiver must name an existing required link"},
      {{waiver(14, PlanLinkRole::Deliverable), waiver(14, PlanLinkRole::Deliverable)}, "Duplicate plan completion waiver"},
      {{waiver(14, PlanLinkRole::Deliverable, " ")}, "A waiver requires a bounded reason and actor"},
  };
  for (const auto& c : refused) {
    const PlanIndex before = index;
    EXPECT_EQ(index.complete(WorkspaceId(7), "release", 2, rev_a, rev_a, "user", 9, "done", linked, c.waivers).error(),
              c.error);
    // A refused completion leaves status, completion and revision untouched, which also lets the
    // following cases go on using revision 2.
    EXPECT_EQ(index, before);
  }
  // The blank actor is reported although tasks 12 and 14 are unfinished and unwaived, so this
  // check comes before the one on linked tasks.
  EXPECT_EQ(index.complete(WorkspaceId(7), "release", 2, rev_a, rev_a, " ", 9, "", linked, {}).error(),
            "Plan completion actor or note exceeds bounds");
  EXPECT_EQ(index.complete(WorkspaceId(7), "release", 2, rev_a, rev_a, "user", 9, std::string(4001, 'n'), {}, {}).error(),
            "Plan completion actor or note exceeds bounds");
  EXPECT_EQ(index.complete(WorkspaceId(7), "gone", 2, rev_a, rev_a, "user", 9, "", {}, {}).error(),
            "Plan metadata not found; refresh the plan list first");
  // A wrong revision is reported before the waivers are looked at.
  EXPECT_TRUE(index.complete(WorkspaceId(7), "release", 1, rev_a, rev_a, "user", 9, "", linked, {})
                  .error()
                  .starts_with("Plan revision conflict: current metadata=2"));
  // With no linked tasks at all, any waiver names nothing.
  EXPECT_EQ(index.complete(WorkspaceId(7), "release", 2, rev_a, rev_a, "user", 9, "", {},
                           std::vector{waiver(15, PlanLinkRole::Deliverable)})
                .error(),
            "A waiver must name an existing required link");

  // Task 15 is already finished and may be waived all the same, since the rule asks for a required
  // link and not for an open one. All three waivers are stored with the completion.
  const std::vector waivers = {waiver(12, PlanLinkRole::ImplementationSpec), waiver(14, PlanLinkRole::Deliverable),
                               waiver(15, PlanLinkRole::Deliverable)};
  EXPECT_EQ(index.complete(WorkspaceId(7), "release", 2, rev_a, rev_a, "user", 9, "done", linked, waivers).value(), 3u);
  const PlanMetadata& plan = index.plans[0];
  EXPECT_EQ(plan.status, PlanStatus::Complete);
  EXPECT_EQ(plan.completion->content_revision, rev_a);
  EXPECT_EQ(plan.completion->waivers, waivers);
  // The state is worked out from the content revision passed in: equal to the recorded one it is
  // complete, otherwise stale. The stored status does not change when the content does.
  EXPECT_EQ(plan.completion_state(rev_a), PlanCompletionState::Complete);
  EXPECT_EQ(plan.completion_state(rev_b), PlanCompletionState::Stale);

  // Completing a complete plan at matching revisions replaces the completion.
  EXPECT_EQ(index.complete(WorkspaceId(7), "release", 3, rev_b, rev_b, "agent 4", 10, "again", {}, {}).value(), 4u);
  // The new completion takes the place of the old one as a whole, so the three earlier waivers are
  // gone and not merged in.
  EXPECT_EQ(index.plans[0].completion->actor, "agent 4");
  EXPECT_TRUE(index.plans[0].completion->waivers.empty());
}

TEST(PlanIndexLifecycle, ReopeningInvalidationAndTheEditGuard) {
  PlanIndex index;
  index.plans.push_back(active(7, "release", 1));
  // No entry at all counts as editable, so a plan that was never indexed can still be written.
  EXPECT_TRUE(require_content_editable(nullptr));
  EXPECT_TRUE(require_content_editable(&index.plans[0]));
  // The order of the checks shows in these three calls on an active plan: a wrong revision and a
  // blank reason are each reported ahead of the plan not being complete.
  EXPECT_EQ(index.reopen(WorkspaceId(7), "release", 1, rev_a, rev_a, "user", 1, "why").error(),
            "Only a complete plan can be reopened");
  EXPECT_TRUE(index.reopen(WorkspaceId(7), "release", 9, rev_a, rev_a, "user", 1, "why")
                  .error()
                  .starts_with("Plan revision conflict"));
  EXPECT_EQ(index.reopen(WorkspaceId(7), "release", 1, rev_a, rev_a, "user", 1, " ").error(),
            "Plan reopen requires a bounded actor and reason");

  // Invalidating an active plan changes nothing, whatever the reason.
  EXPECT_EQ(index.invalidate_completion(WorkspaceId(7), "release", "", 3).value(), false);
  // An unknown plan is an error and not a "nothing changed", and the message is shorter than that
  // of the calls that take revisions.
  EXPECT_EQ(index.invalidate_completion(WorkspaceId(7), "nope", "r", 3).error(), "Plan metadata not found");

  std::uint64_t revision = 1;
  // Seventeen rounds are one more than the sixteen reopen records an entry may hold. The revision
  // is carried from call to call, because a stale one would end in a conflict.
  for (int round = 0; round < 17; ++round) {
    revision = index.complete(WorkspaceId(7), "release", revision, rev_a, rev_a, "user", 100, "", {}, {}).value();
    EXPECT_EQ(require_content_editable(&index.plans[0]).error(),
              "This plan is complete; reopen it before editing content");
    // In the first round completing gives revision 2 and the invalidation makes it 3, hence the
    // increment by hand. A plan that is already invalidated answers false without looking at the
    // reason, and its revision stays at 3. It still counts as complete for reopening afterwards.
    if (round == 0) {
      EXPECT_EQ(index.invalidate_completion(WorkspaceId(7), "release", "  ", 3).error(),
                "Completion invalidation requires a bounded reason");
      EXPECT_EQ(index.invalidate_completion(WorkspaceId(7), "release", "Required task 4 reopened", 3).value(), true);
      ++revision;
      EXPECT_EQ(index.plans[0].completion_state(rev_a), PlanCompletionState::Invalidated);
      EXPECT_EQ(index.invalidate_completion(WorkspaceId(7), "release", "", 4).value(), false);
      EXPECT_EQ(index.plans[0].metadata_revision, revision);
    }
    revision = index.reopen(WorkspaceId(7), "release", revision, rev_a, rev_a, "user",
                            static_cast<std::uint64_t>(1000 + round), "round " + std::to_string(round))
                   .value();
  }
  // The oldest record makes room for the newest, so round 0 is gone and the list runs from round 1
  // to round 16. Keeping the length at 16 also keeps the entry acceptable to validate().
  const auto& history = index.plans[0].reopen_history;
  ASSERT_EQ(history.size(), 16u);
  EXPECT_EQ(history.front().reason, "round 1");
  EXPECT_EQ(history.back().reason, "round 16");
  EXPECT_EQ(history.back().prior_content_revision, rev_a);
  EXPECT_EQ(index.plans[0].status, PlanStatus::Active);
  EXPECT_FALSE(index.plans[0].completion);

  // A complete entry that lost its completion record.
  index.plans[0].status = PlanStatus::Complete;
  EXPECT_EQ(index.invalidate_completion(WorkspaceId(7), "release", "r", 3).error(),
            "Complete plan is missing completion metadata");
  // Asking for the state of such an entry has to give an answer without a record to compare with,
  // and that answer is invalidated, never complete.
  EXPECT_EQ(index.plans[0].completion_state(rev_a), PlanCompletionState::Invalidated);
}

TEST(PlanIndexLinks, LinkStatesAndTheirDisplayForm) {
  PlanIndex index;
  index.plans.push_back(active(7, "release", 3));
  // The quotes in the title show that the display form escapes them.
  index.plans[0].last_seen_title = "Release \"1\"";
  struct Case {
    std::string name;
    std::optional<std::string> current;
    PlanLinkState state;
    std::string shown;
  };
  // The links pin content rev_a and metadata revision 1, while the entry is at 3. The first case
  // is current nonetheless, so a changed metadata revision alone is no drift. A plan without an
  // entry counts as drifted at metadata revision 0 even when its content matches. Without any
  // current content the link is missing, with the title and revision last seen, or empty strings
  // if there is no entry.
  const Case cases[] = {
      {"release", rev_a, LinkCurrent{}, "Current"},
      {"release", rev_b, LinkDrifted{rev_b, 3},
       "Drifted { current_content_revision: \"fedcba9876543210\", current_metadata_revision: 3 }"},
      {"unknown", rev_a, LinkDrifted{rev_a, 0},
       "Drifted { current_content_revision: \"0123456789abcdef\", current_metadata_revision: 0 }"},
      {"release", std::nullopt, LinkMissing{"Release \"1\"", rev_a},
       "Missing { last_seen_title: \"Release \\\"1\\\"\", last_seen_content_revision: \"0123456789abcdef\" }"},
      {"unknown", std::nullopt, LinkMissing{}, "Missing { last_seen_title: \"\", last_seen_content_revision: \"\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    PlanLinkState state = resolve_link(index, WorkspaceId(7), link(c.name), c.current);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(display(state), c.shown);
  }
  // Another workspace's entry of the same name is not this plan's entry.
  EXPECT_EQ(resolve_link(index, WorkspaceId(8), link("release"), rev_a), (PlanLinkState{LinkDrifted{rev_a, 0}}));
}

// The result tells whether the list changed: true for a new link, false for a repeated one, an
// error for a conflicting one.
TEST(PlanIndexLinks, TaskLinkListsAreBoundedAndUniqueByNameAndRole) {
  std::vector<PlanLink> links;
  EXPECT_EQ(add_task_link(links, link("release")).value(), true);
  PlanLink later = link("release");
  // A link that differs just in its time is the same link: the call reports no change, and the
  // first time is kept.
  later.linked_at += 50;
  EXPECT_EQ(add_task_link(links, later).value(), false);
  EXPECT_EQ(links.at(0).linked_at, 1700000000u);
  EXPECT_EQ(add_task_link(links, link("release", PlanLinkRole::ImplementationSpec, PlanLinkRequirement::Supporting))
                .error(),
            "That plan and role are already linked with different settings");
  // The role is part of the identity, so one plan may be linked twice under different roles.
  EXPECT_EQ(add_task_link(links, link("release", PlanLinkRole::Evidence)).value(), true);
  EXPECT_EQ(add_task_link(links, link("Bad")).error(),
            "Plan names use lowercase letters, digits and hyphens, start with a letter or digit, and are at most 64 "
            "characters: got \"Bad\"");
  EXPECT_EQ(add_task_link(links, link("other", PlanLinkRole::Evidence, PlanLinkRequirement::Required, "abc")).error(),
            "Plan link requires valid pinned content and metadata revisions");
  // Two links are present already, and six more fill the list to its limit of 8; the next one is
  // refused.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(add_task_link(links, link("p" + std::to_string(i))));
  EXPECT_EQ(add_task_link(links, link("ninth")).error(), "A task may link at most 8 plans");
  EXPECT_TRUE(validate_task_links(links));

  // Name and role must both match for a removal. The plan is linked twice at this point, and
  // taking off the evidence link leaves the other, seven links in all.
  EXPECT_EQ(remove_task_link(links, "release", PlanLinkRole::Deliverable).error(), "Task plan link not found");
  EXPECT_EQ(remove_task_link(links, "release", PlanLinkRole::Evidence).value(), true);
  EXPECT_EQ(links.size(), 7u);

  // The requirement differs, but uniqueness looks at name and role alone, so these two still
  // clash.
  std::vector<PlanLink> twice = {link("a"), link("a", PlanLinkRole::ImplementationSpec, PlanLinkRequirement::Supporting)};
  EXPECT_EQ(validate_task_links(twice).error(), "Task plan links must be unique by plan name and role");
  // These nine are duplicates of each other as well; the length is checked first and its message
  // is the one returned.
  std::vector<PlanLink> nine(9, link("a"));
  EXPECT_EQ(validate_task_links(nine).error(), "A task may link at most 8 plans");
}

}  // namespace

}  // namespace plans_index_test
