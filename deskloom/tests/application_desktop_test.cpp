// The desktop owner of application connections: its records and files as tables, and the owner
// end to end against the scripted application host (our Node sidecar on the machine's node, over
// loopback), with reconnect credentials in a real gnome-keyring on a private session bus.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "../../runtime/tests/application_host_support.hpp"
#include "application_calls_support.hpp"
#include "../../runtime/tests/secret_service_test_support.hpp"
#include "application_desktop/applications.hpp"
#include "application_view/connections_part.hpp"
#include "application_view/view.hpp"
#include "base/build_paths.hpp"
#include "base/diag.hpp"
#include "base/fs/fd.hpp"
#include "base/json/access.hpp"
#include "base/net/loopback.hpp"
#include "base/process/process.hpp"
#include "platform_credentials/platform_credentials_linux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using application_desktop::AgentPresence;
using application_desktop::Applications;
using application_desktop::Completion;
using application_desktop::ConnectionConfig;
using application_view::OwnerAction;
using base::json::Value;
using Kind = OwnerAction::Kind;

// A file that cannot be opened reads as an empty string instead of failing, so a check that some
// text is absent also holds for a file that is not there.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parent folders are made first because an output stream creates a file but no folders. The
// stream is a temporary, so it is flushed and closed when the statement ends, and a reader called
// right after sees the whole text.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// --- records and files ---

TEST(ApplicationRecords, MetadataReadingTable) {
  // The record carries four keys and nothing else, so it also shows which fields a stored record
  // can leave out.
  const std::string valid = R"({"workspaceId":3,"connectionId":"crm","displayName":"CRM","runnerKey":"k"})";
  struct Case {
    std::string text;
    std::string expected;  // "ok N" or the start of the problem text
  };
  // The rows that must fail cover a missing runnerKey, a repeated key, an unknown key in a record
  // and at the top level, and a missing version. They compare the start of the message only, since
  // what follows the colon is detail that this table does not fix.
  const std::vector<Case> cases = {
      {R"({"version":1})", "ok 0"},
      {R"({"version":1,"connections":[)" + valid + "]}", "ok 1"},
      {R"({"version":2,"connections":[]})", "Unsupported application connection metadata version 2"},
      {R"({"version":1,"connections":[{"workspaceId":3,"connectionId":"crm","displayName":"CRM"}]})",
       "Application connection metadata is invalid: "},
      {R"({"version":1,"connections":[{"workspaceId":3,"connectionId":"crm","connectionId":"x","displayName":"CRM","runnerKey":"k"}]})",
       "Application connection metadata is invalid: "},
      {R"({"version":1,"connections":[{"workspaceId":3,"connectionId":"crm","displayName":"CRM","runnerKey":"k","extra":1}]})",
       "Application connection metadata is invalid: "},
      {R"({"version":1,"other":[]})", "Application connection metadata is invalid: "},
      {R"({"connections":[]})", "Application connection metadata is invalid: "},
  };
  for (const Case& c : cases) {
    auto records = application_desktop::parse_metadata(c.text);
    // Success and failure become one string, so a single comparison serves all rows: two good
    // records would give "ok 2", and a failure gives the parser's own message.
    const std::string got = records ? "ok " + std::to_string(records->size()) : records.error();
    EXPECT_TRUE(got.starts_with(c.expected)) << c.text << " gave " << got;
  }
  // This record leaves out the optional fields to show their defaults, and lists agents as 5, 3, 5
  // to show that they are read into a set: the result is 3, 5, sorted and without the repeat.
  auto defaults = application_desktop::parse_metadata(
      R"({"version":1,"connections":[{"workspaceId":3,"connectionId":"crm","displayName":"CRM","runnerKey":"k","allowedAgents":[5,3,5]}]})");
  ASSERT_TRUE(defaults);
  const ConnectionConfig& record = defaults->at(0);
  EXPECT_TRUE(record.allow_all_workspace_agents);
  EXPECT_EQ(record.client_name, "Verlith Deskloom");
  EXPECT_EQ(record.client_version, "0.1.4");
  EXPECT_EQ(record.allowed_agents, (std::set<std::uint64_t>{3, 5}));
  auto text = application_desktop::metadata_text(*defaults);
  ASSERT_TRUE(text);
  // The layout of the file is part of the check. With two spaces a level, the top object, the list
  // and the record put a field at six spaces and the numbers of its list at eight.
  EXPECT_NE(text->find("\"allowedAgents\": [\n        3,\n        5\n      ]"), std::string::npos) << *text;
  // An optional field without a value is written as null, not left out, and the reader must take
  // that null back as no value for the comparison of the whole list below to hold.
  EXPECT_NE(text->find("\"discoveryPath\": null"), std::string::npos);
  EXPECT_FALSE(text->ends_with('\n'));
  EXPECT_EQ(application_desktop::parse_metadata(*text).value(), *defaults);
}

TEST(ApplicationRecords, FileBoundsReferencesAndAtomicSave) {
  auto folder = base::fs::TempFolder::create("/tmp/appconn-files").value();
  const fs::path file = folder.path() / "application-connections-v1.json";
  // Exactly 1 MiB of valid JSON is read; one byte more is refused.
  std::string body = R"({"version":1,"connections":[]})";
  // The JSON is 30 bytes long, so 1048546 spaces bring it to exactly 1048576. Blanks after the
  // value are still valid JSON, which leaves the size as the one reason the longer file can be
  // refused.
  body += std::string(1048576 - body.size(), ' ');
  write_text(file, body);
  EXPECT_TRUE(application_desktop::read_metadata(file).has_value());
  write_text(file, body + " ");
  EXPECT_EQ(application_desktop::read_metadata(file).error(), "Application connection metadata exceeds the 1 MiB limit");
  // An absent file is the normal state before the first save and reads as an empty list, not as an
  // error.
  EXPECT_TRUE(application_desktop::read_metadata(folder.path() / "absent.json").value().empty());
  // A file that cannot even be looked at is an error, never an empty list that a save would keep.
  fs::create_symlink("loop", folder.path() / "loop");
  // The link points at itself, so no path through it can be resolved. The system reports that as a
  // different error from "not found", and it must not be taken for the absent file above.
  EXPECT_TRUE(application_desktop::read_metadata(folder.path() / "loop" / "metadata.json")
                  .error()
                  .starts_with("Could not read application connection metadata: "));

  ConnectionConfig record = ConnectionConfig::make(3, "crm", "CRM", "k");
  // The limit of 4096 bytes is inclusive, a zero byte inside the path is refused, and an empty
  // path is accepted. The row with the zero byte gives its length of 3, because a string built
  // from the bare literal would end at "a".
  const std::pair<std::optional<std::string>, std::string> references[] = {
      {std::string(4096, 'a'), ""},
      {std::string(4097, 'a'), "Invalid bounded discovery path"},
      {std::string("a\0b", 3), "Invalid bounded discovery path"},
      {std::string(), ""},
  };
  for (const auto& [path, expected] : references) {
    record.discovery_path = path;
    auto checked = record.validate_references();
    EXPECT_EQ(checked ? std::string() : checked.error(), expected);
  }
  // The loop leaves its last path in the record. It is cleared so that the credential reference is
  // the one thing left that can be refused.
  record.discovery_path.reset();
  record.credential_path = std::string(4097, 'c');
  EXPECT_EQ(record.validate_references().error(), "Invalid bounded credential reference");

  // The oversized credential path has to go before the save, which needs a record with valid
  // references.
  record.credential_path.reset();
  ASSERT_TRUE(application_desktop::save_metadata(file, {record}));
  EXPECT_EQ(application_desktop::read_metadata(file).value(), std::vector<ConnectionConfig>{record});
  // A bare file name has no folder part, and saving to it is reported as an error instead of
  // writing into the current folder.
  EXPECT_FALSE(application_desktop::save_metadata("bare.json", {record}).has_value());
  // The save must not leave a temporary file beside the finished one, so no name in the folder may
  // contain ".tmp" after the successful save.
  for (const auto& entry : fs::directory_iterator(folder.path()))
    EXPECT_FALSE(entry.path().string().find(".tmp") != std::string::npos) << entry.path();
}

