#pragma once
// The connection poll of one workspace runs on a standing worker of its own, so that the frame's
// poll tick only hands it a ticket: the tick allocates nothing and starts no thread, and a poll
// that waits on its runtime (a request holds the runtime's sidecars) holds up no other workspace.
//
// Threads: the owner's (the user-interface thread) calls `request`, `retire` and drops the
// worker; the worker thread runs one poll at a time and reports each over the owner's completion
// channel. Every poll that `request` hands over is reported exactly once, unless `retire` takes
// it back first (and says so). Dropping the worker stops and joins it; it waits only for a poll
// already running.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "application_desktop/applications.hpp"
#include "base/worker.hpp"

namespace application_desktop {

// One connection poll on the worker: the runtime's listing as the owner sees it, then its failure
// events; `request_number` makes the poll's request identifier.
WorkerCompletion poll_connections(application_runtime::ApplicationRuntime& runtime, std::uint64_t workspace_id,
                                  std::uint64_t request_number);

class PollWorker {
 public:
  // Starts the worker of one workspace; failure: the system's text.
  // `job_starts` as the owner's options say.
  static base::Result<std::unique_ptr<PollWorker>> start(
      std::uint64_t workspace_id, std::shared_ptr<application_runtime::ApplicationRuntime> runtime,
      base::Sender<WorkerCompletion> completions, std::function<void(const CompletionKind&)> job_starts = {});
  ~PollWorker();
  PollWorker(const PollWorker&) = delete;
  PollWorker& operator=(const PollWorker&) = delete;

  // Hands over one poll; its completion carries `ticket`. Only while no poll of this worker runs.
  void request(std::uint64_t ticket, std::uint64_t request_number);
  // Stops the worker without waiting for it. True when a handed-over poll had not started: it is
  // taken back and will never be reported.
  bool retire();
  // The worker thread has ended; dropping it now does not wait.
  bool ended() const { return thread_.done(); }

 private:
  struct Due {
    std::uint64_t ticket = 0;
    std::uint64_t request_number = 0;
  };
  PollWorker(std::uint64_t workspace_id, std::shared_ptr<application_runtime::ApplicationRuntime> runtime,
             base::Sender<WorkerCompletion> completions, std::function<void(const CompletionKind&)> job_starts);
  void run();

  const std::uint64_t workspace_id_;
  const std::shared_ptr<application_runtime::ApplicationRuntime> runtime_;
  base::Sender<WorkerCompletion> completions_;
  const std::function<void(const CompletionKind&)> job_starts_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Due> due_;
  bool stop_ = false;
  // Last: the thread starts after everything it reads exists, and is joined first.
  base::Worker thread_;
};

}  // namespace application_desktop
