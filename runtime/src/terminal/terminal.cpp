#include "terminal/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <mutex>
#include <system_error>
#include <utility>

#include "accounts/environment_filters.hpp"
#include "base/channel.hpp"
#include "base/fs/fd.hpp"
#include "base/process/process.hpp"
#include "base/text.hpp"
#include "base/trace.hpp"
#include "base/worker.hpp"
#include "profile/child_environment.hpp"
#include "profile/profile.hpp"

namespace terminal {

namespace {

constexpr std::string_view screen_unavailable = "Terminal screen unavailable";
// One read of the terminal's output. Linux hands over at most its line discipline's 4 KiB per
// read of a pseudo-terminal; the rest is room for a read that catches up.
constexpr std::size_t read_bytes = 8 * 1024;
// Reads on their way from the reader to the emulator: while the emulator is behind, the reader
// goes on reading as fast as the program writes, up to this many reads ahead.
constexpr std::size_t chunks_ahead = 32;
// A shown terminal's reader reads on while that queue is full, up to this many bytes more: the
// emulator's pauses (a copy for the view, a frame that takes the processors) then no longer hold
// the program up, and its output waits for the emulator when it comes back. A hidden terminal's
// reader does not: its floods are to leave the processors to the window.
constexpr std::size_t catch_up_bytes = 4 * 1024 * 1024;
// While it holds such output and the program pauses, it looks for room in the queue this often.
constexpr auto catch_up_look = std::chrono::milliseconds(1);
// The emulator feeds such a gathered chunk this much at a time, publishing in between.
constexpr std::size_t publish_slice = 64 * 1024;
// Emptied reads kept for the reader's next ones while output keeps coming; more are freed.
constexpr std::size_t spare_chunks = 8;
// While output keeps coming, the screen thread looks for it on a schedule of its own, every tick,
// instead of being woken for each read: the program's output only drains as fast as the reader
// comes back to its next read, and waking a sleeping thread made each of its rounds a quarter
// longer. The reader still wakes it once this many reads wait. The schedule starts when a read
// follows the last one within a tick; after two ticks without output the thread sleeps until the
// next read wakes it, so an idle terminal costs nothing and the first output after a pause (a
// key's echo) is taken at once.
constexpr auto listen_tick = std::chrono::milliseconds(1);
constexpr int listen_ticks = 2;
constexpr std::size_t wake_at_chunks = 8;

std::atomic<std::uint64_t> NEXT_TERMINAL{1};

// Credentials of every provider that a saved account's own home replaces.
constexpr const char* isolated_account_removals[] = {
    "OPENAI_API_KEY",    "CODEX_API_KEY",        "CODEX_ACCESS_TOKEN",
    "CURSOR_API_KEY",    "CURSOR_AUTH_TOKEN",    "KIRO_API_KEY",
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
};

// Bytes fed to the emulator per hold of its lock: with every line a full-screen scroll (`yes ''`
// on a large terminal) this is a few milliseconds, the longest a resize or scroll waits.
constexpr std::size_t lock_chunk = 512;
// While output keeps coming, a finished copy of the screen is published this often; once it
// stops, at once.
constexpr auto publish_gap = std::chrono::milliseconds(8);
// While output keeps coming, the shown view is woken at most this often, so it draws a flood 40
// times a second instead of the display's 60: a flood scrolls faster than anyone reads, its motion
// still looks continuous at 40, and a software renderer's frames take a third less of the
// processors that the emulator needs to keep up with the program. The first output after a pause
// (a key's echo) wakes the view at once, and the last before one within this gap.
constexpr auto flood_wake_gap = std::chrono::milliseconds(25);

// Copies of the screen that nobody holds any more, kept for the next publish: while a terminal
// floods, the screen thread fills the copy the view has just let go of instead of a new block (on a
// large screen, touching fresh memory costs more than the copy itself). Shared with the copies
// handed out, which come back here when their last holder drops them, on whichever thread.
struct SpareCopies {
  std::mutex mutex;
  std::unique_ptr<Snapshot> spare;
  // Off once the output pauses: an idle terminal keeps its published copy only.
  bool keep = true;

  std::unique_ptr<Snapshot> take() {
    std::lock_guard lock(mutex);
    return std::move(spare);
  }

  void set_keep(bool on) {
    std::unique_ptr<Snapshot> dropped;
    std::lock_guard lock(mutex);
    keep = on;
    if (!on) dropped = std::move(spare);
  }  // the lock is released before `dropped` is freed
};

// Emptied reads that the screen thread hands back to the reader, whose next reads fill them instead
// of new blocks. Kept only while output keeps coming (the screen thread's schedule is on) and
// freed once it pauses, so that an idle terminal holds none.
class SpareReads {
 public:
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    if (reads_.empty()) return std::nullopt;
    std::string read = std::move(reads_.back());
    reads_.pop_back();
    return read;
  }

