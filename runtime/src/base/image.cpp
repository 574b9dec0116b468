/*
 * Turns untrusted-format bytes into plain RGBA pixels and writes RGBA back out as PNG. The leading
 * bytes pick one of five formats, and that choice routes the input to a decoder built on libpng,
 * libjpeg, giflib, libwebp or stb_image. Each decoder reads the header, passes the dimensions
 * through one shared limit check and allocates the pixel buffer after that. Probing takes the same
 * route but stops at the header. Failures come back as sentences in a Result, and no state is kept
 * between calls.
 */
#include "base/image.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stb/stb_image.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace base::image {
namespace {

// Input too short to hold the magic at that offset counts as no match, so callers need no length
// check of their own. The magic arrives as a string_view built from a literal, which ends at the
// first zero byte, so a signature containing one would be compared only up to it.
bool begins_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
  if (bytes.size() < at + magic.size()) return false;
  return std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// The limit is inclusive: with max_side 8192 a side of 8192 passes, while 8193 and 0 are refused.
// The parameters are long long so that the unsigned 32-bit dimensions of libpng and libjpeg arrive
// with their value intact instead of turning negative.
Status check_size(long long width, long long height, int max_side) {
  if (width <= 0 || height <= 0 || width > max_side || height > max_side) {
    return fail(fmt::format("The image is larger than {} pixels on a side or empty", max_side));
  }
  return ok();
}

// The zero fill makes every pixel transparent black, which decode_gif relies on for pixels it
// leaves unpainted. The sides are widened before multiplying because an int product can overflow:
// 30000 x 30000 x 4 is 3.6 billion. Callers check the dimensions first.
Image blank(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  return image;
}

Result<Image> decode_png(std::span<const std::uint8_t> bytes, int max_side) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return fail("The image is not a readable PNG file");
  }
  // The simplified libpng API has parsed just the header at this point. Leaving early means the
  // reader state it allocated must be released by hand.
  if (auto size = check_size(png.width, png.height, max_side); !size) {
    png_image_free(&png);
    return fail(size.error());
  }
  // Set after the begin call, which fills this field with the file's own format; the new value
  // asks libpng to convert whatever the file holds to 8-bit RGBA.
  png.format = PNG_FORMAT_RGBA;
  Image image = blank(static_cast<int>(png.width), static_cast<int>(png.height));
  // A row stride of 0 means tightly packed rows, matching the buffer from blank. This call also
  // releases libpng's reader state, which is why the success path has no png_image_free.
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return fail("The PNG image is damaged");
  }
  return image;
}

// libjpeg reports errors by calling a function that must not return: it jumps back here.
struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to this manager, and jpeg_fail casts
  // it to the enclosing JpegError to reach the jump buffer.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Warnings and trace messages are dropped here, so a decode ends early only on errors that libjpeg
// routes to error_exit.
void jpeg_silent(j_common_ptr, int) {}

// Only plain C objects live between the jump target and the jumps, so nothing is skipped
// that needed destroying; `image` is made before the target.
bool jpeg_read(std::span<const std::uint8_t> bytes, int max_side, Image& image, std::string& problem) {
  jpeg_decompress_struct info;
  JpegError error;
  // The error handlers go in before jpeg_create_decompress, since that call can already report an
  // error through them.
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_silent;
  // setjmp returns 0 on the direct call and 1 when jpeg_fail jumps back, so this block is the
  // single exit for errors raised by any libjpeg call below.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    if (problem.empty()) problem = "The JPEG image is damaged";
    return false;
  }
  jpeg_create_decompress(&info);
  // A progressive file buffers its coefficients: cap what the decoder may ask for.
  info.mem->max_memory_to_use = kMaxDecoderMemory;
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // Checked between reading the header and jpeg_start_decompress, because starting is what makes
  // libjpeg allocate its working buffers for the picture.
  if (auto size = check_size(info.image_width, info.image_height, max_side); !size) {
    problem = size.error();
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Must come after jpeg_read_header, which resets the output settings to defaults. This
  // libjpeg-turbo colour space writes four bytes per pixel with an opaque alpha, so rows land in
  // the RGBA buffer without a conversion pass.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  image.width = static_cast<int>(info.output_width);
  image.height = static_cast<int>(info.output_height);
  image.rgba.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
  // jpeg_read_scanlines advances output_scanline itself, so the loop has no counter. The row
  // address follows from it: at width 100, scanline 3 starts at byte 3 x 100 x 4 = 1200.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.rgba.data() + static_cast<std::size_t>(info.output_scanline) * image.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// Owns the pixel vector and the message string, so a longjmp inside jpeg_read lands below this
// frame and both are still destroyed normally.
Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes, int max_side) {
  Image image;
  std::string problem;
  if (!jpeg_read(bytes, max_side, image, problem)) return fail(problem);
  return image;
}

