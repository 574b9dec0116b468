// A remote workspace opened from the sidebar in the real window under a private X server. The desk
// signs in and hosts as in the rows journey; the laptop's workspace is then shown from documents
// that the real application built for a workspace of its own, which every viewer session of the
// window fills its view with instead of connecting (LOOMHALL_WINDOW_REMOTE_VIEW). The page header
// carries the workspace's strip, the sidebar the host's team, and the main area the Team tab.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/build_paths.hpp"
#include "base/json/access.hpp"
#include "base/json/codec.hpp"
#include "deskloom_test_support.hpp"
#include "remote_workspace_ui/readers.hpp"
#include "signed_in_desk.hpp"
#include "structured_console/document.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace remote_page_window_test {

namespace {

namespace fs = std::filesystem;
namespace rw = remote_workspace_ui;
namespace surface = workspace_document::surface;
using base::json::Value;
using namespace std::chrono_literals;

Value json(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) throw std::runtime_error("bad test JSON: " + std::string(text));
  return *parsed;
}

const char* kPageFlow = R"SH(
# Whether a run on screen holds TEXT.
containing() { awk -F'\t' -v t="$1" 'index($1, t) { f=1 } END { exit !f }' "$scr"; }
start
wait_for 'shows "Sign in to Verlith"' || { echo "failed no-window"; exit 1; }
wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
click "Application settings"
click_until "Sign in to Verlith" 'shows "Signed in"' || fail sign-in
wait_for 'shows "Notes · Laptop"' || fail rows
wait_for 'grep -q "^Workspace host readiness: .* listener=true" "$out/stderr"' || fail hosting
click "Notes · Laptop"
# The header's plate names the host's workspace; the sidebar lists its desks; the floor shows.
wait_for 'shows "Remote · Connected directly" && shows "Loom" && shows "Ada" && shows "Kept Codex"' || fail page
xdotool mousemove --window "$wid" 900 500
shoot team
click "tasks"
wait_for 'shows "Write the release notes"' || fail tasks
shoot tasks
click "Ada"
wait_for 'shows "Running the suite now."' || fail agent
shoot agent
# The terminal opens beside the floor; the host's screen is wider than the panel.
click_until Builder 'shows "Send line"' || fail terminal
wait_for 'containing wide-start' || fail terminal-screen
xdotool mousemove --window "$wid" 900 500
shoot terminal
# The line's end is out of sight; Shift with the wheel over the screen brings it in.
! containing column-end || fail terminal-fits
set -- $(awk -F'\t' 'index($1, "wide-start") { printf "%d %d", $2, $3; exit }' "$scr"); [ $# -eq 2 ] || fail terminal-line
xdotool mousemove --window "$wid" $(( $1 + 100 )) $(( $2 + 40 )) keydown shift click --repeat 30 --delay 40 5 keyup shift
wait_for 'containing column-end' || fail terminal-sideways
shoot terminal-end
click "Application settings"
wait_for 'shows "Your account" && ! shows "Remote · Connected directly"' || fail left
finish
)SH";

class RemotePageWindow : public deskloom_test::AppTest {};

