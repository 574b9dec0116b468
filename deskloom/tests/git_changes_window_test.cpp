// "File changes" in the real application window under a private X server, over a real repository
// made with the real git: the sidebar's switch shows the changed files with their status letters,
// and a click on a modified file opens its side-by-side diff in a window of its own, whose lines
// are text to select and copy.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/build_paths.hpp"
#include "base/fs/temp_folder.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace git_changes_window_test {

namespace {

namespace fs = std::filesystem;
using namespace window_test;

const char* kFlow = R"SH(
start
window_opened
wait_for 'shows "File changes"' || fail no-switch
# A status letter and its path read as one run of text.
click_until "File changes" 'shows "M app.cpp"' || fail no-listing
shows "?? notes.txt" && echo "untracked listed"
shows "D gone.txt" && echo "status shown"
shoot panel
click_until "M app.cpp" 'shows "Before"' || fail no-diff
wait_for 'grep -q "return new_value;" "$scr"' && echo "diff shown"
shoot diff
# A line of the diff is text to copy: a double press in it selects it, Ctrl+C puts it on the
# clipboard, where another program reads it.
set -- $(awk -F'\t' '$1 ~ /return new_value;$/ { printf "%d %d", $4 - 30, ($3 + $5) / 2; exit }' "$scr")
[ $# -eq 2 ] || fail no-line
xdotool mousemove --window "$wid" "$1" "$2" click --repeat 2 --delay 80 1; sleep 0.4
press ctrl+c
within=10 wait_for '[ "$(xclip -o -selection clipboard 2>/dev/null)" = "  return new_value;" ]' && echo "line copied"
shoot selected
# Narrower than 700 points the open diff moves into the sheet, selection kept.
xdotool windowsize "$wid" 690 850
wait_for 'shows "Copy diff"' && echo "sheet shown"
shoot sheet
finish
)SH";

// Whether some pixel left of `right` is near the colour: the status letters are small, so their
// anti-aliased stems only come close to it.
bool near_in_sidebar(const base::image::Image& image, int r, int g, int b, std::size_t right = 230) {
  for (std::size_t y = 0; y < image.height; ++y) {
    for (std::size_t x = 0; x < std::min<std::size_t>(right, image.width); ++x) {
      const std::size_t at = (y * image.width + x) * 4;
      if (std::abs(image.rgba[at] - r) < 40 && std::abs(image.rgba[at + 1] - g) < 40 && std::abs(image.rgba[at + 2] - b) < 40)
        return true;
    }
  }
  return false;
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(GitChangesWindow, TheSidebarListsChangesAndOpensASideBySideDiff) {
  for (const char* tool : {"Xvfb", "xdotool", "xclip", "git"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const WindowPlaces places = window_places("loomhall-git-window", "git-changes-window");
  const fs::path& project = places.project;
  const fs::path& out = places.out;
  std::string lines;
  for (int i = 1; i <= 12; ++i) lines += "int line_" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  write(project / "app.cpp", lines + "int f() {\n  return old_value;\n}\n");
  write(project / "gone.txt", "bye\n");
  const std::string git = "cd '" + project.string() + "' && git -c user.name=t -c user.email=t@t ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm c").c_str()), 0);
  write(project / "app.cpp", lines + "int f() {\n  log(\"called\");\n  return new_value;\n}\n");
  fs::remove(project / "gone.txt");
  write(project / "notes.txt", "a note\n");

  const XvfbRun run_result = run_window(places, kFlow);
  const std::string& said = run_result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(out / "stderr");
  EXPECT_NE(said.find("untracked listed"), std::string::npos) << said;
  EXPECT_NE(said.find("status shown"), std::string::npos) << said;
  EXPECT_NE(said.find("diff shown"), std::string::npos) << said;
  EXPECT_NE(said.find("line copied"), std::string::npos) << said;
  EXPECT_NE(said.find("sheet shown"), std::string::npos) << said;
  for (const char* shot : {"panel", "diff", "selected", "sheet"}) ASSERT_TRUE(fs::exists(out / (std::string(shot) + ".png"))) << shot << said;
  auto panel = picture(out / "panel.png");
  ASSERT_TRUE(panel);
  EXPECT_TRUE(near_in_sidebar(*panel, 0xF5, 0xCA, 0x52)) << "the modified status letter";
  EXPECT_TRUE(near_in_sidebar(*panel, 0xFF, 0xB2, 0x0A)) << "the deleted status letter";
  EXPECT_TRUE(has_colour(*panel, 0x00, 0xED, 0xFF)) << "the chosen tab's accent line";
  auto diff = picture(out / "diff.png");
  ASSERT_TRUE(diff);
  EXPECT_TRUE(has_colour(*diff, 0x37, 0x18, 0x1C)) << "a removed cell";
  EXPECT_TRUE(has_colour(*diff, 0x12, 0x30, 0x24)) << "an added cell";
  auto sheet = picture(out / "sheet.png");
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(near_in_sidebar(*sheet, 0x00, 0xF5, 0xA0, sheet->width)) << "an added line of the compact list";
  EXPECT_TRUE(near_in_sidebar(*sheet, 0xFF, 0x6A, 0x8A, sheet->width)) << "a removed line of the compact list";
}

}  // namespace

}  // namespace git_changes_window_test
