#pragma once
// The window host without a window: a GUI context with a fixed display size, injected
// pointer and key input, and frames driven by the caller. Views are tested through it.

#include <functional>
#include <memory>
#include <vector>

#include "gui/context.hpp"

struct ImDrawData;
struct ImFontAtlas;

namespace gui {

struct ShellRecord {
  int minimised = 0;
  int maximise_toggles = 0;
  int closes = 0;
  int drags = 0;
  std::vector<ResizeDirection> resizes;
  std::vector<Rect> drag_regions;
  std::vector<std::pair<ResizeDirection, Rect>> resize_regions;
  std::vector<std::string> copied;
  bool maximised = false;
};

enum class Key { Tab, Enter, Space, Escape, Left, Right, Up, Down };

class HeadlessHost {
 public:
  explicit HeadlessHost(float width = 1280, float height = 800);
  ~HeadlessHost();
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;

  // Runs one frame of `draw` inside the root window, as the native window runs the application.
  void frame(const std::function<void()>& draw);
  // Runs `draw` with nothing else around it (for functions that make their own windows).
  void raw_frame(const std::function<void()>& draw);

  void move_mouse(float x, float y);
  void mouse_down(bool down = true);
  // Moves, presses for one frame, releases for one frame, drawing `draw` each time.
  void click(float x, float y, const std::function<void()>& draw);
  void key(Key key, bool down);
  // Presses for one frame and releases for one frame.
  void tap(Key key, const std::function<void()>& draw);
  void advance_time(double seconds) { pending_dt_ = seconds; }

  Context& context() { return *context_; }
  ShellRecord& shell();
  ImDrawData* draw_data() const;

 private:
  class Shell;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<ImFontAtlas> own_atlas_;  // after the first bake of added glyphs
  double pending_dt_ = 1.0 / 60.0;
  double now_ = 0;
};

}  // namespace gui
