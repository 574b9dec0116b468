#pragma once
// What the dictation tests share: a private profile folder, generated WAV recordings and a speech
// engine that reports the audio it heard.

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "dictation/job.hpp"
#include "dictation/live.hpp"
#include "dictation/service.hpp"
#include "file_test_support.hpp"

namespace dictation_test {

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
  const auto le = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  le(out, 36 + data, 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);
  le(out, 2, 2);
  le(out, rate, 4);
  le(out, rate * 4, 4);
  le(out, 4, 2);
  le(out, 16, 2);
  out += "data";
  le(out, data, 4);
  out.append(reinterpret_cast<const char*>(samples.data()), data);
  return out;
}

// An engine that writes "heard N bursts" once the audio ends: a burst is a run of loud 0.1 s
// windows. It publishes a growing draft ("heard" and the bursts so far) while audio arrives.
class BurstEngine final : public dictation::Engine {
 public:
  explicit BurstEngine(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) { ++*alive_; }
  ~BurstEngine() override { --*alive_; }
  base::Result<std::optional<std::string>> transcribe(dictation::live::Audio& audio, dictation::Job& job,
                                                      const std::string&) override {
    int bursts = 0;
    bool loud = false;
    std::vector<float> window;
    for (;;) {
      if (auto go_on = job.check(); !go_on) return base::fail(go_on.error());
      auto taken = audio.take_new();
      if (!taken) return base::fail(taken.error());
      for (float sample : taken->samples) {
        window.push_back(sample);
        if (window.size() < 1600) continue;
        float squares = 0;
        for (float x : window) squares += x * x;
        const bool now_loud = squares / 1600 > 0.01f;
        if (now_loud && !loud) {
          ++bursts;
          dictation::Status draft = dictation::Status::at("recording", "");
          draft.text = text(bursts);
          job.set(draft);
        }
        loud = now_loud;
        window.clear();
      }
      if (taken->done) break;
      if (taken->samples.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (bursts == 0) return std::optional<std::string>();
    return std::optional<std::string>(text(bursts));
  }
  static std::string text(int bursts) {
    std::string out = "hello";
    for (int i = 1; i < bursts; ++i) out += i % 2 == 1 ? " world" : " hello";
    return out;
  }

 private:
  std::shared_ptr<std::atomic<int>> alive_;
};

// The default engines with the whisper engine replaced by `BurstEngine`.
inline dictation::Engines burst_engines(std::shared_ptr<std::atomic<int>> alive) {
  dictation::Engines engines = dictation::default_engines();
  engines.whisper = [alive](const std::string&, dictation::Job&) -> base::Result<std::unique_ptr<dictation::Engine>> {
    return std::unique_ptr<dictation::Engine>(std::make_unique<BurstEngine>(alive));
  };
  return engines;
}

}  // namespace dictation_test
