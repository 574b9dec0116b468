// A workspace's plugin tabs in headless frames of the application, with real plugin processes: a
// prompt button's press reaches a real Codex agent process (the one it names, or the selected
// one) and its action goes back to the plugin, from the desktop and from a viewer through the
// host; a page tab draws its header, opens its address in the browser and asks an HTML page's
// plugin to render again; a plugin that stopped offers "Retry".

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/fs/file.hpp"
#include "base/text.hpp"
#include "bridge_harness_support.hpp"
#include "deskloom_test_support.hpp"
#include "frame_picture.hpp"
#include "plugin_tools/plugin_tools.hpp"
#include "screen_text.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plugin_tab_test {

namespace {

namespace fs = std::filesystem;
namespace wc = workspace_commands;
using namespace std::chrono_literals;
using deskloom_test::source;

class PluginTab : public deskloom_test::ScreenTest {
 protected:
  // Where `text` lies in the first run of the frame that holds it: neighbours set close together
  // (a title and the button after it) read as one run, so the place within the run is estimated
  // from the characters before it.
  std::optional<ImVec2> place_of(const std::string& text) {
    std::optional<ImVec2> found;
    screen_text::each_run(screen(), [&](const std::string& run, const screen_text::Box& box) {
      const std::size_t at = run.find(text);
      if (at == std::string::npos) return false;
      const auto characters = [](std::string_view bytes) {
        return static_cast<float>(std::count_if(bytes.begin(), bytes.end(), [](char c) { return (c & 0xC0) != 0x80; }));
      };
      const float share = (characters(std::string_view(run).substr(0, at)) + characters(text) / 2) / characters(run);
      found = ImVec2(box.x0 + (box.x1 - box.x0) * share, (box.y0 + box.y1) / 2);
      return true;
    });
    return found;
  }
  // Clicks `text`; false when it is not on screen.
  bool click_text(const std::string& text) {
    frame();
    const auto at = place_of(text);
    if (!at) return false;
    click(gui::Rect{at->x - 1, at->y - 1, at->x + 1, at->y + 1});
    frame();
    return true;
  }
  // The frame's text while the pointer rests on `text`.
  std::string hovering(const std::string& text) {
    frame();
    const auto at = place_of(text);
    if (!at) return "<" + text + " not on screen>";
    host->move_mouse(at->x, at->y);
    frame();
    frame();
    const std::string seen = screen();
    host->move_mouse(-10, -10);
    return seen;
  }
  void key(gui::Key pressed, std::uint16_t modifiers = 0) {
    host->key(pressed, true, modifiers);
    frame();
    host->key(pressed, false, modifiers);
    frame();
    // The modifiers are let go with the key.
    ImGuiIO& io = ImGui::GetIO();
    io.KeyShift = io.KeyCtrl = io.KeyAlt = io.KeySuper = false;
  }

  static storage::WorkspacePlugin plugin(storage::Settings& settings, std::string name, std::string command,
                                         std::vector<std::string> args, std::string url = {}) {
    storage::WorkspacePlugin entry;
    entry.id = settings.allocate_agent_id();
    entry.enabled = true;
    entry.panel = true;
    entry.server = {std::move(name), std::move(command), std::move(args), {}};
    entry.url = std::move(url);
    return entry;
  }
  static std::vector<std::string> fixture(std::string mode, std::string detail) {
    return {source("deskloom/tests/fixtures/plugins/panel_plugin.py"), std::move(mode), std::move(detail)};
  }
  // Shows the tab of the first workspace's plugin entry at `place`.
  void show_tab(std::size_t place) {
    app->shell_state.selected_workspace = 0;
    app->shell_state.current_page = deskloom::page_plugin_tabs + static_cast<unsigned>(place);
  }

  // A Codex agent (the scripted application server, logging what it receives) with its thread.
  conversation_view::ChatAgent& codex_agent() {
    drop_discovery();
    app->discovery.providers = {{deskloom::Provider::Codex,
                                 providers::Command{"/usr/bin/python3",
                                                    {source("runtime/tests/fixture_app_server.py"), "--log", log().string()}}}};
    auto started = app->structured_agents.start_structured_at(structured::ProviderKind::Codex, 0, 0, std::nullopt);
    EXPECT_TRUE(started.has_value()) << started.error();
    conversation_view::ChatAgent& agent = app->fleet.chat_agents.back();
    EXPECT_TRUE(frames_until([&] { return agent.codex() && agent.codex()->chat().thread_id; }, 40s))
        << app->shell_state.status << " " << agent.error;
    return agent;
  }
  static bool idle(const conversation_view::ChatAgent& agent) {
    return !(agent.conversation && agent.conversation->working());
  }
  fs::path log() const { return root / "codex.log"; }
  bool agent_got(std::string_view text) const {
    auto logged = base::fs::read_bounded(log(), 1 << 24);
    return logged && logged->find(text) != std::string::npos;
  }

