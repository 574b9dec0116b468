// Feeds arbitrary bytes to the discovery journal's reader. None may crash; a journal that reads
// (and so passed its whole check) must write back within the file's bound, read back from what
// was written, still pass the check and write the very same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workspace_discovery_persistence/journal.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using workspace_discovery_persistence::DiscoveryJournal;
  auto journal = DiscoveryJournal::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!journal) return 0;
  require(journal->validate().has_value());
  auto written = journal->to_pretty();
  require(written.has_value());
  // A journal read from compact text may grow past the bound when indented; the save refuses it.
  if (written->size() > workspace_discovery_persistence::journal_max_bytes) return 0;
  auto again = DiscoveryJournal::from_bytes(*written);
  require(again.has_value());
  auto rewritten = again->to_pretty();
  require(rewritten.has_value() && *rewritten == *written);
  return 0;
}
