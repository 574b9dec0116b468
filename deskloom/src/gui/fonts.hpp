#pragma once
// Fonts baked once per size that the look uses, from the installed font packages.
// Dear ImGui 1.86 rasterises a font at one size only, so every size a view asks for is baked
// up front (times the display scale) and the nearest baked size is drawn scaled.

#include <string>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace gui {

enum class Family { Proportional, Monospace };

struct FontFiles {
  std::string proportional;
  std::string monospace;
  std::string symbols;  // merged into both for dingbats; may be empty
};

// The first readable file of each family among the installed packages; empty when none.
FontFiles find_font_files();

class Fonts {
 public:
  // Bakes every size into the atlas (cleared first). A missing font file prints one sentence
  // on standard error and falls back to the toolkit's built-in font.
  void build(ImFontAtlas& atlas, float pixels_per_point);

  // The baked font closest to `size` points; never null after build.
  ImFont* font(Family family, float size) const;
  float scale() const { return scale_; }
  bool built() const { return !baked_.empty(); }

 private:
  struct Baked {
    Family family;
    float size;
    ImFont* font;
  };
  std::vector<Baked> baked_;
  float scale_ = 1.0f;
};

// Sizes in points that are baked for each family.
const std::vector<float>& baked_sizes(Family family);

}  // namespace gui
