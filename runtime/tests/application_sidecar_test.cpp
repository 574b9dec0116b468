/*
 * Runs a scripted Python child through the sidecar classes and checks launch validation, the line
 * protocol, timeouts, stops and the handling of a dead child. A request carries a word, in its
 * close reason or its session ID, that tells the script how to behave, so a test picks a fault by
 * picking a word. The reply is then flattened to one string and compared, often together with its
 * outcome class, which depends on whether the request could have had an effect. Tests with several
 * requests in flight wait for the script's lines on standard error before they go on, because a
 * started thread does not prove that its request has arrived.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "application_sidecar/sidecar.hpp"
#include "base/build_paths.hpp"
#include "base/json/access.hpp"
#include "base/process/signal_fault.hpp"
#include "wait_until.hpp"

namespace application_sidecar {
namespace {

using application_connections::CloseSessionCommand;
using application_connections::ObserveCommand;
using namespace std::chrono_literals;

// For requests that are expected to time out or to be refused without waiting. It has to stay well
// below the 700 in the "late:700" word, or that request would be answered in time.
constexpr auto short_timeout = 300ms;

// Builds a launch that passes validation. Tests copy it and change one field, so a refusal can be
// put down to that field.
SidecarLaunch misbehaving_launch() {
  SidecarLaunch launch;
  launch.executable = "/usr/bin/python3";
  launch.script = std::string(build_paths::source_dir()) + "/runtime/tests/misbehaving_sidecar.py";
  launch.runner_module = "file:///nowhere/persistent.mjs";
  launch.working_directory = std::filesystem::temp_directory_path().string();
  return launch;
}

std::unique_ptr<ApplicationSidecarProcess> start() {
  auto process = ApplicationSidecarProcess::spawn("crm", misbehaving_launch());
  // ASSERT_TRUE cannot be used here because it returns without a value. The error text is read
  // only when the check fails.
  EXPECT_TRUE(process) << process.error();
  return std::move(*process);
}

// How many requests the script said it holds (its "held ID" lines on standard error).
std::size_t held_requests(std::string_view tail) {
  std::size_t count = 0;
  // Counts every "held " in the text, so "held h0" and "held h1" on two lines give 2. Sixty-four
  // such lines take under 600 bytes, far below the 16384 byte tail, so none of them is pushed out.
  for (auto at = tail.find("held "); at != std::string_view::npos; at = tail.find("held ", at + 1)) ++count;
  return count;
}

// An effectful request ("close_session") whose reason tells the script what to do.
SidecarRequest effectful(std::string id, std::string word) {
  return *SidecarRequest::create(std::move(id), CloseSessionCommand{"s", 1, std::move(word)});
}
// A read-only request ("observe") whose session ID tells the script what to do.
SidecarRequest read_only(std::string id, std::string word) {
  return *SidecarRequest::create(std::move(id), ObserveCommand{std::move(word), 1, 0, 1});
}

// Folds two layers into one string: a failed reply gives its error's message, a reply that carries
// an error gives that message, and a reply without one gives "answered". Tests that care which
// layer reported the problem check the reply itself.
std::string failure(const SidecarReply& reply) {
  if (reply) return reply->error ? reply->error->message : std::string("answered");
  return reply.error().message;
}

TEST(ApplicationSidecarLaunch, ValidationTable) {
  // Applies one change to a fresh launch and returns the validation error, with an empty string
  // meaning valid. Rows therefore do not affect each other.
  auto launch = [](auto change) {
    SidecarLaunch l = misbehaving_launch();
    change(l);
    auto env = l.validate("crm");
    return env ? std::string() : env.error();
  };
  // Names are matched without regard to case: "path" is accepted here, while "Path" and "PATH" in
  // the next row collide and are reported in upper case.
  EXPECT_EQ(launch([](auto& l) { l.environment = {{"path", "/bin"}}; }), "");
  EXPECT_EQ(launch([](auto& l) { l.environment = {{"Path", "/bin"}, {"PATH", "/usr/bin"}}; }),
            "Duplicate sidecar environment override for PATH");
  EXPECT_EQ(launch([](auto& l) { l.environment = {{"NODE_OPTIONS", "--inspect"}}; }),
            "Sidecar environment override NODE_OPTIONS is not allowlisted; pass connection and credential inputs "
            "through the typed sidecar protocol");
  // These 33 entries are also duplicates and not allowlisted, so the expected message pins that
  // the entry limit is checked first.
  EXPECT_EQ(launch([](auto& l) { l.environment.assign(33, {"NODE_OPTIONS", "x"}); }),
            "Sidecar environment entry limit is 32");
  // The value bound is inclusive: 4096 bytes pass and 4097 fail.
  EXPECT_EQ(launch([](auto& l) { l.environment = {{"LANG", std::string(4096, 'v')}}; }), "");
  EXPECT_EQ(launch([](auto& l) { l.environment = {{"LANG", std::string(4097, 'v')}}; }),
            "Invalid bounded sidecar environment value");
  // The explicit length 2 keeps the zero byte in the string; built from the literal alone, it
  // would end after "a" and test nothing.
  EXPECT_EQ(launch([](auto& l) { l.environment = {{"LANG", std::string("a\0", 2)}}; }),
            "Invalid bounded sidecar environment value");
  EXPECT_EQ(launch([](auto& l) { l.environment = {{"LANG", ""}}; }), "");
  // The script path exists but is a file, so being present is not enough: it must be a directory.
  EXPECT_EQ(launch([](auto& l) { l.working_directory = l.script; }), "Sidecar working directory does not exist");
  EXPECT_EQ(launch([](auto& l) { l.executable = "   "; }), "Invalid sidecar executable");
  EXPECT_EQ(launch([](auto& l) { l.runner_module = ""; }), "Invalid Runner module");
  EXPECT_EQ(misbehaving_launch().validate("a b").error(),
            "Connection ID must be 1-128 visible ASCII bytes without whitespace");
}

TEST(ApplicationSidecarProcess, ChildSeesOnlyTheAllowListAndTheRunner) {
  setenv("MORVANE_DESKLOOM_TOKEN", "secret-token-value", 1);
  setenv("OPENAI_API_KEY", "sk-provider", 1);
  auto launch = misbehaving_launch();
  launch.environment = {{"path", "/usr/bin:/bin"}};
  auto process = ApplicationSidecarProcess::spawn("crm", launch);
  // Both variables must be set while the child is spawned. They are removed before the first
  // ASSERT, which could leave the test early and leak them into later tests.
  unsetenv("MORVANE_DESKLOOM_TOKEN");
  unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(process) << process.error();
  auto reply = (*process)->request(effectful("env", "env"), 5s);
  ASSERT_TRUE(reply) << failure(reply);
  // Refers into the reply, which must outlive both this and the environment object taken from it.
  const auto& result = reply->result->value;
  const auto& env = result.at("env").as_object();
  for (const auto& entry : env) {
    std::string_view name(entry.key().data(), entry.key().size());
    bool allowed = name == runner_module_variable;
    for (auto listed : environment_allow_list) allowed = allowed || name == listed;
    // Python adds LC_CTYPE when it coerces the C locale; nothing else may appear.
    EXPECT_TRUE(allowed || name == "LC_CTYPE") << name;
  }
  // The override was given as "path", yet the child sees it as PATH.
  EXPECT_EQ(env.at("PATH").as_string(), "/usr/bin:/bin");
  EXPECT_EQ(env.at("VERLITH_RUNNER_MODULE").as_string(), "file:///nowhere/persistent.mjs");
  EXPECT_EQ(base::json::access::compact_text(result.at("argv")),
            "[\"" + misbehaving_launch().script + "\",\"--stdio\"]");
  // The loop above checks names only. Searching the whole result also catches a value passed under
  // an allowed name or in the arguments.
  EXPECT_EQ(base::json::access::compact_text(result).find("secret-token-value"), std::string::npos);
  EXPECT_EQ(base::json::access::compact_text(result).find("sk-provider"), std::string::npos);
}

TEST(ApplicationSidecarProcess, LineRulesOnStandardOutput) {
  struct Case {
    std::string word;
    std::string expected;  // "answered" or the failure every pending request gets
  };
  // The first and fifth rows sit on either side of the line bound: 262144 is accepted and 262145
  // is refused.
  const std::vector<Case> cases = {
      {"long:262144", "answered"},
      {"crlf", "answered"},
      {"wrong-id", "answered"},
      {"mismatch", "Failed sidecar response omitted its error"},
      {"long:262145", "Sidecar response exceeded the 262144 byte line bound"},
      {"blank", "Sidecar emitted invalid JSON"},
      {"unknown", "Sidecar emitted invalid JSON"},
  };
  for (const auto& c : cases) {
    auto process = start();
    auto reply = process->request(effectful("r", c.word), 5s);
    EXPECT_EQ(failure(reply), c.expected) << c.word;
    // The request was effectful, so every failure after the write is uncertain.
    if (!reply) {
      EXPECT_EQ(reply.error().outcome, OutcomeClass::Uncertain);
    }
    // A well-formed line with bad content fails the request but leaves the process running,
    // whereas an overlong or unparsable line ends it.
    const bool stays = c.expected == "answered" || c.word == "mismatch";
    EXPECT_EQ(process->is_alive(), stays) << c.word;
  }
}

TEST(ApplicationSidecarProcess, TimeoutsByKindAndLateAnswers) {
  auto process = start();
  auto observed = process->request(read_only("r1", "late:700"), short_timeout);
  ASSERT_FALSE(observed);
  EXPECT_EQ(observed.error().message, "Timed out waiting for a read-only sidecar response");
  EXPECT_EQ(observed.error().outcome, OutcomeClass::FailedNoEffect);
  auto held = process->request(effectful("r2", "hold"), short_timeout);
  // Unlike the read-only timeout above, this one comes back as a reply with an error inside, since
  // the request was written and may have taken effect.
  ASSERT_TRUE(held);
  EXPECT_EQ(held->outcome, OutcomeClass::Uncertain);
  EXPECT_EQ(held->error->code, "sidecar/outcome_unknown");
  EXPECT_EQ(held->error->message, "Timed out after request write; reconcile with the same request ID before retrying");
  // The same ID is free again at once; the late answer to the first finds nobody and is dropped.
  EXPECT_EQ(failure(process->request(effectful("r2", "answer"), 5s)), "answered");
  // The two timeouts take 300 ms each, so with this sleep at least 1200 ms have passed since r1
  // was sent, beyond the 700 in its word.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(process->is_alive());
  EXPECT_EQ(failure(process->request(effectful("r3", "answer"), 5s)), "answered");
}

TEST(ApplicationSidecarProcess, DuplicateAndOverfullPendingRequests) {
  auto process = start();
  // Declared after the process, so it is destroyed first. Futures from std::async block in their
  // destructor, which keeps the process alive until the threads have finished with it.
  std::vector<std::future<SidecarReply>> held;
  // Held until the owner stops the process: their own limit is far beyond what a loaded machine
  // takes to get there.
  for (int i = 0; i < 64; ++i)
    held.push_back(std::async(std::launch::async, [&, i] {
      return process->request(effectful("h" + std::to_string(i), "hold"), 60s);
    }));
  EXPECT_TRUE(test_support::wait_until([&] { return held_requests(process->diagnostic_tail()) == 64; }, 30s))
      << process->diagnostic_tail();
  // The queue is already full at this point, so getting the duplicate message shows that the ID is
  // checked before the count.
  auto duplicate = process->request(effectful("h0", "answer"), short_timeout);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "Request ID is already pending");
  EXPECT_EQ(duplicate.error().outcome, OutcomeClass::RefusedNoEffect);
  // With h0 to h63 pending, this is the 65th request. Its refusal arrives as a reply with an
  // error, not as a failed reply like the duplicate's.
  auto overfull = process->request(effectful("h64", "answer"), short_timeout);
  ASSERT_TRUE(overfull);
  EXPECT_EQ(overfull->outcome, OutcomeClass::RefusedNoEffect);
  EXPECT_EQ(overfull->error->message, "Sidecar pending request queue is full");
  // Stopping releases the held requests, so the futures below return without waiting out their 60
  // seconds.
  ASSERT_TRUE(process->stop());
  for (auto& f : held) EXPECT_EQ(failure(f.get()), "Sidecar stopped by owner");
  EXPECT_EQ(failure(process->request(effectful("after", "answer"), short_timeout)), "Sidecar is not running");
  EXPECT_TRUE(process->stop());
}

TEST(ApplicationSidecarProcess, StandardErrorTailKeepsTheLastBytes) {
  auto process = start();
  ASSERT_EQ(failure(process->request(effectful("r", "stderr:100000"), 5s)), "answered");
  std::string tail;
  // The answer can arrive before standard error has been read to its end, hence the polling. The
  // lambda stores each sample in tail, so the checks below judge the last one taken.
  test_support::wait_until([&] { return (tail = process->diagnostic_tail()).size() >= 16380 && tail.ends_with("tail!"); },
                           30s, 20ms);
  EXPECT_LE(tail.size(), 16384u);
  EXPECT_GE(tail.size(), 16380u);
  EXPECT_TRUE(tail.ends_with("tail!"));
}

TEST(ApplicationSidecarProcess, DeathIsNoticedFourWays) {
  // The reader sees the end of standard output while a request waits.
  auto exited = start();
  auto reply = exited->request(effectful("r", "exit"), 5s);
  // Either the closed output or the exit status may be noticed first, so both messages are
  // accepted.
  EXPECT_TRUE(failure(reply) == "Sidecar stdout closed" || failure(reply).starts_with("Sidecar exited with"))
      << failure(reply);
  EXPECT_EQ(reply.error().outcome, OutcomeClass::Uncertain);
  // is_alive reads the exit status; later requests are refused under the synthetic rule.
  EXPECT_FALSE(exited->is_alive());
  auto later = exited->request(read_only("r2", "answer"), short_timeout);
  EXPECT_EQ(failure(later), "Sidecar is not running");
  EXPECT_EQ(later.error().outcome, OutcomeClass::RefusedNoEffect);
  EXPECT_TRUE(exited->stop());
  EXPECT_TRUE(exited->stop());

  // The writer fails on a closed standard input.
  auto deaf = start();
  EXPECT_EQ(failure(deaf->request(effectful("r", "close-stdin"), 5s)), "answered");
  SidecarReply written = deaf->request(read_only("w", "answer"), 5s);
  EXPECT_TRUE(failure(written).starts_with("Sidecar request write failed: ")) << failure(written);
  EXPECT_EQ(written.error().outcome, OutcomeClass::FailedNoEffect);
  // A failed write is enough for the process to count as dead.
  EXPECT_FALSE(deaf->is_alive());

  // The owner stops it while a request waits.
  auto stopped = start();
  auto waiting = std::async(std::launch::async, [&] { return stopped->request(read_only("h", "hold"), 60s); });
  EXPECT_TRUE(test_support::wait_until([&] { return held_requests(stopped->diagnostic_tail()) == 1; }, 30s));
  EXPECT_TRUE(stopped->stop());
  auto got = waiting.get();
  EXPECT_EQ(failure(got), "Sidecar stopped by owner");
  EXPECT_EQ(got.error().outcome, OutcomeClass::FailedNoEffect);
}

TEST(ApplicationSidecarProcess, AKillThatFailsIsReportedAndTheNextStopKills) {
  // Its standard input closed, the script lives on until it is killed.
  auto process = start();
  ASSERT_EQ(failure(process->request(effectful("r", "close-stdin"), 5s)), "answered");
  base::process::signal_fault::inject(1);
  auto refused = process->stop();
  // Cleared before the ASSERT, so that an early return cannot leave the fault active for later
  // tests, and so that the next stop can deliver its signal.
  base::process::signal_fault::clear();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Operation not permitted");
  // Although the kill failed, the process no longer counts as running and takes no requests. Only
  // a further stop is still useful.
  EXPECT_FALSE(process->is_alive());
  EXPECT_EQ(failure(process->request(read_only("after", "answer"), short_timeout)), "Sidecar is not running");
  EXPECT_TRUE(process->stop());
  EXPECT_TRUE(process->stop());
}

TEST(ApplicationSidecarSupervisor, OneProcessPerConnection) {
  ApplicationSidecarSupervisor supervisor;
  ASSERT_TRUE(supervisor.start("crm", misbehaving_launch()));
  EXPECT_EQ(supervisor.start("crm", misbehaving_launch()).error(), "Connection already owns a running sidecar");
  EXPECT_EQ(failure(supervisor.request("crm", effectful("r", "answer"), 5s)), "answered");
  EXPECT_EQ(supervisor.start("a b", misbehaving_launch()).error(),
            "Connection ID must be 1-128 visible ASCII bytes without whitespace");
  // With no process for the connection, the outcome follows the kind of request: no effect for a
  // read, uncertain for an effectful one.
  auto missing_read = supervisor.request("none", read_only("r", "answer"), 1s);
  EXPECT_EQ(failure(missing_read), "Application sidecar process is not available");
  EXPECT_EQ(missing_read.error().outcome, OutcomeClass::FailedNoEffect);
  EXPECT_EQ(supervisor.request("none", effectful("r", "answer"), 1s).error().outcome, OutcomeClass::Uncertain);
  EXPECT_TRUE(supervisor.poll_dead().empty());
  EXPECT_FALSE(supervisor.request("crm", effectful("x", "exit"), 5s));
  // Polling twice shows that a dead process is reported again and not removed by being reported.
  // The start below replaces it, after which the list is empty.
  for (int round = 0; round < 2; ++round) {
    auto dead = supervisor.poll_dead();
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].first, "crm");
  }
  ASSERT_TRUE(supervisor.start("crm", misbehaving_launch()));
  EXPECT_TRUE(supervisor.poll_dead().empty());
  EXPECT_TRUE(supervisor.stop("crm"));
  // Stopping again, or stopping a connection that was never started, succeeds.
  EXPECT_TRUE(supervisor.stop("crm"));
  EXPECT_TRUE(supervisor.stop("unknown"));
}

}  // namespace
}  // namespace application_sidecar
