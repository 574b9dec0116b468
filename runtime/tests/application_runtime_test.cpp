// The application runtime end to end: our Node sidecar and its runner on the machine's node,
// against the scripted application host (a second implementation of the wire) on loopback.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "application_host_support.hpp"
#include "application_runtime/runtime.hpp"
#include "base/build_paths.hpp"
#include "base/fs/fd.hpp"
#include "base/json/access.hpp"
#include "base/process/process.hpp"
#include "wait_until.hpp"

namespace application_runtime {
namespace {

using application_connections::ConnectMode;
using application_connections::OutcomeClass;
using application_connections::PairingDescriptor;
using base::json::access::compact_text;
using namespace std::chrono_literals;

// Long enough for node to start and answer on a loaded machine (the owner's is 30 s); only the
// host's mute action waits it out.
constexpr auto request_timeout = 10s;

// Reads to the end of the stream instead of asking for a size first, which matters for the /proc
// files read below, since those report a size of zero. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts occurrences that may overlap, because the search resumes one byte after the start of the
// last match: "aa" in "aaa" counts as 2. The protocol strings it is used with cannot overlap
// themselves, so there the result is a plain message count.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// An action a test invokes has to appear twice: under "actions", with the revision the test sends,
// and under "invoke", which scripts the answer. "save" is at revision 3 and the others at 1, which
// is what the stale revision check relies on. Two tests insert an extra key in front of the first
// "token" in this text, so that key has to stay a top-level key and remain the first match.
constexpr std::string_view default_script = R"({
  "token": "pairing-token-7f3a",
  "discoveryPairing": true,
  "credential": "host-credential-91c2",
  "rotatedCredential": "host-credential-rotated-55d0",
  "grant": ["read", "write"],
  "actionRevision": 2,
  "actions": [
    {"actionName": "save", "definitionRevision": 3, "description": "Saves the document", "semantics": "durable",
     "requiredCapability": "write", "cancellable": false, "parametersSchema": {"type": "object"}, "resultSchema": {}},
    {"actionName": "peek", "definitionRevision": 1, "description": "Reads the title", "semantics": "realtime",
     "requiredCapability": "read", "cancellable": true, "parametersSchema": {}, "resultSchema": {}},
    {"actionName": "queue", "definitionRevision": 1, "description": "Scripted queue", "semantics": "realtime", "requiredCapability": "read", "cancellable": false, "parametersSchema": {}, "resultSchema": {}},
    {"actionName": "fail", "definitionRevision": 1, "description": "Scripted fail", "semantics": "realtime", "requiredCapability": "read", "cancellable": false, "parametersSchema": {}, "resultSchema": {}},
    {"actionName": "cancel", "definitionRevision": 1, "description": "Scripted cancel", "semantics": "realtime", "requiredCapability": "read", "cancellable": false, "parametersSchema": {}, "resultSchema": {}},
    {"actionName": "refuse", "definitionRevision": 1, "description": "Scripted refuse", "semantics": "realtime", "requiredCapability": "read", "cancellable": false, "parametersSchema": {}, "resultSchema": {}},
    {"actionName": "maybe", "definitionRevision": 1, "description": "Scripted maybe", "semantics": "realtime", "requiredCapability": "read", "cancellable": false, "parametersSchema": {}, "resultSchema": {}},
    {"actionName": "slow", "definitionRevision": 1, "description": "Scripted slow", "semantics": "realtime", "requiredCapability": "read", "cancellable": false, "parametersSchema": {}, "resultSchema": {}},
    {"actionName": "crash", "definitionRevision": 1, "description": "Scripted crash", "semantics": "realtime", "requiredCapability": "read", "cancellable": false, "parametersSchema": {}, "resultSchema": {}},
    {"actionName": "mute", "definitionRevision": 1, "description": "Scripted mute", "semantics": "realtime", "requiredCapability": "read", "cancellable": false, "parametersSchema": {}, "resultSchema": {}},
    {"actionName": "huge", "definitionRevision": 1, "description": "Scripted huge", "semantics": "realtime", "requiredCapability": "read", "cancellable": false, "parametersSchema": {}, "resultSchema": {}}
  ],
  "observe": {"currentRevision": 12, "resyncRequired": true, "observations": [
    {"kind": "snapshot", "revision": 5, "payload": {"title": "Draft"}},
    {"kind": "title_changed", "revision": 6, "baseRevision": 5, "serverTick": 40, "payload": {"title": "Final"}}
  ]},
  "invoke": {
    "save": {"outcome": "completed", "actionResult": {"saved": true}},
    "queue": {"outcome": "accepted"},
    "fail": {"outcome": "failed_no_effect", "error": {"code": "app/readonly", "message": "Document is read-only"}},
    "cancel": {"outcome": "cancelled", "error": {"code": "app/cancelled", "message": "User cancelled"}},
    "refuse": {"outcome": "refused_no_effect", "error": {"code": "app/busy", "message": "Busy"}},
    "maybe": {"outcome": "uncertain", "error": {"code": "app/unknown", "message": "Unknown"}},
    "slow": {"outcome": "completed", "actionResult": 1, "holdMs": 600},
    "crash": {"drop": true},
    "mute": {"mute": true},
    "huge": {"oversize": true}
  }
})";

// The scripted host in a folder of its own, with a discovery file that names it.
class Host {
 public:
  // The discovery file is written last because it holds the endpoint, and the port in it is known
  // only after the host has started and announced it.
  explicit Host(std::string_view script_text) : folder_(make_folder()), host_(folder_, script_text) {
    std::ofstream(folder_ / "agent-host.json") << host_.discovery_file();
  }
  // The body runs before the members are destroyed, so the folder is removed while the host
  // process still exists; the destruction of host_ then kills and reaps it. The error_code
  // overload reports a failed removal through its argument, which is dropped, so cleanup does not
  // throw out of the destructor.
  ~Host() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string endpoint() const { return host_.endpoint(); }
  std::string discovery_path() const { return (folder_ / "agent-host.json").string(); }
  // Reads the log file anew on each call, so a test can poll it while the host is still writing. A
  // string taken earlier does not grow; call again after a new request.
  std::string log() const { return host_.log(); }

