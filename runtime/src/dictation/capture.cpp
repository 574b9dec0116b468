/*
 * Turns live microphone audio into 16 kHz mono for a dictation job, and assembles audio uploaded
 * in pieces. Two threads share a recording: the host's thread runs deliver, which mixes frames to
 * mono and queues them without blocking, while the caller of record takes chunks off, resamples
 * them and pushes them to the live audio. They meet in Shared, whose failure flag ends the
 * recording when audio is lost or the device reports an error. The host sits in a mutex-guarded
 * slot that record reads once, at its start. append_pcm stands apart and works on the caller's
 * buffer.
 */
#include "dictation/capture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>

#include "base/channel.hpp"
#include "dictation/job.hpp"
#include "dictation/live.hpp"

namespace dictation::capture {

std::shared_ptr<Host> alsa_host();

namespace {

constexpr std::uint32_t kOutputRate = 16000;
constexpr std::size_t kChunkFrames = 2048;
constexpr std::size_t kQueueChunks = 16;
constexpr std::size_t kMaxOutput = 960000;
// Equals an RMS level of 0.002 of full scale, since 0.002 * 0.002 = 0.000004; comparing mean
// squares spares a square root.
constexpr float kSpeechMeanSquare = 0.000004f;
constexpr auto kWait = std::chrono::milliseconds(50);

// Never destroyed, like the dictation worker that may record while the program ends.
std::mutex& host_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Callers hold host_mutex() while they read or replace the slot, which is empty until set_host or
// the first host() fills it.
std::shared_ptr<Host>& host_slot() {
  static auto* slot = new std::shared_ptr<Host>;
  return *slot;
}

template <class T>
T read_sample(const std::uint8_t* at) {
  // Copied bytewise because a sample may start at an address that is not aligned for T.
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The converted value of one sample, or none for a format the capture does not accept.
std::optional<float> convert(SampleFormat format, const std::uint8_t* at) {
  // Integer formats are scaled so that full scale is 1: I16 16384 gives 0.5, and U16 49152 gives
  // (49152 - 32768) / 32768 = 0.5. Float formats pass unscaled, so they may exceed that range or
  // be NaN; Resampler::push deals with both.
  switch (format) {
    case SampleFormat::I16: return static_cast<float>(read_sample<std::int16_t>(at)) * 0x1p-15f;
    case SampleFormat::I32: return static_cast<float>(read_sample<std::int32_t>(at)) * 0x1p-31f;
    case SampleFormat::U16: return (static_cast<float>(read_sample<std::uint16_t>(at)) - 32768.0f) * 0x1p-15f;
    case SampleFormat::F32: return read_sample<float>(at);
    case SampleFormat::F64: return static_cast<float>(read_sample<double>(at));
    default: return std::nullopt;
  }
}

bool accepted(SampleFormat format) {
  return format == SampleFormat::I16 || format == SampleFormat::I32 || format == SampleFormat::U16 ||
         format == SampleFormat::F32 || format == SampleFormat::F64;
}

// While the capture thread keeps up, every delivery goes out at once; once this many chunks wait
// for it (a decode keeps the processors busy, say), deliveries are gathered into full chunks, so
// that the queue's 16 chunks hold over half a second of audio at 48 kHz rather than 16 deliveries.
constexpr std::size_t kEagerChunks = 4;

struct Shared {
  base::Sender<std::vector<float>> queue;
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> queued{0};  // chunks sent and not yet taken
  std::vector<float> gathered;         // mono samples not yet sent; the stream's thread alone
};

// Sends the gathered samples without waiting; false (with the failure flag set) when the queue
// is full or closed.
bool hand_over(Shared& shared) {
  // Counted before sending: record may take the chunk and subtract at once, and a count raised
  // later could wrap below zero.
  shared.queued.fetch_add(1);
  const bool sent = shared.queue.try_send(std::move(shared.gathered)).has_value();
  // The vector may have been moved from, so a fresh one starts the next chunk; after a failed send
  // its samples are dropped.
  shared.gathered = std::vector<float>();
  if (!sent) {
    shared.queued.fetch_sub(1);
    shared.failed.store(true);
  }
  return sent;
}

// Mixes whole frames to mono into chunks of at most 2048 frames and hands them over without
// waiting.
void deliver(Shared& shared, const StreamConfig& config, std::span<const std::uint8_t> bytes) {
  // After a lost chunk nothing more is queued, so no audio follows a gap.
  if (shared.failed.load()) return;
  const std::size_t sample_bytes = format_bytes(config.format);
  const std::size_t frame_bytes = sample_bytes * config.channels;
  // Bytes short of a whole frame at the end are ignored. The division relies on record having
  // refused a channel count of zero.
  const std::size_t frames = bytes.size() / frame_bytes;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const std::uint8_t* at = bytes.data() + frame * frame_bytes;
    float sum = 0.0f;
    for (std::size_t channel = 0; channel < config.channels; ++channel) {
      sum += convert(config.format, at + channel * sample_bytes).value_or(0.0f);
    }
    if (shared.gathered.empty()) shared.gathered.reserve(kChunkFrames);
    shared.gathered.push_back(sum / static_cast<float>(config.channels));
    if (shared.gathered.size() == kChunkFrames && !hand_over(shared)) return;
  }
  // A partial chunk goes out early while fewer than four wait; otherwise it stays gathered and the
  // next delivery continues it.
  if (!shared.gathered.empty() && shared.queued.load() < kEagerChunks) hand_over(shared);
}

using Clock = std::chrono::steady_clock;

long whole_seconds(Clock::duration span) { return std::chrono::duration_cast<std::chrono::seconds>(span).count(); }

// Clears the job's listening flag on each way out of record, early error returns included.
struct Listening {
  Job& job;
  ~Listening() { job.set_listening(false); }
};

}  // namespace

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

std::size_t format_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    default: return 8;
  }
}

