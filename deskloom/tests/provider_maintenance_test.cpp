// Provider maintenance in the application: the version checks behind a structured agent's provider
// controls (a scripted "codex" answering --version and the registry on a real loopback HTTPS
// server), updates run by a scripted npm in the real installer terminal (success, failure,
// cancel, and the 600-second stop on a clock the test moves), which agents must restart, and
// the provider cards of the settings page.

#include <sys/stat.h>

#include <cstdlib>

#include <imgui_internal.h>

#include <fmt/format.h>

#include "../../runtime/tests/https_server_support.hpp"
#include "../../runtime/tests/provider_tools_support.hpp"
#include "deskloom_test_support.hpp"
#include "frame_picture.hpp"
#include "providers/install.hpp"
#include "screen_text.hpp"
#include "wait_until.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace provider_maintenance_test {

namespace {

using conversation_view::ChatAgent;
using deskloom::Provider;
using deskloom_test::read_file;
using deskloom_test::source;
using structured::ProviderKind;
namespace fs = std::filesystem;
namespace pm = provider_maintenance;
using namespace std::chrono_literals;

std::string codex_manifest(const std::string& version) {
  return "{\"name\":\"@openai/codex\",\"version\":\"" + version + "\",\"bin\":{\"codex\":\"bin/codex\"}}";
}

void write_script(const fs::path& path, const std::string& body) {
  deskloom_test::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// What the scripted npm does once it has printed its first line.
const std::string installs_0_48 =
    "package=\"$prefix/node_modules/@openai/codex\"\n"
    "mkdir -p \"$package/bin\"\n"
    "printf '%s' '" + codex_manifest("0.48.0") + "' > \"$package/package.json\"\n"
    "printf '#!/bin/sh\\necho codex-cli 0.48.0\\n' > \"$package/bin/codex\"\n"
    "chmod +x \"$package/bin/codex\"\n"
    "echo 'added 1 package'\n";

class ProviderMaintenance : public deskloom_test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    server = std::make_unique<https_test::DocumentServer>();
    server->route("/@openai/codex/latest", {200, "{\"version\":\"0.48.0\"}"});
    // node runs the npm client, which is a shell script here; both are found on PATH.
    const fs::path bin = root / "bin";
    write_script(bin / "node", "exec /bin/sh \"$@\"\n");
    installer("exit 0\n");
    fs::create_symlink(root / "lib/node_modules/npm/bin/npm-cli.js", bin / "npm");
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    // The managed copy in use: revision r0 with Codex 0.46.0.
    managed = root / "data" / "agentdeskloom" / "providers" / "codex";
    const fs::path package = managed / "versions/r0/node_modules/@openai/codex";
    deskloom_test::write_file(package / "package.json", codex_manifest("0.46.0"));
    write_script(package / "bin/codex", "echo codex-cli 0.46.0\n");
    deskloom_test::write_file(managed / "active-version", "r0");
  }

  void TearDown() override {
    AppTest::TearDown();
    server.reset();
  }

  // The scripted npm: prints its first line, then runs `rest` with $prefix set.
  void installer(const std::string& rest) {
    write_script(root / "lib/node_modules/npm/bin/npm-cli.js",
                 "while [ $# -gt 0 ]; do [ \"$1\" = --prefix ] && prefix=$2; shift; done\n"
                 "echo \"installing @openai/codex into $prefix\"\n" +
                     rest);
  }

  deskloom::Deskloom& open_app(bool readable_settings = true) {
    if (readable_settings) write_settings(two_workspaces());
    else deskloom_test::write_file(settings_path, "{not json");
    open();
    drop_discovery();
    app->discovery.providers = {{Provider::Codex, providers::Command{"/usr/bin/python3", {source("runtime/tests/fixture_app_server.py")}}},
                      {Provider::Claude, std::nullopt},
                      {Provider::Kiro, std::nullopt},
                      {Provider::Cursor, std::nullopt},
                      {Provider::OpenCode, std::nullopt}};
    app->maintenance.clock = &clock;
    app->maintenance.sources.npm_registry = server->address();
    app->maintenance.sources.trust_anchors = server->authority();
    app->maintenance.sources.request_deadline = 30s;
    return *app;
  }

  // A structured agent with no provider process, placed by hand under the identity `id` (taken
  // from the settings' counter, as a real start does); `failed` marks a failed start.
  void add_bare_agent(ProviderKind provider, std::uint64_t id, bool failed = false, std::size_t workspace = 0) {
    app->settings_for_tests().next_identity = std::max(app->settings_for_tests().next_identity, id + 1);
    ChatAgent agent = ChatAgent::start_acp_with_env("Agent " + std::to_string(id), workspace, base::GroupId(1),
                                                    ProviderKind::OpenCode, {"/nonexistent/tool", {}}, "/", {});
    agent.provider = provider;
    agent.stopped = false;
    agent.error = failed ? "Could not start" : "";
    agent.id = base::AgentId(id);
    app->fleet.chat_agents.push_back(std::move(agent));
  }

