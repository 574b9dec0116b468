// The devices panel's lines for each phase of workspace discovery, drawn in headless frames with
// its buttons turned into actions, and the application's discovery part as the settings page and
// the frame run it.

#include <gtest/gtest.h>

#include <algorithm>

#include "deskloom_test_support.hpp"
#include "gui/headless.hpp"
#include "theme/palette.hpp"
#include "workspace_discovery_view/workspace_discovery_view.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_discovery_panel_test {

namespace {

namespace wd = workspace_discovery;
using workspace_discovery_view::Line;
using workspace_discovery_view::panel_lines;
using Phase = wd::DiscoveryPhase;
using Presence = wd::DiscoveryPresence;

// A fixed clock in seconds, so each age in the tests is exact. It is large enough that subtracting
// a day's 86400 stays positive, which matters because the value is unsigned.
constexpr std::uint64_t now = 1'800'000'000;

// Keeps the panel's own order, so comparing the result with a whole vector checks order and count
// as well as wording. Without a kind it returns the text of every line, which suits checks where
// the kind of line is not the point.
std::vector<std::string> texts(const std::vector<Line>& lines, std::optional<Line::Kind> kind = std::nullopt) {
  std::vector<std::string> out;
  for (const Line& line : lines) {
    if (!kind || line.kind == *kind) out.push_back(line.text);
  }
  return out;
}

// Matches a complete line, not a part of one: a sentence with a word added or a full stop missing
// counts as absent.
bool has(const std::vector<std::string>& all, std::string_view text) {
  return std::find(all.begin(), all.end(), text) != all.end();
}

// The parameter order differs from the order in the struct: workspaces come last here so that they
// can be left out, but are placed before self and presence in the initializer.
wd::DiscoveryDevice device(std::string key, std::string name, bool self, Presence presence,
                           std::vector<wd::DiscoveryWorkspace> workspaces = {}) {
  return {std::move(key), std::move(name), std::move(workspaces), self, presence};
}

// The baseline that the tests alter field by field. Generation 5 is the number the click test
// expects back in its action, and no directory time is set, which the age test relies on for its
// last check.
wd::DiscoveryProjection projection(Phase phase, wd::DiscoveryIssue issue = wd::issue_none) {
  wd::DiscoveryProjection p;
  p.computer_name = "Desk";
  p.phase = phase;
  p.issue = issue;
  p.generation = 5;
  return p;
}

}  // namespace

TEST(DevicesPanel, EachPhaseShowsItsBlockAndOnlyTheSectionsItHas) {
  // Signed out, no devices: the introduction, the phase block and issue 1 in red, nothing else.
  const auto signed_out = panel_lines(projection(Phase::SignedOut, wd::issue_signed_out), now);
  // Comparing the whole vector proves there is exactly one heading, so no device section slipped
  // in while signed out.
  EXPECT_EQ(texts(signed_out, Line::Kind::Heading), std::vector<std::string>{"Workspaces on your devices"});
  EXPECT_EQ(texts(signed_out, Line::Kind::Strong), std::vector<std::string>{"Signed out"});
  EXPECT_TRUE(has(texts(signed_out), "Sign in with your Verlith account to discover its devices and workspaces."));
  EXPECT_EQ(texts(signed_out, Line::Kind::Issue),
            std::vector<std::string>{"Sign in to your Morvane account to discover workspaces."});
  EXPECT_TRUE(texts(signed_out, Line::Kind::Button).empty());
  EXPECT_TRUE(has(texts(signed_out), "Workspace discovery is always enabled while signed in."));

  struct Case {
    Phase phase;
    bool available;
    std::vector<std::string> block;
  };
  // The two Ready rows differ only in availability, which picks the second sentence: live
  // discovery with sharing on speaks of active local workspaces, with sharing off of local work
  // continuing.
  const std::vector<Case> cases = {
      {Phase::NotConfigured, false, {"Workspace discovery is not configured", "The workspace discovery service has not been set up for this installation."}},
      {Phase::Preparing, true, {"Preparing secure workspace discovery…"}},
      {Phase::Loading, true, {"Looking for workspaces on your devices…"}},
      {Phase::Ready, true, {"Discovery is live", "Active local workspaces are available for the signed-in account."}},
      {Phase::Ready, false, {"Discovery is live", "Workspace sharing is off. Local work continues on this computer."}},
      {Phase::Stale, true, {"Showing last-known workspaces", "The directory could not be refreshed. These entries may be offline or out of date."}},
      {Phase::Revoked, true, {"This computer is no longer registered", "Saved discovery entries are not treated as currently available."}},
      {Phase::Error, true, {"Workspace discovery needs attention", "Local work is unaffected."}},
  };
  for (const Case& c : cases) {
    auto p = projection(c.phase);
    p.availability_enabled = c.available;
    const auto lines = panel_lines(p, now);
    for (const std::string& text : c.block) EXPECT_TRUE(has(texts(lines), text)) << wd::phase_name(c.phase) << ": " << text;
    const bool spinner = c.phase == Phase::Preparing || c.phase == Phase::Loading;
    EXPECT_EQ(texts(lines, Line::Kind::Spinner).size(), spinner ? 1u : 0u) << wd::phase_name(c.phase);
    // The projection has no devices in any of these cases, so the heading depends on the phase
    // alone. Stale and Error keep their sections, while Revoked, Preparing, Loading and
    // NotConfigured drop them.
    const bool sections = c.phase == Phase::Ready || c.phase == Phase::Stale || c.phase == Phase::Error;
    EXPECT_EQ(has(texts(lines, Line::Kind::Heading), "This computer"), sections) << wd::phase_name(c.phase);
  }

  // Every issue has its own sentence, in red; none has none.
  for (wd::DiscoveryIssue issue = 0; issue < wd::issue_none; ++issue) {
    const auto lines = panel_lines(projection(Phase::Error, issue), now);
    // Stops the test on a wrong count, because the next check reads element 0.
    ASSERT_EQ(texts(lines, Line::Kind::Issue).size(), 1u) << int(issue);
    EXPECT_FALSE(texts(lines, Line::Kind::Issue)[0].empty()) << int(issue);
  }
  EXPECT_EQ(workspace_discovery_view::issue_text(11),
            "This computer's presence session expired or was replaced. Its device registration is retained.");
  EXPECT_TRUE(texts(panel_lines(projection(Phase::Ready), now), Line::Kind::Issue).empty());
}