TEST(ApplicationRecords, OwnerRevisionFollowsRecordIncarnationAndVersion) {
  ConnectionConfig record = ConnectionConfig::make(3, "crm", "CRM", "k");
  // The revision depends on its inputs alone: the same two numbers and the same record give the
  // same 64 characters, while a change to either number or to a single field of the record gives
  // others. Callers can therefore compare revisions to see whether anything moved.
  const std::string base = application_desktop::owner_revision(1, 1, record);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(application_desktop::owner_revision(1, 1, record), base);
  EXPECT_NE(application_desktop::owner_revision(2, 1, record), base);
  EXPECT_NE(application_desktop::owner_revision(1, 2, record), base);
  record.denied_agents.insert(4);
  EXPECT_NE(application_desktop::owner_revision(1, 1, record), base);
}

TEST(ApplicationRecords, DiscoveryFileRows) {
  // Version, app, pairing and capabilities are put in as raw JSON, so a row can supply a wrong
  // type such as "true" in quotes; the endpoint alone gets its quotes from the template. The
  // doubled braces are how fmt writes a literal brace.
  auto file = [](std::string_view version, std::string_view app, std::string_view pairing, std::string_view endpoint,
                 std::string_view capabilities) {
    return fmt::format(R"({{"version":{},"appId":{},"discoveryPairing":{},"endpoint":"{}","capabilities":{}}})", version,
                       app, pairing, endpoint, capabilities);
  };
  // Builds a list of 129 equal entries, with a comma before all but the first, for the row with
  // too many capabilities.
  std::string many = "[";
  for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + "\"c\"";
  many += "]";
  struct Case {
    std::string text;
    bool found;
  };
  // Each row differs from the first in one field, so a wrong result points at that field. Version
  // 1.0 is refused although it equals 1 as a number, the app name is case-sensitive, and the
  // endpoint needs the literal loopback address, a port from 1 to 65535 and a path with no query.
  // A capability may have 128 characters but not 129.
  const std::vector<Case> cases = {
      {file("1", "\"morvane\"", "true", "ws://127.0.0.1:4711/host", R"(["read"])"), true},
      {file("1.0", "\"morvane\"", "true", "ws://127.0.0.1:4711/host", R"(["read"])"), false},
      {file("1", "\"Morvane\"", "true", "ws://127.0.0.1:4711/host", R"(["read"])"), false},
      {file("1", "\"morvane\"", "\"true\"", "ws://127.0.0.1:4711/host", R"(["read"])"), false},
      {file("1", "\"morvane\"", "true", "ws://localhost:4711/host", R"(["read"])"), false},
      {file("1", "\"morvane\"", "true", "ws://127.0.0.1:4711", R"(["read"])"), false},
      {file("1", "\"morvane\"", "true", "ws://127.0.0.1:4711/", R"(["read"])"), false},
      {file("1", "\"morvane\"", "true", "ws://127.0.0.1:0/host", R"(["read"])"), false},
      {file("1", "\"morvane\"", "true", "ws://127.0.0.1:65536/host", R"(["read"])"), false},
      {file("1", "\"morvane\"", "true", "ws://127.0.0.1:4711/host?x", R"(["read"])"), false},
      {file("1", "\"morvane\"", "true", "ws://127.0.0.1:4711/host", "[]"), false},
      {file("1", "\"morvane\"", "true", "ws://127.0.0.1:4711/host", many), false},
      {file("1", "\"morvane\"", "true", "ws://127.0.0.1:4711/host", R"([""])"), false},
      {file("1", "\"morvane\"", "true", "ws://127.0.0.1:4711/host", "[\"" + std::string(129, 'c') + "\"]"), false},
      {file("1", "\"morvane\"", "true", "ws://127.0.0.1:4711/host", "[\"" + std::string(128, 'c') + "\"]"), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(application_desktop::parse_discovery_file(c.text).has_value(), c.found) << c.text;
  // The same boundary check as for the metadata file, here at 16384 bytes: trailing blanks fill
  // the text up to the limit, and one more makes it too long.
  std::string padded = file("1", "\"morvane\"", "true", "ws://127.0.0.1:4711/host", R"(["read"])");
  padded += std::string(16384 - padded.size(), ' ');
  EXPECT_TRUE(application_desktop::parse_discovery_file(padded));
  EXPECT_FALSE(application_desktop::parse_discovery_file(padded + " "));

  // A valid file whose port has no listener is not discovered.
  auto folder = base::fs::TempFolder::create("/tmp/appconn-discovery").value();
  // A real listener is bound first and then asked for its port. The file stays the same for both
  // checks below, so only the closing of the listener can turn the result from found to not found.
  std::optional<base::net::Listener> listener(base::net::Listener::bind_loopback().value());
  const std::string endpoint = "127.0.0.1:" + std::to_string(listener->port());
  write_text(folder.path() / "host.json", file("1", "\"morvane\"", "true", "ws://" + endpoint + "/host", R"(["read"])"));
  EXPECT_TRUE(application_desktop::discover_at(folder.path() / "host.json"));
  listener.reset();
  EXPECT_FALSE(application_desktop::discover_at(folder.path() / "host.json"));
}

TEST(ApplicationRecords, OfferedRecordAndArtifacts) {
  const application_desktop::DiscoveredApplication found{"/run/user/1/morvane/agent-host.json", {"read"}};
  // Both records come from the same file path and the same host and differ in the workspace alone,
  // which must be enough to give them different runner keys. A key is "deskloom-", nine
  // characters, followed by 51 more.
  const ConnectionConfig one = application_desktop::discovered_record("/p/application-connections-v1.json", 3, found);
  const ConnectionConfig two = application_desktop::discovered_record("/p/application-connections-v1.json", 4, found);
  EXPECT_EQ(one.runner_key.size(), 60u);
  EXPECT_TRUE(one.runner_key.starts_with("deskloom-"));
  EXPECT_NE(one.runner_key, two.runner_key);
  // A record made from a discovery is marked as such and asks to be connected automatically,
  // unlike one that is made by hand and sets these flags itself.
  EXPECT_TRUE(one.auto_discovered && one.auto_connect);
  EXPECT_EQ(one.connection_id, "morvane");

  // The space is percent-encoded while the slashes stay, and a relative path gets a leading slash
  // so that the result still has the form of a file URL.
  EXPECT_EQ(application_desktop::file_url("/opt/app/a b/persistent.mjs"), "file:///opt/app/a%20b/persistent.mjs");
  EXPECT_EQ(application_desktop::file_url("rel/x"), "file:///rel/x");

  ::setenv("VERLITH_RUNTIME_ROOT", "relative/root", 1);
  // The root is read from the environment at the time of the call, which is why the test can
  // change it between calls. The variables belong to the whole process, so they are unset at the
  // end or the tests that run later would see them.
  auto relative = application_desktop::locate_artifacts(fs::path("/opt/app/deskloom"));
  EXPECT_EQ(relative.problem, "Packaged application sidecar path must be absolute and independent of the current "
                              "working directory: missing-application-connection-sidecar.mjs");
  ::setenv("VERLITH_RUNTIME_ROOT", (std::string(build_paths::binary_dir()) + "/verlith-sidecar").c_str(), 1);
  ::setenv("VERLITH_NODE_EXECUTABLE", "   ", 1);
  // A value made of blanks counts as a wrong setting, not as an absent one: it is reported, and
  // there is no fallback to the default.
  EXPECT_EQ(application_desktop::locate_artifacts(fs::path("/opt/app/deskloom")).problem,
            "Configure a valid Node.js executable for the application runtime");
  ::unsetenv("VERLITH_NODE_EXECUTABLE");
  // With the variable unset the executable is plain "node", left to the search path. This part
  // needs the sidecar bundle in the build folder, because a missing bundle file would be reported
  // as a problem.
  auto ready = application_desktop::locate_artifacts(fs::path("/opt/app/deskloom"));
  EXPECT_FALSE(ready.problem) << *ready.problem;
  EXPECT_EQ(ready.artifacts.node_executable, "node");
  // The sidecar is launched with the bundle's root as its working directory, not with the folder
  // the application was started from.
  EXPECT_EQ(ready.artifacts.launch().working_directory, std::string(build_paths::binary_dir()) + "/verlith-sidecar");
  ::unsetenv("VERLITH_RUNTIME_ROOT");
}

// Each file of the packaged bundle that is missing is named with its full path, first the two the
// sidecar runs, then the two the bundle carries.
TEST(ApplicationRecords, EachMissingBundleFileIsNamed) {
  auto folder = base::fs::TempFolder::create("/tmp/appconn-bundle").value();
  const fs::path root = folder.path() / "verlith-sidecar";
  const fs::path sidecar = root / "application-connection-sidecar.mjs";
  const fs::path runner = root / "runtime/node_modules/@morvane/agent-runner/node/persistent.mjs";
  const fs::path preflight = root / "preflight.mjs";
  const fs::path manifest = root / "artifact-manifest.json";
  const std::string rerun = ". Run the Verlith runtime package preflight or reinstall the desktop artifacts.";
  const std::string rebuild = ". Rebuild the relocatable sidecar bundle before connecting.";
  const std::pair<fs::path, std::string> cases[] = {
      {sidecar, "Packaged application sidecar is missing at " + sidecar.string() + rerun},
      {runner, "Packaged Agent Runner module is missing at " + runner.string() + rerun},
      {preflight, "Packaged package preflight is missing at " + preflight.string() + rebuild},
      {manifest, "Packaged artifact manifest is missing at " + manifest.string() + rebuild},
  };
  ::setenv("VERLITH_RUNTIME_ROOT", root.string().c_str(), 1);
  ::setenv("VERLITH_NODE_EXECUTABLE", "/usr/bin/node", 1);
  // Each round writes the other three files and removes its own, so exactly one is missing at a
  // time. In the second round, for example, the sidecar is put back and the runner, written in the
  // first round, is taken away.
  for (const auto& [missing, expected] : cases) {
    for (const auto& [file, text] : cases) {
      if (file != missing) write_text(file, "// bundle file\n");
    }
    // In the first round the file does not exist yet. Removing a file that is absent is no error
    // here, so that round needs no special case.
    fs::remove(missing);
    const auto located = application_desktop::locate_artifacts(fs::path("/opt/app/deskloom"));
    // No problem is turned into the text "ready", so that a bundle wrongly taken as complete shows
    // up as a readable difference.
    EXPECT_EQ(located.problem.value_or("ready"), expected);
  }
  // After the last round the manifest alone is missing, and writing it completes the bundle.
  write_text(manifest, "{}");
  EXPECT_EQ(application_desktop::locate_artifacts(fs::path("/opt/app/deskloom")).problem.value_or("ready"), "ready");
  ::unsetenv("VERLITH_RUNTIME_ROOT");
  ::unsetenv("VERLITH_NODE_EXECUTABLE");
}

TEST(ApplicationRecords, ViewAndEventReaders) {
  using application_view::ConnectionView;
  using application_view::StatusEvent;
  const std::string config = R"({"workspaceId":3,"connectionId":"crm","displayName":"CRM","runnerKey":"k"})";
  // The view reader accepts an unknown key, where the metadata reader above refuses one, and takes
  // a missing last error as none. A missing "eligible" is still refused.
  auto view = base::json::read<ConnectionView>(R"({"active_sessions":1,"config":)" + config +
                                               R"(,"eligible":true,"phase":"connected","unknown":1})");
  ASSERT_TRUE(view) << view.error();
  EXPECT_FALSE(view->last_error);
  EXPECT_FALSE(base::json::read<ConnectionView>(R"({"active_sessions":1,"config":)" + config + R"(,"phase":"connected"})"));
  StatusEvent event{std::nullopt, "Application reconnect completed", application_connections::OutcomeClass::Completed, 3};
  const std::string text = base::json::to_compact(event).value();
  // The whole text is compared, which fixes the alphabetical order of the keys and the null
  // written for a status that belongs to no connection.
  EXPECT_EQ(text, R"({"connection_id":null,"message":"Application reconnect completed","outcome":"completed","workspace_id":3})");
  EXPECT_EQ(base::json::read<StatusEvent>(text).value(), event);
  EXPECT_FALSE(base::json::read<StatusEvent>(R"({"message":"m","outcome":"completed"})"));
  // The space inside the operation is dropped and the number is written in hexadecimal, so 0x2a
  // ends the identifier as 2a.
  EXPECT_EQ(application_desktop::owner_request_id("close session", 0x2a), "desktop-closesession-2a");
}

// --- the owner against the scripted host ---

using application_host_test::host_script;

// Runs the owner on the test's own thread, one frame at a time, against a real sidecar, a scripted
// host and a private keyring. Workers may finish their jobs at any moment, but a reply reaches the
// test only through frame(), so code that waits for one has to keep calling it, as answer(),
// submit() and drain() do.
class OwnerTest : public ::testing::Test {
 protected:
  OwnerTest()
      : bus_(secret_service_test::PrivateBus::Kind::Keyring),
        use_bus_(bus_),
        folder_(base::fs::TempFolder::create("/tmp/appconn-owner").value()) {
    // The folder stands in for the user's runtime directory, which has to be accessible to its
    // owner alone. Discovery looks below it, so a test can announce a host by writing a file there
    // without touching the real session.
    fs::create_directories(folder_.path() / "run");
    ::chmod((folder_.path() / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (folder_.path() / "run").c_str(), 1);
    ::setenv("VERLITH_RUNTIME_ROOT", (std::string(build_paths::binary_dir()) + "/verlith-sidecar").c_str(), 1);
    // The absolute path is used where it exists. Otherwise the variable is left as it is, and when
    // unset it stands for "node" from the search path.
    if (fs::exists("/usr/bin/node")) ::setenv("VERLITH_NODE_EXECUTABLE", "/usr/bin/node", 1);
    host_.emplace(folder_.path(), host_script);
  }
  ~OwnerTest() override {
    // The owner goes first, because its end waits for the jobs it started, and these may still use
    // the host, the bus and the environment set up by the constructor.
    owner_.reset();
    ::unsetenv("VERLITH_RUNTIME_ROOT");
    ::unsetenv("VERLITH_NODE_EXECUTABLE");
  }

  // Discovery is off unless a test asks for it, so that no connection is offered to tests that do
  // not expect one.
  application_desktop::LoadOptions options(bool discovery = false) {
    application_desktop::LoadOptions o;
    o.metadata_path = metadata();
    o.executable = fs::path(build_paths::binary_dir()) / "deskloom";
    o.discovery = discovery;
    const fs::path locks = folder_.path() / "locks";
    // The function is called after options() has returned, so it holds its own copy of the folder
    // path and not a reference to the local variable.
    o.claim_vault = [locks](const std::string& scope)
        -> platform_credentials::VaultResult<std::unique_ptr<application_desktop::CredentialSlot>> {
      using Backend = platform_credentials::NativeCredentialBackend;
      std::filesystem::create_directories(locks);
      ::chmod(locks.c_str(), 0700);
      auto vault = platform_credentials::CredentialVault<Backend>::claim(
          scope, Backend(std::make_unique<platform_credentials::platform_credentials_linux::SecretServiceStoreFactory>(),
                         locks));
      // A failed claim is passed on as the vault's own error; a slot exists only when the claim
      // succeeded.
      if (!vault) return std::unexpected(vault.error());
      // The slot hides the type of the backend, so the owner deals with the plain CredentialSlot
      // interface and does not know that a Secret Service keyring is behind it.
      return std::unique_ptr<application_desktop::CredentialSlot>(
          std::make_unique<application_desktop::VaultSlot<Backend>>(std::move(*vault)));
    };
    return o;
  }
  fs::path metadata() const { return folder_.path() / "config" / "application-connections-v1.json"; }

  Applications& start(bool discovery = false) {
    // The new owner is loaded before emplace() drops a former one. A test that restarts the
    // application must therefore reset owner_ itself first, or both owners would exist for a while
    // with the same files.
    owner_.emplace(Applications::load({3}, options(discovery)));
    return *owner_;
  }

  // One frame of the owner: the frame loop's calls in their order.
  void frame() {
    // Workspaces and agents are handed over before anything else, so the polls and replies of this
    // frame already go by the current lists.
    owner_->reconcile_workspaces(workspaces_);
    owner_->reconcile_agents(agents_);
    owner_->schedule_polls();
    // Replies are kept by ticket because a wait for one ticket may well collect the reply to
    // another. That one stays here until answer() asks for it.
    for (Completion& reply : owner_->poll(16)) replies_.insert_or_assign(reply.ticket, std::move(reply));
    ++frames_;
  }
  template <class Done>
  bool frames_until(Done done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is checked after a frame, so at least one frame runs even if it held from the
    // start. The short sleep gives the worker threads time to get on between frames.
    while (std::chrono::steady_clock::now() < end) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // When no reply comes in time the expectation is recorded and an empty completion returned, so
  // the caller has to check the result before using it. The reply is copied out and can be asked
  // for again.
  Completion answer(std::uint64_t ticket) {
    EXPECT_TRUE(frames_until([&] { return replies_.contains(ticket); })) << "no answer for " << ticket;
    return replies_.contains(ticket) ? replies_.at(ticket) : Completion{};
  }
  Completion submit(OwnerAction action) {
    // A ticket means only that the action was accepted; whether it worked is in the completion.
    // The error on the next line is read only if the expectation fails, as gtest does not evaluate
    // the message otherwise.
    auto ticket = owner_->submit_owner(3, std::move(action));
    EXPECT_TRUE(ticket) << ticket.error();
    return ticket ? answer(*ticket) : Completion{};
  }
  static OwnerAction pair(const std::string& endpoint, const std::string& token) {
    OwnerAction action = OwnerAction::on(Kind::Pair, "crm");
    action.pairing = application_connections::PairingDescriptor{endpoint, base::SecretText(token), std::nullopt};
    return action;
  }
  // An identifier that is not listed counts as disconnected, so "not connected" is also true of a
  // connection that does not exist. The views are asked for on behalf of agent 1, which matters
  // for eligibility but not for the phase used here.
  application_connections::ConnectionPhase phase(std::string_view id) {
    for (const auto& view : owner_->connection_views(3, 1))
      if (view.config.connection_id == id) return view.phase;
    return application_connections::ConnectionPhase::Disconnected;
  }
  // Joins the labels of all status events of workspace 3, one a line, for searching and for
  // failure messages.
  std::string events() const {
    std::string all;
    for (const auto& event : owner_->status_events(3)) all += application_view::event_label(event) + "\n";
    return all;
  }
  // Saves run on workers, so tests call this before they read the metadata file. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  void drain() {
    ASSERT_TRUE(frames_until([&] { return !owner_->busy(); })) << events();
  }

  // Members are destroyed in reverse order, so the bus has to stay first: it then outlives the
  // host, the folder and the setting that points the process at it.
  secret_service_test::PrivateBus bus_;
  secret_service_test::UseBus use_bus_;
  base::fs::TempFolder folder_;
  std::optional<application_host_test::ScriptedHost> host_;
  std::optional<Applications> owner_;
  // These two lists are what frame() passes to the owner. A test adds or removes a workspace or an
  // agent by changing them and running another frame.
  std::vector<std::uint64_t> workspaces_ = {3};
  std::vector<AgentPresence> agents_;
  std::map<std::uint64_t, Completion> replies_;
  std::size_t frames_ = 0;
};

TEST_F(OwnerTest, PairRefusedTokenToolCallsAllowListAndReconnectAfterRestart) {
  // The steps build on each other: refused pairing, pairing, tool calls, denial, shutdown,
  // restart, reconnect, forget. Each one needs the state the former left behind, in the owner, the
  // file, the keyring or the host's log, so they cannot be reordered.
  Applications& owner = start();
  EXPECT_FALSE(owner.artifact_error()) << *owner.artifact_error();
  EXPECT_FALSE(owner.startup_error());
  ConnectionConfig crm = ConnectionConfig::make(3, "crm", "Scripted CRM", "deskloom-test");
  crm.requested_capabilities = {"read", "write"};
  // The reconnect reference: where the host announces its endpoint.
  write_text(folder_.path() / "host" / "agent-host.json", host_->discovery_file());
  crm.discovery_path = (folder_.path() / "host" / "agent-host.json").string();
  ASSERT_TRUE(owner.add_connection(crm));
  EXPECT_EQ(owner.add_connection(ConnectionConfig::make(3, "crm", "Again", "k")).error(),
            "Application connection ID already exists in this workspace");
  drain();
  EXPECT_NE(read_text(metadata()).find("\"connectionId\": \"crm\""), std::string::npos);

  // A refused token: the host's refusal, nothing connected.
  Completion refused = submit(pair(host_->endpoint(), "wrong-token"));
  // The refusal arrives in the completion: the action itself was accepted and got a ticket, since
  // the host alone can judge the token.
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_NE(events().find("crm · refused"), std::string::npos) << events();
  EXPECT_NE(phase("crm"), application_connections::ConnectionPhase::Connected);

  // The one-time token pairs; the host grants a reconnect credential, kept in the vault.
  Completion paired = submit(pair(host_->endpoint(), "pairing-token-7f3a"));
  ASSERT_TRUE(paired.result.has_value()) << paired.result.error().message;
  ASSERT_TRUE(frames_until([&] { return phase("crm") == application_connections::ConnectionPhase::Connected; }));
  EXPECT_NE(host_->log().find("pairing-token-7f3a"), std::string::npos);
  EXPECT_EQ(events().find("was not kept"), std::string::npos) << events();
  // On Linux the command line and environment of a process can be read through /proc by other
  // processes of the same user. Neither the one-time token nor the granted credential may appear
  // there, so they must reach the sidecar in some other way.
  auto pid = owner.runtime(3)->sidecar_pid("crm");
  ASSERT_TRUE(pid);
  for (const char* file : {"cmdline", "environ"}) {
    const std::string seen = read_text("/proc/" + std::to_string(*pid) + "/" + file);
    EXPECT_EQ(seen.find("pairing-token"), std::string::npos) << file;
    EXPECT_EQ(seen.find("host-credential"), std::string::npos) << file;
  }

  // An agent's tool call is answered in a later frame while frames keep running.
  agents_ = {{3, 5, 1, true}, {3, 6, 1, true}};
  // This frame tells the owner about agents 5 and 6. Without it their calls would be turned down,
  // as agent 7's is below.
  frame();
  // The count is taken just before the call. The answer has to come at least three frames later,
  // which shows that submit_tool() did not wait for the host.
  const std::size_t before = frames_;
  auto ticket = owner.submit_tool(3, 5, "Agent 5", "application_invoke", "call-1",
                                  *base::json::parse(R"({"connection_id":"crm","action_name":"save","definition_revision":3,"arguments":{}})"));
  ASSERT_TRUE(ticket) << ticket.error();
  Completion invoked = answer(*ticket);
  EXPECT_GT(frames_, before + 2) << "the answer came without the frames running on";
  ASSERT_TRUE(invoked.result.has_value()) << invoked.result.error().message;
  EXPECT_EQ(base::json::access::text_at(*invoked.result, "/result/class"), "completed");

  // Refusals of the tool path, each before anything starts.
  const std::pair<std::string, std::string> refusals[] = {
      {"Application_invoke", "Unknown stable application tool"},
      {"application_invoke@7", "Agent presence is not currently admitted for application work"},
  };
  // The "@7" is a mark of this table and not part of a tool name: its row sends the ordinary tool
  // name on behalf of agent 7, which is not in the list of agents. The other row shows that tool
  // names are case-sensitive. In both, submit_tool() returns the error itself and no ticket.
  for (const auto& [tool, text] : refusals) {
    const bool other_agent = tool.ends_with("@7");
    auto refused_call = owner.submit_tool(3, other_agent ? 7 : 5, "Agent", other_agent ? "application_invoke" : tool,
                                          "call-x", Value(base::json::Object{}));
    ASSERT_FALSE(refused_call);
    EXPECT_EQ(refused_call.error(), text);
  }

  // The allow-list: agent 5 denied (its open session closed at the host), its calls refused; the
  // record keeps the denial, and agent 6 still reaches the application.
  Completion denied = submit(OwnerAction::on(Kind::Deny, "crm", 5));
  ASSERT_TRUE(denied.result.has_value()) << denied.result.error().message;
  EXPECT_NE(host_->log().find("session.close"), std::string::npos);
  EXPECT_EQ(owner.configs().at({3, "crm"}).denied_agents, std::set<std::uint64_t>{5});
  auto denied_call = owner.submit_tool(3, 5, "Agent 5", "application_actions", "call-2",
                                       *base::json::parse(R"({"connection_id":"crm"})"));
  // Unlike the two refusals above, a denied agent's call does get a ticket, and the denial comes
  // back as a failed completion. A caller has to handle both ways of being refused.
  ASSERT_TRUE(denied_call);
  Completion refused_actions = answer(*denied_call);
  EXPECT_FALSE(refused_actions.result.has_value());
  auto allowed_call = owner.submit_tool(3, 6, "Agent 6", "application_actions", "call-3",
                                        *base::json::parse(R"({"connection_id":"crm"})"));
  ASSERT_TRUE(allowed_call);
  Completion allowed_actions = answer(*allowed_call);
  EXPECT_TRUE(allowed_actions.result.has_value()) << allowed_actions.result.error().message;
  drain();
  const std::string file = read_text(metadata());
  EXPECT_NE(file.find("\"deniedAgents\": [\n        5\n      ]"), std::string::npos) << file;
  // Neither the token nor the credential may be found in the saved file or in the events shown to
  // the user.
  for (std::string_view secret : {"pairing-token", "host-credential"}) {
    EXPECT_EQ(file.find(secret), std::string::npos);
    EXPECT_EQ(events().find(secret), std::string::npos);
  }

  // Closing disconnects at the host before the owner lets the window go.
  owner.begin_shutdown();
  drain();
  EXPECT_NE(host_->log().find("host.disconnect"), std::string::npos);
  // The old owner has to be gone before start() loads the next one from the same file and keyring.
  owner_.reset();

  // After a restart, "Reconnect" works with no token: the credential comes from the vault.
  Applications& again = start();
  // The new owner knows the connection and its denial from the file alone, as nothing in memory is
  // carried over.
  ASSERT_EQ(again.configs().size(), 1u);
  EXPECT_EQ(again.configs().at({3, "crm"}).denied_agents, std::set<std::uint64_t>{5});
  Completion reconnected = submit(OwnerAction::on(Kind::Reconnect, "crm"));
  ASSERT_TRUE(reconnected.result.has_value()) << reconnected.result.error().message;
  ASSERT_TRUE(frames_until([&] { return phase("crm") == application_connections::ConnectionPhase::Connected; }));
  // The host received the credential it granted at pairing (it logs what it receives).
  EXPECT_NE(host_->log().find("host-credential-91c2"), std::string::npos);

  // Forget removes the record from the file and the credential from the vault.
  Completion forgotten = submit(OwnerAction::on(Kind::Forget, "crm"));
  ASSERT_TRUE(forgotten.result.has_value()) << forgotten.result.error().message;
  drain();
  EXPECT_EQ(read_text(metadata()).find("crm"), std::string::npos);
  owner_.reset();
  // A new vault object is opened after the owner is gone, so the check reads the keyring itself
  // and not something the owner still had in memory.
  application_desktop::ReconnectCredentials vault(options().claim_vault);
  EXPECT_FALSE(vault.load(application_desktop::credential_key(3, "crm")));
}

TEST_F(OwnerTest, ACredentialHeldFromTheKeyringIsHiddenFromDiagnosticLinesUntilForgotten) {
  const std::string key = application_desktop::credential_key(3, "crm");
  const std::string line = "reconnect with vault-held-credential-7 failed";
  {
    // The block bounds the life of this object. While it holds the credential, diagnostic lines
    // hide it; when the block ends the text is no longer replaced, although the keyring still
    // keeps the credential.
    application_desktop::ReconnectCredentials stored(options().claim_vault);
    // Storing returns a problem if there is one, so an empty optional is the successful outcome.
    EXPECT_EQ(stored.store(key, base::SecretText("vault-held-credential-7")), std::nullopt) << "kept in the keyring";
    EXPECT_EQ(base::diag::redact_registered(line), "reconnect with [REDACTED] failed");
  }
  EXPECT_EQ(base::diag::redact_registered(line), line) << "no one holds it now";
  // Loaded from the keyring on this thread, as the owner's worker does: hidden from then on.
  application_desktop::ReconnectCredentials vault(options().claim_vault);
  auto loaded = vault.load(key);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->str(), "vault-held-credential-7");
  EXPECT_EQ(base::diag::redact_registered(line), "reconnect with [REDACTED] failed");
  // Forgetting ends the hiding at once, while the vault object itself lives on.
  vault.forget(key);
  EXPECT_EQ(base::diag::redact_registered(line), line);
}

TEST_F(OwnerTest, DiscoveredHostIsOfferedConnectedAndReconnectedAutomatically) {
  write_text(folder_.path() / "run" / "morvane" / "agent-host.json", host_->discovery_file());
  Applications& owner = start(true);
  // The offer comes out of work that runs beside the frames, so the test waits for it and does not
  // expect it right after the start.
  ASSERT_TRUE(frames_until([&] { return owner.discovered_connection(3).has_value(); }));
  ConnectionConfig offered = *owner.discovered_connection(3);
  EXPECT_EQ(offered.requested_capabilities, (std::vector<std::string>{"read", "write"}));
  ASSERT_TRUE(owner.add_connection(offered));
  // A host that has been added is no longer offered.
  EXPECT_FALSE(owner.discovered_connection(3));
  Completion connected = submit(OwnerAction::on(Kind::Reconnect, "morvane"));
  ASSERT_TRUE(connected.result.has_value()) << connected.result.error().message;
  ASSERT_TRUE(frames_until([&] { return phase("morvane") == application_connections::ConnectionPhase::Connected; }));

  // The host goes away: the next call finds it gone. Once it is back the owner reconnects by
  // itself (at most once every 30 seconds).
  host_.reset();
  agents_ = {{3, 5, 1, true}};
  frame();
  // The call still gets a ticket, because the owner has not yet noticed the loss. Its failed
  // answer is what shows that the host is gone, after which the phase leaves Connected.
  auto lost = owner.submit_tool(3, 5, "Agent 5", "application_actions", "lost", *base::json::parse(R"({"connection_id":"morvane"})"));
  ASSERT_TRUE(lost);
  EXPECT_FALSE(answer(*lost).result.has_value());
  ASSERT_TRUE(frames_until([&] { return phase("morvane") != application_connections::ConnectionPhase::Connected; }));
  host_.emplace(folder_.path(), host_script);
  // The discovery file is written again because it has to name the new host's endpoint, which may
  // differ from the old one.
  write_text(folder_.path() / "run" / "morvane" / "agent-host.json", host_->discovery_file());
  // The limit is twice the 30 seconds the owner may let pass between two attempts, so a retry that
  // has just missed the host's return still leaves room for the next one.
  EXPECT_TRUE(frames_until([&] { return phase("morvane") == application_connections::ConnectionPhase::Connected; }, 60s))
      << events();
}

TEST_F(OwnerTest, VersionedActionsAndStartUpProblems) {
  // A file that cannot be read is kept beside the one the next save writes, which holds only
  // what this run activated; the saves after it replace the file as usual.
  const std::string unreadable = R"({"version":2,"connections":[]})";
  write_text(metadata(), unreadable);
  Applications& owner = start();
  // The problem is reported but does not keep the owner from starting: it begins without records
  // and accepts a new one.
  EXPECT_EQ(owner.startup_error(), "Unsupported application connection metadata version 2");
  EXPECT_TRUE(owner.add_connection(ConnectionConfig::make(3, "crm", "CRM", "k")));
  drain();
  EXPECT_EQ(events().find("persistence failed"), std::string::npos) << events();
  const std::filesystem::path kept = metadata().string() + ".unreadable";
  EXPECT_EQ(read_text(kept), unreadable);
  auto saved = application_desktop::read_metadata(metadata());
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].connection_id, "crm");
  EXPECT_TRUE(owner.add_connection(ConnectionConfig::make(3, "erp", "ERP", "k")));
  drain();
  // The second save must not put the now readable file in the place of the kept copy, or the
  // original text would be lost after all.
  EXPECT_EQ(read_text(kept), unreadable);
  saved = application_desktop::read_metadata(metadata());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->size(), 2u);
  owner_.reset();

  // Records of unknown workspaces and repeated records.
  const std::string record = R"({"workspaceId":3,"connectionId":"crm","displayName":"CRM","runnerKey":"k"})";
  // Three records are written: the same connection twice and one of workspace 9, which this owner
  // is not given. One of them is activated, and the rest is reported as a start-up problem.
  write_text(metadata(), R"({"version":1,"connections":[)" + record + "," + record +
                             R"(,{"workspaceId":9,"connectionId":"x","displayName":"X","runnerKey":"k"}]})");
  Applications& second = start();
  EXPECT_EQ(second.configs().size(), 1u);
  EXPECT_TRUE(second.startup_error() && second.startup_error()->starts_with("Application connection metadata was not activated: "));

  // Owner revisions move with a versioned action before it runs; deny then regrant in order.
  const auto revision = second.owner_revision(3, "crm");
  ASSERT_TRUE(revision);
  auto deny = second.submit_owner(3, OwnerAction::on(Kind::Deny, "crm", 4));
  ASSERT_TRUE(deny);
  // The revision has already changed when submit_owner() returns, before any frame has run. That
  // is how an earlier action can later be recognised as out of date.
  EXPECT_NE(second.owner_revision(3, "crm"), revision);
  auto regrant = second.submit_owner(3, OwnerAction::on(Kind::Regrant, "crm", 4));
  ASSERT_TRUE(regrant);
  // Both actions are waiting when the frames begin. The regrant moved the revision on, so the
  // deny's completion is reported as superseded and cannot put agent 4 back on the denied list.
  Completion first = answer(*deny);
  Completion last = answer(*regrant);
  EXPECT_EQ(first.result.has_value() ? std::string() : first.result.error().message,
            "Application owner completion was superseded by newer registration authority");
  EXPECT_TRUE(last.result.has_value());
  EXPECT_TRUE(second.configs().at({3, "crm"}).denied_agents.empty());
  drain();
  EXPECT_NE(read_text(metadata()).find("\"workspaceId\": 3"), std::string::npos);
  // The next save writes the activated records only, so the record of the unknown workspace leaves
  // the file.
  EXPECT_EQ(read_text(metadata()).find("\"workspaceId\": 9"), std::string::npos);
}

