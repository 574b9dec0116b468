// The plans page in headless frames on a real workspace folder: the user's clicks go through
// the toolkit, the executor changes the real files, and other writers change them meanwhile.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/fs/temp_folder.hpp"
#include "gui/headless.hpp"
#include "plans_test_host.hpp"
#include "plans_view/page.hpp"
#include "theme/palette.hpp"
#include "../../runtime/tests/plans_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plans_page_test {

namespace {

using namespace std::chrono_literals;
using plans_test::link;
using plans_test::task;
using plans_test::TestHost;

using plans_test::slurp;

// A real temporary folder, the page's state, a test clock and a headless window that outlive
// single frames, so a test can act between two of them. What control() and shows() report comes
// from the last drawn frame: after changing the state, the files or the host, draw again before
// checking.
struct PageFixture : ::testing::Test {
  base::fs::TempFolder temp = base::fs::TempFolder::create("plans-page").value();
  storage::Workspace workspace;
  TestHost host;
  plans_view::PlansUi ui;
  base::TestClock clock;
  gui::HeadlessHost gui{1400, 1000};
  bool writable = true;
  // Keeps the last task the page asked to open. A frame that returns none leaves it alone, so
  // later frames don't wipe out the result of a click.
  std::optional<base::ManagedTaskId> opened_task;

  PageFixture() {
    // Runs in the constructor body, when gui already exists as a member and its ImGui context can
    // take the style.
    theme::apply(gui.context().imgui());
    workspace.id = base::WorkspaceId(7);
    workspace.directory = temp.path().string();
    workspace.groups = {"Lab"};
    workspace.group_ids = {base::GroupId(3)};
  }

  std::filesystem::path plan_file(const std::string& name) { return temp.path() / "plans" / (name + ".md"); }

