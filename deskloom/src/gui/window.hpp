#pragma once
// The native window: SDL2, an OpenGL 3.3 core context and Dear ImGui, run on the calling
// thread until the window closes.

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "gui/context.hpp"

namespace gui {

struct WindowOptions {
  std::string title;
  float width = 1380;
  float height = 850;
  float min_width = 960;
  float min_height = 600;
  bool fullscreen = false;
};

// Builds the application once the GUI context exists (so it can install the palette).
using AppCreator = std::function<std::unique_ptr<App>(Context&)>;

// Installs the look on a fresh context; set by the entry point before the window opens.
using ContextSetup = std::function<void(Context&)>;

// Blocks until the window has closed. Fails with a sentence when the window or its GL
// context cannot be made. When DESKLOOM_SCREENSHOT_PATH names a file, the first settled
// frame is also written there as a PNG.
base::Status run_native(const WindowOptions& options, const ContextSetup& setup, AppCreator create);

// Reads the rendered back buffer (origin top left).
Image read_back_buffer(int width, int height);

}  // namespace gui
