// The MCP client against real plugin processes: a scripted Python plugin for the protocol's
// corners, and the reference servers of the pinned MCP packages.

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/build_paths.hpp"
#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "file_test_support.hpp"
#include "plugin_client/plugin_client.hpp"
#include "wait_until.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plugin_client_test {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using plugin_client::McpClient;
using plugins::PluginServer;
using file_test::TempDir;
using file_test::write_file;

// One tool call and what it answers: its text, or the refusal's sentence.
struct CallCase {
  std::string tool;
  json::value arguments;
  bool ok;
  std::string text;
};

void expect_calls(McpClient& client, const std::vector<CallCase>& cases, std::chrono::seconds timeout) {
  for (const auto& c : cases) {
    auto answer = client.call_tool(c.tool, c.arguments, timeout);
    ASSERT_EQ(answer.has_value(), c.ok) << c.tool << ": " << (answer ? *answer : answer.error());
    EXPECT_EQ(c.ok ? *answer : answer.error(), c.text) << c.tool;
  }
}

std::string source(std::string_view relative) { return std::string(build_paths::source_dir()) + "/" + std::string(relative); }

PluginServer fixture(std::string mode = "normal") {
  return PluginServer{"fixture", "/usr/bin/python3", {source("runtime/tests/fixture_mcp_plugin.py"), std::move(mode)}, {}};
}

fs::path peers() { return source("tests/peers/node_modules/@modelcontextprotocol"); }
bool peers_installed() { return fs::exists(peers() / "server-everything/dist/index.js"); }

// One of our own plugins on the MCP SDK's server, under tests/peers so that the SDK resolves.
PluginServer sdk_plugin(std::string name, std::string_view file) {
  return PluginServer{std::move(name), "node", {source("tests/peers/plugins/" + std::string(file))}, {}};
}

PluginServer everything(std::string name) {
  return PluginServer{std::move(name), "node", {(peers() / "server-everything/dist/index.js").string(), "stdio"}, {}};
}

class PluginClient : public ::testing::Test {
 protected:
  TempDir folder{"plugin-client"};

  McpClient start(const PluginServer& plugin, const base::process::EnvPairs& extra = {}) {
    auto client = McpClient::start_with_env(plugin, folder.path(), extra, 20s);
    EXPECT_TRUE(client) << client.error();
    return std::move(*client);
  }
};

TEST_F(PluginClient, HandshakeListAndCalls) {
  auto client = start(fixture());
  EXPECT_EQ(client.server_name(), "fixture");
  EXPECT_EQ(client.server_version(), "1.2.3");
  EXPECT_EQ(client.protocol_version(), "2024-11-05");

  auto tools = client.list_tools(5s);
  ASSERT_TRUE(tools) << tools.error();
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0], (plugin_client::Tool{"echo", "Echoes its message.", json::object{{"type", "object"}}}));
  EXPECT_EQ((*tools)[1].input_schema, json::value(nullptr));
  EXPECT_EQ((*tools)[2].description, "");

  const std::vector<CallCase> cases{
      {"echo", json::object{{"message", "hi"}}, true, "hi"},
      {"mixed", json::object{}, true, "a\nb"},
      {"mixed", json::object{{"error", true}}, false, "a\nb"},
      {"empty-error", json::object{}, false, "The tool reported an error"},
      {"bad", json::object{}, false, "tools/call: bad"},
      {"bad-bare", json::object{}, false, "tools/call: error"},
      {"junk", json::object{}, true, "after junk"},
      {"ask", json::object{}, true,
       R"({"error":{"code":-32601,"message":"Deskloom does not serve this request"},"id":7,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32601,"message":"Deskloom does not serve this request"},"id":null,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32601,"message":"Deskloom does not serve this request"},"id":"x","jsonrpc":"2.0"})"},
      {"nothing-like-it", json::object{}, false, "unknown tool nothing-like-it"},
  };
  expect_calls(client, cases, 5s);
  EXPECT_TRUE(client.is_alive());
}

