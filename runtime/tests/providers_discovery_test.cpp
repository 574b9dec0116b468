/*
 * Checks how a provider's command-line tool is found on disk and turned into a Command, a program
 * with its arguments. The tests go from small steps such as search folders, executables and
 * package manifests up to discover, which combines them by preference, and to the repair of saved
 * managed commands. Fixtures are mostly real files in a temporary folder, with ToolsSandbox
 * supplying the home folder, managed folder and PATH. Several tests change one fixture step by
 * step, so statement order matters: later checks rely on files left by earlier ones.
 */
#include <gtest/gtest.h>

#include "provider_tools_support.hpp"
#include "providers/discovery.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace providers_discovery_test {

namespace {

using namespace provider_tools_test;
using providers::Command;
using providers::Provider;

// The first line ends in a bare newline. That matters below, where the same line ending in a
// carriage return and newline leads to a direct launch instead of one through node.
const std::string node_shebang = "#!/usr/bin/env node\nconsole.log('hi')\n";

// The order is part of the expectation, because the result is compared as a whole vector with what
// search_dirs returns.
std::vector<fs::path> home_folders(const fs::path& home) {
  return {home / ".local/bin", home / ".npm-global/bin", home / ".cargo/bin", home / ".opencode/bin",
          home / "AppData/Roaming/npm"};
}

// Installs an npm package the way npm lays it out: <modules>/<package>/package.json with "bin".
void install_package(const fs::path& modules, const std::string& package, const std::string& bin_json,
                     const std::string& script_rel, const std::string& script_bytes) {
  // bin_json is pasted in as raw JSON, so a string value must bring its own quotes, as in
  // R"("cli")", and a deliberately wrong value such as 7 goes in unchanged.
  write_file(modules / package / "package.json", "{\"name\":\"" + package + "\",\"bin\":" + bin_json + "}");
  // An empty script_rel rewrites the manifest alone and leaves scripts from earlier calls in
  // place, which lets a test swap manifests around an existing script.
  if (!script_rel.empty()) write_file(modules / package / script_rel, script_bytes, true);
}

TEST(ProviderSearchDirs, KeepsAbsolutePathEntriesThenHomeFolders) {
  ToolsSandbox box("relative/bin::/usr/bin:/usr/bin");
  // Of the four PATH entries, the relative one and the empty one between the two colons are
  // dropped, while the repeated /usr/bin stays twice: duplicates are not merged.
  std::vector<fs::path> expected{"/usr/bin", "/usr/bin"};
  for (auto& folder : home_folders(box.home)) expected.push_back(folder);
  EXPECT_EQ(providers::search_dirs(), expected);

  box.env.set("PATH", std::nullopt);
  EXPECT_EQ(providers::search_dirs(), home_folders(box.home));
}

TEST(ProviderExecutableIn, NeedsARegularFileWithAnExecuteBit) {
  TempDir tmp;
  write_file(tmp / "a/codex", "#!/bin/sh\n", false);
  write_file(tmp / "b/codex", "#!/bin/sh\n", true);
  fs::create_directories(tmp / "c/codex");
  fs::create_directories(tmp / "d");
  fs::create_symlink(tmp / "b/codex", tmp / "d/codex");

  // The first folder's file has no execute bit and the second folder's entry is a directory, so
  // the search passes over both and answers from the third.
  EXPECT_EQ(providers::executable_in("codex", {tmp / "a", tmp / "c", tmp / "b"}), tmp / "b/codex");
  // A link is followed for the test but answered as joined, not resolved.
  EXPECT_EQ(providers::executable_in("codex", {tmp / "d"}), tmp / "d/codex");
  EXPECT_EQ(providers::executable_in("codex", {tmp / "a", tmp / "c"}), std::nullopt);
  ::chmod((tmp / "a/codex").c_str(), 0601);
  // Mode 0601 gives the execute bit to others only, not to the owner. One such bit is enough,
  // whoever it belongs to.
  EXPECT_EQ(providers::executable_in("codex", {tmp / "a"}), tmp / "a/codex");
}

TEST(ProviderCommandPath, DropsWindowsLongPathPrefixes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(\\?\UNC\server\share\codex.exe)", R"(\\server\share\codex.exe)"},
      {R"(\\?\C:\tools\codex.exe)", R"(C:\tools\codex.exe)"},
      {R"(\\?\unc\server)", R"(unc\server)"},
      {"/usr/bin/codex", "/usr/bin/codex"},
      {R"(\\server\share)", R"(\\server\share)"},
  };
  // The UNC prefix shrinks to two backslashes and the plain long-path prefix vanishes. The match
  // on UNC is case-sensitive: the lowercase row loses just its first four characters and keeps
  // unc\server.
  for (const auto& c : cases) EXPECT_EQ(providers::normalize_windows_command_path(c.in), c.out) << c.in;
  // The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD. The "b" stands
  // in a literal of its own because a hex escape would otherwise take it as another digit.
  EXPECT_EQ(providers::command_path(fs::path(std::string("/tmp/a\xff") + "b")), "/tmp/a\xEF\xBF\xBD" "b");
}

