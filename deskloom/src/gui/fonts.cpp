#include "gui/fonts.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <imgui.h>
#include <imgui_freetype.h>

namespace gui {
namespace {

std::string first_readable(std::initializer_list<const char*> paths) {
  std::error_code ec;
  for (const char* p : paths) {
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return {};
}

// Latin, general punctuation (… — ·), arrows, box drawing, shapes and misc symbols.
const ImWchar kTextRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F,
                               0x20A0, 0x20CF, 0x2100, 0x214F, 0x2190, 0x21FF, 0x2200, 0x22FF,
                               0x2300, 0x23FF, 0x2500, 0x25FF, 0x2600, 0x26FF, 0};
// Symbola fills what the text fonts lack: dingbats and the midline ellipsis of the menu buttons.
const ImWchar kSymbolRanges[] = {0x22EF, 0x22EF, 0x2700, 0x27BF, 0};

}  // namespace

FontFiles find_font_files() {
  FontFiles files;
  files.proportional = first_readable({"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                       "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"});
  files.monospace = first_readable({"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                                    "/usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf"});
  files.symbols = first_readable({"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf",
                                  "/usr/share/fonts/truetype/symbola/Symbola.ttf",
                                  "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
  return files;
}

const std::vector<float>& baked_sizes(Family family) {
  static const std::vector<float> proportional{11.0f, 11.5f, 12.0f, 12.5f, 13.5f, 14.0f, 14.5f, 18.0f, 24.0f};
  static const std::vector<float> monospace{10.5f, 13.0f};
  return family == Family::Proportional ? proportional : monospace;
}

void Fonts::build(ImFontAtlas& atlas, float pixels_per_point) {
  static bool reported_missing = false;
  scale_ = pixels_per_point > 0 ? pixels_per_point : 1.0f;
  baked_.clear();
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  const FontFiles files = find_font_files();

  auto bake = [&](Family family, const std::string& path) {
    for (float size : baked_sizes(family)) {
      ImFont* font = nullptr;
      if (!path.empty()) {
        ImFontConfig config;
        config.OversampleH = 1;
        config.OversampleV = 1;
        config.RasterizerMultiply = 1.0f;
        font = atlas.AddFontFromFileTTF(path.c_str(), size * scale_, &config, kTextRanges);
        if (font && !files.symbols.empty()) {
          ImFontConfig merge;
          merge.MergeMode = true;
          atlas.AddFontFromFileTTF(files.symbols.c_str(), size * scale_, &merge, kSymbolRanges);
        }
      }
      if (!font) {
        ImFontConfig fallback;
        fallback.SizePixels = std::round(size * scale_);
        font = atlas.AddFontDefault(&fallback);
      }
      baked_.push_back({family, size, font});
    }
  };
  if ((files.proportional.empty() || files.monospace.empty()) && !reported_missing) {
    reported_missing = true;
    std::fprintf(stderr, "No DejaVu or Noto font was found; text is drawn with the built-in font.\n");
  }
  bake(Family::Proportional, files.proportional);
  bake(Family::Monospace, files.monospace);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
}

ImFont* Fonts::font(Family family, float size) const {
  ImFont* best = nullptr;
  float best_distance = std::numeric_limits<float>::max();
  for (const auto& b : baked_) {
    if (b.family != family) continue;
    float d = std::fabs(b.size - size);
    if (d < best_distance) {
      best_distance = d;
      best = b.font;
    }
  }
  return best;
}

}  // namespace gui
