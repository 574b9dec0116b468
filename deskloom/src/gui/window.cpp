#include "gui/window.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>
#include <sched.h>

// Framebuffer objects and the blit are OpenGL 3.0, declared by the extension header.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <fmt/format.h>

#include "base/trace.hpp"
#include "gui/clipboard_owner.hpp"
#include "gui/clipboard_reader.hpp"
#include "gui/event_batch.hpp"
#include "gui/field_edit.hpp"
#include "gui/frame_damage.hpp"
#include "gui/frame_wait.hpp"
#include "gui/heap_release.hpp"
#include "gui/partial_present.hpp"
#include "gui/paste_delivery.hpp"
#include "gui/png.hpp"
#include "gui/press_times.hpp"
#include "gui/root_window.hpp"
#include "gui/textures.hpp"
#include "gui/touch_events.hpp"
#include "gui/url_opener.hpp"
#include "gui/x_errors.hpp"

namespace gui {
namespace {

double seconds_now() {
  return static_cast<double>(SDL_GetPerformanceCounter()) / static_cast<double>(SDL_GetPerformanceFrequency());
}

class NativeShell final : public WindowShell {
 public:
  NativeShell(SDL_Window* window, Waker waker) : window_(window), waker_(std::move(waker)) {}
  void minimise() override { SDL_MinimizeWindow(window_); }
  void toggle_maximise() override {
    if (is_maximised()) SDL_RestoreWindow(window_); else SDL_MaximizeWindow(window_);
  }
  bool is_maximised() const override { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED) != 0; }
  void close() override { close_requested_ = true; }
  // The desktop starts moves and resizes from the hit-test regions when the button goes
  // down; by the time a frame sees the drag it is already under way.
  void begin_drag() override {}
  void begin_resize(ResizeDirection) override {}
  void add_drag_region(Rect rect) override { next_drag_.push_back(rect); }
  void add_resize_region(ResizeDirection direction, Rect rect) override { next_resize_.push_back({direction, rect}); }
  void copy_text(const std::string& text) override {
    SDL_SetClipboardText(text.c_str());
    read_.reset();
  }
  // Read once a frame, for the frame's pastes and the toolkit's fields alike.
  ClipboardText clipboard_text() override {
    if (!read_) read_ = read_clipboard();
    return *read_;
  }
  // A paste press of the frame's input.
  ClipboardText press_paste() { return delivery_.press(clipboard_text()); }
  // The toolkit's fields paste through the same read; another program's text goes to the field
  // that asked once it comes.
  const char* toolkit_clipboard_text() {
    if (!read_) read_ = read_clipboard();
    return delivery_.field_reads(*read_);
  }
  // Before the frame's events are cleared.
  void note_paste_takers(const InputEvents& events) { delivery_.frame_done(events); }
  bool placing_paste() const { return delivery_.placing(); }

  // Hands over the text of another program's clipboard once it came, to the presses that wait for
  // it (gui/paste_delivery.hpp). True when the answer came in this frame.
  bool hand_over_paste(InputEvents& events) {
    if (!reader_) return false;
    if (delivery_.placing()) {
      base::diag::trace("clipboard: the answer waits for the frame of its press");
      return false;
    }
    std::optional<ClipboardAnswer> answer = reader_->take();
    if (!answer) return false;
    delivery_.deliver(*answer, reader_->limit(), events);
    base::diag::trace("clipboard: answer handed over");
    return true;
  }
  base::Status open_url(std::string_view url) override { return opener_.open(url); }

  void end_frame(FrameHover hover) {
    read_.reset();
    drag_.swap(next_drag_);
    resize_.swap(next_resize_);
    next_drag_.clear();
    next_resize_.clear();
    hover_ = hover;
    opener_.reap();
  }
  bool close_requested() const { return close_requested_; }

  // The window system takes a press on the drag region to move the window, so the frame never
  // sees it and cannot tell a double click there. The second press of a double click is
  // therefore left to the window (no move starts) and toggles maximising, as on other desktops.
  // The presses are timed by their own timestamps: a window busy drawing handles them late.
  SDL_HitTestResult hit_test(float x, float y) {
    const std::optional<std::uint32_t> stamped = take_press_time();
    const SDL_HitTestResult hit = classify(x, y);
    if (hit == SDL_HITTEST_NORMAL) return hit;
    if (hit == SDL_HITTEST_DRAGGABLE && drag_double_click_.second_press(stamped.value_or(SDL_GetTicks()), x, y)) {
      base::diag::trace("hit test: double click");
      double_click_ = true;
      toggle_wanted_ = true;
      return SDL_HITTEST_NORMAL;
    }
    // Handled only after the button came up (a busy frame): a plain click, no move.
    if (!left_button_still_down(window_)) {
      base::diag::trace("hit test: button already up");
      return SDL_HITTEST_NORMAL;
    }
    press_handed_to_window_manager();
    base::diag::trace("hit test: handed to the window manager");
    return hit;
  }
  // Whether the press just delivered was such a second press.
  bool take_double_click() { return std::exchange(double_click_, false); }
  // Whether a double click asks the window to be maximised or restored. Taken apart from its
  // press: SDL drops a press it believes to repeat a button already down, and a window manager
  // that took a move late keeps the release before it from the window.
  bool take_toggle() { return std::exchange(toggle_wanted_, false); }
  // The events handled, the press of a double click among them if SDL delivered it.
  void forget_double_click_press() { double_click_ = false; }