struct GifInput {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

// The giflib read callback. It hands out at most what remains, so `at` cannot pass the end and the
// subtraction cannot wrap; at the end of the input it returns fewer bytes than wanted, which
// giflib treats as a read error.
int gif_read(GifFileType* file, GifByteType* out, int wanted) {
  auto* input = static_cast<GifInput*>(file->UserData);
  const std::size_t n = std::min(static_cast<std::size_t>(std::max(wanted, 0)), input->bytes.size() - input->at);
  std::memcpy(out, input->bytes.data() + input->at, n);
  input->at += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* file) const {
    int error = 0;
    DGifCloseFile(file, &error);
  }
};

// The first frame only: a logo is a still picture, and decoding every frame of an animation
// would let a small file cost the memory of thousands of pictures.
Result<Image> decode_gif(std::span<const std::uint8_t> bytes, int max_side) {
  GifInput input{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> file(DGifOpen(&input, gif_read, &error));
  if (!file) return fail("The image is not a readable GIF file");
  if (auto size = check_size(file->SWidth, file->SHeight, max_side); !size) return fail(size.error());
  // No pixel index can equal -1, because indexes are unsigned bytes; without a graphic control
  // block that sets a transparent colour, nothing is treated as transparent.
  int transparent = -1;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(file.get(), &record) == GIF_ERROR) return fail("The GIF image is damaged");
    if (record == TERMINATE_RECORD_TYPE) return fail("The GIF file holds no picture");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(file.get(), &code, &block) == GIF_ERROR) return fail("The GIF image is damaged");
      // Graphic control: flag bit 0 says that the colour index in byte 4 is transparent.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 1)) transparent = block[4];
      // All sub-blocks of the extension have to be consumed, known or not, since the next record
      // starts only after the last one.
      while (block) {
        if (DGifGetExtensionNext(file.get(), &block) == GIF_ERROR) return fail("The GIF image is damaged");
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(file.get()) == GIF_ERROR) return fail("The GIF image is damaged");
    const GifImageDesc& desc = file->Image;
    // A frame's own colour table takes precedence over the file-wide one.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : file->SColorMap;
    if (!map) return fail("The GIF image has no colour table");
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0 || desc.Width > max_side ||
        desc.Height > max_side) {
      return fail("The GIF image is damaged");
    }
    Image image = blank(file->SWidth, file->SHeight);
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    // Interlaced pictures arrive in four passes over every 8th, 8th, 4th and 2nd row.
    static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
      // For an interlaced frame of 10 rows the passes deliver rows 0, 8, then 4, then 2, 6, then
      // 1, 3, 5, 7, 9. Data arrives in that order, so each line must be stored at the row computed
      // here.
      for (int row = start; row < desc.Height; row += step) {
        if (DGifGetLine(file.get(), line.data(), desc.Width) == GIF_ERROR) return fail("The GIF image is damaged");
        const int y = desc.Top + row;
        // The frame may reach beyond the canvas and is clipped. The test follows DGifGetLine
        // because a hidden row still has to be read to keep the stream in step.
        if (y >= image.height) continue;
        for (int col = 0; col < desc.Width; ++col) {
          const int x = desc.Left + col;
          // Skipped pixels keep the transparent black of the blank canvas. The ColorCount test
          // keeps an index beyond the table from reading past its end.
          if (x >= image.width || line[col] == transparent || line[col] >= map->ColorCount) continue;
          const GifColorType& c = map->Colors[line[col]];
          std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
          p[0] = c.Red;
          p[1] = c.Green;
          p[2] = c.Blue;
          p[3] = 255;
        }
      }
    }
    return image;
  }
}

