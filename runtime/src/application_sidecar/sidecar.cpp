/*
 * Starts sidecar child processes and exchanges request and response lines with them over pipes. A
 * request files a `Pending` entry under its ID in `Shared`, queues its line for the writer thread
 * and waits on a one-shot channel, which the reader thread answers when a response with that ID
 * arrives. Whoever removes the entry from the map owns the answer, so a reply, a failed write, a
 * timeout and a stop cannot each settle the same request. The threads hold `Shared` by shared
 * pointer, so they may outlast the process object. The supervisor maps connection IDs to processes
 * and forwards calls to them.
 */
#include "application_sidecar/sidecar.hpp"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/channel.hpp"
#include "base/fs/fd.hpp"
#include "base/secret_bytes.hpp"
#include "base/text.hpp"
#include "base/worker.hpp"
#include "profile/child_environment.hpp"
#include "profile/profile.hpp"

namespace application_sidecar {

using application_connections::max_response_line;
using application_connections::synthetic_refused_response;
using application_connections::synthetic_uncertain_response;

namespace {

constexpr std::size_t read_buffer_bytes = 8192;

OutcomeClass failure_class(bool effectful) {
  return effectful ? OutcomeClass::Uncertain : OutcomeClass::FailedNoEffect;
}

// The transport error that stands where the synthetic uncertain (effectful) or refused (read-only)
// response would.
SidecarTransportError synthetic_rule(std::string_view message, bool effectful) {
  // Only the message and outcome survive, so "-" fills the place of the request ID.
  auto response = effectful ? synthetic_uncertain_response("-", message) : synthetic_refused_response("-", message);
  return SidecarTransportError{response.error->message, response.outcome};
}

// Matches without regard to ASCII case and returns a pointer into the static table, so "path"
// yields "PATH"; null means the name is not allowed.
const std::string_view* canonical_name(std::string_view name) {
  // 15 is the length of `XDG_RUNTIME_DIR`, the longest name in the list. Adding a longer name
  // there means raising this number, or it would never match.
  if (name.size() > 15) return nullptr;
  for (const auto& allowed : environment_allow_list)
    if (base::text::equals_ignore_ascii_case(allowed, name)) return &allowed;
  return nullptr;
}

// A NUL byte would end the text early wherever it is passed on as a C string.
bool invalid_text(std::string_view text) {
  return base::text::is_blank(text) || text.find('\0') != std::string_view::npos;
}

}  // namespace

base::Result<base::process::EnvPairs> SidecarLaunch::validate(std::string_view connection_id) const {
  if (!application_connections::is_visible_ascii(connection_id, application_connections::max_identifier_bytes))
    return base::fail("Connection ID must be 1-128 visible ASCII bytes without whitespace");
  const std::pair<std::string_view, const std::string*> texts[] = {{"sidecar executable", &executable},
                                                                   {"sidecar script", &script},
                                                                   {"Runner module", &runner_module},
                                                                   {"working directory", &working_directory}};
  for (const auto& [label, text] : texts)
    if (invalid_text(*text)) return base::failf("Invalid {}", label);
  std::error_code error;
  // The overload taking an error code does not throw; a path that cannot be examined counts as no
  // directory and is refused.
  if (!std::filesystem::is_directory(working_directory, error))
    return base::fail("Sidecar working directory does not exist");
  if (environment.size() > max_environment_overrides)
    return base::failf("Sidecar environment entry limit is {}", max_environment_overrides);
  base::process::EnvPairs canonical;
  for (const auto& [name, value] : environment) {
    const auto* allowed = canonical_name(name);
    if (!allowed)
      return base::failf(
          "Sidecar environment override {} is not allowlisted; pass connection and credential inputs through the "
          "typed sidecar protocol",
          name);
    // Compared after the spelling is made canonical, so overrides for both "Path" and "PATH" are
    // refused as duplicates rather than one silently winning.
    if (base::process::has_env(canonical, *allowed))
      return base::failf("Duplicate sidecar environment override for {}", *allowed);
    if (value.size() > max_environment_value || value.find('\0') != std::string::npos)
      return base::fail("Invalid bounded sidecar environment value");
    canonical.emplace_back(std::string(*allowed), value);
  }
  return canonical;
}

// Later sources replace earlier ones: with an inherited PATH of /usr/bin and an override of
// /opt/bin, the child gets /opt/bin unless the active profile supplies its own. The runner module
// variable is not on the allow-list, so no override or profile entry can reach it.
base::Result<base::process::EnvPairs> sidecar_environment(const base::process::EnvPairs& overrides,
                                                          std::string_view runner_module) {
  base::process::EnvPairs env;
  // Replaces in place, so a name appears once. The comparison is exact, which relies on overrides
  // already carrying the canonical spelling that `validate` gives them.
  auto set = [&](std::string_view name, std::string value) {
    for (auto& pair : env)
      if (pair.first == name) {
        pair.second = std::move(value);
        return;
      }
    env.emplace_back(std::string(name), std::move(value));
  };
  // A variable that is unset is skipped, while one set to empty text is still copied.
  for (const auto& name : environment_allow_list)
    if (const char* value = std::getenv(std::string(name).c_str())) set(name, value);
  for (const auto& [name, value] : overrides) set(name, value);
  if (profile::active_root()) {
    // The profile may return more names than a sidecar may see; the loop below drops those not on
    // the allow-list.
    auto entries = profile::child_environment(overrides);
    if (!entries) return base::fail(entries.error());
    for (const auto& [name, value] : *entries)
      for (const auto& allowed : environment_allow_list)
        if (name == allowed) set(name, value);
  }
  set(runner_module_variable, std::string(runner_module));
  return env;
}

// --- The process and its threads.

struct Pending {
  // Destroying this unsent closes the channel, which the waiting request sees as closed rather
  // than as a timeout.
  base::OneshotSender<SidecarReply> reply;
  // Kept here because the thread that fails the entry no longer has the request to ask.
  bool effectful = false;
};

// The ID travels with the line so that a failed write can be reported to the very request it
// belonged to.
struct WriteRequest {
  std::string request_id;
  base::SecretBytes line;
};

struct ApplicationSidecarProcess::Shared {
  // Guards `pending` alone. `request` takes it while holding `writer_mutex`, so code holding this
  // one must not go on to lock `writer_mutex`, or the two could deadlock.
  std::mutex mutex;
  std::map<std::string, Pending, std::less<>> pending;
  // Goes from true to false and never back; a dead sidecar is replaced, not revived.
  std::atomic<bool> alive{true};
  // Present from spawn until stop; guarded by `writer_mutex` because `stop` drops it while
  // requests on other threads offer lines to it.
  std::mutex writer_mutex;
  std::optional<base::Sender<WriteRequest>> writer;

