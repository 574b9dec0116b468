#pragma once
// The frame loop's wait for what comes next: the window's events, read from its X connection, and
// the wake-ups of other threads, which ring a descriptor of their own beside it. Only the frame
// loop's thread reads or writes the X connection.

#include <SDL.h>

#include <atomic>
#include <memory>
#include <optional>

#include "base/net/loopback.hpp"
#include "gui/repaint.hpp"

namespace gui {

// What wakes the window's frame loop from other threads: what they asked for, and a descriptor the
// frame loop waits on beside its X connection. Ringing it is one write to an eventfd: a worker that
// wakes the window never touches the window's X connection, which only the frame loop uses (a
// thread that wrote to it when the X server ended would end the program in Xlib at the same moment
// as the frame loop).
class WakeSignals {
 public:
  // Null when no descriptor could be made.
  static std::shared_ptr<WakeSignals> create();
  // A frame at once, a frame soon (`Waker::wake_soon`), a turn between frames. A frame soon asked
  // for while one is due already (taken and not yet begun) rings nothing: a conversation streaming
  // out of sight asks for one with every message, and that frame takes them all.
  enum class Kind { frame, soon, serve };
  void ring(Kind kind);
  // What was asked for since the last take. A frame soon taken is due until `frame_begun`.
  struct Asked {
    bool frame = false;
    bool soon = false;
    bool serve = false;
  };
  Asked take();
  // A frame begins, before it reads what the rings brought: a frame soon asked for from now on
  // rings again.
  void frame_begun() { soon_due_.store(false); }
  bool asked() const { return frame_.load() || soon_.load() || serve_.load(); }
  // Readable once rung, until `take` or `quiet`.
  int fd() const { return signal_.fd(); }
  // Leaves the descriptor unreadable and what was asked as it is: a ring's flag is set before it
  // writes, so that `asked` after a quiet sees every ring the quiet cleared.
  void quiet() const { signal_.clear(); }
  // After the window has closed, ringing does nothing.
  void close() { open_.store(false); }

 private:
  explicit WakeSignals(base::net::WakeSignal signal) : signal_(std::move(signal)) {}
  base::net::WakeSignal signal_;
  std::atomic<bool> frame_{false}, soon_{false}, serve_{false}, open_{true};
  // A frame soon was taken and has not begun.
  std::atomic<bool> soon_due_{false};
};

class FrameWait {
 public:
  FrameWait(SDL_Window* window, std::shared_ptr<WakeSignals> signals);
  // The next event, waited for at most `ms` milliseconds (with none, for ever): false when the
  // time passed or another thread asked for something (`WakeSignals::take` says what) first.
  bool next(SDL_Event& out, std::optional<int> ms);

 private:
  // The window's X connection's descriptor; -1 when the window is not on X, whose events are then
  // looked for every few milliseconds.
  int x_fd_ = -1;
  std::shared_ptr<WakeSignals> signals_;
};

}  // namespace gui
