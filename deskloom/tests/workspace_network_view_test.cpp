// The workspaces of the user's other devices in the sidebar and on the settings page, and the
// workspace network as a part of the application: which rows open and which stay disabled, the
// offline section, opening and leaving a remote workspace, the first sixteen of twenty online
// workspaces connected, the host's request loop draining the network's requests, and the
// host-readiness line. The application runs in headless frames with the real network; only its
// threads are recorded instead of started, and discovery's directory and transport identity are
// scripted through the part's seam.

#include <gtest/gtest.h>

#include <deque>

#include "../../runtime/tests/gateway_test_support.hpp"
#include "base/json/access.hpp"
#include "deskloom_test_support.hpp"
#include "frame_picture.hpp"
#include "screen_text.hpp"
#include "shell/shell.hpp"
#include "workspace_network/workspace_network.hpp"
#include "workspace_network_view/workspace_network_view.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_network_view_test {

namespace {

namespace wd = workspace_discovery;
namespace wn = workspace_network;
namespace wc = workspace_commands;
namespace view = workspace_network_view;
using Phase = wd::DiscoveryPhase;
using Presence = wd::DiscoveryPresence;
using namespace std::chrono_literals;

wd::DiscoveryWorkspace workspace(std::string id, std::string name, Presence presence = Presence::Online) {
  return {std::move(id), std::move(name), presence};
}

wd::DiscoveryDevice device(std::string name, std::vector<wd::DiscoveryWorkspace> workspaces, bool this_computer = false) {
  return {"dev-" + name, std::move(name), std::move(workspaces), this_computer, Presence::Online};
}

// A laptop with one workspace of each presence, this computer with its own, and a device that
// offers nothing.
std::vector<wd::DiscoveryDevice> mixed_directory() {
  return {device("Desk", {workspace("ws-mine", "Mine")}, true),
          device("Laptop", {workspace("ws-notes", "Notes"), workspace("ws-old", "Old", Presence::Offline),
                            workspace("ws-archive", "Archive", Presence::LastKnown),
                            workspace("ws-gone", "Gone", Presence::Revoked)}),
          device("Empty", {}), device("Tower", {workspace("ws-build", "Build")})};
}

std::vector<std::string> labels(const std::vector<view::Row>& rows) {
  std::vector<std::string> out;
  for (const view::Row& row : rows) out.push_back(row.label);
  return out;
}

}  // namespace

