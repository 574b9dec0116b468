// Small controls of the shell in headless frames: the sidebar's "What's new" row, the start
// toggle of kept conversations, "Install / find CLIs" of the launch dialog, the workspace settings
// dialog with its folder chooser, and Kiro's "Credits" bar in its conversation panel.

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/fs/fault.hpp"
#include "deskloom_test_support.hpp"
#include "frame_picture.hpp"
#include "layout_probe.hpp"
#include "screen_text.hpp"
#include "shell/shell.hpp"
#include "theme/rows.hpp"
#include "usage_view/usage_view.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace shell_controls_test {

namespace {

namespace fault = base::fs::fault;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using deskloom_test::read_file;
using deskloom_test::write_file;

class ShellControls : public deskloom_test::ScreenTest {
 protected:

  static storage::ConversationProfile kept(const storage::Settings& settings, const std::string& name,
                                           std::uint64_t id, bool startup_disabled) {
    storage::ConversationProfile profile;
    profile.agent_id = base::AgentId(id);
    profile.workspace = 0;
    profile.workspace_id = settings.workspaces[0].id;
    profile.group = 0;
    profile.group_id = settings.workspaces[0].group_ids[0];
    profile.provider = storage::StructuredProvider::Kiro;
    profile.name = name;
    profile.runtime.restore = true;
    profile.runtime.startup_disabled = startup_disabled;
    return profile;
  }

  void click_control(const std::string& label) {
    frame();
    const gui::Rect* rect = app->shell_state.shell_layout.control(label);
    ASSERT_TRUE(rect) << label << " was not drawn";
    click(*rect);
    frame();
  }

  struct Run {
    std::string text;
    gui::Rect box{};
  };
  // The runs of text of the last frame, back to front.
  std::vector<Run> runs() {
    std::vector<Run> found;
    std::istringstream lines(screen());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      Run run;
      std::getline(fields, run.text, '\t');
      fields >> run.box.x0 >> run.box.y0 >> run.box.x1 >> run.box.y1;
      found.push_back(std::move(run));
    }
    return found;
  }

  // Clicks the run of text that reads `label`; false when no run reads it.
  bool click_text(const std::string& label) {
    for (const Run& run : runs()) {
      if (run.text != label) continue;
      click(run.box);
      frame();
      return true;
    }
    return false;
  }

};

TEST_F(ShellControls, TheSidebarRowWhatsNewCarriesTheVersionAndOpensEveryRelease) {
  write_settings(two_workspaces());
  open();
  frame();
  EXPECT_TRUE(shows("What's new"));
  EXPECT_TRUE(shows("0.1.4"));
  EXPECT_FALSE(app->release_notes.shown());
  click_control("What's new");
  frame();
  frame();
  EXPECT_TRUE(app->release_notes.shown());
  EXPECT_TRUE(app->release_notes.showing_all());
  EXPECT_TRUE(shows("What's new in Verlith"));
  EXPECT_TRUE(has("Verlith 0.1.4 this version 2026-10-16")) << screen();
  // The older release lies further down the list, below the window's scrolled view.
  EXPECT_EQ(app->release_notes.listed(app->settings().release_notes_seen).size(), 2u);
  EXPECT_FALSE(shows("Show all releases"));
}

// Each selected agent has its inspector at the window's right edge, each with a width of its own;
// with both selected the two stand side by side, the terminal's outermost, and each close tab
// closes its own.
TEST_F(ShellControls, BothInspectorsStandSideBySideAndEachCloseTabClosesItsOwn) {
  write_settings(two_workspaces());
  open();
  add_running_agent("Shell");
  add_silent_agent(0, base::AgentId(77), "Quiet");
  frame();
  ImGui::SetCurrentContext(host->context().imgui());
  const float right = ImGui::GetIO().DisplaySize.x;
  const auto rect_of = [&](const char* name) -> std::optional<ImRect> {
    ImGui::SetCurrentContext(host->context().imgui());
    const ImGuiWindow* window = ImGui::FindWindowByName(name);
    if (!window || !window->Active) return std::nullopt;
    return window->Rect();
  };
  const auto select = [&](bool terminal, bool chat) {
    app->shell_state.selected_terminal = terminal ? std::optional<std::size_t>(0) : std::nullopt;
    app->shell_state.selected_chat = chat ? std::optional<std::size_t>(0) : std::nullopt;
    for (int i = 0; i < 3; ++i) frame();
  };

  select(false, true);
  ASSERT_TRUE(rect_of("##structured-inspector"));
  EXPECT_FALSE(rect_of("##terminal-inspector"));
  EXPECT_EQ(rect_of("##structured-inspector")->Max.x, right);
  EXPECT_EQ(rect_of("##structured-inspector")->GetWidth(), 510.0f);
  select(true, false);
  ASSERT_TRUE(rect_of("##terminal-inspector"));
  EXPECT_FALSE(rect_of("##structured-inspector"));
  EXPECT_EQ(rect_of("##terminal-inspector")->GetWidth(), 510.0f);

  // The user's widths: one inspector's does not move the other's.
  app->shell_state.inspector_width = 450;
  app->shell_state.structured_inspector_width = 380;
  select(true, true);
  const auto terminal = rect_of("##terminal-inspector");
  const auto structured = rect_of("##structured-inspector");
  ASSERT_TRUE(terminal && structured);
  EXPECT_EQ(terminal->Max.x, right) << "the terminal inspector is outermost";
  const auto terminal_tab = rect_of("##terminal-inspector-close-0");
  ASSERT_TRUE(terminal_tab);
  EXPECT_EQ(structured->Max.x, terminal_tab->Min.x) << "the terminal's close tab stands between the two";
  EXPECT_EQ(terminal->GetWidth(), 450.0f);
  EXPECT_EQ(structured->GetWidth(), 380.0f);
  if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) {
    frame_picture::write(*host, std::string(shots) + "/both-inspectors.png");
  }
  const auto chat_tab = rect_of("##chat-inspector-close-0");
  ASSERT_TRUE(chat_tab);
  EXPECT_EQ(chat_tab->Max.x, structured->Min.x + 1) << "the tab sticks out of its own panel";
  click(gui::Rect{chat_tab->Min.x, chat_tab->Min.y, chat_tab->Max.x, chat_tab->Max.y});
  frame();
  EXPECT_EQ(app->shell_state.selected_chat, std::nullopt);
  EXPECT_EQ(app->shell_state.selected_terminal, std::optional<std::size_t>(0));
  EXPECT_FALSE(rect_of("##structured-inspector"));

  app->shell_state.selected_chat = 0;
  for (int i = 0; i < 3; ++i) frame();
  app->shell_state.terminal_captured = true;
  click(gui::Rect{terminal_tab->Min.x, terminal_tab->Min.y, terminal_tab->Max.x, terminal_tab->Max.y});
  frame();
  EXPECT_EQ(app->shell_state.selected_terminal, std::nullopt);
  EXPECT_FALSE(app->shell_state.terminal_captured);
  EXPECT_EQ(app->shell_state.selected_chat, std::optional<std::size_t>(0));
  frame();
  ASSERT_TRUE(rect_of("##structured-inspector"));
  EXPECT_EQ(rect_of("##structured-inspector")->Max.x, right) << "alone again, it moves to the edge";
}

