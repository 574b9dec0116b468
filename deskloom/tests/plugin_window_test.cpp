// Plugins in the real application window under a private X server: the Plugins page shows the
// tab file the project had when the window opened, switched off until the user enables it; the
// plugin's tab draws its panel with every block kind (its terminal block live, with its command's
// output), a press on its button comes back as a new view, a plugin that dies is started again by
// Retry, and the project's .mcp.json is imported.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <fstream>
#include <string>

#include "base/fs/temp_folder.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plugin_window_test {

namespace {

namespace fs = std::filesystem;
using namespace window_test;

const char* kFlow = R"SH(
start
window_opened
click_until "⋯" 'shows "Plugins"' || fail menu
click_until "Plugins" 'shows "Rescan tab files"' || fail page
# The tab file was there when the window opened: its entry waits, switched off, for the user.
click_until "Rescan tab files" 'shows "Tab files: 0 added, 0 updated, 0 removed"' || fail rescan
click_until "Enable" 'shows "Disable"' || fail enable
click_until "Check" 'grep -q "^fixture: The plugin answers" "$scr"' || fail check
shoot plugins
click_until "Open tab" 'shows "presses: 0"' || fail tab
sleep 1
shoot tab
click_until "Press" 'shows "presses: 1"' || fail press
echo "pressed"
# Down to the canvas, the table and the terminal block; the pointer rests on a table row.
xdotool mousemove --window "$wid" 800 500
xdotool click --window "$wid" --repeat 12 --delay 50 5
sleep 1
set -- $(settled at "alpha"); [ $# -eq 2 ] && xdotool mousemove --window "$wid" "$1" "$2"
sleep 1
shoot lower
click_until "alpha" 'shows "row: alpha"' && echo "row sent"
# The terminal block at the end of the view runs its command line live in the tab. The wheel over
# a terminal scrolls its own output, so the pointer rests above it.
xdotool mousemove --window "$wid" 800 300
xdotool click --window "$wid" --repeat 12 --delay 50 5
wait_for 'shows "live terminal"' || fail terminal
echo "terminal shown"
shoot terminal
# The plugin dies: its tab says so below the view it kept, and Retry starts it again.
plugin=$(ps -o pid=,args= --ppid $pid | awk '/panel_plugin.py/ { print $1; exit }')
[ -n "$plugin" ] || fail no-plugin
kill -9 "$plugin"
xdotool click --window "$wid" --repeat 20 --delay 50 5
wait_for 'shows Retry' || fail stopped
shoot stopped
click Retry || fail retry
sleep 1
xdotool click --window "$wid" --repeat 40 --delay 50 4
wait_for 'shows "presses: 0"' || fail restarted
echo "retried"
# The project's .mcp.json brings its server in as a plugin of the workspace.
click_until "⋯" 'shows "Plugins"' || fail menu-again
click_until "Plugins" 'shows "Import .mcp.json"' || fail page-again
click_until "Import .mcp.json" 'shows imported' || fail import
wait_for 'shows "imported: done" || grep -q "^imported: " "$scr"' || fail imported-answer
echo "imported"
shoot imported
finish
)SH";

TEST(PluginWindow, APluginFromATabFileDrawsItsPanelAndAnswersAPress) {
  for (const char* tool : {"xvfb-run", "xdotool"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const WindowPlaces places = window_places("loomhall-plugin-window", "plugin-window");
  const fs::path& project = places.project;
  const fs::path& out = places.out;
  fs::create_directories(project / ".verlith" / "tabs" / "fixture");
  {
    std::ofstream manifest(project / ".verlith" / "tabs" / "fixture" / "tab.json");
    manifest << R"({"name":"fixture","command":"/usr/bin/python3","args":[")" << build_paths::source_dir()
             << R"(/deskloom/tests/fixtures/plugins/panel_plugin.py","every"]})";
  }
  {
    std::ofstream mcp(project / ".mcp.json");
    mcp << R"({"mcpServers":{"imported":{"command":"/usr/bin/python3","args":[")" << build_paths::source_dir()
        << R"(/deskloom/tests/fixtures/plugins/panel_plugin.py"]}}})";
  }
  const XvfbRun run_result = run_window(places, 29, kFlow);
  const std::string& said = run_result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(out / "stderr");
  EXPECT_NE(said.find("pressed"), std::string::npos) << said;
  EXPECT_NE(said.find("row sent"), std::string::npos) << said;
  EXPECT_NE(said.find("terminal shown"), std::string::npos) << said;
  EXPECT_NE(said.find("retried"), std::string::npos) << said;
  EXPECT_NE(said.find("imported"), std::string::npos) << said;
  for (const char* shot : {"plugins", "tab", "lower", "terminal", "stopped", "imported"}) {
    ASSERT_TRUE(fs::exists(out / (std::string(shot) + ".png"))) << shot << "\n" << said;
    EXPECT_TRUE(picture(out / (std::string(shot) + ".png"))) << shot;
  }
}

}  // namespace

}  // namespace plugin_window_test
