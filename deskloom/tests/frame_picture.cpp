/*
 * Turns the draw data of a headless ImGui frame into an opaque PNG without a graphics device.
 * write() bakes the host's fonts into an atlas of its own, then walks the command lists in order,
 * since later triangles blend over earlier ones. Each triangle goes to triangle(), which tests
 * pixel centres, mixes the vertex colours, takes glyph coverage from Coverage and hands the result
 * to Canvas::blend. The canvas holds floats until the end, when write() rounds them to bytes.
 */
#include "frame_picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/fonts.hpp"
#include "gui/png.hpp"

namespace frame_picture {
namespace {

// The coverage of the host's glyphs, baked as the host baked them: the same fonts in the same
// order give the same places in the atlas.
struct Coverage {
  const unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // Takes the nearest texel, without filtering. The clamp matters at the far edge: with a width of
  // 512, u = 1.0 gives column 512, which becomes 511. Both sizes must be at least 1.
  float at(float u, float v) const {
    const int x = std::clamp(static_cast<int>(u * static_cast<float>(width)), 0, width - 1);
    const int y = std::clamp(static_cast<int>(v * static_cast<float>(height)), 0, height - 1);
    return static_cast<float>(pixels[y * width + x]) / 255.0f;
  }
};

struct Canvas {
  int width, height;
  std::vector<float> rgb;  // premultiplied over an opaque ground
  // The colour comes in unmultiplied: 1.0 at alpha 0.25 over 0.2 gives 0.4. There is no bounds
  // check; triangle() keeps x and y on the canvas.
  void blend(int x, int y, float r, float g, float b, float a) {
    float* p = &rgb[static_cast<std::size_t>(y * width + x) * 3];
    p[0] = p[0] * (1 - a) + r * a;
    p[1] = p[1] * (1 - a) + g * a;
    p[2] = p[2] * (1 - a) + b * a;
  }
};

// Twice the signed area of the triangle a, b, (x, y): for (0,0), (4,0) and (0,4) it is 16. Zero
// means the point lies on the line through a and b.
float edge(const ImVec2& a, const ImVec2& b, float x, float y) {
  return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
}

// An edge shared by two triangles is drawn by one of them: where a pixel's centre lies on it,
// only the triangle that has it as a top or left edge covers the pixel.
bool owns(const ImVec2& a, const ImVec2& b) { return (b.y - a.y) > 0 || ((b.y - a.y) == 0 && (b.x - a.x) < 0); }

void triangle(Canvas& canvas, const ImRect& clip, const Coverage* glyphs, ImDrawVert v0, ImDrawVert v1,
              ImDrawVert v2) {
  float area = edge(v0.pos, v1.pos, v2.pos.x, v2.pos.y);
  if (area == 0) return;
  // One winding for all triangles, so that inside means three weights of zero or more. It also
  // makes a shared edge run in opposite directions in its two triangles, which is what lets owns()
  // pick one of them.
  if (area < 0) {
    std::swap(v1, v2);
    area = -area;
  }
  const float left = std::max({clip.Min.x, 0.0f}), top = std::max({clip.Min.y, 0.0f});
  const float right = std::min(clip.Max.x, static_cast<float>(canvas.width));
  const float bottom = std::min(clip.Max.y, static_cast<float>(canvas.height));
  // The box is rounded outwards and its end is exclusive: x from 2.3 to 5.1 visits columns 2 to 5.
  const int x0 = std::max(static_cast<int>(std::floor(std::min({v0.pos.x, v1.pos.x, v2.pos.x}))), static_cast<int>(left));
  const int y0 = std::max(static_cast<int>(std::floor(std::min({v0.pos.y, v1.pos.y, v2.pos.y}))), static_cast<int>(top));
  const int x1 = std::min(static_cast<int>(std::ceil(std::max({v0.pos.x, v1.pos.x, v2.pos.x}))), static_cast<int>(std::ceil(right)));
  const int y1 = std::min(static_cast<int>(std::ceil(std::max({v0.pos.y, v1.pos.y, v2.pos.y}))), static_cast<int>(std::ceil(bottom)));
  const ImVec4 c0 = ImGui::ColorConvertU32ToFloat4(v0.col), c1 = ImGui::ColorConvertU32ToFloat4(v1.col),
               c2 = ImGui::ColorConvertU32ToFloat4(v2.col);
  for (int y = y0; y < y1; ++y) {
    const float py = static_cast<float>(y) + 0.5f;
    // The clip is half open: a centre at 10.5 is inside a clip that starts there and outside one
    // that ends there.
    if (py < clip.Min.y || py >= clip.Max.y) continue;
    for (int x = x0; x < x1; ++x) {
      const float px = static_cast<float>(x) + 0.5f;
      if (px < clip.Min.x || px >= clip.Max.x) continue;
      // The weight of each vertex: that of the edge across from it.
      const float w0 = edge(v1.pos, v2.pos, px, py), w1 = edge(v2.pos, v0.pos, px, py), w2 = edge(v0.pos, v1.pos, px, py);
      if (w0 < 0 || w1 < 0 || w2 < 0) continue;
      if ((w0 == 0 && !owns(v1.pos, v2.pos)) || (w1 == 0 && !owns(v2.pos, v0.pos)) ||
          (w2 == 0 && !owns(v0.pos, v1.pos)))
        continue;
      // The three edge values add up to the area, so these weights add up to 1.
      const float b0 = w0 / area, b1 = w1 / area, b2 = w2 / area;
      float alpha = c0.w * b0 + c1.w * b1 + c2.w * b2;
      if (glyphs) {
        alpha *= glyphs->at(v0.uv.x * b0 + v1.uv.x * b1 + v2.uv.x * b2, v0.uv.y * b0 + v1.uv.y * b1 + v2.uv.y * b2);
      }
      if (alpha <= 0) continue;
      canvas.blend(x, y, c0.x * b0 + c1.x * b1 + c2.x * b2, c0.y * b0 + c1.y * b1 + c2.y * b2,
                   c0.z * b0 + c1.z * b1 + c2.z * b2, std::min(alpha, 1.0f));
    }
  }
}

}  // namespace

bool write(gui::HeadlessHost& host, const std::string& path) {
  const ImDrawData* data = host.draw_data();
  if (!data || !data->Valid) {
    std::fprintf(stderr, "no frame to draw for %s\n", path.c_str());
    return false;
  }
  gui::Fonts fonts = host.context().fonts();
  ImFontAtlas atlas;
  fonts.build(atlas, 1.0f);
  Coverage glyphs;
  // The pixels belong to the atlas, which has to outlive every use of the coverage.
  atlas.GetTexDataAsAlpha8(const_cast<unsigned char**>(&glyphs.pixels), &glyphs.width, &glyphs.height);
  const ImVec2 origin = data->DisplayPos;
  Canvas canvas{static_cast<int>(data->DisplaySize.x), static_cast<int>(data->DisplaySize.y), {}};
  canvas.rgb.assign(static_cast<std::size_t>(canvas.width * canvas.height) * 3, 0.0f);
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) continue;
      // Clip rectangles and vertices share the display's coordinates, so both are moved by the
      // same origin to land on the canvas.
      const ImRect clip(cmd.ClipRect.x - origin.x, cmd.ClipRect.y - origin.y, cmd.ClipRect.z - origin.x,
                        cmd.ClipRect.w - origin.y);
      const Coverage* coverage = cmd.TextureId == ImTextureID{} ? &glyphs : nullptr;
      for (unsigned int i = 0; i + 2 < cmd.ElemCount; i += 3) {
        const auto vertex = [&](unsigned int k) {
          // The index is found first, then the vertex: with IdxOffset 6, i = 3 and k = 1, entry 10
          // of the index buffer is read and VtxOffset is added to its value.
          ImDrawVert v = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i + k)])];
          v.pos.x -= origin.x;
          v.pos.y -= origin.y;
          return v;
        };
        triangle(canvas, clip, coverage, vertex(0), vertex(1), vertex(2));
      }
    }
  }
  gui::Image image;
  image.width = canvas.width;
  image.height = canvas.height;
  image.rgba.resize(static_cast<std::size_t>(canvas.width * canvas.height) * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(canvas.width * canvas.height); ++i) {
    for (int c = 0; c < 3; ++c) {
      image.rgba[i * 4 + c] = static_cast<std::uint8_t>(std::lround(std::clamp(canvas.rgb[i * 3 + c], 0.0f, 1.0f) * 255));
    }
    image.rgba[i * 4 + 3] = 255;
  }
  // A failure here, as for a path without a folder, is not final: write_png decides whether the
  // picture could be written.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  if (auto written = gui::write_png(path, image); !written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return false;
  }
  return true;
}

}  // namespace frame_picture
