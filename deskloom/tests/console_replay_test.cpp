// Recorded event sequences of real conversations replayed through a console, with the prompt
// outcomes interleaved as the manager host reports them, against tables of the rows a person
// sees. The recordings come from the Codex conversation against the application-server fixture
// and the real Codex, from Claude Code, and from the ACP conversation against the Kiro-like
// fixture and the real OpenCode. The re-record test drives the same conversations again and
// checks that a fresh recording still gives the same rows, so the files cannot drift away from
// what the engines produce. LOOMHALL_RECORD_CONSOLE_FIXTURES=1 rewrites the files.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "../../runtime/tests/acp_test_support.hpp"
#include "../../runtime/tests/codex_test_support.hpp"
#include "../../runtime/tests/file_test_support.hpp"
#include "acp/conversation.hpp"
#include "codex/conversation.hpp"
#include "console_recording.hpp"
#include "structured_console/console.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace console_replay_test {

namespace {

namespace fs = std::filesystem;
using console_recording::Line;
using structured_console::Console;

// ---- Recording ----------------------------------------------------------------------------------

class Recorder {
 public:
  // Texts replaced in every recorded string (temporary folders), with their placeholders.
  void scrub(std::string text, std::string placeholder) { scrubs_.emplace_back(std::move(text), std::move(placeholder)); }

  // Each round polls, records what was drained and only then asks done, so the condition can rely
  // on events of the same round. Gives false when the limit passes; whatever was recorded by then
  // stays in lines.
  template <class Conversation>
  bool until(Conversation& conversation, const std::function<bool()>& done,
             std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      conversation.poll();
      take(conversation.drain_events());
      // Returns without another drain. Events that arrive later are recorded by the next call, or
      // not at all after the last one.
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // No correlation is stored, since the prompt is recorded before it is dispatched.
  void queued(const std::string& key, const std::string& text) {
    lines.push_back(Line{std::nullopt, console_recording::PromptStep{key, text, std::nullopt}, std::nullopt});
  }
  // The text stays empty because the queued step with the same key already has it.
  void sent(const std::string& key, std::uint64_t correlation) {
    lines.push_back(Line{std::nullopt, std::nullopt, console_recording::PromptStep{key, "", correlation}});
  }
  // Counts over everything taken since the recorder was made, not since the last prompt. To wait
  // for a new event, compare with a count taken earlier, as run_prompts does.
  template <class Kind>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : all_)
      if (std::holds_alternative<Kind>(e.kind)) ++n;
    return n;
  }

  std::vector<Line> lines;

 private:
  void take(std::vector<structured::ProviderEvent> events) {
    // until drains about every 5 ms, so without this check each idle round would add an empty line
    // to the recording.
    if (events.empty()) return;
    for (auto& e : events) {
      // The copy is made before normalising: all_ keeps the events as they came, and only those in
      // lines are rewritten.
      all_.push_back(e);
      normalise(e);
    }
    lines.push_back(Line{std::move(events), std::nullopt, std::nullopt});
  }

