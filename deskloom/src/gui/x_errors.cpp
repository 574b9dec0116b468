#include "gui/x_errors.hpp"

#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <SDL_config.h>

#include "base/diag.hpp"

#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xlib.h>
#endif

namespace gui {

namespace {

#if defined(SDL_VIDEO_DRIVER_X11)
// The kinds already said: the error, the request and its minor code. Xlib calls the handler on
// whichever thread read the error; the set is shared.
std::mutex said_lock;
std::set<std::tuple<int, int, int>> said;

int take_error(Display* display, XErrorEvent* error) {
  {
    const std::lock_guard<std::mutex> lock(said_lock);
    if (!said.emplace(error->error_code, error->request_code, error->minor_code).second) return 0;
  }
  char what[160] = {};
  XGetErrorText(display, error->error_code, what, sizeof what);
  // The core requests have names in Xlib's database; an extension's request has its major code.
  char request[96] = {};
  const std::string major = std::to_string(error->request_code);
  XGetErrorDatabaseText(display, "XRequest", major.c_str(), "", request, sizeof request);
  base::diag::emit(fmt::format("X error taken and passed over: {} on request {} ({}.{}), resource {:#x}; "
                               "errors of this kind are not said again",
                               what, *request ? request : "of an extension", error->request_code,
                               error->minor_code, error->resourceid));
  return 0;
}
#endif

}  // namespace

void install_x_error_handler() {
#if defined(SDL_VIDEO_DRIVER_X11)
  XSetErrorHandler(take_error);
#endif
}

}  // namespace gui
