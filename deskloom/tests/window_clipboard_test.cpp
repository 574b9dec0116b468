// The real application window under a private X server with openbox as its window manager, pasted
// into from another program's clipboard: an owner that lists its forms at once and sends its text
// 1.5 s later, one that answers each request after 600 ms, one that refuses to list its forms but
// serves its text, 8 MB sent in increments by xclip, and one that never sends its text. Each is
// pasted into a structured agent's composer and into a terminal: the text lands where the paste was
// asked for (or the window says why it did not), the frames go on while the owner takes its time,
// and the owner lives and still holds the clipboard after.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace window_clipboard_test {

namespace {

using namespace window_test;

// openbox, a Codex on PATH that is the app-server fixture, and the hands of the flow:
//   own NAME [FLAGS]   starts the owner NAME of the clipboard, serving "$out/text-NAME" (x_client.py
//                      serve with FLAGS; xclip for "incr"), and waits until it holds the clipboard
//   kept NAME          prints "owner NAME lived" while it runs and "owner NAME still holds the
//                      clipboard" when the clipboard is still its own, with its text
//   went_on WHERE NAME prints "frames went on: WHERE NAME" when the window drew a frame (the picture
//                      "during-WHERE-NAME") before the owner sent its text, and then lets the owner
//                      send it: an x_client.py owner holds its text back, past its delay, until then.
//                      A window that waited for the text would draw no frame until its limit, and
//                      the text, sent after it, would be lost
//   count TEXT         how many runs of the screen hold TEXT
const char* kClipboardHands = R"SH(
pid=$$
owner=""
openbox --sm-disable >/dev/null 2>&1 & wm=$!
trap 'kill $wm $owner 2>/dev/null' EXIT
wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' || { echo "failed no-window-manager"; exit 1; }
fixture_codex
client() { /usr/bin/python3 "$LOOMHALL_SOURCE/deskloom/tests/x_client.py" "$@"; }
printf %s sent-after-1.5-s > "$out/text-slow"
printf %s sent-after-600-ms > "$out/text-late"
printf %s served-without-a-list > "$out/text-unlisted"
printf %s never-sent > "$out/text-never"
head -c 8388608 /dev/zero | tr '\0' 'x' > "$out/text-incr"
flags_slow="--text-after 1.5"
flags_late="--targets-after 0.6 --text-after 0.6"
flags_unlisted="--refuse-targets --text-after 1"
flags_never="--never"
own() {
  local name=$1 flags; eval "flags=\${flags_$1:-}"
  rm -f "$out/held-$name" "$out/answered-$name"
  if [ "$name" = incr ]; then
    xclip -quiet -selection clipboard -i "$out/text-incr" 2>/dev/null & owner=$!
    within=30 wait_for '[ "$(timeout 10 xclip -o -selection clipboard 2>/dev/null | head -c 1)" = x ]' || fail "owner-$name"
  else
    rm -f "$out/gate-$name"
    client serve "$out/text-$name" "$out/held-$name" --answered "$out/answered-$name" --gate "$out/gate-$name" \
      $flags & owner=$!
    wait_for '[ -e "$out/held-$name" ]' || fail "owner-$name"
  fi
}
kept() {
  kill -0 $owner 2>/dev/null && echo "owner $1 lived"
  if [ "$1" = never ]; then
    local now; now=$(client owner)
    [ "$now" = "$(awk '{ print $2 }' "$out/held-never")" ] && echo "owner $1 still holds the clipboard" ||
      echo "the clipboard's owner is $now, not $(cat "$out/held-never")"
  else
    [ "$(timeout 20 xclip -o -selection clipboard 2>/dev/null | md5sum)" = "$(md5sum < "$out/text-$1")" ] &&
      echo "owner $1 still holds the clipboard"
  fi
}
disown_owner() { kill $owner 2>/dev/null; wait $owner 2>/dev/null; owner=""; }
went_on() {
  [ -s "$out/during-$1-$2.png" ] && [ ! -e "$out/answered-$2" ] && echo "frames went on: $1 $2"
  touch "$out/gate-$2"
}
count() { grep -cF -- "$1" "$scr"; }
no_answer="did not answer within 5"
)SH";