  // Replaces every occurrence, one scrub after the other in the order they were added. The text to
  // replace must not be empty, as an empty string is found at every position and the loop would
  // not end.
  void clean(std::string& text) const {
    for (const auto& [from, to] : scrubs_) {
      // The search goes on behind the placeholder, so a placeholder that contains the replaced
      // text is not replaced again. With "/tmp/a" to "<project>", "cd /tmp/a/src" matches at 3,
      // becomes "cd <project>/src", and the next search starts at 3 + 9 = 12.
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
  }
  // An absent string stays absent and does not become an empty one.
  void clean(std::optional<std::string>& text) const {
    if (text) clean(*text);
  }

  // Session ids are random and not read by the console; times keep their distances from the
  // first one; temporary folders get placeholders.
  void normalise(structured::ProviderEvent& e) {
    e.session.reset();
    if (e.provider_time_ms) {
      // Taken once per recorder, so distances hold across queues and prompts, not just within one
      // queue.
      if (!first_time_) first_time_ = *e.provider_time_ms;
      // With a first time of 5000, an event at 5250 becomes 1'000'250. The min handles an event
      // stamped before the first one: 4900 gives 4900 - 4900 = 0 and so 1'000'000, where an
      // unsigned subtraction of 5000 would wrap around.
      e.provider_time_ms = 1'000'000 + (*e.provider_time_ms - std::min(*e.provider_time_ms, *first_time_));
    }
    clean(e.detail.command);
    clean(e.detail.cwd);
    // Changes the active alternative in place. Alternatives without a branch pass through
    // unchanged, so a new kind whose text can hold a folder path needs a branch of its own.
    std::visit(
        [&](auto& kind) {
          using Kind = std::decay_t<decltype(kind)>;
          // These kinds share a branch because each keeps its free text in a field called text.
          if constexpr (std::is_same_v<Kind, structured::MessageDelta> || std::is_same_v<Kind, structured::Message> ||
                        std::is_same_v<Kind, structured::CommandOutputDelta> ||
                        std::is_same_v<Kind, structured::Notice>) {
            clean(kind.text);
          } else if constexpr (std::is_same_v<Kind, structured::ItemStarted>) {
            clean(kind.title);
          } else if constexpr (std::is_same_v<Kind, structured::ItemUpdated>) {
            clean(kind.title);
            clean(kind.output);
          } else if constexpr (std::is_same_v<Kind, structured::ItemCompleted>) {
            clean(kind.title);
            clean(kind.output);
          } else if constexpr (std::is_same_v<Kind, structured::TurnCompleted>) {
            clean(kind.reply);
          } else if constexpr (std::is_same_v<Kind, structured::Closed>) {
            clean(kind.reason);
          }
        },
        e.kind);
  }

  // Must be filled before the first event is taken, since clean runs while recording and earlier
  // lines are not visited again.
  std::vector<std::pair<std::string, std::string>> scrubs_;
  // Exists for count alone; it is not part of what gets written.
  std::vector<structured::ProviderEvent> all_;
  std::optional<std::uint64_t> first_time_;
};

// Sends prompts as the manager host does: recorded and bound first, then dispatched with a
// correlation number, then the conversation polled until that turn has ended.
template <class Conversation, class Send, class OnPoll>
void run_prompts(Recorder& recorder, Conversation& conversation, const std::vector<std::string>& prompts, Send send,
                 OnPoll on_poll) {
  // Raised before use, so the first prompt gets the key "event-1" and the correlation 1.
  std::uint64_t number = 0;
  for (const auto& prompt : prompts) {
    ++number;
    const std::string key = fmt::format("event-{}", number);
    // Taken before sending, so that only a turn ending after this point counts. For the second
    // prompt this is normally 1, and the wait ends when the count reaches 2.
    const std::size_t ended = recorder.count<structured::TurnCompleted>();
    // Recorded ahead of the dispatch, so the replayed console knows the prompt before any event of
    // its turn.
    recorder.queued(key, prompt);
    auto dispatched = send(conversation, prompt, number);
    // A fatal assertion returns only from this function. The calling scenario goes on and still
    // returns the lines recorded so far, with the test already marked as failed.
    ASSERT_TRUE(dispatched.has_value()) << dispatched.error();
    // Must come before the polling below, or the turn's events would stand ahead of the sent step
    // in the recording.
    recorder.sent(key, number);
    ASSERT_TRUE(recorder.until(conversation, [&] {
      // Runs in every round, before the check for the end. Approvals are answered here; a turn
      // that waits for one would otherwise sit until the time limit.
      on_poll(conversation);
      return recorder.count<structured::TurnCompleted>() > ended;
    })) << conversation.diagnostics();
  }
}

// The name is used three times: as the stem of the recording file, as the key in
// expected_transcripts and as the suffix of the test name. The last use limits it to letters,
// digits and underscores.
struct Scenario {
  std::string name;
  // Gives an empty vector when the provider program is not installed or does not start.
  std::function<std::vector<Line>()> record;
};

// Covers plain replies, an approval, streamed deltas and a turn whose end gets lost. The last
// "hello" shows that the conversation still works after the lost one, which the expected table
// lists as Unknown.
std::vector<Line> record_codex_fixture() {
  Recorder recorder;
  codex_test::TempDir project;
  recorder.scrub(project.str(), "<project>");
  auto started = codex::Conversation::start_with_env(codex_test::fixture_command(), project.str(), {});
  // EXPECT with a separate return is used because ASSERT returns without a value and does not
  // compile in a function that returns one.
  EXPECT_TRUE(started.has_value()) << started.error();
  if (!started) return {};
  // Declared after the project folder, so it is destroyed before the folder is.
  codex::Conversation conversation = std::move(*started);
  EXPECT_TRUE(recorder.until(conversation, [&] { return conversation.chat().ready && conversation.chat().account_read; }));
  EXPECT_TRUE(conversation.create_thread("", false).has_value());
  // Creating a thread only starts the request; the prompts have to wait until the thread id has
  // arrived.
  EXPECT_TRUE(recorder.until(conversation, [&] { return conversation.chat().thread_id.has_value(); }));
  run_prompts(
      recorder, conversation, {"hello", "approve", "stream-deltas 40", "lose-completed", "hello"},
      [](codex::Conversation& c, const std::string& prompt, std::uint64_t number) {
        return c.send_turn_correlated(prompt, structured::origin::user, number);
      },
      [](codex::Conversation& c) {
        // Answers one approval per round. The result is ignored, and an approval that is still
        // listed is simply tried again in the next round.
        if (!c.chat().approvals.empty()) (void)c.approve_decision(c.chat().approvals.front().id, codex::ApprovalDecision::Accept);
      });
  return recorder.lines;
}

std::vector<Line> record_codex_real() {
  auto program = codex_test::real_codex_program();
  // An empty result makes a rewriting run keep the stored file, while the fresh-recording test
  // reports it as a failure.
  if (!program) return {};
  Recorder recorder;
  codex_test::TempDir home, project, logs;
  recorder.scrub(project.str(), "<project>");
  recorder.scrub(home.str(), "<home>");
  // Declared before the conversation, so the scripted model is still there while the conversation
  // is being torn down.
  codex_test::ModelServer model(logs / "requests.jsonl");
  providers::Command command{*program, model.codex_arguments()};
  // A temporary CODEX_HOME keeps the settings and sessions of the person running the test out of
  // the recording.
  auto started = codex::Conversation::start_with_env(command, project.str(), {{"CODEX_HOME", home.str()}});
  EXPECT_TRUE(started.has_value()) << started.error();
  if (!started) return {};
  codex::Conversation conversation = std::move(*started);
  // Also waits for the model list, which the fixture scenario does not need.
  EXPECT_TRUE(recorder.until(conversation, [&] { return conversation.chat().ready && !conversation.chat().models.empty(); }))
      << conversation.diagnostics();
  EXPECT_TRUE(conversation.create_thread("", true).has_value());
  EXPECT_TRUE(recorder.until(conversation, [&] { return conversation.chat().thread_id.has_value(); }));
  run_prompts(
      recorder, conversation, {"say hello", "run-echo", "run-approval"},
      [](codex::Conversation& c, const std::string& prompt, std::uint64_t number) {
        return c.send_turn_correlated(prompt, structured::origin::user, number);
      },
      [](codex::Conversation& c) {
        if (!c.chat().approvals.empty()) (void)c.approve_decision(c.chat().approvals.front().id, codex::ApprovalDecision::Accept);
      });
  // Nothing is drained after this, so events caused by stopping do not enter the recording.
  conversation.stop();
  return recorder.lines;
}

// The three prompts cover a plain reply, a command that runs without a question, and a writing
// command that has to be allowed first.
std::vector<Line> record_claude() {
  const fs::path program = acp_test::node_modules() / ".bin/claude";
  if (!fs::exists(program)) return {};
  Recorder recorder;
  acp_test::TempDir home, project;
  recorder.scrub(project.str(), "<project>");
  recorder.scrub(home.str(), "<home>");
  const fs::path config = home.path() / "claude-config";
  // The folder is made before the program starts, because the environment below names it as the
  // configuration directory.
  fs::create_directories(config);
  acp_test::MessagesServer server(home.path() / "model.log");
  // Home, configuration and model address all lead to temporary folders and the scripted server,
  // so the replies do not depend on an account or on a real model.
  acp::EnvPairs env{{"HOME", home.str()},
                    {"CLAUDE_CONFIG_DIR", config.string()},
                    {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(server.port())},
                    {"ANTHROPIC_API_KEY", "sk-test-not-a-real-key"},
                    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                    {"DISABLE_AUTOUPDATER", "1"}};
  auto started = acp::Conversation::start_with_env({program.string(), {}}, project.str(), acp::provider_code::claude, env);
  EXPECT_TRUE(started.has_value()) << started.error();
  if (!started) return {};
  acp::Conversation conversation = std::move(*started);
  EXPECT_TRUE(recorder.until(conversation, [&] { return conversation.state().initialized; }))
      << conversation.diagnostics();
  EXPECT_TRUE(conversation.new_session().has_value());
  // Opening the session is itself a request, so the first prompt waits until the conversation is
  // no longer busy.
  EXPECT_TRUE(recorder.until(conversation, [&] { return !conversation.state().busy; }));
  run_prompts(
      recorder, conversation, {"Say hello", "please RUN-ECHO now", "please TOUCH-FILE now"},
      [](acp::Conversation& c, const std::string& prompt, std::uint64_t number) {
        return c.send_prompt_correlated(prompt, structured::origin::user, number);
      },
      [](acp::Conversation& c) {
        // Allows a single use, so a permission given here does not carry over to later commands.
        if (!c.state().permissions.empty()) (void)c.respond_permission(c.state().permissions.front().id, "allow_once");
      });
  conversation.stop();
  return recorder.lines;
}

// Two prompts in one session check that the second turn gets rows of its own. The poll callback is
// empty: a permission request would go unanswered and run into the time limit.
std::vector<Line> record_kiro_fixture() {
  Recorder recorder;
  acp_test::TempDir project;
  recorder.scrub(project.str(), "<project>");
  auto started = acp::Conversation::start_with_env(acp_test::fixture("kiro"), project.str(), acp::provider_code::kiro, {});
  EXPECT_TRUE(started.has_value()) << started.error();
  if (!started) return {};
  acp::Conversation conversation = std::move(*started);
  EXPECT_TRUE(recorder.until(conversation, [&] { return conversation.state().initialized; }));
  EXPECT_TRUE(conversation.new_session().has_value());
  EXPECT_TRUE(recorder.until(conversation, [&] { return !conversation.state().busy; }));
  run_prompts(
      recorder, conversation, {"hello", "again"},
      [](acp::Conversation& c, const std::string& prompt, std::uint64_t number) {
        return c.send_prompt_correlated(prompt, structured::origin::user, number);
      },
      [](acp::Conversation&) {});
  return recorder.lines;
}

std::vector<Line> record_opencode() {
  const fs::path program = acp_test::node_modules() / ".bin/opencode";
  if (!fs::exists(program)) return {};
  Recorder recorder;
  acp_test::TempDir home, project;
  recorder.scrub(project.str(), "<project>");
  recorder.scrub(home.str(), "<home>");
  // OpenCode talks to the scripted Messages server through its Anthropic provider, so the turn is
  // answered the same way on every run (offline, a turn ends in a race between retries and cancel).
  acp_test::MessagesServer server(home.path() / "model.log");
  const fs::path config = home.path() / ".config";
  fs::create_directories(config / "opencode");
  // fmt turns each doubled brace into a single one, so the only value filled in is the port: with
  // port 8123 the base URL ends in ":8123/v1". The file must exist before the program starts, as
  // it selects the model and the server.
  file_test::write_file(config / "opencode/opencode.json",
                        fmt::format(R"({{"model":"anthropic/claude-sonnet-4-5","autoupdate":false,"share":"disabled",)"
                                    R"("provider":{{"anthropic":{{"options":{{"baseURL":"http://127.0.0.1:{}/v1",)"
                                    R"("apiKey":"sk-test-not-a-real-key"}}}}}}}})",
                                    server.port()));
  // All the XDG folders are set, not just the home, since inherited XDG variables would otherwise
  // still lead to the person's own files.
  acp::EnvPairs env{{"HOME", home.str()},
                    {"XDG_CONFIG_HOME", config.string()},
                    {"XDG_DATA_HOME", (home.path() / ".local/share").string()},
                    {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
                    {"XDG_STATE_HOME", (home.path() / ".local/state").string()}};
  auto started =
      acp::Conversation::start_with_env({program.string(), {}}, project.str(), acp::provider_code::opencode, env);
  EXPECT_TRUE(started.has_value()) << started.error();
  if (!started) return {};
  acp::Conversation conversation = std::move(*started);
  EXPECT_TRUE(recorder.until(conversation, [&] { return conversation.state().initialized; }))
      << conversation.diagnostics();
  EXPECT_TRUE(conversation.new_session().has_value());
  EXPECT_TRUE(recorder.until(conversation, [&] { return !conversation.state().busy; }));
  run_prompts(
      recorder, conversation, {"Say hello"},
      [](acp::Conversation& c, const std::string& prompt, std::uint64_t number) {
        return c.send_prompt_correlated(prompt, structured::origin::user, number);
      },
      [](acp::Conversation&) {});
  conversation.stop();
  return recorder.lines;
}

// The tests are parameterised by index into this list, so its length has to agree with the range
// given to INSTANTIATE_TEST_SUITE_P.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"codex_fixture", record_codex_fixture}, {"codex_real", record_codex_real}, {"claude", record_claude},
      {"kiro_fixture", record_kiro_fixture},   {"opencode", record_opencode},
  };
  return all;
}

