// Draws whatever panel document a plugin can send, in headless frames: every document the reader
// accepts is drawn, idle with the last error or busy, with the pointer resting,
// pressed and scrolling at a place the input chooses. Nothing may crash, read out of bounds or
// leave the toolkit's frame unbalanced (which the toolkit asserts).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <imgui.h>

#include "gui/headless.hpp"
#include "plugin_panel/view.hpp"
#include "plugin_panel_view/plugin_panel_view.hpp"
#include "plugin_panels/plugin_panels.hpp"
#include "theme/palette.hpp"

namespace {

gui::HeadlessHost& host() {
  static gui::HeadlessHost* made = [] {
    auto* host = new gui::HeadlessHost(900, 700);
    theme::apply(host->context().imgui());
    return host;
  }();
  return *made;
}

// A document with a block of every kind fits; a longer one draws the same blocks again.
// fuzz_plugin_panel_render.options gives the runner the same bound.
constexpr std::size_t max_input = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto view = plugin_panel::View::parse(bytes);
  if (!view) return 0;
  // The place the pointer goes: from the input's last bytes, anywhere on the display; the byte
  // before them says whether the panel is drawn busy or idle with its last error. Each frame is
  // the toolkit's whole frame, so an input draws one of the two states rather than both.
  float x = 0, y = 0;
  if (size >= 2) {
    x = static_cast<float>(data[size - 2]) * 900.0f / 255.0f;
    y = static_cast<float>(data[size - 1]) * 700.0f / 255.0f;
  }
  const bool busy = size >= 3 && (data[size - 3] & 1) != 0;
  plugin_panels::FormValues values = plugin_panels::seed_values(view->blocks, {}, false);
  const auto keys = plugin_panels::image_keys(view->blocks);
  plugin_panel_view::PanelDisplay display{.name = "fuzz", .error = busy ? "" : "the last request failed",
                                          .view = &*view, .busy = busy, .image_keys = keys};
  auto draw = [&] { static_cast<void>(plugin_panel_view::render(display, values)); };
  gui::HeadlessHost& frames = host();
  frames.move_mouse(x, y);
  frames.frame(draw);
  frames.click(x, y, draw);
  frames.wheel(0, -3);
  frames.frame(draw);
  return 0;
}
