// The workspace menu and the pages it opens, in headless frames of the application: every item
// clicked through the real menu, the plans page hosted in the main area over a real workspace
// folder, and "Open task" from the plans page and from a task notice of the strip.

#include <gtest/gtest.h>

#include <map>

#include "base/fs/temp_folder.hpp"
#include "deskloom_test_support.hpp"
#include "layout_probe.hpp"
#include "plans/plans.hpp"
#include "plans_view/page.hpp"
#include "theme/palette.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_pages_test {

namespace {

using namespace std::chrono_literals;

class WorkspacePages : public deskloom_test::AppTest {
 protected:
  const gui::Rect* menu_item(std::string_view label) const {
    for (const auto& item : app->shell_state.shell_layout.menu_items) {
      if (item.label == label) return &item.rect;
    }
    return nullptr;
  }

  // Opens the workspace menu with a click on "⋯".
  void open_menu() {
    frame();
    click(app->shell_state.shell_layout.workspace_menu_button);
    frame();
    ASSERT_FALSE(app->shell_state.shell_layout.menu_items.empty()) << "the workspace menu did not open";
  }

  void choose(std::string_view label) {
    open_menu();
    const gui::Rect* item = menu_item(label);
    ASSERT_TRUE(item) << label;
    click(*item);
    frame();
  }

  base::WorkspaceId first_workspace() const { return app->settings().workspaces[0].id; }

  manager::ManagedTask managed_task(std::uint64_t id, std::string title, manager::ManagedTaskState state,
                                    std::uint64_t revision = 1) const {
    manager::ManagedTask task;
    task.id = base::ManagedTaskId(id);
    task.workspace_id = first_workspace();
    task.group_id = app->settings().workspaces[0].group_ids[0];
    task.title = std::move(title);
    task.state = state;
    task.revision = revision;
    return task;
  }

  static manager::ManagerSnapshot manager_state(std::vector<manager::ManagedTask> tasks,
                                                plans_index::PlanIndex index = {}) {
    manager::ManagerSnapshot state = manager::ManagerSnapshot::new_document();
    state.tasks = manager::SharedList<manager::ManagedTask>(std::move(tasks));
    state.plans_index = std::move(index);
    return state;
  }

  const plans_view::DrawnControl* plans_control(std::string_view label) const {
    return plans_view::last_frame().control(label);
  }

  void click_plans_control(std::string_view label) {
    frame();
    const plans_view::DrawnControl* control = plans_control(label);
    ASSERT_TRUE(control) << label;
    click(gui::Rect{control->rect.Min.x, control->rect.Min.y, control->rect.Max.x, control->rect.Max.y});
    frame();
  }
};

TEST_F(WorkspacePages, EveryMenuItemInItsOrderClosesTheMenuAndDoesItsPart) {
  write_settings(two_workspaces());
  auto& app = open();
  open_menu();
  std::vector<std::string> labels;
  for (const auto& item : app.shell_state.shell_layout.menu_items) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Add room", "Workspace manager", "Plans", "Plugins", "Diagnostics",
                                              "Fit campus", "Reset arrangement", "Workspace settings"}));
  click(app.shell_state.shell_layout.workspace_menu_button);  // a second click on "⋯" closes it again

  struct Case {
    const char* item;
    unsigned page;
    const char* view;
  };
  const Case pages[] = {
      {"Plans", deskloom::page_plans, "plans"},
      {"Plugins", deskloom::page_plugins, "plugins"},
      {"Diagnostics", deskloom::page_diagnostics, "diagnostics"},
      {"Workspace manager", deskloom::page_manager_tasks, "manager tasks"},
      {"Add room", deskloom::page_office, "office"},
  };
  for (const Case& c : pages) {
    // A settings page over the main area gives way to the page chosen.
    app.shell_state.settings_page_open = true;
    app.shell_state.terminal_captured = true;
    choose(c.item);
    EXPECT_TRUE(app.shell_state.shell_layout.menu_items.empty()) << c.item << " left the menu open";
    EXPECT_EQ(app.shell_state.current_page, c.page) << c.item;
    EXPECT_FALSE(app.shell_state.settings_page_open) << c.item;
    EXPECT_FALSE(app.shell_state.terminal_captured) << c.item;
    EXPECT_EQ(app.shell_state.shell_layout.main_view, c.view) << c.item;
  }
  EXPECT_TRUE(app.forms.room.open);

  // Items that change no page still close the menu.
  const unsigned before = app.shell_state.current_page;
  for (const char* item : {"Fit campus", "Reset arrangement"}) {
    choose(item);
    EXPECT_TRUE(app.shell_state.shell_layout.menu_items.empty()) << item;
    EXPECT_EQ(app.shell_state.current_page, before) << item;
  }
  choose("Workspace settings");
  EXPECT_TRUE(app.shell_state.shell_layout.menu_items.empty());
  EXPECT_TRUE(app.forms.workspace.settings_open);
}

