/*
 * Holds the state of one job: a status behind a mutex and a few atomic flags. Writers go through
 * set, which lets cancellation win, while long-running work polls check for cancellation or the
 * time limit. complete turns the final outcome into the last status.
 */
#include "dictation/job.hpp"

#include <cmath>
#include <cstdio>

namespace dictation {

// The time limit runs from construction, so time spent waiting for a worker counts too.
Job::Job(std::chrono::seconds limit, std::string_view phase, const base::Clock& clock)
    : clock_(clock), started_(clock.now_mono()), limit_(limit), status_(Status::at(phase, "")) {}

Status Job::cancelled_status() { return Status::at("cancelled", "Dictation cancelled; current draft kept"); }

Status Job::status() const {
  Status copy;
  {
    std::lock_guard lock(mutex_);
    copy = status_;
  }
  if (listening_.load() && (copy.phase == "preparing" || copy.phase == "verifying")) {
    copy.phase = "recording";
    copy.message = "Listening · preparing speech recognition";
  }
  return copy;
}

std::optional<std::string> Job::take_text() {
  std::lock_guard lock(mutex_);
  // The text leaves the status even when the check then fails. check takes no lock, so calling it
  // with mutex_ held cannot deadlock.
  std::optional<std::string> text = std::exchange(status_.text, std::nullopt);
  if (!check()) return std::nullopt;
  return text;
}

void Job::cancel() {
  // The flag is raised before the lock is taken: a concurrent set either sees it, or writes first
  // and is overwritten here.
  cancelled_.store(true);
  std::lock_guard lock(mutex_);
  status_ = cancelled_status();
}

base::Status Job::check() const {
  if (cancelled_.load()) return base::fail("Cancelled");
  // Compared as elapsed time against the limit, so that a limit of 2^64-1 seconds cannot overflow
  // the start instant into an immediate time-out.
  const auto elapsed = clock_.now_mono() - started_;
  if (elapsed <= std::chrono::nanoseconds::zero()) return base::ok();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // With a limit of 60 s, exactly 60 s still passes and one nanosecond more fails.
  if (whole < limit_ || (whole == limit_ && elapsed == whole)) return base::ok();
  return base::fail("Dictation timed out; current draft kept");
}

void Job::set(Status status) {
  std::lock_guard lock(mutex_);
  status_ = cancelled_.load() ? cancelled_status() : std::move(status);
}

void Job::progress(std::string_view phase, std::uint64_t done, std::uint64_t total) {
  const std::uint64_t whole = total == 0 ? 1 : total;
  const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(whole);
  const std::string label = phase == "installing" ? "Downloading" : "Verifying";
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.0f", std::nearbyint(percent));
  Status next = Status::at(phase, label + " speech model · " + digits + "%");
  next.progress = static_cast<float>(static_cast<double>(done) / static_cast<double>(whole));
  set(std::move(next));
}

bool abort_job(const Job* job) { return job == nullptr || !job->check(); }

void complete(Job& job, const base::Result<std::optional<std::string>>& outcome) {
  // Tested before the failure branch, so that a cancelled job prints no error.
  if (job.cancelled()) {
    job.set(Job::cancelled_status());
    return;
  }
  if (!outcome) {
    std::fprintf(stderr, "Dictation failed: %s\n", outcome.error().c_str());
    job.set(Status::at("error", outcome.error()));
    return;
  }
  if (*outcome) {
    Status done = Status::at("done", "");
    done.text = **outcome;
    job.set(std::move(done));
    return;
  }
  job.set(Status::at("ready", ""));
}

}  // namespace dictation