  const pm::Check* codex_check() { return app->maintenance.check("codex:linux"); }

  bool check_answered() {
    return frames_until([&] { return codex_check() && codex_check()->result.has_value(); }, 60s);
  }

  // Starts the Codex update once the check has said an update is available.
  void start_codex_update() {
    app->maintenance.ensure_check(Provider::Codex, "linux");
    ASSERT_TRUE(check_answered());
    auto started = app->maintenance.start_provider_update(Provider::Codex, 0);
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(app->installer.terminal.has_value());
  }

  bool installer_ended() {
    return frames_until([&] { return !app->installer.provider && !app->maintenance.running; }, 60s);
  }

  std::unique_ptr<https_test::DocumentServer> server;
  provider_tools_test::ScopedEnv env;
  base::TestClock clock;
  fs::path managed;
};

TEST(ProviderMaintenanceTexts, EnvironmentLabelsAndKeys) {
  struct Case {
    std::string environment;
    std::string label;
  } cases[] = {{"linux", "Linux"}, {"wsl:ubuntu", "WSL · ubuntu"}, {"wsl:", "WSL · "}, {"", ""}, {"darwin", "darwin"}};
  for (const Case& c : cases) EXPECT_EQ(pm::environment_label(c.environment), c.label) << c.environment;
  EXPECT_EQ(pm::key(Provider::Codex, "linux"), "codex:linux");
  EXPECT_EQ(pm::key(Provider::Cursor, "linux"), "agent:linux");
  EXPECT_EQ(pm::key(Provider::Kiro, ""), "kiro-cli:");
  EXPECT_EQ(pm::updating_text(Provider::Claude, "wsl:debian"), "Updating Claude Code in WSL · debian…");
}

// The inspector of one agent drawn every frame starts one check; the controls follow it from
// "Checking…" to "Update CLI"; after 300 seconds a new check replaces the finished one.
TEST_F(ProviderMaintenance, ShowingAnAgentEveryFrameChecksOncePerFiveMinutes) {
  open_app();
  auto started = app->structured_agents.start_structured_at(ProviderKind::Codex, 0, 0, std::nullopt);
  ASSERT_TRUE(started.has_value()) << started.error();
  app->shell_state.selected_chat = 0;
  frame();
  const auto first = app->maintenance.provider_controls(0);
  EXPECT_EQ(first.status, "Checking CLI version…");
  EXPECT_EQ(first.update_label, "Checking…");
  EXPECT_FALSE(first.can_update);
  ASSERT_TRUE(check_answered());
  for (int i = 0; i < 20; ++i) frame();
  EXPECT_EQ(app->maintenance.checks_started(), 1u);
  EXPECT_EQ(server->requests(), std::vector<std::string>{"/@openai/codex/latest"});

  const auto ready = app->maintenance.provider_controls(0);
  EXPECT_EQ(ready.status, "Update available · 0.46.0 → 0.48.0");
  EXPECT_EQ(ready.update_label, "Update CLI");
  EXPECT_TRUE(ready.can_update);
  EXPECT_FALSE(ready.updating);
  EXPECT_FALSE(ready.restart_required);

  clock.advance(299s);
  frame();
  EXPECT_EQ(app->maintenance.checks_started(), 1u);
  clock.advance(1s);
  frame();
  EXPECT_EQ(app->maintenance.checks_started(), 2u);
  EXPECT_EQ(app->maintenance.provider_controls(0).status, "Checking CLI version…") << "the new check replaced the answer";
  ASSERT_TRUE(check_answered());
  EXPECT_EQ(server->requests().size(), 2u);
}

// A check whose worker went away without an answer, and a registry that fails: both offer
// "Retry check", which starts a fresh check and nothing else.
TEST_F(ProviderMaintenance, AFailedCheckOffersARetryThatStartsANewCheck) {
  open_app();
  add_bare_agent(ProviderKind::Codex, 40);
  {
    auto [sender, receiver] = base::oneshot<pm::CheckResult>();
    app->maintenance.checks.insert_or_assign("codex:linux", pm::Check{std::nullopt, std::move(receiver), clock.now_mono()});
  }
  frame();
  auto controls = app->maintenance.provider_controls(0);
  EXPECT_EQ(controls.status, "Version check failed: Version check stopped; retry.");
  EXPECT_EQ(controls.update_label, "Retry check");
  EXPECT_TRUE(controls.can_update);
  EXPECT_EQ(app->maintenance.checks_started(), 0u);

  server->route("/@openai/codex/latest", {503, "busy"});
  controls.update_requested = true;
  app->maintenance.apply_provider_controls(0, controls);
  EXPECT_EQ(app->shell_state.status, "");
  EXPECT_EQ(app->maintenance.checks_started(), 1u);
  EXPECT_FALSE(app->installer.terminal.has_value());

  ASSERT_TRUE(check_answered());
  controls = app->maintenance.provider_controls(0);
  EXPECT_EQ(controls.status, "Version check failed: Server answered with HTTP status 503");
  EXPECT_EQ(controls.update_label, "Retry check");
  EXPECT_TRUE(app->maintenance.start_provider_update(Provider::Codex, 0).has_value());
  EXPECT_EQ(app->maintenance.checks_started(), 2u);
  EXPECT_FALSE(app->installer.terminal.has_value());
}

