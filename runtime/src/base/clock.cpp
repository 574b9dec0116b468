#include "base/clock.hpp"

namespace base {

std::uint64_t wall_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace base
