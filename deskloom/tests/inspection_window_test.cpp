// The folder picker and the image viewer in a real window under a private X server: the picker
// lists the project's folders and a click walks into one, and the viewer shows the picture
// fitted, with its size line, then at actual size after a click on "Actual size".

#include <gtest/gtest.h>

#include <string>

#include "base/build_paths.hpp"
#include "base/fs/temp_folder.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace inspection_window_test {

namespace {

namespace fs = std::filesystem;
using namespace window_test;

const char* kFlow = R"SH(
set -u
out="$1"; prog="$2"; folder="$3"; image="$4"
"$prog" "$out" "$folder" "$image" 2>>"$out/stderr" &
pid=$!
wait_for '[ -s "$out/inspection.done" ]' || { echo "failed no-window"; exit 1; }
echo "shown"
wid=$(xdotool search --onlyvisible --name "Inspection test" | head -n 1)
# The picker's row for "alpha" lies in the left window, below the picker's buttons; the viewer
# opens centred in the window, its toggle below its path, under the picker once the picker took
# the click: a click on the viewer's empty strip beside its path brings it forward first.
xdotool mousemove --window "$wid" 69 172 click 1
within=10 wait_for 'grep -q "/alpha$" "$out/state"' && echo "walked"
xdotool mousemove --window "$wid" 1000 110 click 1
sleep 0.3
xdotool mousemove --window "$wid" 484 121 click 1
within=10 wait_for 'grep -q "^actual$" "$out/state"' && echo "actual size"
within=10 shoot clicked
touch "$out/stop"
wait $pid; echo "exit $?"
)SH";

TEST(InspectionWindow, ThePickerAndTheViewerDrawInARealWindow) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  auto home = base::fs::TempFolder::create("loomhall-inspection-window").value();
  const fs::path project = home.path() / "project";
  for (const char* name : {"alpha", "beta", ".git", "Docs"}) fs::create_directories(project / name);
  // A picture with a red top half and a blue bottom half, wider than the viewer.
  base::image::Image image{1800, 900, {}};
  for (int y = 0; y < 900; ++y)
    for (int x = 0; x < 1800; ++x)
      image.rgba.insert(image.rgba.end(), {std::uint8_t(y < 450 ? 230 : 20), 40, std::uint8_t(y < 450 ? 40 : 220), 255});
  std::ofstream(project / "shot.png", std::ios::binary) << *base::image::encode_png(image);
  const fs::path out = fresh_out("inspection-window");
  const XvfbRun run_result =
      run({"--screen", "1600x900x24", "bash", "-c", std::string(kShellFunctions) + kFlow,
           "xvfb", out.string(), std::string(build_paths::binary_dir()) + "/inspection_window", project.string(),
           (project / "shot.png").string()},
          home_env(home.path()), 180s);
  const std::string& said = run_result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(out / "stderr");
  EXPECT_NE(said.find("shown"), std::string::npos) << said;
  ASSERT_TRUE(fs::exists(out / "inspection.png")) << said;
  EXPECT_TRUE(picture(out / "inspection.png"));
  EXPECT_NE(said.find("walked"), std::string::npos) << said;
  EXPECT_NE(said.find("actual size"), std::string::npos) << said;
  ASSERT_TRUE(fs::exists(out / "clicked.png")) << said;
  // Fitted, the picture's halves lie inside the viewer: red above, blue below.
  auto shown = picture(out / "inspection.png");
  ASSERT_TRUE(shown);
  const Pixel top = pixel(*shown, 1050, 280), bottom = pixel(*shown, 1050, 480);
  EXPECT_GT(top.r, 200);
  EXPECT_LT(top.b, 80);
  EXPECT_GT(bottom.b, 200);
  EXPECT_LT(bottom.r, 80);
}

}  // namespace

}  // namespace inspection_window_test