TEST_F(ShellControls, AKeptConversationsStartToggleFlipsItsStartUpAndSavesWithoutResumingIt) {
  storage::Settings settings = two_workspaces();
  settings.conversations.push_back(kept(settings, "Scout", settings.allocate_agent_id(), true));
  settings.conversations.push_back(kept(settings, "Quiet", settings.allocate_agent_id(), true));
  write_settings(settings);
  open();
  // The start-up restore takes its list once the provider scan is over: here, in the first frame,
  // with both conversations waiting for the user.
  drop_discovery();
  frame();
  ASSERT_EQ(app->settings().conversations.size(), 2u) << app->shell_state.status;
  ASSERT_TRUE(app->shell_state.shell_layout.control("start: Scout"));
  ASSERT_TRUE(app->shell_state.shell_layout.control("start: Quiet"));

  struct Step {
    std::string label;
    bool scout_disabled, quiet_disabled;
  };
  const Step steps[] = {{"start: Scout", false, true}, {"start: Quiet", false, false}, {"start: Scout", true, false}};
  for (const Step& step : steps) {
    click_control(step.label);
    EXPECT_EQ(app->settings().conversations[0].runtime.startup_disabled, step.scout_disabled) << step.label;
    EXPECT_EQ(app->settings().conversations[1].runtime.startup_disabled, step.quiet_disabled) << step.label;
    auto reread = storage::Settings::load_with_migration_from(settings_path);
    ASSERT_TRUE(reread.has_value()) << reread.error();
    EXPECT_EQ(reread->settings.conversations[0].runtime.startup_disabled, step.scout_disabled) << step.label;
    EXPECT_EQ(reread->settings.conversations[1].runtime.startup_disabled, step.quiet_disabled) << step.label;
  }
  EXPECT_TRUE(app->fleet.chat_agents.empty()) << "a click on the toggle does not resume the conversation";
  EXPECT_TRUE(app->shell_state.status.empty()) << app->shell_state.status;

  // A failed save leaves the flag and the file as they were.
  const std::string file_before = read_file(settings_path);
  {
    fault::Scoped failing({.step = fault::Step::Write, .path_contains = "workspaces.json", .times = -1});
    click_control("start: Quiet");
  }
  EXPECT_FALSE(app->settings().conversations[1].runtime.startup_disabled);
  EXPECT_EQ(read_file(settings_path), file_before);
  const std::string failed = app->shell_state.status;
  EXPECT_TRUE(failed.starts_with("Could not save workspace: ")) << failed;
  // The failure stays through an action of another kind, and the next toggle that is saved
  // answers it.
  app->office.action(office::ResetArrangement{});
  EXPECT_EQ(app->shell_state.status, failed);
  click_control("start: Quiet");
  EXPECT_TRUE(app->settings().conversations[1].runtime.startup_disabled);
  EXPECT_EQ(app->shell_state.status, "");
}

TEST_F(ShellControls, ALiveKeptAgentsCardCarriesTheToggle) {
  storage::Settings settings = two_workspaces();
  const std::uint64_t kept_id = settings.allocate_agent_id();
  settings.conversations.push_back(kept(settings, "Builder", kept_id, true));
  write_settings(settings);
  open();
  drop_discovery();
  frame();
  conversation_view::ChatAgent agent = conversation_view::ChatAgent::start_acp_with_env(
      "Builder", 0, app->settings().workspaces[0].group_ids[0], structured::ProviderKind::OpenCode,
      {"/nonexistent/opencode", {}}, "/", {});
  agent.stopped = false;
  agent.id = base::AgentId(kept_id);
  app->fleet.chat_agents.push_back(std::move(agent));
  frame();
  ASSERT_TRUE(app->shell_state.shell_layout.control("start: Builder")) << "the kept agent's card";
  click_control("start: Builder");
  EXPECT_FALSE(app->settings().conversations[0].runtime.startup_disabled);
  EXPECT_EQ(app->shell_state.selected_chat, std::nullopt) << "the toggle does not select the card";
}

TEST_F(ShellControls, InstallOrFindClisOpensTheSettingsPage) {
  write_settings(two_workspaces());
  open();
  app->forms.terminal.open = true;
  frame();
  frame();
  EXPECT_TRUE(has("Install / find CLIs")) << screen();
  EXPECT_FALSE(app->shell_state.settings_page_open);
  click_control("Install / find CLIs");
  EXPECT_TRUE(app->shell_state.settings_page_open);
  frame();
  EXPECT_TRUE(shows("Providers and installations"));
}

