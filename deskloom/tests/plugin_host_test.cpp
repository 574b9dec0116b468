// The shared plugin processes and agents' plugin calls with a real scripted panel plugin: a
// panel that draws and answers a press, a plugin that exits or hangs, and the application's
// dispatcher answering a terminal agent's plugin calls in later frames while frames keep coming.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/fs/fault.hpp"
#include "bridge_harness_support.hpp"
#include "deskloom_test_support.hpp"
#include "mcp_server/mcp_server.hpp"
#include "plugin_panels/plugin_panels.hpp"
#include "plugin_tools/plugin_tools.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plugin_host_test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::json::Value;
using deskloom_test::source;
using plugin_panels::Panel;
using plugin_panels::Panels;

plugins::PluginServer fixture(std::string name = "fixture", std::string mode = "normal") {
  return plugins::PluginServer{std::move(name), "/usr/bin/python3",
                               {source("deskloom/tests/fixtures/plugins/panel_plugin.py"), std::move(mode)}, {}};
}

Value json(std::string_view text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Value();
}

std::string compact(const Value& value) { return base::json::to_compact(value).value_or(""); }

// Polls until `done` holds; false after the deadline.
bool poll_until(Panels& panels, const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    panels.poll();
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string first_text(const plugin_panel::View& view, std::size_t index) {
  if (index >= view.blocks.size()) return "";
  const auto* text = std::get_if<plugin_panel::block::Text>(&view.blocks[index].kind);
  return text ? text->text : "";
}

base::Result<std::string> wait_answer(base::Receiver<plugin_panels::ToolAnswer>& answer, std::chrono::seconds limit = 20s) {
  auto got = answer.recv_for(limit);
  if (!got) return base::fail(std::string(got.error() == base::RecvTimeoutError::Closed ? "<closed>" : "<timeout>"));
  if (!*got) return base::fail(std::move(got->error()));
  return std::move((*got)->text);
}

class PluginPanels : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/loomhall-panels-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::string folder;
};

TEST_F(PluginPanels, APanelDrawsAnswersAPressAndReseedsItsForm) {
  Panels panels;
  const plugin_panels::Key key{1, 2};
  Panel& panel = panels.open(key, fixture(), folder);
  EXPECT_TRUE(panel.busy);
  ASSERT_TRUE(poll_until(panels, [&] { return panel.view.has_value(); })) << panel.error;
  EXPECT_FALSE(panel.busy);
  EXPECT_EQ(panel.view->title, "Fixture");
  EXPECT_EQ(first_text(*panel.view, 1), "presses: 0");
  EXPECT_EQ(panel.values["ask"]["q"], "initial");
  ASSERT_TRUE(poll_until(panels, [&] { return panel.tools.has_value(); }));
  EXPECT_EQ(panel.tools->size(), 6u);

  // The user types, then presses: the answer to their own request brings the form back to the
  // view's initial values.
  panel.values["ask"]["q"] = "typed";
  const std::uint64_t before = panel.revision;
  plugin_panel::Request press = plugin_panel::Request::with_action("press");
  press.form["q"] = "typed";
  panel.send(press);
  EXPECT_TRUE(panel.busy);
  ASSERT_TRUE(poll_until(panels, [&] { return panel.revision > before; }));
  EXPECT_EQ(first_text(*panel.view, 1), "presses: 1");
  EXPECT_EQ(first_text(*panel.view, 2), "submitted: typed");
  EXPECT_EQ(panel.values["ask"]["q"], "initial");

  const Value document = panel.document(2);
  EXPECT_EQ(document.at("busy"), false);
  EXPECT_EQ(document.at("name"), "fixture");
  EXPECT_EQ(document.at("plugin"), 2);
  EXPECT_EQ(document.at("view").at("title"), "Fixture");

  // A fresh tool list is handed out once.
  EXPECT_EQ(panels.take_fresh_tool_lists().size(), 1u);
  EXPECT_TRUE(panels.take_fresh_tool_lists().empty());
}

// A typed text survives a new view while the plugin keeps sending the same initial value for its
// field; a new initial value, a view that answers the user's own request, or a field the typed
// text has no record of the plugin's value for, start from the plugin's value.
TEST_F(PluginPanels, FormValuesSurviveARefreshAndFollowTheViewsForms) {
  const auto view = [](std::string_view x) {
    return plugin_panel::View::parse(
               R"({"blocks":[{"type":"form","id":"a","fields":[{"name":"x","value":")" + std::string(x) +
               R"("},{"name":"y","value":"2"}]},)"
               R"({"type":"card","blocks":[{"type":"form","id":"b","fields":[{"name":"z","value":"3"}]}]}]})")
        ->blocks;
  };
  const std::string seed = plugin_panels::seed_key("x");
  struct Case {
    std::string name;
    bool keep;
    std::optional<std::string> old_seed;
    std::string sent;
    std::string x;
  };
  const Case cases[] = {
      {"refresh, same initial value", true, "1", "1", "typed"},
      {"refresh, new initial value", true, "1", "9", "9"},
      {"own request", false, "1", "1", "1"},
      {"no record of the initial value", true, std::nullopt, "1", "1"},
  };
  for (const Case& c : cases) {
    plugin_panels::FormValues typed{{"a", {{"x", "typed"}, {"gone", "g"}}}, {"old", {{"k", "v"}}}};
    if (c.old_seed) typed["a"][seed] = *c.old_seed;
    const plugin_panels::FormValues seeded = plugin_panels::seed_values(view(c.sent), typed, c.keep);
    EXPECT_EQ(seeded.at("a").at("x"), c.x) << c.name;
    EXPECT_EQ(seeded.at("a").at(seed), c.sent) << c.name;
    EXPECT_EQ(seeded.at("a").at("y"), "2") << c.name;
    EXPECT_EQ(seeded.at("b").at("z"), "3") << c.name;
    EXPECT_EQ(seeded.at("b").at(plugin_panels::seed_key("z")), "3") << c.name;
    EXPECT_FALSE(seeded.at("a").contains("gone")) << c.name;
    EXPECT_FALSE(seeded.contains("old")) << c.name;
  }
  // Seeded once more with the same view, the typed text stays as long as the initial value does.
  plugin_panels::FormValues values = plugin_panels::seed_values(view("1"), {}, false);
  values["a"]["x"] = "typed";
  values = plugin_panels::seed_values(view("1"), values, true);
  values = plugin_panels::seed_values(view("1"), values, true);
  EXPECT_EQ(values["a"]["x"], "typed");
  values = plugin_panels::seed_values(view("2"), values, true);
  EXPECT_EQ(values["a"]["x"], "2");
}

