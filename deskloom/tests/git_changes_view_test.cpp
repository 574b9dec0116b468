// The Git changes view: the diff rows of texts Git prints, the sheet's sums and colours, and the
// switch and the panel driven through headless frames over a listing source of the test's own.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <sstream>

#include "git_changes_view/git_changes_view.hpp"
#include "frame_picture.hpp"
#include "gui/headless.hpp"
#include "screen_text.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace git_changes_view_test {

namespace {

using git_changes_view::DiffCell;
using git_changes_view::DiffRow;
using git_changes_view::DiffRows;
using git_change_types::Listing;

DiffRow header(std::string line) { return {DiffRow::Header{std::move(line)}}; }
// A side without a cell is std::nullopt: the line has no partner on that side.
DiffRow pair(std::optional<DiffCell> left, std::optional<DiffCell> right) { return {DiffRow::Pair{left, right}}; }
// A removed and an added cell are built alike, with the flag set; which of the two a cell is
// follows from its side of the pair, left or right.
DiffCell removed(std::string text, std::uint64_t n) { return {std::move(text), n, true}; }
DiffCell added(std::string text, std::uint64_t n) { return {std::move(text), n, true}; }
DiffCell same(std::string text, std::uint64_t n) { return {std::move(text), n, false}; }

// In the worked example both sides start at 1. The context line "a" takes number 1 on each; "b"
// and "c" are then removed as 2 and 3 and "B" is added as 2, so "b" faces "B" and "c" faces
// nothing. The counts have now drifted apart, and "d" is 4 on the left and 3 on the right.
TEST(GitDiffRows, TextsGitPrints) {
  struct Case {
    const char* what;
    std::string text;
    DiffRows rows;
  };
  // Lines before a hunk header are rows of their own, so "--- a/x" and "+++ b/x" do not count as
  // changes there. A header whose numbers cannot be read opens no hunk, and the line after it
  // keeps its leading space. An untracked file has no hunk at all: its title and the blank line
  // after it give no row, and the rest is numbered from 1 as added, blank lines included.
  const Case cases[] = {
      {"worked example", "@@ -1,4 +1,3 @@\n a\n-b\n-c\n+B\n d\n",
       {header("@@ -1,4 +1,3 @@"), pair(same("a", 1), same("a", 1)), pair(removed("b", 2), added("B", 2)),
        pair(removed("c", 3), std::nullopt), pair(same("d", 4), same("d", 3))}},
      {"a staged one-line change",
       "Staged changes\ndiff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n-a\n+b\n c\n\n",
       {header("Staged changes"), header("diff --git a/x b/x"), header("index 1..2 100644"), header("--- a/x"),
        header("+++ b/x"), header("@@ -1,2 +1,2 @@"), pair(removed("a", 1), added("b", 1)), pair(same("c", 2), same("c", 2))}},
      {"two removed, three added", "@@ -5,2 +5,3 @@\n-a\n-b\n+x\n+y\n+z\n",
       {header("@@ -5,2 +5,3 @@"), pair(removed("a", 5), added("x", 5)), pair(removed("b", 6), added("y", 6)),
        pair(std::nullopt, added("z", 7))}},
      {"added before removed still pairs removed left", "@@ -1 +1 @@\n+x\n-y\n c\n",
       {header("@@ -1 +1 @@"), pair(removed("y", 1), added("x", 1)), pair(same("c", 2), same("c", 2))}},
      {"interleaved", "@@ -1,2 +1,2 @@\n-a\n+b\n-c\n+d\n",
       {header("@@ -1,2 +1,2 @@"), pair(removed("a", 1), added("b", 1)), pair(removed("c", 2), added("d", 2))}},
      {"removed lines before context keep numbering", "@@ -3,4 +3,1 @@\n-a\n-b\n-c\n d\n",
       {header("@@ -3,4 +3,1 @@"), pair(removed("a", 3), std::nullopt), pair(removed("b", 4), std::nullopt),
        pair(removed("c", 5), std::nullopt), pair(same("d", 6), same("d", 3))}},
      {"the no-newline marker flushes and stays in the hunk",
       "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n",
       {header("@@ -1 +1 @@"), pair(removed("a", 1), std::nullopt), header("\\ No newline at end of file"),
        pair(std::nullopt, added("b", 1))}},
      {"hunk header without counts", "@@ -7 +7 @@\n x\n", {header("@@ -7 +7 @@"), pair(same("x", 7), same("x", 7))}},
      {"a malformed hunk header numbers nothing", "@@ -a +b @@\n x\n", {header("@@ -a +b @@"), header(" x")}},
      {"a new file starts at 0 and 1", "@@ -0,0 +1,1 @@\n+n\n", {header("@@ -0,0 +1,1 @@"), pair(std::nullopt, added("n", 1))}},
      {"untracked preview", "Untracked file · f\n\na\n\nb",
       {pair(std::nullopt, added("a", 1)), pair(std::nullopt, added("", 2)), pair(std::nullopt, added("b", 3))}},
      {"empty untracked file", "Untracked file · f\n\n", {}},
      {"binary text", "Binary file · text preview unavailable", {header("Binary file · text preview unavailable")}},
      {"a tracked binary diff", "Working tree changes\ndiff --git a/b b/b\nBinary files a/b and b/b differ\n\n",
       {header("Working tree changes"), header("diff --git a/b b/b"), header("Binary files a/b and b/b differ")}},
      {"carriage returns are dropped", "@@ -1 +1 @@\r\n-a\r\n+b\r\n", {header("@@ -1 +1 @@"), pair(removed("a", 1), added("b", 1))}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(git_changes_view::diff_rows(c.text), c.rows) << c.what;
}

TEST(GitChangesView, ValuesShown) {
  using git_changes_view::compact_line_colour;
  // The compact list colours a line by how it begins, without knowing about hunks: "--- a/x" gets
  // the colour of a removed line. A single "@" is not enough for a hunk header and stays plain,
  // like an empty line.
  EXPECT_EQ(compact_line_colour("@@ -1 +1 @@"), theme::rgb(0x00EDFF));
  EXPECT_EQ(compact_line_colour("@"), theme::rgb(0xF4F4F5));
  EXPECT_EQ(compact_line_colour("+"), theme::rgb(0x00F5A0));
  EXPECT_EQ(compact_line_colour("--- a/x"), theme::rgb(0xFF6A8A));
  EXPECT_EQ(compact_line_colour(""), theme::rgb(0xF4F4F5));
  const auto size = git_changes_view::compact_sheet_size(ImVec2(300, 200));
  // A width of 300 leaves 48 beside the sheet, but a width of 150 still gives a sheet of 160,
  // wider than the space itself: the sheet stops shrinking with it.
  EXPECT_EQ(size.x, 252);
  EXPECT_EQ(size.y, 160);
  EXPECT_EQ(git_changes_view::compact_sheet_size(ImVec2(150, 900)).x, 160);
  using git_changes_view::status_colour;
  // An M in either place decides the colour, so "MD" does not look deleted and "AM" does not look
  // new.
  for (const char* status : {"M", "MM", "MD", "AM"}) EXPECT_EQ(status_colour(status), theme::rgb(0xF5CA52)) << status;
  EXPECT_EQ(status_colour("D"), theme::rgb(0xFFB20A));
  for (const char* status : {"??", "A", "R", "C", "UU"}) EXPECT_EQ(status_colour(status), theme::rgb(0x00EDFF)) << status;
  // Both kinds of slash separate folders and a trailing one is dropped; a root alone leaves no
  // name.
  EXPECT_EQ(git_changes_view::folder_name("C:\\repo\\"), "repo");
  EXPECT_EQ(git_changes_view::folder_name("/"), "");
  EXPECT_EQ(git_changes_view::folder_name("/home/me/project"), "project");
  // The scope is cut off where a whole folder matches. "src/application" begins with "src/app"
  // too, but stays as it is because no slash follows.
  EXPECT_EQ(git_changes_view::shown_path("src/app/main.rs", "src/app"), "main.rs");
  EXPECT_EQ(git_changes_view::shown_path("x", ""), "x");
  EXPECT_EQ(git_changes_view::shown_path("src/application", "src/app"), "src/application");
  EXPECT_FALSE(git_changes_view::is_narrow(700));
  EXPECT_TRUE(git_changes_view::is_narrow(699));
}

// A listing source over fixed listings, recording what it was asked.
struct Source {
  // The answer when no file is named, copied anew for each call, so a test can change it between
  // frames and see the change in the next one.
  Listing list;
  // Answers by full path, as in Listing::files, not by the shortened path a row shows.
  std::map<std::string, Listing> files;
  // Requests in the order they came; std::nullopt stands for the list itself.
  std::vector<std::optional<std::string>> asked;

  // The function holds a pointer to this Source, which therefore must stay alive and in place
  // while the function is used.
  git_changes_view::ListingSource source() {
    return [this](const std::optional<std::string>& file) -> git_changes::SharedListing {
      asked.push_back(file);
      if (!file) return std::make_shared<const Listing>(list);
      auto found = files.find(*file);
      // A file without an entry is answered with a failure, which is how a test plays a change
      // that has gone away.
      return std::make_shared<const Listing>(found == files.end() ? git_change_types::failure("File is no longer changed in this workspace") : found->second);
    };
  }
};

// Draws the switch, and the panel when it is chosen, in a headless host, and finds text on the
// screen to click. The members under the source hold what the last drawn frame reported, so a test
// reads them after frame().
struct Column {
  gui::HeadlessHost host;
  Source source;
  // Names the workspace; the switch's choice and the panel's selection are remembered under it.
  std::string key = "local:7";
  bool chosen = false;
  float switch_height = 0;
  screen_text::ScreenText reader;

  explicit Column(float width, float height = 700) : host(width, height) { theme::apply(host.context().imgui()); }
  // The drawing is returned as a function because clicks and key taps draw frames too, and these
  // must show the same widgets for the input to reach them. It refers to this Column, so later
  // changes to key or source take effect without asking for it again.
  std::function<void()> draw() {
    return [this] {
      // Leaves 14 free on the left, the same 14 the switch is told it may bleed into.
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 14);
      ImGui::BeginGroup();
      ImGui::PushItemWidth(300);
      ImGui::BeginChild("column", ImVec2(330, 0), false);
      const float top = ImGui::GetCursorPosY();
      chosen = git_changes_view::switch_with_bleed(key, 14);
      // ImGui moves the cursor past the item and the spacing after it, so the spacing is taken off
      // to leave the switch's own height.
      switch_height = ImGui::GetCursorPosY() - top - ImGui::GetStyle().ItemSpacing.y;
      if (chosen) git_changes_view::panel(key, source.source());
      ImGui::EndChild();
      ImGui::PopItemWidth();
      ImGui::EndGroup();
    };
  }
  void frame() { host.frame(draw()); }
  std::string screen() { return reader.read(); }
  // The centre of the first run of text that reads exactly `text`.
  std::optional<ImVec2> at(const std::string& text) {
    // Each line holds a run's text, a tab, and then the corners of its box as left, top, right and
    // bottom.
    std::istringstream lines(screen());
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string run;
      float x0, y0, x1, y1;
      std::getline(fields, run, '\t');
      fields >> x0 >> y0 >> x1 >> y1;
      // A status letter and its path are set close enough to read as one run.
      if (run == text) return ImVec2((x0 + x1) / 2, (y0 + y1) / 2);
      // Just the box of the whole run is known, so the point is taken near the end where the text
      // lies: for "M main.rs", "main.rs" gives 10 in from the right and "M" gives 2 in from the
      // left. The first line that fits in any of the three ways wins, even if a later one reads
      // exactly the text.
      if (run.size() > text.size() && run.ends_with(" " + text)) return ImVec2(x1 - 10, (y0 + y1) / 2);
      if (run.size() > text.size() && run.starts_with(text + " ")) return ImVec2(x0 + 2, (y0 + y1) / 2);
    }
    return std::nullopt;
  }
  void click(const std::string& text) {
    auto where = at(text);
    // A failed ASSERT leaves this function but not the test that called it, which goes on with its
    // next line.
    ASSERT_TRUE(where) << text << " not shown in:\n" << screen();
    host.click(where->x, where->y, draw());
  }
};

Listing two_files() {
  Listing listing;
  listing.root = "/home/me/repo";
  listing.scope = "src/app";
  // The first status keeps the blank column Git prints before the M; the panel shows it as "M".
  // The paths are full, while the rows leave out the scope "src/app".
  listing.files = {{"src/app/main.rs", " M", std::nullopt}, {"src/app/new.rs", "??", std::nullopt}};
  return listing;
}

TEST(GitChangesSwitch, HistoryFirstThenFileChangesByMouseAndKeyboard) {
  Column column(1200);
  column.source.list = two_files();
  column.frame();
  column.frame();
  EXPECT_FALSE(column.chosen);
  EXPECT_EQ(column.switch_height, 32);
  EXPECT_TRUE(column.source.asked.empty()) << "History shows no panel";
  column.click("File changes");
  column.frame();
  EXPECT_TRUE(column.chosen);
  EXPECT_TRUE(column.at("main.rs")) << column.screen();
  // The heading is the last folder of the root "/home/me/repo".
  EXPECT_TRUE(column.at("repo"));
  // The strip the bleed adds left of the column still belongs to "History".
  const auto history = column.at("History");
  ASSERT_TRUE(history);
  column.host.click(history->x - 40, history->y, column.draw());
  column.frame();
  EXPECT_FALSE(column.chosen);
  // Keyboard: with focus on "History", the arrow moves it to "File changes" and Space chooses it;
  // back on "History", Enter chooses that.
  column.click("History");
  column.host.tap(gui::Key::Right, column.draw());
  column.host.tap(gui::Key::Space, column.draw());
  column.frame();
  EXPECT_TRUE(column.chosen) << "Space on the focused tab";
  column.host.tap(gui::Key::Left, column.draw());
  column.host.tap(gui::Key::Enter, column.draw());
  column.frame();
  EXPECT_FALSE(column.chosen) << "Enter on the focused tab";
  column.click("File changes");
  column.frame();
  ASSERT_TRUE(column.chosen);
  // Another workspace has its own choice; this one's survives.
  column.key = "local:8";
  column.frame();
  EXPECT_FALSE(column.chosen);
  column.key = "local:7";
  column.frame();
  EXPECT_TRUE(column.chosen);
}

TEST(GitChangesPanel, StatesRowsAndTheSelectedDiffWindow) {
  Column column(1600, 1000);
  // Puts the choice where the switch remembers it, so the panel is there from the first frame
  // without a click.
  column.host.context().memory().put<bool>(git_changes_view::switch_identity(column.key), true);
  column.source.list = git_change_types::placeholder();
  column.frame();
  EXPECT_TRUE(column.at("Reading Git changes…")) << column.screen();
  column.source.list = git_change_types::failure("fatal: not a git repository");
  column.frame();
  EXPECT_TRUE(column.at("fatal: not a git repository")) << column.screen();
  // An empty message is still a failure and needs words of its own, or the panel would show
  // nothing.
  column.source.list = git_change_types::failure("");
  column.frame();
  EXPECT_TRUE(column.at("Git failed without an error message.")) << "a Git that said nothing\n" << column.screen();
  column.source.list = two_files();
  // Root and scope stay: this is a listing that succeeded and found nothing, unlike the failures
  // above.
  column.source.list.files.clear();
  column.frame();
  EXPECT_TRUE(column.at("No changes in this workspace.")) << column.screen();

  column.source.list = two_files();
  Listing diff = two_files();
  diff.text = "Working tree changes\n@@ -1 +1 @@\n-old line\n+new line\n";
  column.source.files["src/app/main.rs"] = diff;
  column.frame();
  EXPECT_TRUE(column.at("M")) << column.screen();
  column.click("main.rs");
  column.frame();
  // Forgets the requests made while the window opened, so that the count below is that of a single
  // frame.
  column.source.asked.clear();
  column.frame();
  // This has to stop the test on failure, since the next line reads the second request.
  ASSERT_EQ(column.source.asked.size(), 2u) << "the list and the selected file, once each a frame";
  EXPECT_EQ(column.source.asked[1], std::optional<std::string>("src/app/main.rs"));
  ImGuiWindow* window = nullptr;
  for (ImGuiWindow* w : GImGui->Windows) {
    // Children of a window have names that begin with their parent's, so the flag sorts them out.
    // ImGui shows what comes before "###" as the title and takes the identity from what follows.
    if ((w->Flags & ImGuiWindowFlags_ChildWindow) == 0 && std::string_view(w->Name).starts_with("File changes · src/app/main.rs###")) window = w;
  }
  ASSERT_NE(window, nullptr) << "the diff window is titled with the full path";
  EXPECT_EQ(window->Size.x, 850);
  EXPECT_EQ(window->Size.y, 580);
  EXPECT_TRUE(column.at("Before"));
  EXPECT_TRUE(column.at("old line")) << column.screen();
  EXPECT_TRUE(column.at("new line"));

  // The change is committed elsewhere: the row goes, the window stays with the refusal.
  column.source.files.clear();
  // Takes out main.rs, the first of the two files, while its window is still open.
  column.source.list.files.erase(column.source.list.files.begin());
  column.frame();
  column.frame();
  // The window's title still ends in "src/app/main.rs", but at() wants a space before the name,
  // not a slash, so the title does not count as the row.
  EXPECT_FALSE(column.at("main.rs"));
  EXPECT_TRUE(column.at("File is no longer changed in this workspace")) << column.screen();

  // Closing the window forgets the selection; no diff is asked for any more.
  const ImRect title = window->TitleBarRect();
  const float font = window->CalcFontSize();
  // The middle of the close button: half a letter's height in from the right end of the title bar,
  // and the same below its top padding.
  const ImVec2 close(title.Max.x - font / 2, title.Min.y + ImGui::GetStyle().FramePadding.y + font / 2);
  column.host.click(close.x, close.y, column.draw());
  column.source.asked.clear();
  column.frame();
  // The one request left is the list.
  EXPECT_EQ(column.source.asked.size(), 1u);
  // The entry itself has to go, not merely hold an empty path.
  EXPECT_EQ(column.host.context().memory().find<std::string>(git_changes_view::panel_identity(column.key)), nullptr);
}

// A row shows its path under the pointer, but not once the diff window covers part of the row:
// the pointer on the row's uncovered end would put the tooltip over that window.
TEST(GitChangesPanel, ARowCoveredByTheDiffWindowShowsNoTooltip) {
  Column column(1600, 1000);
  column.host.context().memory().put<bool>(git_changes_view::switch_identity(column.key), true);
  column.source.list = two_files();
  Listing diff = two_files();
  diff.text = "Working tree changes\n@@ -1 +1 @@\n-old line\n+new line\n";
  column.source.files["src/app/main.rs"] = diff;
  column.frame();
  const auto row = column.at("main.rs");
  ASSERT_TRUE(row) << column.screen();
  const auto tooltip_shown = [] {
    for (const ImGuiWindow* w : GImGui->Windows)
      if (w->Active && (w->Flags & ImGuiWindowFlags_Tooltip)) return true;
    return false;
  };
  column.host.move_mouse(20, row->y);
  column.frame();
  // Shows that the pointer at this place does raise the tooltip, without which its absence at the
  // end would prove nothing.
  EXPECT_TRUE(tooltip_shown()) << "a row shows its path";

  column.click("main.rs");
  column.frame();
  ImGuiWindow* window = nullptr;
  // The window itself, not one of the children it holds, whose names begin alike.
  for (ImGuiWindow* w : GImGui->Windows)
    if (std::string_view(w->Name).starts_with("File changes · ") && !(w->Flags & ImGuiWindowFlags_ChildWindow)) window = w;
  ASSERT_NE(window, nullptr);
  // Over the list as in the application window, where it can be moved over the sidebar; the
  // pointer rests on the row's uncovered end.
  ImGui::SetWindowPos(window, ImVec2(60, row->y - 30));
  column.host.move_mouse(20, row->y);
  column.frame();
  column.frame();
  EXPECT_FALSE(tooltip_shown());
}

TEST(GitChangesPanel, NarrowLayoutOpensTheSheet) {
  // One below the limit of 700, so the narrow layout is used: the switch is 44 high instead of 32
  // and a diff opens in a sheet.
  Column column(699);
  column.host.context().memory().put<bool>(git_changes_view::switch_identity(column.key), true);
  column.source.list = two_files();
  Listing diff = two_files();
  diff.text = "@@ -1 +1 @@\n-old line\n+new line\n";
  column.source.files["src/app/main.rs"] = diff;
  column.frame();
  EXPECT_EQ(column.switch_height, 44);
  column.click("main.rs");
  column.frame();
  column.frame();
  EXPECT_TRUE(column.at("Copy diff")) << column.screen();
  // The sheet shows lines with their marker, where the wide window shows "old line" in a cell
  // without it.
  EXPECT_TRUE(column.at("-old line"));
  column.click("Copy diff");
  ASSERT_FALSE(column.host.shell().copied.empty());
  // The button copies the text as the source gave it, with the hunk header and the last line
  // break.
  EXPECT_EQ(column.host.shell().copied.back(), *diff.text);
  column.host.tap(gui::Key::Escape, column.draw());
  column.frame();
  EXPECT_FALSE(column.at("Copy diff")) << "Escape closes the sheet";
  EXPECT_EQ(column.host.context().memory().find<std::string>(git_changes_view::panel_identity(column.key)), nullptr);

  column.click("main.rs");
  column.frame();
  EXPECT_TRUE(column.at("Copy diff"));
  // A point in the corner, outside the sheet. The sheet was opened again because Escape had
  // already closed it.
  column.host.click(3, 3, column.draw());
  column.frame();
  EXPECT_FALSE(column.at("Copy diff")) << "a click on the backdrop closes the sheet";
}


// A line of either layout is selectable text: a press in it puts the caret, Ctrl+A and Ctrl+C copy
// the whole line (a wrapped one without the breaks of its wrapping) through the shell's clipboard,
// and a drag over part of it copies that part.
TEST(GitChangesPanel, ADiffLineIsSelectedAndCopied) {
  // Too long for one row of a cell, so the copy shows whether the breaks of wrapping stay out of
  // the clipboard.
  const std::string wrapped_line =
      "const auto answer = compute_the_answer(first_argument, second_argument, third_argument, fourth_argument);";
  struct Case {
    const char* what;
    float width;        // the application's width: narrow below 700
    std::string shown;  // the start of the line as drawn
    std::string copied;
  };
  const Case cases[] = {
      {"wide, a removed cell that wraps", 1600, "const auto answer", wrapped_line},
      {"wide, an added cell", 1600, "new line", "new line"},
      {"narrow, a removed line with its marker", 699, "-const auto answer", "-" + wrapped_line},
      {"narrow, an added line", 699, "+new line", "+new line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new host for each case, so that no selection, focus or copied text carries over from the
    // one before.
    Column column(c.width, 1000);
    column.host.context().memory().put<bool>(git_changes_view::switch_identity(column.key), true);
    column.source.list = two_files();
    Listing diff = two_files();
    diff.text = "Working tree changes\n@@ -1 +1 @@\n-" + wrapped_line + "\n+new line\n";
    column.source.files["src/app/main.rs"] = diff;
    column.frame();
    column.click("main.rs");
    column.frame();
    ImFont* cell_font = nullptr;
    // Draws the column as usual and picks up the font within the same frame; it serves to measure
    // text below.
    column.host.frame([&] {
      column.draw()();
      cell_font = theme::font(gui::Family::Monospace, 12);
    });
    // The first run of text that begins the line.
    std::optional<ImRect> run;
    std::istringstream lines(column.screen());
    for (std::string line; !run && std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string text;
      float x0, y0, x1, y1;
      std::getline(fields, text, '\t');
      fields >> x0 >> y0 >> x1 >> y1;
      // A cell's number and its text read as one run: the text is the run's end.
      const auto at = text.find(c.shown);
      if (at == std::string::npos) continue;
      const std::string rest = text.substr(at);
      // Where a number comes first, the left end is measured back from the right. With letters 7
      // wide, "1 new line" from 100 to 170 has "new line" at index 2; its 56 put the left end at
      // 114.
      const float left = at == 0 ? x0 : x1 - cell_font->CalcTextSizeA(12, FLT_MAX, 0, rest.c_str()).x;
      run = ImRect(left, y0, x1, y1);
    }
    ASSERT_TRUE(run) << column.screen();
    const float y = run->GetCenter().y;
    column.host.click(run->Min.x + 20, y, column.draw());
    column.host.tap(gui::Key::A, column.draw(), gui::kCtrl);
    column.host.tap(gui::Key::C, column.draw(), gui::kCtrl);
    ASSERT_FALSE(column.host.shell().copied.empty()) << "nothing was copied";
    EXPECT_EQ(column.host.shell().copied.back(), c.copied);

    // Emptied so that the next check cannot pass on the copy made by Ctrl+A and Ctrl+C.
    column.host.shell().copied.clear();
    column.host.advance_time(1.0);  // a press of its own, not the second of a double press
    column.host.move_mouse(run->Min.x + run->GetWidth() * 0.25f, y);
    column.frame();
    // Moving, pressing, dragging and releasing each get a frame of their own, so ImGui sees a drag
    // from a quarter to six tenths of the run and not just its end.
    column.host.mouse_down(true);
    column.frame();
    column.host.move_mouse(run->Min.x + run->GetWidth() * 0.6f, y);
    column.frame();
    column.host.mouse_down(false);
    column.frame();
    column.host.tap(gui::Key::C, column.draw(), gui::kCtrl);
    ASSERT_FALSE(column.host.shell().copied.empty()) << "the part dragged over was not copied";
    const std::string part = column.host.shell().copied.back();
    EXPECT_FALSE(part.empty());
    // Shorter than the line and found within it: the copy is one unbroken part, wherever exactly
    // the letters fall.
    EXPECT_LT(part.size(), c.copied.size());
    EXPECT_NE(c.copied.find(part), std::string::npos) << part;
    // Pictures are written just when this variable names a folder. The number in the file name is
    // the case's place in the array, which works because c is a reference into it.
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS"))
      frame_picture::write(column.host, std::string(shots) + "/git-diff-selected-" + std::to_string(&c - cases) + ".png");

    if (c.width < 700) {
      // The sheet's margins are 12 at the sides and the top and none below: the line list
      // reaches the sheet's foot.
      const ImGuiWindow* sheet = nullptr;
      const ImGuiWindow* list = nullptr;
      for (const ImGuiWindow* w : GImGui->Windows) {
        if (!w->Active) continue;
        // The sheet is the modal window and the line list is the active child directly inside it.
        if (w->Flags & ImGuiWindowFlags_Modal) sheet = w;
        else if (w->ParentWindow && (w->ParentWindow->Flags & ImGuiWindowFlags_Modal)) list = w;
      }
      ASSERT_TRUE(sheet && list);
      EXPECT_EQ(list->Rect().Max.y, sheet->Rect().Max.y);
      EXPECT_EQ(list->Pos.x - sheet->Pos.x, 12);
    }
  }
}

}  // namespace

}  // namespace git_changes_view_test
