// The agent image reader over real files written here with the formats' own encoders: argument
// checks, confinement (relative paths, "..", links both ways, the preview folder), the limits
// met before any pixel is decoded, orientation, resizing, flattening and the JPEG size loop.

#include "image_read/image_read.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <random>

#include "base/fs/fault.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/hash.hpp"
#include "image_test_support.hpp"

#include <webp/encode.h>

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace image_read_test {

namespace {

namespace fs = std::filesystem;
using base::image::Image;
using base::json::Value;

// Every pixel is the same RGBA colour, so a test can predict the result after scaling or turning.
// A zero side gives an empty buffer.
Image filled(int width, int height, std::array<std::uint8_t, 4> colour) {
  Image image{width, height, {}};
  // The cast makes the product a size_t before the multiplication. The loop below still multiplies
  // as int, which holds for the sizes used here, such as 4000 × 3000 = 12,000,000.
  image.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int i = 0; i < width * height; ++i) image.rgba.insert(image.rgba.end(), colour.begin(), colour.end());
  return image;
}

// Random colour bytes hardly compress, so the encoded file stays large. The fixed seed gives the
// same picture on each run, and each fourth byte, the alpha, stays 255 so that flattening changes
// nothing.
Image noise(int width, int height) {
  Image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  std::mt19937 random(7);
  for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = i % 4 == 3 ? 255 : random() & 0xFF;
  return image;
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The encoder's result is dereferenced unchecked, so the image must be one it accepts.
std::string png(const Image& image) { return *base::image::encode_png(image); }

std::string jpeg(const Image& image, int orientation = 0) { return image_test::jpeg(image, 90, orientation); }

// A GIF whose screen descriptor names any size; nothing after it.
std::string gif_header(int width, int height) {
  std::string bytes = "GIF89a";
  // Each side is two bytes, low byte first: 6000 is 0x1770 and becomes 70 17. Values above 65535
  // would lose their upper bits.
  for (int v : {width, height}) {
    bytes += static_cast<char>(v & 0xFF);
    bytes += static_cast<char>(v >> 8 & 0xFF);
  }
  // The explicit length keeps the three zero bytes; from the bare literal the string would end at
  // the first of them. They complete the 13 bytes of signature and screen descriptor.
  bytes += std::string("\x00\x00\x00", 3);
  return bytes;
}

// The braces build the string from four separate chars, so zero bytes are kept. The top byte needs
// no mask because the shift leaves only eight bits of the unsigned value.
std::string big_endian(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
          static_cast<char>(v & 0xFF)};
}
std::string little_endian(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v >> 16 & 0xFF),
          static_cast<char>(v >> 24)};
}

// An EXIF block (a TIFF header and IFD0 with one orientation entry) in either byte order.
std::string exif_tiff(int orientation, bool little) {
  // Choosing the function once lets each field below be written the same way for both byte orders.
  const auto u32 = little ? little_endian : big_endian;
  // The value is widened to four bytes and the half that holds it is kept: the first two bytes in
  // little-endian, the last two in big-endian. For 0x0112 that is 12 01 out of 12 01 00 00, or 01
  // 12 out of 00 00 01 12.
  const auto u16 = [&](std::uint16_t v) { return (little ? little_endian(v) : big_endian(v)).substr(little ? 0 : 2, 2); };
  // In order: byte-order mark, the number 42, offset 8 of the directory, one entry, tag 0x0112,
  // type 3 (a 16-bit value), count 1, the orientation, two bytes that fill its four-byte value
  // field, and a zero for "no further directory". That makes 26 bytes, and the offset 8 is right
  // only while exactly eight bytes come before the entry count.
  return std::string(little ? "II" : "MM") + u16(42) + u32(8) + u16(1) + u16(0x0112) + u16(3) + u32(1) +
         u16(static_cast<std::uint16_t>(orientation)) + u16(0) + u32(0);
}

