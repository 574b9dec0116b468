// The conversation against the real `codex app-server` from the test peers, with a temporary
// CODEX_HOME; whole turns run against the scripted model server on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/json.hpp>

#include "codex/conversation.hpp"
#include "base/text.hpp"
#include "codex/verify.hpp"
#include "plugins/handover.hpp"
#include "codex_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace codex_real_test {

namespace {

namespace json = boost::json;
using codex::ApprovalDecision;
using codex::Conversation;
using codex_test::Events;
using codex_test::ModelServer;
using codex_test::poll_until;
using codex_test::TempDir;

// Fixture gtest builds anew for each test, so each one gets its own temporary Codex home and
// project directory. A test body goes through the helpers in a fixed order: start, reach_ready,
// start_thread, then run_turn, and each step relies on chat state that the one before has waited
// for. The body's locals are destroyed before the fixture's members, so a conversation ends while
// both directory objects still exist.
class RealCodex : public ::testing::Test {
 protected:
  void SetUp() override {
    auto program = codex_test::real_codex_program();
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so a machine without
    // the installed peers reports skipped tests, not failures.
    if (!program) GTEST_SKIP() << "tests/peers/node_modules is absent; run scripts/install-peers";
    program_ = *program;
    std::filesystem::create_directories(home_a_ / "codex-home");
    std::filesystem::create_directories(project_.path());
  }

  // A conversation in `project_` with its own Codex home, pointed at the model server when given.
  Conversation start(const std::filesystem::path& home, const ModelServer* model = nullptr) {
    // With no model server the command line stays bare, which suits tests that stop at the
    // handshake or at thread creation and run no turn.
    providers::Command command{program_, {}};
    if (model) command.args = model->codex_arguments();
    auto conversation =
        Conversation::start_with_env(command, project_.str(), {{"CODEX_HOME", home.string()}});
    // EXPECT, not ASSERT: the fatal macros need a function returning void, and this one returns a
    // Conversation. The error text is evaluated just when the check fails.
    EXPECT_TRUE(conversation.has_value()) << conversation.error();
    return std::move(*conversation);
  }

  void reach_ready(Conversation& conversation, Events& events) {
    // Waits for the model list as well as for the ready flag, because callers may go straight on
    // to pick from the list.
    ASSERT_TRUE(poll_until(conversation, events, [&] { return conversation.chat().ready && !conversation.chat().models.empty(); }))
        << conversation.chat().last_error << "\n" << conversation.diagnostics();
  }

  void start_thread(Conversation& conversation, Events& events) {
    // Success here means the request was accepted; the thread id turns up later, while polling, so
    // the second wait is what proves that a thread exists.
    ASSERT_TRUE(conversation.create_thread("", true).has_value());
    ASSERT_TRUE(poll_until(conversation, events, [&] { return conversation.chat().thread_id.has_value(); }))
        << conversation.chat().last_error;
  }

  // Sends a prompt and polls until its turn has completed; returns the turn's completion.
  structured::TurnCompleted run_turn(Conversation& conversation, Events& events, const std::string& prompt,
                                     const std::function<void()>& on_poll = {}) {
    // Events pile up over the whole conversation, so the end of this turn is recognised by the
    // count growing. For a second turn the count starts at 1 and the wait lasts until it reaches
    // 2; testing for any completion would return at once with the first turn's result.
    auto before = events.of<structured::TurnCompleted>().size();
    auto sent = conversation.send_turn(prompt);
    EXPECT_TRUE(sent.has_value()) << sent.error();
    bool done = poll_until(conversation, events, [&] {
      // Runs ahead of the completion check on every poll, so a test can answer approvals or tool
      // calls that the turn is blocked on. A fatal assertion inside the callback leaves just the
      // callback; polling goes on.
      if (on_poll) on_poll();
      return events.of<structured::TurnCompleted>().size() > before;
    });
    EXPECT_TRUE(done) << conversation.chat().last_error << "\n" << conversation.diagnostics();
    // After a timeout an empty completion is returned, since the last recorded one, if there is
    // one, belongs to an earlier turn.
    if (!done) return {};
    return *events.last<structured::TurnCompleted>();
  }