 private:
  // The process ID separates test processes running at the same time and the counter separates
  // hosts within one process. It is static because it runs while the members are still being
  // initialised.
  static std::filesystem::path make_folder() {
    auto folder = std::filesystem::temp_directory_path() /
                  ("application-host-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
    std::filesystem::create_directories(folder);
    return folder;
  }
  // A plain int is enough because the tests construct their hosts on the test's own thread; the
  // async calls only use a host that already exists.
  static inline int next_ = 0;
  // Must stay declared before host_: members are initialised in declaration order, and
  // ScriptedHost writes its script into this folder, which has to exist by then.
  std::filesystem::path folder_;
  application_host_test::ScriptedHost host_;
};

// How many invocations of the action the host has received (it logs each message it reads).
std::size_t invocations_heard(const Host& host, std::string_view action) {
  const std::string log = host.log();
  // The closing quote is part of the needle, so a name does not match a longer one that starts
  // with it. The text has no space after the colon, so it matches only compactly written JSON.
  const std::string named = "\"actionName\":\"" + std::string(action) + "\"";
  // This local hides the count() helper above for the rest of the function.
  std::size_t count = 0;
  for (auto at = log.find(named); at != std::string::npos; at = log.find(named, at + 1)) ++count;
  return count;
}

SidecarLaunch node_launch() {
  const std::string bundle = std::string(build_paths::binary_dir()) + "/verlith-sidecar";
  SidecarLaunch launch;
  launch.executable = std::filesystem::exists("/usr/bin/node") ? "/usr/bin/node" : "node";
  launch.script = bundle + "/application-connection-sidecar.mjs";
  launch.runner_module = "file://" + bundle + "/runtime/node_modules/@morvane/agent-runner/node/persistent.mjs";
  launch.working_directory = bundle;
  return launch;
}

// Workspace 3 has to agree with the runtimes created with 3 and with caller(), or dispatch refuses
// the call as coming from another workspace. With all agents of the workspace allowed, a test may
// use any agent number without granting it first; denial is then tested by taking that right away.
ConnectionRegistration registration(std::string id = "crm") {
  ConnectionRegistration r;
  r.connection_id = std::move(id);
  r.display_name = "Scripted CRM";
  r.runner_key = "deskloom-test";
  r.allow_all_workspace_agents = true;
  r.workspace_id = 3;
  return r;
}

// The fields are the requested capabilities, the client name and the client version, in that
// order. The two capabilities match the scripted host's grant, and the end-to-end test looks for
// them in the session.open message.
ApplicationSessionDefaults defaults() { return {{"read", "write"}, "Deskloom", "1.0"}; }

// Without an authority nothing can revoke the caller from outside, and its first session runs as
// generation 1, which is where the "g1" in the expected request IDs comes from. Pass an authority
// when the test needs to retire the agent's generation. The result is dereferenced unchecked, so
// the agent number must be one that create() accepts, such as a nonzero one.
TrustedApplicationCaller caller(std::uint64_t agent, std::optional<ApplicationAgentAuthority> authority = {}) {
  return *TrustedApplicationCaller::create("Agent " + std::to_string(agent), 3, agent, std::move(authority));
}

// The runtime is shared, so a test that needs nothing else can take .runtime from the returned
// temporary and drop the response.
struct Connected {
  std::shared_ptr<ApplicationRuntime> runtime;
  SidecarResponse response;
};

// Registers "crm" and connects it through the host's discovery file. It uses EXPECT because
// gtest's ASSERT macros return without a value and so cannot be used in a function that returns
// one. After a failed connect the caller still gets the runtime, with a default response, and the
// test goes on to report its own failures.
Connected connect_discovered(const Host& host, std::chrono::nanoseconds timeout = request_timeout) {
  auto runtime = *ApplicationRuntime::create(3, timeout);
  EXPECT_TRUE(runtime->register_connection(registration(), node_launch(), defaults()));
  ApplicationConnectRequest request;
  request.mode = ConnectMode::Discover;
  request.discovery_path = host.discovery_path();
  auto response = runtime->connect("crm", "desktop-pair-1", std::move(request));
  EXPECT_TRUE(response) << response.error().message;
  return {runtime, response ? *response : SidecarResponse{}};
}

// The text must be valid JSON: the parse result is dereferenced without a check. Arguments that
// are valid JSON but wrong for a tool, such as null or [], pass through here and are left for
// dispatch to judge.
base::json::Value args(std::string_view text) { return *base::json::parse(text); }

// Folds both endings of a dispatch into one string, so a single comparison covers them. A refused
// dispatch becomes "error refused_no_effect: ...", while one that went through becomes its JSON.
// An invocation that reached the host and went wrong is of the second kind: it shows up as a
// "class" inside the JSON, not as an "error" prefix.
std::string dispatch_text(ApplicationRuntime& runtime, const TrustedApplicationCaller& who, std::string_view tool,
                          std::string_view call, std::string_view arguments) {
  auto out = runtime.dispatch_json(who, tool, call, args(arguments));
  if (!out) return "error " + std::string(application_connections::outcome_word(out.error().outcome)) + ": " +
                    out.error().message;
  // The expected strings compare this text byte for byte, so key order and the absence of spaces
  // are part of what the tests fix.
  return compact_text(out->to_value());
}

// Assumes one registered connection and takes its row. With no rows at(0) throws, so after a
// connection is forgotten the test has to ask summaries() itself.
application_connections::ConnectionSummary summary(ApplicationRuntime& runtime) {
  return runtime.summaries(5).value().at(0);
}

TEST(ApplicationRuntimeFrame, ConstructionDefaultsAndIdentifiers) {
  // Both arguments are out of range here, 0 and 31 s, so the message also fixes the order: the
  // workspace is checked before the timeout.
  EXPECT_EQ(ApplicationRuntime::create(0, 31s).error().message, "Workspace ID must be nonzero");
  EXPECT_TRUE(ApplicationRuntime::create(1, 30s));
  // Both ends of the range are allowed: 1 ns and 30 s pass, while 0 ns and 30 s plus 1 ns are
  // refused.
  EXPECT_TRUE(ApplicationRuntime::create(1, 1ns));
  EXPECT_EQ(ApplicationRuntime::create(1, 0ns).error().message,
            "Application request timeout must be between 1 nanosecond and 30 seconds");
  EXPECT_FALSE(ApplicationRuntime::create(1, 30s + 1ns));
  std::vector<std::string> many;
  // 65 distinct names, one over the limit of 64, so the refusal cannot come from the duplicate
  // check.
  for (int i = 0; i < 65; ++i) many.push_back("c" + std::to_string(i));
  struct Case {
    ApplicationSessionDefaults defaults;
    std::string expected;
  };
  // Each row holds capabilities, client name and client version; an empty expected text means the
  // defaults are accepted. The first row also leaves name and version empty, so it shows that the
  // capability count is reported first. A name of 128 bytes passes and 129 fails; the 65-byte
  // version is refused next to a name at its limit. A name of spaces alone is invalid, but a
  // leading space is allowed.
  const std::vector<Case> cases = {
      {{many, "", ""}, "Capability limit is 64"},
      {{{"a", "a"}, "n", "v"}, "Requested capabilities contain a duplicate"},
      {{{"a b"}, "n", "v"}, "requested capability must be 1-128 visible ASCII bytes"},
      {{{}, std::string(129, 'n'), "v"}, "Invalid bounded application client name"},
      {{{}, "   ", "v"}, "Invalid bounded application client name"},
      {{{}, std::string(128, 'n'), std::string(65, 'v')}, "Invalid bounded application client version"},
      {{{}, " Deskloom", "1"}, ""},
  };
  for (const auto& c : cases) {
    auto valid = validate_defaults(c.defaults);
    EXPECT_EQ(valid ? std::string() : valid.error().message, c.expected);
  }
  // The parts are the call ID, a word for the kind of request, then the agent and generation,
  // joined by colons. Other tests look for IDs of this form in the host's log and in results.
  EXPECT_EQ(*runtime_request_id("c-7", "open", std::pair{12, 3}), "c-7:open:a12:g3");
  // The longest ID these parts give: 48 for the call ID, 17 for the word, 21 each for "a" and "g"
  // with a 20-digit number, and 3 colons, which makes 110. It has to fit, or a caller with large
  // numbers could not open a session.
  EXPECT_EQ(runtime_request_id(std::string(48, 'c'), "bootstrap-actions",
                               std::pair{18446744073709551615ULL, 18446744073709551615ULL})
                ->size(),
            110u);
  EXPECT_EQ(runtime_request_id(std::string(49, 'c'), "open").error().message,
            "Tool call ID must be 1-48 visible ASCII bytes");
  // The call ID is within its own limit here, but 48 + 1 + 90 gives 139 bytes, so the bound on the
  // finished ID is what refuses it.
  EXPECT_EQ(runtime_request_id(std::string(48, 'c'), std::string(90, 'w')).error().message,
            "Derived sidecar request ID exceeds its bound");
  auto authority = *ApplicationAgentAuthority::admit_host_generation(3, 5, 2);
  // The caller receives a copy of the authority, so this shows that copies share one admission:
  // revoking the original must stop a caller made earlier. The second revoke checks that repeating
  // it does no harm.
  auto who = caller(5, authority);
  authority.revoke();
  authority.revoke();
  // The outcome passed in comes back in the error. The caller of the check therefore decides
  // whether a retired generation means that nothing happened or that the effect is unknown.
  EXPECT_EQ(who.ensure_generation_admitted(OutcomeClass::Uncertain).error(),
            (application_connections::ApplicationRuntimeError{
                "Agent generation 2 is no longer admitted for application work", OutcomeClass::Uncertain}));
  // Revocation belongs to one admission: a new one for the same agent, with generation 3, is still
  // admitted after generation 2 was revoked.
  EXPECT_TRUE(caller(5, *ApplicationAgentAuthority::admit_host_generation(3, 5, 3)).ensure_generation_admitted(
      OutcomeClass::Uncertain));
  EXPECT_EQ(ApplicationAgentAuthority::admit_host_generation(3, 0, 1).error().message,
            "Admitted workspace, agent, and generation IDs must be nonzero");
}

TEST(ApplicationRuntimeFrame, AnEscapingExceptionPoisonsItsLock) {
  PoisonableLock<std::shared_mutex> lock;
  { auto held = lock_exclusive(lock); }
  // The guard is a temporary that is released at the end of the statement, so the lock is free
  // again before the next step takes it.
  EXPECT_TRUE(lock_shared(lock));
  try {
    // The guard must be a named local so that it is still held when the exception unwinds through
    // it. That unwinding is what poisons the lock, and a shared hold is enough to do it.
    auto held = lock_shared(lock);
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  // After the fault neither mode can be taken any more, although the poisoning hold was only
  // shared and has been released.
  EXPECT_FALSE(lock_shared(lock));
  EXPECT_FALSE(lock_exclusive(lock));
  // A refusal inside a held scope is an ordinary return and poisons nothing.
  PoisonableLock<std::mutex> plain;
  // The return value stands for a refusal and has nothing to do with the lock; what matters is
  // that the guard is destroyed by a normal return. The lock can then be taken again below.
  auto refuse = [&]() -> bool {
    auto held = lock_exclusive(plain);
    return false;
  };
  EXPECT_FALSE(refuse());
  EXPECT_TRUE(lock_exclusive(plain));
}

TEST(ApplicationRuntimeFrame, DispatchChecksRunInOrder) {
  auto runtime = *ApplicationRuntime::create(3, request_timeout);
  auto stranger = *TrustedApplicationCaller::create("Other", 4, 5, std::nullopt);
  // The call ID "a b" is malformed as well, so getting the workspace message shows that the caller
  // is checked before the call ID.
  EXPECT_EQ(dispatch_text(*runtime, stranger, "application_connections", "a b", "{}"),
            "error refused_no_effect: Trusted caller belongs to another workspace");
  struct Case {
    std::string tool, call, arguments, expected;
  };
  // No connection is registered in this test, so a row naming "crm" that still gets an argument
  // error shows that arguments are checked before the connection is looked up; the last row is the
  // one that gets that far. Call IDs pass at 48 bytes and fail at 49 and at 0. An empty array is
  // accepted like an empty object for the tool without arguments, while null is not.
  const std::vector<Case> cases = {
      {"application_connections", std::string(48, 'c'), "{}", R"({"result":[],"tool":"application_connections"})"},
      {"application_connections", "c", "[]", R"({"result":[],"tool":"application_connections"})"},
      {"application_connections", std::string(49, 'c'), "{}", "error refused_no_effect: Tool call ID must be 1-48 visible ASCII bytes"},
      {"application_connections", "", "{}", "error refused_no_effect: Tool call ID must be 1-48 visible ASCII bytes"},
      {"application_connections", "c", R"({"connection_id":"crm"})", "error refused_no_effect: Malformed application tool arguments"},
      {"application_connections", "c", "null", "error refused_no_effect: Malformed application tool arguments"},
      {"Application_connections", "c", "{}", "error refused_no_effect: Unknown stable application tool"},
      {"application_invok", "c", "{}", "error refused_no_effect: Unknown stable application tool"},
      {"application_observe", "c", R"({"connection_id":"crm","limit":0})", "error refused_no_effect: Observation limit must be 1-64"},
      {"application_observe", "c", R"({"connection_id":"crm","limit":65})", "error refused_no_effect: Observation limit must be 1-64"},
      {"application_observe", "c", R"({"connection_id":"crm","after_revision":-1})", "error refused_no_effect: Malformed application tool arguments"},
      {"application_invoke", "c", R"({"connection_id":"crm","action_name":"a","definition_revision":1,"arguments":[]})",
       "error refused_no_effect: Application action arguments must be an object"},
      {"application_invoke", "c", R"({"connection_id":"crm","action_name":"a","definition_revision":1,"arguments":null})",
       "error refused_no_effect: Application action arguments must be an object"},
      {"application_actions", "c", R"({"connection_id":"crm"})", "error refused_no_effect: Application connection not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch_text(*runtime, caller(5), c.tool, c.call, c.arguments), c.expected);
  auto authority = *ApplicationAgentAuthority::admit_host_generation(3, 5, 9);
  // Revoked before its first use. Even the listing of connections, which needs no session and no
  // host, must then be refused.
  authority.revoke();
  EXPECT_EQ(dispatch_text(*runtime, caller(5, authority), "application_connections", "c", "{}"),
            "error refused_no_effect: Agent generation 9 is no longer admitted for application work");
}

// The connect road against the misbehaving script, which reads its behaviour from the runner key.
TEST(ApplicationRuntimeConnect, EachConnectEndingLeavesItsPhase) {
  SidecarLaunch launch;
  launch.executable = "/usr/bin/python3";
  launch.script = std::string(build_paths::source_dir()) + "/runtime/tests/misbehaving_sidecar.py";
  launch.runner_module = "file:///nowhere/persistent.mjs";
  launch.working_directory = std::filesystem::temp_directory_path().string();
  struct Case {
    std::string runner_key;
    std::string result;      // "accepted", the response's error code, or "error: " and the error
    std::string phase;
    std::string last_error;
  };
  // The two last_error texts tell two endings apart. "hold" ends in a response that carries an
  // error, recorded as a rejection; "exit" and "mismatch" give no usable response, recorded as a
  // failed connect. Both kinds leave the connection in the failed phase.
  const std::vector<Case> cases = {
      {"answer", "accepted", "connected", ""},
      {"hold", "sidecar/outcome_unknown", "failed", "Application sidecar rejected connection"},
      {"exit", "error: Sidecar stdout closed", "failed", "Application sidecar connect failed"},
      {"mismatch", "error: Failed sidecar response omitted its error", "failed", "Application sidecar connect failed"},
  };
  for (const auto& c : cases) {
    // Only the held request waits out its timeout; the others answer or end at once, and a busy
    // machine may take longer than a short timeout just to start the interpreter.
    auto runtime = *ApplicationRuntime::create(3, c.runner_key == "hold" ? 300ms : 10s);
    auto r = registration();
    r.runner_key = c.runner_key;
    ASSERT_TRUE(runtime->register_connection(r, launch, defaults()));
    // A malformed call ID has to be refused before a process is started. The empty pid below
    // confirms that, and the proper connect that follows shows that the refusal did not use up the
    // connection.
    EXPECT_EQ(runtime->connect("crm", "a b", {}).error().message, "Tool call ID must be 1-48 visible ASCII bytes");
    EXPECT_FALSE(runtime->sidecar_pid("crm"));
    auto response = runtime->connect("crm", "desktop-pair-1", {});
    // There are three endings to tell apart: no response at all, an accepted one, and a response
    // that arrived but carries an error. The middle test on ok must come before error is
    // dereferenced, since an accepted response need not have one.
    std::string result = !response ? "error: " + response.error().message
                         : response->ok ? "accepted"
                                        : response->error->code;
    // The end of the sidecar can be noticed through its closed output or through its exit status,
    // depending on which is seen first. Both are right, so they are folded into one text before
    // comparing.
    if (c.runner_key == "exit" && result.starts_with("error: Sidecar exited with")) result = "error: Sidecar stdout closed";
    EXPECT_EQ(result, c.result) << c.runner_key;
    auto row = summary(*runtime);
    EXPECT_EQ(base::json::enum_text(row.phase), c.phase) << c.runner_key;
    EXPECT_EQ(row.last_error.value_or(""), c.last_error) << c.runner_key;
    // A failed connect stopped its sidecar, so connecting again is possible; a live one refuses.
    EXPECT_EQ(runtime->sidecar_pid("crm").has_value(), c.phase == "connected") << c.runner_key;
    if (c.phase == "connected") {
      EXPECT_EQ(runtime->connect("crm", "desktop-pair-2", {}).error().message,
                "Connection already owns a running sidecar");
    }
  }
}

// Runs the bundle's preflight with node; its one line and exit status.
std::pair<std::string, int> preflight(const std::filesystem::path& bundle) {
  base::process::SpawnOptions options;
  options.program = node_launch().executable;
  options.args = {(bundle / "preflight.mjs").string()};
  options.stdout_mode = base::process::Stdio::Pipe;
  auto child = base::process::spawn(options);
  // A child that could not be started gives the spawn error as the line and -1 as the code, so the
  // test fails with the reason in its message.
  if (!child) return {child.error(), -1};
  std::string out;
  char buffer[256];
  // The pipe is drained to its end before the wait below. In the other order a child that filled
  // the pipe would block on writing while this side blocked on its exit.
  while (true) {
    auto got = base::fs::read_some(child->stdout_pipe().get(), std::span(buffer, sizeof buffer));
    if (!got || *got == 0) break;
    out.append(buffer, *got);
  }
  auto status = child->wait();
  return {out, status ? status->code : -1};
}

TEST(ApplicationBundle, PreflightChecksEveryListedFile) {
  const std::filesystem::path built = std::string(build_paths::binary_dir()) + "/verlith-sidecar";
  auto [line, code] = preflight(built);
  EXPECT_TRUE(line.starts_with("ok: Node.js ")) << line;
  EXPECT_EQ(code, 0);
  // The change is made in a copy because the other tests launch their sidecar from the built
  // bundle.
  const auto copy = std::filesystem::temp_directory_path() / ("verlith-sidecar-" + std::to_string(::getpid()));
  // Process IDs are reused, so a run that stopped early may have left a folder of this name
  // behind.
  std::filesystem::remove_all(copy);
  std::filesystem::copy(built, copy, std::filesystem::copy_options::recursive);
  // Appending a JavaScript comment leaves the file present and still valid to run, so only a
  // comparison of its contents can notice the change.
  std::ofstream(copy / "runtime/node_modules/@morvane/agent-runner/node/persistent.mjs", std::ios::app) << "// changed\n";
  std::tie(line, code) = preflight(copy);
  EXPECT_EQ(line, "failed: checksum mismatch for runtime/node_modules/@morvane/agent-runner/node/persistent.mjs\n");
  EXPECT_EQ(code, 1);
  std::filesystem::remove_all(copy);
}

TEST(ApplicationEndToEnd, ConnectionsActionsObserveAndInvokeThroughNode) {
  Host host(default_script);
  auto [runtime, response] = connect_discovered(host);
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(response.outcome, OutcomeClass::Accepted);
  EXPECT_EQ(compact_text(response.result->value.at("credential")), "\"host-credential-91c2\"");
  // Connecting alone opens no session, hence activeSessions 0. The first tool call that needs one
  // opens it, which the host's log shows after the next step.
  EXPECT_EQ(dispatch_text(*runtime, caller(5), "application_connections", "c1", "{}"),
            R"({"result":[{"activeSessions":0,"connectionId":"crm","displayName":"Scripted CRM","eligible":true,"lastError":null,"phase":"connected"}],"tool":"application_connections"})");

  // The script lists "save" first, but "cancel" is expected at the front, so the runtime does not
  // simply pass on the host's order.
  const std::string actions = dispatch_text(*runtime, caller(5), "application_actions", "c2", R"({"connection_id":"crm"})");
  EXPECT_TRUE(actions.starts_with(R"({"result":[{"actionName":"cancel","cancellable":false,"definitionRevision":1,)")) << actions;
  EXPECT_NE(actions.find(R"("actionName":"save")"), std::string::npos);
  auto log = host.log();
  EXPECT_EQ(count(log, R"("method":"session.open")"), 1u);
  EXPECT_EQ(count(log, R"("method":"session.actions")"), 1u);  // the bootstrap fetch, no second one
  EXPECT_NE(log.find(R"("agentId":"deskloom-agent-5")"), std::string::npos);
  EXPECT_NE(log.find(R"("requestedCapabilities":["read","write"])"), std::string::npos);
  // The same tool also takes its arguments by position. This call no longer finds the list fetched
  // at opening waiting for it, so it asks the host again and the log count goes from 1 to 2.
  EXPECT_NE(dispatch_text(*runtime, caller(5), "application_actions", "c3", R"(["crm"])").find("save"), std::string::npos);
  EXPECT_EQ(count(host.log(), R"("method":"session.actions")"), 2u);

  // The script answers with resyncRequired and two observations, at revisions 5 and 6. The agent
  // is shown neither: they are replaced by a single resync_required entry at the host's current
  // revision, 12.
  EXPECT_EQ(dispatch_text(*runtime, caller(5), "application_observe", "c4", R"({"connection_id":"crm","after_revision":5})"),
            R"({"result":{"currentRevision":12,"observations":[{"baseRevision":null,"kind":"resync_required","payload":null,"reason":"Sidecar observation history requires resynchronization","revision":12,"serverTick":null}],"resyncRequired":true},"tool":"application_observe"})");

  // The request ID joins the call ID "c5", the word "action", agent 5 and generation 1. The next
  // check finds the same ID in the host's log, so an uncertain result can be matched with what the
  // host received.
  EXPECT_EQ(dispatch_text(*runtime, caller(5), "application_invoke", "c5",
                          R"({"connection_id":"crm","action_name":"save","definition_revision":3,"arguments":{"path":"/tmp/x"}})"),
            R"({"result":{"class":"completed","error":null,"requestId":"c5:action:a5:g1","result":{"saved":true}},"tool":"application_invoke"})");
  EXPECT_NE(host.log().find(R"("actionRequestId":"c5:action:a5:g1")"), std::string::npos);
  // The definition has revision 3, so an agent working from revision 2 is refused with no effect
  // and has to fetch the actions again.
  EXPECT_EQ(dispatch_text(*runtime, caller(5), "application_invoke", "c6",
                          R"({"connection_id":"crm","action_name":"save","definition_revision":2,"arguments":{}})"),
            "error refused_no_effect: Stale action definition revision: requested 2, current 3");
  // Several tools were called, but agent 5 has used the same session throughout.
  EXPECT_EQ(summary(*runtime).active_sessions, 1u);
}

TEST(ApplicationEndToEnd, EveryOutcomeWordReachesTheAgent) {
  Host host(default_script);
  auto runtime = connect_discovered(host).runtime;
  struct Case {
    std::string action;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"queue", R"({"class":"accepted","error":null,"requestId":"queue:action:a5:g1","result":null})"},
      {"fail", R"({"class":"failed_no_effect","error":"app/readonly: Document is read-only","requestId":"fail:action:a5:g1","result":null})"},
      {"cancel", R"({"class":"cancelled","error":"app/cancelled: User cancelled","requestId":"cancel:action:a5:g1","result":null})"},
      {"refuse", R"({"class":"refused_no_effect","error":"app/busy: Busy","requestId":"refuse:action:a5:g1","result":null})"},
      {"maybe", R"({"class":"uncertain","error":"app/unknown: Unknown","requestId":"maybe:action:a5:g1","result":null})"},
  };
  for (const auto& c : cases) {
    // The action name doubles as the call ID, which is why the expected request IDs begin with the
    // action. The dispatch itself has to succeed for each of these outcomes, even the failed and
    // refused ones: the host's verdict is data for the agent, with its code and message joined by
    // a colon.
    auto out = runtime->dispatch_json(caller(5), "application_invoke", c.action,
                                      args(R"({"connection_id":"crm","action_name":")" + c.action +
                                           R"(","definition_revision":1,"arguments":{}})"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(compact_text(out->result), c.expected) << c.action;
  }
}

TEST(ApplicationEndToEnd, PairingTokenNeverLeavesTheTypedProtocol) {
  std::string script(default_script);
  // Placed directly before the "token" key with its own trailing comma, so the script stays valid
  // JSON.
  script.insert(script.find("\"token\""), R"("noise": true, )");
  Host host(script);
  auto runtime = *ApplicationRuntime::create(3, request_timeout);
  ASSERT_TRUE(runtime->register_connection(registration(), node_launch(), defaults()));
  ApplicationConnectRequest pair;
  pair.mode = ConnectMode::Pair;
  pair.pairing = PairingDescriptor{host.endpoint(), base::SecretText("pairing-token-7f3a"), std::nullopt};
  auto response = runtime->connect("crm", "desktop-pair-2", std::move(pair));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->outcome, OutcomeClass::Accepted);
  EXPECT_NE(host.log().find("pairing-token-7f3a"), std::string::npos);  // it reached the host
  auto pid = runtime->sidecar_pid("crm");
  ASSERT_TRUE(pid);
  // These two files show the process's arguments and its starting environment, which other
  // programs on the machine may be able to read. The token therefore has to reach the sidecar by
  // another way.
  for (const char* file : {"cmdline", "environ"})
    EXPECT_EQ(read_file("/proc/" + std::to_string(*pid) + "/" + file).find("pairing-token"), std::string::npos);
  // A host that answers garbage makes the runner write diagnostics; none of them carries a secret.
  auto tail = runtime->sidecar_tail("crm");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->find("pairing-token"), std::string::npos);
  EXPECT_EQ(tail->find("host-credential"), std::string::npos);
  // The connection must be taken down first, because a connect is refused while its sidecar is
  // still running.
  ASSERT_TRUE(runtime->disconnect("crm", "desktop-disconnect-3"));
  EXPECT_EQ(summary(*runtime).phase, application_connections::ConnectionPhase::Disconnected);

