#pragma once
// The one way to start a child process. Every child leads its own process group, gets only the
// descriptors it was given (everything else is close-on-exec and closed at spawn), and is killed
// as a group and reaped when its owner drops it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/process/env_pairs.hpp"
#include "base/result.hpp"

namespace base::process {

enum class Stdio { Null, Pipe, Inherit };

// What the child's environment is built from.
struct Environment {
  // false: the child gets exactly `set` and nothing inherited.
  bool inherit = true;
  // Names removed from the inherited environment (exact comparison), before `set` is applied.
  std::vector<std::string> remove;
  // Pairs set in order; a later pair overrides an earlier one and any removal.
  EnvPairs set;
};

struct SpawnOptions {
  std::string program;                     // a path, or a name searched in the child's PATH
  std::vector<std::string> args;           // arguments after the program
  std::optional<std::filesystem::path> cwd;  // working folder; none keeps the parent's
  Environment env;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // Descriptors the child should keep at these numbers: {parent fd, child fd}.
  std::vector<std::pair<int, int>> keep_fds;
};

// How a child ended.
struct ExitStatus {
  int code = -1;    // exit code when it exited, else -1
  int signal = 0;   // the signal that ended it, else 0

  bool success() const { return signal == 0 && code == 0; }
  // "Success", "Terminated by {signal description}" or "Exited with code {n}".
  std::string describe() const;
  static ExitStatus from_wait_status(int status);
  // From the `si_code` and `si_status` that waitid reports for an ended child.
  static ExitStatus from_wait_info(int code, int status);
};

// Owns a started child: dropping it sends SIGKILL to the child's whole group and reaps it.
class Child {
 public:
  Child() = default;
  // Takes ownership of a child this process started, with the parent's ends of its pipes.
  static Child adopt(pid_t pid, fs::UniqueFd stdin_end = {}, fs::UniqueFd stdout_end = {},
                     fs::UniqueFd stderr_end = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // The parent's ends of piped standard streams (invalid when not piped or already taken).
  fs::UniqueFd& stdin_pipe() { return stdin_; }
  fs::UniqueFd& stdout_pipe() { return stdout_; }
  fs::UniqueFd& stderr_pipe() { return stderr_; }
  fs::UniqueFd take_stdin() { return std::move(stdin_); }
  fs::UniqueFd take_stdout() { return std::move(stdout_); }
  fs::UniqueFd take_stderr() { return std::move(stderr_); }

  // The exit status once the child's end has been noticed (it may still be an unreaped zombie).
  const std::optional<ExitStatus>& status() const { return status_; }
  // True once `kill_and_reap` collected the child; its id may belong to another process then.
  bool reaped() const { return reaped_; }

  // Asks without waiting; records the status when the child has ended. Does not reap.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits with no limit. Does not reap.
  Result<ExitStatus> wait();
  // Waits up to the time-out; none when the child is still running then. Does not reap.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

  // True while the child's end is not known and its group id equals its pid.
  bool leads_own_group() const;
  // SIGKILL to the whole group (-pid); errors ignored. After the leader ended and before it is
  // reaped this still reaches its descendants; after the reap it does nothing.
  void kill_group();
  // Sends a signal to the child itself while its end is not known.
  Status signal(int signal_number);
  // kill_group, SIGKILL to the child, then reap; never fails. Safe to call again. The only place
  // that reaps.
  void kill_and_reap();

  // Gives up ownership: neither the child nor its group is signalled. A child whose end was
  // noticed is reaped here (its descendants keep running); a running one is left to the caller,
  // who then reaps it.
  pid_t release();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  fs::UniqueFd stdin_;
  fs::UniqueFd stdout_;
  fs::UniqueFd stderr_;
};

// Starts the child in its own process group. Failure: the operating system's text (for example
// "No such file or directory" for a missing program or working folder).
Result<Child> spawn(const SpawnOptions& options);

// A child on a pseudo-terminal: it leads a new session with the terminal as its controlling
// terminal (so also its own process group); `master` is the parent's side. The parent's copy of
// the slave side is closed before returning, so the master reads end of input once every process
// holding the terminal has closed it. Standard-stream modes and kept descriptors in the options
// are ignored.
struct PtyChild {
  Child child;
  fs::UniqueFd master;
};
Result<PtyChild> spawn_in_pty(const SpawnOptions& options, std::uint16_t rows, std::uint16_t cols);

// Sets the window size of a pseudo-terminal through its master side.
Status resize_pty(int master_fd, std::uint16_t rows, std::uint16_t cols);

// The environment the child would get, as "NAME=value" entries (used by spawn; visible for tests).
std::vector<std::string> build_environment(const Environment& env);

// Finds a program the way the child would: a name with '/' is used as given, else each folder of
// `path_value` (the child's PATH) is tried for an executable regular file.
Result<std::string> find_program(const std::string& program, const std::string& path_value);

// Ignores SIGPIPE process-wide (idempotent): a write to a dead child's pipe is an EPIPE error
// value, never a crash. spawn calls it; the program's entry calls it too.
void ignore_sigpipe();

}  // namespace base::process
