// Plugins in the real application window under a private X server: the Plugins page shows the
// tab file the project had when the window opened, switched off until the user enables it; the
// plugin's tab draws its panel with every block kind (its terminal block live, with its command's
// output), a press on its button comes back as a new view, a plugin that dies is started again by
// Retry, and the project's .mcp.json is imported; the imported plugins' cards show their checks
// starting and failing, the removal's question and the add and edit form.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <fstream>
#include <string>

#include "app_updates/app_updates.hpp"
#include "base/fs/temp_folder.hpp"
#include "profile/profile.hpp"
#include "storage/settings.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plugin_window_test {

namespace {

namespace fs = std::filesystem;
using namespace window_test;

const char* kFlow = R"SH(
start
window_opened
click_until "⋯" 'shows "Plugins"' || fail menu
click_until "Plugins" 'shows "Rescan tab files"' || fail page
# The tab file was there when the window opened: its entry waits, switched off, for the user.
click_until "Rescan tab files" 'shows "Tab files: 0 added, 0 updated, 0 removed"' || fail rescan
click_until "Offer to new agents" 'shows "offered to new agents"' || fail enable
click_until "Check" 'grep -q "^Responds as panel-fixture 0.1" "$scr"' || fail check
shoot plugins
click_until "Open tab" 'shows "presses: 0"' || fail tab
sleep 1
shoot tab
click_until "Press" 'shows "presses: 1"' || fail press
echo "pressed"
# Down to the canvas, the table and the terminal block; the pointer rests on a table row.
xdotool mousemove --window "$wid" 800 500
xdotool click --window "$wid" --repeat 12 --delay 50 5
sleep 1
set -- $(settled at "alpha"); [ $# -eq 2 ] && xdotool mousemove --window "$wid" "$1" "$2"
sleep 1
shoot lower
click_until "alpha" 'shows "row: alpha"' && echo "row sent"
# The terminal block at the end of the view runs its command line live in the tab. The wheel over
# a terminal scrolls its own output, so the pointer rests above it.
xdotool mousemove --window "$wid" 800 300
xdotool click --window "$wid" --repeat 12 --delay 50 5
wait_for 'shows "live terminal"' || fail terminal
echo "terminal shown"
shoot terminal
# The plugin dies: its tab says so below the view it kept, and Retry starts it again.
plugin=$(ps -o pid=,args= --ppid $pid | awk '/panel_plugin.py/ { print $1; exit }')
[ -n "$plugin" ] || fail no-plugin
kill -9 "$plugin"
xdotool click --window "$wid" --repeat 20 --delay 50 5
wait_for 'shows Retry' || fail stopped
shoot stopped
click_until Retry '! shows Retry' || fail retry
# The restarted plugin's view takes the kept one's place, its terminal block where Retry was: the
# wheel goes up over the view's text above that block, or the terminal would take it.
set -- $(settled at "All good"); [ $# -eq 2 ] && xdotool mousemove --window "$wid" "$1" "$2"
xdotool click --window "$wid" --repeat 40 --delay 50 4
wait_for 'shows "presses: 0"' || fail restarted
echo "retried"
# The project's .mcp.json brings its server in as a plugin of the workspace.
click_until "⋯" 'shows "Plugins"' || fail menu-again
click_until "Plugins" 'shows "Import from .mcp.json"' || fail page-again
click_until "Import from .mcp.json" 'shows "Imported 3 plugins"' || fail import
wait_for 'shows imported' || fail imported-card
echo "imported"
shoot imported
# The cards in order: fixture, broken, imported, slow. The slow one starts and keeps starting
# while the broken one's check fails.
click "Check" 4 || fail check-slow
wait_for 'grep -q "^Starting the plugin… " "$scr"' || fail starting
shoot starting
click "Check" 2 || fail check-broken
wait_for 'grep -q "^Check failed: " "$scr"' || fail check-failed
echo "check said why"
shoot refused
# Removing asks first, and "Keep" keeps the plugin; "Edit" and "Add plugin" open the form.
click_until "Remove…" 'shows "Confirm remove"' || fail ask-remove
shoot confirm
click_until "Keep" '! shows "Confirm remove"' || fail keep
shows broken || fail kept
click_until "Edit" 'shows "Edit plugin"' || fail edit
shoot edit
click_until "Cancel" '! shows "Edit plugin"' || fail cancel
click_until "Add plugin" 'shows "New plugin"' || fail add
shoot form
echo "forms shown"
finish
)SH";

TEST(PluginWindow, APluginFromATabFileDrawsItsPanelAndAnswersAPress) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const WindowPlaces places = window_places("loomhall-plugin-window", "plugin-window");
  const fs::path& project = places.project;
  const fs::path& out = places.out;
  fs::create_directories(project / ".verlith" / "tabs" / "fixture");
  {
    std::ofstream manifest(project / ".verlith" / "tabs" / "fixture" / "tab.json");
    manifest << R"({"name":"fixture","command":"/usr/bin/python3","args":[")" << build_paths::source_dir()
             << R"(/deskloom/tests/fixtures/plugins/panel_plugin.py","every"]})";
  }
  {
    std::ofstream mcp(project / ".mcp.json");
    mcp << R"({"mcpServers":{"imported":{"command":"/usr/bin/python3","args":[")" << build_paths::source_dir()
        << R"(/deskloom/tests/fixtures/plugins/panel_plugin.py"]},)"
        << R"("broken":{"command":"/nonexistent/plugin"},"slow":{"command":"/bin/sh","args":["-c","sleep 8"]}}})";
  }
  const XvfbRun run_result = run_window(places, kFlow);
  const std::string& said = run_result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(out / "stderr");
  EXPECT_NE(said.find("pressed"), std::string::npos) << said;
  EXPECT_NE(said.find("row sent"), std::string::npos) << said;
  EXPECT_NE(said.find("terminal shown"), std::string::npos) << said;
  EXPECT_NE(said.find("retried"), std::string::npos) << said;
  EXPECT_NE(said.find("imported"), std::string::npos) << said;
  EXPECT_NE(said.find("check said why"), std::string::npos) << said;
  EXPECT_NE(said.find("forms shown"), std::string::npos) << said;
  for (const char* shot : {"plugins", "tab", "lower", "terminal", "stopped", "imported", "starting", "refused", "confirm",
                           "edit", "form"}) {
    ASSERT_TRUE(fs::exists(out / (std::string(shot) + ".png"))) << shot << "\n" << said;
    EXPECT_TRUE(picture(out / (std::string(shot) + ".png"))) << shot;
  }
}