  ApplicationConnectRequest wrong;
  wrong.mode = ConnectMode::Pair;
  wrong.pairing = PairingDescriptor{host.endpoint(), base::SecretText("wrong-token"), std::nullopt};
  auto rejected = runtime->connect("crm", "desktop-pair-4", std::move(wrong));
  // The connect call itself succeeds, since the host did answer; the refusal is inside the
  // response. That is why its error is read here and not the error of the call.
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->error->code, "host/invalid_token");
  EXPECT_EQ(*summary(*runtime).last_error, "Application sidecar rejected connection");
  // The rejected attempt has already stopped its sidecar, so the reconnect below can start without
  // a disconnect in between.
  EXPECT_FALSE(runtime->sidecar_pid("crm"));

  ApplicationConnectRequest again;
  again.mode = ConnectMode::Reconnect;
  again.discovery_path = host.discovery_path();
  // This is the credential the host issued at pairing. The answer to the reconnect carries a
  // different one, so a client has to keep the newest credential it was given.
  again.credential = base::SecretText("host-credential-91c2");
  auto reconnected = runtime->connect("crm", "desktop-reconnect-5", std::move(again));
  ASSERT_TRUE(reconnected) << reconnected.error().message;
  EXPECT_EQ(compact_text(reconnected->result->value.at("credential")), "\"host-credential-rotated-55d0\"");
  EXPECT_EQ(summary(*runtime).phase, application_connections::ConnectionPhase::Connected);
}

