// Two computers end to end: two real windows of the whole application, each in a network namespace
// of its own behind NAT with its own X server, keyring, home and candidate profile, both signed in
// to the same account at the loopback identity service. The public side holds the loopback
// discovery service with its signaling gateway and coturn (deskloom/tests/two_computers.py builds
// it all once). The host ("Studio desk") publishes its workspace with administration on; the
// viewer ("Travel laptop") finds it in its sidebar, opens it over a direct path and sees the host's
// three rooms on its floor. The host starts a terminal agent; from the viewer a line is typed into
// it, the agent is moved to another room and a task is created on the board, each seen on the
// host too. The host gives a Codex agent (the real Codex against the scripted model server, both
// in the host's namespace) work that asks to run a command; the viewer approves it on the agent's
// approval card, and the host shows the command run and the agent's turn ended. The viewer reads
// the host project's Git diff, as the host does. Then the viewer starts again allowed to use the
// relay only and opens the workspace through coturn. The host's program is killed while a line is
// on its way, with nothing to tell the gateway, which goes on renewing: the viewer notices the
// silence and shows its last view, reaches the host started again, shows the floor again, and the
// line settles with the host's answer, run at most once. Last the host's program is stopped
// (SIGSTOP): the viewer notices it the same way and meets it again once it runs. Every window but
// the killed one ends as asked, and no window's standard error holds a sanitizer's report.
//
// Every wait is bounded by what it waits for, with room for a machine at load 30; a wait that ran
// out prints which one ("failed NAME"), and so does the journey's own limit ("failed time limit
// while waiting for ...").

#include <gtest/gtest.h>

#include "base/build_paths.hpp"
#include "python_script.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace two_computers_window_test {

