// Plan files on a real temporary workspace: names, titles, listings, chunked reads and the
// compare-and-set writes, with links, oversized and non-UTF-8 files, failing steps and a racing
// link swap.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs/fault.hpp"
#include "base/fs/temp_folder.hpp"
#include "plans/plans.hpp"
#include "plans_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plans_test {

namespace {

namespace stdfs = std::filesystem;

// The refusal ends with the name in quotes, so each case appends its own quoted and escaped form.
const std::string name_rule =
    "Plan names use lowercase letters, digits and hyphens, start with a letter or digit, and are at most 64 "
    "characters: got ";

using plans_test::put;
using plans_test::slurp;
using plans_test::entries;

// Members are initialised in the order they are declared, so `temp` must stay first: `folder` and
// `plans` are both built from its path.
struct Workspace {
  base::fs::TempFolder temp = base::fs::TempFolder::create("plans-ws").value();
  std::string folder = temp.path().string();
  stdfs::path plans = temp.path() / "plans";

  Workspace() { stdfs::create_directory(plans); }
  void file(const std::string& name, const std::string& bytes) { put(plans / name, bytes); }
  // Hashes the bytes on disk at the time of the call. `slurp` gives the empty text for an
  // unreadable file, so a wrong name yields the hash of nothing instead of an error.
  std::string revision_of(const std::string& name) { return plans::revision(slurp(plans / (name + ".md"))); }
};

TEST(PlanNames, ValidationDropsOneSuffixAndRefusesWithTheNameAsPassed) {
  struct Case {
    std::string name;
    std::string result;  // the name, or the refusal
    bool ok;
  };
  // The length is measured after one `.md` is removed, so 64 letters plus the suffix pass although
  // the argument has 67 bytes. `x.md.md` still holds a dot after that and is refused. A rule
  // refusal quotes the argument as passed, whereas a reserved name is reported without its suffix.
  // `com0` passes because only `com1` and the like are reserved.
  const Case cases[] = {
      {"release-plan.md", "release-plan", true},
      {"a-", "a-", true},
      {"a--b", "a--b", true},
      {"9lives", "9lives", true},
      {std::string(64, 'a'), std::string(64, 'a'), true},
      {std::string(64, 'a') + ".md", std::string(64, 'a'), true},
      {"com0", "com0", true},
      {".md", name_rule + "\".md\"", false},
      {std::string(65, 'a'), name_rule + "\"" + std::string(65, 'a') + "\"", false},
      {"", name_rule + "\"\"", false},
      {"Plan.md", name_rule + "\"Plan.md\"", false},
      {"-lead", name_rule + "\"-lead\"", false},
      {"x.md.md", name_rule + "\"x.md.md\"", false},
      {"tab\there\"q\\", name_rule + "\"tab\\there\\\"q\\\\\"", false},
      {"nul.md", "nul is a reserved device name on Windows", false},
      {"lpt9", "lpt9 is a reserved device name on Windows", false},
      {"com1", "com1 is a reserved device name on Windows", false},
  };
  for (const auto& c : cases) {
    auto got = plans::validate_name(c.name);
    // This must be an assertion that stops the test, because the next line reads the value or the
    // error according to `ok`.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *got : got.error(), c.result) << c.name;
  }
}

TEST(PlanNames, SlugsFromTitles) {
  struct Case {
    std::string title;
    std::string result;
    bool ok;
  };
  // A run of other characters becomes one hyphen, so the `é` and the space in "Café au" give
  // `caf-au`. Of the 63 letters followed by " yz", the first 64 bytes would end in a hyphen, which
  // is dropped and leaves 63. The 200-byte bound applies to the title, the 64-character cut to the
  // slug: 200 letters are accepted and shortened, 201 are refused.
  const Case cases[] = {
      {"  Release Plan: Q3 (beta)  ", "release-plan-q3-beta", true},
      {"Café au lait", "caf-au-lait", true},
      {"--Hello__World--", "hello-world", true},
      {std::string(63, 'x') + " yz", std::string(63, 'x'), true},
      {std::string(200, 'a'), std::string(64, 'a'), true},
      {"\u3000 ", "Enter a plan title", false},
      {std::string(201, 'a'), "Keep the plan title within 200 bytes", false},
      {"###", "The title contains no letters or digits to name a file with", false},
      {"COM1", "com1 is a reserved device name on Windows; choose another title", false},
  };
  for (const auto& c : cases) {
    auto got = plans::slug(c.title);
    ASSERT_EQ(got.has_value(), c.ok) << c.title;
    EXPECT_EQ(c.ok ? *got : got.error(), c.result) << c.title;
    if (c.ok) {
      // A slug goes on to be used as a plan name, so validation must accept it and return it
      // unchanged.
      EXPECT_EQ(plans::validate_name(*got).value(), *got);
    }
  }
}

TEST(PlanNames, RevisionsAndDerivedTitles) {
  // The revisions are written out as literals here because the other tests compute their
  // expectations with `plans::revision` itself and would not notice a changed hash.
  EXPECT_EQ(plans::revision(""), "cbf29ce484222325");
  EXPECT_EQ(plans::revision("abc"), "e71fa2190541574b");
  // The heading text has 121 bytes and the expected title 119: a cut at byte 120 would split the
  // second `é`, so the whole character is left out.
  const std::string long_heading = "# " + std::string(117, 'a') + "éé";  // 2 + 117 + 4 bytes
  struct Case {
    std::string content;
    std::string title;
  };
  // The title is the first line that starts with `# ` and has text after it. A deeper heading, a
  // missing space, an empty heading or an indented one does not count, nor does a heading behind
  // 4096 bytes of line breaks. The byte that is not UTF-8 becomes the replacement character, and
  // without a heading the fallback name is returned.
  const Case cases[] = {
      {"## Notes\n# Goal \nbody", "Goal"},
      {"#Goal\n", "plan"},
      {"# \n# Real\r\n", "Real"},
      {" # Indented\n", "plan"},
      {std::string(4096, '\n') + "# Late\n", "plan"},
      {long_heading, std::string(117, 'a') + "é"},
      {"# Bad \xff byte", "Bad \xef\xbf\xbd byte"},
      {"", "plan"},
  };
  for (const auto& c : cases) EXPECT_EQ(plans::derived_title(c.content, "plan"), c.title) << c.content.substr(0, 20);
}

TEST(PlanFiles, AWorkspaceWithoutAPlansFolder) {
  auto temp = base::fs::TempFolder::create("plans-empty").value();
  const std::string folder = temp.path().string();
  // For listings a missing folder is an empty result, not a failure, and the two lookups after
  // them likewise succeed with nothing found. The operations that need an existing plan are
  // refused instead.
  EXPECT_TRUE(plans::names(folder)->names.empty());
  EXPECT_FALSE(plans::list_hashed(folder)->truncated);
  EXPECT_TRUE(plans::list_metadata(folder)->rows.empty());
  EXPECT_FALSE(plans::stat(folder, "a").value());
  EXPECT_FALSE(plans::entry(folder, "a").value());
  const std::string none = "This workspace has no plans folder yet";
  EXPECT_EQ(plans::title(folder, "a").error(), none);
  EXPECT_EQ(plans::load(folder, "a").error(), none);
  EXPECT_EQ(plans::read(folder, "a", 0, 10).error(), none);
  EXPECT_EQ(plans::append(folder, "a", "x", "0000000000000000").error(), none);
  EXPECT_EQ(plans::delete_plan(folder, "a").error(), none);
  // A bad name is refused before the folder is looked at.
  EXPECT_EQ(plans::load(folder, "A").error(), name_rule + "\"A\"");
  EXPECT_EQ(plans::load("/no/such/folder", "a").error(),
            "The workspace folder /no/such/folder is not an existing directory");

  // Creating a plan also creates the plans folder, and the `.md` in the argument is not doubled in
  // the file name.
  auto created = plans::write(folder, "first.md", "# First\n", std::nullopt);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(std::get<plans::Created>(*created).revision, plans::revision("# First\n"));
  EXPECT_EQ(slurp(temp.path() / "plans" / "first.md"), "# First\n");
  // The new file is readable and writable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat((temp.path() / "plans" / "first.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Listings pass over a link silently, while an operation that names it is refused with the reason.
// `entry` sides with the listings and finds nothing.
TEST(PlanFiles, LinksAreNeverFollowed) {
  Workspace ws;
  auto outside = base::fs::TempFolder::create("plans-outside").value();
  put(outside / "secret.md", "# Secret\n");
  ws.file("real.md", "# Real\n");
  stdfs::create_symlink(outside / "secret.md", ws.plans / "linked.md");
  const std::string link_file = "linked.md is a link; Deskloom only reads and writes regular files in the plans folder";
  EXPECT_EQ(plans::names(ws.folder)->names, std::vector<std::string>{"real"});
  EXPECT_EQ(plans::title(ws.folder, "linked").error(), link_file);
  EXPECT_EQ(plans::stat(ws.folder, "linked").error(), link_file);
  EXPECT_EQ(plans::load(ws.folder, "linked").error(), link_file);
  EXPECT_EQ(plans::read(ws.folder, "linked", 0, 4).error(), link_file);
  EXPECT_EQ(plans::write(ws.folder, "linked", "x", std::nullopt).error(), link_file);
  // The revision passed is the right one for the file behind the link, so the refusal can only
  // come from the link check and not from a revision mismatch.
  EXPECT_EQ(plans::append(ws.folder, "linked", "x", plans::revision("# Secret\n")).error(), link_file);
  EXPECT_EQ(plans::delete_plan(ws.folder, "linked").error(), link_file);
  EXPECT_FALSE(plans::entry(ws.folder, "linked").value());
  // Neither the write, the append nor the deletion may have reached the file behind the link.
  EXPECT_EQ(slurp(outside / "secret.md"), "# Secret\n");

  // A plans folder that is a link is refused even when it points into the workspace.
  stdfs::rename(ws.plans, ws.temp.path() / "elsewhere");
  stdfs::create_directory_symlink(ws.temp.path() / "elsewhere", ws.plans);
  // The message holds the resolved workspace path. Only the parent is resolved and `plans` is
  // added by hand, since resolving the link itself would give `elsewhere`.
  const std::string canonical_plans = (stdfs::canonical(ws.temp.path()) / "plans").string();
  const std::string link_folder =
      canonical_plans + " is a link, not a real folder; Deskloom does not follow a redirected plans folder";
  EXPECT_EQ(plans::names(ws.folder).error(), link_folder);
  EXPECT_EQ(plans::list_metadata(ws.folder).error(), link_folder);
  EXPECT_EQ(plans::load(ws.folder, "real").error(), link_folder);
  EXPECT_EQ(plans::write(ws.folder, "new", "x", std::nullopt).error(), link_folder);
  EXPECT_EQ(plans::entry(ws.folder, "real").error(), link_folder);
  // The folder behind the link must not have gained a file from the refused write.
  EXPECT_FALSE(stdfs::exists(ws.temp.path() / "elsewhere" / "new.md"));

  // `remove` deletes the link and not the folder it points to, which frees the name for a plain
  // file.
  stdfs::remove(ws.plans);
  put(ws.plans, "not a folder");
  EXPECT_EQ(plans::names(ws.folder).error(), canonical_plans + " is not a folder");
}

TEST(PlanFiles, ListingsKeepOnlyPlainPlanFilesAndTheSmallestNames) {
  Workspace ws;
  // Each name fails in its own way: capitals, another extension, a doubled suffix, a leading dot,
  // a reserved device name. A listing must drop the names that `validate_name` would refuse.
  for (const char* skipped : {"README.md", "notes.txt", "x.md.md", ".tmpAbC123", "Plan.md", "nul.md"}) ws.file(skipped, "x");
  // These entries have valid plan names but are not regular files. The pipe has no writer, so an
  // ordinary blocking open for reading would hang the listing.
  stdfs::create_directory(ws.plans / "a.md");
  stdfs::create_symlink(ws.plans / "notes.txt", ws.plans / "b.md");
  ::mkfifo((ws.plans / "pipe.md").c_str(), 0600);
  EXPECT_TRUE(plans::names(ws.folder)->names.empty());

  // Exactly 200 plans fit and must not be reported as cut short; the 50 added afterwards make 250
  // and set the flag.
  for (int i = 0; i < 200; ++i) ws.file(fmt::format("p{:03}.md", i), "# P\n");
  auto exactly = plans::list_metadata(ws.folder).value();
  EXPECT_EQ(exactly.rows.size(), 200u);
  EXPECT_FALSE(exactly.truncated);
  for (int i = 200; i < 250; ++i) ws.file(fmt::format("p{:03}.md", i), "# P\n");
  auto names = plans::names(ws.folder).value();
  ASSERT_EQ(names.names.size(), 200u);
  EXPECT_TRUE(names.truncated);
  // A folder is read in no particular order, so the result has to be the 200 smallest names,
  // `p000` to `p199`, and not the first 200 met.
  EXPECT_EQ(names.names.front(), "p000");
  EXPECT_EQ(names.names.back(), "p199");
  auto hashed = plans::list_hashed(ws.folder).value();
  EXPECT_EQ(hashed.entries.size(), 200u);
  EXPECT_TRUE(hashed.truncated);
  // The entries are sorted by name, so index 5 is `p005`; its text `# P` and a line break make 4
  // bytes.
  EXPECT_EQ(hashed.entries[5].title, "P");
  EXPECT_EQ(hashed.entries[5].revision, plans::revision("# P\n"));
  EXPECT_EQ(hashed.entries[5].bytes, 4u);
  EXPECT_GT(hashed.entries[5].modified, 1'600'000'000u);
}

TEST(PlanFiles, OversizedAndNonUtf8Files) {
  Workspace ws;
  // The heading line takes 6 bytes, so the fill brings the file to one byte over the limit of
  // 262144.
  const std::string big = "# Big\n" + std::string(plans::max_plan_bytes + 1 - 6, 'x');
  ASSERT_EQ(big.size(), 262145u);
  ws.file("big.md", big);
  ws.file("latin.md", "# Caf\xe9\nbody \xff\n");
  const std::string limit = "big.md exceeds the 256 KiB plan limit; edit it with normal file tools";

  auto rows = plans::list_metadata(ws.folder).value().rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].bytes, 262145u);
  auto hashed = plans::list_hashed(ws.folder).value().entries;
  // The hashed listing still shows an oversized plan, but without a revision and with the name in
  // place of the title. `title` below reads the heading of the same file and gives `Big`.
  EXPECT_EQ(hashed[0], (plans::Entry{"big", "big", std::nullopt, 262145, rows[0].modified}));
  // The title replaces the bad byte so it can be displayed, while the revision is taken over the
  // raw bytes. Loading and reading return content and therefore refuse the file outright.
  EXPECT_EQ(hashed[1].title, "Caf\xef\xbf\xbd");
  EXPECT_EQ(hashed[1].revision, plans::revision("# Caf\xe9\nbody \xff\n"));
  EXPECT_EQ(plans::load(ws.folder, "big").error(), limit);
  EXPECT_EQ(plans::read(ws.folder, "big", 0, 4).error(), limit);
  // Even the matching revision does not let a write replace an oversized file.
  EXPECT_EQ(plans::write(ws.folder, "big", "x", plans::revision(big)).error(), limit);
  EXPECT_EQ(plans::append(ws.folder, "big", "x", plans::revision(big)).error(), limit);
  EXPECT_EQ(plans::title(ws.folder, "big").value(), "Big");
  EXPECT_EQ(plans::title(ws.folder, "latin").value(), "Caf\xef\xbf\xbd");
  EXPECT_EQ(plans::load(ws.folder, "latin").error(), "latin.md is not valid UTF-8 text");
  EXPECT_EQ(plans::read(ws.folder, "latin", 0, 4).error(), "latin.md is not valid UTF-8 text");
  // A name that is valid but has no file gives the system's own message, unlike the missing plans
  // folder.
  EXPECT_EQ(plans::load(ws.folder, "absent").error(), "No such file or directory");
}

TEST(PlanFiles, ChunkedReadsEndOnWholeCharacters) {
  Workspace ws;
  ws.file("ten.md", "0123456789");
  ws.file("accent.md", "aaa\xc3\xa9");
  struct Case {
    std::string name;
    std::uint64_t offset, limit;
    std::string content;  // or the refusal
    std::uint64_t next, effective;
    bool eof;
    bool ok = true;
  };
  // A limit is raised to at least 4 and held to at most 32768; four bytes hold the longest UTF-8
  // character, so a read before the end always moves forward. In `accent.md`, bytes 3 and 4 form
  // one character: a limit of 4 from the start stops at 3, and the next read takes both bytes and
  // ends at 5. The largest offset checks that adding the limit does not wrap round to a position
  // inside the file.
  const Case cases[] = {
      {"ten", 0, 0, "0123", 4, 4, false},
      {"ten", 2, 100000, "23456789", 10, 32768, true},
      {"ten", 10, 5, "", 10, 5, true},
      {"ten", 11, 5, "Offset 11 is past the end of ten.md (10 bytes)", 0, 0, false, false},
      {"accent", 0, 4, "aaa", 3, 4, false},
      {"accent", 3, 4, "\xc3\xa9", 5, 4, true},
      {"accent", 4, 4, "Offset 4 is inside a multi-byte character; use next_offset from the previous read or start at 0",
       0, 0, false, false},
      {"ten", std::numeric_limits<std::uint64_t>::max(), 4,
       "Offset 18446744073709551615 is past the end of ten.md (10 bytes)", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.offset));
    auto chunk = plans::read(ws.folder, c.name + ".md", c.offset, c.limit);
    ASSERT_EQ(chunk.has_value(), c.ok);
    // A refused case has no chunk to inspect, so the remaining checks must be skipped.
    if (!c.ok) {
      EXPECT_EQ(chunk.error(), c.content);
      continue;
    }
    EXPECT_EQ(chunk->name, c.name);
    EXPECT_EQ(chunk->content, c.content);
    EXPECT_EQ(chunk->next_offset, c.next);
    EXPECT_EQ(chunk->effective_limit, c.effective);
    EXPECT_EQ(chunk->eof, c.eof);
    // The revision covers the whole file and not the chunk, so a reader can tell whether the plan
    // changed between two reads.
    EXPECT_EQ(chunk->revision, ws.revision_of(c.name));
  }
}