// The sidebar's account row, pressed while the connections page is shown, shows the settings page
// in its place at the product account's section, wherever the page was last scrolled to, and the
// connections page is no longer the one lit.
TEST_F(ShellControls, TheAccountRowShowsTheAccountSectionInPlaceOfTheConnections) {
  write_settings(two_workspaces());
  open();
  frame();
  ASSERT_TRUE(click_text("Application settings")) << screen();
  frame();
  ImGui::SetCurrentContext(host->context().imgui());
  const auto page = [] {
    for (ImGuiWindow* window : GImGui->Windows) {
      if (window->Active && std::string_view(window->Name).find("/##application-settings_") != std::string_view::npos) return window;
    }
    return static_cast<ImGuiWindow*>(nullptr);
  };
  ASSERT_NE(page(), nullptr);
  ASSERT_GT(page()->ScrollMax.y, 0.0f) << "the page does not scroll";
  ImGui::SetScrollY(page(), page()->ScrollMax.y);
  frame();
  frame();
  ASSERT_FALSE(shows("Morvane product account")) << "the page was not scrolled past its account section";
  ASSERT_TRUE(click_text("Application connections"));
  frame();
  ASSERT_EQ(app->shell_state.shell_layout.main_view, "connections");

  ASSERT_TRUE(click_text("Sign in to Verlith")) << screen();
  frame();
  EXPECT_EQ(app->shell_state.shell_layout.main_view, "settings");
  EXPECT_TRUE(app->shell_state.settings_page_open);
  EXPECT_FALSE(app->applications.page_open()) << "the connections page stays open under the settings";
  ASSERT_NE(page(), nullptr);
  EXPECT_EQ(page()->Scroll.y, 0.0f);
  EXPECT_TRUE(shows("Morvane product account")) << screen();
}

TEST_F(ShellControls, BrowseFoldersWalksTheTreeAndFillsTheFieldThatAsked) {
  write_settings(two_workspaces());
  const fs::path project = root / "project";
  fs::create_directories(project / "alpha" / "inner");
  fs::create_directories(project / "beta");
  open();
  app->forms.workspace.settings_open = true;
  frame();
  frame();
  ASSERT_TRUE(click_text("Browse folders…")) << screen();
  frame();
  ASSERT_TRUE(app->forms.folder_picker.path);
  EXPECT_TRUE(shows("Choose project folder"));
  EXPECT_TRUE(shows("\u25B8 alpha"));
  EXPECT_TRUE(shows("\u25B8 beta"));
  // A folder button navigates by the folder's full path.
  ASSERT_TRUE(click_text("\u25B8 alpha"));
  frame();
  EXPECT_EQ(*app->forms.folder_picker.path, (project / "alpha").string());
  EXPECT_TRUE(shows("\u25B8 inner"));
  EXPECT_FALSE(shows("\u25B8 beta"));
  ASSERT_TRUE(click_text("Parent folder"));
  frame();
  EXPECT_EQ(*app->forms.folder_picker.path, project.string());
  ASSERT_TRUE(click_text("\u25B8 beta"));
  frame();
  ASSERT_TRUE(click_text("Use this folder"));
  frame();
  EXPECT_FALSE(app->forms.folder_picker.path) << "a choice ends the browsing";
  EXPECT_EQ(app->forms.workspace.folder_input, (project / "beta").string());
  EXPECT_FALSE(shows("Choose project folder"));

  // The create dialog's field is filled by its own browse.
  app->forms.workspace.settings_open = false;
  app->forms.workspace.create_open = true;
  app->forms.workspace.new_folder = (project / "alpha").string();
  frame();
  frame();
  ASSERT_TRUE(click_text("Browse folders…"));
  frame();
  ASSERT_TRUE(click_text("Use this folder"));
  frame();
  EXPECT_EQ(app->forms.workspace.new_folder, (project / "alpha").string());
  EXPECT_EQ(app->forms.workspace.folder_input, (project / "beta").string());
}

// The controls at the right of the sidebar's rows stay whole inside the column, clear of the edge
// where the column's scroll area cuts what lies beyond it.
TEST_F(ShellControls, TheSidebarsRightHandControlsStayInsideTheColumn) {
  write_settings(two_workspaces());
  open();
  frame();
  const float column_right = shell::sidebar_width - 14;
  for (const char* control : {"Create workspace", "workspace menu: Loom", "workspace menu: Other"}) {
    const gui::Rect* rect = app->shell_state.shell_layout.control(control);
    ASSERT_NE(rect, nullptr) << control;
    EXPECT_LE(rect->x1, column_right) << control;
    EXPECT_GT(rect->x0, shell::sidebar_width / 2) << control << " keeps to the right";
  }
}

// With a terminal's inspector open, the Plugins page wraps its text before the inspector's close
// tab, which stands over the main area's right edge: the text's right end stays left of it.
TEST_F(ShellControls, ThePluginsPageWrapsBeforeTheInspectorsCloseTab) {
  write_settings(two_workspaces());
  open();
  ASSERT_NO_FATAL_FAILURE(launch_and_wait("Shell", "/bin/sh", {}));
  app->shell_state.current_page = deskloom::page_plugins;
  ASSERT_TRUE(frames_until([&] { return shows("Rescan tab files") && shows("Interrupt (Ctrl+C)"); })) << screen();
  const std::vector<Run> drawn = runs();
  auto interrupt = std::find_if(drawn.begin(), drawn.end(), [](const Run& r) { return r.text == "Interrupt (Ctrl+C)"; });
  ASSERT_NE(interrupt, drawn.end());
  const float inspector = interrupt->box.x0;
  // The page's title and introduction, level with the close tab (41 to 160 down the window).
  float page = 0;
  for (const Run& run : drawn)
    if (run.box.x0 < inspector - 60 && run.box.y0 > 41 && run.box.y1 < 160) page = std::max(page, run.box.x1);
  ASSERT_GT(page, 0) << screen();
  // The inspector's padding (14) and the close tab's reach (37) lie between its text and the page.
  EXPECT_LT(page, inspector - 14 - 37) << screen();
}

