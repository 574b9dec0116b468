// The Plugins page in headless frames of the real application: the cards of a workspace's
// entries in their states, the add and edit form with its refusals, the removal's confirmation,
// the import of the workspace's .mcp.json, and checks of real plugin processes shown on their
// cards; the form's reading of its texts beside them.

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "deskloom_test_support.hpp"
#include "plugin_tools/plugins_page.hpp"
#include "screen_text.hpp"
#include "shell/shell.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plugins_page_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using deskloom_test::read_file;
using deskloom_test::source;
using deskloom_test::write_file;
using plugin_tools::PluginForm;

storage::WorkspacePlugin plugin(storage::Settings& settings, std::string name, std::string command,
                                std::vector<std::string> args = {}) {
  storage::WorkspacePlugin entry;
  entry.id = settings.allocate_agent_id();
  entry.server = plugins::PluginServer{std::move(name), std::move(command), std::move(args), {}};
  return entry;
}

class PluginsPage : public deskloom_test::ScreenTest {
 protected:
  void open_page(const storage::Settings& settings) {
    // Tall enough for the form and a few cards without scrolling.
    host = std::make_unique<gui::HeadlessHost>(1380, 1600);
    write_settings(settings);
    open();
    app->shell_state.current_page = deskloom::page_plugins;
    frame();
    frame();
  }


  // The first run reading `label` drawn after the run reading `after` in the main area (a card's
  // name, not the title bar's chip of its tab); any run reading `label` when `after` is empty.
  std::optional<screen_text::Box> find(const std::string& label, const std::string& after = "") {
    std::optional<screen_text::Box> found;
    bool past = after.empty();
    screen_text::each_run(screen(), [&](const std::string& run, const screen_text::Box& box) {
      if (past && run == label) found = box;
      if (run == after && box.x0 > shell::sidebar_width && box.y0 > 60) past = true;
      return found.has_value();
    });
    return found;
  }

  bool press(const std::string& label, const std::string& after = "") {
    const auto box = find(label, after);
    if (!box) return false;
    click(gui::Rect{box->x0, box->y0, box->x1, box->y1});
    frame();
    return true;
  }

  // The hover text shown over the run reading `label`.
  bool hover_says(const std::string& label, const std::string& text) {
    const auto box = find(label);
    if (!box) return false;
    host->move_mouse((box->x0 + box->x1) / 2, (box->y0 + box->y1) / 2);
    frame();
    frame();
    const bool said = shows(text);
    host->move_mouse(-10, -10);
    frame();
    return said;
  }

  const storage::WorkspacePlugin* entry(const std::string& name, std::size_t workspace = 0) {
    for (const storage::WorkspacePlugin& candidate : app->settings().workspaces[workspace].plugins)
      if (candidate.server.name == name) return &candidate;
    return nullptr;
  }
  plugin_tools::PluginsPage& page() { return app->plugins.page(); }

};

