#pragma once
// Read-only Git inspection of a workspace folder: one bounded run of the outside "git" tool, the
// change listing with the selected file's diff or preview, and the process-wide cache that views
// ask every frame.
//
// Threads: `run` and `inspect` block their caller (each Git command for at most its time limit
// plus a short grace) and use two reader threads per command. `cached` never waits on Git: it
// answers from the cache and starts at most one refresh thread per key, at most 32 at once.
//
// A repository's own configuration can name programs (an fsmonitor hook, filter drivers) that Git
// would run as the desktop user while it is only being looked at; every command here switches
// them off, so inspecting a folder an agent wrote never runs what the agent put there.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "git_change_types/git_change_types.hpp"

namespace git_changes {

using base::Result;

using git_change_types::File;
using git_change_types::Listing;

inline constexpr std::size_t max_output = 1'048'576;
inline constexpr std::size_t max_preview = 1'048'576;
inline constexpr std::size_t max_error_chars = 1000;
inline constexpr std::size_t cache_capacity = 32;
inline constexpr std::chrono::milliseconds fresh_for{5000};

// How a command is run: the program (looked up on PATH when it has no "/") and the time limit.
// The process-wide settings can be swapped by tests (a scripted fake, a missing program, a short
// limit); the program's own code never changes them.
struct Runner {
  std::string program = "git";
  std::chrono::milliseconds limit{8000};
  // How long the readers may still drain the pipes after the limit, so that a helper that keeps
  // a pipe open cannot hold a run up.
  std::chrono::milliseconds grace{1000};
};
Runner runner();
void use_runner(Runner settings);

// Runs git with "--no-optional-locks", "--literal-pathspecs", the fsmonitor switched off and then
// `args`, in `folder`, with no standard input and "GIT_TERMINAL_PROMPT=0". Returns standard output
// (at most 1 MiB) or one sentence saying why not.
Result<std::string> run(const std::string& folder, const std::vector<std::string>& args);

// The files of a "status --porcelain=v1 -z" output, in Git's order.
Result<std::vector<File>> parse_status(std::string_view output);

// The change listing of the workspace folder and, with a selected file (a `path` of the listing),
// that file's diff or preview as `text`. Fails with one sentence.
Result<Listing> inspect(const std::string& folder, const std::optional<std::string>& selected);

using SharedListing = std::shared_ptr<const Listing>;
using Inspector = std::function<Result<Listing>(const std::string& folder, const std::optional<std::string>& selected)>;

// Answers at once from stored listings and refreshes a key in the background when its answer is
// older than 5 s. A listing is handed out shared and immutable, so asking twice a frame copies no
// diff text. The refresh threads hold the cache's state, not the cache, so dropping a cache with
// refreshes still running is safe.
class Cache {
 public:
  explicit Cache(Inspector inspector = inspect, base::Clock& clock = base::system_clock());
  SharedListing get(const std::string& folder, const std::optional<std::string>& selected);
  // Keys stored and refreshes running now (for tests and diagnostics).
  std::size_t size() const;
  std::size_t running() const;

  struct Entry {
    SharedListing listing;
    base::MonoTime updated;
    bool running = false;
  };
  using Key = std::pair<std::string, std::optional<std::string>>;
  struct State {
    Inspector inspector;
    base::Clock* clock;
    mutable std::mutex lock;
    std::map<Key, Entry> entries;
  };

 private:
  std::shared_ptr<State> state_;
};

// The process-wide cache over `inspect`.
SharedListing cached(const std::string& folder, const std::optional<std::string>& selected);

}  // namespace git_changes
