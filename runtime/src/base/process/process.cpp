/*
 * Starts child processes with a chosen environment, descriptors and working folder, through
 * posix_spawn or, on a pseudo-terminal, through fork and exec, and hands each back as an owning
 * Child. Both paths first validate and build the environment, arrange for it to be wiped on
 * return, and look the program up. Noticing a child's end and collecting it are separate steps:
 * peek_end fills status_ without reaping, while reap frees the id. Signalling by pid relies on
 * that gap. Child guards its fields with no lock, so threads must not use one object at the same
 * time.
 */
#include "base/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/process/signal_fault.hpp"
#include "base/secret_bytes.hpp"

extern char** environ;

namespace base::process {
namespace {

using fs::os_error_text;
using fs::UniqueFd;

// A NUL in either part would cut the C string the child receives. An '=' in the name would shift
// the split: name "A=B" with value "c" would arrive as A holding "B=c".
bool valid_entry(const std::string& name, const std::string& value) {
  return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
         value.find('\0') == std::string::npos;
}

Status check_environment(const Environment& env) {
  for (const auto& [name, value] : env.set) {
    if (!valid_entry(name, value)) return fail("Invalid environment entry");
  }
  return ok();
}

// Picks the PATH for looking up the program from the entries the child will get. If they hold
// none, the parent's PATH serves for the lookup only and is not added to the child's environment.
std::string path_of(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  const char* inherited = ::getenv("PATH");
  return inherited ? inherited : "/usr/local/bin:/usr/bin:/bin";
}

// Pointer arrays for exec; the strings must outlive them.
// The "NAME=value" entries of a child's environment, overwritten when the spawn is over: they
// carry the keys and tokens handed to the child.
class WipedEntries {
 public:
  // Keeps a reference, so this object must be declared after the vector it wipes: it is then
  // destroyed first, while the strings still exist, on early returns too.
  explicit WipedEntries(std::vector<std::string>& entries) : entries_(entries) {}
  WipedEntries(const WipedEntries&) = delete;
  WipedEntries& operator=(const WipedEntries&) = delete;
  ~WipedEntries() {
    for (std::string& entry : entries_) wipe(entry);
  }

 private:
  std::vector<std::string>& entries_;
};

// The result points into the strings' own buffers, and short strings keep theirs inside the string
// object, so the vector must not grow or be edited until the exec is over. The closing null marks
// the end for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> argv_of(const SpawnOptions& options) {
  std::vector<std::string> argv;
  argv.reserve(options.args.size() + 1);
  argv.push_back(options.program);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  return argv;
}

// Closes every descriptor from `first` up, in a child about to exec. close_range is one system
// call and async-signal-safe; when the kernel lacks it, close-on-exec still covers our own.
void close_from(unsigned first, unsigned last = ~0U) {
  // An empty range is skipped: when the descriptor to keep is 3, the call for those below it
  // arrives as 3 to 2.
  if (first <= last) ::syscall(SYS_close_range, first, last, 0);
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// One standard stream of the child: the parent's end (when piped) and the child's.
struct StreamPlan {
  UniqueFd parent_end;
  UniqueFd child_end;
};

Result<StreamPlan> plan_stream(Stdio mode, bool child_reads) {
  StreamPlan plan;
  if (mode != Stdio::Pipe) return plan;
  auto pipe = fs::make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  if (child_reads) {
    plan.child_end = std::move(pipe->first);
    plan.parent_end = std::move(pipe->second);
  } else {
    plan.parent_end = std::move(pipe->first);
    plan.child_end = std::move(pipe->second);
  }
  return plan;
}

// Returns 0 or an error number, as the posix_spawn functions do. Inherit adds no action, so the
// child keeps the parent's descriptor at that number. The copy made by dup2 has no close-on-exec
// flag, which lets it survive the exec.
int add_stream(posix_spawn_file_actions_t* actions, Stdio mode, const StreamPlan& plan, int target) {
  switch (mode) {
    case Stdio::Inherit: return 0;
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Pipe: return posix_spawn_file_actions_adddup2(actions, plan.child_end.get(), target);
  }
  return EINVAL;
}

Result<UniqueFd> open_pty_master(std::string& slave_name) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return fail(os_error_text(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(os_error_text(errno));
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return fail(os_error_text(rc));
  slave_name = name;
  return master;
}

// Runs in the forked child: sends the error number to the parent, which is reading in
// spawn_in_pty, then leaves with _exit so that exit handlers and stdio buffers copied from the
// parent are not run or flushed here.
[[noreturn]] void child_fail(int error_fd, int error) {
  int value = error;
  [[maybe_unused]] auto written = ::write(error_fd, &value, sizeof value);
  ::_exit(127);
}

}  // namespace

std::string ExitStatus::describe() const {
  if (success()) return "Success";
  if (signal != 0) {
    const char* name = ::sigdescr_np(signal);
    return name ? fmt::format("Terminated by {}", name) : fmt::format("Signal {}", signal);
  }
  return fmt::format("Exited with code {}", code);
}

// Unpacks the status word of waitpid: 0x0300 gives code 3 and signal 0, while a child killed by
// signal 9 keeps code -1 and gets signal 9.
ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

ExitStatus ExitStatus::from_wait_info(int code, int status) {
  ExitStatus out;
  if (code == CLD_EXITED) out.code = status;
  if (code == CLD_KILLED || code == CLD_DUMPED) out.signal = status;
  return out;
}

namespace {

// Whether the child has ended, without reaping it: its id stays taken while it is a zombie.
Result<std::optional<ExitStatus>> peek_end(pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) {
      // With WNOHANG, waitid also returns 0 for a child that is still running; the si_pid left at
      // zero tells the two apart.
      if (info.si_pid == 0) return std::optional<ExitStatus>{};
      return std::optional<ExitStatus>{ExitStatus::from_wait_info(info.si_code, info.si_status)};
    }
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

// Collects the child; the one place a child of ours is reaped.
std::optional<ExitStatus> reap(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, 0);
    if (got == pid) return ExitStatus::from_wait_status(status);
    if (got < 0 && errno == EINTR) continue;
    // Another error, such as ECHILD when the child was already collected elsewhere, ends the loop
    // without a status, as retrying could not succeed.
    return std::nullopt;
  }
}

}  // namespace

