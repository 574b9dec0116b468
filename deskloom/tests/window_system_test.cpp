// The real application window under a private X server with openbox as its window manager, put
// through what a window system does to a window: maximised and restored by the title bar's button
// and by double clicks while frames are shown in part (a structured agent's turn working, a
// terminal printing), resized in bursts, minimised and unmapped, moved off the screen, grabbed
// around, pasted into from clipboard owners that do not answer, and asked for its clipboard by a
// program that is gone before the answer. The process lives through all of it; after each step
// what the X server shows in the window is the frame the window draws at its size, and a hidden
// window rests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>

#include "base/build_paths.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace window_system_test {

namespace {

namespace fs = std::filesystem;
using namespace window_test;

// openbox as the window manager, and the hands this file's flows share:
//   width, size        the window's width, and "WIDTHxHEIGHT", as the X server has them
//   check WHAT         once the window's text has settled and its frame is on the screen, keeps
//                      what the X server shows in the window as "server-N.png" and then the
//                      window's own next frame as "frame-N.png",
//                      and prints "step N WHAT WIDTHxHEIGHT" (the test compares the two)
//   toggle_button      maximises or restores with the title bar's button, and waits for the new width
//   toggle_double      the same with a double click on the title bar: its first press is handed
//                      to the window manager as a move, which a loaded window manager may take only
//                      after the button is up, and the second press must still reach the window
//   toggle_from_button the same straight from the title bar's minimise button: the pointer's move
//                      and the first press reach the window before any frame has seen the pointer
//                      leave the button
//   start_printing     launches bash as a terminal agent (start_terminal) and has it print while
//                      "$out/print" exists
//   open_printing      starts the window and, once its campus shows, the printing terminal
//   open_codex         starts the window, launches a Codex agent (the fixture's) from the agent
//                      menu and opens it, and waits for its composer; `app` is the window's process
//   cpu_cs             the window's processor time so far, in hundredths of a second
const char* kHands = R"SH(
pid=$$
openbox --sm-disable >/dev/null 2>&1 & wm=$!
trap 'kill $wm 2>/dev/null' EXIT
wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' || { echo "failed no-window-manager"; exit 1; }
fixture_codex
width() { xwininfo -id "$wid" | awk '/Width:/ { print $2 }'; }
size() { xwininfo -id "$wid" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }'; }
alive() { kill -0 $pid 2>/dev/null || { echo "failed the window ended at $1"; cat "$out/stderr" | tail -n 5; exit 1; }; }
n=0
# The two pictures are taken again while their sizes differ: on a loaded machine the window can
# draw the frame asked for before it has read the new size the window manager gave it.
grab_both() {
  rm -f "$out/server-$n.png" "$out/frame-$n.png"
  /usr/bin/python3 -c "import sys; sys.path.insert(0, '$LOOMHALL_SOURCE/deskloom/tests'); import window_walkthrough as w; w.grab_root('$wid').write_png('$out/server-$n.png')" 2>>"$out/grab-errors" || return 1
  shoot "frame-$n" > /dev/null || return 1
  /usr/bin/python3 -c "import struct, sys; a, b = (struct.unpack('>II', open(f, 'rb').read(24)[16:24]) for f in sys.argv[1:]); sys.exit(a != b)" "$out/server-$n.png" "$out/frame-$n.png" 2>/dev/null
}
# Whether the window's last frame was laid out at the width the server gives it: its rightmost
# text lies near its right edge. A loaded machine draws the frame of a new size well after the
# window manager gave it.
drawn_at_width() { local w; w=$(width); awk -F'\t' -v w="$w" '$4 > m { m = $4 } END { exit !(m > w - 160 && m <= w + 1) }' "$scr"; }
# Whether the frame whose text "$scr" holds is on the screen: its text is written before it is drawn.
shown_now() { cmp -s "$scr" "$out/shown"; }
# Once the text has settled and the frame that drew it is shown, and the text still holds then: the
# frame after a panel was measured lays it out anew, and its text is written in the very frame that
# says the one before is shown.
shown_settled() {
  local was
  expires_in 60
  while :; do
    settled md5sum "$scr" > /dev/null
    was=$(md5sum < "$scr")
    within=30 wait_for shown_now || return 1
    settled md5sum "$scr" > /dev/null
    [ "$(md5sum < "$scr")" = "$was" ] && shown_now && return 0
    expired && return 1
  done
}
check() {
  alive "$1"
  within=10 wait_for drawn_at_width || true
  shown_settled || { alive "$1"; fail "not-shown-$1"; }
  n=$((n + 1))
  within=30 wait_for grab_both || { alive "$1"; [ -s "$out/frame-$n.png" ] || fail "grab-$n"; }
  echo "step $n $1 $(size)"
}
toggle_button() {
  local before; before=$(width)
  click_xy $((before - 72)) 20
  within=30 wait_for "[ \"\$(width)\" != $before ]" || { alive button; fail "button-toggle-$n"; }
}
toggle_double() {
  local before; before=$(width)
  xdotool mousemove --window "$wid" 760 20 mousedown 1 sleep 0.08 mouseup 1 sleep 0.12 mousedown 1 sleep 0.08 mouseup 1
  within=15 wait_for "[ \"\$(width)\" != $before ]" || { alive double-click; fail "double-click-toggle-$n"; }
}
toggle_from_button() {
  local before; before=$(width)
  xdotool mousemove --window "$wid" $((before - 116)) 20
  within=15 wait_for 'shows "Minimise"' || fail "minimise-hover-$n"
  xdotool mousemove --window "$wid" 760 20 mousedown 1 sleep 0.08 mouseup 1 sleep 0.12 mousedown 1 sleep 0.08 mouseup 1
  within=15 wait_for "[ \"\$(width)\" != $before ]" || { alive from-button; fail "double-click-from-a-button-$n"; }
}
start_printing() {
  start_terminal
  click "Type a line for this process…" || fail line-field
  xdotool type --delay 20 "while :; do [ -e $out/print ] && date +%s%N; sleep 0.02; done"
  press Return
}
open_printing() {
  start
  app=$pid
  window_opened
  wait_for 'shows "Add agent"' || fail no-campus
  start_printing
  pid=$app
}
open_codex() {
  start
  app=$pid
  window_opened
  wait_for 'shows "Add agent"' || fail no-campus
  click_until agent 'shows "Terminal / provider TUI"' || fail agent-menu
  click Codex || fail codex-item
  wait_for "grep -q '^Codex [0-9][0-9]*	' '$scr'" || fail no-codex
  set -- $(awk -F'\t' '$1 ~ /^Codex [0-9]+$/ { printf "%d %d", ($2+$4)/2, ($3+$5)/2; exit }' "$scr")
  click_xy "$1" "$2"
  wait_for 'shows "Message…"' || fail no-composer
}
cpu_cs() { awk '{ print $14 + $15 }' "/proc/$app/stat"; }
)SH";