  void put(std::string read) {
    std::lock_guard lock(mutex_);
    // A chunk that caught up with a flood is larger than a read: freed.
    if (reads_.size() < spare_chunks && read.capacity() <= 2 * read_bytes) reads_.push_back(std::move(read));
  }

  void drop() {
    std::vector<std::string> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(reads_);
  }  // the lock is released before `dropped` is freed

 private:
  std::mutex mutex_;
  std::vector<std::string> reads_;
};

struct ReturnCopy {
  std::shared_ptr<SpareCopies> spares;
  void operator()(const Snapshot* copy) const {
    // Made as a writable Snapshot in `SharedScreen::publish_locked`.
    std::unique_ptr<Snapshot> owned(const_cast<Snapshot*>(copy));
    std::lock_guard lock(spares->mutex);
    if (spares->keep && !spares->spare) spares->spare = std::move(owned);
  }
};

// The emulator, the screen thread's share of it, and the copy that the user-interface thread
// draws from.
struct SharedScreen {
  // Guards `screen` and `broken`. `broken` is set when a holder failed while holding the lock;
  // the screen is unavailable from then on. The screen thread holds it for one chunk at a time and
  // steps aside while another thread announces in `waiting` that it wants it.
  std::mutex mutex;
  bool broken = false;
  Screen screen{initial_rows, initial_columns, scrollback_lines};
  std::atomic<int> waiting{0};
  // The screen thread took the last output and published it: every process has closed the
  // terminal.
  std::atomic<bool> output_ended{false};
  // The terminal is being dropped: the screen thread leaves what is still queued.
  std::atomic<bool> stopping{false};
  // Counts the changes made to `screen` (output fed, size set, view moved, the screen broken);
  // raised under `mutex` once the change is made, so that a copy taken after reading a count
  // holds at least the changes it counts.
  std::atomic<std::uint64_t> revision{0};
  void changed_locked() { revision.fetch_add(1, std::memory_order_release); }

  // Held only to swap or copy the pointer and the wake function, never while working on the
  // screen, so the screen thread never makes the user-interface thread wait.
  std::mutex published_mutex;
  std::shared_ptr<const Snapshot> published;  // none once the screen is broken
  std::function<void()> wake;
  // Called once, by the next publish of new output whether or not `output_wakes` is on, then
  // dropped: for a reader of the screen that waits for an answer to the input it sent.
  std::function<void()> next_output;
  // Publishes of new output call `wake` only while this is on; one made while it is off is
  // noted in `missed`.
  std::atomic<bool> output_wakes{true};
  std::atomic<bool> missed{false};
  std::shared_ptr<SpareCopies> spares = std::make_shared<SpareCopies>();

  // Under `mutex`: copies the screen at the view's offset and makes it the one drawn.
  void publish_locked() {
    std::shared_ptr<const Snapshot> copy;
    if (!broken) {
      std::unique_ptr<Snapshot> buffer = spares->take();
      if (!buffer) buffer = std::make_unique<Snapshot>();
      screen.snapshot_into(*buffer);
      // Should the shared pointer fail to allocate, it hands the buffer to its deleter.
      copy = std::shared_ptr<const Snapshot>(buffer.release(), ReturnCopy{spares});
    }
    {
      std::lock_guard lock(published_mutex);
      published.swap(copy);
    }
    // `copy` holds the previous one now: let go of here, not while a copy might wait for the
    // lock.
  }

  void call_wake() {
    std::function<void()> fn;
    {
      std::lock_guard lock(published_mutex);
      fn = wake;
    }
    if (fn) fn();
  }

  void call_next_output() {
    std::function<void()> fn;
    {
      std::lock_guard lock(published_mutex);
      fn.swap(next_output);
    }
    if (fn) fn();
  }

  // Runs `fn` on the screen under its lock and, when it changed what the view shows, publishes
  // the result; false when the screen is unavailable. For the user-interface thread: the screen thread
  // lets it in within one chunk.
  template <class Fn>
  bool with_screen(Fn&& fn, bool changes_view) {
    waiting.fetch_add(1, std::memory_order_acq_rel);
    std::unique_lock lock(mutex);
    waiting.fetch_sub(1, std::memory_order_acq_rel);
    if (broken) return false;
    try {
      fn(screen);
      if (changes_view) {
        changed_locked();
        publish_locked();
      }
    } catch (...) {
      broken = true;
      changed_locked();
      publish_locked();
      return false;
    }
    return true;
  }
};

base::Result<base::fs::UniqueFd> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::fail(base::fs::os_error_text(errno));
  return base::fs::UniqueFd(copy);
}

