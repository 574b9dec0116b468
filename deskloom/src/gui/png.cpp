/*
 * Encodes the image in memory before it opens the file, so a failed encoding leaves an existing
 * file untouched.
 */
#include "gui/png.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace gui {

base::Status write_png(const std::string& path, const Image& image) {
  auto encoded = base::image::encode_png(image);
  if (!encoded) return base::fail(encoded.error());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return base::failf("Cannot write {}", path);
  file.write(encoded->data(), static_cast<std::streamsize>(encoded->size()));
  // Pushes the buffered bytes out, so that the check below also sees a write that fails this late.
  file.flush();
  if (!file) return base::failf("Cannot write {}", path);
  return base::ok();
}

void save_screenshot(std::string_view file, const Image& image) {
  const std::filesystem::path path(file);
  std::error_code ignored;
  // A folder that could not be made shows up as a failed open in `write_png`.
  std::filesystem::create_directories(path.parent_path(), ignored);
  if (auto written = write_png(path.string(), image); !written) {
    std::fprintf(stderr, "Screenshot save failed: %s\n", written.error().c_str());
  }
}

}  // namespace gui
