#pragma once
// What the benchmark programs share: a private profile, the numbers of a process's /proc status
// file, the percentiles of calls timed one by one and the processor time of the calling thread.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

namespace bench_support {

// A temporary folder with an empty "project" folder in it, made the process's home and its
// configuration, data and state folders, for an application object of its own; removed again
// with everything in it.
struct Profile {
  std::filesystem::path root;
  Profile() {
    char pattern[] = "/tmp/loomhall-bench-XXXXXX";
    root = mkdtemp(pattern);
    std::filesystem::create_directories(root / "project");
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  }
  ~Profile() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
};

// The number of the field `name` of a /proc status file ("VmRSS" and "VmHWM" in KiB,
// "voluntary_ctxt_switches"); 0 when the file or the field is missing.
inline std::uint64_t status_field(const std::filesystem::path& file, std::string_view name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
      return std::stoull(line.substr(name.size() + 1));
  }
  return 0;
}

// This process's resident memory in KiB.
inline long resident_kib() { return static_cast<long>(status_field("/proc/self/status", "VmRSS")); }

// The nearest-rank percentile `q` of non-empty, sorted `samples`: of 100 samples the 99th
// percentile is the second slowest, not the slowest.
inline double percentile(const std::vector<double>& sorted, double q) {
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// The median and the 99th percentile of `samples` as the counters "p50_UNIT" and "p99_UNIT",
// each sample divided by `per_unit`.
inline void report_percentiles(benchmark::State& state, std::vector<double> samples, std::string_view unit = "us",
                               double per_unit = 1.0) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_" + std::string(unit)] = percentile(samples, 0.50) / per_unit;
  state.counters["p99_" + std::string(unit)] = percentile(samples, 0.99) / per_unit;
}

// The processor time the calling thread has used, in microseconds.
inline double thread_cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace bench_support