// Before any poll has listed a connection, its card's eligibility comes from the record: a denial
// outweighs an allowance, and without "allowAllWorkspaceAgents" only allowed agents are eligible.
TEST_F(OwnerTest, EligibilityBeforeAnyListingFollowsTheRecord) {
  Applications& owner = start();
  ConnectionConfig record = ConnectionConfig::make(3, "crm", "CRM", "k");
  record.allow_all_workspace_agents = false;
  record.allowed_agents = {1, 2};
  record.denied_agents = {1};
  ASSERT_TRUE(owner.add_connection(record));
  // Agent 1 is both allowed and denied and is not eligible, agent 2 is allowed only and is, and
  // agent 9 is in neither list and is not.
  const std::pair<std::uint64_t, bool> cases[] = {{1, false}, {2, true}, {9, false}};
  for (const auto& [agent, eligible] : cases) {
    // No frame has run since the record was added, so no poll can have brought an answer and the
    // view is made from the record alone.
    const auto views = owner.connection_views(3, agent);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].eligible, eligible) << agent;
    EXPECT_EQ(views[0].phase, application_connections::ConnectionPhase::Disconnected);
  }
  // Adding the connection also started a save, which is finished here before the test ends.
  drain();
}

// Holds the owner's workers, while closed, as they take up their jobs, lets them go a permit at a
// time, and keeps the order in which they came.
class WorkerHold {
 public:
  // Runs on the worker's own thread. The job is noted before the wait, so started() also lists the
  // jobs that are still held.
  void enter(const application_desktop::CompletionKind& kind) {
    std::unique_lock lock(mutex_);
    started_.push_back(label(kind));
    ++held_;
    arrived_.notify_all();
    // The condition is looked at before sleeping and again after each wake-up, so a permit given
    // before a worker arrives is not lost. Permits are used up only while the hold is closed; an
    // open hold lets all workers through and leaves the count alone.
    turn_.wait(lock, [&] { return open_ || permits_ > 0; });
    --held_;
    if (!open_) --permits_;
  }
  // Waits until `count` workers are held: a worker thread reaches the hold some time after the
  // owner started it, and what starts next is only known once every earlier one has arrived.
  bool wait_held(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The count has to match exactly, and a wait that runs out of time returns false for the
    // caller to check.
    return arrived_.wait_for(lock, 30s, [&] { return held_ == count; });
  }
  // Nobody is woken, since closing lets no one go. Workers that have already passed are not
  // stopped; only those that arrive later are held.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void release_one() {
    {
      std::lock_guard lock(mutex_);
      ++permits_;
    }
    // All held workers wake, but they check the condition one after another under the lock. The
    // first takes the permit and the others find none and wait on.
    turn_.notify_all();
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    turn_.notify_all();
  }
  // Returns a copy made under the lock, because workers may add to the list while the caller reads
  // it.
  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  // Gives the names the test compares, such as "disconnect a" or "save workspace removal".
  // Anything that is not an owner action, a save or a tool call counts as a poll.
  static std::string label(const application_desktop::CompletionKind& kind) {
    if (const auto* owner = std::get_if<application_desktop::OwnerKind>(&kind))
      return owner->operation + " " + owner->connection_id;
    if (const auto* save = std::get_if<application_desktop::PersistenceKind>(&kind)) return "save " + save->operation;
    return std::holds_alternative<application_desktop::ToolKind>(kind) ? "tool" : "poll";
  }

  // Guards all the members below. It is mutable because started() is const and still has to lock
  // it.
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::condition_variable arrived_;
  std::size_t held_ = 0;
  // Starts open, so the set-up of a test runs through without being held until close() is called.
  bool open_ = true;
  int permits_ = 0;
  std::vector<std::string> started_;
};