// The header's strip offers the workspace's four views and its plugin tabs: "managers" opens the
// managers' board and is drawn selected there, also on their console; while the connections page
// covers the main area no view is drawn selected, and a view or plugin tab chosen closes it. A
// plugin tab is a tab of the strip like the views, lit in pink where they are lit in cyan.
TEST_F(WorkspacePages, TheHeaderStripOffersTheManagersAndNoViewIsSelectedUnderTheConnectionsPage) {
  storage::Settings settings = two_workspaces();
  storage::WorkspacePlugin board;
  board.id = settings.allocate_agent_id();
  board.panel = true;
  board.server = {"board", "/bin/true", {}, {}};
  settings.workspaces[0].plugins.push_back(board);
  write_settings(settings);
  auto& app = open();
  // The strip's buttons in the header: each one's rectangle, and the fill it is drawn on at its
  // lower right, clear of its icon and its words.
  struct Button {
    gui::Rect rect;
    std::optional<ImU32> fill;
    std::optional<ImU32> top;  // the strip along its top edge
  };
  const auto strip = [&] {
    layout_probe::start();
    frame();
    const layout_probe::Recording drawn = layout_probe::stop();
    std::map<std::string, Button> found;
    for (const layout_probe::Item& item : drawn.items) {
      if (item.id == 0 || item.rect.Max.y > 41 || found.contains(item.label)) continue;
      const ImVec2 corner(item.rect.Max.x - 4, item.rect.Max.y - 4);
      const ImVec2 top(item.rect.GetCenter().x, item.rect.Min.y + 0.5f);
      found[item.label] = {gui::Rect{item.rect.Min.x, item.rect.Min.y, item.rect.Max.x, item.rect.Max.y},
                           layout_probe::fill_under(item.window->DrawList, corner),
                           layout_probe::fill_under(item.window->DrawList, top)};
    }
    return found;
  };
  auto buttons = strip();
  for (const char* view : {"campus", "tasks", "managers", "plans", "board"}) {
    ASSERT_TRUE(buttons.contains(view)) << view << " is missing from the header";
  }
  EXPECT_LT(buttons["tasks"].rect.x0, buttons["managers"].rect.x0);
  EXPECT_LT(buttons["managers"].rect.x0, buttons["plans"].rect.x0);
  const std::optional<ImU32> selected = buttons["campus"].fill, idle = buttons["tasks"].fill;
  ASSERT_NE(selected, idle) << "the campus is the view shown";
  EXPECT_EQ(buttons["campus"].top, theme::to_im(theme::CYAN));
  // The plugin tab stands as tall as the views and touches the last of them.
  EXPECT_EQ(buttons["board"].rect.y0, buttons["plans"].rect.y0);
  EXPECT_EQ(buttons["board"].rect.y1, buttons["plans"].rect.y1);
  EXPECT_EQ(buttons["board"].rect.x0, buttons["plans"].rect.x1);
  EXPECT_EQ(buttons["board"].fill, idle);
  EXPECT_EQ(buttons["board"].top, buttons["tasks"].top);

  click(buttons["managers"].rect);
  EXPECT_EQ(app.shell_state.current_page, deskloom::page_manager_tasks);
  buttons = strip();
  EXPECT_EQ(app.shell_state.shell_layout.main_view, "manager tasks");
  EXPECT_EQ(buttons["managers"].fill, selected);
  EXPECT_EQ(buttons["campus"].fill, idle);
  app.shell_state.current_page = deskloom::page_managers;
  buttons = strip();
  EXPECT_EQ(buttons["managers"].fill, selected) << "the console is a managers' page too";
  click(buttons["managers"].rect);
  EXPECT_EQ(app.shell_state.current_page, deskloom::page_managers) << "the managers' pages stay where they are";

  // Under the connections page nothing is selected; a view chosen closes the page.
  struct Case {
    const char* button;
    unsigned page;
  };
  const Case cases[] = {{"tasks", deskloom::page_tasks}, {"board", deskloom::page_plugin_tabs + 0}};
  for (const Case& c : cases) {
    app.applications.open_page();
    buttons = strip();
    EXPECT_EQ(buttons["managers"].fill, idle) << c.button;
    click(buttons[c.button].rect);
    frame();
    EXPECT_FALSE(app.applications.page_open()) << c.button;
    EXPECT_EQ(app.shell_state.current_page, c.page) << c.button;
  }
  buttons = strip();
  EXPECT_EQ(buttons["board"].fill, selected) << "the open plugin tab";
  EXPECT_EQ(buttons["board"].top, theme::to_im(theme::PINK));
  EXPECT_EQ(buttons["campus"].top, buttons["tasks"].top);
}

