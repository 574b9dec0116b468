/*
 * Starts the harness program and runs other programs to their end, with pipes as the link to each.
 * A Harness writes its script to a folder of its own, then reads the child's standard output line
 * by line: first NAME=value settings up to READY, then one JSON line per call. A test passes the
 * collected `env` to `run`, whose program can then reach the harness, and afterwards reads the
 * calls with `next_call`. Calls are handed out in the order they were printed, so each must be
 * taken in turn.
 */
#pragma once
// The scripted bridge harness as a real process, and runs of the real executable against it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "base/build_paths.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/json/json.hpp"
#include "base/net/loopback.hpp"
#include "base/process/process.hpp"

namespace harness_support {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string executable() { return std::string(build_paths::binary_dir()) + "/deskloom"; }
inline std::string harness_program() { return std::string(build_paths::binary_dir()) + "/bridge_harness"; }

// Line-by-line reading of a pipe with a deadline per line.
class PipeLines {
 public:
  explicit PipeLines(base::fs::UniqueFd fd) : fd_(std::move(fd)) {}
  // Gives nothing on timeout, read error or end of stream; a last piece without a newline is never
  // returned. The deadline is fixed once, so many small reads cannot stretch it.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = base::net::Clock::now() + timeout;
    for (;;) {
      // One read may bring several lines: after "A=1\nREADY\n" this returns "A=1" and keeps
      // "READY\n" for the next call, which then needs no wait.
      if (auto newline = pending_.find('\n'); newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      auto waited = base::net::wait_for(fd_.get(), POLLIN, deadline);
      if (!waited || *waited != base::net::Wait::Ready) return std::nullopt;
      char buffer[65536];
      auto got = base::fs::read_some(fd_.get(), std::span<char>(buffer, sizeof buffer));
      if (!got || *got == 0) return std::nullopt;
      pending_.append(buffer, *got);
    }
  }

 private:
  base::fs::UniqueFd fd_;
  std::string pending_;
};

// A running harness: its environment for the agent side and the calls it has seen.
class Harness {
 public:
  explicit Harness(const std::string& script_json = "{}", bool terminal = false) {
    // Process id plus counter keeps folders apart, both between test processes running at once and
    // between harnesses in one process.
    folder_ = fs::temp_directory_path() / ("loomhall-harness-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(counter()++));
    fs::create_directories(folder_);
    EXPECT_TRUE(base::fs::write_atomic(folder_ / "script.json", script_json).has_value());
    base::process::SpawnOptions options;
    options.program = harness_program();
    options.args = {(folder_ / "script.json").string()};
    if (terminal) options.args.push_back("--terminal");
    options.stdin_mode = base::process::Stdio::Pipe;
    options.stderr_mode = base::process::Stdio::Inherit;
    auto child = base::process::spawn(options);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    child_ = std::move(*child);
    lines_.emplace(child_.take_stdout());
    for (;;) {
      auto line = lines_->next();
      EXPECT_TRUE(line.has_value()) << "the harness did not start";
      // EXPECT_TRUE does not stop the constructor, so a missing line must also end the loop.
      if (!line || *line == "READY") break;
      // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
      auto equals = line->find('=');
      env.emplace_back(line->substr(0, equals), line->substr(equals + 1));
    }
    env.emplace_back("MORVANE_DESKLOOM_EXE", executable());
    endpoint = *base::process::find_env(env, "MORVANE_DESKLOOM_ENDPOINT");
  }
  ~Harness() {
    // Gives up the input pipe before waiting, so that the harness can see its input end.
    child_.take_stdin();
    base::ignore(child_.wait_for(10s));
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // The next call the harness received, as it printed it.
  base::json::Value next_call() {
    auto line = lines_->next();
    EXPECT_TRUE(line.has_value()) << "no call arrived";
    // Without a line this parses "null", so the caller gets a value to inspect after the recorded
    // failure.
    auto value = base::json::parse(line.value_or("null"));
    return value.value_or(base::json::Value());
  }

  base::process::EnvPairs env;
  std::string endpoint;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path folder_;
  base::process::Child child_;
  // Optional because the pipe to read exists only once the child has been spawned.
  std::optional<PipeLines> lines_;
};

struct RunResult {
  // Stays -1 when the program could not be started or no exit status was obtained.
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with `input` on standard input.
inline RunResult run(const std::string& program, const std::vector<std::string>& args, base::process::EnvPairs env,
                     const std::string& input = "", bool inherit = true) {
  base::process::ignore_sigpipe();  // a child that ends before reading its input is not a failure here
  base::process::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.env.inherit = inherit;
  // Settings inherited from the test's own surroundings must not reach the program; it gets these
  // only through `env`.
  options.env.remove = {"MORVANE_DESKLOOM_ENDPOINT", "MORVANE_DESKLOOM_TOKEN", "MORVANE_DESKLOOM_EXE"};
  options.env.set = std::move(env);
  options.env.set.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
  options.stdin_mode = base::process::Stdio::Pipe;
  auto child = base::process::spawn(options);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  RunResult result;
  if (!child) return result;
  // Input is written on its own thread because a pipe holds little: a child blocked on full output
  // would stop reading, and both sides would wait forever.
  std::thread writer([input, fd = child->take_stdin()]() mutable { base::ignore(base::fs::write_all(fd.get(), input)); });
  std::string err;
  std::thread reader([&err, fd = child->take_stderr()]() mutable {
    auto bytes = base::fs::read_to_end(fd.get(), 1 << 20);
    if (bytes) err = *bytes;
  });
  auto out = base::fs::read_to_end(child->stdout_pipe().get(), 8 << 20);
  writer.join();
  // `err` is filled by the reader thread, so it may be read only after this join.
  reader.join();
  // The 120 seconds start only once both output streams have been read.
  auto status = child->wait_for(120s);
  EXPECT_TRUE(status && *status) << "the program did not end";
  if (status && *status) result.code = (*status)->code;
  result.out = out ? *out : "";
  result.err = err;
  return result;
}

}  // namespace harness_support
