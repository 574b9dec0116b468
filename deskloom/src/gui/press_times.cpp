#include "gui/press_times.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include <SDL.h>
#include <SDL_syswm.h>
#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/XKBlib.h>
#endif

#include "base/trace.hpp"
#include "gui/key_repress.hpp"

namespace gui {

bool DragDoubleClick::second_press(std::uint32_t time_ms, float x, float y) {
  // Unsigned subtraction keeps the interval right across the timestamps' wrap.
  if (first_ && static_cast<std::uint32_t>(time_ms - first_->time_ms) <= kIntervalMs &&
      std::abs(x - first_->x) <= kSlop && std::abs(y - first_->y) <= kSlop) {
    first_.reset();
    return true;
  }
  first_ = Press{time_ms, x, y};
  return false;
}

bool item_keeps_press(const FrameHover& hover, float x, float y) {
  constexpr float near = 1.5f;
  return hover.item_hovered && std::abs(x - hover.x) <= near && std::abs(y - hover.y) <= near;
}

namespace {

// Written and read on the thread that pumps the window system's events: SDL hands each X event
// to the filter just before it acts on it (the hit test of a press included).
std::optional<std::uint32_t> pending_press;
// Whether the last left-button press was handed to the window manager as a move or resize.
bool press_handed = false;
// Set when the X server repeats held keys without releases for the window's connection: only
// then is every release it sends a real one.
bool releases_are_real = false;
KeyRepress represses;

// A key the driver took for repeating is a press of its own: its release goes into the queue
// ahead of it.
void hand_release_first(SDL_Event& press) {
  if (!releases_are_real || !represses.repressed(press)) return;
  SDL_Event release = press;
  release.type = SDL_KEYUP;
  release.key.state = SDL_RELEASED;
  SDL_PeepEvents(&release, 1, SDL_ADDEVENT, 0, 0);
}

#if defined(SDL_VIDEO_DRIVER_X11)
// The window manager takes a handed move only when it gets to the request; one that comes to it
// after the button is up (a loaded machine) holds the pointer until the next press, and swallows
// that press: the second press of a double click never reaches the window. The window seeing the
// release itself means the window manager had not taken the pointer yet, so its move is called
// off; requests reach it in order, so the call comes right after the start, before any press.
void cancel_handed_move(const XButtonEvent& release) {
  XEvent cancel{};
  cancel.xclient.type = ClientMessage;
  cancel.xclient.window = release.window;
  cancel.xclient.message_type = XInternAtom(release.display, "_NET_WM_MOVERESIZE", False);
  cancel.xclient.format = 32;
  constexpr long kMoveResizeCancel = 11;
  cancel.xclient.data.l[2] = kMoveResizeCancel;
  cancel.xclient.data.l[3] = Button1;
  cancel.xclient.data.l[4] = 1;  // asked by an application
  XSendEvent(release.display, DefaultRootWindow(release.display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &cancel);
  XFlush(release.display);
}
#endif

int note_window_event(void*, SDL_Event* event) {
  if (event->type == SDL_KEYDOWN || event->type == SDL_KEYUP) hand_release_first(*event);
  if (event->type != SDL_SYSWMEVENT) return 1;
#if defined(SDL_VIDEO_DRIVER_X11)
  const SDL_SysWMmsg* msg = event->syswm.msg;
  if (msg && msg->subsystem == SDL_SYSWM_X11) {
    const XEvent& x = msg->msg.x11.event;
    if (x.type == KeyPress || x.type == KeyRelease)
      represses.window_key(x.type == KeyPress, x.xkey.keycode);
    else
      represses.window_other();
  }
  if (msg && msg->subsystem == SDL_SYSWM_X11 && msg->msg.x11.event.type == FocusIn)
    base::diag::trace("focus in: mode " + std::to_string(msg->msg.x11.event.xfocus.mode));
  if (msg && msg->subsystem == SDL_SYSWM_X11 && msg->msg.x11.event.xbutton.button == Button1) {
    const XButtonEvent& button = msg->msg.x11.event.xbutton;
    if (msg->msg.x11.event.type == ButtonPress) {
      pending_press = static_cast<std::uint32_t>(button.time);
      press_handed = false;
      base::diag::trace("press: " + std::to_string(button.time));
    } else if (msg->msg.x11.event.type == ButtonRelease) {
      base::diag::trace("release: " + std::to_string(button.time));
      if (std::exchange(press_handed, false)) {
        cancel_handed_move(button);
        base::diag::trace("press: window manager's move called off");
      }
    }
  }
#endif
  // Only noted; the window system's raw events never reach the queue.
  return 0;
}

}  // namespace

void watch_press_times(SDL_Window* window) {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || std::strcmp(driver, "x11") != 0) return;
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  Bool supported = False;
  if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11 && info.info.x11.display)
    releases_are_real = XkbGetDetectableAutoRepeat(info.info.x11.display, &supported) == True;
  base::diag::trace(std::string("keys: detectable autorepeat ") + (releases_are_real ? "on" : "off"));
#else
  (void)window;
#endif
  SDL_SetEventFilter(note_window_event, nullptr);
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
}

bool left_button_still_down(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return true;
  ::Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  Display* display = info.info.x11.display;
  if (!XQueryPointer(display, info.info.x11.window, &root, &child, &root_x, &root_y, &x, &y, &mask)) return true;
  if ((mask & Button1Mask) == 0) return false;
  // Down now, but perhaps for the next press: a window handling its events late may find this
  // press's release already waiting behind it. The queue is only looked through, nothing taken.
  bool released = false;
  XEvent seen;
  XCheckIfEvent(
      display, &seen,
      [](Display*, XEvent* event, XPointer found) -> Bool {
        if (event->type == ButtonRelease && event->xbutton.button == Button1) *reinterpret_cast<bool*>(found) = true;
        return False;
      },
      reinterpret_cast<XPointer>(&released));
  return !released;
#else
  (void)window;
  return true;
#endif
}

std::optional<std::uint32_t> take_press_time() { return std::exchange(pending_press, std::nullopt); }

void press_handed_to_window_manager() { press_handed = true; }

}  // namespace gui
