// The product sign-in in the real window under a private X server, as a person uses it: a real
// gnome-keyring on a private session bus keeps the sign-in, the loopback identity service issues
// it, and the system's xdg-open hands the address to curl as the browser, which follows the
// service's redirect into the window's listener.

#include <gtest/gtest.h>

#include "base/build_paths.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace product_login_window_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Positional arguments are the output folder, the window program, the identity server script and
// the project folder. Helpers such as `wait_for` and `click_until` come from the strings the test
// puts ahead of this one. The window is started twice over one $HOME and one keyring, so the
// second run must find the sign-in the first one stored. Writing `{"revoke":"500"}` to
// control.json makes the first sign-out's revocation fail, and `{}` lets the retry through.
// Results go to stdout as plain lines, which the test searches, so their wording must match there.
const char* kSignInFlow = R"SH(
set -u
out="$1"; prog="$2"; identity="$3"; project="$4"
scr="$out/screen"
pid=$$
printf pw | gnome-keyring-daemon --unlock --components=secrets > /dev/null || { echo "failed keyring"; exit 1; }
mkdir -p "$out/identity"
/usr/bin/python3 "$identity" "$out/identity" > "$out/identity-port" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null' EXIT
within=60 wait_for '[ -s "$out/identity-port" ]' || { echo "failed identity-server"; exit 1; }
issuer="https://127.0.0.1:$(head -n 1 "$out/identity-port")"
ca="$out/identity/ca.pem"
printf '#!/bin/sh\nexec curl --cacert "%s" -sSL -o /dev/null "$1"\n' "$ca" > "$out/browser"
chmod +x "$out/browser"
export BROWSER="$out/browser"
export LOOMHALL_WINDOW_IDENTITY_SOURCE="$issuer $ca"
# Workspace discovery stays off: signed in, it would reach the built-in service.
export VERLITH_DISCOVERY_SCOPES_READY=0
control() { printf '%s' "$1" > "$out/identity/control.json"; }

start
wait_for 'shows "Sign in to Verlith"' || { echo "failed no-window"; exit 1; }
wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
click "Application settings"
wait_for 'shows "Protected native storage is selected with exclusive process ownership." && shows "Signed out"' || fail storage
shoot signed-out
click_until "Sign in to Verlith" 'shows "Signed in"' || fail sign-in
wait_for 'shows "Ada Lovelace" && shows "Your Verlith account"' || fail signed-in
shoot signed-in
finish

start
wait_for 'shows "Your Verlith account"' || fail restore
click "Application settings"
wait_for 'shows "Signed in" && shows "Ada Lovelace"' || fail restored-panel
shoot restored
control '{"revoke":"500"}'
click_until "Sign out" 'shows "Retry remote sign-out"' || fail sign-out
wait_for 'shows "Signed out" && shows "Sign in to Verlith"' || fail signed-out
shoot revocation-pending
control '{}'
click_until "Retry remote sign-out" '! shows "Retry remote sign-out"' || fail retry
shoot revoked
ps -eo args > "$out/ps.txt"
finish

# No token in any output, argument list or file of the profile.
while read -r token; do
  [ -z "$token" ] && continue
  grep -rqF -- "$token" "$HOME" "$out/stderr" "$out/screen" "$out/ps.txt" 2>/dev/null && echo "token leaked"
done < "$out/identity/issued.log"
grep -c . "$out/identity/issued.log" | sed 's/^/issued /'
grep -c '^POST /oauth/revoke' "$out/identity/requests.log" | sed 's/^/revocations /'
)SH";

TEST(ProductLoginWindow, SignInRestoreAndSignOutWithRetryInARealWindow) {
  // Checked before anything is created, so a machine lacking one of these tools reports a skip and
  // not a failure.
  for (const char* tool : {"Xvfb", "xdotool", "gnome-keyring-daemon", "dbus-run-session", "curl", "xdg-open"}) {
    if (!window_test::have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // A new home means the first run starts signed out, whatever the user's real profile holds.
  auto home = base::fs::TempFolder::create("sign-in-window-home").value();
  auto project = base::fs::TempFolder::create("sign-in-window-project").value();
  fs::create_directories(home.path() / "run");
  // XDG_RUNTIME_DIR must be accessible to its owner alone; `replace` sets exactly mode 0700
  // whatever the umask left.
  fs::permissions(home.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path out = window_test::fresh_out("product-login-window");
  // With `bash -c`, the word after the script becomes $0, so "flow" fills that place and the
  // output folder arrives as $1. The session bus lasts as long as this one command, which keeps
  // both window runs on the same keyring.
  const auto r = window_test::run(
      {"dbus-run-session", "--", "bash", "-c",
       std::string(window_test::kShellFunctions) + window_test::kScreenFunctions + kSignInFlow, "flow", out.string(),
       std::string(build_paths::binary_dir()) + "/deskloom_window",
       std::string(build_paths::source_dir()) + "/runtime/tests/identity_server.py", project.path().string()},
      window_test::home_env(home.path(), {{"XDG_RUNTIME_DIR", (home.path() / "run").string()}}), 300s);
  SCOPED_TRACE(r.out + window_test::slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  // The script searches for each issued token as a fixed string; its process list is taken while
  // the second window still runs.
  EXPECT_EQ(r.out.find("token leaked"), std::string::npos);
  // The counts are printed last, so finding them also shows that the script reached its end.
  EXPECT_NE(r.out.find("issued 2"), std::string::npos) << "one sign-in, restored without a refresh";
  // Requests are counted, not successes: the one answered 500 plus the retry make 2.
  EXPECT_NE(r.out.find("revocations 2"), std::string::npos) << "the failed revocation and its retry";
  // These names repeat the script's `shoot` steps and must change with them.
  for (const char* name : {"signed-out.png", "signed-in.png", "restored.png", "revocation-pending.png", "revoked.png"}) {
    auto shot = window_test::picture(out / name);
    ASSERT_TRUE(shot) << name;
  }
}

}  // namespace

}  // namespace product_login_window_test
