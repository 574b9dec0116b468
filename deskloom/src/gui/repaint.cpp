#include "gui/repaint.hpp"

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace gui {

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

namespace {

// Pushes the window's wake event with `code`; nothing before the window registered it or after
// it closed.
void push_wake(const std::shared_ptr<std::atomic<std::uint32_t>>& event_type, std::int32_t code) {
  if (!event_type) return;
  std::uint32_t type = event_type->load();
  if (type == 0 || type == static_cast<std::uint32_t>(-1)) return;
  SDL_Event event{};
  event.type = type;
  event.user.code = code;
  SDL_PushEvent(&event);
}

}  // namespace

void Waker::wake() const {
  wakes_->fetch_add(1);
  push_wake(event_type_, 0);
}

void Waker::serve() const {
  serves_->fetch_add(1);
  push_wake(event_type_, serve_code);
}

Waker Waker::headless() { return Waker(); }

}  // namespace gui
