#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fs/fd.hpp"
#include "base/fs/read_deadline.hpp"
#include "base/process/process.hpp"
#include "base/text.hpp"
#include "base/worker.hpp"
#include "git_changes/git_changes.hpp"
#include "git_changes/run_detail.hpp"

namespace git_changes {
namespace {

constexpr std::size_t read_chunk = 8192;
constexpr auto poll_interval = std::chrono::milliseconds(20);

std::mutex runner_lock;
// Never destroyed: a refresh thread may still start a run while the process exits.
Runner& runner_settings() {
  static Runner* settings = new Runner;
  return *settings;
}

// One output stream read to its end, or to the deadline. Bytes past the ceiling are read and
// dropped, so Git never blocks on a full pipe.
struct Capture {
  Result<std::string> bytes = std::string();
  bool cut_by_deadline = false;
};

void read_stream(base::fs::UniqueFd fd, base::MonoTime deadline, std::shared_ptr<Capture> out) {
  std::string buffer;
  for (;;) {
    auto got = base::fs::read_until_deadline(fd.get(), read_chunk, deadline);
    if (!got) {
      out->bytes = std::unexpected(got.error());
      return;
    }
    if (buffer.size() <= max_output) buffer += got->bytes;
    if (!got->complete) {
      out->cut_by_deadline = true;
      break;
    }
    if (got->bytes.size() < read_chunk) break;  // end of input
  }
  out->bytes = std::move(buffer);
}

}  // namespace

Runner runner() {
  std::lock_guard guard(runner_lock);
  return runner_settings();
}

void use_runner(Runner settings) {
  std::lock_guard guard(runner_lock);
  runner_settings() = std::move(settings);
}

namespace detail {

Result<Outcome> run_raw(const std::string& folder, const std::vector<std::string>& args) {
  const Runner settings = runner();
  base::process::SpawnOptions options;
  options.program = settings.program;
  options.args = {"--no-optional-locks", "--literal-pathspecs", "-c", "core.fsmonitor=false"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.cwd = folder;
  options.env.set.push_back({"GIT_TERMINAL_PROMPT", "0"});
  options.stdin_mode = base::process::Stdio::Null;
  auto child = base::process::spawn(options);
  if (!child) return base::fail("Cannot run Git: " + child.error());

  const auto start = base::mono_now();
  const auto deadline = start + settings.limit + settings.grace;
  auto out = std::make_shared<Capture>();
  auto err = std::make_shared<Capture>();
  auto out_reader = base::start_joined_worker("git-stdout", read_stream, child->take_stdout(), deadline, out);
  if (!out_reader) {
    child->kill_and_reap();
    return base::fail("Git output worker failed");
  }
  auto err_reader = base::start_joined_worker("git-stderr", read_stream, child->take_stderr(), deadline, err);
  if (!err_reader) {
    child->kill_and_reap();
    out_reader->join();
    return base::fail("Git error worker failed");
  }

  Outcome outcome;
  for (;;) {
    auto polled = child->try_wait();
    if (polled && *polled) {
      outcome.status = **polled;
      // Whatever Git started and left running (a hook, a filter) must not keep the pipes open.
      child->kill_group();
      break;
    }
    if (!polled || base::mono_now() - start >= settings.limit) {
      child->kill_and_reap();
      outcome.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(poll_interval);
  }
  child->kill_and_reap();
  out_reader->join();
  err_reader->join();

  if (!out->bytes) return base::fail(out->bytes.error());
  if (!err->bytes) return base::fail(err->bytes.error());
  // A stream still open at the deadline means the output is not whole: as late as a time-out.
  outcome.timed_out = outcome.timed_out || out->cut_by_deadline || err->cut_by_deadline;
  outcome.stdout_bytes = std::move(*out->bytes);
  outcome.stderr_bytes = std::move(*err->bytes);
  return outcome;
}

Result<std::string> judge(Outcome outcome) {
  if (outcome.timed_out) return base::fail("Git inspection timed out");
  if (!outcome.status.success()) {
    // Git's own words, whatever they are: a Git that says nothing fails with the empty text, which
    // whoever shows it puts in words of its own.
    const std::string text = base::text::to_utf8_lossy(outcome.stderr_bytes);
    return base::fail(std::string(base::text::first_chars(text, max_error_chars)));
  }
  if (outcome.stdout_bytes.size() > max_output) {
    return base::fail("Git output exceeds 1 MiB; narrow the workspace folder to inspect it");
  }
  return std::move(outcome.stdout_bytes);
}

}  // namespace detail

Result<std::string> run(const std::string& folder, const std::vector<std::string>& args) {
  auto outcome = detail::run_raw(folder, args);
  if (!outcome) return base::fail(outcome.error());
  return detail::judge(std::move(*outcome));
}

}  // namespace git_changes