TEST(RemoteWorkspaceRows, OnlyOnlineWorkspacesOpenAndOnlyWhileHostingOnALiveDirectory) {
  const std::vector<wd::DiscoveryDevice> devices = mixed_directory();
  struct Case {
    const char* name;
    Phase phase;
    bool hosting;
    bool online_enabled;
  };
  const Case cases[] = {
      {"hosting on a live directory", Phase::Ready, true, true},
      {"not hosting", Phase::Ready, false, false},
      {"last-known directory", Phase::Stale, true, false},
      {"loading", Phase::Loading, true, false},
      {"signed out", Phase::SignedOut, true, false},
  };
  for (const Case& c : cases) {
    const view::Directory directory{c.phase, devices, c.hosting};
    const view::SidebarRows rows = view::sidebar_rows(directory, "ws-build");
    // Whatever the state, every workspace of the other devices is listed, this computer's never.
    EXPECT_EQ(labels(rows.online), (std::vector<std::string>{"Notes · Laptop", "Build · Tower"})) << c.name;
    EXPECT_EQ(labels(rows.offline), (std::vector<std::string>{"Old · Laptop", "Archive · Laptop", "Gone · Laptop"}))
        << c.name;
    for (const view::Row& row : rows.online) {
      EXPECT_EQ(row.enabled, c.online_enabled) << c.name << ": " << row.label;
      // The hover text goes with an enabled row only.
      EXPECT_EQ(row.hover, c.online_enabled ? std::optional<std::string>("Remote device registration · Online")
                                            : std::nullopt)
          << c.name << ": " << row.label;
    }
    for (const view::Row& row : rows.offline) {
      EXPECT_FALSE(row.enabled) << c.name << ": " << row.label;
      EXPECT_FALSE(row.hover) << c.name << ": " << row.label;
    }
    EXPECT_FALSE(rows.online[0].selected) << c.name;
    EXPECT_TRUE(rows.online[1].selected) << c.name << ": the workspace shown";

    // The panel lists the same workspaces device first, offline ones too, each with its button.
    const std::vector<view::Row> panel = view::panel_rows(directory);
    EXPECT_EQ(labels(panel), (std::vector<std::string>{"Laptop · Notes", "Laptop · Old", "Laptop · Archive",
                                                       "Laptop · Gone", "Tower · Build"}))
        << c.name;
    for (const view::Row& row : panel)
      EXPECT_EQ(row.enabled, c.online_enabled && row.presence == Presence::Online) << c.name << ": " << row.label;
  }

  // Under the panel's note, a line says why nothing can be opened; none while something can.
  const std::vector<wd::DiscoveryDevice> none;
  const std::vector<wd::DiscoveryDevice> offline_only = {device("Laptop", {workspace("ws-old", "Old", Presence::Offline)})};
  const struct {
    const char* name;
    view::Directory directory;
    std::optional<std::string_view> status;
  } statuses[] = {
      {"signed out", {Phase::SignedOut, none, false}, view::panel_signed_out},
      {"signed out with last rows", {Phase::SignedOut, devices, true}, view::panel_signed_out},
      {"not configured", {Phase::NotConfigured, none, false}, view::panel_not_configured},
      {"loading", {Phase::Loading, none, true}, view::panel_looking},
      {"live and empty", {Phase::Ready, none, true}, view::panel_none},
      {"live, not hosting", {Phase::Ready, devices, false}, view::panel_not_hosting},
      {"live, nothing online", {Phase::Ready, offline_only, true}, view::panel_offline},
      {"last-known rows", {Phase::Stale, devices, true}, view::panel_stale},
      {"live and hosting", {Phase::Ready, devices, true}, std::nullopt},
  };
  for (const auto& c : statuses) EXPECT_EQ(view::panel_status(c.directory), c.status) << c.name;

  // With every workspace online there is no offline section.
  const std::vector<wd::DiscoveryDevice> all_online = {device("Tower", {workspace("ws-build", "Build")})};
  EXPECT_TRUE(view::sidebar_rows({Phase::Ready, all_online, true}, "").offline.empty());
}

namespace {

// Discovery as the network reads it: a phase, a directory and identity answers given by the test.
class ScriptedDirectory final : public wn::DiscoverySource {
 public:
  Phase phase() const override { return phase_; }
  const std::vector<wd::DiscoveryDevice>& devices() const override { return devices_; }
  std::optional<base::Receiver<std::optional<wd::WorkspaceDeviceAuthority>>> request_transport_identity() override {
    auto [sender, receiver] = base::oneshot<std::optional<wd::WorkspaceDeviceAuthority>>();
    asked_.push_back(std::move(sender));
    return std::move(receiver);
  }
  // Answers every open request.
  void answer(const std::optional<wd::WorkspaceDeviceAuthority>& identity) {
    for (auto& sender : asked_) base::ignore(sender.send(identity));
    asked_.clear();
  }

  Phase phase_ = Phase::Ready;
  std::vector<wd::DiscoveryDevice> devices_;