 private:
  SDL_HitTestResult classify(float x, float y) const {
    for (const auto& [direction, rect] : resize_) {
      if (!rect.contains(x, y)) continue;
      switch (direction) {
        case ResizeDirection::North: return SDL_HITTEST_RESIZE_TOP;
        case ResizeDirection::South: return SDL_HITTEST_RESIZE_BOTTOM;
        case ResizeDirection::East: return SDL_HITTEST_RESIZE_RIGHT;
        case ResizeDirection::West: return SDL_HITTEST_RESIZE_LEFT;
        case ResizeDirection::NorthEast: return SDL_HITTEST_RESIZE_TOPRIGHT;
        case ResizeDirection::NorthWest: return SDL_HITTEST_RESIZE_TOPLEFT;
        case ResizeDirection::SouthEast: return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
        case ResizeDirection::SouthWest: return SDL_HITTEST_RESIZE_BOTTOMLEFT;
      }
    }
    if (item_keeps_press(hover_, x, y)) return SDL_HITTEST_NORMAL;
    for (const auto& rect : drag_) {
      if (rect.contains(x, y)) return SDL_HITTEST_DRAGGABLE;
    }
    return SDL_HITTEST_NORMAL;
  }

  // This program's own clipboard, and any clipboard where the window system is not X11, are read
  // through SDL, which answers those at once. Another program's is asked of it over a connection
  // of the reader's own, and the frame goes on: SDL's read would hold the frame for a second and
  // then take the clipboard itself, empty.
  ClipboardText read_clipboard() {
    ClipboardText read;
    const bool x11 = SDL_GetCurrentVideoDriver() && std::string_view(SDL_GetCurrentVideoDriver()) == "x11";
    const ClipboardHolder holder = x11 ? clipboard_holder(window_) : ClipboardHolder::this_program;
    if (holder == ClipboardHolder::nobody) return read;
    if (holder == ClipboardHolder::another_program) {
      if (!reader_) reader_.emplace(clipboard_display(window_), clipboard_answer_limit, [waker = waker_] { waker.wake(); });
      // A paste asked for while the last is still on its way waits for that one's answer.
      if (reader_->asking() || reader_->ask()) {
        read.pending = true;
        return read;
      }
      read.unreadable = true;
      read.sentence = "The clipboard's text could not be read: its reading could not start.";
      return read;
    }
    if (char* held = SDL_GetClipboardText()) {
      read.text = held;
      SDL_free(held);
    }
    // Our own clipboard empty: the owner before gave nothing.
    read.unreadable = read.text.empty() && x11;
    read.no_text = read.unreadable;
    return read;
  }

  // As desktop toolkits wait for another program's clipboard (Qt waits 5 s).
  static constexpr std::chrono::milliseconds clipboard_answer_limit{5000};

  SDL_Window* window_;
  Waker waker_;
  std::optional<ClipboardText> read_;
  std::optional<ClipboardReader> reader_;
  PasteDelivery delivery_;
  DragDoubleClick drag_double_click_;
  bool double_click_ = false;
  bool toggle_wanted_ = false;
  bool close_requested_ = false;
  FrameHover hover_;
  std::vector<Rect> drag_, next_drag_;
  std::vector<std::pair<ResizeDirection, Rect>> resize_, next_resize_;
  UrlOpener opener_;
};

SDL_HitTestResult hit_test_callback(SDL_Window*, const SDL_Point* point, void* data) {
  return static_cast<NativeShell*>(data)->hit_test(static_cast<float>(point->x), static_cast<float>(point->y));
}

// SDL hands each dropped path and text over in a copy of its own that the event's taker frees: a
// drop of 20,000 files left about a megabyte behind.
void free_drop(SDL_Event& e) {
  if (e.type < SDL_DROPFILE || e.type > SDL_DROPCOMPLETE) return;
  SDL_free(e.drop.file);
  e.drop.file = nullptr;
}

bool is_input(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN: case SDL_KEYUP: case SDL_TEXTINPUT: case SDL_TEXTEDITING:
    case SDL_MOUSEMOTION: case SDL_MOUSEBUTTONDOWN: case SDL_MOUSEBUTTONUP: case SDL_MOUSEWHEEL:
    case SDL_WINDOWEVENT: case SDL_DROPFILE: case SDL_DROPTEXT:
    case SDL_FINGERDOWN: case SDL_FINGERUP: case SDL_FINGERMOTION:
      return true;
    default:
      return false;
  }
}

std::uint16_t modifiers_of(std::uint16_t mod) {
  std::uint16_t m = 0;
  if (mod & KMOD_SHIFT) m |= kShift;
  if (mod & KMOD_CTRL) m |= kCtrl;
  if (mod & KMOD_ALT) m |= kAlt;
  if (mod & KMOD_GUI) m |= kSuper;
  return m;
}