TEST(ProviderActiveRevision, ReadsOneTrimmedRevisionName) {
  TempDir tmp;
  struct Case {
    std::string content;
    std::optional<std::string> revision;
  } cases[] = {
      {"  rev-2024-01 \n", "rev-2024-01"},
      {"a/b", std::nullopt},
      {"1.2.3", std::nullopt},
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(101, 'a'), std::nullopt},
      {"   \n", std::nullopt},
      {"r\xff", std::nullopt},
  };
  // A name of 100 characters passes and one of 101 does not. Slashes, dots, a non-ASCII byte and
  // blank content are refused too, which keeps a revision to a single folder name.
  for (const auto& c : cases) {
    write_file(tmp / "codex/active-version", c.content);
    auto modules = provider_updates::active_modules(tmp / "codex");
    if (c.revision) {
      // The versions folder is never created here, so the answer is built from the file's text
      // alone. A caller can receive a path that does not exist.
      EXPECT_EQ(modules, tmp / "codex/versions" / *c.revision / "node_modules") << c.content;
    } else {
      EXPECT_EQ(modules, std::nullopt) << c.content;
    }
  }
  fs::remove(tmp / "codex/active-version");
  EXPECT_EQ(provider_updates::active_modules(tmp / "codex"), std::nullopt);
}

TEST(ProviderPackageCommand, DecidesBetweenNodeAndADirectLaunch) {
  TempDir tmp;
  fs::path bin = tmp / "bin";
  write_file(bin / "node", "", true);
  fs::path modules = tmp / "lib/node_modules";

  install_package(modules, "@openai/codex", R"({"codex":"bin/codex.js"})", "bin/codex.js", "console.log(1)\n");
  // The first search folder does not exist and is simply passed over. The script has no shebang,
  // yet node is put in front of it, so a .js script does not need that line.
  auto codex = providers::package_command(Provider::Codex, modules, {tmp / "empty", bin});
  ASSERT_TRUE(codex);
  EXPECT_EQ(*codex, (Command{(bin / "node").string(), {(modules / "@openai/codex/bin/codex.js").string()}}));

  // No node in any search folder: no command from this package.
  EXPECT_EQ(providers::package_command(Provider::Codex, modules, {tmp / "empty"}), std::nullopt);

  // A node shebang followed by a carriage return is not the node line: the script runs directly.
  install_package(modules, "@anthropic-ai/claude-code", R"("cli")", "cli", "#!/usr/bin/env node\r\nx\n");
  EXPECT_EQ(providers::package_command(Provider::Claude, modules, {bin}),
            (Command{(modules / "@anthropic-ai/claude-code/cli").string(), {}}));
  // Only the line ending differs from the case above. A direct launch has no arguments, so a
  // single argument means that the script has moved behind node.
  install_package(modules, "@anthropic-ai/claude-code", R"("cli")", "cli", node_shebang);
  EXPECT_EQ(providers::package_command(Provider::Claude, modules, {bin})->args.size(), 1u);

  // The script may live in another package of the same folder, never outside it.
  install_package(modules, "opencode-ai", R"({"opencode":"../shared/run.mjs"})", "", "");
  // From modules/opencode-ai, "../shared/run.mjs" leads to modules/shared/run.mjs: it leaves the
  // package but stays within the package folder.
  write_file(modules / "shared/run.mjs", "x", true);
  EXPECT_EQ(providers::package_command(Provider::OpenCode, modules, {bin})->args,
            std::vector<std::string>{(modules / "shared/run.mjs").string()});
  install_package(modules, "opencode-ai", R"({"opencode":"../../outside.js"})", "", "");
  // Two steps up from modules/opencode-ai reach lib, outside node_modules. The file exists and is
  // executable, so the refusal comes from its place and not from its absence.
  write_file(tmp / "lib/outside.js", "x", true);
  EXPECT_EQ(providers::package_command(Provider::OpenCode, modules, {bin}), std::nullopt);

  // A link inside the folder counts by its canonical target.
  install_package(modules, "opencode-ai", R"({"opencode":"bin/oc"})", "", "");
  fs::create_directories(modules / "opencode-ai/bin");
  // Read as text, bin/oc lies inside the package folder, but its target is lib/outside.js. A check
  // on the joined path alone would let it through.
  fs::create_symlink(tmp / "lib/outside.js", modules / "opencode-ai/bin/oc");
  EXPECT_EQ(providers::package_command(Provider::OpenCode, modules, {bin}), std::nullopt);

  // Malformed manifests give nothing.
  for (std::string bin_json : {R"({"other":"bin/codex.js"})", "7", R"({"codex":7})", "[]"}) {
    // The script bin/codex.js from the first install is still on disk, so the empty answer can
    // only come from the manifest.
    install_package(modules, "@openai/codex", bin_json, "", "");
    EXPECT_EQ(providers::package_command(Provider::Codex, modules, {bin}), std::nullopt) << bin_json;
  }
  write_file(modules / "@openai/codex/package.json", "{\"bin\": ");
  EXPECT_EQ(providers::package_command(Provider::Codex, modules, {bin}), std::nullopt);
  // Kiro has no npm package to look for, so the answer is empty whatever the folder holds.
  EXPECT_EQ(providers::package_command(Provider::Kiro, modules, {bin}), std::nullopt);
}