// Twenty maximises and restores by the button and ten by double clicks, with a Codex agent's turn
// working and then with a terminal printing; then bursts of resizes 50 ms apart.
const char* kMaximiseFlow = R"SH(
start
app=$pid
window_opened
wait_for 'shows "Add agent"' || fail no-campus
set -- $(at "Add agent")
click_xy "$1" "$2"
within=30 wait_for drawn_over || fail no-wheel
press Return
wait_for "grep -q '^Codex [0-9][0-9]*	' '$scr'" || fail no-codex
set -- $(awk -F'\t' '$1 ~ /^Codex [0-9]+$/ { printf "%d %d", ($2+$4)/2, ($3+$5)/2; exit }' "$scr")
click_xy "$1" "$2"
wait_for 'shows "Message…"' || fail no-composer
say hang || fail hang-sent
pid=$app
check "working turn"
# What the server shows while the window is maximised and restored, picture after picture.
/usr/bin/python3 "$LOOMHALL_SOURCE/deskloom/tests/title_watch.py" "$wid" "$out/title" & watch=$!
trap 'kill $wm $watch 2>/dev/null' EXIT
for i in $(seq 1 20); do toggle_button; check "working turn, button $i"; done
for i in $(seq 1 10); do toggle_double; check "working turn, double click $i"; done
for i in 1 2 3 4; do toggle_from_button; check "working turn, double click from a button $i"; done
start_printing
touch "$out/print"
within=30 wait_for "grep -q '^[0-9]\{19\}	' '$scr'" || fail not-printing
for i in $(seq 1 20); do
  touch "$out/print"; toggle_button; sleep 0.3; rm -f "$out/print"; check "printing, button $i"
