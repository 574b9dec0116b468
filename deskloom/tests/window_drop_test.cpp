// Files dropped onto the real application window by another program over drag and drop (XDND),
// under a private X server with openbox as its window manager: the window takes each drop, and
// what the window system hands over for it is given back, so that drop after drop leaves the heap
// where it was.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/build_paths.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace window_drop_test {

namespace {

using namespace window_test;

// Six drops of 20,000 paths each; the heap is read after the first (which leaves the window
// system's queue grown to hold a drop's events) and after the last.
const char* kDropFlow = R"SH(
pid=$$
openbox --sm-disable >/dev/null 2>&1 & wm=$!
trap 'kill $wm 2>/dev/null' EXIT
wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' || { echo "failed no-window-manager"; exit 1; }
start
window_opened
wait_for 'shows "Add agent"' || fail no-campus
heap() { rm -f "$out/heap"; touch "$out/heap-request"; within=30 wait_for '[ -s "$out/heap" ]' || fail "heap-$1"; }
drop() {
  /usr/bin/python3 "$LOOMHALL_SOURCE/deskloom/tests/x_drop.py" "$wid" 20000 "$out/dropped" || fail "drop-$1"
  kill -0 $pid 2>/dev/null || fail "ended-at-drop-$1"
}
drop 1
heap first
echo "heap after the first drop: $(cat "$out/heap")"
for i in 2 3 4 5 6; do drop $i; done
heap last
echo "heap after six drops: $(cat "$out/heap")"
finish
)SH";

long long heap_after(const std::string& said, const std::string& when) {
  std::smatch found;
  if (!std::regex_search(said, found, std::regex("heap after " + when + ": ([0-9]+)"))) return -1;
  return std::stoll(found[1]);
}

TEST(WindowDrop, DropsOfManyFilesLeaveTheHeapWhereItWas) {
  for (const char* tool : {"Xvfb", "xdotool", "openbox", "xprop"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  const WindowPlaces places = window_places("loomhall-window-drop", "window-drop");
  const XvfbRun result = run_window(places, kDropFlow, {}, {{"LOOMHALL_SOURCE", std::string(build_paths::source_dir())}});
  const std::string& said = result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(places.out / "stderr");
  std::size_t drops = 0;
  for (std::size_t at = said.find("dropped 20000\n"); at != std::string::npos; at = said.find("dropped 20000\n", at + 1))
    ++drops;
  EXPECT_EQ(drops, 6u) << "exit " << result.code << "\n" << said;
  const long long first = heap_after(said, "the first drop"), last = heap_after(said, "six drops");
  ASSERT_GT(first, 0) << said;
  ASSERT_GT(last, 0) << said;
  // Five drops of 20,000 paths kept would hold well over 5 MB.
  EXPECT_LT(last - first, 1LL << 20) << "the heap grew by " << (last - first) << " bytes over five drops\n" << said;
}

}  // namespace

}  // namespace window_drop_test
