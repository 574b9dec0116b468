// The inspector of structured agents in the real application window under a private X server,
// driven by xdotool and read back from the text the window draws. OpenCode is the real tool from
// tests/peers, offline in the test's temporary home; "claude" is the scripted peer speaking Claude
// Code's stream-JSON wire, which plays back the frames a prompt carries.
//
// A user starts a Claude Code agent whose reply names a picture in the project, clicks the path
// and sees the picture in the image viewer, fitted and then at actual size, and closes it with
// Escape; then sends a turn that starts two background tasks, opens one, stops the
// other and sees one task left; then starts an OpenCode agent, finds its Model, Effort and
// Permissions pickers, lets the connection allow requests, opens the session details with the
// Mode picker and changes the mode, which OpenCode confirms.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/fs/temp_folder.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace agent_panel_window_test {

namespace {

namespace fs = std::filesystem;
using namespace window_test;

const char* kFlow = R"SH(
set -u
out="$1"; prog="$2"; fixture="$3"; peers="$4"; project="$5"
scr="$out/screen"
pid=$$
mkdir -p "$out/bin"
cat > "$out/bin/claude" <<EOS
#!/bin/sh
exec /usr/bin/python3 "$fixture" --mode claude-script "\$@"
EOS
chmod +x "$out/bin/claude"
export PATH="$out/bin:$peers:$PATH"

# The script is too long to show whole in the field, so the shared `say` cannot check it: the
# text is typed once the field has the keyboard (its "Message…" hint is gone).
# On a busy machine the inspector can still be settling when the session turns idle (the field
# moved up by a line after its place was read), so every try reads the field's place again.
say() {
  local try text="$1"
  for try in 1 2 3 4 5; do
    within=10 wait_for 'shows "Message…"' || return 1
    set -- $(settled at "Message…"); [ $# -eq 2 ] || return 1
    xdotool mousemove --window "$wid" "$1" "$2" click 1
    within=5 wait_for '! shows "Message…"' && break
  done
  shows "Message…" && return 1
  xdotool type --delay 12 "$text"; press Return
}

start
wait_for 'shows agent' || { echo "failed no-window"; exit 1; }
wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
# Claude Code on the scripted wire: a turn that starts two tasks and stays open.
click_until agent 'shows "Claude Code"' || fail menu-claude
click "Claude Code"
wait_for 'shows_right idle' || fail claude-session
# A reply that names a picture in the project: a click on the path opens the viewer, which shows
# the picture fitted with its size line, at its actual size after a click, and closes on Escape.
say '[{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"The chart is drawn:\nchart.png"}}}]' ||
  fail image-say
# The path on a line of its own in the reply, below the prompt that carried it.
path_at() { awk -F'\t' '$1=="chart.png" { c=sprintf("%d %d", ($2+$4)/2, ($3+$5)/2) } END { if (c!="") print c }' "$scr"; }
wait_for '[ -n "$(path_at)" ] && shows_right idle' || fail image-reply
size_line() { awk -F'\t' '$1 ~ /^1600 × 1000 px · / { print $1; exit }' "$scr"; }
for try in 1 2 3; do
  set -- $(settled path_at); click_xy "$1" "$2"
  within=10 wait_for '[ -n "$(size_line)" ]' && break
done
[ -n "$(size_line)" ] || fail viewer
echo "size line: $(size_line)"
shoot viewer
click_until "Actual size" 'shows "Fit to window"' || fail actual-size
shoot actual
press Escape
wait_for '[ -z "$(size_line)" ] && ! shows "Fit to window"' && echo "viewer closed"
script='{"open":true,"frames":[{"type":"system","subtype":"task_started","task_id":"t1","description":"Explore the repository layout","task_type":"local_agent","subagent_type":"Explore","tool_use_id":"tu1"},{"type":"system","subtype":"task_progress","task_id":"t1","last_tool_name":"Read","summary":"Reading the runtime sources","usage":{"total_tokens":1520,"tool_uses":4}},{"type":"system","subtype":"task_started","task_id":"t2","description":"npm test -- --watch","task_type":"local_bash","tool_use_id":"tu2"}]}'
say "$script" || fail claude-say
# The turn stays open: the steering note below the composer settles the layout before the click.
wait_for 'shows "2 running" && grep -q "^Claude is working" "$scr"' || fail tasks
click_until "▸" 'shows "Nothing reported yet." || shows "▾"' || fail expand
shoot tasks
click Stop 2
wait_for 'shows "1 running"' && echo "task stopped"
shoot stopped
click_until agent 'shows OpenCode' || fail menu-opencode
click OpenCode
# OpenCode's session is open once the card reads "idle". A machine too busy to start OpenCode
# within the provider start limit shows the timeout instead, or, when its handshake came in time
# but the session did not, the request's own limit.
slow_opencode() { shows "Provider initialization timed out" || grep -q "^The provider did not answer within" "$scr"; }
wait_for 'shows_right idle || slow_opencode' || fail opencode-session
if slow_opencode; then echo "opencode-slow"; finish; exit 0; fi
wait_for 'shows_right Permissions && shows_right Model && shows_right Effort' || fail pickers
wait_for 'shows_right Ask' || fail policy
# The connection's request policy.
# The list's rows wrap their labels in the column's width: the row is clicked on its first line.
click_right Ask; wait_for 'shows "Allow requests for this connection" || shows "Allow requests for this"' ||
  fail policy-list
click "Allow requests for this connection" || click "Allow requests for this"
wait_for 'shows_right "Allow requests"' || fail policy-chosen
shoot opencode
# The session details with the Mode picker: the other mode, confirmed by OpenCode.
click "Additional provider settings and session details"
wait_for 'grep -q "^SESSION" "$scr" && shows_right Mode' || fail details
mode_before=$(awk -F'\t' '$1=="Mode" && $2>=880 { getline; print $1; exit }' "$scr")
echo "mode before: $mode_before"
set -- $(awk -F'\t' '$1=="Mode" && $2>=880 { printf "%d %d", $2+40, $5+16; exit }' "$scr")
mode_x=$1; mode_y=$2
# The list is drawn last, below the field: it is open once the current mode shows there as a row.
list_open() { awk -F'\t' -v b="$mode_before" -v y="$mode_y" '$1==b && $2>=880 && $3>y+14 { f=1 } END { exit !f }' "$scr"; }
# Its rows are the last runs below the field; one that is not current.
other_mode() { tac "$scr" | awk -F'\t' -v b="$mode_before" -v y="$mode_y" '$3>y+14 && $2>=880 && $1!=b && $1!="" { print $1; exit }'; }
for try in 1 2 3; do
  xdotool mousemove --window "$wid" "$mode_x" "$mode_y" click 1
  within=5 wait_for list_open && break
done
list_open || fail mode-list
shoot mode-list
other=$(other_mode)
echo "mode picked: $other"
[ -n "$other" ] || fail mode-picked
click "$other"
wait_for "shows_right '$other'" && echo "mode changed"
shoot details
finish
)SH";

// How many pixels are close to the colour: a picture's area, where text reaches only a few.
std::size_t pixels_near(const base::image::Image& image, int r, int g, int b) {
  std::size_t count = 0;
  for (std::size_t at = 0; at + 3 < image.rgba.size(); at += 4) {
    if (std::abs(image.rgba[at] - r) < 12 && std::abs(image.rgba[at + 1] - g) < 12 && std::abs(image.rgba[at + 2] - b) < 12)
      ++count;
  }
  return count;
}

TEST(InspectorWindow, PickersSessionDetailsAndBackgroundTasks) {
  for (const char* tool : {"Xvfb", "xdotool"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  const fs::path peers = fs::path(build_paths::source_dir()) / "tests/peers/node_modules/.bin";
  if (!fs::exists(peers / "opencode")) GTEST_SKIP() << "npm test peers are not installed (scripts/install-peers)";
  auto home = base::fs::TempFolder::create("inspector-window-home").value();
  auto project = base::fs::TempFolder::create("inspector-window-project").value();
  // The pictures stay in the build folder for a person to look at.
  const fs::path out = fresh_out("inspector-window");
  fs::create_directories(home.path() / "config");
  // The picture the agent's reply names: orange with a blue strip at its right edge, larger than
  // the viewer, so the strip shows when the picture is fitted and lies beyond the window at actual
  // size.
  base::image::Image chart{1600, 1000, {}};
  chart.rgba.reserve(1600 * 1000 * 4);
  for (int y = 0; y < 1000; ++y)
    for (int x = 0; x < 1600; ++x) {
      const bool strip = x >= 1400;
      chart.rgba.insert(chart.rgba.end(), {std::uint8_t(strip ? 30 : 240), std::uint8_t(strip ? 90 : 110),
                                           std::uint8_t(strip ? 200 : 30), 255});
    }
  const std::string png = *base::image::encode_png(chart);
  std::ofstream(project.path() / "chart.png", std::ios::binary) << png;
  XvfbRun r = run({"bash", "-c",
                   std::string(kShellFunctions) + kScreenFunctions + kFlow, "xvfb", out.string(),
                   std::string(build_paths::binary_dir()) + "/deskloom_window",
                   std::string(build_paths::source_dir()) + "/runtime/tests/fixture_acp_server.py", peers.string(),
                   project.path().string()},
                  home_env(home.path()),
                  600s);
  SCOPED_TRACE(r.out + slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_NE(r.out.find("task stopped"), std::string::npos);
  EXPECT_NE(r.out.find(fmt::format("size line: 1600 \u00D7 1000 px \u00B7 {} KB\n", (png.size() + 1023) / 1024)),
            std::string::npos);
  EXPECT_NE(r.out.find("viewer closed"), std::string::npos);
  // Fitted, the whole picture shows, its strip too; at actual size the strip lies beyond the window.
  auto fitted = picture(out / "viewer.png");
  auto actual = picture(out / "actual.png");
  ASSERT_TRUE(fitted && actual);
  EXPECT_GT(pixels_near(*fitted, 240, 110, 30), 100000u);
  EXPECT_GT(pixels_near(*fitted, 30, 90, 200), 10000u);
  EXPECT_GT(pixels_near(*actual, 240, 110, 30), pixels_near(*fitted, 240, 110, 30));
  EXPECT_LT(pixels_near(*actual, 30, 90, 200), pixels_near(*fitted, 30, 90, 200) / 10);
  for (const char* name : {"tasks.png", "stopped.png"}) {
    auto shot = picture(out / name);
    ASSERT_TRUE(shot) << name;
    EXPECT_EQ(shot->width, 1380);
  }
  if (r.out.find("opencode-slow") != std::string::npos)
    GTEST_SKIP() << "OpenCode did not start within the provider start limit on this machine";
  EXPECT_NE(r.out.find("mode changed"), std::string::npos) << "OpenCode confirmed the mode picked";
  for (const char* name : {"opencode.png", "details.png"}) {
    auto shot = picture(out / name);
    ASSERT_TRUE(shot) << name;
    EXPECT_EQ(shot->width, 1380);
  }
}

}  // namespace

}  // namespace agent_panel_window_test
