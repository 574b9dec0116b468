// The real executable's mode selection: refusals end with status 2 and one sentence; anything
// that matches no mode opens the window, which is checked under a private X server.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <unistd.h>

#include <array>
#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/process/process.hpp"
#include "base/image.hpp"
#include "app_updates/app_updates.hpp"
#include "profile/profile.hpp"
#include "storage/settings.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace main_modes_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kExecutable = std::string(build_paths::binary_dir()) + "/deskloom";

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

RunResult run(const std::string& program, const std::vector<std::string>& args, base::process::EnvPairs env = {},
              std::optional<fs::path> cwd = std::nullopt) {
  base::process::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.cwd = cwd;
  options.env.set = std::move(env);
  // The GUI runs on Mesa and X libraries whose leaks at exit are not ours to report.
  options.env.set.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Pipe;
  auto child = base::process::spawn(options);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  RunResult result;
  if (!child) return result;
  // Stderr is read on its own thread so that neither pipe can fill up and stall the child.
  std::string err;
  std::thread reader([&err, fd = child->take_stderr()]() mutable {
    auto bytes = base::fs::read_to_end(fd.get(), 1 << 20);
    if (bytes) err = *bytes;
  });
  auto out = base::fs::read_to_end(child->stdout_pipe().get(), 1 << 20);
  reader.join();
  auto status = child->wait_for(180s);
  EXPECT_TRUE(status && *status) << "the executable did not end";
  if (status && *status) result.code = (*status)->code;
  result.out = out ? *out : "";
  result.err = err;
  return result;
}

// Runs `command` with a private X server of its own (window_test::x_server()).
RunResult run_with_x_server(const std::vector<std::string>& command, base::process::EnvPairs env = {},
                            std::optional<fs::path> cwd = std::nullopt) {
  std::vector<std::string> args = {window_test::x_server()};
  args.insert(args.end(), command.begin(), command.end());
  return run("/usr/bin/python3", args, std::move(env), std::move(cwd));
}

