// Images decoded by their content: real files of every format, made here with each format's
// own encoder, and the size gate that runs before any pixel is decoded.

#include "base/image.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include <gif_lib.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "image_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace base_image_test {

namespace {

using base::image::Format;
using base::image::Image;
using Bytes = std::vector<std::uint8_t>;

// A picture whose left half is opaque red and right half half-transparent blue.
Image two_halves(int width, int height) {
  // Pixels are appended row by row as red, green, blue and alpha bytes, the layout that pixel()
  // and the encoders below index into. With an odd width the middle column belongs to the right
  // half.
  Image image{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool left = x < width / 2;
      image.rgba.insert(image.rgba.end(), {std::uint8_t(left ? 255 : 0), 0, std::uint8_t(left ? 0 : 255),
                                           std::uint8_t(left ? 255 : 128)});
    }
  }
  return image;
}

// PNG files come from base's own encoder, so the PNG cases are a round trip through encode_png and
// decode.
Bytes png_file(const Image& image) {
  auto encoded = base::image::encode_png(image);
  EXPECT_TRUE(encoded.has_value());
  return Bytes(encoded->begin(), encoded->end());
}

Bytes jpeg_file(const Image& image) {
  const std::string bytes = image_test::jpeg(image, 95);
  return Bytes(bytes.begin(), bytes.end());
}

// Output callback for giflib. UserData is the pointer handed to EGifOpen, here the Bytes to append
// to. A return value other than `length` would count as a failed write.
int gif_write(GifFileType* file, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(file->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// Colour 0 red, colour 1 blue, colour 2 transparent; `interlace` writes the rows in the four
// interlaced passes.
Bytes gif_file(int width, int height, bool interlace) {
  Bytes bytes;
  int error = 0;
  GifFileType* file = EGifOpen(&bytes, gif_write, &error);
  // A GIF colour table holds a power of two of entries, so a fourth, unused colour fills it up.
  // Colour 2 is green in the table, so a decoder that ignored transparency would show green
  // pixels.
  GifColorType colours[4] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  // The calls follow the order of the file: the version goes before the screen description that
  // writes the header, and the control extension before the image it applies to.
  EGifSetGifVersion(file, true);
  EGifPutScreenDesc(file, width, height, 2, 0, map);
  const GifByteType control[4] = {1, 0, 0, 2};  // transparent colour index 2
  EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, control);
  EGifPutImageDesc(file, 0, 0, width, height, interlace, nullptr);
  std::vector<int> order;
  if (interlace) {
    // giflib stores the interlace flag but writes rows as they are handed over, so the passes are
    // laid out here. For height 9 the order is 0, 8, 4, 2, 6, 1, 3, 5, 7. A decoder that kept this
    // order would put transparent row 8 at row 1, where the test expects colour.
    for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
      for (int y = start; y < height; y += step) order.push_back(y);
  } else {
    for (int y = 0; y < height; ++y) order.push_back(y);
  }
  for (int y : order) {
    std::vector<GifPixelType> row(static_cast<std::size_t>(width));
    // Row y: red on the left half, then blue, except every third row is transparent.
    for (int x = 0; x < width; ++x) row[x] = y % 3 == 2 ? 2 : x < width / 2 ? 0 : 1;
    EGifPutLine(file, row.data(), width);
  }
  EGifCloseFile(file, &error);
  // EGifPutScreenDesc keeps its own copy of the map, so this one still has to be freed here.
  GifFreeMapObject(map);
  return bytes;
}

Bytes webp_file(const Image& image) {
  std::uint8_t* out = nullptr;
  // Lossless encoding with default settings may change the colours of fully transparent pixels.
  // The pictures used here have alpha 128 or more, so they can be compared exactly.
  const std::size_t size = WebPEncodeLosslessRGBA(image.rgba.data(), image.width, image.height, image.width * 4, &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// An animation of the pictures in order, each shown 100 ms, as the library's encoder writes it.
Bytes animated_webp(const std::vector<Image>& frames) {
  WebPAnimEncoderOptions options;
  EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options));
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(frames[0].width, frames[0].height, &options);
  EXPECT_NE(encoder, nullptr);
  WebPConfig config;
  EXPECT_TRUE(WebPConfigInit(&config));
  config.lossless = 1;
  int timestamp = 0;
  for (const Image& frame : frames) {
    WebPPicture picture;
    EXPECT_TRUE(WebPPictureInit(&picture));
    // This and the two sizes have to be set before the import, which allocates by them. Without
    // use_argb the pixels would be converted to YUV and lose their exact colours.
    picture.use_argb = 1;
    picture.width = frame.width;
    picture.height = frame.height;
    EXPECT_TRUE(WebPPictureImportRGBA(&picture, frame.rgba.data(), frame.width * 4));
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, timestamp, &config));
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // An empty frame closes the animation, and its time gives the last picture its length: two
  // pictures start at 0 and 100 ms and end at 200.
  EXPECT_TRUE(WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr));
  WebPData data;
  WebPDataInit(&data);
  EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
  Bytes bytes(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return bytes;
}

