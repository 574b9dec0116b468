#pragma once
// The image viewer window that opens when the user clicks an image path in an agent's
// conversation: the picture fitted to the window or at its actual size, its pixel size and file
// size, and the path with a copy button. The file is decoded once, on a worker, so opening a large
// picture never stalls the window; a spinner shows until the pixels arrive.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/worker.hpp"
#include "gui/context.hpp"
#include "image_read/image_read.hpp"

namespace media_viewer {

inline constexpr float window_width = 860.0f;
inline constexpr float window_height = 640.0f;

// "5000 × 1000 px · 1.5 MB": kilobytes rounded up below 1 MiB, else megabytes with one decimal.
std::string size_line(std::uint32_t width, std::uint32_t height, std::uint64_t bytes);
// The scale of a fitted picture: never enlarged, never below 0.01.
float fit_scale(float width, float height, float area_width, float area_height);

class MediaViewer {
 public:
  struct Loading {
    base::Receiver<base::Result<image_read::Decoded>> decoded;
  };
  struct Loaded {
    gui::TextureHandle texture;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint64_t file_bytes = 0;
  };
  struct Failed {
    std::string message;
  };

  // Starts decoding to at most 4096 pixels on the larger side; the window opens at once.
  static MediaViewer open(gui::Context& ui, std::filesystem::path path);
  // Draws the window once; false once it was closed (its button or Escape).
  bool show(gui::Context& ui);

  std::variant<Loading, Loaded, Failed> image;
  std::filesystem::path path;
  bool actual_size = false;
  bool open_ = true;

 private:
  void collect(gui::Context& ui);

  // The decode, a bounded read of one file; a viewer replaced or closed waits for it.
  base::Worker decoder_;
};

}  // namespace media_viewer