void record_event(InputEvents& events, ImeTracker& ime, NativeShell& shell, const SDL_Event& e) {
  switch (e.type) {
    case SDL_TEXTINPUT:
      ime.text(events, e.text.text);
      return;
    case SDL_TEXTEDITING:
      ime.preedit(events, e.edit.text);
      return;
    case SDL_MOUSEWHEEL: {
      InputEvent wheel{EventKind::Wheel};
      const float flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      wheel.wheel_x = static_cast<float>(e.wheel.x) * flip;
      wheel.wheel_y = static_cast<float>(e.wheel.y) * flip;
      events.push(std::move(wheel));
      return;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      record_key(events, e.key.keysym.sym, modifiers_of(e.key.keysym.mod), e.type == SDL_KEYDOWN, e.key.repeat != 0,
                 [&shell] { return shell.press_paste(); });
      return;
    default:
      return;
  }
}

// Finger positions come normalised to the touch surface; a touch screen covers the window.
void record_touch(Context& context, const SDL_Event& e) {
  if (e.type != SDL_FINGERDOWN && e.type != SDL_FINGERUP && e.type != SDL_FINGERMOTION) return;
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  const TouchPhase phase = e.type == SDL_FINGERDOWN ? TouchPhase::Start
                           : e.type == SDL_FINGERUP ? TouchPhase::End
                                                    : TouchPhase::Move;
  touch_events(context).push_back({static_cast<std::uint64_t>(e.tfinger.touchId),
                                   static_cast<std::uint64_t>(e.tfinger.fingerId), phase, e.tfinger.x * size.x,
                                   e.tfinger.y * size.y});
}

// Minimised, or unmapped by the window system: nothing drawn can show.
bool window_hidden(SDL_Window* window) {
  return (SDL_GetWindowFlags(window) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0;
}

std::optional<double> earliest(std::optional<double> a, std::optional<double> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// The shortest time between two frames that no input asked for: one refresh of the window's
// display (60 Hz where it does not say). Where the swap waits for the display this costs nothing;
// where it does not (a virtual X server), it keeps a terminal's flood from drawing flat out.
double refresh_interval(SDL_Window* window) {
  SDL_DisplayMode mode{};
  const int display = SDL_GetWindowDisplayIndex(window);
  if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0)
    return 1.0 / mode.refresh_rate;
  return 1.0 / 60;
}

float display_scale(SDL_Window* window) {
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(window, &w, &h);
  SDL_GL_GetDrawableSize(window, &pw, &ph);
  return w > 0 && pw > 0 ? static_cast<float>(pw) / static_cast<float>(w) : 1.0f;
}

// The font atlas on the GPU holds one byte of coverage per pixel, read by the renderer as
// white with that alpha (what the toolkit's four-byte form holds, at a quarter of the
// memory); the atlas's own pixels are released once uploaded.
GLuint upload_font_atlas(ImFontAtlas& atlas) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  const auto [id, previous] = bind_new_texture();
  const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(id)));
  atlas.ClearTexData();
  malloc_trim(0);
  return id;
}

// The renderer's shaders and buffers, made while a one-glyph scratch atlas stands in for the
// real one: the renderer would otherwise upload the real atlas a second time, four bytes a
// pixel, and keep that texture.
void create_renderer_objects(ImGuiIO& io) {
  ImFontAtlas scratch;
  static const ImWchar space[] = {0x20, 0x20, 0};
  ImFontConfig config;
  config.GlyphRanges = space;
  scratch.Flags |= ImFontAtlasFlags_NoMouseCursors;
  scratch.AddFontDefault(&config);
  ImFontAtlas* real = io.Fonts;
  io.Fonts = &scratch;
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  io.Fonts = real;
}

// Bakes the fonts at the display scale and puts them on the GPU in place of the last bake.
void bake_fonts(Context& context, ImGuiIO& io, float scale, GLuint& texture) {
  if (texture != 0) glDeleteTextures(1, &texture);
  context.fonts().build(*io.Fonts, scale);
  texture = upload_font_atlas(*io.Fonts);
  io.FontGlobalScale = 1.0f / context.fonts().scale();
  io.FontDefault = context.fonts().font(Family::Proportional, 14.5f);
}

}  // namespace

Image read_back_buffer(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> swap(row);
  for (int y = 0; y < height / 2; ++y) {
    auto* top = image.rgba.data() + row * y;
    auto* bottom = image.rgba.data() + row * (height - 1 - y);
    std::copy(top, top + row, swap.data());
    std::copy(bottom, bottom + row, top);
    std::copy(swap.data(), swap.data() + row, bottom);
  }
  return image;
}

namespace {

// The last frame's pixels, kept in a framebuffer of the window's size, so that a frame that changes
// only part of the window rasterises only that part and copies the whole to the window. It is made
// once frames keep changing only in part (a shown terminal's output, a spinner); a window that
// changes whole or seldom draws straight to its own buffer and spends neither the framebuffer nor
// the software rasteriser's code for drawing into one. Once made, every frame is drawn through it (a
// software rasteriser's results in it and in the window's own buffer differ in the last bit of some
// blends, which would show as a flicker between the two); an idle window keeps none: it is released
// with the idle heap.
class RetainedFrame {
 public:
  RetainedFrame() = default;
  RetainedFrame(const RetainedFrame&) = delete;
  RetainedFrame& operator=(const RetainedFrame&) = delete;
  ~RetainedFrame() { release(); }

  // Draws `data` into the window's back buffer, rasterising only `damage` when it is a part.
  // With `part_only`, a frame drawn in part into the kept framebuffer is copied into the back
  // buffer only where it changed: true when it was, and the rest of the back buffer is stale.
  bool draw(ImDrawData* data, const Damage& damage, int width, int height, bool part_only = false);
  bool holds() const { return framebuffer_ != 0; }
  void release();

 private:
  bool make(int width, int height);
  // Copies the rectangle from `x0`, `y0` (from the top left) to `x1`, `y1` of the kept frame into
  // the window's back buffer, of `height` rows.
  void copy_to_window(int x0, int y0, int x1, int y1, int height);

  // Frames drawn in part one after the other before the framebuffer is made.
  static constexpr int parts_before_keeping = 4;

