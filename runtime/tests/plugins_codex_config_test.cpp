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

// Runs a program to its end and returns what it wrote to standard output. Failures are recorded
// with EXPECT rather than thrown: a failed spawn or read gives an empty string, while a non-zero
// exit fails the test but still returns the output. Standard error is discarded, so messages there
// do not mix with the text to be parsed.
std::string run(std::string program, std::vector<std::string> args, base::process::EnvPairs env = {}) {
  base::process::SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.env.set = std::move(env);
  options.stderr_mode = base::process::Stdio::Null;
  auto child = base::process::spawn(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  // The pipe is drained before the wait: a child with more output than the pipe holds would block
  // on writing and never exit. The limit is 16 MiB.
  auto out = base::fs::read_to_end(child->stdout_pipe().get(), 16 << 20);
  EXPECT_TRUE(out) << out.error();
  auto status = child->wait();
  EXPECT_TRUE(status && status->success());
  return out ? *out : std::string();
}

// Values that break naive quoting: a tab, DEL, ESC, quotes, a backslash, an empty argument, line
// breaks and non-ASCII text. The second server has no variables, so it covers the form without a
// shell. An index into this list is also the position that goes into the names of the carried
// variables.
const std::vector<PluginServer>& tricky_servers() {
  static const std::vector<PluginServer> servers{
      {"tabs", "run\tthis\x7f", {"a\x1b[0m", "q\"u\\o", ""}, {{"B", "line\nbreak\r"}, {"A", "Grüße ✓"}}},
      {"plain-1", "/usr/bin/env", {}, {}},
  };
  return servers;
}

// What Codex should make of a server's overrides: the server as it is when it has no variables,
// else the shell that starts it, with the variables named in "env_vars".
json::object expected_transport(const PluginServer& server, std::size_t position) {
  json::array args;
  json::object out{{"env", json::object{}}};
  if (!server.env.empty()) {
    json::array carried;
    // The position is part of the name, so it must be the index that all_overrides passes for the
    // same server.
    for (const auto& [name, value] : server.env) carried.emplace_back(plugins::codex_value_name(position, name));
    out["env_vars"] = std::move(carried);
    out["command"] = plugins::shell_program;
    // The null holds index 1, the place of the shell's script, which callers replace with the
    // script they read back. The plugin's command comes right after it, where the shell takes it
    // as $0, and the arguments added below become "$@".
    args = {"-c", nullptr, server.command.c_str()};
  } else {
    out["command"] = server.command;
  }
  for (const auto& arg : server.args) args.emplace_back(arg);
  out["args"] = std::move(args);
  return out;
}

// Joins the command line overrides of the servers, a flat run of "-c" and assignment pairs. The
// values in the overrides' env are not passed on, since reading the configuration back needs just
// the variable names.
std::vector<std::string> all_overrides(const std::vector<PluginServer>& servers) {
  std::vector<std::string> args;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto overrides = plugins::codex_overrides(servers[i], i).args;
    args.insert(args.end(), overrides.begin(), overrides.end());
  }
  return args;
}

fs::path codex_program() { return fs::path(build_paths::source_dir()) / "tests/peers/node_modules/.bin/codex"; }

// Each server as `codex mcp list --json` reads it back from the overrides.
json::array listed_transports(const std::vector<PluginServer>& servers, const fs::path& home) {
  auto args = all_overrides(servers);
  args.insert(args.end(), {"mcp", "list", "--json"});
  // An own CODEX_HOME keeps the configuration of whoever runs the tests out of the listing.
  const std::string out = run(codex_program().string(), args, {{"CODEX_HOME", home.string()}});
  // Text printed ahead of the JSON array is cut off.
  auto listed = base::json::parse(out.substr(out.find('[')));
  EXPECT_TRUE(listed) << listed.error() << "\n" << out;
  json::array transports;
  for (const auto& server : servers) {
    // Stays null when Codex does not list the server. The null is still pushed, so that
    // transports[i] belongs to servers[i]; callers skip it, as the failure is already recorded
    // here.
    json::value found;
    if (listed)
      for (const auto& entry : listed->as_array())
        if (entry.at("name") == server.name.c_str()) found = entry.at("transport");
    EXPECT_TRUE(found.is_object()) << server.name;
    transports.push_back(std::move(found));
  }
  return transports;
}

TEST(PluginCodexConfig, CodexReadsEveryOverrideExactly) {
  // Codex is an optional peer, so without it the test is skipped instead of failing.
  if (!fs::exists(codex_program())) GTEST_SKIP() << "make peers";
  file_test::TempDir home("plugin-codex-home");
  const auto transports = listed_transports(tricky_servers(), home.path());
  for (std::size_t i = 0; i < tricky_servers().size(); ++i) {
    const PluginServer& server = tricky_servers()[i];
    if (!transports[i].is_object()) continue;
    const auto& transport = transports[i].as_object();
    auto expected = expected_transport(server, i);
    // The shell's script is the launch's own business: the next test runs it.
    if (!server.env.empty()) expected["args"].as_array()[1] = transport.at("args").as_array().at(1);
    // The loop goes over the expected keys, so further fields that Codex adds to a transport do
    // not fail the test.
    for (const auto& [key, value] : expected) EXPECT_EQ(transport.at(key), value) << server.name << " " << key;
  }
}