// With every worker slot taken the next tool call is refused, and the work that is never refused
// waits: the disconnects of a removed workspace's connections start as slots free up, one per
// slot, in connection order and before the removal's save; then calls are admitted again.
TEST_F(OwnerTest, AFullWorkerBoundDefersLifecycleStepsBeforeSaves) {
  // Shared between the test and the callback in the owner's options, so it lives as long as either
  // still uses it.
  auto hold = std::make_shared<WorkerHold>();
  application_desktop::LoadOptions o = options();
  o.job_starts = [hold](const application_desktop::CompletionKind& kind) { hold->enter(kind); };
  // Workspace 4 gets the connections and is removed later. The calling agent lives in workspace 3,
  // which stays, so its calls are not touched by the removal.
  workspaces_ = {3, 4};
  owner_.emplace(Applications::load(workspaces_, std::move(o)));
  Applications& owner = *owner_;
  // The connections are added as c, a, b. The disconnects expected below come as a, b, c, which
  // shows that they follow the order of the identifiers and not that of adding.
  for (const char* id : {"c", "a", "b"}) ASSERT_TRUE(owner.add_connection(ConnectionConfig::make(4, id, id, "k")));
  agents_ = {{3, 5, 1, true}};
  // The saves from the set-up have to be finished before the hold closes, or they would take up
  // slots meant for the tool calls.
  drain();

  hold->close();
  std::size_t admitted = 0;
  base::Result<std::uint64_t> call;
  // The loop assigns and tests in one step: it ends at the first refused call, whose error is
  // still in the variable for the check that follows.
  while ((call = owner.submit_tool(3, 5, "Agent 5", "application_connections", "fill", Value(base::json::Object{}))))
    ++admitted;
  EXPECT_EQ(call.error(), "Application background queue limit is 32");
  EXPECT_EQ(admitted, 32u);
  EXPECT_EQ(owner.in_flight(), 32u);
  // All 32 calls must have noted their start before the mark is taken below. A late one would
  // otherwise be counted among the deferred jobs.
  ASSERT_TRUE(hold->wait_held(32));

  workspaces_ = {3};
  frame();
  EXPECT_EQ(owner.in_flight(), 32u);
  // The 32 held calls, the three disconnects and the one save are all outstanding, but the number
  // in flight stays at the limit.
  EXPECT_EQ(owner.pending_work(), 32u + 3u + 1u);
  const std::size_t mark = hold->started().size();
  // One permit lets one held worker go, whichever it is, and the slot it frees is taken by the
  // next deferred job in a later frame. The new job is then held as well, so the list grows by
  // exactly one in each round.
  for (std::size_t k = 1; k <= 4; ++k) {
    hold->release_one();
    ASSERT_TRUE(frames_until([&] { return hold->started().size() == mark + k; })) << k;
  }
  const std::vector<std::string> started = hold->started();
  EXPECT_EQ(std::vector<std::string>(started.begin() + static_cast<std::ptrdiff_t>(mark), started.end()),
            (std::vector<std::string>{"disconnect a", "disconnect b", "disconnect c", "save workspace removal"}));

  hold->open();
  drain();
  // With the backlog gone, the same kind of call that was refused at the limit is accepted.
  EXPECT_TRUE(owner.submit_tool(3, 5, "Agent 5", "application_connections", "again", Value(base::json::Object{})));
  drain();
  EXPECT_EQ(read_text(metadata()).find("\"workspaceId\": 4"), std::string::npos) << read_text(metadata());
}

