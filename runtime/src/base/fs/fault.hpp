#pragma once
// A process-wide seam that makes one step of the file operations fail with a chosen errno.
// Tests run as root, where permissions cannot make a write fail; this is how they fail each
// step of an atomic write, a folder creation or a lock.

#include <functional>
#include <string>
#include <string_view>

namespace base::fs::fault {

enum class Step {
  CreateFolder,  // creating the parent folders
  CreateTemp,    // creating the temporary sibling
  Write,         // writing the bytes
  Flush,         // fsync of the written file
  Rename,        // moving the temporary file over the target
  OpenFolder,    // opening the containing folder after the rename
  FlushFolder,   // fsync of the containing folder
  Read,          // reading a file (read_bounded)
  Lock,          // taking an advisory lock
  OpenChecked,   // opening a file that was checked by its name (`open_checked`)
};

// One planned failure. `path_contains` limits it to paths containing that text (empty: all;
// every step of an atomic write is matched against its target path);
// `skip` lets that many matching calls succeed first; `times` is how many fail (-1: all).
struct Plan {
  Step step = Step::Write;
  int error = 5;  // EIO
  std::string path_contains;
  int skip = 0;
  int times = 1;
  // Runs when the step is reached, before it fails (with `error` 0 it does not fail): a test
  // changes the file system at that very moment, between a check and what follows it.
  std::function<void()> before;
};

// Arms a failure; plans add up.
void inject(Plan plan);
// Removes every armed failure.
void clear();
// Asks whether the step on this path must fail now; returns the errno to report, or 0.
int take(Step step, std::string_view path);

// Arms a plan for one scope and clears every plan when it ends.
class Scoped {
 public:
  explicit Scoped(Plan plan) { inject(std::move(plan)); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  ~Scoped() { clear(); }
};

std::string_view step_name(Step step);

}  // namespace base::fs::fault
