// The shell's pieces for a workspace of another device, without a window: the strip's plugin tabs
// and how its views map to and from the page's tab, the desk roles of the remote team list, and
// the kept-agent row's start toggle in headless frames.

#include <gtest/gtest.h>
#include <imgui.h>

#include "base/json/json.hpp"
#include "gui/headless.hpp"
#include "remote_workspace_ui/kept_agent_row.hpp"
#include "shell/remote_shell.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace remote_shell_test {

namespace {

namespace rw = remote_workspace_ui;
namespace wc = workspace_commands;
using rw::RemoteTab;
using rw::Value;

// A literal that does not parse throws, so the test stops at the mistyped text instead of
// comparing some other value. The parsed value is returned by copy and does not depend on `text`
// staying alive.
Value json(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) throw std::runtime_error("bad test JSON: " + std::string(text));
  return *parsed;
}

TEST(RemoteStrip, PluginTabsAndViewsMapToThePagesTabBothWays) {
  const auto document = std::make_shared<const Value>(json(
      R"({"plugins":[{"id":3,"name":"Dashboard"},{"id":"4","name":"text id"},{"name":"no id"},{"id":9,"name":"Logs"}]})"));
  const std::vector<shell::RemotePageTab> tabs = shell::remote_page_tabs(document);
  // Of the four entries, the one whose id is the text "4" and the one without an id are dropped,
  // which leaves plugins 3 and 9 in document order. ASSERT is needed because the next lines index
  // the list.
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[0].plugin, 3u);
  EXPECT_EQ(tabs[1].name, "Logs");
  EXPECT_TRUE(shell::remote_page_tabs(nullptr).empty()) << "before the workspace document";

  // The page's tab as the strip shows it: none for the tabs it does not name.
  const struct {
    RemoteTab tab;
    std::optional<std::uint64_t> plugin;
    std::optional<int> view;
  } shown[] = {{RemoteTab::Team, {}, theme::VIEW_CAMPUS},   {RemoteTab::Tasks, {}, theme::VIEW_TASKS},
               {RemoteTab::Managers, {}, theme::VIEW_MANAGERS}, {RemoteTab::Plans, {}, theme::VIEW_PLANS},
               {RemoteTab::Plugin, 9, 101},                 {RemoteTab::Plugin, 4, std::nullopt},
               {RemoteTab::Settings, {}, std::nullopt},     {RemoteTab::Connections, {}, std::nullopt}};
  // A plugin tab's view value is 100 plus its place among the tabs that were read: plugin 9 is at
  // index 1, so 101. Plugin 4 was dropped from the list, so its tab has no view, just as Settings
  // and Connections have none.
  for (const auto& c : shown) {
    rw::WorkspaceState state;
    state.tab = c.tab;
    state.selected_plugin = c.plugin;
    EXPECT_EQ(shell::remote_view_value(state, tabs), c.view) << rw::tab_name(c.tab);
  }

  // A choice sets both tab slots and asks for the new tab's documents at once.
  const struct {
    int view;
    RemoteTab tab;
    std::optional<std::uint64_t> plugin;
  } chosen[] = {{theme::VIEW_TASKS, RemoteTab::Tasks, 7},
                {theme::VIEW_PLANS, RemoteTab::Plans, 7},
                {100, RemoteTab::Plugin, 3},
                {105, RemoteTab::Plugin, std::nullopt},
                {57, RemoteTab::Team, 7}};
  // The same numbering read backwards: 100 is index 0 and gives plugin 3. 105 lies past the two
  // tabs and still opens the plugin tab, but with no plugin chosen. 57 is no known view and falls
  // back to Team, which leaves the earlier plugin 7 in place.
  for (const auto& c : chosen) {
    rw::WorkspaceState state;
    // These starting values differ from each row's expected result, so a field that the choice
    // forgets to write shows up as a failure.
    state.tab = RemoteTab::Settings;
    state.selected_plugin = 7;
    state.refresh_main = 12.0;
    shell::choose_remote_view(state, c.view, tabs);
    EXPECT_EQ(state.tab, c.tab) << c.view;
    EXPECT_EQ(state.previous_tab, c.tab) << c.view;
    EXPECT_EQ(state.selected_plugin, c.plugin) << c.view;
    EXPECT_FALSE(state.refresh_main) << c.view;
  }
}