// ---- What a person sees -------------------------------------------------------------------------

std::string_view author_name(structured_console::Author author) {
  // There is no default case, which lets the compiler warn about an enumerator that is not
  // handled; the "?" below is for values outside the enum.
  switch (author) {
    case structured_console::Author::Agent: return "agent";
    case structured_console::Author::User: return "user";
    case structured_console::Author::Local: return "local";
  }
  return "?";
}

std::string_view panel_name(structured_console::Panel panel) {
  switch (panel) {
    case structured_console::Panel::Text: return "text";
    case structured_console::Panel::Tool: return "tool";
    case structured_console::Panel::Command: return "command";
  }
  return "?";
}

std::string_view severity_name(structured_console::Severity severity) {
  switch (severity) {
    case structured_console::Severity::Neutral: return "neutral";
    case structured_console::Severity::Ok: return "ok";
    case structured_console::Severity::Warn: return "warn";
    case structured_console::Severity::Bad: return "bad";
  }
  return "?";
}

// One row as a line of text. What differs from run to run is masked before the body is cut:
// times and durations, and the chunk ids, wall times and call numbers of Codex's command output.
std::string mask(std::string text) {
  // Static because compiling the patterns is costly and mask runs twice per row. "Worked for 1m
  // 12s" and "Worked for 3s" both become "Worked for Ns", and "exit 0 · 37 ms" becomes "exit 0 · N
  // ms" with the exit code kept.
  static const std::pair<std::regex, const char*> masks[] = {
      {std::regex("Worked for (\\d+m )?\\d+s"), "Worked for Ns"},
      {std::regex("\\d+ ms"), "N ms"},
      {std::regex("Chunk ID: [0-9a-f]+"), "Chunk ID: X"},
      {std::regex("Wall time: [0-9.]+ seconds"), "Wall time: N seconds"},
      {std::regex("call_\\d+"), "call_N"},
  };
  for (const auto& [pattern, replacement] : masks) text = std::regex_replace(text, pattern, replacement);
  return text;
}

