// The desktop owner of application connections: start-up, the frame cycle, workers, deferred
// lifecycle work and saves, owner actions, agents' tool calls and the page's views.

#include "application_desktop/applications.hpp"

#include "application_desktop/poll_worker.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/json/access.hpp"
#include "base/text.hpp"

namespace application_desktop {

namespace fs = std::filesystem;
using application_connections::ConnectionPhase;
using application_connections::ConnectionSummary;
using application_runtime::ApplicationAgentAuthority;
using application_runtime::ApplicationRuntime;
using application_runtime::TrustedApplicationCaller;
using base::json::Object;
using base::json::Value;
using Kind = OwnerAction::Kind;

namespace {

// Set by apply_owner in place of a finished action's own result when that result may no longer
// change the stored records.
constexpr std::string_view superseded_text = "Application owner completion was superseded by newer registration authority";
constexpr std::string_view shutting_down_text = "Application runtime is shutting down";
constexpr std::string_view no_runtime_text = "No authoritative application runtime exists for this workspace";

std::string queue_limit_text() { return fmt::format("Application background queue limit is {}", max_workers); }

// The kernel's link names the binary that is running. readlink writes no terminating zero, so the
// string is built from the returned size. A size equal to the buffer may mean a path that was cut
// short and counts as a failure, as an error or an empty result does.
std::optional<fs::path> running_executable() {
  char path[4096];
  const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof path) return std::nullopt;
  return fs::path(std::string(path, static_cast<std::size_t>(size)));
}


// The inverse of outcome_word, found by trying each listed class, so the spelling stays in one
// place. A word that matches none gives nothing, and the caller picks the fallback. A class
// missing from this list could not be read back.
std::optional<OutcomeClass> outcome_named(std::string_view word) {
  for (OutcomeClass c : {OutcomeClass::RefusedNoEffect, OutcomeClass::Accepted, OutcomeClass::Completed,
                         OutcomeClass::FailedNoEffect, OutcomeClass::Cancelled, OutcomeClass::Uncertain}) {
    if (application_connections::outcome_word(c) == word) return c;
  }
  return std::nullopt;
}

// A response that answered: its summary when the application accepted, else its error.
JobResult response_result(const application_connections::SidecarResponse& response) {
  if (!response.ok) return std::unexpected(application_runtime::response_error(response));
  return application_connections::response_metadata(response);
}

// Keeps three cases apart: a runtime error stays an error, a response goes through
// response_result, and a success without any response becomes JSON null. Null has no "outcome"
// member, so record_owner_status counts it as completed.
JobResult optional_response(const application_runtime::RuntimeResult<std::optional<application_connections::SidecarResponse>>& r) {
  if (!r) return std::unexpected(r.error());
  if (!*r) return Value(nullptr);
  return response_result(**r);
}

// Takes a granted credential out of a connect result and keeps it.
std::optional<std::string> keep_credential(const application_connections::SidecarResponse& response,
                                           const ConnectionConfig& record, ReconnectCredentials* credentials) {
  // Having nothing to keep is no problem: without a store, after a refusal, or when the result
  // holds no non-empty credential string, no note is made. A returned text comes from the store,
  // and poll shows it as the reason the credential was not kept.
  if (!credentials || !response.ok || !response.result) return std::nullopt;
  const Value* granted = base::json::access::member(response.result->value, "credential");
  if (!granted || !granted->is_string() || granted->get_string().empty()) return std::nullopt;
  const base::SecretText credential(std::string_view(granted->get_string().data(), granted->get_string().size()));
  return credentials->store(credential_key(record.workspace_id, record.connection_id), credential);
}

}  // namespace

std::string_view OwnerAction::word() const {
  switch (kind) {
    case Kind::Pair: return "pair";
    case Kind::Reconnect: return "reconnect";
    case Kind::Disconnect: return "disconnect";
    case Kind::Forget: return "forget";
    case Kind::CloseSession: return "close session";
    case Kind::Deny: return "deny";
    case Kind::Remove: return "remove";
    case Kind::Regrant: return "regrant";
  }
  return "";
}
// These four actions change the stored records once they succeed. Each takes a version and a turn
// at its connection's gate, and reserves a place among the saves. apply_owner names the same four
// by their words to decide what is saved, so a new kind has to be added in both places.
bool OwnerAction::versioned() const {
  return kind == Kind::Forget || kind == Kind::Deny || kind == Kind::Remove || kind == Kind::Regrant;
}
// For these kinds agent_id is meaningful, and it is carried into the completion. Forget is
// versioned but concerns the whole connection, so it is absent here, while a session close names
// an agent yet takes no version.
bool OwnerAction::agent_scoped() const {
  return kind == Kind::CloseSession || kind == Kind::Deny || kind == Kind::Remove || kind == Kind::Regrant;
}
std::string_view phase_word(ConnectionPhase phase) {
  switch (phase) {
    case ConnectionPhase::Disconnected: return "disconnected";
    case ConnectionPhase::Connecting: return "connecting";
    case ConnectionPhase::Connected: return "connected";
    case ConnectionPhase::Failed: return "failed";
  }
  return "disconnected";
}

// Keeps at most the first 12 ASCII letters and digits of the operation and adds the ticket in
// hexadecimal. For example "close session" with ticket 31 gives "desktop-closesession-1f". The
// ticket is what tells two requests for the same operation apart.
std::string owner_request_id(std::string_view operation, std::uint64_t ticket) {
  std::string letters;
  for (char c : operation) {
    if (letters.size() == 12) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) letters += c;
  }
  return fmt::format("desktop-{}-{:x}", letters, ticket);
}

void OwnerOrderGate::pass(std::uint64_t version) {
  {
    std::lock_guard lock(mutex_);
    // The counter stops at its largest value instead of wrapping to 0, where old versions would
    // seem to have their turn again.
    if (next_ == version && next_ != UINT64_MAX) ++next_;
  }
  // All waiters are woken, because each waits for its own version and a single wake could reach
  // one whose turn has not come. The lock is already released here, so a woken thread need not
  // wait for it.
  turned_.notify_all();
}

std::uint64_t OwnerOrderGate::next_turn() {
  std::lock_guard lock(mutex_);
  return next_;
}