Child Child::adopt(pid_t pid, UniqueFd stdin_end, UniqueFd stdout_end, UniqueFd stderr_end) {
  Child child;
  child.pid_ = pid;
  child.stdin_ = std::move(stdin_end);
  child.stdout_ = std::move(stdout_end);
  child.stderr_ = std::move(stderr_end);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and collected first; overwriting pid_ would otherwise leave
    // it running with no owner.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  auto ended = peek_end(pid_, false);
  if (ended && *ended) status_ = **ended;
  return ended;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  auto ended = peek_end(pid_, true);
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) return fail(os_error_text(ECHILD));
  status_ = **ended;
  return *status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto first = try_wait();
  if (!first || *first) return first;
  // A pidfd becomes readable when the child ends, so the wait needs no polling loop.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto state = try_wait();
    if (!state || *state) return state;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>{};
    // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin until the
    // deadline; the added millisecond prevents that.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    if (pidfd) {
      // One poll lasts at most 60 seconds, which keeps the count within int; a longer time-out
      // just goes round the loop again.
      pollfd entry{pidfd.get(), POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(pause, left));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
}

bool Child::leads_own_group() const { return pid_ > 1 && !status_ && ::getpgid(pid_) == pid_; }

// The pid_ > 1 test matters: kill with -1 would signal every process the caller may signal, and
// with 0 the caller's own group.
void Child::kill_group() {
  // Unreaped, the leader keeps its id (and so the group's) from being given to anyone else.
  if (pid_ > 1 && !reaped_) ::kill(-pid_, SIGKILL);
}

