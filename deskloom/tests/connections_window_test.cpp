// The connections page in the real application window under a private X server: a connection
// added through the manual form with xdotool and paired with the host's one-time token, a second
// one that fails to reconnect and is then forgotten, the discovered host's card connected with
// "Connect Morvane", and the recent outcomes. An agent of the workspace opens a session on the
// paired connection and "Deny access" closes it at the host; the host goes away and comes back,
// and the discovered connection follows it by itself; closing the window while connected
// disconnects at the host before the window goes; started again, the discovered connection comes
// back by itself and "Reconnect" brings back the paired one with no token.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../../runtime/tests/application_host_support.hpp"
#include "../../runtime/tests/secret_service_test_support.hpp"
#include "base/build_paths.hpp"
#include "base/fs/temp_folder.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace connections_window_test {

namespace {

namespace fs = std::filesystem;
using namespace window_test;

// The helpers read $scr as one text run per line, tab separated: text, left, top, right, bottom.
// For a run "Runner key" from 300,100 to 380,120, right_of gives the point 440 110 and below gives
// 360 134. A step that later ones depend on ends in fail; one that only records a result echoes
// its phrase after && and lets the run go on without it. The phrases and the meaning of $4 to $8
// are shared with the test below, so both change together. Host messages are counted against a
// number taken earlier, because the log still holds the older ones.
const char* kFlow = R"SH(
endpoint="$4"; hostfile="$5"; hostprog="$6"; hostdir="$7"; hostpid="$8"
hostlog="$hostdir/host.log"
statefile="$XDG_RUNTIME_DIR/morvane/agent-host.json"
fixture_codex
# How many messages of method $1 the host has received.
received() { grep -c "\"method\":\"$1\"" "$hostlog"; }
# Whether the window's process has ended (a process not yet waited for stays as a zombie).
ended() { ! ps -o stat= -p "$pid" 2>/dev/null | grep -qv Z; }
# The agent's card in the sidebar's team list, the topmost run there that reads its name (the
# conversation history below the team lists it too).
agent_card() { awk -F'\t' '$1 ~ /^Codex [0-9]+$/ && $2 < 230 && (!y || $3 < y) { y=$3; c=sprintf("%d %d", ($2+$4)/2, ($3+$5)/2) } END { print c }' "$scr"; }
# The page from the sidebar's row (the page's own heading reads the same).
sidebar_row() { awk -F'\t' -v t="$1" '$1==t && $2 < 230 { printf "%d %d", ($2+$4)/2, ($3+$5)/2; exit }' "$scr"; }
to_page() {
  local try
  for try in 1 2 3; do
    set -- $(settled sidebar_row "Application connections"); [ $# -eq 2 ] || return 1
    click_xy "$1" "$2"
    within=10 wait_for 'shows "Packaged sidecar and Agent Runner are ready"' && return 0
  done
  return 1
}
# Ten turns of the wheel over the page: 5 down, 4 up.
wheel() { xdotool mousemove --window "$wid" 800 500; xdotool click --window "$wid" --repeat 10 --delay 50 "$1"; }
right_of() { awk -F'\t' -v t="$1" '$1==t { printf "%d %d", $4+60, ($3+$5)/2; exit }' "$scr"; }
below() { awk -F'\t' -v t="$1" '$1==t { printf "%d %d", $2+60, $5+14; exit }' "$scr"; }
type_into() { local text="$1"; shift; set -- $(settled "$@"); [ $# -eq 2 ] || return 1; click_xy "$1" "$2"; xdotool type --delay 20 "$text"; press Return; }
start
wait_for 'shows "Application connections"' || fail no-window
wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
click_until "Application connections" 'shows "Recent bounded application outcomes"' || fail page
within=20 wait_for 'shows "Morvane is running"' && echo "discovered"
click_until "Advanced: manual connection" 'shows "Add connection metadata"' || fail manual
# A busy window takes typed keys a while after they were sent: each field is filled before the next.
typed_into() { type_into "$@" && wait_for "shows '$1'"; }
add() {
  typed_into "$1" right_of "Connection ID" || return 1
  typed_into "$2" right_of "Display name" || return 1
  typed_into "$3" right_of "Runner key" || return 1
  typed_into "read, write" below "Requested capabilities (comma separated; Host grants the authoritative subset)" || return 1
  shows "Discovery path/reference" || click_until "Reconnect references" 'shows "Discovery path/reference"' || return 1
  typed_into "$4" below "Discovery path/reference" || return 1
  click "Add disconnected connection"
}
add crm "Scripted CRM" deskloom-test "$hostfile" || fail add-crm
wait_for 'grep -q "Scripted CRM" "$scr"' || fail no-crm-card
add notes "Notes app" notes-runner /nonexistent/agent-host.json || fail add-notes
# The new card is added below the open form: down to the end of the page.
wheel 5
wait_for 'grep -q "Notes app" "$scr"' || fail no-notes-card
click "Advanced: manual connection"
click_until "Pair this workspace with a Host" 'shows "Pairing endpoint"' || fail pair-form
typed_into "$endpoint" right_of "Pairing endpoint" || fail endpoint
type_into "pairing-token-7f3a" right_of "One-time connection token" || fail token
click "Pair and connect" || fail pair
within=30 wait_for 'grep -qE "(^|[[:space:]])connected([[:space:]]|$)" "$scr"' && echo "paired"
click "Reconnect" 2 || fail reconnect-notes
within=30 wait_for 'grep -qE "notes[[:space:]]+failed" "$scr"' && echo "notes failed"
sleep 1
shoot connections
# Scrolled to its end, the page's last outcome line stands clear above the notification strip.
wheel 5
wait_for 'grep -q "^notes · refused" "$scr"' && echo "last outcome shown"
line_bottom=$(awk -F'\t' '/^(notes|crm) · / && $5 > b { b = $5 } END { print b }' "$scr")
strip_label=$(awk -F'\t' '$1 == "Notifications" { print $3; exit }' "$scr")
# The strip's top edge is 6 points above its label; the line keeps a margin of 16 to it.
[ -n "$line_bottom" ] && [ -n "$strip_label" ] && [ "$line_bottom" -le "$((strip_label - 6 - 16))" ] &&
  echo "above the strip"
shoot end
# Forget asks first; confirmed, the failed card (the page's last) goes.
last_at() { awk -F'\t' -v t="$1" '$1==t { x=($2+$4)/2; y=($3+$5)/2 } END { if (y) printf "%d %d", x, y }' "$scr"; }
set -- $(settled last_at "Forget…"); [ $# -eq 2 ] || fail forget
click_xy "$1" "$2"
wait_for 'shows "Confirm forget"' || fail confirm-shown
click "Confirm forget" || fail confirm-forget
wait_for '! grep -q "Notes app" "$scr"' && echo "forgotten"
# Back at the top, one click connects the discovered host.
wheel 4
click_until "Connect Morvane" '! shows "Connect Morvane"' || fail connect-morvane
within=30 wait_for 'grep -qE "morvane[[:space:]]+connected" "$scr"' && echo "morvane connected"
sleep 1
shoot morvane

# An agent of the workspace asks the paired application for its actions, which opens its session
# there; "Deny access" on that card closes the session at the host.
click_until agent 'shows Codex' || fail agent-menu
click Codex
wait_for 'shows "Message…"' || fail agent-ready
say 'call application_actions {"connection_id":"crm"}' || fail say-crm
wait_for 'grep -q "Tool application_actions answered" "$scr"' || fail crm-call
[ "$(received session.open)" -ge 1 ] && echo "session opened at the host"
to_page || fail page-again
wait_for 'grep -q "1 active session(s)" "$scr"' || fail session-shown
click "Deny access" || fail deny
wait_for 'grep -q "Desktop owner denied application access" "$hostlog"' && echo "session closed at the host"
wait_for '! grep -q "1 active session(s)" "$scr"' && echo "no session left"
shoot denied
wheel 5
wait_for 'grep -q "^crm · [a-z]* · Application deny completed" "$scr"' && echo "deny recorded"
wheel 4

# The host goes away. The agent's next call, on the discovered connection, finds it gone; once
# the host is back on a new port, the discovered connection follows it without being asked.
kill "$hostpid"
set -- $(settled agent_card); [ $# -eq 2 ] || fail agent-card
click_xy "$1" "$2"
wait_for 'shows "Message…"' || fail agent-again
say 'call application_actions {"connection_id":"morvane"}' || fail say-morvane
wait_for 'grep -q "Tool application_actions refused" "$scr"' && echo "call found the host gone"
to_page || fail page-lost
wait_for 'grep -qE "morvane[[:space:]]+failed" "$scr"' && echo "morvane failed"
shoot host-gone
# A discovered connection comes back through the host's discovery pairing or its credential.
connects() { echo $(( $(received host.pair) + $(received host.reconnect) )); }
before=$(connects)
"$hostprog" "$hostdir/script.json" "$hostlog" > "$hostdir/restarted" &
restarted=$!
trap 'kill $restarted 2>/dev/null' EXIT
wait_for '[ -s "$hostdir/restarted" ]' || fail host-restart
port=$(sed -n 's/^port //p' "$hostdir/restarted")
announce='{"version":1,"appId":"morvane","discoveryPairing":true,"endpoint":"ws://127.0.0.1:'$port'/host","capabilities":["read","write"]}'
for file in "$hostfile" "$statefile"; do printf '%s' "$announce" > "$file.new" && mv "$file.new" "$file"; done
within=90 wait_for 'grep -qE "morvane[[:space:]]+connected" "$scr"' && echo "morvane reconnected by itself"
[ "$(connects)" -gt "$before" ] && echo "reconnected at the host"
shoot host-back

# Closing the window while connected asks first; "Stop and exit" disconnects at the host, and
# only then does the window go.
disconnects=$(received host.disconnect)
xdotool mousemove --window "$wid" 1351 20
wait_for 'shows Close' || echo "no close tooltip"
xdotool click --window "$wid" 1
wait_for 'shows "Stop and exit"' || fail exit-asked
click "Stop and exit" || fail stop-and-exit
wait_for ended || fail window-stays
[ "$(received host.disconnect)" -gt "$disconnects" ] && echo "disconnected at the host before closing"
wait "$pid"
echo "closed $?"
find "$HOME" -name application-connections-v1.json -exec cp {} "$out/metadata.json" \;

# Started again: the discovered connection comes back by itself, the paired one shows
# disconnected, and "Reconnect" brings it back with the credential the host granted, no token.
start
wait_for 'shows "Application connections"' || fail no-window-again
wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
to_page || fail page-after-restart
within=60 wait_for 'grep -qE "morvane[[:space:]]+connected" "$scr"' && echo "morvane back after the restart"
wait_for 'grep -qE "crm[[:space:]]+disconnected" "$scr"' || fail crm-after-restart
pairs=$(received host.pair)
click "Reconnect" || fail reconnect-crm
within=30 wait_for 'grep -qE "crm[[:space:]]+connected" "$scr"' && echo "crm reconnected"
[ "$(received host.pair)" -eq "$pairs" ] && echo "no pairing after the restart"
sleep 1
shoot restarted
finish
)SH";

// One long test, because each stage lives on what the earlier one left: the second start needs the
// home folder, the keyring and the two connections of the first. The verdict comes from two sides,
// the phrases the script printed and then what remains on disk: the pictures, the host's log and
// the copied metadata.
TEST(ConnectionsWindow, PairedDeniedRestartedAndClosedWhileConnected) {
  // Checked before a folder, bus or host is created. GTEST_SKIP returns from the test body, so the
  // first missing tool ends the test as skipped, not failed.
  for (const char* tool : {"Xvfb", "xdotool", "dbus-run-session", "gnome-keyring-daemon"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const WindowPlaces places = window_places("loomhall-connections-window", "connections-window");
  // A reference into places, which therefore has to live until the last file is read at the end of
  // the test.
  const fs::path& out = places.out;
  const fs::path host_folder = out / "host";
  // The folder has to be there before the host starts. The script later launches a second host
  // process on the same script.json and host.log in it, so both processes share one script and one
  // log.
  fs::create_directories(host_folder);
  // The reconnect credentials the host grants are kept in a keyring on a private session bus.
  secret_service_test::PrivateBus bus(secret_service_test::PrivateBus::Kind::Keyring);

  // The scripted application host, and its discovery file where a local host announces itself.
  application_host_test::ScriptedHost host(
      host_folder,
      R"({"token":"pairing-token-7f3a","discoveryPairing":true,"credential":"host-credential-91c2","grant":["read","write"],"actionRevision":1,"actions":[],"observe":{"currentRevision":1,"resyncRequired":false,"observations":[]},"invoke":{}})");
  // Goes into the "Pairing endpoint" field of the manual form. It is good only for the first host
  // process: the restarted one listens on another port, which the script reads from that process's
  // own output.
  const std::string endpoint = host.endpoint();
  // The same announcement is written to two places. The copy in the host folder is the path typed
  // as the "Discovery path/reference" of crm; the one in the runtime folder is what the window
  // finds without being told. After the host's restart the script rewrites both with the new port,
  // each through a .new file and mv, so a reader meets either the old text or the new one, not
  // half of it.
  const std::string discovery = host.discovery_file();
  std::ofstream(host_folder / "agent-host.json") << discovery;
  // The user's runtime folder: where a local host announces itself, and where the keyring's
  // owner lock lives.
  const fs::path run_folder = places.home.path() / "run";
  // Makes run and morvane in one call, so the permissions below have a folder to act on.
  fs::create_directories(run_folder / "morvane");
  // A runtime folder has to belong to its user alone. With a umask of 022 the folder starts as
  // 0755; replace sets exactly 0700, where adding owner_all would leave the group's and others'
  // bits in place.
  fs::permissions(run_folder, fs::perms::owner_all, fs::perm_options::replace);
  // The unnamed stream is closed at the end of the statement, so the announcement is complete on
  // disk before the window starts and looks for it.
  std::ofstream(run_folder / "morvane" / "agent-host.json") << discovery;

  // The five strings arrive in the script as $4 to $8 in this order: endpoint, hostfile, hostprog,
  // hostdir, hostpid. The pid lets the script kill the host that this test started.
  // XDG_RUNTIME_DIR has to be run_folder, since the script builds its statefile path from it. The
  // bus is a local of the test and outlives both starts of the window, so a credential stored in
  // the first is still there for the second.
  const XvfbRun run_result =
      run_window(places, kFlow,
                 {endpoint, (host_folder / "agent-host.json").string(),
                  std::string(build_paths::binary_dir()) + "/application_host", host_folder.string(),
                  std::to_string(host.pid())},
                 {{"LOOMHALL_SOURCE", std::string(build_paths::source_dir())},
                  {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                  {"XDG_RUNTIME_DIR", run_folder.string()}},
                 600s);
  const std::string& said = run_result.out;
  // The trailing space matters: "notes failed" and "morvane failed" are expected phrases, but a
  // line break follows them, so they do not match "failed ".
  EXPECT_EQ(said.find("failed "), std::string::npos) << said << slurp(out / "stderr");
  // Each phrase is looked up on its own, so one run reports all the missing ones; their order is
  // not compared here but follows from the script running from top to bottom. "closed 0" carries
  // the exit status of the first window process: an exit with 1 prints "closed 1" and is not
  // found.
  for (const char* step :
       {"discovered", "paired", "notes failed", "last outcome shown", "above the strip", "forgotten", "morvane connected",
        "session opened at the host", "session closed at the host", "deny recorded", "no session left",
        "call found the host gone", "morvane failed", "morvane reconnected by itself", "reconnected at the host",
        "disconnected at the host before closing", "closed 0", "morvane back after the restart", "crm reconnected",
        "no pairing after the restart"})
    EXPECT_NE(said.find(step), std::string::npos) << step << "\n" << said;
  // The script also takes a picture named end, which is not in this list; the layout at that
  // moment is judged by "above the strip".
  for (const char* shot : {"connections", "morvane", "denied", "host-gone", "host-back", "restarted"}) {
    // ASSERT, because picture needs the file: a missing one ends the test here, with the script's
    // output as the explanation.
    ASSERT_TRUE(fs::exists(out / (std::string(shot) + ".png"))) << shot << "\n" << said;
    EXPECT_TRUE(picture(out / (std::string(shot) + ".png"))) << shot;
  }
  // The token reached the host once, at pairing; after the restart the paired connection came back
  // with the credential the host granted then, read from the keyring.
  const std::string log = host.log();
  // Gives the searches at the end their weight: the token really was typed and sent, so its
  // absence elsewhere means something. That no second pairing followed the restart is judged by
  // the script, which compares its host.pair counts.
  EXPECT_NE(log.find("pairing-token-7f3a"), std::string::npos);
  std::istringstream lines(log);
  bool reconnected = false;
  // All three parts have to stand on one line, that is in one message. The runner key ties it to
  // crm, the connection added with deskloom-test; without it a reconnect of the discovered
  // connection could count as this one. Once true, the flag stays true through the |=.
  for (std::string line; std::getline(lines, line);)
    reconnected |= line.find(R"("method":"host.reconnect")") != std::string::npos &&
                   line.find(R"("runnerKey":"deskloom-test")") != std::string::npos &&
                   line.find(R"("credential":"host-credential-91c2")") != std::string::npos;
  EXPECT_TRUE(reconnected) << log;
  // The script copies this file after the first window has ended and before the second starts, so
  // it shows what was stored at closing, not what the restart made of it.
  const std::string metadata = slurp(out / "metadata.json");
  // The forgotten record left the file; the discovered host's and the paired one's stayed.
  EXPECT_EQ(metadata.find("\"connectionId\": \"notes\""), std::string::npos) << metadata;
  // Also guards the search for notes above: these patterns have a space after the colon, unlike
  // those for the host's log. If the file's spacing changed, the absence of notes would pass by
  // itself, while this line would fail.
  EXPECT_NE(metadata.find("\"connectionId\": \"crm\""), std::string::npos) << metadata;
  // This record was not typed into the form; it comes from the click on "Connect Morvane", and the
  // window needs it to bring the connection back after a restart.
  EXPECT_NE(metadata.find("\"connectionId\": \"morvane\""), std::string::npos) << metadata;
  // Neither the token nor the credential is anywhere but at the host: not in the metadata file,
  // not in the window's errors, not in the outcomes it showed.
  for (const std::string& text : {metadata, slurp(out / "stderr"), slurp(out / "screen")}) {
    // Searches for the beginning of the token without its ending, so a shortened copy, such as one
    // cut off in a message, is found too.
    EXPECT_EQ(text.find("pairing-token"), std::string::npos);
    // The same for the credential, which the window received from the host and used again after
    // the restart.
    EXPECT_EQ(text.find("host-credential"), std::string::npos);
  }
}

}  // namespace

}  // namespace connections_window_test