TEST(ProviderPackageCommand, RefusesAManifestOverOneMebibyte) {
  TempDir tmp;
  write_file(tmp / "bin/node", "", true);
  fs::path modules = tmp / "node_modules";
  install_package(modules, "@openai/codex", R"({"codex":"bin/codex.js"})", "bin/codex.js", node_shebang);
  std::string manifest = read_file(modules / "@openai/codex/package.json");
  auto padded = [&](std::size_t size) {
    std::string text = manifest;
    // The manifest ends in a brace. The first insert puts an empty "pad" member just before it,
    // and the second fills that member's value from before its closing quote, so the text stays
    // valid JSON of exactly the given size. The size must be at least the manifest's length plus
    // 9, or the unsigned subtraction wraps.
    text.insert(text.size() - 1, ",\"pad\":\"\"");
    text.insert(text.size() - 2, std::string(size - text.size(), 'x'));
    return text;
  };
  // 1'048'576 bytes is 1024 times 1024 and still accepted, so the limit is inclusive. The next
  // size, one byte more, is refused.
  write_file(modules / "@openai/codex/package.json", padded(1'048'576));
  EXPECT_TRUE(providers::package_command(Provider::Codex, modules, {tmp / "bin"}));
  write_file(modules / "@openai/codex/package.json", padded(1'048'577));
  EXPECT_EQ(providers::package_command(Provider::Codex, modules, {tmp / "bin"}), std::nullopt);
}

TEST(ProviderDiscover, PrefersTheActiveRevisionThenTheProviderFolderThenSearchFolders) {
  ToolsSandbox box;
  fs::path bin = box.tmp / "bin";
  write_file(bin / "node", "", true);
  box.env.set("PATH", bin.string());
  fs::path provider = box.managed / "codex";
  write_file(provider / "active-version", "r2\n");
  // The active revision lacks its manifest.
  write_file(provider / "versions/r2/node_modules/@openai/codex/bin/codex.js", node_shebang, true);
  install_package(provider / "node_modules", "@openai/codex", R"({"codex":"bin/codex.js"})", "bin/codex.js",
                  node_shebang);
  auto found = providers::discover(Provider::Codex);
  ASSERT_TRUE(found);
  // The active revision r2 has the script but no package.json, so discovery goes on to the
  // provider's own node_modules instead of giving up.
  EXPECT_EQ(found->args, std::vector<std::string>{(provider / "node_modules/@openai/codex/bin/codex.js").string()});

  // The script is already there from above, so adding the manifest alone completes r2 and moves
  // the choice to it.
  install_package(provider / "versions/r2/node_modules", "@openai/codex", R"({"codex":"bin/codex.js"})", "", "");
  EXPECT_EQ(providers::discover(Provider::Codex)->args,
            std::vector<std::string>{(provider / "versions/r2/node_modules/@openai/codex/bin/codex.js").string()});

  fs::remove_all(provider);
  // node is still in the search folder, so the empty answer shows that no package was found, not
  // that a runtime was lacking.
  EXPECT_EQ(providers::discover(Provider::Codex), std::nullopt);
  // The global package folder beside a "bin" folder.
  install_package(box.tmp / "lib/node_modules", "@openai/codex", R"({"codex":"bin/codex.js"})", "bin/codex.js",
                  node_shebang);
  // For the search folder tmp/bin the sibling is tmp/lib/node_modules, the layout of a global npm
  // install under a prefix.
  EXPECT_EQ(providers::discover(Provider::Codex),
            (Command{(bin / "node").string(), {(box.tmp / "lib/node_modules/@openai/codex/bin/codex.js").string()}}));
  // An executable of the tool's name in a search folder comes first.
  write_file(bin / "codex", "#!/bin/sh\n", true);
  EXPECT_EQ(providers::discover(Provider::Codex), (Command{(bin / "codex").string(), {}}));
}