// The real program, which draws only when woken, with an agent in a terminal that starts with it:
// the agent registers a web page tab through the agents' plugin tool, then calls the fixture
// plugin's tools through it, each call made once the window has gone idle: echo twice, and twice
// the tool that calls the application back through the plugin's own bridge while the agent waits.
// Every answer arrives in a few seconds, well inside the 30 s after which the bridge would tell the
// agent its outcome was not confirmed.
const char* kIdleFlow = R"SH(
set -u
exe="$1"; out="$2"; project="$3"
(cd "$project" && exec "$exe") 2>"$out/stderr" & pid=$!
answered() { grep -q "^answer $1 " "$out/answers" 2>/dev/null; }
# The start, the terminal and the plugin may take a while on a loaded machine.
wait_for "answered 1" && echo "answered 1"
for n in 2 3 4 5; do within=10 wait_for "answered $n" && echo "answered $n"; done
kill -TERM $pid; sleep 1; kill -KILL $pid 2>/dev/null; wait $pid 2>/dev/null
cat "$out/answers" 2>/dev/null
)SH";

TEST(PluginWindow, AnIdleWindowAnswersEachPluginCallAfterAWebPageTabIsRegistered) {
  if (!have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  auto home = base::fs::TempFolder::create("loomhall-plugin-idle").value();
  const fs::path project = home.path() / "project";
  fs::create_directories(project);
  const fs::path out = fresh_out("plugin-idle-window");
  const std::string fixtures = std::string(build_paths::source_dir()) + "/deskloom/tests/fixtures/plugins/";
  storage::Settings settings = storage::Settings::default_settings();
  settings.workspaces.resize(1);
  settings.workspaces[0].directory = project.string();
  settings.release_notes_seen = std::string(app_updates::program_version);
  storage::WorkspacePlugin plugin;
  plugin.id = settings.allocate_agent_id();
  plugin.enabled = true;
  plugin.panel = true;
  plugin.server = {"fixture", "/usr/bin/python3", {fixtures + "panel_plugin.py"}, {}};
  settings.workspaces[0].plugins.push_back(plugin);
  storage::LaunchProfile agent;
  agent.id = settings.next_identity++;
  agent.name = "agent";
  agent.executable = "/usr/bin/python3";
  const std::string echo = R"({"operation":"call","name":"fixture","tool":"echo","arguments":{"m":"x"}})";
  const std::string back = R"({"operation":"call","name":"fixture","tool":"workspace"})";
  agent.args = {fixtures + "plugin_tool_agent.py", (out / "answers").string(), "1.5",
                R"({"operation":"register","name":"page","url":"https://example.com"})", echo, echo, back, back};
  agent.startup = true;
  settings.profiles.push_back(agent);
  ASSERT_TRUE(settings.save_to(home.path() / ".config" / profile::app_folder_name / storage::settings_file_name));
  const XvfbRun run_result = run({"bash", "-c", std::string(kShellFunctions) + kIdleFlow, "xvfb",
                                  std::string(build_paths::binary_dir()) + "/deskloom", out.string(), project.string()},
                                 {{"HOME", home.path().string()}}, 180s);
  const std::string& said = run_result.out;
  SCOPED_TRACE(said + slurp(out / "stderr"));
  for (int n = 1; n <= 5; ++n) EXPECT_NE(said.find("answered " + std::to_string(n) + "\n"), std::string::npos) << n;
  EXPECT_NE(said.find(R"(\"kind\":\"page\")"), std::string::npos);
  std::size_t echoes = 0, snapshots = 0;
  for (std::size_t at = 0; (at = said.find(R"(echo: {\\\"m\\\": \\\"x\\\"})", at)) != std::string::npos; ++at) ++echoes;
  for (std::size_t at = 0; (at = said.find(R"(\\\"name\\\":\\\"agent\\\")", at)) != std::string::npos; ++at) ++snapshots;
  EXPECT_EQ(echoes, 2u);
  EXPECT_EQ(snapshots, 2u);
}

// The page tabs and a prompt button in the real window: an address page's header with its field,
// whose entered address the status line answers, an HTML page's "Refresh", and a prompt button whose press, with no agent to take it, says why
// in the panel.
const char* kPageFlow = R"SH(
start
window_opened
click_until "site" 'shows "Open in browser"' || fail site
shoot address
click "https://example.com/site" || fail address-field
press ctrl+a
xdotool type --delay 30 "example.org/next"
press Return
wait_for '[ "$(grep -c "^Page tabs need" "$scr")" -ge 2 ] && shows "https://example.org/next"' || fail go
shoot status
click_until "rendered" 'grep -q "^Page tabs need" "$scr"' || fail rendered
shoot html
click_until "prompts" 'shows "Ask agent"' || fail prompts
click_until "Ask agent" 'grep -q "^No running agent named" "$scr"' || fail refusal
echo "refused"
shoot prompt
finish
)SH";

TEST(PluginWindow, PageTabsDrawTheirHeaderAndAPromptButtonSaysWhyItSentNothing) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const WindowPlaces places = window_places("loomhall-page-window", "plugin-page-window");
  const std::string fixture = std::string(build_paths::source_dir()) + "/deskloom/tests/fixtures/plugins/panel_plugin.py";
  storage::Settings settings = storage::Settings::default_settings();
  settings.workspaces.resize(1);
  settings.workspaces[0].directory = places.project.string();
  settings.release_notes_seen = std::string(app_updates::program_version);
  const auto add = [&](std::string name, std::string command, std::vector<std::string> args, std::string url) {
    storage::WorkspacePlugin plugin;
    plugin.id = settings.allocate_agent_id();
    plugin.enabled = true;
    plugin.panel = true;
    plugin.server = {std::move(name), std::move(command), std::move(args), {}};
    plugin.url = std::move(url);
    settings.workspaces[0].plugins.push_back(std::move(plugin));
  };
  add("site", "", {}, "https://example.com/site");
  add("rendered", "/usr/bin/python3", {fixture, "html"}, "");
  add("prompts", "/usr/bin/python3", {fixture, "prompt", "Ada"}, "");
  ASSERT_TRUE(settings.save_to(places.home.path() / "config" / profile::app_folder_name / storage::settings_file_name));
  const XvfbRun run_result = run_window(places, kPageFlow);
  const std::string& said = run_result.out;
  EXPECT_EQ(said.find("failed"), std::string::npos) << said << slurp(places.out / "stderr");
  EXPECT_NE(said.find("refused"), std::string::npos) << said;
  for (const char* shot : {"address", "status", "html", "prompt"}) {
    ASSERT_TRUE(fs::exists(places.out / (std::string(shot) + ".png"))) << shot << "\n" << said;
    EXPECT_TRUE(picture(places.out / (std::string(shot) + ".png"))) << shot;
  }
}

}  // namespace

}  // namespace plugin_window_test
