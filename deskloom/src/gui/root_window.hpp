#pragma once
// The one window that covers the whole display and holds everything the application draws.
// Both hosts, the native window and the headless test host, run each frame inside it, so a
// view behaves the same under test as on screen.

#include <functional>

namespace gui {

// The root window's name; identities of its items are made under it.
inline constexpr const char* ROOT_WINDOW_NAME = "root";

// Runs `draw` inside the root window: placed at (0, 0) with the display's size, without
// decorations, padding, border or rounding, never moved and never raised above the
// windows that views open.
void root_window(const std::function<void()>& draw);

}  // namespace gui