TEST_F(ProviderMaintenance, UpdatesAreRefusedWithTheirSentencesAndStartNothing) {
  open_app();
  add_bare_agent(ProviderKind::Codex, 40);
  // Still checking.
  EXPECT_EQ(app->maintenance.start_provider_update(Provider::Codex, 0).error(),
            "Checking CLI version; wait for the result before updating.");
  ASSERT_TRUE(check_answered());
  // Up to date.
  server->route("/@openai/codex/latest", {200, "{\"version\":\"0.46.0\"}"});
  app->maintenance.drop_check("codex:linux");
  app->maintenance.ensure_check(Provider::Codex, "linux");
  ASSERT_TRUE(check_answered());
  EXPECT_EQ(app->maintenance.provider_controls(0).update_label, "Up to date");
  EXPECT_FALSE(app->maintenance.provider_controls(0).can_update);
  EXPECT_EQ(app->maintenance.start_provider_update(Provider::Codex, 0).error(), "CLI is already up to date.");
  EXPECT_FALSE(app->installer.terminal.has_value());

  // Another installer running.
  server->route("/@openai/codex/latest", {200, "{\"version\":\"0.48.0\"}"});
  app->maintenance.drop_check("codex:linux");
  installer("sleep 600\n");
  start_codex_update();
  EXPECT_EQ(app->maintenance.start_provider_update(Provider::Codex, 0).error(), "A provider update is already running.");
  EXPECT_EQ(app->maintenance.start_provider_update(Provider::OpenCode, 0).error(), "A provider update is already running.");
  EXPECT_FALSE(app->maintenance.provider_controls(0).can_update);
  EXPECT_TRUE(app->busy());
}

// The inspector's update refused while the check runs stays in the status line until an update
// asked for there starts; a cancel that finds no update running stays until a cancel stops one.
TEST_F(ProviderMaintenance, AnInspectorsRefusedRequestLeavesTheStatusLineOnceOneOfItsKindSucceeds) {
  open_app();
  add_bare_agent(ProviderKind::Codex, 40);
  installer("sleep 600\n");
  inspector_card::ProviderControls update = app->maintenance.provider_controls(0);
  update.update_requested = true;
  inspector_card::ProviderControls cancel;
  cancel.cancel_requested = true;
  app->maintenance.apply_provider_controls(0, update);
  EXPECT_EQ(app->shell_state.status, "Checking CLI version; wait for the result before updating.");
  app->maintenance.apply_provider_controls(0, cancel);
  EXPECT_EQ(app->shell_state.status, "No provider update is running");
  ASSERT_TRUE(check_answered());
  app->maintenance.apply_provider_controls(0, update);
  ASSERT_TRUE(app->installer.running());
  EXPECT_EQ(app->shell_state.status, "No provider update is running") << "an update does not answer a cancel";
  app->maintenance.apply_provider_controls(0, cancel);
  EXPECT_EQ(app->shell_state.status, "");
  ASSERT_TRUE(installer_ended());
}

TEST_F(ProviderMaintenance, WithoutSettingsStorageTheUpdateIsDisabledAndRefused) {
  open_app(false);
  ASSERT_FALSE(app->persistent());
  add_bare_agent(ProviderKind::Codex, 40);
  app->maintenance.ensure_check(Provider::Codex, "linux");
  ASSERT_TRUE(check_answered());
  EXPECT_EQ(app->maintenance.provider_controls(0).update_label, "Update CLI");
  EXPECT_FALSE(app->maintenance.provider_controls(0).can_update);
  EXPECT_EQ(app->maintenance.start_provider_update(Provider::Codex, 0).error(), "Settings storage is unavailable.");
  EXPECT_FALSE(app->installer.terminal.has_value());
}

