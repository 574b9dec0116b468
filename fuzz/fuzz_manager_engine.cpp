// Runs the engine driver with its choices taken from the input's bytes, over a small staffed state
// or (when the first byte is odd) the small sample profile: every step keeps every invariant the
// driver checks, and no entry crashes or loops on a sound state.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "manager_engine_driver.hpp"
#include "manager_samples.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const manager::ManagerSnapshot staffed = engine_driver::staffed_rooms();
  static const manager::ManagerSnapshot sample = manager_samples::sized(manager_samples::Size::S);
  if (size == 0) return 0;
  engine_driver::ByteChoices choices(std::span<const std::uint8_t>(data + 1, size - 1));
  engine_driver::Driver driver(choices, (data[0] & 1) ? sample : staffed);
  // A step takes at least one byte while any are left; the bound keeps a long input's run short.
  for (int step = 0; step < 256 && choices.more(); ++step) {
    const auto report = driver.step();
    if (!report.broken.empty()) {
      std::fprintf(stderr, "step %d: %s\n%s\n", step, report.what.c_str(), report.broken.c_str());
      std::abort();
    }
  }
  return 0;
}