TEST_F(WorkspacePages, WorkspaceManagerAfterARoomManagerViewShowsTheWholeWorkspace) {
  write_settings(two_workspaces());
  auto& app = open();
  // A room's manager view: the board scoped to the second room with a task selected.
  const base::GroupId room = app.settings().workspaces[0].group_ids[1];
  app.shell_state.current_page = deskloom::page_manager_tasks;
  app.shell_state.task_board_scope = room;
  app.shell_state.task_board.selected = base::ManagedTaskId(5);
  frame();
  EXPECT_EQ(app.shell_state.shell_layout.main_view, "manager tasks");

  choose("Workspace manager");
  EXPECT_EQ(app.shell_state.current_page, deskloom::page_manager_tasks);
  EXPECT_FALSE(app.shell_state.task_board_scope) << "the scope is the whole workspace again";
  EXPECT_FALSE(app.shell_state.task_board.selected);
  EXPECT_EQ(app.shell_state.shell_layout.main_view, "manager tasks");
}

TEST_F(WorkspacePages, ThePlansPageIsHostedAndItsOpenTaskShowsTheTaskOnTheManagersBoard) {
  write_settings(two_workspaces());
  auto& app = open();
  const std::string folder = app.settings().workspaces[0].directory;
  const std::string content = "# Release plan\n\n- ship it\n";
  ASSERT_TRUE(plans::write(folder, "release", content, std::nullopt));
  const std::string revision = plans::revision(content);
  plans_index::PlanIndex index;
  ASSERT_TRUE(index.observe(first_workspace(), "release", "Release plan", revision));
  manager::ManagedTask parser = managed_task(12, "Parser", manager::ManagedTaskState::Running);
  parser.plan_links.push_back(plans_index::PlanLink{"release", plans_index::PlanLinkRole::ImplementationSpec,
                                                    plans_index::PlanLinkRequirement::Required, revision, 1,
                                                    1700000000});
  app.managers.adopt(manager_state({parser}, index));

  choose("Plans");
  ASSERT_EQ(app.shell_state.shell_layout.main_view, "plans");
  app.plans_ui.select_request = "release";
  frame();
  EXPECT_TRUE(plans_view::last_frame().text("Workspace plans"));
  ASSERT_TRUE(plans_control("Linked tasks (1)")) << "the page reads the application's manager tasks";
  click_plans_control("Linked tasks (1)");
  EXPECT_TRUE(plans_view::last_frame().text("Parser · ImplementationSpec · Required · task Running"));
  // No manager store is open: lifecycle changes wait, and the page says why.
  const plans_view::DrawnControl* complete = plans_control("Complete plan");
  EXPECT_TRUE(!complete || !complete->enabled);

  app.shell_state.settings_page_open = false;
  click_plans_control("Open task");
  EXPECT_EQ(app.shell_state.current_page, deskloom::page_manager_tasks);
  EXPECT_EQ(app.shell_state.task_board.selected, base::ManagedTaskId(12));
  EXPECT_EQ(app.shell_state.task_board.opened, base::ManagedTaskId(12));
  EXPECT_EQ(app.shell_state.shell_layout.main_view, "manager tasks");
  EXPECT_TRUE(app.shell_state.status.empty()) << app.shell_state.status;
}