// A PNG with an eXIf chunk after its header chunk.
std::string png_with_exif(const Image& image, std::string_view exif) {
  std::string bytes = png(image);
  std::string chunk = "eXIf" + std::string(exif);
  // A PNG chunk's CRC-32 covers its type and data but not its length, which is why the type is
  // already joined to the data here. The register starts as all ones and is inverted when written.
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char c : chunk) {
    // Without the cast a byte above 0x7F could be sign-extended where char is signed and would
    // disturb the upper 24 bits of the register.
    crc ^= static_cast<std::uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xEDB88320 ^ (crc >> 1) : crc >> 1;
  }
  // The offset skips the 8-byte signature and the header chunk of 25 bytes (length 4, type 4, data
  // 13, CRC 4). The header must stay first, so the new chunk goes at byte 33. The length field
  // counts the data alone: 26 for a bare block from exif_tiff, although the whole chunk takes 38
  // bytes.
  bytes.insert(8 + 25, big_endian(static_cast<std::uint32_t>(exif.size())) + chunk + big_endian(~crc));
  return bytes;
}

// A lossless WebP in the extended form, with an EXIF chunk after the image.
std::string webp_with_exif(const Image& image, std::string_view exif) {
  std::uint8_t* out = nullptr;
  // The stride is in bytes, four for each pixel of a row. The library allocates the output, so it
  // is copied into a string and then given back with WebPFree.
  const std::size_t size = WebPEncodeLosslessRGBA(image.rgba.data(), image.width, image.height, image.width * 4, &out);
  const std::string plain(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  const auto chunk = [](std::string_view fourcc, std::string_view payload) {
    std::string c = std::string(fourcc) + little_endian(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
    // RIFF chunks start at even offsets, so an odd payload gets a zero byte after it. The size
    // field written before it still counts the payload without that byte.
    if (payload.size() % 2) c += '\0';
    return c;
  };
  // The VP8X payload: one byte of flags, three reserved, then three bytes each for width and
  // height, low byte first.
  std::string header(10, '\0');
  header[0] = 0x08;  // EXIF present
  // The format stores each side less one: a width of 400 is kept as 399, or 8F 01 00. The fourth
  // byte is cut off below because the field has only three.
  const std::string w = little_endian(static_cast<std::uint32_t>(image.width - 1));
  const std::string h = little_endian(static_cast<std::uint32_t>(image.height - 1));
  header.replace(4, 3, w.substr(0, 3));
  header.replace(7, 3, h.substr(0, 3));
  // The first 12 bytes of the plain file are "RIFF", its size and "WEBP". They are dropped and
  // written anew, since the added chunks change the size; the image chunk itself is taken over
  // unchanged.
  const std::string body = "WEBP" + chunk("VP8X", header) + plain.substr(12) + chunk("EXIF", exif);
  // The RIFF size counts everything after the size field, including the "WEBP" mark.
  return "RIFF" + little_endian(static_cast<std::uint32_t>(body.size())) + body;
}

// A fresh folder tree for a test. The previews lie beside the workspace and not in it, so a file
// there can be accepted only through the preview rule. The order of the members matters: the two
// paths are built from root, which must be initialised first.
struct Place {
  base::fs::TempFolder root = *base::fs::TempFolder::create("image-read");
  fs::path workspace = root / "work";
  fs::path previews = root / "home/.morvane/previews";
  Place() {
    fs::create_directories(workspace / "shots");
    fs::create_directories(previews);
  }
  // Takes the arguments as they are, so that a test can pass malformed ones; read() below builds
  // well-formed ones.
  base::Result<Value> read_value(Value arguments, bool with_previews = true) const {
    return image_read::read(workspace, with_previews ? std::optional(previews) : std::nullopt, arguments);
  }
  base::Result<Value> read(std::string_view path, std::uint32_t side = 1600) const {
    return read_value(Value(base::json::Object{{"path", path}, {"max_dimension", side}}));
  }
};

std::int64_t number(const Value& answer, std::string_view key) { return answer.at(key).to_number<std::int64_t>(); }

TEST(ImageReadArguments, RefusedWithTheExactSentences) {
  Place place;
  write(place.workspace / "a.png", png(filled(2000, 100, {10, 20, 30, 255})));
  const std::string range = "Expected a local image path and max_dimension between 256 and 2048";
  const std::string invalid = "Invalid image read arguments: ";
  struct Case {
    std::string arguments;
    std::string prefix;
  };
  // Two kinds of refusal: a value of the wrong type or a missing path gives the "Invalid"
  // sentence, while a well-typed value out of range gives the range sentence. The last two rows
  // mark the edge of the path length: 4097 bytes is refused as out of range, 4096 passes that
  // check and fails only when the path is resolved.
  const Case cases[] = {
      {R"({"path":"a.png","max_dimension":255})", range},
      {R"({"path":"a.png","max_dimension":2049})", range},
      {R"({"path":"   ","max_dimension":1600})", range},
      {R"({"path":"a.png","max_dimension":1600.5})", invalid},
      {R"({"path":"a.png","max_dimension":-1})", invalid},
      {R"({"max_dimension":300})", invalid},
      {R"({"path":7})", invalid},
      {R"([1])", invalid},
      {"{\"path\":\"" + std::string(4097, 'a') + "\"}", range},
      {"{\"path\":\"" + std::string(4096, 'a') + "\"}", "Cannot resolve image path: "},
  };
  for (const Case& c : cases) {
    auto answer = place.read_value(*base::json::parse(c.arguments));
    ASSERT_FALSE(answer) << c.arguments;
    // Only the beginning is compared, because some of the sentences go on with a detail after the
    // colon.
    EXPECT_EQ(answer.error().substr(0, c.prefix.size()), c.prefix) << c.arguments << " → " << answer.error();
  }
  // An unknown key is ignored and a missing max_dimension counts as 1600, so 2000 × 100 shrinks by
  // 0.8 to 1600 × 80.
  auto defaulted = place.read_value(*base::json::parse(R"({"path":"a.png","other":true})"));
  ASSERT_TRUE(defaulted) << defaulted.error();
  EXPECT_EQ(number(*defaulted, "width"), 1600);
  EXPECT_EQ(number(*defaulted, "height"), 80);
}

TEST(ImageReadConfinement, WorkspaceAndPreviewFolderOnly) {
  Place place;
  const std::string image = png(filled(40, 30, {200, 0, 0, 255}));
  write(place.workspace / "shots/a.png", image);
  // The leading space belongs to the name. If the reader trimmed the path, this file would not be
  // found.
  write(place.workspace / " lead.png", image);
  write(place.root / "outside.png", image);
  write(place.previews / "p.png", image);
  fs::create_directories(place.root / "work2");
  // "work2" begins with the workspace's own name "work", so a comparison of the paths as plain
  // text would wrongly take this file as inside.
  write(place.root / "work2/sibling.png", image);
  fs::create_symlink(place.root / "outside.png", place.workspace / "escape.png");
  // The link lies outside but its target inside. It is accepted because the resolved target
  // decides, just as escape.png is refused for its target.
  fs::create_symlink(place.workspace / "shots/a.png", place.root / "inward.png");
  // A link in the middle of a path: "up/outside.png" holds no ".." and its last part is an
  // ordinary file, yet it leads out of the workspace.
  fs::create_directory_symlink(place.root.path(), place.workspace / "up");
  const std::string outside = "Image path is outside this workspace and Morvane's preview directory";
  struct Case {
    std::string path;
    std::string expected;  // empty: accepted
  };
  const Case cases[] = {
      {"shots/a.png", ""},
      {(place.workspace / "shots/a.png").string(), ""},
      {" lead.png", ""},
      {"../outside.png", outside},
      {"shots/../../outside.png", outside},
      {"escape.png", outside},
      {"up/outside.png", outside},
      {(place.root / "work2/sibling.png").string(), outside},
      {(place.root / "inward.png").string(), ""},
      {(place.previews / "p.png").string(), ""},
      {"missing.png", "Cannot resolve image path: No such file or directory"},
      {"shots", "Image must be a regular file of at most 32 MiB"},
  };
  for (const Case& c : cases) {
    auto answer = place.read(c.path);
    if (c.expected.empty()) {
      ASSERT_TRUE(answer) << c.path << ": " << answer.error();
      // The stored file is a PNG, but the answer is a JPEG.
      EXPECT_EQ(answer->at("mimeType").as_string(), "image/jpeg");
      EXPECT_EQ(number(*answer, "width"), 40);
    } else {
      ASSERT_FALSE(answer) << c.path;
      EXPECT_EQ(answer.error(), c.expected) << c.path;
    }
  }
  // Without a preview folder only the workspace counts.
  auto no_previews = place.read_value(Value(base::json::Object{{"path", (place.previews / "p.png").string()}}), false);
  ASSERT_FALSE(no_previews);
  EXPECT_EQ(no_previews.error(), outside);
  // The workspace has to resolve too, and its failure has a sentence of its own, apart from that
  // of an image path.
  auto missing_workspace = image_read::read(place.root / "gone", std::nullopt, Value(base::json::Object{{"path", "a"}}));
  ASSERT_FALSE(missing_workspace);
  EXPECT_EQ(missing_workspace.error(), "Cannot resolve workspace: No such file or directory");
}

// A process in the workspace swaps a link in between the check of the path and its open: the file
// or a folder above it now leads outside. The file opened is not the one checked, and it is never
// read.
TEST(ImageReadConfinement, ALinkSwappedInBetweenTheCheckAndTheOpenIsNeverFollowed) {
  const std::string outside = "Image path is outside this workspace and Morvane's preview directory";
  struct Case {
    std::string name;
    std::function<void(const Place&)> swap;
    std::string expected;  // empty: read
  };
  const std::vector<Case> cases = {
      {"nothing swapped", [](const Place&) {}, ""},
      {"the file swapped for a link",
       [](const Place& place) {
         fs::rename(place.workspace / "shots/a.png", place.workspace / "shots/moved.png");
         fs::create_symlink(place.root / "secret/a.png", place.workspace / "shots/a.png");
       },
       outside},
      {"its folder swapped for a link",
       [](const Place& place) {
         // After this swap the last part of the path is a regular file and not a link, so looking
         // at the last part alone would not notice the change.
         fs::rename(place.workspace / "shots", place.workspace / "moved");
         fs::create_directory_symlink(place.root / "secret", place.workspace / "shots");
       },
       outside},
      {"the file removed", [](const Place& place) { fs::remove(place.workspace / "shots/a.png"); },
       "Cannot open image: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own tree, because a swap moves or removes files.
    Place place;
    write(place.workspace / "shots/a.png", png(filled(40, 30, {200, 0, 0, 255})));
    fs::create_directories(place.root / "secret");
    // The file outside has another size than the one inside, so the width in an answer tells which
    // of them was read: 40 or 64.
    write(place.root / "secret/a.png", png(filled(64, 48, {0, 0, 200, 255})));
    // The hook runs the swap at the OpenChecked step for a path containing "a.png", after the path
    // has been resolved. The removed file shows this order: its error is "Cannot open image", not
    // "Cannot resolve image path". The hook refers to place and is declared after it, so it is
    // destroyed first.
    base::fs::fault::Scoped swapped({.step = base::fs::fault::Step::OpenChecked,
                                     .error = 0,
                                     .path_contains = "a.png",
                                     .before = [&] { c.swap(place); }});
    auto answer = place.read("shots/a.png");
    if (c.expected.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(number(*answer, "width"), 40);
    } else {
      ASSERT_FALSE(answer) << "read " << number(*answer, "width") << " pixels wide";
      EXPECT_EQ(answer.error(), c.expected);
    }
  }
}

TEST(ImageReadLimits, FormatsByContentAndLimitsBeforePixels) {
  Place place;
  const fs::path w = place.workspace;
  // A PNG under a JPEG's name is accepted, since the content decides the format; the TIFF named
  // .png below is refused for the same reason.
  write(w / "png-named.jpg", png(filled(20, 10, {0, 0, 255, 255})));
  // The explicit length keeps the zero bytes inside the TIFF header.
  write(w / "tiff.png", std::string("II*\0\x08\0\0\0", 8) + std::string(64, '\0'));
  // The cut file keeps its signature and header chunk but loses pixel data, so it passes the
  // checks of format and size and fails only in the decoder.
  std::string cut = png(noise(64, 64));
  cut.resize(cut.size() / 2);
  write(w / "cut.png", cut);
  // 6000 × 6000 is 36,000,000 pixels, over the pixel limit. The file has no picture data at all,
  // so the limit's own message shows that the header was enough to refuse it.
  write(w / "huge.gif", gif_header(6000, 6000));
  // Only 2,000,000 pixels, well under the pixel limit, but 20000 is over the limit of 16384 for
  // one side.
  write(w / "wide.gif", gif_header(20000, 100));
  // A zero side makes the product zero, which is under any upper limit, so it needs a check of its
  // own. It shares the message of the pixel limit.
  write(w / "no-width.gif", gif_header(0, 40));
  write(w / "no-height.gif", gif_header(40, 0));
  write(w / "empty.png", "");
  // Exactly 32 MiB passes the size checks (the decoder ignores what follows the image); one byte more does not.
  std::string big = png(filled(8, 8, {1, 2, 3, 255}));
  big.resize(33554432, '\0');
  write(w / "exact.png", big);
  big.push_back('\0');
  write(w / "over.png", big);
  const std::string only = "Only PNG, JPEG, GIF, WebP and BMP images are supported";
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"png-named.jpg", ""},
      {"exact.png", ""},
      {"tiff.png", only},
      {"empty.png", only},
      {"cut.png", "Cannot decode image: "},
      {"huge.gif", "Image exceeds the 32 megapixel decode limit"},
      {"no-width.gif", "Image exceeds the 32 megapixel decode limit"},
      {"no-height.gif", "Image exceeds the 32 megapixel decode limit"},
      {"wide.gif", "Cannot decode image: The image is larger than 16384 pixels on a side or empty"},
      {"over.png", "Image must be a regular file of at most 32 MiB"},
  };
  for (const Case& c : cases) {
    auto answer = place.read(c.path);
    if (c.expected.empty()) {
      EXPECT_TRUE(answer) << c.path << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer) << c.path;
      EXPECT_EQ(answer.error().substr(0, c.expected.size()), c.expected) << c.path << " → " << answer.error();
    }
  }
}

