// The real application window under a private X server with openbox as its window manager, typed
// into as people type every day: words, arrows, BackSpace and Delete, Home and End, selections made
// with Shift and typed over, Enter to send, and pastes from a program that answers at once between
// the keys. Each sequence goes into a Codex agent's composer, the find field of its conversation,
// the launch dialog's "Executable" field and a bash terminal, once at a person's pace and once as
// the single burst a typing tool sends; both must leave what a text editor leaves.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace window_typing_test {

namespace {

using namespace window_test;

// openbox, a Codex on PATH that is the app-server fixture logging what it receives, xclip holding
// "pasted" as the clipboard's owner (it answers at once), and the hands of the flow:
//   play PACE STEP...  sends the steps: "t:TEXT" types TEXT ("~" for a space), "k:KEY" presses KEY
//                      (with its modifiers, e.g. k:shift+Left). At the pace "person" the text is
//                      typed 60 to 150 ms a key, each key pressed on its own after such a pause and
//                      a modifier held down around its key; as a "burst" every key of the steps
//                      goes in one xdotool call with no pause
//   typed PLACE PACE NAME EXPECT SENT STEP...  makes PLACE ready for a case ("composer", "find",
//                      "executable": the field focused and emptied; "terminal": its screen cleared),
//                      plays the steps and prints "typed PLACE PACE NAME" once the field holds
//                      EXPECT or the terminal prints a line that is EXPECT, or what it holds when it
//                      never does; with SENT, "sent PLACE PACE NAME" once the composer sent SENT as
//                      a new turn and the turn's reply has come
// Every case ends with a key no state before its end gives: its text cannot be met on the way.
const char* kTypingHands = R"SH(
pid=$$
openbox --sm-disable >/dev/null 2>&1 & wm=$!
owner=""
trap 'kill $wm $owner 2>/dev/null' EXIT
wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' || { echo "failed no-window-manager"; exit 1; }
mkdir -p "$out/bin"
cat > "$out/bin/codex" <<EOS
#!/bin/sh
exec /usr/bin/python3 "$LOOMHALL_SOURCE/runtime/tests/fixture_app_server.py" --log "$out/codex-log" "\$@"
EOS
chmod +x "$out/bin/codex"
export PATH="$out/bin:$PATH"
printf %s pasted > "$out/clip"
xclip -quiet -selection clipboard -i "$out/clip" 2>/dev/null & owner=$!
wait_for '[ "$(timeout 10 xclip -o -selection clipboard 2>/dev/null)" = pasted ]' || { echo "failed owner"; exit 1; }
# The turns the fixture was asked for: their count, then the last one's text.
turns() {
  /usr/bin/python3 - "$out/codex-log" <<'PY'
import json, sys
texts = []
try:
    for line in open(sys.argv[1], encoding="utf-8"):
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if message.get("method") == "turn/start":
            texts.append("".join(part.get("text", "") for part in message["params"]["input"]))
except FileNotFoundError:
    pass
print(len(texts))
print(texts[-1] if texts else "")
PY
}
replies() { grep -c '^Hello from the application-server fixture\.	' "$scr"; }
keysym() { case $1 in '~') echo space;; .) echo period;; -) echo minus;; *) echo "$1";; esac; }
pauses=(0.06 0.09 0.12 0.15 0.075 0.135)
play() {
  local pace=$1 step text key mods m i=0 j gap keys=()
  shift
  for step in "$@"; do
    gap=${pauses[$((i++ % ${#pauses[@]}))]}
    case $pace:$step in
      person:t:*) xdotool type --delay "${gap#0.}" -- "$(printf %s "${step#t:}" | tr '~' ' ')";;
      person:k:*)
        key=${step#k:}; mods=""; [ "${key%+*}" != "$key" ] && mods=$(echo "${key%+*}" | tr '+' ' ')
        for m in $mods; do xdotool keydown "$m"; sleep 0.08; done
        xdotool key "${key##*+}"
        for m in $mods; do sleep 0.08; xdotool keyup "$m"; done;;
      burst:t:*) text=${step#t:}; for ((j = 0; j < ${#text}; j++)); do keys+=("$(keysym "${text:j:1}")"); done;;
      burst:k:*) keys+=("${step#k:}");;
    esac
    [ $pace = person ] && sleep "$gap"
  done
  [ $pace = burst ] && xdotool key --delay 0 "${keys[@]}"
  return 0
}
field_ready() { grep -q '^active 1' "$out/field" 2>/dev/null && [ ! -s "$out/field-text" ]; }
# Focuses the field that the command PLACE finds ("x y") and empties it. The place is found again
# for each try: a dialog a loaded window has just opened may still move.
ready_field() {
  local try at
  for try in 1 2 3; do
    at=$($1)
    set -- "$1" $at
    [ $# -eq 3 ] || { sleep 0.5; continue; }
    click_xy "$2" "$3"
    press ctrl+a; press BackSpace
    within=10 wait_for field_ready && return 0
  done
  return 1
}
# The composer's place is read anew while its "Message…" hint shows: a loaded window may still move
# it after it first settled (the Codex pickers below it come with the model list).
composer_at() { shows "Message…" && composer=$(settled at "Message…"); echo "$composer"; }
# The find bar's field lies left of its "Next"; the launch dialog's field under its label.
find_at() { set -- $(settled at Next); [ $# -eq 2 ] && echo "$(( $1 - 200 )) $2"; }
executable_at() {
  set -- $(settled at "Executable (installed name or full path)")
  [ $# -eq 2 ] && echo "$1 $(( $2 + 25 ))"
}
# A run of the screen that reads exactly TEXT.
shows_line() { awk -F'\t' -v t="$1" '$1==t { f=1 } END { exit !f }' "$scr"; }
typed() {
  local place=$1 pace=$2 name=$3 expect=$4 sent=$5 before replied
  shift 5
  case $place in
    composer|find|executable) ready_field ${place}_at || fail "ready-$place-$name";;
    terminal)
      press ctrl+l
      within=10 wait_for "! shows_line '$expect'" || fail "terminal-not-cleared-$name";;
  esac
  [ -n "$sent" ] && { before=$(turns | head -n 1); replied=$(replies); }
  printf %s "$expect" > "$out/expect"
  play $pace "$@"
  if [ $place = terminal ]; then
    within=20 wait_for "shows_line '$expect'" && echo "typed $place $pace $name" ||
      echo "$place $pace $name printed: $(awk -F'\t' '$2 >= 880 && $1 ~ /echo/ { print $1 }' "$scr" | tail -n 1)"
  else
    within=20 wait_for 'cmp -s "$out/field-text" "$out/expect"' && echo "typed $place $pace $name" ||
      echo "$place $pace $name holds: $(cat "$out/field-text")"
  fi
  if [ -n "$sent" ]; then
    within=20 wait_for '[ "$(turns)" = "$((before + 1))
$sent" ] && [ $(replies) -gt $replied ]' && echo "sent $place $pace $name" ||
      echo "$place $pace $name sent: $(turns | tail -n 1)"
  fi
}
)SH";

const char* kOpenComposer = R"SH(
start
window_opened
wait_for 'shows agent' || fail no-title-bar
click_until agent 'shows Codex' || fail menu-codex
click Codex || fail codex
within=60 wait_for 'shows "Message…"' || fail no-composer
composer=$(settled at "Message…")
)SH";

// The find bar opens under the conversation's "find".
const char* kOpenFind = R"SH(
click_until find 'shows Next' || fail find-bar
)SH";

const char* kOpenLaunch = R"SH(
click_until agent 'shows "Terminal / provider TUI"' || fail terminal-menu
click "Terminal / provider TUI"
wait_for 'shows "Executable (installed name or full path)"' || fail launch-form
)SH";

const char* kOpenTerminal = R"SH(
ready_field executable_at || fail executable-ready
xdotool type --delay 30 bash
within=30 wait_for 'shows bash' || fail executable-typed
click Launch || fail launch
wait_for '! shows "Executable (installed name or full path)" && shows "Type a line for this process…"' || fail terminal-started
click_until "Capture keyboard" 'shows "Keyboard captured"' || fail capture
)SH";

struct TypingCase {
  const char* name;
  const char* places;  // c: the composer, f: the find field, e: the "Executable" field, t: the terminal
  const char* steps;
  const char* expect;  // the field's text, or the line the terminal prints
  const char* sent = "";  // the composer's turn sent on the way
  bool burst = true;      // typed as a burst besides
};

const std::vector<TypingCase>& cases() {
  static const std::vector<TypingCase> table = {
      {"arrows", "cfe", "t:hello k:Left k:Left t:XY k:End t:.", "helXYlo."},
      {"left-twice", "cfe", "t:abc k:Left k:Left k:shift+x k:End t:.", "aXbc."},
      {"backspace-twice", "cfe", "t:abc k:BackSpace k:BackSpace t:z", "az"},
      {"delete-twice", "cfe", "t:abcd k:Home k:Delete k:Delete t:Z", "Zcd"},
      {"home-end", "ce", "t:world k:Home t:hello~ k:End t:.", "hello world."},
      {"typed-over", "cfe", "t:abcdef k:Left k:shift+Left k:shift+Left t:Z", "abcZf"},
      {"selection-erased", "ce", "t:abcdef k:Home k:shift+Right k:shift+Right k:shift+Right k:BackSpace t:1", "1def"},
      {"shift-end", "c", "t:abc~xyz k:Left k:Left k:Left k:shift+End t:done", "abc done"},
      {"sent", "c", "t:sent k:BackSpace t:d1 k:Return t:kept", "kept", "send1"},
      {"pasted", "ce", "t:ab k:ctrl+v t:cd k:ctrl+v k:Home t:1", "1abpastedcdpasted", "", false},
      {"echo-arrows", "t", "t:echo~hello k:Left k:Left t:XY k:End t:. k:Return", "helXYlo."},
      {"echo-backspace", "t", "t:echo~abc k:BackSpace k:BackSpace t:z k:Return", "az"},
      {"echo-delete", "t", "t:echo~abcd k:Left k:Left k:Left k:Delete k:Delete t:Z k:Return", "aZd"},
      {"echo-home-end", "t", "t:world k:Home t:echo~ k:End t:. k:Return", "world."},
      {"echo-pasted", "t", "t:echo~ab k:ctrl+v t:cd k:Home k:Right k:Right k:Right k:Right k:Right t:1 k:Return",
       "1abpastedcd", "", false},
  };
  return table;
}

std::vector<const char*> paces(const TypingCase& c) {
  if (c.burst) return {"person", "burst"};
  return {"person"};
}

// The flow's calls of `typed` for every case typed into `place` (its letter in the table).
std::string typed_in(char place, const char* name) {
  std::string calls;
  for (const TypingCase& c : cases()) {
    if (std::string_view(c.places).find(place) == std::string_view::npos) continue;
    for (const char* pace : paces(c))
      calls += std::string("typed ") + name + " " + pace + " " + c.name + " '" + c.expect + "' '" + c.sent + "' " +
               c.steps + "\n";
  }
  return calls;
}

TEST(TypingWindow, WhatAPersonTypesAndAToolBurstsLeaveTheTextAnEditorLeavesInEveryField) {
  for (const char* tool : {"Xvfb", "xdotool", "openbox", "xclip", "xprop"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  const WindowPlaces places = window_places("loomhall-window-typing-daily", "window-typing-daily");
  const std::string flow = std::string(kTypingHands) + kOpenComposer + typed_in('c', "composer") + kOpenFind +
                           typed_in('f', "find") + kOpenLaunch + typed_in('e', "executable") + kOpenTerminal +
                           typed_in('t', "terminal") + "echo lived\nfinish\n";
  const XvfbRun result =
      run_window(places, flow.c_str(), {}, {{"LOOMHALL_SOURCE", std::string(build_paths::source_dir())}}, 500s);
  const std::string& said = result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(places.out / "stderr");
  EXPECT_NE(said.find("lived"), std::string::npos) << said;
  const std::pair<char, const char*> named[] = {
      {'c', "composer"}, {'f', "find"}, {'e', "executable"}, {'t', "terminal"}};
  for (const TypingCase& c : cases()) {
    for (const auto& [letter, place] : named) {
      if (std::string_view(c.places).find(letter) == std::string_view::npos) continue;
      for (const char* pace : paces(c)) {
        const std::string what = std::string(place) + " " + pace + " " + c.name;
        EXPECT_NE(said.find("typed " + what + "\n"), std::string::npos) << what << " should give " << c.expect << "\n" << said;
        if (*c.sent) {
          EXPECT_NE(said.find("sent " + what + "\n"), std::string::npos) << what << " should send " << c.sent << "\n" << said;
        }
      }
    }
  }
}

}  // namespace

}  // namespace window_typing_test
