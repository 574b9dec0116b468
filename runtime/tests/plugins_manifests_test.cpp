// Plugins defined by a workspace's files: tab manifests and ".mcp.json".

#include <gtest/gtest.h>

#include <filesystem>

#include "file_test_support.hpp"
#include "plugins/manifests.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plugins_manifests_test {

namespace {

namespace fs = std::filesystem;
using file_test::write_file;
using plugins::PluginServer;

// GoogleTest makes a new fixture for each test, so each one starts with an empty workspace folder.
// tab() writes its text unchecked, which lets the tests store broken manifests.
class TabManifests : public ::testing::Test {
 protected:
  file_test::TempDir folder{"plugin-tabs"};
  fs::path tabs() const { return folder.path() / ".verlith/tabs"; }
  void tab(const std::string& name, const std::string& text) {
    fs::create_directories(tabs() / name);
    write_file(tabs() / name / "tab.json", text);
  }
};

TEST_F(TabManifests, ScanFindsSortedFoldersWithAManifest) {
  // A workspace without the tabs folder is normal and gives an empty list.
  EXPECT_TRUE(plugins::scan_tab_manifests(folder.path()).empty());
  fs::create_directories(folder.path() / ".verlith");
  // A file in the place of the folder gives an empty list too. It has to be removed again before
  // tab() can create folders there.
  write_file(tabs(), "a file");
  EXPECT_TRUE(plugins::scan_tab_manifests(folder.path()).empty());
  fs::remove(tabs());

  tab("mail", R"({"name":"mail","command":"node","args":["server.js"]})");
  tab("Zed", R"({"name":"zed","url":"https://example.org"})");
  tab("typo", R"({"name":"t","comand":"x"})");
  tab("nameless", R"({"command":"x"})");
  // 0xe9 is a letter in Latin-1 but an incomplete sequence in UTF-8.
  tab("latin1", "{\"name\":\"\xe9\"}");
  // These three are passed over without an error: a folder with no manifest, one whose "tab.json"
  // is itself a folder, and a file lying directly among the tabs.
  fs::create_directories(tabs() / "empty");
  fs::create_directories(tabs() / "folder-manifest/tab.json");
  write_file(tabs() / "loose.json", "{}");

  auto found = plugins::scan_tab_manifests(folder.path());
  std::vector<std::string> paths;
  for (const auto& f : found) paths.push_back(f.path);
  // The order is by bytes, so "Zed" comes before the lower-case names. Folders with a broken
  // manifest stay in the list and carry their error.
  EXPECT_EQ(paths, (std::vector<std::string>{".verlith/tabs/Zed", ".verlith/tabs/latin1", ".verlith/tabs/mail",
                                             ".verlith/tabs/nameless", ".verlith/tabs/typo"}));
  // std::get throws when the manifest was read successfully, so an unexpected success fails the
  // test.
  auto error_of = [&](std::size_t i) { return std::get<std::string>(found[i].manifest); };
  EXPECT_EQ(error_of(1), "stream did not contain valid UTF-8");
  EXPECT_TRUE(error_of(3).starts_with("tab.json is not valid: missing field `name`")) << error_of(3);
  EXPECT_TRUE(error_of(4).starts_with("tab.json is not valid: unknown field `comand`")) << error_of(4);
  const auto& mail = std::get<plugins::TabManifest>(found[2].manifest);
  // The manifest sets neither field, so these are the defaults.
  EXPECT_TRUE(mail.panel);
  EXPECT_FALSE(mail.private_);
}

TEST_F(TabManifests, ScanKeepsTheFirstThirtyTwo) {
  // The two-digit numbers make name order the same as number order, so the first 32 of the 40 are
  // t00 to t31.
  for (int i = 0; i < 40; ++i) tab(fmt::format("t{:02}", i), R"({"name":"t"})");
  auto found = plugins::scan_tab_manifests(folder.path());
  ASSERT_EQ(found.size(), 32u);
  EXPECT_EQ(found.back().path, ".verlith/tabs/t31");
}

TEST_F(TabManifests, ResolveFindsScriptsInTheTabFolder) {
  fs::create_directories(tabs() / "mail/lib");
  write_file(tabs() / "mail/server.js", "");
  write_file(tabs() / "mail/lib/util.js", "");
  plugins::TabManifest manifest;
  manifest.name = "  mail ";
  manifest.command = " node ";
  // An argument that names a file in the tab's folder becomes its full path, also in a subfolder.
  // The others stay as they are: options, "8080", which is no file there, an absolute path, and
  // the empty argument, which joined to the folder would name the folder itself.
  manifest.args = {"server.js", "--port", "8080", "lib/util.js", "-server.js", "/etc/hostname", ""};
  auto server = manifest.resolve(folder.path(), ".verlith/tabs/mail");
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->name, "mail");
  EXPECT_EQ(server->command, "node");
  const auto dir = (folder.path() / ".verlith/tabs/mail").string();
  EXPECT_EQ(server->args, (std::vector<std::string>{dir + "/server.js", "--port", "8080", dir + "/lib/util.js",
                                                    "-server.js", "/etc/hostname", ""}));

  struct Case {
    std::string name, command, url;
    std::string result;  // empty: accepted
  };
  // A url can stand in for the command, but one of blanks counts as empty. The name is checked for
  // pages as well.
  const std::vector<Case> cases{
      {"page", "", "https://example.org", ""},
      {"page", "", "   ", "Enter the command that starts the plugin"},
      {"page", "", "", "Enter the command that starts the plugin"},
      {"Page", "", "https://x", "Plugin names use lower-case letters, digits, - and _"},
  };
  for (const auto& c : cases) {
    plugins::TabManifest m;
    m.name = c.name;
    m.command = c.command;
    m.url = c.url;
    auto resolved = m.resolve(folder.path(), ".verlith/tabs/page");
    EXPECT_EQ(resolved ? std::string() : resolved.error(), c.result) << c.name << " " << c.url;
  }
}

TEST(McpJsonImport, StandardStreamServersAreImportedOthersLeftOutWithTheirReason) {
  // "zeta" has no type and is accepted for its command; its number 5 and the variable N are
  // dropped because they are not strings, yet the server is kept. "nocmd" claims stdio but has no
  // command, so it gets the same reason as "remote".
  auto imported = plugins::import_mcp_json(R"({"mcpServers":{
      "zeta":{"command":"node","args":["z.js",5,"x"],"env":{"K":"V","N":1}},
      "remote":{"type":"sse","url":"https://x"},
      "alpha":{"type":"stdio","command":"python3"},
      "Upper":{"command":"x"},
      "nocmd":{"type":"stdio"}}})");
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_EQ(imported->plugins.size(), 2u);
  // The results are sorted by name, not in the order of the file, and so is the list of those left
  // out, with upper case first.
  EXPECT_EQ(imported->plugins[0], (PluginServer{"alpha", "python3", {}, {}}));
  EXPECT_EQ(imported->plugins[1], (PluginServer{"zeta", "node", {"z.js", "x"}, {{"K", "V"}}}));
  EXPECT_EQ(imported->left_out,
            (std::vector<std::string>{"Upper (Plugin names use lower-case letters, digits, - and _)",
                                      "nocmd (not a stdio server)", "remote (not a stdio server)"}));

  // A wrong top level, a wrong type and a missing key share one message.
  for (const char* text : {"[]", R"({"mcpServers":[]})", R"({"servers":{}})"}) {
    auto refused = plugins::import_mcp_json(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), "The file has no \"mcpServers\" object");
  }
  auto not_json = plugins::import_mcp_json("{");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with("Not valid JSON: ")) << not_json.error();
  // An empty object is a valid file with nothing to import, unlike a missing one.
  auto empty = plugins::import_mcp_json(R"({"mcpServers":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->plugins.empty() && empty->left_out.empty());
}

}  // namespace

}  // namespace plugins_manifests_test