TEST(ImageReadPixels, SizesOrientationAndWhiteBackground) {
  Place place;
  const fs::path w = place.workspace;
  write(w / "wide.png", png(filled(300, 200, {0, 128, 0, 255})));
  write(w / "small.png", png(filled(100, 80, {0, 128, 0, 255})));
  // Transparent black: if the alpha were just dropped, the JPEG would come out black instead of
  // white.
  write(w / "clear.png", png(filled(64, 64, {0, 0, 0, 0})));
  write(w / "turned.jpg", jpeg(filled(400, 300, {90, 90, 90, 255}), 6));
  // Encoded a second time from the same picture for the comparison below, which relies on the
  // encoder giving the same bytes for the same input.
  const std::string before = png(filled(300, 200, {0, 128, 0, 255}));

  auto wide = place.read("wide.png", 256);
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(number(*wide, "width"), 256);
  // 200 × 256 / 300 is 170.67, rounded to the nearest whole pixel.
  EXPECT_EQ(number(*wide, "height"), 171);
  EXPECT_EQ(number(*wide, "originalWidth"), 300);
  EXPECT_EQ(number(*wide, "originalHeight"), 200);
  EXPECT_EQ(number(*wide, "quality"), 85);
  auto jpeg_bytes = base::base64_decode(wide->at("data").as_string());
  ASSERT_TRUE(jpeg_bytes);
  // byteLength counts the JPEG's own bytes, not the longer base64 text.
  EXPECT_EQ(static_cast<std::int64_t>(jpeg_bytes->size()), number(*wide, "byteLength"));
  EXPECT_EQ(base::image::format_of(std::span(reinterpret_cast<const std::uint8_t*>(jpeg_bytes->data()), jpeg_bytes->size())),
            base::image::Format::Jpeg);
  // The answer gives the resolved path, so the expected one is made canonical too; the temporary
  // folder may itself be reached through a link.
  EXPECT_EQ(wide->at("path").as_string(), fs::canonical(w / "wide.png").string());
  // The original is never changed.
  std::ifstream again(w / "wide.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), before);

  auto small = place.read("small.png", 256);
  ASSERT_TRUE(small);
  // Both sides are already under 256, and a small image is not enlarged.
  EXPECT_EQ(number(*small, "width"), 100);
  EXPECT_EQ(number(*small, "height"), 80);

  auto turned = place.read("turned.jpg");
  ASSERT_TRUE(turned) << turned.error();
  // The file stores 400 × 300. The original size is reported as the picture is seen, after the
  // quarter turn of orientation 6.
  EXPECT_EQ(number(*turned, "originalWidth"), 300);
  EXPECT_EQ(number(*turned, "originalHeight"), 400);

  auto clear = place.read("clear.png");
  ASSERT_TRUE(clear);
  auto white = base::base64_decode(clear->at("data").as_string());
  auto pixels = base::image::decode(std::span(reinterpret_cast<const std::uint8_t*>(white->data()), white->size()));
  ASSERT_TRUE(pixels);
  // JPEG is lossy, so white is allowed to come back a little below 255.
  for (std::size_t i = 0; i < pixels->rgba.size(); ++i) ASSERT_GE(pixels->rgba[i], 250) << i;
}

// The orientation tag is read wherever the format holds one: a JPEG's APP1 segment, a PNG's eXIf
// chunk (a bare TIFF block, or one behind "Exif\0\0" as some writers leave it) and a WebP's EXIF
// chunk; a quarter turn swaps the reported sides.
TEST(ImageReadPixels, OrientationTagOfEveryFormatThatHasOne) {
  Place place;
  // The sides differ so that a quarter turn shows in the reported size. The upright cases carry a
  // tag of value 1, which must leave the sides as they are.
  const Image stored = filled(400, 300, {90, 90, 90, 255});
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t width, height;
  };
  const Case cases[] = {
      {"turned.jpg", jpeg(stored, 6), 300, 400},
      {"plain.png", png(stored), 400, 300},
      {"turned.png", png_with_exif(stored, exif_tiff(6, false)), 300, 400},
      {"prefixed.png", png_with_exif(stored, std::string("Exif\0\0", 6) + exif_tiff(8, true)), 300, 400},
      {"upright.png", png_with_exif(stored, exif_tiff(1, false)), 400, 300},
      {"turned.webp", webp_with_exif(stored, exif_tiff(6, true)), 300, 400},
      {"upright.webp", webp_with_exif(stored, exif_tiff(1, false)), 400, 300},
  };
  for (const Case& c : cases) {
    write(place.workspace / c.name, c.bytes);
    auto answer = place.read(c.name);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(number(*answer, "originalWidth"), c.width) << c.name;
    EXPECT_EQ(number(*answer, "originalHeight"), c.height) << c.name;
  }
}

