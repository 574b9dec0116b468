// The pixel half of the image reader: reading the file within its limits, decoding, turning
// upright, Lanczos3 resampling, flattening onto white, the JPEG size loop and the answers built
// from it. Kept apart from the readers of outside text, which build without the image libraries.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "image_read/image_read.hpp"

namespace image_read {

namespace {

constexpr std::string_view only_supported = "Only PNG, JPEG, GIF, WebP and BMP images are supported";

// A view without a copy, valid only as long as the text it was made from.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The payload of the first APP1 segment that holds EXIF, walking the markers up to the first scan.
std::string_view exif_segment(std::string_view jpeg) {
  // Starts after the two-byte marker that opens a JPEG.
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    if (static_cast<std::uint8_t>(jpeg[at]) != 0xFF) return {};
    const auto marker = static_cast<std::uint8_t>(jpeg[at + 1]);
    if (marker == 0xFF) {  // fill byte
      // Moves one byte, not two, because the second 0xFF may itself begin the real marker.
      ++at;
      continue;
    }
    // After a start of scan comes compressed data, which cannot be walked as segments; 0xD9 is the
    // end of the image.
    if (marker == 0xDA || marker == 0xD9) return {};
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
      at += 2;
      continue;
    }
    // The length is big-endian and counts its own two bytes. A length of 16 means 14 bytes of
    // payload from at + 4, with the next marker at at + 18.
    const std::size_t length =
        static_cast<std::size_t>(static_cast<std::uint8_t>(jpeg[at + 2])) << 8 | static_cast<std::uint8_t>(jpeg[at + 3]);
    // A length under 2 would make length - 2 wrap round.
    if (length < 2 || at + 2 + length > jpeg.size()) return {};
    const std::string_view payload = jpeg.substr(at + 4, length - 2);
    // APP1 also carries other data such as XMP, so a segment without the prefix is stepped over
    // and the walk goes on.
    if (marker == 0xE1 && payload.substr(0, 6) == std::string_view("Exif\0\0", 6)) return payload;
    at += 2 + length;
  }
  return {};
}

// Reads four bytes without a bounds check, so the caller must have made sure they exist. 00 00 01
// 02 gives 258.
std::uint32_t big_endian_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// Takes the last byte first, so the byte at the lowest offset ends up least significant. The
// caller checks the bounds here as well.
std::uint32_t little_endian_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// The data of a PNG's eXIf chunk, walking the chunks from the header to the image's end.
std::string_view png_exif(std::string_view png) {
  // The PNG signature takes eight bytes.
  std::size_t at = 8;
  // A chunk costs 12 bytes beyond its data: length, type and checksum, four each.
  while (at + 12 <= png.size()) {
    const std::uint32_t length = big_endian_at(png, at);
    // The loop condition keeps this subtraction from going below zero, and comparing this way
    // avoids adding an untested length to the offset.
    if (length > png.size() - at - 12) return {};
    const std::string_view type = png.substr(at + 4, 4);
    if (type == "eXIf") return png.substr(at + 8, length);
    if (type == "IEND") return {};
    at += 12 + static_cast<std::size_t>(length);
  }
  return {};
}

// The payload of a WebP's EXIF chunk, walking the chunks of its RIFF container.
std::string_view webp_exif(std::string_view webp) {
  // Skips "RIFF", the container size and "WEBP", four bytes each.
  std::size_t at = 12;
  while (at + 8 <= webp.size()) {
    const std::uint32_t length = little_endian_at(webp, at + 4);
    if (length > webp.size() - at - 8) return {};
    if (webp.substr(at, 4) == "EXIF") return webp.substr(at + 8, length);
    // RIFF chunks are padded to an even size, which the length does not count: a length of 5 moves
    // on by 8 + 5 + 1 = 14.
    at += 8 + static_cast<std::size_t>(length) + (length & 1);
  }
  return {};
}

// PNG and WebP hold the EXIF block bare, where a JPEG segment has "Exif\0\0" before it; some
// writers leave that prefix in the other formats too.
int bare_exif_orientation(std::string_view exif) {
  constexpr std::string_view prefix("Exif\0\0", 6);
  if (exif.empty()) return 1;
  if (exif.starts_with(prefix)) return exif_orientation(exif);
  // exif_orientation insists on the prefix, so a bare block is copied behind one.
  return exif_orientation(std::string(prefix) + std::string(exif));
}

// The orientation tag where the format has one; 1 (as stored) otherwise.
int orientation_of(base::image::Format format, std::string_view bytes) {
  switch (format) {
    case base::image::Format::Jpeg: return exif_orientation(exif_segment(bytes));
    case base::image::Format::Png: return bare_exif_orientation(png_exif(bytes));
    case base::image::Format::Webp: return bare_exif_orientation(webp_exif(bytes));
    default: return 1;
  }
}