// Dropping the owner waits for the jobs it started and for nothing else: while a tool call is held
// as it starts the owner's end waits, once it is let go the end comes, and no thread of the job is
// left holding anything the owner gave it.
TEST_F(OwnerTest, DroppingTheOwnerJoinsItsRunningJobs) {
  auto hold = std::make_shared<WorkerHold>();
  application_desktop::LoadOptions o = options();
  o.job_starts = [hold](const application_desktop::CompletionKind& kind) { hold->enter(kind); };
  owner_.emplace(Applications::load(workspaces_, std::move(o)));
  agents_ = {{3, 5, 1, true}};
  drain();

  hold->close();
  ASSERT_TRUE(owner_->submit_tool(3, 5, "Agent 5", "application_connections", "held", Value(base::json::Object{})));
  ASSERT_TRUE(hold->wait_held(1));
  owner_->begin_shutdown();
  // Dropping the owner blocks until the held job ends, so it runs on a thread of its own. The
  // test's thread has to stay free to open the hold, or neither could go on.
  auto dropped = std::async(std::launch::async, [&] { owner_.reset(); });
  EXPECT_EQ(dropped.wait_for(0s), std::future_status::timeout);
  hold->open();
  ASSERT_EQ(dropped.wait_for(30s), std::future_status::ready);
  // The callback and its copies each held a share of the hold. A count of one means that the
  // test's own pointer is the last.
  EXPECT_EQ(hold.use_count(), 1);
}

