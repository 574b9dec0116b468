/*
 * Runs the connection polls of one workspace on a standing thread and sends each outcome to the
 * owner's channel. A request fills a single slot under the mutex and wakes the thread, which
 * empties the slot, polls the runtime with the mutex released and sends a completion carrying the
 * request's ticket. Retiring empties the slot and sets the stop flag, and destruction retires
 * before it joins.
 */
#include "application_desktop/poll_worker.hpp"

#include <fmt/format.h>

namespace application_desktop {

using application_connections::ConnectionSummary;
using application_runtime::ApplicationRuntime;

// Any failing step returns at once with its error in the result and both lists unfilled; kind and
// ticket are left for run to set.
WorkerCompletion poll_connections(ApplicationRuntime& runtime, std::uint64_t workspace_id,
                                  std::uint64_t request_number) {
  WorkerCompletion out;
  // The owner asks as itself: agent 1, no agent authority.
  auto caller = application_runtime::TrustedApplicationCaller::create("Deskloom owner", workspace_id, 1, std::nullopt);
  if (!caller) {
    out.result = std::unexpected(caller.error());
    return out;
  }
  const std::string request_id = owner_request_id("poll", request_number);
  auto listed = runtime.dispatch_json(*caller, "application_connections", request_id,
                                      base::json::Value(base::json::Object{}));
  if (!listed) {
    out.result = std::unexpected(listed.error());
    return out;
  }
  auto summaries = base::json::from_value<std::vector<ConnectionSummary>>(listed->result);
  if (!summaries) {
    out.result = std::unexpected(DesktopError::failed("Could not read application connection listing"));
    return out;
  }
  auto events = runtime.poll_failure_events(poll_limit);
  if (!events) {
    out.result = std::unexpected(events.error());
    return out;
  }
  // A null result marks success; the data travels in the two lists.
  out.result = base::json::Value(nullptr);
  out.connections = std::move(*summaries);
  out.failure_events = std::move(events->events);
  return out;
}

PollWorker::PollWorker(std::uint64_t workspace_id, std::shared_ptr<ApplicationRuntime> runtime,
                       base::Sender<WorkerCompletion> completions,
                       std::function<void(const CompletionKind&)> job_starts)
    : workspace_id_(workspace_id),
      runtime_(std::move(runtime)),
      completions_(std::move(completions)),
      job_starts_(std::move(job_starts)) {}

base::Result<std::unique_ptr<PollWorker>> PollWorker::start(std::uint64_t workspace_id,
                                                            std::shared_ptr<ApplicationRuntime> runtime,
                                                            base::Sender<WorkerCompletion> completions,
                                                            std::function<void(const CompletionKind&)> job_starts) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<PollWorker> worker(
      new PollWorker(workspace_id, std::move(runtime), std::move(completions), std::move(job_starts)));
  // The thread keeps a raw pointer, which stays valid when the unique_ptr moves. It may run before
  // thread_ is assigned below, so run must not touch thread_.
  auto thread = base::start_joined_worker(fmt::format("app-poll-{}", workspace_id), [at = worker.get()] { at->run(); });
  if (!thread) return base::fail(thread.error());
  worker->thread_ = std::move(*thread);
  return worker;
}

PollWorker::~PollWorker() {
  (void)retire();  // a poll taken back is the owner's to count, and the owner is going
  thread_.join();
}

void PollWorker::request(std::uint64_t ticket, std::uint64_t request_number) {
  {
    std::lock_guard lock(mutex_);
    // The slot holds one poll: a second request before the thread takes the first would replace
    // it, and the first ticket would go unreported.
    due_ = Due{ticket, request_number};
  }
  wake_.notify_one();
}

bool PollWorker::retire() {
  bool taken_back = false;
  {
    std::lock_guard lock(mutex_);
    // Looked at and cleared under the lock that run takes polls with, so a poll is either taken
    // back or run, never both.
    taken_back = due_.has_value();
    due_.reset();
    stop_ = true;
  }
  wake_.notify_one();
  return taken_back;
}

void PollWorker::run() {
  for (;;) {
    Due due;
    {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wakes and a notification sent before the wait began.
      wake_.wait(lock, [&] { return stop_ || due_; });
      if (stop_) return;
      due = *due_;
      // Emptied on taking, so a retire during the poll returns false and the completion is still
      // sent.
      due_.reset();
    }
    const CompletionKind kind = PollKind{workspace_id_};
    if (job_starts_) job_starts_(kind);
    WorkerCompletion completion = poll_connections(*runtime_, workspace_id_, due.request_number);
    completion.kind = kind;
    completion.ticket = due.ticket;
    // The channel has room: the owner counts this poll among its at most 32 workers until this
    // completion is taken. A receiver gone means the owner is going.
    base::ignore(completions_.try_send(std::move(completion)));
  }
}

}  // namespace application_desktop
