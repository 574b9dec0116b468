#pragma once
// What the tests that drive a real window under a private X server share: the run of a driving
// script with an X server of its own (deskloom/tests/x_server.py), the hands' shell functions
// (waiting with a deadline, keys with their modifiers held as a hand does), and reading the
// screenshots back by pixel.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include "base/build_paths.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fd.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/image.hpp"
#include "base/process/process.hpp"
#include "base/result.hpp"

namespace window_test {

namespace fs = std::filesystem;

// An X server of a test's own, for a test that talks to the server itself: Xvfb with one screen of
// `screen` ("WIDTHxHEIGHTxDEPTH") on a display it picks and never resets.
struct OwnXServer {
  base::process::Child server;
  std::string name;  // ":N"
};

// Starts one and waits up to `limit` for it to say its display; why not, where it did not.
inline base::Result<OwnXServer> start_own_x_server(const std::string& screen, std::chrono::seconds limit) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return base::fail("no pipe for Xvfb to say its display on");
  base::process::SpawnOptions options;
  options.program = "Xvfb";
  options.args = {"-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", screen};
  options.stdout_mode = base::process::Stdio::Null;
  options.stderr_mode = base::process::Stdio::Null;
  options.keep_fds = {{ready[1], 3}};
  auto started = base::process::spawn(options);
  ::close(ready[1]);
  if (!started) {
    ::close(ready[0]);
    return base::fail("Xvfb did not start: " + started.error());
  }
  OwnXServer x{std::move(*started), {}};
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{ready[0], POLLIN, 0};
    char c = 0;
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) != 1 || ::read(ready[0], &c, 1) != 1 ||
        c == '\n')
      break;
    number += c;
  }
  ::close(ready[0]);
  if (number.empty()) return base::fail("Xvfb did not say its display");
  x.name = ":" + number;
  return x;
}
using namespace std::chrono_literals;

// Shell functions for a driving script; it sets `pid` (the window's process) before using them.
//   wait_for COND    evaluates COND every 0.1 s until it holds or `within` seconds (default 90)
//                    have passed by the steady clock; fails at once when the window's process has
//                    ended
//   steady_cs VAR    sets VAR to the steady clock's reading in hundredths of a second (the time
//                    since the system started, which never goes back as the wall clock can)
//   expires_in S     sets the deadline `expiry` S seconds ahead by that clock; `expired` holds
//                    once it has passed
//   press KEYS       one key with its modifiers, e.g. ctrl+c or shift+Return
//   finish           asks the window to end and prints "exit STATUS"
//   fail WHAT        prints "failed WHAT", takes the picture "failed" (when the program takes
//                    pictures), finishes and ends the script
//   shoot NAME       asks the window for a screenshot ("$out/shoot-NAME") and waits for "$out/NAME.png"
//   click_until TEXT COND  clicks TEXT with the script's own `click` and waits 10 s for COND,
//                    clicking again up to three times (a click a busy window lost)
//
// With LOOMHALL_WINDOW_TRACE naming a file, each command the script itself runs (not those inside
// these functions) is appended there with the time it began, to see where a slow journey waits.
// With LOOMHALL_WAITING_FILE naming a file, each wait_for writes its condition there as it begins,
// so that a driver whose own limit ran out can say which wait was running.
inline constexpr const char* kShellFunctions = R"SH(
if [ -n "${LOOMHALL_WINDOW_TRACE:-}" ]; then
  exec 9>>"$LOOMHALL_WINDOW_TRACE"
  trap 'printf "%s %s\n" "$EPOCHREALTIME" "$BASH_COMMAND" >&9' DEBUG
