// Draws whatever panel document a plugin can send, in headless frames: every document the reader
// accepts is drawn, idle and busy, with and without the last error, with the pointer resting,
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto view = plugin_panel::View::parse(bytes);
  if (!view) return 0;
  // The place the pointer goes: from the input's last bytes, anywhere on the display.
  float x = 0, y = 0;
  if (size >= 2) {
    x = static_cast<float>(data[size - 2]) * 900.0f / 255.0f;
    y = static_cast<float>(data[size - 1]) * 700.0f / 255.0f;
  }
  plugin_panels::FormValues values = plugin_panels::seed_values(view->blocks, {}, false);
  const auto keys = plugin_panels::image_keys(view->blocks);
  for (bool busy : {false, true}) {
    plugin_panel_view::PanelDisplay display{.name = "fuzz", .error = busy ? "" : "the last request failed",
                                            .view = &*view, .busy = busy, .image_keys = keys};
    auto draw = [&] { static_cast<void>(plugin_panel_view::render(display, values)); };
    gui::HeadlessHost& frames = host();
    frames.move_mouse(x, y);
    frames.frame(draw);
    frames.click(x, y, draw);
    frames.wheel(0, -3);
    frames.frame(draw);
  }
  return 0;
}