// What each card shows of its entry: the chips of its switches, the tab file that defines it,
// its web page, its command line, its environment's names without their values; and the page
// around them with and without plugins and a .mcp.json.
TEST_F(PluginsPage, TheCardsShowTheirEntriesAndThePageItsTools) {
  storage::Settings settings = two_workspaces();
  storage::WorkspacePlugin mail = plugin(settings, "mail", "/usr/bin/python3", {"mail.py", "--quiet"});
  mail.server.env = {{"TOKEN", "s3cret-value"}, {"MAIL_ACCOUNT", "me@example.com"}};
  storage::WorkspacePlugin idle = plugin(settings, "idle", "/bin/true");
  idle.enabled = false;
  settings.workspaces[0].plugins = {mail, idle};
  // A web page tab from the project's tab files, switched off as the window finds it.
  write_file(root / "project" / ".verlith" / "tabs" / "docs" / "tab.json",
             R"({"name":"docs","url":"https://docs.example.com"})");
  open_page(settings);
  ASSERT_NE(entry("docs"), nullptr);
  ASSERT_EQ(entry("docs")->manifest, ".verlith/tabs/docs");

  struct Case {
    std::string text;
    bool shown;
    bool whole = true;  // a run of its own, not within one
  };
  const Case cases[] = {
      {"Plugins", true},
      {"offered to new agents", true},
      {"tab", true},
      {"off", true},
      {"/usr/bin/python3 mail.py --quiet", true},
      {"Environment: MAIL_ACCOUNT, TOKEN", true},
      {"Defined by .verlith/tabs/docs/tab.json in the workspace; edit the file and rescan.", true},
      {"Web page", true, false},
      {"https://docs.example.com", true, false},
      {"/bin/true", true},
      {"Offer to new agents", true},
      {"Show as a workspace tab", true},
      {"Separate copy per agent", true},
      {"Remove…", true},
      {"No plugins yet. Add one, or import the servers from this workspace's .mcp.json.", false},
  };
  const std::string drawn = screen();
  for (const Case& c : cases) {
    const bool found = c.whole ? screen_text::shows(drawn, c.text) : drawn.find(c.text) != std::string::npos;
    EXPECT_EQ(found, c.shown) << c.text << "\n" << drawn;
  }
  // Three cards, three chips of their switches: one entry offered, two off.
  std::size_t offered = 0, off = 0;
  screen_text::each_run(drawn, [&](const std::string& run, const screen_text::Box&) {
    offered += run == "offered to new agents";
    off += run == "off";
    return false;
  });
  EXPECT_EQ(offered, 1u);
  EXPECT_EQ(off, 2u);
  for (const char* secret : {"s3cret-value", "me@example.com"})
    EXPECT_EQ(drawn.find(secret), std::string::npos) << "an environment value is shown: " << secret;
  // The web page has no process to check: its "Check" does nothing.
  ASSERT_TRUE(press("Check", "docs"));
  EXPECT_TRUE(page().probes.empty());
  EXPECT_TRUE(hover_says("Rescan tab files",
                         "Reads .verlith/tabs/*/tab.json in the workspace folder and registers or updates those tabs"));

  // Without a .mcp.json the import is disabled and says why; with one it is offered.
  EXPECT_TRUE(hover_says("Import from .mcp.json", "No .mcp.json in the workspace folder"));
  ASSERT_TRUE(press("Import from .mcp.json"));
  EXPECT_EQ(page().notice, "");
  EXPECT_EQ(page().error, "");
  write_file(root / "project" / ".mcp.json", R"({"mcpServers":{}})");
  frame();
  EXPECT_TRUE(hover_says("Import from .mcp.json",
                         "Adds the stdio servers listed in this workspace's .mcp.json (the file Claude Code reads)"));

  // The other workspace has no plugins yet.
  app->shell_state.selected_workspace = 1;
  frame();
  frame();
  EXPECT_TRUE(shows("No plugins yet. Add one, or import the servers from this workspace's .mcp.json.")) << screen();
  EXPECT_FALSE(shows("mail"));
}

// "Add plugin" opens an empty form; "Save plugin" adds the entry, a web page tab with its tab
// switched on, and a refused save keeps the form with the first refusal and changes nothing.
// "Edit" opens the entry's form, whose save replaces its definition and keeps its identity and
// switches. "Remove…" asks first: "Keep" leaves the entry, "Confirm remove" takes it out.
TEST_F(PluginsPage, AddEditAndRemoveGoThroughTheFormAndTheConfirmation) {
  storage::Settings settings = two_workspaces();
  storage::WorkspacePlugin notes = plugin(settings, "notes", "/usr/bin/python3", {"notes.py"});
  notes.private_ = true;
  settings.workspaces[0].plugins = {notes};
  open_page(settings);
  const std::uint64_t notes_id = notes.id;

  ASSERT_TRUE(press("Add plugin"));
  ASSERT_TRUE(shows("New plugin")) << screen();
  for (const char* label : {"Web page address (for a page tab: a dev server, a dashboard, any site; leave the command empty)",
                            "Command (program name on PATH, or a full path) for an MCP server plugin",
                            "Arguments, one per line (no shell quoting)", "Environment variables, one KEY=value per line"})
    EXPECT_TRUE(shows(label)) << label;
  ASSERT_TRUE(page().form.has_value());

  // Refusals, the first of the steps in their order; the form stays open with its texts.
  struct Refused {
    PluginForm form;
    std::string error;
  };
  const Refused refusals[] = {
      {{.name_text = "mail", .env_text = "TOKEN"}, "Environment line \"TOKEN\" is not KEY=value"},
      {{.name_text = "mail"}, "Enter a command to start, or a web page address"},
      {{.name_text = "Mail", .command_text = "python3"}, "Plugin names use lower-case letters, digits, - and _"},
      {{.name_text = "notes", .command_text = "python3"}, "A plugin named \"notes\" already exists in this workspace"},
      {{.name_text = "web", .url_text = "ftp://example.com"}, "A web page tab needs an http:// or https:// address"},
  };
  for (const Refused& r : refusals) {
    *page().form = r.form;
    ASSERT_TRUE(press("Save plugin")) << screen();
    EXPECT_EQ(page().error, r.error);
    EXPECT_TRUE(shows(r.error)) << screen();
    ASSERT_TRUE(page().form.has_value());
    EXPECT_EQ(page().form->name_text, r.form.name_text);
    EXPECT_EQ(app->settings().workspaces[0].plugins.size(), 1u);
  }

  *page().form = PluginForm{.name_text = " mail ", .command_text = " /usr/bin/python3 ", .args_text = " mail.py \n\n--folder inbox \n",
                            .env_text = "MAIL_ACCOUNT= me@example.com\r\nA = 1=2\n"};
  ASSERT_TRUE(press("Save plugin"));
  EXPECT_EQ(page().error, "");
  EXPECT_EQ(page().notice, "Plugin saved. Agents started from now on get its tools.");
  EXPECT_FALSE(page().form.has_value());
  const storage::WorkspacePlugin* mail = entry("mail");
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->server.command, "/usr/bin/python3");
  EXPECT_EQ(mail->server.args, (std::vector<std::string>{"mail.py", "--folder inbox"}));
  EXPECT_EQ(mail->server.env, (std::map<std::string, std::string>{{"A", " 1=2"}, {"MAIL_ACCOUNT", " me@example.com"}}));
  EXPECT_TRUE(mail->enabled);
  EXPECT_FALSE(mail->panel);
  EXPECT_NE(read_file(settings_path).find("\"mail\""), std::string::npos);

  ASSERT_TRUE(press("Add plugin"));
  *page().form = PluginForm{.name_text = "preview", .url_text = "http://127.0.0.1:3000"};
  ASSERT_TRUE(press("Save plugin"));
  EXPECT_EQ(page().notice, "Web page tab saved. Find it in the navigation strip.");
  ASSERT_NE(entry("preview"), nullptr);
  EXPECT_TRUE(entry("preview")->panel);
  EXPECT_TRUE(entry("preview")->server.command.empty());

  // "Edit" fills the form with the entry as saved; "Cancel" leaves it unchanged.
  ASSERT_TRUE(press("Edit", "notes"));
  ASSERT_TRUE(shows("Edit plugin")) << screen();
  EXPECT_EQ(page().form->editing, notes_id);
  EXPECT_EQ(page().form->command_text, "/usr/bin/python3");
  EXPECT_EQ(page().form->args_text, "notes.py");
  ASSERT_TRUE(press("Cancel"));
  EXPECT_FALSE(page().form.has_value());
  ASSERT_TRUE(press("Edit", "mail"));
  EXPECT_EQ(page().form->env_text, "A= 1=2\nMAIL_ACCOUNT= me@example.com");
  EXPECT_EQ(page().form->args_text, "mail.py\n--folder inbox");
  // A rename to another entry's name is refused; its own name is kept, and a web address turns
  // its tab on.
  ASSERT_TRUE(press("Edit", "notes"));
  page().form->name_text = "mail";
  ASSERT_TRUE(press("Save plugin"));
  EXPECT_EQ(page().error, "A plugin named \"mail\" already exists in this workspace");
  page().form->name_text = "notes";
  page().form->args_text = "notes.py\n--verbose";
  page().form->url_text = "https://notes.example.com";
  ASSERT_TRUE(press("Save plugin"));
  EXPECT_EQ(page().error, "");
  ASSERT_NE(entry("notes"), nullptr);
  EXPECT_EQ(entry("notes")->id, notes_id);
  EXPECT_EQ(entry("notes")->server.args, (std::vector<std::string>{"notes.py", "--verbose"}));
  EXPECT_EQ(entry("notes")->url, "https://notes.example.com");
  EXPECT_TRUE(entry("notes")->panel);
  EXPECT_TRUE(entry("notes")->private_) << "the switches stay";

  // An entry removed while its form is open (by an agent, say) cannot be saved.
  ASSERT_TRUE(press("Edit", "preview"));
  const std::uint64_t preview_id = entry("preview")->id;
  ASSERT_TRUE(app->commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        std::erase_if(next.workspaces[0].plugins, [&](const auto& e) { return e.id == preview_id; });
        return true;
      },
      deskloom::Deskloom::saved_when_loaded("Could not save workspace: ")));
  ASSERT_TRUE(press("Save plugin"));
  EXPECT_EQ(page().error, "The plugin being edited was removed");
  EXPECT_TRUE(page().form.has_value());
  ASSERT_TRUE(press("Cancel"));

  // The removal asks first; asking on another card moves the question there.
  ASSERT_TRUE(press("Remove…", "notes"));
  EXPECT_TRUE(shows("Remove this plugin from the workspace?")) << screen();
  EXPECT_EQ(page().confirm_remove, notes_id);
  EXPECT_FALSE(find("Confirm remove", "mail")) << "only the card asked shows the question";
  ASSERT_TRUE(press("Keep"));
  EXPECT_FALSE(shows("Remove this plugin from the workspace?"));
  EXPECT_NE(entry("notes"), nullptr);
  ASSERT_TRUE(press("Remove…", "notes"));
  ASSERT_TRUE(press("Remove…", "mail"));
  EXPECT_EQ(page().confirm_remove, entry("mail")->id);
  ASSERT_TRUE(press("Confirm remove"));
  EXPECT_EQ(entry("mail"), nullptr);
  EXPECT_NE(entry("notes"), nullptr);
  EXPECT_FALSE(page().confirm_remove.has_value());
  EXPECT_EQ(read_file(settings_path).find("\"mail\""), std::string::npos);
  EXPECT_FALSE(shows("mail"));
}

