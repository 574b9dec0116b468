#pragma once
// The growing 16 kHz mono audio of one recording, shared by one producer (the microphone capture
// or a viewer's upload) and one speech engine. Bounded by the audio the engine has not taken yet,
// so a slow engine turns into a clear failure instead of unbounded memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace dictation::live {

inline constexpr std::size_t kMaxPending = 960000;
inline constexpr std::size_t kSnapshotStep = 8000;
inline constexpr std::size_t kSnapshotMax = 128000;
inline constexpr std::size_t kTakeMax = 1600;

class Audio {
 public:
  struct Window {
    std::vector<float> samples;
    bool complete = false;
  };
  struct NotReady {};
  // A failure sentence of the producer, a window, or not ready yet.
  using Snapshot = std::variant<std::string, Window, NotReady>;
  struct Taken {
    std::vector<float> samples;
    bool done = false;
  };

  base::Status push(std::span<const float> samples);
  void finish(std::optional<std::string> error);
  void consume(std::size_t count);
  Snapshot snapshot(std::size_t seen) const;
  base::Result<Taken> take_new();
  bool ended() const;
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  bool ended_ = false;
  std::optional<std::string> error_;
};

using SharedAudio = std::shared_ptr<Audio>;

}  // namespace dictation::live

namespace dictation {
class Job;
}

namespace dictation::live {

// One pass of the speech engine over finished samples: the text (possibly empty) or a sentence.
using Decode = std::function<base::Result<std::string>(std::vector<float>& samples)>;

// Transcribes growing audio until it ends: each window of at most 8 s is transcribed again
// whenever half a second of new audio has arrived, and fixed once it is full; the draft (the fixed
// windows' text and the current one's) is published through the job as it changes.
base::Result<std::string> transcribe(Audio& audio, Job& job, const Decode& decode);

// Audio that the engine is not handed at all: too short, not finite, or silent.
bool worth_decoding(std::span<const float> samples);

}  // namespace dictation::live