// The launch Codex makes of the overrides, made here as Codex makes it (the listed command and
// arguments; of the environment only the "env_vars" it forwards): the plugin gets its own command
// line, with shell characters left as they are, and its own variables under their own names.
TEST(PluginCodexConfig, TheShellStartsThePluginWithItsOwnArgumentsAndVariables) {
  if (!fs::exists(codex_program())) GTEST_SKIP() << "make peers";
  // With "-c", Python sets sys.argv[0] to "-c", so argv[1:] is what follows the script in the
  // plugin's arguments. The output is one JSON object with those arguments and the whole
  // environment the plugin sees.
  const std::string reporter = "import json,os,sys; print(json.dumps({'argv': sys.argv[1:], 'env': dict(os.environ)}))";
  // Both servers set A to different values, which shows that neither gets the other's. "$HOME" and
  // "`id`" would change if a shell expanded them, and the useless PATH does no harm because the
  // commands are absolute.
  const std::vector<PluginServer> servers{
      {"reporter", "/usr/bin/python3", {"-c", reporter, "a\x1b[0m", "q\"u\\o", "", "$HOME", "`id`", "-x"},
       {{"B", "line\nbreak\r"}, {"A", "Grüße ✓ $HOME"}, {"PATH", "/nowhere"}}},
      {"other", "/usr/bin/python3", {"-c", reporter}, {{"A", "the other plugin's"}}},
  };
  file_test::TempDir home("plugin-codex-launch");
  const auto transports = listed_transports(servers, home.path());
  // Goes through the environment entry and back, as a real handover does. The values come out
  // under names with each server's position, and these match the listed "env_vars" because both
  // sides number the same list.
  const auto handed = plugins::codex_overrides_from_env({*plugins::env_entry(servers)});
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (!transports[i].is_object()) continue;
    const auto& transport = transports[i].as_object();
    std::vector<std::string> args;
    for (const auto& arg : transport.at("args").as_array()) args.emplace_back(arg.as_string());
    base::process::EnvPairs env;
    for (const auto& name : transport.at("env_vars").as_array())
      if (const std::string* value = base::process::find_env(handed.env, name.as_string())) env.emplace_back(name.as_string(), *value);
    base::process::SpawnOptions options;
    options.program = std::string(transport.at("command").as_string());
    options.args = std::move(args);
    // The child starts with nothing but the forwarded variables. With the test's own environment
    // inherited, a variable missing from "env_vars" could go unnoticed.
    options.env.inherit = false;
    options.env.set = std::move(env);
    auto child = base::process::spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto out = base::fs::read_to_end(child->stdout_pipe().get(), 1 << 20);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(child->wait());
    auto report = base::json::parse(*out);
    ASSERT_TRUE(report) << report.error() << "\n" << *out;
    json::array argv;
    // Skips "-c" and the script, which Python takes for itself.
    for (std::size_t a = 2; a < servers[i].args.size(); ++a) argv.emplace_back(servers[i].args[a]);
    EXPECT_EQ(report->at("argv"), argv) << servers[i].name;
    for (const auto& [name, value] : servers[i].env) EXPECT_EQ(report->at("env").at(name), value.c_str()) << name;
    // The shell must also have unset the carrying names before it started the plugin.
    for (const auto& [name, value] : report->at("env").as_object())
      EXPECT_FALSE(name.starts_with(plugins::codex_value_prefix)) << name;
  }
}

// Checks the overrides against a second TOML reader; this needs no Codex, so it runs where the
// tests above are skipped.
TEST(PluginCodexConfig, PythonTomlReadsTheSameValues) {
  file_test::TempDir folder("plugin-toml");
  // The assignments are put under one table header, so their common prefix is cut off:
  // "mcp_servers.plain-1.args=[]" becomes the line "plain-1.args=[]".
  std::string document = "[mcp_servers]\n";
  const auto overrides = all_overrides(tricky_servers());
  // Odd indexes hold the assignments, even ones the "-c" before them.
  for (std::size_t i = 1; i < overrides.size(); i += 2)
    document += overrides[i].substr(std::string("mcp_servers.").size()) + "\n";
  file_test::write_file(folder.path() / "c.toml", document);
  // tomllib takes files opened in binary mode only, hence 'rb'.
  const std::string out = run("/usr/bin/python3",
                              {"-c",
                               "import json,sys,tomllib;"
                               "print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))['mcp_servers'],ensure_ascii=False))",
                               (folder.path() / "c.toml").string()});
  auto read = base::json::parse(out);
  ASSERT_TRUE(read) << read.error() << "\n" << document;
  for (std::size_t i = 0; i < tricky_servers().size(); ++i) {
    const PluginServer& server = tricky_servers()[i];
    auto expected = expected_transport(server, i);
    // The script is taken from the document itself, so this test says nothing about its text.
    if (!server.env.empty()) expected["args"].as_array()[1] = read->at(server.name).at("args").at(1);
    // Whole objects are compared here, so a key too many in the overrides fails as well.
    EXPECT_EQ(read->at(server.name), expected) << server.name;
  }
}

}  // namespace

}  // namespace plugins_codex_config_test