const char* kPasteFlow = R"SH(
start
window_opened
wait_for 'shows agent' || fail no-title-bar
# A structured agent, its composer focused.
click_until agent 'shows Codex' || fail menu-codex
click Codex || fail codex
within=60 wait_for 'shows "Message…"' || fail no-composer
composer=$(settled at "Message…")
focus_composer() {
  set -- $composer
  xdotool mousemove --window "$wid" "$1" "$2" click 1; sleep 0.3
  press ctrl+a; press BackSpace
  within=30 wait_for "! grep -q '^xxxxxxxxxx' '$scr'" || fail composer-not-emptied
}
for name in slow late unlisted incr never; do
  own $name
  focus_composer
  before=$(count "$no_answer")
  press ctrl+v
  shoot "during-composer-$name" > /dev/null
  went_on composer $name
  case $name in
    incr)
      within=60 wait_for 'shows "Instruction exceeds 64 KiB; shorten it before sending."' && echo "composer took the text of incr";;
    never)
      within=30 wait_for '[ $(count "$no_answer") -gt $before ]' && echo "composer said no answer from never"
      shoot said-composer-never > /dev/null;;
    *)
      within=30 wait_for "in_field '$(cat "$out/text-$name")' ${composer#* }" && echo "composer took the text of $name";;
  esac
  kept $name
  if [ $name = incr ]; then
    # All of it: the composer's text copied back is the 8 MB. xclip ends once the window has
    # taken the clipboard from it.
    press ctrl+a; press ctrl+c
    within=60 wait_for '! kill -0 $owner 2>/dev/null' || echo "failed copied-back"
    within=60 wait_for '[ "$(timeout 20 xclip -o -selection clipboard 2>/dev/null | wc -c)" = 8388608 ]' &&
      echo "composer holds all 8388608 bytes of incr"
  fi
  disown_owner
done
focus_composer
# A terminal running bash, which holds the keyboard.
click_until agent 'shows "Terminal / provider TUI"' || fail terminal-menu
click "Terminal / provider TUI"
wait_for 'shows "Executable (installed name or full path)"' || fail launch-form
set -- $(settled at "Executable (installed name or full path)"); [ $# -eq 2 ] || fail executable-field
click_xy "$1" $(( $2 + 25 ))
xdotool type --delay 30 bash
within=30 wait_for 'shows bash' || fail executable-typed
click Launch || fail launch
wait_for '! shows "Executable (installed name or full path)" && shows "Type a line for this process…"' || fail terminal-started
click_until "Capture keyboard" 'shows "Keyboard captured"' || fail capture
for name in slow late unlisted incr never; do
  own $name
  case $name in incr) said="Input exceeds 16 KiB; split the paste";; never) said=$no_answer;; *) said="";; esac
  before=$(count "${said:-@none@}")
  press ctrl+v
  shoot "during-terminal-$name" > /dev/null
  went_on terminal $name
  if [ -n "$said" ]; then
    within=30 wait_for '[ $(count "$said") -gt $before ]' && echo "terminal said why for $name"
  else
    within=30 wait_for "grep -qF -- '$(cat "$out/text-$name")' '$scr'" && echo "terminal took the text of $name"
    press ctrl+u
    within=10 wait_for "! grep -qF -- '$(cat "$out/text-$name")' '$scr'" || fail "line-kept-$name"
  fi
  kept $name
  disown_owner
done
echo "lived"
finish
)SH";