// Runs inside a worker job and blocks on the runtime's calls. It works from the copied record and
// action and changes none of the owner's maps; what has to change there is done by apply_owner
// when the result comes back. The second part of the outcome is a note about a credential that
// could not be kept, apart from the action's own result.
OwnerOutcome run_owner(ApplicationRuntime& runtime, const ConnectionConfig& record, const OwnerAction& action,
                       const std::string& request_id, ReconnectCredentials* credentials) {
  using application_connections::ConnectMode;
  const std::string& id = action.connection_id;
  switch (action.kind) {
    case Kind::Pair: {
      application_runtime::ApplicationConnectRequest request;
      request.mode = ConnectMode::Pair;
      request.credential_path = record.credential_path;
      request.pairing = action.pairing;
      // Pairing sends what the owner entered and loads no kept credential. A credential granted in
      // the answer is stored right after, so that a later reconnect can load it.
      auto response = runtime.connect(id, request_id, std::move(request));
      if (!response) return {std::unexpected(response.error()), std::nullopt};
      return {response_result(*response), keep_credential(*response, record, credentials)};
    }
    case Kind::Reconnect: {
      application_runtime::ApplicationConnectRequest request;
      // A discovered connection connects through its discovery path and skips the credential store
      // on the way in. Others load the credential kept under their workspace and connection. On
      // both ways a newly granted credential replaces what the next reconnect will use.
      request.mode = record.auto_discovered ? ConnectMode::Discover : ConnectMode::Reconnect;
      request.discovery_path = record.discovery_path;
      request.credential_path = record.credential_path;
      if (credentials && !record.auto_discovered)
        request.credential = credentials->load(credential_key(record.workspace_id, record.connection_id));
      auto response = runtime.connect_with_defaults(id, request_id, std::move(request), record.defaults());
      if (!response) return {std::unexpected(response.error()), std::nullopt};
      return {response_result(*response), keep_credential(*response, record, credentials)};
    }
    case Kind::Disconnect: {
      auto response = runtime.disconnect(id, request_id);
      if (!response) return {std::unexpected(response.error()), std::nullopt};
      return {response_result(*response), std::nullopt};
    }
    case Kind::Forget: {
      auto forgotten = runtime.forget_connection(id, request_id);
      if (!forgotten) return {std::unexpected(forgotten.error()), std::nullopt};
      // The credential goes only after the runtime has forgotten the connection. If that call
      // fails, the function has already returned and the credential is still there for a
      // reconnect.
      if (credentials) credentials->forget(credential_key(record.workspace_id, record.connection_id));
      Object out;
      out["disconnectOutcome"] = application_connections::outcome_word(forgotten->disconnect_outcome);
      out["forgotten"] = true;
      out["outcome"] = application_connections::outcome_word(forgotten->outcome);
      out["warning"] = forgotten->warning ? Value(*forgotten->warning) : Value(nullptr);
      return {Value(std::move(out)), std::nullopt};
    }
    case Kind::CloseSession:
      return {optional_response(runtime.close_agent_session(id, action.agent_id, request_id,
                                                            "Desktop owner closed the session")),
              std::nullopt};
    case Kind::Deny:
      return {optional_response(
                  runtime.deny_agent(id, action.agent_id, request_id, "Desktop owner denied application access")),
              std::nullopt};
    case Kind::Remove:
      return {optional_response(runtime.remove_agent(id, action.agent_id, request_id)), std::nullopt};
    case Kind::Regrant: {
      auto changed = runtime.regrant_agent(id, action.agent_id);
      if (!changed) return {std::unexpected(changed.error()), std::nullopt};
      Object out;
      // "changed" carries what the runtime answered, and the outcome is completed either way, so a
      // regrant that altered nothing in the runtime still counts as a success and is still saved.
      out["changed"] = *changed;
      out["outcome"] = "completed";
      return {Value(std::move(out)), std::nullopt};
    }
  }
  return {std::unexpected(DesktopError::failed("Unknown owner action")), std::nullopt};
}

// --- start-up ---

Applications Applications::load(const std::vector<std::uint64_t>& workspace_ids, LoadOptions options) {
  Applications owner;
  owner.metadata_path_ = options.metadata_path ? *options.metadata_path : ::application_desktop::metadata_path();
  LocatedArtifacts located = locate_artifacts(options.executable ? options.executable : running_executable());
  owner.artifacts_ = std::move(located.artifacts);
  owner.artifact_problem_ = std::move(located.problem);
  // The channel has as many places as there may be workers at once. Jobs send without waiting and
  // ignore a refusal, so a completion that found no place would be lost together with its reply.
  owner.completions_ = std::make_unique<std::pair<base::Sender<WorkerCompletion>, base::Receiver<WorkerCompletion>>>(
      base::bounded<WorkerCompletion>(max_workers));
  owner.credentials_ = std::make_shared<ReconnectCredentials>(options.claim_vault ? options.claim_vault : native_vault());
  owner.saving_ = options.saving;
  owner.job_starts_ = std::move(options.job_starts);

  // The set drops repeated ids, so that one runtime is made for each workspace.
  const std::set<std::uint64_t> live(workspace_ids.begin(), workspace_ids.end());
  for (std::uint64_t workspace : live) {
    auto runtime = ApplicationRuntime::create(workspace, owner_request_timeout);
    if (runtime) owner.runtimes_.emplace(workspace, std::move(*runtime));
    else owner.metadata_problem_ = runtime.error().message;
  }
  auto records = read_metadata(owner.metadata_path_);
  if (!records) {
    owner.metadata_problem_ = records.error();
    // Remembered so that the first saves move the unreadable file aside before they write. poll
    // clears it once a save has succeeded.
    owner.metadata_unreadable_ = true;
  } else {
    for (ConnectionConfig& record : *records) {
      // A record of a workspace that is not open is left out of configs_. Saves write a snapshot
      // of configs_, so the next one no longer contains it.
      if (!live.contains(record.workspace_id)) continue;
      if (auto checked = record.validate_references(); !checked) {
        owner.metadata_problem_ = "Application connection metadata was not activated: " + checked.error();
        continue;
      }
      // Registration comes first, so configs_ gains only records the runtime has accepted. It
      // works on a copy, which leaves the record intact for the move into the map below.
      if (auto registered = owner.register_config(record); !registered) {
        owner.metadata_problem_ = "Application connection metadata was not activated: " + registered.error();
        continue;
      }
      owner.configs_.insert_or_assign(Key{record.workspace_id, record.connection_id}, std::move(record));
    }
  }
  const auto now = Clock::now();
  // Both times are due at once, so the first schedule_polls call polls and, where enabled, starts
  // a discovery without waiting for an interval.
  owner.next_poll_at_ = now;
  owner.next_discovery_at_ = now;
  owner.discovery_enabled_ = options.discovery;
  return owner;
}

Applications::Applications(Applications&&) = default;
// Every job ends by itself: each call it makes has its time limit, and a versioned job waits only
// for the earlier versions of its connection, which were started before it.
Applications::~Applications() { jobs_.join_all(); }

// Registers a connection with its workspace's runtime, making the runtime if there is none, and
// gives it a new authority. The incarnation numbers the registration: a versioned action submitted
// under an earlier one carries the old number, and apply_owner then refuses to apply its result.
// The caller stores the record itself.
base::Status Applications::register_config(ConnectionConfig config) {
  // Checked before anything is registered, because a counter that wrapped would hand out an
  // incarnation that an old completion may still carry.
  if (registration_counter_ == UINT64_MAX) return base::fail("Application registration incarnation exhausted");
  auto found = runtimes_.find(config.workspace_id);
  if (found == runtimes_.end()) {
    auto created = ApplicationRuntime::create(config.workspace_id, owner_request_timeout);
    if (!created) return base::fail(created.error().message);
    found = runtimes_.emplace(config.workspace_id, std::move(*created)).first;
  }
  auto registered = found->second->register_connection(config.registration(), artifacts_.launch(), config.defaults());
  if (!registered) return base::fail(registered.error().message);
  // Made only after the runtime accepted, so a refused registration leaves the former authority in
  // place. The new one replaces gate, version count and agent versions together, since versions of
  // the old gate mean nothing to a new one.
  ConnectionAuthority authority;
  authority.gate = std::make_shared<OwnerOrderGate>();
  authority.incarnation = registration_counter_++;
  authorities_.insert_or_assign(Key{config.workspace_id, config.connection_id}, std::move(authority));
  return {};
}

// Ties the wake function to sends on the completion channel, so that a finished job can prompt the
// owner to call poll.
void Applications::set_waker(std::function<void()> wake) { completions_->second.set_on_send(std::move(wake)); }

// Gives null for an unknown workspace. The caller shares ownership, so the runtime it holds
// outlives a removal of the workspace from the map.
std::shared_ptr<ApplicationRuntime> Applications::runtime(std::uint64_t workspace_id) const {
  auto found = runtimes_.find(workspace_id);
  return found == runtimes_.end() ? nullptr : found->second;
}

// --- status events ---