TEST(PlanFiles, WriteAndAppendOutcomes) {
  Workspace ws;
  // Without an expected revision, a write may only create.
  ASSERT_TRUE(plans::write(ws.folder, "plan", "a", std::nullopt));
  const std::string rev_a = plans::revision("a");
  EXPECT_EQ(plans::write(ws.folder, "plan", "b", std::nullopt).error(),
            "A plan named plan already exists; supply its expected_revision to replace it");
  // An empty revision counts as none given, so it gets the same refusal as `nullopt`.
  EXPECT_EQ(plans::write(ws.folder, "plan", "b", "").error(),
            "A plan named plan already exists; supply its expected_revision to replace it");
  EXPECT_EQ(plans::write(ws.folder, "other", "b", rev_a).error(),
            "No plan named other exists; omit expected_revision to create it");
  // A stale revision is not an error but a successful result holding a conflict with the current
  // revision. Its flag tells whether the file already holds the offered text: false for `b`, true
  // for `a`. The file stays untouched either way.
  EXPECT_EQ(plans::write(ws.folder, "plan", "b", "stale").value(),
            (plans::WriteOutcome{plans::WriteConflict{rev_a, false}}));
  EXPECT_EQ(plans::write(ws.folder, "plan", "a", "stale").value(),
            (plans::WriteOutcome{plans::WriteConflict{rev_a, true}}));
  EXPECT_EQ(slurp(ws.plans / "plan.md"), "a");

  struct AppendCase {
    std::string before, text, after;
  };
  // A line break is put between old and new text only when the old text lacks one, and at the end
  // only when the new text lacks one. An empty plan gets no leading break, and spaces in the text
  // are kept.
  const AppendCase appends[] = {{"a", "b", "a\nb\n"}, {"", "b", "b\n"}, {"a\n", "b\n", "a\nb\n"}, {"a", " b ", "a\n b \n"}};
  for (const auto& c : appends) {
    put(ws.plans / "plan.md", c.before);
    auto appended = plans::append(ws.folder, "plan", c.text, plans::revision(c.before));
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(*appended, (plans::AppendOutcome{plans::Appended{plans::revision(c.after)}}));
    EXPECT_EQ(slurp(ws.plans / "plan.md"), c.after);
  }
  // The last append case left its result in the file; this copy is the baseline for the refusals
  // that follow.
  const std::string now = slurp(ws.plans / "plan.md");
  EXPECT_EQ(plans::append(ws.folder, "plan", "c", rev_a).value(),
            (plans::AppendOutcome{plans::AppendConflict{plans::revision(now)}}));
  // Text made up of white space alone counts as nothing to append, even with the right revision.
  EXPECT_EQ(plans::append(ws.folder, "plan", " \n", plans::revision(now)).error(), "Provide text to append");
  EXPECT_EQ(plans::append(ws.folder, "plan", "c", "").error(), "Append requires expected_revision; read the plan first");
  EXPECT_EQ(plans::append(ws.folder, "missing", "c", rev_a).error(), "No plan named missing exists");

  // The size bounds: exactly 256 KiB is a plan; one byte more is refused and nothing changes.
  const std::string full(plans::max_plan_bytes, 'x');
  EXPECT_TRUE(plans::write(ws.folder, "full", full, std::nullopt));
  // The content is 262145 bytes, and the message shows whole KiB, so one byte too many still reads
  // as 256.
  EXPECT_EQ(plans::write(ws.folder, "full2", full + "x", std::nullopt).error(),
            "A plan holds at most 256 KiB; this content is 256 KiB");
  // The added text would fit by itself; the limit applies to the combined result.
  EXPECT_EQ(plans::append(ws.folder, "plan", std::string(plans::max_plan_bytes, 'y'), plans::revision(now)).error(),
            "Appending would exceed the 256 KiB plan limit");
  EXPECT_EQ(slurp(ws.plans / "plan.md"), now);

  EXPECT_TRUE(plans::delete_plan(ws.folder, "plan.md"));
  EXPECT_FALSE(stdfs::exists(ws.plans / "plan.md"));
  EXPECT_EQ(plans::delete_plan(ws.folder, "plan").error(), "Could not delete plan.md: No such file or directory");
  // Besides the deletion, this shows that no refused write left a file behind: neither `other.md`
  // nor `full2.md`, nor a temporary one.
  EXPECT_EQ(entries(ws.plans), std::vector<std::string>{"full.md"});
}

