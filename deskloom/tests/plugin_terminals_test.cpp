// The terminals of plugin tabs with real pseudo-terminals: a terminal block runs its command line
// in the tab and shows its output, keeps its terminal while only its height changes, is started
// again when its command line changes, gives the keyboard to one terminal at a time, starts no
// more than 32 in one tab and tries a failed start again no sooner than a second later. Through
// the application, what the user types reaches the focused tab terminal.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/fs/temp_folder.hpp"
#include "deskloom_test_support.hpp"
#include "gui/headless.hpp"
#include "layout_probe.hpp"
#include "plugin_terminals/plugin_terminals.hpp"
#include "plugin_terminals/terminal_hosts.hpp"
#include "screen_text.hpp"
#include "storage/settings.hpp"
#include "theme/kit.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plugin_terminals_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin_terminals::Key;
using plugin_terminals::PluginTerminals;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kPlugin = 9;

plugin_panel::View parse(std::string_view text) {
  auto view = plugin_panel::View::parse(text);
  EXPECT_TRUE(view) << text << ": " << (view ? "" : view.error());
  return view ? *view : plugin_panel::View{};
}

// The centre of the first run of drawn text that holds `needle`.
std::optional<std::pair<float, float>> text_at(const std::string& screen, std::string_view needle) {
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string text;
    float x0, y0, x1, y1;
    if (!std::getline(fields, text, '\t') || !(fields >> x0 >> y0 >> x1 >> y1)) continue;
    if (text.find(needle) != std::string::npos) return std::pair((x0 + x1) / 2, (y0 + y1) / 2);
  }
  return std::nullopt;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A plugin tab drawn on the desktop in headless frames, as the shell draws it.
struct Tab {
  gui::HeadlessHost host{900, 900};
  PluginTerminals terminals;
  plugin_panel::View view;
  plugin_panels::FormValues values;
  std::vector<plugin_terminals::DesktopPanelHost::Record> drawn;
  screen_text::ScreenText reader;
  std::string folder = fs::temp_directory_path().string();

  explicit Tab(std::string_view document, const base::Clock& clock = base::system_clock())
      : terminals(clock), view(parse(document)) {
    theme::apply(host.context().imgui());
  }
  void draw() {
    plugin_terminals::DesktopPanelHost desktop(host.context(), terminals, folder, kWorkspace, kPlugin);
    const plugin_panel_view::PanelDisplay display{"fixture", "", &view, false};
    plugin_panel_view::render(display, values, &desktop);
    desktop.finish(&view);
    drawn = desktop.blocks();
  }
  void frame() {
    terminals.poll();
    host.frame([&] { draw(); });
  }
  std::string screen() { return reader.read(); }
  // Frames until the drawn text holds `needle`.
  bool shows(std::string_view needle) {
    return wait_until([&] {
      frame();
      return screen().find(needle) != std::string::npos;
    });
  }
  void click_on(std::string_view needle) {
    frame();
    auto at = text_at(screen(), needle);
    ASSERT_TRUE(at) << needle << "\n" << screen();
    host.click(at->first, at->second, [&] { draw(); });
  }
  plugin_terminals::Slot* slot(std::string block) { return terminals.get(Key{kWorkspace, kPlugin, std::move(block)}); }
  // The height of the area the block's terminal is drawn in.
  float area_height(std::string_view block) {
    const std::string name = fmt::format("plugin-terminal-{}-{}-{}", kWorkspace, kPlugin, block);
    for (ImGuiWindow* window : GImGui->Windows) {
      if (std::string_view(window->Name).find(name) != std::string_view::npos) return window->Size.y;
    }
    return 0;
  }
};

bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0; }