void Applications::push_status(StatusEvent event) {
  // At the limit the oldest event makes room for the new one, so the list keeps the latest events
  // in the order they came. The message is shortened before it is stored, which bounds the size of
  // each entry too.
  if (status_events_.size() >= max_status_events) status_events_.pop_front();
  event.message = application_connections::bounded_message(event.message);
  status_events_.push_back(std::move(event));
}

// Turns an action's result into a status event. A success may carry its own "outcome" word, which
// is used if it names a known class; without one, or with an unknown word, the event says
// completed. An error brings both its class and its message. An empty connection id makes an event
// for the workspace as a whole.
void Applications::record_owner_status(std::uint64_t workspace_id, std::string_view connection_id,
                                       std::string_view operation, const JobResult& result) {
  StatusEvent event;
  event.workspace_id = workspace_id;
  if (!connection_id.empty()) event.connection_id = std::string(connection_id);
  if (result) {
    event.outcome = OutcomeClass::Completed;
    if (auto word = base::json::access::text_member(*result, "outcome"))
      event.outcome = outcome_named(*word).value_or(OutcomeClass::Completed);
    event.message = fmt::format("Application {} completed", operation);
  } else {
    event.outcome = result.error().outcome;
    event.message = result.error().message;
  }
  push_status(std::move(event));
}

namespace {

// A workspace's listing takes a poll's summaries in place: the entries of connections still listed
// are assigned, so the steady poll of an unchanged workspace allocates nothing here; entries the
// poll no longer lists go, and a later duplicate replaces an earlier one.
template <class Listing>
void replace_listing(Listing& listing, std::uint64_t workspace_id, std::vector<ConnectionSummary>& summaries) {
  // Keys sort by workspace and then by connection id, and the empty id sorts before all others.
  // The lower bound of the workspace with an empty id is therefore its first entry, and its
  // entries follow one another from there.
  auto workspace_entries = [&] { return listing.lower_bound(typename Listing::key_type{workspace_id, std::string()}); };
  auto in_workspace = [&](typename Listing::iterator at) {
    return at != listing.end() && at->first.first == workspace_id;
  };
  // With "a" and "b" listed and a poll that brings "b" and "c", this pass erases "a", and the next
  // assigns "b" and inserts "c". It has to come first, because the summaries it compares with are
  // moved out by the second pass. erase returns the following entry, so the walk goes on past a
  // removed one.
  for (auto at = workspace_entries(); in_workspace(at);) {
    const bool listed = std::any_of(summaries.begin(), summaries.end(),
                                    [&](const ConnectionSummary& summary) { return summary.connection_id == at->first.second; });
    at = listed ? std::next(at) : listing.erase(at);
  }
  for (ConnectionSummary& summary : summaries) {
    // Walks the workspace's few entries instead of building a key to find one, since such a key
    // would copy the connection id into a new string on each poll.
    auto at = workspace_entries();
    while (in_workspace(at) && at->first.second != summary.connection_id) ++at;
    if (in_workspace(at)) {
      at->second = std::move(summary);
    } else {
      // The key copies the connection id before the summary that holds it is moved into the map.
      typename Listing::key_type key{workspace_id, summary.connection_id};
      listing.insert_or_assign(std::move(key), std::move(summary));
    }
  }
}

}  // namespace

// --- workers ---

base::Status Applications::spawn_worker(CompletionKind kind, std::function<WorkerCompletion()> job,
                                        std::function<void()> on_failed_start) {
  // Starts one job on its own thread, and its result comes back through the completion channel for
  // poll to take. A refusal at the limit returns before a ticket is taken and does not call
  // on_failed_start, so a caller with a turn to give back must check the limit first, as
  // submit_owner does.
  if (workers() >= max_workers) return base::fail(queue_limit_text());
  const std::uint64_t ticket = take_ticket();
  // The map takes its copy of the kind before the job below moves the original away. The entry
  // stays until poll takes the completion, not just until the thread ends, so a finished job whose
  // message still waits keeps its place in the count.
  in_flight_.emplace(ticket, kind);
  auto started = jobs_.start("app-job", [sender = completions_->first, kind = std::move(kind), job = std::move(job),
                                          ticket, starts = job_starts_]() mutable {
    // The hook runs on the worker thread, ahead of the job and with the kind it was started for.
    if (starts) starts(kind);
    WorkerCompletion completion = job();
    // The job fills in only its result and notes; kind and ticket are set here, so no job can send
    // a completion under another's ticket.
    completion.kind = std::move(kind);
    completion.ticket = ticket;
    base::ignore(sender.try_send(std::move(completion)));
  });
  if (!started) {
    in_flight_.erase(ticket);
    if (on_failed_start) on_failed_start();
    return base::fail("Application worker could not start: " + started.error());
  }
  // Set only after a successful start. A caller reads it straight afterwards, before anything else
  // can start a worker.
  last_ticket_ = ticket;
  return {};
}

// Stays true while deferred steps, workers or waiting saves remain, so after begin_shutdown it
// tells whether the disconnects and saves are through. A running discovery does not count.
bool Applications::busy() const {
  return !deferred_lifecycle_.empty() || workers() > 0 || !deferred_persistence_.empty();
}

bool Applications::any_connected() const {
  for (const auto& [key, summary] : listing_) {
    if (summary.phase == ConnectionPhase::Connecting || summary.phase == ConnectionPhase::Connected) return true;
  }
  return false;
}

// Unlike busy, this leaves out connection polls, which are started without an entry in in_flight_.
// schedule_polls relies on that: otherwise the regular polls could hold back automatic connects.
std::size_t Applications::pending_work() const {
  return deferred_lifecycle_.size() + in_flight_.size() + deferred_persistence_.size();
}

// --- the frame cycle ---

void Applications::schedule_polls() {
  if (shutting_down_) return;
  const auto now = Clock::now();
  if (now < next_poll_at_) return;
  // The next tick is counted from now and not from the time that was missed, so a long pause is
  // followed by one poll and not by a burst of them.
  next_poll_at_ = now + poll_interval;
  if (discovery_enabled_) {
    bool running = false;
    if (discovery_receiver_) {
      // Three cases: a message ends the discovery and replaces the last finding, even if it says
      // that nothing was found; a closed channel means the job ended without an answer, and the
      // old finding is dropped; an empty channel means it is still running.
      auto message = discovery_receiver_->try_recv();
      if (message) {
        discovered_ = std::move(*message);
        discovery_receiver_.reset();
      } else if (message.error() == base::TryRecvError::Closed) {
        discovered_.reset();
        discovery_receiver_.reset();
      } else {
        running = true;
      }
    }
    // One discovery runs at a time. The next time is set before the start, so a failed start waits
    // for the interval as well.
    if (!running && !discovery_receiver_ && now >= next_discovery_at_) {
      next_discovery_at_ = now + discovery_interval;
      auto [sender, receiver] = base::bounded<std::optional<DiscoveredApplication>>(1);
      // A discovery that cannot start is tried again at the next interval.
      if (jobs_.start("app-discovery", [sender = std::move(sender)]() mutable {
            base::ignore(sender.try_send(discover_local_application()));
          }))
        discovery_receiver_ = std::move(receiver);
    }
    // Only while the owner is otherwise idle: connection polls may run.
    if (discovered_ && pending_work() == 0) {
      // The due keys are gathered first and submitted after the walk, because submit_owner writes
      // to the stored records and may queue a save of all of them.
      std::vector<Key> due;
      for (const auto& [key, record] : configs_) {
        if (!record.auto_discovered || !record.auto_connect) continue;
        if (auto listed = listing_.find(key); listed != listing_.end() &&
                                              (listed->second.phase == ConnectionPhase::Connecting ||
                                               listed->second.phase == ConnectionPhase::Connected))
          continue;
        // Without this pause an application that refuses would be asked again at each tick.
        // submit_owner notes the time for the owner's own reconnects and disconnects too, so an
        // automatic attempt also keeps its distance from those.
        if (auto tried = auto_connect_attempts_.find(key);
            tried != auto_connect_attempts_.end() && now - tried->second < auto_connect_interval)
          continue;
        due.push_back(key);
      }
      for (const Key& key : due) {
        // Noted before the submit, so that an attempt refused on the spot waits for the interval
        // like one that ran and failed.
        auto_connect_attempts_[key] = now;
        base::ignore(submit_owner(key.first, OwnerAction::on(Kind::Reconnect, key.second)));
      }
    }
  }
  for (const auto& [workspace, runtime] : runtimes_) {
    // Polls share the worker limit with the other jobs. Workspaces passed over now get their
    // chance at a later tick.
    if (workers() >= max_workers) break;
    auto poller = pollers_.find(workspace);
    if (poller == pollers_.end()) {
      auto started = PollWorker::start(workspace, runtime, completions_->first, job_starts_);
      if (!started) continue;  // tried again at the next tick
      poller = pollers_.emplace(workspace, Poller{std::move(*started), 0}).first;
    }
    // A ticket other than 0 means the last poll has not been taken by poll yet. A slow workspace
    // thus has one poll under way at most, and the others go on without it.
    if (poller->second.ticket != 0) continue;
    // Two numbers are drawn: one goes with the request, and the other is the ticket by which poll
    // recognises the completion as this poller's current one.
    const std::uint64_t request_number = take_ticket();
    poller->second.ticket = take_ticket();
    poller->second.worker->request(poller->second.ticket, request_number);
    ++polls_running_;
  }
}

