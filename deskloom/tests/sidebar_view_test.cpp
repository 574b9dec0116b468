// The left column as a view in headless frames: what each press changes in the shell's state and
// the forms, and what it asks of the parts it does not own.

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/headless.hpp"
#include "manager_runtime/managers.hpp"
#include "screen_text.hpp"
#include "shell/shell.hpp"
#include "theme/palette.hpp"
#include "theme/scroll_bars.hpp"

namespace {

storage::Settings column_settings() {
  storage::Settings settings = storage::Settings::default_settings();
  settings.workspaces.resize(1);
  settings.workspaces[0].name = "Loom";
  settings.workspaces[0].directory = "/nonexistent/loom";
  storage::Workspace second = settings.workspaces[0];
  second.id = base::WorkspaceId(settings.allocate_workspace_id());
  second.name = "Other";
  second.directory = "/nonexistent/other";
  settings.workspaces.push_back(second);

  storage::LaunchProfile terminal;
  terminal.name = "shell";
  terminal.executable = "/bin/sh";
  terminal.args = {"-l"};
  terminal.group = 2;
  settings.profiles.push_back(terminal);

  storage::ConversationProfile kept;
  kept.agent_id = base::AgentId(settings.allocate_agent_id());
  kept.workspace_id = settings.workspaces[0].id;
  kept.group_id = settings.workspaces[0].group_ids[0];
  kept.provider = storage::StructuredProvider::Kiro;
  kept.name = "Scout";
  settings.conversations.push_back(kept);

  storage::ProviderSessionRecord session;
  session.provider = storage::StructuredProvider::Codex;
  session.session_id = "0123456789abcdef";
  session.label = "Fix the parser";
  session.workspace_id = settings.workspaces[0].id;
  settings.session_history.push_back(session);
  return settings;
}

class SidebarView : public ::testing::Test {
 protected:
  // The column at its width; what it returned is added to `actions`.
  void column() {
    ImGui::BeginChild("##column", ImVec2(width, 0));
    shell.shell_layout.controls.clear();
    const shell::SidebarInputs inputs{.settings = settings,
                                      .terminals = {},
                                      .launches = {},
                                      .structured = {},
                                      .manager_role = [](std::size_t) { return conversation_view::ManagerRole::None; },
                                      .managers = managers,
                                      .connections_open = connections_open,
                                      .release_notes_shown = false,
                                      .file_changes_shown = false,
                                      .signed_in = signed_in};
    for (shell::SidebarAction& action : shell::sidebar(inputs, shell, forms)) actions.push_back(std::move(action));
    ImGui::EndChild();
  }
  void draw() { host.frame([&] { column(); }); }

  // Where the column drew the run of text that reads `label`, or the control remembered by it.
  std::optional<gui::Rect> place(const std::string& label) {
    draw();
    if (const gui::Rect* control = shell.shell_layout.control(label)) return *control;
    ImGui::SetCurrentContext(host.context().imgui());
    const std::optional<screen_text::Box> run = screen_text::box_of(reader.read(), label);
    if (!run) return std::nullopt;
    return gui::Rect{run->x0, run->y0, run->x1, run->y1};
  }

  void press(const std::string& label) {
    const std::optional<gui::Rect> at = place(label);
    ASSERT_TRUE(at) << label << " was not drawn";
    actions.clear();
    host.click((at->x0 + at->x1) / 2, (at->y0 + at->y1) / 2, [&] { column(); });
  }

