#pragma once
// A mode of the test program itself: a manager host that records and dispatches one command from
// another device, waits until that is on disk, and dies by SIGKILL. The durability test starts
// the program in this mode and reopens what the killed host left behind.

#include <optional>
#include <string>
#include <vector>

namespace remote_commands_test {

// Runs the mode and returns the exit code when the arguments ask for it; none otherwise. A host
// that got as far as the kill never returns.
std::optional<int> run_killed_host_mode(const std::vector<std::string>& args);

}  // namespace remote_commands_test

namespace remote_host_test {

// The same for the host's request loop: a host killed while the operation of a command runs.
std::optional<int> run_killed_loop_mode(const std::vector<std::string>& args);

}  // namespace remote_host_test