TEST(RemoteTeamList, DeskRolesAreRoleWordsAsTextOrOneMemberObjects) {
  const struct {
    std::string_view role;
    campus_visuals::Role expected;
  } cases[] = {{R"("WorkspaceManager")", campus_visuals::Role::WorkspaceManager},
               {R"({"GroupManager":{"group":4}})", campus_visuals::Role::GroupManager},
               {R"("Worker")", campus_visuals::Role::Worker},
               {R"("Manager")", campus_visuals::Role::Worker},
               {R"({"GroupManager":1,"Worker":2})", campus_visuals::Role::Worker},
               {"7", campus_visuals::Role::Worker},
               {"null", campus_visuals::Role::Worker}};
  // Worker is both a role word and the fallback. An unknown word, a number, null or an object with
  // two members therefore reads as Worker, while {"GroupManager":{"group":4}} counts by its single
  // member's name, whatever that member holds.
  for (const auto& c : cases) EXPECT_EQ(rw::desk_role(json(c.role)), c.expected) << c.role;

  const Value document = json(R"({"kept_agents":[{"agent_id":5,"revision":"top"},
      {"revision":"r9","profile":{"agent_id":9,"runtime":{"startup_disabled":true}}}]})");
  ASSERT_TRUE(rw::kept_record(document, 9));
  EXPECT_EQ(rw::text(rw::member(*rw::kept_record(document, 9), "revision")), "r9");
  ASSERT_TRUE(rw::kept_record(document, 5)) << "the record may name its agent at its top level too";
  EXPECT_EQ(rw::text(rw::member(*rw::kept_record(document, 5), "revision")), "top");
  EXPECT_FALSE(rw::kept_record(document, 6));
}

TEST(RemoteTeamList, AKeptAgentsToggleAsksTheHostToFlipItsStartOnlyWhileEditing) {
  gui::HeadlessHost host{400, 200};
  const Value desk = json(R"({"id":100000,"agent":9,"name":"Kept Codex","role":"Worker"})");
  const struct {
    std::string_view kept;
    bool may_edit;
    std::optional<wc::Action> sent;
  } cases[] = {
      {R"({"revision":"r9","profile":{"agent_id":9,"runtime":{"startup_disabled":true}}})", true,
       wc::Action(wc::AgentStartup{9, "r9", true})},
      {R"({"revision":"r9","profile":{"agent_id":9,"runtime":{"startup_disabled":false}}})", true,
       wc::Action(wc::AgentStartup{9, "r9", false})},
      {R"({"profile":{"agent_id":9}})", true, wc::Action(wc::AgentStartup{9, "", false})},
      {R"({"revision":"r9","profile":{"agent_id":9}})", false, std::nullopt},
  };
  // The action's flag repeats the record's `startup_disabled`: a disabled agent (true) is asked to
  // start (true), an enabled one is asked not to. A record without a runtime counts as enabled,
  // and a missing revision is sent as empty text.
  for (const auto& c : cases) {
    const Value kept = json(c.kept);
    std::vector<wc::Action> actions;
    ImRect toggle;
    const auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(232, 100));
      ImGui::Begin("##row", nullptr, ImGuiWindowFlags_NoDecoration);
      rw::kept_agent_row({desk, "Kept Codex", "Saved", false, &kept, c.may_edit, 9}, actions);
      // The toggle has to be the last item the row draws, because its rectangle is taken from the
      // toolkit's last item before the window ends.
      toggle = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      ImGui::End();
    };
    // This frame exists to fill `toggle`; the click below needs the rectangle of a row already
    // drawn.
    host.frame(draw);
    host.click(toggle.GetCenter().x, toggle.GetCenter().y, draw);
    ASSERT_EQ(actions.size(), c.sent ? 1u : 0u) << c.kept;
    if (c.sent) EXPECT_EQ(actions[0], *c.sent) << c.kept;
  }
}

}  // namespace

}  // namespace remote_shell_test