TEST(PluginTerminals, ATerminalBlockRunsInTheTabAndTheDocumentLearnsItsTerminal) {
  Tab tab(R"({"blocks":[{"type":"card","title":"Inside","blocks":[
             {"type":"terminal","id":"hello","command":"/bin/sh","args":["-c","echo hello from the tab; exec sleep 60"]}]}]})");
  ASSERT_TRUE(tab.shows("hello from the tab")) << tab.screen();
  ASSERT_EQ(tab.drawn.size(), 1u);
  ASSERT_TRUE(tab.drawn[0].terminal.has_value());
  auto blocks = tab.view.terminals_mut();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->terminal_id, tab.drawn[0].terminal);
  const auto found = tab.terminals.by_id(*tab.drawn[0].terminal);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first->block, "hello");
  EXPECT_TRUE(tab.terminals.any_running());
  // A terminal that is not a plugin tab's is not found among them.
  auto other = terminal::Terminal::start("/bin/true", {}, tab.folder);
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(tab.terminals.by_id(other->id()));
  // The block is drawn no more: its terminal stops.
  const std::uint32_t pid = *tab.slot("hello")->terminal.process_id();
  tab.view = parse(R"({"blocks":[{"type":"text","text":"no terminal now"}]})");
  tab.frame();
  EXPECT_EQ(tab.terminals.size(), 0u);
  EXPECT_TRUE(process_gone(pid));
}

TEST(PluginTerminals, TheCommandLineDecidesWhetherATerminalIsKept) {
  const std::string block = R"({"blocks":[{"type":"terminal","id":"t","command":"/bin/sh","height":%H,"args":[%A]}]})";
  auto document = [&](std::string_view height, std::string_view args) {
    std::string text = block;
    text.replace(text.find("%H"), 2, height);
    text.replace(text.find("%A"), 2, args);
    return text;
  };
  Tab tab(document("120", R"("-c","echo first; exec sleep 60","x")"));
  ASSERT_TRUE(tab.shows("first"));
  const std::uint64_t id = tab.slot("t")->terminal.id();
  const std::uint32_t pid = *tab.slot("t")->terminal.process_id();
  // Only the height changes: the same terminal, drawn at the new height.
  tab.view = parse(document("10", R"("-c","echo first; exec sleep 60","x")"));
  tab.frame();
  EXPECT_EQ(tab.slot("t")->terminal.id(), id);
  EXPECT_FLOAT_EQ(tab.area_height("t"), plugin_terminals::min_desktop_height);
  // The arguments change order: a new terminal, and the old process is gone.
  tab.view = parse(document("120", R"("x","-c","echo first; exec sleep 60")"));
  tab.frame();
  ASSERT_NE(tab.slot("t"), nullptr);
  EXPECT_NE(tab.slot("t")->terminal.id(), id);
  EXPECT_TRUE(process_gone(pid));
  // An ended terminal keeps its slot and screen, and is not started again.
  tab.view = parse(document("120", R"("-c","echo ended early")"));
  ASSERT_TRUE(tab.shows("ended early"));
  const std::uint64_t ended = tab.slot("t")->terminal.id();
  ASSERT_TRUE(wait_until([&] {
    tab.frame();
    return !tab.terminals.any_running();
  }));
  tab.frame();
  EXPECT_EQ(tab.slot("t")->terminal.id(), ended);
  EXPECT_NE(tab.screen().find("ended early"), std::string::npos);
}

TEST(PluginTerminals, AClickGivesOneTerminalTheKeyboard) {
  Tab tab(R"({"blocks":[
    {"type":"terminal","id":"one","command":"/bin/sh","height":120,"args":["-c","echo first screen; exec sleep 60"]},
    {"type":"terminal","id":"two","command":"/bin/sh","height":120,"args":["-c","echo second screen; exec sleep 60"]}]})");
  ASSERT_TRUE(tab.shows("second screen"));
  EXPECT_FALSE(tab.terminals.any_focused());
  tab.click_on("first screen");
  EXPECT_TRUE(tab.slot("one")->focused);
  EXPECT_FALSE(tab.slot("two")->focused);
  tab.click_on("second screen");
  EXPECT_FALSE(tab.slot("one")->focused);
  EXPECT_TRUE(tab.slot("two")->focused);
  EXPECT_EQ(tab.terminals.focused(), tab.slot("two"));
  // Another tab shown: no terminal of this one keeps the keyboard.
  tab.terminals.keep_focus_in(std::pair(kWorkspace, kPlugin + 1));
  EXPECT_FALSE(tab.terminals.any_focused());
}

