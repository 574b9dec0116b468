#pragma once
// Microphone capture: opens the chosen input device in its own format, mixes every buffer to mono,
// resamples it to 16 kHz on the capture thread and appends it to the job's live audio buffer until
// the user ends the recording, the configured silence passes or the device misbehaves.
//
// The sound system is reached through `Host`, so that the capture runs unchanged over the system's
// sound server or over a recording played back at its own pace (`WaveHost`).

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "dictation_types/dictation_types.hpp"

namespace dictation {
class Job;
namespace live {
class Audio;
}
}  // namespace dictation

namespace dictation::capture {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view format_name(SampleFormat format);
std::size_t format_bytes(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// One device as the host lists it; `id` opens it, `name` is what the user chooses by.
struct Device {
  std::string id;
  std::optional<std::string> name;
};

// Interleaved samples of the stream's format, on the host's own thread.
using DataCallback = std::function<void(std::span<const std::uint8_t> bytes)>;
using ErrorCallback = std::function<void(std::string_view error)>;

// A built input stream; no data arrives before `play`, and no callback runs after it is dropped.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual base::Status play() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual base::Result<std::vector<Device>> input_devices() = 0;
  virtual std::optional<Device> default_input() = 0;
  virtual base::Result<StreamConfig> default_config(const Device& device) = 0;
  virtual base::Result<std::unique_ptr<Stream>> build_input(const Device& device, const StreamConfig& config,
                                                            DataCallback data, ErrorCallback error) = 0;
};

// The host every capture uses; the system's sound server unless a test or a tool set another.
void set_host(std::shared_ptr<Host> host);
std::shared_ptr<Host> host();

// Converts mono float samples at 8 to 192 kHz to 16 kHz through a 63-tap windowed-sinc low-pass.
// Pushing in pieces gives the same output as pushing at once.
class Resampler {
 public:
  static base::Result<Resampler> make(std::uint32_t rate);
  base::Status push(std::span<const float> input, std::vector<float>& output);

 private:
  static constexpr std::size_t kTaps = 63;
  std::uint64_t rate_ = 0;
  std::uint64_t phase_ = 0;
  std::size_t position_ = 0;
  // The last 63 samples, each written twice (at its slot and 63 further), so that the newest 63
  // are always one run of the array and the filter needs no wrap-around.
  std::array<float, 2 * kTaps> history_{};
  std::array<float, kTaps> taps_{};
};

// Records until stop, silence or failure; the caller finishes the live buffer afterwards.
base::Status record(const Preferences& preferences, Job& job, live::Audio& audio);

inline constexpr std::size_t kMaxUploadBytes = 1920000;
// Places one chunk of a viewer's 16-bit upload; a repeated identical chunk changes nothing.
base::Status append_pcm(std::vector<std::uint8_t>& upload, std::uint64_t offset, std::span<const std::uint8_t> chunk);

// A host with one input device that plays a WAV file (16-bit or 32-bit float PCM) in real time
// and then delivers silence, or stops delivering (`starve`) or fails (`break_after`). The device's
// name is "wave".
class WaveHost final : public Host {
 public:
  struct Options {
    // Speeds playback up (2.0 delivers two seconds of audio per second).
    double pace = 1.0;
    enum class After { Silence, Starve, Fail } after = After::Silence;
  };
  static base::Result<std::shared_ptr<WaveHost>> open(const std::filesystem::path& file, Options options);
  static base::Result<std::shared_ptr<WaveHost>> open(const std::filesystem::path& file) { return open(file, {}); }
  base::Result<std::vector<Device>> input_devices() override;
  std::optional<Device> default_input() override;
  base::Result<StreamConfig> default_config(const Device& device) override;
  base::Result<std::unique_ptr<Stream>> build_input(const Device& device, const StreamConfig& config, DataCallback data,
                                                    ErrorCallback error) override;

 private:
  StreamConfig config_;
  std::vector<std::uint8_t> frames_;
  Options options_;
};

}  // namespace dictation::capture