// A successful update selects the new revision and marks exactly the Codex agents in a Linux
// folder whose start had not failed; the others are untouched.
TEST_F(ProviderMaintenance, ASuccessfulUpdateMarksExactlyTheAffectedAgents) {
  open_app();
  installer(installs_0_48);
  add_bare_agent(ProviderKind::Codex, 40);
  add_bare_agent(ProviderKind::Codex, 41, true);
  add_bare_agent(ProviderKind::OpenCode, 42);
  add_bare_agent(ProviderKind::Codex, 43, false, 1);
  start_codex_update();
  EXPECT_EQ(app->maintenance.affected, (std::vector<std::uint64_t>{40, 43}));
  auto controls = app->maintenance.provider_controls(0);
  EXPECT_TRUE(controls.updating);
  EXPECT_TRUE(controls.can_cancel);
  EXPECT_EQ(controls.status, "Updating Codex in Linux…");
  EXPECT_EQ(app->shell_state.maintenance_message, "Updating Codex in Linux…");

  ASSERT_TRUE(installer_ended()) << app->shell_state.maintenance_message;
  const std::string revision = read_file(managed / "active-version");
  EXPECT_NE(revision, "r0");
  EXPECT_EQ(app->maintenance.restart_required, (std::set<std::uint64_t>{40, 43}));
  EXPECT_TRUE(app->maintenance.affected.empty());
  EXPECT_EQ(app->shell_state.maintenance_message, "Installed Codex 0.48.0");
  EXPECT_EQ(app->maintenance.outcomes.at("codex:linux"), "Installed Codex 0.48.0");
  EXPECT_NE(app->maintenance.outputs.at("codex:linux").find("added 1 package"), std::string::npos);
  ASSERT_TRUE(app->discovery.providers[0].second.has_value());
  EXPECT_EQ(app->discovery.providers[0].second->program,
            (managed / "versions" / revision / "node_modules/@openai/codex/bin/codex").string());
  EXPECT_EQ(codex_check(), nullptr) << "the check is dropped so that a fresh one follows";
  for (const ChatAgent& agent : app->fleet.chat_agents) EXPECT_FALSE(agent.stopped) << agent.id.value;

  controls = app->maintenance.provider_controls(0);
  EXPECT_TRUE(controls.restart_required);
  EXPECT_FALSE(controls.updating);
  EXPECT_EQ(controls.status, "Installed Codex 0.48.0\nChecking CLI version…");
  EXPECT_FALSE(app->maintenance.provider_controls(2).restart_required);
  ASSERT_TRUE(check_answered());
  EXPECT_EQ(app->maintenance.provider_controls(0).status, "Installed Codex 0.48.0\nUp to date · 0.48.0");
}