TEST(PlanFiles, AFailedPersistStepLeavesNoTemporaryFile) {
  Workspace ws;
  ws.file("plan.md", "old");
  using base::fs::fault::Step;
  // The temporary file's name has a varying ending, so the message can only be compared from its
  // start.
  struct Case {
    Step step;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {Step::CreateTemp, "Input/output error at path \"" + (stdfs::canonical(ws.plans) / ".tmp").string()},
      {Step::Write, "Input/output error"},
      {Step::Flush, "Input/output error"},
      {Step::Rename, "failed to persist temporary file: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(base::fs::fault::step_name(c.step)));
    // Error number 5 is the input/output error that appears in the expected messages.
    base::fs::fault::Scoped failure({c.step, 5, "plan.md", 0, 1});
    auto written = plans::write(ws.folder, "plan", "new", plans::revision("old"));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with(c.error)) << written.error();
    // A failure up to and including the rename must leave the old content in place and no
    // temporary file beside it.
    EXPECT_EQ(slurp(ws.plans / "plan.md"), "old");
    EXPECT_EQ(entries(ws.plans), std::vector<std::string>{"plan.md"});
  }
  // After the rename the new content is in place, but its durability is not confirmed.
  for (Step step : {Step::OpenFolder, Step::FlushFolder}) {
    // The previous pass left the appended text in the file, so the old content is restored before
    // the next failure is set up.
    ws.file("plan.md", "old");
    base::fs::fault::Scoped failure({step, 5, "plan.md", 0, 1});
    // The caller gets an error although the file has changed, so an error from these two steps
    // must not be taken to mean that nothing was written.
    EXPECT_EQ(plans::append(ws.folder, "plan", "more", plans::revision("old")).error(), "Input/output error");
    EXPECT_EQ(slurp(ws.plans / "plan.md"), "old\nmore\n");
    EXPECT_EQ(entries(ws.plans), std::vector<std::string>{"plan.md"});
  }
}

