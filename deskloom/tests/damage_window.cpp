// A window for tests under a real X server that changes a little in every frame, so that the window
// draws those frames only where they changed.
// Usage: damage_window <out folder> steps|rested|final
//        damage_window <out folder> changing|still <width> <height>
//
// The scene: overlapping translucent panels, a counter and a block that moves over text inside a
// child window at a position between pixels, and a list scrolled a line further each step. "steps"
// goes through the 40 steps one frame each, "rested" does the same but rests after step 20 long
// enough for the window to go idle and give back its kept frame and the heap (the idle window's
// last act on the driver), and "final" shows the last step from the first frame with a
// small mark that changes in each of its first frames and then goes, so that both pictures come
// out of the kept frame that the window makes once frames keep changing in part. Once
// the last step has been drawn the window writes "<out>/<mode>.png" with the picture of the window
// and "<out>/<mode>.counts" with how its frames were drawn ("whole W part P unchanged U"), and
// then closes itself. Just before, it writes "<out>/<mode>-shown.png" with what the X server shows
// in the window (which a window that shows its frames in part has brought up to date only where
// they changed), and its diagnostics go to "<out>/<mode>.trace".
//
// "changing" and "still" open the window at the size given and show the last step with bars along
// its four edges and its size in the top one, for a test that resizes the window from outside. The
// test writes "<out>/request", one line "N size W H" or "N expose", and the window takes each new N
// in turn. For a size it waits until its frame has that size; for "expose" it covers itself with a
// window of another connection and uncovers itself, so that the X server exposes it. Then it shows
// its picture at rest for a few frames and writes "<out>/shown-N.png" with what the X server shows
// in the window, and "<out>/shown" with "N W H". "changing" also shows a line of output that changes
// in every frame from the moment it takes the request ("<out>/ticking" says N then) until some
// frames after the size was reached, as a terminal's output goes on while the window is resized;
// the line goes before the picture at rest. "still" changes nothing.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <imgui.h>

#include "gui/png.hpp"
#include "gui/window.hpp"
#include "theme/palette.hpp"
#include "window_program.hpp"

// Last: its macros (Status, Bool, None) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None

namespace {

namespace fs = std::filesystem;

constexpr int last_step = 40;
constexpr const char* title = "Damage test";

// Whether the window says it is this process's (SDL sets the window manager's property).
bool own(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* value = nullptr;
  const Atom pid = XInternAtom(display, "_NET_WM_PID", False);
  if (XGetWindowProperty(display, window, pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &value) != 0)
    return false;
  if (!value) return false;
  const auto said = *reinterpret_cast<unsigned long*>(value);
  const bool mine = format == 32 && items == 1 && said == static_cast<unsigned long>(::getpid());
  XFree(value);
  return mine;
}

// This process's window of this title under `parent`, at any depth: a window of the same title
// that another program left is not it.
std::optional<Window> find_window(Display* display, Window parent) {
  char* name = nullptr;
  if (XFetchName(display, parent, &name) && name) {
    const bool found = std::strcmp(name, title) == 0 && own(display, parent);
    XFree(name);
    if (found) return parent;
  }
  Window root = 0, up = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) found = find_window(display, children[i]);
  if (children) XFree(children);
  return found;
}

// What the X server shows in this program's window, through a connection of its own.
std::optional<base::image::Image> shown_window() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<base::image::Image> out;
  XWindowAttributes attributes;
  if (const auto window = find_window(display, DefaultRootWindow(display));
      window && XGetWindowAttributes(display, *window, &attributes)) {
    if (XImage* image = XGetImage(display, *window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
      base::image::Image picture;
      picture.width = attributes.width;
      picture.height = attributes.height;
      picture.rgba.resize(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 4);
      auto channel = [](unsigned long pixel, unsigned long mask) {
        return static_cast<std::uint8_t>((pixel & mask) >> std::countr_zero(mask));
      };
      std::size_t at = 0;
      for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
          const unsigned long pixel = XGetPixel(image, x, y);
          picture.rgba[at++] = channel(pixel, image->red_mask);
          picture.rgba[at++] = channel(pixel, image->green_mask);
          picture.rgba[at++] = channel(pixel, image->blue_mask);
          picture.rgba[at++] = 255;
        }
      }
      XDestroyImage(image);
      out = std::move(picture);
    }
  }
  XCloseDisplay(display);
  return out;
}