std::string summary(const structured_console::Row& row) {
  // Empty parts keep their separators, so the columns stay in place: a user row without a title
  // reads "user text neutral | You |  | sent | hello".
  std::string text = mask(fmt::format("{} {} {} | {} | {} | {}", author_name(row.author), panel_name(row.panel),
                                      severity_name(row.severity), row.name, row.title,
                                      row.status_word().value_or("")));
  // Masking after the cut would let a longer number push other text out of the 80 bytes, and a
  // pattern split by the cut would no longer match.
  const std::string body = mask(row.body);
  // The limit counts bytes: a body of 80 is shown whole, one of 81 loses its last byte and gets
  // the ellipsis.
  return text + " | " + (body.size() > 80 ? body.substr(0, 80) + "…" : body);
}

// Uses a new console for every call, so nothing is carried over between recordings. The name set
// here is the one the agent's rows show in the tables.
std::vector<std::string> transcript(const std::vector<Line>& lines) {
  Console console;
  console.set_name("Agent");
  console_recording::replay(console, lines);
  std::vector<std::string> rows;
  for (const auto& row : console.rows()) rows.push_back(summary(row));
  return rows;
}

// Only the exact value "1" counts; "0", "true" and an empty value leave the files alone.
bool recording_requested() {
  const char* flag = std::getenv("LOOMHALL_RECORD_CONSOLE_FIXTURES");
  return flag && std::string_view(flag) == "1";
}

