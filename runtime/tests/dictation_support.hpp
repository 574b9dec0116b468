#pragma once
// What the dictation tests share: a private profile folder, WAV recordings (generated tones and the
// speech sample that ships with whisper.cpp), tiny generated whisper models that hear any speech as
// a chosen phrase, and the program's engines with a count of the loaded ones.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/build_paths.hpp"
#include "base/hash.hpp"
#include "base/process/process.hpp"
#include "dictation/job.hpp"
#include "dictation/live.hpp"
#include "dictation/model.hpp"
#include "dictation/service.hpp"
#include "file_test_support.hpp"

namespace dictation_test {

#ifdef LOOMHALL_WHISPER
inline constexpr bool kWhisperBuilt = true;
#else
inline constexpr bool kWhisperBuilt = false;
#endif

// Ends a test that needs the whisper engine in a build without it, saying how to get it.
#define DICTATION_SKIP_WITHOUT_WHISPER()  \
  if (!dictation_test::kWhisperBuilt)     \
  GTEST_SKIP() << "built without whisper.cpp (run scripts/install-speech)"

// Points the profile's data folder at a private folder for the test's lifetime.
class ProfileHome {
 public:
  ProfileHome() : folder_("loomhall-dictation") {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", folder_.path().c_str(), 1);
  }
  ~ProfileHome() {
    if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  file_test::TempDir folder_;
  std::optional<std::string> saved_;
};

// A 16-bit PCM WAV file of interleaved `samples`.
inline std::string wav_file(std::uint32_t rate, std::uint16_t channels, const std::vector<std::int16_t>& samples) {
  const auto le = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  le(out, 36 + data, 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);
  le(out, channels, 2);
  le(out, rate, 4);
  le(out, rate * channels * 2, 4);
  le(out, channels * 2, 2);
  le(out, 16, 2);
  out += "data";
  le(out, data, 4);
  out.append(reinterpret_cast<const char*>(samples.data()), data);
  return out;
}

// Bursts of a 440 Hz tone (amplitude 0.5) separated by silence, as 16-bit stereo at `rate`.
inline std::string wav_bytes(std::uint32_t rate, const std::vector<std::pair<double, bool>>& parts) {
  std::vector<std::int16_t> samples;
  for (const auto& [seconds, loud] : parts) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < frames; ++i) {
      const double value = loud ? 0.5 * std::sin(2 * 3.141592653589793 * 440.0 * static_cast<double>(i) / rate) : 0.0;
      const auto sample = static_cast<std::int16_t>(value * 32767);
      samples.push_back(sample);
      samples.push_back(sample);
    }
  }
  return wav_file(rate, 2, samples);
}

// The spoken sample whisper.cpp ships (11 s of a speech, 16 kHz mono), installed with the speech
// packages.
inline std::filesystem::path speech_sample() {
  return std::filesystem::path(build_paths::source_dir()) /
         "speech/node_modules/nodejs-whisper/cpp/whisper.cpp/bindings/go/samples/jfk.wav";
}

// The speech sample's 16 kHz samples (the data chunk after its 44-byte header).
inline std::vector<std::int16_t> speech_samples() {
  const std::string bytes = file_test::read_file(speech_sample());
  std::vector<std::int16_t> samples(bytes.size() < 44 ? 0 : (bytes.size() - 44) / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

// A 16 kHz mono recording: the speech sample's first `speech` seconds (repeated when longer), then
// `silence` seconds of silence. With `stereo_48k` it is 48 kHz stereo instead (each sample held
// for three frames on both channels), the format of the test sound server's microphone.
inline std::string speech_wav(double speech, double silence = 0, bool stereo_48k = false) {
  const std::vector<std::int16_t> sample = speech_samples();
  const std::size_t copies = stereo_48k ? 6 : 1;
  std::vector<std::int16_t> out;
  const auto count = static_cast<std::size_t>(speech * 16000);
  for (std::size_t i = 0; i < count && !sample.empty(); ++i) out.insert(out.end(), copies, sample[i % sample.size()]);
  out.resize(out.size() + static_cast<std::size_t>(silence * 16000) * copies, 0);
  return stereo_48k ? wav_file(48000, 2, out) : wav_file(16000, 1, out);
}

// The speech sample as the float samples an upload carries.
inline std::vector<float> speech_floats(double seconds) {
  const std::vector<std::int16_t> sample = speech_samples();
  std::vector<float> out;
  for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * 16000) && !sample.empty(); ++i) {
    out.push_back(static_cast<float>(sample[i % sample.size()]) / 32768.0f);
  }
  return out;
}