  std::size_t count(const std::string& text) {
    const std::string seen = screen();
    std::size_t found = 0;
    for (std::size_t at = seen.find(text); at != std::string::npos; at = seen.find(text, at + text.size())) ++found;
    return found;
  }

};

TEST_F(PluginTab, APromptButtonPromptsItsAgentAndItsActionGoesBackToThePlugin) {
  write_settings(two_workspaces());
  open();
  conversation_view::ChatAgent& agent = codex_agent();
  const std::string name = agent.name;
  storage::WorkspacePlugin entry;
  ASSERT_TRUE(app->commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        entry = plugin(next, "prompts", "/usr/bin/python3", fixture("prompt", name));
        next.workspaces[0].plugins.push_back(entry);
        return true;
      },
      deskloom::Deskloom::saved_when_loaded("Could not save workspace: ")));
  show_tab(0);
  ASSERT_TRUE(frames_until([&] { return shows("last action: none"); }, 40s)) << screen();
  const std::string hovered = hovering("Ask agent");
  EXPECT_NE(hovered.find("Sends a prompt to " + name), std::string::npos) << hovered;

  // The button names the agent: the prompt reaches its process, then its action the plugin.
  ASSERT_TRUE(click_text("Ask agent")) << screen();
  ASSERT_TRUE(frames_until([&] { return agent_got("Summarise the open tickets") && shows("last action: prompted"); }, 40s))
      << screen();
  ASSERT_TRUE(frames_until([&] { return agent.latest_reply().has_value() && idle(agent); }, 40s));

  // A button without an agent prompts the selected one, and says so while none is selected.
  app->shell_state.selected_chat.reset();
  ASSERT_TRUE(click_text("Ask whoever is selected")) << screen();
  ASSERT_TRUE(frames_until([&] { return shows("Select an agent in this workspace, or give the button an agent name"); }))
      << screen();
  EXPECT_FALSE(agent_got("What are you working on?"));
  EXPECT_TRUE(shows("last action: prompted")) << "the refusal sends the plugin nothing";
  app->shell_state.selected_chat = app->fleet.chat_agents.size() - 1;
  ASSERT_TRUE(click_text("Ask whoever is selected")) << screen();
  // No action: the plugin is asked for its view again.
  ASSERT_TRUE(frames_until([&] { return agent_got("What are you working on?") && shows("last action: none"); }, 40s))
      << screen();
  ASSERT_TRUE(frames_until([&] { return idle(agent); }, 40s));

  // A viewer's press reaches the host as the same request: the host hands it to the agent, and a
  // refusal is the panel's error on every screen.
  const base::WorkspaceId workspace = app->settings().workspaces[0].id;
  const auto press = [&](std::string agent_name, std::string prompt, std::string then) {
    return app->execute_remote_effect(
        workspace, wc::PluginPanel{entry.id, "verlith:prompt",
                                   {{"agent", base::json::Value(agent_name)},
                                    {"prompt", base::json::Value(prompt)},
                                    {"then", base::json::Value(then)}}});
  };
  const wc::ExternalResult sent = press(name, "From the viewer", "viewed");
  ASSERT_TRUE(std::holds_alternative<std::string>(sent));
  EXPECT_EQ(std::get<std::string>(sent), "Request sent to the plugin");
  ASSERT_TRUE(frames_until([&] { return agent_got("From the viewer") && shows("last action: viewed"); }, 40s)) << screen();
  ASSERT_TRUE(frames_until([&] { return !app->plugins.panels().get({workspace.value, entry.id})->busy; }));
  const wc::ExternalResult refused = press("nobody", "Anyone there?", "");
  const auto* failure = std::get_if<wc::EffectFailure>(&refused);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->sentence, "No running agent named \"nobody\" in this workspace");
  ASSERT_TRUE(frames_until([&] { return shows("No running agent named \"nobody\" in this workspace"); })) << screen();
  EXPECT_FALSE(agent_got("Anyone there?"));
}

