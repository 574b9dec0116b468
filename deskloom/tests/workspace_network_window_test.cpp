// The other devices' workspaces in the real window under a private X server: a real
// gnome-keyring keeps the sign-in and the device key, the loopback identity service issues the
// sign-in, and the loopback discovery service enrols this computer, hands out its transport
// identity and lists a laptop with an online workspace and an old desk that is offline. With the
// identity the window hosts (its host thread polls the service's gateway), so the laptop's row
// opens; the old desk's stays in the offline section.

#include <gtest/gtest.h>

#include "base/build_paths.hpp"
#include "signed_in_desk.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_network_window_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kRowsFlow = R"SH(
start
wait_for 'shows "Sign in to Verlith"' || { echo "failed no-window"; exit 1; }
wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
click "Application settings"
click_until "Sign in to Verlith" 'shows "Signed in"' || fail sign-in
wait_for 'shows "Discovery is live" && shows "Notes · Laptop"' || fail rows
# The row opens once the window hosts under its transport identity: its hover text says so.
wait_for 'grep -q "^Workspace host readiness: .* listener=true" "$out/stderr"' || fail hosting
set -- $(settled at "Notes · Laptop")
xdotool mousemove --window "$wid" "$1" "$2"
wait_for 'shows "Remote device registration · Online"' || fail hover
# The settings page lists both workspaces, device first, each with "Open view".
xdotool mousemove --window "$wid" 800 500 click --repeat 6 --delay 50 5
wait_for 'shows "View a remote workspace" && shows "Laptop · Notes" && shows "Old desk · Drafts"' || fail panel
shoot settings
click "Offline device registrations"
wait_for 'shows "Drafts · Old desk"' || fail offline
click "Notes · Laptop"
wait_for '! shows "View a remote workspace"' || fail opened
xdotool mousemove --window "$wid" 800 500
shoot rows
finish
grep '^Workspace host readiness: ' "$out/stderr" | tail -n 1
)SH";

TEST(RemoteWorkspaceRowsWindow, TheSidebarOffersTheLaptopsWorkspaceAndKeepsTheOfflineOneApart) {
  if (const std::string missing = signed_in_desk::missing_tool(); !missing.empty()) GTEST_SKIP() << missing;
  auto home = base::fs::TempFolder::create("remote-rows-window-home").value();
  auto project = base::fs::TempFolder::create("remote-rows-window-project").value();
  const fs::path out = window_test::fresh_out("remote-workspace-rows-window");
  const auto r = signed_in_desk::run(signed_in_desk::kSetup + kRowsFlow, home.path(), project.path(), out);
  SCOPED_TRACE(r.out + window_test::slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_NE(r.out.find("shot settings"), std::string::npos);
  EXPECT_NE(r.out.find("shot rows"), std::string::npos);
  EXPECT_NE(r.out.find("listener=true"), std::string::npos);
  ASSERT_TRUE(window_test::picture(out / "rows.png"));
}

}  // namespace

}  // namespace workspace_network_window_test
