// The system's sound server through ALSA: its "default" capture device (PulseAudio or PipeWire
// where one runs) and the input devices its name hints list. Each stream reads on a thread of its
// own, joined when the stream is dropped.

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <mutex>
#include <thread>

#include "dictation/capture.hpp"

namespace dictation::capture {
namespace {

// ALSA writes its own diagnostics to standard error; the capture reports failures in its words.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa_once() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_alsa); });
}

// The most frames one read takes: one capture chunk.
constexpr snd_pcm_uframes_t kReadFrames = 2048;
constexpr unsigned kBufferMicroseconds = 1000000;

struct FormatChoice {
  snd_pcm_format_t alsa;
  SampleFormat ours;
};
constexpr FormatChoice kFormats[] = {{SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32},
                                     {SND_PCM_FORMAT_S16_LE, SampleFormat::I16},
                                     {SND_PCM_FORMAT_S32_LE, SampleFormat::I32},
                                     {SND_PCM_FORMAT_U16_LE, SampleFormat::U16},
                                     {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::F64}};

snd_pcm_format_t alsa_format(SampleFormat format) {
  for (const FormatChoice& choice : kFormats) {
    if (choice.ours == format) return choice.alsa;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// Opens the device with the configuration applied; null on any refusal.
snd_pcm_t* open_configured(const Device& device, StreamConfig* config, bool choose) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, device.id.c_str(), SND_PCM_STREAM_CAPTURE, 0) < 0) return nullptr;
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_alloca(&params);
  bool ok = snd_pcm_hw_params_any(pcm, params) >= 0 &&
            snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0;
  if (ok && choose) {
    ok = false;
    for (const FormatChoice& choice : kFormats) {
      if (snd_pcm_hw_params_test_format(pcm, params, choice.alsa) == 0) {
        config->format = choice.ours;
        ok = true;
        break;
      }
    }
    unsigned channels = 2;
    unsigned rate = 48000;
    ok = ok && snd_pcm_hw_params_set_format(pcm, params, alsa_format(config->format)) >= 0 &&
         snd_pcm_hw_params_set_channels_near(pcm, params, &channels) >= 0 &&
         snd_pcm_hw_params_set_rate_near(pcm, params, &rate, nullptr) >= 0;
    config->channels = static_cast<std::uint16_t>(channels);
    config->rate = rate;
  } else if (ok) {
    ok = snd_pcm_hw_params_set_format(pcm, params, alsa_format(config->format)) >= 0 &&
         snd_pcm_hw_params_set_channels(pcm, params, config->channels) >= 0 &&
         snd_pcm_hw_params_set_rate(pcm, params, config->rate, 0) >= 0;
  }
  // A generous device buffer rides out a reader that waits for the processor; the exact size is
  // the device's choice, and a device that cannot hold so much keeps its own.
  unsigned buffer_us = kBufferMicroseconds;
  if (ok) snd_pcm_hw_params_set_buffer_time_near(pcm, params, &buffer_us, nullptr);
  ok = ok && snd_pcm_hw_params(pcm, params) >= 0;
  if (!ok) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

class AlsaStream final : public Stream {
 public:
  AlsaStream(snd_pcm_t* pcm, StreamConfig config, DataCallback data, ErrorCallback error)
      : pcm_(pcm), config_(config), data_(std::move(data)), error_(std::move(error)) {}
  ~AlsaStream() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    snd_pcm_close(pcm_);
  }
  base::Status play() override {
    if (snd_pcm_prepare(pcm_) < 0 || snd_pcm_start(pcm_) < 0) return base::fail("The device did not start");
    thread_ = std::thread([this] { run(); });
    return base::ok();
  }

 private:
  void run() {
    const std::size_t frame_bytes = format_bytes(config_.format) * config_.channels;
    // Usually a period arrives at a time; audio that piled up while this thread waited for the
    // processor is read in one go (up to a capture chunk), so a late turn hands over a few full
    // chunks rather than a burst of small ones that could fill the capture queue.
    const snd_pcm_uframes_t most = kReadFrames;
    snd_pcm_uframes_t buffer_frames = 0;
    snd_pcm_uframes_t period = 0;
    if (snd_pcm_get_params(pcm_, &buffer_frames, &period) < 0 || period == 0) period = config_.rate / 50;
    period = std::clamp<snd_pcm_uframes_t>(period, 1, most);
    std::vector<std::uint8_t> buffer(most * frame_bytes);
    while (!stop_.load()) {
      // A short wait keeps a stop request prompt while the device delivers nothing.
      const int ready = snd_pcm_wait(pcm_, 50);
      if (ready == 0) continue;
      if (ready < 0) {
        error_("The device failed");
        return;
      }
      const snd_pcm_sframes_t available = snd_pcm_avail_update(pcm_);
      if (available < 0) {
        error_("The device failed");
        return;
      }
      const snd_pcm_uframes_t frames =
          std::min(most, std::max(period, static_cast<snd_pcm_uframes_t>(available)));
      const snd_pcm_sframes_t got = snd_pcm_readi(pcm_, buffer.data(), frames);
      if (got == -EAGAIN) continue;
      if (got < 0) {
        error_("The device failed");
        return;
      }
      data_(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got) * frame_bytes));
    }
  }

  snd_pcm_t* pcm_;
  StreamConfig config_;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AlsaHost final : public Host {
 public:
  base::Result<std::vector<Device>> input_devices() override {
    silence_alsa_once();
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return base::fail("Cannot list the sound devices");
    std::vector<Device> devices;
    for (void** hint = hints; *hint != nullptr; ++hint) {
      char* name = snd_device_name_get_hint(*hint, "NAME");
      char* io = snd_device_name_get_hint(*hint, "IOID");
      if (name != nullptr && (io == nullptr || std::string_view(io) == "Input")) devices.push_back(Device{name, name});
      std::free(name);
      std::free(io);
    }
    snd_device_name_free_hint(hints);
    return devices;
  }
  // ALSA's "default" always names the sound server's current default source.
  std::optional<Device> default_input() override { return Device{"default", "default"}; }
  base::Result<StreamConfig> default_config(const Device& device) override {
    silence_alsa_once();
    StreamConfig config;
    snd_pcm_t* pcm = open_configured(device, &config, true);
    if (pcm == nullptr) return base::fail("The device has no capture configuration");
    snd_pcm_close(pcm);
    return config;
  }
  base::Result<std::unique_ptr<Stream>> build_input(const Device& device, const StreamConfig& config, DataCallback data,
                                                    ErrorCallback error) override {
    silence_alsa_once();
    StreamConfig wanted = config;
    snd_pcm_t* pcm = open_configured(device, &wanted, false);
    if (pcm == nullptr) return base::fail("The device cannot be opened");
    return std::unique_ptr<Stream>(std::make_unique<AlsaStream>(pcm, config, std::move(data), std::move(error)));
  }
};

}  // namespace

std::shared_ptr<Host> alsa_host() { return std::make_shared<AlsaHost>(); }

}  // namespace dictation::capture