  // Finding and erasing happen under one lock, so of several threads racing for an ID exactly one
  // gets the entry and the rest get nothing.
  std::optional<Pending> take(std::string_view request_id) {
    std::lock_guard lock(mutex);
    auto found = pending.find(request_id);
    if (found == pending.end()) return std::nullopt;
    Pending entry = std::move(found->second);
    pending.erase(found);
    return entry;
  }

  void fail_all(std::string_view message) {
    // The map is swapped out under the lock and answered after it is released, so woken requests
    // do not contend for it. A second call finds the map empty and does nothing.
    std::map<std::string, Pending, std::less<>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(pending);
    }
    for (auto& [id, entry] : taken)
      base::ignore(entry.reply.send(std::unexpected(SidecarTransportError{std::string(message), failure_class(entry.effectful)})));  // nobody waits any more
  }
};

namespace {

// Runs until the sender is dropped and the queue is drained, or until a write fails.
void run_writer(std::shared_ptr<ApplicationSidecarProcess::Shared> shared, base::Receiver<WriteRequest> queue,
                base::fs::UniqueFd stdin_end) {
  while (auto request = queue.recv()) {
    auto written = base::fs::write_all(stdin_end.get(), base::text_view(request->line));
    if (written) continue;
    // Cleared before anything is failed, so a caller that reacts by sending again is refused at
    // once.
    shared->alive = false;
    // The request whose line failed gets the real write error; the others, handled next, only
    // learn that the input closed.
    if (auto entry = shared->take(request->request_id))
      base::ignore(entry->reply.send(std::unexpected(SidecarTransportError{  // the caller may have timed out
          fmt::format("Sidecar request write failed: {}", written.error()), failure_class(entry->effectful)})));
    shared->fail_all("Sidecar stdin closed");
    return;
  }
}

// A response whose ID has no entry, such as one arriving after its request timed out, is dropped.
void deliver(ApplicationSidecarProcess::Shared& shared, SidecarResponse response) {
  if (auto entry = shared.take(response.request_id))
    base::ignore(entry->reply.send(std::move(response)));  // a caller that gave up is not waiting
}

void run_reader(std::shared_ptr<ApplicationSidecarProcess::Shared> shared, base::fs::UniqueFd stdout_end) {
  base::SecretBytes buffer;
  base::SecretBytes chunk(read_buffer_bytes);
  // Before each read the buffer holds fewer than `max_response_line` bytes, and a read adds at
  // most `read_buffer_bytes`, so this capacity is never outgrown.
  buffer.reserve(max_response_line + read_buffer_bytes);
  std::string failure;
  // Count of leading bytes already searched without finding a newline. If a long line arrives in
  // 8192-byte pieces, the second search starts at 8192 instead of 0.
  std::size_t scanned = 0;
  while (true) {
    auto newline = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(scanned), buffer.end(), '\n');
    if (newline != buffer.end()) {
      const auto length = static_cast<std::size_t>(newline - buffer.begin()) + 1;
      // The bound counts the newline. It can be passed here because a chunk is added whole: a
      // buffer just under the bound may receive its newline thousands of bytes later.
      if (length > max_response_line) {
        failure = fmt::format("Sidecar response exceeded the {} byte line bound", max_response_line);
        break;
      }
      std::size_t text_length = length - 1;
      // For "{}\r\n" the length is 4, the text without its newline 3, and without the carriage
      // return 2.
      if (text_length > 0 && buffer[text_length - 1] == '\r') --text_length;
      auto response = application_connections::read_response_line(
          std::string_view(reinterpret_cast<const char*>(buffer.data()), text_length));
      // A line that cannot be read names no request to fail, so the reader ends and everything
      // pending fails.
      if (!response) {
        failure = "Sidecar emitted invalid JSON";
        break;
      }
      // Comes after parsing, which reads these bytes in place, and before the erase, which moves
      // the next line's bytes to the front.
      base::wipe(buffer.data(), length);
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
      // One read may bring several lines, and what follows the removed one has not been searched
      // yet.
      scanned = 0;
      deliver(*shared, std::move(*response));
      continue;
    }
    scanned = buffer.size();
    // With this many bytes and no newline, even a newline arriving next would put the line over
    // the bound.
    if (buffer.size() >= max_response_line) {
      failure = fmt::format("Sidecar response exceeded the {} byte line bound", max_response_line);
      break;
    }
    auto got = base::fs::read_some(stdout_end.get(), std::span(reinterpret_cast<char*>(chunk.data()), chunk.size()));
    if (!got) {
      failure = fmt::format("Sidecar response read failed: {}", got.error());
      break;
    }
    if (*got == 0) {
      failure = buffer.empty() ? std::string("Sidecar stdout closed")
                               : fmt::format("Sidecar response exceeded the {} byte line bound", max_response_line);
      break;
    }
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  shared->alive = false;
  shared->fail_all(failure);
}

}  // namespace

