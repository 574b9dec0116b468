#include "dictation/live.hpp"

#include <algorithm>
#include <cmath>

namespace dictation::live {

base::Status Audio::push(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  if (ended_) return base::fail("Recording already ended");
  const bool finite = std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); });
  if (!finite || samples.size() > kMaxPending - std::min(kMaxPending, samples_.size())) {
    return base::fail("Speech decoder cannot keep up with incoming audio");
  }
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  return base::ok();
}

void Audio::finish(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  ended_ = true;
  error_ = std::move(error);
}

void Audio::consume(std::size_t count) {
  std::lock_guard lock(mutex_);
  count = std::min(count, samples_.size());
  std::fill_n(samples_.begin(), count, 0.0f);
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
}

Audio::Snapshot Audio::snapshot(std::size_t seen) const {
  std::lock_guard lock(mutex_);
  if (error_) return *error_;
  if (!ended_ && samples_.size() < seen + kSnapshotStep) return NotReady{};
  const std::size_t count = std::min(samples_.size(), kSnapshotMax);
  Window window;
  window.samples.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
  window.complete = ended_ && count == samples_.size();
  return window;
}

base::Result<Audio::Taken> Audio::take_new() {
  std::lock_guard lock(mutex_);
  if (error_) return base::fail(*error_);
  const std::size_t count = std::min(samples_.size(), kTakeMax);
  Taken taken;
  taken.samples.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
  std::fill_n(samples_.begin(), count, 0.0f);
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
  taken.done = ended_ && samples_.empty();
  return taken;
}

bool Audio::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::size_t Audio::pending() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

}  // namespace dictation::live
