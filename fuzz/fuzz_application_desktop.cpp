// Feeds arbitrary bytes to the readers of the application connection metadata file and of the
// local application host's discovery file, and checks their promises: metadata that reads writes
// back to text that reads as the same records, and a discovery file that reads names a port from 1
// to 65535 and 1 to 128 capabilities of 1 to 128 bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "application_desktop/records.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto records = application_desktop::parse_metadata(bytes)) {
    auto text = application_desktop::metadata_text(*records);
    if (text) require(application_desktop::parse_metadata(*text).value() == *records);
  }
  if (auto found = application_desktop::parse_discovery_file(bytes)) {
    require(found->port != 0);
    require(!found->capabilities.empty() && found->capabilities.size() <= 128);
    for (const auto& capability : found->capabilities) require(!capability.empty() && capability.size() <= 128);
  }
  return 0;
}