TEST(PluginTerminals, ATabStartsAtMost32Terminals) {
  std::string document = R"({"blocks":[)";
  for (int k = 0; k < 33; ++k) {
    document += fmt::format(R"({}{{"type":"terminal","id":"t{}","command":"/bin/cat","height":80}})", k ? "," : "", k);
  }
  document += "]}";
  Tab tab(document);
  tab.frame();
  ASSERT_EQ(tab.drawn.size(), 33u);
  for (int k = 0; k < 32; ++k) EXPECT_TRUE(tab.drawn[static_cast<std::size_t>(k)].terminal.has_value()) << k;
  EXPECT_FALSE(tab.drawn[32].terminal.has_value());
  EXPECT_EQ(tab.terminals.size(), 32u);
  EXPECT_FALSE(tab.view.terminals_mut()[32]->terminal_id.has_value());
  EXPECT_FALSE(tab.terminals.ensure(Key{kWorkspace, kPlugin, "t32"}, "/bin/cat", {}, tab.folder, {}));
  // One block fewer: the last one starts.
  tab.view.blocks.erase(tab.view.blocks.begin());
  tab.frame();
  tab.frame();
  EXPECT_TRUE(tab.drawn.back().terminal.has_value());
  EXPECT_EQ(tab.terminals.size(), 32u);
  // Another tab has its own 32.
  auto other = tab.terminals.ensure(Key{kWorkspace, kPlugin + 1, "t0"}, "/bin/cat", {}, tab.folder, {});
  EXPECT_TRUE(other) << (other ? "" : other.error());
}

TEST(PluginTerminals, AFailedStartIsTriedAgainNoSoonerThanASecondLater) {
  base::TestClock clock;
  auto folder = base::fs::TempFolder::create("plugin-terminal-retry");
  ASSERT_TRUE(folder) << folder.error();
  const fs::path script = folder->path() / "later.sh";
  const std::string document =
      fmt::format(R"({{"blocks":[{{"type":"terminal","id":"late","command":"{}"}}]}})", script.string());
  Tab tab(document, clock);
  tab.frame();
  ASSERT_EQ(tab.drawn.size(), 1u);
  EXPECT_FALSE(tab.drawn[0].terminal.has_value());
  tab.frame();
  EXPECT_NE(tab.screen().find("terminal late: "), std::string::npos) << tab.screen();
  // The program appears; within the second nothing is tried, after it the start succeeds.
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho started late\nexec sleep 60\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  clock.advance(999ms);
  tab.frame();
  EXPECT_EQ(tab.terminals.size(), 0u);
  EXPECT_FALSE(tab.view.terminals_mut()[0]->terminal_id.has_value());
  clock.advance(1ms);
  EXPECT_TRUE(tab.shows("started late")) << tab.screen();
  EXPECT_EQ(tab.terminals.size(), 1u);
}

TEST(PluginTerminals, EntriesGoneDisabledOrWithoutTheirTabLoseTheirTerminals) {
  PluginTerminals terminals;
  const std::string folder = fs::temp_directory_path().string();
  storage::Settings settings;
  settings.workspaces.resize(1);
  settings.workspaces[0].id = base::WorkspaceId(kWorkspace);
  for (std::uint64_t id : {1, 2, 3}) {
    storage::WorkspacePlugin entry;
    entry.id = id;
    entry.panel = true;
    settings.workspaces[0].plugins.push_back(entry);
  }
  for (std::uint64_t plugin : {1, 2, 3, 4}) {
    ASSERT_TRUE(terminals.ensure(Key{kWorkspace, plugin, "t"}, "/bin/cat", {}, folder, {}));
  }
  ASSERT_TRUE(terminals.ensure(Key{kWorkspace + 1, 1, "t"}, "/bin/cat", {}, folder, {}));
  settings.workspaces[0].plugins[1].enabled = false;
  settings.workspaces[0].plugins[2].panel = false;
  terminals.retain_plugins(settings);
  EXPECT_EQ(terminals.size(), 1u);
  EXPECT_NE(terminals.get(Key{kWorkspace, 1, "t"}), nullptr);
}

