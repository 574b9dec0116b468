#include "gui/fonts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>

#include <malloc.h>

#include <imgui.h>
#include <imgui_freetype.h>

#include "base/fs/file.hpp"

namespace gui {
namespace {

std::string first_readable(std::initializer_list<const char*> paths) {
  std::error_code ec;
  for (const char* p : paths) {
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return {};
}

// Letters of the Latin, Greek and Cyrillic scripts and general punctuation (· … — “ ” •) for
// names and messages; then the arrows, operators, shapes and marks that views draw as icons
// (← → ↔ ↩ ↻, − ≠ ⊘ ⋯, ■ ▢ ▣ ▲ ▶ ▸ ▾ ◆ ○ ● ◔, ☆, ⏳, ✓ ✔ ✖, ⟳). Whole icon blocks would cost
// a glyph per size for hundreds of characters nobody draws.
constexpr GlyphRange kBaseRanges[] = {
    {0x0020, 0x007E}, {0x00A0, 0x024F}, {0x0370, 0x03FF}, {0x0400, 0x04FF}, {0x2000, 0x206F},
    {0x20AC, 0x20AC}, {0x2122, 0x2122}, {0x2190, 0x21FF}, {0x2212, 0x2212}, {0x2260, 0x2265},
    {0x2298, 0x2298}, {0x22EF, 0x22EF}, {0x23F3, 0x23F3}, {0x25A0, 0x25FF}, {0x2606, 0x2606},
    {0x2713, 0x2716}, {0x27F3, 0x27F3},
};

// Merges `added` into the zero-terminated pair list `ranges`; answers whether it grew. Views
// add their ranges every frame: what is held already costs a look-up and no allocation.
bool merge_ranges(std::vector<std::uint16_t>& ranges, std::span<const GlyphRange> added) {
  const auto held = [&ranges](const GlyphRange& r) {
    const char32_t first = std::max<char32_t>(r.first, 1), last = std::min<char32_t>(r.last, 0xFFFF);
    if (first > last) return true;
    for (std::size_t i = 0; i + 1 < ranges.size() && ranges[i] != 0; i += 2) {
      if (first >= ranges[i] && last <= ranges[i + 1]) return true;
    }
    return false;
  };
  if (std::all_of(added.begin(), added.end(), held)) return false;
  std::vector<std::pair<char32_t, char32_t>> all;
  for (std::size_t i = 0; i + 1 < ranges.size() && ranges[i] != 0; i += 2) all.emplace_back(ranges[i], ranges[i + 1]);
  const std::size_t before = all.size();
  const auto old = all;
  for (const GlyphRange& r : added) {
    const char32_t first = std::max<char32_t>(r.first, 1), last = std::min<char32_t>(r.last, 0xFFFF);
    if (first <= last) all.emplace_back(first, last);
  }
  if (all.size() == before) return false;
  std::sort(all.begin(), all.end());
  std::vector<std::pair<char32_t, char32_t>> merged;
  for (const auto& r : all) {
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  if (merged == old) return false;
  ranges.clear();
  for (const auto& [first, last] : merged) {
    ranges.push_back(static_cast<std::uint16_t>(first));
    ranges.push_back(static_cast<std::uint16_t>(last));
  }
  ranges.push_back(0);
  return true;
}

// One file's bytes, held only while the atlas is being built.
struct FontData {
  std::vector<char> bytes;
};

FontData* load_once(std::map<std::string, FontData>& loaded, const std::string& path) {
  if (path.empty()) return nullptr;
  auto it = loaded.find(path);
  if (it == loaded.end()) {
    FontData data;
    // Large fallback fonts (CJK collections) run to tens of megabytes; nothing sane is larger.
    if (auto read = base::fs::read_bounded(path, std::size_t{256} << 20)) data.bytes.assign(read->begin(), read->end());
    it = loaded.emplace(path, std::move(data)).first;
  }
  return it->second.bytes.empty() ? nullptr : &it->second;
}

// The toolkit indexes a font's glyphs by code point, in two arrays as long as the highest code
// point baked: a terminal's U+FFFD, far above every other glyph of the monospace font, would make
// them 65,534 entries, 384 KiB for each size. The fallback glyph needs no entry of its own: a code
// point past the end of the index finds the fallback glyph and its advance, which is what its own
// entry and those of the missing code points before it held. So when the fallback is the highest
// code point, the index ends after the highest glyph below it, and every code point still finds the
// glyph and advance it found before.
void end_index_below_fallback(ImFont& font) {
  if (font.FallbackGlyph == nullptr) return;
  const unsigned int fallback = font.FallbackGlyph->Codepoint;
  unsigned int highest = 0;
  for (const ImFontGlyph& glyph : font.Glyphs) {
    if (glyph.Codepoint == fallback) continue;
    if (glyph.Codepoint > fallback) return;
    highest = std::max<unsigned int>(highest, glyph.Codepoint);
  }
  const int size = static_cast<int>(highest) + 1;
  if (size >= font.IndexLookup.Size) return;
  // Copied into arrays of their own size: shrinking in place would keep the long ones' memory.
  ImVector<float> advances;
  advances.reserve(size);
  advances.resize(size);
  std::copy_n(font.IndexAdvanceX.Data, size, advances.Data);
  font.IndexAdvanceX.swap(advances);
  ImVector<ImWchar> lookup;
  lookup.reserve(size);
  lookup.resize(size);
  std::copy_n(font.IndexLookup.Data, size, lookup.Data);
  font.IndexLookup.swap(lookup);
}

}  // namespace

FontFiles find_font_files() {
  FontFiles files;
  files.proportional = first_readable({"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                       "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"});
  files.monospace = first_readable({"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                                    "/usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf"});
  std::string symbols = first_readable({"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf",
                                        "/usr/share/fonts/truetype/symbola/Symbola.ttf"});
  if (!symbols.empty()) files.fallbacks.push_back(symbols);
  return files;
}

std::span<const GlyphRange> base_glyph_ranges() { return kBaseRanges; }

const std::vector<float>& baked_sizes(Family family) {
  static const std::vector<float> proportional{11.0f, 11.5f, 12.0f, 12.5f, 13.5f, 14.0f, 14.5f, 18.0f, 24.0f};
  static const std::vector<float> monospace{10.5f, 13.0f};
  return family == Family::Proportional ? proportional : monospace;
}

Fonts::Fonts() {
  for (auto& r : ranges_) merge_ranges(r, kBaseRanges);
}

void Fonts::add_ranges(Family family, std::span<const GlyphRange> ranges) {
  if (merge_ranges(ranges_[static_cast<int>(family)], ranges)) dirty_ = true;
}

void Fonts::add_fallback(const std::string& path) {
  if (std::find(extra_fallbacks_.begin(), extra_fallbacks_.end(), path) != extra_fallbacks_.end()) return;
  extra_fallbacks_.push_back(path);
  dirty_ = true;
}

bool Fonts::needs_bake(float pixels_per_point) const {
  const float wanted = pixels_per_point > 0 ? pixels_per_point : 1.0f;
  return dirty_ || baked_.empty() || std::fabs(wanted - scale_) > 0.01f;
}

void Fonts::build(ImFontAtlas& atlas, float pixels_per_point) {
  static bool reported_missing = false;
  scale_ = pixels_per_point > 0 ? pixels_per_point : 1.0f;
  baked_.clear();
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  // The texture is as tall as its glyphs, not the next power of two, and holds no software
  // mouse cursors: the desktop draws the pointer.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight | ImFontAtlasFlags_NoMouseCursors;
  FontFiles files = find_font_files();
  files.fallbacks.insert(files.fallbacks.end(), extra_fallbacks_.begin(), extra_fallbacks_.end());

  std::map<std::string, FontData> loaded;
  auto add = [&](FontData* data, float pixels, const ImWchar* ranges, bool merge) -> ImFont* {
    ImFontConfig config;
    // Marked as the atlas's so that it is not copied for every size (the toolkit copies data
    // it does not own); it is taken back from the atlas right after the build.
    config.FontDataOwnedByAtlas = true;
    config.MergeMode = merge;
    config.OversampleH = 1;
    config.OversampleV = 1;
    return atlas.AddFontFromMemoryTTF(data->bytes.data(), static_cast<int>(data->bytes.size()), pixels, &config,
                                      ranges);
  };
  auto bake = [&](Family family, const std::string& path) {
    const ImWchar* ranges = reinterpret_cast<const ImWchar*>(ranges_[static_cast<int>(family)].data());
    for (float size : baked_sizes(family)) {
      ImFont* font = nullptr;
      if (FontData* data = load_once(loaded, path)) {
        font = add(data, size * scale_, ranges, false);
        for (const std::string& fallback : files.fallbacks) {
          // Merged glyphs never replace the family's own; the fallback only fills gaps.
          if (FontData* extra = load_once(loaded, fallback)) add(extra, size * scale_, ranges, true);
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
  static_assert(sizeof(ImWchar) == sizeof(std::uint16_t));
  bake(Family::Proportional, files.proportional);
  bake(Family::Monospace, files.monospace);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  for (ImFont* font : atlas.Fonts) end_index_below_fallback(*font);
  // The file data goes with `loaded`, and the built-in font's with the atlas's own release:
  // nothing in the atlas may point at font data afterwards.
  for (ImFontConfig& config : atlas.ConfigData) {
    const bool ours = std::any_of(loaded.begin(), loaded.end(),
                                  [&config](const auto& entry) { return entry.second.bytes.data() == config.FontData; });
    if (!ours && config.FontDataOwnedByAtlas) IM_FREE(config.FontData);
    config.FontData = nullptr;
    config.FontDataSize = 0;
  }
  // The bake's scratch (file data, rasteriser buffers) is freed in many pieces that the heap
  // would otherwise keep: give them back to the system.
  loaded.clear();
  malloc_trim(0);
  dirty_ = false;
  ++generation_;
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
