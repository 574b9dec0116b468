#pragma once
// Where OpenGL is drawn in software on X11 (Mesa's llvmpipe: a virtual machine, a remote desktop,
// a virtual X server), showing a frame copies the whole window's pixels to the X server, after the
// kept frame was copied whole into the window's buffer: for a shown flooding terminal, a panel's
// worth of change, those two copies were much of what a frame cost the processors that the
// terminal needs. There a frame that changed in part is shown in part: only the changed rectangle
// of the window's buffer is brought up to date and copied to the window (GLX_MESA_copy_sub_buffer),
// whose other pixels already show the same. Other drivers and window systems show the whole buffer
// as before; so does every driver when LOOMHALL_WHOLE_PRESENT is "1".

struct SDL_Window;

namespace gui {

class PartialPresent {
 public:
  // Looks for the way to show a part, after the window's OpenGL context is made current.
  void open(SDL_Window* window);
  bool available() const { return copy_ != nullptr; }
  // Shows the rectangle from `x0`, `y0` (from the top left) to `x1`, `y1` of the window's back
  // buffer, of `height` rows.
  void show(int x0, int y0, int x1, int y1, int height) const;

 private:
  using CopySubBuffer = void (*)(void* display, unsigned long window, int x, int y, int width, int height);
  void* display_ = nullptr;
  unsigned long window_ = 0;
  CopySubBuffer copy_ = nullptr;
};

}  // namespace gui
