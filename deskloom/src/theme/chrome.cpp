/*
 * Draws the window frame's own controls with Dear ImGui and hands resizing over to the window
 * shell. The buttons and resize strips each reserve their area through `allocate` and draw or act
 * on the `Response` of the same frame. The resize strips are computed by one function as plain
 * rectangles, then turned by another into small borderless windows that also register their
 * regions with the shell. The wordmark takes a longer path: its pixel size follows the display
 * scale, the built-in image is decoded and resampled to that size once, and the texture is then
 * kept in the context's memory for later frames.
 */
#include "theme/chrome.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include "base/image.hpp"
#include "theme/wordmark_png.hpp"

namespace theme {

Response window_control(WindowControl control) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The id depends on the kind alone, so the maximise button keeps its identity when `maximised`
  // flips between frames. Two buttons of the same kind in one ImGui id scope would share an id.
  const ImGuiID id = window->GetID(static_cast<int>(control.kind) + 0x5743);
  Response r = allocate(ImVec2(34, 40), Sense::Click, id);
  ImDrawList* list = window->DrawList;
  // The fill goes down first because ImGui paints a draw list in order; added later, it would
  // cover the glyph.
  if (r.hovered) {
    const Color fill = control.kind == WindowControl::Kind::Close ? mix(HOVER, ROSE, 0.55f) : HOVER;
    list->AddRectFilled(r.rect.Min, r.rect.Max, col(fill), 2);
  }
  if (r.focused) {
    ImRect ring = r.rect;
    ring.Expand(-3);
    stroke_inside(list, ring, 2, 1, CYAN);
  }
  const ImU32 glyph = col(r.hovered ? WHITE : TEXT_DIM);
  const ImVec2 c = r.rect.GetCenter();
  auto at = [&c](float dx, float dy) { return ImVec2(c.x + dx, c.y + dy); };
  switch (control.kind) {
    case WindowControl::Kind::Minimise:
      list->AddLine(at(-5, 0), at(5, 0), glyph, 1.4f);
      break;
    case WindowControl::Kind::Maximise:
      if (!control.maximised) {
        stroke_inside(list, ImRect(at(-5, -5), at(5, 5)), 1, 1.3f, r.hovered ? WHITE : TEXT_DIM);
      } else {
        // Two 7 by 7 squares, the second moved 3 right and 3 up, together fill the same 10 by 10
        // box as the single maximise square.
        stroke_inside(list, ImRect(at(-5, -2), at(2, 5)), 1, 1.3f, r.hovered ? WHITE : TEXT_DIM);
        stroke_inside(list, ImRect(at(-2, -5), at(5, 2)), 1, 1.3f, r.hovered ? WHITE : TEXT_DIM);
      }
      break;
    case WindowControl::Kind::Close:
      list->AddLine(at(-5, -5), at(5, 5), glyph, 1.4f);
      list->AddLine(at(5, -5), at(-5, 5), glyph, 1.4f);
      break;
  }
  return r;
}

std::vector<ResizeHandle> resize_handles(const ImRect& c) {
  using D = gui::ResizeDirection;
  const float x0 = c.Min.x, y0 = c.Min.y, x1 = c.Max.x, y1 = c.Max.y;
  // The edge strips begin where the 14-unit corners end, so no point has two directions. For an
  // 800 by 600 rectangle at the origin, North covers x 14 to 786 and y 0 to 6, while NorthWest
  // covers 0 to 14 both ways. The position in this list also becomes part of the ImGui window name
  // in `window_resize_handles`, so a changed order gives the handles other identities.
  return {
      {D::NorthWest, ImRect(x0, y0, x0 + 14, y0 + 14)},
      {D::NorthEast, ImRect(x1 - 14, y0, x1, y0 + 14)},
      {D::SouthWest, ImRect(x0, y1 - 14, x0 + 14, y1)},
      {D::SouthEast, ImRect(x1 - 14, y1 - 14, x1, y1)},
      {D::North, ImRect(x0 + 14, y0, x1 - 14, y0 + 6)},
      {D::South, ImRect(x0 + 14, y1 - 6, x1 - 14, y1)},
      {D::West, ImRect(x0, y0 + 14, x0 + 6, y1 - 14)},
      {D::East, ImRect(x1 - 6, y0 + 14, x1, y1 - 14)},
  };
}