TEST(DevicesPanel, DevicesAreSortedIntoThisComputerAndOtherHosts) {
  // Only this computer: the up-to-date sentence under the other hosts.
  auto ready = projection(Phase::Ready);
  // This computer is listed even with no workspaces, unlike other devices, and gets a small line
  // saying so.
  ready.devices = {device("dev-self", "Desk", true, Presence::Online)};
  auto lines = panel_lines(ready, now);
  EXPECT_EQ(texts(lines, Line::Kind::Device), std::vector<std::string>{"Desk"});
  EXPECT_TRUE(has(texts(lines, Line::Kind::Small), "No active workspaces listed."));
  EXPECT_TRUE(has(texts(lines), "Discovery is up to date. No other workspace hosts were found for this account."));

  // Another computer without workspaces is not shown; one with workspaces is, with its rows.
  ready.devices.push_back(device("dev-idle", "Idle", false, Presence::Online));
  // The laptop is offline and still shown: having workspaces decides whether another computer
  // appears, not its presence. Its arrival also removes the sentence about no other hosts.
  ready.devices.push_back(device("dev-laptop", "Laptop", false, Presence::Offline,
                                 {{"ws-1", "Notes", Presence::Online}, {"ws-2", "Drafts", Presence::Offline}}));
  lines = panel_lines(ready, now);
  EXPECT_EQ(texts(lines, Line::Kind::Device), (std::vector<std::string>{"Desk", "Laptop"}));
  // The bullet is part of the line's text, so it belongs in the expected strings.
  EXPECT_EQ(texts(lines, Line::Kind::Workspace), (std::vector<std::string>{"• Notes", "• Drafts"}));
  EXPECT_FALSE(has(texts(lines), "Discovery is up to date. No other workspace hosts were found for this account."));

  // No device marked as this computer: its name from the configuration; no other host in a phase
  // other than Ready: the plainer sentence.
  auto stale = projection(Phase::Stale, 8);
  // The only device is neither this computer nor a host with workspaces, so both sections fall
  // back to their sentences. The name "Desk" then comes from computer_name and is a Strong line,
  // not a Device line.
  stale.devices = {device("dev-idle", "Idle", false, Presence::LastKnown)};
  lines = panel_lines(stale, now);
  EXPECT_TRUE(has(texts(lines, Line::Kind::Strong), "Desk"));
  EXPECT_TRUE(has(texts(lines), "No active workspaces are currently listed from this computer."));
  EXPECT_TRUE(has(texts(lines), "No other devices are available in the current directory view."));

  // Cached devices shown as last known: amber, revoked ones red.
  {
    workspace_discovery_persistence::DirectoryCache cache;
    cache.devices.push_back({"dev-a", "A", false, workspace_discovery_persistence::CachedPresence::Online,
                             {{"ws-a", "W", workspace_discovery_persistence::CachedPresence::Offline}}});
    cache.devices.push_back({"dev-b", "B", false, workspace_discovery_persistence::CachedPresence::Revoked, {}});
    // With true, Online and Offline both become LastKnown, for devices and their workspaces alike,
    // since a cached presence says nothing about now. Revoked is kept. With false, the cached
    // values pass through unchanged.
    const auto known = wd::devices_of(cache, true);
    EXPECT_EQ(known[0].presence, Presence::LastKnown);
    EXPECT_EQ(known[0].workspaces[0].presence, Presence::LastKnown);
    EXPECT_EQ(known[1].presence, Presence::Revoked);
    const auto live = wd::devices_of(cache, false);
    EXPECT_EQ(live[0].presence, Presence::Online);
    EXPECT_EQ(live[0].workspaces[0].presence, Presence::Offline);
  }
  EXPECT_EQ(workspace_discovery_view::presence_word(Presence::LastKnown), "Last known");
}

