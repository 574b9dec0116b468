#include "gui/clipboard_owner.hpp"

#include <SDL.h>
#include <SDL_syswm.h>

namespace gui {

bool clipboard_has_owner(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  Display* display = info.info.x11.display;
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  return clipboard != None && XGetSelectionOwner(display, clipboard) != None;
#else
  (void)window;
  return false;
#endif
}

}  // namespace gui