// Ends polling for a workspace that is going away. If retire answers true, the running poll is
// taken off the count here. The worker object moves to retired_pollers_, where
// reconcile_workspaces drops it once it has ended, while the erased entry makes poll ignore a
// message that still arrives from it.
void Applications::retire_poller(std::uint64_t workspace_id) {
  auto poller = pollers_.find(workspace_id);
  if (poller == pollers_.end()) return;
  if (poller->second.worker->retire() && polls_running_ > 0) --polls_running_;
  retired_pollers_.push_back(std::move(poller->second.worker));
  pollers_.erase(poller);
}

// The owner's half of the cycle: takes finished work from the channel, applies it to the maps and
// returns the replies that callers wait for by ticket. At most poll_limit completions are handled,
// whatever limit is given, and the rest stay in the channel for the next call. An empty channel
// ends the loop early.
std::vector<Completion> Applications::poll(std::size_t limit) {
  jobs_.reap();
  std::vector<Completion> replies;
  const std::size_t n = std::min(limit, poll_limit);
  for (std::size_t k = 0; k < n; ++k) {
    auto taken = completions_->second.try_recv();
    if (!taken) break;
    WorkerCompletion completion = std::move(*taken);
    if (!std::holds_alternative<PollKind>(completion.kind)) in_flight_.erase(completion.ticket);
    // The action itself may have succeeded, so its result is handled as usual below; the lost
    // credential is reported as an event of its own.
    if (completion.credential_note) {
      const OwnerKind* owner = std::get_if<OwnerKind>(&completion.kind);
      push_status({owner ? std::optional<std::string>(owner->connection_id) : std::nullopt,
                   "Application reconnect credential was not kept: " + *completion.credential_note,
                   OutcomeClass::Uncertain, owner ? owner->workspace_id : 0});
    }
    // A tool result goes straight back to its caller. It adds no status event and changes no
    // record.
    if (std::holds_alternative<ToolKind>(completion.kind)) {
      replies.push_back({std::move(completion.result), completion.ticket});
    } else if (auto* polled = std::get_if<PollKind>(&completion.kind)) {
      if (polls_running_ > 0) --polls_running_;
      auto poller = pollers_.find(polled->workspace_id);
      // A workspace removed meanwhile keeps no listing.
      if (poller == pollers_.end() || poller->second.ticket != completion.ticket) continue;
      poller->second.ticket = 0;
      // A poll that brought no connection list leaves the old listing as it was. An empty list is
      // different and clears the workspace's entries.
      if (completion.connections) replace_listing(listing_, polled->workspace_id, *completion.connections);
      for (const auto& event : completion.failure_events) {
        push_status({event.connection_id,
                     event.outcome.error ? *event.outcome.error : std::string("Application effect outcome is uncertain"),
                     event.outcome.outcome, polled->workspace_id});
      }
    } else if (auto* saved = std::get_if<PersistenceKind>(&completion.kind)) {
      // Cleared on success and failure alike, and before the call to admit_deferred_work at the
      // end, which can then start the next waiting save.
      save_in_flight_ = false;
      // The file now holds what this owner wrote.
      if (completion.result) metadata_unreadable_ = false;
      // A save without a reply was not asked for by a waiting caller, so only its failure is worth
      // an event.
      if (!saved->reply) {
        if (!completion.result) {
          if (saved->operation == "workspace removal") metadata_problem_ = completion.result.error().message;
          push_status({saved->connection_id, completion.result.error().message, completion.result.error().outcome,
                       saved->workspace_id});
        }
      } else {
        // The owner action behind this save has already succeeded, but its reply was held back
        // until the file was written. If the save failed, the reply becomes that error, so a
        // caller is not told of success for a change that would be lost at the next start.
        Completion reply = std::move(*saved->reply);
        if (!completion.result) reply.result = std::unexpected(completion.result.error());
        record_owner_status(saved->workspace_id, saved->connection_id.value_or(""), saved->operation, reply.result);
        replies.push_back(std::move(reply));
      }
    } else {
      apply_owner(std::move(completion), replies);
    }
  }
  // The completions taken above have freed worker places, and deferred steps and saves move into
  // them now.
  admit_deferred_work();
  return replies;
}

