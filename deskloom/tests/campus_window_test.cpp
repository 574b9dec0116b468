// The campus in the real application window under a private X server, driven by xdotool as a
// person would: a room is dragged by its header (its frame is saved), the desk wheel opens over
// "Add agent" and starts a Codex agent (the scripted app server as "codex" on PATH), and that
// agent's desk is dragged to a new spot (its position is saved in the collaboration graph).

#include <gtest/gtest.h>

#include <string>

#include "base/build_paths.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace campus_window_test {

namespace {

namespace fs = std::filesystem;
using namespace window_test;

const char* kFlow = R"SH(
fixture_codex
# A press, a move in steps and a release, as a hand drags.
drag() {
  xdotool mousemove --window "$wid" "$1" "$2" mousedown 1; sleep 0.3
  for i in 1 2 3 4 5 6; do
    xdotool mousemove --window "$wid" $(( $1 + ($3 - $1) * i / 6 )) $(( $2 + ($4 - $2) * i / 6 )); sleep 0.15
  done
  sleep 0.3; xdotool mouseup 1; sleep 0.6
}
start
window_opened
wait_for 'shows "Add agent"' || fail no-campus
shoot campus
# Whether the settings file, written on the first change, holds a match for $1.
saved() { f=$(find "$HOME" -name workspaces.json | head -n 1); [ -n "$f" ] && tr -d ' \n\t' < "$f" | grep -q "$1"; }
# The first room's title plate straddles its top edge: its header strip lies just below it.
set -- $(at "BUILD")
[ -n "${1:-}" ] || fail no-room-title
drag $(( $1 - 30 )) $(( $2 + 9 )) $(( $1 - 10 )) $(( $2 + 9 ))
wait_for "saved '\"room_frames\":{\"0\"'" && echo "room frame saved"
shoot moved
set -- $(at "Add agent")
add_x=$1; add_y=$2
click_xy "$1" "$2"
sleep 0.8
shoot wheel
press Return
# The agent's name ("Codex" and its number) shows on its desk.
wait_for "grep -q '^Codex [0-9][0-9]*	' '$scr'" && echo "agent started"
sleep 1
shoot started
# The new agent's desk is in the room whose "Add agent" opened the wheel, above that button: the
# centre of its name plate, which shows the agent's name ("Codex" and its number).
set -- $(awk -F'\t' -v x="$add_x" -v y="$add_y" '$1 ~ /^Codex [0-9]+$/ && ($2+$4)/2 > x - 300 && ($2+$4)/2 < x + 300 && $5 < y { printf "%d %d", ($2+$4)/2, ($3+$5)/2; exit }' "$scr")
if [ -n "${1:-}" ]; then
  drag "$1" "$(( $2 + 40 ))" "$(( $1 + 120 ))" "$(( $2 + 160 ))"
  within=10 wait_for "saved '\"positions\":{\"'" && echo "desk placed"
fi
shoot placed
finish
)SH";

TEST(CampusWindow, RoomsAndDesksAreDraggedAndTheWheelStartsAnAgent) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const WindowPlaces places = window_places("loomhall-campus-window", "campus-window");
  const fs::path& out = places.out;
  const XvfbRun result = run_window(places, kFlow, {}, {{"LOOMHALL_SOURCE", std::string(build_paths::source_dir())}});
  const std::string& said = result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(out / "stderr");
  EXPECT_NE(said.find("room frame saved"), std::string::npos) << said;
  EXPECT_NE(said.find("agent started"), std::string::npos) << said;
  EXPECT_NE(said.find("desk placed"), std::string::npos) << said;
  for (const char* shot : {"campus", "moved", "wheel", "placed"}) {
    ASSERT_TRUE(fs::exists(out / (std::string(shot) + ".png"))) << shot << "\n" << said;
    EXPECT_TRUE(picture(out / (std::string(shot) + ".png"))) << shot;
  }
}

}  // namespace

}  // namespace campus_window_test
