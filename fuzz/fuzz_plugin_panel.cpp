// Feeds arbitrary replies to the panel document's reader: whatever a plugin sends either refuses
// with one sentence or gives a bounded document whose written form reads back to the same
// document. The same bytes go to the Base64 and CSV helpers that panel files use.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/hash.hpp"
#include "base/json/access.hpp"
#include "base/text.hpp"
#include "plugin_panel/files.hpp"
#include "plugin_panel/view.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool has_null(const boost::json::value& value) {
  if (value.is_null()) return true;
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array)
      if (has_null(element)) return true;
  }
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object)
      if (has_null(member.value())) return true;
  }
  return false;
}

// A document with a block of every kind fits; a longer one reads the same blocks again.
// fuzz_plugin_panel.options gives the runner the same bound.
constexpr std::size_t max_input = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto view = plugin_panel::View::parse(bytes);
  if (view) {
    const auto value = view->to_value();
    // A single that is not finite is written as null, which does not read back: the written form
    // reads back equal exactly when every number in it is finite.
    auto again = plugin_panel::View::from_value(value);
    if (again) require(*again == *view);
    else require(has_null(value));
    auto text = plugin_panel::read_view(base::json::access::compact_text(value));
    require(text.has_value() == again.has_value());
  } else {
    require(!view.error().empty());
  }

  if (auto decoded = base::base64_decode(bytes)) require(base::base64_decode(base::base64_encode(*decoded)) == decoded);
  std::size_t commas = 0;
  for (char c : bytes) commas += c == ',';
  require(plugin_panel::split_csv(bytes).size() <= commas + 1);
  return 0;
}