// The switches of a card act at once and are saved.
TEST_F(PluginsPage, TheCardsSwitchesAreSavedAtOnce) {
  storage::Settings settings = two_workspaces();
  settings.workspaces[0].plugins = {plugin(settings, "tools", "/bin/true")};
  open_page(settings);
  struct Case {
    const char* label;
    bool storage::WorkspacePlugin::*field;
    bool after;
  };
  const Case cases[] = {
      {"Offer to new agents", &storage::WorkspacePlugin::enabled, false},
      {"Show as a workspace tab", &storage::WorkspacePlugin::panel, true},
      {"Separate copy per agent", &storage::WorkspacePlugin::private_, true},
      {"Offer to new agents", &storage::WorkspacePlugin::enabled, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(press(c.label)) << c.label;
    EXPECT_EQ(entry("tools")->*c.field, c.after) << c.label;
    auto loaded = storage::Settings::from_bytes(read_file(settings_path));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->settings.workspaces[0].plugins[0].*c.field, c.after) << c.label << " on disk";
  }
  EXPECT_TRUE(shows("tab"));
  EXPECT_TRUE(hover_says("Separate copy per agent",
                         "Off: one process, started here, serves the tab and every agent's calls, and new agents get its "
                         "tools through the deskloom server. On: every agent starts its own copy, with its own state."));
}