// The frame's connections step follows the workspace and agent lists only when they change, and
// then every change: an agent stopped, restarted as a new generation, moved, or its workspace gone.
TEST_F(OwnerTest, TheFrameStepFollowsEachChangeOfItsLists) {
  // The part owns its connections itself, so this test leaves the fixture's owner_ empty and steps
  // the part instead of calling the fixture's frame().
  application_view::ConnectionsPart part;
  part.load({3, 4}, options(), [] {});
  auto frame = [&](std::vector<std::uint64_t> workspaces, std::vector<AgentPresence> agents) {
    EXPECT_TRUE(part.step(workspaces, agents).empty());
  };
  // Reports only whether the call was admitted and does not wait for the answer. Note the order of
  // the numbers: a caller gives the agent before the workspace, while a presence gives workspace,
  // agent, generation and whether it runs.
  auto call = [&](std::uint64_t agent, std::uint64_t workspace) -> std::string {
    auto ticket = part.submit_call(application_view::ApplicationCaller{agent, "Coder", false, workspace}, "call-1",
                                   "application_connections", Value(base::json::Object{}));
    return ticket ? "accepted" : ticket.error();
  };
  const std::string not_admitted = "Agent presence is not currently admitted for application work";
  frame({3, 4}, {{3, 101, 1, true}});
  EXPECT_EQ(call(101, 3), "accepted");
  frame({3, 4}, {{3, 101, 1, true}});  // the same lists again
  EXPECT_EQ(call(101, 3), "accepted");
  frame({3, 4}, {{3, 101, 1, false}});  // stopped
  EXPECT_EQ(call(101, 3), not_admitted);
  frame({3, 4}, {{3, 101, 2, true}});  // restarted
  EXPECT_EQ(call(101, 3), "accepted");
  frame({3, 4}, {{4, 101, 2, true}});  // moved to the other workspace
  EXPECT_EQ(call(101, 3), not_admitted);
  EXPECT_EQ(call(101, 4), "accepted");
  frame({3}, {{4, 101, 2, true}});  // its workspace removed, the agent list unchanged
  // The error differs from the one above: the agent is still listed as running, but the workspace
  // it calls from has no runtime any more.
  EXPECT_EQ(call(101, 4), "No authoritative application runtime exists for this workspace");
  // The accepted calls still have to finish. frames_until() drives the fixture's owner, which does
  // not exist here, so the loop steps the part itself and has its own time limit.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (part.owner()->busy() && std::chrono::steady_clock::now() < end) {
    part.step({3}, {{4, 101, 2, true}});
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(part.owner()->busy());
}

}  // namespace