// Applies a finished owner action to the stored records. Four kinds change what is saved, and
// after a success their reply is handed to the save. Everything else, including errors and
// superseded results, is recorded and answered at once.
void Applications::apply_owner(WorkerCompletion completion, std::vector<Completion>& replies) {
  const OwnerKind kind = std::get<OwnerKind>(completion.kind);
  const Key key{kind.workspace_id, kind.connection_id};
  JobResult result = std::move(completion.result);
  if (kind.version) {
    // The reservation made in submit_owner ends here whatever the result was. If a save follows,
    // it is queued further down in this same call and counted there instead.
    if (persistence_reservations_ > 0) --persistence_reservations_;
    auto authority = authorities_.find(key);
    bool current = authority != authorities_.end() && authority->second.incarnation == kind.incarnation;
    // For an agent only the newest action may change the record. Suppose a deny takes version 4
    // and a regrant of the same agent version 5: when 4 completes, the latest is already 5, so the
    // deny's result becomes uncertain and the record stays as it was until 5 is applied.
    if (current && kind.agent_id) {
      auto latest = authority->second.agent_versions.find(*kind.agent_id);
      current = latest != authority->second.agent_versions.end() && latest->second == *kind.version;
    }
    if (!current) result = std::unexpected(DesktopError::uncertain(superseded_text));
  }
  // These are the words of the versioned kinds. The others leave the records alone here; the
  // preferences that a reconnect or disconnect changes are stored by submit_owner.
  const bool persisted = kind.operation == "deny" || kind.operation == "remove" || kind.operation == "regrant" ||
                         kind.operation == "forget";
  if (result && persisted) {
    auto record = configs_.find(key);
    const bool found = record != configs_.end();
    if (kind.operation == "forget") listing_.erase(key);
    if (found) {
      if ((kind.operation == "deny" || kind.operation == "remove") && kind.agent_id) {
        record->second.denied_agents.insert(*kind.agent_id);
      } else if (kind.operation == "regrant" && kind.agent_id) {
        record->second.denied_agents.erase(*kind.agent_id);
        // Where all agents of the workspace are allowed, lifting the denial is enough, and the
        // list of single agents stays as it is.
        if (!record->second.allow_all_workspace_agents) record->second.allowed_agents.insert(*kind.agent_id);
      } else if (kind.operation == "forget") {
        configs_.erase(record);
        // With the authority gone, versioned actions on this connection that finish later no
        // longer find it and are treated as superseded.
        authorities_.erase(key);
      }
      // A returned reply means that the save was refused on the spot, and the caller gets it now.
      // Otherwise the reply travels with the save and comes out of poll when that ends. The record
      // is already changed in memory in both cases, which is why a refusal is reported as
      // uncertain.
      if (auto at_once = queue_metadata_save(kind.workspace_id, kind.connection_id, kind.operation,
                                             Completion{std::move(result), completion.ticket})) {
        record_owner_status(kind.workspace_id, kind.connection_id, kind.operation, at_once->result);
        replies.push_back(std::move(*at_once));
      }
      return;
    }
  }
  record_owner_status(kind.workspace_id, kind.connection_id, kind.operation, result);
  replies.push_back({std::move(result), completion.ticket});
}

// --- saves and deferred work ---

namespace {

// Moves a metadata file that could not be read at start to its name with ".unreadable" (replacing
// an earlier one), so that a save does not destroy what the user may still repair; no file is
// nothing to do.
base::Status keep_unreadable_metadata(const std::filesystem::path& path) {
  std::filesystem::path kept = path;
  // Appends to the file name itself, where the / operator would add a directory level: "a.json"
  // becomes "a.json.unreadable".
  kept += ".unreadable";
  std::error_code error;
  std::filesystem::rename(path, kept, error);
  if (error && error != std::errc::no_such_file_or_directory)
    return base::fail("Could not keep the unreadable application connection metadata: " + error.message());
  return {};
}

}  // namespace

// Counts places, not just waiting saves: with 2 queued, 1 being written and 1 versioned action
// still running, it gives 4. Checking this before a change is accepted leaves room for the saves
// of actions whose result is still to come.
std::size_t Applications::saves_counted() const {
  return deferred_persistence_.size() + (save_in_flight_ ? 1 : 0) + persistence_reservations_;
}

// Queues a save of all records as they are now. It returns the given reply only if the save is
// refused, with the refusal as its result; in other cases it returns nothing, and the reply, if
// there is one, comes back from poll. A refusal does not undo the change in memory.
std::optional<Completion> Applications::queue_metadata_save(std::uint64_t workspace_id,
                                                            std::optional<std::string> connection_id,
                                                            std::string operation, std::optional<Completion> reply) {
  std::string failure_text = "Application metadata changed in memory, but persistence failed";
  if (operation == "deny" || operation == "remove" || operation == "regrant")
    failure_text = "Access changed in memory, but metadata persistence failed";
  else if (operation == "forget")
    failure_text = "Connection was forgotten in memory, but metadata persistence failed";
  else if (operation == "workspace removal")
    failure_text = "Workspace was removed in memory, but application metadata persistence failed";

  std::optional<std::string> refusal;
  if (!saving_) {
    // Nothing is written while the settings themselves could not be loaded.
    refusal = failure_text + ": the settings could not be loaded";
  } else if (deferred_persistence_.size() + (save_in_flight_ ? 1 : 0) >= max_saves) {
    refusal = "Application metadata changed in memory, but the persistence queue is saturated";
  }
  if (refusal) {
    // With a caller waiting, the refusal goes into its reply and apply_owner records the event.
    // Without one, the event pushed below is the way the refusal becomes visible.
    if (reply) {
      reply->result = std::unexpected(DesktopError::uncertain(*refusal));
      return reply;
    }
    if (operation == "workspace removal") metadata_problem_ = *refusal;
    push_status({std::move(connection_id), *refusal, OutcomeClass::Uncertain, workspace_id});
    return std::nullopt;
  }
  // The job writes from its own copy, so the maps can change while it runs and no lock is needed.
  // Since each snapshot holds all records, a later save contains the changes of the earlier ones.
  std::vector<ConnectionConfig> snapshot;
  snapshot.reserve(configs_.size());
  for (const auto& [key, record] : configs_) snapshot.push_back(record);
  deferred_persistence_.push_back(
      {PersistenceKind{std::move(connection_id), std::move(operation), workspace_id, std::move(reply)},
       std::move(snapshot), std::move(failure_text)});
  admit_deferred_work();
  return std::nullopt;
}

// Starts cleanup that no caller waits for, so each failure becomes a status event. Runtime, record
// and incarnation are captured now, because reconcile_workspaces erases them right after its
// calls. The step takes no version and does not wait at the connection's gate.
void Applications::schedule_lifecycle(std::uint64_t workspace_id, const OwnerAction& action) {
  const std::string operation(action.word());
  const std::optional<std::uint64_t> agent =
      action.agent_scoped() ? std::optional<std::uint64_t>(action.agent_id) : std::nullopt;
  LifecycleKey key{workspace_id, action.connection_id, operation, agent, std::nullopt};
  auto failed = [&](std::string_view text) {
    push_status({action.connection_id, std::string(text), OutcomeClass::FailedNoEffect, workspace_id});
  };
  auto runtime = runtimes_.find(workspace_id);
  if (runtime == runtimes_.end()) return failed("Lifecycle cleanup could not capture its workspace runtime");
  auto record = configs_.find(Key{workspace_id, action.connection_id});
  if (record == configs_.end()) return failed("Lifecycle cleanup could not capture its connection metadata");
  auto authority = authorities_.find(Key{workspace_id, action.connection_id});
  if (authority == authorities_.end()) return failed("Lifecycle cleanup could not capture its registration authority");
  const std::string request_id = owner_request_id(operation, take_ticket());
  OwnerKind kind{agent, std::nullopt, action.connection_id, operation, workspace_id, authority->second.incarnation};
  retain_or_spawn_lifecycle(std::move(key), DeferredLifecycle{std::move(kind), request_id,
                                                              OwnerStep{record->second, action}, runtime->second});
}

// Unlike submit_owner, this does not refuse at the worker limit, since cleanup must not get lost
// for lack of a free place: the step waits in the map instead. An equal key replaces the step
// already waiting, so repeated requests do not pile up; closes of detached sessions carry the
// session id in the key and stay apart.
void Applications::retain_or_spawn_lifecycle(LifecycleKey key, DeferredLifecycle step) {
  if (workers() < max_workers) {
    spawn_lifecycle(std::move(step));
    return;
  }
  deferred_lifecycle_.insert_or_assign(std::move(key), std::move(step));
}

