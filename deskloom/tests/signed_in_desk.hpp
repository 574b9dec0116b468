#pragma once
// The start of a window journey on a signed-in desk: a real gnome-keyring keeps the sign-in and
// the device key, the loopback identity service issues the sign-in, and the loopback discovery
// service enrols this computer. Arguments: out, program, identity server, discovery server,
// project folder.

#include <filesystem>
#include <string>

#include "base/build_paths.hpp"
#include "window_test_support.hpp"

namespace signed_in_desk {

// The keyring and both services started, the window's browser and sign-in pointed at them, and
// `seed JSON` to give the discovery service the account's devices and workspaces.
inline constexpr const char* kServices = R"SH(
set -u
out="$1"; prog="$2"; identity="$3"; discovery="$4"; project="$5"
scr="$out/screen"
pid=$$
printf pw | gnome-keyring-daemon --unlock --components=secrets > /dev/null || { echo "failed keyring"; exit 1; }
mkdir -p "$out/identity" "$out/discovery"
/usr/bin/python3 "$identity" "$out/identity" > "$out/identity-port" 2>/dev/null &
identity_server=$!
/usr/bin/python3 "$discovery" "$out/discovery" > "$out/discovery-port" 2>/dev/null &
discovery_server=$!
trap 'kill $identity_server $discovery_server 2>/dev/null' EXIT
within=60 wait_for '[ -s "$out/identity-port" ] && [ -s "$out/discovery-port" ]' || { echo "failed servers"; exit 1; }
issuer="https://127.0.0.1:$(head -n 1 "$out/identity-port")"
port=$(head -n 1 "$out/discovery-port")
service="https://127.0.0.1:$port/"
cat "$out/identity/ca.pem" "$out/discovery/ca.pem" > "$out/authorities.pem"
printf '#!/bin/sh\nexec curl --cacert "%s" -sSL -o /dev/null "$1"\n' "$out/authorities.pem" > "$out/browser"
chmod +x "$out/browser"
export BROWSER="$out/browser"
export LOOMHALL_WINDOW_IDENTITY_SOURCE="$issuer $out/authorities.pem"
export VERLITH_DISCOVERY_URL="$service" VERLITH_DISCOVERY_SCOPES_READY=1 VERLITH_COMPUTER_NAME="Studio desk"
seed() {
  curl -s --cacert "$out/authorities.pem" -H 'Content-Type: application/json' -d "$1" "${service}test/seed" > /dev/null ||
    { echo "failed seed"; exit 1; }
}
)SH";

// A desk that hosts: the services' transport identity lets the window host (its host thread polls
// the service's gateway), and the account has a laptop with an online workspace "Notes" and an
// old desk with an offline one "Drafts".
inline const std::string kSetup = std::string(kServices) + R"SH(
export VERLITH_WORKSPACE_GATEWAY_URL="wss://127.0.0.1:$port/v1/workspace-ws" VERLITH_WORKSPACE_ICE_SERVERS_JSON='[]'
seed '{"devices":[{"id":"dev-laptop","displayName":"Laptop","online":true},{"id":"dev-old","displayName":"Old desk","online":false}],"workspaces":[{"id":"ws-notes","hostDeviceId":"dev-laptop","displayName":"Notes"},{"id":"ws-drafts","hostDeviceId":"dev-old","displayName":"Drafts"}]}'

)SH";

// Why a journey on a signed-in desk cannot run on this machine; empty when it can.
inline std::string missing_tool() {
  for (const char* tool : {"Xvfb", "xdotool", "gnome-keyring-daemon", "dbus-run-session", "curl", "xdg-open"})
    if (!window_test::have(tool)) return std::string(tool) + " is not installed";
  return "";
}

// Runs `script` (a setup above and its flow) after the shell and screen functions in bash, with a
// private X server and D-Bus session, with the setup's arguments: `out`, the deskloom window,
// both services and `project`. HOME is `home`, whose private "run" folder is XDG_RUNTIME_DIR, with
// `env` added.
inline window_test::XvfbRun run(const std::string& script, const std::filesystem::path& home,
                                const std::filesystem::path& project, const std::filesystem::path& out,
                                base::process::EnvPairs env = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  env.emplace_back("XDG_RUNTIME_DIR", (home / "run").string());
  const std::string sources = build_paths::source_dir();
  return window_test::run(
      {"dbus-run-session", "--", "bash", "-c",
       std::string(window_test::kShellFunctions) + window_test::kScreenFunctions + script, "flow", out.string(),
       std::string(build_paths::binary_dir()) + "/deskloom_window", sources + "/runtime/tests/identity_server.py",
       sources + "/runtime/tests/discovery_service.py", project.string()},
      window_test::home_env(home, std::move(env)), std::chrono::seconds(300));
}

}  // namespace signed_in_desk
