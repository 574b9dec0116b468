/*
 * Keeps the one deadline for the next frame, which the `due` call that finds it passed uses up,
 * and hands wake-ups to the frame loop's signals.
 */
#include "gui/repaint.hpp"

#include "gui/frame_wait.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace gui {

// The earliest request wins: 5.0 and then 3.0 leaves 3.0, and a later 4.0 changes nothing.
void RepaintScheduler::request_at(double when) {
  if (!deadline_ || when < *deadline_) deadline_ = when;
}

bool RepaintScheduler::due(double now) {
  if (!deadline_ || *deadline_ > now) return false;
  deadline_.reset();
  return true;
}

bool window_being_measured() {
  const ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g) return false;
  for (const ImGuiWindow* window : g->Windows) {
    // Only windows of this frame count down; one left behind keeps its count and would ask for
    // frames forever.
    if (window->Active && (window->HiddenFramesCannotSkipItems > 0 || window->HiddenFramesCanSkipItems > 0)) {
      return true;
    }
  }
  return false;
}

// Counted even when no signals are held, as with a `headless` waker.
void Waker::wake() const {
  wakes_->fetch_add(1);
  if (signals_) signals_->ring(WakeSignals::Kind::frame);
}

void Waker::wake_soon() const {
  soon_wakes_->fetch_add(1);
  if (signals_) signals_->ring(WakeSignals::Kind::soon);
}

void Waker::serve() const {
  serves_->fetch_add(1);
  if (signals_) signals_->ring(WakeSignals::Kind::serve);
}

Waker Waker::headless() { return Waker(); }

}  // namespace gui