// Covers this program's window with a window of another connection and takes it away again: the X
// server then exposes every pixel of it, which it fills with the cover's colour until the program
// draws them again.
bool expose_window() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool exposed = false;
  XWindowAttributes attributes;
  if (const auto window = find_window(display, DefaultRootWindow(display));
      window && XGetWindowAttributes(display, *window, &attributes)) {
    const Window root = DefaultRootWindow(display);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, *window, root, 0, 0, &x, &y, &child);
    XSetWindowAttributes cover_attributes;
    cover_attributes.override_redirect = True;
    cover_attributes.background_pixel = 0xff00ff;
    const Window cover = XCreateWindow(display, root, x, y, static_cast<unsigned>(attributes.width),
                                       static_cast<unsigned>(attributes.height), 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWBackPixel, &cover_attributes);
    XMapRaised(display, cover);
    XSync(display, False);
    XUnmapWindow(display, cover);
    XDestroyWindow(display, cover);
    XSync(display, False);
    exposed = true;
  }
  XCloseDisplay(display);
  return exposed;
}

void draw_scene(int step) {
  ImDrawList* ground = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetWindowPos();
  // A gradient under everything: a pixel left out at the edge of a changed part shows.
  const ImVec2 size = ImGui::GetWindowSize();
  ground->AddRectFilledMultiColor(origin, ImVec2(origin.x + size.x, origin.y + size.y), IM_COL32(20, 60, 20, 255),
                                  IM_COL32(90, 20, 60, 255), IM_COL32(20, 20, 120, 255), IM_COL32(120, 110, 10, 255));
  for (int i = 0; i < 6; ++i) {
    const float x = origin.x + 40.0f + 90.0f * static_cast<float>(i), y = origin.y + 40.0f + 20.0f * static_cast<float>(i);
    ground->AddRectFilled(ImVec2(x, y), ImVec2(x + 260, y + 180), IM_COL32(40 * i, 120, 255 - 30 * i, 90), 12.0f);
  }
  ImGui::SetCursorPos(ImVec2(60, 60));
  ImGui::TextUnformatted("Panels underneath every change, blended with what is over them");

  ImGui::SetCursorPos(ImVec2(100.5f, 120.25f));
  ImGui::BeginChild("changing", ImVec2(420.3f, 220.6f), true);
  ImGui::Text("step %d of %d", step, last_step);
  for (int line = 0; line < 8; ++line) ImGui::Text("line %d of text the block passes over", line);
  const ImVec2 at = ImGui::GetWindowPos();
  const float moved = 7.3f * static_cast<float>(step);
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x + 10.5f + moved, at.y + 40.25f),
                                            ImVec2(at.x + 70.75f + moved, at.y + 90.5f), IM_COL32(255, 80, 40, 120),
                                            6.0f);
  ImGui::GetWindowDrawList()->AddCircle(ImVec2(at.x + 300.0f, at.y + 120.0f), 10.0f + static_cast<float>(step % 7),
                                        IM_COL32(255, 255, 255, 200), 0, 1.5f);
  ImGui::EndChild();

  ImGui::SetCursorPos(ImVec2(620, 120));
  ImGui::BeginChild("list", ImVec2(300, 200), true);
  for (int line = 0; line < 100; ++line) ImGui::Text("entry %d", line);
  ImGui::SetScrollY(static_cast<float>(step) * ImGui::GetTextLineHeightWithSpacing());
  ImGui::EndChild();
}

class DamageWindow final : public gui::App {
 public:
  DamageWindow(fs::path out, std::string mode) : out_(std::move(out)), mode_(std::move(mode)) {}