double lanczos3(double x) {
  x = std::fabs(x);
  // The formula below is 0/0 at zero, where its limit is 1.
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  // The product of sinc(x) and the window sinc(x / 3), with the two denominators px and px / 3
  // multiplied out.
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The inputs are consecutive: weights[j] belongs to input position first + j.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

// For each output position, the input positions it reads and their normalised weights.
std::vector<Taps> taps_for(int from, int to) {
  const double scale = static_cast<double>(to) / from;
  // When shrinking, the kernel is widened so that the pixels between samples contribute too, which
  // limits aliasing. When enlarging it keeps its natural width of three to each side.
  const double stretch = std::max(1.0, 1.0 / scale);
  const double support = 3.0 * stretch;
  std::vector<Taps> all(static_cast<std::size_t>(to));
  for (int i = 0; i < to; ++i) {
    // Pixel centres lie at half positions. Going from 4 to 2, scale is 0.5, stretch 2 and support
    // 6, so output 0 is centred on 1 and its range of -5 to 7 is cut to inputs 0 to 3.
    const double center = (i + 0.5) / scale;
    const int left = std::max(0, static_cast<int>(std::floor(center - support)));
    const int right = std::min(from, static_cast<int>(std::ceil(center + support)));
    Taps& taps = all[static_cast<std::size_t>(i)];
    taps.first = left;
    double total = 0;
    for (int j = left; j < right; ++j) {
      const double weight = lanczos3((j + 0.5 - center) / stretch);
      taps.weights.push_back(static_cast<float>(weight));
      total += weight;
    }
    // Dividing by the sum makes the weights add up to 1, also where the range was cut at an edge,
    // so an even area keeps its brightness.
    if (total != 0)
      for (float& weight : taps.weights) weight = static_cast<float>(weight / total);
  }
  return all;
}

// Lanczos weights can be negative, so a sum may fall below 0 or exceed 255, and a bare cast would
// not hold it. Adding a half before the cast rounds: 99.6 becomes 100.
std::uint8_t clamp_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
}

// manager must stay the first member, because jpeg_stop turns libjpeg's pointer to it back into a
// pointer to the whole struct. libjpeg fills buffer and size through the addresses given to
// jpeg_mem_dest.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

// libjpeg requires that its error handler does not return. The message is written before the jump,
// while info still describes the error, and the jump needs encode_jpeg's frame to be still active.
void jpeg_stop(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->text);
  std::longjmp(failure->jump, 1);
}

// Replaces the default handler, which would print warnings to standard error.
void jpeg_quiet(j_common_ptr, int) {}

// The next size of the loop: four fifths of the larger side, never below 256.
std::pair<int, int> smaller(int width, int height) {
  const int m = std::max(width, height);
  // For 1600 by 900 this gives 1280 and so 1280 by 720; for 300 by 200 it gives 256 instead of
  // 240, and so 256 by 170. A larger side already under 256 would grow, so prepare_open stops
  // before asking for that.
  const int t = std::max(4 * m / 5, static_cast<int>(min_dimension));
  // The product is taken in 64 bits, and a thin strip keeps at least one pixel: for 2000 by 1 the
  // height works out as 0 and is raised to 1.
  return {std::max(1, static_cast<int>(static_cast<long long>(width) * t / m)),
          std::max(1, static_cast<int>(static_cast<long long>(height) * t / m))};
}

}  // namespace

