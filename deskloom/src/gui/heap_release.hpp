#pragma once
// Gives the memory the heap holds unused back to the system once the window has gone idle.
//
// Start-up, font bakes, the graphics driver's shader compiles and bursts of terminal output free
// many blocks scattered through the heap; the allocator keeps such pages for reuse, and an idle
// window would hold them for good. After a frame the window arms a release; when it has then
// drawn nothing for a moment, the loop wakes once (drawing nothing) and releases the free pages.
// A window that keeps drawing never pays for it more than once per idle spell.

#include <optional>

namespace gui {

class HeapRelease {
 public:
  // Times are seconds on the host's monotonic clock.
  explicit HeapRelease(double idle_seconds = 1.0) : idle_seconds_(idle_seconds) {}
  // A frame was drawn at `now`: the release waits for the idle spell that follows.
  void frame_drawn(double now) { deadline_ = now + idle_seconds_; }
  // When the loop should wake for the release; none once released and no frame since.
  std::optional<double> deadline() const { return deadline_; }
  bool due(double now) const { return deadline_ && *deadline_ <= now; }
  // Releases the free pages of every heap arena and disarms until the next frame.
  void release();

 private:
  double idle_seconds_;
  std::optional<double> deadline_;
};

}  // namespace gui
