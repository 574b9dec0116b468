// A window for tests under a real X server that changes a little in every frame, so that the window
// draws those frames only where they changed.
// Usage: damage_window <out folder> steps|rested|final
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

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <imgui.h>

#include "gui/png.hpp"
#include "gui/window.hpp"
#include "theme/palette.hpp"

// Last: its macros (Status, Bool, None) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None

namespace {

namespace fs = std::filesystem;

constexpr int last_step = 40;
constexpr const char* title = "Damage test";

// The window of this title under `parent`, at any depth.
std::optional<Window> find_window(Display* display, Window parent) {
  char* name = nullptr;
  if (XFetchName(display, parent, &name) && name) {
    const bool found = std::strcmp(name, title) == 0;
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

}  // namespace

int main(int argc, char** argv) {
  const std::string chosen = argc == 3 ? argv[2] : "";
  if (chosen != "steps" && chosen != "rested" && chosen != "final") {
    std::fprintf(stderr, "usage: damage_window <out folder> steps|rested|final\n");
    return 2;
  }
  gui::WindowOptions options;
  options.title = title;
  options.width = 1000;
  options.height = 500;
  auto setup = [](gui::Context& context) { theme::apply(context.imgui()); };
  const fs::path out = argv[1];
  const std::string mode = argv[2];
  if (const int log = ::open((out / (mode + ".trace")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      log >= 0) {
    ::dup2(log, STDERR_FILENO);
    ::close(log);
  }
  auto status = gui::run_native(options, setup, [&](gui::Context&) -> std::unique_ptr<gui::App> {
    return std::make_unique<DamageWindow>(out, mode);
  });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
