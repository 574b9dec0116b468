#pragma once
// An application object in a private profile, driven by headless frames: its own HOME and XDG
// folders, a settings file of the test's choosing and a real project folder.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deskloom.hpp"
#include "dictation/service.hpp"
#include "gui/headless.hpp"
#include "offline_sources/offline_sources.hpp"
#include "screen_text.hpp"

namespace deskloom_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file of the source tree: the fixtures and scripts the tests run.
inline std::string source(const std::string& path) { return std::string(build_paths::source_dir()) + "/" + path; }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/loomhall-app-XXXXXX";
    root = mkdtemp(pattern);
    for (const char* name : {"home", "config", "data", "state", "cache", "project", "project-b"}) {
      fs::create_directories(root / name);
    }
    settle_dictation();
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    settings_path = root / "config" / "workspaces.json";
    host = std::make_unique<gui::HeadlessHost>(1380, 850);
  }

  void TearDown() override {
    close_app();
    host.reset();
    settle_dictation();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Two workspaces in real folders; the first with three rooms.
  storage::Settings two_workspaces() {
    storage::Settings settings = storage::Settings::default_settings();
    settings.workspaces.resize(1);
    storage::Workspace& first = settings.workspaces[0];
    first.name = "Loom";
    first.directory = (root / "project").string();
    while (first.groups.size() < 3) {
      first.groups.push_back("Room " + std::to_string(first.groups.size()));
      first.group_ids.emplace_back(settings.allocate_group_id());
      first.seats.push_back(4);
    }
    storage::Workspace second = first;
    second.id = base::WorkspaceId(settings.allocate_workspace_id());
    second.name = "Other";
    second.directory = (root / "project-b").string();
    second.groups.resize(1);
    second.group_ids = {base::GroupId(settings.allocate_group_id())};
    second.seats = {4};
    second.room_frames.clear();
    settings.workspaces.push_back(second);
    return settings;
  }

  void write_settings(const storage::Settings& settings) {
    auto saved = settings.save_to(settings_path);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  deskloom::Deskloom& open(std::vector<std::string> args = {"deskloom"}) {
    drop_discovery();
    deskloom::StartOptions options{std::move(args), settings_path, deskloom::offline_update_source(),
                                   deskloom::offline_provider_sources()};
    options.saves_awaited = await_saves;
    if (adjust_start) adjust_start(options);
    app = std::make_unique<deskloom::Deskloom>(host->context(), std::move(options));
    // A profile that has not confirmed this version's notes opens "What's new" at start; a test of
    // another view starts from its own page, as one who read them would.
    if (!keep_release_notes) app->release_notes.close();
    return *app;
  }

  // Waits for the application's provider scan to end and drops what it found, so that the
  // providers a test sets stay as they are. The scan runs on a thread that the application never
  // waits for and reads HOME, XDG_* and PATH: left running, it would still read them while the
  // next test's SetUp rewrites them.
  void drop_discovery() {
    if (!app || !app->discovery.rescan_results) return;
    auto found = app->discovery.rescan_results->recv_for(20s);
    app->discovery.rescan_results.reset();
    ASSERT_TRUE(found.has_value() || found.error() == base::RecvTimeoutError::Closed)
        << "the provider scan did not end";
  }

  // The dictation service lives as long as the program and its worker reads the profile's folders
  // from the environment when it saves the preferences an application gave it: the environment
  // changes only once that worker has saved them.
  static void settle_dictation() {
    if (auto service = dictation::existing()) {
      EXPECT_TRUE(service->settled(std::chrono::seconds(10))) << "the dictation worker did not save its preferences";
    }
  }

  // Destroys the application object once its provider scan is over.
  void close_app() {
    drop_discovery();
    app.reset();
  }

  void frame() {
    host->raw_frame([&] { app->update(host->context()); });
  }

  // A structured agent of the workspace's first room whose provider (the ACP fixture) stays
  // silent, with a tool bridge of its own that wakes nothing, added to the open application's
  // agents; the bridge's credential, for a caller to reach it as the agent's tools do.
  local_tools::Credential add_silent_agent(std::size_t workspace, base::AgentId id, std::string name) {
    const storage::Workspace& place = app->settings().workspaces[workspace];
    auto agent = conversation_view::ChatAgent::start_acp_with_env(
        std::move(name), workspace, place.group_ids[0], structured::ProviderKind::Kiro,
        providers::Command{"/usr/bin/python3", {source("runtime/tests/fixture_acp_server.py"), "--mode", "silent"}},
        place.directory, {});
    base::process::EnvPairs env;
    auto bridge = local_tools::Bridge::start(env, {});
    EXPECT_TRUE(bridge) << (bridge ? "" : bridge.error());
    if (!bridge) return {};
    agent.bridge = std::move(*bridge);
    agent.id = id;
    app->fleet.chat_agents.push_back(std::move(agent));
    return {*base::process::find_env(env, "MORVANE_DESKLOOM_ENDPOINT"), *base::process::find_env(env, "MORVANE_DESKLOOM_TOKEN")};
  }

  // A press and release at the middle of the rectangle, each in a frame of its own; the pointer
  // then leaves the window.
  void click(const gui::Rect& rect) {
    host->move_mouse((rect.x0 + rect.x1) / 2, (rect.y0 + rect.y1) / 2);
    frame();
    host->mouse_down(true);
    frame();
    host->mouse_down(false);
    frame();
    host->move_mouse(-10, -10);
  }

  // Runs frames until `done` holds, or fails the test after the deadline.
  bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Launches through the form and waits until the launch became an agent.
  void launch_and_wait(const std::string& name, const std::string& command, const std::vector<std::string>& args,
                       std::size_t workspace = 0, std::size_t room = 0) {
    const std::size_t before = app->fleet.agents.size();
    auto launched = app->terminals.launch_terminal_at(workspace, room, name, command, args, false, false, std::nullopt,
                                            std::nullopt);
    ASSERT_TRUE(launched.has_value()) << launched.error();
    // A loaded machine can take long to start the process; the caller wraps this in
    // ASSERT_NO_FATAL_FAILURE so that a launch that never came ends the test here.
    ASSERT_TRUE(frames_until([&] { return app->fleet.agents.size() == before + 1; }, 45s)) << app->shell_state.status;
  }

  // A finished terminal agent, pushed straight into the list (a real process that has ended).
  void add_exited_agent(const std::string& name, std::size_t workspace = 0, std::size_t room = 0) {
    add_agent(name, "/bin/true", workspace, room);
    deskloom::Agent& agent = app->fleet.agents.back();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (agent.running() && std::chrono::steady_clock::now() < deadline) {
      agent.terminal.poll();
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(agent.running());
  }

  // A running terminal agent (cat waits for input until it is stopped).
  void add_running_agent(const std::string& name, std::size_t workspace = 0, std::size_t room = 0) {
    add_agent(name, "/bin/cat", workspace, room);
  }

  void add_agent(const std::string& name, const std::string& program, std::size_t workspace, std::size_t room) {
    auto terminal = terminal::Terminal::start(program, {}, root / "project");
    ASSERT_TRUE(terminal.has_value()) << terminal.error();
    deskloom::Agent agent{.account = std::nullopt,
                          .terminal = std::move(*terminal),
                          .typed_line = {},
                          .activity = {},
                          .name = name,
                          .executable = program,
                          .arguments = {},
                          .last_session = std::nullopt,
                          .last_probe = std::nullopt,
                          .workspace = workspace,
                          .room = room,
                          .identity = 0,
                          .own_history = true,
                          .provider = std::nullopt};
    app->fleet.agents.push_back(std::move(agent));
  }

  fs::path root;
  fs::path settings_path;
  // Leaves "What's new" as the start-up opened it (the tests of the release notes).
  bool keep_release_notes = false;
  // Each change waits for its save, so that a case reads the file and a failed save's sentence
  // right after it; the cases of the background writer turn this off.
  bool await_saves = true;
  // A case's own start options (its connections owner's, say), applied at each open.
  std::function<void(deskloom::StartOptions&)> adjust_start;
  std::unique_ptr<gui::HeadlessHost> host;
  std::unique_ptr<deskloom::Deskloom> app;
};

// An application test that reads the text of its frames back.
class ScreenTest : public AppTest {
 protected:
  // The text of the last frame.
  std::string screen() {
    ImGui::SetCurrentContext(host->context().imgui());
    return reader.read();
  }
  bool shows(const std::string& text) { return screen_text::shows(screen(), text); }
  // Text within a run: neighbours set close together (a heading and its date, a row of buttons)
  // read as one run.
  bool has(const std::string& text) { return screen().find(text) != std::string::npos; }

  screen_text::ScreenText reader;
};

}  // namespace deskloom_test
