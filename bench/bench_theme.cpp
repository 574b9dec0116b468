// CPU cost of one headless frame of the kit's gallery (every drawing function once), and of
// the text layout that rows use. Budget: a gallery frame well under 1 ms.

#include <benchmark/benchmark.h>

#include "gui/headless.hpp"
#include "theme/gallery.hpp"
#include "theme/palette.hpp"
#include "theme/rows.hpp"

namespace {

void BM_GalleryFrame(benchmark::State& state) {
  gui::HeadlessHost host(1380, 850);
  theme::apply(host.context().imgui());
  host.move_mouse(300, 200);
  host.frame(theme::draw_gallery);  // logos and caches are loaded once, outside the timing
  host.frame(theme::draw_gallery);
  for (auto _ : state) {
    host.frame(theme::draw_gallery);
    benchmark::DoNotOptimize(host.draw_data());
  }
}
BENCHMARK(BM_GalleryFrame)->Unit(benchmark::kMicrosecond);

void BM_RowTextLayout(benchmark::State& state) {
  gui::HeadlessHost host;
  host.frame([&] {
    for (auto _ : state) {
      auto text = theme::row_text("A workspace with a name that is far too long to fit in the row", "Codex · 9f2c41",
                                  false, 180);
      benchmark::DoNotOptimize(text);
    }
  });
}
BENCHMARK(BM_RowTextLayout)->Unit(benchmark::kMicrosecond);

}  // namespace
