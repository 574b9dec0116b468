#include "gui/clipboard_owner.hpp"

#include <SDL.h>
#include <SDL_syswm.h>

#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xlib-xcb.h>
#endif

namespace gui {

ClipboardHolder clipboard_holder(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return ClipboardHolder::nobody;
  Display* display = info.info.x11.display;
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Window owner = clipboard != None ? XGetSelectionOwner(display, clipboard) : None;
  if (owner == None) return ClipboardHolder::nobody;
  // SDL holds the clipboard in a window of its own on the window's connection: every resource of
  // a connection has an identifier within the range the server gave that connection.
  xcb_connection_t* connection = XGetXCBConnection(display);
  const xcb_setup_t* setup = connection ? xcb_get_setup(connection) : nullptr;
  if (setup && (owner & ~setup->resource_id_mask) == setup->resource_id_base) return ClipboardHolder::this_program;
  return ClipboardHolder::another_program;
#else
  (void)window;
  return ClipboardHolder::nobody;
#endif
}

std::string clipboard_display(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return "";
  const char* name = DisplayString(info.info.x11.display);
  return name ? name : "";
#else
  (void)window;
  return "";
#endif
}

}  // namespace gui