done
for i in $(seq 1 10); do
  touch "$out/print"; toggle_double; sleep 0.3; rm -f "$out/print"; check "printing, double click $i"
done
kill $watch; wait $watch 2>/dev/null
echo "title pictures: $(grep -c . "$out/title"), misplaced: $(grep -c misplaced "$out/title"), moved under the picture: $(grep -c moved "$out/title")"
for burst in 1 2 3; do
  touch "$out/print"
  for s in "1360 840" "1300 800" "1240 760" "1180 720" "1100 680"; do xdotool windowsize "$wid" $s; sleep 0.05; done
  sleep 0.3; rm -f "$out/print"
  check "printing, shrunk in a burst $burst"
  xdotool windowsize "$wid" 1380 850
  within=30 wait_for '[ "$(size)" = 1380x850 ]' || fail "burst-$burst-back"
done
echo "lived"
finish
)SH";

// Each step the flow checked: what the X server showed in the window is the window's own frame at
// its size, but for what a working turn's clock and the terminal's last line changed between the two.
void expect_whole_frames(const fs::path& out, const std::string& said) {
  const std::regex step_line(R"(step (\d+) (.*) (\d+)x(\d+))");
  int steps = 0;
  for (auto it = std::sregex_iterator(said.begin(), said.end(), step_line); it != std::sregex_iterator(); ++it) {
    ++steps;
    const std::string number = (*it)[1], what = (*it)[2];
    const int width = std::stoi((*it)[3]), height = std::stoi((*it)[4]);
    const auto server = picture(out / ("server-" + number + ".png"));
    const auto frame = picture(out / ("frame-" + number + ".png"));
    ASSERT_TRUE(server && frame) << "step " << number << " (" << what << ")";
    EXPECT_EQ(server->width, width) << "step " << number << " (" << what << ")";
    EXPECT_EQ(server->height, height) << "step " << number << " (" << what << ")";
    ASSERT_EQ(frame->width, server->width) << "step " << number << " (" << what << "): the frame was drawn at another size";
    ASSERT_EQ(frame->height, server->height) << "step " << number << " (" << what << "): the frame was drawn at another size";
    std::size_t differ = 0;
    for (std::size_t at = 0; at + 3 < server->rgba.size(); at += 4) {
      if (!std::equal(server->rgba.begin() + at, server->rgba.begin() + at + 3, frame->rgba.begin() + at)) ++differ;
    }
    const std::size_t pixels = server->rgba.size() / 4;
    EXPECT_LT(differ, pixels / 50) << "step " << number << " (" << what << "): " << differ << " of " << pixels
                                   << " pixels the server shows are not the window's frame (" << out << ")";
  }
  EXPECT_GT(steps, 0) << said;
}

bool have_tools() {
  for (const char* tool : {"Xvfb", "xdotool", "openbox", "xwd", "xprop", "xwininfo"}) {
    if (!have(tool)) return false;
  }
  return true;
}

base::process::EnvPairs flow_env() { return {{"LOOMHALL_SOURCE", std::string(build_paths::source_dir())}}; }

