#pragma once
// Waiting on what a real process does: the condition is asked again after a short pause until it
// holds or the deadline passes by the steady clock. A loaded machine is given the time itself, not
// a number of tries whose length grows and shrinks with the load.

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace test_support {

// True as soon as `holds()` is; false when it still does not once `limit` has passed (it is asked
// at least once after that, so a pause that overslept the deadline is not taken for an answer).
template <typename Condition>
bool wait_until(Condition&& holds, std::chrono::milliseconds limit,
                std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (holds()) return true;
    if (late) return false;
    std::this_thread::sleep_for(pause);
  }
}

// True once the process has ended as its parent sees it. A child of this process is asked without
// being reaped; another process has ended once it is gone or a zombie whose threads have all ended
// (the first thread of a process shows as a zombie while the others are still ending). A kill is
// sent at once but carried out a moment later, longer on a loaded machine.
inline bool process_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
  return text.empty() || (text.find("\nState:\tZ") != std::string::npos && text.find("\nThreads:\t1\n") != std::string::npos);
}

}  // namespace test_support