 private:
  std::deque<base::OneshotSender<std::optional<wd::WorkspaceDeviceAuthority>>> asked_;
};

// The network's threads are not started: what each was given is kept, so a test sees the host's
// request sender and which viewers were told to stop.
struct RecordedThreads {
  std::vector<wn::HostThreadInputs> hosts;
  std::vector<wn::ViewerThreadInputs> viewers;
};

class RemoteWorkspacesInTheApplication : public deskloom_test::ScreenTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Tall enough for twenty rows and the whole settings page.
    host = std::make_unique<gui::HeadlessHost>(1380, 2400);
    settings = two_workspaces();
    write_settings(settings);
  }

  deskloom::Deskloom& start() {
    deskloom::StartOptions options{{"deskloom"}, settings_path, deskloom::offline_update_source(),
                                   deskloom::offline_provider_sources()};
    options.saves_awaited = true;
    options.workspace_network.directory = directory;
    options.workspace_network.diagnostics = [this](std::string_view line) { lines.emplace_back(line); };
    options.workspace_network.network = [this] {
      wn::NetworkOptions network;
      network.gateway_address = "wss://127.0.0.1:9/v1/workspace-ws";
      network.clock = &clock;
      network.threads = {[this](wn::HostThreadInputs in) -> base::Status {
                           threads->hosts.push_back(std::move(in));
                           return base::ok();
                         },
                         [this](wn::ViewerThreadInputs in) -> base::Status {
                           threads->viewers.push_back(std::move(in));
                           return base::ok();
                         }};
      return std::make_unique<wn::WorkspaceNetwork>(std::move(network));
    };
    app = std::make_unique<deskloom::Deskloom>(host->context(), std::move(options));
    app->release_notes.close();
    return *app;
  }

  wd::WorkspaceDeviceAuthority identity(std::string incarnation = "inc-1") {
    return {nullptr, "dev-desk", std::move(incarnation), {{settings.workspaces[0].id, "ws-mine"}}, account.authority(),
            nullptr};
  }

  // A frame asks for the transport identity; the next one starts hosting with the answer.
  void host_with(const std::optional<wd::WorkspaceDeviceAuthority>& answer) {
    clock.advance(2s);
    frame();
    directory->answer(answer);
    frame();
  }

  // Where the sidebar drew the run that reads `text`.
  std::optional<gui::Rect> place(const std::string& text) {
    frame();
    std::istringstream runs(screen());
    for (std::string line; std::getline(runs, line);) {
      if (line.substr(0, line.find('\t')) != text) continue;
      std::istringstream fields(line.substr(line.find('\t') + 1));
      gui::Rect at;
      fields >> at.x0 >> at.y0 >> at.x1 >> at.y1;
      if (at.x1 <= shell::sidebar_width) return at;
    }
    return std::nullopt;
  }
  void press(const std::string& text) {
    const auto at = place(text);
    ASSERT_TRUE(at) << text << " is not drawn:\n" << screen();
    click(*at);
  }
  std::string shown() const { return app->workspace_network->shown_remote(); }

  gateway_test::SignedInAccount account{"token-remote-rows"};
  base::TestClock clock;
  std::shared_ptr<ScriptedDirectory> directory = std::make_shared<ScriptedDirectory>();
  std::shared_ptr<RecordedThreads> threads = std::make_shared<RecordedThreads>();
  std::vector<std::string> lines;
  storage::Settings settings;
};

}  // namespace