TEST(ProviderDiscover, VendorToolsCountOnlyAsExecutablesInSearchFolders) {
  ToolsSandbox box(std::nullopt);
  EXPECT_EQ(providers::discover(Provider::Kiro), std::nullopt);
  // This is a complete package below a search folder, manifest and executable script included. It
  // must still be ignored, because Kiro is found by its executable's name alone.
  write_file(box.home / ".local/bin/node_modules/kiro-cli/package.json", R"({"bin":"k"})");
  write_file(box.home / ".local/bin/node_modules/kiro-cli/k", "x", true);
  EXPECT_EQ(providers::discover(Provider::Kiro), std::nullopt);
  write_file(box.home / ".local/bin/kiro-cli", "#!/bin/sh\n", true);
  EXPECT_EQ(providers::discover(Provider::Kiro), (Command{(box.home / ".local/bin/kiro-cli").string(), {}}));
  EXPECT_EQ(providers::discover(Provider::Cursor), std::nullopt);
}

TEST(ProviderDiscover, FindsTheNpmInstalledTools) {
  if (!peers_installed()) GTEST_SKIP() << "the npm test peers are not installed in tests/peers";
  fs::path peers = peers_dir();
  {
    ToolsSandbox box((peers / "node_modules/.bin").string());
    for (auto [provider, name] : {std::pair{Provider::Codex, "codex"}, std::pair{Provider::Claude, "claude"},
                                  std::pair{Provider::OpenCode, "opencode"}}) {
      // The expected path is the entry in .bin itself with no arguments: an executable found by
      // name is not resolved, even when it is a link.
      EXPECT_EQ(providers::discover(provider), (Command{(peers / "node_modules/.bin" / name).string(), {}}));
    }
  }
  // A folder holding "node_modules" resolves each package: Codex through node, the others directly.
  ToolsSandbox box;
  write_file(box.tmp / "bin/node", "", true);
  box.env.set("PATH", peers.string() + ":" + (box.tmp / "bin").string());
  auto codex = providers::discover(Provider::Codex);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->program, (box.tmp / "bin/node").string());
  // A script found through a package is reported by its canonical path, so the expectation is made
  // canonical too. Otherwise a link anywhere above the peers folder would make the comparison
  // fail.
  EXPECT_EQ(codex->args, std::vector<std::string>{fs::canonical(peers / "node_modules/@openai/codex/bin/codex.js")});
  EXPECT_EQ(providers::discover(Provider::Claude),
            (Command{fs::canonical(peers / "node_modules/@anthropic-ai/claude-code/bin/claude.exe"), {}}));
  EXPECT_EQ(providers::discover(Provider::OpenCode),
            (Command{fs::canonical(peers / "node_modules/opencode-ai/bin/opencode.exe"), {}}));
}