base::Result<std::unique_ptr<ApplicationSidecarProcess>> ApplicationSidecarProcess::spawn(
    std::string_view connection_id, const SidecarLaunch& launch) {
  auto overrides = launch.validate(connection_id);
  if (!overrides) return base::fail(overrides.error());
  auto env = sidecar_environment(*overrides, launch.runner_module);
  if (!env) return base::fail(env.error());

  base::process::SpawnOptions options;
  options.program = launch.executable;
  options.args = {launch.script, "--stdio"};
  options.cwd = std::filesystem::path(launch.working_directory);
  // The child sees only the variables assembled above, not the rest of this process's environment.
  options.env.inherit = false;
  options.env.set = std::move(*env);
  options.stdin_mode = base::process::Stdio::Pipe;
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Pipe;
  auto child = base::process::spawn(options);
  if (!child) return base::fail(child.error());
  if (!child->stdin_pipe()) return base::fail("Sidecar stdin was not piped");
  if (!child->stdout_pipe()) return base::fail("Sidecar stdout was not piped");
  if (!child->stderr_pipe()) return base::fail("Sidecar stderr was not piped");

  // The constructor is private, so `std::make_unique` could not call it.
  std::unique_ptr<ApplicationSidecarProcess> process(new ApplicationSidecarProcess());
  process->connection_id_ = std::string(connection_id);
  process->shared_ = std::make_shared<Shared>();
  auto [sender, receiver] = base::bounded<WriteRequest>(writer_queue_capacity);
  process->shared_->writer = std::move(sender);
  process->stderr_ = base::process::StderrTail(child->take_stderr(), stderr_tail_bytes);
  auto writer = base::start_worker("sidecar-write", run_writer, process->shared_, std::move(receiver),
                                   child->take_stdin());
  auto reader = base::start_worker("sidecar-read", run_reader, process->shared_, child->take_stdout());
  // Moved in after the pipes are taken from it and before the workers are checked, because `stop`
  // needs the child here in order to kill it.
  process->child_ = std::move(*child);
  if (!writer || !reader) {
    base::ignore(process->stop());  // the spawn is refused; the child is killed either way
    return base::fail(!writer ? writer.error() : reader.error());
  }
  return process;
}

