#pragma once
// The agent image reader: an agent names a local image and gets it back as a small JPEG it can
// look at. The file is confined to the agent's workspace folder or the user's preview folder,
// decoded within fixed limits (size, pixels, sides) checked before any pixel is decoded, turned
// upright, shrunk, flattened onto white and re-encoded until it fits the tool bridge. The file on
// disk is never changed. Every function blocks and keeps no state: the agent tool runs them on a
// worker thread, the desktop viewer and the host's image document call them directly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/fd.hpp"
#include "base/image.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"

namespace image_read {

inline constexpr std::size_t max_mcp_base64 = 218456;
inline constexpr std::size_t max_path_bytes = 4096;
inline constexpr std::uint32_t default_max_dimension = 1600;
inline constexpr std::uint32_t min_dimension = 256;
inline constexpr std::uint32_t max_dimension = 2048;
inline constexpr std::uint64_t max_file_bytes = 33554432;
inline constexpr std::uint64_t max_pixels = 33554432;
inline constexpr int max_decoder_side = 16384;
inline constexpr std::size_t tool_byte_limit = 163840;
inline constexpr std::uint32_t viewer_side = 4096;
inline constexpr std::uint32_t document_side = 2048;
inline constexpr std::size_t document_byte_limit = 2097152;

// The tool's arguments; other keys are ignored.
struct Arguments {
  std::string path;
  std::uint32_t max_dimension = default_max_dimension;

  static base::Result<Arguments> read(const base::json::Value& arguments);
};

// 8-bit RGBA pixels with the size after the file's orientation, before any resizing.
struct Decoded {
  base::image::Image image;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
};

struct PreparedImage {
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint8_t quality = 85;
};

// A file confined to a folder: its canonical path and the descriptor opened on it. The
// descriptor is what gets read, so a link swapped in after the check cannot redirect the read.
struct Confined {
  std::filesystem::path path;
  base::fs::UniqueFd fd;
};

// The definition of "deskloom_read_image", in the form of the other agent tools.
base::json::Value tool_definition();

// "previews" inside ".morvane" of the home folder (it need not exist); none without a home.
std::optional<std::filesystem::path> preview_directory();

// Resolves the path an agent gave (absolute, or relative to the workspace) and opens it only if
// the opened file lies inside the workspace or the preview folder. Any other host of agent
// supplied paths (the image document a viewer device asks for) confines through this too.
base::Result<Confined> confine(const std::filesystem::path& workspace,
                               const std::optional<std::filesystem::path>& preview, std::string_view path);

// The tool's answer for one call, or the sentence for the agent.
base::Result<base::json::Value> read(const std::filesystem::path& workspace,
                                     const std::optional<std::filesystem::path>& preview,
                                     const base::json::Value& arguments);

// Decodes within the limits and shrinks to fit a square of `largest_side` (never enlarging).
base::Result<Decoded> decode(const std::filesystem::path& path, std::uint32_t largest_side);
base::Result<Decoded> decode_open(base::fs::UniqueFd file, std::uint32_t largest_side);
// The same over bytes already read (the fuzz target's entry).
base::Result<Decoded> decode_bytes(std::string_view bytes, std::uint32_t largest_side);

// The JPEG of at most `byte_limit` bytes: quality 85, 75, 65 at each size, then four fifths.
base::Result<PreparedImage> prepare(const std::filesystem::path& path, std::uint32_t largest_side,
                                    std::size_t byte_limit);
base::Result<PreparedImage> prepare_open(base::fs::UniqueFd file, std::uint32_t largest_side, std::size_t byte_limit);

// The image document a viewer device asks for, read from the descriptor its caller opened and
// checked (`confine`, or `base::fs::open_checked` after a check of its own); `file.path` is shown.
base::json::Value viewer_document(std::string_view asked, Confined file);

// The MCP "tools/call" result of the tool's answer: a text item with the metadata and the image.
base::Result<base::json::Value> mcp_result(const base::json::Value& answer);

// The pixel work, exposed for tests and benchmarks.
// Turns stored pixels upright for an EXIF orientation (1 to 8; others leave them).
base::image::Image orient(const base::image::Image& image, int orientation);
// The EXIF orientation of a JPEG's APP1 segment payload ("Exif\0\0" and a TIFF header); 1 when
// the segment carries none or cannot be read.
int exif_orientation(std::string_view app1);
// Lanczos3 resampling of 8-bit pixels with `channels` interleaved channels.
std::vector<std::uint8_t> resize(const std::uint8_t* pixels, int width, int height, int channels, int to_width,
                                 int to_height);
// RGBA over white, to RGB.
std::vector<std::uint8_t> flatten(const base::image::Image& image);
base::Result<std::string> encode_jpeg(const std::uint8_t* rgb, int width, int height, int quality);

}  // namespace image_read
