// Task fields moved into real plan files of a temporary workspace and back, over a real state file
// and its writer thread: the journal line's round trip, the refusals that change nothing, a move
// whose reference could not be saved and the orphan a restart then finds, and the readers viewers
// use for orphans and rooms.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/fs/file.hpp"
#include "base/fs/lock.hpp"
#include "base/json/codec.hpp"
#include "base/text.hpp"
#include "manager_host_support.hpp"
#include "manager_runtime/field_moves.hpp"
#include "manager_runtime/managers.hpp"
#include "manager_state/role_records.hpp"
#include "manager_view/manager_view.hpp"
#include "plans/plans.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace field_moves_test {

namespace {

using manager::TaskField;
using manager_runtime::FieldMoveOrphan;
using manager_runtime::Managers;
using manager_host_test::now;
using manager_host_test::Profile;
using manager_host_test::read_disk;
using manager_host_test::settle_saves;
using namespace std::chrono_literals;

constexpr base::ManagedTaskId kTask{7};
// 182 characters in 186 bytes, as four letters of the tail take two bytes in UTF-8. An excerpt of
// 160 characters ends after "ta", at 164 bytes; a cut at byte 160 would split the é, so this text
// tells character cuts from byte cuts.
const std::string kLongText = std::string(150, 'a') + "ünïcödé tail of the instructions";

manager::ManagerSnapshot with_task() {
  manager::ManagerSnapshot s = manager_host_test::one_room();
  manager::ManagedTask task;
  task.id = kTask;
  task.workspace_id = manager::WorkspaceId(1);
  task.group_id = manager::GroupId(10);
  task.title = "Parser";
  task.description = kLongText;
  task.acceptance_criteria = "Tests pass";
  s.tasks.push_back(task);
  s.next_id = 100;
  return s;
}

// A test gets its own profile, workspace folder and host. The helpers read the task's revision
// anew at the call, so move() and reinline() do not hand in a stale one; a test that wants a stale
// revision calls the host directly.
struct FieldMoves : ::testing::Test {
  void SetUp() override {
    std::filesystem::create_directories(folder);
    host = profile.host(with_task());
    ASSERT_TRUE(host.storage_healthy()) << host.storage_error();
  }

  const manager::ManagedTask& task() const { return *host.state().find_task(kTask); }
  std::string plan_text(std::string_view name) const {
    return base::fs::read_bounded(std::filesystem::path(folder) / "plans" / fmt::format("{}.md", name), 1 << 20)
        .value_or("<absent>");
  }
  void write_plan(std::string_view name, std::string_view text) const {
    std::filesystem::create_directories(std::filesystem::path(folder) / "plans");
    ASSERT_TRUE(base::fs::write_atomic(std::filesystem::path(folder) / "plans" / fmt::format("{}.md", name), text));
  }
  // Saves what changed; the deliveries the save released are the frame step's, dropped here.
  void save() {
    host.ready_deliveries().clear();
    host.tick(now);
    settle_saves(host);
    ASSERT_TRUE(host.storage_healthy()) << host.storage_error();
  }
  base::Result<std::string> move(TaskField field, std::string_view title) {
    return host.move_task_field_to_plan(folder, manager::Actor{}, kTask, task().revision, field, title);
  }
  base::Result<std::string> reinline(TaskField field) {
    return host.reinline_task_field(folder, manager::Actor{}, kTask, task().revision, field);
  }
  // The host as a restart finds it: loaded again from its state file, orphans detected.
  void restart() {
    host.wait_for_saves(10s);
    host = Managers::load_from(profile.path, true, profile.clock);
    ASSERT_TRUE(host.storage_healthy()) << host.storage_error();
    host.detect_field_move_orphans({{base::WorkspaceId(1), folder}, {base::WorkspaceId(2), other}});
  }