TEST(ProviderManagedCommand, RecognisesTheManagedLayout) {
  fs::path root = "/data/providers";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<Provider> provider;
    bool script_first = false;
  } cases[] = {
      {"/data/providers/codex/node_modules/@openai/codex/bin/codex.js", {}, Provider::Codex},
      {"/usr/bin/node", {"/data/providers/claude/versions/r-1/node_modules/x/cli.js", "--x"}, Provider::Claude, true},
      {"C:/nodejs/NODE.EXE", {"/data/providers/opencode/node_modules/o"}, Provider::OpenCode, true},
      {"/usr/bin/node", {}, std::nullopt},
      {"/usr/bin/nodejs", {"/data/providers/codex/node_modules/a"}, std::nullopt},
      {"/data/providers/codex/node_modules/../../../etc/passwd", {}, std::nullopt},
      {"/data/providers/codex/versions/" + std::string(101, 'r') + "/node_modules/a", {}, std::nullopt},
      {"/data/providers/codex/versions/r.1/node_modules/a", {}, std::nullopt},
      {"/data/providers/codex/node_modules", {}, std::nullopt},
      {"/data/providers/codex/versions/r1/node_modules", {}, std::nullopt},
      {"/data/providers/kiro/node_modules/a", {}, std::nullopt},
      {"/data/providers-old/codex/node_modules/a", {}, std::nullopt},
      {"/data/providers/codex/lib/a", {}, std::nullopt},
  };
  // Recognition works on the text of the paths; the rows need no files. It accepts node in any
  // case and with .exe, but not nodejs, and wants something below node_modules. Whole path parts
  // are compared, so providers-old does not count as providers, and a ".." is refused.
  for (const auto& c : cases) {
    auto managed = providers::managed_command_at(root, c.program, c.args);
    // This must be an ASSERT: the lines below read *c.provider, which is only valid once both
    // sides are known to agree on having a value.
    ASSERT_EQ(managed.has_value(), c.provider.has_value()) << c.program;
    if (managed) {
      EXPECT_EQ(managed->provider, *c.provider) << c.program;
      EXPECT_EQ(managed->script_in_first_argument, c.script_first) << c.program;
    }
  }
}

TEST(ProviderRepair, KeepsAPresentCommandAndRelocatesAMovedOne) {
  ToolsSandbox box;
  fs::path bin = box.tmp / "bin";
  write_file(bin / "node", "", true);
  box.env.set("PATH", bin.string());
  fs::path old_script = box.managed / "claude/versions/r1/node_modules/@anthropic-ai/claude-code/cli.js";
  std::vector<std::string> saved{old_script.string(), "--model", "opus"};

  // Not a managed command: nothing to repair.
  auto plain = providers::repair_managed_command("/usr/bin/claude", {"--x"});
  ASSERT_TRUE(plain);
  // The result has two layers. An error means that the tool is missing, a success holding nothing
  // means that the command is not managed, and a success with a value carries the command to run.
  EXPECT_FALSE(plain->has_value());

  write_file(old_script, node_shebang, true);
  auto same = providers::repair_managed_command((bin / "node").string(), saved);
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->provider, Provider::Claude);
  EXPECT_EQ((*same)->command, (Command{(bin / "node").string(), saved}));

  // No active revision or other package exists at this point, so removing the old script leaves
  // nothing to move to and the repair must fail.
  fs::remove(old_script);
  auto missing = providers::repair_managed_command((bin / "node").string(), saved);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Claude Code executable is missing. Open Settings → Providers and installations, then install or update "
            "Claude Code. Your saved account and session history are unchanged. Missing path: " +
                old_script.string());

  write_file(box.managed / "claude/active-version", "r2");
  install_package(box.managed / "claude/versions/r2/node_modules", "@anthropic-ai/claude-code",
                  R"({"claude":"cli.js"})", "cli.js", node_shebang);
  auto moved = providers::repair_managed_command((bin / "node").string(), saved);
  ASSERT_TRUE(moved && *moved);
  fs::path new_script = box.managed / "claude/versions/r2/node_modules/@anthropic-ai/claude-code/cli.js";
  // Only the script argument is replaced, r1 by r2. The saved "--model opus" follows unchanged, so
  // a repaired command keeps its options.
  EXPECT_EQ((*moved)->command, (Command{(bin / "node").string(), {new_script.string(), "--model", "opus"}}));
  // The old script was deleted above, yet its provider is still named: this lookup goes by the
  // layout of the path and not by the file's presence.
  EXPECT_EQ(providers::managed_command_provider((bin / "node").string(), saved), Provider::Claude);
  EXPECT_EQ(providers::managed_command_provider("/usr/bin/codex", {}), std::nullopt);
}

}  // namespace

}  // namespace providers_discovery_test
