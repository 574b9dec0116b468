#pragma once
// Images read from files that others made (provider logos, pictures an agent reads): the
// format is recognised from the bytes, never from a file name, and the dimensions are checked
// before any pixel is decoded, so a small file cannot ask for a huge picture.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace base::image {

// 8-bit RGBA with straight alpha, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class Format { Unknown, Png, Jpeg, Gif, Webp, Bmp };

inline constexpr int kMaxSide = 8192;
// What the JPEG decoder may allocate for its own buffers.
inline constexpr long kMaxDecoderMemory = 256L * 1024 * 1024;

// The format whose signature the bytes begin with.
Format format_of(std::span<const std::uint8_t> bytes);
std::string_view format_name(Format format);

struct Size {
  int width = 0;
  int height = 0;
};

// The picture's size read from its header alone, before any pixel is decoded; a side above
// `max_side` is refused with the decoder's sentence, an empty side (0) is returned as it is.
Result<Size> probe(std::span<const std::uint8_t> bytes, int max_side = kMaxSide);

// Decodes a still image (the first frame of an animation) into RGBA.
Result<Image> decode(std::span<const std::uint8_t> bytes, int max_side = kMaxSide);

Result<std::string> encode_png(const Image& image);

}  // namespace base::image