TEST_F(PluginPanels, APluginThatExitsKeepsItsViewAndRetryStartsOver) {
  Panels panels;
  const plugin_panels::Key key{1, 2};
  Panel& first = panels.open(key, fixture(), folder);
  ASSERT_TRUE(poll_until(panels, [&] { return first.view.has_value(); })) << first.error;
  auto answer = first.call_tool("exit", json("{}"));
  EXPECT_FALSE(wait_answer(answer).has_value());
  ASSERT_TRUE(poll_until(panels, [&] { return first.stopped(); }));
  EXPECT_EQ(first.error, "The plugin exited");
  EXPECT_TRUE(first.view.has_value());

  const std::uint64_t revision = first.revision;
  first.send(plugin_panel::Request{});
  EXPECT_EQ(first.error, "The plugin is no longer running. Use Retry to start it again.");
  EXPECT_EQ(first.revision, revision + 1);
  EXPECT_FALSE(first.busy);
  auto refused = first.call_tool("echo", json("{}"));
  EXPECT_EQ(wait_answer(refused, 1s).error(), "The plugin is no longer running");

  panels.restart(key, folder);
  Panel* again = panels.get_mut(key);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->view.has_value());
  EXPECT_EQ(again->revision, 1u);
  ASSERT_TRUE(poll_until(panels, [&] { return again->view.has_value(); })) << again->error;
  panels.restart({9, 9}, folder);
  EXPECT_EQ(panels.get({9, 9}), nullptr);
}

TEST_F(PluginPanels, AnSdkPluginThatAsksToBeDrawnAnewIsDrawnAgain) {
  const std::string script = source("tests/peers/plugins/panel_refresh.mjs");
  if (!std::filesystem::exists(source("tests/peers/node_modules/@modelcontextprotocol/sdk/package.json")))
    GTEST_SKIP() << "npm test peers are not installed (make peers)";
  Panels panels;
  Panel& panel = panels.open({1, 2}, plugins::PluginServer{"ticker", "node", {script}, {}}, folder);
  ASSERT_TRUE(poll_until(panels, [&] { return panel.view.has_value(); })) << panel.error;
  EXPECT_EQ(panel.view->title, "Ticker");
  EXPECT_EQ(first_text(*panel.view, 0), "renders: 1");
  // The plugin's own notification, with no request of the user, brings the next drawing.
  ASSERT_TRUE(poll_until(panels, [&] { return first_text(*panel.view, 0) == "renders: 2"; })) << panel.error;
  EXPECT_FALSE(panel.busy);
}

