#include "gui/clipboard_owner.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include <SDL.h>
#include <SDL_syswm.h>

#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xatom.h>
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

#if defined(SDL_VIDEO_DRIVER_X11)
namespace {

// The forms a program that holds text offers it in.
constexpr std::array<std::string_view, 6> text_forms = {"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT",
                                                        "text/plain", "text/plain;charset=utf-8"};

// Waits for the answer of `owner` to the request on `window`; false when none came within `limit`
// or the owner let the clipboard go (a program that ends on a request never answers it).
bool await_notify(Display* display, Window window, Atom clipboard, Window owner, std::chrono::milliseconds limit,
                  XEvent& event) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  constexpr auto look_again = std::chrono::milliseconds(20);
  while (true) {
    if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{ConnectionNumber(display), POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(std::min(left, look_again).count())) == 0 &&
        XGetSelectionOwner(display, clipboard) != owner)
      return XCheckTypedWindowEvent(display, window, SelectionNotify, &event);
  }
}

std::optional<bool> offers_text(Display* display, std::chrono::milliseconds limit) {
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom property = XInternAtom(display, "LOOMHALL_CLIPBOARD_FORMS", False);
  const Window owner = XGetSelectionOwner(display, clipboard);
  if (owner == None) return std::nullopt;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(display, clipboard, targets, property, window, CurrentTime);
  XFlush(display);
  std::optional<bool> offered;
  XEvent event;
  if (await_notify(display, window, clipboard, owner, limit, event) && event.xselection.property != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1024, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        type == XA_ATOM && format == 32) {
      offered = false;
      const Atom* forms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < count && !*offered; ++i) {
        char* name = XGetAtomName(display, forms[i]);
        if (!name) continue;
        for (std::string_view form : text_forms) offered = *offered || form == name;
        XFree(name);
      }
    }
    if (data) XFree(data);
  }
  XDestroyWindow(display, window);
  return offered;
}

}  // namespace
#endif

std::optional<bool> clipboard_offers_text(const std::string& display_name, std::chrono::milliseconds limit) {
#if defined(SDL_VIDEO_DRIVER_X11)
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return std::nullopt;
  const std::optional<bool> offered = offers_text(display, limit);
  XCloseDisplay(display);
  return offered;
#else
  (void)display_name;
  (void)limit;
  return std::nullopt;
#endif
}

std::optional<bool> clipboard_offers_text(SDL_Window* window, std::chrono::milliseconds limit) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
  // This program's own window answers only once the frame lets SDL read its events.
  if (clipboard_holder(window) != ClipboardHolder::another_program) return std::nullopt;
  return clipboard_offers_text(std::string(DisplayString(info.info.x11.display)), limit);
#else
  (void)window;
  (void)limit;
  return std::nullopt;
#endif
}

}  // namespace gui