TEST_F(RemoteWorkspacesInTheApplication, TheSidebarOpensAnOnlineWorkspaceOnceThisComputerHosts) {
  directory->devices_ = mixed_directory();
  auto& app = start();

  // Before this computer hosts, the rows are listed but a press opens nothing.
  press("Notes · Laptop");
  EXPECT_EQ(shown(), "");
  EXPECT_FALSE(app.workspace_network->network().hosting());

  host_with(identity());
  ASSERT_TRUE(app.workspace_network->network().hosting());
  EXPECT_EQ(app.workspace_network->network().connections(), (std::vector<std::string>{"ws-build", "ws-notes"}))
      << "the online workspaces of the other devices are connected";

  // The hover text of an enabled row names its presence.
  const auto notes = place("Notes · Laptop");
  ASSERT_TRUE(notes);
  host->move_mouse((notes->x0 + notes->x1) / 2, (notes->y0 + notes->y1) / 2);
  // A tooltip shows from its second frame, once the toolkit has measured it.
  frame();
  frame();
  EXPECT_TRUE(screen_text::shows(screen(), "Remote device registration · Online")) << screen();

  // A press leaves the page and the agents the sidebar showed for the remote workspace.
  app.shell_state.settings_page_open = true;
  app.shell_state.selected_chat = 0;
  press("Notes · Laptop");
  EXPECT_EQ(shown(), "ws-notes");
  EXPECT_EQ(app.workspace_network->network().view().display_name, "Notes");
  EXPECT_FALSE(app.shell_state.settings_page_open);
  EXPECT_EQ(app.shell_state.selected_chat, std::nullopt);

  // Pressing it again opens nothing new; another row replaces it.
  press("Notes · Laptop");
  EXPECT_EQ(shown(), "ws-notes");
  press("Build · Tower");
  EXPECT_EQ(shown(), "ws-build");

  // The offline section is collapsed at first; opened, its rows take no press and show no hover.
  EXPECT_FALSE(place("Old · Laptop"));
  press("Offline device registrations");
  frame();
  EXPECT_TRUE(screen_text::shows(screen(), "Old · Laptop"));
  EXPECT_TRUE(screen_text::shows(screen(), "Archive · Laptop"));
  EXPECT_FALSE(screen_text::shows(screen(), "Mine · Desk")) << "this computer's workspaces are never listed";
  const auto old = place("Old · Laptop");
  ASSERT_TRUE(old);
  host->move_mouse((old->x0 + old->x1) / 2, (old->y0 + old->y1) / 2);
  frame();
  frame();
  EXPECT_FALSE(screen_text::shows(screen(), "Remote device registration · Offline"));
  press("Old · Laptop");
  EXPECT_EQ(shown(), "ws-build");

  // A local workspace leaves the remote one; its connection keeps running.
  press("Loom");
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(app.workspace_network->network().connections(), (std::vector<std::string>{"ws-build", "ws-notes"}));
}

TEST_F(RemoteWorkspacesInTheApplication, TwentyOnlineWorkspacesAreListedAndTheFirstSixteenConnected) {
  // Directory order runs against identifier order, so the first sixteen are not the smallest.
  std::vector<wd::DiscoveryWorkspace> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(workspace(fmt::format("ws-{:02}", i), fmt::format("W{:02}", i)));
  directory->devices_ = {device("Laptop", twenty)};
  auto& app = start();
  host_with(identity());

  std::vector<std::string> first_sixteen;
  for (int i = 20; i >= 5; --i) first_sixteen.push_back(fmt::format("ws-{:02}", i));
  std::sort(first_sixteen.begin(), first_sixteen.end());
  EXPECT_EQ(app.workspace_network->network().connections(), first_sixteen);
  frame();
  for (int i = 1; i <= 20; ++i)
    EXPECT_TRUE(screen_text::shows(screen(), fmt::format("W{:02} · Laptop", i))) << "row " << i << " is listed";

  // A seventeenth opened evicts the first connection in identifier order that is not shown.
  press("W05 · Laptop");
  press("W01 · Laptop");
  EXPECT_EQ(shown(), "ws-01");
  // ws-05 is shown, so ws-06 goes.
  std::vector<std::string> after = {"ws-01", "ws-05"};
  for (int i = 7; i <= 20; ++i) after.push_back(fmt::format("ws-{:02}", i));
  EXPECT_EQ(app.workspace_network->network().connections(), after);
}