namespace {

// One resampling with the channel count fixed, so the inner loops keep their sums in registers.
template <std::size_t C>
std::vector<std::uint8_t> resize_with(const std::uint8_t* pixels, int width, int height, int to_width, int to_height) {
  // Across first, rounding to bytes, then down: the intermediate is a quarter of a float one.
  const std::vector<Taps> across = taps_for(width, to_width);
  // Already has the new width but still the old height; the second pass reads its rows.
  std::vector<std::uint8_t> middle(static_cast<std::size_t>(to_width) * height * C);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * width * C;
    std::uint8_t* out = middle.data() + static_cast<std::size_t>(y) * to_width * C;
    for (int x = 0; x < to_width; ++x) {
      const Taps& taps = across[static_cast<std::size_t>(x)];
      // One sum per channel, kept as float until the weights are used up, since rounding after
      // each tap would add up errors.
      float sum[C] = {};
      const std::uint8_t* in = row + static_cast<std::size_t>(taps.first) * C;
      for (float weight : taps.weights) {
        for (std::size_t k = 0; k < C; ++k) sum[k] += weight * in[k];
        in += C;
      }
      for (std::size_t k = 0; k < C; ++k) out[static_cast<std::size_t>(x) * C + k] = clamp_byte(sum[k]);
    }
  }
  const std::vector<Taps> down = taps_for(height, to_height);
  const std::size_t stride = static_cast<std::size_t>(to_width) * C;
  std::vector<std::uint8_t> result(static_cast<std::size_t>(to_height) * stride);
  // The downward pass adds up whole rows into this line instead of going down column by column, so
  // memory is read in order. It is cleared for each output row.
  std::vector<float> line(stride);
  for (int y = 0; y < to_height; ++y) {
    const Taps& taps = down[static_cast<std::size_t>(y)];
    std::fill(line.begin(), line.end(), 0.0f);
    for (std::size_t j = 0; j < taps.weights.size(); ++j) {
      const float weight = taps.weights[j];
      // Input row first + j of the intermediate, matching weight j.
      const std::uint8_t* in = middle.data() + (static_cast<std::size_t>(taps.first) + j) * stride;
      float* sums = line.data();
      for (std::size_t k = 0; k < stride; ++k) sums[k] += weight * in[k];
    }
    std::uint8_t* out = result.data() + static_cast<std::size_t>(y) * stride;
    for (std::size_t k = 0; k < stride; ++k) out[k] = clamp_byte(line[k]);
  }
  return result;
}

}  // namespace

std::vector<std::uint8_t> resize(const std::uint8_t* pixels, int width, int height, int channels, int to_width,
                                 int to_height) {
  switch (channels) {
    case 1: return resize_with<1>(pixels, width, height, to_width, to_height);
    case 3: return resize_with<3>(pixels, width, height, to_width, to_height);
    // Other counts are read as four channels, so the buffer must really hold four bytes per pixel.
    default: return resize_with<4>(pixels, width, height, to_width, to_height);
  }
}

std::vector<std::uint8_t> flatten(const base::image::Image& image) {
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  std::vector<std::uint8_t> rgb(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = image.rgba[i * 4 + 3];
    // Blends with white in integers; the 127 rounds to the nearest value. Colour 100 at alpha 128
    // gives (12800 + 32385 + 127) / 255 = 177. Alpha 255 keeps the colour and alpha 0 gives 255.
    for (std::size_t k = 0; k < 3; ++k)
      rgb[i * 3 + k] = static_cast<std::uint8_t>((image.rgba[i * 4 + k] * a + 255 * (255 - a) + 127) / 255);
  }
  return rgb;
}