// Declared here because the tests use it, while the long tables stand at the end.
const std::map<std::string, std::vector<std::string>>& expected_transcripts();

// The parameter is an index, not the scenario, so the tests are registered without running or
// copying any recording function.
class ConsoleReplay : public ::testing::TestWithParam<std::size_t> {
 protected:
  const Scenario& scenario() const { return scenarios()[GetParam()]; }
};

TEST_P(ConsoleReplay, TheRecordingGivesTheRowsAPersonExpects) {
  const fs::path path = console_recording::fixture_folder() / (scenario().name + ".jsonl");
  if (recording_requested()) {
    auto lines = scenario().record();
    // An empty recording must not replace a good file. The test then goes on with the stored one.
    if (!lines.empty()) {
      ASSERT_TRUE(console_recording::write_recording(path, lines).has_value());
    }
  }
  // Reads from disk even right after a rewrite, so the rows also prove that the recording survives
  // the way through JSON.
  auto lines = console_recording::read_recording(path);
  ASSERT_TRUE(lines.has_value()) << lines.error();
  const auto rows = transcript(*lines);
  if (recording_requested()) {
    // The table to check the new recording by, for a person to read and paste below.
    std::string table = fmt::format("      {{\"{}\",\n       {{\n", scenario().name);
    for (const auto& row : rows) {
      std::string quoted;
      // Escapes the row so that it can be pasted as a C++ string literal: "accept" in quotes gets
      // a backslash before each quote, and a newline becomes a backslash and an n.
      for (char c : row) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (c == '\n') quoted += "\\n";
        else quoted += c;
      }
      table += fmt::format("           \"{}\",\n", quoted);
    }
    // Braces mean nothing to printf, so both are printed: one closes the list of rows, the other
    // the map entry. In the fmt strings above a doubled brace prints as one.
    std::printf("%s       }},\n", table.c_str());
  }
  // Also runs when rewriting, so a recording that changed the rows fails until its table is
  // updated. A scenario without a table makes at() throw, which fails the test too.
  EXPECT_EQ(rows, expected_transcripts().at(scenario().name));
}

