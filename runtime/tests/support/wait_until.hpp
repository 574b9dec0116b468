#pragma once
// Waiting on what a real process does: the condition is asked again after a short pause until it
// holds or the deadline passes by the steady clock. A loaded machine is given the time itself, not
// a number of tries whose length grows and shrinks with the load.

#include <chrono>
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

}  // namespace test_support