  std::string program_;
  TempDir home_a_;
  TempDir project_;
};

// Covers what works without a model server: the initialize exchange, the catalogue, the account
// state and thread creation. No turn is sent.
TEST_F(RealCodex, HandshakeFillsTheCatalogueAndStartsAThreadOffline) {
  Events events;
  Conversation conversation = start(home_a_ / "codex-home");
  // Looked at before the first poll, while the handshake is still unanswered: request 1 is the
  // initialize call and the next free id is therefore 2.
  ASSERT_EQ(conversation.pending().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<codex::pending::Initialize>(conversation.pending().at(1)));
  EXPECT_EQ(conversation.next_request_id(), 2u);
  reach_ready(conversation, events);

  ASSERT_EQ(events.of<structured::Ready>().size(), 1u);
  EXPECT_FALSE(conversation.chat().model_efforts.empty());
  // Being ready does not imply that the account has been read, so that is awaited separately;
  // without the wait, a null account could just mean that no answer had come yet.
  ASSERT_TRUE(poll_until(conversation, events, [&] { return conversation.chat().account_read; }));
  EXPECT_TRUE(conversation.chat().account.is_null()) << "a fresh home has no account";

  // Choosing from the real catalogue: a listed model is taken, a case variant is refused.
  const std::string listed = conversation.chat().models.front().first;
  EXPECT_TRUE(conversation.set_model(listed).has_value());
  EXPECT_FALSE(conversation.set_model(base::text::ascii_upper(listed)).has_value());
  ASSERT_FALSE(conversation.effort_options().empty());
  // Efforts are matched without regard to case, unlike models above, and the call returns the
  // catalogue's spelling instead of the one typed.
  auto effort = conversation.set_effort(base::text::ascii_upper(conversation.effort_options().front().first));
  ASSERT_TRUE(effort.has_value()) << effort.error();
  EXPECT_EQ(*effort, conversation.effort_options().front().first);

  start_thread(conversation, events);
  ASSERT_TRUE(conversation.chat().rollout_path.has_value());
  // The rollout lies under the CODEX_HOME passed at start, which shows that the child process took
  // the variable and did not fall back to the user's own home.
  EXPECT_TRUE(conversation.chat().rollout_path->starts_with((home_a_ / "codex-home").string()));
  // The model was chosen before the thread existed, so this checks that creating the thread did
  // not put another in its place.
  EXPECT_EQ(conversation.chat().model, listed);
  EXPECT_FALSE(conversation.chat().busy);
  // A conversation that already has its thread refuses to create another, even though it is idle.
  EXPECT_EQ(conversation.create_thread("", true).error(), "Conversation is not ready for thread creation");
}

// Passes the key through the environment and waits for the signed-in account. It starts the
// conversation directly because the fixture's start helper sets CODEX_HOME alone.
TEST_F(RealCodex, SavedApiKeyAccountSignsInBeforeTheAccountIsRead) {
  auto home = home_a_ / "codex-7";
  std::filesystem::create_directories(home);
  const std::string key = "sk-test-0123456789abcdef";
  auto conversation = Conversation::start_with_env(
      providers::Command{program_, {}}, project_.str(),
      {{"MORVANE_ISOLATED_ACCOUNT", "1"}, {"CODEX_HOME", home.string()}, {"OPENAI_API_KEY", key}});
  ASSERT_TRUE(conversation.has_value()) << conversation.error();
  Events events;
  // Waits for an account object as well as the read flag, because a home without an account also
  // counts as read, with a null account.
  ASSERT_TRUE(poll_until(*conversation, events, [&] {
    return conversation->chat().ready && conversation->chat().account_read && conversation->chat().account.is_object();
  })) << conversation->chat().last_error << "\n" << conversation->diagnostics();
  EXPECT_EQ(conversation->chat().account, json::parse(R"({"type":"apiKey"})"));
  ASSERT_TRUE(conversation->login_api_key().has_value());
  EXPECT_EQ(conversation->login_api_key()->str(), "");
  EXPECT_TRUE(std::filesystem::exists(home / "auth.json")) << "the key lives in the account's own home";
  // Diagnostics are printed in failure messages throughout these tests, so the key must not turn
  // up in them.
  EXPECT_EQ(conversation->diagnostics().find(key), std::string::npos);
}

// Runs two turns in one conversation: a plain reply, then a command that needs approval. Event
// counts are cumulative, so the checks on the first turn's events have to come before the second
// turn starts.
TEST_F(RealCodex, TurnStreamsTextAndAnswersACommandApprovalWithItsRule) {
  TempDir logs;
  ModelServer model(logs / "requests.jsonl");
  Events events;
  Conversation conversation = start(home_a_ / "codex-home", &model);
  reach_ready(conversation, events);
  start_thread(conversation, events);

  auto first = run_turn(conversation, events, "say hello");
  EXPECT_EQ(first.outcome, structured::TurnOutcome::Completed);
  EXPECT_EQ(first.reply, "Hello from the scripted model.");
  // The deltas joined in order of arrival must give exactly the final reply, so a lost, doubled or
  // reordered piece shows up here.
  std::string streamed;
  for (const auto* delta : events.of<structured::MessageDelta>()) streamed += delta->text;
  EXPECT_EQ(streamed, "Hello from the scripted model.");
  ASSERT_EQ(events.of<structured::TurnStarted>().size(), 1u);
  EXPECT_EQ(events.all.front().session, std::nullopt) << "Ready comes before the thread";
  EXPECT_EQ(events.all.back().session, conversation.chat().thread_id);
  // A lower bound, as other messages may stand between the prompt and the reply; the checks below
  // look at the first and the last.
  ASSERT_GE(conversation.chat().messages.size(), 2u);
  EXPECT_EQ(conversation.chat().messages.front().author, "You");
  EXPECT_EQ(conversation.chat().messages.back().author, "Codex");
  EXPECT_EQ(conversation.chat().messages.back().text, "Hello from the scripted model.");
  EXPECT_TRUE(conversation.chat().last_tokens.has_value());

  std::vector<ApprovalDecision> offered;
  auto second = run_turn(conversation, events, "run-approval", [&] {
    // Most of the callback's work waits for an approval to arrive; until then, and after it has
    // been answered, a poll finds the list empty and does nothing.
    if (conversation.chat().approvals.empty()) return;
    const auto& approval = conversation.chat().approvals.front();
    // Copied out of the approval so that the choices can still be checked after the turn, when the
    // approval has been answered.
    offered = approval.decisions();
    ASSERT_EQ(approval.command_rule(), (std::vector<std::string>{"touch", "approved-by-rule.txt"}));
    auto decided = conversation.approve_decision(approval.id, ApprovalDecision::AcceptWithCommandRule);
    ASSERT_TRUE(decided.has_value()) << decided.error();
  });
  EXPECT_EQ(second.outcome, structured::TurnOutcome::Completed);
  EXPECT_NE(std::find(offered.begin(), offered.end(), ApprovalDecision::AcceptWithCommandRule), offered.end());
  ASSERT_EQ(events.of<structured::ApprovalRequested>().size(), 1u);
  EXPECT_EQ(events.of<structured::ApprovalRequested>()[0]->label, "Run a command");
  // One request and one resolution: the decision is reported once, and the turn did not stop for a
  // second approval.
  ASSERT_EQ(events.of<structured::ApprovalResolved>().size(), 1u);
  EXPECT_TRUE(events.of<structured::ApprovalResolved>()[0]->approved);
  // The command names the file by a relative path, so finding it here shows both that the command
  // ran and that it ran in the project directory.
  EXPECT_TRUE(std::filesystem::exists(project_ / "approved-by-rule.txt"));
  // Each completed item that carries a command overwrites the flag, so the last such item decides,
  // and it must have exited with 0.
  bool command_detail = false;
  for (const auto& event : events.all)
    if (std::holds_alternative<structured::ItemCompleted>(event.kind) && event.detail.command)
      command_detail = event.detail.exit_code == 0;
  EXPECT_TRUE(command_detail);
}

// The scripted model asks for the same call id twice within one turn. The test sees the first
// request through take_tool_call; the second is answered by the conversation from its stored
// result.
TEST_F(RealCodex, ServesADynamicToolAndReplaysARepeatedCallFromCache) {
  TempDir logs;
  ModelServer model(logs / "requests.jsonl");
  Events events;
  Conversation conversation = start(home_a_ / "codex-home", &model);
  // A tool defined here stands in for this program's own tools.
  conversation.offer_tool(json::parse(
      R"({"type":"function","name":"echo_tool","description":"Echoes","inputSchema":{"type":"object","properties":{"x":{"type":"string"}}}})"));
  reach_ready(conversation, events);
  start_thread(conversation, events);

  int served = 0;
  auto completed = run_turn(conversation, events, R"(call-tool-twice echo_tool call-77 {"x":"hi"})", [&] {
    // Drains the queue on each poll, since one poll may bring in more than one call. A repeat that
    // slipped past the cache would be taken here too and raise the count to 2.
    while (auto taken = conversation.take_tool_call()) {
      codex::ToolCall call = std::move(*taken);
      ++served;
      EXPECT_EQ(call.call_id, "call-77");
      EXPECT_EQ(call.arguments, json::parse(R"({"x":"hi"})"));
      // Hands the result back under the call it belongs to; the model's closing reply quotes this
      // JSON, which the test compares below.
      ASSERT_TRUE(conversation.finish_tool(call, json::value(json::object{{"echo", "hi"}})).has_value());
    }
  });
  EXPECT_EQ(completed.outcome, structured::TurnOutcome::Completed);
  EXPECT_EQ(served, 1) << "the repeated call must be answered from the cache";
  EXPECT_EQ(completed.reply, R"(Finished call-77: {"echo":"hi"})");
  // Codex heard the same answer twice: the model saw two outputs of the one call id.
  std::string requests = codex_test::read_file(logs / "requests.jsonl");
  std::size_t outputs = 0;
  // Counts matches in the raw log text, moving one character past each hit. The pattern depends on
  // the log's key order and on its space after each colon, so a change in how the server writes
  // requests would bring the count to 0.
  for (std::size_t at = requests.find("\"call_id\": \"call-77\", \"output\""); at != std::string::npos;
       at = requests.find("\"call_id\": \"call-77\", \"output\"", at + 1))
    ++outputs;
  // At least two, not exactly two, because a later request that repeats earlier outputs is counted
  // again.
  EXPECT_GE(outputs, 2u);
  // Both answers came from a single stored result, kept under the one call id.
  EXPECT_EQ(conversation.tool_results().size(), 1u);
}

// A workspace plugin handed over in the environment becomes one of Codex's MCP servers: the model
// calls its tool by the server's namespace and gets the plugin's own answer.
TEST_F(RealCodex, APluginHandedOverInTheEnvironmentAnswersACall) {
  TempDir logs;
  ModelServer model(logs / "requests.jsonl");
  Events events;
  // The name given here is what the model later sees as the namespace mcp__fixture, so the prompt
  // and the log check below must change together with it.
  plugins::PluginServer plugin{"fixture", "/usr/bin/python3", {codex_test::source_dir() + "/runtime/tests/fixture_mcp_plugin.py", "tidy"}, {}};
  providers::Command command{program_, model.codex_arguments()};
  // The plugin list travels as one more environment variable beside CODEX_HOME; the command line
  // holds just the model server's arguments.
  auto started = Conversation::start_with_env(command, project_.str(),
                                              {{"CODEX_HOME", (home_a_ / "codex-home").string()}, *plugins::env_entry({plugin})});
  ASSERT_TRUE(started.has_value()) << started.error();
  Conversation& conversation = *started;
  reach_ready(conversation, events);
  start_thread(conversation, events);
  auto completed = run_turn(conversation, events, R"(call-tool mcp__fixture::echo call-9 {"message":"echoed-by-the-plugin"})", [&] {
    // Codex asks before it calls a server's tool; the user allows it.
    while (!conversation.chat().approvals.empty()) {
      auto decided = conversation.approve_decision(conversation.chat().approvals.front().id, ApprovalDecision::Accept);
      ASSERT_TRUE(decided.has_value()) << decided.error();
    }
  });
  EXPECT_EQ(completed.outcome, structured::TurnOutcome::Completed);
  // A substring check, because the reply wraps the plugin's answer in other text.
  EXPECT_NE(completed.reply.value_or("").find("echoed-by-the-plugin"), std::string::npos) << completed.reply.value_or("");
  ASSERT_EQ(events.of<structured::ApprovalRequested>().size(), 1u);
  EXPECT_EQ(events.of<structured::ApprovalRequested>()[0]->label, "Allow a tool server's request");
  // The model was offered the plugin's tools as one namespace.
  EXPECT_NE(codex_test::read_file(logs / "requests.jsonl").find("\"mcp__fixture\""), std::string::npos);
}

// Every process below this one, found through the parent links in /proc.
std::vector<int> descendants() {
  std::map<int, int> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries with purely numeric names are processes; the rest of /proc is skipped, which also
    // keeps std::stoi below from throwing on a name such as "self".
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = codex_test::read_file(entry.path() / "stat");
    // "pid (command) state ppid ...": the command may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    // A process can vanish between the listing and the read; text without a closing parenthesis
    // has no usable parent and is left out.
    if (close == std::string::npos) continue;
    // Reading resumes after the last parenthesis: for "42 (a) b) S 7 ..." the rest is " S 7 ...",
    // which gives state S and parent 7.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    parents[std::stoi(name)] = parent;
  }
  std::vector<int> out;
  for (const auto& [pid, parent] : parents) {
    // Climbs until it meets this process, pid 1 or a gap. With this process as 100, Codex as 200
    // under it and a plugin as 300 under that, 300 climbs to 200, then 100, and is listed. The
    // contains check stops at a parent missing from the snapshot and avoids inserting an entry
    // while the map is being walked.
    for (int up = parent; up > 1; up = parents.contains(up) ? parents[up] : 0) {
      if (up == ::getpid()) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// Reads a /proc file whole and in binary, keeping the NUL bytes that separate arguments and
// variables. A file that cannot be opened, for instance because the process has ended, gives an
// empty string.
std::string proc_text(int pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private plugin's variables reach it through Codex's environment, never through a command line,
// which every user can read in /proc; two plugins with the same variable each get their own value.
TEST_F(RealCodex, PluginVariablesStayOffEveryCommandLine) {
  const std::string script = codex_test::source_dir() + "/runtime/tests/fixture_mcp_plugin.py";
  // The keys serve as plugin names and as each script's last argument, which is how a running
  // process is matched to its secret later.
  const std::map<std::string, std::string> secrets{{"alpha", "alpha-secret-7f3a"}, {"beta", "beta-secret-91c2"}};
  std::vector<plugins::PluginServer> servers;
  for (const auto& [name, secret] : secrets)
    servers.push_back({name, "/usr/bin/python3", {script, "tidy", name}, {{"PLUGIN_TOKEN", secret}}});
  Events events;
  auto started = Conversation::start_with_env(providers::Command{program_, {}}, project_.str(),
                                              {{"CODEX_HOME", (home_a_ / "codex-home").string()}, *plugins::env_entry(servers)});
  ASSERT_TRUE(started.has_value()) << started.error();
  reach_ready(*started, events);
  start_thread(*started, events);

  // Codex starts its tool servers with the thread; each plugin is known by its last argument.
  std::map<std::string, int> plugins_found;
  // Plugins come up some time after the thread id is known, so the process table is scanned every
  // 50 ms for up to 60 seconds, ending early once both are found.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       plugins_found.size() < secrets.size() && std::chrono::steady_clock::now() < deadline;) {
    for (int pid : descendants()) {
      const std::string command_line = proc_text(pid, "cmdline");
      // Arguments in cmdline are separated and ended by NUL. The separator is built as a
      // one-character string, because a NUL inside a literal would end it early. Requiring the
      // final NUL also rejects an empty read and makes the size arithmetic below valid.
      if (!command_line.starts_with("/usr/bin/python3" + std::string(1, '\0') + script) ||
          !command_line.ends_with('\0'))
        continue;
      // For a line ending in "tidy\0alpha\0" the search starts just before the final NUL and finds
      // the one after "tidy", leaving "alpha\0"; the next line drops the trailing NUL to get the
      // map key.
      const std::string last = command_line.substr(command_line.rfind('\0', command_line.size() - 2) + 1);
      plugins_found[last.substr(0, last.size() - 1)] = pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Without this check the loop over found plugins further down could pass by having nothing to
  // look at.
  ASSERT_EQ(plugins_found.size(), secrets.size()) << testing::PrintToString(plugins_found) << started->diagnostics();

  // A fresh snapshot, taken now that both plugins run, so it includes them and any processes
  // between them and this one. Codex and two plugins make the minimum of three.
  const std::vector<int> below = descendants();
  EXPECT_GE(below.size(), 3u);
  for (int pid : below) {
    const std::string command_line = proc_text(pid, "cmdline");
    for (const auto& [name, secret] : secrets) EXPECT_EQ(command_line.find(secret), std::string::npos) << command_line;
  }
  // Reads each plugin's own environment and compares it with both secrets: alpha's value must be
  // present in alpha and absent from beta, and the other way round.
  for (const auto& [name, pid] : plugins_found) {
    const std::string environment = '\0' + proc_text(pid, "environ");
    for (const auto& [other, secret] : secrets) {
      EXPECT_EQ(environment.find("\0PLUGIN_TOKEN=" + secret + '\0') != std::string::npos, other == name)
          << name << " with " << other << "'s value";
    }
    // The names Codex is given to carry the separate values must not be passed on to the plugins.
    EXPECT_EQ(environment.find(plugins::codex_value_prefix), std::string::npos) << name;
  }
}

// Stops a turn whose scripted model does not finish by itself; without a working interrupt,
// run_turn would wait until its poll gives up.
TEST_F(RealCodex, InterruptEndsARunningTurn) {
  TempDir logs;
  ModelServer model(logs / "requests.jsonl");
  Events events;
  Conversation conversation = start(home_a_ / "codex-home", &model);
  reach_ready(conversation, events);
  start_thread(conversation, events);

  // No turn has been sent yet, so there is no turn id to interrupt and the call is refused with
  // this text.
  EXPECT_EQ(conversation.interrupt().error(), "Turn not yet acknowledged");
  bool asked = false;
  auto completed = run_turn(conversation, events, "hang", [&] {
    // Codex takes an interrupt once the turn is under way, which its first item shows.
    if (asked || !conversation.chat().turn_id || events.of<structured::ItemStarted>().empty()) return;
    auto interrupted = conversation.interrupt();
    ASSERT_TRUE(interrupted.has_value()) << interrupted.error();
    // Set after the request succeeds, so a refused interrupt is reported and tried again on the
    // next poll.
    asked = true;
  });
  EXPECT_TRUE(asked);
  EXPECT_EQ(completed.outcome, structured::TurnOutcome::Cancelled);
  EXPECT_FALSE(conversation.chat().busy);
  // The interrupted turn must be cleared along with the busy flag, or the conversation would still
  // count as occupied.
  EXPECT_FALSE(conversation.active_turn().has_value());
}

// Writes a thread in one home, then resumes it from a second, empty home by giving the path of the
// saved rollout. The inner scope ends the first conversation before the second starts.
TEST_F(RealCodex, ResumesAThreadImportedFromAnotherAccountHome) {
  TempDir logs;
  ModelServer model(logs / "requests.jsonl");
  std::string thread;
  std::string rollout;
  {
    Events events;
    Conversation first = start(home_a_ / "codex-home", &model);
    reach_ready(first, events);
    start_thread(first, events);
    run_turn(first, events, "remember this");
    // Thread id and path are copied out as plain strings, because the conversation that owns them
    // is gone after this scope.
    thread = *first.chat().thread_id;
    rollout = *first.chat().rollout_path;
  }
  ASSERT_TRUE(std::filesystem::is_regular_file(rollout));

  TempDir home_b;
  Events events;
  Conversation second = start(home_b.path(), &model);
  reach_ready(second, events);
  auto resumed = second.resume_thread_at(thread, true, std::filesystem::path(rollout));
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  // Also stops when the process has exited, so a failed resume is reported promptly by the next
  // check instead of running into the timeout.
  ASSERT_TRUE(poll_until(second, events, [&] { return second.chat().resumed || second.exited(); }))
      << second.chat().last_error;
  ASSERT_FALSE(second.exited()) << second.chat().last_error;
  EXPECT_EQ(second.chat().thread_id, thread);
  // The import keeps the rollout's file name and places it in a subdirectory of the new home's
  // sessions.
  auto imported = home_b.path() / "sessions" / "deskloom" / std::filesystem::path(rollout).filename();
  EXPECT_TRUE(std::filesystem::is_regular_file(imported));
  // The second conversation has sent no prompt, so these messages can come only from the restored
  // history.
  ASSERT_FALSE(second.chat().messages.empty());
  EXPECT_EQ(second.chat().messages.front().author, "You");
  EXPECT_EQ(second.chat().messages.front().text, "remember this");
  // Even after the resume has succeeded, a request for a new thread is refused, so the restored
  // context cannot be replaced by an empty one.
  EXPECT_EQ(second.create_thread("", true).error(),
            "This agent is restoring a saved conversation. Retry resume; creating a replacement would lose its context.");
  EXPECT_TRUE(std::filesystem::is_regular_file(rollout)) << "the original stays where it was";
}

// Checks the verify entry point by its exit code and by the exact text on each stream. It takes no
// environment argument, so CODEX_HOME is set for this whole process and removed afterwards, which
// keeps it from reaching later tests.
TEST_F(RealCodex, VerifyModeReportsTheHandshake) {
  ::setenv("CODEX_HOME", (home_a_ / "codex-home").c_str(), 1);
  std::ostringstream out, err;
  EXPECT_EQ(codex::verify_codex(providers::Command{program_, {}}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "CODEX_HANDSHAKE_PASS: actual installed provider initialized; no thread or model turn started\n");
  EXPECT_EQ(err.str(), "");

  // A Codex that refuses to start is reported with what it said, not only with the stream's end.
  std::ostringstream broken_out, broken_err;
  // The override defines a provider with nothing but a base URL, and Codex is expected to reject
  // it at startup; no connection to that address is needed.
  providers::Command broken{program_, {"-c", "model_providers.broken.base_url=\"http://127.0.0.1:9/v1\""}};
  EXPECT_EQ(codex::verify_codex(broken, broken_out, broken_err), 1);
  EXPECT_TRUE(broken_err.str().starts_with("CODEX_HANDSHAKE_FAILED: ")) << broken_err.str();
  // The setting's name comes from Codex's own complaint, so finding it proves that the process's
  // output was included in the report.
  EXPECT_NE(broken_err.str().find("model_providers.broken"), std::string::npos) << broken_err.str();
  ::unsetenv("CODEX_HOME");

  std::ostringstream missing_out, missing_err;
  // With no program there is nothing to launch: the result is still 1, the reason goes to the
  // error stream and the normal output stays empty.
  EXPECT_EQ(codex::verify_codex(std::nullopt, missing_out, missing_err), 1);
  EXPECT_EQ(missing_err.str(), "CODEX_HANDSHAKE_FAILED: Codex not found\n");
  EXPECT_EQ(missing_out.str(), "");
}

}  // namespace

}  // namespace codex_real_test
