// The devices panel in the real window under a private X server: a real gnome-keyring keeps the
// sign-in and the device key, the loopback identity service issues the sign-in, and the loopback
// discovery service enrols this computer and lists another computer of the account with its
// workspace. Both services' authorities reach the window through the one trust-anchor file that
// the test build hands to the sign-in.

#include <gtest/gtest.h>

#include "base/build_paths.hpp"
#include "signed_in_desk.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_discovery_window_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kDevicesFlow = R"SH(
seed '{"devices":[{"id":"dev-laptop","displayName":"Travel laptop","online":true}],"workspaces":[{"id":"ws-laptop","hostDeviceId":"dev-laptop","displayName":"Field notes"}]}'

start
wait_for 'shows "Sign in to Verlith"' || { echo "failed no-window"; exit 1; }
wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
click "Application settings"
wait_for 'shows "Workspaces on your devices" && shows "Signed out"' || fail panel
# Signed out, the remote workspace panel under the discovery panel says what signing in brings.
xdotool mousemove --window "$wid" 800 500 click --repeat 6 --delay 50 5
wait_for 'shows "View a remote workspace"' || fail remote-panel
shoot signed-out
xdotool mousemove --window "$wid" 800 500 click --repeat 12 --delay 50 4
click_until "Sign in to Verlith" 'shows "Signed in"' || fail sign-in
wait_for 'shows "Discovery is live" && shows "Studio desk Online"' || fail devices
# The other devices lie below the sign-in's panel: the page scrolls down to them.
xdotool mousemove --window "$wid" 800 500 click --repeat 4 --delay 50 5
wait_for 'shows "Travel laptop Online" && shows "• Field notes Online"' || fail other-devices
shoot devices
finish
grep -c '^POST /v1/presence/start' "$out/discovery/requests.log" | sed 's/^/presence starts /'
)SH";

TEST(WorkspaceDiscoveryWindow, TheSettingsPageShowsThisComputerAndAnotherDeviceInARealWindow) {
  if (const std::string missing = signed_in_desk::missing_tool(); !missing.empty()) GTEST_SKIP() << missing;
  auto home = base::fs::TempFolder::create("discovery-window-home").value();
  auto project = base::fs::TempFolder::create("discovery-window-project").value();
  const fs::path out = window_test::fresh_out("workspace-discovery-window");
  const auto r = signed_in_desk::run(std::string(signed_in_desk::kServices) + kDevicesFlow, home.path(), project.path(), out);
  SCOPED_TRACE(r.out + window_test::slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_NE(r.out.find("presence starts 1"), std::string::npos);
  auto shot = window_test::picture(out / "devices.png");
  ASSERT_TRUE(shot);
  ASSERT_TRUE(window_test::picture(out / "signed-out.png"));
}

}  // namespace

}  // namespace workspace_discovery_window_test