// Another program swaps links in for the plans folder and for the plan file while plans are
// written: no write ever lands outside the workspace.
TEST(PlanFiles, LinksSwappedInDuringWritesCannotRedirectThem) {
  Workspace ws;
  auto outside = base::fs::TempFolder::create("plans-target").value();
  // Known content in the target shows any write that follows a link.
  put(outside / "plan.md", "outside");
  const stdfs::path real = ws.temp.path() / "real-plans";
  // Both threads use this flag, so it has to be atomic.
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    // Alternates the plans folder between a real folder and a link to the outside folder, and
    // the plan file between a file and a link to the outside file.
    for (int i = 0; !stop; ++i) {
      // Errors are expected here, as the writer may create or hold something at the same moment; a
      // failed swap is passed over and the loop goes on.
      std::error_code ignored;
      if (i % 2 == 0) {
        // Even passes move the real folder aside and put a link in its place. Odd passes bring the
        // folder back and turn the plan file into a link, so both kinds of redirection come up in
        // turn.
        stdfs::rename(ws.plans, real, ignored);
        stdfs::create_directory_symlink(outside.path(), ws.plans, ignored);
      } else {
        stdfs::remove(ws.plans, ignored);
        stdfs::rename(real, ws.plans, ignored);
        stdfs::remove(ws.plans / "plan.md", ignored);
        stdfs::create_symlink(outside / "plan.md", ws.plans / "plan.md", ignored);
      }
    }
  });
  int written = 0;
  for (int round = 0; round < 400; ++round) {
    // Many of these calls may be refused, depending on what is in place at that moment. The result
    // is only counted, since the timing differs from run to run.
    auto result = plans::write(ws.folder, "plan", "inside " + std::to_string(round), std::nullopt);
    if (result) ++written;
  }
  // The swapper must have ended before the outside folder is checked, and destroying a thread that
  // was not joined would end the whole program.
  stop = true;
  swapper.join();
  EXPECT_EQ(slurp(outside / "plan.md"), "outside");
  // The unchanged content alone would not show a temporary file left outside, so the folder's
  // listing is compared too.
  EXPECT_EQ(entries(outside.path()), std::vector<std::string>{"plan.md"});
  // The count is recorded and not checked, because even zero landed writes would not break the
  // rule under test.
  RecordProperty("writes_landed", written);
}

TEST(PlanFiles, FolderDisplayAndDirectChildren) {
  EXPECT_EQ(plans::folder_display("/work/space"), "/work/space/plans");
  // The paths need not exist. The child must lie exactly one level below the folder and bear the
  // given name: `/a/b/plans/x` is too deep and `/a/c/plans` has another parent. `..` is refused
  // although it is written one level below, and `/a/b` is not its own child although its last part
  // is `b`.
  EXPECT_TRUE(plans::is_direct_child("/a/b", "/a/b/plans", "plans"));
  EXPECT_FALSE(plans::is_direct_child("/a/b", "/a/b/plans/x", "plans"));
  EXPECT_FALSE(plans::is_direct_child("/a/b", "/a/c/plans", "plans"));
  EXPECT_FALSE(plans::is_direct_child("/a/b", "/a/b/..", ".."));
  EXPECT_FALSE(plans::is_direct_child("/a/b", "/a/b", "b"));
}

}  // namespace

}  // namespace plans_test