TEST(WindowSystem, MaximiseAndRestoreWhileFramesAreShownInPartKeepTheWholeFrameShown) {
  if (!have_tools()) GTEST_SKIP() << "the X tools are not installed";
  const WindowPlaces places = window_places("loomhall-window-maximise", "window-maximise");
  const XvfbRun result =
      run_window(places, (std::string(kHands) + kMaximiseFlow).c_str(), {}, flow_env(), std::chrono::seconds(560));
  const std::string& said = result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(places.out / "stderr");
  EXPECT_NE(said.find("lived"), std::string::npos) << said;
  // No frame laid out for another size showed in the window, even for a moment: the program's
  // name stayed at the window's top in every picture the server showed. A picture taken of the
  // window's old place just as the window manager moved it (the window lies inside it, whole, its
  // name at its own top) is told apart.
  std::smatch title;
  ASSERT_TRUE(std::regex_search(said, title, std::regex("title pictures: ([0-9]+), misplaced: ([0-9]+), moved under the picture: ([0-9]+)")))
      << said;
  EXPECT_GT(std::stoi(title[1]), 0) << said;
  EXPECT_EQ(std::stoi(title[2]), 0) << "pictures with the title bar misplaced: " << places.out << "/title-misplaced-*.png";
  std::cout << title[0] << "\n";
  // A part is shown only once the server has said the window still has the frame's size; a
  // resize landing between that answer and the driver's own put can still be refused, which costs
  // that frame alone: the window lives, and the next frame shows whole.
  expect_whole_frames(places.out, said);
}

// What else a window system does to a window, one after the other, with a terminal printing
// between the steps: the window manager's maximise and restore, full screen on and off, shaded and
// unshaded, minimised and activated 50 ms apart, unmapped and mapped, moved partly off the screen
// and back, asked for 1×1 and for 5000×3000, the screen made smaller under it (RANDR) and its size
// given back, its window manager ended and started again, the
// pointer and the keyboard grabbed by another client, a paste from a clipboard owner already gone
// and a paste of 8 MB. After each the whole frame shows.
const char* kActionsFlow = R"SH(
open_printing
step() { touch "$out/print"; "$@"; sleep 0.3; rm -f "$out/print"; }
state() { wmctrl -i -r "$wid" -b "$1"; }
back_to_size() { xdotool windowsize "$wid" 1380 850; within=30 wait_for '[ "$(size)" = 1380x850 ]' || fail "back-$1"; }
step state add,maximized_vert,maximized_horz; within=30 wait_for '[ "$(width)" = 1600 ]' || fail wm-maximise
check "maximised by the window manager"
step state remove,maximized_vert,maximized_horz; within=30 wait_for '[ "$(width)" != 1600 ]' || fail wm-restore
check "restored by the window manager"
step state add,fullscreen; within=30 wait_for '[ "$(size)" = 1600x1000 ]' || fail fullscreen
check "full screen"
step state remove,fullscreen; within=30 wait_for '[ "$(size)" != 1600x1000 ]' || fail fullscreen-off
check "full screen off"
step state add,shaded; sleep 0.5; step state remove,shaded
within=30 wait_for 'xwininfo -id "$wid" | grep -q IsViewable' || fail unshaded
check "shaded and unshaded"
for i in 1 2 3; do
  xdotool windowminimize "$wid"; sleep 0.05; xdotool windowactivate "$wid" 2>/dev/null || xdotool windowmap "$wid"