TEST(ApplicationEndToEnd, RevokeInFlightGivesUncertain) {
  Host host(default_script);
  auto runtime = connect_discovered(host).runtime;
  auto authority = *ApplicationAgentAuthority::admit_host_generation(3, 5, 1);
  auto who = caller(5, authority);
  // Opens the session before the timed part starts, so that the wait below measures the invocation
  // alone.
  ASSERT_NE(dispatch_text(*runtime, who, "application_actions", "open", R"({"connection_id":"crm"})").find("slow"),
            std::string::npos);
  auto in_flight = std::async(std::launch::async, [&] {
    return dispatch_text(*runtime, who, "application_invoke", "slow",
                         R"({"connection_id":"crm","action_name":"slow","definition_revision":1,"arguments":{}})");
  });
  // The moment of the revoke decides the result. Before the request is sent it would be a refusal
  // with no effect; after the host's 600 ms hold the call might already have completed. Waiting
  // for the host to log the invocation places the revoke in between.
  ASSERT_TRUE(test_support::wait_until([&] { return invocations_heard(host, "slow") == 1; }, 30s)) << host.log();
  authority.revoke();
  // The host's scripted answer is "completed", but an agent whose generation ended while waiting
  // is told "uncertain". Its next call is refused outright, because then nothing has been sent.
  EXPECT_EQ(in_flight.get(),
            R"({"result":{"class":"uncertain","error":"Agent generation retired while the application invocation was in flight","requestId":"slow:action:a5:g1","result":null},"tool":"application_invoke"})");
  EXPECT_EQ(dispatch_text(*runtime, who, "application_connections", "next", "{}"),
            "error refused_no_effect: Agent generation 1 is no longer admitted for application work");
}

