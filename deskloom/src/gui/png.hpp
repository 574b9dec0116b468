#pragma once
// PNG reading and writing for logos, the wordmark and screenshots. Input is untrusted:
// dimensions are checked before any pixel is decoded.

#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "gui/textures.hpp"

namespace gui {

inline constexpr int kMaxImageSide = 8192;

// Decodes a PNG into 8-bit RGBA with straight alpha.
base::Result<Image> decode_png(std::span<const std::uint8_t> bytes);
base::Result<std::string> encode_png(const Image& image);
base::Status write_png(const std::string& path, const Image& image);

}  // namespace gui
