// Plugins in the real application window under a private X server: the Plugins page picks up a
// tab file of the project, the plugin's tab draws its panel with every block kind, and a press
// on its button comes back as a new view.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <fstream>
#include <string>

#include "base/fs/temp_folder.hpp"
#include "window_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace window_test;

const char* kFlow = R"SH(
start
window_opened
click_until "⋯" 'shows "Plugins"' || fail menu
click_until "Plugins" 'shows "Rescan tab files"' || fail page
click_until "Rescan tab files" 'shows "Tab files: 1 added, 0 updated, 0 removed"' || fail rescan
click_until "Check" 'grep -q "^fixture: The plugin answers" "$scr"' || fail check
shoot plugins
click_until "Open tab" 'shows "presses: 0"' || fail tab
sleep 1
shoot tab
click_until "Press" 'shows "presses: 1"' || fail press
echo "pressed"
# Down to the canvas, the table and the terminal block; the pointer rests on a table row.
xdotool mousemove --window "$wid" 800 500
for n in $(seq 1 12); do xdotool click --window "$wid" 5; sleep 0.05; done
sleep 1
set -- $(settled at "alpha"); [ $# -eq 2 ] && xdotool mousemove --window "$wid" "$1" "$2"
sleep 1
shoot lower
click_until "alpha" 'shows "presses: 1"' && echo "row sent"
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
  const XvfbRun run_result = run_window(places, 29, kFlow);
  const std::string& said = run_result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(out / "stderr");
  EXPECT_NE(said.find("pressed"), std::string::npos) << said;
  for (const char* shot : {"plugins", "tab", "lower"}) {
    ASSERT_TRUE(fs::exists(out / (std::string(shot) + ".png"))) << shot << "\n" << said;
    EXPECT_TRUE(picture(out / (std::string(shot) + ".png"))) << shot;
  }
}

}  // namespace