TEST_F(RemoteWorkspacesInTheApplication, TheSettingsPanelOpensOnlineWorkspacesAndListsTheOthers) {
  directory->devices_ = mixed_directory();
  auto& app = start();
  host_with(identity());
  app.shell_state.settings_page_open = true;
  frame();
  const std::string page = screen();
  for (const char* text : {"View a remote workspace", "Laptop · Notes", "Laptop · Old", "Laptop · Archive",
                           "Laptop · Gone", "Tower · Build"})
    EXPECT_TRUE(screen_text::shows(page, text)) << text << " is not drawn:\n" << page;
  EXPECT_NE(page.find("Rooms, agent status, tasks and manager roles are available"), std::string::npos) << page;
  EXPECT_FALSE(screen_text::shows(page, "Desk · Mine"));

  // The buttons stand in the rows' order: the second row's (offline) takes no press, the first's
  // opens its workspace.
  std::vector<gui::Rect> buttons;
  std::istringstream runs(page);
  for (std::string line; std::getline(runs, line);) {
    if (line.substr(0, line.find('\t')) != "Open view") continue;
    std::istringstream fields(line.substr(line.find('\t') + 1));
    gui::Rect at;
    fields >> at.x0 >> at.y0 >> at.x1 >> at.y1;
    buttons.push_back(at);
  }
  std::sort(buttons.begin(), buttons.end(), [](const gui::Rect& a, const gui::Rect& b) { return a.y0 < b.y0; });
  ASSERT_EQ(buttons.size(), 5u) << page;
  click(buttons[1]);
  EXPECT_EQ(shown(), "");
  click(buttons[0]);
  EXPECT_EQ(shown(), "ws-notes");
}

TEST_F(RemoteWorkspacesInTheApplication, TheHostsRequestLoopServesWhatTheNetworksSessionsHandOver) {
  auto& app = start();
  host_with(identity());
  ASSERT_EQ(threads->hosts.size(), 1u);
  wn::HostThreadInputs& hosted = threads->hosts[0];

  // A session of the running host asks; so does one of an incarnation that is gone.
  auto ask = [&](std::string incarnation, std::string id) {
    auto [reply, answer] = base::oneshot<wn::HostReply>();
    wc::HumanContext context{"person", "dev-viewer", "ws-mine", std::move(incarnation), settings.workspaces[0].id,
                             base::wall_ms() + 60'000};
    EXPECT_TRUE(hosted.requests
                    .try_send(wn::HostRequest{wc::ReceiptQuery{std::move(id)}, std::move(context), hosted.identity,
                                              std::move(reply)})
                    .has_value());
    return std::move(answer);
  };
  auto current = ask("inc-1", "1-current");
  auto stale = ask("inc-0", "1-stale");
  frame();
  auto refusal = [](base::Receiver<wn::HostReply>& answer) {
    auto got = answer.try_recv();
    if (!got || !std::holds_alternative<wc::CommandRefused>(*got)) return std::string("no refusal");
    return std::get<wc::CommandRefused>(*got).detail;
  };
  const std::string served = refusal(current), expired = refusal(stale);
  EXPECT_TRUE(served.starts_with("No retained receipt is known")) << served;
  EXPECT_TRUE(expired.starts_with("Remote authority expired or revoked")) << expired;
  EXPECT_FALSE(app.workspace_network->network().take_request()) << "the request loop drained the queue";
}

TEST_F(RemoteWorkspacesInTheApplication, TheReadinessLineIsWrittenOnceAndAgainWhenAValueChanges) {
  // The network's step follows the host's request loop.
  const auto steps = deskloom::Deskloom::frame_steps();
  auto at = [&](std::string_view name) {
    return std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.name == name; }) - steps.begin();
  };
  EXPECT_EQ(at("workspace network: poll and readiness"), at("remote host: viewers' requests") + 1);

  auto& app = start();
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "Workspace host readiness: storage=";
  EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" discovery=Ready discovery_error=None listener=false local_workspaces=2"))
      << lines[0];

  host_with(identity());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(" listener=true local_workspaces=2")) << lines[1];

  const auto removed = app.commit(
      [](storage::Settings& next) -> base::Result<bool> {
        next.workspaces.pop_back();
        return true;
      },
      deskloom::Deskloom::saved_when_loaded("Could not save workspace: "));
  ASSERT_TRUE(removed) << removed.error();
  frame();
  frame();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].ends_with(" listener=true local_workspaces=1")) << lines[2];

  // Discovery signing out stops the host: the line says so once.
  directory->phase_ = Phase::SignedOut;
  frame();
  frame();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[3].ends_with(" discovery=SignedOut discovery_error=None listener=false local_workspaces=1"))
      << lines[3];
}

