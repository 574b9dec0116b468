#pragma once
// Runs one test again inside a private process-id namespace, where the test process is pid 1 and
// the next id handed out can be chosen (ns_last_pid): the reuse of an id, which takes a long time
// on a host, happens at once. Needs root (or the namespace's capabilities) and `unshare`.
//
//   TEST(Suite, Name) {
//     if (!pid_namespace::inside()) return pid_namespace::rerun_inside("Suite.Name");
//     ... the body, run as pid 1 of the namespace ...
//   }

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/fs/fd.hpp"
#include "base/process/process.hpp"

namespace pid_namespace {

inline constexpr const char* marker = "LOOMHALL_IN_PID_NAMESPACE";

inline bool inside() { return ::getpid() == 1 && std::getenv(marker) != nullptr; }

// Makes `pid` the next process id that this namespace hands out; false when it could not.
inline bool next_pid_is(pid_t pid) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  last << (pid - 1);
  last.flush();
  return static_cast<bool>(last);
}

namespace detail {
inline std::string run(const std::vector<std::string>& args, bool& success) {
  base::process::SpawnOptions options;
  options.program = "unshare";
  options.args = args;
  options.env.set = {{marker, "1"}};
  options.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::spawn(options);
  success = false;
  if (!child) return child.error();
  std::string out;
  char chunk[4096];
  for (;;) {
    auto got = base::fs::read_some(child->stdout_pipe().get(), chunk);
    if (!got || *got == 0) break;
    out.append(chunk, *got);
  }
  auto status = child->wait_for(std::chrono::seconds(300));
  success = status && *status && (*status)->success();
  return out;
}
}  // namespace detail

// Runs the test named `full_name` ("Suite.Name") of this binary as pid 1 of a new namespace and
// checks that it passed there. Skips when the namespace cannot be made here.
inline void rerun_inside(const std::string& full_name) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private PID namespace needs root";
  bool can = false;
  (void)detail::run({"--pid", "--fork", "--mount-proc", "true"}, can);
  if (!can) GTEST_SKIP() << "unshare --pid --fork --mount-proc is not possible here";
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  ASSERT_FALSE(error) << error.message();
  bool passed = false;
  const std::string out = detail::run(
      {"--pid", "--fork", "--mount-proc", self.string(), "--gtest_filter=" + full_name, "--gtest_brief=0"}, passed);
  EXPECT_TRUE(passed) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace pid_namespace