void window_resize_handles() {
  using D = gui::ResizeDirection;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  gui::WindowShell& shell = gui::current().shell();
  const auto handles = resize_handles(ImRect(ImVec2(0, 0), display));
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const auto& h = handles[i];
    // The shell gets the same rectangle as the ImGui window below, so both agree on where a resize
    // can start.
    shell.add_resize_region(h.direction, gui::Rect{h.rect.Min.x, h.rect.Min.y, h.rect.Max.x, h.rect.Max.y});
    char name[48];
    std::snprintf(name, sizeof name, "window-resize##%zu", i);
    ImGui::SetNextWindowPos(h.rect.Min);
    ImGui::SetNextWindowSize(h.rect.GetSize());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // ImGui's usual minimum window size is larger than a 6-unit strip and would make the handle
    // cover content beside it. `Begin` reads these three style values, so they are popped right
    // after it and don't reach anything else.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
    ImGui::PopStyleVar(3);
    // Keep the handles above everything else drawn this frame.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // ImGui seeds ids with the current window, so the same "handle" string gives a different id in
    // each of the strips.
    Response r = allocate(h.rect.GetSize(), Sense::Drag, ImGui::GetID("handle"));
    // Testing `dragged` as well keeps the resize cursor when the pointer leaves the thin strip
    // during a drag.
    if (r.hovered || r.dragged) {
      switch (h.direction) {
        case D::North: case D::South: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS); break;
        case D::East: case D::West: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW); break;
        case D::NorthEast: case D::SouthWest: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNESW); break;
        case D::NorthWest: case D::SouthEast: ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNWSE); break;
      }
    }
    // Called on the frame the drag starts, not on each dragged frame; from there the shell carries
    // the resize.
    if (r.drag_started) shell.begin_resize(h.direction);
    ImGui::End();
  }
}

