// Image references in agent text and the path to open for them.

#include <gtest/gtest.h>

#include "media_paths/media_paths.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace media_paths_test {

namespace {

using media_paths::ImageSpan;

TEST(MediaPaths, ImagePathsAreFileNamesWithAnImageExtension) {
  for (const char* yes : {"photo.PNG", "a/b.jpeg", "x.webp", "c:\\shots\\a.Gif", "plot.bmp", "dir.v2/x.jpg"})
    EXPECT_TRUE(media_paths::is_image_path(yes)) << yes;
  for (const char* no : {".png", "dir/.png", "dir\\.png", "photo.png/", "photo.", "photo.tiff", "photo",
                         "https://example.com/a.png", "file://a.png", ""})
    EXPECT_FALSE(media_paths::is_image_path(no)) << no;
}

TEST(MediaPaths, SpansAreCharacterRangesOfQuotedPathsAndBareWords) {
  struct Case {
    std::string text;
    std::vector<ImageSpan> spans;
  };
  const std::vector<Case> cases = {
      {"see out/plot.png, and (docs/a.jpg)", {{4, 16, "out/plot.png"}, {23, 33, "docs/a.jpg"}}},
      {"\"my chart.png\" done", {{1, 13, "my chart.png"}}},
      {"my chart.png", {{3, 12, "chart.png"}}},
      // An unclosed quote, a line break before the closing one, an empty pair: the words after
      // the quote are still found.
      {"\"a b.png", {{3, 8, "b.png"}}},
      {"'x.png\ny.png'", {{1, 6, "x.png"}, {7, 12, "y.png"}}},
      {"\"\" z.gif", {{3, 8, "z.gif"}}},
      // Quoted content with surrounding blanks is scanned as words instead.
      {"\" pad.png \"", {{2, 9, "pad.png"}}},
      // Positions count characters, not bytes.
      {"é a.png", {{2, 7, "a.png"}}},
      {"[shot.png]|<b.webp>", {{1, 9, "shot.png"}, {12, 18, "b.webp"}}},
      {"https://example.com/a.png and `c.bmp`!", {{31, 36, "c.bmp"}}},
      {"nothing here.", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(media_paths::image_spans(c.text), c.spans) << c.text;
}

TEST(MediaPaths, ResolveJoinsRelativePathsToTheWorkspaceAndKeepsAbsoluteOnes) {
  const std::optional<std::string> home = "/home/u";
  EXPECT_EQ(media_paths::resolve_with_home("  ~/shots/a.png ", "/w", home), "/home/u/shots/a.png");
  EXPECT_EQ(media_paths::resolve_with_home("~/a.png", "/w", std::nullopt), "/w/~/a.png");
  EXPECT_EQ(media_paths::resolve_with_home("C:\\img\\a.png", "/w", home), "C:\\img\\a.png");
  EXPECT_EQ(media_paths::resolve_with_home("\\\\server\\a.png", "/w", home), "\\\\server\\a.png");
  EXPECT_EQ(media_paths::resolve_with_home("/tmp/a.png", "/w", home), "/tmp/a.png");
  EXPECT_EQ(media_paths::resolve_with_home("img/a.png", "/work/proj/", home), "/work/proj/img/a.png");
  EXPECT_EQ(media_paths::resolve_with_home("img/a.png", "", home), "img/a.png");
  EXPECT_EQ(media_paths::resolve_with_home("img/a.png", "C:\\proj\\", home), "C:\\proj\\img\\a.png");
  EXPECT_EQ(media_paths::resolve_with_home("../up.png", "/w", home), "/w/../up.png");
}

}  // namespace

}  // namespace media_paths_test
