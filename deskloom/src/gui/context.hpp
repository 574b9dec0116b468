#pragma once
// What the window host offers every view in a frame: the window shell, the frame's input
// events, fonts, textures, per-widget memory, the repaint scheduler and screenshots.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "gui/fonts.hpp"
#include "gui/input_events.hpp"
#include "gui/memory.hpp"
#include "gui/repaint.hpp"
#include "gui/textures.hpp"

struct ImGuiContext;

namespace gui {

enum class ResizeDirection { North, South, East, West, NorthEast, SouthEast, NorthWest, SouthWest };

struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Commands to the window around the GUI. The headless host records them for tests.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual void minimise() = 0;
  virtual void toggle_maximise() = 0;
  virtual bool is_maximised() const = 0;
  virtual void close() = 0;
  virtual void begin_drag() = 0;
  virtual void begin_resize(ResizeDirection direction) = 0;
  // Regions are registered anew every frame; the desktop uses them when a press lands
  // before the next frame (drag by the own title bar, resize by the edges).
  virtual void add_drag_region(Rect rect) = 0;
  virtual void add_resize_region(ResizeDirection direction, Rect rect) = 0;
  virtual void copy_text(const std::string& text) = 0;
  // The clipboard's text (empty when it holds none), or that a program holds it but its text
  // could not be read.
  virtual ClipboardText clipboard_text() = 0;
  // Opens a web address in the desktop's browser; a sentence when it cannot.
  virtual base::Status open_url(std::string_view url) = 0;
};

class Context {
 public:
  Context(ImGuiContext* imgui, WindowShell& shell, bool gpu, Waker waker)
      : imgui_(imgui), shell_(&shell), textures_(gpu), waker_(std::move(waker)) {}

  ImGuiContext* imgui() const { return imgui_; }
  WindowShell& shell() { return *shell_; }
  InputEvents& events() { return events_; }
  Fonts& fonts() { return fonts_; }
  Textures& textures() { return textures_; }
  Memory& memory() { return memory_; }
  RepaintScheduler& repaint() { return repaint_; }
  const Waker& waker() const { return waker_; }
  double now() const { return now_; }
  void set_now(double now) { now_ = now; }
  std::uint64_t frame_number() const { return frame_number_; }
  void next_frame_number() { ++frame_number_; }

  void request_repaint() { repaint_.request_at(now_); }
  void request_repaint_after(double seconds) { repaint_.request_at(now_ + seconds); }

  // Whether the application reads the keyboard from the frame's input events alone (a terminal
  // holds it): then a key's press and release may come in one frame, so a burst of typing is
  // handed over whole instead of one key a frame. Set by the application each frame.
  void set_keys_whole(bool whole) { keys_whole_ = whole; }
  bool keys_whole() const { return keys_whole_; }

  // The picture of the window as rendered; it arrives in a later frame.
  void request_screenshot() { screenshot_requested_ = true; request_repaint(); }
  bool screenshot_requested() const { return screenshot_requested_; }
  void deliver_screenshot(Image image) {
    screenshot_requested_ = false;
    screenshot_ = std::move(image);
    request_repaint();
  }
  std::optional<Image> take_screenshot() {
    auto s = std::move(screenshot_);
    screenshot_.reset();
    return s;
  }

  // How the window put its frames on screen: drawn whole, only the part that changed drawn again,
  // left as they were because nothing drawn changed, or not shown for being laid out for a size
  // the window no longer had (what shows is the frame before).
  struct DrawCounts {
    std::uint64_t whole = 0;
    std::uint64_t part = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t unshown = 0;
  };
  const DrawCounts& draw_counts() const { return draw_counts_; }
  DrawCounts& draw_counts() { return draw_counts_; }

 private:
  ImGuiContext* imgui_;
  WindowShell* shell_;
  InputEvents events_;
  Fonts fonts_;
  Textures textures_;
  Memory memory_;
  RepaintScheduler repaint_;
  Waker waker_;
  double now_ = 0;
  std::uint64_t frame_number_ = 0;
  bool screenshot_requested_ = false;
  bool keys_whole_ = false;
  std::optional<Image> screenshot_;
  DrawCounts draw_counts_;
};

// The context of the frame being built on this thread; set by the hosts around each frame.
Context& current();
bool has_current();
void set_current(Context* context);
// Makes the toolkit overwrite every block it frees: its edit buffers and undo steps hold what was
// typed into a field, keys included. Called before a toolkit context is made.
void use_wiping_toolkit_memory();

// An application drawn by a host.
class App {
 public:
  virtual ~App() = default;
  // Draws one frame into the root window (gui/root_window.hpp), which the host has begun.
  virtual void update(Context& context) = 0;
  // The window's close button or the desktop asked to close; false keeps the window open.
  virtual bool close_requested(Context& context) { return true; }
  // Work that a worker asked for with `Waker::serve` and that draws nothing, run between frames
  // outside the toolkit's frame. It may ask for a frame through the context.
  virtual void serve(Context& context) {}
};

}  // namespace gui
