#pragma once
// One Node.js sidecar per application connection, and the supervisor that keeps them.
//
// A process owns three detached threads: the writer takes request lines from a queue of 64 and
// writes them to the child's standard input; the reader reads bounded response lines from its
// standard output and hands each to the request waiting under its ID over a one-slot channel; the
// standard-error thread keeps the last 16 KiB the child wrote. `request` is the one call that
// waits, for at most its timeout. Every failure says whether the request may have reached the
// application: effectful commands fail "uncertain", read-only ones "failed_no_effect", and a
// request refused before it was queued "refused_no_effect".

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application_connections/records.hpp"
#include "base/process/process.hpp"
#include "base/process/stderr_tail.hpp"
#include "base/result.hpp"

namespace application_sidecar {

using application_connections::OutcomeClass;
using application_connections::SidecarRequest;
using application_connections::SidecarResponse;

inline constexpr std::size_t max_pending_requests = 64;
inline constexpr std::size_t writer_queue_capacity = 64;
inline constexpr std::size_t max_environment_overrides = 32;
inline constexpr std::size_t max_environment_value = 4096;
inline constexpr std::size_t stderr_tail_bytes = 16384;
inline constexpr std::string_view runner_module_variable = "VERLITH_RUNNER_MODULE";

// The names a sidecar may receive, canonical spelling, in the order inherited values are copied.
inline constexpr std::string_view environment_allow_list[] = {
    "PATH",       "HOME",       "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "LOCALAPPDATA", "USERPROFILE",
    "HOMEDRIVE",  "HOMEPATH",   "SystemRoot",      "WINDIR",         "PATHEXT",      "TEMP",
    "TMP",        "TMPDIR",     "LANG",            "LC_ALL"};

// How a sidecar is started.
struct SidecarLaunch {
  std::string executable;
  std::string script;
  std::string runner_module;
  std::string working_directory;
  std::vector<std::pair<std::string, std::string>> environment;

  // The overrides under their canonical names, or the first fault's sentence.
  base::Result<base::process::EnvPairs> validate(std::string_view connection_id) const;
};

// A request's failure without a usable answer.
struct SidecarTransportError {
  std::string message;
  OutcomeClass outcome = OutcomeClass::Uncertain;
};

using SidecarReply = base::Expected<SidecarResponse, SidecarTransportError>;

// The environment the child starts with: inherited allow-listed values, the overrides, a candidate
// profile's allow-listed entries, then the runner module. `inherited` looks a name up.
base::Result<base::process::EnvPairs> sidecar_environment(const base::process::EnvPairs& overrides,
                                                          std::string_view runner_module);

class ApplicationSidecarProcess {
 public:
  static base::Result<std::unique_ptr<ApplicationSidecarProcess>> spawn(std::string_view connection_id,
                                                                        const SidecarLaunch& launch);
  ~ApplicationSidecarProcess();
  ApplicationSidecarProcess(const ApplicationSidecarProcess&) = delete;
  ApplicationSidecarProcess& operator=(const ApplicationSidecarProcess&) = delete;

  // Sends the request and waits up to the timeout for its answer. Safe from several threads.
  SidecarReply request(SidecarRequest request, std::chrono::nanoseconds timeout) const;
  // Also notices a child that exited, failing what is pending.
  bool is_alive();
  // What the child last wrote to standard error, starting on a character boundary.
  std::string diagnostic_tail() const;
  // Stops the writer, fails what is pending and kills the child; harmless twice.
  base::Status stop();

  const std::string& connection_id() const { return connection_id_; }
  pid_t pid() const { return child_.pid(); }

  struct Shared;

 private:
  ApplicationSidecarProcess() = default;
  std::string connection_id_;
  std::shared_ptr<Shared> shared_;
  base::process::Child child_;
  base::process::StderrTail stderr_;
};

// At most one sidecar per connection ID. Needs no lock of its own: the runtime keeps it behind a
// readers-writer lock, `request` under shared access and everything else under exclusive access.
class ApplicationSidecarSupervisor {
 public:
  base::Status start(std::string_view connection_id, const SidecarLaunch& launch);
  SidecarReply request(std::string_view connection_id, SidecarRequest request, std::chrono::nanoseconds timeout) const;
  // Every registered process that is not alive, with its tail, in connection ID order.
  std::vector<std::pair<std::string, std::string>> poll_dead();
  base::Status stop(std::string_view connection_id);
  // Unregisters the connection's process and hands it over (none when there was none).
  std::unique_ptr<ApplicationSidecarProcess> remove(std::string_view connection_id);
  const ApplicationSidecarProcess* find(std::string_view connection_id) const;

 private:
  std::map<std::string, std::unique_ptr<ApplicationSidecarProcess>, std::less<>> processes_;
};

}  // namespace application_sidecar
