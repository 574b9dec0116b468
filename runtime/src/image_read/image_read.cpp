/*
 * Covers the text and path half of reading an image for an agent: it describes the tool, parses
 * its arguments, confines the given path to two folders and packs the finished answer into a
 * reply. It also reads the orientation out of an EXIF block and rearranges pixels to match.
 * confine hands on an open descriptor beside the canonical path, and later reading works from that
 * descriptor rather than opening the name again. mcp_result expects the JSON object that read
 * builds, with base64 pixels under "data". No state is shared between the functions.
 */
#include "image_read/image_read.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/json/access.hpp"
#include "base/fs/path_guard.hpp"
#include "base/json/codec.hpp"
#include "base/text.hpp"

namespace image_read {

namespace fs = std::filesystem;

inline auto json_record(base::json::tag<Arguments>) {
  using base::json::field;
  // A missing max_dimension keeps the 1600 set in the struct, while path has no such default.
  // Ranges are not checked at this point; read does that after parsing.
  return base::json::record<Arguments>(field("path", &Arguments::path),
                                       field("max_dimension", &Arguments::max_dimension).or_default())
      .named("Arguments");
}

namespace {

// Whole components: /w/a2/x does not lie inside /w/a.
bool inside(const fs::path& folder, const fs::path& file) {
  // Compares names as they stand, so both paths must already be canonical: /w/a/../b would
  // otherwise count as inside /w/a.
  auto f = folder.begin();
  auto p = file.begin();
  for (; f != folder.end(); ++f, ++p) {
    // Iterating /w/a/ ends with an empty component, which would match nothing in /w/a/x and
    // wrongly put the file outside.
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    // A file path that runs out first names a parent of the folder, so it lies outside.
    if (p == file.end() || *f != *p) return false;
  }
  // The folder itself counts as inside, since its components match to the end.
  return true;
}

// Resolving fails for a path that does not exist, so a preview folder nobody has created yet
// becomes none instead of an error.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

}  // namespace

base::Result<Arguments> Arguments::read(const base::json::Value& arguments) {
  return base::json::from_value<Arguments>(arguments);
}

// The limits 4096, 256, 2048 and 1600 stand here as text and again as constants in the header, so
// a change to one must be made in both places.
base::json::Value tool_definition() {
  auto parsed = base::json::parse(
      R"({"type":"function","name":"deskloom_read_image",)"
      R"("description":"Read a local PNG, JPEG, GIF, WebP or BMP as an actual image. Prefer this over native image reads for large screenshots: automatically shrinks oversized images, preserves aspect ratio, and returns JPEG pixels to the model. Originals are unchanged. Paths must be inside this workspace or Morvane's local preview directory. Transparency is composited over white. Output may shrink further to fit the transport byte limit.",)"
      R"("inputSchema":{"type":"object","properties":{)"
      R"("path":{"type":"string","minLength":1,"maxLength":4096,"description":"Workspace-relative or absolute local image path."},)"
      R"("max_dimension":{"type":"integer","minimum":256,"maximum":2048,"default":1600,"description":"Maximum output width or height; small images are never enlarged."}},)"
      R"("required":["path"],"additionalProperties":false}})");
  if (!parsed) std::abort();  // the program's own text
  base::json::sort_keys(*parsed);
  return std::move(*parsed);
}

// An unset HOME and an empty one are treated alike: both fall back to the user's entry in the
// password database.
std::optional<fs::path> preview_directory() {
  const char* home = std::getenv("HOME");
  std::string folder = home && *home ? std::string(home) : std::string();
  if (folder.empty()) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The strings of the entry point into buffer, so the folder is copied out before buffer goes
    // out of scope.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
      folder = found->pw_dir;
  }
  if (folder.empty()) return std::nullopt;
  return fs::path(folder) / ".morvane" / "previews";
}

base::Result<Confined> confine(const fs::path& workspace, const std::optional<fs::path>& preview,
                               std::string_view path) {
  std::error_code error;
  // The root has to be canonical too, because the later check compares it component by component
  // with a canonical file path.
  const fs::path root = fs::canonical(workspace, error);
  if (error) return base::fail("Cannot resolve workspace: " + base::fs::os_error_text(error.value()));
  // A NUL would cut the name the system sees short of the name that was checked.
  if (path.find('\0') != std::string_view::npos)
    return base::fail("Cannot resolve image path: " + base::fs::os_error_text(EINVAL));
  const fs::path given(path);
  // An absolute path is not refused here; it goes through the same folder check as a relative one.
  const fs::path candidate = given.is_absolute() ? given : root / given;
  // Follows links and removes "..", so a link in the workspace that points elsewhere is judged by
  // its target. It also requires the file to exist.
  const fs::path resolved = fs::canonical(candidate, error);
  if (error) return base::fail("Cannot resolve image path: " + base::fs::os_error_text(error.value()));
  const std::optional<fs::path> previews = preview ? canonical_or_none(*preview) : std::nullopt;
  const auto allowed = [&](const fs::path& file) { return inside(root, file) || (previews && inside(*previews, file)); };
  constexpr std::string_view outside = "Image path is outside this workspace and Morvane's preview directory";
  if (!allowed(resolved)) return base::fail(std::string(outside));
  // Opened without waiting on a pipe, and only if the descriptor names the file checked: a link
  // swapped in since the check, for the file or a folder above it, is caught.
  auto opened = base::fs::open_checked(resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    // A link found while opening gets the same sentence as a path outside the folders.
    if (opened.error().issue == base::fs::PathIssue::SymbolicLink) return base::fail(std::string(outside));
    return base::fail("Cannot open image: " + opened.error().detail);
  }
  return Confined{resolved, std::move(*opened)};
}