  // Declared before the paths and the host: the paths are built from it, and as members are
  // destroyed in reverse order, the host is gone before the profile it saves to.
  Profile profile;
  std::string folder = (profile.folder.path() / "ws").string();
  std::string other = (profile.folder.path() / "elsewhere").string();
  Managers host;
};

TEST_F(FieldMoves, AFieldGoesToAPlanWithItsJournalLineAndComesBack) {
  // The revision before the move is the one written to both the journal line and the reference;
  // the move itself then raises the task's revision by one.
  const std::uint64_t before = task().revision;
  auto moved = move(TaskField::Description, "Parser instructions");
  ASSERT_TRUE(moved) << moved.error();
  // The journal's size and digest cover the field's text alone, 186 bytes here. The digest in the
  // reference and in the move's answer covers the whole file, header and line feed included.
  const std::string header = manager_runtime::field_journal_line(kTask, before, TaskField::Description, kLongText);
  EXPECT_EQ(header, fmt::format("<!-- deskloom-field-move-v1 task=7 revision={} field=Description content_bytes={} "
                                "content_digest={} -->",
                                before, kLongText.size(), manager::ManagerSnapshot::fnv64(kLongText)));
  const std::string text = plan_text("parser-instructions");
  EXPECT_EQ(text, header + "\n" + kLongText);
  EXPECT_EQ(*moved, fmt::format("Moved task field to plans/parser-instructions.md at revision {}",
                                manager::ManagerSnapshot::fnv64(text)));
  ASSERT_TRUE(task().description_ref);
  const manager::PlanFieldReference reference = *task().description_ref;
  EXPECT_EQ(reference, (manager::PlanFieldReference{"parser-instructions", manager::ManagerSnapshot::fnv64(text),
                                                    before, text.size(),
                                                    std::string(base::text::first_chars(kLongText, 160))}));
  EXPECT_EQ(base::text::char_count(reference.excerpt), 160u);
  EXPECT_TRUE(task().description.empty());
  EXPECT_EQ(task().revision, before + 1);
  save();
  EXPECT_EQ(read_disk(profile).find_task(kTask)->description_ref, reference);

  // Refusals that change nothing, in the order the operations check.
  const manager::ManagedTask kept = task();
  struct Case {
    std::string name;
    base::Result<std::string> result;
    std::string sentence;
  };
  // The calls run while the array is filled, in the order written, and the loop below only looks
  // at their answers. The comparison with the kept task after the loop therefore covers all seven
  // at once.
  const Case cases[] = {
      {"moved again", move(TaskField::Description, "Another"), "Task field is already a plan reference"},
      {"inline field re-inlined", reinline(TaskField::AcceptanceCriteria), "Task field is not a plan reference"},
      {"taken name", move(TaskField::AcceptanceCriteria, "Parser instructions"),
       "A plan named parser-instructions already exists; supply its expected_revision to replace it"},
      {"no title", move(TaskField::AcceptanceCriteria, "   "), std::string(plans::slug("   ").error())},
      {"stale move",
       host.move_task_field_to_plan(folder, {}, kTask, kept.revision - 1, TaskField::AcceptanceCriteria, "x"),
       "Task revision changed; nothing was written"},
      {"stale re-inline", host.reinline_task_field(folder, {}, kTask, kept.revision + 1, TaskField::Description),
       "Task revision changed"},
      {"unknown task", host.reinline_task_field(folder, {}, base::ManagedTaskId(99), 1, TaskField::Description),
       "Task not found"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error(), c.sentence) << c.name;
  }
  EXPECT_EQ(task(), kept);
  // "x" is the title of the stale move: the revision is checked before a plan file is written.
  EXPECT_EQ(plan_text("x"), "<absent>");
  EXPECT_FALSE(host.dirty());

  auto back = reinline(TaskField::Description);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "Re-inlined Description from pinned plan parser-instructions");
  EXPECT_EQ(task().description, kLongText);
  EXPECT_FALSE(task().description_ref);
  EXPECT_EQ(plan_text("parser-instructions"), text) << "re-inlining leaves the plan file";
  save();
  EXPECT_EQ(read_disk(profile).find_task(kTask)->description, kLongText);
}

