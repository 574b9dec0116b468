#include "gui/partial_present.hpp"

#include <cstdlib>
#include <string_view>

#include <GL/gl.h>
#include <SDL.h>
#include <SDL_syswm.h>
#if defined(SDL_VIDEO_DRIVER_X11)
#include <GL/glx.h>
#endif

namespace gui {

namespace {

bool has_word(std::string_view list, std::string_view word) {
  for (std::size_t at = list.find(word); at != std::string_view::npos; at = list.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || list[at - 1] == ' ') && (end == list.size() || list[end] == ' ')) return true;
  }
  return false;
}

#if defined(SDL_VIDEO_DRIVER_X11)
// The GLX calls are looked up, as the extension's is: the program links no GLX library itself.
template <typename Function>
Function* glx(const char* name) {
  return reinterpret_cast<Function*>(SDL_GL_GetProcAddress(name));
}

// An X error of the request that makes the pixel buffer; the default handler would end the program.
bool refused = false;
int note_refusal(Display*, XErrorEvent*) {
  refused = true;
  return 0;
}
#endif

}  // namespace

PartialPresent::~PartialPresent() {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (aside_ != 0)
    reinterpret_cast<decltype(glXDestroyPbuffer)*>(destroy_aside_)(static_cast<Display*>(display_), aside_);
#endif
}

bool PartialPresent::make_aside(void* display_pointer, void* context_pointer) {
#if defined(SDL_VIDEO_DRIVER_X11)
  auto* display = static_cast<Display*>(display_pointer);
  auto context = static_cast<GLXContext>(context_pointer);
  const auto query_context = glx<decltype(glXQueryContext)>("glXQueryContext");
  const auto choose_config = glx<decltype(glXChooseFBConfig)>("glXChooseFBConfig");
  const auto config_attribute = glx<decltype(glXGetFBConfigAttrib)>("glXGetFBConfigAttrib");
  const auto create_pbuffer = glx<decltype(glXCreatePbuffer)>("glXCreatePbuffer");
  const auto destroy_pbuffer = glx<decltype(glXDestroyPbuffer)>("glXDestroyPbuffer");
  const auto make_current = glx<decltype(glXMakeCurrent)>("glXMakeCurrent");
  if (!query_context || !choose_config || !config_attribute || !create_pbuffer || !destroy_pbuffer || !make_current)
    return false;
  // The context's own configuration: a drawable of another one may not be bound to it.
  int id = 0;
  if (query_context(display, context, GLX_FBCONFIG_ID, &id) != Success) return false;
  const int wanted[] = {GLX_FBCONFIG_ID, id, None};
  int count = 0;
  GLXFBConfig* configs = choose_config(display, XDefaultScreen(display), wanted, &count);
  if (!configs) return false;
  int types = 0;
  const bool pbuffers = count > 0 && config_attribute(display, configs[0], GLX_DRAWABLE_TYPE, &types) == Success &&
                        (types & GLX_PBUFFER_BIT) != 0;
  GLXPbuffer aside = 0;
  if (pbuffers) {
    const int size[] = {GLX_PBUFFER_WIDTH, 1, GLX_PBUFFER_HEIGHT, 1, None};
    XSync(display, False);
    refused = false;
    const auto handler = XSetErrorHandler(note_refusal);
    aside = create_pbuffer(display, configs[0], size);
    XSync(display, False);
    XSetErrorHandler(handler);
    if (refused && aside != 0) {
      destroy_pbuffer(display, aside);
      aside = 0;
    }
  }
  XFree(configs);
  if (aside == 0) return false;
  context_ = context;
  aside_ = aside;
  make_current_ = reinterpret_cast<Call>(make_current);
  destroy_aside_ = reinterpret_cast<Call>(destroy_pbuffer);
  return true;
#else
  (void)display_pointer;
  (void)context_pointer;
  return false;
#endif
}

void PartialPresent::open(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  const std::string_view name = renderer ? renderer : "";
  if (name.find("llvmpipe") == std::string_view::npos && name.find("softpipe") == std::string_view::npos) return;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  // A context made through EGL on X11 cannot use the GLX calls.
  const auto current = glx<decltype(glXGetCurrentContext)>("glXGetCurrentContext");
  GLXContext context = current ? current() : nullptr;
  if (!context) return;
  Display* display = info.info.x11.display;
  display_ = display;
  window_ = info.info.x11.window;
  // Frames of every kind need the window's size taken after a resize; only frames shown in part
  // need the extension.
  if (!make_aside(display, context)) return;
  if (const char* whole = std::getenv("LOOMHALL_WHOLE_PRESENT"); whole && std::string_view(whole) == "1") return;
  const auto extensions = glx<decltype(glXQueryExtensionsString)>("glXQueryExtensionsString");
  if (!extensions) return;
  const char* list = extensions(display, XDefaultScreen(display));
  if (!list || !has_word(list, "GLX_MESA_copy_sub_buffer")) return;
  const auto copy = reinterpret_cast<CopySubBuffer>(SDL_GL_GetProcAddress("glXCopySubBufferMESA"));
  if (!copy) return;
  copy_ = copy;
#else
  (void)window;
#endif
}

void PartialPresent::take_window_size() const {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (aside_ == 0) return;
  // Bound to another drawable and back, the context has the driver ask the X server for the
  // window's size when it is next drawn into (and its buffers made anew where the size changed).
  const auto make_current = reinterpret_cast<decltype(glXMakeCurrent)*>(make_current_);
  auto* display = static_cast<Display*>(display_);
  const auto context = static_cast<GLXContext>(context_);
  make_current(display, aside_, context);
  make_current(display, window_, context);
#endif
}

bool PartialPresent::window_has_size(int width, int height) const {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (!display_ || window_ == 0) return true;
  Window root = 0;
  int x = 0, y = 0;
  unsigned int w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(static_cast<Display*>(display_), window_, &root, &x, &y, &w, &h, &border, &depth)) return false;
  return static_cast<int>(w) == width && static_cast<int>(h) == height;
#else
  (void)width;
  (void)height;
  return true;
#endif
}

void PartialPresent::show(int x0, int y0, int x1, int y1, int height) const {
  // GLX counts rows from the bottom.
  copy_(display_, window_, x0, height - y1, x1 - x0, y1 - y0);
}

void keep_contents_at_top_left(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  XSetWindowAttributes attributes{};
  attributes.bit_gravity = NorthWestGravity;
  XChangeWindowAttributes(info.info.x11.display, info.info.x11.window, CWBitGravity, &attributes);
  XFlush(info.info.x11.display);
#else
  (void)window;
#endif
}

}  // namespace gui