// Owners that answer at once: xclip holding a word, and an x_client.py owner with no gate. Each is
// pasted by Ctrl+V, by Shift+Insert and by a Ctrl+V whose V is held 120 ms as a person holds it,
// into a Codex agent's composer, the launch dialog's "Executable" field and a bash terminal.
// Then a late paste asked in one terminal while the keyboard goes to another: the text is typed in
// neither, and the status line says it was not put in.
//   own_now NAME      starts the owner NAME ("word": xclip; "served": x_client.py serve, answering
//                     at once; "switch": x_client.py serve, sending its text once "$out/gate-switch"
//                     exists) and waits until it holds the clipboard
//   paste WAY         ctrl+v, shift+Insert, or held (Ctrl+V with V held 120 ms)
const char* kAtOnceFlow = R"SH(
printf %s xclip-word > "$out/text-word"
printf %s served-at-once > "$out/text-served"
printf %s sent-after-the-switch > "$out/text-switch"
own_now() {
  rm -f "$out/held-$1" "$out/answered-$1"
  case $1 in
    word)
      xclip -quiet -selection clipboard -i "$out/text-word" 2>/dev/null & owner=$!
      wait_for '[ "$(timeout 10 xclip -o -selection clipboard 2>/dev/null)" = xclip-word ]' || fail owner-word;;
    served)
      client serve "$out/text-served" "$out/held-served" --answered "$out/answered-served" & owner=$!
      wait_for '[ -e "$out/held-served" ]' || fail owner-served;;
    switch)
      rm -f "$out/gate-switch"
      client serve "$out/text-switch" "$out/held-switch" --answered "$out/answered-switch" --gate "$out/gate-switch" &
      owner=$!
      wait_for '[ -e "$out/held-switch" ]' || fail owner-switch;;
  esac
}
paste() {
  case $1 in
    held) xdotool keydown ctrl; sleep 0.1; xdotool keydown v; sleep 0.12; xdotool keyup v; sleep 0.1; xdotool keyup ctrl
          sleep 0.2;;
    *) press "$1";;
  esac
}
start
window_opened
wait_for 'shows agent' || fail no-title-bar
click_until agent 'shows Codex' || fail menu-codex
click Codex || fail codex
within=60 wait_for 'shows "Message…"' || fail no-composer
composer=$(settled at "Message…")
# Clicks the composer and empties it, until it holds the keyboard: an emptied field that does shows
# no "Message…" hint. A loaded window may still be laying out the conversation it has just opened
# (two readings of the screen 0.2 s apart can come from one slow frame), so a missed click reads the
# composer's place anew and clicks again.
empty_composer() {
  local try
  for try in 1 2 3; do
    shows "Message…" && composer=$(settled at "Message…")
    set -- $composer
    xdotool mousemove --window "$wid" "$1" "$2" click 1; sleep 0.3
    press ctrl+a; press BackSpace
    within=10 wait_for "! in_field '$text' $2 && ! shows 'Message…'" && return 0
  done
  return 1
}
for name in word served; do
  own_now $name
  text=$(cat "$out/text-$name")
  for way in ctrl+v shift+Insert held; do
    empty_composer || fail composer-not-emptied
    set -- $composer
    paste $way
    within=20 wait_for "in_field '$text' $2" && echo "composer took $name by $way"
  done
  disown_owner