// Answers to the program's queries go back through the screen thread's own handle, but only when the
// terminal's input has room: a program that stopped reading must not stall the output.
void send_replies(int fd, std::string_view replies) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
  // A terminal whose input has closed has no use for the answers.
  base::ignore(base::fs::write_all(fd, replies));
}

// Feeds one read's bytes in chunks, each under the lock; false once the screen is broken.
bool feed(SharedScreen& shared, std::string_view bytes, std::string& replies) {
  for (std::size_t at = 0; at < bytes.size(); at += lock_chunk) {
    // Unfair locks favour the thread that just let go: without stepping aside, a flood keeps
    // a resize waiting for as long as it lasts.
    while (shared.waiting.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    std::lock_guard lock(shared.mutex);
    if (shared.broken) return false;
    try {
      shared.screen.feed(bytes.substr(at, lock_chunk));
      shared.changed_locked();
      replies += shared.screen.take_replies();
    } catch (...) {
      shared.broken = true;
      shared.changed_locked();
      shared.publish_locked();
      return false;
    }
  }
  return true;
}

// `more` tells whether output is still coming: while it is, copies that the view lets go of are
// kept for the next publish; once it pauses, they are freed. `flooding` says the publish is one of
// a flood's, made while output keeps coming: it wakes the view only once `flood_wake_gap` has
// passed since the last wake, and otherwise leaves the wake owed until the output pauses.
struct Wakes {
  std::chrono::steady_clock::time_point last;
  bool owed = false;

  void wake(SharedScreen& shared) {
    last = std::chrono::steady_clock::now();
    owed = false;
    base::diag::trace("terminal: output wakes the view");
    shared.call_wake();
  }
};

void publish(SharedScreen& shared, bool more, bool flooding, Wakes& wakes) {
  {
    std::lock_guard lock(shared.mutex);
    try {
      // Held through a flood's short gaps too: storing the held lines and unmapping their region
      // at each would interrupt every processor the program runs on. Only a shown terminal holds
      // them: sixteen hidden floods writing whole rows of cells wear out the caches that the
      // window's frames need, and their speed matters less than their memory.
      shared.screen.set_flooding(flooding && shared.output_wakes.load());
      shared.publish_locked();
    } catch (...) {
      shared.broken = true;
      shared.publish_locked();
    }
  }
  // After the publish, which may use a spare kept so far.
  shared.spares->set_keep(more);
  shared.call_next_output();
  // Noted before the check: a view that turns the wakes on in between finds the note.
  shared.missed.store(true);
  if (!shared.output_wakes.load()) return;
  // Publishes come a little over `publish_gap` apart: the one nearest the gap wakes.
  if (flooding && std::chrono::steady_clock::now() - wakes.last + publish_gap / 2 < flood_wake_gap) {
    wakes.owed = true;
    return;
  }
  wakes.wake(shared);
}

// The output has paused: the screen lets go of what it keeps while output floods.
void settle(SharedScreen& shared) {
  std::lock_guard lock(shared.mutex);
  if (shared.broken) return;
  try {
    shared.screen.set_flooding(false);
  } catch (...) {
    shared.broken = true;
    shared.changed_locked();
    shared.publish_locked();
  }
}

// How far below the program's other threads a hidden terminal's reader and screen threads are
// scheduled: sixteen agents flooding their terminals keep every processor busy, and the window's
// frames, the shown terminal and the keys typed into a terminal (its writer thread keeps the
// program's level) come first. As far down as Linux goes: at ten steps the scheduler weighs a
// thread at a tenth of one at the program's level, so the thirty-two threads of sixteen floods
// still weighed as much as three of the window's, and the kernel's own work of passing their
// output through the terminals grew with what they took. A hidden terminal still takes every
// processor that is free. The threads start at the program's level and the screen thread
// steps down with the first output it takes while the terminal is not shown; the reader follows
// at its next read. Linux lets a thread lower its own priority, but not raise it again without
// privilege: once such a terminal is shown again, each of its output threads hands its loop to a
// new thread that the view starts, at the view's level (`Relay`), so the terminal the user watches
// keeps the emulator its share beside the window's drawing.
constexpr int output_niceness = 19;

// Set by the screen thread once it has stepped down, by the reader once it has followed.
struct OutputLevel {
  std::atomic<bool> lowered{false};
  std::atomic<bool> reader_lowered{false};
};

// Takes an output thread's loop over to a thread at the level of the one that asks. `ask` starts
// the new thread, which waits for the loop; the output thread looks at `asked` at the top of each
// round and hands its loop over with `hand_over`, or, ending without, lets the waiting thread end
// with `close`.
template <class Loop>
class Relay {
 public:
  using Start = std::function<base::Status(base::Receiver<std::unique_ptr<Loop>>)>;

  // From the view's thread. False when a thread already waits, the loop has ended, or the start
  // failed (the loop then goes on where it runs).
  bool ask(const Start& start) {
    std::lock_guard lock(mutex_);
    if (closed_ || waiting_) return false;
    auto [sender, receiver] = base::bounded<std::unique_ptr<Loop>>(1);
    if (!start(std::move(receiver))) return false;
    waiting_ = std::move(sender);
    asked_.store(true, std::memory_order_release);
    return true;
  }

  bool asked() const { return asked_.load(std::memory_order_acquire); }

  void hand_over(std::unique_ptr<Loop> loop) {
    std::lock_guard lock(mutex_);
    asked_.store(false, std::memory_order_relaxed);
    if (waiting_) base::ignore(waiting_->try_send(std::move(loop)));
    waiting_.reset();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    asked_.store(false, std::memory_order_relaxed);
    waiting_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<base::Sender<std::unique_ptr<Loop>>> waiting_;
  std::atomic<bool> asked_{false};
  bool closed_ = false;
};

// Runs `loop` and the loops it hands over to: the body of an output thread, first or relayed.
template <class Loop>
void run_loop(std::unique_ptr<Loop> loop) {
  std::shared_ptr<Relay<Loop>> relay = loop->relay;
  if (loop->run()) {
    relay->hand_over(std::move(loop));
  } else {
    // Dropped before the relay lets a waiting thread go: the loop's ends close with it.
    loop.reset();
    relay->close();
  }
}

template <class Loop>
void run_relayed(base::Receiver<std::unique_ptr<Loop>> from) {
  if (auto loop = from.recv()) run_loop(std::move(*loop));
}

// True once the program's output can be read (or has ended) within `wait`.
bool readable_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

// Only reads, so that the program's output drains as fast as from a bare pseudo-terminal while
// the screen thread emulates what came before. An empty chunk tells the screen thread that the
// output has ended. `listening` is on while the screen thread looks for reads on its own schedule.
struct ReaderLoop {
  base::Sender<std::string> chunks;
  std::shared_ptr<SpareReads> spares;
  std::shared_ptr<const std::atomic<bool>> listening;
  std::shared_ptr<OutputLevel> level;
  base::fs::UniqueFd fd;
  std::shared_ptr<Relay<ReaderLoop>> relay = std::make_shared<Relay<ReaderLoop>>();
  bool lowered = false;
  std::string behind;

  // True when the loop is to go on in another thread.
  bool run() {
    // A thread that takes the loop over runs at the level of the view that started it.
    lowered = false;
    level->reader_lowered.store(false, std::memory_order_relaxed);
    const auto wake = [&](std::size_t queued) {
      return queued >= wake_at_chunks || !listening->load(std::memory_order_relaxed);
    };
    for (;;) {
      if (relay->asked()) return true;
      if (!lowered && level->lowered.load(std::memory_order_relaxed)) {
        base::lower_this_thread(output_niceness);
        lowered = true;
        level->reader_lowered.store(true, std::memory_order_relaxed);
      }
      // Output the emulator has no room for yet waits here, and goes as one chunk once there is
      // room; until then the reader goes on taking what the program writes, up to `catch_up_bytes`.
      while (!behind.empty()) {
        auto sent = chunks.offer_waking_if(behind, wake);
        if (!sent) return false;
        if (*sent) {
          behind = std::string();
          break;
        }
        if (relay->asked()) return true;
        if (readable_within(fd.get(), catch_up_look)) break;
      }
      std::string buffer;
      if (auto spare = spares->take()) buffer = std::move(*spare);
      ssize_t n = 0;
      buffer.resize_and_overwrite(read_bytes, [&](char* data, std::size_t size) {
        do {
          n = ::read(fd.get(), data, size);
        } while (n < 0 && errno == EINTR);
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t{0};
      });
      // End of input, or EIO once every process has closed the terminal.
      if (n <= 0) break;
      if (lowered) {
        // Hidden now: what was gathered while it was shown goes first, and from here on the
        // reader waits while the screen thread is a whole queue behind; fails once it has gone.
        if (!behind.empty()) {
          behind += buffer;
          buffer = std::exchange(behind, std::string());
        }
        if (!chunks.send_waking_if(std::move(buffer), wake)) return false;
        continue;
      }
      // A shown terminal's reader keeps reading while the emulator is behind, so that the program
      // is not held up by the emulator's pauses (a copy for the view, a frame that takes the
      // processors), and the emulator finds the output waiting when it comes back.
      if (behind.empty()) {
        behind = std::move(buffer);
      } else {
        behind += buffer;
        buffer.clear();
        spares->put(std::move(buffer));
      }
      auto sent = chunks.offer_waking_if(behind, wake);
      if (!sent) return false;
      if (*sent) {
        behind = std::string();
      } else if (behind.size() + read_bytes > catch_up_bytes) {
        if (!chunks.send_waking_if(std::move(behind), wake)) return false;
        behind = std::string();
      }
    }
    if (!behind.empty() && !chunks.send(std::move(behind))) return false;
    base::ignore(chunks.send(std::string()));
    return false;
  }
};

// Feeds the reader's chunks to the emulator and publishes the screen; `fd` carries the
// emulator's answers back to the program.
struct ScreenLoop {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<SharedScreen> shared;
  base::Receiver<std::string> chunks;
  std::shared_ptr<SpareReads> spares;
  std::shared_ptr<std::atomic<bool>> listening;
  std::shared_ptr<OutputLevel> level;
  base::fs::UniqueFd fd;
  std::shared_ptr<Relay<ScreenLoop>> relay = std::make_shared<Relay<ScreenLoop>>();
  bool unpublished = false;
  Clock::time_point last_publish{};
  Wakes wakes;
  Clock::time_point last_chunk{};
  int quiet_ticks = 0;
  std::string replies;

  // True when the loop is to go on in another thread.
  bool run() {
    for (;;) {
      if (relay->asked()) return true;
      std::string chunk;
      const bool listen = listening->load(std::memory_order_relaxed);
      if (listen || unpublished) {
        // Publish once the output pauses, and while it keeps coming, at most every gap: a copy
        // per read would cost a flood more than the emulation itself.
        Clock::time_point deadline = Clock::time_point::max();
        if (listen) deadline = Clock::now() + listen_tick;
        if (unpublished) deadline = std::min(deadline, last_publish + publish_gap);
        auto next = chunks.recv_until(deadline);
        if (!next && next.error() == base::RecvTimeoutError::Timeout) {
          if (unpublished && Clock::now() >= last_publish + publish_gap) {
            publish(*shared, false, false, wakes);
            unpublished = false;
            last_publish = Clock::now();
          } else if (wakes.owed && !unpublished) {
            // The flood's last copy went out without a wake and the output has paused: shown once
            // the gap has passed. Until then the thread keeps looking every tick.
            if (Clock::now() - wakes.last + publish_gap / 2 >= flood_wake_gap) {
              if (shared->output_wakes.load()) wakes.wake(*shared);
              wakes.owed = false;
            }
          } else if (listen && !unpublished && ++quiet_ticks >= listen_ticks) {
            // Before the wait below takes the channel's lock: the reader's next send sees it.
            listening->store(false, std::memory_order_relaxed);
            spares->drop();
            settle(*shared);
          }
          continue;
        }
        if (!next) break;
        chunk = std::move(*next);
      } else {
        auto next = chunks.recv();
        if (!next) break;
        chunk = std::move(*next);
      }
      // Output that keeps coming: a program printing now and then is woken for each line, as
      // ticks after each would cost it more than the wakes.
      const Clock::time_point now = Clock::now();
      if (!listen && now - last_chunk < listen_tick) listening->store(true, std::memory_order_relaxed);
      last_chunk = now;
      quiet_ticks = 0;
      if (shared->stopping.load(std::memory_order_acquire)) return false;
      if (chunk.empty()) break;
      if (!level->lowered.load(std::memory_order_relaxed) && !shared->output_wakes.load()) {
        base::lower_this_thread(output_niceness);
        level->lowered.store(true, std::memory_order_relaxed);
      }
      // A chunk the reader gathered while the emulator was behind is fed a slice at a time, and
      // the view gets its copies in between as it does between reads.
      bool fed = true;
      for (std::size_t at = 0; at < chunk.size(); at += publish_slice) {
        if (at > 0 && shared->stopping.load(std::memory_order_acquire)) return false;
        fed = feed(*shared, std::string_view(chunk).substr(at, publish_slice), replies);
        if (!fed) break;
        unpublished = true;
        if (!replies.empty()) {
          send_replies(fd.get(), replies);
          replies.clear();
        }
        if (Clock::now() - last_publish >= publish_gap) {
          const bool more = chunks.size() > 0 || at + publish_slice < chunk.size();
          publish(*shared, more, more || listening->load(std::memory_order_relaxed), wakes);
          unpublished = false;
          last_publish = Clock::now();
        }
      }
      // Emptied, the chunk keeps its memory for one of the reader's next reads while output keeps
      // coming; a read now and then is freed.
      if (listening->load(std::memory_order_relaxed)) {
        chunk.clear();
        spares->put(std::move(chunk));
      }
      if (!fed) break;
    }
    if (unpublished) publish(*shared, false, false, wakes);
    settle(*shared);
    shared->output_ended.store(true);
    // The child has most likely ended: its owner polls for the status on the next frame.
    shared->call_wake();
    shared->call_next_output();
    return false;
  }
};

void run_writer(base::Receiver<std::string> input, base::fs::UniqueFd fd) {
  while (std::optional<std::string> message = input.recv()) {
    // A pseudo-terminal keeps no user-space buffer, so a complete write is also flushed.
    if (!base::fs::write_all(fd.get(), *message)) return;
  }
}

}  // namespace

struct Terminal::Impl {
  std::shared_ptr<SharedScreen> screen;
  base::process::Child child;
  base::fs::UniqueFd master;  // kept for resizing only
  base::Sender<std::string> input;
  // The screen thread, and a way into its queue to tell it to stop. A screen thread that handed
  // its loop over ends by itself and is joined with the next hand-over or at the end; the last
  // is the one that runs the loop, or waits for it.
  std::vector<base::Worker> screen_workers;
  base::Sender<std::string> screen_nudge;
  std::shared_ptr<OutputLevel> level;
  std::shared_ptr<Relay<ScreenLoop>> screen_relay;
  std::shared_ptr<Relay<ReaderLoop>> reader_relay;
  std::optional<std::string> exit_status;
  std::optional<bool> exit_success;
  std::uint16_t rows = initial_rows;
  std::uint16_t columns = initial_columns;
  std::optional<std::chrono::steady_clock::time_point> remote_hold_until;
  std::uint64_t id = 0;

  ~Impl() {
    // A terminal that will not take the hang-up is killed just below.
    base::ignore(stop());
    // Kills what is left of the group and reaps the child.
    child.kill_and_reap();
    // The queue closes before the master side, so the writer ends on its own.
    input.close();
    stop_screen_thread();
  }

  // The reader is left to end on its own: a process that escaped the group may keep the
  // terminal open, and its read with it. The screen thread leaves its queue at the next chunk,
  // and once it is gone the reader's next hand-over fails and ends the reader too.
  // A thread waiting to take the loop over ends once the loop's thread has ended without handing
  // it over.
  void stop_screen_thread() {
    if (screen_workers.empty()) return;
    screen->stopping.store(true, std::memory_order_release);
    // A full queue needs no nudge: the thread is not waiting, and sees the flag with its next
    // chunk.
    base::ignore(screen_nudge.try_send(std::string()));
    for (base::Worker& worker : screen_workers) worker.join();
    screen_workers.clear();
  }

  // The terminal is shown: output threads that stepped down while it was hidden hand their loops
  // to threads started here, at the view's level. Best effort: a thread that cannot start leaves
  // the loop where it runs.
  void raise_output() {
    if (level->lowered.load(std::memory_order_relaxed) && !screen_workers.empty()) {
      screen_relay->ask([this](base::Receiver<std::unique_ptr<ScreenLoop>> from) -> base::Status {
        auto started = base::start_joined_worker("term-screen", &run_relayed<ScreenLoop>, std::move(from));
        if (!started) return base::fail(started.error());
        // The new thread runs at this level: the reader, taken over too, stays up with it.
        level->lowered.store(false, std::memory_order_relaxed);
        // Those before the running one have handed over and ended.
        for (std::size_t i = 0; i + 1 < screen_workers.size(); ++i) screen_workers[i].join();
        screen_workers.erase(screen_workers.begin(), screen_workers.end() - 1);
        screen_workers.push_back(std::move(*started));
        return base::ok();
      });
    }
    if (level->reader_lowered.load(std::memory_order_relaxed)) {
      reader_relay->ask([](base::Receiver<std::unique_ptr<ReaderLoop>> from) {
        return base::start_worker("term-reader", &run_relayed<ReaderLoop>, std::move(from));
      });
    }
  }

  void poll() {
    if (exit_status) return;
    auto waited = child.try_wait();
    if (!waited || !*waited) return;
    const base::process::ExitStatus& status = **waited;
    exit_success = status.success();
    exit_status = status.describe();
  }

  base::Status stop() {
    poll();
    if (exit_status) return base::ok();
    child.kill_group();
    if (auto killed = child.signal(SIGKILL); !killed) return killed;
    poll();
    return base::ok();
  }

  bool with_screen(auto&& fn, bool changes_view = true) const { return screen->with_screen(fn, changes_view); }

  std::shared_ptr<const Snapshot> published() const {
    std::lock_guard lock(screen->published_mutex);
    return screen->published;
  }
};

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Terminal::Terminal(Terminal&&) noexcept = default;
Terminal& Terminal::operator=(Terminal&&) noexcept = default;
Terminal::~Terminal() = default;

base::Result<Terminal> Terminal::start(const std::string& program, const std::vector<std::string>& args,
                                       const std::filesystem::path& folder) {
  return start_with_env(program, args, folder, {});
}

base::Result<Terminal> Terminal::start_with_env(const std::string& program, const std::vector<std::string>& args,
                                                const std::filesystem::path& folder, const EnvPairs& env) {
  auto child_env = profile::child_environment(env);
  if (!child_env) return base::fail(child_env.error());
  if (base::text::is_blank(program)) return base::fail("Choose an executable");
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return base::fail("Project folder does not exist");

  base::process::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.cwd = folder;
  const bool candidate = profile::active() != nullptr;
  const bool isolated = base::process::has_env(*child_env, profile::isolated_account_variable);
  const bool opencode = base::process::has_env(*child_env, "MORVANE_OPENCODE_ACCOUNT");
  if (candidate || opencode) {
    const accounts::InheritedEnvironment inherited = accounts::current_environment();
    if (candidate) options.env.remove = accounts::candidate_removals(inherited);
    if (opencode) {
      auto more = accounts::opencode_removals(inherited);
      options.env.remove.insert(options.env.remove.end(), more.begin(), more.end());
    }
  }
  if (isolated) {
    options.env.remove.insert(options.env.remove.end(), std::begin(isolated_account_removals),
                              std::end(isolated_account_removals));
  }
  options.env.set.reserve(child_env->size() + 1);
  options.env.set.emplace_back("TERM", "xterm-256color");
  options.env.set.insert(options.env.set.end(), child_env->begin(), child_env->end());

  auto spawned = base::process::spawn_in_pty(options, initial_rows, initial_columns);
  if (!spawned) return base::fail(spawned.error());
  // From here on a failure drops `spawned`, which kills the child's group and reaps it.
  auto read_fd = duplicate(spawned->master.get());
  if (!read_fd) return base::fail(read_fd.error());
  auto write_fd = duplicate(spawned->master.get());
  if (!write_fd) return base::fail(write_fd.error());
  auto reply_fd = duplicate(spawned->master.get());
  if (!reply_fd) return base::fail(reply_fd.error());

  auto impl = std::make_unique<Impl>();
  impl->child = std::move(spawned->child);
  impl->master = std::move(spawned->master);
  auto [sender, receiver] = base::bounded<std::string>(input_queue_capacity);
  impl->input = std::move(sender);
  impl->screen = std::make_shared<SharedScreen>();
  impl->screen->publish_locked();  // not shared with the screen thread yet
  if (auto started = base::start_worker("term-writer", run_writer, std::move(receiver), std::move(*write_fd));
      !started) {
    return base::failf("Terminal could not start its threads: {}", started.error());
  }
  auto [chunks, chunk_receiver] = base::bounded<std::string>(chunks_ahead);
  auto spares = std::make_shared<SpareReads>();
  auto listening = std::make_shared<std::atomic<bool>>(false);
  impl->level = std::make_shared<OutputLevel>();
  impl->screen_nudge = chunks;
  auto screen_loop = std::make_unique<ScreenLoop>();
  screen_loop->shared = impl->screen;
  screen_loop->chunks = std::move(chunk_receiver);
  screen_loop->spares = spares;
  screen_loop->listening = listening;
  screen_loop->level = impl->level;
  screen_loop->fd = std::move(*reply_fd);
  impl->screen_relay = screen_loop->relay;
  auto reader_loop = std::make_unique<ReaderLoop>();
  reader_loop->chunks = std::move(chunks);
  reader_loop->spares = std::move(spares);
  reader_loop->listening = listening;
  reader_loop->level = impl->level;
  reader_loop->fd = std::move(*read_fd);
  impl->reader_relay = reader_loop->relay;
  auto screen_worker = base::start_joined_worker("term-screen", &run_loop<ScreenLoop>, std::move(screen_loop));
  if (!screen_worker) return base::failf("Terminal could not start its threads: {}", screen_worker.error());
  impl->screen_workers.push_back(std::move(*screen_worker));
  if (auto started = base::start_worker("term-reader", &run_loop<ReaderLoop>, std::move(reader_loop)); !started) {
    return base::failf("Terminal could not start its threads: {}", started.error());
  }
  impl->id = NEXT_TERMINAL.fetch_add(1, std::memory_order_relaxed);
  return Terminal(std::move(impl));
}

std::uint64_t Terminal::id() const { return impl_->id; }

std::optional<std::uint32_t> Terminal::process_id() const {
  if (impl_->exit_status) return std::nullopt;
  return static_cast<std::uint32_t>(impl_->child.pid());
}

void Terminal::poll() { impl_->poll(); }

base::Status Terminal::stop() { return impl_->stop(); }

base::Status Terminal::write(std::string_view bytes) {
  if (impl_->exit_status) return base::fail("Process has exited");
  if (bytes.size() > max_input_bytes) return base::fail("Input exceeds 16 KiB; split the paste");
  auto sent = impl_->input.try_send(std::string(bytes));
  if (!sent) return base::failf("Terminal input not queued: {}", base::to_text(sent.error()));
  return base::ok();
}

base::Status Terminal::resize(std::uint16_t rows, std::uint16_t columns) {
  rows = std::clamp(rows, min_rows, max_rows);
  columns = std::clamp(columns, min_columns, max_columns);
  if (rows == impl_->rows && columns == impl_->columns) return base::ok();
  if (auto resized = base::process::resize_pty(impl_->master.get(), rows, columns); !resized) return resized;
  if (!impl_->with_screen([&](Screen& screen) { screen.set_size(rows, columns); })) {
    return base::fail(std::string(screen_unavailable));
  }
  impl_->rows = rows;
  impl_->columns = columns;
  return base::ok();
}

void Terminal::scroll(std::size_t offset) {
  impl_->with_screen([&](Screen& screen) { screen.set_scrollback(std::min(offset, scrollback_lines)); });
}

std::string Terminal::screen() const {
  const auto shown = impl_->published();
  return shown ? shown->text() : std::string();
}

base::Result<Snapshot> Terminal::snapshot() const {
  const auto shown = impl_->published();
  if (!shown) return base::fail(std::string(screen_unavailable));
  return *shown;
}

base::Result<SharedSnapshot> Terminal::shared_snapshot() const {
  auto shown = impl_->published();
  if (!shown) return base::fail(std::string(screen_unavailable));
  return shown;
}

void Terminal::set_wake(std::function<void()> wake) {
  std::lock_guard lock(impl_->screen->published_mutex);
  impl_->screen->wake = std::move(wake);
}

void Terminal::wake_on_next_output(std::function<void()> wake) {
  std::lock_guard lock(impl_->screen->published_mutex);
  impl_->screen->next_output = std::move(wake);
}

bool Terminal::set_output_wakes(bool on) {
  SharedScreen& shared = *impl_->screen;
  const bool was = shared.output_wakes.exchange(on);
  // Turned off: what was published so far woke the view.
  if (!on) {
    if (was) shared.missed.store(false);
    return false;
  }
  if (!was) impl_->raise_output();
  return !was && shared.missed.exchange(false);
}

base::Result<Snapshot> Terminal::remote_snapshot(std::size_t offset) const {
  Snapshot snap;
  const bool ok = impl_->with_screen([&](Screen& screen) {
    const std::size_t local = screen.scrollback();
    screen.set_scrollback(std::min(offset, scrollback_lines));
    snap = screen.snapshot();
    screen.set_scrollback(local);
  }, false);
  if (!ok) return base::fail(std::string(screen_unavailable));
  return snap;
}

std::uint64_t Terminal::screen_revision() const { return impl_->screen->revision.load(std::memory_order_acquire); }

void Terminal::hold_remote_size(std::chrono::steady_clock::duration duration) {
  impl_->remote_hold_until = std::chrono::steady_clock::now() + duration;
}

bool Terminal::remote_size_held() const {
  return impl_->remote_hold_until && *impl_->remote_hold_until > std::chrono::steady_clock::now();
}

const std::optional<std::string>& Terminal::exit_status() const { return impl_->exit_status; }

std::optional<bool> Terminal::exit_success() const { return impl_->exit_success; }

bool Terminal::output_ended() const { return impl_->screen->output_ended.load(); }

std::pair<std::uint16_t, std::uint16_t> Terminal::size() const { return {impl_->rows, impl_->columns}; }

namespace detail {
void break_screen(Terminal& terminal) {
  SharedScreen& shared = *terminal.impl_->screen;
  std::lock_guard lock(shared.mutex);
  shared.broken = true;
  shared.changed_locked();
  shared.publish_locked();
}

std::shared_ptr<void> hold_screen(Terminal& terminal) {
  std::shared_ptr<SharedScreen> shared = terminal.impl_->screen;
  shared->mutex.lock();
  SharedScreen* held = shared.get();
  return std::shared_ptr<void>(held, [shared = std::move(shared)](void*) { shared->mutex.unlock(); });
}
}  // namespace detail

}  // namespace terminal