done
within=30 wait_for 'xwininfo -id "$wid" | grep -q IsViewable' || fail activated
check "minimised and activated 50 ms apart"
step xdotool windowunmap "$wid"; xdotool windowmap "$wid"
within=30 wait_for 'xwininfo -id "$wid" | grep -q IsViewable' || fail mapped
check "unmapped and mapped"
step xdotool windowmove "$wid" -500 -300; sleep 0.5; xdotool windowmove "$wid" 0 0
check "partly off the screen and back"
step xdotool windowsize "$wid" 1 1; sleep 0.5
alive "1x1"
check "asked for 1x1"
step xdotool windowsize "$wid" 5000 3000; sleep 0.5
alive "5000x3000"
xdotool windowmove "$wid" 0 0
back_to_size 5000x3000
check "asked for 5000x3000, then its size again"
# The screen made smaller under the window, and its size given back.
step xrandr --fb 1280x800 2>/dev/null
within=30 wait_for 'xdpyinfo | grep -q "dimensions: *1280x800"' || fail smaller-screen
xdotool windowmove "$wid" 0 0; xdotool windowsize "$wid" 1200 760
within=30 wait_for '[ "$(size)" = 1200x760 ]' || fail on-the-smaller-screen
check "on a screen made smaller under it"
step xrandr --fb 1600x1000 2>/dev/null
within=30 wait_for 'xdpyinfo | grep -q "dimensions: *1600x1000"' || fail screen-back
back_to_size screen-back
check "the screen's size given back"
kill $wm; wait $wm 2>/dev/null
step xdotool windowsize "$wid" 1280 800
within=30 wait_for '[ "$(size)" = 1280x800 ]' || fail without-manager
check "resized with no window manager"
openbox --sm-disable >/dev/null 2>&1 & wm=$!
wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' || fail no-window-manager-again
back_to_size restarted-manager
check "the window manager started again"
touch "$out/print"
/usr/bin/python3 "$LOOMHALL_SOURCE/deskloom/tests/x_client.py" grab 1 || fail grab
rm -f "$out/print"
check "pointer and keyboard grabbed by another client"
click_until "Capture keyboard" 'shows "Keyboard captured"' || fail capture
echo gone | xclip -selection clipboard -i & gone=$!
within=10 wait_for '[ "$(timeout 5 xclip -o -selection clipboard 2>/dev/null)" = gone ]' || fail gone-owner
kill $gone; wait $gone 2>/dev/null
press ctrl+v
check "pasted from an owner gone before the paste"
head -c 8388608 /dev/zero | tr '\0' 'x' > "$out/large"
xclip -selection clipboard -i "$out/large" & large=$!
within=30 wait_for '[ "$(timeout 10 xclip -o -selection clipboard 2>/dev/null | head -c 1)" = x ]' || fail large-owner
press ctrl+v
check "pasted 8 MB"
kill $large 2>/dev/null
echo "lived"
finish
)SH";

TEST(WindowSystem, EveryWindowSystemActionLeavesTheWholeFrameShown) {
  if (!have_tools() || !have("wmctrl") || !have("xclip") || !have("xrandr") || !have("xdpyinfo")) GTEST_SKIP() << "the X tools are not installed";
  const WindowPlaces places = window_places("loomhall-window-actions", "window-actions");
  const XvfbRun result =
      run_window(places, (std::string(kHands) + kActionsFlow).c_str(), {}, flow_env(), std::chrono::seconds(400));
  const std::string& said = result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(places.out / "stderr");
  EXPECT_NE(said.find("lived"), std::string::npos) << said;
  expect_whole_frames(places.out, said);
}

// The window holds the clipboard (a field's text copied) and a program asks for it three times into
// a window it destroys at once: the window's answers fail on the X server, and the window lives,
// says the error once and still serves its clipboard. Then Ctrl+V in a terminal while another
// program holds the clipboard and never answers, and while one holds it that ends on the request:
// the window lives and says which.
const char* kClipboardFlow = R"SH(
copy_executable=1 open_printing
within=30 wait_for '[ "$(timeout 5 xclip -o -selection clipboard 2>/dev/null)" = bash ]' || fail not-copied
/usr/bin/python3 "$LOOMHALL_SOURCE/deskloom/tests/x_client.py" request-gone 3 || fail request-gone
within=30 wait_for 'grep -q "X error taken" "$out/stderr"' || { alive request-gone; fail no-error-said; }
alive request-gone
[ "$(timeout 5 xclip -o -selection clipboard 2>/dev/null)" = bash ] && echo "still serves its clipboard"
echo "property errors said: $(grep -c 'X error taken.*X_ChangeProperty' "$out/stderr")"
click_until "Capture keyboard" 'shows "Keyboard captured"' || fail capture
paste_from() {
  rm -f "$out/held"
  /usr/bin/python3 "$LOOMHALL_SOURCE/deskloom/tests/x_client.py" "$1" "$out/held" & owner=$!
  trap 'kill $wm $owner 2>/dev/null' EXIT
  wait_for '[ -e "$out/held" ]' || fail "owner-$1"
  press ctrl+v
  # The sentence as the screen's runs read one after the other: the status line wraps it.
  sentence=$2
  within=30 wait_for 'cut -f1 "$scr" | tr "\n" " " | grep -qF -- "$sentence"' || { alive "paste-$1"; fail "no-sentence-$1"; }
  alive "paste-$1"
  echo "said with $1"
  kill $owner 2>/dev/null; wait $owner 2>/dev/null
}
paste_from hold-silent "The program that holds the clipboard did not answer within 5 seconds; nothing was pasted."
shoot silent-owner
paste_from hold-exit "The clipboard's text could not be read: the program that held it let it go before it gave it."
alive after-pastes
finish
)SH";

