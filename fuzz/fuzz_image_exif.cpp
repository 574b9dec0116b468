// Feeds arbitrary bytes to the EXIF orientation reader as an APP1 payload and turns a small
// picture by whatever it reads: the reader never reads outside the payload and always answers an
// orientation from 1 to 8, and turning keeps every pixel.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image_read/image_read.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Half the inputs get the signature and a TIFF header prefix, so the search reaches the entries.
  std::string payload(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] & 1) payload = std::string("Exif\0\0", 6) + (data[0] & 2 ? "II*\0" : "MM\0*") + payload;
  const int orientation = image_read::exif_orientation(payload);
  require(orientation >= 1 && orientation <= 8);
  base::image::Image image{3, 2, std::vector<std::uint8_t>(24)};
  for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = static_cast<std::uint8_t>(i);
  const base::image::Image turned = image_read::orient(image, orientation);
  require(turned.width * turned.height == 6 && turned.rgba.size() == 24);
  std::size_t sum = 0;
  for (std::uint8_t v : turned.rgba) sum += v;
  require(sum == 276);
  return 0;
}
