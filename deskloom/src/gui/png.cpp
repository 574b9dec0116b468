#include "gui/png.hpp"

#include <fstream>

namespace gui {

base::Status write_png(const std::string& path, const Image& image) {
  auto encoded = base::image::encode_png(image);
  if (!encoded) return base::fail(encoded.error());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return base::failf("Cannot write {}", path);
  file.write(encoded->data(), static_cast<std::streamsize>(encoded->size()));
  file.flush();
  if (!file) return base::failf("Cannot write {}", path);
  return base::ok();
}

}  // namespace gui
