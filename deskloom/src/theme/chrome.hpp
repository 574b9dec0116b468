#pragma once
// The chrome of the undecorated window: its buttons, its resize handles and the wordmark.

#include "gui/context.hpp"
#include "theme/kit.hpp"

namespace theme {

// The height of the window's own title bar, across its top; dialogs stay below it.
inline constexpr float title_bar_height = 41.0f;

struct WindowControl {
  enum class Kind { Minimise, Maximise, Close };
  Kind kind = Kind::Close;
  bool maximised = false;  // Maximise only: the restore glyph is shown

  static WindowControl minimise() { return {Kind::Minimise, false}; }
  static WindowControl maximise(bool maximised) { return {Kind::Maximise, maximised}; }
  static WindowControl close() { return {Kind::Close, false}; }
};

Response window_control(WindowControl control);

struct ResizeHandle {
  gui::ResizeDirection direction;
  ImRect rect;
};
// The eight handles of the window's content rectangle, corners first.
std::vector<ResizeHandle> resize_handles(const ImRect& content);

// Once per frame before the rest of the window is drawn.
void window_resize_handles();

// Pixel size of the wordmark texture at a display scale.
ImVec2 wordmark_pixel_size(float scale);
void verlith_header_logo(ImVec2 origin);

// Lanczos-3 resampling of straight-alpha RGBA pixels to exactly `width` by `height`.
gui::Image resample_lanczos3(const gui::Image& source, int width, int height);

}  // namespace theme