// An answer's pictures are kept beside its text, rebuilt from their data and type.
TEST_F(PluginClient, ToolContentKeepsThePictures) {
  auto client = start(fixture());
  auto answer = client.call_tool_content("mixed", json::object{}, 5s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "a\nb");
  ASSERT_EQ(answer->images.size(), 1u);
  EXPECT_EQ(answer->images[0], (json::value(json::object{{"data", "AAAA"}, {"mimeType", "image/png"}, {"type", "image"}})));
  auto refused = client.call_tool_content("mixed", json::object{{"error", true}}, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a\nb");
}

TEST_F(PluginClient, HandshakeWithoutServerInfoLeavesTheNamesEmpty) {
  auto client = start(fixture("bare"));
  EXPECT_EQ(client.server_name(), "");
  EXPECT_EQ(client.server_version(), "");
}

TEST_F(PluginClient, AStringIdIsNoAnswerAndTheClientStaysUsable) {
  auto client = start(fixture());
  auto answer = client.call_tool("string-id", json::object{}, 700ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The plugin did not answer tools/call within 0 s");
  EXPECT_EQ(*client.call_tool("echo", json::object{{"message", "still"}}, 5s), "still");
}

// A notification is kept as its method alone: the rest is never held.
json::value kept_as(int n) { return json::object{{"method", "notifications/message/" + std::to_string(n)}}; }

TEST_F(PluginClient, NotificationsAreKeptInOrderAndBounded) {
  auto client = start(fixture());
  ASSERT_TRUE(client.call_tool("notify", json::object{{"count", 3}}, 5s));
  auto kept = client.take_notifications();
  ASSERT_EQ(kept.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kept[i], kept_as(i));
  EXPECT_TRUE(client.take_notifications().empty());

  ASSERT_TRUE(client.call_tool("notify", json::object{{"count", 100000}}, 60s));
  kept = client.take_notifications();
  ASSERT_EQ(kept.size(), plugin_client::max_kept_notifications);
  EXPECT_EQ(kept.back(), kept_as(99999));
  EXPECT_EQ(kept.front(), kept_as(100000 - 1024));

  ASSERT_TRUE(client.call_tool("refresh", json::object{}, 5s));
  EXPECT_TRUE(client.refresh_requested());
  EXPECT_FALSE(client.refresh_requested());
}

TEST_F(PluginClient, FramesUpToFourMebibytesAndNotOneByteMore) {
  auto client = start(fixture());
  auto fits = client.call_tool("frame", json::object{{"size", plugin_client::max_frame_bytes}}, 20s);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(client.take_notifications().size(), 1u);
  auto over = client.call_tool("frame", json::object{{"size", plugin_client::max_frame_bytes + 1}}, 20s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "The plugin sent a frame over 4 MiB");
  // The stream is gone for good: the owner must start the plugin anew.
  EXPECT_FALSE(client.is_alive());
}

std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A plugin that sends large notifications faster than its owner looks: what waits for the owner
// stays within the queue's byte bound, and the plugin is read no further, with the sentence that
// says why, instead of the program's memory growing with the flood.
TEST_F(PluginClient, AFloodOfLargeNotificationsEndsThePluginWithinTheQueueBound) {
  // Resets the peak of the resident memory to what is resident now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t resident_before = peak_resident_bytes();
  auto client = start(fixture());
  const std::size_t frame = plugin_client::max_frame_bytes - 1024;
  ASSERT_EQ(*client.call_tool("flood", json::object{{"size", frame}}, 20s), "flooding");
  // The owner looks now and then, as a panel's worker does between its jobs, each time later.
  auto pause = 100ms;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !client.exit_message() && std::chrono::steady_clock::now() < deadline; pause = std::min(pause * 2, 3200ms)) {
    std::this_thread::sleep_for(pause);
    for (const json::value& kept : client.take_notifications())
      EXPECT_EQ(kept, (json::value(json::object{{"method", "notifications/flood"}})));
  }
  EXPECT_EQ(client.exit_message().value_or("still reading"), plugin_client::flood_sentence);
  EXPECT_FALSE(client.is_alive());
  EXPECT_LE(client.queued_bytes_peak(), plugin_client::max_queued_bytes);
  EXPECT_GE(client.queued_bytes_peak(), frame);
  const std::size_t growth = peak_resident_bytes() - resident_before;
  std::printf("queued bytes at most %zu; resident memory grew by at most %zu MiB\n", client.queued_bytes_peak(),
              growth >> 20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A line being read, its repaired copy and its parsed form, and the queue: never the flood.
  EXPECT_LT(growth, std::size_t{96} << 20);
#endif
}

TEST_F(PluginClient, AFloodOfStandardErrorNeverStallsTheAnswers) {
  auto client = start(fixture());
  auto answer = client.call_tool("stderr-flood", json::object{}, 60s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "flooded");
}

TEST_F(PluginClient, ExitsAndSilenceAreReportedWithTheirSentences) {
  auto early = McpClient::start_with_env(fixture("exit-in-handshake"), folder.path(), {}, 20s);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "The plugin exited: cannot open the mailbox");

  auto silent = McpClient::start_with_env(fixture("silent"), folder.path(), {}, 1500ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "The plugin did not answer initialize within 1 s");

  auto client = start(fixture());
  auto gone = client.call_tool("exit", json::object{}, 10s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "The plugin exited: leaving now");
  EXPECT_FALSE(client.is_alive());

  // A process that died is not alive even before its closing sentence was read.
  auto killed = start(fixture());
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  test_support::wait_until([&] { return !killed.is_alive(); }, 30s);
  EXPECT_FALSE(killed.is_alive());
}

TEST_F(PluginClient, StartRefusalsComeBeforeAnyProcess) {
  struct Case {
    PluginServer plugin;
    fs::path folder;
    std::string sentence;
  };
  const std::vector<Case> cases{
      {PluginServer{"Bad", "x", {}, {}}, folder.path(), "Plugin names use lower-case letters, digits, - and _"},
      {fixture(), folder.path() / "missing", "The workspace folder does not exist"},
      {PluginServer{"p", "/no/such/plugin", {}, {}}, folder.path(), "Could not start /no/such/plugin: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto client = McpClient::start_with_env(c.plugin, c.folder, {}, 5s);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), c.sentence);
  }
}

TEST_F(PluginClient, ThePluginsOwnVariablesWinOverExtraPairs) {
  auto plugin = fixture();
  plugin.env["SHARED"] = "plugin";
  auto client = start(plugin, {{"SHARED", "extra"}, {"ONLY_EXTRA", "yes"}});
  EXPECT_EQ(*client.call_tool("env", json::object{{"name", "SHARED"}}, 5s), "plugin");
  EXPECT_EQ(*client.call_tool("env", json::object{{"name", "ONLY_EXTRA"}}, 5s), "yes");
}

TEST_F(PluginClient, ProbeReportsTheOfferAndEndsTheProcess) {
  auto report = plugin_client::probe(fixture(), folder.path(), 15s);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->server_name, "fixture");
  EXPECT_EQ(report->tools.size(), 3u);
  EXPECT_TRUE(report->has_panel());
  plugin_client::ProbeReport near{"", "", "", {{"Verlith_panel", "", nullptr}, {"verlith_panel2", "", nullptr}}};
  EXPECT_FALSE(near.has_panel());
}

TEST(PluginClientLines, ClassificationOfMessages) {
  struct Case {
    std::string line;
    std::optional<plugin_client::MessageKind> kind;
  };
  using K = plugin_client::MessageKind;
  const std::vector<Case> cases{
      {R"({"id":1,"result":{}})", K::Answer},
      {R"({"id":"1","result":{}})", K::Other},
      {R"({"id":1.5,"result":{}})", K::Other},
      {R"({"method":"m"})", K::Notification},
      {R"({"method":"m","id":null})", K::Request},
      {R"({"method":"m","id":7})", K::Request},
      {"[1,2]", K::Other},
      {"  \t ", std::nullopt},
      {"log line", std::nullopt},
      {"\xff{\"method\":\"m\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto message = plugin_client::read_line(c.line);
    ASSERT_EQ(message.has_value(), c.kind.has_value()) << c.line;
    if (message) EXPECT_EQ(plugin_client::classify(*message), *c.kind) << c.line;
  }
}

TEST_F(PluginClient, ReferenceServerEverything) {
  if (!peers_installed()) GTEST_SKIP() << "make peers";
  auto a = start(everything("a"));
  EXPECT_EQ(a.server_name(), "mcp-servers/everything");
  auto tools = a.list_tools(20s);
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_GT(tools->size(), 5u);
  // Once the handshake ends it adds tools and announces a changed list before it answers the list
  // request: the announcement is kept from that request's wait.
  auto kept = a.take_notifications();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front().at("method"), "notifications/tools/list_changed");

  const std::vector<CallCase> cases{
      {"echo", json::object{{"message", "hello"}}, true, "Echo: hello"},
      {"no-such-tool", json::object{}, false, "MCP error -32602: Tool no-such-tool not found"},
      // Two texts around an image: the image is left out, the texts joined by a line feed.
      {"get-tiny-image", json::object{}, true, "Here's the image you requested:\nThe image above is the MCP logo."},
      // Only the content's text counts; the structured copy beside it is not read.
      {"get-structured-content", json::object{{"location", "Chicago"}}, true,
       R"({"temperature":36,"conditions":"Light rain / drizzle","humidity":82})"},
  };
  expect_calls(a, cases, 20s);

  auto plugin = everything("b");
  plugin.env["PRECEDENCE"] = "plugin";
  auto b = start(plugin, {{"PRECEDENCE", "extra"}, {"ONLY_EXTRA", "extra"}});
  auto env = b.call_tool("get-env", json::object{}, 20s);
  ASSERT_TRUE(env) << env.error();
  auto variables = base::json::parse(*env);
  ASSERT_TRUE(variables && variables->is_object()) << env->substr(0, 400);
  EXPECT_EQ(variables->at("PRECEDENCE"), "plugin");
  EXPECT_EQ(variables->at("ONLY_EXTRA"), "extra");
  // The application's own environment is inherited.
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(variables->at("PATH").as_string(), std::getenv("PATH"));
}

TEST_F(PluginClient, ReferenceServerFilesystemRefusesOutsideItsRoots) {
  if (!peers_installed()) GTEST_SKIP() << "make peers";
  write_file(folder.path() / "note.txt", "inside");
  PluginServer plugin{"files", "node", {(peers() / "server-filesystem/dist/index.js").string(), folder.path().string()}, {}};
  auto client = start(plugin);
  auto inside = client.call_tool("read_text_file", json::object{{"path", (folder.path() / "note.txt").string()}}, 20s);
  ASSERT_TRUE(inside) << inside.error();
  // The answer also holds {"structuredContent":{"content":"inside"}}, which is not read.
  EXPECT_EQ(*inside, "inside");
  auto outside = client.call_tool("read_text_file", json::object{{"path", "/etc/hostname"}}, 20s);
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().find("Access denied"), std::string::npos) << outside.error();
}