// An installer that fails, or one the user cancels, keeps the previous revision and the running
// agents, and leaves its last screen as the output.
TEST_F(ProviderMaintenance, AFailedOrCancelledUpdateKeepsThePreviousVersion) {
  struct Case {
    std::string name;
    std::string rest;
    bool cancel;
  } cases[] = {
      {"fails", "echo 'npm error 404 Not Found'\nexit 3\n", false},
      {"cancelled", "echo 'fetching'\nsleep 600\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_app();
    installer(c.rest);
    add_bare_agent(ProviderKind::Codex, 40);
    start_codex_update();
    if (c.cancel) {
      ASSERT_TRUE(frames_until([&] { return app->installer.terminal->screen().find("fetching") != std::string::npos; }));
      inspector_card::ProviderControls controls = app->maintenance.provider_controls(0);
      controls.cancel_requested = true;
      app->maintenance.apply_provider_controls(0, controls);
    }
    ASSERT_TRUE(installer_ended());
    EXPECT_EQ(read_file(managed / "active-version"), "r0");
    EXPECT_TRUE(app->maintenance.restart_required.empty());
    EXPECT_EQ(app->shell_state.maintenance_message,
              "Update failed or was cancelled. Running agents were kept; see installer output and retry.");
    const std::string output = app->maintenance.outputs.at("codex:linux");
    EXPECT_NE(output.find("installing @openai/codex"), std::string::npos) << output;
    const auto controls = app->maintenance.provider_controls(0);
    EXPECT_EQ(controls.output, output);
    EXPECT_TRUE(controls.status.starts_with("Update failed or was cancelled.")) << controls.status;
    EXPECT_FALSE(app->fleet.chat_agents[0].stopped);
    EXPECT_FALSE(app->installer.running());
    close_app();
  }
}

// An installer still running after 600 seconds is stopped with everything it started, and the
// update counts as failed.
TEST_F(ProviderMaintenance, TheInstallerNeverOutlivesItsDeadline) {
  open_app();
  installer("sleep 600 &\necho $! > \"$prefix/../child\"\necho 'still downloading'\nwait\n");
  add_bare_agent(ProviderKind::Codex, 40);
  start_codex_update();
  ASSERT_TRUE(frames_until([&] { return app->installer.terminal->screen().find("still downloading") != std::string::npos; }));
  const auto pid = app->installer.terminal->process_id();
  ASSERT_TRUE(pid.has_value());
  const std::string child = read_file(managed / "versions" / "child");

  clock.advance(599s);
  frame();
  EXPECT_TRUE(app->installer.running());
  clock.advance(1s);
  frame();
  EXPECT_EQ(app->shell_state.maintenance_message,
            "Update failed or was cancelled. Running agents were kept; see installer output and retry.");
  EXPECT_EQ(app->maintenance.outcomes.at("codex:linux"), app->shell_state.maintenance_message);
  EXPECT_FALSE(app->installer.provider.has_value());
  EXPECT_FALSE(app->maintenance.running.has_value());
  EXPECT_NE(app->maintenance.outputs.at("codex:linux").find("still downloading"), std::string::npos);
  EXPECT_EQ(read_file(managed / "active-version"), "r0");
  ASSERT_TRUE(frames_until([&] { return !app->installer.running(); }));
  // The installer's own child went with it.
  ASSERT_FALSE(child.empty());
  const std::string stat = "/proc/" + child.substr(0, child.find('\n')) + "/stat";
  ASSERT_TRUE(frames_until([&] {
    const std::string state = read_file(stat);
    return state.empty() || state.find(") Z ") != std::string::npos;
  }));
}

// Without an update to finish, the timeout message is the one of 4.105.
TEST_F(ProviderMaintenance, AnInstallerTimeoutSaysSoInTheStatusLine) {
  open_app();
  installer("sleep 600\n");
  add_bare_agent(ProviderKind::Codex, 40);
  start_codex_update();
  // An install with no update behind it (a first install) reports only the timeout.
  app->maintenance.running.reset();
  clock.advance(600s);
  frame();
  EXPECT_EQ(app->shell_state.maintenance_message,
            "Codex installation timed out after 10 minutes and was stopped. Check the installer output below, then retry.");
  ASSERT_TRUE(frames_until([&] { return !app->installer.running(); }));
}

TEST_F(ProviderMaintenance, CancellingWithNoInstallerSaysSo) {
  open_app();
  add_bare_agent(ProviderKind::Codex, 40);
  inspector_card::ProviderControls controls;
  controls.cancel_requested = true;
  app->maintenance.apply_provider_controls(0, controls);
  EXPECT_EQ(app->shell_state.status, "No provider update is running");
}

// The provider cards: the session key is held for this run only and injected when set, "Clear
// key" empties it, and the install button starts the update (or says why not).
TEST_F(ProviderMaintenance, TheSettingsPageHoldsSessionKeysAndStartsInstalls) {
  // Tall enough that the whole page, the provider cards included, is on screen.
  host = std::make_unique<gui::HeadlessHost>(1380, 3000);
  open_app();
  app->shell_state.settings_page_open = true;
  frame();
  frame();
  for (const char* name : {"Codex:Clear key", "Claude Code:Clear key", "Cursor:Clear key",
                           "Codex:Install / update managed copy", "Kiro CLI:Install / update with official installer",
                           "OpenCode:Install / update managed copy"}) {
    EXPECT_TRUE(app->shell_state.provider_buttons.contains(name)) << name;
  }
  EXPECT_FALSE(app->shell_state.provider_buttons.contains("Kiro CLI:Clear key"));

  providers::Command command{"/bin/true", {}};
  EXPECT_TRUE(app->environment.account_env(std::nullopt, Provider::Codex, command, 0).value().empty()) << "an empty key injects nothing";
  click(app->shell_state.provider_buttons.at("Codex:Clear key"));  // disabled while empty: nothing happens
  app->account_upkeep.api_key_inputs[0] = base::SecretText("sk-test-123");
  EXPECT_EQ(app->environment.account_env(std::nullopt, Provider::Codex, command, 0).value(),
            (profile::EnvPairs{{"OPENAI_API_KEY", "sk-test-123"}}));
  app->save();
  EXPECT_EQ(read_file(settings_path).find("sk-test-123"), std::string::npos);
  click(app->shell_state.provider_buttons.at("Codex:Clear key"));
  EXPECT_EQ(app->account_upkeep.api_key_inputs[0].str(), "");

  // The install button: still checking, then the update runs in the installer terminal.
  installer("sleep 600\n");
  click(app->shell_state.provider_buttons.at("Codex:Install / update managed copy"));
  EXPECT_EQ(app->shell_state.maintenance_message, "Checking CLI version; wait for the result before updating.");
  ASSERT_TRUE(check_answered());
  click(app->shell_state.provider_buttons.at("Codex:Install / update managed copy"));
  EXPECT_EQ(app->shell_state.maintenance_message, "Updating Codex in Linux…");
  EXPECT_TRUE(app->installer.running());
}

// The settings page at the test build's own sources (registries on loopback addresses where
// nothing listens), tall enough that every provider row is on screen, with the runs of the last
// frame to read back.
class InstallRows : public ProviderMaintenance {
 protected:
  void open_page(deskloom::Discovery::Located providers) {
    host = std::make_unique<gui::HeadlessHost>(1380, 3000);
    write_settings(two_workspaces());
    open();
    drop_discovery();
    app->discovery.providers = std::move(providers);
    app->shell_state.settings_page_open = true;
    frame();
    frame();
  }

  gui::Rect button(const std::string& name) {
    EXPECT_TRUE(app->shell_state.provider_buttons.contains(name)) << name;
    return app->shell_state.provider_buttons.contains(name) ? app->shell_state.provider_buttons.at(name) : gui::Rect{};
  }

  // The runs of the last frame that start with `text`, each with its box.
  std::vector<std::pair<std::string, screen_text::Box>> lines_starting(std::string_view text) {
    ImGui::SetCurrentContext(host->context().imgui());
    std::vector<std::pair<std::string, screen_text::Box>> found;
    screen_text::each_run(reader.read(), [&](const std::string& run, const screen_text::Box& box) {
      if (run.starts_with(text)) found.emplace_back(run, box);
      return false;
    });
    return found;
  }

  // Drawn once, in the row of `under`: below the button and above the next provider's heading.
  bool on_the_row(std::string_view text, const gui::Rect& under) {
    const auto found = lines_starting(text);
    return found.size() == 1 && found[0].second.y0 > under.y1 && found[0].second.y0 < under.y1 + 60;
  }

  screen_text::ScreenText reader;
  const std::string failed = "Version check failed: ";
  const std::string managed_label = "Install / update managed copy";
  const std::string retry = "Press \u201cInstall / update managed copy\u201d again to retry the check.";
};

// With no network, "Install / update managed copy" of a provider that is not installed waits on a
// version check that fails: the provider's row, right under the button pressed, follows the check
// from "Checking" to its failure and its reason, and says that pressing again retries it; each
// press starts one more check, the row counts the checks that failed, and it never stays on
// "Checking" once no check runs.
TEST_F(InstallRows, AFailedVersionCheckIsSaidOnTheRowOfTheInstallPressed) {
  open_page({{Provider::Codex, std::nullopt}, {Provider::Cursor, std::nullopt}, {Provider::OpenCode, std::nullopt}});
  ASSERT_EQ(app->maintenance.sources.npm_registry, deskloom::offline_provider_sources().npm_registry);
  const gui::Rect opencode = button("OpenCode:" + managed_label);

  click(opencode);
  EXPECT_EQ(app->maintenance.checks_started(), 1u);
  ASSERT_TRUE(frames_until([&] { return on_the_row(failed, opencode); }, 60s)) << app->shell_state.maintenance_message;
  EXPECT_TRUE(on_the_row(retry, opencode)) << app->shell_state.maintenance_message;
  // The reason, without the time the connection took ("... after 3 ms: ..."), which differs from one
  // check to the next on a loaded machine.
  std::string reason = lines_starting(failed)[0].first.substr(failed.size());
  reason = reason.substr(0, reason.find(" after "));
  EXPECT_FALSE(reason.empty());
  EXPECT_TRUE(lines_starting("Checking CLI version").empty());

  // Each later press drops the failed check and starts a new one, which fails the same way: the
  // row counts the tries, so that the retry shows.
  for (std::uint64_t press = 2; press <= 3; ++press) {
    click(opencode);
    EXPECT_EQ(app->maintenance.checks_started(), press);
    ASSERT_TRUE(frames_until([&] { return app->maintenance.check("opencode:linux")->result.has_value(); }, 60s));
    frame();
    EXPECT_TRUE(on_the_row(failed + reason, opencode)) << app->shell_state.maintenance_message;
    EXPECT_TRUE(on_the_row(fmt::format("Tried {} times. {}", press, retry), opencode)) << app->shell_state.maintenance_message;
    EXPECT_TRUE(lines_starting("Checking CLI version").empty()) << app->shell_state.maintenance_message;
  }
  EXPECT_FALSE(app->installer.terminal.has_value()) << "nothing was installed";
  EXPECT_EQ(app->shell_state.status, "");
}

// While an install runs the page counts its seconds against the automatic stop; "Cancel
// installation" says it is cancelling until the ended installer is reported, and the count and
// the button go with the process.
TEST_F(InstallRows, ARunningInstallCountsItsSecondsAndCancellingSaysSo) {
  host = std::make_unique<gui::HeadlessHost>(1380, 3000);
  open_app();
  installer("echo 'fetching'\nsleep 600\n");
  add_bare_agent(ProviderKind::Codex, 40);
  start_codex_update();
  app->shell_state.settings_page_open = true;
  ASSERT_TRUE(frames_until([&] { return app->installer.terminal->screen().find("fetching") != std::string::npos; }));
  EXPECT_EQ(lines_starting("Elapsed: ").size(), 1u);
  EXPECT_EQ(lines_starting("Elapsed: ")[0].first, "Elapsed: 0s · automatic stop after 10 minutes");
  clock.advance(42s);
  frame();
  ASSERT_EQ(lines_starting("Elapsed: ").size(), 1u);
  EXPECT_EQ(lines_starting("Elapsed: ")[0].first, "Elapsed: 42s · automatic stop after 10 minutes");
  const auto cancel = lines_starting("Cancel installation");
  ASSERT_EQ(cancel.size(), 1u);
  const screen_text::Box& box = cancel[0].second;
  click(gui::Rect{box.x0, box.y0, box.x1, box.y1});
  EXPECT_EQ(app->shell_state.maintenance_message, "Cancelling installation…");
  ASSERT_TRUE(installer_ended());
  frame();
  EXPECT_EQ(app->shell_state.maintenance_message,
            "Update failed or was cancelled. Running agents were kept; see installer output and retry.");
  EXPECT_TRUE(lines_starting("Elapsed: ").empty());
  EXPECT_TRUE(lines_starting("Cancel installation").empty());
  EXPECT_EQ(read_file(managed / "active-version"), "r0");
}

// The installer's output is a scroll area as tall as its text but never taller than 180 points:
// a short output takes its lines (and at least 64), a long one scrolls inside 180.
TEST_F(InstallRows, TheInstallerOutputScrollsInsideAtMost180Points) {
  struct Case {
    int lines;
    bool scrolls;
  };
  for (const Case c : {Case{2, false}, Case{40, true}}) {
    SCOPED_TRACE(c.lines);
    close_app();
    host = std::make_unique<gui::HeadlessHost>(1380, 3000);
    open_app();
    installer(fmt::format("for i in $(seq {}); do echo \"line $i\"; done\nsleep 600\n", c.lines));
    add_bare_agent(ProviderKind::Codex, 40);
    start_codex_update();
    app->shell_state.settings_page_open = true;
    const std::string last = fmt::format("line {}", c.lines);
    ASSERT_TRUE(frames_until([&] { return app->installer.terminal->screen().find(last) != std::string::npos; }));
    // The area's scroll range follows what the frame before laid out in it: it is read once two
    // frames in a row laid out the same height.
    const ImGuiWindow* output = nullptr;
    float laid_out = -1;
    ASSERT_TRUE(frames_until([&] {
      ImGui::SetCurrentContext(host->context().imgui());
      output = nullptr;
      for (const ImGuiWindow* window : GImGui->Windows) {
        if (std::string_view(window->Name).find("installer-output") != std::string_view::npos) output = window;
      }
      if (!output) return false;
      const bool settled = output->ContentSize.y == laid_out;
      laid_out = output->ContentSize.y;
      return settled;
    }));
    ASSERT_NE(output, nullptr);
    EXPECT_GE(output->Size.y, 64.0f);
    EXPECT_LE(output->Size.y, 180.0f);
    EXPECT_EQ(output->ScrollMax.y > 0, c.scrolls)
        << output->Size.y << " tall for " << output->ContentSize.y << "\n" << app->installer.terminal->screen();
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS"))
      frame_picture::write(*host, fmt::format("{}/installer-output-{}.png", shots, c.lines));
  }
  close_app();
}

// Cursor's version cannot be checked: nothing calls a check that is never made a failure, and
// "Install / update with official installer" runs the official installer its row names, in the
// installer terminal. The installer's bash is a stand-in found first on PATH, as the installer's
// programs are looked up, that shows the command line it was given and downloads nothing.
TEST_F(InstallRows, CursorsInstallButtonRunsItsOfficialInstaller) {
  write_script(root / "bin/bash", "echo \"program: $0\"\nfor a in \"$@\"; do echo \"argument: $a\"; done\n");
  write_script(root / "bin/curl", "exit 0\n");
  open_page({{Provider::Cursor, std::nullopt}, {Provider::OpenCode, std::nullopt}});
  add_bare_agent(ProviderKind::Cursor, 40);
  // The agent's card says why its version is not checked, and offers no retry.
  const auto controls = app->maintenance.provider_controls(0);
  EXPECT_EQ(controls.status,
            "Version check failed: Automatic version checks are not supported for this provider; use its official "
            "updater.");
  EXPECT_EQ(controls.update_label, "Retry check");
  EXPECT_FALSE(controls.can_update);

  const std::string name = "Cursor:Install / update with official installer";
  const gui::Rect cursor = button(name);
  click(cursor);
  ASSERT_TRUE(app->installer.terminal.has_value()) << app->shell_state.maintenance_message;
  EXPECT_EQ(app->installer.provider, std::optional<Provider>(Provider::Cursor));
  ASSERT_TRUE(installer_ended()) << app->shell_state.maintenance_message;
  frame();
  // The installer terminal ran the official installer's very command line, and its output shows
  // below the providers.
  const std::string screen = app->installer.terminal->screen();
  const std::string expected = fmt::format("program: {}\nargument: -o\nargument: pipefail\nargument: -c\nargument: {}",
                                           (root / "bin/bash").string(), providers::vendor_installer_line(Provider::Cursor));
  EXPECT_NE(screen.find(expected), std::string::npos) << screen;
  EXPECT_EQ(lines_starting("argument: ").size(), 4u) << reader.read();
  // The rescan after an install may have brought the other providers' rows above Cursor's.
  EXPECT_TRUE(on_the_row("Update installed", button(name))) << app->shell_state.maintenance_message;
  EXPECT_EQ(app->maintenance.checks_started(), 0u) << "no check that can only fail was made";
  EXPECT_TRUE(lines_starting(failed).empty()) << reader.read();
  EXPECT_TRUE(lines_starting("Press ").empty()) << reader.read();
}

// The row's line stays put and in sight: the install button's hover text stands clear of the
// line under it, and a press of another provider's button, to whose row the line moves, leaves
// that button where it was under the pointer.
TEST_F(InstallRows, TheRowsLineStaysClearOfTheHoverTextAndMovesNoButtonUnderThePointer) {
  open_page({{Provider::Codex, std::nullopt}, {Provider::Claude, std::nullopt}, {Provider::OpenCode, std::nullopt}});
  const gui::Rect codex = button("Codex:" + managed_label);
  click(codex);
  ASSERT_TRUE(frames_until([&] { return on_the_row(failed, codex) && on_the_row(retry, codex); }, 60s))
      << app->shell_state.maintenance_message;
  const gui::Rect opencode = button("OpenCode:" + managed_label);

  // The pointer rests on the button: its hover text covers neither line of its row.
  host->move_mouse((codex.x0 + codex.x1) / 2, (codex.y0 + codex.y1) / 2);
  frame();
  frame();
  ImGui::SetCurrentContext(host->context().imgui());
  const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
  ASSERT_TRUE(tooltip && tooltip->Active) << "no hover text";
  const ImRect hover(tooltip->Pos, ImVec2(tooltip->Pos.x + tooltip->Size.x, tooltip->Pos.y + tooltip->Size.y));
  EXPECT_FALSE(lines_starting("Installer output stays visible").empty()) << reader.read();
  for (const std::string& text : {failed, retry}) {
    for (const auto& [run, box] : lines_starting(text)) {
      EXPECT_FALSE(hover.Overlaps(ImRect(box.x0, box.y0, box.x1, box.y1)))
          << run << " under the hover text at " << hover.Min.y << "–" << hover.Max.y;
    }
  }

  // The line moves to OpenCode's row; the button pressed stays where the pointer is, every frame.
  host->move_mouse((opencode.x0 + opencode.x1) / 2, (opencode.y0 + opencode.y1) / 2);
  frame();
  host->mouse_down(true);
  frame();
  host->mouse_down(false);
  const auto stays = [&] {
    const gui::Rect now = button("OpenCode:" + managed_label);
    EXPECT_EQ(now.y0, opencode.y0);
    return now.y0 == opencode.y0;
  };
  ASSERT_TRUE(frames_until([&] { return !stays() || on_the_row(retry, opencode); }, 60s));
  EXPECT_TRUE(stays());
  EXPECT_TRUE(lines_starting(failed).size() == 1 && on_the_row(failed, opencode)) << reader.read();
}

}  // namespace

