#pragma once
// Provider logos found on disk (or a lettered plate when there is none), measured once so
// that dark, light and sparse logos stay readable on the dark palette.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/textures.hpp"
#include "theme/kit.hpp"

namespace theme {

struct MarkInk {
  float coverage = 0;
  float luminance = 0;
  bool flat = false;
};

struct ProviderArtwork {
  gui::TextureHandle texture;
  MarkInk ink;
};

// ASCII letters and digits of the key, lower-cased; everything else dropped.
std::string normalise_provider_key(std::string_view key);

MarkInk measure_ink(const gui::Image& image);

// The files looked at, in order: the profile's local-data folder, then the source tree's.
std::vector<std::filesystem::path> logo_candidates(const std::string& normalised_key);

std::optional<ProviderArtwork> provider_artwork(std::string_view key);

// How a tile shows a logo: a light plate under sparse logos, and a dark tint for a light
// single-colour logo that would vanish on that plate.
struct TileLook {
  bool plate = false;
  Color tint = WHITE;
};
TileLook tile_look(const MarkInk& ink);

void provider_mark(ImDrawList* list, const ImRect& rect, std::string_view key, Color tint, float font_size);
void provider_tile(ImDrawList* list, const ImRect& rect, std::string_view key);

}  // namespace theme