TEST_F(RemotePageWindow, ARowOpenedFromTheSidebarShowsTheHeaderTheHostsTeamAndItsFloor) {
  if (const std::string missing = signed_in_desk::missing_tool(); !missing.empty()) GTEST_SKIP() << missing;
  // The host's side: a workspace with a running terminal, a kept conversation and three tasks.
  storage::Settings settings = two_workspaces();
  settings.remote_administration = true;
  write_settings(settings);
  open();
  const storage::Workspace& loom = app->settings().workspaces[0];
  storage::ConversationProfile kept;
  kept.agent_id = base::AgentId(900);
  kept.workspace_id = loom.id;
  kept.group_id = loom.group_ids[1];
  kept.name = "Kept Codex";
  kept.group = 1;
  app->settings_for_tests().conversations = {kept};
  auto terminal = terminal::Terminal::start("/bin/cat", {}, root / "project");
  ASSERT_TRUE(terminal.has_value()) << terminal.error();
  const std::uint64_t builder = terminal->id();
  app->fleet.agents.push_back(deskloom::Agent{.account = std::nullopt, .terminal = std::move(*terminal),
                                              .typed_line = {}, .activity = "", .name = "Builder",
                                              .executable = "/bin/cat", .arguments = {},
                                              .last_session = std::nullopt, .last_probe = std::nullopt,
                                              .workspace = 0, .room = 0, .identity = 0, .own_history = true,
                                              .provider = std::nullopt});
  manager::ManagerSnapshot snapshot = manager::ManagerSnapshot::new_document();
  std::vector<manager::ManagedTask> tasks;
  for (std::string_view title : {"Fix the parser's off-by-one", "Write the release notes"}) {
    manager::ManagedTask task;
    task.id = base::ManagedTaskId(tasks.size() + 1);
    task.workspace_id = loom.id;
    task.group_id = loom.group_ids[0];
    task.title = std::string(title);
    task.state = manager::ManagedTaskState::Todo;
    tasks.push_back(std::move(task));
  }
  snapshot.tasks = manager::SharedList<manager::ManagedTask>(std::move(tasks));
  app->managers.adopt(std::move(snapshot));
  // The host's screen is wider than the viewer's inspector: a line that fills it ends out of sight.
  terminal::Terminal& shell = app->fleet.agents.back().terminal;
  ASSERT_TRUE(shell.resize(24, 160));
  ASSERT_TRUE(shell.write("wide-start " + std::string(136, '-') + " column-end\r"));
  // The terminal's own threads read and draw what cat writes back; the window draws no frame here.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (shell.screen().find("column-end") == std::string::npos && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(shell.screen().find("column-end"), std::string::npos) << shell.screen();
  auto screen = app->remote_document_value(loom.id, workspace_document::Document{surface::Terminal{builder, 0}});
  ASSERT_TRUE(screen.has_value()) << screen.error();
  auto workspace = app->remote_document_value(loom.id, workspace_document::Document{surface::Workspace{}});
  ASSERT_TRUE(workspace.has_value()) << workspace.error();
  auto managers = app->remote_document_value(loom.id, workspace_document::Document{surface::Manager{}});
  ASSERT_TRUE(managers.has_value()) << managers.error();
  close_app();

  // A structured agent at work beside them, as a running host lists one, with its conversation.
  Value document = *workspace;
  Value ada = document.at("campus").at(1).at(0);
  ada.as_object()["id"] = 64;
  ada.as_object()["agent"] = 7;
  ada.as_object()["name"] = "Ada";
  ada.as_object()["state"] = "Working";
  ada.as_object()["status"] = "Working";
  ada.as_object()["bubble"] = "Running the test suite";
  ada.as_object()["color"] = json("[0,237,255,255]");
  document.at("campus").at(0).as_array().push_back(ada);
  document.as_object()["plugins"] = json(R"([{"id":3,"name":"Dashboard"},{"name":"unnamed"}])");
  structured_console::Console console;
  console.note_row("You", "Run the suite.", structured_console::Author::User, structured_console::Severity::Neutral);
  console.note_row("Ada", "Running the suite now.", structured_console::Author::Agent,
                   structured_console::Severity::Neutral);
  console.display_name = "Ada";
  const Value conversation = base::json::to_value(console.remote_document());
  Value view = json(R"({"status":"Connected directly","agents":[{"id":7,"generation":3,"busy":true}]})");
  Value& documents = view.as_object()["documents"] = base::json::Object();
  documents.as_object()[rw::key_of(surface::Workspace{})] = document;
  documents.as_object()[rw::key_of(surface::Manager{})] = *managers;
  documents.as_object()[rw::key_of(surface::Provider{7})] =
      json(R"({"name":"Ada","provider":"codex","revision":"pr-1","generation":3,"model":"gpt-5",
               "state":{"ready":true,"busy":true,"has_thread":true,"model":"gpt-5"}})");
  documents.as_object()[rw::key_of(surface::Conversation{7})] = conversation;
  documents.as_object()[rw::key_of(surface::Terminal{builder, 0})] = *screen;

  auto home = base::fs::TempFolder::create("remote-page-window-home").value();
  const fs::path out = window_test::fresh_out("remote-workspace-page-window");
  std::ofstream(out / "view.json") << base::json::compact_text(view);
  const auto r = signed_in_desk::run(signed_in_desk::kSetup + kPageFlow, home.path(), root / "project", out,
                                     {{"LOOMHALL_WINDOW_REMOTE_VIEW", (out / "view.json").string()}});
  SCOPED_TRACE(r.out + window_test::slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  for (const char* shot : {"team", "tasks", "agent", "terminal", "terminal-end"}) {
    EXPECT_NE(r.out.find(std::string("shot ") + shot), std::string::npos) << shot;
    EXPECT_TRUE(window_test::picture(out / (std::string(shot) + ".png"))) << shot;
  }
}

}  // namespace

}  // namespace remote_page_window_test