  // The workspace goes in by pointer and writable is read anew at each call, so a test that
  // changes either sees it from the next frame on.
  void draw() {
    auto task = plans_view::plans_page(ui, &workspace, writable, host, clock);
    if (task) opened_task = task;
  }
  void frame() { gui.frame([&] { draw(); }); }
  // The next frame lists the folder again, as a second passing would.
  void later() {
    clock.advance(1s);
    frame();
  }
  // Null when the last frame drew no such control. Tests check absence that way, so one that reads
  // a field expects the control to be there.
  const plans_view::DrawnControl* control(std::string_view label) { return plans_view::last_frame().control(label); }
  bool shows(std::string_view text) { return plans_view::last_frame().text(text) != nullptr; }
  // Draws first, so that the rectangle clicked belongs to the present state and not to a frame
  // before the test's last change. A missing or disabled control fails here, but ASSERT leaves
  // just this helper: the test itself runs on.
  void click(std::string_view label) {
    frame();
    const auto* c = control(label);
    ASSERT_TRUE(c) << "no control " << label;
    ASSERT_TRUE(c->enabled) << label << " is disabled";
    gui.click((c->rect.Min.x + c->rect.Max.x) / 2, (c->rect.Min.y + c->rect.Max.y) / 2, [&] { draw(); });
  }
  // Selects through the page's request field instead of a click in the list; the frame that
  // follows acts on it.
  void open(const std::string& name) {
    ui.select_request = name;
    frame();
  }
  // Writes past the page, as another program would. Without an expected revision the write is
  // refused if the plan exists, so this is for new files; replace() is for existing ones. The
  // revision returned is computed from the text.
  std::string write(const std::string& name, const std::string& content) {
    auto written = plans::write(workspace.directory, name, content, std::nullopt);
    EXPECT_TRUE(written) << written.error();
    return plans::revision(content);
  }
  // Another writer's change to an existing plan: it reads the current revision and hands it back,
  // which the write requires. An open draft in the page is not told, and keeps the base it started
  // from.
  void replace(const std::string& name, const std::string& content) {
    auto current = plans::load(workspace.directory, name).value();
    ASSERT_TRUE(plans::write(workspace.directory, name, content, current.revision));
  }
};

TEST_F(PageFixture, CreateEditAndSave) {
  frame();
  EXPECT_TRUE(shows("No plans in this folder yet."));
  EXPECT_TRUE(shows("Limits: 256 KiB per plan, 200 plans listed."));
  EXPECT_FALSE(control("Create plan")->enabled);
  EXPECT_TRUE(shows("The file name is derived from the title."));

  // The spaces around the title are dropped in both places it ends up: the file is named
  // release-plan and its heading is "# Release Plan".
  ui.state.new_title = "  Release Plan  ";
  frame();
  EXPECT_TRUE(shows("saves as plans/release-plan.md"));
  click("Create plan");
  EXPECT_EQ(slurp(plan_file("release-plan")), "# Release Plan\n\n");
  EXPECT_EQ(ui.state.notice, "Created plans/release-plan.md");
  EXPECT_EQ(ui.state.new_title, "");
  EXPECT_EQ(ui.state.editing(), "release-plan");
  // The index knows the plan from its creation on, with no refresh by the clock in between.
  ASSERT_TRUE(host.index.get(workspace.id, "release-plan"));

  frame();  // listed at once: the new plan is in the list, its draft open with nothing typed yet
  EXPECT_TRUE(control("Release Plan"));
  EXPECT_FALSE(control("Release Plan ·  unsaved"));
  // "# Release Plan" is 14 bytes and the two line breaks after it make 16.
  EXPECT_TRUE(shows("16 B · just now"));
  *ui.state.draft_text_mut("release-plan") += "Ship it.\n";
  frame();  // marked unsaved once something is typed
  EXPECT_TRUE(control("Release Plan ·  unsaved"));
  click("Save");
  EXPECT_EQ(slurp(plan_file("release-plan")), "# Release Plan\n\nShip it.\n");
  // The notice gives the first 8 characters of the revision, which is that of the whole saved text
  // and not of the part typed.
  EXPECT_EQ(ui.state.notice,
            "Saved release-plan.md at revision " + plans::revision("# Release Plan\n\nShip it.\n").substr(0, 8));
  EXPECT_FALSE(ui.state.editing());
  frame();
  EXPECT_TRUE(control("Release Plan"));
  EXPECT_TRUE(shows("Markdown is shown as source text; Deskloom has no Markdown renderer."));

  // A second plan of the same name is refused with the page's own sentence.
  ui.state.new_title = "release plan";
  // A different title, but it gives the same file name, and the name is what collides.
  click("Create plan");
  EXPECT_EQ(ui.state.error, "A plan named release-plan already exists; open it instead.");
  EXPECT_EQ(slurp(plan_file("release-plan")), "# Release Plan\n\nShip it.\n");
}

// "Create plan" stays under the pointer while the note beside it follows the typed title and
// while the page's sentence comes and goes above it.
TEST_F(PageFixture, CreatePlanStaysWhereItIsAsTheNotesChange) {
  // Draws a frame and gives the button's top left corner. If the button is missing, the corner is
  // (-1, -1), so that the comparisons fail instead of reading through null.
  const auto place = [&] {
    frame();
    const auto* c = control("Create plan");
    EXPECT_TRUE(c);
    return c ? c->rect.Min : ImVec2(-1, -1);
  };
  const ImVec2 at = place();
  ui.state.new_title = "Release Plan";
  // The comma draws the frame first and then looks in it; without that the note would still be the
  // one for an empty title.
  EXPECT_TRUE((frame(), shows("saves as plans/release-plan.md")));
  const ImVec2 typed = place();
  EXPECT_EQ(typed.x, at.x);
  EXPECT_EQ(typed.y, at.y);
  click("Create plan");
  ASSERT_EQ(ui.state.notice, "Created plans/release-plan.md");
  const ImVec2 created = place();
  EXPECT_EQ(created.x, at.x);
  EXPECT_EQ(created.y, at.y);
  ui.state.new_title = "release plan";
  click("Create plan");
  ASSERT_FALSE(ui.state.error.empty()) << "a second plan of that name is refused";
  const ImVec2 refused = place();
  EXPECT_EQ(refused.x, at.x);
  EXPECT_EQ(refused.y, at.y);
}

// In the main area of the window's sizes, with or without an inspector beside it, the editor
// leaves "Save" and "Cancel" in sight below the text, under the plan's lifecycle controls.
TEST_F(PageFixture, TheEditorsButtonsShowWithoutScrollingInTheMainArea) {
  write("design", "# Design\n\nThe warp is laid before the weft.\n");
  open("design");
  later();  // the index holds the plan from its next refresh
  // Starts the edit on the state itself, because no area has been laid out yet for a click to land
  // in.
  ASSERT_TRUE(ui.state.begin_edit());
  for (const ImVec2 size : {ImVec2(1020, 590), ImVec2(780, 510), ImVec2(560, 450)}) {
    ImRect area;
    const auto in_area = [&] {
      // Taken before BeginChild, where the cursor is the child's top left corner. The area must be
      // measured inside the frame, as ImGui has no current window to ask outside it.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      area = ImRect(at, ImVec2(at.x + size.x, at.y + size.y));
      ImGui::BeginChild("##main-area", size, false);
      draw();
      ImGui::EndChild();
    };
    gui.frame(in_area);
    // ImGui sizes scrolling from the content of the frame before, so the second frame at each size
    // is the one to judge.
    gui.frame(in_area);
    for (const char* label : {"Complete plan", "Save", "Cancel"}) {
      const auto* c = control(label);
      ASSERT_TRUE(c) << label;
      // The whole rectangle must lie inside: a control that is partly or fully scrolled out is
      // still recorded, so finding it proves nothing about its being seen.
      EXPECT_TRUE(area.Contains(c->rect)) << label << " lies at " << c->rect.Min.y << "-" << c->rect.Max.y
                                          << " below an area of " << size.x << "×" << size.y;
    }
  }
}

TEST_F(PageFixture, AnOutsideWriteShowsTheConflictCardAndOverwriteWins) {
  write("design", "# Design\n");
  open("design");
  click("Edit");
  *ui.state.draft_text_mut("design") = "# Design\nmine\n";
  // The draft is now based on a revision that is no longer the one on disk. The page learns of it
  // when the next listing comes, a second later.
  replace("design", "# Design\ntheirs\n");
  later();
  const std::string theirs = plans::revision("# Design\ntheirs\n");
  EXPECT_TRUE(shows("This plan changed on disk while you were editing (revision " + theirs.substr(0, 8) +
                    " now). Your text is still here."));
  EXPECT_EQ(ui.state.draft("design")->text, "# Design\nmine\n");

  // Saving against the old base conflicts again and keeps the draft.
  click("Save");
  // The refused save records the revision found on disk, and the file keeps the other writer's
  // text until the user chooses to overwrite it.
  EXPECT_EQ(ui.state.conflict, theirs);
  EXPECT_EQ(slurp(plan_file("design")), "# Design\ntheirs\n");
  click("Overwrite with my text");
  EXPECT_EQ(slurp(plan_file("design")), "# Design\nmine\n");
  EXPECT_FALSE(ui.state.conflict);
  EXPECT_TRUE(ui.state.notice.starts_with("Saved design.md at revision "));
}

TEST_F(PageFixture, ASaveOfTextAlreadyOnDiskWritesNothing) {
  write("design", "# Design\n");
  open("design");
  click("Edit");
  *ui.state.draft_text_mut("design") = "# Same\n";
  // The clock stands still from here to the save. The draft's base is still "# Design", yet the
  // save compares texts too: equal content ends the edit with no conflict.
  replace("design", "# Same\n");
  click("Save");
  EXPECT_EQ(ui.state.notice, "This plan already contains exactly your text; nothing was written.");
  EXPECT_FALSE(ui.state.editing());
  EXPECT_EQ(ui.state.document->content, "# Same\n");
}

TEST_F(PageFixture, AVanishedFileKeepsTheDraftUntilItIsSavedAsANewFile) {
  write("design", "# Design\n");
  open("design");
  click("Edit");
  *ui.state.draft_text_mut("design") = "# Design\nkept\n";
  std::filesystem::remove(plan_file("design"));
  later();
  EXPECT_TRUE(shows("This plan is no longer on disk, but your unsaved text is still here."));
  EXPECT_TRUE(control("design · unsaved, not on disk"));
  EXPECT_TRUE(shows("recover or discard your text"));

  // Another writer creates the file meanwhile: the write's refusal is shown, the draft stays.
  write("design", "# Theirs\n");
  // Saving as a new file expects that none is there, so it cannot replace the other writer's plan.
  // The error is the write's own sentence, unlike the one for a title already taken.
  click("Save as a new file");
  EXPECT_EQ(ui.state.error, "A plan named design already exists; supply its expected_revision to replace it");
  EXPECT_EQ(ui.state.draft("design")->text, "# Design\nkept\n");
  std::filesystem::remove(plan_file("design"));
  later();
  click("Save as a new file");
  EXPECT_EQ(slurp(plan_file("design")), "# Design\nkept\n");
  // The draft is given up once its text is on disk, not before: the refused attempt above left it
  // whole.
  EXPECT_FALSE(ui.state.has_draft("design"));

  click("Copy plan text");
  EXPECT_EQ(gui.shell().copied.back(), "# Design\nkept\n");
}

TEST_F(PageFixture, DeletingAsksFirst) {
  write("design", "# Design\n");
  open("design");
  later();  // the refresh records the plan in the index
  // The first click just asks; the file goes with "Delete permanently", and "Keep" withdraws the
  // question.
  click("Delete");
  frame();
  EXPECT_TRUE(shows("Delete this plan file?"));
  click("Keep");
  EXPECT_FALSE(ui.state.pending_delete);
  click("Delete");
  click("Delete permanently");
  EXPECT_FALSE(std::filesystem::exists(plan_file("design")));
  EXPECT_EQ(ui.state.notice, "Deleted plans/design.md");
  ASSERT_TRUE(host.index.get(workspace.id, "design"));
  // The index keeps its record of a deleted plan and marks it orphaned, so the entry must still be
  // found here.
  EXPECT_TRUE(host.index.get(workspace.id, "design")->orphaned);
  frame();
  EXPECT_TRUE(shows("No plans in this folder yet."));
}

TEST_F(PageFixture, AReadOnlySessionShowsTheBannerAndWritesNothing) {
  writable = false;
  write("design", "# Design\n");
  // With a title given, "Create plan" can be disabled here for no other reason than the read-only
  // session; an empty title would disable it too.
  ui.state.new_title = "New";
  open("design");
  const auto* banner = plans_view::last_frame().text("Workspace settings did not load");
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->colour, theme::AMBER);
  for (const char* label : {"Create plan", "Edit", "Delete"}) EXPECT_FALSE(control(label)->enabled) << label;
  EXPECT_EQ(control("Edit")->disabled_hint, "Plans are read-only in this session.");
  EXPECT_TRUE(control("Copy plan text")->enabled);
}