Image filled(int width, int height, std::array<std::uint8_t, 4> colour) {
  Image image;
  image.width = width;
  image.height = height;
  for (int i = 0; i < width * height; ++i) image.rgba.insert(image.rgba.end(), colour.begin(), colour.end());
  return image;
}

// Lowest byte first, as BMP headers need on any machine: 0x12345678 becomes 78 56 34 12.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// 24-bit BMP: rows bottom-up in blue, green, red order, each padded to four bytes.
Bytes bmp_file(const Image& image) {
  // Rounds the row up to a multiple of four: a width of 5 needs 15 bytes and gets 16. The widths
  // 8, 16 and 9000 used by the tests come out even at 24, 48 and 27000 bytes.
  const std::uint32_t row = (static_cast<std::uint32_t>(image.width) * 3 + 3) & ~3u;
  const std::uint32_t data = row * static_cast<std::uint32_t>(image.height);
  Bytes b = {'B', 'M'};
  put32(b, 54 + data);
  put32(b, 0);
  // Pixels start after the file header of 14 bytes and the info header of 40; the next value is
  // the size of that info header.
  put32(b, 54);
  put32(b, 40);
  put32(b, static_cast<std::uint32_t>(image.width));
  put32(b, static_cast<std::uint32_t>(image.height));
  put16(b, 1);
  put16(b, 24);
  // The 16 bytes of info header written so far and these 24 make up its 40. The first zero means
  // uncompressed pixels.
  for (int i = 0; i < 6; ++i) put32(b, 0);
  // A positive height in the header means that the bottom row comes first, so the loop runs
  // upwards through the picture.
  for (int y = image.height - 1; y >= 0; --y) {
    std::size_t written = 0;
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
      b.insert(b.end(), {p[2], p[1], p[0]});
      written += 3;
    }
    for (; written < row; ++written) b.push_back(0);
  }
  return b;
}

// Returns ints, so that a failed comparison prints numbers instead of characters. The position is
// not checked and has to lie inside the picture.
std::array<int, 4> pixel(const Image& image, int x, int y) {
  const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void expect_near(std::array<int, 4> got, std::array<int, 4> want, int tolerance, const char* what) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " channel " << i;
}