// Runs a captured step on a worker. The step shares ownership of its runtime, so the disconnects
// of a removed workspace can still run after the maps have let go of it.
void Applications::spawn_lifecycle(DeferredLifecycle step) {
  OwnerKind kind = step.kind;
  auto job = [step = std::move(step), credentials = credentials_]() -> WorkerCompletion {
    WorkerCompletion out;
    if (const auto* owner = std::get_if<OwnerStep>(&step.work)) {
      OwnerOutcome outcome = run_owner(*step.runtime, owner->record, owner->action, step.request_id, credentials.get());
      out.result = std::move(outcome.result);
      out.credential_note = std::move(outcome.credential_note);
    } else {
      // This session is no longer attached to the agent in the runtime, so it is closed through
      // the lease kept from detaching and not through the agent's present session.
      const auto& close = std::get<CloseSuperseded>(step.work);
      out.result = optional_response(step.runtime->close_detached_agent_session(
          close.lease, close.agent_id, step.request_id, "Desktop owner closed the superseded agent generation"));
    }
    return out;
  };
  if (auto started = spawn_worker(std::move(kind), std::move(job)); !started)
    push_status({step.kind.connection_id, started.error(), OutcomeClass::FailedNoEffect, step.kind.workspace_id});
}

// Fills free worker places, with deferred lifecycle steps first and in the order of their keys.
// Saves are looked at only when no such step is left, and one is started at a time.
void Applications::admit_deferred_work() {
  while (workers() < max_workers) {
    if (!deferred_lifecycle_.empty()) {
      auto first = deferred_lifecycle_.begin();
      DeferredLifecycle step = std::move(first->second);
      deferred_lifecycle_.erase(first);
      spawn_lifecycle(std::move(step));
      continue;
    }
    if (save_in_flight_ || deferred_persistence_.empty()) return;
    DeferredPersistence save = std::move(deferred_persistence_.front());
    deferred_persistence_.pop_front();
    // Saves run one after another in the order they were queued. Two at once could finish the
    // wrong way round and leave the older snapshot in the file.
    save_in_flight_ = true;
    // Saves stay on after a file that could not be read at start; until one of them has landed,
    // each first moves that file aside, where the user can still repair it.
    auto job = [path = metadata_path_, snapshot = std::move(save.snapshot), failure = std::move(save.failure_text),
                keep_unreadable = metadata_unreadable_]() -> WorkerCompletion {
      WorkerCompletion out;
      if (keep_unreadable) {
        if (auto kept = keep_unreadable_metadata(path); !kept) {
          // If the old file could not be moved aside, nothing is written, so it remains where it
          // was. The save counts as failed, and the next one tries the move again.
          out.result = std::unexpected(DesktopError::uncertain(failure + ": " + kept.error()));
          return out;
        }
      }
      if (auto saved = save_metadata(path, snapshot); saved) {
        Object done;
        done["outcome"] = "completed";
        out.result = Value(std::move(done));
      } else {
        out.result = std::unexpected(DesktopError::uncertain(failure + ": " + saved.error()));
      }
      return out;
    };
    PersistenceKind kind = save.kind;
    if (auto started = spawn_worker(std::move(kind), std::move(job)); !started) {
      save_in_flight_ = false;
      push_status({save.kind.connection_id, started.error(), OutcomeClass::Uncertain, save.kind.workspace_id});
      return;
    }
  }
}

// Refuses new work from here on, revokes the agents' authorities and asks for a disconnect of each
// connection. It does not wait: poll has to be called further to admit what was deferred, until
// busy is false. A second call does nothing.
void Applications::begin_shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  for (auto& [agent, authority] : agent_authorities_) authority.revoke();
  agent_authorities_.clear();
  std::vector<Key> keys;
  for (const auto& [key, record] : configs_) keys.push_back(key);
  // These disconnects go around submit_owner, which is the place that switches auto_connect off,
  // so closing the program does not change that saved preference.
  for (const Key& key : keys) schedule_lifecycle(key.first, OwnerAction::on(Kind::Disconnect, key.second));
}

// --- workspaces and agents ---

void Applications::reconcile_workspaces(const std::vector<std::uint64_t>& workspace_ids) {
  // The frame asks every time: the same workspaces, each with its runtime, change nothing.
  if (workspace_ids.size() == runtimes_.size() &&
      std::ranges::all_of(workspace_ids, [&](std::uint64_t id) { return runtimes_.contains(id); }))
    return;
  // Drops the workers that retire_poller set aside once they have ended. It runs only when the set
  // of workspaces has changed, so an ended one may be kept until then.
  std::erase_if(retired_pollers_, [](const std::unique_ptr<PollWorker>& worker) { return worker->ended(); });
  const std::set<std::uint64_t> live(workspace_ids.begin(), workspace_ids.end());
  for (std::uint64_t workspace : live) {
    if (runtimes_.contains(workspace)) continue;
    auto created = ApplicationRuntime::create(workspace, owner_request_timeout);
    if (created) runtimes_.emplace(workspace, std::move(*created));
    else push_status({std::nullopt, created.error().message, created.error().outcome, workspace});
  }
  // Gathered first, because the loop that follows erases from the very map that is walked here.
  std::vector<std::uint64_t> removed;
  for (const auto& [workspace, runtime] : runtimes_) {
    if (!live.contains(workspace)) removed.push_back(workspace);
  }
  for (std::uint64_t workspace : removed) {
    for (auto presence = presences_.begin(); presence != presences_.end();) {
      if (presence->second.workspace_id != workspace) {
        ++presence;
        continue;
      }
      // The authority is revoked before it is erased, so that a caller made from it earlier is not
      // left with a valid one after its workspace has gone.
      if (auto authority = agent_authorities_.find(presence->first); authority != agent_authorities_.end()) {
        authority->second.revoke();
        agent_authorities_.erase(authority);
      }
      presence = presences_.erase(presence);
    }
    std::vector<std::string> connections;
    for (const auto& [key, record] : configs_) {
      if (key.first == workspace) connections.push_back(key.second);
    }
    // Scheduled before the maps are cleared below, because schedule_lifecycle reads runtime,
    // record and authority from them and would report a failure otherwise.
    for (const std::string& connection : connections)
      schedule_lifecycle(workspace, OwnerAction::on(Kind::Disconnect, connection));
    retire_poller(workspace);
    runtimes_.erase(workspace);
    auto of_workspace = [&](const auto& entry) { return entry.first.first == workspace; };
    std::erase_if(configs_, of_workspace);
    std::erase_if(authorities_, of_workspace);
    std::erase_if(listing_, of_workspace);
  }
  // One save covers all the workspaces removed in this call. It belongs to none of them and has no
  // connection, so it goes under workspace 0.
  if (!removed.empty()) (void)(queue_metadata_save(0, std::nullopt, "workspace removal", std::nullopt));
}