// The header of each kind of page tab, and what its controls do: an address page's field, "Go"
// and "Open in browser"; an HTML page's "Refresh", an empty request that makes the plugin render
// again. Where the page would be, the tab says this build shows none.
TEST_F(PluginTab, APageTabDrawsItsHeaderAndItsControlsAct) {
  storage::Settings settings = two_workspaces();
  const std::string html_log = (root / "html.log").string(), url_log = (root / "url.log").string();
  settings.workspaces[0].plugins = {
      plugin(settings, "site", "", {}, "https://example.com/site"),
      plugin(settings, "rendered", "/usr/bin/python3", fixture("html", html_log)),
      plugin(settings, "linked", "/usr/bin/python3", fixture("url", url_log)),
  };
  write_settings(settings);
  open();
  const std::string notice(plugin_tools::page_notice);
  struct Case {
    std::size_t place;
    std::string title;
    std::vector<std::string> shows;
    std::vector<std::string> absent;
  };
  const std::vector<std::string> address_controls = {"←", "→", "↻", "Go", "Open in browser", notice};
  const Case cases[] = {
      {0, "site", {"https://example.com/site"}, {"Refresh"}},
      {1, "rendered", {notice, "Refresh"}, {"Go", "Open in browser", "←", "https://"}},
      {2, "linked", {"https://example.com/board"}, {"Refresh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    show_tab(c.place);
    ASSERT_TRUE(frames_until([&] { return has(c.title) && has(c.shows[0]); }, 40s)) << screen();
    std::vector<std::string> expected = c.shows;
    if (c.place != 1) expected.insert(expected.end(), address_controls.begin(), address_controls.end());
    for (const std::string& text : expected) EXPECT_TRUE(has(text)) << text << "\n" << screen();
    for (const std::string& text : c.absent) EXPECT_FALSE(has(text)) << text << "\n" << screen();
  }
  // Each control of the header says what it does under the pointer, found by moving the pointer
  // along the header row.
  const auto tips_along_header = [&](std::size_t place, const std::vector<std::string>& tips) {
    show_tab(place);
    frame();
    const auto row = screen_text::find_text(screen(), place == 0 ? "site" : "rendered");
    if (!row) return std::string("<no header>\n") + screen();
    std::string missing;
    for (const std::string& tip : tips) {
      bool seen = false;
      for (float x = row->x; x < 1380 && !seen; x += 4) {
        host->move_mouse(x, row->y);
        frame();
        seen = has(tip);
      }
      if (!seen) missing += tip + "; ";
    }
    host->move_mouse(-10, -10);
    return missing;
  };
  EXPECT_EQ(tips_along_header(0, {"Back", "Forward", "Reload", "Opens the current address in your own browser"}), "");
  EXPECT_EQ(tips_along_header(1, {"Asks the plugin for its page again"}), "");

  // The address page: the browser opens the field's address; "Go" and Enter complete what was typed.
  show_tab(0);
  ASSERT_TRUE(click_text("Open in browser")) << screen();
  ASSERT_EQ(host->shell().opened.size(), 1u);
  EXPECT_EQ(host->shell().opened.back(), "https://example.com/site");
  const auto type_address = [&](const std::string& text) {
    ASSERT_TRUE(click_text("https://example.com/")) << screen();
    key(gui::Key::A, gui::kCtrl);
    host->type_text(text);
    frame();
  };
  // Entering an address says under the header that it cannot be loaded here.
  EXPECT_EQ(count(notice), 1u) << screen();
  type_address("  example.org/next ");
  key(gui::Key::Enter);
  EXPECT_TRUE(shows("https://example.org/next")) << screen();
  EXPECT_EQ(count(notice), 2u) << screen();
  ASSERT_TRUE(click_text("Open in browser")) << screen();
  EXPECT_EQ(host->shell().opened.back(), "https://example.org/next");
  ASSERT_TRUE(click_text("https://example.org/")) << screen();
  key(gui::Key::A, gui::kCtrl);
  host->type_text("http://localhost:3000");
  frame();
  ASSERT_TRUE(click_text("Go")) << screen();
  EXPECT_TRUE(shows("http://localhost:3000")) << screen();
  ASSERT_TRUE(click_text("Open in browser")) << screen();
  EXPECT_EQ(host->shell().opened.back(), "http://localhost:3000");

  // The HTML page: "Refresh" asks the plugin for its page again with an empty request.
  show_tab(1);
  ASSERT_TRUE(frames_until([&] { return has(std::string(plugin_tools::page_notice)); })) << screen();
  EXPECT_EQ(deskloom_test::read_file(html_log), "{}\n");
  ASSERT_TRUE(click_text("Refresh")) << screen();
  ASSERT_TRUE(frames_until([&] { return deskloom_test::read_file(html_log) == "{}\n{}\n"; }))
      << deskloom_test::read_file(html_log);
}

// A tab whose plugin is switched off, stops offering a tab or is removed gives the main area back
// to the office for good: switching the plugin on again does not bring its tab back unasked. A
// tab whose plugin stays as it was stays shown.
TEST_F(PluginTab, ATabWhosePluginWentAwayReturnsToTheOffice) {
  storage::Settings settings = two_workspaces();
  settings.workspaces[0].plugins = {plugin(settings, "site", "", {}, "https://example.com/site"),
                                    plugin(settings, "other", "", {}, "https://example.com/other")};
  write_settings(settings);
  open();
  const auto edit = [&](const std::function<void(std::vector<storage::WorkspacePlugin>&)>& change) {
    ASSERT_TRUE(app->commit(
        [&](storage::Settings& next) -> base::Result<bool> {
          change(next.workspaces[0].plugins);
          return true;
        },
        deskloom::Deskloom::saved_when_loaded("Could not save workspace: ")));
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<storage::WorkspacePlugin>&)> away;
    std::function<void(std::vector<storage::WorkspacePlugin>&)> back;
  };
  const std::vector<storage::WorkspacePlugin> original = app->settings().workspaces[0].plugins;
  const Case cases[] = {
      {"unchanged", [](auto&) {}, [](auto&) {}},
      {"switched off", [](auto& plugins) { plugins[1].enabled = false; },
       [](auto& plugins) { plugins[1].enabled = true; }},
      {"no tab", [](auto& plugins) { plugins[1].panel = false; }, [](auto& plugins) { plugins[1].panel = true; }},
      {"removed", [](auto& plugins) { plugins.pop_back(); }, [&](auto& plugins) { plugins = original; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    show_tab(1);
    ASSERT_TRUE(frames_until([&] { return has("https://example.com/other"); })) << screen();
    ASSERT_EQ(app->shell_state.shell_layout.main_view, "plugin tab");
    edit(c.away);
    frame();
    edit(c.back);
    frame();
    frame();
    const bool kept = std::string_view(c.name) == "unchanged";
    EXPECT_EQ(app->shell_state.current_page, kept ? deskloom::page_plugin_tabs + 1 : deskloom::page_office);
    EXPECT_EQ(app->shell_state.shell_layout.main_view, kept ? "plugin tab" : "office");
    EXPECT_EQ(has("https://example.com/other"), kept) << screen();
  }
}

// A terminal agent drives page tabs through its tool client: a navigation shows the tab at that
// address, from another workspace and the settings page, and moves an open tab's address; a
// script asked of a tab that is not open shows it and asks for a retry, which the open tab
// answers; a plugin without a tab, or switched off, is refused and the view stays.
TEST_F(PluginTab, AnAgentsPageOperationsShowThePluginsTab) {
  storage::Settings settings = two_workspaces();
  settings.workspaces[0].plugins = {plugin(settings, "site", "", {}, "https://example.com/site"),
                                    plugin(settings, "hidden", "", {}, "https://example.com/hidden"),
                                    plugin(settings, "off", "", {}, "https://example.com/off")};
  settings.workspaces[0].plugins[1].panel = false;
  settings.workspaces[0].plugins[2].enabled = false;
  write_settings(settings);
  open();
  const plugin_tools::PageTabs::Key site{app->settings().workspaces[0].id.value, app->settings().workspaces[0].plugins[0].id};
  app->shell_state.selected_workspace = 1;
  app->shell_state.settings_page_open = true;

  const fs::path out = root / "out", gate = root / "gate";
  std::string script;
  int calls = 0;
  const auto call = [&](const std::string& arguments) {
    ++calls;
    script += "'" + harness_support::executable() + "' --deskloom-tool deskloom_plugin '" + arguments + "' c-" +
              std::to_string(calls) + " > '" + out.string() + "." + std::to_string(calls) + "'; ";
  };
  call(R"({"operation":"navigate","name":"site","url":" https://example.org/docs"})");
  script += "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done; ";
  call(R"({"operation":"eval","name":"site","script":"document.title"})");
  call(R"({"operation":"eval","name":"site","script":"document.title"})");
  call(R"({"operation":"page_text","name":"site"})");
  call(R"({"operation":"navigate","name":"site","url":"https://example.org/again"})");
  call(R"({"operation":"navigate","name":"hidden","url":"https://example.org/"})");
  call(R"({"operation":"page_text","name":"hidden"})");
  call(R"({"operation":"eval","name":"off","script":"1"})");
  script += "echo done > '" + out.string() + ".done'; sleep 30";
  auto launched = app->terminals.launch_terminal_at(0, 0, "Shell", "/bin/sh", {"-c", script}, false, false,
                                                    std::nullopt, std::nullopt);
  ASSERT_TRUE(launched) << launched.error();
  // The reply line a call printed; empty until it is whole.
  const auto answer = [&](int n) {
    const std::string printed = deskloom_test::read_file(out.string() + "." + std::to_string(n));
    return printed.ends_with('\n') ? std::string(base::text::trim(printed)) : std::string();
  };

  // The navigation answers at once and shows the tab, with the page area saying what it can.
  ASSERT_TRUE(frames_until([&] { return !answer(1).empty(); }, 60s)) << app->shell_state.status;
  EXPECT_EQ(answer(1), R"({"result":{"name":"site","navigated":true,"url":"https://example.org/docs"},"success":true})");
  EXPECT_EQ(app->shell_state.selected_workspace, 0u);
  EXPECT_EQ(app->shell_state.current_page, deskloom::page_plugin_tabs);
  EXPECT_FALSE(app->shell_state.settings_page_open);
  ASSERT_TRUE(frames_until([&] { return has("site") && has(std::string(plugin_tools::page_notice)); })) << screen();
  EXPECT_NE(app->plugins.page_tabs().find(site), nullptr);
  EXPECT_TRUE(shows("https://example.org/docs")) << "the address field holds the address navigated to\n" << screen();

  // The user goes back to the campus: the page tab closes.
  app->shell_state.current_page = deskloom::page_office;
  ASSERT_TRUE(frames_until([&] { return app->plugins.page_tabs().find(site) == nullptr; }));
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(frames_until([&] { return fs::exists(out.string() + ".done"); }, 90s)) << app->shell_state.status;
  const std::string notice(plugin_tools::page_notice);
  const std::string no_tab = R"({"error":"This plugin has no tab; register it with a url or turn its tab on","success":false})";
  const std::string expected[] = {
      "",
      "",
      R"({"error":"The page tab was not open; it is opening now, retry in a moment","success":false})",
      R"({"result":{"operation":"eval","result":")" + notice + R"("},"success":true})",
      R"({"result":{"operation":"page_text","result":{"text":")" + notice +
          R"(","title":"","url":"https://example.com/site"}},"success":true})",
      R"({"result":{"name":"site","navigated":true,"url":"https://example.org/again"},"success":true})",
      no_tab,
      no_tab,
      R"({"error":"Plugin \"off\" is disabled; update it with enabled=true first","success":false})",
  };
  for (int n = 2; n <= calls; ++n) EXPECT_EQ(answer(n), expected[n]) << n;
  // The refusals left the view on the tab the first script showed, at the address navigated to.
  EXPECT_EQ(app->shell_state.current_page, deskloom::page_plugin_tabs);
  frame();
  EXPECT_TRUE(shows("https://example.org/again")) << screen();
  if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS"))
    frame_picture::write(*host, std::string(shots) + "/page-tab-navigated.png");
}

TEST_F(PluginTab, APluginThatStoppedOffersRetry) {
  storage::Settings settings = two_workspaces();
  settings.workspaces[0].plugins = {plugin(settings, "broken", (root / "no-such-plugin").string(), {})};
  write_settings(settings);
  open();
  show_tab(0);
  ASSERT_TRUE(frames_until([&] { return shows("Retry"); }, 40s)) << screen();
  const std::string hovered = hovering("Retry");
  EXPECT_NE(hovered.find("Starts the plugin again"), std::string::npos) << hovered;
}

}  // namespace

}  // namespace plugin_tab_test
