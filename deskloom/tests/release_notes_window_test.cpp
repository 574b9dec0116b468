// "What's new" in the real application window under a private X server, from an empty profile:
// the window opens at start with every release, "Got it" closes it and records this version, the
// restarted program does not show it again, and the sidebar's "What's new" row reopens it.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <string>

#include "base/fs/temp_folder.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace release_notes_window_test {

namespace {

namespace fs = std::filesystem;
using namespace window_test;

const char* kFlow = R"SH(
start
window_opened
wait_for 'shows "What'"'"'s new in Verlith" && shows "Got it"' || fail no-notes-at-start
shows "Show all releases" && echo "show all offered"
grep -q "^Verlith 0.1.4 this version" "$scr" && echo "this version marked"
shoot notes
click_until "Got it" '! shows "Got it"' || fail got-it
echo "closed"
shoot sidebar
# The save lands on the settings writer's thread, soon after the click.
wait_for 'grep -q "\"release_notes_seen\": *\"0.1.4\"" "$(find "$HOME" -name workspaces.json | head -n 1)"' &&
  echo "recorded"
finish

start
window_opened
# The restarted program's picture is taken frames after its start: the notes stay closed.
shoot restarted
shows "Got it" && echo "came back"
click_until "What's new" 'shows "Got it"' || fail reopen
shows "Show all releases" && echo "show all while all are listed"
shoot reopened
finish
)SH";

TEST(WhatsNewWindow, OpensAtStartClosesWithGotItAndStaysClosedAfterARestart) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const WindowPlaces places = window_places("loomhall-notes-window", "release-notes-window");
  const fs::path& out = places.out;
  const XvfbRun run_result = run_window(places, kFlow, {}, {{"LOOMHALL_WINDOW_RELEASE_NOTES", "1"}});
  const std::string& said = run_result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(out / "stderr");
  EXPECT_NE(said.find("show all offered"), std::string::npos) << said;
  EXPECT_NE(said.find("this version marked"), std::string::npos) << said;
  EXPECT_NE(said.find("closed"), std::string::npos) << said;
  EXPECT_NE(said.find("recorded"), std::string::npos) << said;
  EXPECT_EQ(said.find("came back"), std::string::npos) << said;
  EXPECT_EQ(said.find("show all while all are listed"), std::string::npos) << said;
  for (const char* shot : {"notes", "sidebar", "restarted", "reopened"}) {
    ASSERT_TRUE(fs::exists(out / (std::string(shot) + ".png"))) << shot << "\n" << said;
  }
  for (const char* shot : {"notes", "sidebar"}) EXPECT_TRUE(picture(out / (std::string(shot) + ".png"))) << shot;
}

}  // namespace

}  // namespace release_notes_window_test