void set_host(std::shared_ptr<Host> host) {
  std::lock_guard lock(host_mutex());
  host_slot() = std::move(host);
}

// Returns a shared copy, so a recording under way keeps its host alive even if set_host swaps the
// slot meanwhile.
std::shared_ptr<Host> host() {
  std::lock_guard lock(host_mutex());
  if (!host_slot()) host_slot() = alsa_host();
  return host_slot();
}

base::Result<Resampler> Resampler::make(std::uint32_t rate) {
  if (rate < 8000 || rate > 192000) return base::fail("Unsupported microphone sample rate (8–192 kHz supported)");
  Resampler resampler;
  resampler.rate_ = rate;
  // In cycles per input sample, below half of the lower of the two rates: at 48 kHz 0.45 / 3 =
  // 0.15, or 7200 Hz; at 8 kHz 0.45, or 3600 Hz.
  const double cutoff = 0.45 * std::min(static_cast<double>(kOutputRate) / rate, 1.0);
  for (std::size_t i = 0; i < kTaps; ++i) {
    const double n = static_cast<double>(i) - 31.0;
    // The centre tap, i = 31, takes the limit of the sinc, which would otherwise be 0 / 0.
    const double ideal = n == 0.0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * n) / (std::numbers::pi * n);
    const double window = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 62.0);
    resampler.taps_[i] = static_cast<float>(ideal * window);
  }
  // Dividing by the sum makes the taps add up to about 1, so a constant input keeps its level.
  float sum = 0.0f;
  for (float tap : resampler.taps_) sum += tap;
  for (float& tap : resampler.taps_) tap /= sum;
  return resampler;
}

base::Status Resampler::push(std::span<const float> input, std::vector<float>& output) {
  for (float x : input) {
    // A NaN would pass through the clamp and spoil each output whose window still holds it.
    if (!std::isfinite(x)) return base::fail("Invalid microphone sample");
    const std::size_t newest = position_;
    history_[newest] = history_[newest + kTaps] = std::clamp(x, -1.0f, 1.0f);
    position_ = (position_ + 1) % kTaps;
    // Each input adds 16000 and each output takes away the input rate. At 48 kHz each third input
    // yields one output; at 44.1 kHz the first comes at 48000 and leaves 3900, which carries over
    // so that timing does not drift.
    phase_ += kOutputRate;
    while (phase_ >= rate_) {
      phase_ -= rate_;
      if (output.size() > kMaxOutput - 1) return base::fail("Recording reached the 60-second limit");
      // taps_[0] weighs the newest sample, taps_[62] the oldest.
      const float* window = history_.data() + newest + kTaps;
      float y = 0.0f;
      for (std::size_t k = 0; k < kTaps; ++k) y += taps_[k] * window[-static_cast<std::ptrdiff_t>(k)];
      output.push_back(std::clamp(y, -1.0f, 1.0f));
    }
  }
  return base::ok();
}

