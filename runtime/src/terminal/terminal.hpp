#pragma once
// One interactive pseudo-terminal run: a child process with the terminal as its controlling
// terminal, its output fed into an emulated screen, and its input sent through a bounded queue.
// Two detached named threads ("term-reader", "term-writer") do the blocking reads and writes, so
// no operation here waits for the child's input or output. The reader only reads and hands the
// output to a third thread, "term-screen", which feeds the emulator: a flood drains from the
// pseudo-terminal as fast as the program writes it while the emulator works on what came
// before. Dropping a Terminal waits for the child to end and for the screen thread, which leaves
// what is still queued. The screen thread publishes a finished copy of the screen whenever
// output pauses (and every few milliseconds while it floods); copies and text come from that
// copy and never wait for the emulator, while a resize or scroll waits at most for one small
// chunk of its work. While output floods, the screen thread fills the copies the view has let go
// of, so that neither thread allocates a copy per publish.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process/env_pairs.hpp"
#include "base/result.hpp"
#include "terminal/screen.hpp"

namespace terminal {

using base::process::EnvPairs;
using SharedSnapshot = std::shared_ptr<const Snapshot>;

class Terminal;
namespace detail {
// Marks the screen as broken, as a failure while holding its lock does; for tests.
void break_screen(Terminal& terminal);
// Holds the emulator's lock until the result is dropped, as the screen thread does while it
// feeds; for tests.
std::shared_ptr<void> hold_screen(Terminal& terminal);
}  // namespace detail

inline constexpr std::uint16_t initial_rows = 28;
inline constexpr std::uint16_t initial_columns = 90;
inline constexpr std::size_t scrollback_lines = 500;
inline constexpr std::size_t input_queue_capacity = 16;
inline constexpr std::size_t max_input_bytes = 16384;
// The sizes a terminal takes: a resize is held within them, and a replica of one refuses others.
inline constexpr std::uint16_t min_rows = 4;
inline constexpr std::uint16_t max_rows = 100;
inline constexpr std::uint16_t min_columns = 20;
inline constexpr std::uint16_t max_columns = 240;

class Terminal {
 public:
  static base::Result<Terminal> start(const std::string& program, const std::vector<std::string>& args,
                                      const std::filesystem::path& folder);
  static base::Result<Terminal> start_with_env(const std::string& program, const std::vector<std::string>& args,
                                               const std::filesystem::path& folder, const EnvPairs& env);

  Terminal(Terminal&&) noexcept;
  Terminal& operator=(Terminal&&) noexcept;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Stops the child and waits for it to end.
  ~Terminal();

  // Unique within a run, counted from 1.
  std::uint64_t id() const;
  // The child's process id until its exit is recorded.
  std::optional<std::uint32_t> process_id() const;
  // Records the child's exit if it has happened; never waits.
  void poll();
  // Ends the child and every process of its group.
  base::Status stop();
  // Queues input for the child without waiting.
  base::Status write(std::string_view bytes);
  // Held within `min_rows`..`max_rows` and `min_columns`..`max_columns`.
  base::Status resize(std::uint16_t rows, std::uint16_t columns);
  // Lines back from the live screen that the view shows, at most 500.
  void scroll(std::size_t offset);
  // The plain text of the rows in view; empty when the screen is unavailable.
  std::string screen() const;
  // A copy of the screen at the view's offset, as last published.
  base::Result<Snapshot> snapshot() const;
  // The published copy itself, shared instead of copied, for a view that reads it every frame:
  // taking it costs no copy and no wait. It never changes while it is held; the next publish
  // makes a new one.
  base::Result<SharedSnapshot> shared_snapshot() const;
  // A copy at another offset, for a viewer device; the local view's offset is left alone.
  base::Result<Snapshot> remote_snapshot(std::size_t offset) const;
  // Grows with every change to the emulated screen (output, size, the view's offset, the screen
  // breaking): while it stands still, a copy at any offset is the same as the last one. Read it
  // before taking the copy that it is to stand for.
  std::uint64_t screen_revision() const;
  // A viewer device owns the terminal's size for this long from now.
  void hold_remote_size(std::chrono::steady_clock::duration duration);
  bool remote_size_held() const;

  // Called on the screen thread after new output is published and when the output ends (the
  // child has most likely exited), so that an idle view needs no periodic repaint. It may run
  // after the terminal is dropped, so it must own what it uses, and it must not wait.
  void set_wake(std::function<void()> wake);
  // Whether a publish of new output calls the wake function (on by default). A terminal that is
  // not shown turns it off: its output changes nothing on screen, and the end of its output still
  // wakes. Turning it back on answers whether output was published while it was off, so that the
  // view draws what it missed.
  bool set_output_wakes(bool on);
  // Calls `wake` once, on the screen thread, after the next publish of new output (or when the
  // output ends), whether or not output wakes are on; a later call replaces one not yet made. The
  // same rules as for `set_wake` hold.
  void wake_on_next_output(std::function<void()> wake);

  // "Success", "Exited with code {n}" or "Terminated by {signal}" once the exit is recorded.
  const std::optional<std::string>& exit_status() const;
  // True exactly when the child exited with code 0; absent until the exit is recorded.
  std::optional<bool> exit_success() const;
  // Every process has closed the terminal and its last output is on the published screen, so
  // `screen` shows what the child left behind.
  bool output_ended() const;
  // The size last applied to the pseudo-terminal and the screen.
  std::pair<std::uint16_t, std::uint16_t> size() const;

 private:
  struct Impl;
  friend void detail::break_screen(Terminal& terminal);
  friend std::shared_ptr<void> detail::hold_screen(Terminal& terminal);
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace terminal
