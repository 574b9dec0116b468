// The Codex overrides of a plugin as the pinned Codex and Python's TOML reader understand them.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/build_paths.hpp"
#include "base/fs/fd.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "file_test_support.hpp"
#include "plugins/handover.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace plugins_codex_config_test {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using plugins::PluginServer;

std::string run(std::string program, std::vector<std::string> args, base::process::EnvPairs env = {}) {
  base::process::SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.env.set = std::move(env);
  options.stderr_mode = base::process::Stdio::Null;
  auto child = base::process::spawn(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto out = base::fs::read_to_end(child->stdout_pipe().get(), 16 << 20);
  EXPECT_TRUE(out) << out.error();
  auto status = child->wait();
  EXPECT_TRUE(status && status->success());
  return out ? *out : std::string();
}

const std::vector<PluginServer>& tricky_servers() {
  static const std::vector<PluginServer> servers{
      {"tabs", "run\tthis\x7f", {"a\x1b[0m", "q\"u\\o", ""}, {{"B", "line\nbreak\r"}, {"A", "Grüße ✓"}}},
      {"plain-1", "/usr/bin/env", {}, {}},
  };
  return servers;
}

json::object expected_transport(const PluginServer& server) {
  json::array args;
  for (const auto& arg : server.args) args.emplace_back(arg);
  json::object env;
  for (const auto& [name, value] : server.env) env[name] = value;
  return json::object{{"command", server.command}, {"args", std::move(args)}, {"env", std::move(env)}};
}

TEST(PluginCodexConfig, CodexReadsEveryOverrideExactly) {
  const fs::path codex = fs::path(build_paths::source_dir()) / "tests/peers/node_modules/.bin/codex";
  if (!fs::exists(codex)) GTEST_SKIP() << "make peers";
  file_test::TempDir home("plugin-codex-home");
  std::vector<std::string> args;
  for (const auto& server : tricky_servers()) {
    auto overrides = plugins::codex_overrides(server);
    args.insert(args.end(), overrides.begin(), overrides.end());
  }
  args.insert(args.end(), {"mcp", "list", "--json"});
  const std::string out = run(codex.string(), args, {{"CODEX_HOME", home.path().string()}});
  auto listed = base::json::parse(out.substr(out.find('[')));
  ASSERT_TRUE(listed) << listed.error() << "\n" << out;
  ASSERT_EQ(listed->as_array().size(), tricky_servers().size());
  for (const auto& server : tricky_servers()) {
    const json::value* found = nullptr;
    for (const auto& entry : listed->as_array())
      if (entry.at("name") == server.name.c_str()) found = &entry;
    ASSERT_TRUE(found) << server.name;
    const auto& transport = found->at("transport").as_object();
    const auto expected = expected_transport(server);
    for (const char* key : {"command", "args", "env"})
      EXPECT_EQ(transport.at(key), expected.at(key)) << server.name << " " << key;
  }
}

TEST(PluginCodexConfig, PythonTomlReadsTheSameValues) {
  file_test::TempDir folder("plugin-toml");
  std::string document = "[mcp_servers]\n";
  for (const auto& server : tricky_servers()) {
    auto overrides = plugins::codex_overrides(server);
    for (std::size_t i = 1; i < overrides.size(); i += 2)
      document += overrides[i].substr(std::string("mcp_servers.").size()) + "\n";
  }
  file_test::write_file(folder.path() / "c.toml", document);
  const std::string out = run("/usr/bin/python3",
                              {"-c",
                               "import json,sys,tomllib;"
                               "print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))['mcp_servers'],ensure_ascii=False))",
                               (folder.path() / "c.toml").string()});
  auto read = base::json::parse(out);
  ASSERT_TRUE(read) << read.error() << "\n" << document;
  for (const auto& server : tricky_servers()) EXPECT_EQ(read->at(server.name), expected_transport(server)) << server.name;
}

}  // namespace

}  // namespace plugins_codex_config_test