TEST(HostReadinessLine, StatesPrintByNameAndOptionalValuesAsNoneOrSome) {
  using namespace product_login;
  view::Readiness r;
  EXPECT_EQ(view::readiness_line(r),
            "storage=Unselected session=SignedOut operation=None auth_error=None discovery=NotConfigured "
            "discovery_error=None listener=false local_workspaces=0");
  r.storage = ProductStorageState::NativePersistent;
  r.session = ProductSessionState::SignedIn;
  r.operation = ProductLoginOperation::RetryingRevocation;
  r.auth_error = ProductLoginFailure::ScopeUpgradeRequired;
  r.discovery = Phase::Error;
  r.discovery_error = 8;  // the worker's "unavailable"
  r.listener = true;
  r.local_workspaces = 3;
  EXPECT_EQ(view::readiness_line(r),
            "storage=NativePersistent session=SignedIn operation=Some(RetryingRevocation) "
            "auth_error=Some(ScopeUpgradeRequired) discovery=Error discovery_error=Some(Unavailable) listener=true "
            "local_workspaces=3");
  r.discovery_error = wd::issue_not_configured;
  EXPECT_NE(view::readiness_line(r).find(" discovery_error=Some(NotConfigured) "), std::string::npos);
}

}  // namespace workspace_network_view_test