namespace {
std::atomic<int> signal_failures{0};

// Uses up one injected failure. After inject(2), two calls lower the counter to 1 and then 0 and
// return true, and the third returns false; a negative counter is not lowered. If another thread
// changes the counter first, the exchange reloads left and the loop decides again.
bool take_signal_failure() {
  int left = signal_failures.load();
  while (left != 0) {
    if (left < 0) return true;
    if (signal_failures.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}
}  // namespace

namespace signal_fault {
void inject(int times) { signal_failures.store(times); }
void clear() { signal_failures.store(0); }
}  // namespace signal_fault

Status Child::signal(int signal_number) {
  // Once the end is known, the pid names a zombie or, after the reap, possibly a stranger, so
  // nothing is sent. Coming first, this check also keeps a finished child from using up an
  // injected failure.
  if (pid_ <= 0 || status_) return fail(os_error_text(ESRCH));
  if (take_signal_failure()) return fail(os_error_text(EPERM));
  if (::kill(pid_, signal_number) != 0) return fail(os_error_text(errno));
  return ok();
}

// The order matters: the group is signalled while the unreaped leader still holds the id. The
// second kill covers a child that does not lead a group of its own number, such as a forked one
// that has not reached setsid. The reap then blocks until the child has ended, and a status
// noticed earlier is kept.
void Child::kill_and_reap() {
  if (pid_ <= 0 || reaped_) return;
  kill_group();
  if (!status_) ::kill(pid_, SIGKILL);
  auto reaped = reap(pid_);
  if (!status_) status_ = reaped;
  reaped_ = true;
}

// With pid_ set to -1 the destructor has nothing left to kill. The returned id can be waited on
// only if the child's end had not been noticed; otherwise the child is already collected and the
// number may be reused.
pid_t Child::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !reaped_ && status_) {
    // The status was already taken; this only frees the process-table entry.
    (void)reap(pid_);
    reaped_ = true;
  }
  reaped_ = false;
  status_.reset();
  return std::exchange(pid_, -1);
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

// Each name has one slot, and a later entry replaces the earlier one in place. With A=1 and B=2
// inherited, A removed, then B=3 and A=4 set, the result is B=3, A=4.
std::vector<std::string> build_environment(const Environment& env) {
  std::vector<std::string> out;
  std::unordered_map<std::string, std::size_t> position;
  auto put = [&](std::string name, std::string entry) {
    if (auto found = position.find(name); found != position.end()) {
      // Wiped before the replacement, since the move assignment may free the old buffer with its
      // contents intact.
      wipe(out[found->second]);
      out[found->second] = std::move(entry);
    } else {
      position.emplace(std::move(name), out.size());
      out.push_back(std::move(entry));
    }
  };
  if (env.inherit) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      auto eq = text.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string name(text.substr(0, eq));
      bool removed = false;
      for (const auto& gone : env.remove) removed = removed || gone == name;
      if (!removed) put(std::move(name), std::string(text));
    }
  }
  for (const auto& [name, value] : env.set) {
    if (!valid_entry(name, value)) continue;
    // Built in one allocation: a value may be a key, and a growing string leaves its old buffer.
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    put(name, std::move(entry));
  }
  return out;
}

Result<std::string> find_program(const std::string& program, const std::string& path_value) {
  if (program.empty()) return fail(os_error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path_value.find(':', start);
    std::string folder = path_value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty part of the PATH means the current folder: "/a::/b" with program x tries /a/x, ./x
    // and /b/x in that order.
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(os_error_text(ENOENT));
}

Result<Child> spawn(const SpawnOptions& options) {
  ignore_sigpipe();
  if (auto checked = check_environment(options.env); !checked) return std::unexpected(checked.error());
  std::vector<std::string> env = build_environment(options.env);
  WipedEntries wiped(env);
  auto resolved = find_program(options.program, path_of(env));
  if (!resolved) return std::unexpected(resolved.error());

  auto in = plan_stream(options.stdin_mode, true);
  if (!in) return std::unexpected(in.error());
  auto out = plan_stream(options.stdout_mode, false);
  if (!out) return std::unexpected(out.error());
  auto err = plan_stream(options.stderr_mode, false);
  if (!err) return std::unexpected(err.error());

  SpawnActions actions;
  SpawnAttributes attributes;
  int rc = 0;
  // rc keeps the first error: once it is non-zero, the remaining steps are skipped. The child runs
  // the file actions in the order they are added here, so descriptors are copied to their targets
  // before the later closes can remove the sources.
  rc = rc ? rc : add_stream(actions.get(), options.stdin_mode, *in, 0);
  rc = rc ? rc : add_stream(actions.get(), options.stdout_mode, *out, 1);
  rc = rc ? rc : add_stream(actions.get(), options.stderr_mode, *err, 2);
  int first_free = 3;
  std::vector<bool> kept;
  for (const auto& [parent_fd, child_fd] : options.keep_fds) {
    rc = rc ? rc : posix_spawn_file_actions_adddup2(actions.get(), parent_fd, child_fd);
    first_free = std::max(first_free, child_fd + 1);
    if (child_fd >= 0) {
      kept.resize(std::max(kept.size(), static_cast<std::size_t>(child_fd) + 1));
      kept[static_cast<std::size_t>(child_fd)] = true;
    }
  }
  // Below the highest kept number the gaps are closed one by one (closing a descriptor that is
  // not open is no failure for posix_spawn); above it, all at once.
  for (int fd = 3; fd < first_free; ++fd) {
    // Kept numbers 3 and 6 make first_free 7: this loop closes 4 and 5, and closefrom takes 7 and
    // up. kept then has 7 elements, so each index used here is in range.
    if (!kept[static_cast<std::size_t>(fd)]) rc = rc ? rc : posix_spawn_file_actions_addclose(actions.get(), fd);
  }
  if (options.cwd) rc = rc ? rc : posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str());
  // Everything of ours is close-on-exec already; this also stops descriptors that a library
  // opened without that flag from reaching the child.
  rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(actions.get(), first_free);

  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  rc = rc ? rc : posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                                POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group numbered by the child's own pid, which kill_group depends on when it
  // signals -pid_.
  rc = rc ? rc : posix_spawnattr_setpgroup(attributes.get(), 0);
  rc = rc ? rc : posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  // Ignored signals stay ignored across exec: without this a child would inherit our ignored
  // SIGPIPE and never die of writing to a closed pipe.
  rc = rc ? rc : posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
  if (rc != 0) return fail(os_error_text(rc));

  std::vector<std::string> argv = argv_of(options);
  auto argv_pointers = pointers(argv);
  auto env_pointers = pointers(env);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, resolved->c_str(), actions.get(), attributes.get(), argv_pointers.data(),
                     env_pointers.data());
  if (rc != 0) return fail(os_error_text(rc));
  // Returning destroys the stream plans and so closes this process's copies of the child's pipe
  // ends. A write end left open here would keep a reader of the child's output from seeing end of
  // file.
  return Child::adopt(pid, std::move(in->parent_end), std::move(out->parent_end), std::move(err->parent_end));
}