TEST(WindowSystem, APasteFromAnOwnerThatNeverAnswersOrEndsAndAnAnswerToAWindowGoneLeaveTheWindowAlive) {
  if (!have_tools() || !have("xclip")) GTEST_SKIP() << "the X tools are not installed";
  const WindowPlaces places = window_places("loomhall-window-clipboard", "window-clipboard");
  const XvfbRun result = run_window(places, (std::string(kHands) + kClipboardFlow).c_str(), {}, flow_env());
  const std::string& said = result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(places.out / "stderr");
  EXPECT_NE(said.find("said with hold-silent"), std::string::npos) << said;
  EXPECT_NE(said.find("said with hold-exit"), std::string::npos) << said;
  EXPECT_NE(said.find("still serves its clipboard"), std::string::npos) << said;
  // Three refused answers, said once.
  EXPECT_NE(said.find("property errors said: 1\n"), std::string::npos) << said << slurp(places.out / "stderr");
}

// The idle window minimised, and then unmapped, takes next to no processor time; a terminal's
// output while it was minimised is on its screen once it shows again. And once the pointer leaves
// the window, the control it was over shows at rest: its tooltip goes.
const char* kHiddenFlow = R"SH(
open_printing
# The pointer over the title bar's maximise button shows its tooltip; off the window, it goes.
set -- $(width)
xdotool mousemove --window "$wid" $(( $1 - 72 )) 20; sleep 0.1; xdotool mousemove --window "$wid" $(( $1 - 71 )) 21
within=30 wait_for 'shows Maximise' || fail no-tooltip
xdotool mousemove 1590 990
within=10 wait_for '! shows Maximise' && echo "hover left with the pointer" || echo "hover stayed"
# The same when the pointer leaves onto another program's popup shown over the window under it:
# the window keeps the keyboard, and the pointer's place on the screen still lies inside it.
xdotool mousemove --window "$wid" $(( $1 - 72 )) 20; sleep 0.1; xdotool mousemove --window "$wid" $(( $1 - 71 )) 21
within=30 wait_for 'shows Maximise' || fail no-tooltip-again
eval "$(xdotool getmouselocation --shell)"
/usr/bin/python3 "$LOOMHALL_SOURCE/deskloom/tests/x_client.py" cover $((X - 20)) $((Y - 20)) "$out/covered" & cover=$!
within=30 wait_for '[ -e "$out/covered" ]' || fail no-cover
within=10 wait_for '! shows Maximise' && echo "hover left under a popup" || echo "hover stayed under a popup"
kill $cover; wait $cover 2>/dev/null
xdotool mousemove 1590 990
within=10 wait_for '! shows Maximise' || fail hover-back
settled md5sum "$scr" > /dev/null
resting() {
  local before after
  before=$(cpu_cs); sleep 5; after=$(cpu_cs)
  echo "cpu $1 $((after - before))"
}
xdotool windowminimize "$wid"
within=30 wait_for '! xwininfo -id "$wid" | grep -q IsViewable' || fail not-minimised
resting minimised
# While minimised the terminal prints a line of its own.
touch "$out/print"
sleep 1
rm -f "$out/print"
marker=$(tail -c 0 /dev/null; date +%s)
xdotool windowactivate "$wid" 2>/dev/null || xdotool windowmap "$wid"
within=30 wait_for 'xwininfo -id "$wid" | grep -q IsViewable' || fail not-shown
within=30 wait_for "grep -q '^[0-9]\{19\}	' '$scr'" && echo "output shown"
check "shown again"
xdotool windowunmap "$wid"
within=30 wait_for '! xwininfo -id "$wid" | grep -q IsViewable' || fail not-unmapped
resting unmapped
xdotool windowmap "$wid"
within=30 wait_for 'xwininfo -id "$wid" | grep -q IsViewable' || fail not-mapped
check "mapped again"
finish
)SH";