ApplicationSidecarProcess::~ApplicationSidecarProcess() {
  if (shared_) base::ignore(stop());  // dropping stops as `stop` does, whatever its result
}

SidecarReply ApplicationSidecarProcess::request(SidecarRequest request, std::chrono::nanoseconds timeout) const {
  const bool effectful = request.effectful();
  auto line = request.encode_line();
  if (!line) return std::unexpected(SidecarTransportError{line.error(), OutcomeClass::RefusedNoEffect});
  if (!shared_->alive) return std::unexpected(synthetic_rule("Sidecar is not running", effectful));
  const std::string& id = request.request_id();
  auto [reply, replies] = base::oneshot<SidecarReply>();
  {
    // The entry is filed before the line is queued; the other way round, a fast answer could
    // arrive with nobody registered and be dropped.
    std::lock_guard lock(shared_->mutex);
    if (shared_->pending.contains(id))
      return std::unexpected(SidecarTransportError{"Request ID is already pending", OutcomeClass::RefusedNoEffect});
    if (shared_->pending.size() >= max_pending_requests)
      return synthetic_refused_response(id, "Sidecar pending request queue is full");
    shared_->pending.emplace(id, Pending{std::move(reply), effectful});
  }
  {
    // Held across the offer so that `stop` cannot drop the sender midway. `try_send` does not wait
    // for room, so the lock is held only briefly.
    std::lock_guard lock(shared_->writer_mutex);
    if (!shared_->writer) {
      shared_->take(id);  // the entry is dropped unanswered
      return std::unexpected(synthetic_rule("Sidecar writer is closed", effectful));
    }
    auto queued = shared_->writer->try_send(WriteRequest{id, std::move(*line)});
    if (!queued) {
      shared_->take(id);  // the entry is dropped unanswered
      // The line never entered the queue, so even an effectful request is certain to have had no
      // effect.
      return synthetic_refused_response(id, queued.error() == base::TrySendError::Full
                                                ? "Sidecar writer queue is full"
                                                : "Sidecar writer is disconnected");
    }
  }
  auto answer = replies.recv_for(timeout);
  if (!answer && answer.error() == base::RecvTimeoutError::Timeout) {
    // The reader may have taken the entry just now; then its answer is already in the channel.
    if (shared_->take(id)) {
      // Taking the entry does not withdraw the line, which may still be queued or already be with
      // the child, so the effect is unknown.
      if (effectful)
        return synthetic_uncertain_response(
            id, "Timed out after request write; reconcile with the same request ID before retrying");
      return std::unexpected(SidecarTransportError{"Timed out waiting for a read-only sidecar response",
                                                   OutcomeClass::FailedNoEffect});
    }
    // Whoever took the entry sends its answer right afterwards, so this short extra wait only
    // covers the gap between the two steps.
    answer = replies.recv_for(std::chrono::seconds(1));
  }
  if (!answer) return std::unexpected(synthetic_rule("Sidecar response channel closed", effectful));
  if (!*answer) return std::unexpected(std::move(answer->error()));
  SidecarResponse response = std::move(**answer);
  // The child did answer, so an effectful request with an invalid response may still have been
  // carried out.
  if (auto valid = response.validate(id); !valid)
    return std::unexpected(SidecarTransportError{valid.error(), failure_class(effectful)});
  return response;
}