Result<PtyChild> spawn_in_pty(const SpawnOptions& options, std::uint16_t rows, std::uint16_t cols) {
  ignore_sigpipe();
  if (auto checked = check_environment(options.env); !checked) return std::unexpected(checked.error());
  std::vector<std::string> env = build_environment(options.env);
  WipedEntries wiped(env);
  auto resolved = find_program(options.program, path_of(env));
  if (!resolved) return std::unexpected(resolved.error());

  std::string slave_name;
  auto master = open_pty_master(slave_name);
  if (!master) return std::unexpected(master.error());
  if (auto sized = resize_pty(master->get(), rows, cols); !sized) return std::unexpected(sized.error());
  UniqueFd slave(::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return fail(os_error_text(errno));
  // Reports a failed start: a successful exec closes the write end, so the parent reads end of
  // file, while a failure arrives as one int.
  auto error_pipe = fs::make_pipe();
  if (!error_pipe) return std::unexpected(error_pipe.error());

  std::vector<std::string> argv = argv_of(options);
  auto argv_pointers = pointers(argv);
  auto env_pointers = pointers(env);
  // The strings and pointer arrays are prepared before the fork, because allocating memory in the
  // child is not async-signal-safe.
  std::string cwd = options.cwd ? options.cwd->string() : std::string();
  const char* program = resolved->c_str();
  int slave_fd = slave.get();
  int error_fd = error_pipe->second.get();

  pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec: other threads of the parent may have held
    // locks at the moment of the fork.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) {
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      ::sigaction(s, &action, nullptr);
    }
    // TIOCSCTTY needs a session leader that has no controlling terminal, so setsid comes first. It
    // also makes the child lead a group of its own pid, as kill_group expects.
    if (::setsid() < 0) child_fail(error_fd, errno);
    if (::ioctl(slave_fd, TIOCSCTTY, 0) != 0) child_fail(error_fd, errno);
    for (int target = 0; target <= 2; ++target) {
      if (::dup2(slave_fd, target) < 0) child_fail(error_fd, errno);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(error_fd, errno);
    // error_fd has to stay open so that a failing exec can still be reported. If it is 5, the
    // calls below close 3 to 4 and then 6 and up.
    unsigned keep = static_cast<unsigned>(error_fd);
    close_from(3, keep - 1);
    close_from(keep + 1);
    ::execve(program, argv_pointers.data(), env_pointers.data());
    child_fail(error_fd, errno);
  }

  // The parent's write end must be closed before the read below; with it open, the read would
  // block after a successful exec instead of seeing end of file.
  error_pipe->second.reset();
  slave.reset();
  Child child = Child::adopt(pid);
  int child_error = 0;
  for (;;) {
    ssize_t got = ::read(error_pipe->first.get(), &child_error, sizeof child_error);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof child_error)) child_error = 0;
    break;
  }
  if (child_error != 0) {
    // Only reaps the child that could not run; the reason to report is the exec's error.
    base::ignore(child.wait());
    // The wait above has only recorded the end; the child's destructor collects it on this return.
    return fail(os_error_text(child_error));
  }
  return PtyChild{std::move(child), std::move(*master)};
}

Status resize_pty(int master_fd, std::uint16_t rows, std::uint16_t cols) {
  // Pixel sizes stay zero. When the size changes, the kernel sends SIGWINCH to the terminal's
  // foreground process group.
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &size) != 0) return fail(os_error_text(errno));
  return ok();
}

}  // namespace base::process