base::Status record(const Preferences& preferences, Job& job, live::Audio& audio) {
  const std::shared_ptr<Host> sound = host();
  const std::string unavailable = "Microphone unavailable. Reconnect it or choose the default microphone";
  std::optional<Device> chosen;
  // A named device must match exactly and the first match wins; an empty preference means the
  // host's default.
  if (!preferences.device.empty()) {
    auto devices = sound->input_devices();
    if (!devices) return base::fail("Cannot enumerate microphones");
    for (Device& device : *devices) {
      if (device.name && *device.name == preferences.device) {
        chosen = std::move(device);
        break;
      }
    }
  } else {
    chosen = sound->default_input();
  }
  if (!chosen) return base::fail(unavailable);
  const std::optional<std::string> device_name = chosen->name;
  auto config = sound->default_config(*chosen);
  if (!config) return base::fail("Microphone configuration unavailable");
  if (config->channels < 1 || config->channels > 8) return base::fail("Microphone channel count is unsupported");
  auto resampler = Resampler::make(config->rate);
  if (!resampler) return base::fail(resampler.error());
  // Checked before the stream is built, so convert has a value for each sample deliver reads.
  if (!accepted(config->format)) return base::fail("Unsupported microphone sample format; select another input device");

  auto [sender, receiver] = base::bounded<std::vector<float>>(kQueueChunks);
  auto shared = std::make_shared<Shared>();
  shared->queue = std::move(sender);
  const StreamConfig stream_config = *config;
  auto stream = sound->build_input(
      *chosen, stream_config, [shared, stream_config](std::span<const std::uint8_t> bytes) {
        deliver(*shared, stream_config, bytes);
      },
      [shared](std::string_view) { shared->failed.store(true); });
  if (!stream) return base::fail("Cannot open microphone. Check OS privacy permission, device selection and other applications.");
  // Opening the device can take time, so a cancel or stop made meanwhile is honoured before audio
  // starts.
  if (auto go_on = job.check(); !go_on) return go_on;
  if (job.stop_requested()) return base::fail("Recording stopped before the microphone was ready");
  if (!(*stream)->play()) return base::fail("Microphone could not start; check OS permission");
  std::fprintf(stderr, "Dictation capture: started rate=%u channels=%u format=%s\n", stream_config.rate,
               static_cast<unsigned>(stream_config.channels), std::string(format_name(stream_config.format)).c_str());
  job.set_listening(true);
  Listening listening{job};

  // Silence counts from here, so a user who says nothing also ends the recording normally after
  // silence_seconds.
  auto last_speech = Clock::now();
  auto last_audio = last_speech;
  auto last_device_check = last_speech;
  std::vector<float> output;
  output.reserve(4096);
  std::uint64_t total = 0;
  float peak = 0.0f;
  std::string reason;
  for (;;) {
    if (auto go_on = job.check(); !go_on) return go_on;
    const auto now = Clock::now();
    if (preferences.device.empty() && whole_seconds(now - last_device_check) >= 1) {
      last_device_check = now;
      const auto current = sound->default_input();
      const std::optional<std::string> current_name = current ? current->name : std::nullopt;
      if (current_name != device_name) return base::fail("Default microphone changed. Retry on the intended device");
    }
    // Tested before the stop request, so a recording that lost audio fails even if the user has
    // just ended it.
    if (shared->failed.load()) {
      return base::fail("Microphone changed, disconnected, or its capture queue overflowed. Retry the recording");
    }
    if (job.stop_requested()) {
      reason = "requested";
      break;
    }
    if (whole_seconds(now - last_speech) >= preferences.silence_seconds) {
      reason = "silence";
      break;
    }
    auto chunk = receiver.recv_for(kWait);
    if (!chunk) {
      // A timeout returns to the checks above, about every 50 ms, until three seconds pass without
      // a chunk.
      if (chunk.error() == base::RecvTimeoutError::Timeout && whole_seconds(Clock::now() - last_audio) < 3) continue;
      return base::fail("Microphone stopped delivering audio. Check the device and retry");
    }
    shared->queued.fetch_sub(1);
    last_audio = Clock::now();
    auto resampled = resampler->push(*chunk, output);
    // Zeroed before the result is checked, so the failure path does it too.
    std::fill(chunk->begin(), chunk->end(), 0.0f);
    if (!resampled) return resampled;
    total = output.size() > UINT64_MAX - total ? UINT64_MAX : total + output.size();
    // A tiny chunk may yield no output, such as two first samples at 48 kHz; the mean below would
    // then divide by zero.
    if (!output.empty()) {
      float squares = 0.0f;
      for (float y : output) {
        peak = std::max(peak, std::fabs(y));
        squares += y * y;
      }
      if (squares / static_cast<float>(output.size()) > kSpeechMeanSquare) last_speech = Clock::now();
      auto pushed = audio.push(output);
      // Emptied after each push so that no sample is handed over twice; the capacity stays for the
      // next chunk.
      std::fill(output.begin(), output.end(), 0.0f);
      output.clear();
      if (!pushed) return pushed;
    }
  }
  std::fprintf(stderr, "Dictation capture: stopped reason=%s audio_ms=%llu peak=%.6f\n", reason.c_str(),
               static_cast<unsigned long long>(total * 1000 / kOutputRate), static_cast<double>(peak));
  return base::ok();
}

base::Status append_pcm(std::vector<std::uint8_t>& upload, std::uint64_t offset, std::span<const std::uint8_t> chunk) {
  // The offset is tested first so that the subtraction cannot wrap. Even offsets and sizes keep
  // chunks on 16-bit sample boundaries.
  if (offset > kMaxUploadBytes || chunk.size() > kMaxUploadBytes - offset || chunk.empty() || chunk.size() > 8192 ||
      offset % 2 != 0 || chunk.size() % 2 != 0) {
    return base::fail("Invalid audio bounds");
  }
  if (offset == upload.size()) {
    upload.insert(upload.end(), chunk.begin(), chunk.end());
    return base::ok();
  }
  if (offset > upload.size()) return base::fail("Missing audio chunk; retry the recording");
  // A repeat must lie wholly within the held bytes, which also keeps the comparison in range. With
  // 8192 bytes held, 8192 more at offset 4096 are refused even if the overlap agrees.
  const bool inside = chunk.size() <= upload.size() - offset;
  if (inside && std::equal(chunk.begin(), chunk.end(), upload.begin() + static_cast<std::ptrdiff_t>(offset))) {
    return base::ok();
  }
  return base::fail("Conflicting duplicate audio chunk");
}

}  // namespace dictation::capture
