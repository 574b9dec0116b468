// The plans page in a real window under a private X server: xdotool types a title into the
// page and clicks "Create plan", and the plan file appears with its heading.

#include <unistd.h>
#include "base/build_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>

#include "base/fs/temp_folder.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plans_window_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_test;

// What both drives share: the window started with the script's remaining arguments, waiting
// with a deadline, the centre of a control, and a screenshot on request.
const char* kCommon = R"SH(
set -u
ws="$1"; out="$2"; prog="$3"; shift 3
"$prog" "$ws" "$out" "$@" 2>"$out/stderr" &
pid=$!
ctl="$out/controls"
centre() { awk -F'\t' -v l="$1" '$1==l { printf "%d %d", ($2+$4)/2, ($3+$5)/2; exit }' "$ctl"; }
click() { set -- $(centre "$1"); xdotool mousemove --window "$wid" "$1" "$2" click 1; }
wait_for '[ -s "$ctl" ] && grep -q "^input:New plan title" "$ctl"' || { echo "failed no-controls"; kill $pid; exit 1; }
wid=$(xdotool search --name "Plans page test" | head -n 1)
)SH";

// Clicks the title input, types, clicks "Create plan".
const char* kCreate = R"SH(
shoot empty
# A click a busy window lost leaves the title empty: click and type again.
for try in 1 2 3; do
  click "input:New plan title"; sleep 0.3
  [ $try -gt 1 ] && { press ctrl+a; press BackSpace; }
  xdotool type --delay 40 "Release Plan"
  within=5 wait_for 'grep -q "^Create plan	.*	1$" "$ctl"' && break
done
grep -q "^Create plan	.*	1$" "$ctl" || { echo "failed typing"; finish; exit 1; }
shoot typed
click_until "Create plan" '[ -f "'"$ws"'/plans/release-plan.md" ]' || { echo "failed create"; finish; exit 1; }
wait_for 'grep -q "^Save	" "$ctl"' && echo "editing yes"
shoot created
finish
)SH";

// Opens the linked tasks of the seeded plan and asks to delete it.
const char* kSeeded = R"SH(
wait_for 'grep -q "^Re-complete	" "$ctl"' || { echo "failed no-lifecycle"; finish; exit 1; }
click_until "Linked tasks (2)" 'grep -q "^Open task	" "$ctl"' || { echo "failed linked-tasks"; finish; exit 1; }
click_until "Delete" 'grep -q "^Delete permanently	" "$ctl"' || { echo "failed delete"; finish; exit 1; }
shoot seeded
finish
)SH";

XvfbRun drive(const char* script, const fs::path& ws, const fs::path& out, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"bash", "-c",
                                   std::string(kShellFunctions) + kCommon + script, "xvfb", ws.string(), out.string(),
                                   std::string(build_paths::binary_dir()) + "/plans_page_window"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run(args);
}

TEST(PlansWindow, TypingATitleAndClickingCreatePlanWritesTheHeading) {
  if (!have("Xvfb") || !have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  auto ws = base::fs::TempFolder::create("plans-window-ws").value();
  auto out = base::fs::TempFolder::create("plans-window-out").value();
  XvfbRun r = drive(kCreate, ws.path(), out.path());
  SCOPED_TRACE(r.out + slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_NE(r.out.find("editing yes"), std::string::npos);
  EXPECT_NE(r.out.find("exit 0"), std::string::npos);
  EXPECT_EQ(slurp(ws / "plans" / "release-plan.md"), "# Release Plan\n\n");
  for (const char* name : {"empty.png", "typed.png"}) picture(out / name);
  auto created = picture(out / "created.png");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->width, 1280);
  EXPECT_EQ(created->height, 860);
}

TEST(PlansWindow, ASeededPlanShowsItsLifecycleLinksAndDeleteConfirmation) {
  if (!have("Xvfb") || !have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  auto ws = base::fs::TempFolder::create("plans-window-ws").value();
  auto out = base::fs::TempFolder::create("plans-window-out").value();
  XvfbRun r = drive(kSeeded, ws.path(), out.path(), {"--seed"});
  SCOPED_TRACE(r.out + slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_NE(r.out.find("exit 0"), std::string::npos);
  auto seeded = picture(out / "seeded.png");
  ASSERT_TRUE(seeded);
  // "Completion stale", the left-over draft's card and the confirmation are amber.
  EXPECT_TRUE(has_colour(*seeded, 0xFF, 0xB2, 0x0A));
  // Nothing was deleted: only asked.
  EXPECT_TRUE(fs::exists(ws / "plans" / "release-plan.md"));
}

}  // namespace

}  // namespace plans_window_test