fi
steady_cs() { local up; read -r up _ < /proc/uptime; printf -v "$1" '%d' "$((10#${up/./}))"; }
expires_in() { steady_cs expiry; expiry=$((expiry + $1 * 100)); }
expired() { local clock; steady_cs clock; [ "$clock" -ge "$expiry" ]; }
# COND is asked once more after the deadline has passed: a pause that overslept it is no answer.
wait_for() {
  [ -n "${LOOMHALL_WAITING_FILE:-}" ] && printf '%s\n' "$1" > "$LOOMHALL_WAITING_FILE"
  local wait_now wait_end wait_late=""
  steady_cs wait_end; wait_end=$((wait_end + ${within:-90} * 100))
  while :; do
    steady_cs wait_now; [ "$wait_now" -ge "$wait_end" ] && wait_late=1
    if eval "$1"; then return 0; fi
    kill -0 $pid 2>/dev/null || return 1
    [ -n "$wait_late" ] && return 1
    sleep 0.1
  done
}
press() {
  mods="${1%+*}"; key="${1##*+}"; [ "$mods" = "$1" ] && mods=""
  for m in $(echo "$mods" | tr '+' ' '); do xdotool keydown "$m"; sleep 0.1; done
  xdotool key "$key"
  for m in $(echo "$mods" | tr '+' ' '); do sleep 0.1; xdotool keyup "$m"; done
  sleep 0.2
}
finish() { kill -TERM $pid; wait $pid; echo "exit $?"; }
fail() { echo "failed $1"; within=5 shoot failed > /dev/null; finish; exit 1; }
shoot() { touch "$out/shoot-$1"; wait_for "[ -s '$out/$1.png' ]" && echo "shot $1"; }
click_until() {
  local try
  for try in 1 2 3; do
    click "$1"
    within=10 wait_for "$2" && return 0
  done
  return 1
}
)SH";