TEST_F(PageFixture, TheLimitOfEightUnsavedPieces) {
  for (int i = 0; i < 8; ++i) write("p" + std::to_string(i), "# P\n");
  // Opening the editor makes a draft even if nothing is typed, so p0 to p6 give seven pieces, one
  // short of the warning.
  for (int i = 0; i < 7; ++i) {
    open("p" + std::to_string(i));
    click("Edit");
  }
  frame();
  EXPECT_FALSE(shows("pieces of unsaved plan text are waiting"));
  open("p7");
  click("Edit");
  frame();
  const auto* warning = plans_view::last_frame().text("8 pieces of unsaved plan text are waiting to be saved, copied or discarded");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->colour, theme::AMBER);
  ui.state.new_title = "Ninth";
  // A new plan opens with a draft of its own, which would be the ninth. It is refused before a
  // file is written.
  click("Create plan");
  EXPECT_EQ(ui.state.error, "Resolve some unsaved plan text before creating another plan.");
  EXPECT_FALSE(std::filesystem::exists(plan_file("ninth")));

  // Switching workspaces turns the drafts into orphans, shown with the folder they belong to.
  auto other = base::fs::TempFolder::create("plans-page-other").value();
  workspace.id = base::WorkspaceId(8);
  workspace.directory = other.path().string();
  frame();
  EXPECT_EQ(ui.state.orphans.size(), 8u);
  EXPECT_TRUE(shows("Unsaved text for p0.md from " + temp.path().string() + " was not written"));
  click("Discard it");
  // The first orphan, p0, is the one discarded, and the other seven keep their order.
  EXPECT_EQ(ui.state.orphans.size(), 7u);
  EXPECT_EQ(ui.state.orphans[0].name, "p1");
}