done
click_until agent 'shows "Terminal / provider TUI"' || fail terminal-menu
click "Terminal / provider TUI"
wait_for 'shows "Executable (installed name or full path)"' || fail launch-form
set -- $(settled at "Executable (installed name or full path)"); [ $# -eq 2 ] || fail executable-field
field_x=$1 field_y=$(( $2 + 25 ))
click_xy $field_x $field_y
for name in word served; do
  own_now $name
  text=$(cat "$out/text-$name")
  for way in ctrl+v held; do
    press ctrl+a; press BackSpace
    within=30 wait_for "! in_field '$text' $field_y" || fail executable-not-emptied
    paste $way
    within=20 wait_for "in_field '$text' $field_y" && echo "executable field took $name by $way"
  done
  disown_owner
done
press ctrl+a; press BackSpace
xdotool type --delay 30 bash
within=30 wait_for 'shows bash' || fail executable-typed
click Launch || fail launch
wait_for '! shows "Executable (installed name or full path)" && shows "Type a line for this process…"' || fail terminal-started
click_until "Capture keyboard" 'shows "Keyboard captured"' || fail capture
for name in word served; do
  own_now $name
  text=$(cat "$out/text-$name")
  for way in ctrl+v held; do
    paste $way
    within=20 wait_for "grep -qF -- '$text' '$scr'" && echo "terminal took $name by $way"
    press ctrl+u
    within=10 wait_for "! grep -qF -- '$text' '$scr'" || fail "line-kept-$name"
  done
  disown_owner
done
# Agent 2, a second bash terminal; the paste is asked in Agent 1, and the keyboard goes to Agent 2
# before its text comes.
# The launch form keeps the last launch's executable.
click_until agent 'shows "Terminal / provider TUI"' || fail second-terminal-menu
click "Terminal / provider TUI"
wait_for 'shows "Executable (installed name or full path)" && shows bash' || fail second-launch-form
click Launch || fail second-launch
wait_for '! shows "Executable (installed name or full path)" && shows_right "Agent 2"' || fail second-terminal-started
# Shows the terminal NAME from its entry in the sidebar, and gives it the keyboard.
capture() {
  local at_left; at_left=$(settled awk -F'\t' -v t="$1" '$1==t && $4<230 { printf "%d %d", ($2+$4)/2, ($3+$5)/2; exit }' "$scr")
  set -- "$1" $at_left; [ $# -eq 3 ] || return 1
  click_xy "$2" "$3"
  within=10 wait_for "shows_right '$1'" || return 1
  click_until "Capture keyboard" 'shows "Keyboard captured"'
}
capture "Agent 1" || fail capture-first
own_now switch
before=$(count "The pasted text was not put in")
press ctrl+v
capture "Agent 2" || fail capture-second
touch "$out/gate-switch"
within=30 wait_for '[ -e "$out/answered-switch" ]' || fail switch-not-sent
within=20 wait_for '[ $(count "The pasted text was not put in") -gt $before ]' && echo "said the paste was not put in"
sleep 1
grep -qF -- sent-after-the-switch "$scr" || echo "agent 2 got nothing"
shoot switched-second > /dev/null
capture "Agent 1" || fail capture-first-again
sleep 1
grep -qF -- sent-after-the-switch "$scr" || echo "agent 1 got nothing"
shoot switched-first > /dev/null
disown_owner
echo "lived"
finish
)SH";

TEST(ClipboardWindow, AnOwnerThatAnswersAtOncePastesIntoEveryFieldAndALatePasteStaysWithItsTerminal) {
  for (const char* tool : {"Xvfb", "xdotool", "openbox", "xclip", "xprop"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  const WindowPlaces places = window_places("loomhall-window-paste-now", "window-paste-now");
  const XvfbRun result = run_window(places, (std::string(kClipboardHands) + kAtOnceFlow).c_str(), {},
                                    {{"LOOMHALL_SOURCE", std::string(build_paths::source_dir())}}, 400s);
  const std::string& said = result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(places.out / "stderr");
  EXPECT_NE(said.find("lived"), std::string::npos) << said;
  for (const char* name : {"word", "served"}) {
    for (const char* way : {"ctrl+v", "shift+Insert", "held"}) {
      const std::string by = std::string(name) + " by " + way;
      EXPECT_NE(said.find("composer took " + by), std::string::npos) << said;
      if (std::string_view(way) == "shift+Insert") continue;
      EXPECT_NE(said.find("executable field took " + by), std::string::npos) << said;
      EXPECT_NE(said.find("terminal took " + by), std::string::npos) << said;
    }
  }
  for (const char* line : {"said the paste was not put in", "agent 2 got nothing", "agent 1 got nothing"})
    EXPECT_NE(said.find(line), std::string::npos) << said;
}

TEST(ClipboardWindow, AnotherProgramsTextComesIntoTheComposerAndTheTerminalWhileFramesGoOnAndItsOwnerKeepsIt) {
  for (const char* tool : {"Xvfb", "xdotool", "openbox", "xclip", "xprop"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  const WindowPlaces places = window_places("loomhall-window-paste", "window-paste");
  const XvfbRun result = run_window(places, (std::string(kClipboardHands) + kPasteFlow).c_str(), {},
                                    {{"LOOMHALL_SOURCE", std::string(build_paths::source_dir())}}, 400s);
  const std::string& said = result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(places.out / "stderr");
  EXPECT_NE(said.find("lived"), std::string::npos) << said;
  for (const char* name : {"slow", "late", "unlisted", "incr", "never"}) {
    const std::string owner(name);
    for (const char* where : {"composer", "terminal"}) {
      const std::string place(where);
      SCOPED_TRACE(place + " " + owner);
      if (owner == "never") {
        const std::string line = place == "composer" ? "composer said no answer from never" : "terminal said why for never";
        EXPECT_NE(said.find(line), std::string::npos) << said;
      } else if (owner == "incr" && place == "terminal") {
        EXPECT_NE(said.find("terminal said why for incr"), std::string::npos) << said;
      } else {
        EXPECT_NE(said.find(place + " took the text of " + owner), std::string::npos) << said;
      }
      EXPECT_NE(said.find("frames went on: " + place + " " + owner), std::string::npos) << said;
    }
    // Once after the composer's paste and once after the terminal's.
    std::size_t lived = 0, held = 0;
    for (std::size_t at = said.find("owner " + owner + " lived"); at != std::string::npos;
         at = said.find("owner " + owner + " lived", at + 1))
      ++lived;
    for (std::size_t at = said.find("owner " + owner + " still holds the clipboard"); at != std::string::npos;
         at = said.find("owner " + owner + " still holds the clipboard", at + 1))
      ++held;
    EXPECT_EQ(lived, 2u) << owner << "\n" << said;
    EXPECT_EQ(held, 2u) << owner << "\n" << said;
  }
  EXPECT_NE(said.find("composer holds all 8388608 bytes of incr"), std::string::npos) << said;
}

}  // namespace

}  // namespace window_clipboard_test