fs::path temp_folder(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("loomhall-main-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

TEST(MainModes, RefusalsEndWithStatusTwoAndOneSentence) {
  const fs::path parent = temp_folder("refusals");
  struct Case {
    std::vector<std::string> args;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{"--demo-smoke"}, "--demo-smoke requires --candidate-profile-root with an isolated directory\n"},
      // The demonstration's refusal comes before the client modes are considered.
      {{"--mcp-server", "--demo-smoke"}, "--demo-smoke requires --candidate-profile-root with an isolated directory\n"},
      {{"--candidate-profile-root", "relative/root"},
       "Candidate profile root must be an absolute path without parent traversal\n"},
      {{"--candidate-profile-root"}, "Candidate profile root is missing\n"},
      {{"--candidate-profile-root=" + (parent / "a").string()}, "Unknown candidate profile option\n"},
      {{"--candidate-profile-root", (parent / "a").string(), "--candidate-profile-root", (parent / "b").string()},
       "Candidate profile specified more than once\n"},
      {{"--candidate-profile-root", (parent / "missing" / "root").string(), "--demo-smoke"},
       "Candidate profile parent must already exist\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run(kExecutable, c.args, {{"DISPLAY", ""}});
    EXPECT_EQ(r.code, 2) << c.args.front();
    EXPECT_EQ(r.err, c.sentence) << c.args.front();
    EXPECT_EQ(r.out, "");
  }
  fs::remove_all(parent);
}

TEST(MainModes, WindowThatCannotOpenIsAnErrorWithStatusOne) {
  // No display at all: the toolkit cannot start, which is reported, never a crash.
  RunResult r = run(kExecutable, {"--mcp-server-not-really"}, {{"DISPLAY", ":9999"}, {"WAYLAND_DISPLAY", ""},
                                                          {"SDL_VIDEODRIVER", "x11"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

// The provider checks find their tools on PATH. With nothing there the report still gives all
// ten lines and the Codex check fails with its sentence; with the npm test tools on PATH the
// real Codex answers the handshake.
TEST(MainModes, ProviderChecksFindTheToolsOnPath) {
  const fs::path empty = temp_folder("empty-path");
  const fs::path home = temp_folder("provider-home");
  const base::process::EnvPairs bare = {{"PATH", empty.string()}, {"HOME", home.string()}};

  RunResult report = run(kExecutable, {"--diagnose-providers"}, bare);
  EXPECT_EQ(report.code, 0) << report.err;
  std::vector<std::string> lines;
  std::istringstream in(report.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 10u) << report.out;
  const std::array<std::string, 5> labels = {"Codex: ", "Claude Code: ", "Kiro CLI: ", "Cursor: ", "OpenCode: "};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_TRUE(lines[2 * i].starts_with(labels[i])) << lines[2 * i];
    EXPECT_TRUE(lines[2 * i + 1].starts_with("Install plan (NOT EXECUTED): ")) << lines[2 * i + 1];
  }

  // "--verify-codex" wins over the report when both are given.
  RunResult missing = run(kExecutable, {"--diagnose-providers", "--verify-codex"}, bare);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "CODEX_HANDSHAKE_FAILED: Codex not found\n");
  EXPECT_EQ(missing.out, "");

  const fs::path tools = fs::path(build_paths::source_dir()) / "tests/peers/node_modules/.bin";
  if (!fs::exists(tools / "codex")) GTEST_SKIP() << "npm test peers are not installed (make peers)";
  const std::string path = tools.string() + ":/usr/bin:/bin";
  RunResult found = run(kExecutable, {"--diagnose-providers"}, {{"PATH", path}, {"HOME", home.string()}});
  EXPECT_NE(found.out.find("Codex: " + (tools / "codex").string()), std::string::npos) << found.out;

  const fs::path codex_home = temp_folder("codex-home");
  RunResult verified = run(kExecutable, {"--verify-codex"},
                           {{"PATH", path}, {"HOME", home.string()}, {"CODEX_HOME", codex_home.string()}});
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_EQ(verified.out,
            "CODEX_HANDSHAKE_PASS: actual installed provider initialized; no thread or model turn started\n");
  fs::remove_all(empty);
  fs::remove_all(home);
  fs::remove_all(codex_home);
}

// Runs the executable under a private X server and reports, one "key value" per line, what
// xwininfo saw, the screenshot it wrote and the CPU it used while idle.
const char* kXvfbScript = R"SH(
set -u
shot="$1"; shift
"$@" 2>"$shot.stderr" &
pid=$!
line=""
window_line() { line=$(xwininfo -root -tree 2>/dev/null | grep '"Morvane Loomhall' | head -n 1); [ -n "$line" ]; }
wait_for window_line
echo "window $line"
if [ -z "${KILL_AT_WINDOW:-}" ]; then
  within=60 wait_for '[ -s "$shot" ]'
fi
if [ -n "${MEASURE_IDLE:-}" ]; then
  # The window checks for a new release of itself 8 s after it starts; idle is what follows.
  sleep 12
  t0=$(awk '{print $14+$15}' /proc/$pid/stat)
  sleep 10
  t1=$(awk '{print $14+$15}' /proc/$pid/stat)
  echo "idle_ticks $((t1 - t0))"
fi
kill -TERM $pid
wait $pid
echo "exit $?"
)SH";

std::map<std::string, std::string> run_under_xvfb(const fs::path& shot, const std::vector<std::string>& args,
                                                  base::process::EnvPairs env) {
  // The window's application object reads and writes the settings of a private profile, and
  // works in the folder of the screenshot.
  const fs::path home = shot.parent_path() / "home";
  fs::create_directories(home);
  env.push_back({"HOME", home.string()});
  env.push_back({"XDG_CONFIG_HOME", (home / ".config").string()});
  env.push_back({"XDG_DATA_HOME", (home / ".local/share").string()});
  env.push_back({"XDG_STATE_HOME", (home / ".local/state").string()});
  std::vector<std::string> command = {"bash", "-c", std::string(window_test::kShellFunctions) + kXvfbScript, "xvfb",
                                      shot.string(), kExecutable};
  command.insert(command.end(), args.begin(), args.end());
  env.push_back({"DESKLOOM_SCREENSHOT_PATH", shot.string()});
  RunResult r = run_with_x_server(command, env, shot.parent_path());
  std::map<std::string, std::string> seen;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto space = line.find(' ');
    if (space != std::string::npos) seen[line.substr(0, space)] = line.substr(space + 1);
  }
  return seen;
}

bool have_xvfb() { return base::process::find_program("Xvfb", std::getenv("PATH") ? std::getenv("PATH") : "").has_value() &&
                          base::process::find_program("xwininfo", std::getenv("PATH") ? std::getenv("PATH") : "").has_value(); }

std::array<int, 4> pixel(const base::image::Image& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

TEST(MainWindow, UnmatchedArgumentsOpenTheWindowAtItsSizeAndItIdlesWithoutWork) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  const fs::path folder = temp_folder("window");
  const fs::path shot = folder / "shot.png";
  // "--mcp-server" counts only as argument 1; here it is argument 2.
  auto seen = run_under_xvfb(shot, {"--no-such-option", "--mcp-server"},
                             {{"DESKLOOM_SMOKE_WIDTH", "1100"}, {"DESKLOOM_SMOKE_HEIGHT", "500"}, {"MEASURE_IDLE", "1"}});
  // The requested height is below the minimum of 600, which still applies.
  EXPECT_NE(seen["window"].find("\"Morvane Loomhall\""), std::string::npos) << seen["window"];
  EXPECT_NE(seen["window"].find("1100x600"), std::string::npos) << seen["window"];
  EXPECT_EQ(seen["exit"], "0");
  // An idle window draws nothing: no CPU time at all over ten seconds (ticks of 10 ms).
  ASSERT_FALSE(seen["idle_ticks"].empty());
  EXPECT_LE(std::stoi(seen["idle_ticks"]), 2);

  std::ifstream file(shot, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto image = base::image::decode(bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 1100);
  EXPECT_EQ(image->height, 600);
  // The office floor's ground, far from any room: a near-black grey (its gradient from #111113 to
  // #050505 under the darkened edges).
  auto ground = pixel(*image, 1000, 500);
  EXPECT_LE(ground[0], 12);
  EXPECT_NEAR(ground[0], ground[2], 3);
  // The violet divider under the 40-point title bar: #B653FF at 75 % over the window fill.
  auto divider = pixel(*image, 700, 40);
  EXPECT_NEAR(divider[0], 138, 8);
  EXPECT_NEAR(divider[1], 64, 8);
  EXPECT_NEAR(divider[2], 194, 8);
  // The close button's cross at the right end of the title bar (inside its 12-point margin),
  // dim grey at rest.
  auto cross = pixel(*image, 1100 - 12 - 17, 20);
  EXPECT_GT(cross[0], 120);
  EXPECT_NEAR(cross[0], cross[1], 12);
  fs::remove_all(folder);
}

TEST(MainWindow, SelfTestClosedBeforePassingExitsOneAndBadSizesKeepTheDefault) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  const fs::path folder = temp_folder("self-test");
  // Closed as soon as the window is there, long before the check's two seconds have passed.
  auto seen = run_under_xvfb(folder / "shot.png", {"--smoke-check"},
                             {{"DESKLOOM_SMOKE_WIDTH", "wide"}, {"DESKLOOM_SMOKE_HEIGHT", "inf"}, {"KILL_AT_WINDOW", "1"}});
  EXPECT_NE(seen["window"].find("1380x850"), std::string::npos) << seen["window"];
  EXPECT_EQ(seen["exit"], "1");
  // A size far past the screen (1600x1000) is held to the display's usable area.
  seen = run_under_xvfb(folder / "shot.png", {"--smoke-check"},
                        {{"DESKLOOM_SMOKE_WIDTH", "16000"}, {"DESKLOOM_SMOKE_HEIGHT", "9000"}, {"KILL_AT_WINDOW", "1"}});
  EXPECT_NE(seen["window"].find("1600x1000"), std::string::npos) << seen["window"];
  fs::remove_all(folder);
}

// The smoke check launches a shell in a real terminal, types a line into it, waits for the
// answer, records the window and exits 0 with one result line.
TEST(MainWindow, SmokeCheckTypesIntoARealTerminalAndRecordsTheWindow) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  const fs::path folder = temp_folder("smoke-check");
  const fs::path home = folder / "home";
  fs::create_directories(home);
  RunResult r = run_with_x_server({kExecutable, "--smoke-check"},
                                  {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_DATA_HOME", (home / "data").string()}},
                                  folder);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Smoke check passed: terminal=received:deskloom\n");
  std::ifstream file(folder / "target" / "deskloom-smoke.png", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto image = base::image::decode(bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 1380);
  fs::remove_all(folder);
}

// Both structured fixtures together: each agent's reply to "hello" reaches its transcript, and the
// window is recorded under the name of the conversation fixtures.
TEST(MainWindow, ConversationSmokesTalkToTheirFixturesAndRecordTheWindow) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  const fs::path folder = temp_folder("conversation-smoke");
  const fs::path home = folder / "home";
  fs::create_directories(home);
  RunResult r = run_with_x_server({kExecutable, "--conversation-smoke", "--acp-conversation-smoke"},
                                  {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_DATA_HOME", (home / "data").string()}},
                                  folder);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Smoke check passed: Codex=replied Kiro=replied\n");
  std::ifstream file(folder / "target" / "deskloom-acp-conversation-smoke.png", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto image = base::image::decode(bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 1380);
  fs::remove_all(folder);
}

// The coordination fixture calls the first tool it was offered; the light inspection of its
// workspace answers it, and the window is recorded under the coordination fixture's name.
TEST(MainWindow, CoordinationSmokeAnswersTheFixturesToolCall) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  const fs::path folder = temp_folder("coordination-smoke");
  const fs::path home = folder / "home";
  fs::create_directories(home);
  RunResult r = run_with_x_server({kExecutable, "--coordination-smoke"},
                                  {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_DATA_HOME", (home / "data").string()}},
                                  folder);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Smoke check passed: Codex=replied\n");
  std::ifstream file(folder / "target" / "deskloom-coordination-smoke.png", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto image = base::image::decode(bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  fs::remove_all(folder);
}

// The plugin fixture's agent registers the panel fixture through deskloom_plugin; the check finds
// its panel, the tab shows the plugin's view, and nothing of it is saved.
TEST(MainWindow, PluginSmokeRegistersAPanelPluginAndShowsItsTab) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  const fs::path folder = temp_folder("plugin-smoke");
  const fs::path home = folder / "home";
  fs::create_directories(home);
  RunResult r = run_with_x_server({kExecutable, "--plugin-smoke"},
                                  {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_DATA_HOME", (home / "data").string()}},
                                  folder);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Smoke check passed: Codex=replied plugin=tab\n");
  for (const auto& item : fs::recursive_directory_iterator(home))
    EXPECT_NE(item.path().filename(), "workspaces.json") << item.path();
  std::ifstream file(folder / "target" / "deskloom-smoke.png", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto image = base::image::decode(bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  fs::remove_all(folder);
}

// The provider library fixture opens the settings page with Kiro and Cursor, neither located,
// checks the page and records it.
TEST(MainWindow, ProviderLibrarySmokeRecordsTheSettingsPage) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  const fs::path folder = temp_folder("provider-library-smoke");
  const fs::path home = folder / "home";
  fs::create_directories(home);
  RunResult r = run_with_x_server({kExecutable, "--provider-library-smoke"},
                                  {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_DATA_HOME", (home / "data").string()}},
                                  folder);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Smoke check passed: settings=providers-listed\n");
  std::ifstream file(folder / "target" / "deskloom-provider-library-smoke.png", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto image = base::image::decode(bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 1380);
  fs::remove_all(folder);
}

// The manager fixture opens the manager console with its two roles and its task, records the
// window, and leaves neither settings nor a manager state behind.
TEST(MainWindow, ManagerSmokeListsBothRolesAndWritesNothing) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  const fs::path folder = temp_folder("manager-smoke");
  const fs::path home = folder / "home";
  fs::create_directories(home);
  RunResult r = run_with_x_server({kExecutable, "--manager-smoke"},
                                  {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_DATA_HOME", (home / "data").string()}, {"XDG_STATE_HOME", (home / "state").string()},
                                   {"ASAN_OPTIONS", "detect_leaks=0"}},
                                  folder);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Smoke check passed: managers=listed task=todo\n");
  std::ifstream file(folder / "target" / "deskloom-manager-smoke.png", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto image = base::image::decode(bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 1380);
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name, "manager-state.json") << entry.path();
    EXPECT_NE(name, "workspaces.json") << entry.path();
  }
  fs::remove_all(folder);
}

// The Kiro check drives the ACP fixture as "kiro-cli" through the window's structured agent.
TEST(MainModes, KiroCheckCreatesASessionWithTheFixtureAndFailsWithoutKiro) {
  const fs::path tools = temp_folder("kiro-tools");
  const fs::path home = temp_folder("kiro-home");
  {
    std::ofstream script(tools / "kiro-cli");
    script << "#!/bin/sh\nexec /usr/bin/python3 " << build_paths::source_dir()
           << "/runtime/tests/fixture_acp_server.py --mode kiro \"$@\"\n";
  }
  fs::permissions(tools / "kiro-cli", fs::perms::owner_all);
  RunResult passed = run(kExecutable, {"--verify-kiro-acp"},
                         {{"PATH", tools.string() + ":/usr/bin:/bin"}, {"HOME", home.string()}});
  EXPECT_EQ(passed.code, 0) << passed.err;
  EXPECT_EQ(passed.out,
            "KIRO_ACP_HANDSHAKE_PASS: GUI-owned provider initialized and created session fixture-session-1; no model "
            "turn started\n");
  RunResult missing = run(kExecutable, {"--verify-kiro-acp"}, {{"PATH", home.string()}, {"HOME", home.string()}});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "KIRO_ACP_HANDSHAKE_FAILED: Kiro CLI not found\n");
  EXPECT_EQ(missing.out, "");
  // A working folder that is gone fails the check with the system's words before Kiro starts.
  const fs::path gone = temp_folder("kiro-gone");
  RunResult no_folder = run("/bin/sh", {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --verify-kiro-acp", "sh",
                                        gone.string(), kExecutable},
                            {{"PATH", tools.string() + ":/usr/bin:/bin"}, {"HOME", home.string()}});
  EXPECT_EQ(no_folder.code, 1) << no_folder.err;
  EXPECT_EQ(no_folder.err, "KIRO_ACP_HANDSHAKE_FAILED: No such file or directory\n");
  EXPECT_EQ(no_folder.out, "");
  fs::remove_all(tools);
  fs::remove_all(home);
}

TEST(MainWindow, CandidateProfileNamesTheWindowAndTheDemonstrationFillsTheScreen) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  const fs::path folder = temp_folder("candidate");
  const fs::path shot = folder / "shot.png";
  auto seen = run_under_xvfb(shot, {"--candidate-profile-root", (folder / "root").string(), "--demo-smoke"}, {});
  EXPECT_NE(seen["window"].find("\"Morvane Loomhall — isolated candidate\""), std::string::npos) << seen["window"];
  EXPECT_EQ(seen["exit"], "0");
  // Without a window manager X keeps the window's first size; the full-screen request shows in
  // the size the window renders at, which the screenshot records.
  std::ifstream file(shot, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto image = base::image::decode(bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 1600);
  EXPECT_EQ(image->height, 1000);
  EXPECT_TRUE(fs::is_regular_file(folder / "root" / "profile.json"));
  fs::remove_all(folder);
}

// Runs the demonstration in `folder` until the last stage's screenshot is written, keeping a copy
// of every screenshot as "stage-N.png" (N: the stages announced when it appeared) and printing
// "shot N" for each.
const char* kDemoScript = R"SH(
set -u
folder="$1"; shift
cd "$folder"
"$@" 2>"$folder/stderr" &
pid=$!
# X puts the pointer in the middle of the screen, over the floor, where a desk would show its
# hover card in every shot. Once the window shows, the pointer moves to the empty middle of the
# title bar: a move the window sees, since one made before it opened leaves its pointer where X
# says it entered.
if command -v xdotool >/dev/null; then
  within=60 wait_for 'xdotool search --onlyvisible --pid $pid >/dev/null 2>&1'
  sleep 0.3
  xdotool mousemove 690 12 sleep 0.2 mousemove 700 12
fi
last=""
# The demonstration has 240 s; at its pace it takes about half a minute.
expires_in 240
until expired; do
  stamp=$(stat -c %y target/deskloom-native-demo.png 2>/dev/null)
  if [ -n "$stamp" ] && [ "$stamp" != "$last" ]; then
    last="$stamp"
    sleep 0.2
    stage=$(grep -c '^NATIVE_DEMO_STAGE ' "$folder/stderr")
    cp target/deskloom-native-demo.png "$folder/stage-$stage.png"
    echo "shot $stage"
    [ "$stage" = 18 ] && break
  fi
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
kill -TERM $pid
wait $pid
echo "exit $?"
)SH";

// The whole demonstration in the real window of the test host (the application object of the
// program, whose own start of the demonstration the test above checks) with the demonstration's
// clock three times as fast, about half a minute: eighteen stages in order, a screenshot in each,
// and neither the settings nor the manager state written to the profile.
TEST(NativeDemoWindow, ARealRunAnnouncesEighteenStagesWithAScreenshotEachAndWritesNothing) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  const fs::path folder = temp_folder("demo");
  const fs::path root = folder / "root";
  const fs::path home = folder / "home";
  fs::create_directories(home);
  fs::create_directories(folder / "window");
  RunResult r = run_with_x_server({"bash", "-c", std::string(window_test::kShellFunctions) + kDemoScript, "xvfb", folder.string(),
                                   std::string(build_paths::binary_dir()) + "/deskloom_window", (folder / "window").string(),
                                   "--candidate-profile-root", root.string(), "--demo-smoke"},
                                  {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()},
                                   {"XDG_DATA_HOME", (home / ".local/share").string()},
                                   {"XDG_STATE_HOME", (home / ".local/state").string()}, {"LOOMHALL_WINDOW_DEMO_PACE", "3"}});
  std::ifstream err_file(folder / "stderr");
  const std::string err((std::istreambuf_iterator<char>(err_file)), std::istreambuf_iterator<char>());
  std::string stages;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("NATIVE_DEMO_STAGE ")) stages += line.substr(18) + " ";
  }
  EXPECT_EQ(stages, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ") << err;
  EXPECT_EQ(err.find("NATIVE_DEMO_STEP_SKIPPED"), std::string::npos) << err;
  EXPECT_EQ(err.find("Screenshot save failed"), std::string::npos) << err;
  // Each stage rewrites the screenshot 1.5 s in by its clock; a shot is named by the stages announced when it
  // appeared, which under a slow start or a slow save may already be the next. The first stage or
  // two pass before a slow start's first frame, so at least seventeen rewrites, the last after
  // stage 18, in the order of the stages.
  std::vector<int> shots;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("shot ")) shots.push_back(std::stoi(line.substr(5)));
  }
  EXPECT_GE(shots.size(), 17u) << r.out;
  EXPECT_TRUE(std::is_sorted(shots.begin(), shots.end())) << r.out;
  EXPECT_EQ(shots.empty() ? -1 : shots.back(), 18) << r.out;
  EXPECT_EQ(r.out.substr(r.out.rfind("exit ")), "exit 0\n");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name, "workspaces.json") << entry.path();
    EXPECT_NE(name, "manager-state.json") << entry.path();
  }
  // LOOMHALL_KEEP_DEMO_SHOTS names a folder to keep the screenshots in, for a person to look at.
  if (const char* keep = std::getenv("LOOMHALL_KEEP_DEMO_SHOTS")) {
    fs::create_directories(keep);
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".png") fs::copy_file(entry.path(), fs::path(keep) / entry.path().filename(),
                                                            fs::copy_options::overwrite_existing);
    }
  }
  fs::remove_all(folder);
}