TEST_F(PageFixture, TheDraftSizeLimit) {
  write("big", "x");
  open("big");
  click("Edit");
  *ui.state.draft_text_mut("big") = std::string(plans::max_plan_bytes, 'x');
  frame();
  EXPECT_TRUE(control("Save")->enabled);
  // The limit itself is allowed. One byte more, 262145, still rounds to "256.0 KiB", so the colour
  // and the disabled "Save" are what tell the two apart.
  EXPECT_EQ(plans_view::last_frame().text("256.0 KiB of 256 KiB")->colour, theme::TEXT_DIM);
  ui.state.draft_text_mut("big")->push_back('x');
  frame();
  EXPECT_FALSE(control("Save")->enabled);
  EXPECT_EQ(plans_view::last_frame().text("256.0 KiB of 256 KiB")->colour, theme::rgb(0xFF8080));
}

TEST_F(PageFixture, LifecycleBadgesAndControls) {
  const std::string rev = write("design", "# Design\n");
  // While the host is not ready no metadata is made for the plan: it counts as active but has no
  // lifecycle controls yet.
  host.ready = false;
  open("design");
  EXPECT_TRUE(shows("Active"));
  EXPECT_TRUE(shows("Lifecycle metadata will be created when this plan is refreshed."));
  EXPECT_FALSE(control("Complete plan"));

  host.ready = true;
  // The link is required and pins the present content; its task is running, which is what blocks
  // completion below.
  host.all_tasks.push_back({workspace.id, task(12, "Parser", {link("design", rev)})});
  later();
  EXPECT_TRUE(shows("metadata revision 1"));
  EXPECT_TRUE(control("Linked tasks (1)"));
  click("Linked tasks (1)");
  frame();
  EXPECT_TRUE(shows("Parser · ImplementationSpec · Required · task Running"));
  EXPECT_TRUE(shows("pins content " + rev.substr(0, 8) + " metadata 1"));
  click("Open task");
  EXPECT_EQ(opened_task, base::ManagedTaskId(12));

  ui.lifecycle_text = "done";
  click("Complete plan");
  EXPECT_EQ(ui.state.error, "Required linked tasks are unfinished: Parser (12)");
  host.all_tasks.clear();
  click("Complete plan");
  // Creation made revision 1 and this completion makes 2. The refused attempt before it did not
  // count, nor does the change of content later: completing again gives 3 and reopening 4.
  EXPECT_EQ(ui.state.notice, "Updated plan design to metadata revision 2");
  frame();
  EXPECT_TRUE(shows("Completed"));
  EXPECT_FALSE(control("Edit")->enabled);
  EXPECT_EQ(control("Edit")->disabled_hint, "Reopen this completed plan before editing it.");
  // The accepted completion emptied the text field, so "done" cannot pass as the reason for
  // reopening.
  EXPECT_FALSE(control("Reopen plan")->enabled);
  EXPECT_EQ(control("Reopen plan")->disabled_hint, "Enter a reason; reopening is an explicit lifecycle change.");

  // Changed content makes the completion stale, and it can be completed again.
  replace("design", "# Design v2\n");
  // Set straight in the index; group 3 is the fixture's "Lab", the name the page shows for the
  // owner.
  host.index.plans[0].owner_group_id = base::GroupId(3);
  later();
  const auto* stale = plans_view::last_frame().text("Completion stale");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->colour, theme::AMBER);
  EXPECT_TRUE(control("Re-complete"));
  EXPECT_TRUE(control("input:Optional waiver reason for unfinished required links"));
  EXPECT_TRUE(shows("owner: Lab"));
  click("Re-complete");
  EXPECT_EQ(ui.state.notice, "Updated plan design to metadata revision 3");

  // This time the metadata exists, so the controls stay and the refusal comes at the click. The
  // reason typed survives it, which is why the second click needs no new text.
  host.ready = false;
  frame();
  EXPECT_TRUE(control("Reopen plan"));
  ui.lifecycle_text = "needs more";
  frame();
  click("Reopen plan");
  EXPECT_EQ(ui.state.error, "Wait for saving, or resolve the manager storage error");
  host.ready = true;
  click("Reopen plan");
  EXPECT_EQ(ui.state.notice, "Updated plan design to metadata revision 4");
  frame();
  EXPECT_TRUE(control("Edit")->enabled);
}

