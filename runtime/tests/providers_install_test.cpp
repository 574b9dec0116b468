/*
 * Checks the plans for installing a provider's tool and the text report that shows them. A plan is
 * a command with the folder it belongs to: npm run through node for Codex, Claude and OpenCode, a
 * curl line run by bash for Kiro and Cursor. The tests only build and compare plans and never run
 * one, so empty files with an execute bit can stand in for the tools. PATH is pointed at sandbox
 * folders to keep the machine's own toolchain from deciding the result.
 */
#include <gtest/gtest.h>

#include "provider_tools_support.hpp"
#include "providers/install.hpp"
#include "providers/report.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace providers_install_test {

namespace {

using namespace provider_tools_test;
using provider_catalog::Provider;

// These texts are compared whole, both as errors of install_command and inside the report's lines,
// so a change of wording has to be made here as well.
const char* const node_missing =
    "Install Node.js with npm first, then rescan. Loomhall does not change your system toolchain.";
const char* const npm_missing = "npm CLI not found. Install Node.js with npm and rescan.";

// The usual system layout: bin/node, and bin/npm a link into the global package folder beside bin.
fs::path system_node_layout(const fs::path& prefix) {
  write_file(prefix / "bin/node", "", true);
  write_file(prefix / "lib/node_modules/npm/bin/npm-cli.js", "#!/usr/bin/env node\n", true);
  // The relative target is resolved from the link's own folder, prefix/bin, so it reaches
  // prefix/lib wherever the prefix lies. The link comes last because create_symlink does not
  // create bin, which writing bin/node has already done.
  fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", prefix / "bin/npm");
  return prefix / "bin";
}

TEST(ProviderInstallCommand, InstallsNpmProvidersIntoTheManagedFolder) {
  ToolsSandbox box;
  fs::path bin = system_node_layout(box.tmp / "usr");
  box.env.set("PATH", bin.string());

  for (auto [provider, folder, package] : {std::tuple{Provider::Codex, "codex", "@openai/codex"},
                                           std::tuple{Provider::Claude, "claude", "@anthropic-ai/claude-code"},
                                           std::tuple{Provider::OpenCode, "opencode", "opencode-ai"}}) {
    auto plan = providers::install_command(provider);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->folder, box.managed / folder);
    EXPECT_EQ(plan->command.program, (bin / "node").string());
    // The first argument is the script that bin/npm links to, not the link itself, because node is
    // the program and needs the JavaScript file. The prefix differs by provider, while the
    // download cache is one folder shared by the three.
    std::vector<std::string> expected{(box.tmp / "usr/lib/node_modules/npm/bin/npm-cli.js").string(),
                                      "install",
                                      "--prefix",
                                      (box.managed / folder).string(),
                                      "--no-audit",
                                      "--no-fund",
                                      "--no-progress",
                                      "--foreground-scripts",
                                      "--fetch-timeout=60000",
                                      "--fetch-retries=2",
                                      "--fetch-retry-mintimeout=1000",
                                      "--fetch-retry-maxtimeout=10000",
                                      "--cache",
                                      (box.managed / "download-cache").string(),
                                      "--logs-max=3",
                                      std::string(package) + "@latest"};
    EXPECT_EQ(plan->command.args, expected);
  }
  EXPECT_FALSE(fs::exists(box.managed)) << "building a plan creates nothing";

  auto staged = providers::install_command_at(Provider::Codex, box.tmp / "stage/r7");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->folder, box.tmp / "stage/r7");
  // Index 3 is the value after "--prefix": the script, "install" and "--prefix" come before it.
  // The caller's folder replaces the managed one there and in the plan's own folder.
  EXPECT_EQ(staged->command.args[3], (box.tmp / "stage/r7").string());
  EXPECT_EQ(providers::install_command_at(Provider::Kiro, box.tmp.path()).error(), "Not an npm provider");
}

