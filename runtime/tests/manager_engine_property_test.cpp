// Long seeded runs of every engine entry over a small staffed state and the small and busy sample
// profiles (manager_engine_driver.hpp lists what is checked after every step). A failure names the
// seed and the step. Longer runs: LOOMHALL_PROPERTY_SEEDS=200 LOOMHALL_PROPERTY_STEPS=2000, with
// LOOMHALL_PROPERTY_FIRST_SEED to start elsewhere; LOOMHALL_PROPERTY_TRACE=1 prints every step and
// LOOMHALL_PROPERTY_TALLY=1 what each entry had accepted and refused.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "manager_engine_driver.hpp"
#include "manager_samples.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_engine_property_test {

namespace {

using manager::ManagerSnapshot;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

struct Tally {
  std::map<std::string, std::pair<int, int>> by_entry;  // accepted, refused
};

void run(const ManagerSnapshot& start, std::uint64_t seeds, std::uint64_t steps, Tally& tally) {
  const auto began = std::chrono::steady_clock::now();
  const std::uint64_t first = setting("LOOMHALL_PROPERTY_FIRST_SEED", 1);
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    engine_driver::SeededChoices choices(seed);
    engine_driver::Driver driver(choices, start);
    for (std::uint64_t step = 0; step < steps; ++step) {
      const auto report = driver.step();
      if (std::getenv("LOOMHALL_PROPERTY_TRACE"))
        std::printf("seed %llu step %llu: %s\n", static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(step), report.what.c_str());
      ASSERT_TRUE(report.broken.empty()) << "seed " << seed << " step " << step << ": " << report.what << "\n"
                                         << report.broken;
      const std::string entry = report.what.substr(0, report.what.find(':'));
      auto& [accepted, refused] = tally.by_entry[entry];
      ++(report.what.find(" refused") == std::string::npos ? accepted : refused);
    }
  }
  if (std::getenv("LOOMHALL_PROPERTY_TALLY"))
    std::printf("%llu seeds of %llu steps: %lld ms\n", static_cast<unsigned long long>(seeds),
                static_cast<unsigned long long>(steps),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()));
}

TEST(ManagerEngineProperty, SeededRunsOverSmallAndBusyProfilesKeepEveryInvariant) {
  Tally tally;
  // The default runs keep the test short; the busy profile costs most per step.
  const std::uint64_t seeds = setting("LOOMHALL_PROPERTY_SEEDS", 4);
  const std::uint64_t steps = setting("LOOMHALL_PROPERTY_STEPS", 300);
  run(engine_driver::staffed_rooms(), seeds, steps, tally);
  if (HasFatalFailure()) return;
  run(manager_samples::sized(manager_samples::Size::S), std::max<std::uint64_t>(1, seeds / 2), steps / 2, tally);
  if (HasFatalFailure()) return;
  run(manager_samples::sized(manager_samples::Size::M), std::max<std::uint64_t>(1, seeds / 4), steps / 6, tally);
  if (HasFatalFailure()) return;
  // Every entry ran, and the runs reached past the refusals into changes.
  for (const engine_driver::Entry& entry : engine_driver::entries())
    EXPECT_TRUE(tally.by_entry.contains(std::string(entry.name))) << entry.name << " never ran";
  EXPECT_GT(tally.by_entry["apply"].first, 0);
  EXPECT_GT(tally.by_entry["decision"].first, 0);
  if (std::getenv("LOOMHALL_PROPERTY_TALLY"))
    for (const auto& [entry, counts] : tally.by_entry)
      std::printf("%-18s accepted %6d refused %6d\n", entry.c_str(), counts.first, counts.second);
}

}  // namespace

}  // namespace manager_engine_property_test