  GLuint framebuffer_ = 0;
  GLuint texture_ = 0;
  PartsPass parts_pass_;
  int parts_in_a_row_ = 0;
  int width_ = 0;
  int height_ = 0;
  // A driver without complete colour framebuffers draws every frame whole, as before.
  bool unsupported_ = false;
};

void clear_window(int x, int y, int width, int height, int framebuffer_height) {
  glEnable(GL_SCISSOR_TEST);
  glScissor(x, framebuffer_height - (y + height), width, height);
  glClearColor(8 / 255.0f, 8 / 255.0f, 9 / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
}

bool RetainedFrame::make(int width, int height) {
  if (framebuffer_ != 0 && width_ == width && height_ == height) return true;
  release();
  if (unsupported_) return false;
  GLint texture_before = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture_before);
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_before));
  glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!complete) {
    unsupported_ = true;
    release();
    return false;
  }
  width_ = width;
  height_ = height;
  return true;
}

void RetainedFrame::release() {
  parts_in_a_row_ = 0;
  parts_pass_.release();
  if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
  if (texture_ != 0) glDeleteTextures(1, &texture_);
  framebuffer_ = 0;
  texture_ = 0;
  width_ = height_ = 0;
}

void RetainedFrame::copy_to_window(int x0, int y0, int x1, int y1, int height) {
  // The renderer leaves the scissor test as it found it; the copy must not be clipped.
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glBlitFramebuffer(x0, height - y1, x1, height - y0, x0, height - y1, x1, height - y0, GL_COLOR_BUFFER_BIT,
                    GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

bool RetainedFrame::draw(ImDrawData* data, const Damage& damage, int width, int height, bool part_only) {
  glViewport(0, 0, width, height);
  const bool kept = framebuffer_ != 0 && width_ == width && height_ == height;
  if (kept && damage.kind != DamageKind::whole) {
    if (damage.kind == DamageKind::part) {
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
      // Parts apart from each other are drawn in one pass, each command cut to each part it draws
      // into, over its triangles that reach into the part (gui/frame_damage.hpp); else each part by
      // itself, every command cut to it from its own clip rectangle.
      if (parts_pass_.prepare(*data, damage.parts)) {
        for (const DamageRect& r : damage.parts) clear_window(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0, height);
        ImGui_ImplOpenGL3_RenderDrawData(data);
        parts_pass_.restore(*data);
        if (part_only) {
          for (const DamageRect& r : damage.parts) copy_to_window(r.x0, r.y0, r.x1, r.y1, height);
          return true;
        }
        copy_to_window(0, 0, width, height, height);
        return false;
      }
      std::vector<ImVec4> clips;
      if (damage.parts.size() > 1) {
        for (int l = 0; l < data->CmdListsCount; ++l)
          for (const ImDrawCmd& command : data->CmdLists[l]->CmdBuffer) clips.push_back(command.ClipRect);
      }
      for (std::size_t p = 0; p < damage.parts.size(); ++p) {
        if (p > 0) {
          std::size_t at = 0;
          for (int l = 0; l < data->CmdListsCount; ++l)
            for (ImDrawCmd& command : data->CmdLists[l]->CmdBuffer) command.ClipRect = clips[at++];
        }
        const DamageRect& r = damage.parts[p];
        clear_window(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0, height);
        clip_to_damage(*data, r);
        ImGui_ImplOpenGL3_RenderDrawData(data);
      }
      if (part_only) {
        for (const DamageRect& r : damage.parts) copy_to_window(r.x0, r.y0, r.x1, r.y1, height);
        return true;
      }
    }
    copy_to_window(0, 0, width, height, height);
    return false;
  }
  // Without a kept frame a frame that changed in part is drawn whole.
  parts_in_a_row_ = damage.kind == DamageKind::part ? parts_in_a_row_ + 1 : 0;
  if ((framebuffer_ != 0 || parts_in_a_row_ >= parts_before_keeping) && make(width, height)) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    clear_window(0, 0, width, height, height);
    ImGui_ImplOpenGL3_RenderDrawData(data);
    copy_to_window(0, 0, width, height, height);
    return false;
  }
  clear_window(0, 0, width, height, height);
  ImGui_ImplOpenGL3_RenderDrawData(data);
  return false;
}

// The software rasteriser (Mesa's llvmpipe) keeps the commands it sorted into tiles for the last
// frame until it starts on the next one: for a whole window of sixteen terminal cards, about 4 MB
// held by an idle window. The idle window clears its back buffer, which its next drawn frame draws
// whole, and waits for the clear, so that the rasteriser's last frame is one of nothing; the heap
// release after it gives the freed pages back. Other drivers clear a buffer nobody shows.
void finish_with_an_empty_frame(int width, int height) {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  clear_window(0, 0, width, height, height);
  glFinish();
}

// A software rasteriser (Mesa's llvmpipe, where there is no GPU: a virtual machine, a remote
// desktop, a virtual X server) starts one drawing thread per processor of the machine, even where
// the program may run on only a few of them. Those threads run at the program's level and each
// frame wakes them all: beside a flooding terminal they took most of the processors from the
// emulator, and each one keeps its own tile buffers resident. It gets half the processors this
// program may run on (at least one), unless the user chose a number; other drivers ignore the
// variable. It is set only while the window and its context are made, when the driver reads it,
// so that the terminals' programs do not inherit it.
class SoftwareRasteriserThreads {
 public:
  SoftwareRasteriserThreads() {
    if (std::getenv(variable)) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 2;
    const std::string threads = std::to_string(std::max(processors / 2, 1));
    set_ = setenv(variable, threads.c_str(), 0) == 0;
  }
  ~SoftwareRasteriserThreads() {
    if (set_) unsetenv(variable);
  }
  SoftwareRasteriserThreads(const SoftwareRasteriserThreads&) = delete;
  SoftwareRasteriserThreads& operator=(const SoftwareRasteriserThreads&) = delete;

 private:
  static constexpr const char* variable = "LP_NUM_THREADS";
  bool set_ = false;
};

// Everything the native window is made of, in the order it is made. `open` makes it and stops at
// the first failure; the destructor is the one teardown, which releases whatever was made, in
// reverse order, however far `open` got.
struct NativeWindow {
  bool sdl = false;
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  std::shared_ptr<WakeSignals> wakes;
  std::optional<NativeShell> shell;
  ImGuiContext* imgui = nullptr;
  bool backends = false;
  GLuint font_texture = 0;

  NativeWindow() = default;
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;
  ~NativeWindow();

  base::Status open(const WindowOptions& options);
  // The frames until the window closes: events in, one frame of the application out.
  void run(Context& context, App& app);
};

base::Status NativeWindow::open(const WindowOptions& options) {
  // The driver reads it when the window system first opens OpenGL, up to the context.
  const SoftwareRasteriserThreads rasteriser;
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // SDL drops a press handled within 10 ms of the window gaining focus, timed by when it is
  // handled, not when it was made: a loaded window handles a burst of events at once, and the
  // focus the window manager gives back after taking the first press of a double click as a move
  // then drops the second press, so the double click never toggles. A press is the user's, as
  // other programs on this desktop take it.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    return base::failf("Cannot start the window system: {}", SDL_GetError());
  }
  sdl = true;
  // Over SDL's own, which passes every error on to Xlib's default: the end of the program.
  install_x_error_handler();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);

  auto to_pixels = [](float v) { return static_cast<int>(std::lround(v)); };
  const int min_w = to_pixels(options.min_width), min_h = to_pixels(options.min_height);
  int w = std::max(to_pixels(options.width), min_w), h = std::max(to_pixels(options.height), min_h);
  // A size asked for from outside is held to the display's usable area, so that a typo cannot ask
  // for a window far larger than the screen; the minimum size still wins on a smaller display.
  if (SDL_Rect usable{}; SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
    w = std::max(std::min(w, usable.w), min_w);
    h = std::max(std::min(h, usable.h), min_h);
  }
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (options.fullscreen) {
    flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    // Opened at the display's size from the start: without a window manager to carry out the
    // full-screen request, the window keeps its first size while the frame is drawn for the
    // whole display, leaving part of it unpainted and the rest cut off.
    if (SDL_Rect display{}; SDL_GetDisplayBounds(0, &display) == 0 && display.w > 0 && display.h > 0) {
      w = std::max(display.w, min_w);
      h = std::max(display.h, min_h);
    }
  }
  window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h, flags);
  if (!window) return base::failf("Cannot open the window: {}", SDL_GetError());
  SDL_SetWindowMinimumSize(window, min_w, min_h);
  keep_contents_at_top_left(window);
  gl = SDL_GL_CreateContext(window);
  if (!gl) return base::failf("Cannot create an OpenGL 3.3 context: {}", SDL_GetError());
  SDL_GL_MakeCurrent(window, gl);
  SDL_GL_SetSwapInterval(1);

  wakes = WakeSignals::create();
  if (!wakes) return base::fail("Cannot make the window's wake-up signal: no event descriptor could be opened");
  shell.emplace(window, Waker(wakes));
  SDL_SetWindowHitTest(window, hit_test_callback, &*shell);
  watch_press_times(window);

  IMGUI_CHECKVERSION();
  use_wiping_toolkit_memory();
  imgui = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // A blinking caret would keep an idle window drawing: a window that draws only when something
  // changes shows it steady.
  io.ConfigInputTextCursorBlink = false;
  ImGui_ImplSDL2_InitForOpenGL(window, gl);
  io.ClipboardUserData = &*shell;
  io.GetClipboardTextFn = [](void* held) { return static_cast<NativeShell*>(held)->toolkit_clipboard_text(); };
  io.SetClipboardTextFn = [](void* held, const char* text) { static_cast<NativeShell*>(held)->copy_text(text); };
  ImGui_ImplOpenGL3_Init("#version 330 core");
  backends = true;
  create_renderer_objects(io);
  return base::ok();
}