// A moved field whose plan no longer matches what the task pinned: each case changes the plan or
// the reference and is refused with the task left as it was.
TEST_F(FieldMoves, ReinliningChecksThePinnedPlanAgainstItsJournal) {
  // Fixed once, while the task's own revision rises with the pins and resets of the loop. The
  // journal has to agree with the reference's source revision, not with the revision the task has
  // now.
  const std::uint64_t source = task().revision;
  const std::string body = "Tests pass";
  const std::string good = manager_runtime::field_journal_line(kTask, source, TaskField::AcceptanceCriteria, body) + "\n" + body;
  struct Case {
    std::string name;
    std::string plan;                  // the plan file's text
    std::uint64_t source_revision;     // the reference's, 0 for none
    std::string_view sentence;         // empty: re-inlined
  };
  const auto line = [&](std::string_view words) { return fmt::format("<!-- deskloom-field-move-v1 {} -->", words); };
  const std::string digest = manager::ManagerSnapshot::fnv64(body);
  // With a source revision of 0 in the reference, the header's number is used. The plus sign gets
  // the mismatch sentence, not the one for a missing revision: the number is found, but the line
  // is not in the form a move writes. In "body edited", "Tests fail" has 10 bytes like "Tests
  // pass", so only the digest gives the change away. A carriage return before the line feed
  // belongs to the header line and makes it invalid.
  const Case cases[] = {
      {"intact", good, source, ""},
      {"source from the header", good, 0, ""},
      {"plus sign in the header's revision", line(fmt::format("task=7 revision=+{} field=AcceptanceCriteria content_bytes=10 content_digest={}", source, digest)) + "\n" + body, 0,
       "Pinned field plan journal does not match its durable provenance"},
      {"no revision in the header", line("task=7 field=AcceptanceCriteria") + "\n" + body, 0,
       "Pinned field plan journal has no source task revision"},
      {"no line feed", body, source, "Pinned field plan has no Deskloom journal header"},
      {"no header at all", "", 0, "Pinned field plan has no Deskloom journal header"},
      {"not a journal line", "# Notes\n" + body, source, "Pinned field plan has an invalid Deskloom journal header"},
      {"other field", line(fmt::format("task=7 revision={} field=Description content_bytes=10 content_digest={}", source, digest)) + "\n" + body,
       source, "Pinned field plan journal does not match its durable provenance"},
      {"other task", line(fmt::format("task=8 revision={} field=AcceptanceCriteria content_bytes=10 content_digest={}", source, digest)) + "\n" + body,
       source, "Pinned field plan journal does not match its durable provenance"},
      {"body edited", line(fmt::format("task=7 revision={} field=AcceptanceCriteria content_bytes=10 content_digest={}", source, digest)) + "\nTests fail",
       source, "Pinned field plan body does not match its journal"},
      {"carriage return", line(fmt::format("task=7 revision={} field=AcceptanceCriteria content_bytes=10 content_digest={}", source, digest)) + "\r\n" + body,
       source, "Pinned field plan has an invalid Deskloom journal header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index, from case-0 to case-10, gives each its own plan file. The loop has to take
    // the elements by reference for this, as the address of a copy would not lie in the array.
    const std::string name = "case-" + std::to_string(&c - cases);
    write_plan(name, c.plan);
    // Pins the plan through the engine, without a move, so that the file can hold what no move
    // writes. The digest and size are those of the case's text, which gets past the drift check
    // and leaves the journal checks to decide. The excerpt "x" is not held against the body: the
    // intact case passes with it.
    auto pinned = host.edit([&](manager::ManagerEngine& engine) {
      return engine.set_task_field_reference(
          {}, kTask, task().revision, TaskField::AcceptanceCriteria,
          manager::PlanFieldReference{name, manager::ManagerSnapshot::fnv64(c.plan), c.source_revision, c.plan.size(), "x"});
    });
    ASSERT_TRUE(pinned) << pinned.error();
    const manager::ManagedTask before = task();
    auto back = reinline(TaskField::AcceptanceCriteria);
    if (c.sentence.empty()) {
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(task().acceptance_criteria, body);
    } else {
      ASSERT_FALSE(back);
      EXPECT_EQ(back.error(), c.sentence);
      EXPECT_EQ(task(), before);
      // Put the field back inline for the next case.
      auto reset = host.edit([&](manager::ManagerEngine& engine) {
        // The engine takes the text from the caller and needs no folder, so it can clear a
        // reference whose plan was just refused. After a case that succeeds the field is inline
        // already.
        return engine.reinline_task_field({}, kTask, task().revision, TaskField::AcceptanceCriteria, body);
      });
      ASSERT_TRUE(reset) << reset.error();
    }
  }

  // The plan edited after the move: its revision drifted from the pin.
  ASSERT_TRUE(move(TaskField::AcceptanceCriteria, "Acceptance"));
  const std::string moved = plan_text("acceptance");
  // The added line also breaks the body's size and digest, yet the drift sentence is the answer:
  // the file's digest is held against the pin before the body is held against the journal.
  write_plan("acceptance", moved + "\nmore");
  const manager::ManagedTask before = task();
  auto drifted = reinline(TaskField::AcceptanceCriteria);
  ASSERT_FALSE(drifted);
  EXPECT_EQ(drifted.error(), "Pinned plan revision drifted; re-link explicitly before re-inlining");
  EXPECT_EQ(task(), before);
}

// A plan larger than one read slice is assembled from its slices.
TEST_F(FieldMoves, ALongFieldIsReadBackInSlices) {
  // 24 bytes a turn, so 2084 turns give 50016 bytes. The two-byte letters let a slice end in the
  // middle of a character, which must not show in the joined text.
  const std::string body = [] {
    std::string text;
    while (text.size() < 50000) text += "Grüße aus dem Parser. ";
    return text;
  }();
  auto amended = host.edit([&](manager::ManagerEngine& engine) {
    // Used here to set a new inline text. Unlike the host's operation, the engine's accepts a
    // field that is not a plan reference.
    return engine.reinline_task_field({}, kTask, task().revision, TaskField::Description, body);
  });
  ASSERT_TRUE(amended) << amended.error();
  ASSERT_TRUE(move(TaskField::Description, "Long"));
  // Guards what the test is for: if the slice grew past the file's size, one read would do and the
  // joining would go untested.
  EXPECT_GT(plan_text("long").size(), manager_runtime::plan_read_chunk);
  auto back = reinline(TaskField::Description);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(task().description, body);
}

// The writer is held, so a save is in flight: the move writes its plan but cannot record it. The
// next start finds the plan as an orphan, which is re-linked; a second one, whose task changed
// before the restart, can only be removed.
TEST_F(FieldMoves, AMoveThatCouldNotBeRecordedIsAnOrphanAfterARestart) {
  // Moves one field while a save is in flight; answers the plan's text.
  const auto interrupted_move = [&](TaskField field, std::string_view title) {
    // The writer needs this lock to finish a save, so holding it keeps the save in flight until
    // the move has been tried.
    auto lock = base::fs::FileLock::open(profile.folder.path() / "manager-state.lock");
    // EXPECT and not ASSERT in this lambda: a failing ASSERT returns without a value, which a
    // function that returns a string cannot do.
    EXPECT_TRUE(lock && lock->lock_for(1s).value_or(false));
    // Gives the host something to save: the queued message, which tick() hands to the held writer.
    // Without a save in flight the move would be recorded and leave no orphan.
    EXPECT_TRUE(host.queue_user_bound(manager::AgentId(200), "hello"));
    host.tick(now);
    EXPECT_TRUE(host.saving());
    const manager::ManagedTask before = task();
    // The plan file is written before the task is changed. In this order a failure between the two
    // leaves an extra file, which a later scan finds, and not a task that refers to a missing
    // plan.
    auto moved = move(field, title);
    EXPECT_FALSE(moved);
    if (!moved)
      EXPECT_EQ(moved.error(), fmt::format("uncertain, effect may exist: plan file {} was created but task state was "
                                           "not admitted; startup orphan recovery will offer it: Wait for saving, or "
                                           "resolve the manager storage error",
                                           plans::slug(title).value()));
    EXPECT_EQ(task(), before);
    // Released before settling, as the writer cannot finish while the lock is held.
    lock->unlock();
    settle_saves(host);
    host.ready_deliveries().clear();
    return plan_text(plans::slug(title).value());
  };
  // The refused move leaves the task's revision alone, so the journal's revision still equals the
  // task's after the restart. That is why this orphan can be re-linked.
  const std::uint64_t revision = task().revision;
  const std::string interrupted = interrupted_move(TaskField::Description, "Interrupted");
  ASSERT_EQ(interrupted.rfind(fmt::format("<!-- deskloom-field-move-v1 task=7 revision={} ", revision), 0), 0u)
      << interrupted;
  // A plan of its own, without a journal line, is never an orphan.
  write_plan("notes", "# Notes\nplain");

  restart();
  ASSERT_EQ(host.field_move_orphans().size(), 1u);
  const FieldMoveOrphan orphan = host.field_move_orphans()[0];
  // Sizes and digests come in pairs: the first for the whole file, the second for the field's text
  // of 186 bytes. Re-linking pins the first and checks the body against the second.
  EXPECT_EQ(orphan, (FieldMoveOrphan{base::WorkspaceId(1), "interrupted", kTask, revision, TaskField::Description,
                                     manager::ManagerSnapshot::fnv64(interrupted), interrupted.size(),
                                     std::string(base::text::first_chars(kLongText, 160)), kLongText.size(),
                                     manager::ManagerSnapshot::fnv64(kLongText)}));
  FieldMoveOrphan wrong_body = orphan;
  // One byte more than the body has, 187 for 186, while the file is untouched: the orphan handed
  // in is checked against the file and not taken at its word.
  wrong_body.content_bytes += 1;
  auto refused = host.relink_field_move_orphan(folder, manager::Actor{}, wrong_body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Orphan journal body does not match its size/digest");
  // One more space gives the file another digest than the scan recorded. Once the exact bytes are
  // back, the same orphan is accepted without a new scan.
  write_plan("interrupted", interrupted + " ");
  auto changed = host.relink_field_move_orphan(folder, manager::Actor{}, orphan);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Orphan plan changed; rescan before re-linking");
  write_plan("interrupted", interrupted);
  ASSERT_TRUE(host.relink_field_move_orphan(folder, manager::Actor{}, orphan));
  EXPECT_TRUE(host.field_move_orphans().empty());
  ASSERT_TRUE(task().description_ref);
  EXPECT_EQ(*task().description_ref, (manager::PlanFieldReference{"interrupted", orphan.plan_revision, revision,
                                                                  orphan.total_bytes, orphan.excerpt}));
  // The orphan copy is out of date by now. Removal looks at the tasks before it deletes, so an old
  // copy cannot take away the plan that holds the description's text.
  auto removed_linked = host.remove_field_move_orphan(folder, base::WorkspaceId(1), orphan);
  ASSERT_FALSE(removed_linked);
  EXPECT_EQ(removed_linked.error(), "Plan is now linked to a task; stale orphan removal refused");
  save();
  // The re-linked field reads back from its plan.
  auto back = reinline(TaskField::Description);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(task().description, kLongText);
  save();

  // The acceptance criteria change after their interrupted move: that orphan's revision is old.
  const std::string stale_text = interrupted_move(TaskField::AcceptanceCriteria, "Stale");
  // The amendment raises the task's revision past the one in the journal line. Re-linking now
  // would put the old "Tests pass" in place of the amended criteria, hence the refusal below.
  auto amended = host.command(manager::Actor{}, manager::ManagerCommand::AmendTask{kTask, task().revision, std::nullopt,
                                                                                    std::string("Tests pass twice"),
                                                                                    "sharper", now});
  ASSERT_TRUE(amended) << amended.error();
  save();
  restart();
  // The plan re-inlined from stays, and no task refers to it any more.
  ASSERT_EQ(host.field_move_orphans().size(), 2u);
  EXPECT_EQ(host.field_move_orphans()[0].name, "interrupted");
  const FieldMoveOrphan stale = host.field_move_orphans()[1];
  EXPECT_EQ(stale.name, "stale");
  EXPECT_EQ(stale.total_bytes, stale_text.size());
  auto relinked = host.relink_field_move_orphan(folder, manager::Actor{}, stale);
  ASSERT_FALSE(relinked);
  EXPECT_EQ(relinked.error(),
            "Task revision changed; the plan file may be an orphan and must be re-linked or removed explicitly");
  auto elsewhere = host.remove_field_move_orphan(folder, base::WorkspaceId(2), stale);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), "Orphan belongs to another workspace");
  EXPECT_EQ(plan_text("stale"), stale_text);
  // Removal does not ask for the task's current revision, which leaves it as the way out for an
  // orphan that can no longer be re-linked. It deletes the file and drops the entry from the list
  // without a new scan.
  ASSERT_TRUE(host.remove_field_move_orphan(folder, base::WorkspaceId(1), stale));
  EXPECT_EQ(plan_text("stale"), "<absent>");
  ASSERT_EQ(host.field_move_orphans().size(), 1u);
  EXPECT_EQ(host.field_move_orphans()[0].name, "interrupted");
  EXPECT_EQ(task().acceptance_criteria, "Tests pass twice");
}