TEST(WindowSystem, AHiddenWindowRestsAndShowsWhatCameMeanwhileAndTheLeftHoverGoes) {
  if (!have_tools()) GTEST_SKIP() << "the X tools are not installed";
  const WindowPlaces places = window_places("loomhall-window-hidden", "window-hidden");
  const XvfbRun result = run_window(places, (std::string(kHands) + kHiddenFlow).c_str(), {}, flow_env());
  const std::string& said = result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(places.out / "stderr");
  EXPECT_NE(said.find("hover left with the pointer"), std::string::npos) << said;
  EXPECT_NE(said.find("hover left under a popup"), std::string::npos) << said;
  EXPECT_NE(said.find("output shown"), std::string::npos) << said;
  // Under 5 % of a core over 5 s: 25 hundredths of a second.
  const std::regex cpu_line(R"(cpu (\w+) (\d+))");
  int rests = 0;
  for (auto it = std::sregex_iterator(said.begin(), said.end(), cpu_line); it != std::sregex_iterator(); ++it) {
    ++rests;
    EXPECT_LT(std::stoi((*it)[2]), 25) << "the " << (*it)[1] << " window took " << (*it)[2]
                                      << " hundredths of a second of processor time in 5 s";
  }
  EXPECT_EQ(rests, 2) << said;
  expect_whole_frames(places.out, said);
}

// A burst typed at once, as a typing tool (xdotool, a password manager's auto-type) sends it, into
// the composer of a Codex agent whose turn is working; its text is in "$out/burst". Says how long
// the typing took and how long after it the field held the burst whole, and how many frames lay
// between its first character and the last.
const char* kTypingFlow = R"SH(
open_codex
say hang || fail hang-sent
pid=$app
wait_for "grep -q '^Working' '$scr'" || fail not-working
field_ready() { grep -q '^active 1' "$out/field" 2>/dev/null && [ ! -s "$out/field-text" ]; }
for try in 1 2 3; do
  field_ready && break
  set -- $composer; click_xy "$1" "$2"
  within=10 wait_for field_ready
done
field_ready || fail composer-keyboard
steady_cs typed_from
xdotool type --delay 0 --file "$out/burst"
steady_cs typed_to
within=10 wait_for 'cmp -s "$out/field-text" "$out/burst"' || { echo "the field holds $(wc -c < "$out/field-text") bytes"; fail burst-whole; }
steady_cs landed
echo "typed in $((typed_to - typed_from)) cs, whole $((landed - typed_to)) cs after"
echo "frames $(awk '$1 == "began" { b = $2 } $1 == "frame" { f = $2 } END { print f - b + 1 }' "$out/field")"
alive typed
echo "lived"
finish
)SH";