TEST(DevicesPanel, TheDirectoryAgeReadsInWholeUnits) {
  struct Case {
    std::optional<std::uint64_t> age;  // none: a directory time after the clock
    std::string text;
  };
  // The rows sit on both sides of each change of unit, and ages round down: 3599 seconds is 59
  // whole minutes, 86399 seconds is 23 whole hours.
  const std::vector<Case> cases = {
      {0, "Directory updated less than a minute ago."},   {59, "Directory updated less than a minute ago."},
      {60, "Directory updated 1 minutes ago."},           {3599, "Directory updated 59 minutes ago."},
      {3600, "Directory updated 1 hours ago."},           {86399, "Directory updated 23 hours ago."},
      {86400, "Directory updated 1 days ago."},           {std::nullopt, "Directory update time is unavailable."},
  };
  for (const Case& c : cases) {
    auto p = projection(Phase::Ready);
    // A time one second ahead of the clock must read as unavailable. Subtracting it from now in
    // unsigned arithmetic would wrap round to an enormous age.
    p.directory_time = c.age ? now - *c.age : now + 1;
    EXPECT_TRUE(has(texts(panel_lines(p, now), Line::Kind::Small), c.text)) << c.text;
  }
  // The text function answers for a missing time, but the panel leaves the line out altogether
  // when the projection has none, as the next check shows.
  EXPECT_EQ(workspace_discovery_view::directory_age_text(now, std::nullopt), "Directory update time is unavailable.");
  EXPECT_FALSE(has(texts(panel_lines(projection(Phase::Ready), now)), "Directory update time is unavailable."));
}

TEST(DevicesPanel, DrawnInAFrameRefreshAndRetryCarryTheGenerationAndWaitWhileBusy) {
  gui::HeadlessHost host(900, 1200);
  theme::apply(host.context().imgui());
  auto p = projection(Phase::Stale, 8);
  p.can_refresh = true;
  p.can_retry = true;
  p.devices = {device("dev-self", "Desk", true, Presence::LastKnown, {{"ws-1", "Main", Presence::LastKnown}}),
               device("dev-laptop", "Laptop", false, Presence::Revoked, {{"ws-2", "Notes", Presence::Revoked}})};
  workspace_discovery_view::PanelFrame frame;
  std::vector<wd::DiscoveryAction> clicked;
  // Captures by reference, so later changes to p show in the next frame. Each call overwrites
  // frame, while clicked collects actions over all the frames a click takes. The window starts at
  // the origin and fills the host, leaving room for both buttons.
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 1200));
    ImGui::Begin("panel");
    frame = workspace_discovery_view::workspace_discovery_panel(host.context(), p);
    ImGui::End();
    if (frame.clicked) clicked.push_back(*frame.clicked);
  };
  host.frame(draw);
  host.frame(draw);
  ASSERT_EQ(frame.buttons.size(), 2u);
  EXPECT_EQ(frame.buttons[0].first, "Refresh");
  EXPECT_EQ(frame.buttons[1].first, "Retry");
  EXPECT_GT(frame.buttons[1].second.x0, frame.buttons[0].second.x1) << "one row";
  // A copy, because the frames drawn during the click replace frame and its buttons.
  const gui::Rect retry = frame.buttons[1].second;
  host.click((retry.x0 + retry.x1) / 2, (retry.y0 + retry.y1) / 2, draw);
  // Exactly one action for the whole click, even though draw may run several times.
  ASSERT_EQ(clicked.size(), 1u);
  EXPECT_EQ(clicked[0].kind, wd::DiscoveryAction::Kind::Retry);
  EXPECT_EQ(clicked[0].generation, 5u);

  // Busy: both drawn, neither answers.
  p.busy = true;
  // Drops the Retry collected above, so that anything found later must come from the busy panel.
  clicked.clear();
  // Draws once with busy set, so the rectangle used next belongs to the busy layout.
  host.frame(draw);
  const gui::Rect refresh = frame.buttons[0].second;
  host.click((refresh.x0 + refresh.x1) / 2, (refresh.y0 + refresh.y1) / 2, draw);
  EXPECT_TRUE(clicked.empty());
  EXPECT_EQ(frame.buttons.size(), 2u);
}