// A user's first session, driven through the X server with openbox as the window manager:
// "+ agent" opens the launch dialog, /bin/bash starts in a terminal that takes the keyboard on a
// click, typing and Ctrl+C reach the shell, Shift+PageUp scrolls back, a dragged selection is
// copied to the clipboard, the title bar maximises, restores and moves the window, and closing
// asks "Stop agents and exit?" before "Stop and exit" ends the program. The script keeps a
// screenshot of every step in its output folder.
TEST(MainWindow, WalkthroughLaunchTypeCopyMaximiseAndStop) {
  const char* path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const char* tool : {"Xvfb", "xdotool", "xclip", "openbox", "xwd", "xprop"}) {
    if (!base::process::find_program(tool, path)) GTEST_SKIP() << tool << " is not installed";
  }
  const fs::path folder = temp_folder("walkthrough");
  RunResult r = run_with_x_server({"/usr/bin/python3",
                                   std::string(build_paths::source_dir()) + "/deskloom/tests/window_walkthrough.py",
                                   kExecutable, folder.string()},
                                  {}, folder);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("PASS\n")) << r.out << "screenshots in " << folder;
  if (!HasFailure()) fs::remove_all(folder);
}

// A terminal that starts with the application shows its first screen without any input or other
// wake-up, and one click gives it the keyboard: starts one after another on each of several private
// X servers at once, each start's screenshots showing the screen and each click at 8 s reaching the
// shell. Two starts on each of two servers by default; LOOMHALL_SOAK=1 runs the long form that
// found the lost first frame, five starts on each of four. The screenshots stay in the output
// folders when a start fails.
TEST(MainWindow, AStartWithAppTerminalIsDrawnAndTakesTheKeyboardOnEveryStart) {
  const char* path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const char* tool : {"Xvfb", "xdotool", "openbox", "xwd", "xprop"}) {
    if (!base::process::find_program(tool, path)) GTEST_SKIP() << tool << " is not installed";
  }
  const char* soak = std::getenv("LOOMHALL_SOAK");
  const bool long_run = soak && *soak && std::string(soak) != "0";
  const int kServers = long_run ? 4 : 2;
  const int kStartsEach = long_run ? 5 : 2;
  const fs::path folder = temp_folder("start-with-app");
  std::vector<RunResult> results(kServers);
  std::vector<std::thread> servers;
  for (int i = 0; i < kServers; ++i) {
    const fs::path home = folder / ("home-" + std::to_string(i));
    const fs::path project = folder / ("project-" + std::to_string(i));
    fs::create_directories(project);
    storage::Settings settings = storage::Settings::default_settings();
    settings.workspaces.resize(1);
    settings.workspaces[0].directory = project.string();
    settings.release_notes_seen = std::string(app_updates::program_version);
    storage::LaunchProfile printer;
    printer.id = settings.next_identity++;
    printer.name = "printer";
    printer.executable = "/bin/sh";
    printer.args = {"-c", R"(printf '\033[48;2;255;0;255m%40s\033[0m\n' ''; read line; printf '%s' "$line" > got.txt; exec sleep 1000)"};
    printer.startup = true;
    settings.profiles.push_back(printer);
    ASSERT_TRUE(settings.save_to(home / ".config" / profile::app_folder_name / storage::settings_file_name));
    servers.emplace_back([&, i, home, project] {
      results[i] = run_with_x_server({"/usr/bin/python3",
                                      std::string(build_paths::source_dir()) + "/deskloom/tests/start_with_app_starts.py",
                                      kExecutable, (folder / ("out-" + std::to_string(i))).string(), project.string(),
                                      std::to_string(kStartsEach)},
                                     {{"HOME", home.string()}}, folder);
    });
  }
  for (std::thread& server : servers) server.join();
  for (int i = 0; i < kServers; ++i) {
    EXPECT_TRUE(results[i].out.ends_with("PASS\n")) << "server " << i << ": " << results[i].out << results[i].err
                                                     << "screenshots in " << folder;
  }
  if (!HasFailure()) fs::remove_all(folder);
}

}  // namespace

}  // namespace main_modes_test