TEST_P(ConsoleReplay, AFreshRecordingStillGivesTheSameRows) {
  auto lines = scenario().record();
  // Here a missing program is a failure, not a reason to skip, as otherwise the drift check would
  // pass without checking anything.
  ASSERT_FALSE(lines.empty()) << "no recording (are the test peers installed? scripts/install-peers)";
  // Compares the lines straight from memory and writes nothing.
  EXPECT_EQ(transcript(lines), expected_transcripts().at(scenario().name));
}

// Claude Code asks before a writing command: the recording keeps the request and its answer, so
// the replay feeds the console a turn that waited on a person.
TEST(ConsoleReplayRecordings, ClaudeCodeAskedForPermissionBeforeTheWritingCommand) {
  auto lines = console_recording::read_recording(console_recording::fixture_folder() / "claude.jsonl");
  ASSERT_TRUE(lines.has_value()) << lines.error();
  std::size_t requested = 0, resolved = 0;
  std::optional<std::string> label;
  for (const auto& line : *lines) {
    // Prompt steps have no events and count as an empty list. value_or returns a copy that lives
    // only as long as this loop.
    for (const auto& e : line.events.value_or(std::vector<structured::ProviderEvent>{})) {
      if (const auto* request = std::get_if<structured::ApprovalRequested>(&e.kind)) {
        ++requested;
        // Copied as a string because request points into the loop's temporary vector, which is
        // gone when the check below runs.
        label = request->label;
      }
      if (std::holds_alternative<structured::ApprovalResolved>(e.kind)) ++resolved;
    }
  }
  // Exactly one: the echo prompt of the same recording must not have asked.
  EXPECT_EQ(requested, 1u);
  EXPECT_EQ(resolved, 1u);
  EXPECT_TRUE(label && label->find("touch made.txt") != std::string::npos) << label.value_or("(none)");
}

// The range excludes its end, so it gives the indices 0 to 4 for the five scenarios. A sixth one
// would not be tested until the 5 is raised.
INSTANTIATE_TEST_SUITE_P(Conversations, ConsoleReplay, ::testing::Range<std::size_t>(0, 5),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return scenarios()[info.param].name; });

