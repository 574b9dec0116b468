#include "gui/frame_wait.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <SDL_syswm.h>

namespace gui {

std::shared_ptr<WakeSignals> WakeSignals::create() {
  auto signal = base::net::WakeSignal::create();
  if (!signal) return nullptr;
  return std::shared_ptr<WakeSignals>(new WakeSignals(std::move(*signal)));
}

void WakeSignals::ring(Kind kind) {
  if (!open_.load()) return;
  if (kind == Kind::soon) {
    // What came before this ring is read by the frame due, which begins after the ring read that
    // it is due (`frame_begun` comes before the frame reads anything); a ring before this one that
    // is not taken yet has written or is about to.
    if (soon_due_.load() || soon_.exchange(true)) return;
  } else {
    (kind == Kind::frame ? frame_ : serve_).store(true);
  }
  signal_.ring();
}

WakeSignals::Asked WakeSignals::take() {
  // Cleared before the flags are read: a ring that comes between sets its flag after the clear
  // and leaves the descriptor readable for the next wait.
  signal_.clear();
  const Asked asked{frame_.exchange(false), soon_.exchange(false), serve_.exchange(false)};
  if (asked.soon) soon_due_.store(true);
  return asked;
}

FrameWait::FrameWait(SDL_Window* window, std::shared_ptr<WakeSignals> signals) : signals_(std::move(signals)) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11 && info.info.x11.display)
    x_fd_ = ConnectionNumber(info.info.x11.display);
#else
  (void)window;
#endif
}

bool FrameWait::next(SDL_Event& out, std::optional<int> ms) {
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      ms ? std::optional<Clock::time_point>(Clock::now() + std::chrono::milliseconds(*ms)) : std::nullopt;
  while (true) {
    // A poll of SDL's queue reads every event the connection holds, those read into Xlib's own
    // queue by an earlier request as much as those on the descriptor: what is left to wait for
    // comes over the descriptor.
    if (SDL_PollEvent(&out) != 0) return true;
    if (signals_ && signals_->asked()) return false;
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (x_fd_ < 0) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
    pollfd entries[2] = {{signals_ ? signals_->fd() : -1, POLLIN, 0}, {x_fd_, POLLIN, 0}};
    if (::poll(entries, 2, wait_ms) < 0 && errno != EINTR) return false;
    if (entries[0].revents != 0) signals_->quiet();
  }
}

}  // namespace gui
