// The frame loop's wake-ups from other threads: what each ring asks for, and which rings leave the
// descriptor the frame loop waits on readable.

#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

#include "gui/frame_wait.hpp"

namespace {

bool readable(const gui::WakeSignals& signals) {
  pollfd entry{signals.fd(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// Rung from a thread of its own, as the workers ring.
void ring_from_another_thread(gui::WakeSignals& signals, gui::WakeSignals::Kind kind) {
  std::thread([&] { signals.ring(kind); }).join();
}

TEST(WakeSignals, AFrameSoonAskedForWhileOneIsDueRingsNothingUntilThatFrameBegins) {
  using Kind = gui::WakeSignals::Kind;
  const auto signals = gui::WakeSignals::create();
  ASSERT_TRUE(signals);
  EXPECT_FALSE(readable(*signals));
  // The first ask wakes the loop, which takes it: a frame is due soon.
  ring_from_another_thread(*signals, Kind::soon);
  ASSERT_TRUE(readable(*signals));
  gui::WakeSignals::Asked asked = signals->take();
  EXPECT_TRUE(asked.soon);
  EXPECT_FALSE(asked.frame);
  EXPECT_FALSE(readable(*signals));
  // Every message until that frame begins is read by it: nothing wakes the loop.
  for (int i = 0; i < 3; ++i) ring_from_another_thread(*signals, Kind::soon);
  EXPECT_FALSE(readable(*signals));
  EXPECT_FALSE(signals->asked());
  // A frame at once and a turn between frames still wake it.
  ring_from_another_thread(*signals, Kind::frame);
  EXPECT_TRUE(readable(*signals));
  asked = signals->take();
  EXPECT_TRUE(asked.frame);
  EXPECT_FALSE(asked.soon);
  ring_from_another_thread(*signals, Kind::serve);
  EXPECT_TRUE(readable(*signals));
  EXPECT_TRUE(signals->take().serve);
  // Once the frame has begun, what comes next needs a frame of its own.
  signals->frame_begun();
  ring_from_another_thread(*signals, Kind::soon);
  EXPECT_TRUE(readable(*signals));
  EXPECT_TRUE(signals->take().soon);
  // Closed with the window: nothing rings.
  signals->frame_begun();
  signals->close();
  ring_from_another_thread(*signals, Kind::soon);
  ring_from_another_thread(*signals, Kind::frame);
  EXPECT_FALSE(readable(*signals));
}

}  // namespace