base::Result<std::string> encode_jpeg(const std::uint8_t* rgb, int width, int height, int quality) {
  jpeg_compress_struct info;
  JpegFailure failure;
  // jpeg_std_error fills in the default handlers, so the two replacements must come after it, and
  // all of them before jpeg_create_compress, which can itself report an error.
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_stop;
  failure.manager.emit_message = jpeg_quiet;
  // Only plain C objects live between the jump target and the jumps.
  if (setjmp(failure.jump)) {
    // Reached by the jump from jpeg_stop, with the message already in failure.text.
    jpeg_destroy_compress(&info);
    std::free(failure.buffer);
    return base::fail(failure.text);
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &failure.buffer, &failure.size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set before this call. The quality
  // comes after it, because this call sets quantization tables of its own.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (info.next_scanline < info.image_height) {
    // libjpeg's row type is not const, although compressing only reads the row. next_scanline is
    // advanced by the library, which is what ends the loop.
    JSAMPROW row = const_cast<std::uint8_t*>(rgb) + static_cast<std::size_t>(info.next_scanline) * stride;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // buffer and size are final only once jpeg_finish_compress has run. The buffer then belongs to
  // the caller: destroying the compressor does not free it, hence the separate free below.
  std::string out(reinterpret_cast<const char*>(failure.buffer), failure.size);
  jpeg_destroy_compress(&info);
  std::free(failure.buffer);
  return out;
}

base::Result<Decoded> decode_bytes(std::string_view bytes, std::uint32_t largest_side) {
  // The format comes from the bytes, so a wrong file extension makes no difference.
  const auto format = base::image::format_of(as_bytes(bytes));
  if (format == base::image::Format::Unknown) return base::fail(std::string(only_supported));
  // The size is learned before decoding, so an image over the limit is refused before its pixels
  // are unpacked. The product is taken in 64 bits; 4096 by 8192 is exactly 33554432 and still
  // passes.
  auto size = base::image::probe(as_bytes(bytes), max_decoder_side);
  if (!size) return base::fail("Cannot decode image: " + size.error());
  // An empty picture is refused as one beyond the pixel limit is: there is nothing to decode.
  if (size->width <= 0 || size->height <= 0 ||
      static_cast<std::uint64_t>(size->width) * static_cast<std::uint64_t>(size->height) > max_pixels)
    return base::fail("Image exceeds the 32 megapixel decode limit");
  const int orientation = orientation_of(format, bytes);
  auto pixels = base::image::decode(as_bytes(bytes), max_decoder_side);
  if (!pixels) return base::fail("Cannot decode image: " + pixels.error());
  Decoded decoded;
  // Turning comes before measuring, so the source size is the upright one: 4000 by 3000 stored
  // with orientation 6 is reported as 3000 by 4000.
  decoded.image = orientation == 1 ? std::move(*pixels) : orient(*pixels, orientation);
  decoded.source_width = static_cast<std::uint32_t>(decoded.image.width);
  decoded.source_height = static_cast<std::uint32_t>(decoded.image.height);
  const std::uint32_t larger = std::max(decoded.source_width, decoded.source_height);
  // A largest_side of 0 switches resizing off, and an image that already fits is left as it is.
  if (largest_side > 0 && larger > largest_side) {
    // The smaller ratio makes both sides fit: 4000 by 3000 into 1600 gives 0.4, and so 1600 by
    // 1200.
    const double scale = std::min(static_cast<double>(largest_side) / decoded.source_width,
                                  static_cast<double>(largest_side) / decoded.source_height);
    // Rounding could give 0 for a very thin image, such as 5000 by 1 into 1600, where the height
    // works out as 0.32; one pixel is kept.
    const int to_width = std::max(1, static_cast<int>(std::lround(decoded.source_width * scale)));
    const int to_height = std::max(1, static_cast<int>(std::lround(decoded.source_height * scale)));
    base::image::Image smaller_image;
    smaller_image.rgba = resize(decoded.image.rgba.data(), decoded.image.width, decoded.image.height, 4, to_width,
                                to_height);
    smaller_image.width = to_width;
    smaller_image.height = to_height;
    decoded.image = std::move(smaller_image);
  }
  return decoded;
}

base::Result<Decoded> decode_open(base::fs::UniqueFd file, std::uint32_t largest_side) {
  struct stat info {};
  // Measures the open descriptor, so the answer concerns the same file that is read below.
  if (::fstat(file.get(), &info) != 0) return base::fail(base::fs::os_error_text(errno));
  // Directories, pipes and devices are refused here, before the first read.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > max_file_bytes)
    return base::fail("Image must be a regular file of at most 32 MiB");
  std::string bytes;
  // The spare byte leaves room for the read that returns 0, so a file of unchanged size needs no
  // second allocation.
  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t have = 0;
  // One byte past the limit tells a file that grew since it was measured.
  for (;;) {
    if (have == bytes.size()) {
      // A full buffer of limit + 1 bytes already proves the file too large; the test after the
      // loop turns that into the failure.
      if (bytes.size() > max_file_bytes) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, max_file_bytes + 1));
    }
    auto got = base::fs::read_some(file.get(), std::span<char>(bytes.data() + have, bytes.size() - have));
    if (!got) return base::fail(got.error());
    if (*got == 0) break;
    have += *got;
  }
  if (have > max_file_bytes) return base::fail("Image exceeds 32 MiB");
  // Cuts off the unread tail, so the decoder sees just the file's bytes, also when the file shrank
  // after being measured.
  bytes.resize(have);
  return decode_bytes(bytes, largest_side);
}

base::Result<Decoded> decode(const std::filesystem::path& path, std::uint32_t largest_side) {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang; this way it opens and
  // decode_open refuses it by type. The path is used as given, links included: the folder check
  // lives in confine.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::fail("Cannot open image: " + base::fs::os_error_text(errno));
  return decode_open(base::fs::UniqueFd(fd), largest_side);
}