namespace workspace_network_view_test {

namespace {

// The application's own first workspace as a host would publish it, with a kept conversation at
// rest and, beside it, a structured agent at work.
wn::RemoteView hosted_view(deskloom::Deskloom& app, std::string remote_workspace) {
  const storage::Workspace& loom = app.settings().workspaces[0];
  storage::ConversationProfile kept;
  kept.agent_id = base::AgentId(900);
  kept.workspace_id = loom.id;
  kept.group_id = loom.group_ids[1];
  kept.name = "Kept Codex";
  kept.group = 1;
  app.settings_for_tests().conversations = {kept};
  auto built = app.remote_document_value(loom.id, workspace_document::Document{workspace_document::surface::Workspace{}});
  if (!built) throw std::runtime_error(built.error());
  base::json::Value document = *built;
  app.settings_for_tests().conversations.clear();
  base::json::Value ada = document.at("campus").at(1).at(0);
  ada.as_object()["id"] = 64;
  ada.as_object()["agent"] = 7;
  ada.as_object()["name"] = "Ada";
  ada.as_object()["bubble"] = "Running the test suite";
  document.at("campus").at(0).as_array().push_back(ada);
  document.as_object()["administration"] = true;
  document.as_object()["plugins"] = *base::json::parse(R"([{"id":3,"name":"Dashboard"}])");
  wn::RemoteView view;
  view.remote_workspace_id = std::move(remote_workspace);
  view.display_name = "Notes";
  view.host_incarnation = "host-1";
  view.status = "Connected directly";
  view.host_clock = wn::HostClockSample{base::wall_ms(), std::chrono::steady_clock::now()};
  view.documents[workspace_document::Document{workspace_document::surface::Workspace{}}.key()] =
      std::make_shared<const base::json::Value>(std::move(document));
  return view;
}

}  // namespace

// The shell while the laptop's workspace is shown: the page takes the main area, the header
// carries that workspace's strip, the sidebar lists the host's desks in place of the local team,
// and what a row asks for leaves through the viewer's real control channel.
TEST_F(RemoteWorkspacesInTheApplication, TheRemotePageTakesTheMainAreaWithItsHeaderStripAndTheHostsTeam) {
  directory->devices_ = mixed_directory();
  auto& app = start();
  host_with(identity());
  press("Notes · Laptop");
  ASSERT_EQ(shown(), "ws-notes");
  wn::ViewerThreadInputs* viewer = nullptr;
  for (wn::ViewerThreadInputs& each : threads->viewers)
    if (each.remote_workspace == "ws-notes") viewer = &each;
  ASSERT_TRUE(viewer);
  {
    wn::RemoteView filled = hosted_view(app, "ws-notes");
    std::lock_guard lock(viewer->view->mutex);
    viewer->view->view = std::move(filled);
  }
  // The local shell's windows wait while another device's workspace is shown.
  app.release_notes.open_all();
  // A window fits its size in the frames after it appears.
  for (int i = 0; i < 3; ++i) frame();
  const std::string page = screen();
  EXPECT_EQ(app.shell_state.shell_layout.main_view, "remote workspace");
  EXPECT_FALSE(screen_text::shows(page, "What's new in Verlith")) << page;
  for (const char* text : {"Remote · Connected directly", "Loom", "campus", "tasks", "Dashboard", "Ada",
                           "Running the test suite", "Kept Codex"})
    EXPECT_TRUE(screen_text::shows(page, text)) << text << " is not drawn:\n" << page;
  for (const char* text : {"Saved terminals", "Local process mode", "No agents in this workspace yet."})
    EXPECT_FALSE(screen_text::shows(page, text)) << text << " belongs to a local workspace";

  // The strip's views and plugin tabs set the page's tab; a row opens its agent beside it.
  remote_workspace_ui::WorkspaceState& state = app.workspace_network->pages().state("ws-notes");
  const auto header_place = [&](const std::string& text) {
    std::istringstream runs(screen());
    for (std::string line; std::getline(runs, line);) {
      if (line.substr(0, line.find('\t')) != text) continue;
      std::istringstream fields(line.substr(line.find('\t') + 1));
      gui::Rect at;
      fields >> at.x0 >> at.y0 >> at.x1 >> at.y1;
      if (at.y1 <= 41 && at.x0 >= shell::sidebar_width) return std::optional(at);
    }
    return std::optional<gui::Rect>();
  };
  const struct {
    const char* label;
    remote_workspace_ui::RemoteTab tab;
    std::optional<std::uint64_t> plugin;
  } views[] = {{"tasks", remote_workspace_ui::RemoteTab::Tasks, std::nullopt},
               {"Dashboard", remote_workspace_ui::RemoteTab::Plugin, 3},
               {"campus", remote_workspace_ui::RemoteTab::Team, 3}};
  for (const auto& v : views) {
    frame();
    const auto at = header_place(v.label);
    ASSERT_TRUE(at) << v.label << " is not in the header:\n" << screen();
    click(*at);
    EXPECT_EQ(state.tab, v.tab) << v.label;
    EXPECT_EQ(state.previous_tab, v.tab) << v.label;
    EXPECT_EQ(state.selected_plugin, v.plugin) << v.label;
  }
  press("Ada");
  frame();
  EXPECT_EQ(state.selected_agent, std::optional<std::uint64_t>(7));
  EXPECT_EQ(state.inspector, std::optional(remote_workspace_ui::RemoteTab::Conversation));
  EXPECT_EQ(state.tab, remote_workspace_ui::RemoteTab::Team) << "the floor stays beside the conversation";

  // A saved agent's row starts it on the host: one command with the kept profile's revision.
  while (viewer->controls.try_recv()) {
  }
  press("Kept Codex");
  std::vector<wc::Action> sent;
  while (auto control = viewer->controls.try_recv()) {
    if (auto* command = std::get_if<wc::CommandControl>(&*control)) sent.push_back(command->command.action);
  }
  ASSERT_EQ(sent.size(), 1u);
  const auto* start_saved = std::get_if<wc::SavedAgent>(&sent[0]);
  ASSERT_TRUE(start_saved);
  EXPECT_EQ(start_saved->agent, 900u);
  EXPECT_EQ(start_saved->expected_profile.size(), 64u) << "the kept profile's revision token";
  EXPECT_FALSE(start_saved->remove);

  // Stopping the network discards the page records; a local workspace takes the shell back.
  app.workspace_network->network().stop();
  frame();
  EXPECT_TRUE(app.workspace_network->pages().states().empty());
  EXPECT_EQ(shown(), "");
  EXPECT_NE(app.shell_state.shell_layout.main_view, "remote workspace");
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_TRUE(screen_text::shows(screen(), "What's new in Verlith")) << "the notes come back with the local shell";
}

}  // namespace workspace_network_view_test