TEST(PlansPageTexts, RelativeTimesAndSizes) {
  base::TestClock clock(1'700'000'000'000ULL);
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    std::uint64_t ago;
    std::string text;
  };
  // Each pair stands on either side of a change of unit, and the upper bound belongs to the
  // smaller one: 90 seconds stay seconds, 91 become 91 / 60 = 1 minute, rounded down.
  const Case cases[] = {{5, "just now"},   {6, "6s ago"},     {90, "90s ago"},     {91, "1m ago"},
                        {5400, "90m ago"}, {5401, "1h ago"},  {172800, "48h ago"}, {172801, "2d ago"}};
  for (const auto& c : cases) EXPECT_EQ(plans_view::relative(now - c.ago, clock), c.text) << c.ago;
  // A time ahead of the clock reads as now instead of wrapping round in the unsigned subtraction;
  // a clock at 0 is the same case.
  EXPECT_EQ(plans_view::relative(now + 100, clock), "just now");
  clock.set_wall_ms(0);
  EXPECT_EQ(plans_view::relative(5, clock), "just now");

  EXPECT_EQ(plans_view::size_text(1023), "1023 B");
  EXPECT_EQ(plans_view::size_text(1024), "1.0 KiB");
  EXPECT_EQ(plans_view::size_text(1536), "1.5 KiB");
  EXPECT_EQ(plans_view::size_text(262144), "256.0 KiB");
}

}  // namespace

}  // namespace plans_page_test