// Brings the followed agents in line with the given list in two passes: the first ends generations
// that are gone or replaced and closes their sessions, the second keeps or admits authorities for
// the live ones. An agent whose change fails is left out of presences_, so the next call finds a
// difference and tries it again.
void Applications::reconcile_agents(const std::vector<AgentPresence>& given) {
  // The frame asks every time: the agents already followed, as they were, change nothing.
  auto followed = [&](const AgentPresence& presence) {
    auto known = presences_.find(presence.agent_id);
    return known != presences_.end() && known->second.workspace_id == presence.workspace_id &&
           known->second.generation == presence.generation && known->second.live == presence.live;
  };
  if (given.size() == presences_.size() && std::ranges::all_of(given, followed)) return;
  // If an agent is given twice, its last entry counts.
  std::map<std::uint64_t, AgentPresence> desired;
  for (const AgentPresence& presence : given) desired.insert_or_assign(presence.agent_id, presence);
  const std::map<std::uint64_t, AgentPresence> previous = presences_;
  // The authorities move out to a working map. What is carried over or newly admitted goes into
  // fresh, and what remains in old at the end is revoked.
  std::map<std::uint64_t, ApplicationAgentAuthority> old = std::move(agent_authorities_);
  agent_authorities_.clear();
  std::map<std::uint64_t, ApplicationAgentAuthority> fresh;
  std::vector<std::uint64_t> refused;
  auto same_live = [](const AgentPresence& a, const AgentPresence& b) {
    return a.live && a.workspace_id == b.workspace_id && a.generation == b.generation;
  };

  for (const auto& [agent, p] : previous) {
    if (auto wanted = desired.find(agent); wanted != desired.end() && same_live(wanted->second, p)) continue;
    if (!p.live) continue;
    if (auto authority = old.find(agent); authority != old.end()) {
      // Revoked before its sessions are detached, so that the old generation loses its authority
      // before the cleanup starts.
      authority->second.revoke();
      old.erase(authority);
    }
    auto runtime = runtimes_.find(p.workspace_id);
    if (runtime == runtimes_.end()) {
      desired.erase(agent);
      push_status({std::nullopt, "Agent generation authority could not capture its old runtime",
                   OutcomeClass::FailedNoEffect, p.workspace_id});
      continue;
    }
    bool detach_failed = false;
    // Detaching happens here at once, for each connection of the workspace, so the next generation
    // does not take over an old session. Closing the detached sessions is left to workers, as it
    // needs calls that take time.
    std::vector<application_connections::SessionLease> leases;
    for (const auto& [key, record] : configs_) {
      if (key.first != p.workspace_id) continue;
      auto detached = runtime->second->detach_agent_session(key.second, agent);
      if (!detached) {
        push_status({key.second, detached.error().message, detached.error().outcome, p.workspace_id});
        detach_failed = true;
      } else if (*detached) {
        leases.push_back(std::move(**detached));
      }
    }
    for (auto& lease : leases) {
      const std::string request_id = owner_request_id("close session", take_ticket());
      auto authority = authorities_.find(Key{p.workspace_id, lease.connection_id});
      OwnerKind kind{agent, std::nullopt, lease.connection_id, "close session", p.workspace_id,
                     authority == authorities_.end() ? 0 : authority->second.incarnation};
      // Key and kind copy the connection and session ids before the lease that holds them is moved
      // into the step.
      LifecycleKey key{p.workspace_id, lease.connection_id, "close session", agent, lease.session_id};
      retain_or_spawn_lifecycle(std::move(key), DeferredLifecycle{std::move(kind), request_id,
                                                                  CloseSuperseded{std::move(lease), agent},
                                                                  runtime->second});
    }
    // An agent that may still hold an old session is not admitted in this call. Its authority was
    // revoked above, so its tool calls are refused until a later call succeeds.
    if (detach_failed) desired.erase(agent);
  }

  for (const auto& [agent, d] : desired) {
    if (!d.live) continue;
    if (auto before = previous.find(agent); before != previous.end() && same_live(before->second, d)) {
      // The same live generation keeps the authority it had, so callers already made from it stay
      // valid. If it has none, it falls through and is admitted anew.
      if (auto kept = old.find(agent); kept != old.end()) {
        fresh.insert_or_assign(agent, std::move(kept->second));
        old.erase(kept);
        continue;
      }
    }
    auto admitted = ApplicationAgentAuthority::admit_host_generation(d.workspace_id, agent, d.generation);
    if (admitted) {
      fresh.insert_or_assign(agent, std::move(*admitted));
    } else {
      refused.push_back(agent);
      push_status({std::nullopt, admitted.error().message, admitted.error().outcome, d.workspace_id});
    }
  }
  for (auto& [agent, authority] : old) authority.revoke();
  // Removing them from the followed agents makes the next call see a difference, and they are
  // tried again then.
  for (std::uint64_t agent : refused) desired.erase(agent);
  presences_ = std::move(desired);
  agent_authorities_ = std::move(fresh);
}

// --- agents' tool calls ---

base::Result<std::uint64_t> Applications::submit_tool(std::uint64_t workspace_id, std::uint64_t agent_id,
                                                      std::string display_name, std::string tool, std::string call_id,
                                                      Value arguments) {
  // Checks the agent's standing, binds the call to its authority and runs it on a worker. The
  // returned ticket is the one its reply carries when poll hands it out. Errors returned here mean
  // that no job was started.
  if (shutting_down_) return base::fail(std::string(shutting_down_text));
  if (tool != "application_connections" && tool != "application_actions" && tool != "application_observe" &&
      tool != "application_invoke")
    return base::fail("Unknown stable application tool");
  auto presence = presences_.find(agent_id);
  if (presence == presences_.end() || !presence->second.live || presence->second.workspace_id != workspace_id)
    return base::fail("Agent presence is not currently admitted for application work");
  // Presence and authority are kept in two maps and must agree on workspace and generation. A live
  // presence alone is not enough, since its authority may have been revoked and not yet renewed.
  auto authority = agent_authorities_.find(agent_id);
  if (authority == agent_authorities_.end() || authority->second.workspace_id() != workspace_id ||
      authority->second.generation() != presence->second.generation)
    return base::fail("Agent generation authority is not currently admitted for application work");
  auto runtime = runtimes_.find(workspace_id);
  if (runtime == runtimes_.end()) return base::fail(std::string(no_runtime_text));
  // The caller's identity comes from the admitted authority and the checked workspace, not from
  // the call's arguments. The display name is the one value taken over as it was given.
  auto caller = TrustedApplicationCaller::create(std::move(display_name), workspace_id, authority->second.agent_id(),
                                                 authority->second);
  if (!caller) return base::fail(caller.error().message);
  if (workers() >= max_workers) return base::fail(queue_limit_text());
  auto job = [runtime = runtime->second, caller = std::move(*caller), tool = std::move(tool),
              call_id = std::move(call_id), arguments = std::move(arguments)]() mutable -> WorkerCompletion {
    WorkerCompletion out;
    auto output = runtime->dispatch_json(caller, tool, call_id, std::move(arguments));
    if (output) out.result = output->to_value();
    else out.result = std::unexpected(output.error());
    return out;
  };
  if (auto started = spawn_worker(ToolKind{}, std::move(job)); !started) return base::fail(started.error());
  return last_ticket_;
}

// --- owner actions ---