// "Check" starts the plugin on a thread of its own: the card says it is starting with the seconds
// counted, and "Check" waits; a plugin that answers is shown with its server and tools, which
// are saved, and a panel plugin's tab is switched on once, so a user who switches it off again
// is not overruled; one that cannot start, or ends before answering, shows why. Switching the
// workspace forgets the results.
TEST_F(PluginsPage, ChecksOfRealPluginsShowOnTheirCards) {
  storage::Settings settings = two_workspaces();
  settings.workspaces[0].plugins = {
      plugin(settings, "panel", "/usr/bin/python3", {source("deskloom/tests/fixtures/plugins/panel_plugin.py")}),
      plugin(settings, "slow", "/bin/sh", {"-c", "sleep 8"}),
      plugin(settings, "missing", (root / "no-such-plugin").string()),
  };
  open_page(settings);
  ASSERT_TRUE(hover_says("Check", "Starts the plugin, lists its tools, stops it"));

  ASSERT_TRUE(press("Check", "slow"));
  // The seconds since the start: a loaded machine may have taken one or two to draw the frame.
  const std::string drawn = screen();
  const std::size_t starting = drawn.find("Starting the plugin… ");
  ASSERT_NE(starting, std::string::npos) << drawn;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(drawn[starting + std::string_view("Starting the plugin… ").size()])))
      << drawn.substr(starting, 40);
  const std::uint64_t slow = entry("slow")->id;
  ASSERT_TRUE(page().probes.at(slow).running.has_value());
  ASSERT_TRUE(press("Check", "slow"));
  EXPECT_TRUE(page().probes.at(slow).running.has_value()) << "a running check is not started again";

  ASSERT_TRUE(press("Check", "panel"));
  ASSERT_TRUE(press("Check", "missing"));
  const std::string panel_answer =
      "Responds as panel-fixture 0.1 · 6 tools: verlith_panel, echo, hang, exit, workspace, picture";
  ASSERT_TRUE(frames_until([&] { return has(panel_answer); }, 40s)) << screen();
  EXPECT_TRUE(shows("Offers a workspace tab (verlith_panel): find it in the navigation strip.")) << screen();
  EXPECT_TRUE(entry("panel")->panel) << "the check switched its tab on";
  EXPECT_EQ(entry("panel")->tools.size(), 6u);
  EXPECT_NE(read_file(settings_path).find("\"verlith_panel\""), std::string::npos);
  ASSERT_TRUE(frames_until([&] { return has("Check failed: ") && !page().probes.at(entry("missing")->id).running; }, 40s));
  const auto& missing = *page().probes.at(entry("missing")->id).result;
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(has("Check failed: " + missing.error())) << screen();
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  // The user switches the tab off: the result still shown does not switch it on again.
  ASSERT_TRUE(press("Show as a workspace tab", "panel"));
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_FALSE(entry("panel")->panel);
  EXPECT_TRUE(has(panel_answer));

  ASSERT_TRUE(frames_until([&] { return !page().probes.at(slow).running; }, 40s)) << screen();
  ASSERT_TRUE(page().probes.at(slow).result.has_value());
  EXPECT_FALSE(page().probes.at(slow).result->has_value());
  EXPECT_TRUE(has("Check failed: ")) << screen();
  EXPECT_EQ(page().error, "") << "a failed check is no page error";

  app->shell_state.selected_workspace = 1;
  frame();
  app->shell_state.selected_workspace = 0;
  frame();
  frame();
  EXPECT_TRUE(page().probes.empty());
  EXPECT_FALSE(has("Responds as"));
}

