/*
 * Wraps flock in a movable owner: open creates the descriptor, try_lock makes one non-blocking
 * attempt, and lock_for repeats that attempt until a deadline. Contention is an ordinary false,
 * while other failures carry the system's text. Injected faults follow the same split.
 */
#include "base/fs/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/fs/fault.hpp"

namespace base::fs {
namespace {

int lock_operation(LockMode mode) { return mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH; }

}  // namespace

Result<FileLock> FileLock::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd) return fail(os_error_text(errno));
  return FileLock(std::move(fd), path.native());
}

Result<bool> FileLock::try_lock(LockMode mode) {
  // A default-made or moved-from lock has no descriptor and reports EBADF.
  if (!fd_) return fail(os_error_text(EBADF));
  if (int injected = fault::take(fault::Step::Lock, path_)) {
    if (injected == EWOULDBLOCK) return false;
    return fail(os_error_text(injected));
  }
  for (;;) {
    if (::flock(fd_.get(), lock_operation(mode) | LOCK_NB) == 0) {
      locked_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail(os_error_text(errno));
  }
}

Result<bool> FileLock::lock_for(std::chrono::milliseconds timeout, LockMode mode) {
  // flock has no time-out of its own; poll with a short, growing pause instead of blocking
  // a thread in the kernel where nothing could stop it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto taken = try_lock(mode);
    // Success and errors both end the wait; only a lock held elsewhere is worth another try.
    if (!taken || *taken) return taken;
    // Tested after the attempt, so a zero time-out still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void FileLock::unlock() {
  if (fd_ && locked_) ::flock(fd_.get(), LOCK_UN);
  locked_ = false;
}

}  // namespace base::fs