// Converts the wordmark's logical size of 190 by 38.974358 to whole pixels. Scale 1 gives 190 by
// 39 and scale 2 gives 380 by 78 (77.948716 rounded). Each side is at least 1, so a tiny scale
// still yields a texture that can be created.
ImVec2 wordmark_pixel_size(float scale) {
  auto side = [](double v) {
    double rounded = std::max(std::round(v), 1.0);
    return static_cast<float>(std::min(rounded, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  };
  return ImVec2(side(190.0 * scale), side(38.974358 * scale));
}

namespace {

// The Lanczos kernel with three lobes: 1 at the centre, 0 from a distance of 3 on, and negative in
// places between. The early return near zero avoids dividing 0 by 0.
double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double pi_x = M_PI * x;
  return 3.0 * std::sin(pi_x) * std::sin(pi_x / 3.0) / (pi_x * pi_x);
}

// One separable pass along rows (horizontal) of a float RGBA image.
std::vector<float> resample_axis(const std::vector<float>& src, int sw, int sh, int dw, bool horizontal) {
  // `dw` is the new length along the resampled axis, so in the vertical pass it holds the new
  // height. `other` is the side that stays as it is.
  const int src_len = horizontal ? sw : sh;
  const int dst_len = dw;
  const int other = horizontal ? sh : sw;
  std::vector<float> out(static_cast<std::size_t>(dst_len) * other * 4);
  const double ratio = static_cast<double>(src_len) / dst_len;
  // When shrinking, the kernel is stretched by the ratio so that every source pixel contributes;
  // when enlarging, it keeps its own width. Going from 400 to 200 pixels gives a ratio of 2 and a
  // reach of 6 source pixels each way.
  const double support_scale = std::max(ratio, 1.0);
  const double support = 3.0 * support_scale;
  for (int d = 0; d < dst_len; ++d) {
    // Pixel centres lie at half positions. With a ratio of 2, target pixel 0 is centred at 1.0,
    // midway between source centres 0.5 and 1.5, which therefore weigh the same.
    const double centre = (d + 0.5) * ratio;
    const int first = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int last = std::min(src_len - 1, static_cast<int>(std::ceil(centre + support)));
    std::vector<double> weights;
    double total = 0;
    for (int s = first; s <= last; ++s) {
      double w = lanczos3((s + 0.5 - centre) / support_scale);
      weights.push_back(w);
      total += w;
    }
    // Dividing by the sum keeps a flat colour flat, also at the borders where `first` and `last`
    // cut part of the kernel off.
    if (total == 0) total = 1;
    for (int o = 0; o < other; ++o) {
      double acc[4] = {0, 0, 0, 0};
      for (int s = first; s <= last; ++s) {
        const std::size_t at = horizontal ? (static_cast<std::size_t>(o) * sw + s) * 4 : (static_cast<std::size_t>(s) * sw + o) * 4;
        const double w = weights[static_cast<std::size_t>(s - first)] / total;
        for (int k = 0; k < 4; ++k) acc[k] += src[at + k] * w;
      }
      // The vertical pass leaves the row width alone, so its stride is `sw` for reading and
      // writing; the horizontal pass writes rows of `dw` pixels.
      const std::size_t to = horizontal ? (static_cast<std::size_t>(o) * dw + d) * 4 : (static_cast<std::size_t>(d) * sw + o) * 4;
      for (int k = 0; k < 4; ++k) out[to + k] = static_cast<float>(acc[k]);
    }
  }
  return out;
}

}  // namespace

gui::Image resample_lanczos3(const gui::Image& source, int width, int height) {
  if (source.width == width && source.height == height) return source;
  std::vector<float> pixels(source.rgba.begin(), source.rgba.end());
  std::vector<float> across = resample_axis(pixels, source.width, source.height, width, true);
  // The image is already `width` wide after the first pass, so that, not the source width, is the
  // row length given here.
  std::vector<float> down = resample_axis(across, width, source.height, height, false);
  gui::Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(down.size());
  for (std::size_t i = 0; i < down.size(); ++i) {
    // The kernel's negative lobes can push a channel below 0 or above 255 next to sharp edges;
    // unclamped, the conversion to a byte would go wrong.
    out.rgba[i] = static_cast<std::uint8_t>(std::clamp(std::round(down[i]), 0.0f, 255.0f));
  }
  return out;
}

void verlith_header_logo(ImVec2 origin) {
  gui::Context& context = gui::current();
  const ImVec2 size = wordmark_pixel_size(ImGui::GetIO().DisplayFramebufferScale.x > 0
                                              ? ImGui::GetIO().DisplayFramebufferScale.x
                                              : 1.0f);
  // The pixel size is mixed into the key, so moving to a display with another scale finds or
  // builds a texture of its own instead of stretching the earlier one.
  const auto key = static_cast<std::uint32_t>(ImHashStr("verlith-website-wordmark") ^
                                              (static_cast<std::uint32_t>(size.x) * 73856093u) ^
                                              (static_cast<std::uint32_t>(size.y) * 19349663u));
  gui::TextureHandle* texture = context.memory().find<gui::TextureHandle>(key);
  if (!texture) {
    auto decoded = base::image::decode(wordmark_png());
    if (!decoded) {
      std::fprintf(stderr, "The built-in wordmark does not decode: %s\n", decoded.error().c_str());
      std::abort();
    }
    gui::Image pixels = resample_lanczos3(*decoded, static_cast<int>(size.x), static_cast<int>(size.y));
    context.memory().put(key, context.textures().create("verlith-website-wordmark", pixels));
    // Looked up again after `put`, so the drawing below uses the stored handle in both cases.
    texture = context.memory().find<gui::TextureHandle>(key);
  }
  const ImVec2 min(origin.x + 18, origin.y + 0.512821f);
  // Drawn at the unrounded logical size whatever the texture's resolution: at scale 2, 380 by 78
  // pixels fill 190 by 38.974358 units.
  ImGui::GetWindowDrawList()->AddImage((*texture)->im_id(), min, ImVec2(min.x + 190, min.y + 38.974358f));
}

}  // namespace theme
