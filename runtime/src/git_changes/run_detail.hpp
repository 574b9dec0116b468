#pragma once
// The raw outcome of one Git run, before it is judged into output or a sentence; the listing
// needs it where an exit code other than 0 is an answer (a configuration query that finds nothing).

#include <string>
#include <vector>

#include "base/process/process.hpp"
#include "base/result.hpp"

namespace git_changes::detail {

using base::Result;

struct Outcome {
  base::process::ExitStatus status;
  bool timed_out = false;
  std::string stdout_bytes;  // at most 1 MiB + one read chunk
  std::string stderr_bytes;
};

// Fails only when Git cannot be started or its output cannot be read.
Result<Outcome> run_raw(const std::string& folder, const std::vector<std::string>& args);
// The output, or the sentence of the first failure: time-out, exit status, size.
Result<std::string> judge(Outcome outcome);

}  // namespace git_changes::detail