TEST(BaseImage, EveryFormatIsRecognisedFromItsBytesAndDecoded) {
  const Image source = two_halves(16, 8);
  struct Case {
    const char* name;
    Bytes bytes;
    Format format;
    int tolerance;
    bool alpha;  // the format keeps partial transparency
  };
  // Only JPEG is lossy and gets a tolerance. JPEG and the 24-bit BMP carry no alpha, so the
  // half-transparent blue is expected back as opaque.
  const Case cases[] = {
      {"PNG", png_file(source), Format::Png, 0, true},
      {"JPEG", jpeg_file(source), Format::Jpeg, 12, false},
      {"WebP", webp_file(source), Format::Webp, 0, true},
      {"BMP", bmp_file(source), Format::Bmp, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::image::format_of(c.bytes), c.format) << c.name;
    auto image = base::image::decode(c.bytes);
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error();
    EXPECT_EQ(image->width, 16) << c.name;
    EXPECT_EQ(image->height, 8) << c.name;
    // Columns 2 and 13 lie well away from the colour edge at column 8, where JPEG may blend the
    // two halves.
    expect_near(pixel(*image, 2, 3), {255, 0, 0, 255}, c.tolerance, c.name);
    expect_near(pixel(*image, 13, 5), {0, 0, 255, c.alpha ? 128 : 255}, c.tolerance, c.name);
  }

  for (bool interlace : {false, true}) {
    const Bytes gif = gif_file(10, 9, interlace);
    EXPECT_EQ(base::image::format_of(gif), Format::Gif);
    auto image = base::image::decode(gif);
    ASSERT_TRUE(image.has_value()) << image.error();
    for (int y = 0; y < 9; ++y) {
      // A transparent pixel is expected as four zeros, not as the green of colour 2 with zero
      // alpha. With 9 rows these are rows 2, 5 and 8.
      const std::array<int, 4> left = y % 3 == 2 ? std::array{0, 0, 0, 0} : std::array{255, 0, 0, 255};
      const std::array<int, 4> right = y % 3 == 2 ? std::array{0, 0, 0, 0} : std::array{0, 0, 255, 255};
      EXPECT_EQ(pixel(*image, 1, y), left) << "interlace " << interlace << " row " << y;
      EXPECT_EQ(pixel(*image, 8, y), right) << "interlace " << interlace << " row " << y;
    }
  }
}

// An animated WebP shows its first frame, as an animated GIF does; a still one beside it decodes
// as before.
TEST(BaseImage, AnAnimatedWebpDecodesToItsFirstFrame) {
  // The second picture is solid green, so showing it, or mixing it into the first, would fail the
  // checks for red and blue below.
  const Bytes animation = animated_webp({two_halves(16, 8), filled(16, 8, {0, 255, 0, 255})});
  EXPECT_EQ(base::image::format_of(animation), Format::Webp);
  auto image = base::image::decode(animation);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 16);
  EXPECT_EQ(image->height, 8);
  EXPECT_EQ(pixel(*image, 2, 3), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*image, 13, 5), (std::array<int, 4>{0, 0, 255, 128}));
  auto size = base::image::probe(animation);
  ASSERT_TRUE(size.has_value()) << size.error();
  EXPECT_EQ(size->width, 16);
  EXPECT_EQ(size->height, 8);
  // The animation's canvas is held to the same bounds as a still picture.
  auto wide = base::image::decode(animated_webp({filled(9000, 1, {1, 2, 3, 255}), filled(9000, 1, {4, 5, 6, 255})}));
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error(), "The image is larger than 8192 pixels on a side or empty");
  const Bytes cut(animation.begin(), animation.begin() + static_cast<std::ptrdiff_t>(animation.size() / 2));
  EXPECT_FALSE(base::image::decode(cut).has_value());
}

TEST(BaseImage, OversizedDamagedAndUnknownFilesAreRefusedWithASentence) {
  // The picture has only 9000 pixels in all, so it is the limit on a side that refuses it, not its
  // area.
  const Image wide = two_halves(9000, 1);
  for (const Bytes& bytes : {png_file(wide), jpeg_file(wide), webp_file(wide), bmp_file(wide), gif_file(9000, 1, false)}) {
    auto image = base::image::decode(bytes);
    ASSERT_FALSE(image.has_value()) << base::image::format_name(base::image::format_of(bytes));
    EXPECT_EQ(image.error(), "The image is larger than 8192 pixels on a side or empty");
  }
  const Image small = two_halves(8, 8);
  for (const Bytes& whole : {png_file(small), jpeg_file(small), webp_file(small), bmp_file(small), gif_file(8, 8, false)}) {
    // The first half still carries the format's signature, so this covers data that breaks off
    // after a good start, unlike the plain text further down.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
    EXPECT_FALSE(base::image::decode(cut).has_value()) << base::image::format_name(base::image::format_of(whole));
  }
  const Bytes text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_EQ(base::image::format_of(text), Format::Unknown);
  auto refused = base::image::decode(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The file is not a PNG, JPEG, GIF, WebP or BMP image");
  EXPECT_FALSE(base::image::decode(Bytes{}).has_value());
}

}  // namespace

}  // namespace base_image_test
