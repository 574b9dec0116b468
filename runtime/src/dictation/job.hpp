#pragma once
// One dictation or installation, shared between whoever reserved it, the dictation worker and the
// threads the worker starts. Writers replace the status under its lock; a cancelled job keeps the
// cancelled status whatever is written later, and every later check fails with "Cancelled".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "dictation_types/dictation_types.hpp"

namespace dictation {

// The time limit of a local recording: no limit in practice.
inline constexpr auto kNoLimit = std::chrono::seconds::max();

class Job {
 public:
  // `clock` must outlive the job; tests pass a clock that moves only when told.
  Job(std::chrono::seconds limit, std::string_view phase, const base::Clock& clock = base::system_clock());

  // A copy of the status; while the microphone listens, "preparing" and "verifying" read as
  // "recording" with "Listening · preparing speech recognition".
  Status status() const;
  // The recognised text not yet taken, once; nothing after a failed check.
  std::optional<std::string> take_text();
  void finish_recording() { stop_requested_.store(true); }
  void cancel();
  // "Cancelled" once cancelled, "Dictation timed out; current draft kept" past the time limit.
  base::Status check() const;
  void set(Status status);
  // "Downloading"/"Verifying" speech model progress of `done` out of `total` (0 counts as 1).
  void progress(std::string_view phase, std::uint64_t done, std::uint64_t total);

  bool cancelled() const { return cancelled_.load(); }
  bool stop_requested() const { return stop_requested_.load(); }
  void set_listening(bool listening) { listening_.store(listening); }
  bool listening() const { return listening_.load(); }

  static Status cancelled_status();

 private:
  const base::Clock& clock_;
  base::MonoTime started_;
  std::chrono::seconds limit_;
  mutable std::mutex mutex_;
  Status status_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> listening_{false};
};

// The whisper decoder's abort callback: true (stop) without a job or when its check fails.
bool abort_job(const Job* job);

// Ends a job with its outcome: success with or without text, or a failure sentence (also written
// to standard error). A cancelled job ends cancelled whatever the outcome.
void complete(Job& job, const base::Result<std::optional<std::string>>& outcome);

}  // namespace dictation