  void update(gui::Context& context) override {
    if (auto shot = context.take_screenshot()) {
      if (auto written = gui::write_png((out_ / (mode_ + ".png")).string(), *shot); !written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
      }
      const auto& counts = context.draw_counts();
      std::ofstream(out_ / (mode_ + ".counts"), std::ios::trunc)
          << "whole " << counts.whole << " part " << counts.part << " unchanged " << counts.unchanged << '\n';
      context.shell().close();
      return;
    }
    ++frames_;
    // The toolkit settles its layout over the first frames; the steps begin after them.
    const bool final = mode_ == "final";
    const int step = final ? last_step : std::clamp(frames_ - 3, 1, last_step);
    draw_scene(step);
    const bool marked = final && frames_ <= 3 + marked_frames;
    if (marked) {
      const ImVec2 at(ImGui::GetWindowPos().x + 960.0f, ImGui::GetWindowPos().y + 460.0f);
      ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + 12.0f, at.y + 12.0f),
                                                frames_ % 2 ? IM_COL32(255, 255, 0, 255) : IM_COL32(0, 255, 255, 255));
    }
    if (step == last_step && !marked && ++frames_at_last_ == 3) {
      // Two frames after the last change: the X server has taken the window's last pixels.
      if (auto shown = shown_window()) {
        if (auto written = gui::write_png((out_ / (mode_ + "-shown.png")).string(), *shown); !written) {
          std::fprintf(stderr, "%s\n", written.error().c_str());
        }
      }
      context.request_screenshot();
    }
    // Frames a moment apart: the window keeps the last one's pixels while it draws often. The
    // rest outlasts the second after which an idle window releases what it keeps.
    const bool rest = mode_ == "rested" && step == rest_step && !rested_;
    rested_ = rested_ || rest;
    context.request_repaint_after(rest ? 1.8 : 0.02);
  }

 private:
  fs::path out_;
  std::string mode_;
  static constexpr int marked_frames = 8;
  static constexpr int rest_step = 20;

  int frames_ = 0;
  int frames_at_last_ = 0;
  bool rested_ = false;
};

// The last step with bars along the window's four edges and its size written in the top one, so
// that a frame shown at another size, or shifted, or left out at an edge shows. A `line` other
// than zero adds a line of output, different for each number.
void draw_sized_scene(int line) {
  draw_scene(last_step);
  ImDrawList* over = ImGui::GetWindowDrawList();
  const ImVec2 o = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
  over->AddRectFilled(o, ImVec2(o.x + s.x, o.y + 28), IM_COL32(30, 30, 36, 255));
  char size[64];
  std::snprintf(size, sizeof size, "%s %d x %d", title, static_cast<int>(s.x), static_cast<int>(s.y));
  over->AddText(ImVec2(o.x + 8, o.y + 7), IM_COL32(230, 230, 230, 255), size);
  over->AddRectFilled(ImVec2(o.x + s.x - 28, o.y + 4), ImVec2(o.x + s.x - 4, o.y + 24), IM_COL32(220, 60, 60, 255),
                      4.0f);
  over->AddRectFilled(ImVec2(o.x + s.x - 8, o.y + 28), ImVec2(o.x + s.x, o.y + s.y), IM_COL32(200, 200, 0, 255));
  over->AddRectFilled(ImVec2(o.x, o.y + s.y - 8), ImVec2(o.x + s.x, o.y + s.y), IM_COL32(0, 200, 200, 255));
  over->AddText(ImVec2(o.x + s.x - 120, o.y + s.y - 28), IM_COL32(255, 255, 255, 255), "bottom right");
  if (line != 0) {
    char output[64];
    std::snprintf(output, sizeof output, "output line %d", line);
    over->AddText(ImVec2(o.x + 620, o.y + 360), IM_COL32(120, 255, 120, 255), output);
    over->AddRectFilled(ImVec2(o.x + 760, o.y + 360), ImVec2(o.x + 760 + static_cast<float>(line % 50), o.y + 374),
                        IM_COL32(120, 255, 120, 255));
  }
}

