#include "gui/clipboard_owner.hpp"

#include <poll.h>

#include <array>
#include <chrono>
#include <string_view>

#include <SDL.h>
#include <SDL_syswm.h>

#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xatom.h>
#endif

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

#if defined(SDL_VIDEO_DRIVER_X11)
namespace {

// The forms a program that holds text offers it in.
constexpr std::array<std::string_view, 6> text_forms = {"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT",
                                                        "text/plain", "text/plain;charset=utf-8"};

// Waits for the owner's answer to the request on `window`; false when none came in time.
bool await_notify(Display* display, Window window, XEvent& event) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (true) {
    if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{ConnectionNumber(display), POLLIN, 0};
    ::poll(&wait, 1, static_cast<int>(left.count()));
  }
}

std::optional<bool> offers_text(Display* display) {
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom property = XInternAtom(display, "LOOMHALL_CLIPBOARD_FORMS", False);
  if (XGetSelectionOwner(display, clipboard) == None) return std::nullopt;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(display, clipboard, targets, property, window, CurrentTime);
  XFlush(display);
  std::optional<bool> offered;
  XEvent event;
  if (await_notify(display, window, event) && event.xselection.property != None) {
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

std::optional<bool> clipboard_offers_text(const std::string& display_name) {
#if defined(SDL_VIDEO_DRIVER_X11)
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return std::nullopt;
  const std::optional<bool> offered = offers_text(display);
  XCloseDisplay(display);
  return offered;
#else
  (void)display_name;
  return std::nullopt;
#endif
}

std::optional<bool> clipboard_offers_text(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
  return clipboard_offers_text(std::string(DisplayString(info.info.x11.display)));
#else
  (void)window;
  return std::nullopt;
#endif
}

}  // namespace gui
