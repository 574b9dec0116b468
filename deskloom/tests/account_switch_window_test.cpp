// Account switching in the real application window under a private X server, driven by xdotool
// and read back from the text the window draws. "codex" is the scripted application server.
//
// A user starts a Codex agent on the provider's own login, opens the "Account-switch policy"
// section, opens the account chooser in the identity card, picks a saved account and sees the
// conversation resumed under it.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <string>

#include "base/fs/temp_folder.hpp"
#include "profile/profile.hpp"
#include "storage/settings.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace account_switch_window_test {

namespace {

namespace fs = std::filesystem;
using namespace window_test;

const char* kFlow = R"SH(
set -u
out="$1"; prog="$2"; fixture="$3"; project="$4"
scr="$out/screen"
pid=$$
mkdir -p "$out/bin"
cat > "$out/bin/codex" <<EOS
#!/bin/sh
exec /usr/bin/python3 "$fixture" --write-rollout "\$@"
EOS
chmod +x "$out/bin/codex"
export PATH="$out/bin:$PATH"

# The last run on the right that begins with $1 (a list drawn over the card comes last).
last_right() { tac "$scr" | awk -F'\t' -v t="$1" '$2>=880 && index($1, t)==1 { printf "%d %d", ($2+$4)/2, ($3+$5)/2; exit }'; }
count_right() { awk -F'\t' -v t="$1" '$2>=880 && $1==t { n++ } END { print n+0 }' "$scr"; }
click_last() { set -- $(last_right "$1"); [ $# -eq 2 ] || return 1; click_xy "$1" "$2"; }

start
wait_for 'shows agent' || { echo "failed no-window"; exit 1; }
wait_for 'shows Loom' || fail settings
wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
click_until agent 'shows Codex' || fail menu-codex
click Codex
wait_for 'shows_right idle' || fail codex-session
wait_for '[ -n "$(last_right Existing)" ]' || fail picker
click_right "Account-switch policy"
wait_for 'shows_right "Reset exhausted-account attempts"' || fail policy
shoot policy
click_last Existing
wait_for '[ "$(count_right Personal)" -ge 2 ]' || fail picker-list
shoot picker
# The switch's note ends the transcript; its title may sit just above the console's visible rows.
switched() { [ -n "$(last_right "Resuming the original Codex conversation")" ]; }
# A loaded machine can still be saving the agent's state when the account is picked: the switch is
# then refused ("Wait for current state to finish saving before switching.") and picked again.
for try in 1 2 3; do
  click_last Personal
  within=20 wait_for switched && break
  shows "Wait for current state to finish saving before switching." || break
  click_last Existing
  within=10 wait_for '[ "$(count_right Personal)" -ge 2 ]' || break
done
wait_for switched || fail switched
wait_for 'shows_right idle' || fail resumed
echo "switched"
shoot switched
finish
)SH";

TEST(AccountSwitchWindow, APickedAccountResumesTheConversation) {
  for (const char* tool : {"Xvfb", "xdotool"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  auto home = base::fs::TempFolder::create("switch-window-home").value();
  auto project = base::fs::TempFolder::create("switch-window-project").value();
  const fs::path out = fresh_out("account-switch-window");
  fs::create_directories(home.path() / "config");
  storage::Settings settings = storage::Settings::default_settings();
  settings.workspaces.resize(1);
  settings.workspaces[0].name = "Loom";
  settings.workspaces[0].directory = project.path().string();
  // Account identities come from the document's identity counter.
  settings.next_identity = 900;
  for (auto [id, name] : {std::pair<std::uint64_t, const char*>{801, "Work"}, {802, "Personal"}}) {
    accounts::ProviderAccount saved;
    saved.id = id;
    saved.name = name;
    saved.provider = storage::StructuredProvider::Codex;
    settings.accounts.push_back(saved);
  }
  ASSERT_TRUE(settings.save_to(home.path() / "config" / profile::app_folder_name / storage::settings_file_name));
  XvfbRun r = run({"bash", "-c",
                   std::string(kShellFunctions) + kScreenFunctions + kFlow, "xvfb", out.string(),
                   std::string(build_paths::binary_dir()) + "/deskloom_window",
                   std::string(build_paths::source_dir()) + "/runtime/tests/fixture_app_server.py", project.path().string()},
                  home_env(home.path()),
                  300s);
  SCOPED_TRACE(r.out + slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_NE(r.out.find("switched"), std::string::npos);
  for (const char* name : {"policy.png", "picker.png", "switched.png"}) {
    auto shot = picture(out / name);
    ASSERT_TRUE(shot) << name;
    EXPECT_EQ(shot->width, 1380);
  }
}

}  // namespace

}  // namespace account_switch_window_test