TEST(ProviderInstallCommand, NeedsNodeAndARealNpmClientScript) {
  ToolsSandbox box;
  fs::path bin = box.tmp / "bin";
  box.env.set("PATH", bin.string());
  fs::create_directories(bin);
  // Neither node nor npm exists yet, and the message is the one for node, so node is checked
  // first.
  EXPECT_EQ(providers::install_command(Provider::Codex).error(), node_missing);

  // node and an npm wrapper that is no JavaScript file, with no npm-cli.js anywhere.
  write_file(bin / "node", "", true);
  write_file(bin / "npm", "#!/bin/sh\n", true);
  EXPECT_EQ(providers::install_command(Provider::Codex).error(), npm_missing);

  // The client script below a search folder serves when npm itself is a wrapper.
  write_file(bin / "node_modules/npm/bin/npm-cli.js", "", false);
  auto plan = providers::install_command(Provider::Codex);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->command.args.front(), (bin / "node_modules/npm/bin/npm-cli.js").string());

  // Without npm on the path, the script beside node is used.
  fs::remove(bin / "npm");
  // The script is put back at the same path as before, so the only lasting change is that bin/npm
  // is gone. The same answer therefore has to come without it.
  fs::remove_all(bin / "node_modules");
  write_file(bin / "node_modules/npm/bin/npm-cli.js", "", false);
  EXPECT_EQ(providers::install_command(Provider::OpenCode)->command.args.front(),
            (bin / "node_modules/npm/bin/npm-cli.js").string());
}

TEST(ProviderInstallCommand, RunsTheVendorInstallersThroughBash) {
  ToolsSandbox box;
  fs::path bin = box.tmp / "bin";
  box.env.set("PATH", bin.string());
  fs::create_directories(bin);
  // Both curl and bash are missing here, and curl is the one reported. The two have to be added in
  // this order for both messages to be seen.
  EXPECT_EQ(providers::install_command(Provider::Kiro).error(),
            "curl is required by the provider's official installer. Install curl and retry.");
  // curl only in the home's tool folder is enough: bash finds it by name when the line runs.
  write_file(box.home / ".local/bin/curl", "", true);
  EXPECT_EQ(providers::install_command(Provider::Cursor).error(), "bash is required by the provider's official installer");
  write_file(bin / "bash", "", true);

  auto kiro = providers::install_command(Provider::Kiro);
  ASSERT_TRUE(kiro) << kiro.error();
  // A vendor installer's plan belongs to the home folder, unlike the npm plans, which get a folder
  // below the managed one.
  EXPECT_EQ(kiro->folder, box.home);
  EXPECT_EQ(kiro->command.program, (bin / "bash").string());
  // The size is asserted before use, since the lines below take the first three arguments and read
  // index 3.
  ASSERT_EQ(kiro->command.args.size(), 4u);
  // Without pipefail the pipeline's status would be that of the last bash alone, which succeeds on
  // empty input, so a failed download would pass for a finished install.
  EXPECT_EQ((std::vector<std::string>(kiro->command.args.begin(), kiro->command.args.begin() + 3)),
            (std::vector<std::string>{"-o", "pipefail", "-c"}));
  // Only the two ends of the line are checked, so the address between them can change without
  // touching this test.
  EXPECT_TRUE(kiro->command.args[3].starts_with("curl -fsSL https://")) << kiro->command.args[3];
  EXPECT_TRUE(kiro->command.args[3].ends_with("/install | bash")) << kiro->command.args[3];

  auto cursor = providers::install_command(Provider::Cursor);
  ASSERT_TRUE(cursor);
  EXPECT_TRUE(cursor->command.args[3].starts_with("curl https://")) << cursor->command.args[3];
  EXPECT_TRUE(cursor->command.args[3].ends_with("/install -fsS | bash")) << cursor->command.args[3];
}

