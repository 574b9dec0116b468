#pragma once
// The live terminals of plugin tabs: each terminal block of a shown tab runs its command line in
// a pseudo-terminal of its own, in the workspace folder, keyed by (workspace, plugin entry, block
// id). A block whose command line is unchanged keeps its terminal from frame to frame; one whose
// command line changes gets a new one, and the old process group is killed. Slots end when their
// block is no longer drawn, when their plugin entry goes or is switched off, and when the owner
// is dropped (every process group killed).
//
// Threads: only the user-interface thread touches this map; each terminal has its own reader and
// writer threads (terminal::Terminal), of which only the non-blocking calls are used here. This
// model draws nothing; plugin_terminals/terminal_hosts draws it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/process/env_pairs.hpp"
#include "base/result.hpp"
#include "terminal/terminal.hpp"
#include "terminal_view/terminal_view.hpp"

namespace storage {
struct Settings;
}

namespace plugin_terminals {

// One terminal of one tab; ordered by workspace, plugin entry, then block id (bytes).
struct Key {
  std::uint64_t workspace = 0;
  std::uint64_t plugin = 0;
  std::string block;
  auto operator<=>(const Key&) const = default;
};

struct Slot {
  terminal::Terminal terminal;
  std::string command;
  std::vector<std::string> args;
  terminal_view::Selection selection;
  // Receives the keyboard; at most one slot holds it.
  bool focused = false;
  // Drawn in the last frame: only a drawn terminal wakes the window for its output.
  bool drawn = false;
  // A refusal of the input typed or pasted into it.
  terminal_view::InputNotice notice;
};

// A tab with more terminal blocks than this starts none beyond it.
inline constexpr std::size_t max_per_tab = 32;
// A command line that could not start is tried again no sooner than this.
inline constexpr std::chrono::seconds retry_after{1};
inline constexpr std::string_view not_running = "terminal is not running";
inline constexpr std::string_view too_many = "a tab runs at most 32 terminals";

class PluginTerminals {
 public:
  explicit PluginTerminals(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}

  // Runs on the terminals' reader threads when a drawn terminal has new output or any ends.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

  // The terminal of the key running this command line: the one there when its command and
  // arguments are the same (even when it has ended), else a new one replacing it. A failed start
  // is not tried again for the same command line within `retry_after`; its error is given again.
  base::Result<std::uint64_t> ensure(const Key& key, const std::string& command, const std::vector<std::string>& args,
                                     const std::string& folder, const base::process::EnvPairs& env);
  Slot* get(const Key& key);

  // Records the exit of every ended terminal; true when a terminal shown again has output that
  // arrived while it was not drawn (the window should draw it).
  bool poll();
  bool any_running() const;

  // Keeps the tab's slots whose block id is listed; the rest of the tab's are stopped.
  void retain_blocks(std::uint64_t workspace, std::uint64_t plugin, const std::vector<std::string>& blocks);
  // Stops the slots whose workspace is gone, or whose plugin entry is gone, disabled or has its
  // tab switched off (a tab that is never drawn again would keep them forever).
  void retain_plugins(const storage::Settings& settings);

  // The slot whose terminal has this id (the first in key order); none for any other terminal.
  std::optional<std::pair<const Key*, Slot*>> by_id(std::uint64_t id);

  // Gives the keyboard to the key's slot alone.
  void focus_only(const Key& key);
  // Takes the keyboard from every slot outside the tab (workspace id, plugin entry id), or from
  // all when no tab is shown: keys never go to a terminal that is not on screen.
  void keep_focus_in(std::optional<std::pair<std::uint64_t, std::uint64_t>> tab);
  // The slot that holds the keyboard, if any: a click gives it to one slot at a time.
  Slot* focused();
  bool any_focused() const;

  std::size_t size() const { return slots_.size(); }
  const std::map<Key, Slot>& slots() const { return slots_; }

 private:
  struct Failure {
    std::string command;
    std::vector<std::string> args;
    base::MonoTime at;
    std::string error;
  };
  std::size_t in_tab(std::uint64_t workspace, std::uint64_t plugin) const;
  template <typename Drop>
  void drop_where(Drop drop);

  std::map<Key, Slot> slots_;
  std::map<Key, Failure> failures_;
  std::function<void()> wake_;
  const base::Clock* clock_;
};

}  // namespace plugin_terminals
