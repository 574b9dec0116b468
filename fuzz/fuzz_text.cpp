// Feeds arbitrary bytes to the UTF-8 helpers and checks the promises that other code builds on:
// lossy output is always valid, cutting never splits a character, and offsets agree with counts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/diag.hpp"
#include "base/text.hpp"

namespace text = base::text;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string lossy = text::to_utf8_lossy(bytes);
  require(text::is_valid_utf8(lossy));
  require(text::char_count(lossy) == text::char_count(bytes));
  if (text::is_valid_utf8(bytes)) require(lossy == bytes);

  std::size_t max = size == 0 ? 0 : data[0] % (size + 1);
  auto cut = text::cut_to_bytes(lossy, max);
  require(cut.size() <= max && lossy.starts_with(cut));
  require(text::is_valid_utf8(cut));
  require(max < lossy.size() ? cut.size() + 4 > max : cut.size() == lossy.size());

  std::size_t count = text::char_count(lossy);
  for (std::size_t index = 0; index <= count; index += 1 + count / 16) {
    auto offset = text::byte_offset_of_char(lossy, index);
    require(offset.has_value() && text::is_char_boundary(lossy, *offset));
    require(text::char_index_of_byte(lossy, *offset) == index);
  }
  require(!text::byte_offset_of_char(lossy, count + 1).has_value());

  auto trimmed = text::trim(lossy);
  require(lossy.find(trimmed) != std::string::npos);
  require(text::is_blank(lossy) == trimmed.empty());

  std::string line = base::diag::single_line(bytes);
  require(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
  return 0;
}
