// The managers' task board in a real window under a private X server: a board holding a task in
// each of the eleven states and an orphan plan's recovery row is recorded, then xdotool opens the
// uncertain task's card and its detail page with its field-move controls is recorded.

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/build_paths.hpp"
#include "base/fs/temp_folder.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_board_window_test {

namespace {

namespace fs = std::filesystem;
using namespace window_test;

const char* kJourney = R"SH(
set -u
out="$1"; prog="$2"
"$prog" "$out" 2>"$out/stderr" &
pid=$!
ctl="$out/controls"
centre() { awk -F'\t' -v l="$1" '$1==l { printf "%d %d", ($2+$4)/2, ($3+$5)/2; exit }' "$ctl"; }
click() { set -- $(centre "$1"); xdotool mousemove --window "$wid" "$1" "$2" click 1; }
wait_for '[ -s "$ctl" ] && grep -q "^card:110	" "$ctl"' || { echo "failed no-cards"; kill $pid; exit 1; }
wid=$(xdotool search --name "Manager board test" | head -n 1)
sleep 0.5
shoot board
grep -q "^Re-link	" "$ctl" && grep -q "^Remove orphan plan	" "$ctl" && echo "orphan yes"
click_until "card:110" 'grep -q "^← board	" "$ctl"' || fail detail
sleep 0.5
shoot detail
grep -q "^Re-inline instructions	" "$ctl" && grep -q "^Move acceptance to plan	" "$ctl" && echo "fields yes"
click_until "← board" 'grep -q "^card:110	" "$ctl"' || fail back
echo "back yes"
finish
)SH";

TEST(ManagerBoardWindow, ABoardOfEveryStateAndADetailPageInARealWindow) {
  if (!have("Xvfb") || !have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  auto out = base::fs::TempFolder::create("manager-board-window").value();
  XvfbRun r = run({"bash", "-c",
                   std::string(kShellFunctions) + kJourney, "xvfb", out.path().string(),
                   std::string(build_paths::binary_dir()) + "/manager_board_window"},
                  {{"HOME", out.path().string()}});
  SCOPED_TRACE(r.out + slurp(out.path() / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_NE(r.out.find("back yes"), std::string::npos);
  EXPECT_NE(r.out.find("orphan yes"), std::string::npos) << "the orphan row offers both recoveries";
  EXPECT_NE(r.out.find("fields yes"), std::string::npos) << "the detail offers the field moves";
  auto board = picture(out.path() / "board.png");
  ASSERT_TRUE(board);
  EXPECT_EQ(board->width, 1400);
  EXPECT_TRUE(has_colour(*board, 0xFF, 0xB2, 0x0A)) << "the amber of blocked, cancelling and uncertain work";
  auto detail = picture(out.path() / "detail.png");
  ASSERT_TRUE(detail);
  // Keep the pictures where a person can look at them.
  const fs::path kept = fs::path(build_paths::binary_dir()) / "manager-board-window";
  fs::create_directories(kept);
  for (const char* name : {"board.png", "detail.png"}) {
    std::error_code ignored;
    fs::copy_file(out.path() / name, kept / name, fs::copy_options::overwrite_existing, ignored);
  }
}

}  // namespace

}  // namespace manager_board_window_test