// Rows are written as summary gives them, already masked and cut, so changing a mask or the length
// limit means updating these tables. Both the stored and the fresh recording are held against the
// same entry.
const std::map<std::string, std::vector<std::string>>& expected_transcripts() {
  static const std::map<std::string, std::vector<std::string>> tables = {
      {"codex_fixture",
       {
           "user text neutral | You |  | sent | hello",
           "agent tool neutral | Agent | Writing response | ended | ",
           "agent text neutral | Agent |  |  | Hello from the application-server fixture.",
           "local text ok | turn |  |  | Worked for Ns",
           "user text neutral | You |  | sent | approve",
           "agent tool neutral | Agent | Writing response | ended | ",
           "agent text neutral | Agent |  |  | Decision: \"accept\"",
           "local text ok | turn |  |  | Worked for Ns",
           "user text neutral | You |  | sent | stream-deltas 40",
           "agent text neutral | Agent |  |  | xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
           "local text ok | turn |  |  | Worked for Ns",
           "user text neutral | You |  | sent | lose-completed",
           "agent tool neutral | Agent | Writing response | ended | ",
           "agent text neutral | Agent |  |  | This turn's end will be lost.",
           "local text bad | turn |  |  | Unknown",
           "local text bad | error |  |  | Provider sent 97 bytes that are not a JSON document; the frame was skipped; it w…",
           "user text neutral | You |  | sent | hello",
           "agent tool neutral | Agent | Writing response | ended | ",
           "agent text neutral | Agent |  |  | Hello from the application-server fixture.",
           "local text ok | turn |  |  | Worked for Ns",
       }},
      {"codex_real",
       {
           "user text neutral | You |  | sent | say hello",
           "agent tool ok | Agent | Processing provider item | completed | ",
           "agent tool neutral | Agent | Writing response | ended | ",
           "agent text neutral | Agent |  |  | Hello from the scripted model.",
           "local text ok | turn |  |  | Worked for Ns",
           "user text neutral | You |  | sent | run-echo",
           "agent tool ok | Agent | Processing provider item | completed | ",
           "agent command ok | Agent | Running: /bin/bash -lc \"printf 'console output\\\\nsecond line\\\\n'\" | completed · exit 0 · N ms | $ /bin/bash -lc \"printf 'console output\\\\nsecond line\\\\n'\"\ncwd: <project>\nconsol…",
           "agent tool neutral | Agent | Writing response | ended | ",
           "agent text neutral | Agent |  |  | Finished call_N: Chunk ID: X\nWall time: N seconds\nProcess exited with code 0\nOri…",
           "local text ok | turn |  |  | Worked for Ns",
           "user text neutral | You |  | sent | run-approval",
           "agent tool ok | Agent | Processing provider item | completed | ",
           "agent command ok | Agent | Running: /bin/bash -lc 'touch approved-by-rule.txt' | completed · exit 0 · N ms | $ /bin/bash -lc 'touch approved-by-rule.txt'\ncwd: <project>\n",
           "agent tool neutral | Agent | Writing response | ended | ",
           "agent text neutral | Agent |  |  | Finished call_N: Chunk ID: X\nWall time: N seconds\nProcess exited with code 0\nOri…",
           "local text ok | turn |  |  | Worked for Ns",
       }},
      {"claude",
       {
           "user text neutral | You |  | sent | Say hello",
           "agent text neutral | Agent |  |  | Hello from the scripted model",
           "local text ok | turn |  |  | Worked for Ns",
           "user text neutral | You |  | sent | please RUN-ECHO now",
           "agent tool ok | Agent | Tool: Bash · echo console output && echo second line | completed | console output\nsecond line",
           "agent text neutral | Agent |  |  | Tool finished: console output\nsecond line",
           "local text ok | turn |  |  | Worked for Ns",
           "user text neutral | You |  | sent | please TOUCH-FILE now",
           "agent tool ok | Agent | Tool: Bash · touch made.txt | completed | (Bash completed with no output)",
           "agent text neutral | Agent |  |  | Tool finished: (Bash completed with no output)",
           "local text ok | turn |  |  | Worked for Ns",
       }},
      {"kiro_fixture",
       {
           "user text neutral | You |  | sent | hello",
           "agent text neutral | Agent |  |  | Fixture reply",
           "local text ok | turn |  |  | Worked for Ns",
           "user text neutral | You |  | sent | again",
           "agent text neutral | Agent |  |  | Fixture reply",
           "local text ok | turn |  |  | Worked for Ns",
       }},
      {"opencode",
       {
           "user text neutral | You |  | sent | Say hello",
           "agent text neutral | Agent |  |  | Hello from the scripted model",
           "local text ok | turn |  |  | Worked for Ns",
       }},
  };
  return tables;
}

}  // namespace

}  // namespace console_replay_test