TEST_F(PluginPanels, DroppingAPanelEndsAHangingCallAtOnce) {
  Panels panels;
  const plugin_panels::Key key{1, 2};
  panels.process(key, fixture(), folder, false);
  auto hanging = panels.get_mut(key)->call_tool("hang", json("{}"));
  auto behind = panels.get_mut(key)->call_tool("echo", json(R"({"message":"later"})"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hanging.try_recv().error(), base::TryRecvError::Empty);
  const auto start = std::chrono::steady_clock::now();
  panels.close(key);
  EXPECT_FALSE(wait_answer(hanging).has_value());
  // The job behind it is dropped with the worker: its queue closes without an answer.
  EXPECT_EQ(wait_answer(behind).error(), "<closed>");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A tool's answer wakes the window by itself: the wake is armed before the worker can answer,
// so an answer that comes at once is never left for a frame that nothing asks for.
TEST_F(PluginPanels, AToolAnswerWakesTheWindow) {
  Panels panels;
  std::atomic<int> wakes{0};
  panels.set_wake([&] { ++wakes; });
  const plugin_panels::Key key{1, 2};
  panels.process(key, fixture(), folder, false);
  ASSERT_TRUE(poll_until(panels, [&] { return panels.get(key)->tools.has_value(); }));
  const int before = wakes.load();
  auto answer = panels.get_mut(key)->call_tool("echo", json(R"({"message":"now"})"));
  EXPECT_EQ(wait_answer(answer).value_or(""), R"(echo: {"message": "now"})");
  // The wake runs on the worker just after the answer is queued.
  EXPECT_TRUE(poll_until(panels, [&] { return wakes.load() > before; }, 10s));
}

TEST_F(PluginPanels, APluginThatCannotStartShowsWhy) {
  Panels panels;
  plugins::PluginServer missing{"missing", "/nonexistent/plugin", {}, {}};
  Panel& panel = panels.open({1, 1}, missing, folder);
  ASSERT_TRUE(poll_until(panels, [&] { return panel.stopped(); }));
  EXPECT_FALSE(panel.error.empty());
  EXPECT_FALSE(panel.busy);
  EXPECT_FALSE(panel.view.has_value());
}

TEST_F(PluginPanels, ProcessReplacesAPanelOnlyWhenItsDefinitionChanges) {
  Panels panels;
  Panel& panel = panels.process({1, 1}, fixture(), folder, false);
  panel.error = "marker";
  EXPECT_EQ(panels.process({1, 1}, fixture(), "/elsewhere", false).error, "marker");
  plugins::PluginServer reordered = fixture();
  std::swap(reordered.args[0], reordered.args[1]);
  EXPECT_EQ(panels.process({1, 1}, reordered, folder, false).error, "");

  storage::Settings settings;
  settings.workspaces.resize(1);
  settings.workspaces[0].id = base::WorkspaceId(1);
  settings.workspaces[0].plugins.push_back(storage::WorkspacePlugin{.id = 1, .server = reordered});
  panels.process({1, 2}, fixture(), folder, false);
  panels.process({7, 1}, fixture(), folder, false);
  panels.retain_matching(settings);
  EXPECT_NE(panels.get({1, 1}), nullptr);
  EXPECT_EQ(panels.get({1, 2}), nullptr);
  EXPECT_EQ(panels.get({7, 1}), nullptr);
  settings.workspaces[0].plugins[0].enabled = false;
  panels.retain_matching(settings);
  EXPECT_TRUE(panels.empty());
}

// --- the argument reader and the answers' shapes ---

TEST(PluginToolArguments, ReaderRefusalsAndAcceptedForms) {
  struct Case {
    std::string_view arguments;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"operation":"list","anything":1})", ""},
      {R"({"operation":"scan","name":5})", ""},
      {R"({})", "missing field `operation`"},
      {R"({"operation":"fly"})", "unknown variant `fly`, expected one of `list`, `register`, `update`, `remove`, `check`, "
                                 "`scan`, `call`, `navigate`, `eval`, `page_text`"},
      {R"({"operation":"remove","name":"a","extra":1})", "unknown field `extra`, expected `name`"},
      {R"({"operation":"remove"})", "missing field `name`"},
      {R"({"operation":"register","name":"a","command":null})", "invalid type"},
      {R"({"operation":"register","name":"a","panel":null,"private":null})", ""},
      {R"({"operation":"update","name":"a","command":null,"url":null})", ""},
      {R"({"operation":"register","name":"a","env":{"K":1}})", "invalid type"},
      {R"({"operation":"register","name":"a","args":["x",2]})", "invalid type"},
      {R"({"operation":"call","name":"a"})", "missing field `tool`"},
      {R"({"operation":"call","name":"a","tool":"t","arguments":null})", ""},
      {R"({"operation":"eval","name":"a"})", "missing field `script`"},
      {"[]", "invalid type"},
  };
  for (const Case& c : cases) {
    auto read = plugin_tools::read_operation(json(c.arguments));
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.arguments << ": " << (read ? "" : read.error());
    } else {
      ASSERT_FALSE(read.has_value()) << c.arguments;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.arguments << ": " << read.error();
    }
  }
}

TEST(PluginToolAnswers, ToolResultFormAndCheckReport) {
  EXPECT_EQ(compact(plugin_tools::tool_result_value(plugin_client::ToolContent{"hi", {}})),
            R"({"mcp":{"content":[{"text":"hi","type":"text"}],"isError":false}})");
  EXPECT_EQ(compact(plugin_tools::tool_result_value(base::fail(std::string("no")))),
            R"({"mcp":{"content":[{"text":"no","type":"text"}],"isError":true}})");
  // Pictures go to the agent as pictures; one too large for the bridge's answer is named instead.
  const boost::json::value small{{"data", "AAAA"}, {"mimeType", "image/png"}, {"type", "image"}};
  const boost::json::value large{{"data", std::string(local_tools::max_reply_line, 'A')}, {"mimeType", "image/png"}, {"type", "image"}};
  const Value pictures = plugin_tools::tool_result_value(plugin_client::ToolContent{"see", {small, large, small}});
  const auto& content = pictures.as_object().at("mcp").as_object().at("content").as_array();
  ASSERT_EQ(content.size(), 4u) << compact(pictures);
  EXPECT_EQ(content[1], small);
  EXPECT_TRUE(std::string_view(content[2].as_object().at("text").as_string()).starts_with("A picture of the answer was left out"));
  EXPECT_EQ(content[3], small);
  const local_tools::OwnerReply reply = plugin_tools::owner_reply(pictures);
  EXPECT_EQ(reply.class_, "applied");
  EXPECT_EQ(reply.result, pictures);
  EXPECT_EQ(compact(plugin_tools::report_value({})), R"({"panel":false,"protocol":"","server":"","tools":[],"version":""})");
  storage::WorkspacePlugin entry;
  entry.id = 4;
  entry.server = {"mail", "/bin/mail", {"-x"}, {{"B", "secret"}, {"A", "x"}}};
  entry.private_ = true;
  EXPECT_EQ(compact(plugin_tools::plugin_summary(entry)),
            R"({"args":["-x"],"command":"/bin/mail","enabled":true,"env_keys":["A","B"],"id":4,"kind":"mcp",)"
            R"("manifest":"","name":"mail","private":true,"shared":false,"tab":false,"tools":[],"url":""})");
}