namespace {

// A check still waiting on a tool that never answers does not outlive its owner: dropping the
// maintenance state kills the tool's process group and waits for the check's thread.
TEST(ProviderMaintenanceChecks, AHangingToolDoesNotOutliveTheApplication) {
  provider_tools_test::ToolsSandbox box;
  const fs::path bin = box.tmp / "bin";
  box.env.set("PATH", bin.string() + ":/usr/bin:/bin");
  provider_tools_test::write_file(bin / "codex", "#!/bin/sh\necho $$ > \"$0.pid\"\nsleep 600 &\necho $! >> \"$0.pid\"\nwait\n",
                                  true);
  std::vector<std::string> pids;
  {
    pm::Maintenance maintenance;
    maintenance.sources.npm_registry = "https://127.0.0.1:9";  // never reached
    EXPECT_TRUE(maintenance.ensure_check(Provider::Codex, "linux"));
    EXPECT_FALSE(maintenance.ensure_check(Provider::Codex, "linux")) << "a pending check is reused";
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      const std::string text = provider_tools_test::read_file(bin / "codex.pid");
      if (std::count(text.begin(), text.end(), '\n') == 2) {
        pids = {text.substr(0, text.find('\n')), text.substr(text.find('\n') + 1, text.size() - text.find('\n') - 2)};
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_FALSE(maintenance.drain().answered);
  }
  for (const std::string& pid : pids) {
    // The kill is sent before the owner is gone; a loaded machine may take a moment to carry it out.
    const std::string stat = "/proc/" + pid + "/stat";
    std::string state;
    test_support::wait_until(
        [&] { return (state = provider_tools_test::read_file(stat)).empty() || state.find(") Z ") != std::string::npos; },
        30s, 20ms);
    EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << pid << ": " << state;
  }
}

}  // namespace

}  // namespace provider_maintenance_test
