#pragma once
// Where OpenGL is drawn in software on X11 (Mesa's llvmpipe: a virtual machine, a remote desktop,
// a virtual X server), showing a frame copies the whole window's pixels to the X server, after the
// kept frame was copied whole into the window's buffer: for a shown flooding terminal, a panel's
// worth of change, those two copies were much of what a frame cost the processors that the
// terminal needs. There a frame that changed in part is shown in part: only the changed rectangle
// of the window's buffer is brought up to date and copied to the window (GLX_MESA_copy_sub_buffer),
// whose other pixels already show the same. Other drivers and window systems show the whole buffer
// as before; so does every driver when LOOMHALL_WHOLE_PRESENT is "1".
//
// That driver asks the X server for the window's size only when a frame has been swapped whole and
// it is drawn into next, or when its context is bound to the window anew; the server never tells
// it of a resize. A frame drawn after a frame shown in part, or after the idle window cleared its
// buffer, is drawn into a buffer of the size the window had then. After a resize the next frame,
// drawn whole at the new size into that buffer and swapped, showed the new layout shifted up by the
// change of height (the window's own title bar cut off) with the new strips never painted, and the
// frames shown in part after it mended only their parts. So the context is bound for a moment to a
// drawable of its own and back to the window before a frame of a new size is drawn; where that
// drawable cannot be made, frames are never shown in part.

struct SDL_Window;

namespace gui {

class PartialPresent {
 public:
  PartialPresent() = default;
  PartialPresent(const PartialPresent&) = delete;
  PartialPresent& operator=(const PartialPresent&) = delete;
  ~PartialPresent();

  // Looks for the way to show a part, after the window's OpenGL context is made current.
  void open(SDL_Window* window);
  bool available() const { return copy_ != nullptr; }
  // Makes the driver ask for the window's size again, so that the next frame is drawn into a buffer
  // of the size the X server gives the window now: before the first frame of a new size. A driver
  // that follows resizes by itself needs nothing.
  void take_window_size() const;
  // Whether the X server has the window at `width` by `height` now: one round trip, asked before a
  // part is shown and around a frame shown whole. True where nothing can be asked, or where the
  // driver follows the window's size by itself.
  bool window_has_size(int width, int height) const;
  // Whether the driver takes the window's size only when told to or after a swap, and is asked.
  bool asks_size() const { return display_ != nullptr; }
  // Shows the rectangle from `x0`, `y0` (from the top left) to `x1`, `y1` of the window's back
  // buffer, of `height` rows.
  void show(int x0, int y0, int x1, int y1, int height) const;

 private:
  using CopySubBuffer = void (*)(void* display, unsigned long window, int x, int y, int width, int height);
  // A GLX call, kept as a pointer of no particular type and called as its own.
  using Call = void (*)();
  // Makes the pixel buffer that the context is bound to for a moment; false where it cannot be had.
  bool make_aside(void* display, void* context);

  void* display_ = nullptr;
  unsigned long window_ = 0;
  CopySubBuffer copy_ = nullptr;
  void* context_ = nullptr;
  unsigned long aside_ = 0;
  Call make_current_ = nullptr;
  Call destroy_aside_ = nullptr;
};

// Has the X server keep what the window shows at its top left when the window manager resizes it,
// until the window draws its frame at the new size (on X11; elsewhere nothing). Left to the
// server's default, a grown window goes on showing its old frame where it lay on the screen:
// after a maximise the title bar sits in the middle of the window, for as long as a loaded
// machine takes to draw the first frame at the new size.
void keep_contents_at_top_left(SDL_Window* window);

}  // namespace gui