// The Room box of a running terminal's inspector does what it shows: the live terminal moves to
// the room chosen and its saved launch profile follows, on disk too; a room without a free desk is
// refused with the executor's sentence and moves neither.
TEST_F(ShellControls, TheTerminalInspectorsRoomBoxMovesTheLiveTerminalAndItsSavedProfile) {
  storage::Settings settings = two_workspaces();
  settings.workspaces[0].groups = {"Build", "Review", "Research"};
  settings.workspaces[0].seats = {4, 4, 1};
  settings.profiles.push_back(storage::LaunchProfile{.id = 9, .name = "Alpha", .executable = "/bin/cat"});
  write_settings(settings);
  open();
  add_running_agent("Alpha", 0, 0);
  add_running_agent("Busy", 0, 2);  // Research's one desk is taken
  app->shell_state.selected_terminal = 0;
  ASSERT_TRUE(frames_until([&] { return shows("Interrupt (Ctrl+C)"); })) << screen();
  // The inspector's runs lie right of the sidebar and the campus; its combo stands left of "Room".
  auto inspector_run = [&](const std::string& text) -> std::optional<Run> {
    std::optional<Run> found;
    for (const Run& run : runs())
      if (run.text == text && (!found || run.box.x0 >= found->box.x0)) found = run;
    return found;
  };
  auto room_shown = [&]() -> std::string {
    const auto label = inspector_run("Room");
    if (!label) return "";
    for (const Run& run : runs())
      if (run.box.x1 <= label->box.x0 && run.box.y0 < label->box.y1 && run.box.y1 > label->box.y0) return run.text;
    return "";
  };
  ASSERT_EQ(room_shown(), "Build") << screen();
  const auto label = inspector_run("Room");
  click({label->box.x0 - 40, label->box.y0, label->box.x0 - 30, label->box.y1});
  // The list is measured in the frame it opens and drawn from the next, over everything: its
  // entries are the last runs of their text.
  frame();
  std::optional<Run> review;
  for (const Run& run : runs())
    if (run.text == "Review") review = run;
  ASSERT_TRUE(review) << screen();
  click(review->box);
  frame();
  EXPECT_EQ(app->fleet.agents[0].room, 1u) << app->shell_state.status;
  EXPECT_EQ(room_shown(), "Review") << "the box shows where the terminal now is";
  EXPECT_EQ(app->settings().profiles[0].group, 1u);
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(reread->settings.profiles[0].group, 1u);
  EXPECT_TRUE(app->shell_state.status.empty()) << app->shell_state.status;

  // Research is offered disabled; a move there asked for all the same is refused whole.
  const std::string before = read_file(settings_path);
  app->shell_state.pending_room_move = deskloom::PendingRoomMove{"Alpha", 0, 2};
  frame();
  EXPECT_EQ(app->shell_state.status, "Add a desk before moving this terminal");
  EXPECT_EQ(app->fleet.agents[0].room, 1u);
  EXPECT_EQ(app->settings().profiles[0].group, 1u);
  EXPECT_EQ(read_file(settings_path), before);

  // A terminal launched without saving its settings moves alone.
  app->shell_state.status.clear();
  app->shell_state.pending_room_move = deskloom::PendingRoomMove{"Busy", 0, 0};
  frame();
  EXPECT_EQ(app->fleet.agents[1].room, 0u) << app->shell_state.status;
  EXPECT_EQ(app->settings().profiles.size(), 1u);
  EXPECT_EQ(app->settings().profiles[0].group, 1u);
}

