// Feeds arbitrary bytes to the reader of the whole manager state. Whatever reads must validate
// without failing in any other way than with a sentence, and must write and read back to an equal
// snapshot with the same bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "manager_state/snapshot.hpp"

namespace {

// Large enough for any section of a busy state with its header; a longer input reads the same
// code again over more records, and each of those costs the run many short ones.
// fuzz_manager_snapshot.options gives the runner the same bound.
constexpr std::size_t max_input = 8192;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snapshot = manager::read_snapshot(text);
  if (!snapshot) return 0;
  auto valid = snapshot->validate();
  (void)valid;
  auto written = base::json::to_pretty(*snapshot);
  if (!written) {
    std::fprintf(stderr, "a snapshot that read did not write: %s\n", written.error().c_str());
    std::abort();
  }
  auto again = manager::read_snapshot(*written);
  if (!again || !(*again == *snapshot)) {
    std::fprintf(stderr, "a written snapshot did not read back equal: %s\n", again ? "" : again.error().c_str());
    std::abort();
  }
  auto rewritten = base::json::to_pretty(*again);
  if (!rewritten || *rewritten != *written) {
    std::fprintf(stderr, "writing is not stable\n");
    std::abort();
  }
  return 0;
}