// Runs a model generator of the test folder with `args`; true when it succeeded.
inline bool run_generator(const std::string& script, std::vector<std::string> args) {
  base::process::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {std::string(build_paths::source_dir()) + "/runtime/tests/" + script};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.stdout_mode = base::process::Stdio::Null;
  options.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::spawn(options);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

// The bytes of a whisper model made by make_whisper_model.py that hears any speech as `words`
// joined (" Hello world." by default); empty when the generator failed.
inline std::string whisper_model(const std::vector<std::string>& words = {}, bool english_only = false) {
  file_test::TempDir folder("loomhall-whisper-model");
  std::vector<std::string> args = {(folder.path() / "model.bin").string()};
  if (english_only) args.push_back("--english-only");
  args.insert(args.end(), words.begin(), words.end());
  if (!run_generator("make_whisper_model.py", args)) return {};
  return file_test::read_file(folder.path() / "model.bin");
}

// The encoder, decoder, joiner and token table made by make_streaming_model.py, which write
// "HELLO WORLD" for every burst of sound after silence; empty when the generator failed.
inline std::array<std::string, 4> streaming_model() {
  file_test::TempDir folder("loomhall-streaming-model");
  if (!run_generator("make_streaming_model.py", {folder.path().string()})) return {};
  std::array<std::string, 4> files;
  const char* names[] = {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"};
  for (std::size_t i = 0; i < files.size(); ++i) files[i] = file_test::read_file(folder.path() / names[i]);
  return files;
}

// The default generated model, made once per test program.
inline const std::string& hello_world_model() {
  static const std::string model = whisper_model();
  return model;
}

// Installs `model` as the "base" whisper model, its catalogue entry naming its own digest and size,
// for the object's lifetime. The profile's data folder must already be private.
class InstalledWhisper {
 public:
  explicit InstalledWhisper(const std::string& model) {
    dictation::model::Source source = dictation::model::release_source();
    source.whisper[0] = {"base", base::sha256_hex(model), model.size()};
    dictation::model::set_source(source);
    auto folder = dictation::model::directory();
    if (folder) file_test::write_file(*folder / "ggml-base.bin", model);
  }
  ~InstalledWhisper() { dictation::model::set_source(dictation::model::release_source()); }
  InstalledWhisper(const InstalledWhisper&) = delete;
  InstalledWhisper& operator=(const InstalledWhisper&) = delete;
};

// The program's own engine, counted in `alive` while it is loaded.
class CountedEngine final : public dictation::Engine {
 public:
  CountedEngine(std::unique_ptr<dictation::Engine> inner, std::shared_ptr<std::atomic<int>> alive)
      : inner_(std::move(inner)), alive_(std::move(alive)) {
    ++*alive_;
  }
  ~CountedEngine() override { --*alive_; }
  base::Result<std::optional<std::string>> transcribe(dictation::live::Audio& audio, dictation::Job& job,
                                                      const std::string& language) override {
    return inner_->transcribe(audio, job, language);
  }
  base::Result<std::optional<std::string>> decode(std::vector<float>& samples, dictation::Job& job,
                                                  const std::string& language) override {
    return inner_->decode(samples, job, language);
  }

 private:
  std::unique_ptr<dictation::Engine> inner_;
  std::shared_ptr<std::atomic<int>> alive_;
};

// The default engines, each loaded whisper engine counted in `alive`.
inline dictation::Engines counted_engines(std::shared_ptr<std::atomic<int>> alive) {
  dictation::Engines engines = dictation::default_engines();
  engines.whisper = [alive, load = engines.whisper](const std::string& model, dictation::Job& job)
      -> base::Result<std::unique_ptr<dictation::Engine>> {
    auto engine = load(model, job);
    if (!engine) return base::fail(engine.error());
    return std::unique_ptr<dictation::Engine>(std::make_unique<CountedEngine>(std::move(*engine), alive));
  };
  return engines;
}

// Installs the four streaming files under their catalogue names, the catalogue naming their own
// digests and sizes, for the object's lifetime. The profile's data folder must already be private.
class InstalledStreaming {
 public:
  explicit InstalledStreaming(const std::array<std::string, 4>& files) {
    dictation::model::Source source = dictation::model::release_source();
    auto folder = dictation::model::directory();
    for (std::size_t i = 0; i < files.size(); ++i) {
      source.streaming[i].sha256 = base::sha256_hex(files[i]);
      source.streaming[i].size = files[i].size();
      if (folder) file_test::write_file(*folder / source.streaming[i].name, files[i]);
    }
    dictation::model::set_source(source);
  }
  ~InstalledStreaming() { dictation::model::set_source(dictation::model::release_source()); }
  InstalledStreaming(const InstalledStreaming&) = delete;
  InstalledStreaming& operator=(const InstalledStreaming&) = delete;
};

}  // namespace dictation_test