TEST(ProviderReport, PrintsTenLinesWithNothingInstalled) {
  ToolsSandbox box((fs::path("/nonexistent-loomhall-bin")).string());
  auto lines = providers::diagnosis_lines();
  std::vector<std::string> expected{
      "Codex: not found",
      std::string("Install plan (NOT EXECUTED): unavailable: ") + node_missing,
      "Claude Code: not found",
      std::string("Install plan (NOT EXECUTED): unavailable: ") + node_missing,
      "Kiro CLI: not found",
      "Install plan (NOT EXECUTED): unavailable: curl is required by the provider's official installer. Install "
      "curl and retry.",
      "Cursor: not found",
      "Install plan (NOT EXECUTED): unavailable: curl is required by the provider's official installer. Install "
      "curl and retry.",
      "OpenCode: not found",
      std::string("Install plan (NOT EXECUTED): unavailable: ") + node_missing,
  };
  // Five providers give two lines each, the tool and then its plan. A plan that cannot be made
  // becomes a line with the reason and does not cut the report short.
  EXPECT_EQ(lines, expected);
  auto report = providers::diagnosis_report();
  // Ten line breaks for ten lines mean that the last line is ended too; merely joining them would
  // give nine.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 10);
}

TEST(ProviderReport, NamesTheNpmInstalledToolsAndTheirInstallPlans) {
  if (!peers_installed()) GTEST_SKIP() << "the npm test peers are not installed in tests/peers";
  fs::path tools = fs::path(peers_dir()) / "node_modules/.bin";
  ToolsSandbox box;
  // A toolchain of our own after the tools, so the plans do not depend on what this machine has.
  fs::path bin = system_node_layout(box.tmp / "usr");
  write_file(bin / "curl", "", true);
  write_file(bin / "bash", "", true);
  box.env.set("PATH", tools.string() + ":" + bin.string());
  auto lines = providers::diagnosis_lines();
  // Stops the test before the fixed indexes below are read. Tools stand at even indexes and their
  // plans one after, so Kiro is at 4 and its plan at 5.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "Codex: " + (tools / "codex").string());
  EXPECT_EQ(lines[2], "Claude Code: " + (tools / "claude").string());
  EXPECT_EQ(lines[4], "Kiro CLI: not found");
  EXPECT_EQ(lines[6], "Cursor: not found");
  EXPECT_EQ(lines[8], "OpenCode: " + (tools / "opencode").string());
  std::string npm_cli = (box.tmp / "usr/lib/node_modules/npm/bin/npm-cli.js").string();
  // No word is quoted in this expectation, so it relies on the sandbox's paths holding no spaces
  // or other characters that the report would quote.
  EXPECT_EQ(lines[1], "Install plan (NOT EXECUTED): " + (bin / "node").string() + " " + npm_cli +
                          " install --prefix " + (box.managed / "codex").string() +
                          " --no-audit --no-fund --no-progress --foreground-scripts --fetch-timeout=60000"
                          " --fetch-retries=2 --fetch-retry-mintimeout=1000 --fetch-retry-maxtimeout=10000 --cache " +
                          (box.managed / "download-cache").string() + " --logs-max=3 @openai/codex@latest (in " +
                          (box.managed / "codex").string() + ")");
  // The whole curl line is one argument with spaces and a pipe, so it appears in single quotes,
  // while "-o pipefail -c" stays bare.
  EXPECT_TRUE(lines[5].starts_with("Install plan (NOT EXECUTED): " + (bin / "bash").string() +
                                   " -o pipefail -c 'curl -fsSL https://"))
      << lines[5];
  EXPECT_TRUE(lines[5].ends_with("/install | bash' (in " + box.home.string() + ")")) << lines[5];
}

TEST(ProviderReport, QuotesWordsThatAShellWouldSplit) {
  // A quote inside a word closes the quoting, adds an escaped quote and opens it again, so it's
  // becomes 'it'\''s'. The empty argument is shown as '' because it would otherwise vanish from
  // the line.
  EXPECT_EQ(providers::describe_command({"/opt/my tools/node", {"a", "it's", ""}}),
            "'/opt/my tools/node' a 'it'\\''s' ''");
}

}  // namespace

}  // namespace providers_install_test
