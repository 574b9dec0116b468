#include "gui/partial_present.hpp"

#include <cstdlib>
#include <string_view>

#include <GL/gl.h>
#include <SDL.h>
#include <SDL_syswm.h>

namespace gui {

namespace {

bool has_word(std::string_view list, std::string_view word) {
  for (std::size_t at = list.find(word); at != std::string_view::npos; at = list.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || list[at - 1] == ' ') && (end == list.size() || list[end] == ' ')) return true;
  }
  return false;
}

}  // namespace

void PartialPresent::open(SDL_Window* window) {
  if (const char* whole = std::getenv("LOOMHALL_WHOLE_PRESENT"); whole && std::string_view(whole) == "1") return;
#if defined(SDL_VIDEO_DRIVER_X11)
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  const std::string_view name = renderer ? renderer : "";
  if (name.find("llvmpipe") == std::string_view::npos && name.find("softpipe") == std::string_view::npos) return;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  // A context made through EGL on X11 cannot use the GLX call.
  using CurrentContext = void* (*)();
  const auto current = reinterpret_cast<CurrentContext>(SDL_GL_GetProcAddress("glXGetCurrentContext"));
  if (!current || !current()) return;
  using Extensions = const char* (*)(Display*, int);
  const auto extensions = reinterpret_cast<Extensions>(SDL_GL_GetProcAddress("glXQueryExtensionsString"));
  if (!extensions) return;
  Display* display = info.info.x11.display;
  const char* list = extensions(display, XDefaultScreen(display));
  if (!list || !has_word(list, "GLX_MESA_copy_sub_buffer")) return;
  const auto copy = reinterpret_cast<CopySubBuffer>(SDL_GL_GetProcAddress("glXCopySubBufferMESA"));
  if (!copy) return;
  display_ = display;
  window_ = info.info.x11.window;
  copy_ = copy;
#else
  (void)window;
#endif
}

void PartialPresent::show(int x0, int y0, int x1, int y1, int height) const {
  // GLX counts rows from the bottom.
  copy_(display_, window_, x0, height - y1, x1 - x0, y1 - y0);
}

}  // namespace gui
