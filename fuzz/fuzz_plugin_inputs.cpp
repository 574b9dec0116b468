// Feeds arbitrary bytes to the readers of what plugins and workspace files hand the program: a
// line of a plugin's output, a tab manifest and a ".mcp.json". Each either refuses or gives a
// value that keeps the promises its users rely on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugin_client/plugin_client.hpp"
#include "plugins/manifests.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto message = plugin_client::read_line(bytes)) {
    const auto kind = plugin_client::classify(*message);
    require(kind != plugin_client::MessageKind::Answer || message->is_object());
  }
  if (auto manifest = plugins::read_tab_manifest(bytes)) {
    auto written = base::json::to_compact(*manifest);
    require(written.has_value());
    auto again = plugins::read_tab_manifest(*written);
    require(again.has_value() && *again == *manifest);
  }
  if (auto imported = plugins::import_mcp_json(bytes)) {
    for (const auto& plugin : imported->plugins) require(plugin.validate().has_value());
  }
  return 0;
}
