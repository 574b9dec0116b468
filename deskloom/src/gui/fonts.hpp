#pragma once
// Fonts baked once per size that the look uses, from the installed font packages.
// Dear ImGui 1.86 rasterises a font at one size only, so every size a view asks for is baked
// up front (times the display scale) and the nearest baked size is drawn scaled.
//
// Memory is kept to what is drawn: only the glyph ranges the program draws are baked (views
// add their own, such as a terminal's), each font file is read once per bake and released as
// soon as the atlas is built, and the host releases the atlas pixels once they are on the GPU. A
// font's index by code point ends below its fallback glyph (U+FFFD) when nothing else is that high.
// A scale change or added ranges make the host bake again before the next frame.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace gui {

enum class Family { Proportional, Monospace };

// The code points first..last, both included. Dear ImGui 1.86 holds 16-bit code points, so
// ranges past U+FFFF are cut there.
struct GlyphRange {
  char32_t first;
  char32_t last;
};

struct FontFiles {
  std::string proportional;
  std::string monospace;
  // Merged into both families for the glyphs their own file lacks (symbols such as U+23F3).
  std::vector<std::string> fallbacks;
};

// The first readable file of each family among the installed packages; empty when none.
FontFiles find_font_files();

// What the program's own texts draw: Latin, Greek and Cyrillic letters, punctuation, and the
// arrows, shapes and marks that the views use.
std::span<const GlyphRange> base_glyph_ranges();

class Fonts {
 public:
  Fonts();

  // Bakes every size into the atlas (cleared first). A missing font file prints one sentence
  // on standard error and falls back to the toolkit's built-in font. The atlas keeps its
  // pixels as one byte of coverage per pixel until the host releases them.
  void build(ImFontAtlas& atlas, float pixels_per_point);

  // Adds glyphs to a family (and, when given, a font file that supplies glyphs the family's
  // files lack); they are baked before the next frame.
  void add_ranges(Family family, std::span<const GlyphRange> ranges);
  void add_fallback(const std::string& path);
  // The atlas must be baked again: never built, the scale changed or glyphs were added.
  bool needs_bake(float pixels_per_point) const;

  // The baked font closest to `size` points; never null after build.
  ImFont* font(Family family, float size) const;
  float scale() const { return scale_; }
  bool built() const { return !baked_.empty(); }
  // Grows with every bake: fonts and glyph measurements taken before are stale.
  std::uint64_t generation() const { return generation_; }

 private:
  struct Baked {
    Family family;
    float size;
    ImFont* font;
  };
  std::vector<Baked> baked_;
  // Zero-terminated pairs in the toolkit's form; the atlas points into them while it builds.
  std::vector<std::uint16_t> ranges_[2];
  std::vector<std::string> extra_fallbacks_;
  float scale_ = 1.0f;
  bool dirty_ = true;
  std::uint64_t generation_ = 0;
};

// Sizes in points that are baked for each family.
const std::vector<float>& baked_sizes(Family family);

}  // namespace gui