TEST(ApplicationEndToEnd, DroppedHostFailsTheConnection) {
  Host host(default_script);
  auto runtime = connect_discovered(host).runtime;
  ASSERT_NE(dispatch_text(*runtime, caller(5), "application_actions", "open", R"({"connection_id":"crm"})").find("save"),
            std::string::npos);
  const std::string lost = dispatch_text(*runtime, caller(5), "application_invoke", "drop",
                                         R"({"connection_id":"crm","action_name":"crash","definition_revision":1,"arguments":{}})");
  // Only the start of the message is compared, so the runner's wording after the code may vary.
  EXPECT_NE(lost.find(R"("class":"uncertain","error":"sidecar/runner_disconnected: )"), std::string::npos) << lost;
  // Agent 6 has no session yet, so this call must open one, and it meets the lost host. Nothing
  // was asked of the application, so the answer is a refusal with no effect, unlike the
  // "uncertain" of the invocation above.
  const std::string next = dispatch_text(*runtime, caller(6), "application_actions", "reopen", R"({"connection_id":"crm"})");
  EXPECT_TRUE(next.starts_with("error refused_no_effect: sidecar/runner_disconnected: ")) << next;
  // Read after the attempt to open, not straight after the lost invocation: in the next test the
  // sidecar is still running at that earlier point. By now the connection has failed, its sessions
  // are gone and its sidecar is stopped.
  auto row = summary(*runtime);
  EXPECT_EQ(row.phase, application_connections::ConnectionPhase::Failed);
  EXPECT_EQ(*row.last_error, "Application connection dropped; reconnecting");
  EXPECT_EQ(row.active_sessions, 0u);
  EXPECT_FALSE(runtime->sidecar_pid("crm"));
}

TEST(ApplicationEndToEnd, SilentAndOversizedHostsEndInUncertainty) {
  Host host(default_script);
  auto runtime = connect_discovered(host).runtime;
  ASSERT_NE(dispatch_text(*runtime, caller(5), "application_actions", "open", R"({"connection_id":"crm"})").find("mute"),
            std::string::npos);
  // Takes the whole request_timeout of 10 s, since the host never answers. The effect is unknown,
  // so the message tells the agent to reconcile with the same request ID. The connection survives
  // the timeout, and the "huge" call below still goes out over it.
  EXPECT_EQ(dispatch_text(*runtime, caller(5), "application_invoke", "mute",
                          R"({"connection_id":"crm","action_name":"mute","definition_revision":1,"arguments":{}})"),
            R"({"result":{"class":"uncertain","error":"sidecar/outcome_unknown: Timed out after request write; reconcile with the same request ID before retrying","requestId":"mute:action:a5:g1","result":null},"tool":"application_invoke"})");
  const std::string huge = dispatch_text(*runtime, caller(5), "application_invoke", "huge",
                                         R"({"connection_id":"crm","action_name":"huge","definition_revision":1,"arguments":{}})");
  EXPECT_NE(huge.find(R"("class":"uncertain","error":"sidecar/runner_disconnected: )"), std::string::npos) << huge;
  // The sidecar itself lives on: the next opening hears that its runner lost the host.
  EXPECT_TRUE(runtime->sidecar_pid("crm"));
  EXPECT_TRUE(dispatch_text(*runtime, caller(6), "application_actions", "other", R"({"connection_id":"crm"})")
                  .starts_with("error refused_no_effect: sidecar/runner_disconnected"));
}

TEST(ApplicationEndToEnd, KilledSidecarIsFailedByTheNextPoll) {
  Host host(default_script);
  auto runtime = connect_discovered(host).runtime;
  ASSERT_NE(dispatch_text(*runtime, caller(5), "application_actions", "open", R"({"connection_id":"crm"})").find("save"),
            std::string::npos);
  auto pid = runtime->sidecar_pid("crm");
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // The signal is delivered asynchronously, so the test waits until the process has really ended
  // before it polls.
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::process_ended(*pid); }, 30s));
  // A limit of 0 is outside the range and the poll returns an error, yet the summary read directly
  // after it must already show the dead sidecar as a failed connection.
  auto poll = runtime->poll_failure_events(0);
  EXPECT_EQ(poll.error().message, "Failure poll limit must be 1-64");
  auto row = summary(*runtime);
  EXPECT_EQ(row.phase, application_connections::ConnectionPhase::Failed);
  EXPECT_EQ(*row.last_error, "Application sidecar process stopped");
  EXPECT_EQ(row.active_sessions, 0u);
  // No invocation was pending when the sidecar died, so the failure of the connection produces no
  // event of its own.
  auto empty = runtime->poll_failure_events(64);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->events.empty());
}