base::Result<std::uint64_t> Applications::submit_owner(std::uint64_t workspace_id, OwnerAction action) {
  // Checks that the action can run, gives it a version if it changes saved records, and starts it.
  // The returned ticket marks its reply. The reply of a versioned action that succeeded comes only
  // after the save that follows it.
  if (shutting_down_) return base::fail(std::string(shutting_down_text));
  auto runtime = runtimes_.find(workspace_id);
  if (runtime == runtimes_.end()) return base::fail(std::string(no_runtime_text));
  const Key key{workspace_id, action.connection_id};
  auto stored = configs_.find(key);
  if (stored == configs_.end()) return base::fail("Application connection is not configured");
  // A copy, because the job needs a record of its own and the capabilities may be refreshed below.
  // The stored record takes the change over only after the job has started.
  ConnectionConfig record = stored->second;
  if ((action.kind == Kind::Pair || action.kind == Kind::Reconnect) && artifact_problem_)
    return base::fail(*artifact_problem_);
  // Refused now instead of after the effect: once the runtime has denied or forgotten something, a
  // missing place for the save could only be reported as uncertain.
  if (action.versioned() && saves_counted() >= max_saves)
    return base::fail("Application metadata persistence queue is full");
  // Has to come before the version is taken. spawn_worker would refuse at the limit too, but
  // without passing the turn of the version.
  if (workers() >= max_workers) return base::fail(queue_limit_text());
  if (action.kind == Kind::Reconnect && discovered_) refresh_discovered_capabilities(record, *discovered_);
  auto authority = authorities_.find(key);
  if (authority == authorities_.end()) return base::fail("Application registration authority is unavailable");
  std::optional<std::uint64_t> version;
  if (action.versioned()) {
    if (authority->second.next_version == UINT64_MAX) return base::fail("Application owner operation version exhausted");
    version = authority->second.next_version++;
    // From now on this is the action that counts for the agent. Earlier ones still running will be
    // superseded when they complete.
    if (action.agent_scoped()) authority->second.agent_versions[action.agent_id] = *version;
  }
  const std::string request_id = owner_request_id(action.word(), take_ticket());
  OwnerKind kind{action.agent_scoped() ? std::optional<std::uint64_t>(action.agent_id) : std::nullopt, version,
                 action.connection_id, std::string(action.word()), workspace_id, authority->second.incarnation};
  // Without a version there is no gate, and the job runs at once beside others on the same
  // connection.
  std::shared_ptr<OwnerOrderGate> gate = version ? authority->second.gate : nullptr;
  auto job = [runtime = runtime->second, record, action, request_id, gate, version,
              credentials = credentials_]() -> WorkerCompletion {
    auto run = [&] { return run_owner(*runtime, record, action, request_id, credentials.get()); };
    OwnerOutcome outcome = gate ? gate->run(*version, run) : run();
    WorkerCompletion out;
    out.result = std::move(outcome.result);
    out.credential_note = std::move(outcome.credential_note);
    return out;
  };
  // A versioned job whose thread never starts still passes its turn, so later ones do not wait.
  auto never_started = [gate, version] {
    if (gate && version) gate->pass(*version);
  };
  if (auto started = spawn_worker(std::move(kind), std::move(job), never_started); !started)
    return base::fail(started.error());
  // Kept aside, because queueing a save below can start another worker and overwrite last_ticket_,
  // and the caller would then wait for the wrong reply.
  const std::uint64_t ticket = last_ticket_;
  // Holds a place for the save that will follow and is given back in apply_owner. It is taken only
  // after the start succeeded, since a job that does not run sends no completion to release it.
  if (version) ++persistence_reservations_;

  if (action.kind == Kind::Reconnect || action.kind == Kind::Disconnect) {
    ConnectionConfig& kept = stored->second;
    bool changed = false;
    if (action.kind == Kind::Reconnect && kept.requested_capabilities != record.requested_capabilities) {
      kept.requested_capabilities = record.requested_capabilities;
      changed = true;
    }
    if (kept.auto_discovered) {
      // The owner's last wish is kept for discovered connections: a reconnect switches automatic
      // connecting on, and a disconnect switches it off, so schedule_polls does not bring back
      // what the owner has just ended. It is stored without waiting for the action's result.
      const bool wanted = action.kind == Kind::Reconnect;
      if (kept.auto_connect != wanted) {
        kept.auto_connect = wanted;
        changed = true;
      }
    }
    auto_connect_attempts_[key] = Clock::now();
    if (changed) (void)(queue_metadata_save(workspace_id, action.connection_id, "auto connect preference", std::nullopt));
  }
  return ticket;
}

// Adds a new connection and queues its save. It answers as soon as the connection is held in
// memory; a save that fails later shows up as a status event. All checks come before the first
// change, so a refused connection leaves the records as they were.
base::Status Applications::add_connection(ConnectionConfig config) {
  if (shutting_down_) return base::fail(std::string(shutting_down_text));
  if (config.workspace_id == 0) return base::fail("Workspace ID must be nonzero");
  if (auto checked = config.validate_references(); !checked) return checked;
  if (configs_.contains(Key{config.workspace_id, config.connection_id}))
    return base::fail("Application connection ID already exists in this workspace");
  std::size_t held = 0;
  for (const auto& [key, record] : configs_) held += key.first == config.workspace_id ? 1 : 0;
  if (held >= max_connections_per_workspace)
    return base::fail(fmt::format("Application connection limit is {}", max_connections_per_workspace));
  {
    // The registration is tried in a runtime made for this purpose and dropped at the end of the
    // block. A refusal by the runtime's own rules thus shows before the workspace's real one is
    // touched.
    auto trial = ApplicationRuntime::create(config.workspace_id, owner_request_timeout);
    if (!trial) return base::fail(trial.error().message);
    auto tried = (*trial)->register_connection(config.registration(), artifacts_.launch(), config.defaults());
    if (!tried) return base::fail(tried.error().message);
  }
  if (saves_counted() >= max_saves) return base::fail("Application metadata persistence queue is full");
  if (auto registered = register_config(config); !registered) return registered;
  // Both are copied out, since the config is moved into the map before the save is queued, and the
  // save's snapshot must already contain it.
  const std::string connection = config.connection_id;
  const std::uint64_t workspace = config.workspace_id;
  configs_.insert_or_assign(Key{workspace, connection}, std::move(config));
  (void)(queue_metadata_save(workspace, connection, "add connection", std::nullopt));
  return {};
}

// The revision is built from the incarnation, the next version and the record, so a new
// registration, a versioned action that was submitted or an edited record each feed into it. A
// connection without record or authority has none.
std::optional<std::string> Applications::owner_revision(std::uint64_t workspace_id,
                                                        std::string_view connection_id) const {
  const Key key{workspace_id, std::string(connection_id)};
  auto authority = authorities_.find(key);
  auto record = configs_.find(key);
  if (authority == authorities_.end() || record == configs_.end()) return std::nullopt;
  return ::application_desktop::owner_revision(authority->second.incarnation, authority->second.next_version,
                                             record->second);
}

// --- views ---

std::vector<ConnectionView> Applications::connection_views(std::uint64_t workspace_id,
                                                                             std::uint64_t agent_id) const {
  std::vector<ConnectionView> views;
  // Starts at the workspace's first record, as the empty id sorts first, and stops at the next
  // workspace. The views come in the order of the connection ids, whether or not a poll has listed
  // them yet.
  for (auto it = configs_.lower_bound(Key{workspace_id, std::string()});
       it != configs_.end() && it->first.first == workspace_id; ++it) {
    ConnectionView view;
    view.config = it->second;
    if (auto listed = listing_.find(it->first); listed != listing_.end()) {
      view.phase = listed->second.phase;
      view.active_sessions = listed->second.active_sessions;
      view.eligible = listed->second.eligible;
      view.last_error = listed->second.last_error;
    } else {
      const ConnectionConfig& r = it->second;
      // Before a poll has listed the connection, eligibility is worked out from the record, and a
      // denial wins. If agent 7 is denied while all agents of the workspace are allowed, the
      // result is false.
      view.eligible = !r.denied_agents.contains(agent_id) &&
                      (r.allow_all_workspace_agents || r.allowed_agents.contains(agent_id));
    }
    views.push_back(std::move(view));
  }
  return views;
}

// Copies the events of one workspace, oldest first. Events recorded under workspace 0, such as
// those of the save after a removal, appear only when 0 is asked for.
std::vector<StatusEvent> Applications::status_events(std::uint64_t workspace_id) const {
  std::vector<StatusEvent> events;
  for (const StatusEvent& event : status_events_) {
    if (event.workspace_id == workspace_id) events.push_back(event);
  }
  return events;
}

std::optional<ConnectionConfig> Applications::discovered_connection(std::uint64_t workspace_id) const {
  if (!discovered_) return std::nullopt;
  // Once the workspace has a connection with this id, nothing more is offered for it, so the page
  // does not suggest an application that is already set up under that id.
  if (configs_.contains(Key{workspace_id, "morvane"})) return std::nullopt;
  return discovered_record(metadata_path_, workspace_id, *discovered_);
}

}  // namespace application_desktop