// A paste the terminal refuses, and one whose clipboard has an owner but gave no text (SDL 2 on
// X11 cannot read a selection sent in increments, as a megabyte is), is told over the terminal it
// was meant for, not only in the status line at the other end of the window, and only for a few
// seconds: an idle window draws only the frames it asked for, and the one asked for takes the
// notice away.
TEST_F(ShellControls, APasteTheTerminalCannotTakeIsToldOverItsTerminalForAFewSeconds) {
  write_settings(two_workspaces());
  open();
  add_running_agent("Alpha", 0, 0);
  app->shell_state.selected_terminal = 0;
  app->shell_state.terminal_captured = true;
  ASSERT_TRUE(frames_until([&] { return shows("Keyboard captured"); })) << screen();
  // The terminal's screen lies below its top bar, in the inspector.
  const std::vector<Run> drawn = runs();
  const auto older = std::find_if(drawn.begin(), drawn.end(), [](const Run& r) { return r.text == "Older output"; });
  ASSERT_NE(older, drawn.end()) << screen();
  const gui::Rect top_bar = older->box;
  auto over_the_screen = [&](const std::string& sentence) {
    for (const Run& run : runs())
      if (run.text == sentence && run.box.x0 >= top_bar.x0 && run.box.y0 > top_bar.y1) return true;
    return false;
  };
  auto paste = [&] {
    host->key(gui::Key::V, true, gui::kCtrl);
    frame();
    host->key(gui::Key::V, false);
    frame();
  };

  struct Case {
    const char* what;
    std::string clipboard;
    bool unreadable;
    bool no_text;
    std::string sentence;
  };
  const Case cases[] = {
      {"beyond the bound", std::string(terminal::max_input_bytes + 1, 'x'), false, false,
       "Input exceeds 16 KiB; split the paste"},
      {"unreadable", "", true, false, "The clipboard's text could not be read; a paste holds at most 16 KiB"},
      // Its owner offers it in no text form: a copied image has nothing to paste, whatever its size.
      {"an image only", "", true, true, "The clipboard holds no text to paste."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app->shell_state.status.clear();
    host->shell().clipboard = c.clipboard;
    host->shell().clipboard_unreadable = c.unreadable;
    host->shell().clipboard_no_text = c.no_text;
    paste();
    EXPECT_EQ(app->shell_state.status, c.sentence) << "the status line keeps it too";
    EXPECT_TRUE(over_the_screen(c.sentence)) << screen();
    const double posted = host->context().now();

    // Frames only when asked for, as an idle window draws them.
    int frames = 0;
    while (over_the_screen(c.sentence) && frames < 1000) {
      const std::optional<double> due = host->context().repaint().deadline();
      ASSERT_TRUE(due) << "nothing would take the notice away";
      host->advance_time(std::max(*due - host->context().now(), 0.001));
      host->context().repaint().clear();
      frame();
      ++frames;
    }
    EXPECT_FALSE(over_the_screen(c.sentence)) << screen();
    EXPECT_GE(host->context().now() - posted, 3.0) << "shown for a few seconds";
    EXPECT_LE(host->context().now() - posted, 6.0);
    EXPECT_EQ(app->shell_state.status, c.sentence);
  }

  // A paste at the bound is written, nothing is told, and the refusal before it is answered.
  host->shell().clipboard_unreadable = false;
  host->shell().clipboard_no_text = false;
  host->shell().clipboard = std::string(terminal::max_input_bytes, 'y');
  paste();
  EXPECT_EQ(app->shell_state.status, "");
  for (const Case& c : cases) EXPECT_FALSE(over_the_screen(c.sentence)) << c.what;
}

// The page header's "＋ tab" opens the prompt that describes a new tab, with its message line
// emptied, and says what it does on hover.
TEST_F(ShellControls, ThePageHeadersTabChipOpensTheTabPrompt) {
  write_settings(two_workspaces());
  open();
  app->plugins.tab_prompt().error = "An earlier refusal";
  frame();
  ASSERT_FALSE(app->plugins.tab_prompt().open);
  std::optional<gui::Rect> chip;
  for (const Run& run : runs())
    if (run.text == "tab") chip = run.box;
  ASSERT_TRUE(chip) << screen();
  host->move_mouse((chip->x0 + chip->x1) / 2, (chip->y0 + chip->y1) / 2);
  frame();
  frame();
  EXPECT_TRUE(shows("Describe a tab; an agent builds it into this workspace")) << screen();
  ASSERT_TRUE(click_text("tab")) << screen();
  EXPECT_TRUE(app->plugins.tab_prompt().open);
  EXPECT_TRUE(app->plugins.tab_prompt().error.empty());
  frame();
  EXPECT_TRUE(shows("Who builds it")) << screen();
  EXPECT_TRUE(shows("A tab that shows… with a button that…")) << screen();
}

// The header's "managers" tab opens the workspace manager's pages and shows itself chosen there.
TEST_F(ShellControls, ThePageHeadersManagersTabOpensTheWorkspaceManager) {
  write_settings(two_workspaces());
  open();
  frame();
  ASSERT_EQ(app->shell_state.current_page, deskloom::page_office);
  ASSERT_TRUE(click_text("managers")) << screen();
  EXPECT_EQ(app->shell_state.current_page, deskloom::page_manager_tasks);
  EXPECT_TRUE(shows("Workspace manager")) << screen();
  // From the manager console, "campus" goes back to the floor.
  app->shell_state.current_page = deskloom::page_managers;
  frame();
  ASSERT_TRUE(click_text("campus")) << screen();
  EXPECT_EQ(app->shell_state.current_page, deskloom::page_office);
}

// A terminal's inspector keeps its line input along the body's bottom, under the terminal's
// screen: what the line sends shows above the field it was typed in. An exited terminal's exit
// text, "Restart" and "Remove desk occupant" lie there too, below the screen.
TEST_F(ShellControls, TheTerminalInspectorsLineInputLiesBelowItsScreen) {
  write_settings(two_workspaces());
  open();
  add_running_agent("Alpha", 0, 0);
  add_exited_agent("Gone", 0, 0);
  auto bottom = [&] {
    ImGui::SetCurrentContext(host->context().imgui());
    return ImGui::GetIO().DisplaySize.y;
  };
  auto lowest = [&](const std::string& text) -> std::optional<gui::Rect> {
    std::optional<gui::Rect> found;
    for (const Run& run : runs())
      if (run.text == text && (!found || run.box.y0 > found->y0)) found = run.box;
    return found;
  };
  struct Case {
    std::size_t agent;
    std::string above;  // a text of the screen, or of the strip's first line
  };
  app->fleet.agents[0].typed_line = "marker-line";
  app->shell_state.selected_terminal = 0;
  ASSERT_TRUE(frames_until([&] { return shows("Send line"); })) << screen();
  ASSERT_TRUE(click_text("Send line")) << screen();
  ASSERT_TRUE(frames_until([&] { return shows("marker-line"); })) << screen();
  for (const Case& c : {Case{0, "marker-line"}, Case{1, "Remove desk occupant"}}) {
    app->shell_state.selected_terminal = c.agent;
    ASSERT_TRUE(frames_until([&] {
      const auto hint = lowest("Click terminal to type · provider sign-in runs here · Ctrl+C interrupts");
      const auto above = lowest(c.above);
      const auto line = lowest("Type a line for this process…");
      return hint && above && line && above->y1 <= line->y0 && line->y1 > bottom() - 60;
    })) << c.above << "\n" << screen();
    const auto hint = lowest("Click terminal to type · provider sign-in runs here · Ctrl+C interrupts");
    const auto line = lowest("Type a line for this process…");
    // The screen, at least 68 points high, lies between the hint above it and the strip.
    EXPECT_GT(line->y0 - hint->y1, 68) << c.above << "\n" << screen();
    if (c.agent == 1) {
      const auto exit = lowest("Restart");
      ASSERT_TRUE(exit) << screen();
      EXPECT_GT(exit->y0 - hint->y1, 68) << "the exit row lies below the screen\n" << screen();
    }
  }
}

// The terminal inspector keeps its screen's toolkit memory under the agent, not under its place
// in the list: an agent moved up by the removal of the one before it keeps its screen's controls,
// and two agents never share them.
TEST_F(ShellControls, TheTerminalInspectorKeepsItsScreenUnderTheAgentWhenTheListMoves) {
  write_settings(two_workspaces());
  open();
  add_exited_agent("Gone", 0, 0);
  add_running_agent("Alpha", 0, 0);
  // The toolkit's id of the inspector screen's "Older output" button; 0 when none is drawn.
  const auto screen_control = [&] {
    layout_probe::start();
    frame();
    const layout_probe::Recording r = layout_probe::stop();
    for (const layout_probe::Item& item : r.items) {
      if (item.label == "Older output") return item.id;
    }
    return ImGuiID(0);
  };
  const auto shown_for = [&](std::size_t index) {
    app->shell_state.selected_terminal = index;
    ImGuiID id = 0;
    EXPECT_TRUE(frames_until([&] { return (id = screen_control()) != 0; })) << screen();
    return id;
  };
  const ImGuiID alpha = shown_for(1);
  EXPECT_NE(shown_for(0), alpha) << "each agent has a screen of its own";
  ASSERT_TRUE(app->remove_terminal_at(0));
  ASSERT_EQ(app->fleet.agents.size(), 1u);
  ASSERT_EQ(app->fleet.agents[0].name, "Alpha");
  EXPECT_EQ(shown_for(0), alpha);
}

// The tab files read as the window opens: what they bring is told, and a workspace whose files
// cannot be taken in is told with the reason while the others are still read.
TEST_F(ShellControls, TabFilesThatCannotBeTakenInAtStartAreTold) {
  auto write_tab = [&](std::string_view folder, std::string_view name) {
    const fs::path dir = root / "project" / ".verlith" / "tabs" / std::string(folder);
    fs::create_directories(dir);
    write_file(dir / "tab.json", fmt::format(R"({{"name":"{}","command":"/usr/bin/python3","args":["-c","pass"]}})", name));
  };
  write_tab("one", "one");
  write_tab("two", "two");
  write_settings(two_workspaces());
  open();
  EXPECT_EQ(app->shell_state.status,
            "Plugins from tab files are new or changed in Loom (2); they stay switched off until you enable them on the "
            "Plugins page");
  close_app();
  // The first file now takes the second's name: the entries would no longer be told apart.
  write_tab("one", "two");
  open();
  EXPECT_TRUE(app->shell_state.status.starts_with("Tab files could not be read: ")) << app->shell_state.status;
  EXPECT_NE(app->shell_state.status.find("unique"), std::string::npos) << app->shell_state.status;
  ASSERT_EQ(app->settings().workspaces[0].plugins.size(), 2u);
  EXPECT_EQ(app->settings().workspaces[0].plugins[0].server.name, "one") << "nothing was taken in";
}

// The plugins' steps run where what they bring is first needed: the tool lists a plugin just
// reported are stored before a conversation is restored with them, and the plugin calls answered
// in a frame are finished before the approved exit is judged.
TEST(FrameOrder, PluginStepsRunBeforeTheStepsThatUseThem) {
  const auto steps = deskloom::Deskloom::frame_steps();
  auto at = [&](std::string_view name) {
    return std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.name == name; }) - steps.begin();
  };
  EXPECT_EQ(at("plugins: shared plugin processes"), at("shell: paste outcomes") + 1);
  EXPECT_EQ(at("agents: provider discovery result"), at("plugins: shared plugin processes") + 1);
  EXPECT_EQ(at("plugins: deferred answers"), at("applications: connections and tool replies") + 1);
  EXPECT_EQ(at("updates: approved exit"), at("plugins: deferred answers") + 1);
}