  float width = shell::sidebar_width;
  gui::HeadlessHost host{1280, 800};
  screen_text::ScreenText reader;
  storage::Settings settings = column_settings();
  manager_runtime::Managers managers;
  shell::ShellState shell;
  shell::Forms forms;
  bool connections_open = false;
  std::optional<bool> signed_in = false;
  std::vector<shell::SidebarAction> actions;
};

TEST_F(SidebarView, EachPressAsksItsOwnerOrChangesOnlyTheShell) {
  struct Case {
    std::string name;
    std::string press;
    bool connections_open = false;
    std::optional<bool> signed_in = false;
    // The one action expected (its alternative), or none.
    std::optional<std::size_t> action;
    bool settings_page_open = false;
  };
  using Action = shell::SidebarAction;
  const auto index = [](auto alternative) { return Action(alternative).index(); };
  const Case cases[] = {
      {"connections open", "Application connections", false, false, index(shell::ShowConnections{}), false},
      {"settings close the connections", "Application settings", true, false, index(shell::ShowConnections{}), true},
      {"settings while the connections are closed", "Application settings", false, false, std::nullopt, true},
      {"every release", "What's new", false, false, index(shell::OpenReleaseNotes{}), false},
      {"a kept conversation's start", "start: Scout", false, false, index(shell::ToggleConversationStartup{}), false},
      {"a kept conversation resumed", "Scout", false, false, index(shell::ResumeConversation{}), false},
      {"a saved terminal forgotten", "×", false, false, index(shell::ForgetTerminal{}), false},
      {"a provider session reopened", "Fix the parser", false, false, index(shell::ResumeProviderSession{}), false},
      {"sign in", "Sign in to Verlith", false, false, index(shell::ProductSignIn{}), true},
      {"no sign-in to start", "Sign in to Verlith", false, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    shell = {};
    forms = {};
    connections_open = c.connections_open;
    signed_in = c.signed_in;
    press(c.press);
    ASSERT_EQ(actions.size(), c.action ? 1u : 0u) << c.name;
    if (c.action) EXPECT_EQ(actions[0].index(), *c.action) << c.name;
    EXPECT_EQ(shell.settings_page_open, c.settings_page_open) << c.name;
  }
}

// The note at the foot of the column says which agent tools each kind of agent has now.
TEST_F(SidebarView, TheLocalProcessNoteSaysWhatIsConnected) {
  gui::HeadlessHost tall(1280, 4000);
  tall.frame([&] { column(); });
  ImGui::SetCurrentContext(tall.context().imgui());
  std::istringstream lines(reader.read());
  std::string text;
  // The runs of the wrapped note joined again, one space where a line broke.
  for (std::string line; std::getline(lines, line);) {
    for (char c : line.substr(0, line.find('\t')) + " ")
      if (c != ' ' || (!text.empty() && text.back() != ' ')) text += c;
  }
  EXPECT_NE(text.find("LOCAL PROCESS MODE"), std::string::npos) << text;
  EXPECT_NE(text.find("Codex coordination and application-session tools are available in conversation mode; "
                      "terminal sessions have the plugin, workspace and image tools."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not connected"), std::string::npos) << text;
}

TEST_F(SidebarView, TheActionsNameWhatWasPressed) {
  press("start: Scout");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<shell::ToggleConversationStartup>(actions[0]).agent, settings.conversations[0].agent_id);
  press("Scout");
  ASSERT_EQ(actions.size(), 1u);
  const storage::ConversationProfile& resumed = std::get<shell::ResumeConversation>(actions[0]).profile;
  EXPECT_EQ(resumed.agent_id, settings.conversations[0].agent_id);
  EXPECT_EQ(resumed.name, "Scout");
  press("Fix the parser");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<shell::ResumeProviderSession>(actions[0]).record, settings.session_history[0]);
  press("×");
  ASSERT_EQ(actions.size(), 1u);
  const auto& forget = std::get<shell::ForgetTerminal>(actions[0]);
  EXPECT_EQ(forget.workspace, 0u);
  EXPECT_EQ(forget.name, "shell");
}

// The controls at the right of a saved terminal's row and of a workspace's row lie whole inside
// the row and inside what the column's scrolled area shows: left of its edge and, while it scrolls,
// left of the floating scroll bar, whatever the column's width and the style's padding.
TEST_F(SidebarView, ARowsRightHandControlsLieWholeInsideTheRowAndTheColumn) {
  struct Case {
    std::string name;
    float width;
    float height;
    bool themed;  // otherwise the toolkit's own style, whose scroll bar takes width
    bool scrolls;
  };
  const Case cases[] = {
      {"the application's column, not scrolled", shell::sidebar_width, 4000, true, false},
      {"the application's column, scrolled", shell::sidebar_width, 420, true, true},
      {"a narrow column, scrolled", 140, 420, true, true},
      {"a wide column, not scrolled", 420, 4000, true, false},
      {"the toolkit's style and scroll bar", shell::sidebar_width, 420, false, true},
      {"the toolkit's style in a narrow column", 140, 420, false, true},
  };
  for (const Case& c : cases) {
    gui::HeadlessHost frames(800, c.height);
    if (c.themed) theme::apply(frames.context().imgui());
    width = c.width;
    for (int i = 0; i < 3; ++i) frames.frame([&] { column(); });  // the scroll range settles
    ImGuiContext& g = *frames.context().imgui();
    const ImGuiWindow* scrolled = nullptr;
    for (const ImGuiWindow* window : g.Windows) {
      if (std::string_view(window->Name).find("##sidebar-scroll") != std::string_view::npos) scrolled = window;
    }
    ASSERT_NE(scrolled, nullptr) << c.name;
    ASSERT_EQ(scrolled->ScrollMax.y > 0, c.scrolls) << c.name;
    const float clip_right = scrolled->InnerClipRect.Max.x + 0.01f;
    // The floating bar lies over the content's right edge, and the controls keep clear of it.
    const float clear_right =
        c.themed && c.scrolls ? std::min(clip_right, scrolled->InnerRect.Max.x - theme::SCROLL_BAR_THIN_WIDTH + 0.01f)
                              : clip_right;

    const gui::Rect* row = shell.shell_layout.control("saved terminal: shell");
    const gui::Rect* start = shell.shell_layout.control("saved start: shell");
    const gui::Rect* forget = shell.shell_layout.control("forget: shell");
    const gui::Rect* menu = shell.shell_layout.control("workspace menu: Loom");
    ASSERT_TRUE(row && start && forget && menu) << c.name;
    EXPECT_GT(forget->x1 - forget->x0, 0) << c.name;
    EXPECT_GE(start->x0, row->x0) << c.name;
    EXPECT_LE(start->x1, forget->x0) << c.name;
    EXPECT_LE(forget->x1, row->x1) << c.name;
    EXPECT_LE(row->x1, clip_right) << c.name;
    EXPECT_GE(start->x0, scrolled->InnerClipRect.Min.x) << c.name;
    EXPECT_LE(forget->x1, clear_right) << c.name;
    EXPECT_LE(menu->x1, clear_right) << c.name;
  }
}

TEST_F(SidebarView, TheColumnsOwnPressesChangeTheShellAndTheFormsOnly) {
  // A saved terminal's name opens the launch form filled in from it, in its room.
  press("shell");
  EXPECT_TRUE(actions.empty());
  EXPECT_TRUE(forms.terminal.open);
  EXPECT_EQ(forms.terminal.name, "shell");
  EXPECT_EQ(forms.terminal.command, "/bin/sh");
  EXPECT_EQ(forms.terminal.args, R"(["-l"])");
  EXPECT_EQ(shell.selected_room, 2u);

  // Another workspace is shown from its first room with nothing selected; the connections page,
  // open until then, is asked to close.
  shell.selected_room = 1;
  shell.selected_chat = 0;
  connections_open = true;
  press("Other");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_FALSE(std::get<shell::ShowConnections>(actions[0]).open);
  EXPECT_EQ(shell.selected_workspace, 1u);
  EXPECT_EQ(shell.selected_room, 0u);
  EXPECT_EQ(shell.selected_chat, std::nullopt);

  // "Create workspace" starts from the shown workspace's folder.
  press("Create workspace");
  EXPECT_TRUE(forms.workspace.create_open);
  EXPECT_EQ(forms.workspace.new_folder, "/nonexistent/other");
}

}  // namespace
