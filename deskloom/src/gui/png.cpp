#include "gui/png.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>

#include <png.h>

namespace gui {

base::Result<Image> decode_png(std::span<const std::uint8_t> bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return base::fail("The image is not a readable PNG file");
  }
  if (png.width == 0 || png.height == 0 || png.width > kMaxImageSide || png.height > kMaxImageSide) {
    png_image_free(&png);
    return base::fail("The image is larger than 8192 pixels on a side or empty");
  }
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return base::fail("The PNG image is damaged");
  }
  return image;
}

base::Result<std::string> encode_png(const Image& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(png, size, 0, image.rgba.data(), 0, nullptr)) {
    return base::fail("The image could not be encoded as PNG");
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return base::fail("The image could not be encoded as PNG");
  }
  out.resize(size);
  return out;
}

base::Status write_png(const std::string& path, const Image& image) {
  auto encoded = encode_png(image);
  if (!encoded) return base::fail(encoded.error());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return base::failf("Cannot write {}", path);
  file.write(encoded->data(), static_cast<std::streamsize>(encoded->size()));
  file.flush();
  if (!file) return base::failf("Cannot write {}", path);
  return base::ok();
}

}  // namespace gui