TEST(ApplicationEndToEnd, SidecarDeathTurnsPendingInvocationsIntoFailureEvents) {
  Host host(default_script);
  auto runtime = connect_discovered(host).runtime;
  ASSERT_NE(dispatch_text(*runtime, caller(5), "application_actions", "open", R"({"connection_id":"crm"})").find("slow"),
            std::string::npos);
  // Two invocations by one agent, held at the host together. The call ID is captured by value
  // because the loop variable is gone by the time the task may run; the ID differs so that each
  // request gets its own.
  std::vector<std::future<std::string>> calls;
  for (const char* call : {"held-1", "held-2"})
    calls.push_back(std::async(std::launch::async, [&, call] {
      return dispatch_text(*runtime, caller(5), "application_invoke", call,
                           R"({"connection_id":"crm","action_name":"slow","definition_revision":1,"arguments":{}})");
    }));
  // Both requests must have reached the host before the kill, which then has to fall within the
  // 600 ms for which the host holds its answers.
  ASSERT_TRUE(test_support::wait_until([&] { return invocations_heard(host, "slow") == 2; }, 30s)) << host.log();
  ASSERT_EQ(::kill(*runtime->sidecar_pid("crm"), SIGKILL), 0);
  // Whichever call reaps the dead sidecar first fails the connection, which turns every invocation
  // still pending into a failure event; a call that finishes before that keeps its own outcome.
  // Either way each call is uncertain and each invocation is reported exactly once.
  std::size_t stale = 0;
  for (auto& call : calls) {
    const std::string text = call.get();
    EXPECT_NE(text.find(R"("class":"uncertain")"), std::string::npos) << text;
    if (text.find("Invocation response targeted a stale session and was not applied to its replacement") !=
        std::string::npos)
      ++stale;
  }
  auto poll = runtime->poll_failure_events(64);
  ASSERT_TRUE(poll);
  // The split between the two endings depends on timing, so stale may be 1 or 2, but not 0.
  EXPECT_GE(stale, 1u);
  // A call that kept its own outcome adds no event, so the two numbers must agree; a difference
  // would mean an invocation reported twice or lost. It is an ASSERT because the next check
  // indexes the first event.
  ASSERT_EQ(poll->events.size(), stale);
  EXPECT_EQ(*poll->events[0].outcome.error,
            "Sidecar closed before the application outcome was reconciled; do not replay with a new request ID");
  EXPECT_EQ(*summary(*runtime).last_error, "Application sidecar process stopped");
  EXPECT_FALSE(poll->overflowed);
}

