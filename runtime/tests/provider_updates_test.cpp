/*
 * Tests how a provider's installed and latest versions are found and compared, and how a freshly
 * installed revision becomes the selected one. The version checks run shell scripts posing as the
 * tool on a private PATH and ask a local HTTPS server posing as the registry, so both the outcome
 * text and the number of requests can be compared. The activation tests build revision folders
 * under a provider folder, whose active-version file names the selected revision, and look at that
 * file after successes and failures. The last test joins the stages in the order they depend on:
 * prepare, create the folder, run the installer, activate, discover.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/fs/fault.hpp"
#include "base/fs/file.hpp"
#include "base/process/process.hpp"
#include "https_server_support.hpp"
#include "provider_tools_support.hpp"
#include "providers/provider_updates.hpp"
#include "wait_until.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace provider_updates_test {

namespace {

using namespace provider_tools_test;
using https_test::DocumentServer;
using https_test::Route;
using provider_updates::Install;
using provider_updates::Sources;
using provider_updates::Versions;
using providers::Provider;

// Meant for well-formed test data: text that does not parse has no value to take here.
base::semver::Version version(const std::string& text) { return base::semver::parse(text).value(); }

// The text is pasted in unchecked, so a case can also serve a malformed version such as 01.0.0.
std::string version_document(const std::string& text) { return "{\"name\":\"tool\",\"version\":\"" + text + "\"}"; }

// Points both the npm registry and the Kiro releases at the one local server and accepts its own
// certificate authority. The 30-second limit is generous, so a test that wants a timeout lowers it
// itself.
Sources sources_of(const DocumentServer& server) {
  Sources sources;
  sources.npm_registry = server.address();
  sources.kiro_releases = server.address();
  sources.trust_anchors = server.authority();
  sources.request_deadline = std::chrono::seconds(30);
  return sources;
}

TEST(ProviderVersions, StatusLinesAndUpdateAvailability) {
  struct Case {
    std::optional<std::string> installed;
    std::string latest;
    bool update;
    std::string status;
  } cases[] = {
      {"1.2.3", "1.2.3", false, "Up to date · 1.2.3"},
      {"1.3.0", "1.2.9", false, "Up to date · 1.3.0"},
      {"1.2.3", "1.2.4-beta.1", true, "Update available · 1.2.3 → 1.2.4-beta.1"},
      {"0.46.0", "0.47.0", true, "Update available · 0.46.0 → 0.47.0"},
      {"1.0.0+old", "1.0.0+new", false, "Up to date · 1.0.0+old"},
      {std::nullopt, "2.0.0", true, "Not installed · available 2.0.0"},
  };
  for (const auto& c : cases) {
    // A missing tool is an empty optional, not a version of zero, and it counts as an available
    // update.
    Versions versions{version(c.latest), c.installed ? std::optional(version(*c.installed)) : std::nullopt};
    // The comparison follows semantic version precedence: 1.2.4-beta.1 is above 1.2.3 although it
    // is a pre-release, while 1.0.0+old and 1.0.0+new rank equal because build metadata does not
    // count.
    EXPECT_EQ(versions.update_available(), c.update) << c.latest;
    // When no update is due the line shows the installed version, not the latest: 1.3.0 against
    // 1.2.9 reads as up to date at 1.3.0.
    EXPECT_EQ(versions.status(), c.status);
  }
}

TEST(ProviderVersions, ReadsTheFirstVersionInAToolsOutput) {
  struct Case {
    std::string text;
    std::optional<std::string> version;
  } cases[] = {
      {"codex-cli 0.46.0\n", "0.46.0"},
      {"Claude Code v2.0.14 (built 2025-01-01)\n", "2.0.14"},
      {"tool\tvv1.2.3-rc.1+abc\n", "1.2.3-rc.1+abc"},
      {"kiro-cli\u00a01.19.3", "1.19.3"},  // a no-break space separates as well
      {"1.2\n", std::nullopt},
      {"version: V1.2.3", std::nullopt},
      {"garbage \x01\x02 output", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The version has to be a separate word with three numbers. Leading lower-case v's are
    // dropped, even two of them, but a capital V is not, so V1.2.3 is unreadable, and so is 1.2.
    auto read = provider_updates::parse_cli_version(c.text);
    if (c.version) {
      ASSERT_TRUE(read) << c.text;
      // Compared as text because version equality could overlook a lost build suffix, such as the
      // +abc in one case.
      EXPECT_EQ(base::semver::to_string(*read), *c.version);
    } else {
      EXPECT_EQ(read.error(), "Cannot read installed CLI version") << c.text;
    }
  }
}

TEST(ProviderVersions, SourcesOfEachProvider) {
  // Left at its defaults, so the addresses below are the ones used when nobody overrides them.
  Sources sources;
  EXPECT_EQ(provider_updates::version_source(Provider::Codex, sources), "https://registry.npmjs.org/@openai/codex/latest");
  EXPECT_EQ(provider_updates::version_source(Provider::Claude, sources),
            "https://registry.npmjs.org/@anthropic-ai/claude-code/latest");
  EXPECT_EQ(provider_updates::version_source(Provider::OpenCode, sources), "https://registry.npmjs.org/opencode-ai/latest");
  EXPECT_EQ(provider_updates::version_source(Provider::Kiro, sources), "https://cli.kiro.dev/stable/latest/manifest.json");
  // Cursor has no address to ask, hence an empty optional here and a plain refusal from the check
  // that follows.
  EXPECT_EQ(provider_updates::version_source(Provider::Cursor, sources), std::nullopt);
  EXPECT_EQ(provider_updates::check_versions(Provider::Cursor).error(),
            "Automatic version checks are not supported for this provider; use its official updater.");
}

// Each case puts a "codex" script (or none) on PATH and an answer at the registry, and checks the
// outcome and whether the registry was asked at all.
TEST(ProviderVersionCheck, RunsTheToolThenAsksTheRegistry) {
  // One server serves the whole table, so its request list keeps growing from case to case.
  DocumentServer server;
  // 200000 bytes are well past the 64 KiB of output that count. The version comes before them, so
  // the surplus must neither block the tool nor fail the check.
  const std::string flood = "yes 0123456789abcdef | head -c 200000";
  struct Case {
    std::string name;
    std::optional<std::string> tool;  // the script's body after "#!/bin/sh"
    Route route;
    std::string outcome;  // the status line, or the failure
    // False wherever a tool is present but fails or prints no readable version: the check stops
    // there. A tool that is absent does not stop it, since the latest version is still worth
    // reporting.
    bool asked;
  } cases[] = {
      {"update", "echo 'codex-cli 0.46.0'", {200, version_document("0.47.0")}, "Update available · 0.46.0 → 0.47.0", true},
      {"newer installed", "echo v1.3.0 2024-01-01", {200, version_document("1.2.9")}, "Up to date · 1.3.0", true},
      {"not installed", std::nullopt, {200, version_document("0.47.0")}, "Not installed · available 0.47.0", true},
      {"two-part version", "echo 1.2", {200, version_document("0.47.0")}, "Cannot read installed CLI version", false},
      {"garbage", "printf '\\377\\376 no version here \\001\\n'", {200, version_document("0.47.0")}, "Cannot read installed CLI version", false},
      {"tool fails", "echo 1.2.3; exit 3", {200, version_document("0.47.0")}, "CLI version check failed", false},
      {"killed tool", "echo 1.2.3; kill -9 $$", {200, version_document("0.47.0")}, "CLI version check failed", false},
      {"flood after version", "echo 'tool 1.2.3'; " + flood, {200, version_document("1.2.4")},
       "Update available · 1.2.3 → 1.2.4", true},
      {"version past 64 KiB", "head -c 65536 /dev/zero | tr '\\0' x; echo ' 9.9.9'", {200, version_document("1.0.0")},
       "Cannot read installed CLI version", false},
      {"version at the 64 KiB edge", "head -c 65530 /dev/zero | tr '\\0' x; echo ' 9.9.9'", {200, version_document("1.0.0")},
       "Up to date · 9.9.9", true},
      {"background process keeps the output", "echo 2.0.0; sleep 600 &", {200, version_document("2.0.0")},
       "Up to date · 2.0.0", true},
      {"registry status", "echo 1.0.0", {404, version_document("2.0.0")}, "Server answered with HTTP status 404", true},
      {"no version member", "echo 1.0.0", {200, "{\"name\":\"@openai/codex\"}"}, "Registry returned no version", true},
      {"version not a text", "echo 1.0.0", {200, "{\"version\":100}"}, "Registry returned no version", true},
      {"bad version", "echo 1.0.0", {200, version_document("01.0.0")},
       "Invalid semantic version \"01.0.0\": the major number has a leading zero", true},
  };
  // The two 64 KiB cases pin the edge. With 65530 filler bytes, the space and 9.9.9 take six more
  // and end exactly at byte 65536, so the version is read and just the newline falls outside. With
  // 65536 filler bytes the version starts past the limit and is not seen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case, so a script written for one case cannot be found by the next.
    ToolsSandbox box{std::string()};
    fs::path bin = box.tmp / "bin";
    fs::create_directories(bin);
    box.env.set("PATH", bin.string() + ":/usr/bin:/bin");
    if (c.tool) write_file(bin / "codex", "#!/bin/sh\n" + *c.tool + "\n", true);
    server.route("/@openai/codex/latest", c.route);
    // Taken just before the check, so the difference afterwards belongs to this case alone.
    const std::size_t before = server.requests().size();

    auto versions = provider_updates::check_versions(Provider::Codex, sources_of(server));
    EXPECT_EQ(versions ? versions->status() : versions.error(), c.outcome);
    // An exact count, so a repeated request would fail the case as well as a missing or needless
    // one.
    EXPECT_EQ(server.requests().size(), before + (c.asked ? 1 : 0));
  }
}

TEST(ProviderVersionCheck, RefusesBadDocuments) {
  DocumentServer server;
  const std::string head = "{\"version\":\"3.1.0\",\"pad\":\"";
  const std::string tail = "\"}";
  // The head takes 26 bytes and the tail 2, so 1048548 filler bytes bring the document to exactly
  // 1048576, the largest size accepted.
  server.body_file("limit.json", head + std::string(1'048'576 - head.size() - tail.size(), 'p') + tail);
  // One byte more than the limit. The document is otherwise valid and carries its version at the
  // front, so size is the sole ground for refusing it.
  server.body_file("over.json", head + std::string(1'048'577 - head.size() - tail.size(), 'p') + tail);
  server.route("/@openai/codex/latest", {200, "", "limit.json"});
  server.route("/opencode-ai/latest", {200, "", "over.json"});
  // The closing brace is left out, so this is a parse failure, unlike the Kiro document below,
  // which is valid JSON without a version.
  server.route("/@anthropic-ai/claude-code/latest", {200, "{\"version\": \"1.0.0\""});
  server.route("/stable/latest/manifest.json", {200, "{\"channel\":\"stable\"}"});

  ToolsSandbox box{std::string()};  // no tool installed: only the document is read
  Sources sources = sources_of(server);
  auto at_limit = provider_updates::check_versions(Provider::Codex, sources);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->status(), "Not installed · available 3.1.0");
  EXPECT_EQ(provider_updates::check_versions(Provider::OpenCode, sources).error(), "Version document exceeds 1048576 bytes");
  auto cut = provider_updates::check_versions(Provider::Claude, sources);
  ASSERT_FALSE(cut);
  // Looks for the position in the message and leaves the parser's exact wording and column open.
  EXPECT_NE(cut.error().find(" at line 1 column "), std::string::npos) << cut.error();
  EXPECT_EQ(provider_updates::check_versions(Provider::Kiro, sources).error(), "Registry returned no version");

  // A server slower than the request's limit, and one whose certificate nobody vouches for.
  server.route("/@openai/codex/latest", {200, version_document("1.0.0"), "", 30});
  // Far shorter than the delay of the route just set, so the request must end by its own limit.
  sources.request_deadline = std::chrono::milliseconds(500);
  auto slow = provider_updates::check_versions(Provider::Codex, sources);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("Operation timed out after")) << slow.error();
  // Restored so that a timeout cannot hide the certificate failure expected next.
  sources.request_deadline = std::chrono::seconds(30);
  // Without the test authority the server's certificate has no known issuer. Kiro is asked because
  // its route still answers without the delay given to the Codex one.
  sources.trust_anchors.reset();
  auto untrusted = provider_updates::check_versions(Provider::Kiro, sources);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("SSL certificate problem")) << untrusted.error();
}

// A tool that never answers, with a child of its own holding the output open: the check ends at
// its deadline with both gone and the registry never asked.
TEST(ProviderVersionCheck, EndsAHangingToolAndItsChildrenAtTheDeadline) {
  DocumentServer server;
  server.route("/@openai/codex/latest", {200, version_document("1.0.0")});
  ToolsSandbox box{std::string()};
  fs::path bin = box.tmp / "bin";
  // The system folders are needed for sleep, which the script runs.
  box.env.set("PATH", bin.string() + ":/usr/bin:/bin");
  // The script prints a valid version first, so a check that settled for early output would
  // wrongly succeed. It then leaves a sleeping child, whose process number goes into codex.child
  // beside the script, and sleeps itself.
  write_file(bin / "codex", "#!/bin/sh\necho 1.0.0\nsleep 600 &\necho $! > \"$0.child\"\nsleep 600\n", true);

  Sources sources = sources_of(server);
  // Long enough for the script to start and write its child's number, yet far below the 600
  // seconds it sleeps.
  sources.cli_deadline = std::chrono::milliseconds(1500);
  EXPECT_EQ(provider_updates::check_versions(Provider::Codex, sources).error(), "CLI version check timed out");
  EXPECT_TRUE(server.requests().empty());
  // The number comes from echo with a newline at its end, which is cut off below before it goes
  // into the path.
  const std::string child = read_file(bin / "codex.child");
  ASSERT_FALSE(child.empty());
  // The kill is sent before the check returns; a loaded machine may take a moment to carry it out.
  const std::string stat = "/proc/" + child.substr(0, child.find('\n')) + "/stat";
  std::string state;
  // Two states count as ended: no stat text, because the process is gone, or state Z, a killed
  // process whose parent has not collected it yet. The state follows the closing bracket of the
  // process name, hence the search text.
  test_support::wait_until([&] { return (state = read_file(stat)).empty() || state.find(") Z ") != std::string::npos; },
                           std::chrono::seconds(30), std::chrono::milliseconds(20));
  EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << "the tool's child still runs: " << state;

  // Asked to stop, the check ends the tool at once.
  std::stop_source stop;
  // Requested before the check begins, so the test does not depend on timing.
  stop.request_stop();
  sources.stop = stop.get_token();
  // Raised to ten minutes so that the cancellation, and not the deadline, must be what ends the
  // check.
  sources.cli_deadline = std::chrono::seconds(600);
  EXPECT_EQ(provider_updates::check_versions(Provider::Codex, sources).error(), "Version check cancelled");
}

// A package as npm leaves it in a revision folder: package.json with "bin" and a script that runs
// by itself.
void stage_package(const fs::path& provider_folder, const std::string& revision, const std::string& manifest) {
  // Mirrors the path under which an activated revision is looked up. The active-version file is
  // left alone, so staging a package does not select it.
  fs::path package = provider_folder / "versions" / revision / "node_modules/@openai/codex";
  write_file(package / "package.json", manifest);
  write_file(package / "bin/codex", "#!/bin/sh\necho codex-cli\n", true);
}

std::string codex_manifest(const std::string& version) {
  // The bin entry is relative to the package folder and matches the script that stage_package
  // writes.
  return "{\"name\":\"@openai/codex\",\"version\":\"" + version + "\",\"bin\":{\"codex\":\"bin/codex\"}}";
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProviderActivation, SelectsAUsableRevisionAndOtherwiseChangesNothing) {
  ToolsSandbox box{std::string()};
  // The provider folder inside the sandbox's managed root, which is also where discovery looks at
  // the end of this test.
  const fs::path folder = box.managed / "codex";
  stage_package(folder, "r0", codex_manifest("0.46.0"));
  // The selection is the bare revision name, without a newline.
  write_file(folder / "active-version", "r0");
  stage_package(folder, "r1", codex_manifest("0.47.0"));
  stage_package(folder, "no-version", "{\"name\":\"@openai/codex\",\"bin\":{\"codex\":\"bin/codex\"}}");
  // Writing a placeholder creates a revision that has node_modules but no package in it.
  write_file(folder / "versions/empty/node_modules/.keep", "");
  // Four steps up from the package lead through @openai, node_modules and the revision to
  // versions, and from there into r0. The target is a real executable, so the refusal comes from
  // leaving the revision's own folder.
  stage_package(folder, "outside", "{\"version\":\"1.0.0\",\"bin\":{\"codex\":\"../../../../r0/node_modules/@openai/codex/bin/codex\"}}");

  struct Case {
    std::string revision;
    std::string outcome;
  } refused[] = {
      {"empty", std::string(provider_updates::unusable_text)},
      {"outside", std::string(provider_updates::unusable_text)},
      {"no-version", "Installed package has no version"},
      {"../r1", "Invalid provider revision"},
      {"", "Invalid provider revision"},
  };
  for (const auto& c : refused) {
    // The command stays empty because activation starts no installer; it works from the staging
    // record, which names the provider folder and the revision.
    Install install{"linux", {}, folder / "versions" / c.revision, provider_updates::Staging{folder, c.revision}, Provider::Codex};
    EXPECT_EQ(install.activate().error(), c.outcome) << c.revision;
    // Checked after every refusal, so a failed attempt cannot leave a selection behind for the
    // next case.
    EXPECT_EQ(read_file(folder / "active-version"), "r0");
  }

  Install install{"linux", {}, folder / "versions/r1", provider_updates::Staging{folder, "r1"}, Provider::Codex};
  // The version in the message comes from the package's own manifest, not from the revision name
  // r1.
  EXPECT_EQ(install.activate().value(), "Installed Codex 0.47.0");
  EXPECT_EQ(read_file(folder / "active-version"), "r1");
  // No temporary file from replacing the selection may remain beside these two.
  EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"active-version", "versions"}));
  // Discovery follows the new selection at once, although r0 is still in place.
  EXPECT_EQ(providers::discover(Provider::Codex)->program, (folder / "versions/r1/node_modules/@openai/codex/bin/codex").string());

  // An install without staging has no revision to select, so activation merely reports success and
  // names no version.
  Install vendor{"linux", {}, box.tmp.path(), std::nullopt, Provider::Kiro};
  EXPECT_EQ(vendor.activate().value(), "Update installed");
}

// Every step of the replacement failing before the rename leaves the previous selection and no
// temporary file; after the rename the new selection stands even if the folder cannot be flushed.
TEST(ProviderActivation, AFailedReplacementKeepsThePreviousSelection) {
  // No sandbox is needed: activate_revision is given its folder and does not look it up from the
  // environment.
  TempDir tmp;
  const fs::path folder = tmp / "codex";
  namespace fault = base::fs::fault;
  struct Case {
    fault::Step step;
    std::string outcome;  // empty: the new revision is selected
  } cases[] = {
      {fault::Step::CreateTemp, "Input/output error"},
      {fault::Step::Write, "Input/output error"},
      {fault::Step::Flush, "Input/output error"},
      {fault::Step::Rename, "failed to persist temporary file: Input/output error"},
      {fault::Step::OpenFolder, ""},
      {fault::Step::FlushFolder, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(fault::step_name(c.step)));
    // Rewritten for every case, since the steps after the rename leave new-2 selected. It is
    // written before the fault is armed and so is not affected by it.
    write_file(folder / "active-version", "old-1");
    // Error number 5 is the input/output error that the expected texts name. The fault lasts until
    // the end of the loop body.
    fault::Scoped failing({c.step, 5, "active-version"});
    auto selected = provider_updates::activate_revision(folder, "new-2");
    if (c.outcome.empty()) {
      EXPECT_TRUE(selected) << selected.error();
      EXPECT_EQ(read_file(folder / "active-version"), "new-2");
    } else {
      ASSERT_FALSE(selected);
      // Compares the beginning only, which leaves room for details after the cause.
      EXPECT_TRUE(selected.error().starts_with(c.outcome)) << selected.error();
      EXPECT_EQ(read_file(folder / "active-version"), "old-1");
    }
    // Holds for success and failure alike: the temporary file has been renamed or removed.
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"active-version"});
  }
  // The provider folder must exist already; selecting a revision does not create it.
  EXPECT_EQ(provider_updates::activate_revision(tmp / "missing", "r1").error(), "No such file or directory");
  // Names may have up to 100 characters: 101 are refused here and 100 accepted below. The accepted
  // revision has no folder at all, so this function checks the name, while Install::activate
  // checks that the package is usable.
  EXPECT_EQ(provider_updates::activate_revision(folder, std::string(101, 'a')).error(), "Invalid provider revision");
  EXPECT_TRUE(provider_updates::activate_revision(folder, std::string(100, 'a')));
}

// The whole update with a real installer process: an npm stand-in that installs a newer package
// into the prefix it is given. The prepared revision is used only after activation.
TEST(ProviderActivation, PreparesRunsAndActivatesAnUpdate) {
  ToolsSandbox box{std::string()};
  fs::path bin = box.tmp / "usr/bin";
  // Passes its arguments to the shell, so the npm client script below can be a shell script and
  // still be started through node.
  write_file(bin / "node", "#!/bin/sh\nexec /bin/sh \"$@\"\n", true);
  write_file(box.tmp / "usr/lib/node_modules/npm/bin/npm-cli.js",
             "#!/bin/sh\n"
             "while [ $# -gt 0 ]; do [ \"$1\" = --prefix ] && prefix=$2; shift; done\n"
             "package=\"$prefix/node_modules/@openai/codex\"\n"
             "mkdir -p \"$package/bin\"\n"
             "printf '%s' '" + codex_manifest("0.48.0") + "' > \"$package/package.json\"\n"
             "printf '#!/bin/sh\\necho codex-cli 0.48.0\\n' > \"$package/bin/codex\"\n"
             "chmod +x \"$package/bin/codex\"\n"
             "pwd > \"$prefix/ran-in\"\n",
             true);
  // A relative link, resolved from usr/bin to the script under usr/lib, as in a usual system-wide
  // npm layout.
  fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", bin / "npm");
  box.env.set("PATH", bin.string() + ":/usr/bin:/bin");
  const fs::path folder = box.managed / "codex";
  stage_package(folder, "r0", codex_manifest("0.46.0"));
  write_file(folder / "active-version", "r0");

  auto first = Install::prepare(Provider::Codex);
  // Prepared a second time before the first is used. Nothing exists on disk yet to tell them
  // apart, so the revision names themselves must differ.
  auto second = Install::prepare(Provider::Codex);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(first->staging && second->staging);
  EXPECT_NE(first->staging->revision, second->staging->revision);
  // The process number at the front keeps revisions of different running processes apart.
  EXPECT_TRUE(first->staging->revision.starts_with(std::to_string(::getpid()) + "-"));
  EXPECT_EQ(first->staging->provider_folder, folder);
  EXPECT_EQ(first->folder, folder / "versions" / first->staging->revision);
  EXPECT_EQ(first->environment, "linux");
  EXPECT_FALSE(fs::exists(first->folder)) << "preparing creates nothing";

  // Preparing leaves this to the caller, and the folder has to exist before the installer starts
  // because it is its working folder.
  ASSERT_TRUE(base::fs::create_folders(first->folder));
  base::process::SpawnOptions options{first->command.program, first->command.args, first->folder};
  // Output is discarded, so the installer cannot stall on a pipe that nobody reads.
  options.stdout_mode = base::process::Stdio::Null;
  options.stderr_mode = base::process::Stdio::Null;
  auto installer = base::process::spawn(options);
  ASSERT_TRUE(installer) << installer.error();
  ASSERT_TRUE(installer->wait().value().success());
  // The folder the installer ran in must be the revision's own; the newline comes from pwd.
  EXPECT_EQ(read_file(first->folder / "ran-in"), first->folder.string() + "\n");
  EXPECT_EQ(read_file(folder / "active-version"), "r0") << "installing alone selects nothing";

  // Now the manifest written by the installer is read, and the selection moves from r0 to the
  // prepared revision.
  EXPECT_EQ(first->activate().value(), "Installed Codex 0.48.0");
  EXPECT_EQ(read_file(folder / "active-version"), first->staging->revision);
  EXPECT_EQ(providers::discover(Provider::Codex)->program,
            (first->folder / "node_modules/@openai/codex/bin/codex").string());

  auto kiro = Install::prepare(Provider::Kiro);
  ASSERT_TRUE(kiro) << kiro.error();
  // Kiro's own installer decides where its files go, so there is no revision to stage or select.
  EXPECT_FALSE(kiro->staging);
  EXPECT_EQ(kiro->provider, Provider::Kiro);
}

}  // namespace

}  // namespace provider_updates_test