// "Import from .mcp.json" adds the file's standard-stream servers, notes those left out, those
// whose name is taken and those past the plugin limit, and says how many it added.
TEST_F(PluginsPage, TheImportAddsTheServersItCanAndSaysWhatItSkipped) {
  struct Case {
    std::size_t existing;  // entries "p0", "p1", … before the import
    std::string file;
    std::string notice;
    std::string error;
    std::size_t after;
  };
  const std::string two = R"({"mcpServers":{"p0":{"command":"python3"},"mail":{"command":"python3","args":["m.py"]},)"
                          R"("web":{"url":"https://x.example.com"}}})";
  const Case cases[] = {
      {0, two, "Imported 2 plugins · skipped: web (not a stdio server)", "", 2},
      {1, two, "Imported 1 plugin · skipped: web (not a stdio server), p0 (already added)", "", 2},
      {31, two, "Imported 1 plugin · skipped: web (not a stdio server), p0 (already added)", "", 32},
      {32, R"({"mcpServers":{"mail":{"command":"python3"},"p1":{"command":"x"}}})",
       "Imported 0 plugins · skipped: mail (workspace limit reached), p1 (already added)", "", 32},
      {0, "{nope", "", "", 0},
      {0, std::string(1048577, ' '), "", ".mcp.json is larger than 1 MiB", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice + c.error);
    storage::Settings settings = two_workspaces();
    for (std::size_t k = 0; k < c.existing; ++k)
      settings.workspaces[0].plugins.push_back(plugin(settings, fmt::format("p{}", k), "/bin/true"));
    write_file(root / "project" / ".mcp.json", c.file);
    open_page(settings);
    ASSERT_TRUE(press("Import from .mcp.json")) << screen();
    EXPECT_EQ(page().notice, c.notice);
    if (!c.error.empty()) {
      EXPECT_EQ(page().error, c.error);
    }
    if (c.notice.empty() && c.error.empty()) {
      EXPECT_TRUE(page().error.starts_with("Not valid JSON")) << page().error;
    }
    EXPECT_EQ(app->settings().workspaces[0].plugins.size(), c.after);
    if (!c.notice.empty()) EXPECT_TRUE(shows(c.notice)) << screen();
    close_app();
  }
  // A file of exactly 1 MiB is read.
  std::string padded = R"({"mcpServers":{"p9":{"command":"python3"}}})";
  padded += std::string(1048576 - padded.size(), ' ');
  write_file(root / "project" / ".mcp.json", padded);
  open_page(two_workspaces());
  ASSERT_TRUE(press("Import from .mcp.json"));
  EXPECT_EQ(page().notice, "Imported 1 plugin");
}