namespace {

namespace fs = std::filesystem;

// The journey runs in the test's own namespace and drives each side's window through that side's
// X server; `side NAME` makes NAME the window that the screen functions act on.
// The hands of both sides, shared with bench/remote_keystroke.py, which reads them from here.
const char* kSides = R"SH(
cur=""; pid_host=""; pid_viewer=""
# The windows left running when the journey ends are ended by the driver, each given time to exit.
side() {
  [ -n "$cur" ] && eval "wid_$cur=\${wid:-}"
  cur="$1"; out="$root/$1"; scr="$out/screen"; prog="$out/prog"
  . "$out/vars"; export DISPLAY="$display"
  eval "pid=\${pid_$1:-} wid=\${wid_$1:-}"
}
# xdotool reaches the side's X server from inside that side's namespace.
xdotool() { ip netns exec "$ns" /usr/bin/xdotool "$@"; }
open_window() {
  start; eval "pid_$cur=$pid"
  wait_for 'shows "Application settings"' || { echo "failed $cur no-window"; exit 1; }
  wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
}
sign_in() {
  wait_for 'shows "Sign in to Verlith"' || fail "$cur sign-in-offered"
  click "Application settings"
  click_until "Sign in to Verlith" 'shows "Signed in"' || fail "$cur sign-in"
}
hosting() { grep -q "^Workspace host readiness: .* listener=true" "$out/stderr"; }
# Whether a run reading $1 lies inside the window, above the notification strip.
in_sight() { set -- $(at "$1"); [ $# -eq 2 ] && [ "$2" -gt 40 ] && [ "$2" -lt 760 ]; }
# The host's three rooms on the viewer's floor: the workspace document has arrived. The session
# shows "Connected" with the record stream, a moment before the document's first batch.
floor_shown() { shows BUILD && shows REVIEW && shows RESEARCH; }
count() { grep -c "^$1	" "$scr" 2>/dev/null; }
# Whether the floor draws the occupant NAME in the room labelled ROOM (within its width of it).
in_room() {
  awk -F'\t' -v a="$1" -v r="$2" '$1==r && $2>240 && $2<880 { rx=($2+$4)/2 } $1==a && $2>240 && $2<880 { ax=($2+$4)/2 }
    END { d=ax-rx; exit !(rx && ax && d<110 && d>-110) }' "$scr"
}
# Whether a run holds TEXT, and a click on the first that does.
containing() { awk -F'\t' -v t="$1" 'index($1, t) { f=1 } END { exit !f }' "$scr"; }
click_containing() {
  set -- $(settled awk -F'\t' -v t="$1" 'index($1, t) { printf "%d %d", ($2+$4)/2, ($3+$5)/2; exit }' "$scr")
  [ $# -eq 2 ] || return 1; click_xy "$1" "$2"
}
# The host signs in, allows administration from its other devices and hosts its workspace.
publish_with_administration() {
  side host; open_window; sign_in
  wait_for hosting || fail hosting
  wait_for 'shows "Discovery is live"' || fail host-discovery
  # The checkbox lies below the sign-in's panel: the page scrolls down to it first.
  xdotool mousemove --window "$wid" 800 500 click --repeat 4 --delay 50 5
  wait_for 'in_sight "Allow workspace administration from my signed-in devices"' || fail administration-shown
  click "Allow workspace administration from my signed-in devices"
  wait_for 'grep -rqs "\"remote_administration\": *true" "$home/profile"' || fail administration
}
# The host starts a terminal agent, "Agent 1" running bash, in its first room.
start_terminal_agent() {
  click campus || fail host-campus
  start_terminal "Agent 1"
}
)SH";

const char* kJourney = R"SH(
set -u
root="$1"; fixtures="$2"; peers="$3"

# The host's Codex reaches its model server on the loopback of the host's namespace.
side host; pid=$$ scripted_codex "$ns"

# The host signs in, allows administration from its other devices and hosts its workspace.
publish_with_administration
shoot published

# The viewer signs in and finds the host's workspace online in its sidebar.
side viewer; open_window; sign_in
wait_for 'shows "Discovery is live" && shows "DESKFORGE · Studio desk"' || fail rows
wait_for hosting || fail viewer-hosting
xdotool mousemove --window "$wid" 800 500
shoot rows

# It opens the workspace: the session finds the direct link between the two computers.
click "DESKFORGE · Studio desk"
wait_for 'grep -q "^Connected directly" "$out/remote"' || fail connected
wait_for floor_shown || fail floor
xdotool mousemove --window "$wid" 800 500
shoot opened
# The host lists the viewer's computer among the account's devices, with administration on.
side host
xdotool mousemove --window "$wid" 800 500 click --repeat 4 --delay 50 5
wait_for 'shows "Travel laptop Online"' || fail host-sees-viewer
shoot serving

# The viewer creates a room on the host: the room is on the viewer's floor and on the host's.
click campus || fail room-host-floor
side viewer
click "Room name" || fail room-name
xdotool type --delay 30 Night
within=5 wait_for 'shows Night' || fail room-name-typed
click "Create room" || fail room-create
wait_for 'containing "Completed: Host room created"' || fail room-created
wait_for 'floor_shown && shows NIGHT' || fail viewer-room
xdotool mousemove --window "$wid" 800 500
shoot room
side host
wait_for 'shows NIGHT' || fail host-room
shoot host-room

# The host starts a terminal agent (bash) in its first room; the viewer's floor shows it.
start_terminal_agent
side viewer
wait_for 'shows "Agent 1"' || fail viewer-sees-terminal
# Opening it on the floor puts its screen beside the floor; a line typed there runs on the host.
click_until "Agent 1" 'shows "Send line"' || fail remote-terminal
# The line field moves down once the terminal's document brings its activity row and its screen.
wait_for 'shows "Save activity" && shows "Live output"' || fail remote-screen
click "Type a line for this process…"
xdotool type --delay 30 "echo remote-\$((40+2))"
press Return
wait_for 'shows remote-42' || fail remote-echo
xdotool mousemove --window "$wid" 800 500
shoot terminal
side host
wait_for 'shows remote-42' || fail host-echo
shoot host-terminal

# The viewer moves the terminal agent to the second room; the host's agent is there.
side viewer
click_until "Terminal name and room" 'shows "Save terminal name and room"' || fail move-section
click_right Build || fail move-rooms
within=30 wait_for 'shows_right Review' || fail move-rooms-open
click_right Review
within=30 wait_for '! shows_right Research' || fail move-chosen
click "Save terminal name and room" || fail move-save
wait_for 'in_room "Agent 1" REVIEW' || fail viewer-moved
xdotool mousemove --window "$wid" 800 500
shoot moved
side host
wait_for 'in_room "Agent 1" REVIEW' || fail host-moved
shoot host-moved

# A task created on the viewer's board is on the host's board.
side viewer
click tasks || fail viewer-tasks
click_until "New task" 'shows "Create task"' || fail new-task
click "Task title" || fail task-title
xdotool type --delay 30 "Write the release notes"
within=30 wait_for 'shows "Write the release notes"' || fail task-typed
# The host takes a task only with its instructions and acceptance criteria.
click Instructions || fail task-instructions
xdotool type --delay 30 "List what changed"
click "Acceptance criteria" || fail task-acceptance
xdotool type --delay 30 "Every change is listed"
within=30 wait_for 'shows "Every change is listed"' || fail task-acceptance-typed
click "Create task"
# The field empties once the board took the task; its card carries the title.
wait_for 'shows "Task title" && [ "$(count "Write the release notes")" -ge 1 ]' || fail task-created
xdotool mousemove --window "$wid" 800 500
shoot task
# The host's managed tasks are on its workspace manager's board.
side host
click "⋯" || fail host-menu
wait_for 'shows "Workspace manager"' || fail host-menu-open
click "Workspace manager" || fail host-manager
wait_for 'shows "Write the release notes"' || fail host-task
shoot host-task

# The host's project is a Git repository with a change (the viewer reads its diff below).
folder=$(ls -d "$home"/profile/scratch)
git -C "$folder" init -q && printf 'first line\n' > "$folder/notes.md" &&
  git -C "$folder" add notes.md && git -C "$folder" -c user.name=Host -c user.email=host@example.com commit -qm notes &&
  printf 'first line\nsecond line from the host\n' > "$folder/notes.md" || fail git-repository
# The host starts a Codex agent and gives it work, which asks to run a command; the host waits.
click campus || fail host-campus
click_until agent 'shows Codex' || fail codex-menu
click Codex
wait_for 'shows Ready && shows "Message…"' || fail codex-ready
codex=$(grep -o '^Codex [0-9]*	' "$scr" | head -n 1 | tr -d '\t')
[ -n "$codex" ] || fail codex-name
say run-approval || fail codex-say
wait_for 'shows "Always approve matching commands"' || fail host-approval
shoot host-approval
# The viewer opens the agent on its floor and approves the command on its approval card.
side viewer
click campus || fail viewer-campus
wait_for "floor_shown && shows '$codex'" || fail viewer-sees-codex
click_until "$codex" 'shows Approve' || fail viewer-approval
xdotool mousemove --window "$wid" 800 500
shoot approval
click Approve || fail approve
# The command ran on the host, in its project folder, and the agent's turn ended with its reply.
side host
wait_for '[ -f "$home/profile/scratch/approved-by-rule.txt" ]' || fail approved-command
wait_for 'grep -q "^Finished call" "$scr" && ! shows "Always approve matching commands"' || fail host-turn-ended
shoot host-approved
side viewer
wait_for 'grep -q "^Finished call" "$scr" && ! shows Approve && ! shows "Awaiting command…"' || fail viewer-turn-ended
xdotool mousemove --window "$wid" 800 500
shoot approved
# The viewer opens the terminal agent again.
click_until "Agent 1" 'shows "Type a line for this process…"' || fail terminal-again

# The viewer reads the host project's diff.
side viewer
click "File changes" || fail viewer-file-changes
wait_for 'containing notes.md' || fail viewer-changes
click_containing notes.md || fail viewer-change
wait_for 'containing "second line from the host"' || fail viewer-diff
shoot diff
side host
click "File changes" || fail host-file-changes
wait_for 'containing notes.md' || fail host-changes
click_containing notes.md
wait_for 'containing "second line from the host"' || fail host-diff
shoot host-diff
# The viewer goes back to its floor.
side viewer
xdotool key Escape
click_until campus floor_shown || fail viewer-floor
side host
host_home=$home

# The viewer starts again allowed to use the relay only: the same workspace opens through coturn.
side viewer
finish; mv "$out/stderr" "$out/stderr.direct"; rm -f "$out/remote"
export VIEWER_FORCE_RELAY=1; open_window
wait_for 'shows "DESKFORGE · Studio desk"' || fail relay-rows
wait_for hosting || fail relay-viewer-hosting
click "DESKFORGE · Studio desk"
wait_for 'grep -q "^Connected via relay" "$out/remote"' || fail relayed
wait_for floor_shown || fail relayed-floor
xdotool mousemove --window "$wid" 800 500
shoot relayed

# A line sent from the viewer as the host's program is killed runs at most once: once the viewer
# has reconnected, its command settles with the host's receipt (done, uncertain or refused).
click_until "Agent 1" 'shows "Type a line for this process…"' || fail relay-terminal
click "Type a line for this process…" || fail break-line
xdotool type --delay 30 "echo once >> once"
within=30 wait_for "shows 'echo once >> once'" || fail break-typed
xdotool key Return

# The host's program is killed behind its NAT. Nothing tells the gateway, which goes on renewing
# the session; the viewer, hearing nothing from the host, shows its last view. Then the host is
# started again, still signed in, and the viewer reaches the new one through the relay.
side host
kill -KILL $pid; wait $pid 2>/dev/null
side viewer
wait_for 'grep -q "^Reconnecting… Last synchronized view" "$out/remote"' || fail reconnecting
shoot reconnecting
side host
mv "$out/stderr" "$out/stderr.killed"; open_window
wait_for hosting || fail host-back
side viewer
wait_for 'grep -q "^Connected via relay" "$out/remote"' || fail resumed
wait_for floor_shown || fail resumed-floor
wait_for '! shows "Waiting for host receipt; the line remains here until the host confirms the write."' ||
  fail break-receipt
# The host's shell runs in its project folder.
[ "$(cat "$host_home/profile/scratch/once" 2>/dev/null | wc -l)" -le 1 ] || fail break-ran-twice
# The host started again without the terminal agent: its answer takes the old screen's place.
wait_for 'shows "Terminal no longer exists on this host"' || fail gone-terminal
shoot resumed

# The host's program is stopped (SIGSTOP): it sends nothing and answers nothing, and the gateway
# still renews. The viewer shows its last view; once the host runs again the two meet again.
side host
kill -STOP $pid
side viewer
wait_for 'grep -q "^Reconnecting… Last synchronized view" "$out/remote"' || { kill -CONT $pid_host; fail frozen; }
shoot frozen
kill -CONT $pid_host
wait_for 'grep -q "^Connected via relay" "$out/remote"' || fail thawed
wait_for floor_shown || fail thawed-floor

side viewer; finish
side host; finish
exit 0
)SH";

TEST(TwoComputersWindow, TheViewerOpensTheHostsWorkspaceDirectlyAndThroughTheRelayAndOutlastsTheHostsKillAndFreeze) {
  for (const char* tool : {"Xvfb", "xdotool", "gnome-keyring-daemon", "dbus-run-session", "curl", "turnserver", "nft"}) {
    if (!window_test::have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const fs::path out = window_test::fresh_out("two-computers-window");
  test_support::PythonScript driver{"deskloom/tests/two_computers.py", "two-computers"};
  const std::string journey =
      driver.file("journey.sh", std::string(window_test::kShellFunctions) + window_test::kScreenFunctions +
                                    window_test::kScriptedCodex + kSides + kJourney);
  const std::string said = driver.run({out.string(), std::string(build_paths::binary_dir()) + "/deskloom_window",
                                       journey, std::string(build_paths::source_dir()) + "/runtime/tests/fixtures",
                                       window_test::peers_bin().string()});
  SCOPED_TRACE(said + "\n--- host\n" + window_test::slurp(out / "host/stderr") + "\n--- viewer\n" +
               window_test::slurp(out / "viewer/stderr"));
  ASSERT_FALSE(said.starts_with("unavailable")) << said;
  // A sanitizer's report in any window's standard error fails the journey; its first lines.
  std::string reports;
  for (std::size_t at = said.find("failed sanitizer"); at != std::string::npos; at = said.find("failed sanitizer", at + 1))
    reports += said.substr(at, said.find("\nfailed", at + 1) - at) + "\n";
  EXPECT_TRUE(reports.empty()) << reports;
  EXPECT_EQ(said.find("failed"), std::string::npos);
  for (const char* shot : {"host/published", "viewer/rows", "viewer/opened", "host/serving", "viewer/terminal",
                           "host/host-terminal", "viewer/moved", "host/host-moved", "viewer/task", "host/host-task",
                           "host/host-approval", "viewer/approval", "host/host-approved", "viewer/approved",
                           "viewer/diff", "host/host-diff", "viewer/relayed", "viewer/reconnecting", "viewer/resumed",
                           "viewer/frozen"}) {
    EXPECT_TRUE(window_test::picture(out / (std::string(shot) + ".png"))) << shot;
  }
}

}  // namespace

}  // namespace two_computers_window_test