// 1,000 characters typed into a working agent's composer land whole and in order, in far fewer
// frames than characters: the characters that arrive together go into the field together.
TEST(WindowSystem, ABurstTypedIntoAWorkingAgentsComposerLandsWholeAndInOrderInFewFrames) {
  if (!have_tools()) GTEST_SKIP() << "the X tools are not installed";
  const WindowPlaces places = window_places("loomhall-window-typing", "window-typing");
  // The keyboard's own characters, both cases, digits, punctuation and spaces, in a fixed order
  // that looks random.
  const std::string keys =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?'\"-_()[]{}<>@#$%^&*+=/\\|~`";
  std::string burst;
  std::uint32_t seed = 7919;
  while (burst.size() < 1000) {
    seed = seed * 1103515245u + 12345u;
    burst += keys[(seed >> 16) % keys.size()];
  }
  std::ofstream(places.out / "burst", std::ios::binary) << burst;
  const XvfbRun result =
      run_window(places, (std::string(kHands) + kTypingFlow).c_str(), {}, flow_env(), std::chrono::seconds(300));
  const std::string& said = result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(places.out / "stderr");
  EXPECT_NE(said.find("lived"), std::string::npos) << said;
  EXPECT_EQ(slurp(places.out / "field-text"), burst);
  std::smatch frames, times;
  ASSERT_TRUE(std::regex_search(said, frames, std::regex(R"(frames (\d+))"))) << said;
  EXPECT_LT(std::stoi(frames[1]), static_cast<int>(burst.size() / 4)) << said;
  if (std::regex_search(said, times, std::regex(R"(typed in \d+ cs, whole \d+ cs after)")))
    std::printf("%s, in %s frames\n", times[0].str().c_str(), frames[1].str().c_str());
}

// A Codex agent's transcript of ten turns, wheeled over a step at a time with the pointer's own
// wheel: five steps up from the newest output, then three down. After each step the transcript's
// rows (the prompts and the replies the window draws) stand elsewhere, and stay there.
const char* kTranscriptWheelFlow = R"SH(
open_codex
pid=$app
reply="Hello from the application-server fixture."
# The inspector's left edge: the composer's hint starts there.
left=$(awk -F'\t' '$1=="Message…" { print $2 - 40; exit }' "$scr")
# The rows of the transcript that show, with where they stand.
rows() { awk -F'\t' -v l="$left" -v r="$reply" '$2 >= l && ($1 ~ /^hello [0-9]+$/ || $1 == r) { print $1, $3 }' "$scr"; }
# The turn of "hello N" answered: its reply shows below it.
answered() { awk -F'\t' -v l="$left" -v p="hello $1" -v r="$reply" '$2 >= l && $1 == p { y = $3 } $2 >= l && $1 == r && y && $3 > y { f = 1 } END { exit !f }' "$scr"; }
for i in $(seq 1 10); do
  say "hello $i" || fail "hello-$i"
  within=30 wait_for "answered $i" || fail "reply-$i"
done
settled rows > /dev/null
set -- $(awk -F'\t' -v l="$left" -v r="$reply" '$2 >= l && $1 == r { x = ($2+$4)/2; y = ($3+$5)/2 } END { printf "%d %d", x, y }' "$scr")
wx=$1; wy=$2
xdotool mousemove --window "$wid" "$wx" "$wy"; sleep 0.3
wheel() {
  local before; before=$(settled rows)
  xdotool mousemove --window "$wid" "$wx" "$wy" click "$1"
  within=10 wait_for "[ \"\$(rows)\" != \"$before\" ]" || { echo "still at step $2: $before" | tr '\n' ' '; echo; fail "wheel-$2"; }
  local after; after=$(settled rows)
  [ "$after" != "$before" ] || fail "wheel-$2-went-back"
  echo "moved at step $2"
}
for step in 1 2 3 4 5; do wheel 4 "up-$step"; done
shoot wheeled-back
for step in 1 2 3; do wheel 5 "down-$step"; done
finish
)SH";

TEST(WindowSystem, EachWheelStepOverAStructuredTranscriptMovesIt) {
  if (!have_tools()) GTEST_SKIP() << "the X tools are not installed";
  const WindowPlaces places = window_places("loomhall-window-wheel", "window-wheel");
  const XvfbRun result =
      run_window(places, (std::string(kHands) + kTranscriptWheelFlow).c_str(), {}, flow_env(), std::chrono::seconds(300));
  const std::string& said = result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(places.out / "stderr");
  for (const char* step : {"up-1", "up-2", "up-3", "up-4", "up-5", "down-1", "down-2", "down-3"}) {
    EXPECT_NE(said.find(std::string("moved at step ") + step), std::string::npos) << said;
  }
}

}  // namespace

}  // namespace window_system_test