NativeWindow::~NativeWindow() {
  if (wakes) wakes->close();
  if (imgui) {
    if (font_texture != 0) glDeleteTextures(1, &font_texture);
    ImGui::GetIO().Fonts->SetTexID(0);
    if (backends) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplSDL2_Shutdown();
    }
    ImGui::DestroyContext(imgui);
  }
  if (gl) SDL_GL_DeleteContext(gl);
  if (window) SDL_DestroyWindow(window);
  if (sdl) {
    // Drops that arrived after the last frame read its events.
    for (SDL_Event left; SDL_PeepEvents(&left, 1, SDL_GETEVENT, SDL_DROPFILE, SDL_DROPCOMPLETE) == 1;) free_drop(left);
    SDL_Quit();
  }
  shell.reset();
}

void NativeWindow::run(Context& context_ref, App& app_ref) {
  FrameWait wait(window, wakes);
  // What other threads asked for since it was last looked at.
  auto take_wakes = [this](bool& woken, std::optional<double>& soon, bool& serve_wanted) {
    const WakeSignals::Asked asked = wakes->take();
    woken = woken || asked.frame;
    if (asked.soon && !soon) soon = seconds_now() + Waker::soon_seconds;
    serve_wanted = serve_wanted || asked.serve;
  };
  Context* context = &context_ref;
  App* app = &app_ref;
  ImGuiIO& io = ImGui::GetIO();
  NativeShell& shell = *this->shell;
  const char* screenshot_env = std::getenv("DESKLOOM_SCREENSHOT_PATH");
  std::string screenshot_path = screenshot_env ? screenshot_env : "";
  bool screenshot_written = false;
  int frames_wanted = 3;  // the toolkit settles its layout over the first frames
  bool running = true;
  std::deque<SDL_Event> waiting;
  EventBatch batch;
  ImeTracker ime;
  // The pointer and buttons as the mouse events handed over so far left them, in window points.
  PointerTrack pointer;
  HeapRelease heap_release;
  FrameDamage damage;
  RetainedFrame retained;
  PartialPresent partial;
  partial.open(window);
  // The window's size as the driver was last made to take it for the window's buffer.
  int taken_width = 0, taken_height = 0;
  // The size of the last frame shown whole that is known to fill the window: the X server had the
  // window at that size from before the frame was drawn until after it was shown, and the frame was
  // laid out for it. Parts are shown only over such a frame of the window's present size.
  int whole_width = 0, whole_height = 0;
  // When the frames left unshown one after the other for being laid out for a size the window no
  // longer had began to be left so.
  std::optional<double> unshown_since;
  // While frames wait for the event of the size the server has now: when the next is built all
  // the same.
  std::optional<double> size_wait_until;
  // Frames that input asks for are drawn at once; those that a worker's wake or a deadline asks
  // for wait until one refresh has passed since the last frame began.
  const double frame_gap = refresh_interval(window);
  double last_frame = -frame_gap;
  ImGuiID traced_keyboard = 0;
  bool woken = false;
  // When a frame that wakes asked for soon is due, until a frame is drawn.
  std::optional<double> soon;
  bool serve_wanted = false;
  while (running) {
    SDL_Event event;
    bool got = false;
    auto next_event = [&](SDL_Event& out) {
      if (waiting.empty()) return SDL_PollEvent(&out) != 0;
      out = waiting.front();
      waiting.pop_front();
      return true;
    };
    const double now = seconds_now();
    if (size_wait_until && *size_wait_until <= now) {
      size_wait_until.reset();
      frames_wanted = std::max(frames_wanted, 1);
    }
    std::optional<double> scheduled = woken ? std::optional<double>(now) : earliest(context->repaint().deadline(), soon);
    if (scheduled) scheduled = std::max(*scheduled, last_frame + frame_gap);
    if (frames_wanted > 0 || !waiting.empty() || (scheduled && *scheduled <= now)) {
      got = next_event(event);
      if (frames_wanted <= 0) frames_wanted = 1;
    } else if (auto wake_at = earliest(earliest(scheduled, heap_release.deadline()), size_wait_until)) {
      int ms = static_cast<int>(std::ceil((*wake_at - now) * 1000.0));
      got = wait.next(event, std::max(ms, 1));
      const double after = seconds_now();
      if (!got && scheduled && *scheduled <= after) frames_wanted = std::max(frames_wanted, 1);
      if (!got && frames_wanted <= 0 && heap_release.due(after)) {
        // The window's next frame draws whole, but is still compared: one that shows nothing new
        // (a key that the terminal does not echo) is not drawn at all.
        retained.release();
        damage.release();
        int width = 0, height = 0;
        SDL_GL_GetDrawableSize(window, &width, &height);
        finish_with_an_empty_frame(width, height);
        heap_release.release();
        base::diag::trace("frame: idle release");
      }
    } else {
      got = wait.next(event, std::nullopt);
    }
    batch.next_frame();
    const bool typing = text_field_has_keyboard();
    while (got) {
      if (event.type == SDL_QUIT ||
          (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
        set_current(context);
        if (app->close_requested(*context)) running = false;
        frames_wanted = std::max(frames_wanted, 1);
      } else if (batch.must_wait(event, context->keys_whole(), typing)) {
        waiting.push_front(event);
        frames_wanted = std::max(frames_wanted, 1);
        break;
      } else if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT &&
                 shell.take_double_click()) {
        // The toolkit does not see this press: with the first press of the pair handled as a
        // plain click, it would count the double click a second time.
        pointer.apply(event, false);
      } else {
        ImGui_ImplSDL2_ProcessEvent(&event);
        apply_event_modifiers(event, io.KeyCtrl, io.KeyShift, io.KeyAlt, io.KeySuper);
        pointer.apply(event);
        record_event(context->events(), ime, shell, event);
        record_touch(*context, event);
        // What input causes shows up to two frames later: a click is released in the frame
        // after its press, and what the release opens (a menu, a dialog that sizes itself to
        // its content) is measured in one hidden frame before it is drawn.
        if (is_input(event)) frames_wanted = std::max(frames_wanted, 3);
        // Shown again, resized, uncovered: what the window showed may be gone.
        if (event.type == SDL_WINDOWEVENT) damage.forget();
      }
      free_drop(event);
      got = next_event(event);
    }
    take_wakes(woken, soon, serve_wanted);
    if (shell.take_toggle()) {
      base::diag::trace("double click: maximise toggled");
      shell.toggle_maximise();
      frames_wanted = std::max(frames_wanted, 3);
    }
    if (waiting.empty()) shell.forget_double_click_press();
    if (waiting.empty()) pointer.settle(SDL_GetMouseState(nullptr, nullptr));
    // Another program's clipboard text that came meanwhile.
    if (shell.hand_over_paste(context->events())) frames_wanted = std::max(frames_wanted, 1);
    if (running && std::exchange(serve_wanted, false)) {
      base::diag::trace("serve");
      set_current(context);
      context->set_now(seconds_now());
      app->serve(*context);
    }
    if (!running || frames_wanted <= 0) continue;
    --frames_wanted;
    base::diag::trace("frame");
    // This frame shows what the wakes and the passed deadline asked for.
    last_frame = seconds_now();
    woken = false;
    soon.reset();
    wakes->frame_begun();
    context->repaint().due(last_frame);

    const float scale = display_scale(window);
    if (context->fonts().needs_bake(scale)) bake_fonts(*context, io, scale, font_texture);
    set_current(context);
    context->set_now(seconds_now());
    context->next_frame_number();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    // The toolkit's backend asks the X server's global pointer, which SDL refreshes only on
    // raw motion events; while SDL holds the pointer for a drag those may not come, and a drag
    // would see the pointer frozen where it was pressed. It also reads the buttons as they are
    // now, ahead of the events left for the next frame. The events handed over carry the true
    // position and buttons.
    if (pointer.position() && ImGui::IsMousePosValid(&io.MousePos))
      io.MousePos = ImVec2((*pointer.position())[0], (*pointer.position())[1]);
    // Once the pointer has left the window with no button held, the global pointer SDL keeps may
    // still be where it left: nothing is under the pointer any more.
    if (pointer.left() && !pointer.down(0) && !pointer.down(1) && !pointer.down(2))
      io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    for (int button = 0; button < 3; ++button) io.MouseDown[button] = pointer.down(button);
    ImGui::NewFrame();
    if (base::diag::tracing() && shell.placing_paste()) {
      const int v = io.KeyMap[ImGuiKey_V];
      base::diag::trace(fmt::format("paste: frame of the press: ctrl {} shift {} v down {} for {} s, keyboard at {:x} (just {})",
                                    io.KeyCtrl, io.KeyShift, io.KeysDown[v], io.KeysDownDuration[v], GImGui->ActiveId,
                                    GImGui->ActiveIdIsJustActivated));
    }
    root_window([&] { app->update(*context); });
    // The item under the pointer in this frame alone: the toolkit's own "any item hovered" also
    // counts the frame before, when the pointer may still have been on a button it has just left.
    const FrameHover hover{GImGui->HoveredId != 0 || ImGui::IsAnyItemActive(), io.MousePos.x, io.MousePos.y};
    ImGui::Render();
    fit_field_state(*context->imgui());
    // Where the keyboard went, and where a click landed: a paste goes to the field that holds it.
    if (base::diag::tracing()) {
      if (std::exchange(traced_keyboard, GImGui->ActiveId) != GImGui->ActiveId || io.MouseClicked[0] || io.MouseReleased[0])
        base::diag::trace(fmt::format("keyboard: at {:x}, pointer {} {} down {} clicked {} hovered {:x} window {}",
                                      GImGui->ActiveId, io.MousePos.x, io.MousePos.y, io.MouseDown[0], io.MouseClicked[0],
                                      GImGui->HoveredIdPreviousFrame,
                                      GImGui->HoveredWindow ? GImGui->HoveredWindow->Name : "-"));
    }
    base::diag::trace("frame: built");
    // A turn between frames asked for while the frame was built runs before the frame is drawn:
    // a software renderer takes many milliseconds to draw, and what the turn serves (a viewer's
    // sample of a terminal that has just answered) draws nothing. Waits are taken as at the top.
    if (running) take_wakes(woken, soon, serve_wanted);
    if (running && std::exchange(serve_wanted, false)) {
      base::diag::trace("serve");
      context->set_now(seconds_now());
      app->serve(*context);
    }
    // A panel that first appeared in this frame (after a worker's wake as much as after input)
    // was only measured: draw until the layout is settled. A hidden window has no size to settle
    // into: it runs only the frames that wakes and deadlines ask for, as the shown window does,
    // and is drawn whole once it shows again.
    const bool hidden = window_hidden(window);
    if (!hidden && window_being_measured()) frames_wanted = std::max(frames_wanted, 1);
    shell.note_paste_takers(context->events());
    context->events().clear();
    touch_events(*context).clear();
    shell.end_frame(hover);

    if (shell.close_requested()) running = false;
    if (hidden) {
      damage.forget();
      continue;
    }
    int pw = 0, ph = 0;
    SDL_GL_GetDrawableSize(window, &pw, &ph);
    // A frame of a new size is drawn into a buffer of that size, which holds nothing of the last
    // frame: it is drawn and shown whole, however the frames before it were kept or shown.
    if (pw != taken_width || ph != taken_height) {
      partial.take_window_size();
      damage.forget();
      taken_width = pw;
      taken_height = ph;
    }
    const bool write_screenshot = !screenshot_path.empty() && !screenshot_written && frames_wanted == 0 &&
                                  context->frame_number() >= 3;
    const bool read_back = write_screenshot || context->screenshot_requested();
    // A read-back needs the whole frame in the back buffer, which after a swap holds nothing known
    // unless the kept framebuffer is copied into it.
    if (read_back && !retained.holds()) damage.forget();
    Damage changed = damage.compare(*ImGui::GetDrawData(), textures_generation());
    auto& counts = context->draw_counts();
    // What the window shows is what this frame would draw: no pixel, no swap.
    if (changed.kind == DamageKind::none && !read_back) {
      ++counts.unchanged;
      continue;
    }
    bool in_part = partial.available() && !read_back;
    // The window system may have changed the window's size since SDL last said (a maximise or
    // restore asked for inside the frame, a resize under way). The frame is then laid out for a size
    // the window no longer has, and the driver's buffer has the new one: a part would land outside
    // it, and the whole frame misplaced in it (the old layout shifted by the change of height, the
    // new strips unpainted), shown until the next frame, which a loaded machine takes long to draw.
    // Such a frame is not shown: the next one is drawn at the size that comes, into a buffer taken
    // anew, once the size's own event has come (a frame built before it would be laid out for the
    // old size again). Half a second after the first such frame one is drawn all the same, so that
    // a window whose size SDL never learns still draws.
    //
    // That driver takes the window's size anew at the first use of its buffer after a swap, which
    // for a frame drawn through the kept framebuffer comes only once it is rasterised, long after
    // the server was asked: a read of one pixel has it taken now, just before the server is asked,
    // so that the frame drawn next is drawn into a buffer of the size the answer gives.
    if (partial.asks_size()) {
      std::uint8_t pixel[4];
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    }
    const bool size_before = partial.window_has_size(pw, ph);
    if (!size_before && !unshown_since) unshown_since = last_frame;
    if (!size_before && last_frame - *unshown_since < 0.5) {
      partial.take_window_size();
      damage.forget();
      whole_width = whole_height = 0;
      size_wait_until = *unshown_since + 0.5;
      ++counts.unshown;
      base::diag::trace("frame: size changed under the frame");
      continue;
    }
    if (size_before) {
      unshown_since.reset();
      size_wait_until.reset();
    }
    // A part is shown only over a whole frame known to fill the window at its present size, and into
    // a window that still has the frame's size; else the frame is drawn and shown whole.
    if (in_part && changed.kind == DamageKind::part && (!size_before || whole_width != pw || whole_height != ph)) {
      damage.forget();
      changed = Damage{};
      in_part = false;
    }
    // Counted as drawn: a part demoted above is a whole frame.
    auto& counted = changed.kind == DamageKind::whole ? counts.whole : changed.kind == DamageKind::part ? counts.part : counts.unchanged;
    ++counted;
    const bool part_only = retained.draw(ImGui::GetDrawData(), changed, pw, ph, in_part);
    if (context->screenshot_requested()) context->deliver_screenshot(read_back_buffer(pw, ph));
    if (write_screenshot) {
      screenshot_written = true;
      auto written = write_png(screenshot_path, read_back_buffer(pw, ph));
      if (!written) std::fprintf(stderr, "Screenshot save failed: %s\n", written.error().c_str());
    }
    if (part_only) {
      for (const DamageRect& r : changed.parts) partial.show(r.x0, r.y0, r.x1, r.y1, ph);
      base::diag::trace("frame: shown in part");
    } else {
      // That driver rasterises the frame within the swap, which then puts it: a window manager's
      // resize landing while a loaded machine rasterises would find the frame laid out for the old
      // size and put it misplaced (the old height anchored at the bottom). The frame is rasterised
      // first and the server asked once more, so that only the put itself is left to the race; a
      // frame whose window changed meanwhile is not shown, as above.
      if (partial.asks_size()) {
        glFinish();
        if (!partial.window_has_size(pw, ph)) {
          if (!unshown_since) unshown_since = last_frame;
          if (last_frame - *unshown_since < 0.5) {
            partial.take_window_size();
            damage.forget();
            whole_width = whole_height = 0;
            size_wait_until = *unshown_since + 0.5;
            --counted;
            ++counts.unshown;
            base::diag::trace("frame: size changed while the frame was drawn");
            continue;
          }
        }
      }
      SDL_GL_SwapWindow(window);
      base::diag::trace("frame: swapped");
      // The driver took the window's size for this frame's buffer at some moment between the two
      // questions; only a size the server held at both, and that the frame was laid out for, is
      // the size of what the window shows now. Else what shows may be misplaced: frames are drawn
      // whole, into a buffer taken anew, until one is known to fill the window (the size that came
      // has an event of its own, which draws the next).
      const ImDrawData* drawn = ImGui::GetDrawData();
      const bool laid_out = std::lround(drawn->DisplaySize.x * drawn->FramebufferScale.x) == pw &&
                            std::lround(drawn->DisplaySize.y * drawn->FramebufferScale.y) == ph;
      if (size_before && laid_out && partial.window_has_size(pw, ph)) {
        whole_width = pw;
        whole_height = ph;
      } else {
        whole_width = whole_height = 0;
        partial.take_window_size();
        damage.forget();
        base::diag::trace("frame: size changed around a whole frame");
      }
    }
    heap_release.frame_drawn(seconds_now());
  }
}

}  // namespace

base::Status run_native(const WindowOptions& options, const ContextSetup& setup, AppCreator create) {
  NativeWindow native;
  if (auto opened = native.open(options); !opened) return opened;
  auto context = std::make_unique<Context>(native.imgui, *native.shell, true, Waker(native.wakes));
  set_current(context.get());
  bake_fonts(*context, ImGui::GetIO(), display_scale(native.window), native.font_texture);
  if (setup) setup(*context);
  std::unique_ptr<App> app = create(*context);
  native.run(*context, *app);
  // The application goes first, while the window and the toolkit it drew with still stand.
  app.reset();
  set_current(nullptr);
  context.reset();
  return base::ok();
}

}  // namespace gui