TEST(ImageReadPixels, NoisyImageFitsTheByteLimit) {
  Place place;
  write(place.workspace / "noise.png", png(noise(2048, 2048)));
  auto answer = place.read("noise.png", 2048);
  ASSERT_TRUE(answer) << answer.error();
  // The limit is 160 KiB. As base64 that is at most 218,456 characters, four for each three bytes
  // begun.
  EXPECT_LE(number(*answer, "byteLength"), 163840);
  // The side asked for is the image's own, so a smaller width can only come from the effort to
  // meet the byte limit. Either a lower quality or a smaller picture is accepted, not one fixed
  // outcome.
  EXPECT_TRUE(number(*answer, "quality") < 85 || number(*answer, "width") < 2048);
  EXPECT_LE(answer->at("data").as_string().size(), image_read::max_mcp_base64);
  EXPECT_TRUE(image_read::mcp_result(*answer));
}

TEST(ImageReadPixels, OrientationTurnsEveryCorner) {
  // A 3×2 picture whose top-left pixel is marked; where the mark lands for each orientation.
  Image image = filled(3, 2, {0, 0, 0, 255});
  // Only the red byte of the first pixel is set; the red of all the others is 0, so one byte is
  // enough to find the mark.
  image.rgba[0] = 255;
  struct Case {
    int orientation, width, height, mark_x, mark_y;
  };
  const Case cases[] = {{1, 3, 2, 0, 0}, {2, 3, 2, 2, 0}, {3, 3, 2, 2, 1}, {4, 3, 2, 0, 1},
                        {5, 2, 3, 0, 0}, {6, 2, 3, 1, 0}, {7, 2, 3, 1, 2}, {8, 2, 3, 0, 2}};
  for (const Case& c : cases) {
    const Image out = image_read::orient(image, c.orientation);
    ASSERT_EQ(out.width, c.width) << c.orientation;
    ASSERT_EQ(out.height, c.height) << c.orientation;
    // The offset uses the width after the turn. For orientation 6 the mark at (1, 0) is byte 4;
    // for orientation 8, at (0, 2) in a picture two wide, it is (2 × 2 + 0) × 4 = 16.
    EXPECT_EQ(out.rgba[(static_cast<std::size_t>(c.mark_y) * out.width + c.mark_x) * 4], 255) << c.orientation;
  }
  // Malformed EXIF reads as upright.
  for (std::string_view bad : {std::string_view("Exif\0\0MM\0*", 10), std::string_view("Exif\0\0II*\0\xff\xff\xff\xff", 14),
                               std::string_view("nothing")})
    EXPECT_EQ(image_read::exif_orientation(bad), 1);
}