TEST(PluginTerminals, AViewerSeesADescriptionAndOpensTheHostsTerminal) {
  gui::HeadlessHost host(900, 500);
  theme::apply(host.context().imgui());
  plugin_panel::View view = parse(R"({"blocks":[
    {"type":"terminal","id":"logs","command":"tail","args":["-f","app.log"]},
    {"type":"terminal","id":"later","command":"top"}]})");
  view.terminals_mut()[0]->terminal_id = 41;
  plugin_terminals::OpenTerminalHost viewer;
  plugin_panels::FormValues values;
  auto draw = [&] {
    plugin_panel_view::render(plugin_panel_view::PanelDisplay{"fixture", "", &view, false}, values, &viewer);
  };
  screen_text::ScreenText reader;
  layout_probe::start();
  host.frame(draw);
  const layout_probe::Recording drawn = layout_probe::stop();
  const std::string screen = reader.read();
  for (const char* text : {"Open terminal", "starting on the host…"}) {
    EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
  }
  // The row's text whole: the arguments joined by spaces, and a space after a command without any.
  for (const char* text : {"Terminal · logs · tail -f app.log", "Terminal · later · top "}) {
    EXPECT_TRUE(std::any_of(drawn.texts.begin(), drawn.texts.end(), [&](const auto& t) { return t.text == text; }))
        << text << "\n" << screen;
  }
  auto button = text_at(screen, "Open terminal");
  ASSERT_TRUE(button);
  host.click(button->first, button->second, draw);
  EXPECT_EQ(viewer.open, std::optional<std::uint64_t>(41));
}

// --- through the application ---

class PluginTabTerminals : public deskloom_test::AppTest {};

TEST_F(PluginTabTerminals, TypedKeysReachTheFocusedTabTerminal) {
  storage::Settings settings = two_workspaces();
  storage::WorkspacePlugin entry;
  entry.id = settings.allocate_agent_id();
  entry.panel = true;
  entry.server = {"fixture", "/usr/bin/python3",
                  {deskloom_test::source("deskloom/tests/fixtures/plugins/panel_plugin.py"), "terminal"}, {}};
  settings.workspaces[0].plugins.push_back(entry);
  write_settings(settings);
  auto& app = open();
  app.shell_state.selected_workspace = 0;
  app.shell_state.current_page = deskloom::page_plugin_tabs;
  const Key key{settings.workspaces[0].id.value, entry.id, "echo"};
  auto screen_holds = [&](std::string_view text) {
    plugin_terminals::Slot* slot = app.plugins.terminals().get(key);
    return slot && slot->terminal.screen().find(text) != std::string::npos;
  };
  ASSERT_TRUE(frames_until([&] { return screen_holds("ready to read"); }, 40s)) << app.shell_state.status;
  screen_text::ScreenText reader;
  frame();
  auto at = text_at(reader.read(), "ready to read");
  ASSERT_TRUE(at) << reader.read();
  click(gui::Rect{at->first - 1, at->second - 1, at->first + 1, at->second + 1});
  ASSERT_TRUE(app.plugins.terminals().get(key)->focused);
  host->type_text("ping");
  frame();
  host->key(gui::Key::Enter, true);
  frame();
  host->key(gui::Key::Enter, false);
  frame();
  EXPECT_TRUE(frames_until([&] { return screen_holds("got:ping"); })) << app.plugins.terminals().get(key)->terminal.screen();
  // On another page the keys stay out of the terminal.
  app.shell_state.current_page = 0;
  frame();
  EXPECT_FALSE(app.plugins.terminals().any_focused());
  // The entry switched off: its terminal is stopped.
  const std::uint32_t pid = *app.plugins.terminals().get(key)->terminal.process_id();
  storage::Settings next = app.settings();
  next.workspaces[0].plugins[0].enabled = false;
  app.plugins.prune(next);
  EXPECT_EQ(app.plugins.terminals().get(key), nullptr);
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace

}  // namespace plugin_terminals_test