// --- through the application ---

class PluginTools : public deskloom_test::AppTest {
 protected:
  deskloom::Deskloom& open_with_plugin() {
    storage::Settings settings = two_workspaces();
    storage::WorkspacePlugin entry;
    entry.id = settings.allocate_agent_id();
    entry.panel = true;
    entry.server = fixture();
    settings.workspaces[0].plugins.push_back(entry);
    write_settings(settings);
    return open();
  }

  // Runs the plugin tool through the application's own entry and frames until it is answered.
  // `later` tells whether the answer came after the call returned.
  Value ask(std::size_t workspace, std::string_view arguments, std::size_t* frames = nullptr, bool* later = nullptr) {
    auto [sender, receiver] = base::oneshot<local_tools::OwnerReply>();
    app->plugins.tool_in_workspace(workspace, json(arguments), plugin_tools::BridgeReply{std::move(sender)});
    std::optional<local_tools::OwnerReply> got;
    if (auto now = receiver.try_recv()) got = std::move(*now);
    if (later) *later = !got.has_value();
    std::size_t count = 0;
    frames_until(
        [&] {
          ++count;
          if (auto reply = receiver.try_recv()) got = std::move(*reply);
          return got.has_value();
        },
        40s);
    if (frames) *frames = count;
    if (!got) return "<no answer>";
    if (got->class_ == "failed") return Value(*got->body);
    return got->result.value_or(Value());
  }
};