TEST(ImageReadPixels, FlattenOntoWhite) {
  // Three pixels: opaque, fully transparent and about half transparent. The first keeps its
  // colour, the second turns white whatever its colour, and the third is mixed with white. Adding
  // 127 before dividing by 255 rounds to the nearest value: for red, (25600 + 32385 + 127) / 255
  // gives 227.
  Image image{3, 1, {10, 20, 30, 255, 10, 20, 30, 0, 200, 100, 0, 128}};
  const auto rgb = image_read::flatten(image);
  const std::vector<std::uint8_t> expected{10, 20, 30, 255, 255, 255,
                                           static_cast<std::uint8_t>((200 * 128 + 255 * 127 + 127) / 255),
                                           static_cast<std::uint8_t>((100 * 128 + 255 * 127 + 127) / 255),
                                           static_cast<std::uint8_t>((0 * 128 + 255 * 127 + 127) / 255)};
  EXPECT_EQ(rgb, expected);
}

TEST(ImageReadViewerDocument, KeysForFailureAndSuccess) {
  Place place;
  write(place.workspace / "notes.txt", "plain words");
  write(place.workspace / "photo.jpg", jpeg(filled(4000, 3000, {120, 60, 30, 255})));
  const auto open = [&](std::string_view path) {
    // confine checks only where the file lies, so a text file passes here and fails later, inside
    // the document.
    auto confined = image_read::confine(place.workspace, std::nullopt, path);
    // An EXPECT, because an ASSERT returns without a value and cannot be used in a lambda that
    // returns one. A refused path therefore goes on with an empty Confined.
    EXPECT_TRUE(confined) << path << ": " << (confined ? "" : confined.error());
    return confined ? std::move(*confined) : image_read::Confined{};
  };
  const Value failed = image_read::viewer_document("notes.txt", open("notes.txt"));
  std::vector<std::string> keys;
  for (const auto& member : failed.as_object()) keys.emplace_back(member.key());
  // Sorted so that the test fixes which keys there are and not their order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "name", "path", "resolved"}));
  EXPECT_EQ(failed.at("name").as_string(), "notes.txt");

  const Value photo = image_read::viewer_document("photo.jpg", open("photo.jpg"));
  // The message reads "error" only when the check fails, which is just when that key exists.
  ASSERT_FALSE(photo.as_object().contains("error")) << photo.at("error").as_string();
  EXPECT_EQ(number(photo, "width"), 2048);
  // 3000 × 2048 / 4000 is exactly 1536. The document's longest side is 2048 here, less than the
  // viewer_side of the test below.
  EXPECT_EQ(number(photo, "height"), 1536);
  EXPECT_EQ(number(photo, "original_width"), 4000);
  EXPECT_EQ(number(photo, "original_height"), 3000);
  EXPECT_LE(number(photo, "bytes"), 2097152);
  EXPECT_EQ(photo.at("mime").as_string(), "image/jpeg");
}