base::Result<PreparedImage> prepare_open(base::fs::UniqueFd file, std::uint32_t largest_side, std::size_t byte_limit) {
  auto decoded = decode_open(std::move(file), largest_side);
  if (!decoded) return base::fail(decoded.error());
  int width = decoded->image.width, height = decoded->image.height;
  std::vector<std::uint8_t> rgb = flatten(decoded->image);
  decoded->image.rgba = {};
  for (;;) {
    // Quality is given up before size: 85, 75 and 65 are tried at the current size, and the first
    // result that fits wins.
    for (int quality = 85; quality >= 65; quality -= 10) {
      auto jpeg = encode_jpeg(rgb.data(), width, height, quality);
      if (!jpeg) return base::fail(jpeg.error());
      if (jpeg->size() <= byte_limit) {
        PreparedImage prepared;
        prepared.jpeg = std::move(*jpeg);
        prepared.width = static_cast<std::uint32_t>(width);
        prepared.height = static_cast<std::uint32_t>(height);
        prepared.source_width = decoded->source_width;
        prepared.source_height = decoded->source_height;
        prepared.quality = static_cast<std::uint8_t>(quality);
        return prepared;
      }
    }
    // Without this stop the loop would not end, since smaller does not go below 256. From 1600 the
    // larger side runs 1280, 1024, 819, 655, 524, 419, 335, 268, 256, so at most 30 encodings are
    // made.
    if (std::max(width, height) <= static_cast<int>(min_dimension)) return base::fail("Image cannot fit the byte limit");
    const auto [to_width, to_height] = smaller(width, height);
    // Resamples the previous step's pixels, not the decoded ones. width and height still describe
    // the old buffer during this call and are updated after it.
    rgb = resize(rgb.data(), width, height, 3, to_width, to_height);
    width = to_width;
    height = to_height;
  }
}

base::Result<PreparedImage> prepare(const std::filesystem::path& path, std::uint32_t largest_side,
                                    std::size_t byte_limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::fail("Cannot open image: " + base::fs::os_error_text(errno));
  return prepare_open(base::fs::UniqueFd(fd), largest_side, byte_limit);
}

base::Result<base::json::Value> read(const std::filesystem::path& workspace, const std::optional<std::filesystem::path>& preview,
                                     const base::json::Value& arguments) {
  auto given = Arguments::read(base::json::Value(arguments));
  if (!given) return base::fail("Invalid image read arguments: " + given.error());
  // The schema's limits are checked again here, since nothing in this function shows that the
  // caller applied them. The path length is counted in bytes, and a blank path is refused.
  if (given->path.size() > max_path_bytes || base::text::is_blank(given->path) ||
      given->max_dimension < min_dimension || given->max_dimension > max_dimension)
    return base::fail("Expected a local image path and max_dimension between 256 and 2048");
  auto confined = confine(workspace, preview, given->path);
  if (!confined) return base::fail(confined.error());
  // Hands over the descriptor that confine checked. The path stays behind in confined and is used
  // below just to be shown.
  auto prepared = prepare_open(std::move(confined->fd), given->max_dimension, tool_byte_limit);
  if (!prepared) return base::fail(prepared.error());
  base::json::Object answer;
  answer.emplace("byteLength", prepared->jpeg.size());
  answer.emplace("data", base::base64_encode(prepared->jpeg));
  answer.emplace("height", prepared->height);
  answer.emplace("mimeType", "image/jpeg");
  answer.emplace("originalHeight", prepared->source_height);
  // The upright size before shrinking, so the reader can tell how far width and height were
  // reduced.
  answer.emplace("originalWidth", prepared->source_width);
  // File names are arbitrary bytes on disk, while JSON text has to be UTF-8.
  answer.emplace("path", base::text::to_utf8_lossy(confined->path.native()));
  answer.emplace("quality", prepared->quality);
  answer.emplace("width", prepared->width);
  return base::json::Value(std::move(answer));
}

// Has no failure result of its own: the caller gets a document either way, holding the pixels or
// an "error" text.
base::json::Value viewer_document(std::string_view asked, Confined file) {
  const std::string shown = base::text::to_utf8_lossy(file.path.native());
  const std::string last = file.path.filename().native();
  base::json::Object document;
  // A path without a last component, such as one ending in a separator, has an empty file name, so
  // the asked text stands in for it.
  document.emplace("name", last.empty() ? std::string(asked) : base::text::to_utf8_lossy(last));
  document.emplace("path", std::string(asked));
  document.emplace("resolved", shown);
  auto prepared = prepare_open(std::move(file.fd), document_side, document_byte_limit);
  // The names are already in place, so a failed document still says which file it is about.
  if (!prepared) {
    document.emplace("error", prepared.error());
    return base::json::Value(std::move(document));
  }
  document.emplace("bytes", prepared->jpeg.size());
  document.emplace("data", base::base64_encode(prepared->jpeg));
  document.emplace("height", prepared->height);
  // The keys differ from those of read: "mime" and "original_height" here, "mimeType" and
  // "originalHeight" there, so the two answers are not interchangeable.
  document.emplace("mime", "image/jpeg");
  document.emplace("original_height", prepared->source_height);
  document.emplace("original_width", prepared->source_width);
  document.emplace("width", prepared->width);
  return base::json::Value(std::move(document));
}

}  // namespace image_read
