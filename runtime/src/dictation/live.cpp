/*
 * Buffers recorded audio and turns it into a growing draft. The producer calls push and then
 * finish; transcribe polls snapshot, decodes the same growing window repeatedly, and calls consume
 * only once that window is full. take_new is the other way of reading, which removes samples as it
 * hands them out. Audio's methods lock the same mutex, so producer and engine can run on different
 * threads.
 */
#include "dictation/live.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "dictation/job.hpp"
#include "dictation_types/dictation_types.hpp"

namespace dictation::live {

base::Status Audio::push(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  if (ended_) return base::fail("Recording already ended");
  const bool finite = std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); });
  // The min keeps the subtraction from wrapping. With 950000 samples pending there is room for
  // 10000; a larger batch is refused whole and nothing is appended.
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

// Copies from the front and removes nothing. While recording goes on, a window needs 8000 samples
// more than `seen`; after finish the rest is returned at once, however short. A producer's error
// takes precedence over audio still pending.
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
  // True already on the call that hands over the last samples.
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

namespace dictation::live {
namespace {

constexpr std::size_t kMinDecode = 4000;
constexpr double kSilentMeanSquare = 0.000004;
constexpr std::size_t kMaxDraftBytes = 16384;
constexpr auto kPoll = std::chrono::milliseconds(40);

}  // namespace

bool worth_decoding(std::span<const float> samples) {
  // 4000 samples are a quarter of a second at 16 kHz.
  if (samples.size() < kMinDecode) return false;
  double squares = 0;
  for (float x : samples) {
    if (!std::isfinite(x)) return false;
    squares += static_cast<double>(x) * x;
  }
  return squares / static_cast<double>(samples.size()) > kSilentMeanSquare;
}

base::Result<std::string> transcribe(Audio& audio, Job& job, const Decode& decode) {
  std::string committed;
  std::string draft;
  std::size_t seen = 0;
  for (;;) {
    if (auto go_on = job.check(); !go_on) return base::fail(go_on.error());
    Audio::Snapshot snapshot = audio.snapshot(seen);
    if (auto* failure = std::get_if<std::string>(&snapshot)) return base::fail(*failure);
    if (std::holds_alternative<Audio::NotReady>(snapshot)) {
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    Audio::Window& window = std::get<Audio::Window>(snapshot);
    const std::size_t n = window.samples.size();
    // If recording ends with no new samples since the last pass, n equals seen, and the existing
    // draft stands without another decode.
    if (n > seen && worth_decoding(window.samples)) {
      auto text = decode(window.samples);
      std::fill(window.samples.begin(), window.samples.end(), 0.0f);
      if (!text) return base::fail(text.error());
      // Each pass starts again from the committed text, so a new reading of the window replaces
      // the previous one instead of being added to it.
      std::string next = committed;
      if (auto added = append(next, *text, false); !added) return base::fail(added.error());
      if (next.size() > kMaxDraftBytes) return base::fail("Dictation draft is full; send or edit it before continuing");
      draft = std::move(next);
      if (auto go_on = job.check(); !go_on) return base::fail(go_on.error());
      if (!draft.empty()) {
        Status status = Status::at(window.complete ? "transcribing" : "recording",
                                   "Live dictation · text may be corrected as you speak");
        status.text = draft;
        status.seconds = static_cast<float>(n) / 16000.0f;
        job.set(std::move(status));
      }
    }
    // A full window is fixed: its text becomes committed and its samples are dropped. For example,
    // a finished recording of 130000 samples gives a window of 128000 that is not complete, then
    // one of 2000 that is; the latter is too short to decode, so the draft stays as it was.
    if (n == kSnapshotMax) {
      if (window.complete) break;
      committed = draft;
      audio.consume(kSnapshotMax);
      seen = 0;
    } else {
      if (window.complete) break;
      seen = n;
    }
  }
  if (draft.empty()) return base::fail("No speech recognized. Check your microphone and try again");
  return draft;
}

}  // namespace dictation::live