// The board links a plan file that exists, pinned at what it holds now.
TEST_F(FieldMoves, LinkingAnExistingPlanPinsItsRevision) {
  manager_view::LocalTaskActions actions(host);
  const auto link = [&](std::string_view plan) {
    return actions.link_existing_plan(folder, base::WorkspaceId(1), kTask, task().revision, std::string(plan),
                                      plans_index::PlanLinkRole::Deliverable, plans_index::PlanLinkRequirement::Required);
  };
  auto absent = link("missing");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "Choose an existing plan");
  EXPECT_TRUE(task().plan_links.empty());
  write_plan("design", "# Design\nThe loom.");
  ASSERT_TRUE(link("design"));
  ASSERT_EQ(task().plan_links.size(), 1u);
  EXPECT_EQ(task().plan_links[0].name, "design");
  EXPECT_EQ(task().plan_links[0].pinned_content_revision, manager::ManagerSnapshot::fnv64("# Design\nThe loom."));
  EXPECT_EQ(task().plan_links[0].role, plans_index::PlanLinkRole::Deliverable);
}

// Works on the head of a plan as plain text, without host or files. The probe reads what the line
// claims and does not compare size or digest with the body; that is left to re-linking.
TEST(FieldMoveJournal, OrphanProbeTable) {
  const std::string digest = manager::ManagerSnapshot::fnv64("body");
  const auto line = [](std::string_view words) { return fmt::format("<!-- deskloom-field-move-v1 {} -->", words); };
  const std::string full = fmt::format("task=7 revision=3 field=Description content_bytes=4 content_digest={}", digest);
  struct Case {
    std::string head;
    bool orphan;
    std::string excerpt;
  };
  // Keys may come in any order, a number may have a plus sign, and an extra word or a digest
  // without a value still passes. Refused are a field such as Title, a word for a number, a
  // missing key, and a line that does not keep to the marks. 18446744073709551616 is 2 to the
  // power of 64, one more than an unsigned 64-bit number holds. Without a line feed right after
  // the closing mark the orphan is still found, but its excerpt is empty.
  const Case cases[] = {
      {line(full) + "\nbody", true, "body"},
      {line(full) + "\r\nbody", true, ""},  // the carriage return hides the closing mark's line feed
      {line(full), true, ""},
      {line("field=AcceptanceCriteria task=+7 revision=3 content_bytes=4 content_digest= extra") + "\nbody", true,
       "body"},
      {"<!-- deskloom-field-move-v1 -->", false, ""},
      {line("task=7 revision=3 field=Title content_bytes=4 content_digest=x"), false, ""},
      {line("task=seven revision=3 field=Description content_bytes=4 content_digest=x"), false, ""},
      {line("task=7 revision=18446744073709551616 field=Description content_bytes=4 content_digest=x"), false, ""},
      {line("task=7 revision=3 field=Description content_bytes=4"), false, ""},
      {"<!--deskloom-field-move-v1 " + full + " -->", false, ""},
      {line(full) + " trailing", false, ""},
  };
  for (const Case& c : cases) {
    const auto found = manager_runtime::probe_orphan(base::WorkspaceId(1), "p", "0123456789abcdef", 99, c.head);
    EXPECT_EQ(found.has_value(), c.orphan) << c.head;
    if (found) EXPECT_EQ(found->excerpt, c.excerpt) << c.head;
  }
  // The opening mark ends in a space and the closing mark begins with one. In the bare line both
  // claim the same space, so it counts as a journal line although the probe above finds no orphan
  // in it.
  EXPECT_TRUE(manager_runtime::is_field_journal("<!-- deskloom-field-move-v1 -->"))
      << "the closing mark may share the opening mark's space";
}