// The form's texts as "Save plugin" reads them, and the command line as a card shows it.
TEST(PluginsPageTexts, EnvironmentArgumentsAndTheCommandLine) {
  struct Env {
    std::string text;
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Env envs[] = {
      {"", {}, ""},
      {"  KEY  =  spaced value \n", {{"KEY", "  spaced value"}}, ""},
      {"A=1=2\r\nB=\n\n", {{"A", "1=2"}, {"B", ""}}, ""},
      {"A=first\nA=second", {{"A", "second"}}, ""},
      {"=value", {{"", "value"}}, ""},
      {"A=1\n  no sign here  \nB=2", {}, "Environment line \"no sign here\" is not KEY=value"},
  };
  for (const Env& e : envs) {
    auto read = plugin_tools::read_environment(e.text);
    if (e.error.empty()) {
      ASSERT_TRUE(read.has_value()) << e.text << ": " << read.error();
      EXPECT_EQ(*read, e.env) << e.text;
    } else {
      ASSERT_FALSE(read.has_value()) << e.text;
      EXPECT_EQ(read.error(), e.error);
    }
  }
  EXPECT_EQ(plugin_tools::read_arguments("\n  a  \n\nb c\r\n "), (std::vector<std::string>{"a", "b c"}));

  struct Line {
    plugins::PluginServer server;
    std::string shown;
  };
  const std::string long_command(150, 'x');
  const Line lines[] = {
      {{"p", "python3", {"a b", "c"}, {}}, "python3 a b c"},
      {{"p", "tool", {"line\nbreak", "tab\there", "\x7f"}, {}}, "tool line break tab here  "},
      {{"p", "", {}, {}}, ""},
      {{"p", long_command, {"123456789"}, {}}, long_command + " 123456789"},                        // 160: whole
      {{"p", long_command, {"1234567890"}, {}}, long_command + " 12345678" + "…"},                 // 161: cut
      {{"p", std::string(159, 'y'), {"é"}, {}}, std::string(159, 'y') + "…"},                      // characters, not bytes
  };
  for (const Line& l : lines) EXPECT_EQ(plugin_tools::command_line(l.server), l.shown) << l.server.command;
  EXPECT_EQ(plugin_tools::command_line({"p", std::string(158, 'y'), {"é"}, {}}), std::string(158, 'y') + " é");
}

// Thirty-two plugins: a new one is refused, an edit of any of them still saves.
TEST(PluginsPageTexts, TheLimitRefusesAddingButNotEditing) {
  storage::Settings settings = storage::Settings::default_settings();
  settings.workspaces.resize(1);
  for (int k = 0; k < 32; ++k) {
    storage::WorkspacePlugin entry;
    entry.id = settings.allocate_agent_id();
    entry.server = {fmt::format("p{}", k), "/bin/true", {}, {}};
    settings.workspaces[0].plugins.push_back(entry);
  }
  auto added = plugin_tools::save_form({.name_text = "more", .command_text = "/bin/true"}, settings, 0);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "Each workspace supports up to 32 plugins");
  // A taken name is said before the limit.
  auto taken = plugin_tools::save_form({.name_text = "p3", .command_text = "/bin/true"}, settings, 0);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "A plugin named \"p3\" already exists in this workspace");
  PluginForm edit = plugin_tools::edit_form(settings.workspaces[0].plugins[5]);
  edit.command_text = "/bin/false";
  auto edited = plugin_tools::save_form(edit, settings, 0);
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(settings.workspaces[0].plugins[5].server.command, "/bin/false");
  EXPECT_EQ(settings.workspaces[0].plugins.size(), 32u);
}

}  // namespace

}  // namespace plugins_page_test
