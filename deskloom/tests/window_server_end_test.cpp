// The real application window whose X server ends while it reads another program's clipboard: a
// paste asked of an owner that never answers, the server killed while the read waits. The program
// ends as it ends when its server goes with no read under way: with the same status, its profile
// on disk, and no report of the sanitizers (the reader's thread, which wakes the window when its
// read fails, must not touch the window's own X connection then).

#include <gtest/gtest.h>

#include <string>

#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace window_server_end_test {

namespace {

using namespace window_test;

// `mode` ("idle" or "reading") is the flow's fourth argument.
const char* kServerEndFlow = R"SH(
mode=$4
start
window_opened
wait_for 'shows agent' || fail no-title-bar
click_until agent 'shows "Terminal / provider TUI"' || fail terminal-menu
click "Terminal / provider TUI"
wait_for 'shows "Executable (installed name or full path)"' || fail launch-form
set -- $(settled at "Executable (installed name or full path)"); [ $# -eq 2 ] || fail executable-field
click_xy "$1" $(( $2 + 25 ))
if [ "$mode" = reading ]; then
  /usr/bin/python3 "$LOOMHALL_SOURCE/deskloom/tests/x_client.py" hold-silent "$out/held" & owner=$!
  wait_for '[ -e "$out/held" ]' || fail owner
  press ctrl+v
  # The read waits for its answer, which never comes, for 5 s.
  sleep 1
fi
server=$(pgrep -P $PPID -x Xvfb)
[ -n "$server" ] || fail no-server
kill -KILL $server
within=60 wait_for '! kill -0 $pid 2>/dev/null'
wait $pid; echo "exit $?"
[ -n "${owner:-}" ] && kill $owner 2>/dev/null
for settings in $(cd "$HOME" && find config -type f | sort); do echo "profile $settings"; done
)SH";

struct Ended {
  std::string said;
  std::string errors;
};

Ended end_with_the_server(const char* mode) {
  const WindowPlaces places = window_places(std::string("loomhall-server-end-") + mode,
                                            std::string("window-server-end-") + mode);
  const XvfbRun result = run_window(places, kServerEndFlow, {mode},
                                    {{"LOOMHALL_SOURCE", std::string(build_paths::source_dir())}}, 240s);
  return {result.out, slurp(places.out / "stderr")};
}

std::string line_of(const std::string& said, const std::string& start) {
  const std::size_t at = said.find(start);
  if (at == std::string::npos) return "";
  return said.substr(at, said.find('\n', at) - at);
}

TEST(ClipboardWindow, TheServerEndingDuringAReadEndsTheProgramAsItEndsWithoutOne) {
  for (const char* tool : {"Xvfb", "xdotool", "pgrep"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  const Ended idle = end_with_the_server("idle");
  const Ended reading = end_with_the_server("reading");
  for (const Ended* run : {&idle, &reading}) {
    SCOPED_TRACE(run == &idle ? "no read under way" : "a read under way");
    EXPECT_EQ(run->said.find("failed"), std::string::npos) << run->said << run->errors;
    EXPECT_NE(line_of(run->said, "exit "), "") << run->said;
    EXPECT_NE(run->said.find("profile "), std::string::npos) << run->said;
    for (const char* report : {"Sanitizer", "double free", "Segmentation", "runtime error"})
      EXPECT_EQ(run->errors.find(report), std::string::npos) << run->errors;
  }
  EXPECT_EQ(line_of(reading.said, "exit "), line_of(idle.said, "exit ")) << reading.said << "\n" << idle.said;
  EXPECT_EQ(reading.said.substr(reading.said.find("profile ") == std::string::npos ? 0 : reading.said.find("profile ")),
            idle.said.substr(idle.said.find("profile ") == std::string::npos ? 0 : idle.said.find("profile ")));
}

}  // namespace

}  // namespace window_server_end_test