bool ApplicationSidecarProcess::is_alive() {
  // Already false when a pipe thread gave up, even if the child itself still runs; then the child
  // is not asked.
  if (!shared_->alive) return false;
  // Three results: an error, an exit status, or an empty status meaning the child still runs.
  auto status = child_.try_wait();
  if (!status) {
    shared_->alive = false;
    shared_->fail_all(fmt::format("Sidecar status failed: {}", status.error()));
  } else if (*status) {
    shared_->alive = false;
    shared_->fail_all(fmt::format("Sidecar exited with {}", (*status)->describe()));
  }
  return shared_->alive;
}

std::string ApplicationSidecarProcess::diagnostic_tail() const {
  std::string bytes = stderr_.snapshot();
  // The tail may begin inside a character. For "é", bytes C3 A9, cut after C3, the leftover A9
  // matches the continuation pattern and is skipped.
  std::size_t start = 0;
  while (start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) ++start;
  std::string text = base::text::to_utf8_lossy(std::string_view(bytes).substr(start));
  // Replacing invalid bytes can lengthen the text, so it is cut to the limit again.
  return std::string(base::text::last_bytes(text, stderr_tail_bytes));
}

base::Status ApplicationSidecarProcess::stop() {
  shared_->alive = false;
  // The waiting requests learn the owner's reason before the sidecar's input closes: a sidecar that
  // ends at once on that would otherwise have its reader fail them first, as "stdout closed".
  shared_->fail_all("Sidecar stopped by owner");
  {
    std::lock_guard lock(shared_->writer_mutex);
    shared_->writer.reset();
  }
  // A child already reaped needs nothing more, which is what lets the destructor call this again
  // after an explicit stop.
  if (!child_.valid() || child_.reaped()) return base::ok();
  auto status = child_.try_wait();
  if (!status) return base::fail(status.error());
  // A running child is killed at once; a kill that fails leaves it running and says why. Once
  // killed (or exited), it is reaped with whatever it started in its group.
  if (!*status) {
    if (auto killed = child_.signal(SIGKILL); !killed) return killed;
  }
  child_.kill_and_reap();
  return base::ok();
}

// --- Supervisor.

base::Status ApplicationSidecarSupervisor::start(std::string_view connection_id, const SidecarLaunch& launch) {
  auto found = processes_.find(connection_id);
  if (found != processes_.end()) {
    if (found->second->is_alive()) return base::fail("Connection already owns a running sidecar");
    // Destroying the dead process stops it and reaps its child. If the spawn below then fails, the
    // connection is left with no entry.
    processes_.erase(found);
  }
  auto process = ApplicationSidecarProcess::spawn(connection_id, launch);
  if (!process) return base::fail(process.error());
  processes_.emplace(std::string(connection_id), std::move(*process));
  return base::ok();
}

SidecarReply ApplicationSidecarSupervisor::request(std::string_view connection_id, SidecarRequest request,
                                                   std::chrono::nanoseconds timeout) const {
  auto found = processes_.find(connection_id);
  if (found == processes_.end())
    return std::unexpected(SidecarTransportError{"Application sidecar process is not available",
                                                 failure_class(request.effectful())});
  return found->second->request(std::move(request), timeout);
}

// Reports without unregistering, so a dead process shows up again on the next call until it is
// removed or replaced.
std::vector<std::pair<std::string, std::string>> ApplicationSidecarSupervisor::poll_dead() {
  std::vector<std::pair<std::string, std::string>> dead;
  for (auto& [id, process] : processes_)
    if (!process->is_alive()) dead.emplace_back(id, process->diagnostic_tail());
  return dead;
}

base::Status ApplicationSidecarSupervisor::stop(std::string_view connection_id) {
  // Unregistered first, so the ID is free even if stopping fails; the process is destroyed on
  // return, which tries the stop once more.
  auto process = remove(connection_id);
  if (!process) return base::ok();
  return process->stop();
}

std::unique_ptr<ApplicationSidecarProcess> ApplicationSidecarSupervisor::remove(std::string_view connection_id) {
  auto found = processes_.find(connection_id);
  if (found == processes_.end()) return nullptr;
  // Ownership moves out before the erase, which would otherwise destroy the process and stop it.
  auto process = std::move(found->second);
  processes_.erase(found);
  return process;
}

// The pointer is borrowed: it dangles once the process is removed or replaced and destroyed.
const ApplicationSidecarProcess* ApplicationSidecarSupervisor::find(std::string_view connection_id) const {
  auto found = processes_.find(connection_id);
  return found == processes_.end() ? nullptr : found->second.get();
}

}  // namespace application_sidecar
