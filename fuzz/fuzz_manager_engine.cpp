// Runs the engine driver with its choices taken from the input's bytes over a small staffed state:
// every step keeps every invariant the driver checks, and no entry crashes or loops on a sound
// state. The busy sample profile stays with the seeded property test: every step over it writes
// and checks its whole 100 KB, which here would cost the time of hundreds of inputs.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "manager_engine_driver.hpp"

namespace {

// A step takes at least one byte while any are left (about seventeen on average): the bytes bound
// a run's length, and a longer input only makes a longer run of the same entries. Every step writes
// and reads the whole state several times, so runs of about a dozen steps keep the target well over
// a hundred inputs a second; fuzz_manager_engine.options gives the runner the same bound.
constexpr std::size_t max_input = 192;
constexpr int max_steps = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const manager::ManagerSnapshot staffed = engine_driver::staffed_rooms();
  if (size == 0 || size > max_input) return 0;
  engine_driver::ByteChoices choices(std::span<const std::uint8_t>(data, size));
  engine_driver::Driver driver(choices, staffed);
  for (int step = 0; step < max_steps && choices.more(); ++step) {
    const auto report = driver.step();
    if (!report.broken.empty()) {
      std::fprintf(stderr, "step %d: %s\n%s\n", step, report.what.c_str(), report.broken.c_str());
      std::abort();
    }
  }
  return 0;
}