// Ctrl+C copies the selected terminal's selection while the terminal is not typing, but not while
// a page or dialog stands over the terminals: there the key belongs to the page's own fields.
TEST_F(ShellControls, CtrlCCopiesATerminalSelectionOnlyWhileNoPageOrDialogIsOverIt) {
  write_settings(two_workspaces());
  open();
  add_running_agent("Alpha", 0, 0);
  app->shell_state.selected_terminal = 0;
  frame();
  struct Case {
    const char* what;
    std::function<void(deskloom::Deskloom&, bool)> over;
    bool copies;
  };
  const Case cases[] = {
      {"nothing over the terminal", [](deskloom::Deskloom&, bool) {}, true},
      {"the settings page", [](deskloom::Deskloom& a, bool on) { a.shell_state.settings_page_open = on; }, false},
      {"the workspace settings dialog", [](deskloom::Deskloom& a, bool on) { a.forms.workspace.settings_open = on; },
       false},
      {"the folder picker",
       [](deskloom::Deskloom& a, bool on) {
         a.forms.folder_picker.path = on ? std::optional<std::string>("/") : std::nullopt;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.over(*app, true);
    frame();
    host->shell().copied.clear();
    terminal_view::Selection& selection = app->shell_state.terminal_view_state.selection;
    selection.anchor = terminal_view::CellPos{0, 0};
    selection.head = terminal_view::CellPos{0, 3};
    selection.text = "pick";
    host->key(gui::Key::C, true, gui::kCtrl);
    frame();
    host->key(gui::Key::C, false);
    frame();
    EXPECT_EQ(host->shell().copied, c.copies ? std::vector<std::string>{"pick"} : std::vector<std::string>{});
    c.over(*app, false);
    selection.clear();
  }
}

// The plugin form labels its command and arguments, and says under the command when it holds a
// whole command line that names no program, which would fail to start: the arguments go in the
// box below. A program whose path holds a space, found from the workspace folder, is no such line.
TEST_F(ShellControls, ThePluginFormSaysWhenTheCommandFieldHoldsAWholeCommandLine) {
  write_settings(two_workspaces());
  open();
  write_file(root / "project" / "my tools" / "serve", "#!/bin/sh\n");
  app->shell_state.current_page = deskloom::page_plugins;
  ASSERT_TRUE(frames_until([&] { return shows("Add plugin"); })) << screen();
  ASSERT_TRUE(click_text("Add plugin")) << screen();
  ASSERT_TRUE(app->plugins.page().form.has_value());
  EXPECT_TRUE(shows("Command (program name on PATH, or a full path) for an MCP server plugin")) << screen();
  EXPECT_TRUE(shows("Arguments, one per line (no shell quoting)")) << screen();
  struct Case {
    std::string command;
    bool told;
  };
  const Case cases[] = {
      {"python3", false},
      {"  python3  ", false},                  // the blanks around it are trimmed away
      {"no-such-tool", false},                 // one word: the start says what is wrong
      {"python3 notes_server.py --port 3", true},
      {"/usr/bin/python3 notes_server.py", true},
      {"./my tools/serve", false},             // the folder's program whose name holds a space
      {(root / "project" / "my tools" / "serve").string(), false},
      {"./my tools/missing", true},
  };
  for (const Case& c : cases) {
    app->plugins.page().form->command_text = c.command;
    frame();
    EXPECT_EQ(has("No program is named"), c.told) << c.command << "\n" << screen();
  }
}

// A plugin that starts but never answers the handshake, or whose program is not there, fails its
// check: the reason stands on its card, in the check's words, and the page's own error line, which
// is for the page's refusals, stays empty.
TEST_F(ShellControls, APluginThatFailsItsCheckSaysWhyOnItsCard) {
  write_settings(two_workspaces());
  open();
  app->shell_state.current_page = deskloom::page_plugins;
  ASSERT_TRUE(frames_until([&] { return shows("Add plugin"); })) << screen();
  const struct {
    std::string name, command, error;
  } cases[] = {
      {"silent", "/bin/true", ""},
      {"missing", (root / "no-such-plugin").string(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(click_text("Add plugin")) << screen();
    app->plugins.page().form->name_text = c.name;
    app->plugins.page().form->command_text = c.command;
    ASSERT_TRUE(click_text("Save plugin")) << screen();
    ASSERT_EQ(app->plugins.page().error, "");
    const auto& plugins = app->settings().workspaces[0].plugins;
    const std::uint64_t id = plugins.back().id;
    // The card just added is the last one: its "Check" is the last drawn.
    std::optional<Run> check;
    for (const Run& run : runs())
      if (run.text == "Check") check = run;
    ASSERT_TRUE(check) << screen();
    click(check->box);
    auto& probes = app->plugins.page().probes;
    ASSERT_TRUE(frames_until([&] { return probes.contains(id) && probes.at(id).result.has_value(); }, 40s)) << screen();
    const auto& result = *probes.at(id).result;
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    frame();
    EXPECT_TRUE(has("Check failed: " + result.error())) << screen();
    EXPECT_EQ(app->plugins.page().error, "");
  }
}

// "Show as a workspace tab" shows a tab only for a plugin that can fill one: once a check has
// listed a plugin's tools and the panel tool is not among them, its card says that the plugin
// offers no tab and none opens; a plugin with the panel tool shows its tab again after its switch
// was turned off and on.
TEST_F(ShellControls, ShowTabOfAPluginWithoutThePanelToolSaysItOffersNoTab) {
  write_settings(two_workspaces());
  open();
  app->shell_state.current_page = deskloom::page_plugins;
  ASSERT_TRUE(frames_until([&] { return shows("Add plugin"); })) << screen();
  // Presses the control reading `label` on the card of the plugin `name` (below its name).
  const auto press_on = [&](const std::string& name, const std::string& label) {
    bool past = false;
    for (const Run& run : runs()) {
      if (run.text == name && run.box.x0 > shell::sidebar_width && run.box.y0 > 60) past = true;
      if (past && run.text == label) {
        click(run.box);
        frame();
        return true;
      }
    }
    return false;
  };
  const auto entry = [&](const std::string& name) {
    for (const storage::WorkspacePlugin& plugin : app->settings().workspaces[0].plugins)
      if (plugin.server.name == name) return plugin;
    return storage::WorkspacePlugin{};
  };
  const auto add = [&](const std::string& name, const std::string& script) {
    ASSERT_TRUE(click_text("Add plugin")) << screen();
    app->plugins.page().form->name_text = name;
    app->plugins.page().form->command_text = "/usr/bin/python3";
    app->plugins.page().form->args_text = script;
    ASSERT_TRUE(click_text("Save plugin")) << screen();
    ASSERT_TRUE(press_on(name, "Check")) << screen();
    ASSERT_TRUE(frames_until([&] { return !entry(name).tools.empty(); }, 40s)) << screen();
    frame();
  };
  const std::string tab_switch = "Show as a workspace tab";

  add("panel", deskloom_test::source("deskloom/tests/fixtures/plugins/panel_plugin.py"));
  ASSERT_TRUE(entry("panel").panel) << "its check adopted the tab";
  ASSERT_TRUE(press_on("panel", tab_switch));
  EXPECT_FALSE(entry("panel").panel);
  ASSERT_TRUE(press_on("panel", tab_switch));
  EXPECT_TRUE(entry("panel").panel);
  EXPECT_EQ(app->plugins.page().error, "");

  add("tools", deskloom_test::source("runtime/tests/fixture_mcp_plugin.py") + "\ntidy");
  ASSERT_FALSE(entry("tools").panel);
  const std::string sentence = "Plugin \"tools\" offers no tab: none of its tools is verlith_panel";
  EXPECT_FALSE(has(sentence)) << screen();
  EXPECT_NE(read_file(settings_path).find("\"tools\""), std::string::npos);
  EXPECT_FALSE(has("MCP error")) << screen();

  // A plugin saved with its tab on, whose tools lack the panel tool, opens no tab by any path:
  // its row offers no "Open tab" and says why, the title bar has no chip for it, and its page
  // (as a click on a chip or an earlier run would show it) says the same and starts nothing.
  const auto count = [&](const std::string& text) {
    const std::vector<Run> drawn = runs();
    return std::count_if(drawn.begin(), drawn.end(), [&](const Run& run) { return run.text == text; });
  };
  const auto tools_runs = count("tools");
  // Its card's switch turns the tab on, and the card says why none opens; so does a change made
  // elsewhere (an agent's, say).
  ASSERT_TRUE(press_on("tools", tab_switch));
  ASSERT_TRUE(entry("tools").panel);
  EXPECT_TRUE(has(sentence)) << screen();
  ASSERT_TRUE(press_on("tools", tab_switch));
  ASSERT_FALSE(entry("tools").panel);
  ASSERT_TRUE(app->commit(
      [](storage::Settings& next) -> base::Result<bool> {
        for (storage::WorkspacePlugin& plugin : next.workspaces[0].plugins)
          if (plugin.server.name == "tools") plugin.panel = true;
        return true;
      },
      deskloom::Deskloom::saved_when_loaded("Could not save workspace: ")));
  frame();
  frame();
  ASSERT_TRUE(entry("tools").panel);
  EXPECT_TRUE(has(sentence)) << screen();
  EXPECT_EQ(count("Open tab"), 1) << "only the panel plugin's";
  EXPECT_EQ(count("tools"), tools_runs) << "no chip in the title bar: " << screen();
  std::size_t place = 0;
  while (app->settings().workspaces[0].plugins[place].server.name != "tools") ++place;
  app->shell_state.current_page = deskloom::page_plugin_tabs + static_cast<unsigned>(place);
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_TRUE(has(sentence)) << screen();
  EXPECT_FALSE(has("MCP error")) << screen();
  const storage::Workspace& workspace = app->settings().workspaces[0];
  EXPECT_EQ(app->plugins.panels().get({workspace.id.value, workspace.plugins[place].id}), nullptr)
      << "no plugin process was started for a tab";
}

TEST_F(ShellControls, AWorkspaceRowsMenuOpensItsSettingsOrAsksToDeleteIt) {
  write_settings(two_workspaces());
  open();
  frame();
  ASSERT_EQ(app->shell_state.selected_workspace, 0u);
  struct Case {
    const char* item;
    bool settings;
  };
  for (const Case c : {Case{"Rename / workspace settings", true}, Case{"Project folder", true}, Case{"Delete…", false}}) {
    app->shell_state.selected_workspace = 0;
    app->forms.workspace.settings_open = false;
    app->forms.pending.workspace_deletion.reset();
    frame();
    EXPECT_FALSE(shows("Rename / workspace settings")) << "the menu is closed until its button is clicked";
    click_control("workspace menu: Other");
    ASSERT_TRUE(shows("Rename / workspace settings")) << screen();
    EXPECT_TRUE(shows("Project folder"));
    EXPECT_TRUE(shows("Delete…"));
    ASSERT_TRUE(click_text(c.item)) << c.item;
    frame();
    EXPECT_FALSE(shows("Rename / workspace settings")) << "the menu closes after a pick";
    if (c.settings) {
      EXPECT_EQ(app->shell_state.selected_workspace, 1u) << c.item;
      EXPECT_TRUE(app->forms.workspace.settings_open) << c.item;
      EXPECT_EQ(app->forms.pending.workspace_deletion, std::nullopt) << c.item;
      EXPECT_TRUE(shows("Workspace settings")) << screen();
    } else {
      EXPECT_EQ(app->shell_state.selected_workspace, 0u) << "deleting asks first and leaves the selection";
      EXPECT_FALSE(app->forms.workspace.settings_open);
      EXPECT_EQ(app->forms.pending.workspace_deletion, std::optional<std::size_t>(1));
      EXPECT_TRUE(shows("Delete workspace?")) << screen();
    }
  }
  EXPECT_EQ(app->settings().workspaces.size(), 2u) << "nothing is deleted without the confirmation";
}

TEST_F(ShellControls, ARestartReopensTheWorkspaceAndRoomShownAtExitOrTheFirst) {
  storage::Settings settings = two_workspaces();
  write_settings(settings);
  const std::string untouched = read_file(settings_path);
  open();
  frame();
  close_app();
  EXPECT_EQ(read_file(settings_path), untouched) << "a view that did not change is not written";

  struct Step {
    const char* name;
    std::size_t workspace, room;  // shown before the exit
    std::size_t reopened_workspace, reopened_room;
  };
  const Step steps[] = {{"second workspace", 1, 0, 1, 0}, {"third room of the first", 0, 2, 0, 2}};
  for (const Step& step : steps) {
    open();
    frame();
    app->shell_state.selected_workspace = step.workspace;
    app->shell_state.selected_room = step.room;
    frame();
    close_app();
    open();
    frame();
    EXPECT_EQ(app->shell_state.selected_workspace, step.reopened_workspace) << step.name;
    EXPECT_EQ(app->shell_state.selected_room, step.reopened_room) << step.name;
    close_app();
  }

  // The workspace shown at exit is gone: the first is shown; a room that is gone: the first room.
  auto saved = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  storage::Settings edited = saved->settings;
  ASSERT_EQ(edited.selected_room, edited.workspaces[0].group_ids[2]);
  edited.selected_room = base::GroupId(edited.workspaces[1].group_ids[0]);
  write_settings(edited);
  open();
  frame();
  EXPECT_EQ(app->shell_state.selected_workspace, 0u);
  EXPECT_EQ(app->shell_state.selected_room, 0u) << "a room of another workspace is not this workspace's";
  close_app();
  edited.selected_workspace = base::WorkspaceId(edited.next_identity + 7);
  write_settings(edited);
  open();
  frame();
  EXPECT_EQ(app->shell_state.selected_workspace, 0u);
  EXPECT_EQ(app->shell_state.selected_room, 0u);
  EXPECT_TRUE(shows("Loom"));
}

TEST(CreditsBar, KiroCreditsReadWithTwoDecimalsAndNeverFill) {
  struct Case {
    std::optional<double> credits;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "balance not exposed through this connection"},
      {0.0, "0.00 in latest usage report · balance unavailable"},
      {0.75, "0.75 in latest usage report · balance unavailable"},
      {12.345, "12.35 in latest usage report · balance unavailable"},
  };
  for (const Case& c : cases) {
    const usage_view::Bar bar = usage_view::credits_row(c.credits);
    EXPECT_EQ(bar.label, "Credits");
    EXPECT_FALSE(bar.reported) << "no fill fraction";
    EXPECT_EQ(bar.text, c.text);
  }
}

TEST_F(ShellControls, KirosPanelShowsTheCreditsOfItsLatestUsageReport) {
  write_settings(two_workspaces());
  open({"deskloom", "--acp-conversation-smoke"});
  ASSERT_EQ(app->fleet.chat_agents.size(), 1u);
  ASSERT_EQ(app->shell_state.selected_chat, 0u);
  const bool reported = frames_until([&] {
    const auto* conversation = app->fleet.chat_agents[0].acp();
    return conversation && conversation->state().metering.has_value() && app->fleet.chat_agents[0].latest_reply();
  });
  ASSERT_TRUE(reported) << app->fleet.chat_agents[0].activity_label() << " " << app->fleet.chat_agents[0].error;
  frame();
  EXPECT_TRUE(shows("Credits · 0.75 in latest usage report · balance unavailable")) << screen();
}

}  // namespace

}  // namespace shell_controls_test