struct AnimDecoderCloser {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// Expects the caller to have checked the canvas size, as decode_webp does.
Result<Image> decode_webp_first_frame(std::span<const std::uint8_t> bytes) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return fail("The WebP image is damaged");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDecoderCloser> decoder(WebPAnimDecoderNew(&data, &options));
  if (!decoder) return fail("The WebP image is damaged");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.frame_count == 0) return fail("The WebP file holds no picture");
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || !frame) return fail("The WebP image is damaged");
  Image image = blank(static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height));
  // The frame buffer belongs to the decoder and dies with it, so the pixels are copied out before
  // returning. It spans the whole canvas at four bytes per pixel, the same size as the blank
  // image.
  std::memcpy(image.rgba.data(), frame, image.rgba.size());
  return image;
}

Result<Image> decode_webp(std::span<const std::uint8_t> bytes, int max_side) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return fail("The image is not a readable WebP file");
  }
  if (auto size = check_size(features.width, features.height, max_side); !size) return fail(size.error());
  // An animation shows its first frame, as a GIF does: the canvas as that frame leaves it.
  if (features.has_animation) return decode_webp_first_frame(bytes);
  Image image = blank(features.width, features.height);
  const int stride = image.width * 4;
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.rgba.data(), image.rgba.size(), stride)) {
    return fail("The WebP image is damaged");
  }
  return image;
}

Result<Image> decode_bmp(std::span<const std::uint8_t> bytes, int max_side) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return fail("The BMP file is too large");
  const int length = static_cast<int>(bytes.size());
  // The header names the file's size; a shorter file was cut off, and the decoder would fill
  // the missing rows with black rather than refuse it.
  const std::uint32_t declared = static_cast<std::uint32_t>(bytes[2]) | static_cast<std::uint32_t>(bytes[3]) << 8 |
                                 static_cast<std::uint32_t>(bytes[4]) << 16 | static_cast<std::uint32_t>(bytes[5]) << 24;
  if (declared > bytes.size()) return fail("The BMP image is damaged");
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &channels)) {
    return fail("The image is not a readable BMP file");
  }
  if (auto size = check_size(width, height, max_side); !size) return fail(size.error());
  // The final 4 makes stb_image deliver RGBA whatever the file stores; `channels` still receives
  // the file's own count. The buffer is stb's, hence the matching deleter and the copy below.
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 4), stbi_image_free);
  if (!pixels) return fail("The BMP image is damaged");
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 4);
  return image;
}

// Applies no side limit; probe does that. Success speaks for the header alone: a BMP cut off after
// its header still yields a size here, while decode_bmp refuses it.
Result<Size> probe_size(std::span<const std::uint8_t> bytes) {
  switch (format_of(bytes)) {
    case Format::Png: {
      png_image png;
      std::memset(&png, 0, sizeof png);
      png.version = PNG_IMAGE_VERSION;
      if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        return fail("The image is not a readable PNG file");
      }
      // PNG sides are unsigned 32-bit, so they are clamped before the cast to keep a huge one from
      // turning negative and slipping under the limit in probe.
      const Size size{static_cast<int>(std::min<png_uint_32>(png.width, INT32_MAX)),
                      static_cast<int>(std::min<png_uint_32>(png.height, INT32_MAX))};
      png_image_free(&png);
      return size;
    }
    case Format::Jpeg: {
      jpeg_decompress_struct info;
      JpegError error;
      info.err = jpeg_std_error(&error.manager);
      error.manager.error_exit = jpeg_fail;
      error.manager.emit_message = jpeg_silent;
      // Only plain C objects live between the jump target and the jumps.
      if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return fail("The JPEG image is damaged");
      }
      jpeg_create_decompress(&info);
      jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
      jpeg_read_header(&info, TRUE);
      const Size size{static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
      jpeg_destroy_decompress(&info);
      return size;
    }
    case Format::Gif: {
      GifInput input{bytes};
      int error = 0;
      std::unique_ptr<GifFileType, GifCloser> file(DGifOpen(&input, gif_read, &error));
      if (!file) return fail("The image is not a readable GIF file");
      return Size{file->SWidth, file->SHeight};
    }
    case Format::Webp: {
      WebPBitstreamFeatures features;
      if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
        return fail("The image is not a readable WebP file");
      }
      return Size{features.width, features.height};
    }
    case Format::Bmp: {
      if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return fail("The BMP file is too large");
      int width = 0, height = 0, channels = 0;
      if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels)) {
        return fail("The image is not a readable BMP file");
      }
      return Size{width, height};
    }
    case Format::Unknown: break;
  }
  return fail("The file is not a PNG, JPEG, GIF, WebP or BMP image");
}

}  // namespace