TEST(ImageReadViewer, DecodesToTheViewerSide) {
  Place place;
  write(place.workspace / "band.png", png(filled(5000, 1000, {1, 2, 3, 255})));
  auto decoded = image_read::decode(place.workspace / "band.png", image_read::viewer_side);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->image.width, 4096);
  // 1000 × 4096 / 5000 is 819.2, rounded down to the nearest pixel. The source size beside it
  // stays that of the file.
  EXPECT_EQ(decoded->image.height, 819);
  EXPECT_EQ(decoded->source_width, 5000u);
  EXPECT_EQ(decoded->source_height, 1000u);
  auto missing = image_read::decode(place.workspace / "none.png", 4096);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot open image: No such file or directory");
}

TEST(ImageReadMcp, ResultShapes) {
  const Value answer(base::json::Object{{"data", "AAAA"}, {"mimeType", "image/jpeg"}, {"width", 1}});
  auto result = image_read::mcp_result(answer);
  ASSERT_TRUE(result);
  // The pixels are taken out of the text part and appear once, in the image part; the remaining
  // members become JSON inside a string, hence the escaped quotes. mimeType stands in both parts.
  EXPECT_EQ(*base::json::to_compact(*result),
            R"({"content":[{"text":"{\"mimeType\":\"image/jpeg\",\"width\":1}","type":"text"},)"
            R"({"data":"AAAA","mimeType":"image/jpeg","type":"image"}],"isError":false})");
  // A type other than JPEG is refused with the same sentence as an oversized reply, while missing
  // data has its own.
  auto png_type = image_read::mcp_result(Value(base::json::Object{{"data", "AAAA"}, {"mimeType", "image/png"}}));
  ASSERT_FALSE(png_type);
  EXPECT_EQ(png_type.error(), "Invalid or oversized image reply");
  auto no_data = image_read::mcp_result(Value(base::json::Object{{"mimeType", "image/jpeg"}}));
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error(), "Image reply is missing pixels");
}

}  // namespace

}  // namespace image_read_test