// A request of the test: take the window to a size, or be exposed.
struct Request {
  int number = 0;
  bool expose = false;
  int width = 0;
  int height = 0;
};

std::optional<Request> read_request(const fs::path& file) {
  std::ifstream in(file);
  Request request;
  std::string kind;
  if (!(in >> request.number >> kind)) return std::nullopt;
  if (kind == "expose") {
    request.expose = true;
    return request;
  }
  if (kind == "size" && in >> request.width >> request.height) return request;
  return std::nullopt;
}

class SizedWindow final : public gui::App {
 public:
  SizedWindow(fs::path out, bool changing) : out_(std::move(out)), changing_(changing) {}

  void update(gui::Context& context) override {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The toolkit settles its layout over the first frames; requests are taken after them.
    if (!request_ && ++frames_ > settle_frames) {
      if (auto next = read_request(out_ / "request"); next && next->number > done_) {
        request_ = next;
        ticks_ = 0;
        rest_ = 0;
        if (next->expose && !expose_window()) std::fprintf(stderr, "could not expose the window\n");
        if (changing_) window_program::publish(out_ / "ticking", std::to_string(next->number) + "\n");
      }
    }
    int line = 0;
    if (request_) {
      const bool there = request_->expose || (static_cast<int>(display.x) == request_->width &&
                                              static_cast<int>(display.y) == request_->height);
      if (changing_ && (!there || ticks_ < ticks_at_size)) {
        line = ++lines_;
        if (there) ++ticks_;
      } else if (there && ++rest_ == rest_frames) {
        // Two frames after the picture at rest was drawn: the X server has taken its pixels.
        const std::string number = std::to_string(request_->number);
        if (auto shown = shown_window()) {
          if (auto written = gui::write_png((out_ / ("shown-" + number + ".png")).string(), *shown); !written)
            std::fprintf(stderr, "%s\n", written.error().c_str());
        }
        window_program::publish(out_ / "shown", number + " " + std::to_string(static_cast<int>(display.x)) + " " +
                                                    std::to_string(static_cast<int>(display.y)) + "\n");
        done_ = request_->number;
        request_.reset();
      }
    }
    draw_sized_scene(line);
    // Frames a moment apart: the output goes on at a terminal's pace, and a window at rest looks
    // for the next request. Frames that change nothing draw nothing.
    context.request_repaint_after(request_ ? 0.02 : 0.05);
  }

 private:
  static constexpr int settle_frames = 3;
  static constexpr int ticks_at_size = 8;
  static constexpr int rest_frames = 3;

  fs::path out_;
  bool changing_;
  std::optional<Request> request_;
  int done_ = 0;
  int ticks_ = 0;
  int rest_ = 0;
  int lines_ = 0;
  int frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string chosen = argc >= 3 ? argv[2] : "";
  const bool sized = chosen == "changing" || chosen == "still";
  if (!(argc == 3 && (chosen == "steps" || chosen == "rested" || chosen == "final")) && !(argc == 5 && sized)) {
    std::fprintf(stderr, "usage: damage_window <out folder> steps|rested|final\n"
                         "       damage_window <out folder> changing|still <width> <height>\n");
    return 2;
  }
  gui::WindowOptions options;
  options.title = title;
  options.width = sized ? std::strtof(argv[3], nullptr) : 1000;
  options.height = sized ? std::strtof(argv[4], nullptr) : 500;
  auto setup = [](gui::Context& context) { theme::apply(context.imgui()); };
  const fs::path out = argv[1];
  const std::string mode = argv[2];
  if (const int log = ::open((out / (mode + ".trace")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      log >= 0) {
    ::dup2(log, STDERR_FILENO);
    ::close(log);
  }
  auto status = gui::run_native(options, setup, [&](gui::Context&) -> std::unique_ptr<gui::App> {
    if (sized) return std::make_unique<SizedWindow>(out, mode == "changing");
    return std::make_unique<DamageWindow>(out, mode);
  });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