base::Result<base::json::Value> mcp_result(const base::json::Value& answer) {
  const base::json::Object* object = answer.if_object();
  const base::json::Value* data = object ? object->if_contains("data") : nullptr;
  if (!data || !data->is_string()) return base::fail("Image reply is missing pixels");
  const base::json::Value* mime = object->if_contains("mimeType");
  // The size bound matches the tool's JPEG limit: 163840 bytes make 54614 groups of three, the
  // last one padded, and 4 * 54614 = 218456 characters.
  if (!mime || !mime->is_string() || mime->get_string() != "image/jpeg" || data->get_string().size() > max_mcp_base64)
    return base::fail("Invalid or oversized image reply");
  // The pixels are erased from a copy, so the text item stays small while data still points into
  // the untouched answer for the image item.
  base::json::Value metadata = answer;
  metadata.get_object().erase("data");
  base::json::sort_keys(metadata);
  auto text = base::json::to_compact(metadata);
  if (!text) return base::fail(text.error());
  base::json::Object text_item{{"text", *text}, {"type", "text"}};
  base::json::Object image_item{{"data", *data}, {"mimeType", "image/jpeg"}, {"type", "image"}};
  return base::json::Value(
      base::json::Object{{"content", base::json::Array{text_item, image_item}}, {"isError", false}});
}

int exif_orientation(std::string_view app1) {
  // 14 bytes are the six of the prefix and the eight of a TIFF header.
  if (app1.size() < 14 || app1.substr(0, 6) != std::string_view("Exif\0\0", 6)) return 1;
  // Offsets inside the block count from the TIFF header, not from the prefix.
  const std::string_view tiff = app1.substr(6);
  const bool little = tiff.substr(0, 2) == "II";
  if (!little && tiff.substr(0, 2) != "MM") return 1;
  const auto u16 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    // Subtracting after the first test keeps a huge offset from wrapping round, as at + 2 could.
    if (at > tiff.size() || tiff.size() - at < 2) return std::nullopt;
    const auto a = static_cast<std::uint8_t>(tiff[at]), b = static_cast<std::uint8_t>(tiff[at + 1]);
    return little ? (a | b << 8) : (a << 8 | b);
  };
  const auto u32 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    // In little-endian order the high half comes second: 08 00 00 00 gives low 8 and high 0, so 8.
    auto high = u16(little ? at + 2 : at), low = u16(little ? at : at + 2);
    if (!high || !low) return std::nullopt;
    return *high << 16 | *low;
  };
  if (u16(2) != 42u) return 1;
  const auto ifd = u32(4);
  if (!ifd) return 1;
  const auto count = u16(*ifd);
  if (!count) return 1;
  for (std::uint32_t k = 0; k < *count; ++k) {
    // Entries of 12 bytes follow a two-byte count: with the directory at 8, they start at 10, 22,
    // 34.
    const std::size_t entry = static_cast<std::size_t>(*ifd) + 2 + 12 * static_cast<std::size_t>(k);
    const auto tag = u16(entry), type = u16(entry + 2), value = u16(entry + 8);
    // A count larger than the data ends here at the first entry that does not fit.
    if (!tag || !type || !value) return 1;
    // Orientation is one SHORT held in the entry's value field.
    if (*tag == 0x0112) return *type == 3 && *value >= 1 && *value <= 8 ? static_cast<int>(*value) : 1;
  }
  return 1;
}

base::image::Image orient(const base::image::Image& image, int orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const int w = image.width, h = image.height;
  // Orientations 5 to 8 exchange the axes, so width and height swap.
  const bool turned = orientation >= 5;
  base::image::Image out;
  out.width = turned ? h : w;
  out.height = turned ? w : h;
  out.rgba.resize(image.rgba.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // Works backwards, finding the stored pixel for each output pixel, so no output pixel is
      // left unset. With orientation 6 and a stored 3 by 2 image, output (0, 0) reads stored (0,
      // 1) and output (1, 0) reads (0, 0): a quarter turn clockwise.
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = h - 1 - x; break;
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;
        case 8: sx = w - 1 - y, sy = x; break;
      }
      // Widening sy first makes the whole product std::size_t, so it cannot overflow an int.
      const std::size_t from = (static_cast<std::size_t>(sy) * w + sx) * 4;
      const std::size_t to = (static_cast<std::size_t>(y) * out.width + x) * 4;
      std::copy_n(image.rgba.begin() + static_cast<std::ptrdiff_t>(from), 4,
                  out.rgba.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  return out;
}

}  // namespace image_read