TEST(ApplicationEndToEnd, ConcurrentCallersOpenOneSession) {
  std::string script(default_script);
  script.insert(script.find("\"token\""), R"("noise": true, )");
  Host host(script);
  auto runtime = connect_discovered(host).runtime;
  // Both tasks act for agent 5 and neither finds a session, so they compete to open it. One has to
  // do so while the other uses the result, which the single session.open in the log confirms.
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 2; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return dispatch_text(*runtime, caller(5), "application_actions", "call" + std::to_string(i),
                           R"({"connection_id":"crm"})");
    }));
  for (auto& call : calls) EXPECT_NE(call.get().find(R"("actionName":"save")"), std::string::npos);
  EXPECT_EQ(count(host.log(), R"("method":"session.open")"), 1u);
  // The host's garbage frames, binary frames and answers to unknown ids changed nothing.
  EXPECT_EQ(summary(*runtime).phase, application_connections::ConnectionPhase::Connected);
}

TEST(ApplicationEndToEnd, OwnerDenialClosesTheSessionAtTheHost) {
  Host host(default_script);
  auto runtime = connect_discovered(host).runtime;
  ASSERT_NE(dispatch_text(*runtime, caller(5), "application_actions", "open", R"({"connection_id":"crm"})").find("save"),
            std::string::npos);
  // The result has two layers: whether the denial worked, and inside it an optional response to
  // the close request. Agent 5 has an open session here, so a response is expected, and both
  // layers are checked before its outcome is read.
  auto denied = runtime->deny_agent("crm", 5, "desktop-deny-1", "Not this one");
  ASSERT_TRUE(denied) << denied.error().message;
  ASSERT_TRUE(*denied);
  EXPECT_EQ((*denied)->outcome, OutcomeClass::Accepted);
  const auto log = host.log();
  EXPECT_NE(log.find(R"("method":"session.close","params":{"sessionId":"a5-g1","generation":1,"reason":"Not this one"})"),
            std::string::npos)
      << log;
  EXPECT_EQ(dispatch_text(*runtime, caller(5), "application_actions", "again", R"({"connection_id":"crm"})"),
            "error refused_no_effect: Caller is not eligible for this application connection");
  // Lifts the denial but does not bring the old session back; the next call opens a new one.
  EXPECT_TRUE(*runtime->regrant_agent("crm", 5));
  EXPECT_NE(dispatch_text(*runtime, caller(5), "application_actions", "back", R"({"connection_id":"crm"})").find("save"),
            std::string::npos);
  // The session before the denial was a5-g1. The new one is a5-g3, so its ID differs from the
  // closed session's and the two can be told apart in the log.
  EXPECT_NE(host.log().find(R"("sessionId":"a5-g3")"), std::string::npos);
  // 49 bytes is one over the limit for a call ID. This call and the next are refused for their
  // form, and the session stays in place for the disconnect below.
  EXPECT_EQ(runtime->close_agent_session("crm", 5, std::string(49, 'r'), "bye").error().message,
            "Tool call ID must be 1-48 visible ASCII bytes");
  EXPECT_EQ(runtime->close_agent_session("crm", 5, "r", std::string(513, 'x')).error().message,
            "Invalid bounded session close reason");

  // A disconnect after the sidecar died reports the sending error, yet disconnects locally.
  const pid_t sidecar = *runtime->sidecar_pid("crm");
  ASSERT_EQ(::kill(sidecar, SIGKILL), 0);
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::process_ended(sidecar); }, 30s));
  auto disconnected = runtime->disconnect("crm", "desktop-disconnect-2");
  EXPECT_FALSE(disconnected);
  EXPECT_EQ(summary(*runtime).phase, application_connections::ConnectionPhase::Disconnected);
  EXPECT_EQ(summary(*runtime).active_sessions, 0u);
}

