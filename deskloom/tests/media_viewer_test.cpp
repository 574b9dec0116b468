// The image viewer: its size line and fit arithmetic, and the window in headless frames over real
// files (a picture decoded on its worker, a file that is not a picture, Escape).

#include "media_viewer/media_viewer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/fs/temp_folder.hpp"
#include "gui/headless.hpp"
#include "screen_text.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace media_viewer_test {

namespace {

using namespace std::chrono_literals;
using media_viewer::MediaViewer;

TEST(MediaViewerSizes, SizeLine) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  // One byte already shows as 1 KB, so only an empty file reads 0 KB. 2000 / 1024 is about 1.95
  // and shows as 2. One byte short of 1048576 still counts in KB, and 1572864 is 1.5 times
  // 1048576.
  const Case cases[] = {{0, "0 KB"}, {1, "1 KB"}, {2000, "2 KB"}, {1048575, "1024 KB"}, {1572864, "1.5 MB"}};
  for (const Case& c : cases)
    EXPECT_EQ(media_viewer::size_line(5000, 1000, c.bytes), "5000 \u00D7 1000 px \u00B7 " + c.text) << c.bytes;
}

TEST(MediaViewerSizes, FitNeverEnlarges) {
  // The box would allow three times the size, but the scale stops at 1.
  EXPECT_FLOAT_EQ(media_viewer::fit_scale(200, 100, 600, 400), 1.0f);
  // The tighter side decides: 400 / 4000 = 0.1 against 300 / 1000 = 0.3, so the picture becomes
  // 400 by 100.
  EXPECT_FLOAT_EQ(media_viewer::fit_scale(4000, 1000, 400, 300) * 4000, 400.0f);
  EXPECT_FLOAT_EQ(media_viewer::fit_scale(4000, 1000, 400, 300) * 1000, 100.0f);
  // 10 / 100000 would be 0.0001; the scale is held at its lower bound of 0.01.
  EXPECT_FLOAT_EQ(media_viewer::fit_scale(100000, 100, 10, 10), 0.01f);
  // Zero sizes must give that bound too, not the NaN of 0 / 0.
  EXPECT_FLOAT_EQ(media_viewer::fit_scale(0, 0, 0, 0), 0.01f);
}

class MediaViewerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::fs::TempFolder::create("media-viewer");
    ASSERT_TRUE(made);
    temp.emplace(std::move(*made));
  }
  // Frames until the viewer has left its loading state.
  void settle(MediaViewer& viewer) {
    // With 5 ms of sleep a round, this waits at least 10 s before giving up without a failure, so
    // each test checks the state itself afterwards.
    for (int i = 0; i < 2000 && std::holds_alternative<MediaViewer::Loading>(viewer.image); ++i) {
      host.frame([&] { viewer.show(host.context()); });
      std::this_thread::sleep_for(5ms);
    }
    // One more frame draws the state the loop ended on, which is what screen() is then read for.
    host.frame([&] { viewer.show(host.context()); });
  }
  std::string screen() { return reader.read(); }

  gui::HeadlessHost host{1200, 900};
  screen_text::ScreenText reader;
  std::optional<base::fs::TempFolder> temp;
};

TEST_F(MediaViewerWindow, APictureShowsItsSizeLineAndToggles) {
  base::image::Image image{5000, 1000, std::vector<std::uint8_t>(5000 * 1000 * 4, 90)};
  const std::string bytes = *base::image::encode_png(image);
  // The unnamed stream closes at the end of this statement, so the whole file is on disk before
  // the viewer opens it.
  std::ofstream(temp->path() / "band.png", std::ios::binary) << bytes;
  MediaViewer viewer = MediaViewer::open(host.context(), temp->path() / "band.png");
  settle(viewer);
  const auto* loaded = std::get_if<MediaViewer::Loaded>(&viewer.image);
  ASSERT_TRUE(loaded) << screen();
  // The texture's longer side is 4096: 1000 * 4096 / 5000 = 819.2, cut to 819. The size line below
  // still gives the file's own 5000 by 1000.
  EXPECT_EQ(loaded->texture->width, 4096);
  EXPECT_EQ(loaded->texture->height, 819);
  EXPECT_EQ(loaded->texture->name, "media-viewer:" + (temp->path() / "band.png").string());
  const std::string text = screen();
  EXPECT_NE(text.find(media_viewer::size_line(5000, 1000, bytes.size())), std::string::npos) << text;
  EXPECT_NE(text.find("Actual size"), std::string::npos);
  EXPECT_NE(text.find("Copy path"), std::string::npos);
  host.tap(gui::Key::Escape, [&] { viewer.show(host.context()); });
  EXPECT_FALSE(viewer.open_);
}

TEST_F(MediaViewerWindow, AFileThatIsNoPictureShowsTheMessageAndThePathRow) {
  // The name ends in .png, so only the contents can make the decoding fail.
  std::ofstream(temp->path() / "notes.png") << "plain words";
  MediaViewer viewer = MediaViewer::open(host.context(), temp->path() / "notes.png");
  settle(viewer);
  ASSERT_TRUE(std::holds_alternative<MediaViewer::Failed>(viewer.image));
  const std::string text = screen();
  EXPECT_NE(text.find("Only PNG, JPEG, GIF, WebP and BMP images are supported"), std::string::npos) << text;
  EXPECT_NE(text.find("Copy path"), std::string::npos);
  EXPECT_EQ(text.find("Actual size"), std::string::npos);
}

}  // namespace

}  // namespace media_viewer_test