TEST_F(PluginTools, OperationsOnTheWorkspacesEntriesAndTheirRefusals) {
  auto& app = open_with_plugin();
  struct Case {
    std::string_view arguments;
    std::string_view expected;  // a fragment of the compact answer
  };
  const Case cases[] = {
      {R"({"operation":"list"})", R"("name":"fixture")"},
      {R"({"operation":"register","name":" page ","url":"https://example.com"})", R"("kind":"page")"},
      {R"({"operation":"register","name":"page","url":"https://example.com"})",
       "A plugin named \\\"page\\\" already exists; use update or choose another name"},
      {R"({"operation":"register","name":"none"})",
       "Give the plugin a command (an MCP server to start) or a url (a web page tab)"},
      {R"({"operation":"register","name":"bad","url":"ftp://x"})", "A web page tab needs an http:// or https:// address"},
      {R"({"operation":"update","name":"page"})", R"("updated":true)"},
      {R"({"operation":"remove","name":"ghost"})", "No plugin named \\\"ghost\\\" in this workspace"},
      {R"({"operation":"check","name":"page"})", "A web page tab has no process to check."},
      {R"({"operation":"navigate","name":"page","url":"HTTPS://example.com"})", "navigate needs an http:// or https:// address"},
      {R"({"operation":"navigate","name":"page","url":" https://example.com"})",
       R"({"name":"page","navigated":true,"url":"https://example.com"})"},
      {R"({"operation":"eval","name":"page","script":"  "})", "eval needs a script"},
      // The tab the navigation showed is open now: the page answers that it cannot run scripts,
      // and its text is the notice that stands where the address would be loaded.
      {R"({"operation":"eval","name":"page","script":"document.title"})",
       R"({"operation":"eval","result":"Page tabs need Windows or macOS (a native webview); this build has none"})"},
      {R"({"operation":"page_text","name":"page"})",
       R"({"operation":"page_text","result":{"text":"Page tabs need Windows or macOS (a native webview); this build has none","title":"","url":"https://example.com"}})"},
      {R"({"operation":"call","name":"page","tool":"x"})", "is a web page tab with no tools"},
      {R"({"operation":"call","name":"fixture","tool":"echo","arguments":[1]})", "arguments must be a JSON object"},
      {R"({"operation":"call","name":"fixture","tool":"   "})", "Name the plugin tool to call"},
      {R"({"operation":"remove","name":"page"})", R"("removed":true)"},
      {R"({"nope":1})", "Invalid deskloom_plugin arguments: missing field `operation`"},
  };
  for (const Case& c : cases) {
    const std::string answer = compact(ask(0, c.arguments));
    EXPECT_NE(answer.find(c.expected), std::string::npos) << c.arguments << "\n" << answer;
  }
  EXPECT_EQ(compact(ask(9, R"({"operation":"list"})")), R"("The caller's workspace no longer exists")");
  // The file holds what memory holds.
  const std::string saved = deskloom_test::read_file(settings_path);
  EXPECT_EQ(saved.find("\"page\""), std::string::npos);
  EXPECT_EQ(app.settings().workspaces[0].plugins.size(), 1u);
}

// A page tab on screen answers for what it shows: the text and title of the HTML page its plugin
// drew, the address an agent moved it to (which is never loaded here, so its text is the notice),
// and no script besides the reading of its text.
TEST_F(PluginTools, AShownPageTabAnswersForThePageItShows) {
  storage::Settings settings = two_workspaces();
  storage::WorkspacePlugin rendered;
  rendered.id = settings.allocate_agent_id();
  rendered.panel = true;
  rendered.server = fixture("rendered", "html");
  storage::WorkspacePlugin site;
  site.id = settings.allocate_agent_id();
  site.panel = true;
  site.server.name = "site";
  site.url = "https://example.com/site";
  settings.workspaces[0].plugins = {rendered, site};
  write_settings(settings);
  open();
  const std::string notice(plugin_tools::page_notice);
  // The first ask shows the tab and asks for a retry; the tab answers once it is drawn.
  const auto ask_shown = [&](std::string_view arguments) {
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    do {
      answer = compact(ask(0, arguments));
      if (answer.find("retry in a moment") == std::string::npos) break;
      for (int n = 0; n < 3; ++n) frame();
    } while (std::chrono::steady_clock::now() < deadline);
    return answer;
  };
  struct Case {
    std::string_view arguments;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"operation":"page_text","name":"rendered"})",
       R"({"operation":"page_text","result":{"text":"Hello & welcome\na page écrite\none\ntwo","title":"Fixture & page","url":""}})"},
      {R"({"operation":"eval","name":"rendered","script":"document.title"})",
       R"({"operation":"eval","result":")" + notice + R"("})"},
      {R"({"operation":"page_text","name":"site"})",
       R"({"operation":"page_text","result":{"text":")" + notice + R"(","title":"","url":"https://example.com/site"}})"},
      {R"({"operation":"navigate","name":"site","url":"https://example.org/next"})",
       R"({"name":"site","navigated":true,"url":"https://example.org/next"})"},
      {R"({"operation":"page_text","name":"site"})",
       R"({"operation":"page_text","result":{"text":")" + notice + R"(","title":"","url":"https://example.org/next"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask_shown(c.arguments), c.expected) << c.arguments;
  // The navigation moved the open tab's address field and said why nothing loads.
  const plugin_tools::PageTab* tab = app->plugins.page_tabs().find({app->settings().workspaces[0].id.value, site.id});
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->url, "https://example.org/next");
  EXPECT_EQ(tab->status, notice);
}

// The operations that change the workspace's plugins answer once their save is on disk, as the
// program saves (on the writer thread): a failed write is the answer, and nothing of the change
// stays in memory or on disk.
TEST_F(PluginTools, ChangesAnswerAfterTheirSaveAndAFailedSaveChangesNothing) {
  await_saves = false;
  auto& app = open_with_plugin();
  // The shown workspace's plugin starts at once and its tool list is saved: that save is done
  // before the changes whose saves are looked at.
  ASSERT_TRUE(frames_until([&] { return !app.settings().workspaces[0].plugins[0].tools.empty() && app.saves_pending() == 0; },
                           40s));
  namespace fault = base::fs::fault;
  struct Case {
    std::string_view arguments;
    bool failing;
    std::string expected;  // a fragment of the compact answer
  };
  const std::string failed = R"("Could not save the workspace plugins: )";
  const Case cases[] = {
      {R"({"operation":"register","name":"page","url":"https://example.com"})", true, failed},
      {R"({"operation":"update","name":"fixture","enabled":false})", true, failed},
      {R"({"operation":"remove","name":"fixture"})", true, failed},
      {R"({"operation":"register","name":"page","url":"https://example.com"})", false, R"("registered":true)"},
      {R"({"operation":"update","name":"page","enabled":false})", false, R"("updated":true)"},
      {R"({"operation":"remove","name":"page"})", false, R"("removed":true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string memory_before = app.settings().to_compact().value_or("");
    const std::string disk_before = deskloom_test::read_file(settings_path);
    std::string answer;
    std::string memory, disk;
    {
      std::optional<fault::Scoped> failing;
      if (c.failing) failing.emplace(fault::Plan{.step = fault::Step::Write, .path_contains = "workspaces.json"});
      answer = compact(ask(0, c.arguments));
      // What the answer tells is what is on disk the moment it comes.
      memory = app.settings().to_compact().value_or("");
      disk = deskloom_test::read_file(settings_path);
    }
    EXPECT_NE(answer.find(c.expected), std::string::npos) << answer;
    if (c.failing) {
      EXPECT_EQ(memory, memory_before);
      EXPECT_EQ(disk, disk_before);
    } else {
      EXPECT_NE(disk, disk_before);
      auto reread = storage::Settings::load_with_migration_from(settings_path);
      ASSERT_TRUE(reread.has_value()) << reread.error();
      EXPECT_EQ(reread->settings.workspaces[0].plugins, app.settings().workspaces[0].plugins);
    }
  }
  EXPECT_EQ(app.settings().workspaces[0].plugins.size(), 1u);
  EXPECT_TRUE(app.settings().workspaces[0].plugins[0].enabled);
}

TEST_F(PluginTools, RegisterChecksTheNewPluginInALaterFrameAndAdoptsItsTab) {
  auto& app = open_with_plugin();
  bool later = false;
  const std::string command = source("deskloom/tests/fixtures/plugins/panel_plugin.py");
  const Value answer = ask(1, fmt::format(R"({{"operation":"register","name":"second","command":"/usr/bin/python3","args":["{}"]}})", command), nullptr, &later);
  const std::string text = compact(answer);
  EXPECT_NE(text.find(R"("registered":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("server":"panel-fixture")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("tab":true)"), std::string::npos) << text;
  EXPECT_TRUE(later);
  const storage::WorkspacePlugin& entry = app.settings().workspaces[1].plugins.at(0);
  EXPECT_TRUE(entry.panel);
  EXPECT_EQ(entry.tools.size(), 6u);
  EXPECT_NE(deskloom_test::read_file(settings_path).find("\"second\""), std::string::npos);
  // The exposed tools follow the saved tool list, without the panel tool.
  std::string names;
  for (const Value& definition : plugin_tools::PluginsPart::tool_definitions(app.settings(), 1)) names += compact(definition.at("name")) + " ";
  EXPECT_EQ(names, R"("echo" "hang" "exit" "workspace" "picture" )");
  EXPECT_TRUE(plugin_tools::PluginsPart::tool_definitions(app.settings(), 7).empty());
}

// Tab files: what the window finds as it opens is kept switched off until the user enables it;
// rescans that the user or an agent asks for follow the files as they are.
TEST_F(PluginTools, TabFilesAreSwitchedOffAtStartAndRescansFollowThem) {
  const std::string plugin = source("deskloom/tests/fixtures/plugins/panel_plugin.py");
  auto write_tab = [&](std::string_view folder, std::string_view text) {
    const fs::path dir = root / "project" / ".verlith" / "tabs" / std::string(folder);
    fs::create_directories(dir);
    std::ofstream(dir / "tab.json") << text;
  };
  auto tab = [&](std::string_view name, std::string_view mode) {
    return fmt::format(R"({{"name":"{}","command":"/usr/bin/python3","args":["{}","{}"]}})", name, plugin, mode);
  };
  write_tab("one", tab("one", "normal"));
  write_settings(two_workspaces());
  auto& app = open();
  auto entries = [&] { return app.settings().workspaces[0].plugins; };
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_FALSE(entries()[0].enabled);
  EXPECT_EQ(entries()[0].manifest, ".verlith/tabs/one");
  EXPECT_NE(app.shell_state.status.find("switched off"), std::string::npos) << app.shell_state.status;
  EXPECT_NE(deskloom_test::read_file(settings_path).find(".verlith/tabs/one"), std::string::npos);
  const std::uint64_t id = entries()[0].id;

  struct Step {
    std::string_view name;
    std::function<void()> change;
    std::string_view summary;  // a fragment of the answer
  };
  const Step steps[] = {
      {"nothing changed", [] {}, R"("summary":"0 added, 0 updated, 0 removed")"},
      {"arguments changed", [&] { write_tab("one", tab("one", "every")); }, R"("summary":"0 added, 1 updated, 0 removed")"},
      {"a second file", [&] { write_tab("two", tab("two", "normal")); }, R"("summary":"1 added, 0 updated, 0 removed")"},
      {"a broken file keeps its entry", [&] { write_tab("two", "{"); }, ".verlith/tabs/two/tab.json: "},
      {"a name taken by another entry", [&] { write_tab("one", tab("two-again", "every")); write_tab("two", tab("two-again", "normal")); },
       "must be unique"},
  };
  for (const Step& step : steps) {
    step.change();
    const std::string answer = compact(ask(0, R"({"operation":"scan"})"));
    EXPECT_NE(answer.find(step.summary), std::string::npos) << step.name << ": " << answer;
  }
  // The refused rename changed nothing; the asked rescan enabled what it added.
  ASSERT_EQ(entries().size(), 2u);
  EXPECT_EQ(entries()[0].server.name, "one");
  EXPECT_EQ(entries()[0].id, id);
  EXPECT_FALSE(entries()[0].enabled);
  EXPECT_EQ(entries()[1].server.name, "two");
  EXPECT_TRUE(entries()[1].enabled);

  // At the next start a command the files changed switches its entry off again; a self-test
  // keeps that change in memory and writes nothing.
  write_tab("one", tab("one", "normal"));
  write_tab("two", tab("two", "every"));
  const std::string saved = deskloom_test::read_file(settings_path);
  close_app();
  auto& test_run = open({"deskloom", "--smoke-folder-only"});
  EXPECT_FALSE(test_run.settings().workspaces[0].plugins[1].enabled);
  EXPECT_EQ(deskloom_test::read_file(settings_path), saved);
  close_app();
  auto& reopened = open();
  EXPECT_FALSE(reopened.settings().workspaces[0].plugins[1].enabled);
  EXPECT_NE(reopened.shell_state.status.find("Loom (1)"), std::string::npos) << reopened.shell_state.status;
  EXPECT_NE(deskloom_test::read_file(settings_path), saved);
}

TEST_F(PluginTools, ACallIsAnsweredInALaterFrameWhileFramesKeepComing) {
  auto& app = open_with_plugin();
  // The window's first frames and the plugin's start are behind us before the call.
  ASSERT_TRUE(frames_until([&] { return !app.settings().workspaces[0].plugins[0].tools.empty(); })) << app.shell_state.status;
  std::size_t frames = 0;
  bool later = false;
  const Value answer = ask(0, R"({"operation":"call","name":" fixture ","tool":"echo","arguments":{"delay":1,"m":"x"}})", &frames, &later);
  EXPECT_TRUE(later);
  EXPECT_EQ(compact(answer), R"({"text":"echo: {\"delay\": 1, \"m\": \"x\"}","tool":"echo"})");
  EXPECT_GE(frames, 3u);
  EXPECT_EQ(compact(ask(0, R"({"operation":"call","name":"fixture","tool":"nothing"})")),
            R"("nothing: unknown tool nothing")");
}

// The answers' step runs before the agents' tool calls in a frame: a call that leaves a record
// asks for the later frame that looks at it, as a waiting record does every frame after.
TEST_F(PluginTools, ACallThatAnswersLaterAsksForAFrame) {
  auto& app = open_with_plugin();
  ASSERT_TRUE(frames_until([&] { return !app.settings().workspaces[0].plugins[0].tools.empty(); })) << app.shell_state.status;
  // Whatever the frames asked for so far is forgotten: only the call may ask now.
  host->context().repaint().clear();
  auto [sender, receiver] = base::oneshot<local_tools::OwnerReply>();
  app.plugins.tool_in_workspace(0, json(R"({"operation":"call","name":"fixture","tool":"echo","arguments":{}})"),
                               plugin_tools::BridgeReply{std::move(sender)});
  const auto deadline = host->context().repaint().deadline();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_LE(*deadline, host->context().now() + 0.100 + 1e-9);
  ASSERT_TRUE(frames_until([&] { return receiver.try_recv().has_value(); }));
}

TEST_F(PluginTools, ATerminalAgentCallsExposedToolsAndThePluginCallsBack) {
  auto& app = open_with_plugin();
  // The shared process lists its tools; the frame writes them into the entry.
  ASSERT_TRUE(frames_until([&] { return app.settings().workspaces[0].plugins[0].tools.size() == 6; })) << app.shell_state.status;
  const std::filesystem::path out = root / "out";
  const std::string script = fmt::format(
      "'{0}' --deskloom-tool deskloom_mcp_tools '{{}}' t-1 > '{1}.1'; "
      "'{0}' --deskloom-tool echo '{{\"message\":\"hi\"}}' e-1 > '{1}.2'; "
      "'{0}' --deskloom-tool workspace '{{}}' w-1 > '{1}.3'; "
      "'{0}' --deskloom-tool exit '{{}}' x-1 > '{1}.4'; "
      "'{0}' --deskloom-tool echo '\"text\"' e-2 > '{1}.5'; "
      "'{0}' --deskloom-tool picture '{{}}' p-1 > '{1}.6'; "
      "echo done > '{1}.done'; sleep 30",
      harness_support::executable(), out.string());
  auto launched = app.terminals.launch_terminal_at(0, 0, "Shell", "/bin/sh", {"-c", script}, false, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(launched) << launched.error();
  ASSERT_TRUE(frames_until([&] { return std::filesystem::exists(out.string() + ".done"); }, 60s)) << app.shell_state.status;
  const std::string list = deskloom_test::read_file(out.string() + ".1");
  EXPECT_NE(list.find(R"("name":"echo")"), std::string::npos) << list;
  EXPECT_EQ(list.find(R"("name":"verlith_panel")"), std::string::npos) << list;
  EXPECT_NE(deskloom_test::read_file(out.string() + ".2").find(R"(echo: {\"message\": \"hi\"})"), std::string::npos)
      << deskloom_test::read_file(out.string() + ".2");
  // The plugin's own call of the application's tools, from its workspace.
  EXPECT_NE(deskloom_test::read_file(out.string() + ".3").find(R"(\"name\":\"Loom\")"), std::string::npos)
      << deskloom_test::read_file(out.string() + ".3");
  EXPECT_NE(deskloom_test::read_file(out.string() + ".4").find("isError"), std::string::npos)
      << deskloom_test::read_file(out.string() + ".4");
  // The plugin exited; the next call restarts it, with an empty object for arguments.
  EXPECT_NE(deskloom_test::read_file(out.string() + ".5").find("echo: {}"), std::string::npos)
      << deskloom_test::read_file(out.string() + ".5");
  // A plugin's picture reaches the agent as image content.
  const std::string picture = deskloom_test::read_file(out.string() + ".6");
  EXPECT_NE(picture.find(R"("type":"image")"), std::string::npos) << picture;
  EXPECT_NE(picture.find(R"("mimeType":"image/png")"), std::string::npos) << picture;
  EXPECT_NE(picture.find("a gradient"), std::string::npos) << picture;
}

TEST_F(PluginTools, PromptButtonsAreRefusedWithASentenceAndOtherPressesPassUnchanged) {
  auto& app = open_with_plugin();
  const std::uint64_t workspace = app.settings().workspaces[0].id.value;
  struct Case {
    std::string_view form;
    std::string_view refusal;
  };
  const Case cases[] = {
      {R"({"prompt":"  "})", "The button has no prompt to send"},
      {R"({"prompt":7,"agent":"Codex 1"})", "The button has no prompt to send"},
      {R"({"prompt":"go","agent":"codex 1"})", "No running agent named \"codex 1\" in this workspace"},
      {R"({"prompt":"go"})", "Select an agent in this workspace, or give the button an agent name"},
  };
  for (const Case& c : cases) {
    plugin_panel::Request request = plugin_panel::Request::with_action("verlith:prompt");
    const Value form = json(c.form);
    for (const auto& member : form.as_object()) request.form[std::string(member.key())] = member.value();
    auto prepared = app.plugins.prompt_request(workspace, request);
    ASSERT_FALSE(prepared.has_value()) << c.form;
    EXPECT_EQ(prepared.error(), c.refusal);
  }
  plugin_panel::Request press = plugin_panel::Request::with_action("press");
  press.form["q"] = "x";
  auto passed = app.plugins.prompt_request(workspace, press);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(compact(passed->as_arguments()), R"({"action":"press","form":{"q":"x"}})");
}

TEST_F(PluginTools, TwoReferenceServersAreCalledUnderTheirExposedNames) {
  const std::filesystem::path everything =
      std::filesystem::path(source("tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js"));
  if (!std::filesystem::exists(everything)) GTEST_SKIP() << "npm test peers are not installed (make peers)";
  storage::Settings settings = two_workspaces();
  for (const char* name : {"a", "b"}) {
    storage::WorkspacePlugin entry;
    entry.id = settings.allocate_agent_id();
    entry.server = plugins::PluginServer{name, "node", {everything.string(), "stdio"}, {}};
    settings.workspaces[0].plugins.push_back(entry);
  }
  write_settings(settings);
  auto& app = open();
  // Both shared processes list their tools; the frames write them into the entries.
  ASSERT_TRUE(frames_until([&] {
    const auto& plugins = app.settings().workspaces[0].plugins;
    return !plugins[0].tools.empty() && !plugins[1].tools.empty();
  }, 60s)) << app.shell_state.status;
  std::vector<std::string> names;
  for (const Value& definition : plugin_tools::PluginsPart::tool_definitions(app.settings(), 0)) names.emplace_back(definition.at("name").as_string());
  EXPECT_NE(std::find(names.begin(), names.end(), "a_echo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "b_echo"), names.end());
  // The structured agents' tool list carries them after the application's own tools.
  const local_tools::OwnerReply list = mcp_server::tool_list_reply(plugin_tools::PluginsPart::tool_definitions(app.settings(), 0));
  EXPECT_NE(compact(list.result.value_or(Value())).find(R"("name":"a_echo")"), std::string::npos);

  auto [sender, receiver] = base::oneshot<local_tools::OwnerReply>();
  plugin_tools::Reply reply = plugin_tools::BridgeReply{std::move(sender)};
  ASSERT_TRUE(app.plugins.shared_call(0, "a_echo", json(R"({"message":"hi"})"), reply));
  std::optional<local_tools::OwnerReply> got;
  ASSERT_TRUE(frames_until([&] {
    if (auto answer = receiver.try_recv()) got = std::move(*answer);
    return got.has_value();
  }, 30s));
  EXPECT_EQ(got->class_, "applied");
  EXPECT_NE(compact(got->result.value_or(Value())).find("Echo: hi"), std::string::npos) << compact(got->result.value_or(Value()));
  // A name that is no exposed tool is left to the dispatcher, and the reply stays with the caller.
  auto [other, ignored] = base::oneshot<local_tools::OwnerReply>();
  plugin_tools::Reply kept = plugin_tools::BridgeReply{std::move(other)};
  EXPECT_FALSE(app.plugins.shared_call(0, "echo", json("{}"), kept));
  EXPECT_FALSE(std::get<plugin_tools::BridgeReply>(kept).sender.is_closed());
  EXPECT_FALSE(app.plugins.shared_call(5, "a_echo", json("{}"), kept));
}

// A structured agent's MCP server gives identical calls the same request id; with a web page tab
// registered beside the plugin, each call of the plugin's tool through the agents' plugin tool
// and under its exposed name is answered, the second as the first.
TEST_F(PluginTools, IdenticalCallsThroughAnAgentsMcpServerAreEachAnswered) {
  auto& app = open_with_plugin();
  ASSERT_TRUE(frames_until([&] { return app.settings().workspaces[0].plugins[0].tools.size() == 6; })) << app.shell_state.status;
  ASSERT_NE(compact(ask(0, R"({"operation":"register","name":"page","url":"https://example.com"})")).find(R"("kind":"page")"),
            std::string::npos);
  const local_tools::Credential credential = add_silent_agent(0, base::AgentId(990), "Kiro 1");
  ASSERT_FALSE(credential.endpoint.empty());
  // Three identical calls through deskloom_plugin, then three of the exposed tool, one line each.
  std::string lines;
  for (int id = 1; id <= 6; ++id) {
    const std::string call = id <= 3 ? R"({"name":"deskloom_plugin","arguments":{"operation":"call","name":"fixture","tool":"echo","arguments":{"m":"x"}}})"
                                     : R"({"name":"echo","arguments":{"m":"y"}})";
    lines += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{}}})", id, call) + "\\n";
  }
  const std::filesystem::path out = root / "out";
  const std::string script = fmt::format(
      "printf '{4}' | MORVANE_DESKLOOM_ENDPOINT='{2}' MORVANE_DESKLOOM_TOKEN='{3}' '{0}' --mcp-server > '{1}'; echo done > '{1}.done'",
      harness_support::executable(), out.string(), credential.endpoint, credential.token, lines);
  auto launched = app.terminals.launch_terminal_at(1, 0, "Shell", "/bin/sh", {"-c", script}, false, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(launched) << launched.error();
  ASSERT_TRUE(frames_until([&] { return std::filesystem::exists(out.string() + ".done"); }, 100s)) << app.shell_state.status;
  std::istringstream replies(deskloom_test::read_file(out));
  int count = 0;
  for (std::string line; std::getline(replies, line); ++count) {
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(R"("isError":false)"), std::string::npos);
    EXPECT_NE(line.find(count < 3 ? R"(echo: {\\\"m\\\": \\\"x\\\"})" : R"(echo: {\"m\": \"y\"})"), std::string::npos);
  }
  EXPECT_EQ(count, 6);
}

}  // namespace

}  // namespace plugin_host_test