TEST_F(WorkspacePages, OpenTaskOnAStripNoticeShowsTheTaskAndAStaleOneGetsItsSentence) {
  write_settings(two_workspaces());
  auto& app = open();
  app.managers.adopt(manager_state({managed_task(7, "Write the parser", manager::ManagedTaskState::Running)}));
  frame();  // the strip remembers the running task
  app.managers.adopt(manager_state({managed_task(7, "Write the parser", manager::ManagedTaskState::Done, 2)}));
  frame();
  frame();
  const notification_strip::DrawnCard* card = nullptr;
  for (const auto& drawn : app.shell_state.strip_layout.cards) {
    if (drawn.key == "task:7:accepted:2") card = &drawn;
  }
  ASSERT_TRUE(card) << "the completed task has its notice";
  const auto open_task = [&]() -> gui::Rect {
    for (const auto& drawn : app.shell_state.strip_layout.cards) {
      for (const auto& button : drawn.buttons) {
        if (drawn.key == "task:7:accepted:2" && button.label == "Open task") return button.rect;
      }
    }
    ADD_FAILURE() << "no \"Open task\" on the notice";
    return {};
  };

  app.shell_state.settings_page_open = true;
  click(open_task());
  frame();
  EXPECT_EQ(app.shell_state.current_page, deskloom::page_manager_tasks);
  EXPECT_FALSE(app.shell_state.settings_page_open);
  EXPECT_EQ(app.shell_state.task_board.selected, base::ManagedTaskId(7));
  EXPECT_EQ(app.shell_state.task_board.opened, base::ManagedTaskId(7));
  EXPECT_EQ(app.shell_state.shell_layout.main_view, "manager tasks");
  EXPECT_TRUE(app.shell_state.status.empty()) << app.shell_state.status;

  // The task leaves the manager state; its notice stays until dismissed and now refuses.
  app.shell_state.current_page = deskloom::page_office;
  app.shell_state.task_board = {};
  app.managers.adopt(manager_state({}));
  frame();
  click(open_task());
  EXPECT_EQ(app.shell_state.status, "Task is no longer available");
  EXPECT_EQ(app.shell_state.current_page, deskloom::page_office);
  EXPECT_FALSE(app.shell_state.task_board.selected);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// A user opens the workspace menu of the real window (xdotool as the hands) and visits the
// managers' board, the plans page and the plugins page; then starts a real Codex agent (the
// Codex CLI from tests/peers against the scripted model server) and opens its "Permissions" list.
const char* kPagesFlow = R"SH(
set -u
out="$1"; prog="$2"; fixtures="$3"; peers="$4"; project="$5"
scr="$out/screen"
pid=$$
scripted_codex
mkdir -p "$project/plans"
printf '# Release checklist\n\n- tag the build\n- write the notes\n' > "$project/plans/release-checklist.md"

start
below() { awk -F'\t' -v t="$1" -v d="$2" '$1==t { printf "%d %d", $2+40, $5+d; exit }' "$scr"; }
menu() { click "⋯" && wait_for 'shows "Workspace settings"' && click "$1"; }

wait_for 'shows agent' || { echo "failed no-window"; exit 1; }
wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
menu "Workspace manager" || fail menu-manager
wait_for 'shows "Task board" && shows "Manager console"' || fail page-manager
# The menu closes with the click on its entry; a busy window may draw the page a frame before.
within=5 wait_for '! shows "Workspace settings"' || echo "menu stayed open"
shoot page-manager
menu "Plans" || fail menu-plans
wait_for 'shows "Workspace plans" && shows "Release checklist"' || fail page-plans
shoot page-plans
menu "Plugins" || fail menu-plugins
wait_for 'shows plugins && shows "← campus"' || fail page-plugins
shoot page-plugins
click_until agent 'shows Codex' || fail add-menu
click Codex
wait_for 'shows Ready && shows Permissions' || fail codex-ready
# The permissions picker's list, once its place holds still; the picture waits for its rows.
set -- $(settled below Permissions 20); [ $# -eq 2 ] || fail permissions
for try in 1 2 3; do
  click_xy "$1" "$2"
  within=10 wait_for 'shows "Full access…"' && break
done
shows "Full access…" || fail popup
shoot popup
finish
)SH";

TEST(WorkspacePagesWindow, TheMenuOpensEachPageAndAPickerListInARealWindow) {
  if (const std::string missing = window_test::codex_window_missing(); !missing.empty()) GTEST_SKIP() << missing;
  auto project = base::fs::TempFolder::create("pages-window-project").value();
  const auto [r, out] =
      window_test::run_codex_window(project.path(), "pages-window-home", "workspace-pages-window", kPagesFlow);
  SCOPED_TRACE(r.out + window_test::slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_EQ(r.out.find("menu stayed open"), std::string::npos);
  for (const char* name : {"page-manager.png", "page-plans.png", "page-plugins.png", "popup.png"}) {
    auto shot = window_test::picture(out / name);
    ASSERT_TRUE(shot) << name;
    EXPECT_EQ(shot->width, 1380u);
    // Every page has its heading in the text colour on the main area.
    EXPECT_TRUE(window_test::has_colour(*shot, 0xF4, 0xF4, 0xF5)) << name;
  }
  // The open list is painted in the popup fill of the control style.
  if (auto popup = window_test::picture(out / "popup.png")) {
    EXPECT_TRUE(window_test::has_colour(*popup, 0x15, 0x18, 0x1E));
  }
}

}  // namespace

}  // namespace workspace_pages_test