class DiscoveryInTheApplication : public deskloom_test::AppTest {
 protected:
  // The environment belongs to the whole process, so the variables are removed even when an ASSERT
  // ended the test early; otherwise they would reach the tests that run afterwards.
  void TearDown() override {
    for (const char* name : {"VERLITH_DISCOVERY_URL", "VERLITH_DISCOVERY_SCOPES_READY"}) ::unsetenv(name);
    AppTest::TearDown();
  }
};

TEST_F(DiscoveryInTheApplication, ThePartIsBuiltFromTheEnvironmentAndSteppedAfterTheSignIn) {
  // Its step follows the sign-in's.
  const auto steps = deskloom::Deskloom::frame_steps();
  // Turns a step's name into its index. The check below asks for a difference of exactly one, so a
  // step put between the two fails it as well.
  auto at = [&](std::string_view name) {
    return std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.name == name; }) - steps.begin();
  };
  EXPECT_EQ(at("workspace discovery: account and poll"), at("sign-in: poll and restore") + 1);

  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<std::string> ready;
    std::vector<std::string> args;
    Phase phase;
  };
  // With the built-in service an unset readiness variable is enough, yet the value "true" switches
  // discovery off. An override of the address needs the variable set to "1". The smoke argument
  // gives NotConfigured with both variables unset.
  const std::vector<Case> cases = {
      {"built-in service", std::nullopt, std::nullopt, {"deskloom"}, Phase::SignedOut},
      {"scopes not ready", std::nullopt, "true", {"deskloom"}, Phase::NotConfigured},
      {"an override with the scopes ready", "https://127.0.0.1:1/", "1", {"deskloom"}, Phase::SignedOut},
      {"an override without them", "https://127.0.0.1:1/", std::nullopt, {"deskloom"}, Phase::NotConfigured},
      {"a smoke run", std::nullopt, std::nullopt, {"deskloom", "--no-such-smoke"}, Phase::NotConfigured},
  };
  write_settings(two_workspaces());
  for (const Case& c : cases) {
    // Each row sets or removes both variables, so no value is carried over from the row before.
    // This has to come before open, where the application is built from them.
    for (const auto& [name, value] : {std::pair{"VERLITH_DISCOVERY_URL", c.url}, std::pair{"VERLITH_DISCOVERY_SCOPES_READY", c.ready}}) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
    auto& app = open(c.args);
    ASSERT_TRUE(app.workspace_discovery) << c.name;
    frame();
    const auto& shown = app.workspace_discovery->projection();
    EXPECT_EQ(shown.phase, c.phase) << c.name;
    EXPECT_EQ(shown.computer_name, c.phase == Phase::NotConfigured ? "" : "This computer") << c.name;
    // Without a sign-in nothing is asked of the worker, and a panel action is refused.
    EXPECT_FALSE(app.workspace_discovery->apply({wd::DiscoveryAction::Kind::Refresh, shown.generation}, std::nullopt));
    // Closes the application so that the next row builds a new one from its own variables and
    // arguments.
    close_app();
  }
}

TEST_F(DiscoveryInTheApplication, TheSettingsPageDrawsThePanelEveryFrame) {
  // The toolkit checks that every block the panel opens is closed in the same frame.
  write_settings(two_workspaces());
  auto& app = open();
  app.shell_state.settings_page_open = true;
  // More than one frame, so that state left over from one frame would show up in the next.
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(app.workspace_discovery->projection().phase, Phase::SignedOut);
}

}  // namespace workspace_discovery_panel_test
