// The workspace inspection's heavy paths: an agent's read of a 32-megapixel PNG (decode, shrink
// to 2048, flatten, encode), the worst JPEG size loop (noise that fits only after many sizes),
// the viewer's decode to 4096, and the folder picker's listing of a folder of 100,000 entries,
// which it repeats every frame.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/fs/temp_folder.hpp"
#include "folder_view/folder_view.hpp"
#include "image_read/image_read.hpp"

namespace {

namespace fs = std::filesystem;

base::image::Image gradient(int width, int height) {
  base::image::Image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 255;
    }
  return image;
}

base::image::Image noise(int width, int height) {
  base::image::Image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  std::mt19937 random(11);
  for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = i % 4 == 3 ? 255 : random() & 0xFF;
  return image;
}

struct Files {
  base::fs::TempFolder folder = *base::fs::TempFolder::create("bench-image-read");
  Files() {
    std::ofstream(folder / "big.png", std::ios::binary) << *base::image::encode_png(gradient(8192, 4096));
    std::ofstream(folder / "noise.png", std::ios::binary) << *base::image::encode_png(noise(2048, 2048));
    fs::create_directory(folder / "many");
    for (int i = 0; i < 100000; ++i) {
      if (i % 100 == 0) fs::create_directory(folder / "many" / ("d" + std::to_string(i)));
      else std::ofstream(folder / "many" / ("f" + std::to_string(i)));
    }
  }
};

Files& files() {
  static Files made;
  return made;
}

void BM_ReadLargePng(benchmark::State& state) {
  files();  // made once, outside the timed loop
  const base::json::Value arguments(base::json::Object{{"path", "big.png"}, {"max_dimension", 2048}});
  for (auto _ : state) {
    auto answer = image_read::read(files().folder.path(), std::nullopt, arguments);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ReadLargePng)->Unit(benchmark::kMillisecond);

void BM_WorstJpegLoop(benchmark::State& state) {
  files();  // made once, outside the timed loop
  int quality = 0, width = 0;
  for (auto _ : state) {
    auto prepared = image_read::prepare(files().folder / "noise.png", 2048, image_read::tool_byte_limit);
    if (!prepared) state.SkipWithError(prepared.error().c_str());
    else quality = prepared->quality, width = static_cast<int>(prepared->width);
  }
  state.counters["quality"] = quality;
  state.counters["width"] = width;
}
BENCHMARK(BM_WorstJpegLoop)->Unit(benchmark::kMillisecond);

void BM_ViewerDecode(benchmark::State& state) {
  files();  // made once, outside the timed loop
  for (auto _ : state) {
    auto decoded = image_read::decode(files().folder / "big.png", image_read::viewer_side);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_ViewerDecode)->Unit(benchmark::kMillisecond);

void BM_FolderListing100k(benchmark::State& state) {
  files();  // made once, outside the timed loop
  const std::string many = (files().folder / "many").string();
  for (auto _ : state) {
    auto listing = folder_view::read(many);
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_FolderListing100k)->Unit(benchmark::kMillisecond);

}  // namespace
