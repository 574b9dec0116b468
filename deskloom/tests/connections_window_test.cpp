// The connections page in the real application window under a private X server: a connection
// added through the manual form with xdotool and paired with the host's one-time token, a second
// one that fails to reconnect and is then forgotten, the discovered host's card connected with
// "Connect Morvane", and the recent outcomes.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../../runtime/tests/application_host_support.hpp"
#include "base/build_paths.hpp"
#include "base/fs/temp_folder.hpp"
#include "window_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace window_test;

const char* kFlow = R"SH(
endpoint="$4"; hostfile="$5"
right_of() { awk -F'\t' -v t="$1" '$1==t { printf "%d %d", $4+60, ($3+$5)/2; exit }' "$scr"; }
below() { awk -F'\t' -v t="$1" '$1==t { printf "%d %d", $2+60, $5+14; exit }' "$scr"; }
type_into() { local text="$1"; shift; set -- $(settled "$@"); [ $# -eq 2 ] || return 1; click_xy "$1" "$2"; xdotool type --delay 20 "$text"; press Return; }
start
wait_for 'shows "Application connections"' || fail no-window
wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
click_until "Application connections" 'shows "Recent bounded application outcomes"' || fail page
steps=200 wait_for 'shows "Morvane is running"' && echo "discovered"
click_until "Advanced: manual connection" 'shows "Add connection metadata"' || fail manual
add() {
  type_into "$1" right_of "Connection ID" || return 1
  type_into "$2" right_of "Display name" || return 1
  type_into "$3" right_of "Runner key" || return 1
  type_into "read, write" below "Requested capabilities (comma separated; Host grants the authoritative subset)" || return 1
  shows "Discovery path/reference" || click "Reconnect references"
  type_into "$4" below "Discovery path/reference" || return 1
  click "Add disconnected connection"
}
add crm "Scripted CRM" deskloom-test "$hostfile" || fail add-crm
wait_for 'grep -q "Scripted CRM" "$scr"' || fail no-crm-card
add notes "Notes app" notes-runner /nonexistent/agent-host.json || fail add-notes
# The new card is added below the open form: down to the end of the page.
xdotool mousemove --window "$wid" 800 500
for n in $(seq 1 10); do xdotool click --window "$wid" 5; sleep 0.05; done
wait_for 'grep -q "Notes app" "$scr"' || fail no-notes-card
click "Advanced: manual connection"
click_until "Pair this workspace with a Host" 'shows "Pairing endpoint"' || fail pair-form
type_into "$endpoint" right_of "Pairing endpoint" || fail endpoint
type_into "pairing-token-7f3a" right_of "One-time connection token" || fail token
click "Pair and connect" || fail pair
steps=300 wait_for 'grep -qE "(^|[[:space:]])connected([[:space:]]|$)" "$scr"' && echo "paired"
click "Reconnect" 2 || fail reconnect-notes
steps=300 wait_for 'grep -qE "notes[[:space:]]+failed" "$scr"' && echo "notes failed"
sleep 1
shoot connections
# Scrolled to its end, the page's last outcome line stands clear above the notification strip.
xdotool mousemove --window "$wid" 800 500
for n in $(seq 1 10); do xdotool click --window "$wid" 5; sleep 0.05; done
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
xdotool mousemove --window "$wid" 800 500
for n in $(seq 1 10); do xdotool click --window "$wid" 4; sleep 0.05; done
click_until "Connect Morvane" '! shows "Connect Morvane"' || fail connect-morvane
steps=300 wait_for 'grep -qE "morvane[[:space:]]+connected" "$scr"' && echo "morvane connected"
sleep 1
shoot morvane
finish
find "$HOME" -name application-connections-v1.json -exec cp {} "$out/metadata.json" \;
)SH";

TEST(ConnectionsWindow, ManualConnectionPairedWithTheHostsTokenBesideAFailedOne) {
  for (const char* tool : {"xvfb-run", "xdotool"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const WindowPlaces places = window_places("loomhall-connections-window", "connections-window");
  const fs::path& out = places.out;
  fs::create_directories(out / "host");

  // The scripted application host, and its discovery file where a local host announces itself.
  application_host_test::ScriptedHost host(
      out / "host",
      R"({"token":"pairing-token-7f3a","discoveryPairing":true,"credential":"host-credential-91c2","grant":["read","write"],"actionRevision":1,"actions":[],"observe":{"currentRevision":1,"resyncRequired":false,"observations":[]},"invoke":{}})");
  const std::string endpoint = host.endpoint();
  const std::string discovery = host.discovery_file();
  std::ofstream(out / "host" / "agent-host.json") << discovery;
  const fs::path state = places.home.path() / "state" / "morvane" / "agent";
  fs::create_directories(state);
  std::ofstream(state / "host.json") << discovery;

  const XvfbRun run_result = run_window(places, 17, kFlow, {endpoint, (out / "host" / "agent-host.json").string()});
  const std::string& said = run_result.out;
  EXPECT_EQ(said.find("failed "), std::string::npos) << said << slurp(out / "stderr");
  EXPECT_NE(said.find("discovered"), std::string::npos) << said;
  EXPECT_NE(said.find("paired"), std::string::npos) << said;
  EXPECT_NE(said.find("notes failed"), std::string::npos) << said;
  EXPECT_NE(said.find("last outcome shown"), std::string::npos) << said;
  EXPECT_NE(said.find("above the strip"), std::string::npos) << said;
  EXPECT_NE(said.find("forgotten"), std::string::npos) << said;
  EXPECT_NE(said.find("morvane connected"), std::string::npos) << said;
  ASSERT_TRUE(fs::exists(out / "connections.png")) << said;
  EXPECT_TRUE(picture(out / "connections.png"));
  EXPECT_TRUE(picture(out / "morvane.png"));
  // The token reached the host and nothing else: not the metadata file, not the window's errors.
  EXPECT_NE(host.log().find("pairing-token-7f3a"), std::string::npos);
  const std::string metadata = slurp(out / "metadata.json");
  // The forgotten record left the file; the discovered host's and the paired one's stayed.
  EXPECT_EQ(metadata.find("\"connectionId\": \"notes\""), std::string::npos) << metadata;
  EXPECT_NE(metadata.find("\"connectionId\": \"crm\""), std::string::npos) << metadata;
  EXPECT_NE(metadata.find("\"connectionId\": \"morvane\""), std::string::npos) << metadata;
  for (const std::string& text : {metadata, slurp(out / "stderr")}) {
    EXPECT_EQ(text.find("pairing-token"), std::string::npos);
    EXPECT_EQ(text.find("host-credential"), std::string::npos);
  }
}

}  // namespace