Result<Size> probe(std::span<const std::uint8_t> bytes, int max_side) {
  auto size = probe_size(bytes);
  if (!size) return size;
  // An empty side is the caller's to judge; only a side beyond the limit is refused here.
  if (size->width > max_side || size->height > max_side) {
    // One side is over the limit here, so check_size is bound to fail; it is called for its
    // sentence. With a limit of 8192, 9000 x 10 is refused and 0 x 10 is returned.
    if (auto checked = check_size(size->width, size->height, max_side); !checked) return fail(checked.error());
  }
  return size;
}

// The signatures differ in their first byte, so the order of the tests does not matter. RIFF is a
// container shared with other kinds of file, which is why WebP also needs its name at offset 8.
Format format_of(std::span<const std::uint8_t> bytes) {
  if (begins_with(bytes, 0, "\x89PNG\r\n\x1A\n")) return Format::Png;
  if (begins_with(bytes, 0, "\xFF\xD8\xFF")) return Format::Jpeg;
  if (begins_with(bytes, 0, "GIF87a") || begins_with(bytes, 0, "GIF89a")) return Format::Gif;
  if (begins_with(bytes, 0, "RIFF") && begins_with(bytes, 8, "WEBP")) return Format::Webp;
  if (begins_with(bytes, 0, "BM") && bytes.size() >= 26) return Format::Bmp;
  return Format::Unknown;
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::Png: return "PNG";
    case Format::Jpeg: return "JPEG";
    case Format::Gif: return "GIF";
    case Format::Webp: return "WebP";
    case Format::Bmp: return "BMP";
    case Format::Unknown: break;
  }
  return "unknown";
}

// A new format needs a case here, in probe_size and in format_name, plus a signature in format_of;
// until then its files end at the sentence below.
Result<Image> decode(std::span<const std::uint8_t> bytes, int max_side) {
  switch (format_of(bytes)) {
    case Format::Png: return decode_png(bytes, max_side);
    case Format::Jpeg: return decode_jpeg(bytes, max_side);
    case Format::Gif: return decode_gif(bytes, max_side);
    case Format::Webp: return decode_webp(bytes, max_side);
    case Format::Bmp: return decode_bmp(bytes, max_side);
    case Format::Unknown: break;
  }
  return fail("The file is not a PNG, JPEG, GIF, WebP or BMP image");
}

// Expects rgba to hold width x height x 4 bytes, since libpng reads that many with the packed
// stride of 0.
Result<std::string> encode_png(const Image& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // This is a libpng macro that takes the addresses itself, so the struct and the size are passed
  // plainly. It runs the encoder without storing output to learn the size, and the second call
  // then fills the buffer.
  if (!png_image_write_get_memory_size(png, size, 0, image.rgba.data(), 0, nullptr)) {
    return fail("The image could not be encoded as PNG");
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return fail("The image could not be encoded as PNG");
  }
  out.resize(size);
  return out;
}

}  // namespace base::image