TEST_F(PluginClient, AnSdkServerAskingForRootsMidCallReceivesTheRefusal) {
  if (!peers_installed()) GTEST_SKIP() << "make peers";
  auto client = start(sdk_plugin("roots", "roots_asker.mjs"));
  EXPECT_EQ(client.server_name(), "roots-asker");
  // The SDK numbers its own requests from 0; the refusal carries that id back, and the call goes on.
  auto answer = client.call_tool("ask_roots", json::object{}, 20s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"code":-32601,"message":"MCP error -32601: Deskloom does not serve this request"})");
  EXPECT_TRUE(client.is_alive());
}

TEST_F(PluginClient, AnSdkPanelPluginAsksToBeDrawnAnew) {
  if (!peers_installed()) GTEST_SKIP() << "make peers";
  auto client = start(sdk_plugin("ticker", "panel_refresh.mjs"));
  EXPECT_FALSE(client.refresh_requested());
  // Asked during a call: the notification is kept while the call waits for its answer.
  EXPECT_EQ(*client.call_tool("poke", json::object{}, 20s), "poked");
  EXPECT_TRUE(client.refresh_requested());
  EXPECT_FALSE(client.refresh_requested());
  // Asked between calls, while nobody waits: the owner's next look finds it.
  auto view = client.call_tool("verlith_panel", json::object{}, 20s);
  ASSERT_TRUE(view) << view.error();
  EXPECT_NE(view->find("renders: 1"), std::string::npos) << *view;
  EXPECT_TRUE(test_support::wait_until([&] { return client.refresh_requested(); }, 30s));
}

}  // namespace

}  // namespace plugin_client_test