// Viewers read orphans and rooms from the host's documents: objects with unknown keys skipped or
// arrays of the values in order.
TEST(ManagerRecordReaders, OrphansAndRoomsReadAsObjectsOrArrays) {
  const FieldMoveOrphan orphan{base::WorkspaceId(1), "plan", base::ManagedTaskId(7), 3, TaskField::AcceptanceCriteria,
                               "0123456789abcdef", 120, "Tests", 5, "fedcba9876543210"};
  // The exact text is compared, so the names and the order of the keys count. The field is written
  // acceptance_criteria here, but AcceptanceCriteria in a plan's journal line.
  const std::string object =
      R"({"workspace_id":1,"name":"plan","task_id":7,"task_revision":3,"field":"acceptance_criteria","plan_revision":"0123456789abcdef","total_bytes":120,"excerpt":"Tests","content_bytes":5,"content_digest":"fedcba9876543210"})";
  EXPECT_EQ(base::json::to_compact(orphan).value(), object);
  EXPECT_EQ(base::json::read<FieldMoveOrphan>(object).value(), orphan);
  EXPECT_EQ(base::json::read<FieldMoveOrphan>(R"([1,"plan",7,3,"acceptance_criteria","0123456789abcdef",120,"Tests",5,"fedcba9876543210"])").value(),
            orphan);
  auto with_extra = base::json::read<FieldMoveOrphan>(object.substr(0, object.size() - 1) + R"(,"later":[1]})");
  EXPECT_EQ(with_extra.value(), orphan);

  struct Case {
    std::string text;
    std::string_view error_part;
  };
  const Case refused[] = {
      {R"({"workspace_id":1,"name":"plan","task_id":7,"task_revision":3,"field":"description","plan_revision":"r","total_bytes":1,"content_bytes":5,"content_digest":"d"})",
       "missing field `excerpt`"},
      {R"({"workspace_id":1,"name":"plan","task_id":7,"task_revision":3,"field":"title","plan_revision":"r","total_bytes":1,"excerpt":"","content_bytes":5,"content_digest":"d"})",
       "title"},
      {R"({"workspace_id":1,"workspace_id":1,"name":"plan","task_id":7,"task_revision":3,"field":"description","plan_revision":"r","total_bytes":1,"excerpt":"","content_bytes":5,"content_digest":"d"})",
       "duplicate field `workspace_id`"},
      {R"([1,"plan",7,3,"description","r",1,"",5])", "invalid length 9"},
      {R"("plan")", "invalid type"},
  };
  for (const Case& c : refused) {
    auto read = base::json::read<FieldMoveOrphan>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
  }
  // A list fails as a whole at its first refused record.
  const std::string list = "[" + object + "," + R"([1,"plan","7",3,"description","r",1,"",5,"d"])" + "," + object + "]";
  auto all = base::json::read<std::vector<FieldMoveOrphan>>(list);
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().find("expected u64"), std::string::npos) << all.error();

  const manager::GroupRecord room{manager::GroupId(10), manager::WorkspaceId(1), "Build"};
  EXPECT_EQ(base::json::read<manager::GroupRecord>(R"({"id":10,"workspace_id":1,"display_name":"Build","colour":"red"})").value(),
            room);
  EXPECT_EQ(base::json::read<manager::GroupRecord>(R"([10,1,"Build"])").value(), room);
  auto short_room = base::json::read<manager::GroupRecord>(R"([10,1])");
  ASSERT_FALSE(short_room);
  EXPECT_NE(short_room.error().find("invalid length 2"), std::string::npos) << short_room.error();
}

}  // namespace

}  // namespace field_moves_test