namespace workspace_network_view_test {

// While another device's workspace is shown, the strip hides this computer's cards and answers none
// of them; the local approval is still there when the local workspace comes back.
TEST_F(RemoteWorkspacesInTheApplication, TheStripHidesAndAnswersNoLocalCardWhileARemoteWorkspaceIsShown) {
  namespace ns = notification_strip;
  directory->devices_ = mixed_directory();
  auto& app = start();
  drop_discovery();
  app.discovery.providers = {{deskloom::Provider::Codex, providers::Command{"/usr/bin/python3",
                                                                            {deskloom_test::source("runtime/tests/fixture_app_server.py")}}},
                             {deskloom::Provider::Claude, std::nullopt},
                             {deskloom::Provider::Kiro, std::nullopt},
                             {deskloom::Provider::Cursor, std::nullopt},
                             {deskloom::Provider::OpenCode, std::nullopt}};
  auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Codex, 0, 0, std::nullopt);
  ASSERT_TRUE(started.has_value()) << started.error();
  app.fleet.chat_agents.back().queued_prompt = "approve";
  const ns::StripLayout& strip = app.shell_state.strip_layout;
  ASSERT_TRUE(frames_until([&] { return strip.cards.size() == 1; })) << app.shell_state.status;
  conversation_view::ChatAgent& agent = app.fleet.chat_agents.back();
  const base::json::Value& id = agent.codex()->chat().approvals.front().id;
  const ns::strip_action::Approve approve{base::json::compact_text(id), agent.codex()->remote_approval_binding(id),
                                          {agent.id, agent.generation, app.settings().workspaces[0].id},
                                          codex::ApprovalDecision::Accept};

  host_with(identity());
  press("Notes · Laptop");
  ASSERT_EQ(shown(), "ws-notes");
  frame();
  EXPECT_TRUE(strip.cards.empty());
  EXPECT_EQ(strip.empty_label, "Remote workspace open — local notifications hidden.");
  EXPECT_TRUE(strip.counts_line.starts_with("remote · ")) << strip.counts_line;
  EXPECT_TRUE(screen_text::shows(screen(), "Remote workspace open — local notifications hidden.")) << screen();
  if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS"))
    frame_picture::write(*host, std::string(shots) + "/strip-remote-open.png");
  app.shell_state.status.clear();
  app.notifications.run_action(approve);
  EXPECT_EQ(app.shell_state.status, ns::refusal::approval_workspace);
  EXPECT_EQ(agent.codex()->chat().approvals.size(), 1u) << "the local request is still pending";

  press("Loom");
  ASSERT_EQ(shown(), "");
  frame();
  ASSERT_EQ(strip.cards.size(), 1u);
  EXPECT_TRUE(strip.cards[0].title.starts_with(agent.name)) << strip.cards[0].title;
  EXPECT_EQ(strip.counts_line, "0t · 1c · 1 need input");
}

}  // namespace workspace_network_view_test