#include "deskloom_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace application_desktop_test {

namespace {

// The application object: an agent's application tool call reaches the host through its bridge,
// or as a Codex agent's own dynamic tool call, and is answered in a later frame while the frames
// run on.
class ApplicationCalls : public application_calls_test::ConnectedAppTest {};

TEST_F(ApplicationCalls, AnAgentsInvokeIsAnsweredByTicketWhileFramesRun) {
  application_desktop::Applications* owner = &connected();
  // The "this->" is needed: inside its own initializer the plain name would already mean the new
  // local variable and not the member.
  auto& app = *this->app;
  app.discovery.providers = {{deskloom::Provider::Kiro,
                    providers::Command{"/usr/bin/python3",
                                       {deskloom_test::source("runtime/tests/fixture_acp_server.py"), "--mode", "bridge"}}}};
  auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Kiro, 0, 0, std::nullopt);
  ASSERT_TRUE(started.has_value()) << started.error();
  conversation_view::ChatAgent& agent = app.fleet.chat_agents.back();
  // A task is sent only once the session has its identifier and the agent has stopped working on
  // its start.
  ASSERT_TRUE(frames_until([&] { return agent.session_id().has_value() && agent.conversation && !agent.conversation->working(); }));

  auto answered = [&](std::string_view needle) { return !message_with(agent, needle).empty(); };
  ASSERT_TRUE(agent.send_task(
      R"({"tool":"application_invoke","request_id":"invoke-1","arguments":{"connection_id":"crm","action_name":"save","definition_revision":3,"arguments":{}}})"));
  std::size_t frames = 0;
  // The frames are counted inside the condition, which is checked once a frame. More than three of
  // them show that the application was not blocked while the host worked on the call.
  ASSERT_TRUE(frames_until([&] {
    ++frames;
    return answered("requestId");
  }, 40s)) << app.shell_state.status;
  EXPECT_GT(frames, 3u) << "the frames stopped while the host held the call";
  EXPECT_TRUE(answered(R"("class":"completed")"));
  // The host's identifier for the action begins with the agent's own request identifier. The
  // searched text stops after "action:" because what follows is not fixed here.
  EXPECT_NE(host_->log().find(R"("actionRequestId":"invoke-1:action:)"), std::string::npos);

  // Closing while connected: the exit waits for the disconnect at the host.
  EXPECT_TRUE(app.busy());
  owner->begin_shutdown();
  ASSERT_TRUE(frames_until([&] { return !owner->busy(); }));
  EXPECT_NE(host_->log().find("host.disconnect"), std::string::npos);
}

// A Codex agent's application call is its own dynamic tool call: the answer comes back by ticket
// in a later frame and finishes that call on the agent's conversation, which the model hears.
TEST_F(ApplicationCalls, ACodexAgentsDynamicToolCallIsFinishedOnItsConversation) {
  connected();
  auto& app = *this->app;
  app.discovery.providers = {{deskloom::Provider::Codex,
                    providers::Command{"/usr/bin/python3", {deskloom_test::source("runtime/tests/fixture_app_server.py")}}}};
  auto started = app.structured_agents.start_structured_at(structured::ProviderKind::Codex, 0, 0, std::nullopt);
  ASSERT_TRUE(started.has_value()) << started.error();
  conversation_view::ChatAgent& agent = app.fleet.chat_agents.back();
  // The agent is ready when it has a thread and is no longer busy. The checks go from left to
  // right, so the chat is not touched before it exists.
  ASSERT_TRUE(frames_until([&] {
    return agent.codex() && agent.codex()->chat().thread_id && !agent.codex()->chat().busy;
  })) << app.shell_state.status << " " << agent.error;

  ASSERT_TRUE(agent.send_task(
      R"(call application_invoke {"connection_id":"crm","action_name":"save","definition_revision":3,"arguments":{}})"));
  std::size_t frames = 0;
  // Both parts are needed: the message about the tool can appear while the agent is still working
  // on its turn.
  ASSERT_TRUE(frames_until([&] {
    ++frames;
    return !message_with(agent, "Tool application_invoke").empty() && !agent.conversation->working();
  }, 40s)) << app.shell_state.status;
  const std::string reply = message_with(agent, "Tool application_invoke");
  // Searching backwards from position 0 can only match at the very start, so this checks how the
  // message begins.
  EXPECT_EQ(reply.rfind("Tool application_invoke answered: ", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"("class":"completed")"), std::string::npos) << reply;
  EXPECT_GT(frames, 3u) << "the frames stopped while the host held the call";
  EXPECT_NE(host_->log().find(R"("actionName":"save")"), std::string::npos) << host_->log();
  // Once the answer has been delivered the application must not hold the call any longer, and the
  // same goes for the refused call below.
  EXPECT_EQ(app.applications.held_calls(), 0u);

  // A call the runtime turns down comes back on the same conversation as a refusal.
  ASSERT_TRUE(agent.send_task(
      R"(call application_observe {"connection_id":"nope","after_revision":0})"));
  // The search names the second tool, because the messages of the first call are still in the
  // conversation and would match a more general text at once.
  ASSERT_TRUE(frames_until([&] {
    return !message_with(agent, "Tool application_observe").empty() && !agent.conversation->working();
  })) << app.shell_state.status;
  const std::string refused = message_with(agent, "Tool application_observe");
  EXPECT_EQ(refused.rfind("Tool application_observe refused: ", 0), 0u) << refused;
  EXPECT_EQ(app.applications.held_calls(), 0u);
}

}  // namespace

}  // namespace application_desktop_test
