/*
 * Finds a provider's logo on disk, measures how much of it is opaque and how light it is, and
 * draws it as a plain mark or a rounded tile. Both drawing functions go through
 * provider_artwork(), which normalises the key, tries the candidate files and keeps the outcome in
 * the current GUI context's memory. The measured ink then decides the tile's plate and tint.
 * Without artwork, a tinted plate with the key's first letters is drawn instead.
 */
#include "theme/provider_marks.hpp"
#include "base/build_paths.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "gui/context.hpp"
#include "base/fs/file.hpp"
#include "base/image.hpp"
#include "profile/profile.hpp"

namespace theme {
namespace {

constexpr std::size_t kMaxLogoBytes = 16u << 20;

// Any read failure becomes an empty result, which makes the caller move on to the next candidate.
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  auto read = base::fs::read_bounded(path, kMaxLogoBytes);
  if (!read) return std::nullopt;
  return std::vector<std::uint8_t>(read->begin(), read->end());
}

// Seeding the hash with a fixed name keeps these entries apart from ids hashed from the same text
// elsewhere.
ImGuiID cache_id(const std::string& normalised) {
  return ImHashStr(normalised.c_str(), 0, ImHashStr("provider-logo"));
}

}  // namespace

// "My-Provider 2" becomes "myprovider2". The result names the file, the texture and the cache
// entry, so keys that differ just in case or punctuation share one logo. A key without ASCII
// letters or digits gives an empty string.
std::string normalise_provider_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    if ((c >= 'A' && c <= 'Z')) out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

MarkInk measure_ink(const gui::Image& image) {
  const int w = image.width, h = image.height;
  if (w <= 0 || h <= 0) return {};
  // Rounded up so that at most 128 columns and 128 rows are sampled, however large the image: a
  // width of 300 gives step 3 and 100 columns.
  const int step_x = (std::max(w, 1) + 127) / 128;
  const int step_y = (std::max(h, 1) + 127) / 128;
  std::size_t visited = 0, ink = 0;
  int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
  double sum[3] = {0, 0, 0};
  for (int y = 0; y < h; y += step_y) {
    for (int x = 0; x < w; x += step_x) {
      ++visited;
      const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      // Pixels under half opacity count as visited but not as ink, so they lower the coverage
      // without touching the colour figures.
      if (p[3] < 128) continue;
      ++ink;
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min<int>(lo[k], p[k]);
        hi[k] = std::max<int>(hi[k], p[k]);
        sum[k] += p[k];
      }
    }
  }
  if (ink == 0) return {};
  MarkInk result;
  result.coverage = static_cast<float>(ink) / static_cast<float>(std::max<std::size_t>(visited, 1));
  const double n = static_cast<double>(ink);
  result.luminance = static_cast<float>((0.2126 * sum[0] / n + 0.7152 * sum[1] / n + 0.0722 * sum[2] / n) / 255.0);
  int span = 0;
  for (int k = 0; k < 3; ++k) span = std::max(span, hi[k] - lo[k]);
  // Flat means that no channel varies by more than 12 across the sampled ink. It says nothing
  // about which colour that is.
  result.flat = span < 13;
  return result;
}

std::vector<std::filesystem::path> logo_candidates(const std::string& normalised) {
  std::vector<std::filesystem::path> candidates;
  const std::string file = normalised + ".png";
  // Without a profile directory the list holds just the source tree's file.
  if (auto dirs = profile::project_dirs()) candidates.push_back(dirs->data_local_dir / "provider-logos" / file);
  candidates.push_back(std::filesystem::path(build_paths::source_dir()) / "assets" / "provider-logos" / file);
  return candidates;
}

std::optional<ProviderArtwork> provider_artwork(std::string_view key) {
  const std::string normalised = normalise_provider_key(key);
  if (normalised.empty()) return std::nullopt;
  gui::Context& context = gui::current();
  const ImGuiID id = cache_id(normalised);
  // A null pointer means the key was never looked up; a pointer to an empty optional means it was
  // and no logo came of it.
  if (auto* cached = context.memory().find<std::optional<ProviderArtwork>>(id)) return *cached;

  std::optional<ProviderArtwork> artwork;
  for (const auto& candidate : logo_candidates(normalised)) {
    auto bytes = read_whole(candidate);
    if (!bytes) continue;
    // The first readable file decides, even when it does not decode.
    if (auto image = base::image::decode(*bytes)) {
      ProviderArtwork found;
      found.ink = measure_ink(*image);
      found.texture = context.textures().create("provider-logo-" + normalised, *image);
      artwork = std::move(found);
    }
    break;
  }
  // Failures are stored too, so a missing logo does not cost disk reads on each frame. A file
  // added later goes unnoticed while the entry lasts.
  context.memory().put(id, artwork);
  return artwork;
}

void provider_mark(ImDrawList* list, const ImRect& rect, std::string_view key, Color tint, float font_size) {
  if (auto artwork = provider_artwork(key)) {
    list->AddImage(artwork->texture->im_id(), rect.Min, rect.Max);
    return;
  }
  list->AddRectFilled(rect.Min, rect.Max, col(scaled(tint, 0.3f)), 2);
  // The first two characters of the key as given, not of the normalised key.
  std::size_t end = 0;
  // Steps over whole UTF-8 characters: bytes of the form 10xxxxxx continue the previous one, so a
  // two-byte letter followed by "a" ends at 3.
  for (int chars = 0; chars < 2 && end < key.size(); ++chars) {
    ++end;
    while (end < key.size() && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) ++end;
  }
  const std::string letters = upper(key.substr(0, end));
  if (letters.empty()) return;
  const gui::TextLayout text = line(letters, gui::Family::Proportional, font_size, TEXT);
  const ImVec2 c = rect.GetCenter();
  text.paint(list, c.x - text.width / 2, c.y - text.height / 2);
}

// Coverage of 0.3 with flat ink at luminance 0.9 gets the plate and the dark tint. Multi-coloured
// ink keeps the white tint, which leaves its colours unchanged, since tinting multiplies them.
TileLook tile_look(const MarkInk& ink) {
  TileLook look;
  if (ink.coverage < 0.62f) {
    look.plate = true;
    if (ink.luminance > 0.55f && ink.flat) look.tint = rgb(0x18181B);
  }
  return look;
}

void provider_tile(ImDrawList* list, const ImRect& rect, std::string_view key) {
  const float w = rect.GetWidth();
  auto artwork = provider_artwork(key);
  if (!artwork) {
    // The letters scale with the tile, 16.8 for a width of 40, but never drop below 10.
    provider_mark(list, rect, key, CYAN, std::max(0.42f * w, 10.0f));
    return;
  }
  const float r = std::clamp(std::floor(0.22f * w), 0.0f, 255.0f);
  const TileLook look = tile_look(artwork->ink);
  if (look.plate) {
    // The plate reaches 3 points beyond `rect` on each side, so callers need that much room around
    // the tile.
    list->AddRectFilled(ImVec2(rect.Min.x - 3, rect.Min.y - 3), ImVec2(rect.Max.x + 3, rect.Max.y + 3), col(rgb(0xF7F8FA)), r);
  }
  list->AddImageRounded(artwork->texture->im_id(), rect.Min, rect.Max, ImVec2(0, 0), ImVec2(1, 1), col(look.tint), r);
}

}  // namespace theme