TEST(ApplicationEndToEnd, ForgetDisconnectsAndRemovesTheConnection) {
  Host host(default_script);
  auto runtime = connect_discovered(host).runtime;
  // Agent 9 never opened a session, so there is nothing to close at the host, and the denial must
  // still take effect.
  ASSERT_TRUE(runtime->deny_agent("crm", 9, "desktop-deny-1", "Not this one"));
  EXPECT_EQ(dispatch_text(*runtime, caller(9), "application_actions", "c", R"({"connection_id":"crm"})"),
            "error refused_no_effect: Caller is not eligible for this application connection");
  EXPECT_TRUE(*runtime->regrant_agent("crm", 9));
  auto forgotten = runtime->forget_connection("crm", "desktop-forget-2");
  ASSERT_TRUE(forgotten) << forgotten.error().message;
  // Forgetting a live connection includes a proper disconnect, which the host's log shows below.
  // With the host and sidecar both running nothing goes wrong on the way, so there is no warning.
  EXPECT_EQ(forgotten->outcome, OutcomeClass::Completed);
  EXPECT_FALSE(forgotten->warning);
  EXPECT_TRUE(runtime->summaries(5)->empty());
  EXPECT_NE(host.log().find(R"("method":"host.disconnect")"), std::string::npos);
}

}  // namespace
}  // namespace application_runtime
