// A recording played back as a microphone, at its own pace: the capture's seam for tools and tests.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/fs/file.hpp"
#include "dictation/capture.hpp"

namespace dictation::capture {
namespace {

constexpr std::size_t kMaxWaveBytes = std::size_t{256} << 20;
constexpr std::size_t kMostFrames = 2048;

// Assembles four bytes, lowest first: 44 AC 00 00 gives 0xAC44, or 44100. The step through
// unsigned char matters where char is signed, as a byte such as AC would otherwise fill the upper
// bits with ones. The caller makes sure that `at + 3` is within the text.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Plays from a thread of its own, on which both callbacks run. The destructor stops and joins that
// thread, so no callback comes after it returns, and for the same reason a callback must not
// destroy the stream.
class WaveStream final : public Stream {
 public:
  WaveStream(StreamConfig config, std::vector<std::uint8_t> frames, WaveHost::Options options, DataCallback data,
             ErrorCallback error)
      : config_(config), frames_(std::move(frames)), options_(options), data_(std::move(data)), error_(std::move(error)) {}
  ~WaveStream() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Call it once per stream: assigning to a thread that is still joinable terminates the program.
  base::Status play() override {
    thread_ = std::thread([this] { run(); });
    return base::ok();
  }

 private:
  // Every 10 ms (of the recording's time) the frames due since the start are delivered, so that
  // delays do not add up; frames that piled up during a late turn go out in pieces of at most 2048
  // frames, as a sound server hands over what its buffer holds.
  void run() {
    const std::size_t frame_bytes = format_bytes(config_.format) * config_.channels;
    const std::size_t most = kMostFrames * frame_bytes;
    const std::vector<std::uint8_t> silence(most, 0);
    const auto start = std::chrono::steady_clock::now();
    // A pace of 2 halves the wait to 5 ms and, below, doubles the elapsed time, so each turn still
    // covers 10 ms of recording. The pace must be above zero.
    const auto tick = std::chrono::duration<double>(0.01 / options_.pace);
    std::size_t delivered = 0;  // bytes of the recording, then of the silence after it
    for (std::size_t n = 1; !stop_.load(); ++n) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(tick * n));
      if (stop_.load()) return;
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * options_.pace;
      // Rounded down to whole frames before the conversion to bytes. With 4-byte frames at 48000
      // Hz, 10 ms make 480 frames, or 1920 bytes; after a 100 ms delay 4800 frames are due and go
      // out as 2048, 2048 and 704.
      const std::size_t due = static_cast<std::size_t>(seconds * config_.rate) * frame_bytes;
      while (delivered < due && !stop_.load()) {
        // Never more than `most`, which is also the length of the silence buffer, so the span
        // below stays inside it.
        const std::size_t size = std::min(most, due - delivered);
        if (delivered < frames_.size()) {
          // The last piece stops at the recording's end; whatever is still due is handled by the
          // next turn of this loop according to `after`.
          const std::size_t part = std::min(size, frames_.size() - delivered);
          data_(std::span<const std::uint8_t>(frames_.data() + delivered, part));
          delivered += part;
        } else if (options_.after == WaveHost::Options::After::Silence) {
          data_(std::span<const std::uint8_t>(silence.data(), size));
          delivered += size;
        } else if (options_.after == WaveHost::Options::After::Fail) {
          error_("The recording's device went away");
          return;
        } else {
          delivered = due;  // starved: nothing more arrives
        }
      }
    }
  }

  StreamConfig config_;
  std::vector<std::uint8_t> frames_;
  WaveHost::Options options_;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// Walks the file's chunks, taking the format from "fmt " and the samples from "data", in whichever
// order they come, and skipping others. If one of them appears twice, the later one counts. The
// size stored in the RIFF header is not consulted.
base::Result<std::shared_ptr<WaveHost>> WaveHost::open(const std::filesystem::path& file, Options options) {
  auto bytes = base::fs::read_bounded(file, kMaxWaveBytes);
  if (!bytes) return base::fail("Cannot read the recording: " + bytes.error().sentence);
  const std::string_view text = *bytes;
  if (text.size() < 12 || text.substr(0, 4) != "RIFF" || text.substr(8, 4) != "WAVE") {
    return base::fail("The recording is not a WAV file");
  }
  auto host = std::make_shared<WaveHost>();
  host->options_ = options;
  bool have_format = false;
  for (std::size_t at = 12; at + 8 <= text.size();) {
    const std::string_view id = text.substr(at, 4);
    const std::size_t size = le32(text, at + 4);
    const std::size_t body = at + 8;
    // `body` is at most the text's size here, so the subtraction cannot wrap, and the check keeps
    // every read of the chunk within the text.
    if (size > text.size() - body) return base::fail("The recording's chunks run past its end");
    // The 16 bytes cover the furthest field read, the bit depth at offsets 14 and 15.
    if (id == "fmt " && size >= 16) {
      const std::uint16_t tag = le16(text, body);
      const std::uint16_t bits = le16(text, body + 14);
      host->config_.channels = le16(text, body + 2);
      host->config_.rate = le32(text, body + 4);
      // In WAV files tag 1 is integer PCM and tag 3 is floating point; any other pairing of tag
      // and depth is refused.
      if (tag == 1 && bits == 16) host->config_.format = SampleFormat::I16;
      else if (tag == 3 && bits == 32) host->config_.format = SampleFormat::F32;
      else return base::fail("The recording must be 16-bit or 32-bit float PCM");
      have_format = true;
    } else if (id == "data") {
      host->frames_.assign(text.begin() + static_cast<std::ptrdiff_t>(body),
                           text.begin() + static_cast<std::ptrdiff_t>(body + size));
    }
    // Chunks start at even offsets, so one of odd size is followed by a padding byte: a size of 5
    // moves on by 6.
    at = body + size + (size % 2);
  }
  if (!have_format || host->config_.channels == 0) return base::fail("The recording has no format");
  return host;
}

base::Result<std::vector<Device>> WaveHost::input_devices() { return std::vector<Device>{Device{"wave", "wave"}}; }

std::optional<Device> WaveHost::default_input() { return Device{"wave", "wave"}; }

base::Result<StreamConfig> WaveHost::default_config(const Device&) { return config_; }

// Each stream gets its own copy of the frames and so plays from the beginning. The bytes are
// delivered unconverted, so `config` should be the one from default_config; another rate or format
// would change the speed or the frame size.
base::Result<std::unique_ptr<Stream>> WaveHost::build_input(const Device&, const StreamConfig& config, DataCallback data,
                                                            ErrorCallback error) {
  return std::unique_ptr<Stream>(std::make_unique<WaveStream>(config, frames_, options_, std::move(data), std::move(error)));
}

}  // namespace dictation::capture