// Shell functions for a script that drives the deskloom window, which writes every run of text it
// draws to "$scr" (text, left, top, right, bottom, tab-separated); `wid` is the window's X id.
//   start             starts "$prog" "$out" in "$project" (its errors go to "$out/stderr") and sets `pid`
//   window_opened     waits for the started window's first page and sets `wid`; "failed no-window"
//                     and the end of the script when it never shows
//   at TEXT [N]       the centre "x y" of the Nth run that reads exactly TEXT (the first by default)
//   at_right TEXT X   the centre of the first such run at or right of x = X (the inspector, not the sidebar)
//   shows TEXT        whether a run reads exactly TEXT; shows_right TEXT, the same at x >= 880
//   click TEXT [N]    clicks the centre of that run once its place holds still (a layout still
//                     moving under a busy frame would take the click elsewhere); click_right
//                     TEXT, the run at x >= 880
//   click_xy X Y      clicks that place
//   say TEXT          types one line of TEXT (short enough to show whole) into a conversation's
//                     composer and sends it; returns 1 when the field never shows it or keeps it
//   drawn_over        whether the window's last frame drew over all its windows (the campus's
//                     desk wheel, open)
//   fixture_codex     puts first on PATH a "codex" ("$out/bin/codex") that runs the fixture app
//                     server, runtime/tests/fixture_app_server.py under "$LOOMHALL_SOURCE"
//   start_terminal [TEXT]  launches bash as a terminal agent from the agent menu and waits until
//                     the launch form has gone and TEXT shows ("Type a line for this process…"
//                     by default); with `copy_executable` set, the form's executable field is
//                     copied first, so that the window holds the clipboard
inline constexpr const char* kScreenFunctions = R"SH(
start() { rm -f "$scr"; (cd "$project" && exec "$prog" "$out") 2>>"$out/stderr" & pid=$!; }
window_opened() {
  wait_for 'shows "Application settings"' || { echo "failed no-window"; exit 1; }
  wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
}
at() { awk -F'\t' -v t="$1" -v n="${2:-1}" '$1==t { if (++i==n) { printf "%d %d", ($2+$4)/2, ($3+$5)/2; exit } }' "$scr"; }
at_right() { awk -F'\t' -v t="$1" -v m="$2" '$1==t && $2>=m { printf "%d %d", ($2+$4)/2, ($3+$5)/2; exit }' "$scr"; }
shows() { grep -q "^$1	" "$scr" 2>/dev/null; }
shows_right() { [ -n "$(at_right "$1" 880)" ]; }
click_xy() { xdotool mousemove --window "$wid" "$1" "$2" click 1; sleep 0.4; }
# What the command prints, once two readings 0.2 s apart agree (at most 4 s).
settled() {
  local was now end clock
  steady_cs end; end=$((end + 400))
  was=$("$@")
  while :; do
    sleep 0.2; now=$("$@")
    [ "$now" = "$was" ] && break
    steady_cs clock; [ "$clock" -ge "$end" ] && break
    was=$now
  done
  echo "$now"
}
click() { set -- $(settled at "$@"); [ $# -eq 2 ] || return 1; click_xy "$1" "$2"; }
click_right() { set -- $(settled at_right "$1" 880); [ $# -eq 2 ] || return 1; click_xy "$1" "$2"; }
# The composer's empty field shows "Message…" until it has the keyboard; its place is kept.
composer=""
# Whether a run reading $1 lies on the composer's line (its centre y is $2).
in_field() { awk -F'\t' -v t="$1" -v y="$2" '$1==t && $3<=y+10 && $5>=y-10 { f=1 } END { exit !f }' "$scr"; }
# A busy machine can take the click after the first keys, so the text is sent only once the field
# shows it whole, and typed again into the cleared field when it does not; Return is pressed again
# while the field still holds the text.
say() {
  local try send
  for try in 1 2 3; do
    shows "Message…" && composer=$(settled at "Message…")
    set -- "$1" $composer; [ $# -eq 3 ] || return 1
    xdotool mousemove --window "$wid" "$2" "$3" click 1; sleep 0.3
    [ $try -gt 1 ] && { press ctrl+a; press BackSpace; }
    xdotool type --delay 30 "$1"
    within=10 wait_for "in_field '$1' $3" || continue
    for send in 1 2 3; do
      press Return
      within=10 wait_for "! in_field '$1' $3" && return 0
    done
    return 1
  done
  return 1
}
drawn_over() { grep -q '^drawn over [1-9]' "$out/input" 2>/dev/null; }
fixture_codex() {
  mkdir -p "$out/bin"
  cat > "$out/bin/codex" <<EOS
#!/bin/sh
exec /usr/bin/python3 "$LOOMHALL_SOURCE/runtime/tests/fixture_app_server.py" "\$@"
EOS
  chmod +x "$out/bin/codex"
  export PATH="$out/bin:$PATH"
}
start_terminal() {
  click_until agent 'shows "Terminal / provider TUI"' || fail terminal-menu
  click "Terminal / provider TUI"
  wait_for 'shows "Executable (installed name or full path)"' || fail launch-form
  set -- "${1:-Type a line for this process…}" $(settled at "Executable (installed name or full path)")
  [ $# -eq 3 ] || fail executable-field
  click_xy "$2" $(( $3 + 25 ))
  xdotool type --delay 30 bash
  within=30 wait_for 'shows bash' || fail executable-typed
  if [ -n "${copy_executable:-}" ]; then press ctrl+a; press ctrl+c; fi
  click Launch || fail launch
  wait_for "! shows \"Executable (installed name or full path)\" && shows \"$1\"" || fail terminal-started
}
)SH";

// A shell function for a script with `fixtures` (runtime/tests/fixtures) and `peers` (the npm test
// peers' bin folder):
//   scripted_codex [NS]  starts the scripted model server and puts first on PATH a "codex" that
//                     runs the real Codex CLI from "$peers" against it (the server ends with the
//                     script); with NS, the server listens on the loopback of that network
//                     namespace, where a Codex started in it reaches it
inline constexpr const char* kScriptedCodex = R"SH(
scripted_codex() {
  ${1:+ip netns exec "$1"} /usr/bin/python3 "$fixtures/scripted_model_server.py" > "$out/codex-port" 2>/dev/null &
  server=$!
  trap 'kill $server 2>/dev/null' EXIT
  wait_for '[ -s "$out/codex-port" ]' || { echo "failed server"; exit 1; }
  port=$(head -n 1 "$out/codex-port")
  mkdir -p "$out/bin"
  cat > "$out/bin/codex" <<EOS
#!/bin/sh
exec "$peers/codex" -c 'model_provider="mock"' -c 'model_providers.mock.name="mock"' \
  -c 'model_providers.mock.base_url="http://127.0.0.1:$port/v1"' \
  -c 'model_providers.mock.wire_api="responses"' -c 'model="mock-model"' "\$@"
EOS
  chmod +x "$out/bin/codex"
  export PATH="$out/bin:$peers:$PATH"
}
)SH";

// The environment of a window run in a private home folder: HOME and the XDG folders inside it,
// then `extra`.
inline base::process::EnvPairs home_env(const fs::path& home, base::process::EnvPairs extra = {}) {
  base::process::EnvPairs env = {{"HOME", home.string()},
                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                 {"XDG_DATA_HOME", (home / "data").string()},
                                 {"XDG_STATE_HOME", (home / "state").string()},
                                 {"XDG_CACHE_HOME", (home / "cache").string()}};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct XvfbRun {
  int code = -1;
  std::string out;
};

// The program that runs a command with a private X server of its own: a display the server picks
// itself, never reset. Its arguments: ["--screen", "WIDTHxHEIGHTxDEPTH"] (1600x1000x24 without),
// then the command.
inline std::string x_server() { return std::string(build_paths::source_dir()) + "/deskloom/tests/x_server.py"; }

// Runs `command` with a private X server of its own (x_server()) and extra environment; its
// standard output is the result.
inline XvfbRun run(const std::vector<std::string>& command, base::process::EnvPairs env = {},
                   std::chrono::seconds limit = 300s) {
  base::process::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {x_server()};
  options.args.insert(options.args.end(), command.begin(), command.end());
  options.env.set = std::move(env);
  options.env.set.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Null;
  auto child = base::process::spawn(options);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  XvfbRun result;
  if (!child) return result;
  auto out = base::fs::read_to_end(child->stdout_pipe().get(), 1 << 20);
  auto status = child->wait_for(limit);
  if (status && *status) result.code = (*status)->code;
  result.out = out ? *out : "";
  return result;
}

inline bool have(const char* program) {
  const char* path = std::getenv("PATH");
  return base::process::find_program(program, path ? path : "").has_value();
}

// The npm test peers' bin folder.
inline fs::path peers_bin() { return fs::path(build_paths::source_dir()) / "tests/peers/node_modules/.bin"; }

// Why a window test that drives the real Codex CLI cannot run on this machine; empty when it can.
inline std::string codex_window_missing() {
  for (const char* tool : {"Xvfb", "xdotool"})
    if (!have(tool)) return std::string(tool) + " is not installed";
  if (!fs::exists(peers_bin() / "codex")) return "npm test peers are not installed (scripts/install-peers)";
  return "";
}

// The build folder's `out_name`, emptied: it keeps a window run's pictures, screen text and
// errors for a person to look at.
inline fs::path fresh_out(const std::string& out_name) {
  const fs::path out = fs::path(build_paths::binary_dir()) / out_name;
  std::error_code ignored;
  fs::remove_all(out, ignored);
  fs::create_directories(out);
  return out;
}

inline constexpr const char* kWindowFlowStart = R"SH(
set -u
out="$1"; prog="$2"; project="$3"
scr="$out/screen"
)SH";

// The places of a run of the deskloom window: a private temporary home (named from
// `home_prefix`) holding an empty "project" folder, and the emptied `out` folder.
struct WindowPlaces {
  base::fs::TempFolder home;
  fs::path project;
  fs::path out;
};

inline WindowPlaces window_places(const std::string& home_prefix, const std::string& out_name) {
  auto home = base::fs::TempFolder::create(home_prefix).value();
  fs::path project = home.path() / "project";
  fs::create_directories(project);
  return {std::move(home), std::move(project), fresh_out(out_name)};
}

// Runs `flow` (after the shell and screen functions) in bash with a private X server on a 1600x1000
// screen with the arguments out, prog (the deskloom window), project and then `more`, in the private
// home of `places` with `env` added. The flow starts with `out`, `prog`, `project` and `scr` set.
inline XvfbRun run_window(const WindowPlaces& places, const char* flow, const std::vector<std::string>& more = {},
                          base::process::EnvPairs env = {}, std::chrono::seconds limit = 240s) {
  std::vector<std::string> args = {"bash", "-c",
                                   std::string(kShellFunctions) + kScreenFunctions + kWindowFlowStart + flow, "xvfb",
                                   places.out.string(),
                                   std::string(build_paths::binary_dir()) + "/deskloom_window", places.project.string()};
  args.insert(args.end(), more.begin(), more.end());
  return run(args, home_env(places.home.path(), std::move(env)), limit);
}

struct CodexWindowRun {
  XvfbRun result;
  fs::path out;
};

// Runs `flow` (after the shell, screen and scripted_codex functions) in bash with a private X server
// on a 1600x1000 screen with the arguments out, prog (the deskloom window), fixtures, peers and
// `project`, in a private temporary home (named from `home_prefix`) whose "codex" folder is
// CODEX_HOME. `out`, the build folder's `out_name`, keeps the pictures and the window's errors for
// a person to look at.
inline CodexWindowRun run_codex_window(const fs::path& project, const std::string& home_prefix,
                                       const std::string& out_name, const char* flow) {
  auto home = base::fs::TempFolder::create(home_prefix).value();
  const fs::path out = fresh_out(out_name);
  fs::create_directories(home.path() / "codex");
  XvfbRun result = run({"bash", "-c",
                        std::string(kShellFunctions) + kScreenFunctions + kScriptedCodex + flow, "xvfb", out.string(),
                        std::string(build_paths::binary_dir()) + "/deskloom_window", std::string(build_paths::source_dir()) + "/runtime/tests/fixtures",
                        peers_bin().string(), project.string()},
                       home_env(home.path(), {{"CODEX_HOME", (home.path() / "codex").string()}}), 300s);
  return {std::move(result), out};
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A screenshot decoded; with LOOMHALL_KEEP_SHOTS set to a folder, a copy is kept there for a
// person to look at.
inline std::optional<base::image::Image> picture(const fs::path& path) {
  const std::string png = slurp(path);
  auto image = base::image::decode(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  EXPECT_TRUE(image) << path << ": " << image.error();
  if (!image) return std::nullopt;
  if (const char* keep = std::getenv("LOOMHALL_KEEP_SHOTS")) {
    std::error_code ignored;
    fs::copy_file(path, fs::path(keep) / path.filename(), fs::copy_options::overwrite_existing, ignored);
  }
  return std::move(*image);
}

struct Pixel {
  int r = 0, g = 0, b = 0;
};

inline Pixel pixel(const base::image::Image& image, float x, float y) {
  const auto at = (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2]};
}

inline bool same(Pixel a, Pixel b) {
  return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3;
}

inline std::string describe(Pixel p) {
  return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
}

// True when some pixel is close to the colour (anti-aliased text reaches it in its stems).
inline bool has_colour(const base::image::Image& image, int r, int g, int b) {
  for (std::size_t at = 0; at + 3 < image.rgba.size(); at += 4) {
    if (std::abs(image.rgba[at] - r) < 12 && std::abs(image.rgba[at + 1] - g) < 12 &&
        std::abs(image.rgba[at + 2] - b) < 12)
      return true;
  }
  return false;
}

}  // namespace window_test
